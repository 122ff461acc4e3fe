#pragma once
// What kvwsd.dll's registration writes, beside the class identifier
// (kvwsd.h) and the category identifier (idl/catid.c).  Self-registration
// and the installer's generated registry tables both take these from here.

#include <windows.h>

/// Default value of the class key.
inline constexpr wchar_t kWsdClassName[] = L"WSD network scanner";
/// Description of the scanner-driver category, and the locale it is registered under.
inline constexpr wchar_t kWsdCategoryName[] = L"Scanner drivers";
inline constexpr LCID kWsdCategoryLcid = 0x409;
/// Threading model of the class: the session table guards itself, so no
/// proxy stands between a client and the driver.
inline constexpr wchar_t kWsdThreadingModel[] = L"Both";
