#include "base/guid_text.h"

#include "base/text.h"

#include <objbase.h>

#include <cstring>

bool ParseBracedGuid(const char* pszText, GUID* pGuid) noexcept
{
    constexpr size_t cchBraced = 38;
    if (strlen(pszText) != cchBraced || pszText[0] != '{' || pszText[cchBraced - 1] != '}') return false;
    WCHAR wsz[cchBraced + 1];
    if (!NarrowToWide(pszText, wsz, cchBraced + 1)) return false;
    // IIDFromString takes the braced form only; CLSIDFromString would also
    // resolve ProgIDs, which a stored identifier must never be.
    GUID guid;
    if (FAILED(::IIDFromString(wsz, &guid))) return false;
    *pGuid = guid;
    return true;
}

bool FormatBracedGuid(REFGUID guid, char* psz, size_t cb) noexcept
{
    WCHAR wsz[40];
    if (::StringFromGUID2(guid, wsz, 40) == 0) return false;
    return WideToNarrow(wsz, psz, cb);
}
