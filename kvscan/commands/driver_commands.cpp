// The commands that work a scanner through its driver object.

#include "kvscan/commands/commands.h"

#include "base/status.h"
#include "base/text.h"
#include "base/unique_any.h"
#include "idl/store_schema.h"
#include "kvscan/commands/device_options.h"
#include "kvscan/commands/network_probe.h"
#include "kvscan/pages/image_file.h"
#include "kvscan/cli/interrupt.h"
#include "kvscan/pages/page_filters.h"
#include "kvscan/pages/page_writer.h"
#include "kvscan/output/progress.h"
#include "kvscan/output/status_text.h"
#include "kvscan/output/text.h"

#include "kvscanopt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>

namespace {

constexpr WORD kLockType = 0;
constexpr DWORD kLockTimeout = 5000;
constexpr DWORD kReadChunk = 64 * 1024;
constexpr ULONGLONG kMaxPageBytes = 512ull * 1024 * 1024;
// The pages a batch without --batch-count scans at most: what a feeder holds.
// No driver reports its feeder's capacity yet, so every batch takes this one
// (KVSCAN_FEEDER_CAPACITY in the environment sets another, as the tests do);
// a feeder that never empties then ends instead of filling the disk.
constexpr unsigned long kFeederCapacity = 500;
// The status of a batch ended there: E_BOUNDS, which mingw's headers lack.
constexpr HRESULT kFeederFull = static_cast<HRESULT>(0x8000000BL);

// Scan modes as kvscan asks for them: the bits the SDK's drivers share
// (idl/store_schema.h).
struct SCAN_MODE {
    const wchar_t* pszName;
    DWORD dwMode;
    BYTE byBitsPerChannel;
    PAGE_FORMAT format;
    const char* pszWord;
    const char* pszJson;  // the mode's word in JSON: one for each mode, whichever spelling was given
};
const SCAN_MODE kModes[] = {
    {L"colour", KV_SCAN_MODE_COLOR, 8, PAGE_COLOR, "colour", "colour"},
    {L"color", KV_SCAN_MODE_COLOR, 8, PAGE_COLOR, "colour", "colour"},
    {L"grey", KV_SCAN_MODE_GREY, 8, PAGE_GREY, "grey", "grey"},
    {L"gray", KV_SCAN_MODE_GREY, 8, PAGE_GREY, "grey", "grey"},
    {L"bw", KV_SCAN_MODE_BLACK_WHITE, 1, PAGE_BLACK_WHITE, "black and white", "bw"},
};

// Handles, mode bits and driver error codes in the form of status codes.
std::string Hex(DWORD dw) { return StatusCode(static_cast<HRESULT>(dw)); }

std::string Inches(DWORD dwThousandths)
{
    char sz[32];
    snprintf(sz, sizeof(sz), "%lu.%03lu in", static_cast<unsigned long>(dwThousandths / 1000),
             static_cast<unsigned long>(dwThousandths % 1000));
    return sz;
}

std::string ModelNumberText(const BYTE (&byModel)[16])
{
    char sz[17] = {};
    memcpy(sz, byModel, sizeof(byModel));
    return Utf8(NarrowToWideString(sz));
}

// "1, 8 and 16 bits per channel", in ascending order.
std::string BitList(const BYTE (&byBits)[8])
{
    std::vector<int> bits;
    for (const BYTE b : byBits) {
        if (b == 0) break;
        bits.push_back(b);
    }
    if (bits.empty()) return "none";
    std::sort(bits.begin(), bits.end());
    std::string text;
    for (size_t i = 0; i < bits.size(); ++i) {
        if (i > 0) text += i + 1 == bits.size() ? " and " : ", ";
        text += std::to_string(bits[i]);
    }
    return text + (bits.size() == 1 && bits[0] == 1 ? " bit" : " bits") + " per channel";
}

// The scan modes in words, the same as the JSON's, with the mask for what
// has no word.
std::string ModeList(DWORD dwModes)
{
    const std::pair<DWORD, const char*> kWords[] = {{0x4, "colour"}, {0x2, "grey"}, {0x1, "black and white"}};
    std::string text;
    for (const auto& [dwBit, pszWord] : kWords)
        if (dwModes & dwBit) text += (text.empty() ? "" : ", ") + std::string(pszWord);
    if (dwModes & ~DWORD{0x7}) text += (text.empty() ? "other " : " and other ") + Hex(dwModes & ~DWORD{0x7});
    return text.empty() ? "none" : text;
}

CJson BitListJson(const BYTE (&byBits)[8])
{
    CJson list = CJson::Array();
    for (const BYTE b : byBits) {
        if (b == 0) break;
        list.Push(CJson::Number(b));
    }
    return list;
}

CJson ModeListJson(DWORD dwModes)
{
    CJson list = CJson::Array();
    const std::pair<DWORD, const char*> kWords[] = {{0x1, "bw"}, {0x2, "grey"}, {0x4, "colour"}};
    for (const auto& [dwBit, pszWord] : kWords)
        if (dwModes & dwBit) list.Push(CJson::String(pszWord));
    return list;
}

// What kvscan was doing when a driver call failed, in words.
std::string TriedWith(const std::string& call)
{
    const std::pair<const char*, const char*> kWords[] = {
        {"OpenScannerSession", "could not open"},
        {"LockScanner", "could not lock"},
        {"GetScannerCapabilities", "could not read the capabilities of"},
        {"SetScannerParameters", "could not give the scan's settings to"},
        {"GetBufferInfo", "could not learn the page's size from"},
        {"StartScan", "could not start scanning on"},
        {"ReadScanEx", "could not read the page from"},
        {"StopScan", "could not stop the scan on"},
    };
    for (const auto& [pszCall, pszWords] : kWords)
        if (call.compare(0, strlen(pszCall), pszCall) == 0) return pszWords;
    return "could not use";
}

/// \brief A driver object with its session: unlocked and closed on every path.
class CDriverSession {
public:
    CDriverSession(CCommandContext& ctx) : m_ctx(ctx) {}
    ~CDriverSession()
    {
        DWORD dwError = 0;
        if (m_bLocked) m_pScanner->UnlockScanner(m_hSession, &dwError);
        if (m_bOpen) m_pScanner->CloseScannerSession(m_hSession, &dwError);
    }
    CDriverSession(const CDriverSession&) = delete;
    CDriverSession& operator=(const CDriverSession&) = delete;

    /// Gets the driver object of the scanner the command names and opens
    /// and locks a session on it; KVSCAN_EXIT_SUCCESS or the exit code of
    /// the step that failed, reported.
    int Start(const DEVICE_CHOICE& choice)
    {
        IKVScnMgr7* pManager = nullptr;
        HRESULT hr = m_ctx.Manager(&pManager);
        if (FAILED(hr)) return m_ctx.Fail("creating the device manager", hr);
        LPWSTR pszText = const_cast<LPWSTR>(choice.text.c_str());
        std::string what;
        switch (choice.kind) {
        case DEVICE_CHOICE::CURRENT:
            what = "GetCurrentScannerInterface";
            hr = pManager->GetCurrentScannerInterface(&m_record, m_pScanner.put());
            break;
        case DEVICE_CHOICE::BY_INDEX:
            what = "GetScannerInterfaceByIndex(\"" + Utf8(choice.text) + "\")";
            hr = pManager->GetScannerInterfaceByIndex(pszText, &m_record, m_pScanner.put());
            break;
        case DEVICE_CHOICE::BY_NAME:
            what = "GetScannerInterfaceByFriendlyName(\"" + Utf8(choice.text) + "\")";
            hr = pManager->GetScannerInterfaceByFriendlyName(pszText, &m_record, m_pScanner.put());
            break;
        case DEVICE_CHOICE::BY_SERIAL: {
            // The serial number finds the record; its index finds the driver.
            what = "GetScannerBySN(\"" + Utf8(choice.text) + "\")";
            BYTE byPresent = 0;
            hr = pManager->GetScannerBySN(pszText, &m_record, &byPresent);
            if (FAILED(hr)) break;
            if (!byPresent) return FailLookup(m_ctx, what, KVSCN_E_NOT_PRESENT, choice, &m_record);
            what = "GetScannerInterfaceByIndex(\"" + RecordIndex(m_record) + "\")";
            hr = pManager->GetScannerInterfaceByIndex(m_record.wszDevIndex, &m_record, m_pScanner.put());
            break;
        }
        }
        if (FAILED(hr)) return FailLookup(m_ctx, pManager, what, hr, choice);
        if (!m_pScanner) return m_ctx.Fail(what, E_POINTER);
        DWORD dwError = 0;
        // Error info the manager's own calls into the driver left behind is
        // not the session's to show.
        ::SetErrorInfo(0, nullptr);
        hr = m_pScanner->OpenScannerSession(m_record.wszDevName, m_record.wIOType, &m_hSession, &dwError);
        if (FAILED(hr)) return DriverFail("OpenScannerSession", hr, dwError);
        m_bOpen = true;
        hr = m_pScanner->LockScanner(m_hSession, kLockType, kLockTimeout, &dwError);
        if (FAILED(hr)) return DriverFail("LockScanner", hr, dwError);
        m_bLocked = true;
        return KVSCAN_EXIT_SUCCESS;
    }

