#pragma once
// The device class store of imaging devices, read only.

#include "base/seam.h"

#include <windows.h>

/// \brief Registry operations on the device class store.
///
/// Failures come back as Win32 error codes; a failed open leaves *phKey null.
class IDeviceClassStore {
public:
    virtual ~IDeviceClassStore() = default;
    /// Opens the class key of GUID_DEVCLASS_IMAGE.
    virtual LSTATUS OpenClassKey(REGSAM samDesired, HKEY* phKey) = 0;
    virtual LSTATUS OpenSubKey(HKEY hParent, LPCSTR pszName, HKEY* phKey) = 0;
    /// Reads a value's data whatever its type; *pcb is the buffer size in, the data size out.
    virtual LSTATUS QueryValue(HKEY hKey, LPCSTR pszName, BYTE* pData, DWORD* pcb) = 0;
    virtual LSTATUS QuerySubKeyCount(HKEY hKey, DWORD* pcSubKeys) = 0;
    /// The narrow name of the subkey at dwIndex; *pcch is the buffer size in bytes in, the length out.
    /// ERROR_MORE_DATA when the name does not fit; ERROR_NO_UNICODE_TRANSLATION when the name has
    /// no narrow form that names that key again (a character the code page cannot hold).
    virtual LSTATUS EnumSubKey(HKEY hKey, DWORD dwIndex, char* pszName, DWORD* pcch) = 0;
};

/// \brief The production store: SetupAPI for the class key, the registry below it.
class CRegistryDeviceClassStore : public IDeviceClassStore {
public:
    static constexpr DWORD kMaxKeyNameChars = 255;

    LSTATUS OpenClassKey(REGSAM samDesired, HKEY* phKey) override;
    LSTATUS OpenSubKey(HKEY hParent, LPCSTR pszName, HKEY* phKey) override;
    LSTATUS QueryValue(HKEY hKey, LPCSTR pszName, BYTE* pData, DWORD* pcb) override;
    LSTATUS QuerySubKeyCount(HKEY hKey, DWORD* pcSubKeys) override;
    LSTATUS EnumSubKey(HKEY hKey, DWORD dwIndex, char* pszName, DWORD* pcch) override;
};

CSeam<IDeviceClassStore>& DeviceClassStoreSeam() noexcept;
inline IDeviceClassStore& DeviceClassStore() noexcept { return DeviceClassStoreSeam().Get(); }
