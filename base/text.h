#pragma once
// Conversions between UTF-16 and narrow text in the calling thread's ANSI
// code page, and to UTF-8.  Every conversion in the library goes through
// these; none of them writes past its destination, and every result is
// terminated.  To narrow text, a character the code page cannot hold becomes
// the code page's default character (no best-fit look-alikes), except in
// WideToNarrowExact, which refuses such text.

#include <windows.h>

#include <cstddef>
#include <string>

/// Converts src into dst (cbDst bytes).  False, with dst emptied, when the
/// text does not fit with its terminator or cannot be converted.
bool WideToNarrow(LPCWSTR pszSrc, char* pszDst, size_t cbDst) noexcept;

/// Converts src into dst (cchDst units).  False, with dst emptied, when the
/// text does not fit with its terminator or cannot be converted.
bool NarrowToWide(const char* pszSrc, WCHAR* pszDst, size_t cchDst) noexcept;

/// Converts src into dst (cchDst units), cutting the text at the field's
/// width when it is longer; a cut never splits a surrogate pair.  False,
/// with dst emptied, only when the text cannot be converted at all.
bool NarrowToWideCut(const char* pszSrc, WCHAR* pszDst, size_t cchDst) noexcept;

/// Converts src into dst (cbDst bytes) in the process's ANSI code page, the
/// one the system's narrow calls convert through, only when the narrow text
/// converts back to exactly src, so that it names to those calls what src
/// names.  ERROR_SUCCESS; ERROR_MORE_DATA when it does not fit with its
/// terminator; ERROR_NO_UNICODE_TRANSLATION when a character has no exact
/// narrow form (best-fit look-alikes and the default character included);
/// ERROR_OUTOFMEMORY.  dst is emptied on failure.
DWORD WideToNarrowExact(LPCWSTR pszSrc, char* pszDst, size_t cbDst) noexcept;

/// The narrow form of src, as a client's name is compared after conversion.
std::string WideToNarrowString(LPCWSTR pszSrc);

/// The UTF-8 form of text, for files and streams; empty when it cannot be
/// converted.
std::string Utf8(const std::wstring& text);

/// The UTF-16 form of narrow text; empty when it cannot be converted.
std::wstring NarrowToWideString(const char* pszSrc);

/// Copies a UTF-16 string into a new block from the COM task allocator.
/// Null when the allocator cannot supply it.
LPWSTR CoTaskStrDup(LPCWSTR pszSrc) noexcept;