    /// Reports a failed driver call: what kvscan tried with which scanner
    /// and why, the description of the error info the driver left, and in
    /// the detail line the call, its status and the driver's error code.
    int DriverFail(const std::string& call, HRESULT hr, DWORD dwError) const
    {
        return DriverFail(call, hr, dwError, TriedWith(call));
    }
    /// The same with kvscan's own words for what was tried ("could not
    /// read the page from").
    int DriverFail(const std::string& call, HRESULT hr, DWORD dwError, const std::string& tried) const
    {
        return DriverFail(call, hr, dwError, tried, TakeErrorDescription());
    }
    /// The same with the error info's description taken when the call failed.
    int DriverFail(const std::string& call, HRESULT hr, DWORD dwError, const std::string& tried,
                   const std::string& description) const
    {
        CJson details = CJson::Object();
        details.Add("scanner", RecordJson(m_record));
        details.Add("driverErrorCode", CJson::Number(dwError));
        details.Add("errorInfo", description.empty() ? CJson::Null() : CJson::String(description));
        std::string detail = CallDetail(call, hr);
        if (dwError != 0 && dwError != static_cast<DWORD>(hr)) detail += ", the driver's error code " + Hex(dwError);
        const std::string sentence = tried + " " + ScannerText() + ": " + StatusSentence(hr) +
                                     (description.empty() ? "" : "; " + description);
        return m_ctx.FailWithDetail(call, hr, sentence, detail, std::move(details));
    }
    /// "the scanner \"Office\" at 192.0.2.7:6566", or by its index where its
    /// device name has no network address.
    std::string ScannerText() const
    {
        const std::string address = NetworkAddressOf(Wide(FieldUtf8(m_record.wszDevName)));
        return "the scanner \"" + FieldUtf8(m_record.wszFriendlyName) + "\"" +
               (address.empty() ? " (index " + RecordIndex(m_record) + ")" : " at " + address);
    }

    IScanner* Scanner() const { return m_pScanner.get(); }
    /// The driver's device options; S_OK, or the status of QueryInterface
    /// (E_NOINTERFACE: the driver offers none).
    HRESULT Options(IScannerOptions** ppOptions) const
    {
        return m_pScanner->QueryInterface(IID_IScannerOptions, reinterpret_cast<void**>(ppOptions));
    }
    DWORD Session() const { return m_hSession; }
    const SCAN_DEV_INFO_EX& Record() const { return m_record; }

private:
    CCommandContext& m_ctx;
    SCAN_DEV_INFO_EX m_record{};
    CComPtr<IScanner> m_pScanner;
    DWORD m_hSession = 0;
    bool m_bOpen = false;
    bool m_bLocked = false;
};

/// Starts the session on the scanner the command's arguments name; its
/// exit code, reported, when that fails.
int StartNamedSession(CCommandContext& ctx, CDriverSession* pSession)
{
    DEVICE_CHOICE choice;
    std::string error;
    if (!ParseDeviceChoice(ctx.Args(), true, &choice, &error)) return ctx.UsageError(error);
    return pSession->Start(choice);
}

CJson CapabilitiesJson(const SCANNER_CAPABILITIES& caps)
{
    CJson json = CJson::Object();
    json.Add("modelNumber", CJson::String(ModelNumberText(caps.byModelNumber)));
    json.Add("opticalResolution", CJson::Number(caps.wOpticalResolution));
    json.Add("maximumXResolution", CJson::Number(caps.wMaximumXResolution));
    json.Add("maximumYResolution", CJson::Number(caps.wMaximumYResolution));
    json.Add("minimumResolution", CJson::Number(caps.wMinimumResolution));
    json.Add("maximumWidth", CJson::Number(caps.dwMaximumWidth));
    json.Add("minimumWidth", CJson::Number(caps.dwMinimumWidth));
    json.Add("maximumHeight", CJson::Number(caps.dwMaximumHeight));
    json.Add("minimumHeight", CJson::Number(caps.dwMinimumHeight));
    json.Add("scanModesSupported", CJson::Number(caps.dwScanModesSupported));
    json.Add("scanModes", ModeListJson(caps.dwScanModesSupported));
    json.Add("scanOptionsSupported", CJson::Number(caps.dwScanOptionsSupported));
    json.Add("colorBitsPerChannel", BitListJson(caps.byColorBitsPerChannel));
    json.Add("greyBitsPerChannel", BitListJson(caps.byGreyBitsPerChannel));
    json.Add("gammaTableSize", CJson::Number(caps.wGammaTableSize));
    json.Add("lampWarmupTime", CJson::Number(caps.wLampWarmupTime));
    json.Add("paperPath", CJson::Number(caps.wPaperPath));
    return json;
}

void PrintCapabilities(const COutput& out, const SCANNER_CAPABILITIES& caps)
{
    out.Line("Capabilities:");
    out.Line("  model number         " + ModelNumberText(caps.byModelNumber));
    out.Line("  optical resolution   " + std::to_string(caps.wOpticalResolution) + " dpi");
    out.Line("  resolution           " + std::to_string(caps.wMinimumResolution) + " to " +
             std::to_string(caps.wMaximumXResolution) + " x " + std::to_string(caps.wMaximumYResolution) + " dpi");
    out.Line("  width                " + Inches(caps.dwMinimumWidth) + " to " + Inches(caps.dwMaximumWidth));
    out.Line("  height               " + Inches(caps.dwMinimumHeight) + " to " + Inches(caps.dwMaximumHeight));
    out.Line("  scan modes           " + ModeList(caps.dwScanModesSupported));
    out.Line("  colour depths        " + BitList(caps.byColorBitsPerChannel));
    out.Line("  grey depths          " + BitList(caps.byGreyBitsPerChannel));
    out.Line("  gamma table          " + std::to_string(caps.wGammaTableSize) + " entries");
    out.Line("  lamp warm-up         " + std::to_string(caps.wLampWarmupTime) + " s");
}

}  // namespace

int RunOpen(CCommandContext& ctx)
{
    CDriverSession session(ctx);
    if (const int rc = StartNamedSession(ctx, &session)) return rc;
    SCANNER_CAPABILITIES caps{};
    DWORD dwError = 0;
    const HRESULT hr = session.Scanner()->GetScannerCapabilities(session.Session(), &caps, &dwError);
    if (FAILED(hr)) return session.DriverFail("GetScannerCapabilities", hr, dwError);

    if (!ctx.Out().IsJson()) {
        ctx.Out().Line("Scanner: " + RecordSummary(session.Record()));
        ctx.Out().Line("Session " + Hex(session.Session()) + " on \"" + FieldUtf8(session.Record().wszDevName) +
                       "\", locked");
        PrintCapabilities(ctx.Out(), caps);
    }
    CJson result = ctx.Result();
    result.Add("scanner", RecordJson(session.Record()));
    result.Add("session", CJson::Number(session.Session()));
    result.Add("capabilities", CapabilitiesJson(caps));
    return ctx.Succeed(result);
}

