// The commands that read and choose devices through the manager's records.

#include "kvscan/commands/commands.h"

#include "base/text.h"
#include "kvscan/commands/network_probe.h"
#include "kvscan/commands/registration_info.h"
#include "kvscan/output/status_text.h"
#include "kvscan/output/text.h"

#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

namespace {

// N counts the terminating null, so a text of N - 1 characters is the longest that fits. On false
// the field is left as it was, which lets callers use the result as their length check.
template <size_t N>
bool CopyField(const std::wstring& text, WCHAR (&field)[N])
{
    if (text.size() >= N) return false;
    // The copy below writes no terminator; clearing the whole field first supplies it and leaves
    // no old characters behind the new text.
    std::fill(std::begin(field), std::end(field), L'\0');
    std::copy(text.begin(), text.end(), field);
    return true;
}

// Answers JSON null when nothing is stored, so a reader can tell that from a stored choice whose
// names are empty.
CJson ChoiceJson(const STORED_CHOICE& choice)
{
    if (!choice.bStored) return CJson::Null();
    CJson json = CJson::Object();
    json.Add("friendlyName", CJson::String(Utf8(choice.friendlyName)));
    json.Add("driverClass", CJson::String(Utf8(choice.driverClass)));
    return json;
}

// Two upper-case digits for each byte, with the separator only between bytes: 0A and FF give "0A
// FF" with a space and "0AFF" with an empty separator. No bytes give an empty string.
std::string HexBytes(const std::vector<BYTE>& bytes, const char* pszSeparator)
{
    std::string text;
    char sz[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(sz, sizeof(sz), "%02X", bytes[i]);
        if (i) text += pszSeparator;
        text += sz;
    }
    return text;
}

// Labels are padded to 21 characters so that the values line up. PrintDetails continues the same
// block, so a longer label here means changing the padding there too.
void PrintRecordLines(const COutput& out, const SCAN_DEV_INFO_EX& record)
{
    out.Line("Friendly name:       " + FieldUtf8(record.wszFriendlyName));
    out.Line("Index:               " + RecordIndex(record));
    out.Line("Device name:         " + FieldUtf8(record.wszDevName));
    out.Line("I/O type:            " + IOTypeWord(record.wIOType) + " (" + std::to_string(record.wIOType) + ")");
    out.Line("Model number:        " + FieldUtf8(record.wszModelNumber));
    out.Line("Driver class:        " + GuidUtf8(record.clsidVornic));
}

// The title and the lines are for text mode only; in JSON mode the record reaches the output
// through Succeed.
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

namespace {

// The network scanners among the records, probed at once; nothing for the others.
std::vector<std::optional<NETWORK_PROBE>> CheckNetworkScanners(const std::vector<SCAN_DEV_INFO_EX>& devices)
{
    // The two vectors run in parallel: names[k] is the device name of devices[which[k]]. They let
    // the probe take one compact batch while its results still find their way back to the right
    // records.
    std::vector<std::wstring> names;
    std::vector<size_t> which;
    for (size_t i = 0; i < devices.size(); ++i) {
        const std::wstring name = Wide(FieldUtf8(devices[i].wszDevName));
        if (!IsProbedNetworkDevice(devices[i].clsidVornic, name)) continue;
        names.push_back(name);
        which.push_back(i);
    }
    const std::vector<NETWORK_PROBE> probes = ProbeNetworkScanners(names);
    std::vector<std::optional<NETWORK_PROBE>> byDevice(devices.size());
    // Relies on one probe result for each name, in the order of names. If records 0 and 2 of three
    // are network scanners, which is {0, 2}, probes[1] lands in byDevice[2], and byDevice[1] stays
    // empty.
    for (size_t i = 0; i < which.size(); ++i) byDevice[which[i]] = probes[i];
    return byDevice;
}

}  // namespace

// Builds the JSON list and the text table side by side in one loop over the records, then writes
// whichever the output mode asks for. Operands are refused before the manager is created.
int RunList(CCommandContext& ctx)
{
    if (!ctx.Args().Operands().empty()) return ctx.UsageError("list takes no operands");
    const bool bAll = ctx.Args().Has(L"--all");
    const bool bCheck = ctx.Args().Has(L"--check");
    IKVScnMgr7* pManager = nullptr;
    HRESULT hr = ctx.Manager(&pManager);
    if (FAILED(hr)) return ctx.Fail("creating the device manager", hr);
    std::vector<SCAN_DEV_INFO_EX> devices;
    hr = ListDevices(pManager, !bAll, &devices);
    if (FAILED(hr)) return ctx.Fail(bAll ? "EnumerateScanners2(all)" : "EnumerateScanners2(present)", hr);
    // Needed with --all only, where the records mix present and absent devices and the index is
    // looked up in this set. Without --all the enumeration was already limited to present devices.
    const std::set<std::string> present = bAll ? ListedIndexes(pManager, true) : std::set<std::string>();

    // Without --check this is still one empty entry for each device, so checks has the same length
    // as devices in both cases.
    const std::vector<std::optional<NETWORK_PROBE>> checks = bCheck ? CheckNetworkScanners(devices)
                                                                     : std::vector<std::optional<NETWORK_PROBE>>(devices.size());

    CJson list = CJson::Array();
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"INDEX", "NAME", "I/O", "MODEL", "DRIVER CLASS"});
    // The optional columns are appended to the header in the same order as to each row below,
    // PRESENT before CHECK; a different order would put cells under the wrong heading.
    if (bAll) rows.back().push_back("PRESENT");
    if (bCheck) rows.back().push_back("CHECK");
    for (size_t i = 0; i < devices.size(); ++i) {
        const SCAN_DEV_INFO_EX& d = devices[i];
        const bool bPresent = !bAll || present.count(RecordIndex(d)) != 0;
        CJson json = RecordJson(d);
        json.Add("present", CJson::Bool(bPresent));
        // The member appears only with --check. Null then marks a device that was not probed,
        // which the table shows as "-".
        if (bCheck) json.Add("check", checks[i] ? ProbeJson(*checks[i]) : CJson::Null());
        list.Push(std::move(json));
        rows.push_back({RecordIndex(d), FieldUtf8(d.wszFriendlyName), IOTypeWord(d.wIOType),
                        FieldUtf8(d.wszModelNumber), GuidUtf8(d.clsidVornic)});
        if (bAll) rows.back().push_back(bPresent ? "yes" : "no");
        if (bCheck) rows.back().push_back(checks[i] ? checks[i]->pszCode : "-");
    }
    if (!ctx.Out().IsJson()) {
        if (!devices.empty()) {
            for (const std::string& line : FormatTable(rows)) ctx.Out().Line(line);
        } else if (bAll) {
            ctx.Out().Line("No scanner is installed or present.");
        } else {
            // Enumerates again, without the present filter, just for the wording: with three
            // installed scanners and none connected the line reads "No scanner is present; 3
            // installed (kvscan list --all)."
            std::vector<SCAN_DEV_INFO_EX> installed;
            ListDevices(pManager, false, &installed);
            ctx.Out().Line(installed.empty() ? std::string("No scanner is installed or present.")
                                             : "No scanner is present; " + std::to_string(installed.size()) +
                                                   " installed (kvscan list --all).");
        }
    }
    CJson result = ctx.Result();
    result.Add("all", CJson::Bool(bAll));
    result.Add("checked", CJson::Bool(bCheck));
    result.Add("scanners", std::move(list));
    return ctx.Succeed(result);
}

