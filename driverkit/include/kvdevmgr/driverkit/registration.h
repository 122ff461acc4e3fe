#pragma once
// A driver class's self-registration: its class key and its membership in
// the scanner-driver category, which is what makes the device manager
// consider it when it probes for drivers.

#include <windows.h>

namespace kvdriver {

/// Description of the scanner-driver category, and the locale it is registered under.
inline constexpr wchar_t kScannerCategoryName[] = L"Scanner drivers";
inline constexpr LCID kScannerCategoryLcid = 0x409;

/// \brief What a driver class's registration writes.
struct SCANNER_DRIVER_CLASS {
    const CLSID* pclsid;
    LPCWSTR pszClassName;       // default value of the class key
    LPCWSTR pszThreadingModel;  // "Both" where the session table guards itself
    LPCWSTR pszCategoryName = kScannerCategoryName;
    LCID lcidCategory = kScannerCategoryLcid;
};

/// DllRegisterServer's work: HKEY_CLASSES_ROOT\CLSID\{clsid} with its name,
/// InprocServer32 (this DLL's path, from the module's instance) and
/// ThreadingModel, then the category and the class's membership in it.  Runs
/// with COM initialised on the calling thread (regsvr32 does not initialise
/// it).  Stops at the first failure and answers it.
HRESULT RegisterScannerDriver(const SCANNER_DRIVER_CLASS& driver) noexcept;

/// DllUnregisterServer's work: the membership and the class key go; the
/// category stays, since other drivers may be members of it.  A class that
/// is not registered is no error.
HRESULT UnregisterScannerDriver(const SCANNER_DRIVER_CLASS& driver) noexcept;

}  // namespace kvdriver
