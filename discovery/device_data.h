#pragma once
// Per-device values of the "DeviceData" key of a device a client holds a
// record of.  The record's wszDevIndex names the device; the mode does not
// matter.

#include "base/chkey.h"
#include "base/records.h"

/// The narrow instance key name of a client's record.  False when the record
/// names none: wszDevIndex empty, unterminated within its field, or not a
/// name an instance key can have.
bool DeviceIndexOfRecord(const SCAN_DEV_INFO_EX& record, char (&szIndex)[5]) noexcept;

/// Opens the "DeviceData" key of the device named by szIndex, with the
/// status of the step that failed: store, instance key, "DeviceData".
HRESULT OpenDeviceDataKey(const char* pszIndex, CHKEY* phData) noexcept;

/// Reads a value as a 32-bit number whatever its type: up to 4 bytes land in
/// the low-order bytes.  KVSCN_E_DATA_INCOMPLETE when missing or longer.
HRESULT ReadDeviceDataNumber(const char* pszIndex, LPCSTR pszName, DWORD* pdwValue) noexcept;

/// Reads a value as text (at most 259 narrow bytes) into a task-allocated
/// UTF-16 string.  KVSCN_S_SUBSTITUTE with an empty string when it is
/// missing or too long.
HRESULT ReadDeviceDataString(const char* pszIndex, LPCSTR pszName, LPWSTR* ppsz) noexcept;

/// Reads a value holding a braced class identifier into *pclsid (all zero
/// unless it parses).  KVSCN_E_DATA_INCOMPLETE when missing or malformed.
HRESULT ReadDeviceDataCLSID(const char* pszIndex, LPCSTR pszName, GUID* pclsid) noexcept;

/// ReadDeviceDataCLSID on a "DeviceData" key the caller holds open.
HRESULT ReadDeviceDataCLSIDIn(HKEY hData, LPCSTR pszName, GUID* pclsid) noexcept;
