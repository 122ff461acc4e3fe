// The sample virtual scanner through the COM runtime, registered by regsvr32
// as an installer registers it: the contract the device manager relies on,
// and the page it scans.

#include "drivers/sample_scanner/kvsample.h"
#include "kvdevmgr.h"
#include "kit/library.h"
#include "kit/registration.h"
#include "kit/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// Drives a scanner object through its COM interface and checks both the status codes and the bytes
// it hands back. The fixture registers the class once for the whole suite, so the test that
// unregisters it must register it again for those after it. Tests obtain an object by
// CoCreateInstance or from the class factory, then open a session and pass its handle to the later
// calls. A scan runs lock, set parameters, start, read until S_FALSE, stop. Sessions of different
// objects meet in one lock per device, which the timing test exercises from two threads.
const std::wstring kClassKey = L"CLSID\\" + kvtest::Braced(CLSID_KVSampleScanner);
const wchar_t kDevice[] = L"\\\\.\\usbscan0";

void Register(bool bUnregister = false) { kvtest::Regsvr32Beside(L"kvsample.dll", bUnregister); }

// Goes through the class factory because CoCreateInstance has no way to pass a model. Failures are
// recorded with EXPECT, since ASSERT needs a void function, so callers must check for null. The
// caller owns the returned reference.
IScanner* CreateWithModel(LPCWSTR pszModel)
{
    IScannerClassFactory* pFactory = nullptr;
    EXPECT_EQ(S_OK, ::CoGetClassObject(CLSID_KVSampleScanner, CLSCTX_INPROC_SERVER, nullptr, IID_IScannerClassFactory,
                                       reinterpret_cast<void**>(&pFactory)));
    if (!pFactory) return nullptr;
    IScanner* pScanner = nullptr;
    EXPECT_EQ(S_OK, pFactory->CreateScanner(const_cast<LPWSTR>(pszModel), &pScanner));
    // The scanner holds its own reference, so the factory can go before the scanner is used.
    pFactory->Release();
    return pScanner;
}

DWORD OpenSession(IScanner* pScanner, LPCWSTR pszDevice = kDevice)
{
    // The error starts at 1 and the handle at 0, so the checks below pass only if the call wrote
    // both.
    DWORD hSession = 0, dwError = 1;
    EXPECT_EQ(S_OK, pScanner->OpenScannerSession(const_cast<LPWSTR>(pszDevice), 1, &hSession, &dwError));
    EXPECT_EQ(0u, dwError);
    EXPECT_NE(0u, hSession);
    return hSession;
}

// Positions and sizes are in thousandths of an inch: 8500 at 100 dpi gives 850 pixels. Fields not
// set here stay zero, byBitsPerChannel among them, and the scan cases rely on such records being
// accepted.
SCANNER_PARAMETERS Parameters(DWORD dwMode, WORD wDpi, DWORD dwLeft, DWORD dwTop, DWORD dwWidth, DWORD dwLength)
{
    SCANNER_PARAMETERS p{};
    p.dwScanMode = dwMode;
    p.wXResolution = p.wYResolution = wDpi;
    p.dwLeft = dwLeft;
    p.dwTop = dwTop;
    p.dwWidth = dwWidth;
    p.dwLength = dwLength;
    return p;
}

class SampleScanner : public testing::Test {
protected:
    static void SetUpTestSuite() { Register(); }
    static void TearDownTestSuite() { Register(true); }
};

}  // namespace

