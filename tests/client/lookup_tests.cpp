// The lookups by friendly name, serial number and device name in store mode,
// through kvdevmgr.dll.

#include "kit/manager_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using kvtest::PresentDevice;

// The two classes differ in the second group and the last byte, so a returned clsidVornic tells
// apart the two devices that share the name "Scanner A": 0000 has this class and 0002 the other.
const GUID kDriverA = {0x5C0A7E11, 0x0003, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}};
const GUID kDriverB = {0x5C0A7E11, 0x0004, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}};

// Takes the device by value and returns the changed copy, so the calls can be nested inside the
// list given to AddDevices.
kvtest::StoredDevice WithContext(kvtest::StoredDevice d, const char* pszContext, bool bPresent = true)
{
    d.wendContextId = pszContext;
    // Without a create file name the store entry has no device name, and that is what makes a
    // device installed but not present in these tests.
    if (!bPresent) d.createFileName.reset();
    return d;
}

// Five devices, added in index order, which the expectations rely on: 0000 and 0002 share a
// friendly name, 0001 is absent, 0003 has a letter outside ASCII, and 0004 has no context
// identifier. A new device whose name or identifier overlaps these can change which one a lookup
// finds first.
class Lookups : public kvtest::ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        kvtest::AddDevices({
            WithContext(PresentDevice("0000", "Scanner A", kDriverA), "USB\\VID_04B8&PID_0142\\SN-AAA-1"),
            WithContext(PresentDevice("0001", "Gone", kDriverB), "USB\\VID_04B8\\SN-GONE-2", false),
            WithContext(PresentDevice("0002", "Scanner A", kDriverB), "USB\\VID_04B8\\SN-BBB-3"),
            WithContext(PresentDevice("0003", "Sc\xC4nner", kDriverA), "SN-UML-4"),
            PresentDevice("0004", "No context", kDriverB),
        });
    }
    // The method takes a writable LPWSTR while the tests pass literals, so the cast holds only as
    // long as the callee does not write to the text.
    HRESULT ByName(const wchar_t* pszName, SCAN_DEV_INFO_EX* pInfo)
    {
        return m_pMgr->GetScannerByFriendlyName2(const_cast<LPWSTR>(pszName), pInfo);
    }
    HRESULT BySerial(const wchar_t* pszSerial, SCAN_DEV_INFO_EX* pInfo, BYTE* pbyPresent)
    {
        return m_pMgr->GetScannerBySN(const_cast<LPWSTR>(pszSerial), pInfo, pbyPresent);
    }
    // A lookup of a context identifier by one of the methods that take a text.
    using ContextMethod = HRESULT (STDMETHODCALLTYPE IKVScnMgr7::*)(LPWSTR, LPWSTR*);
    // Wraps a member function pointer as a call that takes just the text, so that the context
    // lookups fit in one table with the record lookups. The result captures this and must not
    // outlive the fixture.
    std::function<HRESULT(const wchar_t*)> ContextLookup(ContextMethod pfnLookup)
    {
        return [this, pfnLookup](const wchar_t* psz) {
            // The identifier is dropped here; callers of the returned function compare the status
            // alone.
            std::wstring context;
            return ContextString([&](LPWSTR* pp) { return (m_pMgr->*pfnLookup)(const_cast<LPWSTR>(psz), pp); },
                                 &context);
        };
    }
};

}  // namespace

TEST_F(Lookups, FriendlyNameMatchesPresentDevicesOnTheCaseOfAToZOnly)
{
    struct {
        const wchar_t* pszName;
        HRESULT hrExpected;
        // A null index marks a row whose lookup must fail and leave the record as it was.
        const wchar_t* pszIndex;
    } cases[] = {
        {L"Scanner A", S_OK, L"0000"},       // the first of two equal names in store order
        {L"sCANNER a", S_OK, L"0000"},       // A to Z in either case
        {L"Sc\x00C4nner", S_OK, L"0003"},    // exactly as stored
        {L"sc\x00E4nner", KVSCN_E_NO_DEVICE, nullptr},  // the case of other letters matters
        {L"Scanner", KVSCN_E_NO_DEVICE, nullptr},
        {L"Scanner A ", KVSCN_E_NO_DEVICE, nullptr},
        {L"Gone", KVSCN_E_NO_DEVICE, nullptr},  // installed but not present
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.pszName)));
        SCAN_DEV_INFO_EX info;
        // A filled record, unlike a zeroed one, shows both a stray write by a failed lookup and a
        // field that a successful one forgot.
        memset(&info, 0x77, sizeof(info));
        const SCAN_DEV_INFO_EX before = info;
        EXPECT_EQ(c.hrExpected, ByName(c.pszName, &info));
        if (c.pszIndex) {
            EXPECT_STREQ(c.pszIndex, info.wszDevIndex);
            // The fill would leave 0x7777 here if the terminator after the four digits were not
            // written.
            EXPECT_EQ(0, info.wszDevIndex[4]);
        } else {
            EXPECT_EQ(0, memcmp(&before, &info, sizeof(info))) << "a failed lookup changed the record";
        }
    }
}

