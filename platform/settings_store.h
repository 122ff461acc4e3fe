#pragma once
// The per-user settings store that holds the current scanner.

#include "base/seam.h"

#include <windows.h>

/// \brief Registry operations on keys below HKEY_CURRENT_USER.
class ISettingsStore {
public:
    virtual ~ISettingsStore() = default;
    virtual LSTATUS OpenKey(LPCSTR pszPath, REGSAM samDesired, HKEY* phKey) = 0;
    virtual LSTATUS CreateKey(LPCSTR pszPath, REGSAM samDesired, HKEY* phKey) = 0;
    /// Reads a value's data whatever its type; *pcb is the buffer size in, the data size out.
    virtual LSTATUS QueryValue(HKEY hKey, LPCSTR pszName, BYTE* pData, DWORD* pcb) = 0;
    /// Writes a REG_SZ value of cb bytes (terminator included).
    virtual LSTATUS SetString(HKEY hKey, LPCSTR pszName, const char* psz, DWORD cb) = 0;
};

/// \brief The production store: the real registry.
class CRegistrySettingsStore : public ISettingsStore {
public:
    LSTATUS OpenKey(LPCSTR pszPath, REGSAM samDesired, HKEY* phKey) override;
    LSTATUS CreateKey(LPCSTR pszPath, REGSAM samDesired, HKEY* phKey) override;
    LSTATUS QueryValue(HKEY hKey, LPCSTR pszName, BYTE* pData, DWORD* pcb) override;
    LSTATUS SetString(HKEY hKey, LPCSTR pszName, const char* psz, DWORD cb) override;
};

CSeam<ISettingsStore>& SettingsStoreSeam() noexcept;
inline ISettingsStore& SettingsStore() noexcept { return SettingsStoreSeam().Get(); }
