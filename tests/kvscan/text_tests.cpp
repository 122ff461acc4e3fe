// kvscan's text on its way to a terminal and into JSON: every character
// that could move or reorder what a terminal shows is escaped, and
// certificate fingerprints read and show in the one form.

#include "kvscan/output/text.h"

#include <gtest/gtest.h>

#include <cwctype>

namespace {

// Runs kvscan's text functions over tables of inputs and exact expected outputs. Each row of the
// escape table is one UTF-8 input with its terminal form and its JSON form, and one loop puts
// every row through TerminalText and JsonString. The second test takes one SHA-256 value through
// FingerprintText, WithFingerprintsShown and ParseFingerprint, so that writing and reading are
// held to the same pair of forms: 64 plain lowercase digits, or uppercase pairs joined by colons.
struct ESCAPE_CASE {
    const char* pszCase;
    const char* pszText;      // UTF-8
    const char* pszTerminal;  // TerminalText's answer
    const char* pszJson;      // JsonString's answer
};

const ESCAPE_CASE kEscapes[] = {
    {"plain text", "Office A4", "Office A4", "\"Office A4\""},
    {"a letter outside ASCII", "Caf\xC3\xA9", "Caf\xC3\xA9", "\"Caf\xC3\xA9\""},
    {"escape (C0)", "a\x1b[2Jb", "a\\x1b[2Jb", "\"a\\u001B[2Jb\""},
    {"delete", "a\x7f", "a\\x7f", "\"a\\u007F\""},
    {"C1 control sequence introducer", "a\xC2\x9B" "2Jb", "a\\u009b2Jb", "\"a\\u009B2Jb\""},
    {"C1 next line", "\xC2\x85", "\\u0085", "\"\\u0085\""},
    {"right-to-left override", "abc\xE2\x80\xAE" "fdp.exe", "abc\\u202efdp.exe", "\"abc\\u202Efdp.exe\""},
    {"left-to-right embedding", "\xE2\x80\xAA", "\\u202a", "\"\\u202A\""},
    {"pop directional formatting", "\xE2\x80\xAC", "\\u202c", "\"\\u202C\""},
    {"left-to-right isolate", "\xE2\x81\xA6x", "\\u2066x", "\"\\u2066x\""},
    {"pop directional isolate", "\xE2\x81\xA9", "\\u2069", "\"\\u2069\""},
    {"left-to-right mark", "\xE2\x80\x8E", "\\u200e", "\"\\u200E\""},
    {"right-to-left mark", "\xE2\x80\x8F", "\\u200f", "\"\\u200F\""},
    {"Arabic letter mark", "\xD8\x9C", "\\u061c", "\"\\u061C\""},
    // Their neighbours are ordinary text.
    {"zero width joiner", "\xE2\x80\x8D", "\xE2\x80\x8D", "\"\xE2\x80\x8D\""},
    {"word joiner", "\xE2\x81\xA0", "\xE2\x81\xA0", "\"\xE2\x81\xA0\""},
    {"narrow no-break space", "\xE2\x80\xAF", "\xE2\x80\xAF", "\"\xE2\x80\xAF\""},
    {"an Arabic letter", "\xD8\xA8", "\xD8\xA8", "\"\xD8\xA8\""},
    {"a byte that starts nothing", "a\xFF", "a\\xff", "\"a\xEF\xBF\xBD\""},
};

}  // namespace

TEST(KvscanText, ControlsAndDirectionalFormattingAreEscapedOnTheTerminalAndInJson)
{
    for (const ESCAPE_CASE& c : kEscapes) {
        SCOPED_TRACE(c.pszCase);
        EXPECT_EQ(c.pszTerminal, TerminalText(c.pszText));
        // This holds only while TerminalText leaves a backslash alone: "a\x1b[2Jb" spelt out must
        // pass through unchanged.
        EXPECT_EQ(c.pszTerminal, TerminalText(TerminalText(c.pszText))) << "escaped twice is escaped once";
        EXPECT_EQ(c.pszJson, JsonString(c.pszText));
    }
}

TEST(KvscanText, FingerprintsShowAsOpensslShowsThemAndReadInEitherForm)
{
    const std::string hex = "a48b0c1d2e3f405162738495a6b7c8d9eafb0c1d2e3f405162738495a6b7c8d9";
    // 32 pairs and 31 colons make 95 characters, so substr(0, 94) below drops just the last digit.
    const std::string shown = "A4:8B:0C:1D:2E:3F:40:51:62:73:84:95:A6:B7:C8:D9:EA:FB:0C:1D:2E:3F:40:51:62:73:84:95:"
                              "A6:B7:C8:D9";
    EXPECT_EQ(shown, FingerprintText(hex));
    EXPECT_EQ("not hex", FingerprintText("not hex"));
    EXPECT_EQ("kept SHA-256 " + shown + ", offered " + shown,
              WithFingerprintsShown("kept SHA-256 " + hex + ", offered " + hex));
    EXPECT_EQ("0x8004048A stays", WithFingerprintsShown("0x8004048A stays")) << "only runs of 64 digits";

    const std::wstring wideHex(hex.begin(), hex.end()), wideShown(shown.begin(), shown.end());
    std::wstring upper = wideHex;
    for (wchar_t& ch : upper) ch = static_cast<wchar_t>(std::towupper(ch));
    const struct {
        std::wstring text;
        bool bRead;
    } cases[] = {
        {wideHex, true},
        {upper, true},
        {wideShown, true},
        {L"a4:8b" + wideShown.substr(5), true},
        {wideHex.substr(2), false},                   // 62 digits
        {wideHex + L"00", false},                     // 66
        {wideShown.substr(0, 94) + L"9:", false},     // a colon at the end
        {L"A48B:" + wideShown.substr(6), false},      // pairs not all joined by colons
        {L"g" + wideHex.substr(1), false},            // not a hexadecimal digit
        {L"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        // A refused text must leave the output as it was; an accepted one gives lowercase digits
        // without colons, whichever form was read.
        std::wstring read = L"untouched";
        EXPECT_EQ(c.bRead, ParseFingerprint(c.text, &read));
        EXPECT_EQ(c.bRead ? wideHex : L"untouched", read);
    }
}
