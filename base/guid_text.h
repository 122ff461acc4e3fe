#pragma once
#include <windows.h>

/// Parses the braced registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
/// of narrow text into *pGuid.  Anything else (a ProgID, a bare GUID, trailing
/// text) is refused; *pGuid is written only on success.
bool ParseBracedGuid(const char* pszText, GUID* pGuid) noexcept;

/// Writes the braced upper-case form (38 characters and a terminator) of
/// guid into psz, which must hold 39 bytes.
bool FormatBracedGuid(REFGUID guid, char* psz, size_t cb) noexcept;
