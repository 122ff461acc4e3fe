#pragma once
// kvscan's text: UTF-8 everywhere it leaves the program.

#include <windows.h>

#include <string>

#include "base/text.h"  // Utf8(const std::wstring&)

/// UTF-8 form of UTF-16 text; empty for a null pointer.
std::string Utf8(LPCWSTR psz);
/// UTF-8 form of a fixed-width record field, which may lack its terminator.
template <size_t N>
std::string FieldUtf8(const WCHAR (&field)[N])
{
    size_t cch = 0;
    while (cch < N && field[cch] != L'\0') ++cch;
    return Utf8(std::wstring(field, cch));
}
/// UTF-16 form of UTF-8 text.
std::wstring Wide(const std::string& text);

/// Braced upper-case form of a GUID.
std::string GuidUtf8(REFGUID guid);

/// A JSON string literal of UTF-8 text, quotes included; bytes that are not
/// part of well-formed UTF-8 become U+FFFD, so the literal always is.  The
/// characters TerminalText escapes are JSON escapes ("\u009B"), so that a
/// document shown raw is as safe as text.
std::string JsonString(const std::string& text);

/// The text with every byte that is not part of well-formed UTF-8 replaced
/// by U+FFFD.
std::string ValidUtf8(const std::string& text);

/// Text safe to show on a terminal: control characters (C0, DEL) and bytes
/// that are not well-formed UTF-8 written as "\xNN", C1 controls and the
/// bidirectional formatting characters (U+061C, U+200E, U+200F,
/// U+202A..U+202E, U+2066..U+2069) as "\u0080", "\u202e"; everything else
/// unchanged.  Applying it twice gives what applying it once gives.
std::string TerminalText(const std::string& text);

/// Columns UTF-8 text takes on a terminal (East Asian wide characters take two).
size_t DisplayWidth(const std::string& text);

/// A SHA-256 fingerprint as OpenSSL shows it: "A4:8B:...", 32 upper-case
/// pairs joined by colons; the text unchanged when it is not 64 hexadecimal
/// digits.
std::string FingerprintText(const std::string& hex);
/// A fingerprint as a person may write it, 64 hexadecimal digits in either
/// case with or without a colon between each pair, as 64 lower-case digits;
/// false for anything else.
bool ParseFingerprint(const std::wstring& text, std::wstring* pHex);
/// The text with every run of exactly 64 hexadecimal digits (a fingerprint
/// a driver wrote) shown as FingerprintText shows it.
std::string WithFingerprintsShown(const std::string& text);
