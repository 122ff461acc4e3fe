#pragma once
// What kvescl.dll's registration writes, beside the class identifier
// (kvescl.h) and the category identifier (idl/catid.c).  Self-registration
// and the installer's generated registry tables both take these from here.

#include <windows.h>

/// Default value of the class key.
inline constexpr wchar_t kEsclClassName[] = L"eSCL network scanner";
/// Description of the scanner-driver category, and the locale it is registered under.
inline constexpr wchar_t kEsclCategoryName[] = L"Scanner drivers";
inline constexpr LCID kEsclCategoryLcid = 0x409;
/// Threading model of the class: the session table guards itself, so no
/// proxy stands between a client and the driver.
inline constexpr wchar_t kEsclThreadingModel[] = L"Both";
