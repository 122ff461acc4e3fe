/*
 * Runs the text helpers over small inputs: UTF-16 to narrow and back, registry strings that may
 * lack a terminator, and braced GUID text. The overrun checks fill a buffer with a marker, tell
 * the helper a size smaller than the buffer, and then look at the element just past that size.
 * What a refusal leaves in the output is tested as well as the result of a success. The tests do
 * not depend on one another, and the one that changes the thread locale puts it back.
 */
#include "base/guid_text.h"
#include "base/reg_string.h"
#include "base/text.h"

#include <gtest/gtest.h>
#include <objbase.h>
#include <cguid.h>

#include <cstring>
#include <string>

TEST(Text, WideToNarrowFitsOrRefusesWithoutOverrun)
{
    struct {
        const wchar_t* pszSrc;
        size_t cbDst;
        bool bFits;
    } cases[] = {
        {L"", 1, true},
        {L"abc", 4, true},
        {L"abc", 3, false},  // no room for the terminator
        {L"Sel\x00e9", 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "cbDst=" << c.cbDst);
        // The largest cbDst in the table is 5, so buf[c.cbDst] is still inside the array and can
        // serve as the guard byte.
        char buf[8];
        memset(buf, 'X', sizeof(buf));
        EXPECT_EQ(c.bFits, WideToNarrow(c.pszSrc, buf, c.cbDst));
        if (!c.bFits) {
            EXPECT_EQ('\0', buf[0]);
        }
        EXPECT_EQ('X', buf[c.cbDst]) << "wrote past the destination";
    }
}

TEST(Text, WideToNarrowExactRefusesTextThatDoesNotComeBack)
{
    // The byte 0xE9 and the refused characters depend on the ANSI code page, so under another one
    // the test stops here and gives the reason.
    ASSERT_EQ(1252u, ::GetACP()) << "the cases are chosen for this code page";
    struct {
        const char* pszCase;
        const wchar_t* pszSrc;
        size_t cbDst;
        DWORD dwExpected;
        const char* pszExpected;
    } cases[] = {
        {"plain", L"abc", 4, ERROR_SUCCESS, "abc"},
        {"empty", L"", 1, ERROR_SUCCESS, ""},
        {"a letter of the code page", L"Caf\x00e9", 5, ERROR_SUCCESS, "Caf\xe9"},
        {"a question mark of its own", L"why?", 5, ERROR_SUCCESS, "why?"},
        {"no room for the terminator", L"abc", 3, ERROR_MORE_DATA, ""},
        {"no room at all", L"abc", 0, ERROR_MORE_DATA, nullptr},
        {"a best-fit look-alike", L"Sc\x0100nner", 8, ERROR_NO_UNICODE_TRANSLATION, ""},
        {"a fullwidth digit", L"usbscan\xFF10", 9, ERROR_NO_UNICODE_TRANSLATION, ""},
        {"outside the code page", L"\x4E2D", 8, ERROR_NO_UNICODE_TRANSLATION, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        char buf[16];
        memset(buf, 'X', sizeof(buf));
        EXPECT_EQ(c.dwExpected, WideToNarrowExact(c.pszSrc, buf, c.cbDst));
        if (c.pszExpected) {
            EXPECT_STREQ(c.pszExpected, buf);
        }
        // With cbDst 0 this is buf[0], so that row shows that not even a terminator is written.
        EXPECT_EQ('X', buf[c.cbDst]) << "wrote past the destination";
    }
}

TEST(Text, Utf8OfUtf16)
{
    EXPECT_EQ("", Utf8(L""));
    EXPECT_EQ("plain", Utf8(L"plain"));
    // The surrogate pair D83D DE00 must become the one four-byte sequence F0 9F 98 80, not two
    // sequences of three bytes.
    EXPECT_EQ("Caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", Utf8(L"Caf\x00e9 \x4E2D \xD83D\xDE00"));
    EXPECT_EQ(std::string("a\0b", 3), Utf8(std::wstring(L"a\0b", 3))) << "the text's own length counts";
}

TEST(Text, NarrowToWideCutKeepsWhatFits)
{
    WCHAR field[5];
    wmemset(field, L'X', 5);
    EXPECT_FALSE(NarrowToWide("ABCDEFG", field, 5));
    EXPECT_EQ(L'\0', field[0]);
    EXPECT_TRUE(NarrowToWideCut("ABCDEFG", field, 5));
    EXPECT_STREQ(L"ABCD", field);
    // The field still holds "ABCD" from the call before, so "AB" compares equal only if a new
    // terminator is written at field[2].
    EXPECT_TRUE(NarrowToWideCut("AB", field, 5));
    EXPECT_STREQ(L"AB", field);
}

TEST(Text, ConversionFollowsTheThreadCodePage)
{
    // The locale belongs to the thread and outlives the test; left at Japanese, it would change
    // the conversions of tests that run later.
    const LCID lcidBefore = ::GetThreadLocale();
    ASSERT_TRUE(::SetThreadLocale(MAKELCID(MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT), SORT_DEFAULT)));
    char buf[8];
    EXPECT_TRUE(WideToNarrow(L"\x3042", buf, sizeof(buf)));  // HIRAGANA A: two bytes in code page 932
    EXPECT_EQ(2u, strlen(buf));
    ::SetThreadLocale(lcidBefore);
}

