/*
 * Converts text in two passes: the first call measures, the second writes into a buffer known to
 * be large enough. Source lengths are mostly given as -1, so the measured counts include the
 * terminator, and a result of 0 means failure. The general conversions use the thread's code page,
 * while WideToNarrowExact uses the process's ANSI code page and proves its result by converting it
 * back. The noexcept functions catch failed allocations of their work buffers; those returning a
 * string let them reach the caller.
 */
#include "base/text.h"

#include <objbase.h>

#include <cwchar>
#include <vector>

namespace {

// UTF-16 to the thread's code page without best fit: a character the code
// page cannot hold becomes its default character, never a look-alike ("\x0100"
// is not "A", a fullwidth digit is not a digit).  The few code pages that
// take no flags (UTF-8 and UTF-7, which hold every character, among them) are
// converted without.
int ToNarrow(LPCWSTR pszSrc, char* pszDst, int cbDst) noexcept
{
    const int cb = ::WideCharToMultiByte(CP_THREAD_ACP, WC_NO_BEST_FIT_CHARS, pszSrc, -1, pszDst, cbDst, nullptr,
                                         nullptr);
    // The error must be read before any other call can replace it. Other failures, such as a
    // buffer that is too small, keep their 0.
    if (cb == 0 && ::GetLastError() == ERROR_INVALID_FLAGS)
        return ::WideCharToMultiByte(CP_THREAD_ACP, 0, pszSrc, -1, pszDst, cbDst, nullptr, nullptr);
    return cb;
}

}  // namespace

bool WideToNarrow(LPCWSTR pszSrc, char* pszDst, size_t cbDst) noexcept
{
    if (cbDst == 0) return false;
    pszDst[0] = '\0';
    const int cbNeeded = ToNarrow(pszSrc, nullptr, 0);
    // The count includes the terminator: "AB" in a single-byte code page needs 3 bytes, so a
    // 2-byte destination is refused before any text is written.
    if (cbNeeded <= 0 || static_cast<size_t>(cbNeeded) > cbDst) return false;
    if (ToNarrow(pszSrc, pszDst, cbNeeded) != cbNeeded) {
        pszDst[0] = '\0';
        return false;
    }
    return true;
}

bool NarrowToWide(const char* pszSrc, WCHAR* pszDst, size_t cchDst) noexcept
{
    if (cchDst == 0) return false;
    pszDst[0] = L'\0';
    const int cchNeeded = ::MultiByteToWideChar(CP_THREAD_ACP, 0, pszSrc, -1, nullptr, 0);
    if (cchNeeded <= 0 || static_cast<size_t>(cchNeeded) > cchDst) return false;
    if (::MultiByteToWideChar(CP_THREAD_ACP, 0, pszSrc, -1, pszDst, cchNeeded) != cchNeeded) {
        pszDst[0] = L'\0';
        return false;
    }
    return true;
}

bool NarrowToWideCut(const char* pszSrc, WCHAR* pszDst, size_t cchDst) noexcept
{
    // A false result has already emptied a destination of nonzero size, so the failure returns
    // below need not do so.
    if (NarrowToWide(pszSrc, pszDst, cchDst)) return true;
    if (cchDst == 0) return false;
    // Longer than the field: convert whole, then keep what fits.
    const int cchNeeded = ::MultiByteToWideChar(CP_THREAD_ACP, 0, pszSrc, -1, nullptr, 0);
    if (cchNeeded <= 0) return false;
    try {
        std::vector<WCHAR> whole(static_cast<size_t>(cchNeeded));
        if (::MultiByteToWideChar(CP_THREAD_ACP, 0, pszSrc, -1, whole.data(), cchNeeded) != cchNeeded) return false;
        size_t cch = cchDst - 1;
        // For a field of 5 units cch starts at 4. If unit 3 is a high surrogate, its partner would
        // be cut off, so only 3 units are kept. A field of 1 unit gives cch 0, and the test for it
        // prevents an index below the start.
        if (cch > 0 && IS_HIGH_SURROGATE(whole[cch - 1])) --cch;
        wmemcpy(pszDst, whole.data(), cch);
        pszDst[cch] = L'\0';
        return true;
    } catch (...) {
        return false;
    }
}

