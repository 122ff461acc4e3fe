// kvsane.dll through the COM runtime, registered by regsvr32, on SANE's own
// daemon: the pages it hands out against scanimage's, the test backend's
// pictures, capabilities, faults and locks.

#include "base/com_ptr.h"
#include "base/status.h"
#include <kvdevmgr/driverkit/device_lock.h>
#include "drivers/sane_network/kvsane.h"
#include "kvdevmgr.h"
#include "kvscanopt.h"
#include "sane_network/sane_fixture.h"
#include "kit/library.h"
#include "kit/process.h"
#include "kit/registration.h"
#include "sane_network/script_daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace {

DWORD Thou(double dMm) { return static_cast<DWORD>(std::lround(dMm * 1000.0 / 25.4)); }

class CScanner {
public:
    explicit CScanner(LPCWSTR pszModel = L"frontend-tester")
    {
        if (pszModel == nullptr) {
            EXPECT_EQ(S_OK, ::CoCreateInstance(CLSID_KVSaneNetworkScanner, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                                               reinterpret_cast<void**>(&m_p)));
            return;
        }
        IScannerClassFactory* pFactory = nullptr;
        EXPECT_EQ(S_OK, ::CoGetClassObject(CLSID_KVSaneNetworkScanner, CLSCTX_INPROC_SERVER, nullptr,
                                           IID_IScannerClassFactory, reinterpret_cast<void**>(&pFactory)));
        if (pFactory) {
            EXPECT_EQ(S_OK, pFactory->CreateScanner(const_cast<LPWSTR>(pszModel), &m_p));
            pFactory->Release();
        }
    }
    ~CScanner()
    {
        if (m_p) m_p->Release();
    }
    CScanner(const CScanner&) = delete;
    CScanner& operator=(const CScanner&) = delete;
    IScanner* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

    HRESULT Open(const std::wstring& name, DWORD* phSession)
    {
        DWORD dwError = 0;
        const HRESULT hr = m_p->OpenScannerSession(const_cast<LPWSTR>(name.c_str()), 5, phSession, &dwError);
        EXPECT_EQ(FAILED(hr) ? static_cast<DWORD>(hr) : 0u, dwError);
        return hr;
    }

private:
    IScanner* m_p = nullptr;
};

SCANNER_PARAMETERS Parameters(DWORD dwMode, BYTE byBits, WORD wDpi, double dLeft, double dTop, double dWidth,
                              double dLength)
{
    SCANNER_PARAMETERS p{};
    p.dwScanMode = dwMode;
    p.byBitsPerChannel = byBits;
    p.wXResolution = p.wYResolution = wDpi;
    p.dwLeft = Thou(dLeft);
    p.dwTop = Thou(dTop);
    p.dwWidth = Thou(dWidth);
    p.dwLength = Thou(dLength);
    return p;
}

// Opens, locks, sets, scans to the end and closes; the page and its layout.
HRESULT ScanPage(const std::wstring& device, SCANNER_PARAMETERS params, BUFFER_INFO* pBuffer, std::vector<BYTE>* pPage,
                 DWORD cbChunk = 256 * 1024)
{
    CScanner scanner;
    DWORD hSession = 0, dwError = 0;
    HRESULT hr = scanner.Open(device, &hSession);
    if (FAILED(hr)) return hr;
    hr = scanner->LockScanner(hSession, 0, 5000, &dwError);
    if (SUCCEEDED(hr)) hr = scanner->SetScannerParameters(hSession, &params, &dwError);
    if (SUCCEEDED(hr)) hr = scanner->GetBufferInfo(hSession, &params, pBuffer, &dwError);
    if (SUCCEEDED(hr)) hr = scanner->StartScan(hSession, &dwError);
    // The page is exact only once it has started.
    if (SUCCEEDED(hr)) hr = scanner->GetBufferInfo(hSession, &params, pBuffer, &dwError);
    pPage->clear();
    std::vector<BYTE> chunk(cbChunk);
    for (int i = 0; i < 100000 && hr == S_OK; ++i) {
        DWORD cbRead = 0;
        hr = scanner->ReadScanEx(hSession, chunk.data(), cbChunk, &cbRead, &dwError);
        pPage->insert(pPage->end(), chunk.begin(), chunk.begin() + cbRead);
    }
    if (hr == S_FALSE) hr = S_OK;
    scanner->StopScan(hSession, &dwError);
    scanner->CloseScannerSession(hSession, &dwError);
    return hr;
}

class SaneDriver : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kvtest::Regsvr32Beside(L"kvsane.dll"); }
    // The prefix is shared: a driver left in the scanner-driver category
    // would be probed by the other programs' tests.
    static void TearDownTestSuite() { kvtest::Regsvr32Beside(L"kvsane.dll", true); }
};

TEST_F(SaneDriver, RegistersInTheScannerDriverCategory) { EXPECT_TRUE(kvtest::InScannerCategory(CLSID_KVSaneNetworkScanner)); }

// The module's lock count: live objects and server locks hold the DLL, and
// a server unlock without its lock gives back nothing (so never the lock
// of a live object).  On a copy, so that only this test's calls count.
TEST(SaneModule, UnmatchedServerUnlocksLeaveLiveObjectsHeld)
{
    const std::wstring copy = kvtest::BesideExe(L"kvsane_module_test.dll");
    ASSERT_TRUE(::CopyFileW(kvtest::BesideExe(L"kvsane.dll").c_str(), copy.c_str(), FALSE));
    const HMODULE hModule = ::LoadLibraryW(copy.c_str());
    ASSERT_NE(nullptr, hModule);
    const auto pfnGetClassObject = reinterpret_cast<HRESULT(WINAPI*)(REFCLSID, REFIID, void**)>(
        reinterpret_cast<void*>(::GetProcAddress(hModule, "DllGetClassObject")));
    const auto pfnCanUnloadNow =
        reinterpret_cast<HRESULT(WINAPI*)()>(reinterpret_cast<void*>(::GetProcAddress(hModule, "DllCanUnloadNow")));
    ASSERT_NE(nullptr, pfnGetClassObject);
    ASSERT_NE(nullptr, pfnCanUnloadNow);
    EXPECT_EQ(S_OK, pfnCanUnloadNow());
    {
        CComPtr<IScanner> pScanner;
        {
            CComPtr<IClassFactory> pFactory;
            ASSERT_EQ(S_OK, pfnGetClassObject(CLSID_KVSaneNetworkScanner, IID_IClassFactory, pFactory.put_void()));
            EXPECT_EQ(S_FALSE, pfnCanUnloadNow()) << "while a client holds the class object";
            ASSERT_EQ(S_OK, pFactory->CreateInstance(nullptr, IID_IScanner, pScanner.put_void()));
            EXPECT_EQ(S_OK, pFactory->LockServer(FALSE));  // no lock was taken
        }
        EXPECT_EQ(S_FALSE, pfnCanUnloadNow()) << "a scanner object lives";
        {
            CComPtr<IClassFactory> pFactory;
            ASSERT_EQ(S_OK, pfnGetClassObject(CLSID_KVSaneNetworkScanner, IID_IClassFactory, pFactory.put_void()));
            EXPECT_EQ(S_OK, pFactory->LockServer(TRUE));
        }
    }
    EXPECT_EQ(S_FALSE, pfnCanUnloadNow()) << "the server is locked";
    {
        CComPtr<IClassFactory> pFactory;
        ASSERT_EQ(S_OK, pfnGetClassObject(CLSID_KVSaneNetworkScanner, IID_IClassFactory, pFactory.put_void()));
        EXPECT_EQ(S_OK, pFactory->LockServer(FALSE));
    }
    EXPECT_EQ(S_OK, pfnCanUnloadNow());
    ::FreeLibrary(hModule);
    ::DeleteFileW(copy.c_str());
}

