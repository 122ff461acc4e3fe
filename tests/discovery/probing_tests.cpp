// Probing mode: devices found through the drivers of the scanner-driver
// category, with the manager's mode chosen through the platform version seam.

#include "base/com_ptr.h"
#include "discovery/probe.h"
#include "manager/kvscnmgr.h"
#include "platform/platform_version.h"
#include "kit/device_store.h"
#include "kit/test_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kvtest::DriverBehaviour;
using kvtest::DriverClsid;
using Entry = kvtest::DriverScope::Entry;

// Reports Windows NT 4.0, so that the manager chooses probing mode instead of the device store.
class CNT4 : public IPlatformVersion {
public:
    bool GetVersion(DWORD* pdwPlatformId, DWORD* pdwMajor, DWORD* pdwMinor) override
    {
        *pdwPlatformId = VER_PLATFORM_WIN32_NT;
        *pdwMajor = 4;
        *pdwMinor = 0;
        return true;
    }
};

// The calls a driver must log when it is probed with success. The capabilities are read only while
// the lock is held, and unlock, close and release then undo the earlier steps in reverse order.
const std::vector<std::string> kProbeSequence = {"ClassObject(IClassFactory)", "CreateInstance(IScanner)",
                                                 "Open(null,2)", "Lock(0,5000)", "Capabilities", "Unlock", "Close",
                                                 "Release"};

class Probing : public kvtest::DeviceStoreTest {
protected:
    void SetUp() override
    {
        DeviceStoreTest::SetUp();
        ASSERT_EQ(S_OK, CKVScnMgrObject::CreateInstance(nullptr, IID_IKVScnMgr7, m_pMgr.put_void()));
        // Confirms the mode before each test; in store mode the results below would say nothing
        // about probing.
        ASSERT_FALSE(static_cast<CKVScnMgr*>(m_pMgr.get())->IsDeviceStoreMode());
    }
    void TearDown() override
    {
        // The manager is released before the live objects are counted, so a driver object that it
        // still held would not be reported as a leak.
        m_pMgr.reset();
        EXPECT_EQ(0, kvtest::LiveDriverObjects()) << "a driver object was not released";
        DeviceStoreTest::TearDown();
    }
    HRESULT ByName(const wchar_t* pszName, SCAN_DEV_INFO_EX* pInfo)
    {
        return m_pMgr->GetScannerByFriendlyName2(const_cast<LPWSTR>(pszName), pInfo);
    }
    HRESULT Enumerate(LONG bPresent, std::vector<SCAN_DEV_INFO_EX>* pDevices)
    {
        // Both outputs start empty, so a failed call that leaves them alone gives an empty list,
        // and CoTaskMemFree accepts the null pointer.
        WORD wCount = 0;
        SCAN_DEV_INFO_EX* pArray = nullptr;
        const HRESULT hr = m_pMgr->EnumerateScanners2(bPresent, &wCount, &pArray);
        pDevices->assign(pArray, pArray + wCount);
        ::CoTaskMemFree(pArray);
        return hr;
    }

    // The order of these members matters. The seam refers to m_nt4 and so must be built after it
    // and destroyed before it, and it is in place before SetUp creates the manager.
    CNT4 m_nt4;
    CScopedSeam<IPlatformVersion> m_seam{PlatformVersionSeam(), m_nt4};
    CComPtr<IKVScnMgr7> m_pMgr;
};

// n classes of the category that fail to lock, then one that answers.
std::vector<Entry> FailingThenAnswering(unsigned cFailing, const char* pszModel)
{
    std::vector<Entry> entries;
    // Classes 1 to cFailing fail at the lock and class cFailing + 1 answers, so 9 puts the
    // answering driver in tenth place.
    for (unsigned i = 1; i <= cFailing; ++i) entries.push_back({DriverClsid(i), DriverBehaviour("X").FailLock(E_FAIL), true});
    entries.push_back({DriverClsid(cFailing + 1), DriverBehaviour(pszModel), true});
    return entries;
}

}  // namespace

