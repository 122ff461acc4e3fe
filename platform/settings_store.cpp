/*
 * Forwards key and value operations to the registry below HKEY_CURRENT_USER and returns its status
 * codes unchanged.
 */
#include "platform/settings_store.h"

LSTATUS CRegistrySettingsStore::OpenKey(LPCSTR pszPath, REGSAM samDesired, HKEY* phKey)
{
    return ::RegOpenKeyExA(HKEY_CURRENT_USER, pszPath, 0, samDesired, phKey);
}

// Opens the key when it exists and creates it otherwise; a created key is kept across restarts.
LSTATUS CRegistrySettingsStore::CreateKey(LPCSTR pszPath, REGSAM samDesired, HKEY* phKey)
{
    return ::RegCreateKeyExA(HKEY_CURRENT_USER, pszPath, 0, nullptr, REG_OPTION_NON_VOLATILE, samDesired, nullptr,
                             phKey, nullptr);
}

// The registry adds no terminator: a string stored without one comes back without one, so the
// caller must not count on it.
LSTATUS CRegistrySettingsStore::QueryValue(HKEY hKey, LPCSTR pszName, BYTE* pData, DWORD* pcb)
{
    return ::RegQueryValueExA(hKey, pszName, nullptr, nullptr, pData, pcb);
}

LSTATUS CRegistrySettingsStore::SetString(HKEY hKey, LPCSTR pszName, const char* psz, DWORD cb)
{
    return ::RegSetValueExA(hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(psz), cb);
}

CSeam<ISettingsStore>& SettingsStoreSeam() noexcept
{
    static CRegistrySettingsStore s_registry;
    static CSeam<ISettingsStore> s_seam(s_registry);
    return s_seam;
}
