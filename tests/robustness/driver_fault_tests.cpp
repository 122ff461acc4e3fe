// Drivers that fail at each step, report unterminated model numbers or take
// long to lock: every operation that asks a driver, or creates one for the
// client, ends within the driver's own wait and releases every object.

#include "robustness/robustness_test.h"
#include "kit/manager_test.h"
#include "kit/test_driver.h"

#include <objbase.h>

#include <cstring>

namespace {

using kvtest::DriverBehaviour;

constexpr DWORD kLockDelayMs = 300;

double Seconds()
{
    LARGE_INTEGER f, t;
    ::QueryPerformanceFrequency(&f);
    ::QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

class DriverFaults : public kvrobust::RobustnessTest {};

}  // namespace

TEST_F(DriverFaults, ModelQueriesAndCreationEndAsTheDriverDecides)
{
    const CLSID kDriver = kvtest::DriverClsid(0x60);
    const struct {
        const char* pszCase;
        DriverBehaviour behaviour;
        HRESULT hrRead;            // reading a device without "ModelString"
        const wchar_t* pszModel;   // its model number when read
        HRESULT hrCreate;          // creating a driver object for a device with one
        DWORD dwMinMs;             // a read takes at least this long
    } cases[] = {
        {"answers", DriverBehaviour("KV-100"), S_OK, L"KV-100", S_OK, 0},
        {"16 model bytes, no terminator", DriverBehaviour("ABCDEFGHIJKLMNOP"), S_OK, L"ABCDEFGHIJKLMNO", S_OK, 0},
        {"class object refused", DriverBehaviour("KV").FailClassObject(E_OUTOFMEMORY), KVSCN_E_DRIVER_UNAVAILABLE,
         nullptr, E_OUTOFMEMORY, 0},
        {"no scanner factory", DriverBehaviour("KV-200").WithoutScannerFactory(), S_OK, L"KV-200", S_OK, 0},
        {"CreateScanner fails", DriverBehaviour("KV-300").FailCreateScanner(E_ACCESSDENIED), S_OK, L"KV-300",
         E_ACCESSDENIED, 0},
        {"open fails", DriverBehaviour("KV").FailOpen(E_FAIL), KVSCN_E_DRIVER_NO_ANSWER, nullptr, S_OK, 0},
        {"lock fails", DriverBehaviour("KV").FailLock(E_ACCESSDENIED), KVSCN_E_DRIVER_NO_ANSWER, nullptr, S_OK, 0},
        {"capabilities fail", DriverBehaviour("KV").FailCapabilities(E_UNEXPECTED), KVSCN_E_DRIVER_NO_ANSWER, nullptr,
         S_OK, 0},
        {"slow lock", DriverBehaviour("KV-SLOW").LockDelay(kLockDelayMs), S_OK, L"KV-SLOW", S_OK, kLockDelayMs},
        {"slow lock, then fails", DriverBehaviour("KV").LockDelay(kLockDelayMs).FailLock(E_FAIL),
         KVSCN_E_DRIVER_NO_ANSWER, nullptr, S_OK, kLockDelayMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        kvtest::ResetDeviceStore();
        kvtest::DriverScope scope({{kDriver, c.behaviour}});
        kvtest::AddDevice(kvtest::PresentDevice("0000", "Asked", kDriver, nullptr));
        kvtest::AddDevice(kvtest::PresentDevice("0001", "Known", kDriver, "620"));
        CComPtr<IKVScnMgr7> pMgr = kvrobust::NewManager();
        ASSERT_TRUE(pMgr);

        SCAN_DEV_INFO_EX info{};
        const double t0 = Seconds();
        EXPECT_EQ(c.hrRead, pMgr->GetScannerByIndex(const_cast<LPWSTR>(L"0000"), &info));
        const double dMs = (Seconds() - t0) * 1e3;
        EXPECT_GE(dMs, c.dwMinMs * 0.9) << "the driver's wait was not waited for";
        // One driver wait, plus the runtime's own attempt at other contexts
        // for a refused class object; never the library's lock timeout.
        EXPECT_LT(dMs, c.dwMinMs + 3000.0);
        if (c.pszModel) {
            EXPECT_STREQ(c.pszModel, info.wszModelNumber);
        }

        WORD wCount = 0;
        SCAN_DEV_INFO_EX* pArray = nullptr;
        EXPECT_EQ(S_OK, pMgr->EnumerateScanners2(TRUE, &wCount, &pArray));
        EXPECT_EQ(SUCCEEDED(c.hrRead) ? 2 : 1, wCount) << "a device whose driver fails is left out, the rest listed";
        ::CoTaskMemFree(pArray);

        IScanner* pScanner = nullptr;
        memset(&info, 0xA5, sizeof(info));
        EXPECT_EQ(c.hrCreate, pMgr->GetScannerInterfaceByIndex(const_cast<LPWSTR>(L"0001"), &info, &pScanner));
        EXPECT_EQ(SUCCEEDED(c.hrCreate), pScanner != nullptr);
        if (pScanner) pScanner->Release();
        EXPECT_EQ(0, kvtest::LiveDriverObjects()) << "a driver object was not released";
    }
}

TEST_F(DriverFaults, EveryOperationOnSlowAndFailingDriversEndsAndReleasesItsObjects)
{
    // Every walk asks the slow driver, so its wait is kept short here.
    constexpr DWORD kShortDelayMs = 100;
    const CLSID kSlow = kvtest::DriverClsid(0x61);
    const CLSID kClosed = kvtest::DriverClsid(0x62);
    const CLSID kNoCaps = kvtest::DriverClsid(0x63);
    kvtest::DriverScope scope({{kSlow, DriverBehaviour("KV-SLOW").LockDelay(kShortDelayMs)},
                               {kClosed, DriverBehaviour("KV").FailOpen(E_FAIL)},
                               {kNoCaps, DriverBehaviour("ABCDEFGHIJKLMNOP").FailCapabilities(E_FAIL)}});
    kvtest::StoredDevice slow = kvtest::PresentDevice("0000", "Slow", kSlow, nullptr);
    slow.wendContextId = "USB\\SN0000";
    kvtest::AddDevices({slow, kvtest::PresentDevice("0001", "Closed", kClosed, nullptr),
                        kvtest::PresentDevice("0002", "No caps", kNoCaps, nullptr),
                        kvtest::PresentDevice("0003", "Known", kClosed, "620")});
    CComPtr<IKVScnMgr7> pMgr = kvrobust::NewManager();
    ASSERT_TRUE(pMgr);
    kvrobust::OperationInputs inputs;
    inputs.friendlyNames = {L"Slow", L"Closed", L"No caps", L"Known"};
    inputs.indices = {L"0000", L"0001", L"0002", L"0003"};
    inputs.devNames = {L"\\\\.\\usbscan0000", L"\\\\.\\usbscan0003"};
    inputs.serials = {L"SN0000"};
    inputs.valueNames = {"ModelString"};
    kvrobust::AddListedRecords(pMgr.get(), &inputs);

    kvrobust::Findings findings;
    for (size_t i = 0; i < kvrobust::OperationNames().size(); ++i) {
        SCOPED_TRACE(kvrobust::OperationNames()[i]);
        const unsigned cPicks = kvrobust::OperationTakesArguments(i) ? 2 : 1;
        for (unsigned uPick = 0; uPick < cPicks; ++uPick) {
            const double t0 = Seconds();
            kvrobust::RunOperation(pMgr.get(), i, uPick, inputs, kvrobust::AnswerRules{}, &findings);
            const double dMs = (Seconds() - t0) * 1e3;
            // At most a slow lock per device walked (and read twice by the
            // serial-number lookups), far below the library's own timeout.
            EXPECT_LT(dMs, 2.0 * 4 * kShortDelayMs + 1000) << "pick " << uPick;
            EXPECT_EQ(0, kvtest::LiveDriverObjects()) << "pick " << uPick;
        }
    }
    kvrobust::ExpectNoFindings(&findings);
}
