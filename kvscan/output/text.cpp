/*
 * Converts text between UTF-16 and UTF-8 and prepares it for terminals, JSON and people comparing
 * fingerprints. ValidUtf8 and TerminalText step through the bytes with one strict decoder and
 * differ in what they write for a byte it rejects; JsonString passes its input through ValidUtf8
 * first, then decodes the result. DisplayWidth has a more lenient decoder of its own. The
 * fingerprint functions share one digit test, and none of the functions keeps state between calls.
 */
#include "kvscan/output/text.h"

#include <objbase.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cwctype>

// The explicit std::wstring selects the other overload; passing psz itself would call this
// function again without end.
std::string Utf8(LPCWSTR psz) { return psz ? Utf8(std::wstring(psz)) : std::string(); }

std::wstring Wide(const std::string& text)
{
    // MultiByteToWideChar fails on a length of 0, so empty text is answered here.
    if (text.empty()) return {};
    // The first call only measures. The length is passed explicitly, so no terminator is counted
    // and the string gets exactly cch units.
    const int cch = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(cch > 0 ? cch : 0), L'\0');
    if (cch > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), cch);
    return out;
}

std::string GuidUtf8(REFGUID guid)
{
    // The braced form is 38 characters and a terminator, 39 in all, so it fits.
    wchar_t wsz[40];
    return ::StringFromGUID2(guid, wsz, ARRAYSIZE(wsz)) > 0 ? Utf8(wsz) : std::string();
}

namespace {

// The code point of the well-formed UTF-8 sequence at text[i] and its
// length; false (and *pcb 1) for a byte that starts none (a stray
// continuation, an overlong form, a surrogate, beyond U+10FFFF, cut short).
bool DecodeUtf8At(const std::string& text, size_t i, char32_t* pch, size_t* pcb)
{
    *pcb = 1;
    // From here on a failure leaves *pcb at 1 and *pch untouched, so a caller skips one byte and
    // tries again at the next.
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        *pch = lead;
        return true;
    }
    size_t cb = 0;
    // chMin is the smallest code point that needs this many bytes; a smaller result is an overlong
    // form. C0 80 decodes to 0, below 0x80, and is refused.
    char32_t ch = 0, chMin = 0;
    if ((lead & 0xE0) == 0xC0) {
        cb = 2, ch = lead & 0x1F, chMin = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        cb = 3, ch = lead & 0x0F, chMin = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        cb = 4, ch = lead & 0x07, chMin = 0x10000;
    } else {
        return false;
    }
    // Tested before the loop, so that a sequence cut short by the end of the text is not read past
    // it.
    if (i + cb > text.size()) return false;
    for (size_t j = 1; j < cb; ++j) {
        const unsigned char u = static_cast<unsigned char>(text[i + j]);
        if ((u & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
        ch = (ch << 6) | (u & 0x3F);
    }
    if (ch < chMin || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return false;
    *pch = ch;
    *pcb = cb;
    return true;
}

// Characters that change how a terminal lays out what follows them: the
// C1 controls, and the bidirectional marks, embeddings, overrides and
// isolates, with which a name could show its text reordered.
bool IsLayoutControl(char32_t ch)
{
    return (ch >= 0x80 && ch <= 0x9F) || ch == 0x061C || ch == 0x200E || ch == 0x200F || (ch >= 0x202A && ch <= 0x202E) ||
           (ch >= 0x2066 && ch <= 0x2069);
}

}  // namespace

std::string ValidUtf8(const std::string& text)
{
    std::string out;
    // Only a first guess: a replaced byte grows from one byte to three.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t ch = 0;
        size_t cb = 0;
        if (DecodeUtf8At(text, i, &ch, &cb))
            out.append(text, i, cb);
        else
            out += "\xEF\xBF\xBD";
        i += cb;
    }
    return out;
}

std::string TerminalText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t ch = 0;
        size_t cb = 0;
        char sz[8];
        // In each of these cases cb is 1, so the single byte text[i] is all there is to escape.
        // Tab and newline are escaped too: a newline becomes "\x0a".
        if (!DecodeUtf8At(text, i, &ch, &cb) || ch < 0x20 || ch == 0x7F) {
            snprintf(sz, sizeof(sz), "\\x%02x", static_cast<unsigned char>(text[i]));
            out += sz;
        } else if (IsLayoutControl(ch)) {
            // The layout controls end at U+2069, so four digits are enough and the six characters
            // with their terminator fit in sz.
            snprintf(sz, sizeof(sz), "\\u%04x", static_cast<unsigned>(ch));
            out += sz;
        } else {
            out.append(text, i, cb);
        }
        i += cb;
    }
    return out;
}

