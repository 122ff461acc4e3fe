// The commands that read and choose devices through the manager's records.

#include "tools/kvscan/commands.h"

#include "tools/kvscan/status_text.h"
#include "tools/kvscan/text.h"

#include <objbase.h>

#include <algorithm>
#include <set>

namespace {

// Measures first, then converts. With a length of -1 the count includes the terminating NUL, so a
// 12-letter ASCII name gives cb = 13, and the resize to strlen brings the string back to 12. If
// measuring fails, the one-byte buffer holds only a NUL and the result is empty.
std::string NarrowAnsi(const std::wstring& text)
{
    // The manager's value names are narrow text in the ANSI code page.
    const int cb = ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(cb > 0 ? cb : 1), '\0');
    if (cb > 0) ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out.data(), cb, nullptr, nullptr);
    out.resize(strlen(out.c_str()));
    return out;
}

// N comes from the field itself, and one place must stay free for the terminator: a field of 5
// takes 4 characters and refuses 5. Text that is too long is refused, not cut, and leaves the
// field as it was.
template <size_t N>
bool CopyField(const std::wstring& text, WCHAR (&field)[N])
{
    if (text.size() >= N) return false;
    std::fill(std::begin(field), std::end(field), L'\0');
    std::copy(text.begin(), text.end(), field);
    return true;
}

// The comparison ignores case and does not depend on the locale. CompareStringOrdinal answers
// CSTR_EQUAL for a match and 0 for an error, so the result cannot be tested against 0 as with
// wcscmp.
bool SameName(const WCHAR* pszA, const std::wstring& b)
{
    return ::CompareStringOrdinal(pszA, -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// Collects the indexes by which RunList marks its rows. A failed enumeration gives an empty set,
// not an error.
std::set<std::string> PresentIndexes(IKVScnMgr7* pManager)
{
    std::vector<SCAN_DEV_INFO_EX> present;
    std::set<std::string> indexes;
    if (SUCCEEDED(ListDevices(pManager, true, &present)))
        for (const auto& d : present) indexes.insert(RecordIndex(d));
    return indexes;
}

void PrintRecordLines(const COutput& out, const SCAN_DEV_INFO_EX& record)
{
    out.Line("Friendly name:       " + FieldUtf8(record.wszFriendlyName));
    out.Line("Index:               " + RecordIndex(record));
    out.Line("Device name:         " + FieldUtf8(record.wszDevName));
    out.Line("I/O type:            " + IOTypeWord(record.wIOType) + " (" + std::to_string(record.wIOType) + ")");
    out.Line("Model number:        " + FieldUtf8(record.wszModelNumber));
    out.Line("Driver class:        " + GuidUtf8(record.clsidVornic));
}

// The common ending of RunCurrent, RunUse and RunSelect. Text lines are printed here, while the
// JSON result goes out through Succeed, which prints nothing in text mode; the return value is the
// command's exit code.
int ReportRecord(CCommandContext& ctx, const char* pszTitle, const SCAN_DEV_INFO_EX& record)
{
    if (!ctx.Out().IsJson()) {
        ctx.Out().Line(pszTitle);
        PrintRecordLines(ctx.Out(), record);
    }
    CJson result = ctx.Result();
    result.Add("scanner", RecordJson(record));
    return ctx.Succeed(result);
}

}  // namespace

// Without --all, one enumeration of the present devices is enough. With it, the installed devices
// are listed and a second enumeration tells which of them are present, matched by index.
int RunList(CCommandContext& ctx)
{
    if (!ctx.Args().Operands().empty()) return ctx.UsageError("list takes no operands");
    const bool bAll = ctx.Args().Has(L"--all");
    IKVScnMgr7* pManager = nullptr;
    HRESULT hr = ctx.Manager(&pManager);
    if (FAILED(hr)) return ctx.Fail("creating the device manager", hr);
    std::vector<SCAN_DEV_INFO_EX> devices;
    hr = ListDevices(pManager, !bAll, &devices);
    if (FAILED(hr)) return ctx.Fail(bAll ? "EnumerateScanners2(all)" : "EnumerateScanners2(present)", hr);
    const std::set<std::string> present = bAll ? PresentIndexes(pManager) : std::set<std::string>();

    CJson list = CJson::Array();
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"INDEX", "NAME", "I/O", "MODEL", "DRIVER CLASS"});
    if (bAll) rows.back().push_back("PRESENT");
    for (const SCAN_DEV_INFO_EX& d : devices) {
        // Without --all the set is left empty, so the lookup must be skipped: the list then holds
        // present devices only, and each of them counts as present.
        const bool bPresent = !bAll || present.count(RecordIndex(d)) != 0;
        CJson json = RecordJson(d);
        json.Add("present", CJson::Bool(bPresent));
        list.Push(std::move(json));
        // The cells follow the order of the header row; PRESENT is appended last to both, and only
        // with --all, so that the columns stay aligned.
        rows.push_back({RecordIndex(d), FieldUtf8(d.wszFriendlyName), IOTypeWord(d.wIOType),
                        FieldUtf8(d.wszModelNumber), GuidUtf8(d.clsidVornic)});
        if (bAll) rows.back().push_back(bPresent ? "yes" : "no");
    }
    if (!ctx.Out().IsJson())
        for (const std::string& line : FormatTable(rows)) ctx.Out().Line(line);
    CJson result = ctx.Result();
    result.Add("all", CJson::Bool(bAll));
    result.Add("scanners", std::move(list));
    return ctx.Succeed(result);
}