TEST_F(Probing, FirstAnsweringDriverNamesTheDevice)
{
    kvtest::DriverScope scope({{DriverClsid(1), DriverBehaviour("E2E"), true},
                               {DriverClsid(2), DriverBehaviour("SECOND"), true}});
    // A device found by probing has no stored name. Its name is built from a fixed prefix, the
    // model the driver reports and a trailing "c", so model E2E gives a name ending in "E2Ec".
    struct {
        const wchar_t* pszName;
        HRESULT hrExpected;
    } cases[] = {
        {L"Korvane Brimline E2Ec", S_OK},
        {L"KORVANE brimline e2eC", S_OK},                     // letter case does not matter
        {L"Korvane Brimline E2E", KVSCN_E_NO_DEVICE},          // the trailing "c" does
        {L"Korvane Brimline SECONDc", KVSCN_E_NO_DEVICE},      // only the first answering driver is asked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.pszName)));
        kvtest::ClearDriverLog();
        SCAN_DEV_INFO_EX info;
        // Filling with 0x77 makes each wide character 0x7777, which is how the failing rows below
        // show that the record was not written.
        memset(&info, 0x77, sizeof(info));
        EXPECT_EQ(c.hrExpected, ByName(c.pszName, &info));
        if (c.hrExpected == S_OK) {
            EXPECT_STREQ(L"Korvane Brimline E2Ec", info.wszFriendlyName);
            EXPECT_STREQ(L"E2E", info.wszModelNumber);
            EXPECT_EQ(2, info.wIOType);
            EXPECT_TRUE(IsEqualGUID(DriverClsid(1), info.clsidVornic));
            EXPECT_STREQ(L"", info.wszDevName);
            EXPECT_STREQ(L"", info.wszDevIndex);
        } else {
            EXPECT_EQ(0x7777, info.wszFriendlyName[0]) << "a failed probe changed the record";
        }
        // The sequence is the same for a match and a mismatch, because the model has to be read
        // from the driver before the names can be compared.
        EXPECT_EQ(kProbeSequence, kvtest::DriverSequence(DriverClsid(1)));
        EXPECT_TRUE(kvtest::DriverSequence(DriverClsid(2)).empty()) << "the second driver was asked";
    }
}

TEST_F(Probing, DriversThatFailAreSkipped)
{
    // Each of the first three drivers fails at a later stage than the one before: class object,
    // open, lock. The search must go on past all of them to the fourth.
    kvtest::DriverScope scope({{DriverClsid(1), DriverBehaviour("A").FailClassObject(E_OUTOFMEMORY), true},
                               {DriverClsid(2), DriverBehaviour("B").FailOpen(E_FAIL), true},
                               {DriverClsid(3), DriverBehaviour("C").FailLock(E_FAIL), true},
                               {DriverClsid(4), DriverBehaviour("D"), true}});
    SCAN_DEV_INFO_EX info{};
    ASSERT_EQ(S_OK, ByName(L"Korvane Brimline Dc", &info));
    EXPECT_TRUE(IsEqualGUID(DriverClsid(4), info.clsidVornic));
    // After a failed open there is nothing to close, so the driver is only released. 0x80004005 is
    // E_FAIL.
    EXPECT_EQ((std::vector<std::string>{"ClassObject(IClassFactory)", "CreateInstance(IScanner)",
                                        "Open(null,2) -> 0x80004005", "Release"}),
              kvtest::DriverSequence(DriverClsid(2)));
    EXPECT_EQ((std::vector<std::string>{"ClassObject(IClassFactory)", "CreateInstance(IScanner)", "Open(null,2)",
                                        "Lock(0,5000) -> 0x80004005", "Release"}),
              kvtest::DriverSequence(DriverClsid(3)))
        << "a failed lock is neither unlocked nor closed";
}

