// kvescl.dll through the COM runtime, registered by regsvr32, on the eSCL
// test scanner (escl_scanners.sh): its pages against sane-airscan's from the
// same scanner, capabilities, the feeder, HTTPS certificates, and the
// scanner's misbehaviours.

#include "base/com_ptr.h"
#include "drivers/escl/kvescl.h"
#include "protocols/escl/certificate_pins.h"
#include "kvdevmgr.h"
#include "kvscanopt.h"
#include "escl/escl_fixture.h"
#include "sane_network/sane_fixture.h"
#include "kit/registration.h"

#include <gtest/gtest.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>

#include <cstring>
#include <string>
#include <algorithm>
#include <vector>

namespace {

// ScannerUrl picks the scheme from the start of the scanner's name, so "https" and "https-other"
// give https URLs and the other names http.
std::wstring Url(const char* pszScanner, const char* pszBase = "/eSCL") { return kvtest::ScannerUrl(pszScanner, pszBase); }

// One driver object, made straight from its class id without the manager. The destructor releases
// the object only, so whoever opens a session through it also closes that session.
class CScanner {
public:
    CScanner()
    {
        // The fatal ASSERT_ macros return from the function, which a constructor does not allow,
        // so a failed creation is recorded and the constructor goes on.
        EXPECT_EQ(S_OK, ::CoCreateInstance(CLSID_KVEsclScanner, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                                           m_p.put_void()));
    }
    IScanner* operator->() const { return m_p.get(); }

    HRESULT Open(const std::wstring& name, DWORD* phSession)
    {
        DWORD dwError = 0;
        // 5 is the I/O type the kvscan tests expect in the manager's record of an added eSCL
        // scanner. The cast is there because the interface takes a non-const string.
        const HRESULT hr = m_p->OpenScannerSession(const_cast<LPWSTR>(name.c_str()), 5, phSession, &dwError);
        // Every open made through here also checks the second error channel: dwError is 0 on
        // success and otherwise the failing HRESULT as a DWORD.
        EXPECT_EQ(FAILED(hr) ? static_cast<DWORD>(hr) : 0u, dwError);
        return hr;
    }

private:
    CComPtr<IScanner> m_p;
};

// Reads the page StartScan began, to its end.
HRESULT ReadPage(CScanner& scanner, DWORD hSession, std::vector<BYTE>* pPage, DWORD cbChunk = 100000)
{
    pPage->clear();
    std::vector<BYTE> chunk(cbChunk);
    HRESULT hr = S_OK;
    DWORD dwError = 0;
    // ReadScanEx gives S_OK while the page goes on, and any other status ends the loop. The count
    // bounds the test against a page that never ends.
    for (int i = 0; i < 100000 && hr == S_OK; ++i) {
        // Set back to 0 for each read, because the bytes are appended before hr is looked at: a
        // failing call that leaves the count alone then adds nothing.
        DWORD cbRead = 0;
        hr = scanner->ReadScanEx(hSession, chunk.data(), cbChunk, &cbRead, &dwError);
        pPage->insert(pPage->end(), chunk.begin(), chunk.begin() + cbRead);
    }
    // S_FALSE is the normal end of a page, so callers see it as S_OK; failures pass through
    // unchanged.
    return hr == S_FALSE ? S_OK : hr;
}

/// Opens, locks, sets, scans one page and closes.
HRESULT ScanPage(const std::wstring& device, SCANNER_PARAMETERS params, BUFFER_INFO* pBuffer, std::vector<BYTE>* pPage)
{
    CScanner scanner;
    DWORD hSession = 0, dwError = 0;
    HRESULT hr = scanner.Open(device, &hSession);
    // Without a session there is nothing to stop or close.
    if (FAILED(hr)) return hr;
    hr = scanner->LockScanner(hSession, 0, 5000, &dwError);
    // GetBufferInfo hands over the settings as well as returning the page's size: no
    // SetScannerParameters call comes before StartScan here.
    if (SUCCEEDED(hr)) hr = scanner->GetBufferInfo(hSession, &params, pBuffer, &dwError);
    if (SUCCEEDED(hr)) hr = scanner->StartScan(hSession, &dwError);
    if (SUCCEEDED(hr)) hr = ReadPage(scanner, hSession, pPage);
    // Both calls run after a failure too, so the session does not outlive the scan. Their results
    // are dropped, which keeps the first failure in hr.
    scanner->StopScan(hSession, &dwError);
    scanner->CloseScannerSession(hSession, &dwError);
    return hr;
}

SCANNER_PARAMETERS SmallPage(WORD wSource = KVESCL_SOURCE_PLATEN)
{
    // Sizes are in thousandths of an inch, so this is one inch square at the top left corner,
    // about 75 by 75 pixels at 75 dpi. It keeps tests short where the page's content does not
    // matter.
    SCANNER_PARAMETERS p{};
    p.dwScanMode = KVESCL_MODE_GREY;
    p.wXResolution = p.wYResolution = 75;
    p.wScanMethod = wSource;
    p.dwWidth = 1000;
    p.dwLength = 1000;
    return p;
}

class EsclDriver : public ::testing::Test {
protected:
    // Registration is done once for the whole suite, before its first test, since each CScanner
    // finds the driver through its class id.
    static void SetUpTestSuite() { kvtest::Regsvr32Beside(L"kvescl.dll"); }
    // The prefix is shared: a driver left in the scanner-driver category
    // would be probed by the other programs' tests.
    static void TearDownTestSuite() { kvtest::Regsvr32Beside(L"kvescl.dll", true); }
};

TEST_F(EsclDriver, RegistersInTheScannerDriverCategory) { EXPECT_TRUE(kvtest::InScannerCategory(CLSID_KVEsclScanner)); }

// The same settings sane-airscan sent for each page of escl_scanners.sh.
TEST_F(EsclDriver, PagesAreAirscansPages)
{
    for (const char* pszReference : {"colour100", "grey100", "colour300area", "grey300area"}) {
        SCOPED_TRACE(pszReference);
        kvtest::PNM_PAGE reference;
        ASSERT_TRUE(kvtest::ReadReference(pszReference, &reference));
        BUFFER_INFO buffer{};
        std::vector<BYTE> page;
        ASSERT_EQ(S_OK, ScanPage(Url("http"), kvtest::AirscanRequest(pszReference), &buffer, &page));
        EXPECT_EQ(reference.dwWidth, buffer.dwPixelWidth);
        EXPECT_EQ(reference.dwHeight, buffer.dwPixelHeight);
        // Kind '6' is a binary PPM with three bytes a pixel, and the other pages have one. Lines
        // carry no padding: 100 pixels make 300 bytes in colour and 100 in grey.
        EXPECT_EQ(reference.kind == '6' ? 3 * reference.dwWidth : reference.dwWidth, buffer.dwBytesPerLine);
        EXPECT_EQ(8u, buffer.dwReserved[0]);
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not every byte
        // of both pages.
        EXPECT_TRUE(page == reference.data) << page.size() << " bytes against " << reference.data.size();
    }
}

// The page is the image the scanner sent: a scanner that rounds its pixel
// count down (2550/300 inch at 75 dpi: 637 pixels where 638 were promised)
// sends one column fewer, and after StartScan the page is reported as it
// is, its lines the scanner's own (no column made up).
TEST_F(EsclDriver, ThePageAfterStartIsTheImageTheScannerSent)
{
    const struct {
        const char* pszBase;
        DWORD dwWidth;  // of the image the scanner sends
    } cases[] = {{"/eSCL", 638}, {"/floor/eSCL", 637}};
    SCANNER_PARAMETERS params = SmallPage();
    params.dwWidth = 8500;  // 2550/300 inch
    std::vector<BYTE> pages[2];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszBase);
        CScanner scanner;
        DWORD hSession = 0, dwError = 0;
        ASSERT_EQ(S_OK, scanner.Open(Url("http", c.pszBase), &hSession));
        ASSERT_EQ(S_OK, scanner->LockScanner(hSession, 0, 5000, &dwError));
        BUFFER_INFO before{}, after{};
        ASSERT_EQ(S_OK, scanner->GetBufferInfo(hSession, &params, &before, &dwError));
        EXPECT_EQ(638u, before.dwPixelWidth) << "what the settings promise";
        ASSERT_EQ(S_OK, scanner->StartScan(hSession, &dwError));
        ASSERT_EQ(S_OK, scanner->GetBufferInfo(hSession, &params, &after, &dwError));
        EXPECT_EQ(c.dwWidth, after.dwPixelWidth);
        EXPECT_EQ(c.dwWidth, after.dwBytesPerLine);
        EXPECT_EQ(75u, after.dwPixelHeight);
        std::vector<BYTE>& page = pages[&c - cases];
        ASSERT_EQ(S_OK, ReadPage(scanner, hSession, &page));
        EXPECT_EQ(size_t{c.dwWidth} * 75, page.size());
        EXPECT_EQ(S_OK, scanner->CloseScannerSession(hSession, &dwError));
    }
    // The narrower page's lines are the wider one's without its last column.
    ASSERT_EQ(size_t{638} * 75, pages[0].size());
    ASSERT_EQ(size_t{637} * 75, pages[1].size());
    for (size_t y = 0; y < 75; ++y)
        ASSERT_TRUE(std::equal(pages[1].begin() + y * 637, pages[1].begin() + (y + 1) * 637, pages[0].begin() + y * 638))
            << "line " << y;
}

