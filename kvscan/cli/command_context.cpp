/*
 * Supplies what the kvscan commands share: a manager object created on first use, success and
 * error reporting, device listing, and the choice of one scanner. Failures pass through the Fail
 * family, which pairs an HRESULT with a sentence and an exit code, prints a JSON document or plain
 * lines, and returns the code. ParseDeviceChoice turns arguments into a choice; when looking it up
 * fails, FailLookup searches the installed devices to tell an absent scanner from an unknown one.
 * COM must be initialized on the calling thread before the manager is first requested.
 */
#include "kvscan/commands/commands.h"

#include "kvscan/output/status_text.h"
#include "kvscan/output/text.h"

#include <objbase.h>

#include <cstring>

namespace {

// ManagerRegistrationJson reports CLSID_KVScnMgr instead, so both speak of one class only while
// the registry maps this ProgID to it.
const wchar_t kManagerProgID[] = L"Kvdevmgr.KVScnMgr";

}  // namespace

// Hands out a borrowed pointer: m_pManager keeps the reference, so callers must not release it. A
// failure is not remembered, and the next call tries the creation again.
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

// Unlike Manager, this returns a reference of its own from QueryInterface, which the caller must
// release.
HRESULT CCommandContext::CompanionManager(IKVMXMgr** ppManager)
{
    *ppManager = nullptr;
    IKVScnMgr7* pManager = nullptr;
    const HRESULT hr = Manager(&pManager);
    if (FAILED(hr)) return hr;
    return pManager->QueryInterface(IID_IKVMXMgr, reinterpret_cast<void**>(ppManager));
}

// Starts a success document with the same first three keys as ErrorDocument, so a reader can test
// "ok" before anything else.
CJson CCommandContext::Result() const
{
    CJson result = CJson::Object();
    result.Add("version", CJson::Number(kJsonVersion));
    result.Add("command", CJson::String(m_pszCommand));
    result.Add("ok", CJson::Bool(true));
    return result;
}

int CCommandContext::Fail(const std::string& what, HRESULT hr) const { return Fail(what, hr, CJson::Object()); }

int CCommandContext::Fail(const std::string& what, HRESULT hr, CJson details) const
{
    return FailSaying(what, hr, StatusSentence(hr), std::move(details));
}

// Where ExitCodeOf maps hr to success, KVSCAN_EXIT_FAILURE is used instead, so a reported failure
// never ends with the success code.
int CCommandContext::FailSaying(const std::string& what, HRESULT hr, const std::string& sentence, CJson details) const
{
    return FailSaying(what, hr, sentence, std::move(details),
                      ExitCodeOf(hr) == KVSCAN_EXIT_SUCCESS ? int{KVSCAN_EXIT_FAILURE} : ExitCodeOf(hr));
}

// The other Fail and FailSaying overloads end here. The details reach JSON output only; the text
// line carries just the command, the step and the sentence.
int CCommandContext::FailSaying(const std::string& what, HRESULT hr, const std::string& sentence, CJson details,
                                int exitCode) const
{
    if (m_out.IsJson())
        m_out.Document(ErrorDocument(m_pszCommand, "status", sentence, what, hr, exitCode, std::move(details)));
    else
        m_out.ErrorLine(std::string("kvscan ") + m_pszCommand + ": " + what + ": " + sentence);
    return exitCode;
}

// Text output puts the detail on a second, indented line. JSON output leaves that string out and
// carries the call in "during" and hr in "status" instead.
int CCommandContext::FailWithDetail(const std::string& call, HRESULT hr, const std::string& sentence,
                                    const std::string& detail, CJson details) const
{
    const int exitCode = ExitCodeOf(hr) == KVSCAN_EXIT_SUCCESS ? int{KVSCAN_EXIT_FAILURE} : ExitCodeOf(hr);
    if (m_out.IsJson()) {
        m_out.Document(ErrorDocument(m_pszCommand, "status", sentence, call, hr, exitCode, std::move(details)));
    } else {
        m_out.ErrorLine(std::string("kvscan ") + m_pszCommand + ": " + sentence);
        m_out.ErrorLine("  " + detail);
    }
    return exitCode;
}

