// kvscan's text on its way to a terminal and into JSON: every character
// that could move or reorder what a terminal shows is escaped, and
// certificate fingerprints read and show in the one form.

#include "kvscan/output/text.h"

#include <gtest/gtest.h>

namespace {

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
        EXPECT_EQ(c.pszTerminal, TerminalText(TerminalText(c.pszText))) << "escaped twice is escaped once";
        EXPECT_EQ(c.pszJson, JsonString(c.pszText));
    }
}
