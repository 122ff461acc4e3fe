// doctor: every instance key of the imaging device class, and why the ones
// the manager does not list are missing.  Reads the store itself, never
// writes it.

#include "tools/kvscan/commands.h"

#include "base/chkey.h"
#include "tools/kvscan/registration_info.h"
#include "tools/kvscan/status_text.h"
#include "tools/kvscan/text.h"

#include <objbase.h>

#include <set>

namespace {

// The type IOTypeWord calls "network"; MissingValue asks such devices for a NetworkDeviceID as
// well.
constexpr DWORD kNetworkIOType = 5;

/// \brief A finding: a stable code for scripts and a sentence for people.
struct FINDING {
    // Not owned. The codes are string literals, so copies of a finding may share the pointer; a
    // code built at run time would dangle.
    const char* pszCode;
    std::string text;
};

/// What doctor found about one instance key.
struct KEY_VERDICT {
    // UTF-8, the same form RecordIndex gives, because Diagnose looks the key up in sets of those
    // strings.
    std::string key;
    std::string friendlyName;
    const char* pszListed;  // "present", "installed", "no", or "unknown" without a manager
    FINDING reason;
    HRESULT hrIndex;  // what GetScannerByIndex said (S_OK without a manager)
    std::vector<FINDING> notes;
};

// The registry type is not checked, only the size: a value longer than four bytes makes the query
// fail. On failure *pdwValue is left unchanged.
bool ReadNumber(HKEY hKey, LPCWSTR pszName, DWORD* pdwValue)
{
    DWORD dwValue = 0, cb = sizeof(dwValue);
    if (::RegQueryValueExW(hKey, pszName, nullptr, nullptr, reinterpret_cast<BYTE*>(&dwValue), &cb) != ERROR_SUCCESS)
        return false;
    *pdwValue = dwValue;
    return true;
}

// The braced form has 32 hex digits, 4 hyphens and 2 braces, 38 characters in all. Length and
// brace are tested first so that only this form is accepted, whatever else CLSIDFromString may
// convert.
bool IsBracedGuid(const std::wstring& text)
{
    CLSID clsid;
    return text.size() == 38 && text.front() == L'{' && SUCCEEDED(::CLSIDFromString(text.c_str(), &clsid));
}

std::string WidthView(int bits) { return std::to_string(bits) + "-bit"; }

// Whether a class can be loaded in process by a program of this width: its
// registration, its file, and the other width's registry view.
bool RegistrationProblem(const char* pszWhat, REFCLSID clsid, FINDING* pFinding)
{
    // Returns true and fills the finding when there is a problem; on false the finding is left
    // alone, and RunDoctor relies on that for its initial "registered".
    const CLASS_REGISTRATION reg = FindClassRegistration(clsid);
    const std::string name = std::string(pszWhat) + " " + GuidUtf8(clsid);
    // Has to come before the plain "not registered" test, which is also true here and would hide
    // the more useful answer that the class exists in the other registry view.
    if (!reg.bRegistered && reg.bOtherViewRegistered) {
        *pFinding = {"registered-other-width-only",
                     name + " is registered only in the " + WidthView(OtherViewBits()) + " registry view (to " +
                         Utf8(reg.otherPath) + "); " + WidthView(ProgramBits()) + " programs cannot load it"};
        return true;
    }
    if (!reg.bRegistered) {
        *pFinding = {"not-registered", name + " is not registered (no InprocServer32)"};
        return true;
    }
    if (!reg.bFileExists) {
        *pFinding = {"server-file-missing", name + " is registered to " + Utf8(reg.path) + ", which does not exist"};
        return true;
    }
    return false;
}

// The first value the manager needs that the key lacks, checked in the order
// the manager reads them.
bool MissingValue(HKEY hInstance, HKEY hData, FINDING* pFinding)
{
    std::wstring text;
    // A value that is there but is not a braced class identifier counts as missing.
    if (!ReadRegistryText(hData, L"VornicCLSID", &text) || !IsBracedGuid(text)) {
        *pFinding = {"no-driver-class", "no driver class (VornicCLSID missing or not a class identifier)"};
        return true;
    }
    std::wstring devName;
    // A missing CreateFileName is no fault, as it only means that the device is not present; just
    // an overlong one is reported.
    if (ReadRegistryText(hInstance, L"CreateFileName", &devName) && devName.size() > 255) {
        *pFinding = {"device-name-too-long", "the device name (CreateFileName) is longer than 255 characters"};
        return true;
    }
    DWORD dwIOType = 0;
    // Only the low word holds the I/O type: 0x00010005 still counts as 5. The identifier is needed
    // for network devices alone, so other types skip the test.
    if (ReadNumber(hData, L"VornicIOType", &dwIOType) && LOWORD(dwIOType) == kNetworkIOType &&
        (!ReadRegistryText(hData, L"NetworkDeviceID", &text) || text.empty() || text.size() > 255)) {
        *pFinding = {"network-device-without-id", "a network device (VornicIOType 5) without a usable NetworkDeviceID"};
        return true;
    }
    // A name that is absent and one longer than 255 characters share the same code.
    if (!ReadRegistryText(hInstance, L"FriendlyName", &text) || text.size() > 255) {
        *pFinding = {"no-friendly-name", "no friendly name"};
        return true;
    }
    return false;
}

// Takes "0000" but not a ten-letter subkey such as "Properties".
bool IsInstanceKeyName(const std::wstring& key)
{
    return !key.empty() && key.size() <= 4 && key.find(L'\\') == std::wstring::npos;
}

// Explains one instance key. What the manager lists comes first, then what the registry shows,
// then the manager's status for the index, and only then the single values. The first branch that
// applies gives the reason, so moving a branch changes the answers; problems with the driver's
// registration are added as notes afterwards.
KEY_VERDICT Diagnose(IKVScnMgr7* pManager, HKEY hClass, const std::wstring& key, const std::set<std::string>& present,
                     const std::set<std::string>& installed)
{
    // Filled by position, so this must follow the order of the members of KEY_VERDICT. "no" is
    // only a starting value, which the present and installed branches replace.
    KEY_VERDICT verdict{Utf8(key), {}, pManager ? "no" : "unknown", {}, S_OK, {}};
    CHKEY hInstance, hData;
    ::RegOpenKeyExW(hClass, key.c_str(), 0, KEY_READ, hInstance.put());
    // The results of both opens are dropped on purpose of the chain below, which tests the handles
    // instead: an empty one means that the key could not be opened.
    if (hInstance) ::RegOpenKeyExW(hInstance.get(), L"DeviceData", 0, KEY_READ, hData.put());
    std::wstring text;
    if (hInstance && ReadRegistryText(hInstance.get(), L"FriendlyName", &text)) verdict.friendlyName = Utf8(text);

    SCAN_DEV_INFO_EX record{};
    // Without a manager hrIndex stays S_OK, so none of the branches that compare it with an error
    // code can apply.
    if (pManager) verdict.hrIndex = pManager->GetScannerByIndex(const_cast<LPWSTR>(key.c_str()), &record);

    std::wstring clsidText;
    const bool bClsid = hData && ReadRegistryText(hData.get(), L"VornicCLSID", &clsidText) && IsBracedGuid(clsidText);
    FINDING missing;
    std::wstring devName;
    if (present.count(verdict.key)) {
        verdict.pszListed = "present";
        verdict.reason = {"present", "present"};
    } else if (installed.count(verdict.key)) {
        verdict.pszListed = "installed";
        verdict.reason = {"installed-only", "installed only: not present (no CreateFileName)"};
    } else if (!hInstance) {
        verdict.reason = {"key-unreadable", "the key cannot be read"};
    } else if (verdict.hrIndex == KVSCN_E_NO_DEVICE_KEY || !IsInstanceKeyName(key)) {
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
        // The branches above have already ruled out an empty hInstance or hData, so MissingValue
        // gets two open keys.
        verdict.reason = {"probing-mode", "the library is probing drivers instead of reading the store"};
    } else if (MissingValue(hInstance.get(), hData.get(), &missing)) {
        verdict.reason = missing;
    } else if (!pManager) {
        // Without a manager, what the store holds is all there is to say.
        const bool bPresent = ReadRegistryText(hInstance.get(), L"CreateFileName", &devName);
        verdict.reason = bPresent ? FINDING{"complete", "the store's values are complete (present)"}
                                  : FINDING{"complete-not-present",
                                            "the store's values are complete (installed, not present: no "
                                            "CreateFileName)"};
    } else {
        // Reached when the manager does not list the key although no check found a cause; its own
        // status is then the only explanation left.
        verdict.reason = {"refused", "the manager refused it: " + StatusSentence(verdict.hrIndex)};
    }
    CLSID clsid{};
    FINDING problem;
    // Done for listed devices too, since a device can be listed while its driver class cannot be
    // loaded.
    if (bClsid && SUCCEEDED(::CLSIDFromString(clsidText.c_str(), &clsid)) &&
        RegistrationProblem("driver class", clsid, &problem))
        verdict.notes.push_back({problem.pszCode == std::string("not-registered")        ? "driver-not-registered"
                                 : problem.pszCode == std::string("server-file-missing") ? "driver-file-missing"
                                                                                          : "driver-other-width-only",
                                 problem.text});
    return verdict;
}

// With no manager, or when the enumeration fails, the set is empty and Diagnose goes on to its
// other checks.
std::set<std::string> Indexes(IKVScnMgr7* pManager, bool bPresent)
{
    std::vector<SCAN_DEV_INFO_EX> devices;
    std::set<std::string> indexes;
    if (pManager && SUCCEEDED(ListDevices(pManager, bPresent, &devices)))
        for (const auto& d : devices) indexes.insert(RecordIndex(d));
    return indexes;
}

}  // namespace