// The text lines are printed in JSON mode too, after the document. S_OK is only a filler here: for
// the "usage" kind ErrorDocument writes a null status.
int CCommandContext::UsageError(const std::string& message, CJson details) const
{
    if (m_out.IsJson())
        m_out.Document(ErrorDocument(m_pszCommand, "usage", message, {}, S_OK, KVSCAN_EXIT_USAGE, std::move(details)));
    m_out.ErrorLine(std::string("kvscan ") + m_pszCommand + ": " + message);
    m_out.ErrorLine(std::string("Run \"kvscan help ") + m_pszCommand + "\" for its arguments, \"kvscan --help\" for "
                    "every command.");
    return KVSCAN_EXIT_USAGE;
}

// Prints nothing in text mode, so a command has to write its readable output itself.
int CCommandContext::Succeed(const CJson& result) const
{
    if (m_out.IsJson()) m_out.Document(result);
    return KVSCAN_EXIT_SUCCESS;
}

// A null pszCommand becomes a JSON null, for errors raised before a command is known, but pszKind
// must not be null because strcmp reads it. Every key is written in each case, with null where
// there is no value.
CJson ErrorDocument(const char* pszCommand, const char* pszKind, const std::string& message, const std::string& during,
                    HRESULT hr, int exitCode, CJson details)
{
    const bool bStatus = strcmp(pszKind, "status") == 0;
    CJson error = CJson::Object();
    error.Add("kind", CJson::String(pszKind));
    error.Add("message", CJson::String(message));
    error.Add("during", during.empty() ? CJson::Null() : CJson::String(during));
    error.Add("status", bStatus ? StatusJson(hr) : CJson::Null());
    error.Add("exitCode", CJson::Number(exitCode));
    error.Add("details", std::move(details));
    CJson document = CJson::Object();
    document.Add("version", CJson::Number(kJsonVersion));
    document.Add("command", pszCommand ? CJson::String(pszCommand) : CJson::Null());
    document.Add("ok", CJson::Bool(false));
    document.Add("error", std::move(error));
    return document;
}

std::string CallDetail(const std::string& call, HRESULT hr)
{
    const STATUS_TEXT status = DescribeStatus(hr);
    return call + " answered " + (status.pszName ? std::string(status.pszName) + " " : "") + StatusCode(hr);
}

CJson StatusJson(HRESULT hr)
{
    const STATUS_TEXT text = DescribeStatus(hr);
    CJson status = CJson::Object();
    status.Add("code", CJson::String(StatusCode(hr)));
    // The cast through uint32_t keeps failure codes positive: 0x80004005 is written as 2147500037,
    // not as -2147467259.
    status.Add("value", CJson::Number(static_cast<int64_t>(static_cast<uint32_t>(hr))));
    status.Add("name", text.pszName ? CJson::String(text.pszName) : CJson::Null());
    status.Add("message", CJson::String(text.sentence));
    return status;
}

// An unregistered class gives an empty string, which ManagerRegistrationJson writes as null.
std::string ManagerFileVersion(const CLASS_REGISTRATION& reg)
{
    return reg.bRegistered ? FileVersionText(reg.path) : std::string();
}

CJson ManagerRegistrationJson(const CLASS_REGISTRATION& reg, const std::string& version)
{
    CJson manager = CJson::Object();
    manager.Add("clsid", CJson::String(GuidUtf8(CLSID_KVScnMgr)));
    manager.Add("registered", CJson::Bool(reg.bRegistered));
    manager.Add("path", reg.bRegistered ? CJson::String(Utf8(reg.path)) : CJson::Null());
    manager.Add("fileExists", CJson::Bool(reg.bFileExists));
    manager.Add("fileVersion", version.empty() ? CJson::Null() : CJson::String(version));
    return manager;
}

// An unlisted code keeps its number in the text, so 9 gives "unknown (9)".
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

// KVSCN_E_NO_DEVICE comes back as S_OK with an empty list, so callers see an error only when the
// enumeration itself failed. With bPresent false the list holds the installed scanners, present or
// not.
HRESULT ListDevices(IKVScnMgr7* pManager, bool bPresent, std::vector<SCAN_DEV_INFO_EX>* pDevices)
{
    pDevices->clear();
    WORD wCount = 0;
    SCAN_DEV_INFO_EX* pArray = nullptr;
    const HRESULT hr = pManager->EnumerateScanners2(bPresent ? TRUE : FALSE, &wCount, &pArray);
    // The records are copied before the array is freed, which is this side's job. CoTaskMemFree
    // accepts null, so the free needs no check of its own.
    if (SUCCEEDED(hr) && pArray) pDevices->assign(pArray, pArray + wCount);
    ::CoTaskMemFree(pArray);
    return hr == KVSCN_E_NO_DEVICE ? S_OK : hr;
}