// The scanner that offers black and white and 16 bits: its colour and grey
// pages are sane-airscan's (which offers only those of it); black and white
// is the grey page's bits (most significant first, set below 128: black),
// 16 bits the device's samples least significant byte first (its high byte
// the 8-bit sample, its low byte (v * 7) & 0xFF).
TEST_F(EsclDriver, BlackAndWhiteAndSixteenBitsAreTheDevicesPages)
{
    CScanner scanner;
    DWORD hSession = 0, dwError = 0;
    ASSERT_EQ(S_OK, scanner.Open(Url("http", "/depths/eSCL"), &hSession));
    SCANNER_CAPABILITIES caps{};
    ASSERT_EQ(S_OK, scanner->GetScannerCapabilities(hSession, &caps, &dwError));
    EXPECT_EQ(DWORD{KVESCL_MODE_BLACK_WHITE | KVESCL_MODE_GREY | KVESCL_MODE_COLOR}, caps.dwScanModesSupported);
    EXPECT_EQ(std::vector<BYTE>({8, 16, 0}), std::vector<BYTE>(caps.byColorBitsPerChannel, caps.byColorBitsPerChannel + 3));
    EXPECT_EQ(std::vector<BYTE>({8, 16, 1}), std::vector<BYTE>(caps.byGreyBitsPerChannel, caps.byGreyBitsPerChannel + 3));
    scanner->CloseScannerSession(hSession, &dwError);

    enum TRANSFORM { SAME, SIXTEEN, BITS };
    const struct {
        const char* pszReference;
        DWORD dwMode;
        BYTE byBits;
        TRANSFORM transform;
        const char* pszColorMode;  // sent to the device
    } depths[] = {
        {"depthscolour300area", KVESCL_MODE_COLOR, 0, SAME, "RGB24"},
        {"depthscolour300area", KVESCL_MODE_COLOR, 16, SIXTEEN, "RGB48"},
        {"depthsgrey300area", KVESCL_MODE_GREY, 8, SAME, "Grayscale8"},
        {"depthsgrey300area", KVESCL_MODE_GREY, 16, SIXTEEN, "Grayscale16"},
        {"depthsgrey300area", KVESCL_MODE_BLACK_WHITE, 0, BITS, "BlackAndWhite1"},
        {"depthsgrey300area", KVESCL_MODE_BLACK_WHITE, 1, BITS, "BlackAndWhite1"},
    };
    for (const auto& d : depths) {
        SCOPED_TRACE(testing::Message() << d.pszColorMode << " at " << int(d.byBits));
        kvtest::PNM_PAGE reference;
        ASSERT_TRUE(kvtest::ReadReference(d.pszReference, &reference));
        const DWORD cbReferenceLine = reference.kind == '6' ? 3 * reference.dwWidth : reference.dwWidth;
        std::vector<BYTE> expected;
        DWORD cbLine = cbReferenceLine;
        if (d.transform == SAME) expected = reference.data;
        if (d.transform == SIXTEEN) {
            cbLine *= 2;
            for (BYTE v : reference.data) expected.insert(expected.end(), {static_cast<BYTE>((v * 7) & 0xFF), v});
        }
        if (d.transform == BITS) {
            cbLine = (reference.dwWidth + 7) / 8;
            expected.assign(size_t{cbLine} * reference.dwHeight, 0);
            for (DWORD y = 0; y < reference.dwHeight; ++y)
                for (DWORD x = 0; x < reference.dwWidth; ++x)
                    if (reference.data[size_t{y} * cbReferenceLine + x] < 128)
                        expected[size_t{y} * cbLine + x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
        }
        SCANNER_PARAMETERS params = kvtest::AirscanRequest(d.pszReference);
        params.dwScanMode = d.dwMode;
        params.byBitsPerChannel = d.byBits;
        BUFFER_INFO buffer{};
        std::vector<BYTE> page;
        const size_t cbLogBefore = kvtest::ReadFixtureFile("http.log").size();
        ASSERT_EQ(S_OK, ScanPage(Url("http", "/depths/eSCL"), params, &buffer, &page));
        const std::string logged = kvtest::ReadFixtureFile("http.log").substr(cbLogBefore);
        EXPECT_NE(std::string::npos, logged.find(std::string(" ") + d.pszColorMode + " ")) << logged;
        EXPECT_EQ(reference.dwWidth, buffer.dwPixelWidth);
        EXPECT_EQ(reference.dwHeight, buffer.dwPixelHeight);
        EXPECT_EQ(cbLine, buffer.dwBytesPerLine);
        EXPECT_EQ(d.transform == BITS ? 1u : d.transform == SIXTEEN ? 16u : 8u, buffer.dwReserved[0]);
        EXPECT_TRUE(page == expected) << page.size() << " bytes against " << expected.size();
    }

    // The same through the options: "mode" lists Lineart, "depth" the
    // depths of the mode (and is inactive in black and white).
    ASSERT_EQ(S_OK, scanner.Open(Url("http", "/depths/eSCL"), &hSession));
    CComPtr<IScannerOptions> pOptions;
    ASSERT_EQ(S_OK, scanner->QueryInterface(IID_IScannerOptions, pOptions.put_void()));
    SCANNER_PARAMETERS params = SmallPage();
    ASSERT_EQ(S_OK, scanner->SetScannerParameters(hSession, &params, &dwError));
    DWORD dwMode = 0, dwDepth = 0, dwInfo = 0;
    ASSERT_EQ(S_OK, pOptions->FindOption(hSession, L"mode", &dwMode));
    ASSERT_EQ(S_OK, pOptions->FindOption(hSession, L"depth", &dwDepth));
    KVOPT_DESCRIPTOR d{};
    ASSERT_EQ(S_OK, pOptions->GetOptionDescriptor(hSession, dwMode, &d));
    ASSERT_EQ(3u, d.cListEntries);
    BSTR bstrLast = nullptr;
    ASSERT_EQ(S_OK, pOptions->GetOptionListString(hSession, dwMode, 2, &bstrLast));
    EXPECT_STREQ(L"Lineart", bstrLast);
    ::SysFreeString(bstrLast);
    LONG alDepths[4] = {};
    DWORD cDepths = 0;
    ASSERT_EQ(S_OK, pOptions->GetOptionWordList(hSession, dwDepth, 4, alDepths, &cDepths));
    EXPECT_EQ(std::vector<LONG>({8, 16}), std::vector<LONG>(alDepths, alDepths + cDepths));
    LONG lDepth = 16;
    ASSERT_EQ(S_OK, pOptions->SetOptionValue(hSession, dwDepth, 1, &lDepth, &dwInfo));
    EXPECT_EQ(DWORD{KVOPT_INFO_RELOAD_PARAMS}, dwInfo);
    BUFFER_INFO buffer{};
    ASSERT_EQ(S_OK, scanner->GetBufferInfo(hSession, &params, &buffer, &dwError));
    EXPECT_EQ(16u, buffer.dwReserved[0]);
    EXPECT_EQ(2 * buffer.dwPixelWidth, buffer.dwBytesPerLine);
    ASSERT_EQ(S_OK, pOptions->SetOptionString(hSession, dwMode, L"Lineart", &dwInfo));
    EXPECT_EQ(KVOPT_E_INACTIVE, pOptions->GetOptionValue(hSession, dwDepth, 1, &lDepth, &cDepths));
    ASSERT_EQ(S_OK, scanner->GetBufferInfo(hSession, &params, &buffer, &dwError));
    EXPECT_EQ(1u, buffer.dwReserved[0]);
    EXPECT_EQ((buffer.dwPixelWidth + 7) / 8, buffer.dwBytesPerLine);
    scanner->CloseScannerSession(hSession, &dwError);
}

// One job for the batch: every StartScan fetches the next page, the one
// after the last says the feeder has no documents.  The duplex feeder's
// batch is front and back of each sheet in turn, as sane-airscan's "ADF
// Duplex" batch from the same scanner.
TEST_F(EsclDriver, FeederBatchesAreAirscansBatchesThenNoDocuments)
{
    const struct {
        const char* pszReference;
        const char* pszBase;
        WORD wSource;
        int cPages;
    } batches[] = {
        {"feeder", "/eSCL", KVESCL_SOURCE_FEEDER, 3},
        {"duplex", "/duplex/eSCL", KVESCL_SOURCE_FEEDER_DUPLEX, 4},
    };
    for (const auto& batch : batches) {
        SCOPED_TRACE(batch.pszReference);
        SCANNER_PARAMETERS params = kvtest::AirscanRequest(batch.pszReference);
        // Makes sure the logged request names the source this row is about, before its parameters
        // are used for the batch.
        ASSERT_EQ(batch.wSource, params.wScanMethod);
        CScanner scanner;
        DWORD hSession = 0, dwError = 0;
        ASSERT_EQ(S_OK, scanner.Open(Url("http", batch.pszBase), &hSession));
        SCANNER_CAPABILITIES caps{};
        ASSERT_EQ(S_OK, scanner->GetScannerCapabilities(hSession, &caps, &dwError));
        // Source n is bit n - 1 of wPaperPath: a source value of 3 would be tested as 1 << 2 = 4.
        EXPECT_TRUE(caps.wPaperPath & (WORD{1} << (batch.wSource - 1))) << caps.wPaperPath;
        ASSERT_EQ(S_OK, scanner->LockScanner(hSession, 0, 5000, &dwError));
        BUFFER_INFO buffer{};
        // Asked once, before the batch: the same settings and size hold for each page, and every
        // reference is checked against this one buffer.
        ASSERT_EQ(S_OK, scanner->GetBufferInfo(hSession, &params, &buffer, &dwError));
        for (int i = 1; i <= batch.cPages; ++i) {
            SCOPED_TRACE(testing::Message() << "page " << i);
            kvtest::PNM_PAGE reference;
            ASSERT_TRUE(kvtest::ReadReference((std::string(batch.pszReference) + "-" + std::to_string(i)).c_str(), &reference));
            ASSERT_EQ(S_OK, scanner->StartScan(hSession, &dwError));
            std::vector<BYTE> page;
            // Small reads of 7777 bytes make the page come together from many pieces, which need
            // not end where a line ends.
            ASSERT_EQ(S_OK, ReadPage(scanner, hSession, &page, 7777));
            EXPECT_EQ(reference.dwWidth, buffer.dwPixelWidth);
            EXPECT_EQ(reference.dwHeight, buffer.dwPixelHeight);
            EXPECT_TRUE(page == reference.data) << page.size() << " bytes against " << reference.data.size();
        }
        EXPECT_EQ(KVESCL_E_NO_DOCUMENT, scanner->StartScan(hSession, &dwError));
        EXPECT_EQ(static_cast<DWORD>(KVESCL_E_NO_DOCUMENT), dwError);
        // A new batch starts with the next StartScan.
        EXPECT_EQ(S_OK, scanner->StartScan(hSession, &dwError));
        // The new batch's first page has been started but not read, and closing has to succeed all
        // the same.
        EXPECT_EQ(S_OK, scanner->CloseScannerSession(hSession, &dwError));
    }
}

// A batch that ends (404) with the paper jammed, the hatch open or the
// device stopped ends with that status, not as an emptied feeder: the pages
// before it came whole.
TEST_F(EsclDriver, FeederFaultEndsTheBatchWithItsStatus)
{
    const struct {
        const char* pszBase;
        HRESULT hr;
    } faults[] = {
        {"/jam/eSCL", KVDRV_E_JAMMED},
        {"/hatch/eSCL", KVDRV_E_COVER_OPEN},
        {"/stopped/eSCL", KVESCL_E_DEVICE_STOPPED},
        {"/feeder10/eSCL", KVESCL_E_NO_DOCUMENT},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.pszBase);
        CScanner scanner;
        DWORD hSession = 0, dwError = 0;
        ASSERT_EQ(S_OK, scanner.Open(Url("http", f.pszBase), &hSession));
        ASSERT_EQ(S_OK, scanner->LockScanner(hSession, 0, 5000, &dwError));
        SCANNER_PARAMETERS params = SmallPage(KVESCL_SOURCE_FEEDER);
        BUFFER_INFO buffer{};
        ASSERT_EQ(S_OK, scanner->GetBufferInfo(hSession, &params, &buffer, &dwError));
        HRESULT hr = S_OK;
        int cPages = 0;
        for (; cPages < 20; ++cPages) {
            hr = scanner->StartScan(hSession, &dwError);
            if (FAILED(hr)) break;
            std::vector<BYTE> page;
            ASSERT_EQ(S_OK, ReadPage(scanner, hSession, &page));
            EXPECT_EQ(size_t{buffer.dwBytesPerLine} * buffer.dwPixelHeight, page.size());
        }
        EXPECT_EQ(f.hr, hr);
        EXPECT_EQ(static_cast<DWORD>(f.hr), dwError);
        EXPECT_EQ(f.hr == KVESCL_E_NO_DOCUMENT ? 10 : 2, cPages);
        scanner->CloseScannerSession(hSession, &dwError);
    }
}

