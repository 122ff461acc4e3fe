#pragma once
// Finding a device through the drivers of the scanner-driver category, for
// platforms without the device class store.

#include "discovery/device_reader.h"

/// Probes up to 10 classes of the category; the first that opens and locks a
/// device decides.  On a match writes wszFriendlyName, wszModelNumber,
/// wIOType (2) and clsidVornic of *pRecord and leaves its other fields;
/// otherwise *pRecord is untouched.  pszName is narrow text in the calling
/// thread's ANSI code page, compared with the composed name without regard
/// to the case of any letter (NamesEqualIgnoringCase).
HRESULT ProbeByFriendlyName(const char* pszName, SCAN_DEV_INFO_EX* pRecord) noexcept;

/// ProbeByFriendlyName on a zeroed record of its own, copied into *pRecord on
/// a match with an empty context identifier; *pRecord is untouched otherwise.
HRESULT ProbeByFriendlyNameCtx(const char* pszName, SCAN_DEV_INFO_CTX* pRecord) noexcept;

/// Equal once both are upper-cased unit by unit (an ordinal comparison that
/// ignores case): every letter's case, and no linguistic equivalence.
bool NamesEqualIgnoringCase(const WCHAR* pszA, const WCHAR* pszB) noexcept;

/// The record of a device that a driver answered for.
void FillProbedRecord(REFCLSID clsid, const SCANNER_CAPABILITIES& caps, SCAN_DEV_INFO_EX* pRecord) noexcept;
