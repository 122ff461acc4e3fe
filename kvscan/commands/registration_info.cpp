/*
 * Reads class registrations, the stored scanner choice, device data and file versions for
 * reporting, without writing to the registry. ReadRegistryText fetches raw text, ReadText adds the
 * expansion of environment variables, and ServerPath and ReadStoredChoice build on that.
 * FindClassRegistration combines ServerPath and OtherViewBits to look at both registry views.
 * Failures come back as false, an empty string or default fields, without the system's error code.
 */
#include "kvscan/commands/registration_info.h"

#include "base/chkey.h"
#include "kvscan/output/text.h"

#include <objbase.h>

#include <cstdio>
#include <vector>

bool ReadRegistryText(HKEY hKey, LPCWSTR pszName, std::wstring* pValue, DWORD* pdwType)
{
    DWORD dwType = 0, cb = 0;
    if (::RegQueryValueExW(hKey, pszName, nullptr, &dwType, nullptr, &cb) != ERROR_SUCCESS) return false;
    if (dwType != REG_SZ && dwType != REG_EXPAND_SZ) return false;
    // cb counts bytes and the stored text may lack a terminator, so the buffer gets one zeroed
    // character more: 10 bytes give 6 characters.
    std::wstring value(cb / sizeof(wchar_t) + 1, L'\0');
    if (::RegQueryValueExW(hKey, pszName, nullptr, nullptr, reinterpret_cast<BYTE*>(value.data()), &cb) !=
        ERROR_SUCCESS)
        return false;
    // Drops the terminator and whatever follows it, so that comparing and appending work on the
    // text alone.
    value.resize(wcsnlen(value.c_str(), value.size()));
    *pValue = value;
    if (pdwType) *pdwType = dwType;
    return true;
}

namespace {

const wchar_t kSettingsKey[] = L"Software\\Korvane\\Brimline\\kvdevmgr";

bool ReadText(HKEY hKey, LPCWSTR pszName, std::wstring* pValue)
{
    DWORD dwType = 0;
    std::wstring value;
    if (!ReadRegistryText(hKey, pszName, &value, &dwType)) return false;
    if (dwType == REG_EXPAND_SZ) {
        wchar_t szExpanded[MAX_PATH * 2];
        const DWORD cch = ::ExpandEnvironmentStringsW(value.c_str(), szExpanded, ARRAYSIZE(szExpanded));
        // The returned length includes the terminator, and one above the 520 characters of the
        // buffer means the text did not fit. The unexpanded value is kept then.
        if (cch > 0 && cch <= ARRAYSIZE(szExpanded)) value = szExpanded;
    }
    *pValue = value;
    return true;
}

// Reads the key's default value, which is what the null name stands for. A key whose default value
// is missing or empty counts as not registered.
bool ServerPath(HKEY hRoot, const std::wstring& subKey, REGSAM samView, std::wstring* pPath)
{
    CHKEY hServer;
    if (::RegOpenKeyExW(hRoot, subKey.c_str(), 0, KEY_READ | samView, hServer.put()) != ERROR_SUCCESS) return false;
    return ReadText(hServer.get(), nullptr, pPath) && !pPath->empty();
}

bool IsWow64()
{
    BOOL bWow64 = FALSE;
    return ::IsWow64Process(::GetCurrentProcess(), &bWow64) && bWow64;
}

}  // namespace

int ProgramBits() { return sizeof(void*) == 8 ? 64 : 32; }

// A 64-bit program gives 32, a 32-bit one under WOW64 gives 64, and a 32-bit one on a 32-bit
// system gives 0.
int OtherViewBits() { return sizeof(void*) == 8 ? 32 : IsWow64() ? 64 : 0; }