TEST_F(Lookups, NamesAreComparedAfterTheNarrowRoundTrip)
{
    // A CJK character has no place (nor a best fit) in the Western code page:
    // both sides become "?".
    kvtest::AddDevice(PresentDevice("0005", "Scanner ?", kDriverA));
    SCAN_DEV_INFO_EX info{};
    // The searched text narrows to "Scanner ?", which equals the stored name of 0005, so a name
    // that was never stored in this form is still found.
    ASSERT_EQ(S_OK, ByName(L"Scanner \x4E2D", &info));
    EXPECT_STREQ(L"0005", info.wszDevIndex);
}

TEST_F(Lookups, LookAlikesOfStoredTextsFindNothing)
{
    // Characters the Western code page cannot hold become its default
    // character, never a similar-looking letter or digit of the code page.
    using Op = std::function<HRESULT(const wchar_t*)>;
    // The operations are brought to one signature, text in and status out, so that a single loop
    // can run them on a stored text and on its look-alike.
    const Op byName = [&](const wchar_t* psz) {
        SCAN_DEV_INFO_EX info{};
        return ByName(psz, &info);
    };
    const Op contextByName = ContextLookup(&IKVScnMgr7::GetContextIDByFriendlyName);
    const Op bySerial = [&](const wchar_t* psz) {
        SCAN_DEV_INFO_EX info{};
        BYTE byPresent = 0;
        return BySerial(psz, &info, &byPresent);
    };
    const Op byLink = ContextLookup(&IKVScnMgr7::GetContextIDBySymbolicLink);
    const Op byIndex = [&](const wchar_t* psz) {
        SCAN_DEV_INFO_EX info{};
        return m_pMgr->GetScannerByIndex(const_cast<LPWSTR>(psz), &info);
    };
    const Op contextByIndex = ContextLookup(&IKVScnMgr7::GetContextIDByIndex);
    const Op dataByIndex = [&](const wchar_t* psz) {
        SCAN_DEV_INFO_EX info{};
        // Copying four characters of a four-character index adds no terminator; the
        // zero-initialised record supplies it. The index reaches this method inside the record and
        // not as a text argument.
        wcsncpy(info.wszDevIndex, psz, 4);
        LPWSTR pszText = nullptr;
        const HRESULT hr = m_pMgr->GetDeviceDataString(&info, const_cast<LPSTR>("WendContextID"), &pszText);
        ::CoTaskMemFree(pszText);
        return hr;
    };
    struct {
        const char* pszOperation;
        Op op;
        const wchar_t* pszStored;
        // The look-alikes are A with a macron (U+0100), the fullwidth A (U+FF21) and the fullwidth
        // zero (U+FF10). The serial number literal is split after \xFF21 because the following A
        // would otherwise be read as one more hexadecimal digit.
        const wchar_t* pszLookAlike;
        // A text that names no device by name, serial number or link gives KVSCN_E_NO_DEVICE,
        // whereas an unmatched index gives KVSCN_E_NO_DEVICE_KEY.
        HRESULT hrLookAlike;
    } cases[] = {
        {"friendly name", byName, L"Scanner A", L"Sc\x0100nner A", KVSCN_E_NO_DEVICE},
        {"context by friendly name", contextByName, L"Scanner A", L"Sc\x0100nner A", KVSCN_E_NO_DEVICE},
        {"serial number", bySerial, L"SN-AAA-1", L"SN-\xFF21" L"AA-1", KVSCN_E_NO_DEVICE},
        {"symbolic link", byLink, L"\\\\.\\usbscan0000", L"\\\\.\\usbscan\xFF10\xFF10\xFF10\xFF10", KVSCN_E_NO_DEVICE},
        {"index", byIndex, L"0000", L"\xFF10\xFF10\xFF10\xFF10", KVSCN_E_NO_DEVICE_KEY},
        {"context by index", contextByIndex, L"0000", L"\xFF10\xFF10\xFF10\xFF10", KVSCN_E_NO_DEVICE_KEY},
        {"device data index", dataByIndex, L"0000", L"\xFF10\xFF10\xFF10\xFF10", KVSCN_E_NO_DEVICE_KEY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszOperation);
        // The stored text has to succeed first; otherwise a lookup that fails on everything would
        // pass the look-alike check.
        EXPECT_EQ(S_OK, c.op(c.pszStored));
        EXPECT_EQ(c.hrLookAlike, c.op(c.pszLookAlike));
    }
}

