/*
 * Gives the commands their common ground: access to the manager object, one way to report success,
 * failure or misuse, and the conversion of device records and statuses to text and JSON. A command
 * asks the context for the manager, which is created once and then reused, gathers its data, and
 * ends by returning the exit code from Succeed, Fail or UsageError. In JSON mode those three write
 * the document; in text mode a command prints its own lines and Succeed adds nothing.
 */
#include "tools/kvscan/commands.h"

#include "tools/kvscan/status_text.h"
#include "tools/kvscan/text.h"

#include <objbase.h>

namespace {

const wchar_t kManagerProgID[] = L"Kvdevmgr.KVScnMgr";

// Code points, which is how wide a cell of UTF-8 text shows on a terminal
// for the scripts scanner names are written in.
size_t DisplayWidth(const std::string& text)
{
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a letter stored in two
    // bytes still adds one.
    size_t n = 0;
    for (const char ch : text)
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// The pointer handed out is borrowed: the context keeps the reference, so callers must not release
// it or use it after the context is gone. A failed creation leaves m_pManager empty, and the next
// call tries again.
HRESULT CCommandContext::Manager(IKVScnMgr7** ppManager)
{
    *ppManager = nullptr;
    if (!m_pManager) {
        CLSID clsid;
        HRESULT hr = ::CLSIDFromProgID(kManagerProgID, &clsid);
        if (SUCCEEDED(hr))
            hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7, m_pManager.put_void());
        if (FAILED(hr)) return hr;
    }
    *ppManager = m_pManager.get();
    return S_OK;
}

// Unlike Manager, this gives the caller a reference of its own, from QueryInterface, which the
// caller has to release.
HRESULT CCommandContext::CompanionManager(IKVMXMgr** ppManager)
{
    *ppManager = nullptr;
    IKVScnMgr7* pManager = nullptr;
    const HRESULT hr = Manager(&pManager);
    if (FAILED(hr)) return hr;
    return pManager->QueryInterface(IID_IKVMXMgr, reinterpret_cast<void**>(ppManager));
}

CJson CCommandContext::Result() const
{
    CJson result = CJson::Object();
    result.Add("command", CJson::String(m_pszCommand));
    result.Add("ok", CJson::Bool(true));
    return result;
}

int CCommandContext::Fail(const std::string& what, HRESULT hr) const { return Fail(what, hr, CJson::Object()); }

int CCommandContext::Fail(const std::string& what, HRESULT hr, CJson details) const
{
    if (m_out.IsJson()) {
        CJson document = CJson::Object();
        document.Add("command", CJson::String(m_pszCommand));
        document.Add("ok", CJson::Bool(false));
        document.Add("during", CJson::String(what));
        document.Add("error", StatusJson(hr));
        document.Add("details", std::move(details));
        m_out.Document(document);
    } else {
        m_out.ErrorLine(std::string("kvscan ") + m_pszCommand + ": " + what + ": " + StatusSentence(hr));
    }
    // A failure must not exit with the success code. RunData can pass a success status other than
    // S_OK, so a status that maps to success is turned into the general failure code.
    return ExitCodeOf(hr) == KVSCAN_EXIT_SUCCESS ? int{KVSCAN_EXIT_FAILURE} : ExitCodeOf(hr);
}

int CCommandContext::UsageError(const std::string& message) const
{
    if (m_out.IsJson()) {
        CJson error = CJson::Object();
        error.Add("code", CJson::String("usage"));
        error.Add("message", CJson::String(message));
        CJson document = CJson::Object();
        document.Add("command", CJson::String(m_pszCommand));
        document.Add("ok", CJson::Bool(false));
        document.Add("error", std::move(error));
        m_out.Document(document);
    }
    // Written in JSON mode as well, after the document, whereas Fail writes either the document or
    // the line.
    m_out.ErrorLine(std::string("kvscan ") + m_pszCommand + ": " + message);
    m_out.ErrorLine("Run \"kvscan --help\" for the commands and their arguments.");
    return KVSCAN_EXIT_USAGE;
}

int CCommandContext::Succeed(const CJson& result) const
{
    if (m_out.IsJson()) m_out.Document(result);
    return KVSCAN_EXIT_SUCCESS;
}

CJson StatusJson(HRESULT hr)
{
    const STATUS_TEXT text = DescribeStatus(hr);
    CJson status = CJson::Object();
    status.Add("code", CJson::String(StatusCode(hr)));
    status.Add("name", text.pszName ? CJson::String(text.pszName) : CJson::Null());
    status.Add("message", CJson::String(text.sentence));
    return status;
}

std::string IOTypeWord(WORD wIOType)
{
    switch (wIOType) {
    case 1: return "USB";
    case 2: return "parallel";
    case 3: return "SCSI";
    case 4: return "DOT4";
    case 5: return "network";
    default: return "unknown (" + std::to_string(wIOType) + ")";
    }
}

std::string RecordIndex(const SCAN_DEV_INFO_EX& record) { return FieldUtf8(record.wszDevIndex); }

CJson RecordJson(const SCAN_DEV_INFO_EX& record)
{
    CJson json = CJson::Object();
    json.Add("index", CJson::String(RecordIndex(record)));
    json.Add("friendlyName", CJson::String(FieldUtf8(record.wszFriendlyName)));
    json.Add("deviceName", CJson::String(FieldUtf8(record.wszDevName)));
    json.Add("ioType", CJson::Number(record.wIOType));
    json.Add("ioTypeName", CJson::String(IOTypeWord(record.wIOType)));
    json.Add("modelNumber", CJson::String(FieldUtf8(record.wszModelNumber)));
    json.Add("driverClass", CJson::String(GuidUtf8(record.clsidVornic)));
    return json;
}

std::string RecordSummary(const SCAN_DEV_INFO_EX& record)
{
    return FieldUtf8(record.wszFriendlyName) + " (index " + RecordIndex(record) + ", " + IOTypeWord(record.wIOType) +
           ", model " + FieldUtf8(record.wszModelNumber) + ")";
}

HRESULT ListDevices(IKVScnMgr7* pManager, bool bPresent, std::vector<SCAN_DEV_INFO_EX>* pDevices)
{
    pDevices->clear();
    WORD wCount = 0;
    SCAN_DEV_INFO_EX* pArray = nullptr;
    const HRESULT hr = pManager->EnumerateScanners2(bPresent ? TRUE : FALSE, &wCount, &pArray);
    // The records are copied out before the array is freed. The list was cleared at the start, so
    // after a failure the caller finds it empty and not holding old records.
    if (SUCCEEDED(hr) && pArray) pDevices->assign(pArray, pArray + wCount);
    ::CoTaskMemFree(pArray);
    return hr;
}

std::vector<std::string> FormatTable(const std::vector<std::vector<std::string>>& rows)
{
    // Rows may differ in length; the widths grow to the longest row.
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Padding fills the cell to its column's width plus two spaces: "0000" under "INDEX"
            // gets 5 - 4 + 2 = 3. The last cell gets none, so lines have no padding at the end.
            if (i + 1 < row.size()) line += std::string(widths[i] - DisplayWidth(row[i]) + 2, ' ');
        }
        lines.push_back(line);
    }
    return lines;
}
