#pragma once
// What the registry says about a class and about the stored choice, read by
// kvscan itself (never written): for --version and doctor.

#include <windows.h>

#include <string>
#include <vector>

/// A text value (REG_SZ or REG_EXPAND_SZ, not expanded), cut at its first
/// terminator; false when it is absent or of another type. pdwType may be null.
bool ReadRegistryText(HKEY hKey, LPCWSTR pszName, std::wstring* pValue, DWORD* pdwType = nullptr);

/// \brief Where a class's in-process server is registered.
struct CLASS_REGISTRATION {
    bool bRegistered = false;        // InprocServer32 in this program's registry view
    std::wstring path;               // its file, environment variables expanded
    bool bFileExists = false;        // the file exists (or is found on the search path)
    bool bOtherViewRegistered = false;  // InprocServer32 in the other width's view
    std::wstring otherPath;
};

/// The registration of clsid in this program's view and in the other width's
/// (the 32-bit view for a 64-bit program, the 64-bit one for a 32-bit program
/// on a 64-bit system).
CLASS_REGISTRATION FindClassRegistration(REFCLSID clsid);

/// The width of this program's registry view, 32 or 64, and the other one's
/// (0 when the system has only one).
int ProgramBits();
int OtherViewBits();

/// The file version of a module's version resource, "a.b.c.d"; empty when
/// the file has none.
std::string FileVersionText(const std::wstring& path);

/// \brief The current-scanner choice as stored for this user.
struct STORED_CHOICE {
    bool bStored = false;  // both values present
    std::wstring friendlyName;
    std::wstring driverClass;
    bool operator==(const STORED_CHOICE& other) const
    {
        return bStored == other.bStored && friendlyName == other.friendlyName && driverClass == other.driverClass;
    }
};

/// Reads "Software\Korvane\Brimline\kvdevmgr" of the current user.
STORED_CHOICE ReadStoredChoice();

/// The imaging device class key below HKEY_LOCAL_MACHINE.
extern const wchar_t kImageClassKey[];

/// \brief One value of a device's DeviceData key, as stored.
struct STORED_VALUE {
    DWORD dwType = REG_NONE;
    std::vector<BYTE> bytes;
};
/// Reads the value pszName of DeviceData below the instance key index; false
/// when the key or the value does not exist.
bool ReadDeviceDataValue(const std::wstring& index, const std::wstring& name, STORED_VALUE* pValue);
/// "REG_BINARY" and the like.
std::string RegistryTypeName(DWORD dwType);