// The same device and options as scanimage had on the backend directly; the
// table is the one sane_daemons.sh writes its pages from.
TEST_F(SaneDriver, PagesAreScanimagesPages)
{
    const struct {
        const char* pszReference;
        const char* pszDaemon;
        DWORD dwMode;
        BYTE byBits;
        WORD wDpi;
        double dLeft, dTop, dWidth, dLength;  // millimetres
        DWORD cbRead;                         // bytes asked of each ReadScanEx
    } cases[] = {
        {"colour100", "pattern", KVSANE_MODE_COLOR, 8, 100, 0, 0, 80, 100, 256 * 1024},
        {"grey100", "pattern", KVSANE_MODE_GREY, 0, 100, 0, 0, 80, 100, 256 * 1024},
        {"lineart100", "pattern", KVSANE_MODE_BLACK_WHITE, 0, 100, 0, 0, 80, 100, 256 * 1024},
        {"colour300area", "pattern", KVSANE_MODE_COLOR, 0, 300, 10, 20, 50, 40, 256 * 1024},
        {"grey16", "pattern", KVSANE_MODE_GREY, 16, 75, 0, 0, 60, 60, 256 * 1024},
        {"colour16", "pattern", KVSANE_MODE_COLOR, 16, 50, 5, 5, 40, 30, 256 * 1024},
        // Odd read sizes split 16-bit samples and records anywhere.
        {"colour16", "pattern", KVSANE_MODE_COLOR, 16, 50, 5, 5, 40, 30, 4093},
        // Samples whose bytes the device exchanged: they come as the device sends them.
        {"inverted16", "inverted", KVSANE_MODE_GREY, 16, 75, 0, 0, 60, 60, 4093},
        {"invertedcolour16", "inverted", KVSANE_MODE_COLOR, 16, 50, 5, 5, 40, 30, 256 * 1024},
        // Colour in three frames, in two orders, one page of interleaved samples.
        {"threepass", "threepass", KVSANE_MODE_COLOR, 8, 100, 0, 0, 80, 100, 256 * 1024},
        {"threepassbgr", "threepassbgr", KVSANE_MODE_COLOR, 8, 100, 0, 0, 80, 100, 4093},
        // Lines longer than their pixels.
        {"pplloss", "pplloss", KVSANE_MODE_GREY, 8, 100, 0, 0, 80, 100, 256 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pszReference) + " read " + std::to_string(c.cbRead) + " bytes at a time");
        kvtest::PNM_PAGE reference;
        ASSERT_TRUE(kvtest::ReadReference(c.pszReference, &reference));
        BUFFER_INFO buffer{};
        std::vector<BYTE> page;
        ASSERT_EQ(S_OK, ScanPage(kvtest::DeviceName(c.pszDaemon),
                                 Parameters(c.dwMode, c.byBits, c.wDpi, c.dLeft, c.dTop, c.dWidth, c.dLength), &buffer, &page,
                                 c.cbRead));
        EXPECT_EQ(reference.dwWidth, buffer.dwPixelWidth);
        EXPECT_EQ(reference.dwHeight, buffer.dwPixelHeight);
        EXPECT_EQ(page.size(), size_t{buffer.dwBytesPerLine} * buffer.dwPixelHeight);
        const DWORD dwDepth = c.byBits ? c.byBits : (c.dwMode == KVSANE_MODE_BLACK_WHITE ? 1 : 8);
        EXPECT_EQ(dwDepth, buffer.dwReserved[0]);
        // PNM keeps 16-bit samples most significant byte first; the driver
        // hands them out least significant first.
        std::vector<BYTE> expected = reference.data;
        if (reference.dwMaxValue > 255)
            for (size_t i = 0; i + 1 < expected.size(); i += 2) std::swap(expected[i], expected[i + 1]);
        EXPECT_TRUE(page == expected) << page.size() << " bytes against " << expected.size();
    }
}

// The test backend's documented pictures: solid black, solid white, and the
// colour pattern (grid lines of grey 0x55 between pure red, green and blue ramps).
TEST_F(SaneDriver, TestPicturesHaveTheirValues)
{
    struct {
        const char* pszDaemon;
        DWORD dwMode;
        BYTE bExpected;  // every byte of the page
    } cases[] = {
        {"black", KVSANE_MODE_GREY, 0x00},  {"black", KVSANE_MODE_COLOR, 0x00}, {"black", KVSANE_MODE_BLACK_WHITE, 0xFF},
        {"white", KVSANE_MODE_GREY, 0xFF},  {"white", KVSANE_MODE_COLOR, 0xFF}, {"white", KVSANE_MODE_BLACK_WHITE, 0x00},
    };
    for (const auto& c : cases) {
        BUFFER_INFO buffer{};
        std::vector<BYTE> page;
        // 96 pixels: whole bytes of black and white, no pad bits.
        ASSERT_EQ(S_OK, ScanPage(kvtest::DeviceName(c.pszDaemon), Parameters(c.dwMode, 0, 50, 0, 0, 48.8, 30), &buffer, &page));
        ASSERT_FALSE(page.empty());
        EXPECT_EQ(page.size(), std::count(page.begin(), page.end(), c.bExpected))
            << c.pszDaemon << " mode " << c.dwMode << ", " << buffer.dwPixelWidth << " pixels";
    }
    BUFFER_INFO buffer{};
    std::vector<BYTE> page;
    ASSERT_EQ(S_OK, ScanPage(kvtest::DeviceName("pattern"), Parameters(KVSANE_MODE_COLOR, 0, 100, 0, 0, 80, 100), &buffer, &page));
    BYTE abMax[3] = {};
    size_t cMixed = 0;
    for (size_t i = 0; i + 2 < page.size(); i += 3) {
        const BYTE* px = &page[i];
        if (px[0] == 0x55 && px[1] == 0x55 && px[2] == 0x55) continue;
        cMixed += (px[0] != 0) + (px[1] != 0) + (px[2] != 0) > 1;
        for (int k = 0; k < 3; ++k) abMax[k] = std::max(abMax[k], px[k]);
    }
    EXPECT_EQ(0u, cMixed);
    EXPECT_EQ(255, abMax[0]);
    EXPECT_EQ(255, abMax[1]);
    EXPECT_EQ(255, abMax[2]);
}