int RunCurrent(CCommandContext& ctx)
{
    if (!ctx.Args().Operands().empty()) return ctx.UsageError("current takes no operands");
    IKVScnMgr7* pManager = nullptr;
    HRESULT hr = ctx.Manager(&pManager);
    if (FAILED(hr)) return ctx.Fail("creating the device manager", hr);
    SCAN_DEV_INFO_EX record{};
    hr = pManager->GetCurrentScanner2(&record);
    if (FAILED(hr)) return ctx.Fail("GetCurrentScanner2", hr);
    return ReportRecord(ctx, "Current scanner:", record);
}

int RunUse(CCommandContext& ctx)
{
    const auto& operands = ctx.Args().Operands();
    if (operands.size() != 1) return ctx.UsageError("use takes one scanner name");
    SCAN_DEV_INFO_EX record{};
    // CopyField accepts an empty text, so emptiness is tested separately. Only the friendly name
    // is set; the rest of the record stays zero.
    if (operands[0].empty() || !CopyField(operands[0], record.wszFriendlyName))
        return ctx.UsageError("a scanner name is 1 to 255 characters");
    IKVScnMgr7* pManager = nullptr;
    HRESULT hr = ctx.Manager(&pManager);
    if (FAILED(hr)) return ctx.Fail("creating the device manager", hr);
    hr = pManager->SetCurrentScanner2(&record);
    if (FAILED(hr)) return ctx.Fail("SetCurrentScanner2(\"" + Utf8(operands[0]) + "\")", hr);
    // Read back from the manager because the record passed in holds nothing but the name, while
    // the report also shows the index, model and driver class.
    SCAN_DEV_INFO_EX current{};
    hr = pManager->GetCurrentScanner2(&current);
    if (FAILED(hr)) return ctx.Fail("GetCurrentScanner2", hr);
    return ReportRecord(ctx, "The current scanner is now:", current);
}

