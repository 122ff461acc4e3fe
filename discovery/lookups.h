#pragma once
// Finding one device of the store by one of its names.  Each lookup walks
// the instance keys in store order and stops at the first match; the output
// is written only then.  KVSCN_E_NO_DEVICE when nothing matches.

#include "discovery/device_reader.h"

/// Friendly name equal without regard to the case of A to Z.
HRESULT FindByFriendlyName(const char* pszName, SCAN_DEV_INFO_EX* pRecord, bool bRequireDevName) noexcept;
HRESULT FindCtxByFriendlyName(const char* pszName, SCAN_DEV_INFO_CTX* pRecord, bool bRequireDevName) noexcept;
/// Device name equal without regard to the case of A to Z; present devices only.
HRESULT FindCtxBySymbolicLink(const char* pszDevName, SCAN_DEV_INFO_CTX* pRecord) noexcept;
/// Serial number contained, letter case kept, in the narrow context identifier.
HRESULT FindCtxBySerialNumber(const char* pszSerial, SCAN_DEV_INFO_CTX* pRecord, bool bRequireDevName) noexcept;

/// Equal length, and every pair of units equal once A to Z are mapped to a to z.
bool NamesEqualAsciiCase(const WCHAR* pszA, const WCHAR* pszB) noexcept;