DWORD WideToNarrowExact(LPCWSTR pszSrc, char* pszDst, size_t cbDst) noexcept
{
    if (cbDst == 0) return ERROR_MORE_DATA;
    pszDst[0] = '\0';
    // Flags of 0 allow best fit here; the conversion back is what detects it. Where U+0100 becomes
    // "A", it returns as U+0041 and the text is refused.
    const int cbNeeded = ::WideCharToMultiByte(CP_ACP, 0, pszSrc, -1, nullptr, 0, nullptr, nullptr);
    if (cbNeeded <= 0) return ERROR_NO_UNICODE_TRANSLATION;
    if (static_cast<size_t>(cbNeeded) > cbDst) return ERROR_MORE_DATA;
    if (::WideCharToMultiByte(CP_ACP, 0, pszSrc, -1, pszDst, cbNeeded, nullptr, nullptr) != cbNeeded) {
        pszDst[0] = '\0';
        return ERROR_NO_UNICODE_TRANSLATION;
    }
    // A look-alike or the default character converts back to another text.
    const size_t cchSrc = wcslen(pszSrc) + 1;
    // Starts as a refusal, so a failed conversion back and a mismatch both end with this code.
    DWORD dwResult = ERROR_NO_UNICODE_TRANSLATION;
    try {
        std::vector<WCHAR> back(cchSrc);
        // The buffer has just the source's length; a longer text makes the call return 0, which
        // fails the length test.
        const int cchBack = ::MultiByteToWideChar(CP_ACP, 0, pszDst, -1, back.data(), static_cast<int>(cchSrc));
        if (cchBack == static_cast<int>(cchSrc) && wmemcmp(back.data(), pszSrc, cchSrc) == 0) dwResult = ERROR_SUCCESS;
    } catch (...) {
        dwResult = ERROR_OUTOFMEMORY;
    }
    // The narrow text was written before it was checked, so a refused one must be wiped.
    if (dwResult != ERROR_SUCCESS) pszDst[0] = '\0';
    return dwResult;
}

std::string WideToNarrowString(LPCWSTR pszSrc)
{
    const int cbNeeded = ToNarrow(pszSrc, nullptr, 0);
    if (cbNeeded <= 0) return std::string();
    std::string text(static_cast<size_t>(cbNeeded), '\0');
    if (ToNarrow(pszSrc, text.data(), cbNeeded) != cbNeeded) return std::string();
    // Drops the terminator that the count included: 3 bytes for "AB" leave a size of 2.
    text.resize(static_cast<size_t>(cbNeeded) - 1);
    return text;
}

std::wstring NarrowToWideString(const char* pszSrc)
{
    const int cchNeeded = ::MultiByteToWideChar(CP_THREAD_ACP, 0, pszSrc, -1, nullptr, 0);
    if (cchNeeded <= 0) return std::wstring();
    std::wstring text(static_cast<size_t>(cchNeeded), L'\0');
    ::MultiByteToWideChar(CP_THREAD_ACP, 0, pszSrc, -1, text.data(), cchNeeded);
    text.resize(static_cast<size_t>(cchNeeded) - 1);
    return text;
}

std::string Utf8(const std::wstring& text)
{
    // The API treats a source length of 0 as an error, so empty text is answered here. Passing the
    // real length below leaves the terminator out of the count and keeps embedded NULs.
    if (text.empty()) return {};
    const int cb = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                         nullptr);
    if (cb <= 0) return {};
    std::string utf8(static_cast<size_t>(cb), '\0');
    if (::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), cb, nullptr,
                              nullptr) != cb)
        return {};
    return utf8;
}

// The caller owns the block and frees it with CoTaskMemFree. pszSrc must not be null, because its
// length is taken unchecked.
LPWSTR CoTaskStrDup(LPCWSTR pszSrc) noexcept
{
    const size_t cch = wcslen(pszSrc) + 1;
    auto* pszCopy = static_cast<LPWSTR>(::CoTaskMemAlloc(cch * sizeof(WCHAR)));
    if (pszCopy) wmemcpy(pszCopy, pszSrc, cch);
    return pszCopy;
}