// Asking for the current scanner can change the stored choice, so the command reads that choice on
// both sides of the call and reports the difference along with the record.
int RunCurrent(CCommandContext& ctx)
{
    if (!ctx.Args().Operands().empty()) return ctx.UsageError("current takes no operands");
    IKVScnMgr7* pManager = nullptr;
    HRESULT hr = ctx.Manager(&pManager);
    if (FAILED(hr)) return ctx.Fail("creating the device manager", hr);
    // The manager stores the device it resolves, and a stored device that is
    // missing is replaced: what was stored before and after tells which.
    const STORED_CHOICE before = ReadStoredChoice();
    SCAN_DEV_INFO_EX record{};
    hr = pManager->GetCurrentScanner2(&record);
    if (FAILED(hr)) return ctx.Fail("GetCurrentScanner2", hr);
    const STORED_CHOICE after = ReadStoredChoice();
    // Compares the whole stored choice, so a changed driver class counts as a rewrite even when
    // the name stayed the same.
    const bool bRewritten = !(before == after);
    if (!ctx.Out().IsJson()) {
        ctx.Out().Line("Current scanner:");
        PrintRecordLines(ctx.Out(), record);
        // The order of the cases matters. A stored name that equals the found one, letter case
        // aside, means the same scanner with its entry corrected; any other stored name means it
        // was replaced; what remains is that nothing was stored before.
        if (bRewritten && before.bStored && SameName(record.wszFriendlyName, before.friendlyName))
            ctx.Out().Line("The stored choice \"" + Utf8(before.friendlyName) +
                           "\" was rewritten with this scanner's own name and driver class.");
        else if (bRewritten && before.bStored)
            ctx.Out().Line("The stored choice \"" + Utf8(before.friendlyName) +
                           "\" could not be found among the present scanners; it was replaced by this one.");
        else if (bRewritten)
            ctx.Out().Line("No choice was stored; this scanner is stored as the current one now.");
    }
    CJson stored = CJson::Object();
    // Both states are given in JSON, so a script can see what was replaced without parsing the
    // sentences above.
    stored.Add("before", ChoiceJson(before));
    stored.Add("after", ChoiceJson(after));
    stored.Add("rewritten", CJson::Bool(bRewritten));
    CJson result = ctx.Result();
    result.Add("scanner", RecordJson(record));
    result.Add("storedChoice", std::move(stored));
    return ctx.Succeed(result);
}