int RunSelect(CCommandContext& ctx)
{
    if (!ctx.Args().Operands().empty()) return ctx.UsageError("select takes no operands");
    const WORD wDlgType = ctx.Args().Has(L"--always") ? 1 : 0;
    IKVScnMgr7* pManager = nullptr;
    HRESULT hr = ctx.Manager(&pManager);
    if (FAILED(hr)) return ctx.Fail("creating the device manager", hr);
    SCAN_DEV_INFO_EX record{};
    hr = pManager->DlgGetScanner2(wDlgType, &record);
    if (FAILED(hr)) return ctx.Fail("DlgGetScanner2(" + std::to_string(wDlgType) + ")", hr);
    // S_FALSE passes the FAILED test above, so it has to be caught before ReportRecord, which
    // would otherwise report a record that was not chosen. Choosing nothing is a success, with a
    // null scanner in the JSON.
    if (hr == S_FALSE) {
        if (!ctx.Out().IsJson()) ctx.Out().Line("No scanner was chosen.");
        CJson result = ctx.Result();
        result.Add("scanner", CJson::Null());
        return ctx.Succeed(result);
    }
    return ReportRecord(ctx, "Chosen scanner:", record);
}

// Finds one record by index, name or serial number, then asks the manager for four more facts
// about it. Once the record is found the command succeeds: each later query keeps its own status,
// and a failure there shows up as a status sentence, "none" or a JSON null.
int RunShow(CCommandContext& ctx)
{
    const auto& operands = ctx.Args().Operands();
    const bool bName = ctx.Args().Has(L"--name"), bSerial = ctx.Args().Has(L"--serial");
    // The flags add 0 or 1, so exactly one selector passes: INDEX alone gives 1, INDEX with --name
    // gives 2, nothing gives 0. This is also what makes operands[0] valid below when neither flag
    // is set.
    if (operands.size() + bName + bSerial != 1 || operands.size() > 1)
        return ctx.UsageError("show takes one of: INDEX, --name NAME, --serial SN");
    const std::wstring key = bName ? ctx.Args().Value(L"--name")
                             : bSerial ? ctx.Args().Value(L"--serial")
                                       : operands[0];
    if (key.empty()) return ctx.UsageError("the index, name or serial number is empty");

    IKVScnMgr7* pManager = nullptr;
    HRESULT hr = ctx.Manager(&pManager);
    if (FAILED(hr)) return ctx.Fail("creating the device manager", hr);

    SCAN_DEV_INFO_EX record{};
    bool bPresent = true;
    std::string what;
    if (bSerial) {
        what = "GetScannerBySN(\"" + Utf8(key) + "\")";
        BYTE byPresent = 0;
        hr = pManager->GetScannerBySN(const_cast<LPWSTR>(key.c_str()), &record, &byPresent);
        bPresent = byPresent != 0;
    } else {
        what = bName ? "GetScannerByFriendlyName2(\"" + Utf8(key) + "\")" : "GetScannerByIndex(\"" + Utf8(key) + "\")";
        hr = bName ? pManager->GetScannerByFriendlyName2(const_cast<LPWSTR>(key.c_str()), &record)
                   : pManager->GetScannerByIndex(const_cast<LPWSTR>(key.c_str()), &record);
        // The lookups find present devices only; an installed one is shown too.
        if (hr == KVSCN_E_NOT_PRESENT || hr == KVSCN_E_NO_DEVICE) {
            std::vector<SCAN_DEV_INFO_EX> all;
            // Searches the installed devices and takes the first match. Names are compared without
            // regard to case, indexes exactly. Only a match sets hr to S_OK; otherwise the status
            // of the first lookup is kept for Fail to report.
            if (SUCCEEDED(ListDevices(pManager, false, &all))) {
                for (const auto& d : all) {
                    const bool bMatch = bName ? SameName(d.wszFriendlyName, key) : Wide(RecordIndex(d)) == key;
                    if (!bMatch) continue;
                    record = d;
                    bPresent = false;
                    hr = S_OK;
                    break;
                }
            }
        }
    }
    if (FAILED(hr)) return ctx.Fail(what, hr);

    // Each string the manager returns is copied and then given back with CoTaskMemFree. That call
    // accepts null, so it runs whether or not the query succeeded.
    LPWSTR pszContext = nullptr;
    const std::wstring index = Wide(RecordIndex(record));
    const HRESULT hrContext =
        bPresent ? pManager->GetContextIDByIndex(const_cast<LPWSTR>(index.c_str()), &pszContext)
                 : pManager->GetContextIDByFriendlyName(record.wszFriendlyName, &pszContext);
    const std::string context = SUCCEEDED(hrContext) ? Utf8(pszContext) : std::string();
    ::CoTaskMemFree(pszContext);

    LPWSTR pszExact = nullptr;
    const HRESULT hrExact = pManager->GetExactModelString(&record, &pszExact);
    const std::string exact = SUCCEEDED(hrExact) ? Utf8(pszExact) : std::string();
    ::CoTaskMemFree(pszExact);

    // A writable array, because a string literal does not convert to the non-const char pointer
    // the call is given here.
    char szMarnix[] = "MarnixCLSID";
    LPWSTR pszCompanion = nullptr;
    const HRESULT hrCompanion = pManager->GetDeviceDataString(&record, szMarnix, &pszCompanion);
    // Only S_OK counts. Another success status can come with an empty substitute for a value that
    // is missing, the case RunData treats as a failure.
    const std::string companion = hrCompanion == S_OK ? Utf8(pszCompanion) : std::string();
    ::CoTaskMemFree(pszCompanion);

    GUID pexo{};
    const HRESULT hrPexo = pManager->GetPexoCLSID(&record, &pexo);

    if (!ctx.Out().IsJson()) {
        PrintRecordLines(ctx.Out(), record);
        ctx.Out().Line(std::string("Present:             ") + (bPresent ? "yes" : "no (installed only)"));
        ctx.Out().Line("Context identifier:  " + (SUCCEEDED(hrContext) ? (context.empty() ? "(none stored)" : context)
                                                                        : StatusSentence(hrContext)));
        // There are three outcomes: S_OK prints the stored string, any other success status prints
        // the text with a remark that it is the model number, and a failure prints its sentence.
        // The JSON keeps the distinction in exactModelStringStatus.
        ctx.Out().Line("Exact model string:  " +
                       (hrExact == S_OK ? exact
                        : SUCCEEDED(hrExact) ? exact + " (no ExactModelString stored: the model number)"
                                             : StatusSentence(hrExact)));
        ctx.Out().Line("Companion class:     " + (companion.empty() ? std::string("none") : companion));
        ctx.Out().Line("Pexo class:          " + (SUCCEEDED(hrPexo) ? GuidUtf8(pexo) : std::string("none")));
    }
    CJson scanner = RecordJson(record);
    scanner.Add("present", CJson::Bool(bPresent));
    CJson result = ctx.Result();
    result.Add("scanner", std::move(scanner));
    result.Add("contextId", SUCCEEDED(hrContext) ? CJson::String(context) : CJson::Null());
    result.Add("exactModelString", SUCCEEDED(hrExact) ? CJson::String(exact) : CJson::Null());
    result.Add("exactModelStringStatus", StatusJson(hrExact));
    result.Add("companionClass", companion.empty() ? CJson::Null() : CJson::String(companion));
    result.Add("pexoClass", SUCCEEDED(hrPexo) ? CJson::String(GuidUtf8(pexo)) : CJson::Null());
    return ctx.Succeed(result);
}

