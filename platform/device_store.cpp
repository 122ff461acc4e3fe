#include "platform/device_store.h"

#include <devguid.h>
#include <setupapi.h>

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
    return ::RegEnumKeyExA(hKey, dwIndex, pszName, pcch, nullptr, nullptr, nullptr, nullptr);
}

CSeam<IDeviceClassStore>& DeviceClassStoreSeam() noexcept
{
    static CRegistryDeviceClassStore s_registry;
    static CSeam<IDeviceClassStore> s_seam(s_registry);
    return s_seam;
}