// Sets the current scanner by friendly name, then asks the manager for it again, so that the
// report shows what the manager now answers and not what was typed.
int RunUse(CCommandContext& ctx)
{
    const auto& operands = ctx.Args().Operands();
    if (operands.size() != 1) return ctx.UsageError("use takes one scanner name");
    SCAN_DEV_INFO_EX record{};
    // CopyField rejects a name too long for the field, so an overlong name is a usage error and is
    // not cut short into the name of some other scanner.
    if (operands[0].empty() || !CopyField(operands[0], record.wszFriendlyName))
        return ctx.UsageError("a scanner name is 1 to 255 characters");
    IKVScnMgr7* pManager = nullptr;
    HRESULT hr = ctx.Manager(&pManager);
    if (FAILED(hr)) return ctx.Fail("creating the device manager", hr);
    // Only the friendly name is filled in; the other fields of the record are zero.
    hr = pManager->SetCurrentScanner2(&record);
    if (FAILED(hr))
        return FailLookup(ctx, pManager, "SetCurrentScanner2(\"" + Utf8(operands[0]) + "\")", hr,
                          {DEVICE_CHOICE::BY_NAME, operands[0]});
    // A second record, because the first holds nothing but the name that was asked for.
    SCAN_DEV_INFO_EX current{};
    hr = pManager->GetCurrentScanner2(&current);
    if (FAILED(hr)) return ctx.Fail("GetCurrentScanner2", hr);
    return ReportRecord(ctx, "The current scanner is now:", current);
}

// Lets the person pick a scanner in the manager's dialog. Choosing none is an ordinary answer with
// an exit code of its own, kept apart from failures.
int RunSelect(CCommandContext& ctx)
{
    if (!ctx.Args().Operands().empty()) return ctx.UsageError("select takes no operands");
    const WORD wDlgType = ctx.Args().Has(L"--always") ? 1 : 0;
    IKVScnMgr7* pManager = nullptr;
    HRESULT hr = ctx.Manager(&pManager);
    if (FAILED(hr)) return ctx.Fail("creating the device manager", hr);
    SCAN_DEV_INFO_EX record{};
    hr = pManager->DlgGetScanner2(wDlgType, &record);
    // The dialog ends with E_FAIL when the person cancels it: a choice, not a failure.
    if (hr == E_FAIL || hr == S_FALSE) {
        // This branch must come before the FAILED test below: E_FAIL would be reported there as an
        // error, and S_FALSE, which is a success code, would pass it and print an empty record as
        // the chosen scanner.
        if (!ctx.Out().IsJson()) ctx.Out().Line("No scanner was chosen.");
        CJson result = ctx.Result();
        result.Add("chosen", CJson::Bool(false));
        result.Add("scanner", CJson::Null());
        // Written directly and not through Succeed, which would answer the success exit code. The
        // document still comes from Result and so says "ok": true, with "chosen" false.
        if (ctx.Out().IsJson()) ctx.Out().Document(result);
        return KVSCAN_EXIT_NO_DEVICE;
    }
    if (FAILED(hr)) return ctx.Fail("DlgGetScanner2(" + std::to_string(wDlgType) + ")", hr);
    if (!ctx.Out().IsJson()) {
        ctx.Out().Line("Chosen scanner:");
        PrintRecordLines(ctx.Out(), record);
    }
    CJson result = ctx.Result();
    result.Add("chosen", CJson::Bool(true));
    result.Add("scanner", RecordJson(record));
    return ctx.Succeed(result);
}

