#include "manager/current_scanner.h"

#include "base/guid_text.h"
#include "base/reg_string.h"
#include "base/text.h"
#include "platform/settings_store.h"

#include <cstring>

namespace {

constexpr REGSAM kSettingsAccess = KEY_QUERY_VALUE | KEY_SET_VALUE;
constexpr DWORD kValueBuffer = 256;

bool ReadSetting(HKEY hKey, LPCSTR pszName, char (&buf)[kValueBuffer]) noexcept
{
    DWORD cb = kValueBuffer;
    if (SettingsStore().QueryValue(hKey, pszName, reinterpret_cast<BYTE*>(buf), &cb) != ERROR_SUCCESS) return false;
    return TerminateRegString(buf, cb, kValueBuffer);
}

}  // namespace

CCurrentScanner::CCurrentScanner() noexcept
{
    ISettingsStore& store = SettingsStore();
    HKEY hKey = nullptr;
    LSTATUS lStatus = store.OpenKey(kSettingsKeyPath, kSettingsAccess, &hKey);
    if (lStatus != ERROR_SUCCESS) {
        hKey = nullptr;
        lStatus = store.CreateKey(kSettingsKeyPath, kSettingsAccess, &hKey);
    }
    if (lStatus == ERROR_SUCCESS) m_hKey.reset(hKey);
}

bool CCurrentScanner::Load(CURRENT_SCANNER_PAIR* pPair) const noexcept
{
    if (!m_hKey) return false;
    char szName[kValueBuffer];
    char szClsid[kValueBuffer];
    if (!ReadSetting(m_hKey.get(), "FriendlyName", szName)) return false;
    if (!ReadSetting(m_hKey.get(), "CLSID", szClsid)) return false;

    CURRENT_SCANNER_PAIR pair{};
    if (!ParseBracedGuid(szClsid, &pair.clsid)) return false;
    // At most 255 narrow bytes, so the name always fits its 256 units.
    if (!NarrowToWide(szName, pair.wszFriendlyName, ARRAYSIZE(pair.wszFriendlyName))) return false;
    *pPair = pair;
    return true;
}

bool CCurrentScanner::Save(const CURRENT_SCANNER_PAIR& pair) const noexcept
{
    if (!m_hKey) return false;
    ISettingsStore& store = SettingsStore();

    // A name whose narrow form does not fit is refused, never cut: a cut name
    // could name another device.
    char szName[kValueBuffer];
    if (!WideToNarrow(pair.wszFriendlyName, szName, sizeof(szName))) return false;
    if (store.SetString(m_hKey.get(), "FriendlyName", szName, static_cast<DWORD>(strlen(szName) + 1)) != ERROR_SUCCESS)
        return false;

    char szClsid[kValueBuffer];
    if (!FormatBracedGuid(pair.clsid, szClsid, sizeof(szClsid))) return false;
    return store.SetString(m_hKey.get(), "CLSID", szClsid, static_cast<DWORD>(strlen(szClsid) + 1)) == ERROR_SUCCESS;
}
