#pragma once
// The only code that calls scanner drivers.

#include "base/records.h"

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