TEST_F(SaneDriver, AThreeFrameDeviceScansGreyInOneFrame)
{
    BUFFER_INFO buffer{};
    std::vector<BYTE> page;
    EXPECT_EQ(S_OK, ScanPage(kvtest::DeviceName("threepass"), Parameters(KVSANE_MODE_GREY, 0, 50, 0, 0, 20, 20), &buffer, &page));
    EXPECT_EQ(size_t{buffer.dwBytesPerLine} * buffer.dwPixelHeight, page.size());
    EXPECT_EQ(buffer.dwPixelWidth, buffer.dwBytesPerLine);
}

TEST_F(SaneDriver, APageOfUnknownLengthIsReadToItsEnd)
{
    // A hand scanner: no length before the end, and its own width.
    const struct {
        const char* pszReference;
        DWORD dwMode;
    } cases[] = {{"handgrey", KVSANE_MODE_GREY}, {"handcolour", KVSANE_MODE_COLOR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszReference);
        kvtest::PNM_PAGE reference;
        ASSERT_TRUE(kvtest::ReadReference(c.pszReference, &reference));
        BUFFER_INFO buffer{};
        std::vector<BYTE> page;
        ASSERT_EQ(S_OK, ScanPage(kvtest::DeviceName("hand"), Parameters(c.dwMode, 0, 50, 0, 0, 80, 100), &buffer, &page));
        EXPECT_EQ(0u, buffer.dwPixelHeight);
        EXPECT_EQ(reference.dwWidth, buffer.dwPixelWidth);
        EXPECT_TRUE(page == reference.data) << page.size() << " bytes against " << reference.data.size();
    }
}

// Each status a read can end with, as scanimage saw it (its exit code is
// the status): the driver's status of the same name, and scanimage's page
// (nothing: every status comes at the first read, EOF's included).
TEST_F(SaneDriver, EachReadStatusHasItsDocumentedStatus)
{
    const struct {
        const char* pszDaemon;
        int iExit;  // scanimage's
        HRESULT hr;
    } cases[] = {
        {"status-unsupported", 1, KVSANE_E_SANE(1)},   {"status-cancelled", 2, KVSANE_E_CANCELLED},
        {"status-device_busy", 3, KVSANE_E_DEVICE_BUSY}, {"status-inval", 4, KVSANE_E_SANE(4)},
        {"status-eof", 0, S_OK},                        {"jammed", 6, KVSANE_E_JAMMED},
        {"status-no_docs", 7, KVSANE_E_NO_DOCUMENTS},    {"status-cover_open", 8, KVSANE_E_COVER_OPEN},
        {"status-io_error", 9, KVSANE_E_IO_ERROR},       {"status-no_mem", 10, KVSANE_E_NO_MEMORY},
        {"status-access_denied", 11, KVSANE_E_ACCESS_DENIED},
    };
    std::ifstream in(kvtest::FixtureDir() + "ref/statuses.txt");
    std::string name;
    int iCode = 0;
    size_t cSeen = 0;
    while (in >> name >> iCode) {
        SCOPED_TRACE(name);
        const auto it = std::find_if(std::begin(cases), std::end(cases), [&](const auto& c) { return name == c.pszDaemon; });
        ASSERT_NE(std::end(cases), it);
        ++cSeen;
        EXPECT_EQ(it->iExit, iCode);
        kvtest::PNM_PAGE reference;
        ASSERT_TRUE(kvtest::ReadReference(name.c_str(), &reference));
        BUFFER_INFO buffer{};
        std::vector<BYTE> page;
        EXPECT_EQ(it->hr, ScanPage(kvtest::DeviceName(name.c_str()), Parameters(KVSANE_MODE_GREY, 0, 50, 0, 0, 20, 20), &buffer,
                                   &page));
        EXPECT_TRUE(page == reference.data) << page.size() << " bytes against " << reference.data.size();
    }
    EXPECT_EQ(std::size(cases), cSeen);
}

TEST_F(SaneDriver, CapabilitiesComeFromTheOptionDescriptors)
{
    for (LPCWSTR pszModel : {L"frontend-tester", static_cast<LPCWSTR>(nullptr)}) {
        CScanner scanner(pszModel);
        ASSERT_TRUE(scanner);
        DWORD hSession = 0, dwError = 0;
        ASSERT_EQ(S_OK, scanner.Open(kvtest::DeviceName("black"), &hSession));
        SCANNER_CAPABILITIES caps{};
        ASSERT_EQ(S_OK, scanner->GetScannerCapabilities(hSession, &caps, &dwError));
        // Without a model number from the store the daemon's model text is asked for.
        EXPECT_STREQ("frontend-tester", reinterpret_cast<const char*>(caps.byModelNumber));
        EXPECT_EQ(7u, caps.dwScanModesSupported);
        EXPECT_EQ(1, caps.wMinimumResolution);
        EXPECT_EQ(1200, caps.wMaximumXResolution);
        EXPECT_EQ(1200, caps.wOpticalResolution);
        EXPECT_EQ(7874u, caps.dwMaximumWidth);  // 200 mm
        EXPECT_EQ(7874u, caps.dwMaximumHeight);
        EXPECT_EQ(39u, caps.dwMinimumWidth);  // the range's step of 1 mm
        EXPECT_EQ(0, memcmp(caps.byColorBitsPerChannel, "\x08\x10\0", 3));
        EXPECT_EQ(0, memcmp(caps.byGreyBitsPerChannel, "\x08\x10\x01\0", 4));
        EXPECT_EQ(0, caps.wGammaTableSize);
        BYTE bLamp = 0;
        EXPECT_EQ(S_OK, scanner->GetLampStatus(hSession, &bLamp, &dwError));
        EXPECT_EQ(1, bLamp);
        BYTE abTable[256] = {};
        EXPECT_EQ(E_NOTIMPL, scanner->SetGammaTable(hSession, 256, abTable, abTable, abTable, &dwError));
        EXPECT_EQ(S_OK, scanner->CloseScannerSession(hSession, &dwError));
    }
}

