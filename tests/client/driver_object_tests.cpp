// Driver objects handed to clients through kvdevmgr.dll.

#include "kit/manager_test.h"
#include "kit/registry.h"
#include "kit/test_driver.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using kvtest::DriverBehaviour;
using kvtest::DriverClsid;
using kvtest::PresentDevice;
using Calls = std::vector<std::string>;

// For calls that hand the client both a record and a driver object. The tests compare the status,
// the record and the driver's call log together, since a failed creation must leave no pointer, no
// half-filled record and no live object.
class DriverObjects : public kvtest::ManagerTest {
protected:
    void TearDown() override
    {
        // The base cleans up before the count is taken. ModelQuery counts first instead, because
        // there the object must be gone as soon as the call returns.
        ManagerTest::TearDown();
        EXPECT_EQ(0, kvtest::LiveDriverObjects()) << "a driver object was not released";
    }
    // Compares the bytes of the whole record, so text left behind a terminator counts as not zero.
    static bool IsZero(const SCAN_DEV_INFO_EX& info)
    {
        const SCAN_DEV_INFO_EX zero{};
        return memcmp(&zero, &info, sizeof(info)) == 0;
    }
};

}  // namespace

TEST_F(DriverObjects, CreationGoesThroughTheScannerFactoryOrPlainCreation)
{
    // The class object is first asked for IScannerClassFactory, whose CreateScanner receives the
    // stored model number. Only when that interface is missing (0x80004002) does plain creation
    // follow, and there no model is passed. Once the factory exists, its failure is final and its
    // status reaches the client unchanged.
    struct {
        const char* pszCase;
        DriverBehaviour behaviour;
        const char* pszModel;  // stored model number
        HRESULT hrExpected;
        Calls calls;
    } cases[] = {
        {"class object offers the scanner factory", DriverBehaviour("KV"), "620", S_OK,
         {"ClassObject(IScannerClassFactory)", "CreateScanner(620)"}},
        {"empty model number is an empty string", DriverBehaviour("KV"), "", S_OK,
         {"ClassObject(IScannerClassFactory)", "CreateScanner()"}},
        {"no scanner factory: plain creation", DriverBehaviour("KV").WithoutScannerFactory(), "620", S_OK,
         {"ClassObject(IScannerClassFactory) -> 0x80004002", "ClassObject(IClassFactory)", "CreateInstance(IScanner)"}},
        {"CreateScanner fails: no fallback", DriverBehaviour("KV").FailCreateScanner(E_ACCESSDENIED), "620",
         E_ACCESSDENIED, {"ClassObject(IScannerClassFactory)", "CreateScanner(620) -> 0x80070005"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        Restart();
        kvtest::DriverScope scope({{DriverClsid(1), c.behaviour}});
        kvtest::AddDevice(PresentDevice("0000", "Scanner", DriverClsid(1), c.pszModel));
        SCAN_DEV_INFO_EX info{};
        IScanner* pScanner = nullptr;
        EXPECT_EQ(c.hrExpected, m_pMgr->GetScannerInterfaceByIndex(const_cast<LPWSTR>(L"0000"), &info, &pScanner));
        // Read before the test uses the scanner itself, since its own open, close and release
        // calls go to the same driver and would be logged too.
        Calls calls = kvtest::DriverSequence(DriverClsid(1));
        if (SUCCEEDED(c.hrExpected)) {
            ASSERT_NE(nullptr, pScanner);
            EXPECT_STREQ(L"Scanner", info.wszFriendlyName);
            DWORD hSession = 0, dwError = 0;
            // The name and type come from the returned record, so this also shows that record and
            // object fit together.
            EXPECT_EQ(S_OK, pScanner->OpenScannerSession(info.wszDevName, info.wIOType, &hSession, &dwError))
                << "the client's reference works";
            pScanner->CloseScannerSession(hSession, &dwError);
            // The client owns this reference. Without the release the count in TearDown would not
            // be zero.
            pScanner->Release();
        } else {
            EXPECT_TRUE(IsZero(info)) << "a failed creation leaves a zeroed record";
        }
        // Only the leading calls are compared: if five are logged and two expected, the first two
        // count. The min keeps resize from padding a short log with empty strings.
        calls.resize(std::min(calls.size(), c.calls.size()));
        EXPECT_EQ(c.calls, calls) << "the library itself made no other call first";
    }
}

TEST_F(DriverObjects, UnregisteredDriverClassGivesTheRuntimesStatus)
{
    kvtest::AddDevice(PresentDevice("0000", "Nobody's", GUID{}));
    SCAN_DEV_INFO_EX info{};
    IScanner* pScanner = nullptr;
    const HRESULT hr = m_pMgr->GetScannerInterfaceByIndex(const_cast<LPWSTR>(L"0000"), &info, &pScanner);
    // The runtime's status passes through unchanged here. GetScannerByIndex, which needs a driver
    // only for the model, reports KVSCN_E_DRIVER_UNAVAILABLE when it cannot create one.
    EXPECT_EQ(REGDB_E_CLASSNOTREG, hr);
    EXPECT_EQ(nullptr, pScanner);
    EXPECT_TRUE(IsZero(info));
}

TEST_F(DriverObjects, EveryOperationCreatesForItsRecord)
{
    // Two classes with different model numbers let a mix-up show: a record of one device paired
    // with the driver or the model of another would fail.
    kvtest::DriverScope scope({{DriverClsid(1), DriverBehaviour("A")}, {DriverClsid(2), DriverBehaviour("B")}});
    kvtest::StoredDevice first = PresentDevice("0000", "First", DriverClsid(1), "M1");
    first.wendContextId = "SN-FIRST";
    kvtest::StoredDevice second = PresentDevice("0001", "Second", DriverClsid(2), "M2");
    second.wendContextId = "SN-SECOND";
    kvtest::StoredDevice absent = PresentDevice("0002", "Absent", DriverClsid(2), "M3");
    absent.wendContextId = "SN-ABSENT";
    // Without CreateFileName the device is absent. It shares its class with the second device, so
    // a driver created for it by mistake would appear in that class's log.
    absent.createFileName.reset();
    kvtest::AddDevices({first, second, absent});
    // These settings select the current scanner. They name the second device, so that simply
    // taking the first one in the store would be noticed.
    kvtest::WriteSetting("FriendlyName", "Second");
    kvtest::WriteSetting("CLSID", kvtest::GuidText(DriverClsid(2)));

    using Op = HRESULT (*)(IKVScnMgr7*, SCAN_DEV_INFO_EX*, IScanner**);
    // The friendly name is matched regardless of case, as "first" finds "First". The serial lookup
    // passes "SECOND", not the full "SN-SECOND", and still expects that device. An absent device
    // fails with KVSCN_E_NOT_PRESENT but its record is filled in, so the client can see which
    // device was meant.
    struct {
        const char* pszCase;
        Op op;
        HRESULT hrExpected;
        const wchar_t* pszName;
        const char* pszModelPassed;  // null: the driver is never touched
    } cases[] = {
        {"current scanner", [](IKVScnMgr7* m, SCAN_DEV_INFO_EX* r, IScanner** pp) {
             return m->GetCurrentScannerInterface(r, pp); }, S_OK, L"Second", "M2"},
        {"by friendly name", [](IKVScnMgr7* m, SCAN_DEV_INFO_EX* r, IScanner** pp) {
             return m->GetScannerInterfaceByFriendlyName(const_cast<LPWSTR>(L"first"), r, pp); }, S_OK, L"First", "M1"},
        {"by serial number", [](IKVScnMgr7* m, SCAN_DEV_INFO_EX* r, IScanner** pp) {
             return m->GetScannerInterfaceBySN(const_cast<LPWSTR>(L"SECOND"), r, pp); }, S_OK, L"Second", "M2"},
        {"by serial number of an absent device", [](IKVScnMgr7* m, SCAN_DEV_INFO_EX* r, IScanner** pp) {
             return m->GetScannerInterfaceBySN(const_cast<LPWSTR>(L"SN-ABSENT"), r, pp); }, KVSCN_E_NOT_PRESENT,
         L"Absent", nullptr},
        {"record step fails", [](IKVScnMgr7* m, SCAN_DEV_INFO_EX* r, IScanner** pp) {
             return m->GetScannerInterfaceByFriendlyName(const_cast<LPWSTR>(L"Nobody"), r, pp); }, KVSCN_E_NO_DEVICE,
         nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        // The scope spans all cases, and calls logged for an earlier one would break the checks
        // for an untouched driver.
        kvtest::ClearDriverLog();
        SCAN_DEV_INFO_EX info;
        memset(&info, 0x77, sizeof(info));
        IScanner* pScanner = nullptr;
        EXPECT_EQ(c.hrExpected, c.op(m_pMgr, &info, &pScanner));
        if (c.pszName) {
            EXPECT_STREQ(c.pszName, info.wszFriendlyName);
        }
        if (c.pszModelPassed) {
            ASSERT_NE(nullptr, pScanner);
            pScanner->Release();
            // Taken from the returned record, so the log examined is that of the driver the record
            // names.
            const CLSID clsid = info.clsidVornic;
            const Calls calls = kvtest::DriverSequence(clsid);
            // Entry 0 is the request for the class object and entry 1 the creation. The size is
            // asserted because entry 1 is read next.
            ASSERT_GE(calls.size(), 2u);
            EXPECT_EQ(std::string("CreateScanner(") + c.pszModelPassed + ")", calls[1]);
        } else {
            EXPECT_EQ(nullptr, pScanner);
            EXPECT_TRUE(kvtest::DriverSequence(DriverClsid(1)).empty());
            EXPECT_TRUE(kvtest::DriverSequence(DriverClsid(2)).empty()) << "the driver was touched";
        }
    }
}

TEST_F(DriverObjects, NullOutPointerIsNeverWrittenThrough)
{
    kvtest::DriverScope scope({{DriverClsid(1), DriverBehaviour("A")}});
    kvtest::AddDevice(PresentDevice("0000", "Only", DriverClsid(1)));
    SCAN_DEV_INFO_EX info;
    // The fill distinguishes the two outcomes below: bytes left alone stay 0x77, while a record
    // step followed by a refused creation leaves zeros.
    memset(&info, 0x77, sizeof(info));
    EXPECT_EQ(E_POINTER, m_pMgr->GetScannerInterfaceByIndex(const_cast<LPWSTR>(L"0000"), &info, nullptr));
    EXPECT_EQ(E_POINTER, m_pMgr->GetScannerInterfaceBySN(const_cast<LPWSTR>(L""), &info, nullptr));
    EXPECT_EQ(0x7777, info.wszFriendlyName[0]) << "tested before the record step";

    // These run their record step first; creation then refuses the null pointer.
    EXPECT_EQ(E_POINTER, m_pMgr->GetScannerInterfaceByFriendlyName(const_cast<LPWSTR>(L"Only"), &info, nullptr));
    EXPECT_TRUE(IsZero(info));
    // Filled again, because the record is already zero from the call before and would pass the
    // next check without being cleared.
    memset(&info, 0x77, sizeof(info));
    EXPECT_EQ(E_POINTER, m_pMgr->GetCurrentScannerInterface(&info, nullptr));
    EXPECT_TRUE(IsZero(info));
    // In both orders the null pointer is noticed before any driver is asked for anything.
    EXPECT_TRUE(kvtest::DriverSequence(DriverClsid(1)).empty());
}

TEST_F(DriverObjects, ADriverThatHandsOutNoObjectGivesTheClientNone)
{
    // A value a driver leaves behind on failure: never a usable pointer.
    constexpr DWORD kLeftover = 0x0BADF00D;
    // Not null, so a null seen after the call must have been written by the library. It is only
    // compared, not dereferenced.
    IScanner* const pClientSentinel = reinterpret_cast<IScanner*>(static_cast<UINT_PTR>(0x5A5A5A5A));
    // A driver's failure status is passed on, but success without an object becomes
    // KVSCN_E_DRIVER_UNAVAILABLE, so the client does not get S_OK with a null pointer. None of the
    // lists ends in "Release": the leftover value must not be treated as an object.
    struct {
        const char* pszCase;
        DriverBehaviour behaviour;
        HRESULT hrExpected;
        Calls calls;
    } cases[] = {
        {"CreateScanner fails and leaves a value behind",
         DriverBehaviour("KV").FailCreateScanner(E_ACCESSDENIED).LeaveOnFailure(kLeftover), E_ACCESSDENIED,
         {"ClassObject(IScannerClassFactory)", "CreateScanner(620) -> 0x80070005"}},
        {"CreateScanner succeeds without an object", DriverBehaviour("KV").SucceedWithoutObject(),
         KVSCN_E_DRIVER_UNAVAILABLE, {"ClassObject(IScannerClassFactory)", "CreateScanner(620)"}},
        {"plain creation fails and leaves a value behind",
         DriverBehaviour("KV").WithoutScannerFactory().FailCreateInstance(E_ACCESSDENIED).LeaveOnFailure(kLeftover),
         E_ACCESSDENIED,
         {"ClassObject(IScannerClassFactory) -> 0x80004002", "ClassObject(IClassFactory)",
          "CreateInstance(IScanner) -> 0x80070005"}},
        {"plain creation succeeds without an object", DriverBehaviour("KV").WithoutScannerFactory().SucceedWithoutObject(),
         KVSCN_E_DRIVER_UNAVAILABLE,
         {"ClassObject(IScannerClassFactory) -> 0x80004002", "ClassObject(IClassFactory)", "CreateInstance(IScanner)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        Restart();
        kvtest::DriverScope scope({{DriverClsid(1), c.behaviour}});
        kvtest::AddDevice(PresentDevice("0000", "Scanner", DriverClsid(1), "620"));
        // The settings point at the same device as index 0000, so both operations below must reach
        // the same driver with the same calls.
        kvtest::WriteSetting("FriendlyName", "Scanner");
        kvtest::WriteSetting("CLSID", kvtest::GuidText(DriverClsid(1)));
        using Op = HRESULT (*)(IKVScnMgr7*, SCAN_DEV_INFO_EX*, IScanner**);
        const Op ops[] = {
            [](IKVScnMgr7* m, SCAN_DEV_INFO_EX* r, IScanner** pp) {
                return m->GetScannerInterfaceByIndex(const_cast<LPWSTR>(L"0000"), r, pp); },
            [](IKVScnMgr7* m, SCAN_DEV_INFO_EX* r, IScanner** pp) { return m->GetCurrentScannerInterface(r, pp); },
        };
        for (Op op : ops) {
            // Both operations use one driver, and the log is compared in full this time, so the
            // first one's calls must not remain.
            kvtest::ClearDriverLog();
            SCAN_DEV_INFO_EX info{};
            IScanner* pScanner = pClientSentinel;
            EXPECT_EQ(c.hrExpected, op(m_pMgr, &info, &pScanner));
            EXPECT_EQ(nullptr, pScanner) << "a failure hands the client no pointer";
            EXPECT_TRUE(IsZero(info)) << "a failed creation leaves a zeroed record";
            EXPECT_EQ(c.calls, kvtest::DriverSequence(DriverClsid(1)))
                << "nothing is called on what the driver left behind";
        }
    }
}
