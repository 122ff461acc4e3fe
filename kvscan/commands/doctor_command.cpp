// doctor: every instance key of the imaging device class, and why the ones
// the manager does not list are missing.  Reads the store itself, never
// writes it.

#include "kvscan/commands/commands.h"

#include "base/chkey.h"
#include "base/guid_text.h"
#include "base/text.h"
#include "discovery/device_reader.h"
#include "kvscan/commands/network_probe.h"
#include "kvscan/commands/registration_info.h"
#include "kvscan/output/status_text.h"
#include "kvscan/output/text.h"

#include <objbase.h>

#include <optional>
#include <set>

namespace {

/// \brief A finding: a stable code for scripts and a sentence for people.
struct FINDING {
    const char* pszCode;
    std::string text;
};

CJson FindingJson(const FINDING& finding)
{
    CJson json = CJson::Object();
    json.Add("code", CJson::String(finding.pszCode));
    json.Add("message", CJson::String(finding.text));
    return json;
}

/// What doctor found about one instance key.
struct KEY_VERDICT {
    std::string key;
    std::string friendlyName;
    const char* pszListed;  // "present", "installed", "no", or "unknown" without a manager
    FINDING reason;
    HRESULT hrIndex;  // what GetScannerByIndex said (S_OK without a manager)
    std::vector<FINDING> notes;
};

std::string WidthView(int bits) { return std::to_string(bits) + "-bit"; }

/// \brief The codes of the ways a class cannot be loaded.
struct PROBLEM_CODES {
    const char* pszOtherWidthOnly;
    const char* pszNotRegistered;
    const char* pszFileMissing;
};
const PROBLEM_CODES kManagerProblems{"registered-other-width-only", "not-registered", "server-file-missing"};
const PROBLEM_CODES kDriverProblems{"driver-other-width-only", "driver-not-registered", "driver-file-missing"};

// Whether a class can be loaded in process by a program of this width: its
// registration, its file, and the other width's registry view.
bool RegistrationProblem(const std::string& name, const CLASS_REGISTRATION& reg, const PROBLEM_CODES& codes,
                         FINDING* pFinding)
{
    if (!reg.bRegistered && reg.bOtherViewRegistered) {
        *pFinding = {codes.pszOtherWidthOnly,
                     name + " is registered only in the " + WidthView(OtherViewBits()) + " registry view (to " +
                         Utf8(reg.otherPath) + "); " + WidthView(ProgramBits()) + " programs cannot load it"};
        return true;
    }
    if (!reg.bRegistered) {
        *pFinding = {codes.pszNotRegistered, name + " is not registered (no InprocServer32)"};
        return true;
    }
    if (!reg.bFileExists) {
        *pFinding = {codes.pszFileMissing, name + " is registered to " + Utf8(reg.path) + ", which does not exist"};
        return true;
    }
    return false;
}

// Why the reader refuses a key whose values are incomplete: the reader says
// which of its rules the key broke, doctor says it in words.
bool MissingValue(DEVICE_KEY_RULE rule, FINDING* pFinding)
{
    static const struct {
        DEVICE_KEY_RULE rule;
        FINDING finding;
    } kMissing[] = {
        {kRuleDriverClass, {"no-driver-class", "no driver class (VornicCLSID missing or not a class identifier)"}},
        {kRuleDeviceNameFits,
         {"device-name-too-long", "the device name (CreateFileName) is longer than 255 characters"}},
        {kRuleNetworkDeviceId,
         {"network-device-without-id", "a network device (VornicIOType 5) without a usable NetworkDeviceID"}},
        {kRuleFriendlyName, {"no-friendly-name", "no friendly name (none stored, or longer than a record holds)"}},
    };
    for (const auto& m : kMissing) {
        if (m.rule != rule) continue;
        *pFinding = m.finding;
        return true;
    }
    return false;
}

// An instance key's name as the manager walks the class key: its narrow form,
// which must name the same key again.
bool IsDeviceIndex(const std::wstring& key)
{
    const std::string narrow = WideToNarrowString(key.c_str());
    return IsInstanceKeyName(narrow.c_str()) && NarrowToWideString(narrow.c_str()) == key;
}

KEY_VERDICT Diagnose(IKVScnMgr7* pManager, HKEY hClass, const std::wstring& key, const std::set<std::string>& present,
                     const std::set<std::string>& installed)
{
    KEY_VERDICT verdict{Utf8(key), {}, pManager ? "no" : "unknown", {}, S_OK, {}};
    CHKEY hInstance, hData;
    ::RegOpenKeyExW(hClass, key.c_str(), 0, KEY_READ, hInstance.put());
    if (hInstance) ::RegOpenKeyExW(hInstance.get(), kStoreDeviceData.pwszName, 0, KEY_READ, hData.put());
    std::wstring text;
    if (hInstance && ReadRegistryText(hInstance.get(), kStoreFriendlyName.pwszName, &text)) verdict.friendlyName = Utf8(text);

    SCAN_DEV_INFO_EX record{};
    if (pManager) verdict.hrIndex = pManager->GetScannerByIndex(const_cast<LPWSTR>(key.c_str()), &record);

    const DEVICE_KEY_CHECK reading =
        hData && IsDeviceIndex(key) ? CheckDeviceKey(hClass, WideToNarrowString(key.c_str()).c_str()) : DEVICE_KEY_CHECK{};
    FINDING missing;
    if (present.count(verdict.key)) {
        verdict.pszListed = "present";
        verdict.reason = {"present", "present"};
    } else if (installed.count(verdict.key)) {
        verdict.pszListed = "installed";
        verdict.reason = {"installed-only", "installed only: not present (no CreateFileName)"};
    } else if (!hInstance) {
        verdict.reason = {"key-unreadable", "the key cannot be read"};
    } else if (verdict.hrIndex == KVSCN_E_NO_DEVICE_KEY || !IsDeviceIndex(key)) {
        verdict.reason = {"not-a-device-index", "the key's name is not a device index (1 to 4 characters)"};
    } else if (!hData) {
        verdict.reason = {"no-device-data", "no DeviceData key"};
    } else if (verdict.hrIndex == KVSCN_E_DRIVER_UNAVAILABLE) {
        verdict.reason = {"driver-unavailable",
                          "the driver could not be created (asked for the model number, as no ModelString is stored)"};
    } else if (verdict.hrIndex == KVSCN_E_DRIVER_NO_ANSWER) {
        verdict.reason = {"driver-no-answer", "the driver did not answer (open, lock or capabilities failed when asked "
                                              "for the model number, as no ModelString is stored)"};
    } else if (verdict.hrIndex == KVSCN_E_NEEDS_STORE) {
        verdict.reason = {"probing-mode", "the library is probing drivers instead of reading the store"};
    } else if (MissingValue(reading.rule, &missing)) {
        verdict.reason = missing;
    } else if (!pManager) {
        // Without a manager, what the store holds is all there is to say.
        verdict.reason = reading.bDevName ? FINDING{"complete", "the store's values are complete (present)"}
                                          : FINDING{"complete-not-present",
                                                    "the store's values are complete (installed, not present: no "
                                                    "CreateFileName)"};
    } else {
        verdict.reason = {"refused", "the manager refused it: " + StatusSentence(verdict.hrIndex)};
    }
    FINDING problem;
    if (reading.bDriverClass &&
        RegistrationProblem("driver class " + GuidUtf8(reading.clsidDriver),
                            FindClassRegistration(reading.clsidDriver), kDriverProblems, &problem))
        verdict.notes.push_back(problem);
    return verdict;
}

// The manager: its registration, its file and its version; null when it
// cannot be created (the store is then read without it).
IKVScnMgr7* DoctorManager(CCommandContext& ctx, CJson* pResult)
{
    const CLASS_REGISTRATION reg = FindClassRegistration(CLSID_KVScnMgr);
    FINDING managerFinding{"registered", "registered"};
    const bool bProblem =
        RegistrationProblem("the manager " + GuidUtf8(CLSID_KVScnMgr), reg, kManagerProblems, &managerFinding);
    IKVScnMgr7* pManager = nullptr;
    HRESULT hrManager = bProblem ? REGDB_E_CLASSNOTREG : ctx.Manager(&pManager);
    if (!bProblem && FAILED(hrManager))
        managerFinding = {hrManager == CO_E_CLASSSTRING ? "progid-not-registered" : "cannot-create",
                          "the manager cannot be created: " + StatusSentence(hrManager)};
    if (FAILED(hrManager)) pManager = nullptr;
    const std::string version = ManagerFileVersion(reg);
    CJson manager = ManagerRegistrationJson(reg, version);
    manager.Add("usable", CJson::Bool(pManager != nullptr));
    manager.Add("verdict", FindingJson(managerFinding));
    pResult->Add("manager", std::move(manager));
    if (!ctx.Out().IsJson()) {
        ctx.Out().Line("Manager " + GuidUtf8(CLSID_KVScnMgr) + " (" + WidthView(ProgramBits()) + " view): " +
                       (reg.bRegistered ? Utf8(reg.path) + (version.empty() ? "" : ", version " + version) : "-"));
        if (pManager == nullptr) ctx.Out().Line("  problem: " + managerFinding.text + "; the store is read without it");
    }
    return pManager;
}

void DoctorStoredChoice(const CCommandContext& ctx, CJson* pResult)
{
    const STORED_CHOICE choice = ReadStoredChoice();
    CJson stored = CJson::Null();
    if (choice.bStored) {
        stored = CJson::Object();
        stored.Add("friendlyName", CJson::String(Utf8(choice.friendlyName)));
        stored.Add("driverClass", CJson::String(Utf8(choice.driverClass)));
    }
    pResult->Add("storedChoice", std::move(stored));
    if (!ctx.Out().IsJson())
        ctx.Out().Line("Stored choice: " + (choice.bStored ? "\"" + Utf8(choice.friendlyName) + "\", driver class " +
                                                                 Utf8(choice.driverClass)
                                                           : std::string("none")));
}

// The class key's instance key names, and what the key itself says.
std::vector<std::wstring> DoctorClassKey(const CCommandContext& ctx, CHKEY* phClass, CJson* pResult)
{
    const std::string classKey = "HKLM\\" + Utf8(kImageClassKey);
    pResult->Add("classKey", CJson::String(classKey));
    const LSTATUS l = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kImageClassKey, 0, KEY_READ, phClass->put());
    std::vector<std::wstring> keys;
    for (DWORD i = 0; l == ERROR_SUCCESS; ++i) {
        wchar_t szName[256];
        DWORD cch = ARRAYSIZE(szName);
        if (::RegEnumKeyExW(phClass->get(), i, szName, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        keys.emplace_back(szName, cch);
    }
    const FINDING store = l == ERROR_FILE_NOT_FOUND ? FINDING{"class-key-missing",
                                                              "the imaging device class key does not exist: no "
                                                              "scanner was ever installed"}
                          : l != ERROR_SUCCESS ? FINDING{"class-key-unreadable",
                                                         "the imaging device class key cannot be opened: " +
                                                             StatusSentence(HRESULT_FROM_WIN32(l))}
                          : keys.empty() ? FINDING{"class-key-empty",
                                                   "the imaging device class key has no instance keys: no scanner is "
                                                   "installed"}
                                         : FINDING{"instance-keys", std::to_string(keys.size()) + " instance key(s)"};
    pResult->Add("store", FindingJson(store));
    if (!ctx.Out().IsJson()) ctx.Out().Line("Imaging device class " + classKey + ": " + store.text);
    return keys;
}

// The network device name of a key a network driver serves; empty
// for any other key.
std::wstring NetworkDeviceOf(HKEY hClass, const std::wstring& key)
{
    CHKEY hData;
    if (::RegOpenKeyExW(hClass, (key + L"\\DeviceData").c_str(), 0, KEY_READ, hData.put()) != ERROR_SUCCESS) return {};
    std::wstring clsidText, name;
    CLSID clsid{};
    if (!ReadRegistryText(hData.get(), L"VornicCLSID", &clsidText) ||
        FAILED(::CLSIDFromString(clsidText.c_str(), &clsid)) ||
        !ReadRegistryText(hData.get(), L"NetworkDeviceID", &name) || !IsProbedNetworkDevice(clsid, name))
        return {};
    return name;
}

// The daemons of the network scanners, all asked at once: which can scan.
std::vector<std::optional<NETWORK_PROBE>> DoctorNetwork(HKEY hClass, const std::vector<std::wstring>& keys)
{
    std::vector<std::wstring> names;
    std::vector<size_t> which;
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::wstring name = NetworkDeviceOf(hClass, keys[i]);
        if (name.empty()) continue;
        names.push_back(name);
        which.push_back(i);
    }
    const std::vector<NETWORK_PROBE> probes = ProbeNetworkScanners(names);
    std::vector<std::optional<NETWORK_PROBE>> byKey(keys.size());
    for (size_t i = 0; i < which.size(); ++i) byKey[which[i]] = probes[i];
    return byKey;
}

}  // namespace