// The source through the driver records alone: the test device has a
// flatbed and a feeder of 10 pages, and no duplex.
// The feeder's pages to the empty feeder are the contract table's; which
// source a record may name is the driver's own.
TEST_F(SaneDriver, TheFeederIsChosenByTheRecord)
{
    CScanner scanner;
    DWORD hSession = 0, dwError = 0;
    ASSERT_EQ(S_OK, scanner.Open(kvtest::DeviceName("black"), &hSession));
    SCANNER_CAPABILITIES caps{};
    ASSERT_EQ(S_OK, scanner->GetScannerCapabilities(hSession, &caps, &dwError));
    EXPECT_EQ(KVSRC_PATH_FLATBED | KVSRC_PATH_FEEDER, caps.wPaperPath);
    ASSERT_EQ(S_OK, scanner->LockScanner(hSession, 0, 5000, &dwError));
    SCANNER_PARAMETERS params = Parameters(KVSANE_MODE_GREY, 0, 25, 0, 0, 20, 20);
    params.wScanMethod = KVSRC_DUPLEX;
    EXPECT_EQ(KVSANE_E_NOT_OFFERED, scanner->SetScannerParameters(hSession, &params, &dwError));
    params.wScanMethod = 7;
    EXPECT_EQ(E_INVALIDARG, scanner->SetScannerParameters(hSession, &params, &dwError));
    params.wScanMethod = KVSRC_FEEDER;
    ASSERT_EQ(S_OK, scanner->SetScannerParameters(hSession, &params, &dwError));
    EXPECT_EQ(S_OK, scanner->CloseScannerSession(hSession, &dwError));
}

TEST_F(SaneDriver, InexactValuesGiveTheDaemonsPage)
{
    // 2000 dpi is beyond the device: the daemon makes it 1200, and the page
    // is the one 1200 dpi gives.
    CScanner scanner;
    DWORD hSession = 0, dwError = 0;
    ASSERT_EQ(S_OK, scanner.Open(kvtest::DeviceName("black"), &hSession));
    SCANNER_PARAMETERS asked = Parameters(KVSANE_MODE_GREY, 0, 2000, 0, 0, 10, 10);
    SCANNER_PARAMETERS exact = Parameters(KVSANE_MODE_GREY, 0, 1200, 0, 0, 10, 10);
    BUFFER_INFO bufferAsked{}, bufferExact{};
    ASSERT_EQ(S_OK, scanner->GetBufferInfo(hSession, &asked, &bufferAsked, &dwError));
    ASSERT_EQ(S_OK, scanner->GetBufferInfo(hSession, &exact, &bufferExact, &dwError));
    EXPECT_EQ(bufferExact.dwPixelWidth, bufferAsked.dwPixelWidth);
    EXPECT_EQ(bufferExact.dwPixelHeight, bufferAsked.dwPixelHeight);
    EXPECT_GT(bufferExact.dwPixelWidth, 400u);
    EXPECT_EQ(S_OK, scanner->CloseScannerSession(hSession, &dwError));
}

// The calls out of order are the contract table's (tests/contract); the
// records SANE's daemons cannot be given are the driver's own.
TEST_F(SaneDriver, ParametersAreChecked)
{
    CScanner scanner;
    DWORD hSession = 0, dwError = 0;
    ASSERT_EQ(S_OK, scanner.Open(kvtest::DeviceName("black"), &hSession));
    struct {
        SCANNER_PARAMETERS params;
        HRESULT hr;
    } cases[] = {
        {Parameters(0x8, 0, 100, 0, 0, 10, 10), E_INVALIDARG},
        {Parameters(KVSANE_MODE_GREY, 12, 100, 0, 0, 10, 10), E_INVALIDARG},
        {Parameters(KVSANE_MODE_BLACK_WHITE, 8, 100, 0, 0, 10, 10), E_INVALIDARG},
        {Parameters(KVSANE_MODE_GREY, 0, 0, 0, 0, 10, 10), E_INVALIDARG},
        {Parameters(KVSANE_MODE_GREY, 0, 100, 0, 0, 0, 10), E_INVALIDARG},
    };
    for (auto& c : cases) EXPECT_EQ(c.hr, scanner->SetScannerParameters(hSession, &c.params, &dwError));
    SCANNER_PARAMETERS xy = Parameters(KVSANE_MODE_GREY, 0, 100, 0, 0, 10, 10);
    xy.wYResolution = 200;  // the test device has one resolution for both directions
    EXPECT_EQ(E_INVALIDARG, scanner->SetScannerParameters(hSession, &xy, &dwError));
    EXPECT_EQ(S_OK, scanner->CloseScannerSession(hSession, &dwError));
}

TEST_F(SaneDriver, OpenFaultsAreClearAndQuick)
{
    const std::wstring closed = kvtest::DeviceName("closed");
    const std::wstring unknown = kvtest::DeviceName("black", "test:7");
    const std::wstring guarded = kvtest::DeviceName("auth");
    // A host whose name does not resolve, refused before any name server is
    // asked (a label of 64 bytes is longer than a name's may be): the driver
    // cannot reach a daemon there.
    const std::wstring unresolvable = L"sane://" + std::wstring(64, L'n') + L".example:6566/test:0";
    struct {
        const wchar_t* pszName;
        HRESULT hr;
    } cases[] = {
        {nullptr, E_INVALIDARG},
        {L"", E_INVALIDARG},
        {L"\\\\.\\usbscan0", E_INVALIDARG},
        {L"sane://127.0.0.1:0/test:0", E_INVALIDARG},
        {closed.c_str(), KVSANE_E_DAEMON_UNREACHABLE},
        {unresolvable.c_str(), KVSANE_E_DAEMON_UNREACHABLE},
        {unknown.c_str(), KVSANE_E_UNKNOWN_DEVICE},
        {guarded.c_str(), KVSANE_E_ACCESS_DENIED},  // no credentials are stored for it
    };
    CScanner scanner;
    for (const auto& c : cases) {
        const ULONGLONG ullStart = ::GetTickCount64();
        DWORD hSession = 1, dwError = 0;
        EXPECT_EQ(c.hr, scanner->OpenScannerSession(const_cast<LPWSTR>(c.pszName), 5, &hSession, &dwError))
            << (c.pszName ? "name" : "null");
        EXPECT_EQ(static_cast<DWORD>(c.hr), dwError);
        EXPECT_EQ(0u, hSession);
        EXPECT_LT(::GetTickCount64() - ullStart, 6000u);
    }
}