int RunData(CCommandContext& ctx)
{
    const auto& operands = ctx.Args().Operands();
    if (operands.size() != 2) return ctx.UsageError("data takes INDEX and VALUE");
    SCAN_DEV_INFO_EX record{};
    // The index goes straight into an otherwise zero record that serves as the key for the data
    // calls. No lookup is made first, so an unknown index only shows up in the status of those
    // calls.
    if (operands[0].empty() || !CopyField(operands[0], record.wszDevIndex))
        return ctx.UsageError("an index is 1 to 4 characters");
    if (operands[1].empty()) return ctx.UsageError("the value name is empty");
    // Not const, since data() has to give the calls below a writable char pointer.
    std::string valueName = NarrowAnsi(operands[1]);
    const bool bNumber = ctx.Args().Has(L"--number");

    IKVScnMgr7* pManager = nullptr;
    HRESULT hr = ctx.Manager(&pManager);
    if (FAILED(hr)) return ctx.Fail("creating the device manager", hr);

    CJson result = ctx.Result();
    result.Add("index", CJson::String(Utf8(operands[0])));
    result.Add("value", CJson::String(Utf8(operands[1])));
    if (bNumber) {
        DWORD dwValue = 0;
        hr = pManager->GetDeviceDataNum(&record, valueName.data(), &dwValue);
        if (FAILED(hr)) return ctx.Fail("GetDeviceDataNum(\"" + Utf8(operands[1]) + "\")", hr);
        if (!ctx.Out().IsJson()) ctx.Out().Line(std::to_string(dwValue));
        result.Add("type", CJson::String("number"));
        result.Add("data", CJson::Number(dwValue));
        return ctx.Succeed(result);
    }
    LPWSTR psz = nullptr;
    hr = pManager->GetDeviceDataString(&record, valueName.data(), &psz);
    // Converted and freed before hr is tested, so that the string is also released when the
    // command fails.
    const std::string text = Utf8(psz);
    ::CoTaskMemFree(psz);
    // A missing value comes back as an empty substitute: for this command
    // that is a failure, not an empty answer.
    if (hr != S_OK) return ctx.Fail("GetDeviceDataString(\"" + Utf8(operands[1]) + "\")", hr);
    if (!ctx.Out().IsJson()) ctx.Out().Line(text);
    result.Add("type", CJson::String("string"));
    result.Add("data", CJson::String(text));
    return ctx.Succeed(result);
}

