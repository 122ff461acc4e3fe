// Per-device data queries and companion devices through kvdevmgr.dll.

#include "kit/manager_test.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using kvtest::PresentDevice;
using kvtest::RawValue;

const GUID kDriver = {0x5C0A7E11, 0x0005, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}};
// These three identifiers differ only in their first field and last byte, so a mix-up between them
// shows in the comparisons.
const GUID kPexo = {0x9E0C0001, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
const GUID kMarnixA = {0x9E0C0002, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x67}};
const GUID kMarnixB = {0x9E0C0003, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x68}};

// Fills in just the device index and the model number and leaves the rest zero. At most 15
// characters go into the 16 of wszModelNumber, so the zero at its end stays as the terminator.
SCAN_DEV_INFO_EX RecordFor(const wchar_t* pszIndex, const wchar_t* pszModel = L"620")
{
    SCAN_DEV_INFO_EX info{};
    wcsncpy(info.wszDevIndex, pszIndex, 4);
    wcsncpy(info.wszModelNumber, pszModel, 15);
    return info;
}

// Sets up the stages at which a query can fail: "0000" has data, "0001" exists without a data key,
// and the index "0042" used by the tests has no key at all. The expected codes are
// KVSCN_E_NO_DEVICE_KEY for a missing device and KVSCN_E_NO_DEVICE_DATA for missing data.
class DeviceData : public kvtest::ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        kvtest::StoredDevice d = PresentDevice("0000", "Data scanner", kDriver, "620");
        d.exactModelString = "Brimline 620 Pro";
        d.pexoClsid = kvtest::GuidText(kPexo);
        // The byte lengths are written out because a string built from the literal alone would end
        // at its first zero; "Qword" would keep 1 byte instead of 8.
        d.raw = {
            {true, "Dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
            {true, "TwoBytes", REG_BINARY, std::string("\x34\x12", 2)},
            {true, "Text3", REG_SZ, std::string("abc\0", 4)},
            {true, "FiveBytes", REG_BINARY, std::string("\x01\x02\x03\x04\x05", 5)},
            {true, "Qword", REG_QWORD, std::string("\x01\0\0\0\0\0\0\0", 8)},
            {true, "Text", REG_SZ, std::string("Flatbed\0", 8)},
            {true, "Unterminated", REG_BINARY, "Raw text"},
            {true, "Long", REG_SZ, std::string(300, 'L') + '\0'},
            {true, "BadPexo", REG_SZ, std::string("{9E0C0001-1111-4222-8333-44445555666}\0", 39)},
        };
        kvtest::AddDevice(d);
        kvtest::AddDevice({.index = "0001", .friendlyName = "No data key", .bDeviceData = false});
    }
    // The casts let the cases pass temporary records and literals to a method that takes pointers
    // to non-const.
    HRESULT Number(const SCAN_DEV_INFO_EX& info, const char* pszName, DWORD* pdw)
    {
        return m_pMgr->GetDeviceDataNum(const_cast<SCAN_DEV_INFO_EX*>(&info), const_cast<LPSTR>(pszName), pdw);
    }
    // Reports three outcomes: a string, which is copied to pText and freed here, a null pointer,
    // which sets pbNull, and a pointer the call did not touch, which leaves both pText and pbNull
    // without a sign of a result.
    HRESULT Text(const SCAN_DEV_INFO_EX& info, const char* pszName, std::wstring* pText, bool* pbNull)
    {
        LPWSTR psz = reinterpret_cast<LPWSTR>(0x1);
        const HRESULT hr =
            m_pMgr->GetDeviceDataString(const_cast<SCAN_DEV_INFO_EX*>(&info), const_cast<LPSTR>(pszName), &psz);
        *pbNull = psz == nullptr;
        // The preset 0x1 is not an address that can be read or freed, so it must be kept away from
        // the copy and from CoTaskMemFree.
        if (psz && psz != reinterpret_cast<LPWSTR>(0x1)) {
            *pText = psz;
            ::CoTaskMemFree(psz);
        }
        return hr;
    }
};

}  // namespace