// A scan the device stops, and a daemon that dies in the middle of one:
// each a clear status, and the lock is free again afterwards.
TEST_F(SaneDriver, ScanFaultsAreClearAndFreeTheLock)
{
    BUFFER_INFO buffer{};
    std::vector<BYTE> page;
    EXPECT_EQ(KVSANE_E_SANE(6), ScanPage(kvtest::DeviceName("jammed"), Parameters(KVSANE_MODE_GREY, 0, 50, 0, 0, 20, 20),
                                         &buffer, &page));
    {
        CScanner other;
        DWORD hSession = 0, dwError = 0;
        ASSERT_EQ(S_OK, other.Open(kvtest::DeviceName("jammed"), &hSession));
        EXPECT_EQ(S_OK, other->LockScanner(hSession, 0, 0, &dwError));
    }

    const std::wstring slow = kvtest::DeviceName("slow");
    CScanner scanner;
    DWORD hSession = 0, dwError = 0;
    ASSERT_EQ(S_OK, scanner.Open(slow, &hSession));
    ASSERT_EQ(S_OK, scanner->LockScanner(hSession, 0, 1000, &dwError));
    SCANNER_PARAMETERS params = Parameters(KVSANE_MODE_GREY, 0, 300, 0, 0, 100, 100);
    ASSERT_EQ(S_OK, scanner->SetScannerParameters(hSession, &params, &dwError));
    ASSERT_EQ(S_OK, scanner->StartScan(hSession, &dwError));
    BYTE ab[4096];
    DWORD cbRead = 0;
    ASSERT_EQ(S_OK, scanner->ReadScanEx(hSession, ab, sizeof(ab), &cbRead, &dwError));
    EXPECT_EQ(sizeof(ab), cbRead);
    ASSERT_TRUE(kvtest::TouchFixtureFile("kill-slow"));
    const ULONGLONG ullStart = ::GetTickCount64();
    HRESULT hr = S_OK;
    for (int i = 0; i < 1000 && hr == S_OK && ::GetTickCount64() - ullStart < 20000; ++i)
        hr = scanner->ReadScanEx(hSession, ab, sizeof(ab), &cbRead, &dwError);
    EXPECT_EQ(KVSANE_E_CONNECTION_LOST, hr);
    EXPECT_EQ(static_cast<DWORD>(KVSANE_E_CONNECTION_LOST), dwError);
    EXPECT_LT(::GetTickCount64() - ullStart, 5000u);
    EXPECT_EQ(KVSANE_E_CONNECTION_LOST, scanner->ReadScanEx(hSession, ab, sizeof(ab), &cbRead, &dwError));
    scanner->StopScan(hSession, &dwError);
    EXPECT_EQ(S_OK, scanner->CloseScannerSession(hSession, &dwError));

    // Nobody holds the device's mutex any more.
    char szName[300];
    WideCharToMultiByte(CP_ACP, 0, slow.c_str(), -1, szName, sizeof(szName), nullptr, nullptr);
    HANDLE hMutex = ::CreateMutexW(nullptr, FALSE, kvdriver::CDeviceLock::MutexName(szName).c_str());
    ASSERT_NE(nullptr, hMutex);
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hMutex, 0));
    ::ReleaseMutex(hMutex);
    ::CloseHandle(hMutex);
}

TEST_F(SaneDriver, SessionsOfOneProcessShareTheDeviceLock)
{
    CScanner first, second;
    DWORD h1 = 0, h2 = 0, dwError = 0;
    // Two spellings of the same device: the host's case does not count.
    const std::wstring port = std::to_wstring(kvtest::DaemonPort("white"));
    ASSERT_EQ(S_OK, first.Open(L"sane://localhost:" + port + L"/test:1", &h1));
    ASSERT_EQ(S_OK, second.Open(L"sane://LocalHost:" + port + L"/test:1", &h2));
    ASSERT_EQ(S_OK, first->LockScanner(h1, 0, 0, &dwError));
    EXPECT_EQ(S_OK, first->LockScanner(h1, 0, 0, &dwError));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_TIMEOUT), second->LockScanner(h2, 0, 100, &dwError));
    EXPECT_EQ(S_OK, first->UnlockScanner(h1, &dwError));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_LOCKED), first->UnlockScanner(h1, &dwError));
    EXPECT_EQ(S_OK, second->LockScanner(h2, 0, 100, &dwError));
    EXPECT_EQ(S_OK, second->CloseScannerSession(h2, &dwError));  // gives the lock back
    EXPECT_EQ(S_OK, first->LockScanner(h1, 0, 0, &dwError));
    EXPECT_EQ(S_OK, first->CloseScannerSession(h1, &dwError));
}

class CHolder {
public:
    CHolder(const std::wstring& device, DWORD dwHoldMs)
    {
        const std::wstring event = L"kvsane-test-ready-" + std::to_wstring(::GetCurrentProcessId());
        m_hReady = ::CreateEventW(nullptr, TRUE, FALSE, event.c_str());
        std::wstring command = L"\"" + kvtest::BesideExe(L"sane_lock_holder.exe") + L"\" \"" + device + L"\" " +
                               std::to_wstring(dwHoldMs) + L" " + event;
        STARTUPINFOW si{sizeof(si)};
        EXPECT_TRUE(kvtest::StartProcess(command, FALSE, si, m_pi));
        ::CloseHandle(m_pi.hThread);
        HANDLE ah[2] = {m_hReady, m_pi.hProcess};
        m_bReady = ::WaitForMultipleObjects(2, ah, FALSE, 20000) == WAIT_OBJECT_0;
    }
    ~CHolder()
    {
        if (m_pi.hProcess) {
            ::TerminateProcess(m_pi.hProcess, 9);
            ::WaitForSingleObject(m_pi.hProcess, 10000);
            ::CloseHandle(m_pi.hProcess);
        }
        ::CloseHandle(m_hReady);
    }
    bool Ready() const { return m_bReady; }
    void Kill() { ::TerminateProcess(m_pi.hProcess, 9), ::WaitForSingleObject(m_pi.hProcess, 10000); }

private:
    HANDLE m_hReady = nullptr;
    PROCESS_INFORMATION m_pi{};
    bool m_bReady = false;
};