TEST_F(Probing, ALookupExaminesTenClassesAndAListTwenty)
{
    {
        // Nine failures leave the answering driver in tenth place, the last one a lookup still
        // examines.
        kvtest::DriverScope scope(FailingThenAnswering(9, "TENTH"));
        SCAN_DEV_INFO_EX info{};
        EXPECT_EQ(S_OK, ByName(L"Korvane Brimline TENTHc", &info));
    }
    {
        // With ten failures the answering driver is eleventh: the lookup gives up before it, while
        // the list, which goes up to twenty, finds it.
        kvtest::DriverScope scope(FailingThenAnswering(10, "ELEVENTH"));
        SCAN_DEV_INFO_EX info{};
        EXPECT_EQ(KVSCN_E_NO_DEVICE, ByName(L"Korvane Brimline ELEVENTHc", &info));
        std::vector<SCAN_DEV_INFO_EX> devices;
        ASSERT_EQ(S_OK, Enumerate(TRUE, &devices));
        ASSERT_EQ(1u, devices.size());
        EXPECT_STREQ(L"Korvane Brimline ELEVENTHc", devices[0].wszFriendlyName);
    }
    {
        // The answering driver is now number 21, beyond the limit of the list as well. Its empty
        // log shows that it was never asked.
        kvtest::DriverScope scope(FailingThenAnswering(20, "LATE"));
        std::vector<SCAN_DEV_INFO_EX> devices;
        EXPECT_EQ(KVSCN_E_NO_DEVICE, Enumerate(TRUE, &devices));
        EXPECT_TRUE(kvtest::DriverSequence(DriverClsid(21)).empty());
    }
}

TEST_F(Probing, EnumerationListsAtMostOneDeviceWhateverPresenceIsAsked)
{
    kvtest::DriverScope scope({{DriverClsid(1), DriverBehaviour("LIST1"), true},
                               {DriverClsid(2), DriverBehaviour("LIST2"), true}});
    // Both values must give the same single device, so the presence argument has no influence in
    // this mode.
    for (LONG bPresent : {TRUE, FALSE}) {
        SCOPED_TRACE(bPresent);
        std::vector<SCAN_DEV_INFO_EX> devices;
        ASSERT_EQ(S_OK, Enumerate(bPresent, &devices));
        ASSERT_EQ(1u, devices.size());
        // The expected record starts as zeros and is compared as a whole, so the device name, the
        // index and the space behind each string must be zero too.
        SCAN_DEV_INFO_EX expected{};
        wcscpy(expected.wszFriendlyName, L"Korvane Brimline LIST1c");
        wcscpy(expected.wszModelNumber, L"LIST1");
        expected.wIOType = 2;
        expected.clsidVornic = DriverClsid(1);
        EXPECT_EQ(0, memcmp(&expected, &devices[0], sizeof(expected)));
    }
}

TEST_F(Probing, CapabilitiesThatFailGiveAnEmptyModel)
{
    // Unlike a failed open or lock, failed capabilities do not rule the driver out. The model is
    // then empty, and the name shrinks to the prefix followed by "c".
    kvtest::DriverScope scope({{DriverClsid(1), DriverBehaviour("HIDDEN").FailCapabilities(E_FAIL), true}});
    SCAN_DEV_INFO_EX info{};
    ASSERT_EQ(S_OK, ByName(L"Korvane Brimline c", &info));
    EXPECT_STREQ(L"", info.wszModelNumber);
}

TEST_F(Probing, EmptyCategoryIsNoDevice)
{
    // No driver scope is set up here, so the category offers nothing to probe. Lookup and list
    // both report this as no device, not as success with an empty result.
    SCAN_DEV_INFO_EX info{};
    EXPECT_EQ(KVSCN_E_NO_DEVICE, ByName(L"Korvane Brimline c", &info));
    std::vector<SCAN_DEV_INFO_EX> devices;
    EXPECT_EQ(KVSCN_E_NO_DEVICE, Enumerate(TRUE, &devices));
}