namespace {

/// \brief What show tells about a device beside its record.
struct DEVICE_DETAILS {
    // The statuses start as failures, so a detail that was not read is shown as missing and not as
    // an empty value.
    HRESULT hrContext = E_FAIL;
    std::string context;
    HRESULT hrExact = E_FAIL;
    std::string exact;
    // Has no status beside it: an empty string stands for no companion class, whatever the reason.
    std::string companion;
    HRESULT hrPexo = E_FAIL;
    // Means something only when hrPexo is a success; otherwise it is to be ignored.
    GUID pexo{};
};

// The record show is asked for: a present device, or an installed one.
HRESULT FindShownRecord(IKVScnMgr7* pManager, const DEVICE_CHOICE& choice, SCAN_DEV_INFO_EX* pRecord, bool* pbPresent)
{
    // Tries the manager's own lookup first and searches the installed scanners only when that
    // finds no present one. *pbPresent tells the caller which of the two supplied the record.
    const std::wstring& key = choice.text;
    *pbPresent = true;
    if (choice.kind == DEVICE_CHOICE::BY_SERIAL) {
        // The lookup by serial number reports presence itself, so its answer is returned as it is,
        // with no search among the installed scanners.
        BYTE byPresent = 0;
        // The const_cast is there because the manager's methods take a plain LPWSTR.
        const HRESULT hr = pManager->GetScannerBySN(const_cast<LPWSTR>(key.c_str()), pRecord, &byPresent);
        *pbPresent = byPresent != 0;
        return hr;
    }
    const HRESULT hr = choice.kind == DEVICE_CHOICE::BY_NAME
                           ? pManager->GetScannerByFriendlyName2(const_cast<LPWSTR>(key.c_str()), pRecord)
                           : pManager->GetScannerByIndex(const_cast<LPWSTR>(key.c_str()), pRecord);
    // The lookups find present devices only; an installed one is shown too.
    if ((hr == KVSCN_E_NOT_PRESENT || hr == KVSCN_E_NO_DEVICE) && FindInstalled(pManager, choice, pRecord)) {
        *pbPresent = false;
        // The lookup's failure status is replaced: for show, an installed scanner is a full
        // answer, and the absence is carried by *pbPresent alone.
        return S_OK;
    }
    return hr;
}

// Reads each detail on its own and keeps its status, so one that fails doesn't stop the others or
// the command.
DEVICE_DETAILS ReadDetails(IKVScnMgr7* pManager, SCAN_DEV_INFO_EX* pRecord, bool bPresent)
{
    DEVICE_DETAILS details;
    // Starts as null so that the CoTaskMemFree below, which accepts null, is valid even if the
    // call sets no string. The other two strings follow the same pattern.
    LPWSTR pszContext = nullptr;
    const std::wstring index = Wide(RecordIndex(*pRecord));
    // A present device is asked for by its index, an installed-only one by its friendly name.
    details.hrContext = bPresent ? pManager->GetContextIDByIndex(const_cast<LPWSTR>(index.c_str()), &pszContext)
                                 : pManager->GetContextIDByFriendlyName(pRecord->wszFriendlyName, &pszContext);
    // The text is copied before the manager's string is freed.
    if (SUCCEEDED(details.hrContext)) details.context = Utf8(pszContext);
    ::CoTaskMemFree(pszContext);

    LPWSTR pszExact = nullptr;
    // The status is kept as well as the text, because a success other than S_OK means that the
    // text is the model number standing in for a missing string.
    details.hrExact = pManager->GetExactModelString(pRecord, &pszExact);
    if (SUCCEEDED(details.hrExact)) details.exact = Utf8(pszExact);
    ::CoTaskMemFree(pszExact);

    // A local array and not a literal, since the parameter is a non-const char*.
    char szMarnix[] = "MarnixCLSID";
    LPWSTR pszCompanion = nullptr;
    // Only S_OK counts here: another success status leaves companion empty, which is then shown as
    // "none".
    if (pManager->GetDeviceDataString(pRecord, szMarnix, &pszCompanion) == S_OK) details.companion = Utf8(pszCompanion);
    ::CoTaskMemFree(pszCompanion);

    details.hrPexo = pManager->GetPexoCLSID(pRecord, &details.pexo);
    return details;
}

void PrintDetails(const COutput& out, const SCAN_DEV_INFO_EX& record, bool bPresent, const DEVICE_DETAILS& d)
{
    PrintRecordLines(out, record);
    out.Line(std::string("Present:             ") + (bPresent ? "yes" : "no (installed only)"));
    // Three outcomes are told apart: a stored identifier, a successful read of an empty one, and a
    // failed read, which prints the sentence for its status.
    out.Line("Context identifier:  " + (SUCCEEDED(d.hrContext) ? (d.context.empty() ? "(none stored)" : d.context)
                                                                : StatusSentence(d.hrContext)));
    // S_OK is the stored string as it stands; any other success gets the remark about the model
    // number; a failure prints its sentence.
    out.Line("Exact model string:  " + (d.hrExact == S_OK ? d.exact
                                        : SUCCEEDED(d.hrExact)
                                            ? d.exact + " (no ExactModelString stored: the model number)"
                                            : StatusSentence(d.hrExact)));
    out.Line("Companion class:     " + (d.companion.empty() ? std::string("none") : d.companion));
    out.Line("Pexo class:          " + (SUCCEEDED(d.hrPexo) ? GuidUtf8(d.pexo) : std::string("none")));
}

CJson DetailsJson(const CCommandContext& ctx, const SCAN_DEV_INFO_EX& record, bool bPresent, const DEVICE_DETAILS& d)
{
    CJson scanner = RecordJson(record);
    scanner.Add("present", CJson::Bool(bPresent));
    CJson result = ctx.Result();
    result.Add("scanner", std::move(scanner));
    // An empty identifier and a failed read both become null here, where the text output words
    // them differently.
    result.Add("contextId", SUCCEEDED(d.hrContext) && !d.context.empty() ? CJson::String(d.context) : CJson::Null());
    result.Add("exactModelString", SUCCEEDED(d.hrExact) ? CJson::String(d.exact) : CJson::Null());
    // Lets a JSON reader tell a stored string from a substituted model number, which
    // "exactModelString" alone does not show.
    result.Add("exactModelStringStatus", StatusJson(d.hrExact));
    result.Add("companionClass", d.companion.empty() ? CJson::Null() : CJson::String(d.companion));
    result.Add("pexoClass", SUCCEEDED(d.hrPexo) ? CJson::String(GuidUtf8(d.pexo)) : CJson::Null());
    return result;
}

}  // namespace