// The size of a value decides and not its registry type. Up to four bytes are taken as a
// little-endian number, so 34 12 gives 0x1234; longer or missing values give an error and zero.
TEST_F(DeviceData, NumbersOfAnyTypeUpToFourBytes)
{
    struct {
        const wchar_t* pszIndex;
        const char* pszName;
        HRESULT hrExpected;
        DWORD dwExpected;
    } cases[] = {
        {L"0000", "Dword", S_OK, 0x12345678},
        {L"0000", "TwoBytes", S_OK, 0x1234},        // zero-extended
        {L"0000", "Text3", S_OK, 0x00636261},       // "abc" and its terminator, as raw bytes
        {L"0000", "FiveBytes", KVSCN_E_DATA_INCOMPLETE, 0},
        {L"0000", "Qword", KVSCN_E_DATA_INCOMPLETE, 0},
        {L"0000", "Missing", KVSCN_E_DATA_INCOMPLETE, 0},
        {L"0042", "Dword", KVSCN_E_NO_DEVICE_KEY, 0},
        {L"0001", "Dword", KVSCN_E_NO_DEVICE_DATA, 0},
        {L"", "Dword", E_INVALIDARG, 0xCCCCCCCC},   // a record from probing mode; untouched
        {L"0\\x", "Dword", E_INVALIDARG, 0xCCCCCCCC},  // not an instance key name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pszName << " of " << testing::PrintToString(std::wstring(c.pszIndex)));
        // The filling shows what was written: a zero after an error was set by the call, and
        // "TwoBytes" would read 0xCCCC1234 if the upper half were not cleared.
        DWORD dw = 0xCCCCCCCC;
        EXPECT_EQ(c.hrExpected, Number(RecordFor(c.pszIndex), c.pszName, &dw));
        EXPECT_EQ(c.dwExpected, dw);
    }
    SCAN_DEV_INFO_EX info = RecordFor(L"0000");
    // Both calls pass a null out-pointer, once together with a null name and once with a null
    // record, and both must answer E_POINTER.
    EXPECT_EQ(E_POINTER, m_pMgr->GetDeviceDataNum(&info, nullptr, nullptr));
    EXPECT_EQ(E_POINTER, m_pMgr->GetDeviceDataNum(nullptr, const_cast<LPSTR>("Dword"), nullptr));
}

