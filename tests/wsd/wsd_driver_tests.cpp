// kvwsd.dll through the COM runtime, registered by regsvr32, on the WS-Scan
// test scanner (wsd_scanners.sh): its pages against sane-airscan's from the
// same scanner, capabilities, options, the feeder, and the scanner's
// misbehaviours.

#include "base/com_ptr.h"
#include "drivers/wsd/kvwsd.h"
#include "kvdevmgr.h"
#include "kvscanopt.h"
#include "sane_network/sane_fixture.h"
#include "kit/registration.h"

#include <gtest/gtest.h>

#include <oleauto.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Drives the driver through its COM interfaces and checks the pages, status codes and log lines
// that come back. A test builds a device name with Device, opens a session on a CScanner and, to
// scan, locks it, hands over a parameter record, calls StartScan and reads until the page ends.
// ScanPage packs that whole sequence for a single page, while tests that look between the steps
// spell it out. Expected values come from the fixture directory: reference pages, their areas and
// the scanner's log, which shows what requests reached it.
std::wstring Device(const char* pszBase = "/wsd", const char* pszScanner = "wsd")
{
    const std::string text = "wsd:http://127.0.0.1:" + std::to_string(kvtest::DaemonPort(pszScanner)) + pszBase;
    // Widens character by character, which is enough because the address is plain ASCII.
    return std::wstring(text.begin(), text.end());
}