// Reads the choice, finds the record, then gathers the details. Once a record is found the command
// succeeds, even if some details could not be read.
int RunShow(CCommandContext& ctx)
{
    DEVICE_CHOICE choice;
    std::string error;
    // False rules out --current, so the device has to be named by index, name or serial number.
    if (!ParseDeviceChoice(ctx.Args(), false, &choice, &error)) return ctx.UsageError(error);

    IKVScnMgr7* pManager = nullptr;
    HRESULT hr = ctx.Manager(&pManager);
    if (FAILED(hr)) return ctx.Fail("creating the device manager", hr);

    SCAN_DEV_INFO_EX record{};
    bool bPresent = true;
    const std::string what = DeviceChoiceStep(choice, "GetScannerByIndex", "GetScannerByFriendlyName2");
    hr = FindShownRecord(pManager, choice, &record, &bPresent);
    // FindShownRecord has already searched the installed scanners for this choice and found none,
    // so null is passed here to say so without searching again.
    if ((hr == KVSCN_E_NOT_PRESENT || hr == KVSCN_E_NO_DEVICE) && choice.kind != DEVICE_CHOICE::BY_SERIAL)
        return FailLookup(ctx, what, hr, choice, nullptr);
    // Takes the other failures, and those of a lookup by serial number, for which FindInstalled
    // answers false.
    if (FAILED(hr)) return FailLookup(ctx, pManager, what, hr, choice);

    const DEVICE_DETAILS details = ReadDetails(pManager, &record, bPresent);
    if (!ctx.Out().IsJson()) PrintDetails(ctx.Out(), record, bPresent, details);
    return ctx.Succeed(DetailsJson(ctx, record, bPresent, details));
}

