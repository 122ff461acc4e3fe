#pragma once
// The only code that calls scanner drivers.

#include "base/records.h"

#include <comcat.h>
#include <objbase.h>

/// Timeout handed to LockScanner while the library asks a driver.
inline constexpr DWORD kDriverLockTimeout = 5000;

/// Asks the record's driver class for the model number of the record's
/// device and writes it into wszModelNumber.  KVSCN_E_DRIVER_UNAVAILABLE when
/// the driver cannot be created, KVSCN_E_DRIVER_NO_ANSWER when it does not
/// open, lock or report.
HRESULT QueryModelNumber(SCAN_DEV_INFO_EX* pRecord) noexcept;

/// Converts a driver's 16-byte model number (terminated or not) into a field
/// of 16 UTF-16 units; the number is cut at 15 characters.
void ModelNumberFromDriver(const BYTE (&byModelNumber)[16], WCHAR (&wszModelNumber)[16]) noexcept;

/// Obtains the class enumerator of the scanner-driver category through the
/// standard component categories manager.  KVSCN_E_CATEGORY_UNAVAILABLE when
/// the manager or the category's enumeration cannot be had.
HRESULT OpenScannerDriverCategory(IEnumGUID** ppEnum) noexcept;

/// Fetches up to cMax class identifiers of the category in one request.
/// KVSCN_E_CATEGORY_UNAVAILABLE as above; KVSCN_E_NO_DEVICE when the request
/// fails or yields none.
HRESULT FetchScannerDriverClasses(ULONG cMax, CLSID* pClasses, ULONG* pcFetched) noexcept;

/// Probes one driver class for an attached device: create it, open a session
/// on a parallel-port device without a name, lock it and read its
/// capabilities (whose status is not examined: *pCaps is zeroed first).
/// False when creation, open or lock fail; the session is closed only after
/// a successful lock.
bool ProbeDriverClass(REFCLSID clsid, SCANNER_CAPABILITIES* pCaps) noexcept;

/// The friendly name of a device known only to its driver:
/// "Korvane Brimline " + model number + "c", in a 256-byte buffer.
void ComposeProbedName(const BYTE (&byModelNumber)[16], char (&szName)[256]) noexcept;
