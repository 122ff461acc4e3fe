#include "platform/device_store.h"

#include "base/text.h"

#include <devguid.h>
#include <setupapi.h>

#include <cstring>

LSTATUS CRegistryDeviceClassStore::OpenClassKey(REGSAM samDesired, HKEY* phKey)
{
    *phKey = nullptr;
    HKEY hKey = ::SetupDiOpenClassRegKey(&GUID_DEVCLASS_IMAGE, samDesired);
    if (hKey == INVALID_HANDLE_VALUE) {
        const DWORD dwError = ::GetLastError();
        return dwError != ERROR_SUCCESS ? static_cast<LSTATUS>(dwError) : ERROR_FILE_NOT_FOUND;
    }
    *phKey = hKey;
    return ERROR_SUCCESS;
}

LSTATUS CRegistryDeviceClassStore::OpenSubKey(HKEY hParent, LPCSTR pszName, HKEY* phKey)
{
    *phKey = nullptr;
    HKEY hKey = nullptr;
    const LSTATUS lStatus = ::RegOpenKeyExA(hParent, pszName, 0, KEY_READ, &hKey);
    if (lStatus == ERROR_SUCCESS) *phKey = hKey;
    return lStatus;
}

LSTATUS CRegistryDeviceClassStore::QueryValue(HKEY hKey, LPCSTR pszName, BYTE* pData, DWORD* pcb)
{
    return ::RegQueryValueExA(hKey, pszName, nullptr, nullptr, pData, pcb);
}

LSTATUS CRegistryDeviceClassStore::QuerySubKeyCount(HKEY hKey, DWORD* pcSubKeys)
{
    return ::RegQueryInfoKeyA(hKey, nullptr, nullptr, nullptr, pcSubKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
}

LSTATUS CRegistryDeviceClassStore::EnumSubKey(HKEY hKey, DWORD dwIndex, char* pszName, DWORD* pcch)
{
    // The name is read in UTF-16 and put into the process's code page, the
    // one the narrow registry calls use to open it again.  The narrow walk
    // would put a character the code page cannot hold as a look-alike or as
    // "?", and so name another key; such a name is refused instead.
    if (*pcch == 0) return ERROR_MORE_DATA;
    pszName[0] = '\0';
    WCHAR wszName[kMaxKeyNameChars + 1];
    DWORD cchWide = ARRAYSIZE(wszName);
    const LSTATUS lStatus = ::RegEnumKeyExW(hKey, dwIndex, wszName, &cchWide, nullptr, nullptr, nullptr, nullptr);
    if (lStatus != ERROR_SUCCESS) return lStatus;
    const DWORD dwError = WideToNarrowExact(wszName, pszName, *pcch);
    if (dwError != ERROR_SUCCESS) return static_cast<LSTATUS>(dwError);
    *pcch = static_cast<DWORD>(strlen(pszName));
    return ERROR_SUCCESS;
}

CSeam<IDeviceClassStore>& DeviceClassStoreSeam() noexcept
{
    static CRegistryDeviceClassStore s_registry;
    static CSeam<IDeviceClassStore> s_seam(s_registry);
    return s_seam;
}