int RunCompanions(CCommandContext& ctx)
{
    if (!ctx.Args().Operands().empty()) return ctx.UsageError("companions takes no operands");
    const bool bAll = ctx.Args().Has(L"--all");
    IKVMXMgr* pManager = nullptr;
    HRESULT hr = ctx.CompanionManager(&pManager);
    if (FAILED(hr)) return ctx.Fail("creating the device manager", hr);
    WORD wCount = 0;
    KVMX_DEV_INFO* pDevices = nullptr;
    // The flag asks for present devices only, so it is the opposite of --all.
    hr = pManager->EnumMXDevices(bAll ? FALSE : TRUE, &wCount, &pDevices);
    // CompanionManager handed over a reference of its own, unlike Manager. Releasing it before the
    // status is tested covers both outcomes, and the returned array does not depend on it, being
    // freed separately.
    pManager->Release();
    if (FAILED(hr)) return ctx.Fail(bAll ? "EnumMXDevices(all)" : "EnumMXDevices(present)", hr);

    CJson list = CJson::Array();
    std::vector<std::vector<std::string>> rows{{"INDEX", "NAME", "I/O", "MODEL", "COMPANION CLASS"}};
    for (WORD i = 0; i < wCount; ++i) {
        SCAN_DEV_INFO_EX record{};
        // Copies the bytes in front of clsidMarnix into a scanner record so that RecordJson and
        // the other record helpers can be used. This holds only while both structures have the
        // same layout up to that member; a change to either one has to be matched in the other.
        memcpy(&record, &pDevices[i], offsetof(KVMX_DEV_INFO, clsidMarnix));
        CJson json = RecordJson(record);
        json.Add("companionClass", CJson::String(GuidUtf8(pDevices[i].clsidMarnix)));
        list.Push(std::move(json));
        rows.push_back({RecordIndex(record), FieldUtf8(record.wszFriendlyName), IOTypeWord(record.wIOType),
                        FieldUtf8(record.wszModelNumber), GuidUtf8(pDevices[i].clsidMarnix)});
    }
    ::CoTaskMemFree(pDevices);
    if (!ctx.Out().IsJson())
        for (const std::string& line : FormatTable(rows)) ctx.Out().Line(line);
    CJson result = ctx.Result();
    result.Add("all", CJson::Bool(bAll));
    result.Add("devices", std::move(list));
    return ctx.Succeed(result);
}