TEST_F(Lookups, VersionOneLookupReturnsThePrefix)
{
    SCAN_DEV_INFO info{};
    ASSERT_EQ(S_OK, m_pMgr->GetScannerByFriendlyName(const_cast<LPWSTR>(L"Scanner A"), &info));
    EXPECT_STREQ(L"\\\\.\\usbscan0000", info.wszDevName);
    EXPECT_TRUE(IsEqualGUID(kDriverA, info.clsidVornic));
    // The fill replaces the good record, so the zeros expected below must have been written by the
    // failing call. The second version of this lookup differs: it leaves the record alone on
    // failure.
    memset(&info, 0x77, sizeof(info));
    EXPECT_EQ(KVSCN_E_NO_DEVICE, m_pMgr->GetScannerByFriendlyName(const_cast<LPWSTR>(L"Gone"), &info));
    const SCAN_DEV_INFO zero{};
    EXPECT_EQ(0, memcmp(&zero, &info, sizeof(info))) << "a failed version-1 lookup leaves a zeroed record";
}

TEST_F(Lookups, ContextIdentifierByFriendlyNameOfAnyDeviceOrByDeviceNameOfAPresentOne)
{
    using Op = HRESULT (*)(IKVScnMgr7*, LPWSTR, LPWSTR*);
    // These lambdas capture nothing and so convert to plain function pointers; the manager is
    // passed in as an argument instead.
    const Op byName = [](IKVScnMgr7* p, LPWSTR psz, LPWSTR* pp) { return p->GetContextIDByFriendlyName(psz, pp); };
    const Op byLink = [](IKVScnMgr7* p, LPWSTR psz, LPWSTR* pp) { return p->GetContextIDBySymbolicLink(psz, pp); };
    struct {
        Op op;
        const wchar_t* pszName;
        HRESULT hrExpected;
        // Null means that the text is not checked. An empty text is a real answer: "No context" is
        // found and its identifier is empty, which differs from finding no device.
        const wchar_t* pszContext;
    } cases[] = {
        {byName, L"Gone", S_OK, L"USB\\VID_04B8\\SN-GONE-2"},  // installed but not present
        {byName, L"scanner a", S_OK, L"USB\\VID_04B8&PID_0142\\SN-AAA-1"},
        {byName, L"No context", S_OK, L""},
        {byName, L"Nobody", KVSCN_E_NO_DEVICE, nullptr},
        {byLink, L"\\\\.\\USBSCAN0002", S_OK, L"USB\\VID_04B8\\SN-BBB-3"},
        {byLink, L"\\\\.\\usbscan0001", KVSCN_E_NO_DEVICE, nullptr},  // absent: its device name is empty
        {byLink, L"\\\\.\\usbscan9", KVSCN_E_NO_DEVICE, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.pszName)));
        std::wstring context;
        EXPECT_EQ(c.hrExpected,
                  ContextString([&](LPWSTR* pp) { return c.op(m_pMgr, const_cast<LPWSTR>(c.pszName), pp); }, &context));
        if (c.pszContext) {
            EXPECT_EQ(c.pszContext, context);
        }
    }
}