TEST(Text, CoTaskStrDupCopiesWithTerminator)
{
    LPWSTR psz = CoTaskStrDup(L"ctx-01");
    ASSERT_NE(nullptr, psz);
    EXPECT_STREQ(L"ctx-01", psz);
    ::CoTaskMemFree(psz);
}

TEST(RegString, TerminatesOrRefuses)
{
    struct {
        const char* pszName;
        DWORD cbRead;
        bool bLastNul;
        bool bOk;
        size_t cchExpected;
    } cases[] = {
        {"empty", 0, false, true, 0},
        {"short with terminator", 4, true, true, 3},
        {"short without terminator", 4, false, true, 4},
        {"full with terminator", 8, true, true, 7},
        {"full without terminator", 8, false, false, 0},
        {"longer than the buffer", 9, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        char buf[9];
        memset(buf, 'a', sizeof(buf));
        // The 9-byte row is left out because its last byte is buf[8], the guard that is checked at
        // the end.
        if (c.cbRead > 0 && c.cbRead <= 8 && c.bLastNul) buf[c.cbRead - 1] = '\0';
        // Four bytes without a terminator get one at buf[4] and the length is 4; eight such bytes
        // leave no room for it within the size of 8 and are refused.
        EXPECT_EQ(c.bOk, TerminateRegString(buf, c.cbRead, 8));
        if (c.bOk) {
            EXPECT_EQ(c.cchExpected, strlen(buf));
        }
        EXPECT_EQ('a', buf[8]) << "wrote past the buffer";
    }
}

TEST(GuidText, ParsesOnlyTheBracedForm)
{
    const GUID expected = {0x0BAB7B0A, 0x53A5, 0x484C, {0xAD, 0x1A, 0x0E, 0x70, 0x82, 0xFB, 0x7F, 0x46}};
    struct {
        const char* pszText;
        bool bOk;
    } cases[] = {
        {"{0BAB7B0A-53A5-484C-AD1A-0E7082FB7F46}", true},
        {"{0bab7b0a-53a5-484c-ad1a-0e7082fb7f46}", true},
        {"0BAB7B0A-53A5-484C-AD1A-0E7082FB7F46", false},
        {"{0BAB7B0A-53A5-484C-AD1A-0E7082FB7F4G}", false},
        {"{0BAB7B0A-53A5-484C-AD1A-0E7082FB7F4}", false},
        {"{0BAB7B0A-53A5-484C-AD1A-0E7082FB7F46}x", false},
        {"{0BAB7B0A+53A5-484C-AD1A-0E7082FB7F46}", false},
        {"Kvdevmgr.KVScnMgr", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszText);
        // Starting from GUID_NULL lets the check after a refusal catch fields that were filled
        // before the text turned out to be bad.
        GUID guid = GUID_NULL;
        EXPECT_EQ(c.bOk, ParseBracedGuid(c.pszText, &guid));
        EXPECT_TRUE(c.bOk ? IsEqualGUID(guid, expected) : IsEqualGUID(guid, GUID_NULL));
    }
}

TEST(GuidText, FormatsBracedUpperCase)
{
    const GUID guid = {0x0bab7b0a, 0x53a5, 0x484c, {0xad, 0x1a, 0x0e, 0x70, 0x82, 0xfb, 0x7f, 0x46}};
    // The braced form has 32 digits, 4 hyphens and 2 braces, 38 characters in all, so 39 bytes fit
    // it with its terminator and 38 are refused.
    char buf[39];
    ASSERT_TRUE(FormatBracedGuid(guid, buf, sizeof(buf)));
    EXPECT_STREQ("{0BAB7B0A-53A5-484C-AD1A-0E7082FB7F46}", buf);
    EXPECT_FALSE(FormatBracedGuid(guid, buf, 38));
}
