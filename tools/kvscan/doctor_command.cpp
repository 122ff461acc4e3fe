// doctor: every instance key of the imaging device class, and why the ones
// the manager does not list are missing.  Reads the store itself, never
// writes it.

#include "tools/kvscan/commands.h"

#include "base/chkey.h"
#include "tools/kvscan/status_text.h"
#include "tools/kvscan/text.h"

#include <objbase.h>

#include <set>

namespace {

const wchar_t kImageClassKey[] =
    L"System\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
constexpr DWORD kNetworkIOType = 5;

/// What doctor found about one instance key.
struct KEY_VERDICT {
    std::string key;
    std::string friendlyName;
    const char* pszListed;  // "present", "installed", "no"
    std::string reason;
    HRESULT hrIndex;  // what GetScannerByIndex said
    std::vector<std::string> notes;
};

bool ReadString(HKEY hKey, LPCWSTR pszName, std::wstring* pValue)
{
    DWORD dwType = 0, cb = 0;
    if (::RegQueryValueExW(hKey, pszName, nullptr, &dwType, nullptr, &cb) != ERROR_SUCCESS) return false;
    if (dwType != REG_SZ && dwType != REG_EXPAND_SZ) return false;
    std::wstring value(cb / sizeof(wchar_t) + 1, L'\0');
    if (::RegQueryValueExW(hKey, pszName, nullptr, nullptr, reinterpret_cast<BYTE*>(value.data()), &cb) !=
        ERROR_SUCCESS)
        return false;
    value.resize(wcsnlen(value.c_str(), value.size()));
    *pValue = value;
    return true;
}

bool ReadNumber(HKEY hKey, LPCWSTR pszName, DWORD* pdwValue)
{
    DWORD dwValue = 0, cb = sizeof(dwValue);
    if (::RegQueryValueExW(hKey, pszName, nullptr, nullptr, reinterpret_cast<BYTE*>(&dwValue), &cb) != ERROR_SUCCESS)
        return false;
    *pdwValue = dwValue;
    return true;
}

bool IsBracedGuid(const std::wstring& text)
{
    CLSID clsid;
    return text.size() == 38 && text.front() == L'{' && SUCCEEDED(::CLSIDFromString(text.c_str(), &clsid));
}

// Whether a driver class can be loaded in process: its registration and its file.
std::string DriverRegistrationProblem(const std::wstring& clsidText)
{
    std::wstring path;
    CHKEY hServer;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, (L"CLSID\\" + clsidText + L"\\InprocServer32").c_str(), 0, KEY_READ,
                        hServer.put()) != ERROR_SUCCESS ||
        !ReadString(hServer.get(), nullptr, &path) || path.empty())
        return "driver class " + Utf8(clsidText) + " is not registered (no InprocServer32)";
    if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
        ::SearchPathW(nullptr, path.c_str(), nullptr, 0, nullptr, nullptr) == 0)
        return "driver class " + Utf8(clsidText) + " is registered to " + Utf8(path) + ", which does not exist";
    return {};
}

// The first value the manager needs that the key lacks, checked in the order
// the manager reads them.
std::string MissingValue(HKEY hInstance, HKEY hData)
{
    std::wstring text;
    if (!ReadString(hData, L"VornicCLSID", &text) || !IsBracedGuid(text))
        return "no driver class (VornicCLSID missing or not a class identifier)";
    std::wstring devName;
    if (ReadString(hInstance, L"CreateFileName", &devName) && devName.size() > 255)
        return "the device name (CreateFileName) is longer than 255 characters";
    DWORD dwIOType = 0;
    if (ReadNumber(hData, L"VornicIOType", &dwIOType) && LOWORD(dwIOType) == kNetworkIOType &&
        (!ReadString(hData, L"NetworkDeviceID", &text) || text.empty() || text.size() > 255))
        return "a network device (VornicIOType 5) without a usable NetworkDeviceID";
    if (!ReadString(hInstance, L"FriendlyName", &text) || text.size() > 255) return "no friendly name";
    return {};
}