// Reads one DeviceData value twice: through the manager for its content, and directly from the
// registry for its stored type. The two together decide between a missing value, a number, a text
// and raw bytes.
int RunData(CCommandContext& ctx)
{
    const auto& operands = ctx.Args().Operands();
    if (operands.size() != 2) return ctx.UsageError("data takes INDEX and VALUE");
    SCAN_DEV_INFO_EX record{};
    // The limit of 4 is tested apart from CopyField, which checks only against the size of the
    // field.
    if (operands[0].empty() || !CopyField(operands[0], record.wszDevIndex) || operands[0].size() > 4)
        return ctx.UsageError("an index is 1 to 4 characters");
    if (operands[1].empty()) return ctx.UsageError("the value name is empty");
    // The manager takes the value name as narrow characters; the registry read below uses the wide
    // operand, and messages use the UTF-8 form in name.
    std::string valueName = WideToNarrowString(operands[1].c_str());
    const bool bNumber = ctx.Args().Has(L"--number");
    const std::string index = Utf8(operands[0]), name = Utf8(operands[1]);

    IKVScnMgr7* pManager = nullptr;
    HRESULT hr = ctx.Manager(&pManager);
    if (FAILED(hr)) return ctx.Fail("creating the device manager", hr);

    CJson result = ctx.Result();
    result.Add("index", CJson::String(index));
    result.Add("value", CJson::String(name));
    const std::string what = std::string(bNumber ? "GetDeviceDataNum" : "GetDeviceDataString") + "(\"" + name + "\")";
    DWORD dwValue = 0;
    LPWSTR psz = nullptr;
    // Only one of dwValue and psz is filled, depending on --number; the other keeps its zero or
    // null.
    hr = bNumber ? pManager->GetDeviceDataNum(&record, valueName.data(), &dwValue)
                 : pManager->GetDeviceDataString(&record, valueName.data(), &psz);
    const std::string text = Utf8(psz);
    ::CoTaskMemFree(psz);
    // A substitute or incomplete data does not end the command yet, because the stored type read
    // below can still explain it. Any other status is a failure of the call itself.
    if (hr != S_OK && hr != KVSCN_S_SUBSTITUTE && hr != KVSCN_E_DATA_INCOMPLETE) return ctx.Fail(what, hr);

    // The manager reads whatever bytes a value holds, and answers a missing
    // value like one it cannot read: the stored type tells them apart.
    STORED_VALUE stored;
    // Must come before the answer is used: type and bytes are valid only when this is true.
    const bool bStored = ReadDeviceDataValue(operands[0], operands[1], &stored);
    // Missing means that both sources agree: nothing found in the registry and no S_OK from the
    // manager. The report carries the status for a file not found, not the manager's ambiguous
    // one.
    if (!bStored && hr != S_OK) {
        CJson details = CJson::Object();
        details.Add("index", CJson::String(index));
        details.Add("value", CJson::String(name));
        if (ctx.Out().IsJson())
            ctx.Out().Document(ErrorDocument(ctx.Command(), "status", "no such value", what,
                                             HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), KVSCAN_EXIT_NO_DEVICE,
                                             std::move(details)));
        else
            ctx.Out().ErrorLine("kvscan data: no such value: the device " + index + " has no value \"" + name +
                                "\" in its DeviceData key");
        return KVSCAN_EXIT_NO_DEVICE;
    }
    // A value that the manager answered but that was not found in the registry is treated as text,
    // with no registry type to show.
    const bool bText = !bStored || stored.dwType == REG_SZ || stored.dwType == REG_EXPAND_SZ;
    const std::string type = bStored ? RegistryTypeName(stored.dwType) : std::string();
    // Stops a number request on a stored string before the S_OK case below, whatever number the
    // manager made of it.
    if (bNumber && bText && bStored)
        return ctx.FailSaying(what, KVSCN_E_DATA_INCOMPLETE,
                              "the value is text (" + type + "), not a number; read it without --number",
                              CJson::Object());
    // True when the request fits the stored kind. REG_DWORD with --number compares true with true
    // and prints the number; REG_SZ without it compares false with false and prints the text;
    // REG_DWORD without --number compares false with true and goes on to the bytes.
    if (hr == S_OK && bNumber == !bText) {
        if (!ctx.Out().IsJson()) ctx.Out().Line(bNumber ? std::to_string(dwValue) : text);
        result.Add("type", CJson::String(bNumber ? "number" : "string"));
        result.Add("registryType", type.empty() ? CJson::Null() : CJson::String(type));
        result.Add("data", bNumber ? CJson::Number(dwValue) : CJson::String(text));
        return ctx.Succeed(result);
    }
    // Not text, and not a number the manager reads: its bytes.
    if (!ctx.Out().IsJson()) ctx.Out().Line(HexBytes(stored.bytes, " "));
    result.Add("type", CJson::String("bytes"));
    result.Add("registryType", CJson::String(type));
    // JSON gets the digits without spaces, and "size" counts bytes, not digits: 0A FF becomes
    // "0AFF" with size 2.
    result.Add("data", CJson::String(HexBytes(stored.bytes, "")));
    result.Add("size", CJson::Number(static_cast<int64_t>(stored.bytes.size())));
    return ctx.Succeed(result);
}