TEST_F(SampleScanner, RegistersItsClassAndItsScannerCategoryMembership)
{
    std::wstring path, model;
    ASSERT_TRUE(kvtest::ReadString(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32", nullptr, &path));
    // Compared without regard to case, as Windows paths are.
    EXPECT_EQ(0, _wcsicmp(kvtest::BesideExe(L"kvsample.dll").c_str(), path.c_str())) << path.c_str();
    ASSERT_TRUE(kvtest::ReadString(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32", L"ThreadingModel", &model));
    EXPECT_EQ(L"Both", model);
    EXPECT_TRUE(kvtest::InScannerCategory(CLSID_KVSampleScanner));

    Register(true);
    EXPECT_FALSE(kvtest::KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(kvtest::InScannerCategory(CLSID_KVSampleScanner));
    IScanner* pScanner = nullptr;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, ::CoCreateInstance(CLSID_KVSampleScanner, nullptr, CLSCTX_INPROC_SERVER,
                                                       IID_IScanner, reinterpret_cast<void**>(&pScanner)));
    // SetUpTestSuite runs only once, so without this every later test would fail to create the
    // class.
    Register();
    EXPECT_TRUE(kvtest::InScannerCategory(CLSID_KVSampleScanner));
}

TEST_F(SampleScanner, ManagerSequenceThroughCoCreateInstanceAll)
{
    IScanner* pScanner = nullptr;
    ASSERT_EQ(S_OK, ::CoCreateInstance(CLSID_KVSampleScanner, nullptr, CLSCTX_ALL, IID_IScanner,
                                       reinterpret_cast<void**>(&pScanner)));
    const DWORD hSession = OpenSession(pScanner);
    DWORD dwError = 1;
    EXPECT_EQ(S_OK, pScanner->LockScanner(hSession, 0, 5000, &dwError));
    EXPECT_EQ(0u, dwError);
    SCANNER_CAPABILITIES caps{};
    EXPECT_EQ(S_OK, pScanner->GetScannerCapabilities(hSession, &caps, &dwError));
    EXPECT_STREQ(kSampleDefaultModel, reinterpret_cast<const char*>(caps.byModelNumber))
        << "created without a model number";
    EXPECT_EQ(KVSAMPLE_MODE_BLACK_WHITE | KVSAMPLE_MODE_GREY | KVSAMPLE_MODE_COLOR, caps.dwScanModesSupported);
    EXPECT_EQ(kSamplePlatenWidth, caps.dwMaximumWidth);
    EXPECT_EQ(S_OK, pScanner->UnlockScanner(hSession, &dwError));
    EXPECT_EQ(S_OK, pScanner->CloseScannerSession(hSession, &dwError));

    // A braced list is evaluated left to right, so the calls run in the order written and Close
    // comes last. They share dwError, so the check after the loop sees only the value Close left
    // there.
    struct {
        const char* pszCall;
        HRESULT hr;
    } closed[] = {
        {"Unlock", pScanner->UnlockScanner(hSession, &dwError)},
        {"Lock", pScanner->LockScanner(hSession, 0, 0, &dwError)},
        {"Capabilities", pScanner->GetScannerCapabilities(hSession, &caps, &dwError)},
        {"Close", pScanner->CloseScannerSession(hSession, &dwError)},
    };
    for (const auto& c : closed) EXPECT_EQ(E_HANDLE, c.hr) << c.pszCall << " on a closed session";
    EXPECT_EQ(static_cast<DWORD>(E_HANDLE), dwError) << "the driver error code repeats the status";
    pScanner->Release();
}

TEST_F(SampleScanner, CreateScannerReportsTheModelItWasGiven)
{
    // The model fills a fixed field of 16 bytes: "KVS-123" is 7 characters and 9 zeros, while the
    // 18 letters are cut to 16 with no terminator left.
    struct {
        LPCWSTR pszModel;
        const char* pszExpected;  // byModelNumber's 16 bytes
    } cases[] = {
        {L"KVS-123", "KVS-123"},
        {L"", kSampleDefaultModel},
        {nullptr, kSampleDefaultModel},
        {L"ABCDEFGHIJKLMNOPQR", "ABCDEFGHIJKLMNOP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszExpected);
        IScanner* pScanner = CreateWithModel(c.pszModel);
        ASSERT_NE(nullptr, pScanner);
        const DWORD hSession = OpenSession(pScanner);
        SCANNER_CAPABILITIES caps;
        // Filled with a non-zero pattern so that the comparison of all 16 bytes proves the driver
        // zeroes the tail after a short model.
        memset(&caps, 0xCC, sizeof(caps));
        DWORD dwError = 0;
        EXPECT_EQ(S_OK, pScanner->GetScannerCapabilities(hSession, &caps, &dwError));
        char szExpected[16] = {};
        // Copies without the terminator, so an expected model may have up to 16 characters; a
        // longer one would overrun szExpected.
        memcpy(szExpected, c.pszExpected, strlen(c.pszExpected));
        EXPECT_EQ(0, memcmp(szExpected, caps.byModelNumber, 16));
        pScanner->CloseScannerSession(hSession, &dwError);
        pScanner->Release();
    }
}

TEST_F(SampleScanner, ASecondSessionWaitsForTheLockAndTimesOut)
{
    IScanner* pFirst = CreateWithModel(L"A");
    IScanner* pSecond = CreateWithModel(L"B");
    ASSERT_TRUE(pFirst && pSecond);
    const DWORD hFirst = OpenSession(pFirst);
    const DWORD hSecond = OpenSession(pSecond, L"\\\\.\\USBSCAN0");  // the same device, spelt otherwise
    const DWORD hOther = OpenSession(pSecond, L"\\\\.\\usbscan9");
    DWORD dwError = 0;
    ASSERT_EQ(S_OK, pFirst->LockScanner(hFirst, 0, 5000, &dwError));
    EXPECT_EQ(S_OK, pFirst->LockScanner(hFirst, 0, 0, &dwError)) << "the holder takes its own lock again at once";

    ULONGLONG ullStart = ::GetTickCount64();
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_TIMEOUT), pSecond->LockScanner(hSecond, 0, 400, &dwError));
    const ULONGLONG ullWaited = ::GetTickCount64() - ullStart;
    // Less than the 400 ms asked for, because GetTickCount64 advances in steps of some 10 to 16
    // ms.
    EXPECT_GE(ullWaited, 350u) << "it waited for the timeout";
    EXPECT_LT(ullWaited, 3000u);
    // A wait that timed out leaves nothing held, so there is nothing to unlock.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_LOCKED), pSecond->UnlockScanner(hSecond, &dwError));
    EXPECT_EQ(S_OK, pSecond->LockScanner(hOther, 0, 0, &dwError)) << "another device has a lock of its own";
    // Handles must differ between objects. If each object numbered its sessions from 1, hFirst
    // would match a session of pSecond and this would end in a timeout instead of E_HANDLE.
    EXPECT_EQ(E_HANDLE, pSecond->LockScanner(hFirst, 0, 0, &dwError)) << "a session of another object";

    // Given back while the second waits: the wait ends then, not at its timeout.
    std::thread release([&] {
        ::Sleep(300);
        // A variable of its own, because the main thread's waiting call is using dwError at the
        // same time.
        DWORD dw = 0;
        // The first session locked twice, yet this single unlock must free the device: the lock
        // does not count how often its holder took it.
        pFirst->UnlockScanner(hFirst, &dw);
    });
    // Read after the thread has started, so part of its 300 ms sleep may already be over; hence
    // the lower bound of 200 below.
    ullStart = ::GetTickCount64();
    EXPECT_EQ(S_OK, pSecond->LockScanner(hSecond, 0, 10000, &dwError));
    const ULONGLONG ullUntilFree = ::GetTickCount64() - ullStart;
    // Must be reached on every path, since destroying a joinable thread ends the process. That is
    // why the check before it is an EXPECT and not an ASSERT.
    release.join();
    EXPECT_GE(ullUntilFree, 200u);
    EXPECT_LT(ullUntilFree, 5000u);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_TIMEOUT), pFirst->LockScanner(hFirst, 0, 50, &dwError));

    // An object released with its session open and locked frees the device.
    pSecond->Release();
    // With a timeout of 0 the lock must already be free when Release returns.
    EXPECT_EQ(S_OK, pFirst->LockScanner(hFirst, 0, 0, &dwError));
    pFirst->CloseScannerSession(hFirst, &dwError);
    pFirst->Release();
}

TEST_F(SampleScanner, ScanGivesThePageTheParametersDescribe)
{
    // Pixels round down and lines round up to whole bytes, with no further padding. Colour at 75
    // dpi: 8500 * 75 / 1000 = 637.5, so 637 pixels of 3 bytes make 1911. Black and white at 300
    // dpi: 2550 pixels / 8 = 318.75, so 319 bytes.
    struct {
        const char* pszCase;
        SCANNER_PARAMETERS params;
        DWORD dwWidth, dwHeight, dwBytesPerLine;
    } cases[] = {
        {"whole platen, grey, 100 dpi", Parameters(KVSAMPLE_MODE_GREY, 100, 0, 0, 8500, 11000), 850, 1100, 850},
        {"colour, 75 dpi", Parameters(KVSAMPLE_MODE_COLOR, 75, 0, 0, 8500, 11000), 637, 825, 1911},
        {"black and white, 300 dpi", Parameters(KVSAMPLE_MODE_BLACK_WHITE, 300, 0, 0, 8500, 11000), 2550, 3300, 319},
        {"an area, 50 dpi", Parameters(KVSAMPLE_MODE_GREY, 50, 1000, 2000, 3030, 1000), 151, 50, 151},
        {"odd width, black and white", Parameters(KVSAMPLE_MODE_BLACK_WHITE, 50, 0, 0, 210, 100), 10, 5, 2},
    };
    IScanner* pScanner = CreateWithModel(L"KVS-1");
    ASSERT_NE(nullptr, pScanner);
    const DWORD hSession = OpenSession(pScanner);
    DWORD dwError = 0;
    ASSERT_EQ(S_OK, pScanner->LockScanner(hSession, 0, 5000, &dwError));
    for (auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        BUFFER_INFO info;
        memset(&info, 0xCC, sizeof(info));
        // Takes the record itself, so the size is known before the parameters are set on the
        // session.
        ASSERT_EQ(S_OK, pScanner->GetBufferInfo(hSession, &c.params, &info, &dwError));
        EXPECT_EQ(c.dwWidth, info.dwPixelWidth);
        EXPECT_EQ(c.dwHeight, info.dwPixelHeight);
        EXPECT_EQ(c.dwBytesPerLine, info.dwBytesPerLine);
        ASSERT_EQ(S_OK, pScanner->SetScannerParameters(hSession, &c.params, &dwError));
        ASSERT_EQ(S_OK, pScanner->StartScan(hSession, &dwError));
        std::vector<BYTE> page;
        for (;;) {
            BYTE chunk[10007];  // not a multiple of a line: reads may end inside one
            DWORD cbRead = 0;
            const HRESULT hr = pScanner->ReadScanEx(hSession, chunk, sizeof(chunk), &cbRead, &dwError);
            ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
            // The end of the page is a separate read that returns S_FALSE and no bytes; a short
            // read with S_OK does not end it.
            if (hr == S_FALSE) {
                EXPECT_EQ(0u, cbRead);
                break;
            }
            page.insert(page.end(), chunk, chunk + cbRead);
        }
        EXPECT_EQ(size_t{c.dwBytesPerLine} * c.dwHeight, page.size());
        EXPECT_EQ(S_OK, pScanner->StopScan(hSession, &dwError));
    }

    // The grey ramp at 100 dpi: white at its left end, black at its right.
    SCANNER_PARAMETERS grey = cases[0].params;
    ASSERT_EQ(S_OK, pScanner->SetScannerParameters(hSession, &grey, &dwError));
    ASSERT_EQ(S_OK, pScanner->StartScan(hSession, &dwError));
    std::vector<BYTE> page(850 * 1100);
    DWORD cbRead = 0;
    ASSERT_EQ(S_OK, pScanner->ReadScanEx(hSession, page.data(), static_cast<DWORD>(page.size()), &cbRead, &dwError));
    // The vector starts out as zeros, which read as black, so the checks for 0 below mean
    // something only once the whole page has been read.
    ASSERT_EQ(page.size(), cbRead);
    // The index is row * 850 + column, one byte per pixel; at 100 dpi a pixel is 10 units, so this
    // is row 4, column 30.
    EXPECT_EQ(255, page[4 * 850 + 30]) << "margin";
    EXPECT_EQ(0, page[26 * 850 + 30]) << "frame of the title box";
    EXPECT_EQ(255, page[410 * 850 + 30]) << "lightest step of the ramp";
    EXPECT_EQ(0, page[410 * 850 + 820]) << "darkest step of the ramp";
    // Columns 500 and 510 must lie in the same step of the ramp for the inverse to match.
    EXPECT_EQ(255 - page[410 * 850 + 510], page[410 * 850 + 500]) << "a grid line, the inverse of the ramp beside it";
    EXPECT_NE(page[410 * 850 + 510], page[410 * 850 + 500]);
    pScanner->StopScan(hSession, &dwError);
    pScanner->CloseScannerSession(hSession, &dwError);
    pScanner->Release();
}

// The calls out of order are the contract table's (tests/contract); the
// records outside the sample's conventions are its own.
TEST_F(SampleScanner, RefusesParametersOutsideItsConventions)
{
    IScanner* pScanner = CreateWithModel(L"KVS-1");
    ASSERT_NE(nullptr, pScanner);
    const DWORD hSession = OpenSession(pScanner);
    DWORD dwError = 0;
    SCANNER_PARAMETERS grey8 = Parameters(KVSAMPLE_MODE_GREY, 100, 0, 0, 1000, 1000);
    grey8.byBitsPerChannel = 1;
    // The session never takes the lock, so a bad record has to be refused with E_INVALIDARG even
    // without it. "Off the platen" ends at 8000 + 1000 = 9000, beyond 8500. "Wrapping around" adds
    // 1000 to 0xFFFFFF00, which in 32 bits gives 744 and would pass a plain check of the sum.
    struct {
        const char* pszCase;
        SCANNER_PARAMETERS params;
    } refused[] = {
        {"no mode", Parameters(0, 100, 0, 0, 1000, 1000)},
        {"two modes", Parameters(KVSAMPLE_MODE_GREY | KVSAMPLE_MODE_COLOR, 100, 0, 0, 1000, 1000)},
        {"resolution too low", Parameters(KVSAMPLE_MODE_GREY, 49, 0, 0, 1000, 1000)},
        {"resolution too high", Parameters(KVSAMPLE_MODE_GREY, 601, 0, 0, 1000, 1000)},
        {"off the platen", Parameters(KVSAMPLE_MODE_GREY, 100, 8000, 0, 1000, 1000)},
        {"wrapping around", Parameters(KVSAMPLE_MODE_GREY, 100, 0, 0xFFFFFF00, 1000, 1000)},
        {"too small", Parameters(KVSAMPLE_MODE_GREY, 100, 0, 0, 99, 1000)},
        {"bits against the mode", grey8},
    };
    for (auto& c : refused) {
        BUFFER_INFO info{};
        EXPECT_EQ(E_INVALIDARG, pScanner->SetScannerParameters(hSession, &c.params, &dwError)) << c.pszCase;
        EXPECT_EQ(E_INVALIDARG, pScanner->GetBufferInfo(hSession, &c.params, &info, &dwError)) << c.pszCase;
    }
    pScanner->CloseScannerSession(hSession, &dwError);
    pScanner->Release();
}