// A resolution range from 0 keeps the device's steps (300 is one of them),
// an inverted one is taken the right way round; the value set scans.
TEST_F(EsclDriver, ResolutionRangesKeepTheDevicesSteps)
{
    const struct {
        const char* pszBase;
        LONG lMin, lMax, lStep;
    } ranges[] = {
        {"/optionszero/eSCL", 100, 600, 100},
        {"/optionsinverted/eSCL", 75, 600, 75},
    };
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.pszBase);
        CScanner scanner;
        DWORD hSession = 0, dwError = 0;
        ASSERT_EQ(S_OK, scanner.Open(Url("http", r.pszBase), &hSession));
        CComPtr<IScannerOptions> pOptions;
        ASSERT_EQ(S_OK, scanner->QueryInterface(IID_IScannerOptions, pOptions.put_void()));
        DWORD dwOption = 0;
        ASSERT_EQ(S_OK, pOptions->FindOption(hSession, L"resolution", &dwOption));
        KVOPT_DESCRIPTOR d{};
        ASSERT_EQ(S_OK, pOptions->GetOptionDescriptor(hSession, dwOption, &d));
        EXPECT_EQ(DWORD{KVOPT_CONSTRAINT_RANGE}, d.dwConstraint);
        EXPECT_EQ(r.lMin, d.lMinimum);
        EXPECT_EQ(r.lMax, d.lMaximum);
        EXPECT_EQ(r.lStep, d.lStep);
        LONG lValue = 0;
        DWORD cValues = 0;
        ASSERT_EQ(S_OK, pOptions->GetOptionValue(hSession, dwOption, 1, &lValue, &cValues));
        EXPECT_TRUE(lValue >= r.lMin && lValue <= r.lMax && (lValue - r.lMin) % r.lStep == 0) << lValue;
        lValue = 300;
        DWORD dwInfo = 0;
        ASSERT_EQ(S_OK, pOptions->SetOptionValue(hSession, dwOption, 1, &lValue, &dwInfo));
        EXPECT_EQ(300, lValue);
        EXPECT_EQ(0u, dwInfo & KVOPT_INFO_INEXACT);
        ASSERT_EQ(S_OK, scanner->LockScanner(hSession, 0, 5000, &dwError));
        SCANNER_PARAMETERS params = SmallPage();
        params.wXResolution = params.wYResolution = 300;
        BUFFER_INFO buffer{};
        ASSERT_EQ(S_OK, scanner->GetBufferInfo(hSession, &params, &buffer, &dwError));
        EXPECT_EQ(S_OK, scanner->StartScan(hSession, &dwError)) << "the device takes the resolution";
        scanner->StopScan(hSession, &dwError);
        scanner->CloseScannerSession(hSession, &dwError);
    }
}

