// The commands that work a scanner through its driver object.

#include "kvscan/commands.h"

#include "base/text.h"
#include "idl/store_schema.h"
#include "kvscan/image_file.h"
#include "kvscan/progress.h"
#include "kvscan/status_text.h"
#include "kvscan/text.h"

#include <cstdio>
#include <cwchar>

namespace {

constexpr WORD kLockType = 0;
constexpr DWORD kLockTimeout = 5000;
constexpr DWORD kReadChunk = 64 * 1024;
constexpr ULONGLONG kMaxPageBytes = 512ull * 1024 * 1024;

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

std::string BitList(const BYTE (&byBits)[8])
{
    std::string text;
    for (const BYTE b : byBits) {
        if (b == 0) break;
        if (!text.empty()) text += ", ";
        text += std::to_string(b);
    }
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
        hr = m_pScanner->OpenScannerSession(m_record.wszDevName, m_record.wIOType, &m_hSession, &dwError);
        if (FAILED(hr)) return DriverFail("OpenScannerSession", hr, dwError);
        m_bOpen = true;
        hr = m_pScanner->LockScanner(m_hSession, kLockType, kLockTimeout, &dwError);
        if (FAILED(hr)) return DriverFail("LockScanner", hr, dwError);
        m_bLocked = true;
        return KVSCAN_EXIT_SUCCESS;
    }

    /// Reports a failed driver call with its driver error code.
    int DriverFail(const std::string& what, HRESULT hr, DWORD dwError) const
    {
        CJson details = CJson::Object();
        details.Add("scanner", RecordJson(m_record));
        details.Add("driverErrorCode", CJson::Number(dwError));
        if (!m_ctx.Out().IsJson() && dwError != 0 && dwError != static_cast<DWORD>(hr))
            m_ctx.Out().ErrorLine("kvscan " + std::string(m_ctx.Command()) + ": the driver's error code is " +
                                  Hex(dwError));
        return m_ctx.Fail(what, hr, std::move(details));
    }

    IScanner* Scanner() const { return m_pScanner.get(); }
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
    out.Line("  scan modes           " + Hex(caps.dwScanModesSupported));
    out.Line("  colour bits          " + BitList(caps.byColorBitsPerChannel));
    out.Line("  grey bits            " + BitList(caps.byGreyBitsPerChannel));
    out.Line("  gamma table          " + std::to_string(caps.wGammaTableSize) + " entries");
    out.Line("  lamp warm-up         " + std::to_string(caps.wLampWarmupTime) + " s");
}

}  // namespace

