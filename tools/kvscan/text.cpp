/*
 * Converts between UTF-16 and UTF-8, and renders GUIDs and JSON string literals as UTF-8. Each
 * conversion calls the system twice, first for the size and then to fill a string of that size,
 * and a failed sizing gives an empty string. JsonString expects text that is already UTF-8.
 */
#include "tools/kvscan/text.h"

#include <objbase.h>

#include <cstdio>

std::string Utf8(const std::wstring& text)
{
    if (text.empty()) return {};
    // The explicit length keeps embedded nulls and leaves the terminator out of the count: a lone
    // U+00E9 gives cb = 2.
    const int cb = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                         nullptr);
    std::string out(static_cast<size_t>(cb > 0 ? cb : 0), '\0');
    if (cb > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), cb, nullptr,
                              nullptr);
    return out;
}

std::string Utf8(LPCWSTR psz) { return psz ? Utf8(std::wstring(psz)) : std::string(); }

std::wstring Wide(const std::string& text)
{
    if (text.empty()) return {};
    const int cch = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(cch > 0 ? cch : 0), L'\0');
    if (cch > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), cch);
    return out;
}

std::string GuidUtf8(REFGUID guid)
{
    // A GUID in braces takes 38 characters plus the terminator, 39 in all.
    wchar_t wsz[40];
    return ::StringFromGUID2(guid, wsz, ARRAYSIZE(wsz)) > 0 ? Utf8(wsz) : std::string();
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char ch : text) {
        const unsigned char u = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20 || u == 0x7F) {
                char sz[8];
                snprintf(sz, sizeof(sz), "\\u%04X", u);
                out += sz;
            } else {
                out += ch;
            }
        }
    }
    return out + "\"";
}