// Each kind of PNG the system's imaging component reads gives the page the
// good scanner's 8-bit PNG of the same drawing gives (itself sane-airscan's
// page): 16-bit samples by their high byte, a palette of greys and fewer
// bits by their grey, grey into colour as three equal samples.
TEST_F(EsclDriver, EveryKindOfPngGivesItsPage)
{
    enum TRANSFORM { SAME, REPLICATED, THRESHOLDED, FOUR_BITS };
    const struct {
        const char* pszKind;
        DWORD dwMode;       // asked for
        DWORD dwDrawnMode;  // of the reference page from the good scanner
        TRANSFORM transform;
    } kinds[] = {
        {"grey16", KVESCL_MODE_GREY, KVESCL_MODE_GREY, SAME},
        {"grey16", KVESCL_MODE_COLOR, KVESCL_MODE_GREY, REPLICATED},
        {"rgb16", KVESCL_MODE_COLOR, KVESCL_MODE_COLOR, SAME},
        {"palette8", KVESCL_MODE_GREY, KVESCL_MODE_GREY, SAME},
        {"palette8", KVESCL_MODE_COLOR, KVESCL_MODE_GREY, REPLICATED},
        {"grey1", KVESCL_MODE_GREY, KVESCL_MODE_GREY, THRESHOLDED},
        {"grey4", KVESCL_MODE_GREY, KVESCL_MODE_GREY, FOUR_BITS},
        {"rgba8", KVESCL_MODE_COLOR, KVESCL_MODE_COLOR, SAME},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(testing::Message() << k.pszKind << (k.dwMode == KVESCL_MODE_GREY ? " as grey" : " as colour"));
        SCANNER_PARAMETERS params = SmallPage();
        params.wXResolution = params.wYResolution = 100;
        params.dwScanMode = k.dwDrawnMode;
        BUFFER_INFO drawn{};
        std::vector<BYTE> reference;
        ASSERT_EQ(S_OK, ScanPage(Url("http"), params, &drawn, &reference));
        std::vector<BYTE> expected;
        for (size_t i = 0; i < reference.size(); ++i) {
            const BYTE v = reference[i];
            switch (k.transform) {
            case SAME: expected.push_back(v); break;
            case REPLICATED: expected.insert(expected.end(), 3, v); break;
            case THRESHOLDED: expected.push_back(v >= 128 ? 255 : 0); break;
            case FOUR_BITS: expected.push_back(static_cast<BYTE>((v >> 4) * 17)); break;
            }
        }
        params.dwScanMode = k.dwMode;
        BUFFER_INFO buffer{};
        std::vector<BYTE> page;
        ASSERT_EQ(S_OK, ScanPage(Url("http", ("/png" + std::string(k.pszKind) + "/eSCL").c_str()), params, &buffer, &page));
        EXPECT_EQ(drawn.dwPixelWidth, buffer.dwPixelWidth);
        EXPECT_EQ(drawn.dwPixelHeight, buffer.dwPixelHeight);
        ASSERT_EQ(expected.size(), page.size());
        const auto mismatch = std::mismatch(page.begin(), page.end(), expected.begin());
        EXPECT_TRUE(mismatch.first == page.end()) << "first difference at byte " << (mismatch.first - page.begin())
                                                  << ": " << int(*mismatch.first) << " for " << int(*mismatch.second);
    }
}