// A missing or unusable value is replaced by an empty string that the caller still has to free,
// with KVSCN_S_SUBSTITUTE as the sign. A missing device or data key gives an error and a null
// pointer instead. The 300 characters of "Long" are replaced as a whole, not cut.
TEST_F(DeviceData, StringsAreTaskAllocatedOrSubstituted)
{
    struct {
        const wchar_t* pszIndex;
        const char* pszName;
        HRESULT hrExpected;
        const wchar_t* pszExpected;  // null: a null string
    } cases[] = {
        {L"0000", "Text", S_OK, L"Flatbed"},
        {L"0000", "Unterminated", S_OK, L"Raw text"},
        {L"0000", "ModelString", S_OK, L"620"},  // the name is passed through as it is
        {L"0000", "Missing", KVSCN_S_SUBSTITUTE, L""},
        {L"0000", "Long", KVSCN_S_SUBSTITUTE, L""},
        {L"0042", "Text", KVSCN_E_NO_DEVICE_KEY, nullptr},
        {L"0001", "Text", KVSCN_E_NO_DEVICE_DATA, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::wstring text = L"untouched";
        bool bNull = false;
        // The record carries the model "other" while the store has "620", so the "ModelString" row
        // shows that the answer comes from the store.
        EXPECT_EQ(c.hrExpected, Text(RecordFor(c.pszIndex, L"other"), c.pszName, &text, &bNull));
        EXPECT_EQ(c.pszExpected == nullptr, bNull);
        if (c.pszExpected) {
            EXPECT_EQ(c.pszExpected, text);
        }
    }
    // A record without an index is refused before the out-pointer is set, so after E_INVALIDARG
    // the caller must not free what the pointer holds. This differs from the key errors in the
    // table, which set it to null.
    LPWSTR psz = reinterpret_cast<LPWSTR>(0x1);
    SCAN_DEV_INFO_EX probed = RecordFor(L"");
    EXPECT_EQ(E_INVALIDARG, m_pMgr->GetDeviceDataString(&probed, const_cast<LPSTR>("Text"), &psz));
    EXPECT_EQ(reinterpret_cast<LPWSTR>(0x1), psz);
}

TEST_F(DeviceData, PexoClassIdentifier)
{
    struct {
        const wchar_t* pszIndex;
        bool bBadValue;
        HRESULT hrExpected;
    } cases[] = {
        {L"0000", false, S_OK},
        {L"0000", true, KVSCN_E_DATA_INCOMPLETE},
        {L"0042", false, KVSCN_E_NO_DEVICE_KEY},
        {L"0001", false, KVSCN_E_NO_DEVICE_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(c.pszIndex)) << c.bBadValue);
        if (c.bBadValue) {
            // Puts a device in the place of "0000" whose identifier has 11 digits in its last
            // group instead of 12. The rows after this one use other indexes and do not notice the
            // change.
            kvtest::StoredDevice d = PresentDevice("0000", "Data scanner", kDriver);
            d.pexoClsid = "{9E0C0001-1111-4222-8333-44445555666}";
            kvtest::RemoveDevice("0000");
            kvtest::AddDevice(d);
        }
        GUID clsid;
        // Filled with 0xCC so that the all-zero identifier expected after an error must have been
        // written by the call.
        memset(&clsid, 0xCC, sizeof(clsid));
        SCAN_DEV_INFO_EX info = RecordFor(c.pszIndex);
        EXPECT_EQ(c.hrExpected, m_pMgr->GetPexoCLSID(&info, &clsid));
        EXPECT_TRUE(IsEqualGUID(c.hrExpected == S_OK ? kPexo : GUID{}, clsid));
    }
    GUID clsid;
    memset(&clsid, 0xCC, sizeof(clsid));
    SCAN_DEV_INFO_EX probed = RecordFor(L"");
    EXPECT_EQ(E_INVALIDARG, m_pMgr->GetPexoCLSID(&probed, &clsid));
    EXPECT_EQ(0xCCCCCCCCu, clsid.Data1) << "untouched when the record names no device";
}

// The stored exact string comes first, and the record's own model number is the fallback, marked
// by KVSCN_S_SUBSTITUTE. An empty model number is refused even for "0000", which has an exact
// string and would not need the fallback.
TEST_F(DeviceData, ExactModelStringFallsBackToTheModelNumber)
{
    struct {
        const wchar_t* pszIndex;
        const wchar_t* pszModel;
        HRESULT hrExpected;
        const wchar_t* pszExpected;
    } cases[] = {
        {L"0000", L"620", S_OK, L"Brimline 620 Pro"},
        {L"0001", L"710", KVSCN_S_SUBSTITUTE, L"710"},  // no DeviceData: still the fallback
        {L"0042", L"810", KVSCN_S_SUBSTITUTE, L"810"},  // no such key
        {L"0000", L"", E_INVALIDARG, nullptr},
        {L"", L"620", E_INVALIDARG, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.pszModel)));
        SCAN_DEV_INFO_EX info = RecordFor(c.pszIndex, c.pszModel);
        // A refusal must leave this preset in place; a success replaces it with a string to be
        // freed.
        LPWSTR psz = reinterpret_cast<LPWSTR>(0x1);
        EXPECT_EQ(c.hrExpected, m_pMgr->GetExactModelString(&info, &psz));
        if (c.pszExpected) {
            ASSERT_NE(nullptr, psz);
            EXPECT_STREQ(c.pszExpected, psz);
            ::CoTaskMemFree(psz);
        } else {
            EXPECT_EQ(reinterpret_cast<LPWSTR>(0x1), psz);
        }
    }
    // A device without "ExactModelString" gets the record's model number.
    kvtest::AddDevice(PresentDevice("0002", "Plain", kDriver, "900"));
    // The record says "900X" and the store "900", so the result shows that the fallback copies
    // from the record and does not read the stored model.
    SCAN_DEV_INFO_EX info = RecordFor(L"0002", L"900X");
    LPWSTR psz = nullptr;
    EXPECT_EQ(KVSCN_S_SUBSTITUTE, m_pMgr->GetExactModelString(&info, &psz));
    EXPECT_STREQ(L"900X", psz);
    ::CoTaskMemFree(psz);
}

