#pragma once
// The library's registration in the private prefix, for client-side tests:
// every case starts from a prefix where nothing of it is registered.

#include <windows.h>

#include <string>

namespace kvtest {

/// The braced upper-case text of a GUID.
std::wstring Braced(REFGUID guid);

/// Runs "regsvr32.exe <switches> \"<path>\"" in a child process; its exit code.
DWORD RunRegsvr32(const std::wstring& switches, const std::wstring& dllPath);

/// Registers (or, with bUnregister, unregisters) a DLL beside the test
/// program with regsvr32 /s; fails the test when regsvr32 does not succeed.
void Regsvr32Beside(const wchar_t* pszDll, bool bUnregister = false);

/// Whether the component categories manager lists clsid among the classes
/// of CATID_ScannerDrivers, as the device manager finds probeable drivers.
bool InScannerCategory(REFCLSID clsid);

/// Deletes every key the library's registration writes: both ProgIDs, the
/// class key, the marshaling class and interface keys, the type library.
void DeleteRegistration();

/// Makes an existing key readable only, so that opening it for writing fails.
void MakeReadOnly(HKEY hRoot, const std::wstring& path);

}  // namespace kvtest