// The counterpart of list for companion devices: it asks another interface of the manager, then
// reshapes each entry into an ordinary record so that the shared formatting functions apply.
int RunCompanions(CCommandContext& ctx)
{
    if (!ctx.Args().Operands().empty()) return ctx.UsageError("companions takes no operands");
    const bool bAll = ctx.Args().Has(L"--all");
    CComPtr<IKVMXMgr> pManager;
    HRESULT hr = ctx.CompanionManager(pManager.put());
    if (FAILED(hr)) return ctx.Fail("creating the device manager", hr);
    WORD wCount = 0;
    KVMX_DEV_INFO* pDevices = nullptr;
    // The flag has the opposite sense of --all: TRUE limits the answer to present devices.
    hr = pManager->EnumMXDevices(bAll ? FALSE : TRUE, &wCount, &pDevices);
    // No companion device is an empty list, as list has it.
    if (hr == KVSCN_E_NO_DEVICE) hr = S_OK;
    if (FAILED(hr)) return ctx.Fail(bAll ? "EnumMXDevices(all)" : "EnumMXDevices(present)", hr);
    // Keeps the loop below from reading through a null array, whatever count came with it.
    if (pDevices == nullptr) wCount = 0;

    CJson list = CJson::Array();
    std::vector<std::vector<std::string>> rows{{"INDEX", "NAME", "I/O", "MODEL", "COMPANION CLASS"}};
    for (WORD i = 0; i < wCount; ++i) {
        SCAN_DEV_INFO_EX record{};
        // Copies everything in front of clsidMarnix in one block. This holds only while
        // KVMX_DEV_INFO begins with the same fields, in the same layout, as SCAN_DEV_INFO_EX; a
        // field added or moved in one of them must be matched in the other.
        memcpy(&record, &pDevices[i], offsetof(KVMX_DEV_INFO, clsidMarnix));
        CJson json = RecordJson(record);
        // Taken from the manager's entry, as the copied record ends before this field. The entries
        // must therefore stay allocated until the loop is done.
        json.Add("companionClass", CJson::String(GuidUtf8(pDevices[i].clsidMarnix)));
        list.Push(std::move(json));
        rows.push_back({RecordIndex(record), FieldUtf8(record.wszFriendlyName), IOTypeWord(record.wIOType),
                        FieldUtf8(record.wszModelNumber), GuidUtf8(pDevices[i].clsidMarnix)});
    }
    ::CoTaskMemFree(pDevices);
    if (!ctx.Out().IsJson()) {
        // Tests the count and not rows, which holds the header even when there is no device.
        if (wCount == 0)
            ctx.Out().Line(bAll ? "No scanner with a companion class is installed."
                                : "No scanner with a companion class is present.");
        else
            for (const std::string& line : FormatTable(rows)) ctx.Out().Line(line);
    }
    CJson result = ctx.Result();
    result.Add("all", CJson::Bool(bAll));
    result.Add("devices", std::move(list));
    return ctx.Succeed(result);
}