// An empty model number is refused at once, but an unterminated one is noticed only when it has to
// be copied. The same field therefore succeeds for "0000" and fails for "0002" and "0042".
TEST_F(DeviceData, UnterminatedModelFieldMattersOnlyAtTheFallback)
{
    // All 16 units of wszModelNumber used, no terminator: the exact model
    // string needs no model number, the fallback cannot copy one.
    kvtest::AddDevice(PresentDevice("0002", "Plain", kDriver, "900"));
    struct {
        const wchar_t* pszIndex;
        HRESULT hrExpected;
        const wchar_t* pszExpected;
    } cases[] = {
        {L"0000", S_OK, L"Brimline 620 Pro"},
        {L"0002", E_INVALIDARG, nullptr},  // no "ExactModelString"
        {L"0042", E_INVALIDARG, nullptr},  // no such key
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.pszIndex)));
        SCAN_DEV_INFO_EX info = RecordFor(c.pszIndex);
        // Overwrites the terminator that RecordFor leaves in the last unit as well.
        wmemset(info.wszModelNumber, L'9', ARRAYSIZE(info.wszModelNumber));
        LPWSTR psz = reinterpret_cast<LPWSTR>(0x1);
        const HRESULT hr = m_pMgr->GetExactModelString(&info, &psz);
        EXPECT_EQ(c.hrExpected, hr);
        if (SUCCEEDED(hr)) {
            ASSERT_NE(nullptr, psz);
            EXPECT_STREQ(c.pszExpected, psz);
            ::CoTaskMemFree(psz);
        } else {
            EXPECT_EQ(reinterpret_cast<LPWSTR>(0x1), psz) << "a refused record leaves the out-pointer";
        }
    }
}

namespace {

class Companions : public kvtest::ManagerTest {
protected:
    // Gets the companion interface from the manager, asks for the list and copies it, so the tests
    // need not free anything. Whenever the call fails, the count must be 0 and the array null, and
    // this is checked here for each test that uses it.
    HRESULT List(LONG bPresent, std::vector<KVMX_DEV_INFO>* pDevices)
    {
        IKVMXMgr* pMX = nullptr;
        // EXPECT and not ASSERT, because an ASSERT returns without a value and this method has to
        // return an HRESULT.
        EXPECT_EQ(S_OK, m_pMgr->QueryInterface(IID_IKVMXMgr, reinterpret_cast<void**>(&pMX)));
        // Neither preset is a value that a failed call may leave, so finding 0 and null afterwards
        // proves that the call wrote them.
        WORD wCount = 0xBEEF;
        KVMX_DEV_INFO* pArray = reinterpret_cast<KVMX_DEV_INFO*>(0x1);
        const HRESULT hr = pMX->EnumMXDevices(bPresent, &wCount, &pArray);
        // The array is task memory owned by the caller, so it stays valid after the interface is
        // released. It is a single block, and one CoTaskMemFree releases all the records.
        pMX->Release();
        pDevices->clear();
        if (SUCCEEDED(hr)) {
            if (pArray) pDevices->assign(pArray, pArray + wCount);
            ::CoTaskMemFree(pArray);
        } else {
            EXPECT_EQ(0, wCount);
            EXPECT_EQ(nullptr, pArray);
        }
        return hr;
    }
};

// An ordinary device becomes a companion through its marnixClsid. Without the createFileName it is
// installed but absent, and is then listed only when absent devices are asked for.
kvtest::StoredDevice Companion(const char* pszIndex, const char* pszName, const GUID& marnix, bool bPresent = true)
{
    kvtest::StoredDevice d = PresentDevice(pszIndex, pszName, kDriver);
    d.marnixClsid = kvtest::GuidText(marnix);
    if (!bPresent) d.createFileName.reset();
    return d;
}

}  // namespace