int RunDoctor(CCommandContext& ctx)
{
    if (!ctx.Args().Operands().empty()) return ctx.UsageError("doctor takes no operands");
    const COutput& out = ctx.Out();
    const bool bText = !out.IsJson();
    CJson result = ctx.Result();

    IKVScnMgr7* pManager = DoctorManager(ctx, &result);
    DoctorStoredChoice(ctx, &result);
    CHKEY hClass;
    const std::vector<std::wstring> keys = DoctorClassKey(ctx, &hClass, &result);

    const std::set<std::string> present = ListedIndexes(pManager, true);
    const std::set<std::string> installed = ListedIndexes(pManager, false);
    std::vector<KEY_VERDICT> verdicts;
    for (const std::wstring& key : keys) verdicts.push_back(Diagnose(pManager, hClass.get(), key, present, installed));
    const std::vector<std::optional<NETWORK_PROBE>> network = DoctorNetwork(hClass.get(), keys);

    size_t cPresent = 0, cInstalled = 0, cMissing = 0, cUnknown = 0;
    CJson list = CJson::Array();
    std::vector<std::vector<std::string>> rows{{"KEY", "NAME", "VERDICT"}};
    for (size_t i = 0; i < verdicts.size(); ++i) {
        const KEY_VERDICT& v = verdicts[i];
        const std::string listed = v.pszListed;
        (listed == "present" ? cPresent : listed == "installed" ? cInstalled : listed == "no" ? cMissing : cUnknown)++;
        CJson json = CJson::Object();
        json.Add("key", CJson::String(v.key));
        json.Add("friendlyName", v.friendlyName.empty() ? CJson::Null() : CJson::String(v.friendlyName));
        json.Add("listed", CJson::String(listed));
        json.Add("reason", CJson::String(v.reason.pszCode));
        json.Add("reasonText", CJson::String(v.reason.text));
        json.Add("indexStatus", pManager ? StatusJson(v.hrIndex) : CJson::Null());
        CJson notes = CJson::Array();
        for (const FINDING& n : v.notes) notes.Push(FindingJson(n));
        json.Add("notes", std::move(notes));
        json.Add("network", network[i] ? ProbeJson(*network[i]) : CJson::Null());
        list.Push(std::move(json));
        rows.push_back({v.key, v.friendlyName.empty() ? "-" : v.friendlyName,
                        listed == "no" ? "not listed: " + v.reason.text : v.reason.text});
        for (const FINDING& n : v.notes) rows.push_back({"", "", "note: " + n.text});
        if (network[i]) rows.push_back({"", "", "network: " + network[i]->text + " [" + network[i]->pszCode + "]"});
    }
    if (bText) {
        if (!keys.empty())
            for (const std::string& line : FormatTable(rows)) out.Line("  " + line);
        if (pManager)
            out.Line(std::to_string(cPresent) + " present, " + std::to_string(cInstalled) + " installed only, " +
                     std::to_string(cMissing) + " not listed");
        else
            out.Line(std::to_string(cUnknown) + " instance key(s) read without the manager");
    }
    result.Add("keys", std::move(list));
    CJson summary = CJson::Object();
    summary.Add("present", CJson::Number(static_cast<int64_t>(cPresent)));
    summary.Add("installedOnly", CJson::Number(static_cast<int64_t>(cInstalled)));
    summary.Add("notListed", CJson::Number(static_cast<int64_t>(cMissing)));
    summary.Add("unknown", CJson::Number(static_cast<int64_t>(cUnknown)));
    result.Add("summary", std::move(summary));
    return ctx.Succeed(result);
}