std::string JsonString(const std::string& utf8)
{
    // Malformed bytes are replaced before the loop, which is why the result of the decoder can be
    // ignored below.
    const std::string text = ValidUtf8(utf8);
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        char32_t ch = 0;
        size_t cb = 0;
        DecodeUtf8At(text, i, &ch, &cb);  // always well formed here
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (ch < 0x20 || ch == 0x7F || IsLayoutControl(ch)) {
                char sz[8];
                snprintf(sz, sizeof(sz), "\\u%04X", static_cast<unsigned>(ch));
                out += sz;
            } else {
                out.append(text, i, cb);
            }
        }
        i += cb;
    }
    return out + "\"";
}

namespace {

// Columns a code point takes on a terminal: 2 for the East Asian wide and
// fullwidth ranges, 0 for combining marks and zero-width characters, else 1.
size_t CodePointWidth(char32_t ch)
{
    if ((ch >= 0x0300 && ch <= 0x036F) || (ch >= 0x200B && ch <= 0x200F) || ch == 0xFEFF ||
        (ch >= 0xFE20 && ch <= 0xFE2F))
        return 0;
    if ((ch >= 0x1100 && ch <= 0x115F) || (ch >= 0x2E80 && ch <= 0x303E) || (ch >= 0x3041 && ch <= 0x33FF) ||
        (ch >= 0x3400 && ch <= 0x4DBF) || (ch >= 0x4E00 && ch <= 0x9FFF) || (ch >= 0xA000 && ch <= 0xA4CF) ||
        (ch >= 0xAC00 && ch <= 0xD7A3) || (ch >= 0xF900 && ch <= 0xFAFF) || (ch >= 0xFE30 && ch <= 0xFE4F) ||
        (ch >= 0xFF00 && ch <= 0xFF60) || (ch >= 0xFFE0 && ch <= 0xFFE6) || (ch >= 0x1F300 && ch <= 0x1F64F) ||
        (ch >= 0x1F900 && ch <= 0x1F9FF) || (ch >= 0x20000 && ch <= 0x3FFFD))
        return 2;
    return 1;
}

}  // namespace

size_t DisplayWidth(const std::string& text)
{
    size_t cColumns = 0;
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The lead byte alone gives the expected length; a stray continuation byte or an invalid
        // lead counts as a sequence of one.
        const size_t cb = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        char32_t ch = cb == 1 ? lead : cb == 2 ? (lead & 0x1F) : cb == 3 ? (lead & 0x0F) : (lead & 0x07);
        size_t j = 1;
        // Stops at the first byte that is not a continuation, so a broken sequence does not
        // swallow the character after it.
        for (; j < cb && i + j < text.size() && (static_cast<unsigned char>(text[i + j]) & 0xC0) == 0x80; ++j)
            ch = (ch << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3F);
        // A complete sequence gets its real width: E4 BD A0 is U+4F60 and takes 2 columns. One cut
        // short takes 1 for all the bytes it used.
        cColumns += j == cb ? CodePointWidth(ch) : 1;
        // j is at least 1, so the loop moves on whatever the bytes are.
        i += j;
    }
    return cColumns;
}

namespace {

// The limit keeps this to ASCII, whatever else iswxdigit may accept for wide characters.
bool IsHexDigit(wchar_t ch) { return std::iswxdigit(ch) && ch < 0x80; }

}  // namespace

std::string FingerprintText(const std::string& hex)
{
    // A char above 0x7F does not pass as a digit, since it converts to a wchar_t of 0x80 or more.
    if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(), [](char ch) { return IsHexDigit(ch); })) return hex;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i) out += ':';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
    }
    return out;
}

bool ParseFingerprint(const std::wstring& text, std::wstring* pHex)
{
    std::wstring hex;
    // One colon anywhere commits the whole text to the colon form, so a mix of joined and
    // separated pairs is refused.
    const bool bColons = text.find(L':') != std::wstring::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t ch = text[i];
        // In "a4:8b:" the colons stand at 2 and 5, the indexes that leave 2 when divided by 3.
        if (bColons && i % 3 == 2) {
            if (ch != L':') return false;
            continue;
        }
        if (!IsHexDigit(ch)) return false;
        hex += static_cast<wchar_t>(std::towlower(ch));
    }
    // 64 digits and 31 colons make 95 characters. The length test catches a trailing colon at
    // index 95, which the loop accepts. *pHex is written only on success.
    if (hex.size() != 64 || (bColons && text.size() != 95)) return false;
    *pHex = hex;
    return true;
}

std::string WithFingerprintsShown(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t j = i;
        while (j < text.size() && IsHexDigit(static_cast<unsigned char>(text[j]))) ++j;
        if (j == i) {
            out += text[i++];
            continue;
        }
        // The run is as long as it can be, so 64 digits inside a run of 65 are not taken for a
        // fingerprint; FingerprintText returns runs of other lengths unchanged.
        out += FingerprintText(text.substr(i, j - i));
        i = j;
    }
    return out;
}