namespace {

/// \brief What a scan command asks for, read from its arguments.
struct SCAN_REQUEST {
    std::wstring path;
    const OUTPUT_FORMAT* pFormat = nullptr;
    DWORD dwDpi = 100;
    const SCAN_MODE* pMode = &kModes[0];
    BYTE byDepth = 0;  // 0: the mode's own
    std::wstring source;
    // Left, top, width, height in millimetres; a negative value was not given.
    double adArea[4] = {-1, -1, -1, -1};
    std::vector<std::wstring> settings;  // --set NAME=VALUE, in order
    bool bBatch = false;
    unsigned long ulBatchCount = 0;  // 0: until the feeder is empty
    bool bQuiet = false;
    WRITE_OPTIONS writeOptions;
    FILTER_OPTIONS filters;
    bool bFiltered = false;  // any filter asked for
};

const wchar_t* const kAreaOptions[4][2] = {{L"-l", L"--left"}, {L"-t", L"--top"}, {L"-x", L"--width"},
                                          {L"-y", L"--height"}};

bool ParseNumber(const std::wstring& text, unsigned long ulMax, unsigned long* pul)
{
    wchar_t* pEnd = nullptr;
    const unsigned long ul = wcstoul(text.c_str(), &pEnd, 10);
    if (text.empty() || text[0] == L'-' || *pEnd != L'\0' || ul > ulMax) return false;
    *pul = ul;
    return true;
}

// The value of an option given in either of two spellings; false when neither.
bool EitherValue(const CArguments& args, const wchar_t* pszShort, const wchar_t* pszLong, std::wstring* pValue)
{
    if (args.Has(pszShort)) *pValue = args.Value(pszShort);
    else if (args.Has(pszLong)) *pValue = args.Value(pszLong);
    else return false;
    return true;
}

/// --compression and --jpeg-quality, checked against the output's format
/// and the mode.
int ParseWriteOptions(CCommandContext& ctx, SCAN_REQUEST* pRequest)
{
    const CArguments& args = ctx.Args();
    WRITE_OPTIONS& options = pRequest->writeOptions;
    if (args.Has(L"--compression")) {
        const std::wstring word = args.Value(L"--compression");
        if (word == L"auto") options.compression = COMPRESSION_AUTO;
        else if (word == L"jpeg") options.compression = COMPRESSION_JPEG;
        else if (word == L"lossless") options.compression = COMPRESSION_LOSSLESS;
        else return ctx.UsageError("--compression takes auto, jpeg or lossless");
    }
    if (args.Has(L"--jpeg-quality")) {
        unsigned long ul = 0;
        if (!ParseNumber(args.Value(L"--jpeg-quality"), 100, &ul) || ul == 0)
            return ctx.UsageError("--jpeg-quality takes a number from 1 (smallest) to 100 (best)");
        options.nJpegQuality = static_cast<int>(ul);
    }
    const OUTPUT_FORMAT& format = *pRequest->pFormat;
    const bool bBlackWhite = pRequest->pMode->format == PAGE_BLACK_WHITE;
    if (format.kind == OUTPUT_JPEG && (bBlackWhite || options.compression == COMPRESSION_LOSSLESS))
        return ctx.UsageError(bBlackWhite ? "JPEG holds colour and grey pages; bw goes into .pdf, .tif or .png"
                                          : "JPEG is not lossless; --compression lossless goes into .pdf, .tif or .png");
    if (options.compression == COMPRESSION_JPEG && format.kind != OUTPUT_PDF && format.kind != OUTPUT_JPEG)
        return ctx.UsageError(std::string("--compression jpeg: ") + format.pszName +
                              " files are written lossless here; JPEG goes into .pdf or .jpg");
    return KVSCAN_EXIT_SUCCESS;
}

/// The page filters: --skip-blank[=PERCENT], --keep-blank DIR, --rotate,
/// --duplex-back, --interleave, --deskew.
int ParseFilterOptions(CCommandContext& ctx, SCAN_REQUEST* pRequest)
{
    const CArguments& args = ctx.Args();
    FILTER_OPTIONS& filters = pRequest->filters;
    filters.bSkipBlank = args.Has(L"--skip-blank");
    if (filters.bSkipBlank && !args.Value(L"--skip-blank").empty()) {
        const std::wstring text = args.Value(L"--skip-blank");
        wchar_t* pEnd = nullptr;
        const double d = wcstod(text.c_str(), &pEnd);
        if (*pEnd != L'\0' || !(d > 0) || d > 100)
            return ctx.UsageError("--skip-blank=PERCENT takes the dark coverage below which a page is blank, more "
                                  "than 0 and up to 100 (0.1 unless given)");
        filters.dBlankPercent = d;
    }
    if (args.Has(L"--keep-blank")) {
        if (!filters.bSkipBlank) return ctx.UsageError("--keep-blank DIR keeps the pages --skip-blank leaves out");
        filters.keepBlank = args.Value(L"--keep-blank");
        const DWORD dwAttributes = ::GetFileAttributesW(filters.keepBlank.c_str());
        if (filters.keepBlank.empty() || dwAttributes == INVALID_FILE_ATTRIBUTES ||
            !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
            return ctx.UsageError("--keep-blank \"" + Utf8(filters.keepBlank) + "\": not a folder");
    }
    if (args.Has(L"--rotate")) {
        const std::wstring word = args.Value(L"--rotate");
        if (word != L"90" && word != L"180" && word != L"270")
            return ctx.UsageError("--rotate takes 90, 180 or 270 (degrees clockwise)");
        filters.nRotate = std::stoi(word);
    }
    if (args.Has(L"--duplex-back")) {
        if (args.Value(L"--duplex-back") != L"180")
            return ctx.UsageError("--duplex-back takes 180 (the back sides are turned upside down)");
        filters.bBackTurned = true;
    }
    filters.bInterleave = args.Has(L"--interleave");
    filters.bDeskew = args.Has(L"--deskew");
    if ((filters.bBackTurned || filters.bInterleave) && !pRequest->bBatch)
        return ctx.UsageError(std::string(filters.bInterleave ? "--interleave" : "--duplex-back") +
                              " works on a batch: add --batch");
    pRequest->bFiltered =
        filters.bSkipBlank || filters.nRotate || filters.bBackTurned || filters.bInterleave || filters.bDeskew;
    return KVSCAN_EXIT_SUCCESS;
}

int ParseScanRequest(CCommandContext& ctx, SCAN_REQUEST* pRequest)
{
    const CArguments& args = ctx.Args();
    if (!EitherValue(args, L"-o", L"--output-file", &pRequest->path) || pRequest->path.empty())
        return ctx.UsageError("scan needs an output file: -o FILE (.pdf, .tif, .png, .jpg, .bmp, .pnm, or - for PNM "
                              "on standard output)");
    pRequest->pFormat = OutputFormatOfPath(pRequest->path);
    if (pRequest->pFormat == nullptr)
        return ctx.UsageError("\"" + Utf8(pRequest->path) + "\": the file name's extension chooses the format, one of " +
                              OutputFormatList());
    if (pRequest->path == L"-" && ctx.Out().IsJson())
        return ctx.UsageError("-o - writes the pages on standard output, where --json would write its document");
    if (args.Has(L"--dpi")) {
        // 0 and other numbers the scanner cannot take are answered with its range once it is open.
        unsigned long ul = 0;
        if (!ParseNumber(args.Value(L"--dpi"), 65535, &ul))
            return ctx.UsageError("--dpi takes a resolution in dots per inch, a whole number");
        pRequest->dwDpi = ul;
    }
    if (args.Has(L"--mode")) {
        pRequest->pMode = nullptr;
        for (const SCAN_MODE& m : kModes)
            if (args.Value(L"--mode") == m.pszName) pRequest->pMode = &m;
        if (pRequest->pMode == nullptr) return ctx.UsageError("--mode takes colour, grey or bw");
    }
    if (args.Has(L"--depth")) {
        const std::wstring depth = args.Value(L"--depth");
        if (depth != L"1" && depth != L"8" && depth != L"16") return ctx.UsageError("--depth takes 1, 8 or 16");
        pRequest->byDepth = static_cast<BYTE>(std::stoi(depth));
        const bool bBlackWhite = pRequest->pMode->format == PAGE_BLACK_WHITE;
        if ((pRequest->byDepth == 1) != bBlackWhite)
            return ctx.UsageError(bBlackWhite ? "--depth: black and white is 1 bit deep"
                                              : "--depth: colour and grey are 8 or 16 bits deep (bw is 1)");
        if (pRequest->byDepth == 16 && !pRequest->pFormat->bDeep)
            return ctx.UsageError(std::string(pRequest->pFormat->pszName) +
                                  " files take 8-bit samples here; 16 bits go into .pdf, .png or .pnm");
    }
    for (int i = 0; i < 4; ++i) {
        std::wstring text;
        if (!EitherValue(args, kAreaOptions[i][0], kAreaOptions[i][1], &text)) continue;
        wchar_t* pEnd = nullptr;
        const double d = wcstod(text.c_str(), &pEnd);
        if (text.empty() || *pEnd != L'\0' || !(d >= 0) || d > 100000)
            return ctx.UsageError(Utf8(kAreaOptions[i][1]) + " takes millimetres, a number from 0");
        pRequest->adArea[i] = d;
    }
    pRequest->source = args.Value(L"--source");
    pRequest->settings = args.Values(L"--set");
    for (const std::wstring& setting : pRequest->settings)
        if (setting.empty() || setting[0] == L'=')
            return ctx.UsageError("--set takes NAME=VALUE (NAME alone presses a button)");
    pRequest->bBatch = args.Has(L"--batch") || args.Has(L"--batch-count");
    if (args.Has(L"--batch-count") && (!ParseNumber(args.Value(L"--batch-count"), 100000, &pRequest->ulBatchCount) ||
                                       pRequest->ulBatchCount == 0))
        return ctx.UsageError("--batch-count takes a number of pages from 1");
    if (pRequest->path.find(L'%') != std::wstring::npos && !HasPageNumber(pRequest->path))
        return ctx.UsageError("\"" + Utf8(pRequest->path) + "\": a file name numbers its pages with one %d");
    if (pRequest->bBatch && !pRequest->pFormat->bManyPages && !HasPageNumber(pRequest->path))
        return ctx.UsageError("a batch goes into one .pdf, .tif or .tiff file, or one file per page with %d in its "
                              "name (page%d.png)");
    pRequest->bQuiet = args.Has(L"--quiet");
    if (const int rc = ParseWriteOptions(ctx, pRequest)) return rc;
    if (const int rc = ParseFilterOptions(ctx, pRequest)) return rc;
    return KVSCAN_EXIT_SUCCESS;
}

DWORD Thousandths(double dMillimetres) { return static_cast<DWORD>(dMillimetres * 1000.0 / 25.4 + 0.5); }
double Millimetres(DWORD dwThousandths) { return dwThousandths * 25.4 / 1000.0; }

std::string MillimetreText(double d)
{
    char sz[32];
    snprintf(sz, sizeof(sz), "%.1f", d);
    return sz;
}

// The bit depths the scanner lists for a mode.
bool DepthOffered(const SCANNER_CAPABILITIES& caps, const SCAN_MODE& mode, BYTE byDepth)
{
    const BYTE(&byBits)[8] = mode.format == PAGE_COLOR ? caps.byColorBitsPerChannel : caps.byGreyBitsPerChannel;
    for (const BYTE b : byBits)
        if (b == byDepth) return true;
    return false;
}

/// The scanner's parameters for the request, checked against its
/// capabilities: resolution, area, depth and source.
int ChooseParameters(CCommandContext& ctx, const SCAN_REQUEST& request, const SCANNER_CAPABILITIES& caps,
                     SCANNER_PARAMETERS* pParams)
{
    const SCAN_MODE& mode = *request.pMode;
    const DWORD dwMaxDpi = std::min(caps.wMaximumXResolution, caps.wMaximumYResolution);
    if (request.dwDpi < caps.wMinimumResolution || request.dwDpi > dwMaxDpi) {
        CJson range = CJson::Object();
        range.Add("minimumResolution", CJson::Number(caps.wMinimumResolution));
        range.Add("maximumResolution", CJson::Number(dwMaxDpi));
        return ctx.UsageError("--dpi " + std::to_string(request.dwDpi) + " is outside the scanner's range, " +
                                  std::to_string(caps.wMinimumResolution) + " to " + std::to_string(dwMaxDpi) + " dpi",
                              std::move(range));
    }
    // The area: from the corner of the platen, the rest of it unless told.
    const DWORD adwMax[2] = {caps.dwMaximumWidth, caps.dwMaximumHeight};
    DWORD adwArea[4] = {0, 0, 0, 0};
    for (int i = 0; i < 2; ++i) {
        const DWORD dwStart = request.adArea[i] < 0 ? 0 : Thousandths(request.adArea[i]);
        const DWORD dwSize = request.adArea[i + 2] < 0 ? (dwStart < adwMax[i] ? adwMax[i] - dwStart : 0)
                                                       : Thousandths(request.adArea[i + 2]);
        if (dwStart >= adwMax[i] || dwSize == 0 || dwSize > adwMax[i] - dwStart) {
            CJson details = CJson::Object();
            details.Add("maximumWidthMm", CJson::Number(static_cast<int64_t>(Millimetres(caps.dwMaximumWidth))));
            details.Add("maximumHeightMm", CJson::Number(static_cast<int64_t>(Millimetres(caps.dwMaximumHeight))));
            return ctx.UsageError(std::string(i == 0 ? "-l and -x" : "-t and -y") +
                                      " must lie within the scanner's " + (i == 0 ? "width" : "height") + ", 0 to " +
                                      MillimetreText(Millimetres(adwMax[i])) + " mm, and be more than nothing",
                                  std::move(details));
        }
        adwArea[i] = dwStart;
        adwArea[i + 2] = dwSize;
    }
    const BYTE byDepth = request.byDepth ? request.byDepth : mode.byBitsPerChannel;
    if (request.byDepth && !DepthOffered(caps, mode, byDepth))
        return ctx.UsageError("--depth " + std::to_string(byDepth) + ": the scanner offers " +
                              BitList(mode.format == PAGE_COLOR ? caps.byColorBitsPerChannel
                                                                : caps.byGreyBitsPerChannel) +
                              " bits in " + mode.pszWord);
    pParams->dwLeft = adwArea[0];
    pParams->dwTop = adwArea[1];
    pParams->dwWidth = adwArea[2];
    pParams->dwLength = adwArea[3];
    pParams->dwScanMode = mode.dwMode;
    pParams->byBitsPerChannel = byDepth;
    pParams->wXResolution = pParams->wYResolution = static_cast<WORD>(request.dwDpi);
    pParams->dwPageWidth = caps.dwMaximumWidth;
    pParams->dwPageHeight = caps.dwMaximumHeight;
    return KVSCAN_EXIT_SUCCESS;
}

/// \brief Document sources by the words kvscan takes for them.
struct SOURCE_WORD {
    const wchar_t* pszWord;
    WORD wMethod;
    WORD wPathBit;
};
const SOURCE_WORD kSources[] = {
    {L"flatbed", KVSRC_FLATBED, KVSRC_PATH_FLATBED},
    {L"feeder", KVSRC_FEEDER, KVSRC_PATH_FEEDER},
    {L"adf", KVSRC_FEEDER, KVSRC_PATH_FEEDER},
    {L"duplex", KVSRC_DUPLEX, KVSRC_PATH_DUPLEX},
};

int ChooseSource(CCommandContext& ctx, const CDriverSession& session, const SCAN_REQUEST& request,
                 const SCANNER_CAPABILITIES& caps, SCANNER_PARAMETERS* pParams, bool* pbSourceOption)
{
    *pbSourceOption = false;
    if (request.source.empty()) return KVSCAN_EXIT_SUCCESS;
    std::wstring word = request.source;
    for (wchar_t& ch : word) ch = static_cast<wchar_t>(std::towlower(ch));
    for (const SOURCE_WORD& s : kSources) {
        if (word != s.pszWord) continue;
        if ((caps.wPaperPath & s.wPathBit) == 0) break;
        pParams->wScanMethod = s.wMethod;
        return KVSCAN_EXIT_SUCCESS;
    }
    // Any other name is one of the device's own sources, when it has the option.
    CComPtr<IScannerOptions> pOptions;
    DWORD dwIndex = 0;
    if (SUCCEEDED(session.Options(pOptions.put())) &&
        SUCCEEDED(pOptions->FindOption(session.Session(), L"source", &dwIndex))) {
        *pbSourceOption = true;
        return KVSCAN_EXIT_SUCCESS;
    }
    std::string offered;
    for (const SOURCE_WORD& s : kSources)
        if ((caps.wPaperPath & s.wPathBit) && std::wstring(s.pszWord) != L"adf")
            offered += (offered.empty() ? "" : ", ") + Utf8(s.pszWord);
    return ctx.UsageError("--source " + Utf8(request.source) + ": the scanner's sources are " +
                          (offered.empty() ? std::string("not reported by its driver") : offered));
}

/// Sets the device's own options the request names (--set, and a --source
/// that is none of kvscan's words but one of the device's "source" option);
/// a value refused is a usage error with what the option takes.
int ApplySettings(CCommandContext& ctx, const CDriverSession& session, const SCAN_REQUEST& request, bool bSourceOption)
{
    std::vector<std::wstring> settings = request.settings;
    if (bSourceOption) settings.insert(settings.begin(), L"source=" + request.source);
    if (settings.empty()) return KVSCAN_EXIT_SUCCESS;
    CComPtr<IScannerOptions> pOptions;
    HRESULT hr = session.Options(pOptions.put());
    if (FAILED(hr))
        return ctx.FailSaying("QueryInterface(IScannerOptions)", hr,
                              "the scanner's driver offers no options of its own, so --set" +
                                  std::string(bSourceOption ? " and --source " + Utf8(request.source) : "") +
                                  " cannot be applied; nothing was scanned (" + StatusCode(hr) + ")",
                              CJson::Object());
    for (const std::wstring& setting : settings) {
        std::string why;
        bool bUsage = false;
        hr = SetDeviceOption(pOptions.get(), session.Session(), setting, &why, &bUsage);
        if (SUCCEEDED(hr)) continue;
        CJson details = CJson::Object();
        details.Add("setting", CJson::String(Utf8(setting)));
        details.Add("status", StatusJson(hr));
        if (bUsage) return ctx.UsageError(why + "; nothing was scanned (" + StatusCode(hr) + ")", std::move(details));
        details.Add("scanner", RecordJson(session.Record()));
        return ctx.FailWithDetail("setting " + Utf8(setting), hr,
                                  "could not set " + Utf8(setting) + " on " + session.ScannerText() + ": " + why + " (" +
                                      StatusSentence(hr) + "); nothing was scanned",
                                  "IScannerOptions answered " + StatusCode(hr) + " setting " + Utf8(setting),
                                  std::move(details));
    }
    return KVSCAN_EXIT_SUCCESS;
}

/// \brief Reads the page the driver has started, whole lines at a time, into
/// a writer; lines of a page of unknown length are gathered first.
class CPageReader {
public:
    CPageReader(IScanner* pScanner, DWORD hSession) : m_pScanner(pScanner), m_hSession(hSession) {}

    /// S_OK with the page written; E_ABORT on Ctrl+C; the driver's status
    /// (and *pdwError) when a read failed; E_UNEXPECTED when the page ended
    /// early.  *pcbRead: bytes read from the driver.
    /// bToTheEnd: the page is read until the driver says it has ended, as a
    /// batch needs before its next page starts.
    HRESULT Read(const PAGE_SHAPE& shape, bool bToTheEnd, CPageWriter* pWriter, CProgress* pProgress,
                 ULONGLONG* pcbRead, DWORD* pdwError)
    {
        *pcbRead = 0;
        m_bWriterFailed = false;
        const DWORD cbLine = shape.dwBytesPerLine;
        const bool bKnownLength = shape.dwHeight != 0;
        const ULONGLONG cbPage = ULONGLONG{cbLine} * shape.dwHeight;
        m_buffer.resize(std::max<size_t>(cbLine, kReadChunk / cbLine * cbLine));
        std::vector<BYTE> gathered;
        if (bKnownLength) KV_RETURN_IF_FAILED(Written(pWriter->BeginPage(shape)));
        size_t cbPending = 0;
        for (;;) {
            if (bKnownLength && *pcbRead >= cbPage) break;
            if (Interrupt::Requested()) return E_ABORT;
            size_t cbAsk = m_buffer.size() - cbPending;
            if (bKnownLength) cbAsk = static_cast<size_t>(std::min<ULONGLONG>(cbAsk, cbPage - *pcbRead));
            DWORD cbGot = 0;
            const HRESULT hr = m_pScanner->ReadScanEx(m_hSession, m_buffer.data() + cbPending,
                                                      static_cast<DWORD>(cbAsk), &cbGot, pdwError);
            if (FAILED(hr)) return hr;
            if (cbGot == 0 || cbGot > cbAsk) break;  // the page ended
            *pcbRead += cbGot;
            cbPending += cbGot;
            const DWORD cLines = static_cast<DWORD>(cbPending / cbLine);
            const size_t cbLines = size_t{cLines} * cbLine;
            if (bKnownLength) KV_RETURN_IF_FAILED(Written(pWriter->WriteLines(m_buffer.data(), cLines)));
            else gathered.insert(gathered.end(), m_buffer.begin(), m_buffer.begin() + static_cast<ptrdiff_t>(cbLines));
            memmove(m_buffer.data(), m_buffer.data() + cbLines, cbPending - cbLines);
            cbPending -= cbLines;
            if (pProgress) pProgress->Update(*pcbRead);
        }
        if (bKnownLength && *pcbRead != cbPage) return E_UNEXPECTED;
        if (bKnownLength && bToTheEnd) {
            // The driver says the page has ended (S_FALSE, nothing read)
            // before the next one of a batch may start.
            BYTE byMore = 0;
            DWORD cbMore = 0;
            const HRESULT hr = m_pScanner->ReadScanEx(m_hSession, &byMore, 1, &cbMore, pdwError);
            if (FAILED(hr)) return hr;
            if (cbMore != 0) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
        }
        if (!bKnownLength) {
            PAGE_SHAPE whole = shape;
            whole.dwHeight = static_cast<DWORD>(gathered.size() / cbLine);
            if (whole.dwHeight == 0) return E_UNEXPECTED;
            KV_RETURN_IF_FAILED(Written(pWriter->BeginPage(whole)));
            KV_RETURN_IF_FAILED(Written(pWriter->WriteLines(gathered.data(), whole.dwHeight)));
        }
        return Written(pWriter->EndPage());
    }

    /// Whether the last Read failed in the writer (the file), not the driver.
    bool WriterFailed() const { return m_bWriterFailed; }

private:
    HRESULT Written(HRESULT hr)
    {
        if (FAILED(hr)) m_bWriterFailed = true;
        return hr;
    }

    IScanner* m_pScanner;
    DWORD m_hSession;
    std::vector<BYTE> m_buffer;
    bool m_bWriterFailed = false;
};

/// \brief The page as the driver answers it: a device option set through
/// --set may have made its mode, depth or resolution other than what
/// kvscan's record asked for, and the file must say what was scanned.
struct PAGE_KIND {
    const SCAN_MODE* pMode;
    BYTE byBits;
    DWORD dwDpiX;
    DWORD dwDpiY;
};

/// The page's kind from the driver's answer: bits per sample and resolution
/// from its reserved words where it fills them, the mode from the bits and
/// the line's length (a colour line holds three samples a pixel); the
/// request's own values where the driver says nothing.
PAGE_KIND PageKindOf(const SCAN_REQUEST& request, const SCANNER_PARAMETERS& params, const BUFFER_INFO& buffer)
{
    PAGE_KIND kind{request.pMode, params.byBitsPerChannel, request.dwDpi, request.dwDpi};
    const DWORD dwBits = buffer.dwReserved[KVBUF_BITS_PER_SAMPLE];
    if (dwBits == 1 || dwBits == 8 || dwBits == 16) {
        kind.byBits = static_cast<BYTE>(dwBits);
        const ULONGLONG cbColourLine = ULONGLONG{buffer.dwPixelWidth} * 3 * (dwBits / 8);
        const PAGE_FORMAT format = dwBits == 1                                         ? PAGE_BLACK_WHITE
                                   : buffer.dwPixelWidth && buffer.dwBytesPerLine >= cbColourLine ? PAGE_COLOR
                                                                                      : PAGE_GREY;
        if (format != request.pMode->format)
            kind.pMode = &*std::find_if(std::begin(kModes), std::end(kModes),
                                        [&](const SCAN_MODE& m) { return m.format == format; });
    }
    if (buffer.dwReserved[KVBUF_X_RESOLUTION] != 0) kind.dwDpiX = buffer.dwReserved[KVBUF_X_RESOLUTION];
    if (buffer.dwReserved[KVBUF_Y_RESOLUTION] != 0) kind.dwDpiY = buffer.dwReserved[KVBUF_Y_RESOLUTION];
    return kind;
}

/// Refuses a page its lines cannot hold, of an absurd size, or deeper than
/// the file takes, before anything is read; the driver's numbers decide what
/// is allocated and how the lines are walked.
int CheckPageShape(CCommandContext& ctx, const CDriverSession& session, const SCAN_REQUEST& request,
                   const BUFFER_INFO& buffer, const PAGE_KIND& kind)
{
    const SCAN_MODE& mode = *kind.pMode;
    const BYTE byBits = kind.byBits;
    if (byBits == 16 && !request.pFormat->bDeep) {
        CJson details = CJson::Object();
        details.Add("scanner", RecordJson(session.Record()));
        details.Add("depth", CJson::Number(byBits));
        return ctx.UsageError("the scanner's page is 16 bits deep (as its options are set), and " +
                                  std::string(request.pFormat->pszName) +
                                  " files take 8-bit samples here: write .pdf, .png or .pnm, or set the depth to 8; "
                                  "nothing was scanned",
                              std::move(details));
    }
    const PAGE_SHAPE shape{mode.format, byBits, buffer.dwPixelWidth, buffer.dwPixelHeight, buffer.dwBytesPerLine, 0, 0};
    const ULONGLONG ullPage = ULONGLONG{buffer.dwBytesPerLine} * buffer.dwPixelHeight;
    const ULONGLONG cbLineMin = PackedBytesPerLine(shape);
    if (buffer.dwPixelWidth != 0 && buffer.dwBytesPerLine >= cbLineMin && ullPage <= kMaxPageBytes)
        return KVSCAN_EXIT_SUCCESS;
    CJson details = CJson::Object();
    details.Add("scanner", RecordJson(session.Record()));
    details.Add("pixelWidth", CJson::Number(buffer.dwPixelWidth));
    details.Add("pixelHeight", CJson::Number(buffer.dwPixelHeight));
    details.Add("bytesPerLine", CJson::Number(buffer.dwBytesPerLine));
    const std::string page = std::to_string(buffer.dwPixelWidth) + " x " + std::to_string(buffer.dwPixelHeight) +
                             " pixels with " + std::to_string(buffer.dwBytesPerLine) + " bytes per line";
    const std::string why =
        buffer.dwPixelWidth == 0 ? "the page is empty"
        : buffer.dwBytesPerLine < cbLineMin
            ? "a line of " + std::string(mode.pszWord) + " needs at least " + std::to_string(cbLineMin) + " bytes"
            : "the page would take " + std::to_string(ullPage) + " bytes, more than the " +
                  std::to_string(kMaxPageBytes) + " kvscan reads";
    return ctx.FailSaying("GetBufferInfo", E_UNEXPECTED,
                          "the driver's buffer does not fit the page (" + page + "): " + why +
                              "; nothing was scanned (" + StatusCode(E_UNEXPECTED) + ")",
                          std::move(details));
}

std::string PagesText(int cPages) { return std::to_string(cPages) + (cPages == 1 ? " page" : " pages"); }

}  // namespace

namespace {

// The folder a file is written in, as CreateFile takes it.
std::wstring FolderOf(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return path.size() >= 2 && path[1] == L':' ? path.substr(0, 2) : L".";
    if (slash == 0 || (slash == 2 && path[1] == L':')) return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

/// The output is checked before the scanner is asked for anything: its
/// folder exists, a file of kvscan's own can be made in it and taken away
/// again, and the first file the scan writes can be opened for writing (made
/// and taken away when it does not exist yet), so that neither a folder nor
/// a name the system refuses is found out only once the page has come.
int CheckOutput(CCommandContext& ctx, const SCAN_REQUEST& request)
{
    if (request.path == L"-") return KVSCAN_EXIT_SUCCESS;
    const std::wstring first = PagePath(request.path, 1);
    const std::wstring folder = FolderOf(first);
    const auto refuse = [&](HRESULT hr, const std::wstring& file, const std::string& why) {
        CJson details = CJson::Object();
        details.Add("file", CJson::String(Utf8(file)));
        return ctx.FailWithDetail("checking the output folder", hr,
                                  "\"" + Utf8(request.path) + "\" cannot be written: " + why + "; nothing was scanned",
                                  "checking " + Utf8(file) + " answered " + StatusCode(hr), std::move(details));
    };
    const DWORD dwFolder = ::GetFileAttributesW(folder.c_str());
    if (dwFolder == INVALID_FILE_ATTRIBUTES) {
        const HRESULT hr = HResultFromLastError();
        const bool bMissing =
            hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        return refuse(hr, folder, bMissing ? "its folder does not exist (" + StatusCode(hr) + ")" : StatusSentence(hr));
    }
    if (!(dwFolder & FILE_ATTRIBUTE_DIRECTORY))
        return refuse(HRESULT_FROM_WIN32(ERROR_DIRECTORY), folder,
                      "its folder is not a folder (" + StatusCode(HRESULT_FROM_WIN32(ERROR_DIRECTORY)) + ")");
    const bool bEndsInSeparator = folder.back() == L'\\' || folder.back() == L'/' || folder.back() == L':';
    const std::wstring probe = folder + (bEndsInSeparator ? L"" : L"\\") + L"kvscan-check-" +
                               std::to_wstring(::GetCurrentProcessId()) + L".tmp";
    unique_hfile hProbe(::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!hProbe) {
        const HRESULT hr = HResultFromLastError();
        return refuse(hr, probe, "its folder takes no new file (" + Utf8(probe) + " could not be made: " +
                                     StatusSentence(hr) + ")");
    }
    hProbe.reset();
    const DWORD dwFirst = ::GetFileAttributesW(first.c_str());
    const bool bExists = dwFirst != INVALID_FILE_ATTRIBUTES;
    if (bExists && (dwFirst & FILE_ATTRIBUTE_DIRECTORY))
        return refuse(E_ACCESSDENIED, first, Utf8(first) + " is a folder (" + StatusCode(E_ACCESSDENIED) + ")");
    // An existing file is opened as it is, not emptied; a new one is taken
    // away again at once.
    unique_hfile hFirst(::CreateFileW(first.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      bExists ? OPEN_EXISTING : CREATE_NEW, bExists ? 0 : FILE_FLAG_DELETE_ON_CLOSE,
                                      nullptr));
    if (!hFirst) {
        const HRESULT hr = HResultFromLastError();
        return refuse(hr, first, Utf8(first) + (bExists ? " cannot be opened for writing: " : " cannot be made: ") +
                                     StatusSentence(hr));
    }
    return KVSCAN_EXIT_SUCCESS;
}

/// Gives the driver the request: the record's parameters, then the
/// device's own options; *pEstimate, the page the driver expects, checked.
int PrepareScan(CCommandContext& ctx, const CDriverSession& session, const SCAN_REQUEST& request,
                SCANNER_PARAMETERS* pParams, BUFFER_INFO* pEstimate)
{
    IScanner* pScanner = session.Scanner();
    const DWORD hSession = session.Session();
    const SCAN_MODE& mode = *request.pMode;
    DWORD dwError = 0;
    SCANNER_CAPABILITIES caps{};
    HRESULT hr = pScanner->GetScannerCapabilities(hSession, &caps, &dwError);
    if (FAILED(hr)) return session.DriverFail("GetScannerCapabilities", hr, dwError);
    if ((caps.dwScanModesSupported & mode.dwMode) == 0)
        return session.DriverFail(std::string("choosing ") + mode.pszWord + " mode", E_INVALIDARG, 0,
                                  std::string("could not scan in ") + mode.pszWord + " (the scanner offers " +
                                      ModeList(caps.dwScanModesSupported) + ") on",
                                  "");
    if (const int rc = ChooseParameters(ctx, request, caps, pParams)) return rc;
    bool bSourceOption = false;
    if (const int rc = ChooseSource(ctx, session, request, caps, pParams, &bSourceOption)) return rc;
    hr = pScanner->SetScannerParameters(hSession, pParams, &dwError);
    if (FAILED(hr)) return session.DriverFail("SetScannerParameters", hr, dwError);
    // The device's own settings come after the record's, so that what --set
    // names is what the scan has.
    if (const int rc = ApplySettings(ctx, session, request, bSourceOption)) return rc;
    // The driver's estimate of the page: a page it cannot deliver is refused
    // before anything is scanned.
    hr = pScanner->GetBufferInfo(hSession, pParams, pEstimate, &dwError);
    if (FAILED(hr)) return session.DriverFail("GetBufferInfo", hr, dwError);
    return CheckPageShape(ctx, session, request, *pEstimate, PageKindOf(request, *pParams, *pEstimate));
}

/// \brief How the pages of a scan went.
struct SCAN_OUTCOME {
    HRESULT hrStopped = S_OK;  // why the scan stopped before its last page; S_OK when it did not
    std::string stoppedAt;     // the step that failed
    DWORD dwStoppedError = 0;  // the driver's error code of that step
    std::string errorInfo;     // the description of the driver's error info, taken at the failure
    bool bWriterFailed = false;  // the file could not be written, not the driver read
    ULONGLONG cbRead = 0;      // every page's bytes
    BUFFER_INFO lastPage{};
};

/// The pages a batch without --batch-count ends at.
unsigned long FeederCapacity()
{
    wchar_t szValue[16] = {};
    const DWORD cch = ::GetEnvironmentVariableW(L"KVSCAN_FEEDER_CAPACITY", szValue, ARRAYSIZE(szValue));
    unsigned long ul = 0;
    if (cch != 0 && cch < ARRAYSIZE(szValue) && ParseNumber(szValue, 100000, &ul) && ul != 0) return ul;
    return kFeederCapacity;
}

/// Scans the pages the request asks for into the writer, one after another,
/// until the last, an empty feeder in a batch, a failure or Ctrl+C.
int ScanPages(CCommandContext& ctx, const CDriverSession& session, const SCAN_REQUEST& request,
              SCANNER_PARAMETERS* pParams, const BUFFER_INFO& estimate, CPageWriter* pWriter, SCAN_OUTCOME* pOutcome)
{
    IScanner* pScanner = session.Scanner();
    const DWORD hSession = session.Session();
    CPageReader reader(pScanner, hSession);
    DWORD dwError = 0;
    const unsigned long ulLast = request.bBatch ? request.ulBatchCount : 1;
    const unsigned long ulCapacity = ulLast == 0 ? FeederCapacity() : 0;
    pOutcome->lastPage = estimate;
    for (int nPage = 1; ulLast == 0 || static_cast<unsigned long>(nPage) <= ulLast; ++nPage) {
        if (Interrupt::Requested()) {
            pOutcome->hrStopped = E_ABORT;
            break;
        }
        if (ulCapacity != 0 && static_cast<unsigned long>(nPage) > ulCapacity) {
            pOutcome->hrStopped = kFeederFull;
            pOutcome->stoppedAt = "StartScan";
            break;
        }
        HRESULT hr = pScanner->StartScan(hSession, &dwError);
        // An empty feeder ends a batch: every page has been scanned.
        if (hr == KVDRV_E_NO_DOCUMENTS && request.bBatch && nPage > 1) break;
        if (FAILED(hr)) {
            *pOutcome = {hr, "StartScan", dwError, TakeErrorDescription(), false, pOutcome->cbRead, pOutcome->lastPage};
            break;
        }
        // Asked once the scan has started, the driver answers the page as it
        // is, which may differ from its estimate before.  A driver that cannot
        // answer while it scans is taken at the estimate it gave.
        BUFFER_INFO started{};
        const bool bStartedAnswered = SUCCEEDED(pScanner->GetBufferInfo(hSession, pParams, &started, &dwError));
        const BUFFER_INFO& buffer = bStartedAnswered ? started : estimate;
        if (!bStartedAnswered) TakeErrorDescription();  // not this answer's to show later
        const PAGE_KIND kind = PageKindOf(request, *pParams, buffer);
        if (const int rc = CheckPageShape(ctx, session, request, buffer, kind)) {
            pScanner->StopScan(hSession, &dwError);
            return rc;
        }
        pOutcome->lastPage = buffer;
        const PAGE_SHAPE shape{kind.pMode->format,    kind.byBits,  buffer.dwPixelWidth, buffer.dwPixelHeight,
                               buffer.dwBytesPerLine, kind.dwDpiX, kind.dwDpiY};
        ULONGLONG cbRead = 0;
        {
            const std::string label = request.bBatch ? "page " + std::to_string(nPage) +
                                                           (ulLast ? " of " + std::to_string(ulLast) : "") + " "
                                                     : "";
            CProgress progress(request.bQuiet, ULONGLONG{buffer.dwBytesPerLine} * buffer.dwPixelHeight, label);
            hr = reader.Read(shape, request.bBatch, pWriter, &progress, &cbRead, &dwError);
        }
        pOutcome->cbRead += cbRead;
        // A driver that could not answer while it scanned may have let go of
        // the parameters: the next page gets them again.
        if (SUCCEEDED(hr) && !bStartedAnswered) hr = pScanner->SetScannerParameters(hSession, pParams, &dwError);
        if (FAILED(hr)) {
            pWriter->DropPage();
            // A feeder the device finds empty only once the page has started
            // (nothing of it read) ends a batch as an empty one does at the start.
            if (hr == KVDRV_E_NO_DOCUMENTS && request.bBatch && nPage > 1 && cbRead == 0) break;
            pOutcome->hrStopped = hr;
            pOutcome->stoppedAt =
                hr == E_UNEXPECTED ? "ReadScanEx (the page ended after " + std::to_string(cbRead) + " bytes)"
                : hr == HRESULT_FROM_WIN32(ERROR_MORE_DATA)
                    ? "ReadScanEx (the page went on beyond its " + std::to_string(cbRead) + " bytes)"
                    : "ReadScanEx";
            pOutcome->dwStoppedError = hr == E_UNEXPECTED ? 0 : dwError;
            pOutcome->bWriterFailed = reader.WriterFailed();
            pOutcome->errorInfo = pOutcome->bWriterFailed ? std::string() : TakeErrorDescription();
            if (pOutcome->bWriterFailed) pOutcome->stoppedAt = "writing " + Utf8(PagePath(request.path, nPage));
            break;
        }
    }
    return KVSCAN_EXIT_SUCCESS;
}

/// The files a numbered batch wrote, "page1.png to page4.png", or FILE.
std::string FilesText(const std::wstring& path, int cPages)
{
    if (!HasPageNumber(path)) return Utf8(path);
    const std::string first = Utf8(PagePath(path, 1));
    return cPages > 1 ? first + " to " + Utf8(PagePath(path, cPages)) : first;
}

/// A scan that stopped before its last page: a single page is not kept, a
/// batch keeps the pages it ended; either way the exit code is not 0.
int ReportStoppedScan(CCommandContext& ctx, const CDriverSession& session, const SCAN_REQUEST& request,
                      const SCAN_OUTCOME& outcome, HRESULT hrStop, int cPages)
{
    const bool bAborted = outcome.hrStopped == E_ABORT;
    const std::string file = Utf8(PagePath(request.path, cPages + 1));
    if (cPages == 0 || !request.bBatch) {
        if (outcome.bWriterFailed) {
            CJson details = CJson::Object();
            details.Add("scanner", RecordJson(session.Record()));
            details.Add("file", CJson::String(file));
            return ctx.FailWithDetail(outcome.stoppedAt, outcome.hrStopped,
                                      "could not write the page to " + file + ": " + StatusSentence(outcome.hrStopped) +
                                          "; the scan was stopped and no file was kept",
                                      outcome.stoppedAt + ": " + StatusCode(outcome.hrStopped), std::move(details));
        }
        if (!bAborted)
            return session.DriverFail(outcome.stoppedAt, outcome.hrStopped, outcome.dwStoppedError,
                                      TriedWith(outcome.stoppedAt), outcome.errorInfo);
        CJson details = CJson::Object();
        details.Add("scanner", RecordJson(session.Record()));
        details.Add("bytesRead", CJson::Number(static_cast<int64_t>(outcome.cbRead)));
        details.Add("stopScanStatus", StatusJson(hrStop));
        return ctx.FailSaying("reading the page", E_ABORT,
                              "stopped by Ctrl+C after " + std::to_string(outcome.cbRead) +
                                  " bytes; the scan was stopped and no file was written (" + StatusCode(E_ABORT) + ")",
                              std::move(details));
    }
    CJson details = CJson::Object();
    details.Add("scanner", RecordJson(session.Record()));
    details.Add("pages", CJson::Number(cPages));
    details.Add("file", CJson::String(Utf8(request.path)));
    details.Add("firstFile", CJson::String(Utf8(PagePath(request.path, 1))));
    details.Add("lastFile", CJson::String(Utf8(PagePath(request.path, cPages))));
    details.Add("driverErrorCode", CJson::Number(outcome.dwStoppedError));
    details.Add("errorInfo", outcome.errorInfo.empty() ? CJson::Null() : CJson::String(outcome.errorInfo));
    const bool bFull = outcome.hrStopped == kFeederFull;
    if (bFull) details.Add("feederCapacity", CJson::Number(cPages));
    const std::string why = bAborted                ? "stopped by Ctrl+C"
                            : bFull                 ? "a batch without --batch-count ends at the feeder's capacity, " +
                                                          PagesText(cPages) + "; --batch-count N scans up to N pages"
                            : outcome.bWriterFailed ? file + " could not be written: " + StatusSentence(outcome.hrStopped)
                                                    : StatusSentence(outcome.hrStopped) +
                                                          (outcome.errorInfo.empty() ? "" : "; " + outcome.errorInfo);
    const std::string during = bAborted ? "reading the page" : bFull ? "reaching the feeder's capacity" : outcome.stoppedAt;
    std::string detail = CallDetail(during, outcome.hrStopped);
    if (outcome.dwStoppedError != 0 && outcome.dwStoppedError != static_cast<DWORD>(outcome.hrStopped))
        detail += ", the driver's error code " + Hex(outcome.dwStoppedError);
    return ctx.FailWithDetail(during, outcome.hrStopped,
                              "the batch stopped at page " + std::to_string(cPages + 1) + " (" + why + "); the " +
                                  PagesText(cPages) + " scanned before it " + (cPages == 1 ? "is" : "are") + " in " +
                                  FilesText(request.path, cPages),
                              detail, std::move(details));
}

int ReportScan(CCommandContext& ctx, const CDriverSession& session, const SCAN_REQUEST& request,
               const SCANNER_PARAMETERS& params, const SCAN_OUTCOME& outcome, int cPages, int cBlank,
               ULONGLONG cbFile)
{
    const BUFFER_INFO& page = outcome.lastPage;
    const PAGE_KIND kind = PageKindOf(request, params, page);
    if (request.path == L"-") return KVSCAN_EXIT_SUCCESS;  // standard output holds the pages alone
    // A numbered batch names the files it wrote, not its pattern.
    const bool bNumbered = HasPageNumber(request.path);
    const std::string first = Utf8(PagePath(request.path, 1));
    const std::string last = Utf8(PagePath(request.path, std::max(cPages, 1)));
    if (!ctx.Out().IsJson()) {
        const std::string dpi = kind.dwDpiX == kind.dwDpiY
                                    ? std::to_string(kind.dwDpiX)
                                    : std::to_string(kind.dwDpiX) + " x " + std::to_string(kind.dwDpiY);
        ctx.Out().Line("Scanned " + RecordSummary(session.Record()));
        ctx.Out().Line("  " + PagesText(cPages) + ", " + std::to_string(page.dwPixelWidth) + " x " +
                       std::to_string(page.dwPixelHeight) + " pixels, " + dpi + " dpi, " + kind.pMode->pszWord +
                       (kind.byBits == 16 ? " 16-bit" : "") + ", " + std::to_string(outcome.cbRead) +
                       " bytes from the driver");
        ctx.Out().Line("  written to " + FilesText(request.path, cPages) + " (" + request.pFormat->pszName + ", " +
                       std::to_string(cbFile) + " bytes)");
        if (request.filters.bSkipBlank)
            ctx.Out().Line("  " + PagesText(cBlank) + " left out as blank" +
                           (cBlank && !request.filters.keepBlank.empty()
                                ? ", written to " + Utf8(request.filters.keepBlank)
                                : std::string()));
    }
    CJson result = ctx.Result();
    result.Add("scanner", RecordJson(session.Record()));
    result.Add("file", CJson::String(Utf8(request.path)));
    result.Add("firstFile", CJson::String(bNumbered ? first : Utf8(request.path)));
    result.Add("lastFile", CJson::String(bNumbered ? last : Utf8(request.path)));
    result.Add("format", CJson::String(request.pFormat->pszName));
    result.Add("pages", CJson::Number(cPages));
    result.Add("width", CJson::Number(page.dwPixelWidth));
    result.Add("height", CJson::Number(page.dwPixelHeight));
    result.Add("bytesPerLine", CJson::Number(page.dwBytesPerLine));
    result.Add("dpi", CJson::Number(kind.dwDpiX));
    result.Add("yDpi", CJson::Number(kind.dwDpiY));
    result.Add("mode", CJson::String(kind.pMode->pszJson));
    result.Add("depth", CJson::Number(kind.byBits));
    result.Add("bytesRead", CJson::Number(static_cast<int64_t>(outcome.cbRead)));
    result.Add("fileBytes", CJson::Number(static_cast<int64_t>(cbFile)));
    result.Add("blankPages", CJson::Number(cBlank));
    return ctx.Succeed(result);
}

}  // namespace

int RunScan(CCommandContext& ctx)
{
    DEVICE_CHOICE choice;
    std::string error;
    if (!ParseDeviceChoice(ctx.Args(), true, &choice, &error)) return ctx.UsageError(error);
    SCAN_REQUEST request;
    if (const int rc = ParseScanRequest(ctx, &request)) return rc;
    if (const int rc = CheckOutput(ctx, request)) return rc;

    CDriverSession session(ctx);
    if (const int rc = session.Start(choice)) return rc;
    // From here on Ctrl+C only asks the scan to stop: the session is closed
    // on the way out, and pages already ended are kept.
    const CInterruptWatch watch;
    SCANNER_PARAMETERS params{};
    BUFFER_INFO estimate{};
    if (const int rc = PrepareScan(ctx, session, request, &params, &estimate)) return rc;

    std::unique_ptr<CPageWriter> pWriter = CreatePageWriter(request.path, *request.pFormat, request.writeOptions);
    // The filters, when asked for, hold each page whole before the writer.
    CFilteredWriter* pFilters = nullptr;
    if (request.bFiltered) {
        std::unique_ptr<CFilteredWriter> pFiltered = CreateFilteredWriter(request.filters, std::move(pWriter));
        pFilters = pFiltered.get();
        pWriter = std::move(pFiltered);
    }
    SCAN_OUTCOME outcome;
    if (const int rc = ScanPages(ctx, session, request, &params, estimate, pWriter.get(), &outcome)) return rc;
    DWORD dwStopError = 0;
    const HRESULT hrStop = session.Scanner()->StopScan(session.Session(), &dwStopError);
    const int cPages = pWriter->Pages();
    ULONGLONG cbFile = 0;
    // A single page that did not end is not written: what was begun goes.
    if (FAILED(outcome.hrStopped) && (!request.bBatch || cPages == 0)) pWriter.reset();
    if (pWriter) {
        const HRESULT hr = pWriter->Finish(&cbFile);
        if (FAILED(hr)) {
            CJson details = CJson::Object();
            details.Add("scanner", RecordJson(session.Record()));
            details.Add("file", CJson::String(Utf8(request.path)));
            return ctx.FailWithDetail(std::string("writing ") + request.pFormat->pszName + " file", hr,
                                      "could not finish " + FilesText(request.path, cPages) + ": " + StatusSentence(hr),
                                      std::string("finishing the ") + request.pFormat->pszName + " file answered " +
                                          StatusCode(hr),
                                      std::move(details));
        }
    }
    const int cBlank = pFilters ? pFilters->BlankPages() : 0;
    if (FAILED(outcome.hrStopped)) return ReportStoppedScan(ctx, session, request, outcome, hrStop, cPages);
    if (FAILED(hrStop)) return session.DriverFail("StopScan", hrStop, dwStopError);
    return ReportScan(ctx, session, request, params, outcome, pWriter ? pWriter->Pages() : cPages, cBlank, cbFile);
}

namespace {

// One option as scan takes it, "--set name=values unit [current]", then
// its description on lines of its own, broken where the driver broke it.
void PrintOption(const COutput& out, const DEVICE_OPTION& option)
{
    const KVOPT_DESCRIPTOR& d = option.descriptor;
    if (d.dwType == KVOPT_TYPE_GROUP) {
        out.Line("  " + option.title + ":");
        return;
    }
    std::string line = "    --set " + option.name;
    if (d.dwType == KVOPT_TYPE_BUTTON) line += " (a button: set alone, it is pressed)";
    else line += "=" + OptionConstraintText(option, true);
    if (d.dwCapabilities & KVOPT_CAP_AUTOMATIC) line += " (or auto)";
    if (d.dwType != KVOPT_TYPE_BUTTON) line += " [" + OptionValueText(option) + "]";
    if (!(d.dwCapabilities & KVOPT_CAP_SETTABLE)) line += " [read-only]";
    if (d.dwCapabilities & KVOPT_CAP_ADVANCED) line += " [advanced]";
    out.Line(line);
    size_t at = 0;
    while (at < option.description.size()) {
        const size_t end = std::min(option.description.find('\n', at), option.description.size());
        std::string part = option.description.substr(at, end - at);
        if (!part.empty() && part.back() == '\r') part.pop_back();
        out.Line("        " + part);
        at = end + 1;
    }
}

}  // namespace

int RunOptions(CCommandContext& ctx)
{
    CDriverSession session(ctx);
    if (const int rc = StartNamedSession(ctx, &session)) return rc;
    CComPtr<IScannerOptions> pOptions;
    HRESULT hr = session.Options(pOptions.put());
    if (FAILED(hr))
        return ctx.FailSaying("QueryInterface(IScannerOptions)", hr,
                              "the scanner's driver offers no options of its own (" + StatusCode(hr) + ")",
                              CJson::Object());
    std::vector<DEVICE_OPTION> options;
    hr = ReadDeviceOptions(pOptions.get(), session.Session(), &options);
    if (FAILED(hr)) return session.DriverFail("reading the device's options", hr, 0, "could not read the options of");

    if (!ctx.Out().IsJson()) {
        ctx.Out().Line("Options of " + RecordSummary(session.Record()) + ":");
        for (const DEVICE_OPTION& option : options) PrintOption(ctx.Out(), option);
    }
    CJson list = CJson::Array();
    for (const DEVICE_OPTION& option : options) list.Push(OptionJson(option));
    CJson result = ctx.Result();
    result.Add("scanner", RecordJson(session.Record()));
    result.Add("options", std::move(list));
    return ctx.Succeed(result);
}