std::vector<std::string> FormatTable(const std::vector<std::vector<std::string>>& cells)
{
    // Escaped before measuring, so that the columns stay aligned.
    std::vector<std::vector<std::string>> rows = cells;
    for (auto& row : rows)
        for (std::string& cell : row) cell = TerminalText(cell);
    // Rows may differ in length; widths grows to the longest one and holds the widest cell of each
    // column.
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
            // Pads to the column's width plus two: in a column 5 wide, a cell of width 3 is
            // followed by 4 spaces. The subtraction cannot wrap, since the width is the maximum
            // over these same cells. A row's last cell gets no padding.
            if (i + 1 < row.size()) line += std::string(widths[i] - DisplayWidth(row[i]) + 2, ' ');
        }
        lines.push_back(line);
    }
    return lines;
}

// Pass the same bAllowCurrent to ParseDeviceChoice, which otherwise ignores --current or offers it
// in its message without its being defined here.
std::vector<OPTION_DEF> DeviceChoiceOptions(bool bAllowCurrent)
{
    std::vector<OPTION_DEF> defs{{L"--name", true}, {L"--serial", true}};
    if (bAllowCurrent) defs.push_back({L"--current", false});
    return defs;
}

// Fills pError only on failure. pChoice may already be overwritten when the length check fails, so
// use it only after true.
bool ParseDeviceChoice(const CArguments& args, bool bAllowCurrent, DEVICE_CHOICE* pChoice, std::string* pError)
{
    const auto& operands = args.Operands();
    const bool bName = args.Has(L"--name"), bSerial = args.Has(L"--serial");
    const bool bCurrent = bAllowCurrent && args.Has(L"--current");
    const char* pszWays = bAllowCurrent ? "INDEX, --name NAME, --serial SN or --current" : "INDEX, --name NAME or "
                                                                                           "--serial SN";
    // Each bool adds 0 or 1, so exactly one way must be given: an index together with --name makes
    // 2 and no choice at all makes 0, and both are refused. This also guarantees that operands[0]
    // exists when the index branch below is reached.
    if (operands.size() > 1 || operands.size() + bName + bSerial + bCurrent != 1) {
        *pError = std::string("name one scanner: ") + pszWays;
        return false;
    }
    // Returns ahead of the length check, which would refuse this choice's empty text.
    if (bCurrent) {
        *pChoice = {DEVICE_CHOICE::CURRENT, {}};
        return true;
    }
    *pChoice = bName     ? DEVICE_CHOICE{DEVICE_CHOICE::BY_NAME, args.Value(L"--name")}
               : bSerial ? DEVICE_CHOICE{DEVICE_CHOICE::BY_SERIAL, args.Value(L"--serial")}
                         : DEVICE_CHOICE{DEVICE_CHOICE::BY_INDEX, operands[0]};
    const size_t cchMax = pChoice->kind == DEVICE_CHOICE::BY_INDEX ? 4 : 255;
    if (pChoice->text.empty() || pChoice->text.size() > cchMax) {
        *pError = pChoice->kind == DEVICE_CHOICE::BY_INDEX ? "an index is 1 to 4 characters"
                  : pChoice->kind == DEVICE_CHOICE::BY_NAME ? "a scanner name is 1 to 255 characters"
                                                            : "a serial number is 1 to 255 characters";
        return false;
    }
    return true;
}

// Words the step for error messages: with pszIndexCall "Find" and the text 12 it gives Find("12").
// The calls for index and name are the caller's to name, while a serial number has one fixed call.
std::string DeviceChoiceStep(const DEVICE_CHOICE& choice, const char* pszIndexCall, const char* pszNameCall)
{
    switch (choice.kind) {
    case DEVICE_CHOICE::BY_INDEX: return std::string(pszIndexCall) + "(\"" + Utf8(choice.text) + "\")";
    case DEVICE_CHOICE::BY_NAME: return std::string(pszNameCall) + "(\"" + Utf8(choice.text) + "\")";
    case DEVICE_CHOICE::BY_SERIAL: return "GetScannerBySN(\"" + Utf8(choice.text) + "\")";
    case DEVICE_CHOICE::CURRENT: break;
    }
    return "the current scanner";
}