// The page's bound is progress: with a stall bound of three gaps (1.5 s,
// shortened through the environment), a page that comes a twelfth every gap
// (half a second) is whole, one that stops halfway or never answers ends
// within the bound, not when the device gives up (30 s).  With
// KV_ESCL_TRICKLE_GAP_MS=11000 for the scanners and this test, a page takes
// 132 s against the driver's 30 s bound: a measurement, not a test.
TEST_F(EsclDriver, APageEndsWhenItStopsComingNotWhileItComes)
{
    wchar_t wszGap[16] = L"500";
    ::GetEnvironmentVariableW(L"KV_ESCL_TRICKLE_GAP_MS", wszGap, ARRAYSIZE(wszGap));
    const DWORD dwGapMs = std::max<DWORD>(wcstoul(wszGap, nullptr, 10), 100);
    const DWORD dwStallMs = std::min<DWORD>(3 * dwGapMs, kEsclPageStallMs);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"KVESCL_PAGE_STALL_MS", std::to_wstring(dwStallMs).c_str()));
    SCANNER_PARAMETERS params = SmallPage();
    params.dwScanMode = KVESCL_MODE_COLOR;
    params.wXResolution = params.wYResolution = 300;
    BUFFER_INFO reference{};
    std::vector<BYTE> expected;
    ASSERT_EQ(S_OK, ScanPage(Url("http"), params, &reference, &expected));
    const struct {
        const char* pszBase;
        HRESULT hr;
        DWORD dwAtLeastMs, dwAtMostMs;
    } cases[] = {
        {"/trickle/eSCL", S_OK, 10 * dwGapMs, 40 * dwGapMs},
        {"/tricklechunked/eSCL", S_OK, 10 * dwGapMs, 40 * dwGapMs},
        {"/stall/eSCL", KVESCL_E_CONNECTION_LOST, dwStallMs, 6 * dwGapMs + dwStallMs + 3000},
        {"/stallhead/eSCL", KVESCL_E_CONNECTION_LOST, dwStallMs, dwStallMs + 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszBase);
        BUFFER_INFO buffer{};
        std::vector<BYTE> page;
        const ULONGLONG ullStart = ::GetTickCount64();
        EXPECT_EQ(c.hr, ScanPage(Url("http", c.pszBase), params, &buffer, &page));
        const ULONGLONG ullTook = ::GetTickCount64() - ullStart;
        std::printf("%s: %llu ms\n", c.pszBase, ullTook);
        EXPECT_GE(ullTook, c.dwAtLeastMs);
        EXPECT_LE(ullTook, c.dwAtMostMs);
        if (c.hr == S_OK) {
            EXPECT_TRUE(page == expected) << page.size() << " bytes against " << expected.size();
        }
    }
    ::SetEnvironmentVariableW(L"KVESCL_PAGE_STALL_MS", nullptr);
}