CLASS_REGISTRATION FindClassRegistration(REFCLSID clsid)
{
    CLASS_REGISTRATION reg;
    wchar_t szClsid[40];
    ::StringFromGUID2(clsid, szClsid, ARRAYSIZE(szClsid));
    const std::wstring subKey = std::wstring(L"CLSID\\") + szClsid + L"\\InprocServer32";
    // HKEY_CLASSES_ROOT merges the user's and the machine's classes, whereas the other view below
    // is read from the machine's classes only.
    reg.bRegistered = ServerPath(HKEY_CLASSES_ROOT, subKey, 0, &reg.path);
    if (reg.bRegistered) {
        std::wstring path = reg.path;
        // Quotes are removed from a copy just for the file check; reg.path keeps them as
        // registered.
        if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
        // A bare file name may not be in the current directory, so the search path is tried next.
        // With no buffer SearchPathW returns the size needed, which is nonzero when the file is
        // found.
        reg.bFileExists = ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
                          ::SearchPathW(nullptr, path.c_str(), nullptr, 0, nullptr, nullptr) != 0;
    }
    if (OtherViewBits() != 0) {
        const REGSAM samOther = sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
        reg.bOtherViewRegistered =
            ServerPath(HKEY_LOCAL_MACHINE, L"Software\\Classes\\" + subKey, samOther, &reg.otherPath);
    }
    return reg;
}

std::string FileVersionText(const std::wstring& path)
{
    DWORD dwHandle = 0;
    const DWORD cb = ::GetFileVersionInfoSizeW(path.c_str(), &dwHandle);
    if (cb == 0) return {};
    std::vector<BYTE> info(cb);
    if (!::GetFileVersionInfoW(path.c_str(), 0, cb, info.data())) return {};
    VS_FIXEDFILEINFO* pFixed = nullptr;
    UINT cbFixed = 0;
    // pFixed points into info and is not freed separately, so info must live until the text is
    // formatted.
    if (!::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&pFixed), &cbFixed) || pFixed == nullptr ||
        cbFixed < sizeof(VS_FIXEDFILEINFO))
        return {};
    char sz[64];
    snprintf(sz, sizeof(sz), "%lu.%lu.%lu.%lu", static_cast<unsigned long>(HIWORD(pFixed->dwFileVersionMS)),
             static_cast<unsigned long>(LOWORD(pFixed->dwFileVersionMS)),
             static_cast<unsigned long>(HIWORD(pFixed->dwFileVersionLS)),
             static_cast<unsigned long>(LOWORD(pFixed->dwFileVersionLS)));
    return sz;
}

STORED_CHOICE ReadStoredChoice()
{
    STORED_CHOICE choice;
    CHKEY hKey;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_QUERY_VALUE, hKey.put()) != ERROR_SUCCESS)
        return choice;
    const bool bName = ReadText(hKey.get(), L"FriendlyName", &choice.friendlyName);
    const bool bClsid = ReadText(hKey.get(), L"CLSID", &choice.driverClass);
    // With just one value present its field is still filled in, so callers must check bStored
    // before using the choice.
    choice.bStored = bName && bClsid;
    return choice;
}

// A const at namespace scope is local to its source file by default; the extern declaration in the
// header makes this one visible to others.
const wchar_t kImageClassKey[] =
    L"System\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

bool ReadDeviceDataValue(const std::wstring& index, const std::wstring& name, STORED_VALUE* pValue)
{
    CHKEY hData;
    const std::wstring subKey = std::wstring(kImageClassKey) + L"\\" + index + L"\\DeviceData";
    // A backslash in index would lead to a deeper key than one instance, so such an index is
    // refused before the registry is opened.
    if (index.empty() || index.find(L'\\') != std::wstring::npos ||
        ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, KEY_QUERY_VALUE, hData.put()) != ERROR_SUCCESS)
        return false;
    DWORD cb = 0;
    if (::RegQueryValueExW(hData.get(), name.c_str(), nullptr, &pValue->dwType, nullptr, &cb) != ERROR_SUCCESS)
        return false;
    pValue->bytes.resize(cb);
    if (::RegQueryValueExW(hData.get(), name.c_str(), nullptr, &pValue->dwType, pValue->bytes.data(), &cb) !=
        ERROR_SUCCESS)
        return false;
    // The second query sets cb to the bytes really read, which can be fewer than the first
    // reported if the value changed in between.
    pValue->bytes.resize(cb);
    return true;
}

std::string RegistryTypeName(DWORD dwType)
{
    switch (dwType) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return "REG_LINK";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    // Types without a case keep their number, so 8 becomes "type 8".
    default: return "type " + std::to_string(dwType);
    }
}