std::string FixtureFile(const std::string& name)
{
    // Binary mode keeps the string's length equal to the file's length, which the tests rely on
    // when they use an earlier size of wsd.log as an offset into a later reading. A file that
    // cannot be opened gives an empty string, not a failure.
    std::ifstream in(kvtest::FixtureDir() + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Holds one in-process driver object and releases it on destruction. The class is found through
// its registration, so it can only be created while the WsdDriver suite has the DLL registered.
class CScanner {
public:
    CScanner()
    {
        EXPECT_EQ(S_OK, ::CoCreateInstance(CLSID_KVWsdScanner, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                                           m_p.put_void()));
    }
    IScanner* operator->() const { return m_p.get(); }
    IScanner* get() const { return m_p.get(); }

    HRESULT Open(const std::wstring& name, DWORD* phSession)
    {
        DWORD dwError = 0;
        const HRESULT hr = m_p->OpenScannerSession(const_cast<LPWSTR>(name.c_str()), 5, phSession, &dwError);
        // Checks a rule of the interface on each open: the error argument repeats a failing
        // HRESULT and is 0 on success.
        EXPECT_EQ(FAILED(hr) ? static_cast<DWORD>(hr) : 0u, dwError);
        return hr;
    }

private:
    CComPtr<IScanner> m_p;
};

// Appends chunk after chunk until a call returns something other than S_OK. S_FALSE marks the end
// of the page and is turned into S_OK for the caller; the bytes that came with that last call are
// kept too. The limit on rounds stops a driver that never reports the end from hanging the test.
HRESULT ReadPage(CScanner& scanner, DWORD hSession, std::vector<BYTE>* pPage, DWORD cbChunk = 100000)
{
    pPage->clear();
    std::vector<BYTE> chunk(cbChunk);
    HRESULT hr = S_OK;
    DWORD dwError = 0;
    for (int i = 0; i < 100000 && hr == S_OK; ++i) {
        // Reset on each round, so a failing call that leaves the count untouched adds no stale
        // bytes to the page.
        DWORD cbRead = 0;
        hr = scanner->ReadScanEx(hSession, chunk.data(), cbChunk, &cbRead, &dwError);
        pPage->insert(pPage->end(), chunk.begin(), chunk.begin() + cbRead);
    }
    return hr == S_FALSE ? S_OK : hr;
}

// Each step runs only if the one before succeeded, and the first failure is what the caller gets.
// Once the session is open, StopScan and CloseScannerSession run either way, and their results are
// not allowed to replace that status. The buffer record is filled before StartScan, so it holds
// the size the driver announced, not one taken from the image.
HRESULT ScanPage(const std::wstring& device, SCANNER_PARAMETERS params, BUFFER_INFO* pBuffer, std::vector<BYTE>* pPage)
{
    CScanner scanner;
    DWORD hSession = 0, dwError = 0;
    HRESULT hr = scanner.Open(device, &hSession);
    if (FAILED(hr)) return hr;
    hr = scanner->LockScanner(hSession, 0, 5000, &dwError);
    if (SUCCEEDED(hr)) hr = scanner->GetBufferInfo(hSession, &params, pBuffer, &dwError);
    if (SUCCEEDED(hr)) hr = scanner->StartScan(hSession, &dwError);
    if (SUCCEEDED(hr)) hr = ReadPage(scanner, hSession, pPage);
    scanner->StopScan(hSession, &dwError);
    scanner->CloseScannerSession(hSession, &dwError);
    return hr;
}

// The record of a reference page: its mode and resolution as the table
// says, its area as the fixture asked airscan for (ref/NAME.area).
SCANNER_PARAMETERS Reference(const char* pszName, WORD wSource, DWORD dwMode, WORD wRes)
{
    const std::string base(pszName);
    // Pages of one batch share an area file, so the name is cut at the first hyphen: feeder-2
    // would give ref/feeder.area. A name without a hyphen, such as colour100, is used whole,
    // because substr accepts npos as its length.
    std::istringstream area(FixtureFile("ref/" + base.substr(0, base.find('-')) + ".area"));
    SCANNER_PARAMETERS p{};
    area >> p.dwLeft >> p.dwTop >> p.dwWidth >> p.dwLength;
    // The stream tests false if any of the four numbers is missing, which also catches an area
    // file that could not be read.
    EXPECT_TRUE(area) << "no area for " << pszName;
    p.wScanMethod = wSource;
    p.dwScanMode = dwMode;
    p.wXResolution = p.wYResolution = wRes;
    return p;
}

// A square inch, as lengths are in thousandths of an inch: 1000 at 75 dpi gives 75 by 75 pixels,
// or 5625 bytes in grey. Tests change single fields of this record to get their own cases.
SCANNER_PARAMETERS SmallPage(WORD wSource = KVWSD_SOURCE_PLATEN)
{
    SCANNER_PARAMETERS p{};
    p.dwScanMode = KVWSD_MODE_GREY;
    p.wXResolution = p.wYResolution = 75;
    p.wScanMethod = wSource;
    p.dwWidth = 1000;
    p.dwLength = 1000;
    return p;
}

class WsdDriver : public ::testing::Test {
protected:
    // Registration lasts for the whole suite, since every CScanner is created by class ID.
    static void SetUpTestSuite() { kvtest::Regsvr32Beside(L"kvwsd.dll"); }
    static void TearDownTestSuite() { kvtest::Regsvr32Beside(L"kvwsd.dll", true); }
};

TEST_F(WsdDriver, RegistersInTheScannerDriverCategory) { EXPECT_TRUE(kvtest::InScannerCategory(CLSID_KVWsdScanner)); }

// The pages of wsd_scanners.sh: the same table.
TEST_F(WsdDriver, PagesAreAirscansPages)
{
    const struct {
        const char* pszRef;
        DWORD dwMode;
        WORD wRes;
    } cases[] = {
        {"colour100", KVWSD_MODE_COLOR, 100},
        {"grey100", KVWSD_MODE_GREY, 100},
        {"colour300area", KVWSD_MODE_COLOR, 300},
        {"grey300area", KVWSD_MODE_GREY, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszRef);
        kvtest::PNM_PAGE reference;
        ASSERT_TRUE(kvtest::ReadReference(c.pszRef, &reference));
        BUFFER_INFO buffer{};
        std::vector<BYTE> page;
        ASSERT_EQ(S_OK, ScanPage(Device(), Reference(c.pszRef, KVWSD_SOURCE_PLATEN, c.dwMode, c.wRes), &buffer, &page));
        EXPECT_EQ(reference.dwWidth, buffer.dwPixelWidth);
        EXPECT_EQ(reference.dwHeight, buffer.dwPixelHeight);
        // Kind 6 is the binary RGB form of PNM with three bytes a pixel; the grey pages have one.
        // Equality here also means that lines carry no padding.
        EXPECT_EQ(reference.kind == '6' ? 3 * reference.dwWidth : reference.dwWidth, buffer.dwBytesPerLine);
        EXPECT_EQ(8u, buffer.dwReserved[0]);
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the contents
        // of the vectors.
        EXPECT_TRUE(page == reference.data) << page.size() << " bytes against " << reference.data.size();
    }
}

// The page is the image the scanner sent: a scanner that rounds its pixel
// count down (8500/1000 inch at 75 dpi: 637 pixels where 638 were promised)
// sends one column fewer, and after StartScan the page is reported as it
// is, its lines the scanner's own (no column made up).
TEST_F(WsdDriver, ThePageAfterStartIsTheImageTheScannerSent)
{
    const struct {
        const char* pszBase;
        DWORD dwWidth;  // of the image the scanner sends
    } cases[] = {{"/wsd", 638}, {"/floor/wsd", 637}};
    SCANNER_PARAMETERS params = SmallPage();
    params.dwWidth = 8500;
    std::vector<BYTE> pages[2];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszBase);
        CScanner scanner;
        DWORD hSession = 0, dwError = 0;
        ASSERT_EQ(S_OK, scanner.Open(Device(c.pszBase), &hSession));
        ASSERT_EQ(S_OK, scanner->LockScanner(hSession, 0, 5000, &dwError));
        BUFFER_INFO before{}, after{};
        ASSERT_EQ(S_OK, scanner->GetBufferInfo(hSession, &params, &before, &dwError));
        EXPECT_EQ(638u, before.dwPixelWidth) << "what the ticket promises";
        ASSERT_EQ(S_OK, scanner->StartScan(hSession, &dwError));
        // The same question as before the start, with the same record, but now the answer has to
        // follow the image and not the ticket.
        ASSERT_EQ(S_OK, scanner->GetBufferInfo(hSession, &params, &after, &dwError));
        EXPECT_EQ(c.dwWidth, after.dwPixelWidth);
        EXPECT_EQ(c.dwWidth, after.dwBytesPerLine);
        EXPECT_EQ(75u, after.dwPixelHeight);
        EXPECT_EQ(75u, after.dwReserved[KVBUF_X_RESOLUTION]);
        // The loop variable is a reference into the array, so the subtraction gives the case's
        // index: the 638-pixel page lands in pages[0] and the 637-pixel one in pages[1]. Iterating
        // by value would break this.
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

// One job for the batch, RetrieveImage until the device has no more.
TEST_F(WsdDriver, FeederBatchIsAirscansBatchThenNoDocuments)
{
    SCANNER_PARAMETERS params = Reference("feeder", KVWSD_SOURCE_FEEDER, KVWSD_MODE_COLOR, 75);
    CScanner scanner;
    DWORD hSession = 0, dwError = 0;
    ASSERT_EQ(S_OK, scanner.Open(Device(), &hSession));
    ASSERT_EQ(S_OK, scanner->LockScanner(hSession, 0, 5000, &dwError));
    BUFFER_INFO buffer{};
    ASSERT_EQ(S_OK, scanner->GetBufferInfo(hSession, &params, &buffer, &dwError));
    // Measured before the first StartScan, so that jobs logged by earlier tests are not counted.
    const size_t cbLogBefore = FixtureFile("wsd.log").size();
    // Each page needs its own StartScan in the same session. The buffer record is not fetched
    // again, so all three pages have to match the size announced before the batch.
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(testing::Message() << "page " << i);
        kvtest::PNM_PAGE reference;
        ASSERT_TRUE(kvtest::ReadReference(("feeder-" + std::to_string(i)).c_str(), &reference));
        ASSERT_EQ(S_OK, scanner->StartScan(hSession, &dwError));
        std::vector<BYTE> page;
        // 7777 is not a multiple of 3, so a full first chunk ends inside a colour pixel (2592
        // pixels and one byte). The pages must come out whole even so.
        ASSERT_EQ(S_OK, ReadPage(scanner, hSession, &page, 7777));
        EXPECT_EQ(reference.dwWidth, buffer.dwPixelWidth);
        EXPECT_EQ(reference.dwHeight, buffer.dwPixelHeight);
        EXPECT_TRUE(page == reference.data) << page.size() << " bytes against " << reference.data.size();
    }
    EXPECT_EQ(KVDRV_E_NO_DOCUMENTS, scanner->StartScan(hSession, &dwError));
    EXPECT_EQ(static_cast<DWORD>(KVDRV_E_NO_DOCUMENTS), dwError);
    const std::string logged = FixtureFile("wsd.log").substr(cbLogBefore);
    size_t cJobs = 0;
    // Moving on by one character after a match keeps find from returning the same entry again.
    for (size_t pos = 0; (pos = logged.find("ACTION /wsd CreateScanJob", pos)) != std::string::npos; ++pos) ++cJobs;
    EXPECT_EQ(1u, cJobs) << logged;
    // A new batch starts with the next StartScan.
    EXPECT_EQ(S_OK, scanner->StartScan(hSession, &dwError));
    EXPECT_EQ(S_OK, scanner->CloseScannerSession(hSession, &dwError));
}

TEST_F(WsdDriver, StopScanCancelsABatchWithPagesLeft)
{
    CScanner scanner;
    DWORD hSession = 0, dwError = 0;
    ASSERT_EQ(S_OK, scanner.Open(Device("/feeder10/wsd"), &hSession));
    ASSERT_EQ(S_OK, scanner->LockScanner(hSession, 0, 5000, &dwError));
    SCANNER_PARAMETERS params = SmallPage(KVWSD_SOURCE_FEEDER);
    ASSERT_EQ(S_OK, scanner->SetScannerParameters(hSession, &params, &dwError));
    ASSERT_EQ(S_OK, scanner->StartScan(hSession, &dwError));
    // Taken after StartScan and before StopScan, so the text searched below holds only what was
    // logged from the stop onwards. No page data has been read at this point.
    const size_t cbLogBefore = FixtureFile("wsd.log").size();
    ASSERT_EQ(S_OK, scanner->StopScan(hSession, &dwError));
    const std::string logged = FixtureFile("wsd.log").substr(cbLogBefore);
    // The space at the end closes the path, so an entry for a longer path does not match.
    EXPECT_NE(std::string::npos, logged.find("CANCEL /feeder10/wsd ")) << logged;
    // The leading space matters: without it, the word "unknown" would match as well.
    EXPECT_NE(std::string::npos, logged.find(" known")) << "the job the batch was scanning: " << logged;
    scanner->CloseScannerSession(hSession, &dwError);
}

TEST_F(WsdDriver, CapabilitiesComeFromScannerConfiguration)
{
    CScanner scanner;
    DWORD hSession = 0, dwError = 0;
    ASSERT_EQ(S_OK, scanner.Open(Device(), &hSession));
    SCANNER_CAPABILITIES caps{};
    ASSERT_EQ(S_OK, scanner->GetScannerCapabilities(hSession, &caps, &dwError));
    EXPECT_STREQ("Kv Wsd Scanner", reinterpret_cast<const char*>(caps.byModelNumber));
    EXPECT_EQ(600, caps.wOpticalResolution);
    EXPECT_EQ(600, caps.wMaximumXResolution);
    EXPECT_EQ(75, caps.wMinimumResolution);
    // Thousandths of an inch again: 8.5 by 11.69 inches at most, and 0.05 inch as the least width.
    EXPECT_EQ(8500u, caps.dwMaximumWidth);
    EXPECT_EQ(11690u, caps.dwMaximumHeight);
    EXPECT_EQ(50u, caps.dwMinimumWidth);
    EXPECT_EQ(DWORD{KVWSD_MODE_COLOR | KVWSD_MODE_GREY}, caps.dwScanModesSupported);
    EXPECT_EQ(8, caps.byColorBitsPerChannel[0]);
    EXPECT_EQ(8, caps.byGreyBitsPerChannel[0]);
    EXPECT_EQ(WORD{KVSRC_PATH_FLATBED | KVSRC_PATH_FEEDER}, caps.wPaperPath);

    // Each record is SmallPage with one thing changed, so a refusal can only come from that
    // change. A choice the scanner does not have gives KVWSD_E_NOT_OFFERED; an area that does not
    // fit gives E_INVALIDARG, as with a left edge of 8600 or a width of 9000 on a platen 8500
    // wide.
    const struct {
        const char* pszCase;
        SCANNER_PARAMETERS params;
        HRESULT hr;
    } refusals[] = {
        {"black and white", [] { auto p = SmallPage(); p.dwScanMode = 1; return p; }(), KVWSD_E_NOT_OFFERED},
        {"16 bits", [] { auto p = SmallPage(); p.byBitsPerChannel = 16; return p; }(), KVWSD_E_NOT_OFFERED},
        {"a resolution not listed", [] { auto p = SmallPage(); p.wXResolution = p.wYResolution = 120; return p; }(),
         KVWSD_E_NOT_OFFERED},
        {"the duplex feeder", SmallPage(KVWSD_SOURCE_FEEDER_DUPLEX), KVWSD_E_NOT_OFFERED},
        {"a source no driver knows", SmallPage(KVWSD_SOURCE_FEEDER_DUPLEX + 1), KVWSD_E_NOT_OFFERED},
        {"beyond the platen", [] { auto p = SmallPage(); p.dwLeft = 8600; return p; }(), E_INVALIDARG},
        {"wider than the platen", [] { auto p = SmallPage(); p.dwWidth = 9000; return p; }(), E_INVALIDARG},
    };
    for (const auto& r : refusals) {
        SCANNER_PARAMETERS params = r.params;
        EXPECT_EQ(r.hr, scanner->SetScannerParameters(hSession, &params, &dwError)) << r.pszCase;
    }
    scanner->CloseScannerSession(hSession, &dwError);
}

// The options a client sets reach the ticket: the page has their shape.
TEST_F(WsdDriver, OptionsShapeThePage)
{
    CScanner scanner;
    CComPtr<IScannerOptions> pOptions;
    // Queried from the same driver object, because the session handle opened through IScanner is
    // used on this interface too.
    ASSERT_EQ(S_OK, scanner->QueryInterface(IID_IScannerOptions, pOptions.put_void()));
    DWORD hSession = 0, dwError = 0;
    ASSERT_EQ(S_OK, scanner.Open(Device(), &hSession));
    SCANNER_PARAMETERS record = SmallPage();
    // Colour and 75 dpi are set here only to be overridden below; the size of the final page shows
    // whether the options won.
    record.dwScanMode = KVWSD_MODE_COLOR;
    ASSERT_EQ(S_OK, scanner->SetScannerParameters(hSession, &record, &dwError));
    DWORD cOptions = 0;
    ASSERT_EQ(S_OK, pOptions->GetOptionCount(hSession, &cOptions));
    EXPECT_EQ(10u, cOptions);
    DWORD dwOption = 0, dwInfo = 0;
    ASSERT_EQ(S_OK, pOptions->FindOption(hSession, L"resolution", &dwOption));
    LONG words[8] = {};
    DWORD cWords = 0;
    ASSERT_EQ(S_OK, pOptions->GetOptionWordList(hSession, dwOption, 8, words, &cWords));
    EXPECT_EQ((std::vector<LONG>{75, 100, 150, 200, 300, 600}), std::vector<LONG>(words, words + cWords));
    LONG l = 150;
    ASSERT_EQ(S_OK, pOptions->SetOptionValue(hSession, dwOption, 1, &l, &dwInfo));
    EXPECT_EQ(static_cast<DWORD>(KVOPT_INFO_RELOAD_PARAMS), dwInfo & KVOPT_INFO_RELOAD_PARAMS);
    // 120 lies between two listed resolutions and must be refused, not rounded. The page size at
    // the end shows that 150 stayed in force.
    l = 120;
    EXPECT_EQ(KVOPT_E_OUT_OF_RANGE, pOptions->SetOptionValue(hSession, dwOption, 1, &l, &dwInfo));
    ASSERT_EQ(S_OK, pOptions->FindOption(hSession, L"mode", &dwOption));
    ASSERT_EQ(S_OK, pOptions->SetOptionString(hSession, dwOption, L"gray", &dwInfo));
    EXPECT_TRUE(dwInfo & KVOPT_INFO_INEXACT);
    EXPECT_EQ(KVOPT_E_OUT_OF_RANGE, pOptions->SetOptionString(hSession, dwOption, L"Lineart", &dwInfo));
    ASSERT_EQ(S_OK, pOptions->FindOption(hSession, L"br-x", &dwOption));
    // Lengths are fixed point with 16 fraction bits, so 20 mm is passed as 1310720. It equals
    // 787.4 thousandths of an inch and is kept as 787, hence the inexact flag.
    l = 20 << 16;  // 20 mm
    ASSERT_EQ(S_OK, pOptions->SetOptionValue(hSession, dwOption, 1, &l, &dwInfo));
    EXPECT_TRUE(dwInfo & KVOPT_INFO_INEXACT) << "20 mm is no whole thousandth of an inch";
    ASSERT_EQ(S_OK, pOptions->FindOption(hSession, L"br-y", &dwOption));
    // 10 mm is 393.7 thousandths, which becomes 394.
    l = 10 << 16;
    ASSERT_EQ(S_OK, pOptions->SetOptionValue(hSession, dwOption, 1, &l, &dwInfo));
    ASSERT_EQ(S_OK, pOptions->FindOption(hSession, L"source", &dwOption));
    EXPECT_EQ(KVOPT_E_OUT_OF_RANGE, pOptions->SetOptionString(hSession, dwOption, L"ADF Duplex", &dwInfo));

    ASSERT_EQ(S_OK, scanner->LockScanner(hSession, 0, 5000, &dwError));
    ASSERT_EQ(S_OK, scanner->StartScan(hSession, &dwError));
    std::vector<BYTE> page;
    ASSERT_EQ(S_OK, ReadPage(scanner, hSession, &page));
    // 787 and 394 thousandths at 150 dpi, grey.
    EXPECT_EQ(size_t{118} * 59, page.size());
    scanner->CloseScannerSession(hSession, &dwError);
}

// Each misbehaviour of the test scanner ends the call that meets it with
// its own status, in bounded time.
TEST_F(WsdDriver, MisbehavingScannersGetClearStatuses)
{
    const struct {
        const char* pszBase;
        bool bScan;  // the fault shows when a page is scanned (else at open)
        WORD wSource;
        HRESULT hr;
    } cases[] = {
        {"/fault/wsd", false, 0, KVWSD_E_FAULT},
        {"/badxml/wsd", false, 0, KVWSD_E_PROTOCOL},
        {"/hugexml/wsd", false, 0, KVWSD_E_PROTOCOL},
        {"/deepxml/wsd", false, 0, KVWSD_E_PROTOCOL},
        {"/slow/wsd", false, 0, KVWSD_E_CONNECTION_LOST},
        {"/nothing/here", false, 0, KVWSD_E_HTTP_STATUS},
        {"/busydriver/wsd", true, KVWSD_SOURCE_PLATEN, S_OK},
        {"/alwaysbusy/wsd", true, KVWSD_SOURCE_PLATEN, KVWSD_E_DEVICE_BUSY},
        {"/refuse/wsd", true, KVWSD_SOURCE_PLATEN, KVWSD_E_TICKET_REFUSED},
        {"/vanish/wsd", true, KVWSD_SOURCE_PLATEN, KVWSD_E_JOB_GONE},
        {"/vanish/wsd", true, KVWSD_SOURCE_FEEDER, KVWSD_E_JOB_GONE},
        {"/cut/wsd", true, KVWSD_SOURCE_PLATEN, KVWSD_E_PROTOCOL},
        {"/empty/wsd", true, KVWSD_SOURCE_FEEDER, KVDRV_E_NO_DOCUMENTS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pszBase << " source " << c.wSource);
        const DWORD dwStart = ::GetTickCount();
        BUFFER_INFO buffer{};
        std::vector<BYTE> page;
        CScanner scanner;
        DWORD hSession = 0, dwError = 0;
        // For the cases that do not scan, this status is the one compared below, and the source in
        // the table plays no part.
        HRESULT hr = scanner.Open(Device(c.pszBase), &hSession);
        if (c.bScan) {
            ASSERT_EQ(S_OK, hr);
            SCANNER_PARAMETERS params = SmallPage(c.wSource);
            ASSERT_EQ(S_OK, scanner->LockScanner(hSession, 0, 5000, &dwError));
            ASSERT_EQ(S_OK, scanner->GetBufferInfo(hSession, &params, &buffer, &dwError));
            hr = scanner->StartScan(hSession, &dwError);
            if (SUCCEEDED(hr)) hr = ReadPage(scanner, hSession, &page);
            // ReadPage keeps its error value to itself, so dwError here is StartScan's. The check
            // therefore also demands that these faults come out of StartScan; one that first
            // appeared during a read would leave 0 here and fail.
            EXPECT_EQ(FAILED(hr) ? static_cast<DWORD>(hr) : 0u, dwError);
            scanner->CloseScannerSession(hSession, &dwError);
        }
        EXPECT_EQ(c.hr, hr);
        if (hr == S_OK) {
            EXPECT_EQ(size_t{buffer.dwBytesPerLine} * buffer.dwPixelHeight, page.size());
        }
        // The longest bound is the busy device's retry time.
        EXPECT_LT(::GetTickCount() - dwStart, kWsdBusyRetryMs + 5000);
    }
}

std::wstring ErrorDescription()
{
    CComPtr<IErrorInfo> pInfo;
    // Compared with S_OK because GetErrorInfo returns S_FALSE, a success code, when there is no
    // error object. The call also clears the thread's error object, so a description can be
    // fetched only once.
    if (::GetErrorInfo(0, pInfo.put()) != S_OK) return std::wstring();
    BSTR bstr = nullptr;
    if (FAILED(pInfo->GetDescription(&bstr)) || bstr == nullptr) return std::wstring();
    // Copied before the string is freed, since GetDescription leaves its BSTR to the caller.
    std::wstring text(bstr);
    ::SysFreeString(bstr);
    return text;
}

TEST_F(WsdDriver, AFaultIsNamedInTheErrorInfo)
{
    CScanner scanner;
    DWORD hSession = 0;
    EXPECT_EQ(KVWSD_E_FAULT, scanner.Open(Device("/fault/wsd"), &hSession));
    // Fetched right after the failing call, as later COM calls on this thread could replace the
    // error object.
    const std::wstring text = ErrorDescription();
    EXPECT_NE(std::wstring::npos, text.find(L"ServerErrorInternalError")) << text;
    EXPECT_NE(std::wstring::npos, text.find(L"The device failed.")) << text;
}

TEST_F(WsdDriver, BadNamesAndAbsentScannersAreRefused)
{
    CScanner scanner;
    DWORD hSession = 0;
    // Cuts off the four characters of "wsd:", leaving a plain http address that this driver must
    // not take.
    const std::wstring escl = Device().substr(4);  // the same address as an eSCL driver names it
    EXPECT_EQ(E_INVALIDARG, scanner.Open(escl, &hSession));
    // 99999 is above the highest port, 65535, so the name is refused as malformed. The next name
    // is well formed but nothing can be reached there, which has a status of its own.
    EXPECT_EQ(E_INVALIDARG, scanner.Open(L"wsd:http://127.0.0.1:99999/wsd", &hSession));
    EXPECT_EQ(KVWSD_E_UNREACHABLE, scanner.Open(Device("/wsd", "closed"), &hSession));
}

}  // namespace