// The committed memory of the process, in bytes.
SIZE_T Committed()
{
    PROCESS_MEMORY_COUNTERS counters{sizeof(counters)};
    return ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters)) ? counters.PagefileUsage : 0;
}

// A 69-byte PNG of one pixel on a device of 200 x 80 inches: of the page of
// 20000 x 8000 colour pixels at 100 dpi (480 MB) promised, the driver holds
// what the image holds, and the page after the start is the image's pixel.
TEST_F(EsclDriver, ATinyImageOnAHugePageTakesLittleMemory)
{
    CScanner scanner;
    DWORD hSession = 0, dwError = 0;
    ASSERT_EQ(S_OK, scanner.Open(Url("http", "/tiny/eSCL"), &hSession));
    ASSERT_EQ(S_OK, scanner->LockScanner(hSession, 0, 5000, &dwError));
    SCANNER_PARAMETERS params{};
    params.dwScanMode = KVESCL_MODE_COLOR;
    params.wXResolution = params.wYResolution = 100;
    params.wScanMethod = KVESCL_SOURCE_PLATEN;
    params.dwWidth = 200000;
    params.dwLength = 80000;
    BUFFER_INFO buffer{};
    ASSERT_EQ(S_OK, scanner->GetBufferInfo(hSession, &params, &buffer, &dwError));
    ASSERT_EQ(20000u, buffer.dwPixelWidth);
    ASSERT_EQ(8000u, buffer.dwPixelHeight);
    const SIZE_T cbBefore = Committed();
    ASSERT_EQ(S_OK, scanner->StartScan(hSession, &dwError));
    const SIZE_T cbAfter = Committed();
    std::printf("committed memory: %lu KiB before StartScan, %lu KiB after (a page of %lu KiB promised)\n",
                static_cast<unsigned long>(cbBefore / 1024), static_cast<unsigned long>(cbAfter / 1024),
                static_cast<unsigned long>(ULONGLONG{buffer.dwBytesPerLine} * buffer.dwPixelHeight / 1024));
    EXPECT_LT(cbAfter, cbBefore + 32 * 1024 * 1024);
    BUFFER_INFO started{};
    ASSERT_EQ(S_OK, scanner->GetBufferInfo(hSession, &params, &started, &dwError));
    EXPECT_EQ(1u, started.dwPixelWidth);
    EXPECT_EQ(1u, started.dwPixelHeight);
    BYTE abPixel[8] = {};
    DWORD cbRead = 0;
    ASSERT_EQ(S_OK, scanner->ReadScanEx(hSession, abPixel, sizeof(abPixel), &cbRead, &dwError));
    ASSERT_EQ(3u, cbRead);
    EXPECT_EQ(0x12, abPixel[0]);
    EXPECT_EQ(0x34, abPixel[1]);
    EXPECT_EQ(0x56, abPixel[2]);
    EXPECT_EQ(S_FALSE, scanner->ReadScanEx(hSession, abPixel, sizeof(abPixel), &cbRead, &dwError));
    EXPECT_EQ(S_OK, scanner->StopScan(hSession, &dwError));
    scanner->CloseScannerSession(hSession, &dwError);
}