TEST_F(SaneDriver, TwoProcessesCompeteForOneLock)
{
    const std::wstring device = kvtest::DeviceName("pattern", "test:1");
    CScanner scanner;
    DWORD hSession = 0, dwError = 0;
    ASSERT_EQ(S_OK, scanner.Open(device, &hSession));
    {
        CHolder holder(device, 1500);
        ASSERT_TRUE(holder.Ready());
        ULONGLONG ullStart = ::GetTickCount64();
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_TIMEOUT), scanner->LockScanner(hSession, 0, 300, &dwError));
        const ULONGLONG ullWaited = ::GetTickCount64() - ullStart;
        EXPECT_GE(ullWaited, 250u);
        EXPECT_LT(ullWaited, 1400u);
        // The holder lets go after its time: a longer wait gets the lock.
        ullStart = ::GetTickCount64();
        EXPECT_EQ(S_OK, scanner->LockScanner(hSession, 0, 15000, &dwError));
        EXPECT_LT(::GetTickCount64() - ullStart, 10000u);
        EXPECT_EQ(S_OK, scanner->UnlockScanner(hSession, &dwError));
    }
    {
        // A holder that is killed leaves the lock to the next waiter.
        CHolder holder(device, 0);
        ASSERT_TRUE(holder.Ready());
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_TIMEOUT), scanner->LockScanner(hSession, 0, 100, &dwError));
        holder.Kill();
        EXPECT_EQ(S_OK, scanner->LockScanner(hSession, 0, 5000, &dwError));
    }
    EXPECT_EQ(S_OK, scanner->CloseScannerSession(hSession, &dwError));
}

TEST_F(SaneDriver, NothingIsLeftBehind)
{
    // Handles of the process after one round of scans and faults, and after
    // four more: sockets, threads, events and mutexes all go.
    auto round = [] {
        BUFFER_INFO buffer{};
        std::vector<BYTE> page;
        EXPECT_EQ(S_OK, ScanPage(kvtest::DeviceName("pattern"), Parameters(KVSANE_MODE_COLOR, 0, 50, 0, 0, 30, 30), &buffer, &page));
        EXPECT_EQ(KVSANE_E_SANE(6), ScanPage(kvtest::DeviceName("jammed"), Parameters(KVSANE_MODE_GREY, 0, 50, 0, 0, 20, 20),
                                             &buffer, &page));
        EXPECT_EQ(KVSANE_E_ACCESS_DENIED, ScanPage(kvtest::DeviceName("auth"), Parameters(KVSANE_MODE_GREY, 0, 50, 0, 0, 20, 20),
                                                   &buffer, &page));
        EXPECT_EQ(KVSANE_E_DAEMON_UNREACHABLE, ScanPage(kvtest::DeviceName("closed"),
                                                        Parameters(KVSANE_MODE_GREY, 0, 50, 0, 0, 20, 20), &buffer, &page));
        // A client that lets go of the object with its session open and locked.
        CScanner careless;
        DWORD hSession = 0, dwError = 0;
        EXPECT_EQ(S_OK, careless.Open(kvtest::DeviceName("pattern"), &hSession));
        EXPECT_EQ(S_OK, careless->LockScanner(hSession, 0, 1000, &dwError));
    };
    round();
    DWORD dwBefore = 0, dwAfter = 0;
    ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &dwBefore));
    for (int i = 0; i < 4; ++i) round();
    ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &dwAfter));
    EXPECT_EQ(dwBefore, dwAfter);
    CScanner next;
    DWORD hSession = 0, dwError = 0;
    ASSERT_EQ(S_OK, next.Open(kvtest::DeviceName("pattern"), &hSession));
    EXPECT_EQ(S_OK, next->LockScanner(hSession, 0, 0, &dwError));
}


// ---------------------------------------------------------------------------
// A hostile daemon: replies laid down in advance, image data as the case
// plays it, on loopback (script_daemon.h).
// ---------------------------------------------------------------------------

namespace hostile {

using kvtest::CBytes;
using kvtest::CScriptDaemon;

// A grey page of the scripted device at 100 dpi; what the daemon announces
// before START and after it.
struct PAGE {
    int32_t lBytesPerLine, lPixels, lLines;
};

CBytes ScanScript(unsigned short dataPort, PAGE before, PAGE after, bool bCancelReply = true)
{
    CBytes b = kvtest::OpenedDevice();
    kvtest::SetReply(b, sane::TYPE_STRING, "Gray");
    kvtest::SetReply(b, sane::TYPE_INT, "8");
    kvtest::SetReply(b, sane::TYPE_INT, "100");
    kvtest::ParametersReply(b, sane::FRAME_GRAY, before.lBytesPerLine, before.lPixels, before.lLines, 8);
    kvtest::StartReply(b, dataPort);
    kvtest::ParametersReply(b, sane::FRAME_GRAY, after.lBytesPerLine, after.lPixels, after.lLines, 8);
    if (bCancelReply) b.Word(0).Word(0);  // CANCEL, CLOSE
    return b;
}

SCANNER_PARAMETERS Grey100() { return Parameters(KVSANE_MODE_GREY, 8, 100, 0, 0, 25.4, 25.4); }

// The read bound of one daemon, from the driver's per-user settings, for
// as long as the test runs.
class CReadBound {
public:
    CReadBound(unsigned short port, DWORD dwMs) : m_key(std::wstring(kSaneSettingsKey) + L"\\127.0.0.1:" + std::to_wstring(port))
    {
        EXPECT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(HKEY_CURRENT_USER, m_key.c_str(), kSaneReadTimeoutValue, REG_DWORD, &dwMs,
                                                   sizeof(dwMs)));
    }
    ~CReadBound() { ::RegDeleteTreeW(HKEY_CURRENT_USER, m_key.c_str()); }

private:
    std::wstring m_key;
};

// Opens, locks and starts the scripted page; the buffer GetBufferInfo
// reports after StartScan (bAfterStart) or before it.
HRESULT Started(CScanner& scanner, const CScriptDaemon& daemon, DWORD* phSession, BUFFER_INFO* pBuffer, bool bAfterStart = true)
{
    DWORD dwError = 0;
    KV_RETURN_IF_FAILED(scanner.Open(daemon.DeviceName(), phSession));
    KV_RETURN_IF_FAILED(scanner->LockScanner(*phSession, 0, 1000, &dwError));
    SCANNER_PARAMETERS params = Grey100();
    KV_RETURN_IF_FAILED(scanner->GetBufferInfo(*phSession, &params, pBuffer, &dwError));
    KV_RETURN_IF_FAILED(scanner->StartScan(*phSession, &dwError));
    return bAfterStart ? scanner->GetBufferInfo(*phSession, &params, pBuffer, &dwError) : S_OK;
}