// Two devices are present but neither has a companion class, so the call must report
// KVSCN_E_NO_DEVICE and not succeed with a count of 0.
TEST_F(Companions, NoCompanionIsNoDeviceNotAnEmptyList)
{
    kvtest::AddDevices({PresentDevice("0000", "Plain", kDriver), PresentDevice("0001", "Other", kDriver)});
    std::vector<KVMX_DEV_INFO> devices;
    EXPECT_EQ(KVSCN_E_NO_DEVICE, List(FALSE, &devices));
}

TEST_F(Companions, ListsCompanionsInStoreOrderWithTheirRecords)
{
    // Its class text does not parse, so this device must be left out just like "Plain", which has
    // no such text. That leaves "Mx A" and "Mx B" as present, and "Mx absent" as the third of all.
    kvtest::StoredDevice bad = Companion("0002", "Bad companion", kMarnixA);
    bad.marnixClsid = "not a class";
    kvtest::AddDevices({Companion("0000", "Mx A", kMarnixA), PresentDevice("0001", "Plain", kDriver), bad,
                        Companion("0003", "Mx absent", kMarnixB, false), Companion("0004", "Mx B", kMarnixB)});

    std::vector<KVMX_DEV_INFO> present, all;
    ASSERT_EQ(S_OK, List(TRUE, &present));
    ASSERT_EQ(S_OK, List(FALSE, &all));
    // The sizes are asserted because the lines below index up to all[2].
    ASSERT_EQ(2u, present.size());
    ASSERT_EQ(3u, all.size());
    EXPECT_STREQ(L"Mx A", all[0].wszFriendlyName);
    EXPECT_STREQ(L"Mx absent", all[1].wszFriendlyName);
    EXPECT_STREQ(L"Mx B", all[2].wszFriendlyName);
    EXPECT_TRUE(IsEqualGUID(kMarnixA, all[0].clsidMarnix));
    EXPECT_TRUE(IsEqualGUID(kMarnixB, all[2].clsidMarnix));

    // Each record carries exactly what the reader gives for that device.
    std::vector<SCAN_DEV_INFO_EX> listed;
    // Absent devices must be included here, since the record of "Mx absent" is looked up in this
    // list too.
    ASSERT_EQ(S_OK, Enumerate(false, &listed));
    for (const KVMX_DEV_INFO& mx : all) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(mx.wszDevIndex)));
        bool bFound = false;
        for (const SCAN_DEV_INFO_EX& d : listed) {
            if (wcscmp(d.wszDevIndex, mx.wszDevIndex) != 0) continue;
            bFound = true;
            // Compares the first 1086 bytes of both records, so the two structures must keep the
            // same layout over that length; a field moved in just one of them breaks this.
            EXPECT_EQ(0, memcmp(&d, &mx, 1086));
        }
        EXPECT_TRUE(bFound);
    }
}

// A null out-pointer is refused before anything is written, so the other argument keeps its value.
// The failures checked in List are different: there both pointers are good, and the outputs are
// cleared.
TEST_F(Companions, NullOutPointersAreRefusedAndNothingWritten)
{
    IKVMXMgr* pMX = nullptr;
    ASSERT_EQ(S_OK, m_pMgr->QueryInterface(IID_IKVMXMgr, reinterpret_cast<void**>(&pMX)));
    WORD wCount = 7;
    KVMX_DEV_INFO* pArray = reinterpret_cast<KVMX_DEV_INFO*>(0x1);
    EXPECT_EQ(E_POINTER, pMX->EnumMXDevices(TRUE, &wCount, nullptr));
    EXPECT_EQ(E_POINTER, pMX->EnumMXDevices(TRUE, nullptr, &pArray));
    EXPECT_EQ(7, wCount);
    EXPECT_EQ(reinterpret_cast<KVMX_DEV_INFO*>(0x1), pArray);
    pMX->Release();
}