TEST_F(EsclDriver, StopScanDeletesABatchWithPagesLeft)
{
    CScanner scanner;
    DWORD hSession = 0, dwError = 0;
    ASSERT_EQ(S_OK, scanner.Open(Url("http", "/feeder10/eSCL"), &hSession));
    ASSERT_EQ(S_OK, scanner->LockScanner(hSession, 0, 5000, &dwError));
    SCANNER_PARAMETERS params = SmallPage(KVESCL_SOURCE_FEEDER);
    ASSERT_EQ(S_OK, scanner->SetScannerParameters(hSession, &params, &dwError));
    ASSERT_EQ(S_OK, scanner->StartScan(hSession, &dwError));
    // The size is taken after StartScan, so the text cut off below holds only what was logged from
    // StopScan on. The page is left unread and the batch unfinished.
    const size_t cbLogBefore = kvtest::ReadFixtureFile("http.log").size();
    ASSERT_EQ(S_OK, scanner->StopScan(hSession, &dwError));
    const std::string logged = kvtest::ReadFixtureFile("http.log").substr(cbLogBefore);
    EXPECT_NE(std::string::npos, logged.find("DELETE /feeder10/eSCL/ScanJobs/")) << logged;
    EXPECT_NE(std::string::npos, logged.find(" known")) << "the job the batch was scanning: " << logged;
    scanner->CloseScannerSession(hSession, &dwError);
}

TEST_F(EsclDriver, CapabilitiesComeFromScannerCapabilities)
{
    CScanner scanner;
    DWORD hSession = 0, dwError = 0;
    ASSERT_EQ(S_OK, scanner.Open(Url("http"), &hSession));
    SCANNER_CAPABILITIES caps{};
    ASSERT_EQ(S_OK, scanner->GetScannerCapabilities(hSession, &caps, &dwError));
    EXPECT_STREQ("Kv Test Scanner", reinterpret_cast<const char*>(caps.byModelNumber));
    EXPECT_EQ(600, caps.wOpticalResolution);
    EXPECT_EQ(600, caps.wMaximumXResolution);
    EXPECT_EQ(75, caps.wMinimumResolution);
    // A 300th of an inch is 10/3 thousandths: 2550 gives 8500, 3507 gives 11690, and 16 gives
    // 53.3, reported as 53.
    EXPECT_EQ(8500u, caps.dwMaximumWidth);     // 2550 300ths
    EXPECT_EQ(11690u, caps.dwMaximumHeight);   // 3507 300ths
    EXPECT_EQ(53u, caps.dwMinimumWidth);       // 16 300ths
    EXPECT_EQ(DWORD{KVESCL_MODE_COLOR | KVESCL_MODE_GREY}, caps.dwScanModesSupported);
    EXPECT_EQ(8, caps.byColorBitsPerChannel[0]);
    EXPECT_EQ(8, caps.byGreyBitsPerChannel[0]);
    // An exact match, so the duplex feeder must not be reported; the table below expects it to be
    // refused too.
    EXPECT_EQ(WORD{KVESCL_SOURCE_BIT_PLATEN | KVESCL_SOURCE_BIT_FEEDER}, caps.wPaperPath);

    // No source named keeps the session's, the platen at first.
    SCANNER_PARAMETERS unnamed = SmallPage(KVESCL_SOURCE_DEFAULT);
    EXPECT_EQ(S_OK, scanner->SetScannerParameters(hSession, &unnamed, &dwError));

    // Each row is a small page that differs from an acceptable one in one respect. What the
    // scanner does not offer is told apart from an area that does not fit: 8000 + 1000 = 9000
    // thousandths passes the 8500 of the platen's width.
    const struct {
        const char* pszCase;
        SCANNER_PARAMETERS params;
        HRESULT hr;
    } refusals[] = {
        {"black and white", [] { auto p = SmallPage(); p.dwScanMode = 1; return p; }(), KVESCL_E_NOT_OFFERED},
        {"16 bits", [] { auto p = SmallPage(); p.byBitsPerChannel = 16; return p; }(), KVESCL_E_NOT_OFFERED},
        {"a resolution not listed", [] { auto p = SmallPage(); p.wXResolution = p.wYResolution = 120; return p; }(),
         KVESCL_E_NOT_OFFERED},
        {"the duplex feeder", SmallPage(KVESCL_SOURCE_FEEDER_DUPLEX), KVESCL_E_NOT_OFFERED},
        {"a source no driver knows", SmallPage(KVESCL_SOURCE_FEEDER_DUPLEX + 1), KVESCL_E_NOT_OFFERED},
        {"beyond the platen", [] { auto p = SmallPage(); p.dwLeft = 8000; return p; }(), E_INVALIDARG},
    };
    for (const auto& r : refusals) {
        // The call takes a non-const pointer, so it gets a copy. All rows share one session, which
        // a refusal must leave usable for the next.
        SCANNER_PARAMETERS params = r.params;
        EXPECT_EQ(r.hr, scanner->SetScannerParameters(hSession, &params, &dwError)) << r.pszCase;
    }
    scanner->CloseScannerSession(hSession, &dwError);
}