int RunOpen(CCommandContext& ctx)
{
    DEVICE_CHOICE choice;
    std::string error;
    if (!ParseDeviceChoice(ctx.Args(), true, &choice, &error)) return ctx.UsageError(error);
    CDriverSession session(ctx);
    if (const int rc = session.Start(choice)) return rc;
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

int RunScan(CCommandContext& ctx)
{
    DEVICE_CHOICE choice;
    std::string error;
    if (!ParseDeviceChoice(ctx.Args(), true, &choice, &error)) return ctx.UsageError(error);
    const std::wstring path = ctx.Args().Value(L"-o");
    if (path.empty()) return ctx.UsageError("scan needs an output file: -o FILE.png (or .tif, .tiff, .bmp)");
    const IMAGE_FORMAT* pFormat = ImageFormatOfPath(path);
    if (pFormat == nullptr)
        return ctx.UsageError("\"" + Utf8(path) + "\": the file name's extension chooses the format, one of " +
                              ImageFormatList());
    DWORD dwDpi = 100;
    if (ctx.Args().Has(L"--dpi")) {
        const std::wstring text = ctx.Args().Value(L"--dpi");
        wchar_t* pEnd = nullptr;
        const unsigned long ul = wcstoul(text.c_str(), &pEnd, 10);
        if (text.empty() || *pEnd != L'\0' || ul == 0 || ul > 65535)
            return ctx.UsageError("--dpi takes a resolution from 1 to 65535");
        dwDpi = ul;
    }
    const SCAN_MODE* pMode = &kModes[0];
    if (ctx.Args().Has(L"--mode")) {
        pMode = nullptr;
        for (const SCAN_MODE& m : kModes)
            if (ctx.Args().Value(L"--mode") == m.pszName) pMode = &m;
        if (pMode == nullptr) return ctx.UsageError("--mode takes colour, grey or bw");
    }

    CDriverSession session(ctx);
    if (const int rc = session.Start(choice)) return rc;
    // From here on Ctrl+C only asks the scan to stop: the session is closed
    // on the way out, and once the whole page is read its file is written whole.
    const CInterruptWatch watch;
    IScanner* pScanner = session.Scanner();
    const DWORD hSession = session.Session();
    DWORD dwError = 0;
    SCANNER_CAPABILITIES caps{};
    HRESULT hr = pScanner->GetScannerCapabilities(hSession, &caps, &dwError);
    if (FAILED(hr)) return session.DriverFail("GetScannerCapabilities", hr, dwError);
    if ((caps.dwScanModesSupported & pMode->dwMode) == 0)
        return session.DriverFail(std::string("choosing ") + pMode->pszWord + " mode", E_INVALIDARG, 0);
    const DWORD dwMaxDpi = std::min(caps.wMaximumXResolution, caps.wMaximumYResolution);
    if (dwDpi < caps.wMinimumResolution || dwDpi > dwMaxDpi) {
        CJson range = CJson::Object();
        range.Add("minimumResolution", CJson::Number(caps.wMinimumResolution));
        range.Add("maximumResolution", CJson::Number(dwMaxDpi));
        return ctx.UsageError("--dpi " + std::to_string(dwDpi) + " is outside the scanner's range, " +
                                  std::to_string(caps.wMinimumResolution) + " to " + std::to_string(dwMaxDpi) + " dpi",
                              std::move(range));
    }

    // The whole platen the driver reports, at the resolution asked for.
    SCANNER_PARAMETERS params{};
    params.dwWidth = caps.dwMaximumWidth;
    params.dwLength = caps.dwMaximumHeight;
    params.dwScanMode = pMode->dwMode;
    params.byBitsPerChannel = pMode->byBitsPerChannel;
    params.wXResolution = params.wYResolution = static_cast<WORD>(dwDpi);
    params.dwPageWidth = caps.dwMaximumWidth;
    params.dwPageHeight = caps.dwMaximumHeight;
    hr = pScanner->SetScannerParameters(hSession, &params, &dwError);
    if (FAILED(hr)) return session.DriverFail("SetScannerParameters", hr, dwError);
    BUFFER_INFO buffer{};
    hr = pScanner->GetBufferInfo(hSession, &params, &buffer, &dwError);
    if (FAILED(hr)) return session.DriverFail("GetBufferInfo", hr, dwError);
    // The driver's numbers decide what is allocated and how the lines are
    // walked: a page that its lines cannot hold, or of an absurd size, is
    // refused before anything is read.
    const ULONGLONG ullPage = ULONGLONG{buffer.dwBytesPerLine} * buffer.dwPixelHeight;
    const ULONGLONG cbLineMin = MinimumBytesPerLine(pMode->format, buffer.dwPixelWidth);
    if (buffer.dwPixelWidth == 0 || buffer.dwPixelHeight == 0 || buffer.dwBytesPerLine < cbLineMin ||
        ullPage > kMaxPageBytes) {
        CJson details = CJson::Object();
        details.Add("scanner", RecordJson(session.Record()));
        details.Add("pixelWidth", CJson::Number(buffer.dwPixelWidth));
        details.Add("pixelHeight", CJson::Number(buffer.dwPixelHeight));
        details.Add("bytesPerLine", CJson::Number(buffer.dwBytesPerLine));
        const std::string page = std::to_string(buffer.dwPixelWidth) + " x " + std::to_string(buffer.dwPixelHeight) +
                                 " pixels with " + std::to_string(buffer.dwBytesPerLine) + " bytes per line";
        const std::string why =
            buffer.dwPixelWidth == 0 || buffer.dwPixelHeight == 0
                ? "the page is empty"
            : buffer.dwBytesPerLine < cbLineMin
                ? "a line of " + std::string(pMode->pszWord) + " needs at least " + std::to_string(cbLineMin) + " bytes"
                : "the page would take " + std::to_string(ullPage) + " bytes, more than the " +
                      std::to_string(kMaxPageBytes) + " kvscan reads";
        return ctx.FailSaying("GetBufferInfo", E_UNEXPECTED,
                              "the driver's buffer does not fit the page (" + page + "): " + why +
                                  "; nothing was scanned (" + StatusCode(E_UNEXPECTED) + ")",
                              std::move(details));
    }

    SCANNED_PAGE page{pMode->format, buffer.dwPixelWidth, buffer.dwPixelHeight, buffer.dwBytesPerLine, dwDpi, dwDpi,
                      std::vector<BYTE>(static_cast<size_t>(ullPage))};
    if (Interrupt::Requested())
        return ctx.FailSaying("starting the scan", E_ABORT,
                              "stopped by Ctrl+C before the scan started; no file was written (" +
                                  StatusCode(E_ABORT) + ")",
                              CJson::Object());
    hr = pScanner->StartScan(hSession, &dwError);
    if (FAILED(hr)) return session.DriverFail("StartScan", hr, dwError);
    size_t cbRead = 0;
    bool bInterrupted = false;
    {
        CProgress progress(ctx.Args().Has(L"--quiet"), page.pixels.size());
        while (cbRead < page.pixels.size()) {
            if (Interrupt::Requested()) {
                bInterrupted = true;
                break;
            }
            const DWORD cbAsk = static_cast<DWORD>(std::min<size_t>(kReadChunk, page.pixels.size() - cbRead));
            DWORD cbGot = 0;
            hr = pScanner->ReadScanEx(hSession, page.pixels.data() + cbRead, cbAsk, &cbGot, &dwError);
            if (FAILED(hr)) break;
            if (cbGot == 0 || cbGot > cbAsk) break;
            cbRead += cbGot;
            progress.Update(cbRead);
        }
    }
    if (FAILED(hr)) {
        DWORD dwStopError = 0;
        pScanner->StopScan(hSession, &dwStopError);
        return session.DriverFail("ReadScanEx", hr, dwError);
    }
    hr = pScanner->StopScan(hSession, &dwError);
    if (bInterrupted) {
        // Stopped cleanly: the scan ended, the session is unlocked and closed
        // as the command ends, and no file is written.
        CJson details = CJson::Object();
        details.Add("scanner", RecordJson(session.Record()));
        details.Add("bytesRead", CJson::Number(static_cast<int64_t>(cbRead)));
        details.Add("stopScanStatus", StatusJson(hr));
        return ctx.FailSaying("reading the page", E_ABORT,
                              "stopped by Ctrl+C after " + std::to_string(cbRead) + " of " +
                                  std::to_string(page.pixels.size()) + " bytes; the scan was stopped and no file "
                                  "was written (" + StatusCode(E_ABORT) + ")",
                              std::move(details));
    }
    if (FAILED(hr)) return session.DriverFail("StopScan", hr, dwError);
    if (cbRead != page.pixels.size())
        return session.DriverFail("ReadScanEx (the page ended after " + std::to_string(cbRead) + " of " +
                                      std::to_string(page.pixels.size()) + " bytes)",
                                  E_UNEXPECTED, 0);

    ULONGLONG cbFile = 0;
    hr = WriteImageFile(path, *pFormat, &page, &cbFile);
    if (FAILED(hr)) return ctx.Fail(std::string("writing ") + pFormat->pszName + " file " + Utf8(path), hr);

    if (!ctx.Out().IsJson()) {
        ctx.Out().Line("Scanned " + RecordSummary(session.Record()));
        ctx.Out().Line("  " + std::to_string(page.dwWidth) + " x " + std::to_string(page.dwHeight) + " pixels, " +
                       std::to_string(dwDpi) + " dpi, " + pMode->pszWord + ", " + std::to_string(cbRead) +
                       " bytes from the driver");
        ctx.Out().Line("  written to " + Utf8(path) + " (" + pFormat->pszName + ", " + std::to_string(cbFile) +
                       " bytes)");
    }
    CJson result = ctx.Result();
    result.Add("scanner", RecordJson(session.Record()));
    result.Add("file", CJson::String(Utf8(path)));
    result.Add("format", CJson::String(pFormat->pszName));
    result.Add("width", CJson::Number(page.dwWidth));
    result.Add("height", CJson::Number(page.dwHeight));
    result.Add("bytesPerLine", CJson::Number(page.dwBytesPerLine));
    result.Add("dpi", CJson::Number(dwDpi));
    result.Add("mode", CJson::String(pMode->pszJson));
    result.Add("bytesRead", CJson::Number(static_cast<int64_t>(cbRead)));
    result.Add("fileBytes", CJson::Number(static_cast<int64_t>(cbFile)));
    return ctx.Succeed(result);
}