// A page that never ends: each way of making no progress ends the page
// with a lost connection once the bound has passed, and no read waits
// longer than the bound.
TEST_F(SaneDriver, APageWithoutProgressEndsWithinTheReadBound)
{
    const struct {
        const char* pszCase;
        CScriptDaemon::DATA data;
    } cases[] = {
        {"empty records every 10 ms",
         [](CScriptDaemon& d, SOCKET s) {
             const ULONGLONG ullEnd = ::GetTickCount64() + 8000;
             while (!d.Stopping() && ::GetTickCount64() < ullEnd && CScriptDaemon::SendAll(s, CBytes().Word(0).Data()))
                 ::Sleep(10);
         }},
        {"one byte a second",
         [](CScriptDaemon& d, SOCKET s) {
             CScriptDaemon::SendAll(s, CBytes().Word(1000).Data());
             for (int i = 0; i < 8 && !d.Stopping() && CScriptDaemon::SendAll(s, CBytes().Raw("x").Data()); ++i) ::Sleep(1000);
         }},
        {"nothing at all",
         [](CScriptDaemon& d, SOCKET) {
             for (int i = 0; i < 800 && !d.Stopping(); ++i) ::Sleep(10);
         }},
    };
    for (const auto& c : cases) {
        const PAGE page = {100, 100, 100};
        CScriptDaemon daemon([&](unsigned short port) { return ScanScript(port, page, page); }, c.data);
        CReadBound bound(daemon.Port(), 1500);
        CScanner scanner;
        DWORD hSession = 0, dwError = 0;
        BUFFER_INFO buffer{};
        ASSERT_EQ(S_OK, Started(scanner, daemon, &hSession, &buffer, false)) << c.pszCase;
        const ULONGLONG ullStart = ::GetTickCount64();
        HRESULT hr = S_OK;
        ULONGLONG ullLongest = 0;
        BYTE ab[4096];
        for (int i = 0; i < 100 && hr == S_OK; ++i) {
            const ULONGLONG ullCall = ::GetTickCount64();
            DWORD cbRead = 0;
            hr = scanner->ReadScanEx(hSession, ab, sizeof(ab), &cbRead, &dwError);
            ullLongest = std::max(ullLongest, ::GetTickCount64() - ullCall);
        }
        const ULONGLONG ullTaken = ::GetTickCount64() - ullStart;
        EXPECT_EQ(KVSANE_E_CONNECTION_LOST, hr) << c.pszCase;
        EXPECT_GE(ullTaken, 1400u) << c.pszCase;
        EXPECT_LT(ullTaken, 4000u) << c.pszCase;
        EXPECT_LT(ullLongest, 2500u) << c.pszCase;
        EXPECT_EQ(S_OK, scanner->CloseScannerSession(hSession, &dwError)) << c.pszCase;
    }
}

// StopScan from another thread while a read waits for a daemon that sends
// nothing (the read bound is the default 30 seconds): both return within a second.
TEST_F(SaneDriver, StopScanFromAnotherThreadEndsAWaitingRead)
{
    const PAGE page = {100, 100, 100};
    CScriptDaemon daemon([&](unsigned short port) { return ScanScript(port, page, page); },
                         [](CScriptDaemon& d, SOCKET) {
                             for (int i = 0; i < 1000 && !d.Stopping(); ++i) ::Sleep(10);
                         });
    CScanner scanner;
    DWORD hSession = 0, dwError = 0;
    BUFFER_INFO buffer{};
    ASSERT_EQ(S_OK, Started(scanner, daemon, &hSession, &buffer, false));
    std::atomic<HRESULT> hrRead{E_PENDING};
    std::atomic<ULONGLONG> ullReadEnded{0};
    IScanner* pScanner = scanner.operator->();
    std::thread reader([&] {
        BYTE ab[4096];
        DWORD cbRead = 0, dwReadError = 0;
        hrRead = pScanner->ReadScanEx(hSession, ab, sizeof(ab), &cbRead, &dwReadError);
        ullReadEnded = ::GetTickCount64();
    });
    ::Sleep(500);
    EXPECT_EQ(E_PENDING, hrRead.load()) << "the read waits for the daemon";
    const ULONGLONG ullStop = ::GetTickCount64();
    const HRESULT hrStop = scanner->StopScan(hSession, &dwError);
    const ULONGLONG ullStopped = ::GetTickCount64();
    reader.join();
    EXPECT_EQ(S_OK, hrStop);
    EXPECT_LT(ullStopped - ullStop, 1000u);
    EXPECT_EQ(KVSANE_E_CANCELLED, hrRead.load());
    EXPECT_LT(ullReadEnded.load() - ullStop, 1000u);
    // The session goes on: the scan is over, and the device can be closed.
    BYTE b = 0;
    DWORD cbRead = 0;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_READY), scanner->ReadScanEx(hSession, &b, 1, &cbRead, &dwError));
    EXPECT_EQ(S_OK, scanner->CloseScannerSession(hSession, &dwError));
}

// The parameters before START are an estimate: the page is the one after
// it, which GetBufferInfo then reports, and its lines are read as its own.
TEST_F(SaneDriver, ThePageIsTheOneAnnouncedAfterStart)
{
    const std::string data(600 * 10, '\x7F');
    CScriptDaemon daemon([&](unsigned short port) { return ScanScript(port, {300, 300, 10}, {600, 600, 10}); },
                         [&](CScriptDaemon&, SOCKET s) { CScriptDaemon::SendAll(s, kvtest::DataThen(data, sane::STATUS_EOF).Data()); });
    CScanner scanner;
    DWORD hSession = 0, dwError = 0;
    BUFFER_INFO buffer{};
    ASSERT_EQ(S_OK, Started(scanner, daemon, &hSession, &buffer));
    EXPECT_EQ(600u, buffer.dwPixelWidth);
    EXPECT_EQ(600u, buffer.dwBytesPerLine);
    EXPECT_EQ(10u, buffer.dwPixelHeight);
    // Other parameters cannot change the page being read.
    SCANNER_PARAMETERS other = Grey100();
    other.wXResolution = other.wYResolution = 200;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_BUSY), scanner->SetScannerParameters(hSession, &other, &dwError));
    std::vector<BYTE> page;
    HRESULT hr = S_OK;
    for (int i = 0; i < 100 && hr == S_OK; ++i) {
        BYTE ab[1000];
        DWORD cbRead = 0;
        hr = scanner->ReadScanEx(hSession, ab, sizeof(ab), &cbRead, &dwError);
        page.insert(page.end(), ab, ab + cbRead);
    }
    EXPECT_EQ(S_FALSE, hr);
    EXPECT_EQ(data.size(), page.size());
    EXPECT_EQ(S_OK, scanner->StopScan(hSession, &dwError));
    EXPECT_EQ(S_OK, scanner->CloseScannerSession(hSession, &dwError));
}