TEST_F(Probing, ProbeKeepsTheCallersOtherFieldsOnAMatch)
{
    kvtest::DriverScope scope({{DriverClsid(1), DriverBehaviour("KEEP"), true}});
    SCAN_DEV_INFO_EX info{};
    // These two fields are not determined by probing, so they show whether a match overwrites what
    // the caller had stored there.
    wcscpy(info.wszDevName, L"kept name");
    wcscpy(info.wszDevIndex, L"0007");
    ASSERT_EQ(S_OK, ProbeByFriendlyName("Korvane Brimline KEEPc", &info));
    EXPECT_STREQ(L"kept name", info.wszDevName);
    EXPECT_STREQ(L"0007", info.wszDevIndex);

    SCAN_DEV_INFO_CTX ctx;
    // The variant with a context clears the record instead: fields that held the fill pattern must
    // come back as empty strings.
    memset(&ctx, 0x77, sizeof(ctx));
    ASSERT_EQ(S_OK, ProbeByFriendlyNameCtx("Korvane Brimline KEEPc", &ctx));
    EXPECT_STREQ(L"", ctx.info.wszDevName);
    EXPECT_STREQ(L"", ctx.info.wszDevIndex);
    EXPECT_STREQ(L"", ctx.wszContextID);

    std::wstring context = L"untouched";
    LPWSTR psz = nullptr;
    ASSERT_EQ(S_OK, m_pMgr->GetContextIDByFriendlyName(const_cast<LPWSTR>(L"korvane brimline keepc"), &psz));
    // A probed device has no context ID, but success still returns an allocated empty string, not
    // null, and the caller has to free it.
    ASSERT_NE(nullptr, psz);
    EXPECT_STREQ(L"", psz);
    ::CoTaskMemFree(psz);
}

TEST_F(Probing, StoreOnlyOperationsNeedTheStoreAndDataQueriesStillReadIt)
{
    const GUID kMarnix = {0x9E0C0009, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x69}};
    // The device is added to the store although the manager is in probing mode, so a refusal below
    // comes from the mode and not from missing data.
    kvtest::AddDevice({.index = "0000",
                       .friendlyName = "Stored",
                       .createFileName = "\\\\.\\usbscan0",
                       .vornicClsid = kvtest::GuidText(DriverClsid(1)),
                       .modelString = "620",
                       .exactModelString = "Stored 620",
                       .marnixClsid = kvtest::GuidText(kMarnix)});
    SCAN_DEV_INFO_EX info{};
    BYTE byPresent = 0xCC;
    LPWSTR psz = nullptr;
    EXPECT_EQ(KVSCN_E_NEEDS_STORE, m_pMgr->GetScannerBySN(const_cast<LPWSTR>(L""), &info, &byPresent));
    // The presence flag is cleared even though the call is refused; it started as 0xCC so that the
    // write can be seen.
    EXPECT_EQ(0, byPresent);
    EXPECT_EQ(KVSCN_E_NEEDS_STORE, m_pMgr->GetContextIDBySymbolicLink(const_cast<LPWSTR>(L"x"), &psz));
    EXPECT_EQ(KVSCN_E_NEEDS_STORE, m_pMgr->GetScannerByIndex(const_cast<LPWSTR>(L"0000"), &info));

    // The record is filled in by hand, because the lookup by index has just been refused in this
    // mode.
    wcscpy(info.wszDevIndex, L"0000");
    wcscpy(info.wszModelNumber, L"620");
    // The exact model string exists only in the store, so getting it back shows that this query
    // reads the store in probing mode too.
    ASSERT_EQ(S_OK, m_pMgr->GetExactModelString(&info, &psz));
    EXPECT_STREQ(L"Stored 620", psz);
    ::CoTaskMemFree(psz);
    CComPtr<IKVMXMgr> pMX;
    // The second interface comes from the same manager object, so it works in the same mode.
    ASSERT_EQ(S_OK, m_pMgr->QueryInterface(IID_IKVMXMgr, pMX.put_void()));
    WORD wCount = 0;
    KVMX_DEV_INFO* pArray = nullptr;
    ASSERT_EQ(S_OK, pMX->EnumMXDevices(TRUE, &wCount, &pArray));
    // The one stored device carries a marnixClsid and is listed, although no driver was set up for
    // probing.
    EXPECT_EQ(1, wCount);
    ::CoTaskMemFree(pArray);
}