KEY_VERDICT Diagnose(IKVScnMgr7* pManager, HKEY hClass, const std::wstring& key, const std::set<std::string>& present,
                     const std::set<std::string>& installed)
{
    KEY_VERDICT verdict{Utf8(key), {}, "no", {}, S_OK, {}};
    CHKEY hInstance, hData;
    ::RegOpenKeyExW(hClass, key.c_str(), 0, KEY_READ, hInstance.put());
    if (hInstance) ::RegOpenKeyExW(hInstance.get(), L"DeviceData", 0, KEY_READ, hData.put());
    std::wstring text;
    if (hInstance && ReadString(hInstance.get(), L"FriendlyName", &text)) verdict.friendlyName = Utf8(text);

    SCAN_DEV_INFO_EX record{};
    verdict.hrIndex = pManager->GetScannerByIndex(const_cast<LPWSTR>(key.c_str()), &record);

    std::wstring clsidText;
    const bool bClsid = hData && ReadString(hData.get(), L"VornicCLSID", &clsidText) && IsBracedGuid(clsidText);
    if (present.count(verdict.key)) {
        verdict.pszListed = "present";
        verdict.reason = "present";
    } else if (installed.count(verdict.key)) {
        verdict.pszListed = "installed";
        verdict.reason = "installed only: not present (no CreateFileName)";
    } else if (!hInstance) {
        verdict.reason = "the key cannot be read";
    } else if (verdict.hrIndex == KVSCN_E_NO_DEVICE_KEY) {
        verdict.reason = "the key's name is not a device index (1 to 4 characters)";
    } else if (!hData) {
        verdict.reason = "no DeviceData key";
    } else if (verdict.hrIndex == KVSCN_E_DRIVER_UNAVAILABLE) {
        verdict.reason = "the driver could not be created (asked for the model number, as no ModelString is stored)";
    } else if (verdict.hrIndex == KVSCN_E_DRIVER_NO_ANSWER) {
        verdict.reason = "the driver did not answer (open, lock or capabilities failed when asked for the model "
                         "number, as no ModelString is stored)";
    } else if (verdict.hrIndex == KVSCN_E_NEEDS_STORE) {
        verdict.reason = "the library is probing drivers instead of reading the store";
    } else {
        const std::string missing = MissingValue(hInstance.get(), hData.get());
        verdict.reason = !missing.empty() ? missing : "the manager refused it: " + StatusSentence(verdict.hrIndex);
    }
    if (bClsid) {
        const std::string problem = DriverRegistrationProblem(clsidText);
        if (!problem.empty()) verdict.notes.push_back(problem);
    }
    return verdict;
}

std::set<std::string> Indexes(IKVScnMgr7* pManager, bool bPresent)
{
    std::vector<SCAN_DEV_INFO_EX> devices;
    std::set<std::string> indexes;
    if (SUCCEEDED(ListDevices(pManager, bPresent, &devices)))
        for (const auto& d : devices) indexes.insert(RecordIndex(d));
    return indexes;
}

}  // namespace

int RunDoctor(CCommandContext& ctx)
{
    if (!ctx.Args().Operands().empty()) return ctx.UsageError("doctor takes no operands");
    IKVScnMgr7* pManager = nullptr;
    HRESULT hr = ctx.Manager(&pManager);
    if (FAILED(hr)) return ctx.Fail("creating the device manager", hr);

    CHKEY hClass;
    const LSTATUS l = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kImageClassKey, 0, KEY_READ, hClass.put());
    if (l != ERROR_SUCCESS) return ctx.Fail("opening HKLM\\" + Utf8(kImageClassKey), KVSCN_E_STORE_UNAVAILABLE);
    std::vector<std::wstring> keys;
    for (DWORD i = 0;; ++i) {
        wchar_t szName[256];
        DWORD cch = ARRAYSIZE(szName);
        if (::RegEnumKeyExW(hClass.get(), i, szName, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        keys.emplace_back(szName, cch);
    }

    const std::set<std::string> present = Indexes(pManager, true);
    const std::set<std::string> installed = Indexes(pManager, false);
    std::vector<KEY_VERDICT> verdicts;
    for (const std::wstring& key : keys) verdicts.push_back(Diagnose(pManager, hClass.get(), key, present, installed));

    size_t cPresent = 0, cInstalled = 0, cMissing = 0;
    CJson list = CJson::Array();
    std::vector<std::vector<std::string>> rows{{"KEY", "NAME", "VERDICT"}};
    for (const KEY_VERDICT& v : verdicts) {
        const std::string listed = v.pszListed;
        (listed == "present" ? cPresent : listed == "installed" ? cInstalled : cMissing)++;
        CJson json = CJson::Object();
        json.Add("key", CJson::String(v.key));
        json.Add("friendlyName", v.friendlyName.empty() ? CJson::Null() : CJson::String(v.friendlyName));
        json.Add("listed", CJson::String(listed));
        json.Add("reason", CJson::String(v.reason));
        json.Add("indexStatus", StatusJson(v.hrIndex));
        CJson notes = CJson::Array();
        for (const std::string& n : v.notes) notes.Push(CJson::String(n));
        json.Add("notes", std::move(notes));
        list.Push(std::move(json));
        rows.push_back({v.key, v.friendlyName.empty() ? "-" : v.friendlyName,
                        listed == "no" ? "not listed: " + v.reason : v.reason});
        for (const std::string& n : v.notes) rows.push_back({"", "", "note: " + n});
    }
    if (!ctx.Out().IsJson()) {
        ctx.Out().Line("Imaging device class HKLM\\" + Utf8(kImageClassKey) + ": " + std::to_string(keys.size()) +
                       " instance key(s)");
        for (const std::string& line : FormatTable(rows)) ctx.Out().Line("  " + line);
        ctx.Out().Line(std::to_string(cPresent) + " present, " + std::to_string(cInstalled) + " installed only, " +
                       std::to_string(cMissing) + " not listed");
    }
    CJson result = ctx.Result();
    result.Add("classKey", CJson::String("HKLM\\" + Utf8(kImageClassKey)));
    result.Add("keys", std::move(list));
    CJson summary = CJson::Object();
    summary.Add("present", CJson::Number(static_cast<int64_t>(cPresent)));
    summary.Add("installedOnly", CJson::Number(static_cast<int64_t>(cInstalled)));
    summary.Add("notListed", CJson::Number(static_cast<int64_t>(cMissing)));
    result.Add("summary", std::move(summary));
    return ctx.Succeed(result);
}