// Each misbehaviour of the test scanner ends the call that meets it with
// its own status, in bounded time.
TEST_F(EsclDriver, MisbehavingScannersGetClearStatuses)
{
    // Only the /busy row ends in S_OK: that scanner's page has to arrive whole, while /alwaysbusy
    // has to give up with a busy status.
    const struct {
        const char* pszBase;
        bool bScan;       // the fault shows when a page is scanned (else at open)
        WORD wSource;
        HRESULT hr;
    } cases[] = {
        {"/badxml/eSCL", false, 0, KVESCL_E_PROTOCOL},
        {"/hugexml/eSCL", false, 0, KVESCL_E_PROTOCOL},
        {"/slow/eSCL", false, 0, KVESCL_E_CONNECTION_LOST},
        {"/silent/eSCL", false, 0, KVESCL_E_CONNECTION_LOST},
        {"/redirect/eSCL", false, 0, KVESCL_E_REDIRECT},
        {"/nothing/here", false, 0, KVESCL_E_HTTP_STATUS},
        {"/busy/eSCL", true, KVESCL_SOURCE_PLATEN, S_OK},
        {"/alwaysbusy/eSCL", true, KVESCL_SOURCE_PLATEN, KVESCL_E_DEVICE_BUSY},
        {"/refuse/eSCL", true, KVESCL_SOURCE_PLATEN, KVESCL_E_SETTINGS_REFUSED},
        {"/vanish/eSCL", true, KVESCL_SOURCE_PLATEN, KVESCL_E_JOB_GONE},
        {"/endless/eSCL", true, KVESCL_SOURCE_PLATEN, KVESCL_E_PROTOCOL},
        {"/empty/eSCL", true, KVESCL_SOURCE_FEEDER, KVESCL_E_NO_DOCUMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszBase);
        // The tick count wraps, but the unsigned difference taken at the end stays right: from
        // 0xFFFFFF00 to 0x100 is 0x200, or 512 ms.
        const DWORD dwStart = ::GetTickCount();
        BUFFER_INFO buffer{};
        std::vector<BYTE> page;
        CScanner scanner;
        DWORD hSession = 0, dwError = 0;
        HRESULT hr = scanner.Open(Url("http", c.pszBase), &hSession);
        if (c.bScan) {
            ASSERT_EQ(S_OK, hr);
            SCANNER_PARAMETERS params = SmallPage(c.wSource);
            ASSERT_EQ(S_OK, scanner->LockScanner(hSession, 0, 5000, &dwError));
            ASSERT_EQ(S_OK, scanner->GetBufferInfo(hSession, &params, &buffer, &dwError));
            hr = scanner->StartScan(hSession, &dwError);
            if (SUCCEEDED(hr)) hr = ReadPage(scanner, hSession, &page);
            // ReadPage keeps a dwError of its own, so this checks the value StartScan left. A
            // failing row matches when StartScan is the call that fails.
            EXPECT_EQ(FAILED(hr) ? static_cast<DWORD>(hr) : 0u, dwError);
            scanner->CloseScannerSession(hSession, &dwError);
        }
        EXPECT_EQ(c.hr, hr);
        if (hr == S_OK) {
            // One operand is widened first, so that the product is computed as a size_t and not as
            // a DWORD.
            EXPECT_EQ(size_t{buffer.dwBytesPerLine} * buffer.dwPixelHeight, page.size());
        }
        // The longest bound is the busy device's retry time.
        EXPECT_LT(::GetTickCount() - dwStart, kEsclBusyRetryMs + 5000);
    }
}

TEST_F(EsclDriver, BadNamesAndAbsentScannersAreRefused)
{
    CScanner scanner;
    DWORD hSession = 0;
    // A scheme other than http or https and a port above 65535 are bad names, refused as invalid
    // arguments; a well-formed URL where nothing answers gets a status of its own.
    EXPECT_EQ(E_INVALIDARG, scanner.Open(L"escl://127.0.0.1/eSCL", &hSession));
    EXPECT_EQ(E_INVALIDARG, scanner.Open(L"http://127.0.0.1:99999/eSCL", &hSession));
    EXPECT_EQ(KVESCL_E_UNREACHABLE, scanner.Open(Url("closed"), &hSession));
}

std::wstring ErrorDescription()
{
    CComPtr<IErrorInfo> pInfo;
    // GetErrorInfo hands over the thread's error object and clears it, so a description can be
    // read once, right after the call that failed. With no error object the text is empty.
    if (::GetErrorInfo(0, pInfo.put()) != S_OK) return std::wstring();
    BSTR bstr = nullptr;
    if (FAILED(pInfo->GetDescription(&bstr)) || bstr == nullptr) return std::wstring();
    // Copied before the BSTR is freed, which is the caller's to do.
    std::wstring text(bstr);
    ::SysFreeString(bstr);
    return text;
}

// An HTTPS scanner's kept certificate is the only one accepted: none kept,
// or another one offered, fail the open with both fingerprints named.
TEST_F(EsclDriver, HttpsAcceptsTheKeptCertificateOnly)
{
    const std::wstring kept = kvtest::CertificateSha256("cert");
    const std::wstring other = kvtest::CertificateSha256("other");
    // A SHA-256 is 32 bytes, so 64 hex digits. A missing fixture file would give an empty string
    // and stop the test here.
    ASSERT_EQ(64u, kept.size());
    ASSERT_NE(kept, other);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kEsclSettingsKey);

    CScanner scanner;
    DWORD hSession = 0, dwError = 0;
    // The settings key has just been deleted, so no certificate is kept and the first open must
    // fail. Its description is read before any other call can replace it.
    EXPECT_EQ(KVESCL_E_CERTIFICATE_UNKNOWN, scanner.Open(Url("https"), &hSession));
    EXPECT_NE(std::wstring::npos, ErrorDescription().find(kept));

    ASSERT_EQ(S_OK, escl::StorePinnedCertificate(kvtest::ScannerHostPort("https"), kept));
    BUFFER_INFO buffer{};
    std::vector<BYTE> page;
    ASSERT_EQ(S_OK, ScanPage(Url("https"), SmallPage(), &buffer, &page));
    EXPECT_EQ(size_t{buffer.dwBytesPerLine} * buffer.dwPixelHeight, page.size());

    // The other scanner offers another certificate than the one kept for it.
    ASSERT_EQ(S_OK, escl::StorePinnedCertificate(kvtest::ScannerHostPort("https-other"), kept));
    EXPECT_EQ(KVESCL_E_CERTIFICATE_CHANGED, scanner.Open(Url("https-other"), &hSession));
    // Kept in a variable because both fingerprints are looked for and a second GetErrorInfo would
    // find nothing.
    const std::wstring text = ErrorDescription();
    EXPECT_NE(std::wstring::npos, text.find(kept)) << text;
    EXPECT_NE(std::wstring::npos, text.find(other)) << text;
    // Keeping the new one replaces the old.
    ASSERT_EQ(S_OK, escl::StorePinnedCertificate(kvtest::ScannerHostPort("https-other"), other));
    // The same driver object refused this scanner a moment ago, so the kept certificate has to be
    // looked up anew at each open.
    ASSERT_EQ(S_OK, scanner.Open(Url("https-other"), &hSession));
    scanner->CloseScannerSession(hSession, &dwError);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kEsclSettingsKey);
}

}  // namespace
