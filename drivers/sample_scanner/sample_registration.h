#pragma once
// What kvsample.dll's registration writes, beside the class identifier
// (kvsample.h) and the category identifier (idl/catid.c).  Self-registration
// and the installer's generated registry tables both take these from here.

#include <windows.h>

/// Default value of the class key.
inline constexpr wchar_t kSampleClassName[] = L"Sample virtual scanner";
/// Description of the scanner-driver category, and the locale it is registered under.
inline constexpr wchar_t kSampleCategoryName[] = L"Scanner drivers";
inline constexpr LCID kSampleCategoryLcid = 0x409;
/// Threading model of the class: the session table guards itself.
inline constexpr wchar_t kSampleThreadingModel[] = L"Both";