CJson FindingJson(const FINDING& finding)
{
    CJson json = CJson::Object();
    json.Add("code", CJson::String(finding.pszCode));
    json.Add("message", CJson::String(finding.text));
    return json;
}

// Reports in four steps: the manager, the stored choice, the class key and then each instance key.
// Problems found on the way are part of the report and do not stop it, so once the arguments are
// accepted the command ends through Succeed; scripts have to read the codes, not the exit code.
int RunDoctor(CCommandContext& ctx)
{
    if (!ctx.Args().Operands().empty()) return ctx.UsageError("doctor takes no operands");
    const COutput& out = ctx.Out();
    const bool bText = !out.IsJson();
    CJson result = ctx.Result();

    // The manager: its registration, its file and its version.
    const CLASS_REGISTRATION reg = FindClassRegistration(CLSID_KVScnMgr);
    FINDING managerFinding{"registered", "registered"};
    const bool bProblem = RegistrationProblem("the manager", CLSID_KVScnMgr, &managerFinding);
    IKVScnMgr7* pManager = nullptr;
    // A registration problem skips the creation and keeps the more exact finding. The status set
    // here only marks the manager as unusable.
    HRESULT hrManager = bProblem ? REGDB_E_CLASSNOTREG : ctx.Manager(&pManager);
    // Manager goes through the ProgID, while the check above used the class identifier. A class
    // can therefore be registered and still fail here with CO_E_CLASSSTRING because its ProgID is
    // not.
    if (!bProblem && FAILED(hrManager))
        managerFinding = {hrManager == CO_E_CLASSSTRING ? "progid-not-registered" : "cannot-create",
                          "the manager cannot be created: " + StatusSentence(hrManager)};
    if (FAILED(hrManager)) pManager = nullptr;
    const std::string version = reg.bRegistered ? FileVersionText(reg.path) : std::string();
    CJson manager = CJson::Object();
    manager.Add("clsid", CJson::String(GuidUtf8(CLSID_KVScnMgr)));
    manager.Add("path", reg.bRegistered ? CJson::String(Utf8(reg.path)) : CJson::Null());
    manager.Add("fileVersion", version.empty() ? CJson::Null() : CJson::String(version));
    manager.Add("usable", CJson::Bool(pManager != nullptr));
    manager.Add("verdict", FindingJson(managerFinding));
    result.Add("manager", std::move(manager));
    if (bText) {
        out.Line("Manager " + GuidUtf8(CLSID_KVScnMgr) + " (" + WidthView(ProgramBits()) + " view): " +
                 (reg.bRegistered ? Utf8(reg.path) + (version.empty() ? "" : ", version " + version) : "-"));
        if (pManager == nullptr)
            out.Line("  problem: " + managerFinding.text + "; the store is read without it");
    }

    // The stored choice.
    const STORED_CHOICE choice = ReadStoredChoice();
    // Stays null when no choice is stored, so the member is there in either case.
    CJson stored = CJson::Null();
    if (choice.bStored) {
        stored = CJson::Object();
        stored.Add("friendlyName", CJson::String(Utf8(choice.friendlyName)));
        stored.Add("driverClass", CJson::String(Utf8(choice.driverClass)));
    }
    result.Add("storedChoice", std::move(stored));
    if (bText)
        out.Line("Stored choice: " + (choice.bStored ? "\"" + Utf8(choice.friendlyName) + "\", driver class " +
                                                           Utf8(choice.driverClass)
                                                     : std::string("none")));

    // The class key and its instance keys.
    const std::string classKey = "HKLM\\" + Utf8(kImageClassKey);
    result.Add("classKey", CJson::String(classKey));
    CHKEY hClass;
    const LSTATUS l = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kImageClassKey, 0, KEY_READ, hClass.put());
    std::vector<std::wstring> keys;
    // If the class key did not open, the loop does not run and keys stays empty. Any status other
    // than success ends the enumeration, including the normal end of the list.
    for (DWORD i = 0; l == ERROR_SUCCESS; ++i) {
        wchar_t szName[256];
        // Set again on each pass: the call takes the buffer size in cch and replaces it with the
        // name's length without the NUL, which the next line but one uses.
        DWORD cch = ARRAYSIZE(szName);
        if (::RegEnumKeyExW(hClass.get(), i, szName, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        keys.emplace_back(szName, cch);
    }
    // The order matters: a key that does not exist is told apart from one that cannot be opened,
    // and an empty list means "no instance keys" only after both are ruled out.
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
    result.Add("store", FindingJson(store));
    if (bText) out.Line("Imaging device class " + classKey + ": " + store.text);

    // Both sets are fetched once, before the loop, and shared by all the keys.
    const std::set<std::string> present = Indexes(pManager, true);
    const std::set<std::string> installed = Indexes(pManager, false);
    std::vector<KEY_VERDICT> verdicts;
    for (const std::wstring& key : keys) verdicts.push_back(Diagnose(pManager, hClass.get(), key, present, installed));

    size_t cPresent = 0, cInstalled = 0, cMissing = 0, cUnknown = 0;
    CJson list = CJson::Array();
    std::vector<std::vector<std::string>> rows{{"KEY", "NAME", "VERDICT"}};
    for (const KEY_VERDICT& v : verdicts) {
        // A std::string, so that the tests below compare text and not pointers. The conditional
        // picks one of the four counters and the increment applies to it; "unknown" occurs only
        // without a manager.
        const std::string listed = v.pszListed;
        (listed == "present" ? cPresent : listed == "installed" ? cInstalled : listed == "no" ? cMissing : cUnknown)++;
        CJson json = CJson::Object();
        json.Add("key", CJson::String(v.key));
        json.Add("friendlyName", v.friendlyName.empty() ? CJson::Null() : CJson::String(v.friendlyName));
        json.Add("listed", CJson::String(listed));
        json.Add("reason", CJson::String(v.reason.pszCode));
        json.Add("reasonText", CJson::String(v.reason.text));
        // Null without a manager, as the S_OK in hrIndex then is no answer from GetScannerByIndex.
        json.Add("indexStatus", pManager ? StatusJson(v.hrIndex) : CJson::Null());
        CJson notes = CJson::Array();
        for (const FINDING& n : v.notes) notes.Push(FindingJson(n));
        json.Add("notes", std::move(notes));
        list.Push(std::move(json));
        rows.push_back({v.key, v.friendlyName.empty() ? "-" : v.friendlyName,
                        listed == "no" ? "not listed: " + v.reason.text : v.reason.text});
        // Each note gets a row of its own with the first two cells empty, which puts it in the
        // VERDICT column under its key.
        for (const FINDING& n : v.notes) rows.push_back({"", "", "note: " + n.text});
    }
    if (bText) {
        // Without this test an empty store would print a table with nothing but its header.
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