TEST_F(Lookups, SerialNumberIsFoundByContainmentAndReportsPresence)
{
    struct {
        const wchar_t* pszSerial;
        HRESULT hrExpected;
        // Failed lookups expect 0 here too, so the presence byte is written even when no device
        // matches, while the record is not.
        BYTE byPresent;
        const wchar_t* pszIndex;
    } cases[] = {
        {L"SN-BBB-3", S_OK, 1, L"0002"},
        {L"BBB", S_OK, 1, L"0002"},        // part of the identifier
        {L"sn-bbb-3", KVSCN_E_NO_DEVICE, 0, nullptr},  // letter case kept
        {L"SN-GONE-2", S_OK, 0, L"0001"},  // only an absent device has it
        {L"VID_04B8", S_OK, 1, L"0000"},   // first present in store order
        {L"", S_OK, 1, L"0000"},           // the empty number is in every identifier
        {L"SN-NONE", KVSCN_E_NO_DEVICE, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.pszSerial)));
        SCAN_DEV_INFO_EX info;
        memset(&info, 0x77, sizeof(info));
        // Neither 0 nor 1, so a presence byte that the call never wrote fails the comparison in
        // both kinds of row.
        BYTE byPresent = 0xCC;
        EXPECT_EQ(c.hrExpected, BySerial(c.pszSerial, &info, &byPresent));
        EXPECT_EQ(c.byPresent, byPresent);
        if (c.pszIndex) {
            EXPECT_STREQ(c.pszIndex, info.wszDevIndex);
        } else {
            EXPECT_EQ(0x77, reinterpret_cast<BYTE*>(&info)[0]) << "a failed lookup changed the record";
        }
    }
}

// Several calls get two bad arguments at once, and the status shows which is checked first: an
// empty name with a null output gives E_POINTER, so the output pointer comes before the text.
TEST_F(Lookups, ArgumentsAreCheckedInOrder)
{
    SCAN_DEV_INFO_EX info{};
    BYTE byPresent = 0xCC;
    LPWSTR psz = nullptr;
    LPWSTR pszName = const_cast<LPWSTR>(L"Scanner A");
    LPWSTR pszEmpty = const_cast<LPWSTR>(L"");
    EXPECT_EQ(E_POINTER, m_pMgr->GetScannerByFriendlyName2(pszEmpty, nullptr));
    EXPECT_EQ(E_INVALIDARG, m_pMgr->GetScannerByFriendlyName2(pszEmpty, &info));
    EXPECT_EQ(E_INVALIDARG, m_pMgr->GetScannerByFriendlyName2(nullptr, &info));
    EXPECT_EQ(E_POINTER, m_pMgr->GetContextIDByFriendlyName(nullptr, nullptr));
    EXPECT_EQ(E_INVALIDARG, m_pMgr->GetContextIDByFriendlyName(pszEmpty, &psz));
    EXPECT_EQ(E_POINTER, m_pMgr->GetContextIDBySymbolicLink(pszEmpty, nullptr));
    EXPECT_EQ(E_INVALIDARG, m_pMgr->GetContextIDBySymbolicLink(nullptr, &psz));
    EXPECT_EQ(nullptr, psz);
    // A null serial number counts as a bad pointer, unlike a null name, which gives E_INVALIDARG.
    // An empty serial number is accepted and matches by containment.
    EXPECT_EQ(E_POINTER, m_pMgr->GetScannerBySN(nullptr, &info, &byPresent));
    EXPECT_EQ(E_POINTER, m_pMgr->GetScannerBySN(pszName, nullptr, &byPresent));
    EXPECT_EQ(E_POINTER, m_pMgr->GetScannerBySN(pszName, &info, nullptr));
    EXPECT_EQ(0xCC, byPresent) << "nothing is written before the pointers are checked";
}

TEST_F(Lookups, EmptyStoreFindsNothing)
{
    // Removes the five devices that SetUp added.
    kvtest::ResetDeviceStore();
    SCAN_DEV_INFO_EX info{};
    // Starts at 1 so that the 0 expected below has to come from the failed lookup.
    BYTE byPresent = 1;
    std::wstring context;
    EXPECT_EQ(KVSCN_E_NO_DEVICE, ByName(L"Scanner A", &info));
    // The empty serial number is contained in whatever identifier it is compared with, so this can
    // fail only because there is no device to compare.
    EXPECT_EQ(KVSCN_E_NO_DEVICE, BySerial(L"", &info, &byPresent));
    EXPECT_EQ(0, byPresent);
    EXPECT_EQ(KVSCN_E_NO_DEVICE, ContextString([&](LPWSTR* pp) {
                  return m_pMgr->GetContextIDByFriendlyName(const_cast<LPWSTR>(L"Scanner A"), pp);
              }, &context));
    EXPECT_EQ(KVSCN_E_NO_DEVICE, ContextString([&](LPWSTR* pp) {
                  return m_pMgr->GetContextIDBySymbolicLink(const_cast<LPWSTR>(L"\\\\.\\usbscan0000"), pp);
              }, &context));
}