// Compares ordinally and without regard to case, so "Desk" equals "DESK" whatever the user's
// locale. Both strings must end in a null, as the lengths are given as -1.
bool SameName(const WCHAR* pszA, const std::wstring& b)
{
    return ::CompareStringOrdinal(pszA, -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// A null manager or a failed enumeration also gives an empty set, so the result cannot tell a
// failure from an absence of devices.
std::set<std::string> ListedIndexes(IKVScnMgr7* pManager, bool bPresent)
{
    std::vector<SCAN_DEV_INFO_EX> devices;
    std::set<std::string> indexes;
    if (pManager && SUCCEEDED(ListDevices(pManager, bPresent, &devices)))
        for (const auto& d : devices) indexes.insert(RecordIndex(d));
    return indexes;
}

// Searches by index or name only; other kinds return false without asking the manager. The first
// match wins when names repeat, and pRecord is untouched on false.
bool FindInstalled(IKVScnMgr7* pManager, const DEVICE_CHOICE& choice, SCAN_DEV_INFO_EX* pRecord)
{
    if (choice.kind != DEVICE_CHOICE::BY_INDEX && choice.kind != DEVICE_CHOICE::BY_NAME) return false;
    std::vector<SCAN_DEV_INFO_EX> installed;
    if (FAILED(ListDevices(pManager, false, &installed))) return false;
    for (const SCAN_DEV_INFO_EX& d : installed) {
        // An index must match exactly, unlike a name: "1" does not find "0001".
        const bool bMatch = choice.kind == DEVICE_CHOICE::BY_NAME ? SameName(d.wszFriendlyName, choice.text)
                                                                  : Wide(RecordIndex(d)) == choice.text;
        if (bMatch) {
            *pRecord = d;
            return true;
        }
    }
    return false;
}

namespace {

// Only these statuses say that the scanner was not found; FailLookup reports others as ordinary
// failures.
bool IsLookupStatus(HRESULT hr)
{
    return hr == KVSCN_E_NO_DEVICE || hr == KVSCN_E_NOT_PRESENT || hr == KVSCN_E_NO_DEVICE_KEY;
}

}  // namespace

// Enumerates the installed devices only for a lookup status, so unrelated failures cost no further
// manager call. pManager must not be null when such a status meets a choice by index or name.
int FailLookup(const CCommandContext& ctx, IKVScnMgr7* pManager, const std::string& what, HRESULT hr,
               const DEVICE_CHOICE& choice)
{
    SCAN_DEV_INFO_EX installed{};
    const bool bInstalled = IsLookupStatus(hr) && FindInstalled(pManager, choice, &installed);
    return FailLookup(ctx, what, hr, choice, bInstalled ? &installed : nullptr);
}

// For callers that already hold the search result: a null pInstalled means that no installed
// record was found or looked for.
int FailLookup(const CCommandContext& ctx, const std::string& what, HRESULT hr, const DEVICE_CHOICE& choice,
               const SCAN_DEV_INFO_EX* pInstalled)
{
    if (!IsLookupStatus(hr)) return ctx.Fail(what, hr);
    // The current scanner has no text to quote, so the general status sentence serves.
    if (choice.kind == DEVICE_CHOICE::CURRENT) return ctx.FailSaying(what, hr, StatusSentence(hr), CJson::Object());
    const std::string code = " (" + StatusCode(hr) + ")";
    const std::string text = Utf8(choice.text);
    std::string sentence;
    CJson details = CJson::Object();
    // An installed record outranks the kind of choice: the message then names that scanner, not
    // the text the user typed.
    if (pInstalled) {
        sentence = "the scanner " + RecordSummary(*pInstalled) + " is installed but not present" + code;
        details.Add("installedScanner", RecordJson(*pInstalled));
    } else if (choice.kind == DEVICE_CHOICE::BY_NAME) {
        sentence = "no present scanner has the name \"" + text + "\"" + code;
    } else if (choice.kind == DEVICE_CHOICE::BY_SERIAL) {
        sentence = "no scanner has the serial number \"" + text + "\" in its context identifier" + code;
    } else {
        sentence = "no present scanner has the index \"" + text + "\"" + code;
    }
    details.Add("present", CJson::Bool(false));
    details.Add("installed", CJson::Bool(pInstalled != nullptr));
    return ctx.FailWithDetail(what, hr, sentence, CallDetail(what, hr), std::move(details));
}