// A whole page and then the status that ends it: a reader that asks for
// exactly the page learns how it ended with its last bytes; a failure is
// never a page, and a page is one even when the cancel after it goes unanswered.
TEST_F(SaneDriver, APageIsReadToItsEndMarker)
{
    const struct {
        const char* pszCase;
        BYTE bStatus;
        bool bCancelReply;
        HRESULT hrRead, hrStop;
    } cases[] = {
        {"a page and its end", sane::STATUS_EOF, true, S_OK, S_OK},
        {"a page, then a jam", sane::STATUS_JAMMED, true, KVSANE_E_JAMMED, S_OK},
        {"a page, then a status SANE does not have", 0x63, true, KVSANE_E_PROTOCOL, S_OK},
        {"a page, and no reply to the cancel", sane::STATUS_EOF, false, S_OK, S_OK},
    };
    for (const auto& c : cases) {
        const std::string data(100 * 20, '\x42');
        CScriptDaemon daemon([&](unsigned short port) { return ScanScript(port, {100, 100, 20}, {100, 100, 20}, c.bCancelReply); },
                             [&](CScriptDaemon&, SOCKET s) { CScriptDaemon::SendAll(s, kvtest::DataThen(data, c.bStatus).Data()); });
        CScanner scanner;
        DWORD hSession = 0, dwError = 0;
        BUFFER_INFO buffer{};
        ASSERT_EQ(S_OK, Started(scanner, daemon, &hSession, &buffer)) << c.pszCase;
        ASSERT_EQ(data.size(), size_t{buffer.dwBytesPerLine} * buffer.dwPixelHeight) << c.pszCase;
        std::vector<BYTE> page(data.size());
        DWORD cbRead = 0;
        EXPECT_EQ(c.hrRead, scanner->ReadScanEx(hSession, page.data(), static_cast<DWORD>(page.size()), &cbRead, &dwError))
            << c.pszCase;
        EXPECT_EQ(data.size(), cbRead) << c.pszCase;
        BYTE b = 0;
        EXPECT_EQ(c.hrRead == S_OK ? S_FALSE : c.hrRead, scanner->ReadScanEx(hSession, &b, 1, &cbRead, &dwError)) << c.pszCase;
        EXPECT_EQ(c.hrStop, scanner->StopScan(hSession, &dwError)) << c.pszCase;
        scanner->CloseScannerSession(hSession, &dwError);
    }
}

// A feeder of three pages: each page starts once the one before it has
// ended, without a cancel in between (a cancel ends the batch), and the
// empty feeder answers StartScan with its status.
TEST_F(SaneDriver, AFeederIsScannedPageByPageUntilItIsEmpty)
{
    const int cPages = 3;
    std::vector<CScriptDaemon::DATA> pages;
    for (int i = 0; i < cPages; ++i)
        pages.push_back([i](CScriptDaemon&, SOCKET s) {
            CScriptDaemon::SendAll(s, kvtest::DataThen(std::string(100 * 10, static_cast<char>('a' + i)), sane::STATUS_EOF).Data());
        });
    CScriptDaemon daemon(
        [&](unsigned short port) {
            CBytes b = kvtest::OpenedDevice();
            kvtest::SetReply(b, sane::TYPE_STRING, "Gray");
            kvtest::SetReply(b, sane::TYPE_INT, "8");
            kvtest::SetReply(b, sane::TYPE_INT, "100");
            kvtest::ParametersReply(b, sane::FRAME_GRAY, 100, 100, 10, 8);
            for (int i = 0; i < cPages; ++i) {
                if (i > 0) kvtest::ParametersReply(b, sane::FRAME_GRAY, 100, 100, 10, 8);  // between pages
                kvtest::StartReply(b, port);
                kvtest::ParametersReply(b, sane::FRAME_GRAY, 100, 100, 10, 8);
            }
            kvtest::ParametersReply(b, sane::FRAME_GRAY, 100, 100, 10, 8);
            b.Word(sane::STATUS_NO_DOCS).Word(0).Word(0).Word(0);  // START: the feeder is empty
            return b.Word(0).Word(0);                              // CANCEL, CLOSE
        },
        pages);
    CScanner scanner;
    DWORD hSession = 0, dwError = 0;
    ASSERT_EQ(S_OK, scanner.Open(daemon.DeviceName(), &hSession));
    ASSERT_EQ(S_OK, scanner->LockScanner(hSession, 0, 1000, &dwError));
    SCANNER_PARAMETERS params = Grey100();
    BUFFER_INFO buffer{};
    ASSERT_EQ(S_OK, scanner->GetBufferInfo(hSession, &params, &buffer, &dwError));
    int cScanned = 0;
    HRESULT hrStart = S_OK;
    while (cScanned < 10 && (hrStart = scanner->StartScan(hSession, &dwError)) == S_OK) {
        SCOPED_TRACE("page " + std::to_string(cScanned + 1));
        std::vector<BYTE> page;
        HRESULT hr = S_OK;
        for (int i = 0; i < 100 && hr == S_OK; ++i) {
            BYTE ab[4096];
            DWORD cbRead = 0;
            hr = scanner->ReadScanEx(hSession, ab, sizeof(ab), &cbRead, &dwError);
            page.insert(page.end(), ab, ab + cbRead);
        }
        EXPECT_EQ(S_FALSE, hr);
        EXPECT_EQ(std::vector<BYTE>(1000, static_cast<BYTE>('a' + cScanned)), page);
        ++cScanned;
    }
    EXPECT_EQ(KVSANE_E_NO_DOCUMENTS, hrStart);
    EXPECT_EQ(static_cast<DWORD>(KVSANE_E_NO_DOCUMENTS), dwError);
    EXPECT_EQ(cPages, cScanned);
    EXPECT_EQ(S_OK, scanner->StopScan(hSession, &dwError));
    EXPECT_EQ(S_OK, scanner->CloseScannerSession(hSession, &dwError));
    daemon.End();
    EXPECT_EQ(1u, kvtest::CountAfter(daemon.Sent(), 0, CBytes().Word(sane::RPC_CANCEL).Word(1))) << "only StopScan cancels";
}

}  // namespace hostile

}  // namespace
