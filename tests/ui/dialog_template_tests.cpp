// The compiled "Select a device" templates, read back byte by byte from the
// resources of the library and of this program.

#include "kit/library.h"
#include "ui/dialog_texts.h"
#include "ui/selection_dialog_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using kvtest::DialogTexts;
using kvtest::kSelectionDialogTexts;

/// A name-or-ordinal field: ordinal 0 with empty text means "none".
struct SzOrOrd {
    WORD wOrdinal = 0;
    std::wstring text;
};

// One control, its fields in the order in which the resource stores them. The creation data itself
// is skipped and only its size kept.
struct ItemTemplate {
    DWORD dwStyle, dwExStyle;
    short x, y, cx, cy;
    WORD wId;
    SzOrOrd cls, title;
    WORD cbExtra;
};

struct DialogTemplate {
    DWORD dwStyle, dwExStyle;
    short x, y, cx, cy;
    SzOrOrd menu, cls;
    std::wstring caption;
    // This and the font name stay at their defaults when the template's style does not announce a
    // font.
    WORD wPointSize = 0;
    std::wstring font;
    std::vector<ItemTemplate> items;
};

// A cursor over the resource bytes that checks bounds. A read past the end gives zeros and clears
// m_bOk, which is never set again, so a caller may read a whole run of fields and ask ok() once at
// the end.
class CReader {
public:
    CReader(const BYTE* p, DWORD cb) : m_p(p), m_cb(cb) {}
    bool ok() const { return m_bOk; }
    template <class V>
    V Read()
    {
        V v{};
        // The position does not move on a failed read.
        if (m_pos + sizeof(V) > m_cb) {
            m_bOk = false;
            return v;
        }
        memcpy(&v, m_p + m_pos, sizeof(V));
        m_pos += sizeof(V);
        return v;
    }
    std::wstring ReadString()
    {
        std::wstring s;
        // A failed read gives 0, which ends the string just as a terminator does.
        for (WCHAR c; m_bOk && (c = Read<WCHAR>()) != 0;) s.push_back(c);
        return s;
    }
    SzOrOrd ReadSzOrOrd()
    {
        SzOrOrd f;
        // The word 0xFFFF announces an ordinal in the word after it. Anything else is text up to
        // its terminator, so a single zero word gives the empty text that means none.
        if (m_pos + 2 <= m_cb && m_p[m_pos] == 0xFF && m_p[m_pos + 1] == 0xFF) {
            Read<WORD>();
            f.wOrdinal = Read<WORD>();
        } else {
            f.text = ReadString();
        }
        return f;
    }
    // Rounds up to a multiple of four counted from the start of the template: 30 becomes 32, and
    // 32 stays.
    void AlignDword() { m_pos = (m_pos + 3) & ~size_t{3}; }
    size_t pos() const { return m_pos; }

private:
    const BYTE* m_p;
    DWORD m_cb;
    size_t m_pos = 0;
    bool m_bOk = true;
};

// The classic template form (DLGTEMPLATE, DLGITEMTEMPLATE): the resource
// script writes DIALOG, not DIALOGEX.
bool ParseTemplate(const BYTE* p, DWORD cb, DialogTemplate* pOut)
{
    CReader r(p, cb);
    DialogTemplate& t = *pOut;
    t.dwStyle = r.Read<DWORD>();
    t.dwExStyle = r.Read<DWORD>();
    const WORD cItems = r.Read<WORD>();
    t.x = r.Read<short>();
    t.y = r.Read<short>();
    t.cx = r.Read<short>();
    t.cy = r.Read<short>();
    t.menu = r.ReadSzOrOrd();
    t.cls = r.ReadSzOrOrd();
    t.caption = r.ReadString();
    // These two fields are in the resource only when the style has this bit. Reading them
    // regardless would shift everything after them.
    if (t.dwStyle & DS_SETFONT) {
        t.wPointSize = r.Read<WORD>();
        t.font = r.ReadString();
    }
    // Asking ok() each round stops a wrong item count at the first read past the end.
    for (WORD i = 0; i < cItems && r.ok(); ++i) {
        // Each control starts on a DWORD boundary, but the strings before it can end between two.
        r.AlignDword();
        ItemTemplate it{};
        it.dwStyle = r.Read<DWORD>();
        it.dwExStyle = r.Read<DWORD>();
        it.x = r.Read<short>();
        it.y = r.Read<short>();
        it.cx = r.Read<short>();
        it.cy = r.Read<short>();
        it.wId = r.Read<WORD>();
        it.cls = r.ReadSzOrOrd();
        it.title = r.ReadSzOrOrd();
        it.cbExtra = r.Read<WORD>();
        // Steps over the creation data, so that the next control is read from its proper place.
        for (WORD b = 0; b < it.cbExtra; ++b) r.Read<BYTE>();
        t.items.push_back(it);
    }
    // Bytes left over after the last control are not an error.
    return r.ok() && r.pos() <= cb;
}

// Names a module for the failure messages and gives the way to reach it. Through the function
// pointer the library is loaded inside a test, where a failure can be reported, and not at program
// start.
struct Source {
    const char* pszName;
    HMODULE (*pfnLoad)();
};

HMODULE LibraryAsData()
{
    // Loaded once, as data only, so none of the library's code runs. The handle is never freed,
    // which keeps the resource bytes valid for all tests. A failed load stays null, and each test
    // asserts on it.
    static const HMODULE h =
        ::LoadLibraryExW(kvtest::BesideExe(L"kvdevmgr.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    return h;
}
HMODULE ThisProgram() { return ::GetModuleHandleW(nullptr); }

// The library ships the templates; this program links the same script so
// that its dialog tests find them in their own module.
const Source kSources[] = {{"kvdevmgr.dll", &LibraryAsData}, {"test program", &ThisProgram}};

// Called once for each language of the resource; lParam carries the set to fill, and TRUE asks for
// the next one.
BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD wLanguage, LONG_PTR lParam)
{
    reinterpret_cast<std::set<LANGID>*>(lParam)->insert(wLanguage);
    return TRUE;
}

TEST(SelectionDialogTemplate, OneTemplateForEachTranslatedLanguage)
{
    std::set<LANGID> expected;
    for (const DialogTexts& texts : kSelectionDialogTexts) expected.insert(texts.wLanguage);
    // Checks the table of texts itself: two rows with the same language would make the set
    // smaller.
    ASSERT_EQ(21u, expected.size());
    ASSERT_EQ(1u, expected.count(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)));

    for (const Source& source : kSources) {
        SCOPED_TRACE(source.pszName);
        const HMODULE hModule = source.pfnLoad();
        ASSERT_NE(nullptr, hModule);
        std::set<LANGID> found;
        ASSERT_TRUE(::EnumResourceLanguagesW(hModule, MAKEINTRESOURCEW(5), MAKEINTRESOURCEW(IDD_SELECT_SCANNER),
                                             CollectLanguage, reinterpret_cast<LONG_PTR>(&found)));
        // Whole sets are compared, so a missing language fails as well as one too many.
        EXPECT_EQ(expected, found);
    }
}

TEST(SelectionDialogTemplate, EveryLanguageHasTheLayoutAndItsOwnTexts)
{
    struct Item {
        DWORD dwStyle;
        short x, y, cx, cy;
        WORD wId;
        const wchar_t* pszClass;
    };
    // In the order of the controls in the template, because the rows are matched by index below.
    const Item kItems[] = {
        {0x50010001, 231, 7, 50, 14, IDOK, L"BUTTON"},
        {0x50010000, 231, 24, 50, 14, IDCANCEL, L"BUTTON"},
        {0x50A10103, 16, 13, 184, 68, IDC_SCANNER_LIST, L"LISTBOX"},
    };

    for (const Source& source : kSources) {
        const HMODULE hModule = source.pfnLoad();
        ASSERT_NE(nullptr, hModule) << source.pszName;
        for (const DialogTexts& texts : kSelectionDialogTexts) {
            SCOPED_TRACE(std::string(source.pszName) + ", language " + std::to_string(texts.wLanguage));
            const HRSRC hRes = ::FindResourceExW(hModule, MAKEINTRESOURCEW(5), MAKEINTRESOURCEW(IDD_SELECT_SCANNER),
                                                 texts.wLanguage);
            ASSERT_NE(nullptr, hRes);
            const HGLOBAL hData = ::LoadResource(hModule, hRes);
            ASSERT_NE(nullptr, hData);
            // Points into the loaded module and needs no release.
            const auto* pBytes = static_cast<const BYTE*>(::LockResource(hData));
            DialogTemplate t;
            ASSERT_TRUE(ParseTemplate(pBytes, ::SizeofResource(hModule, hRes), &t));

            EXPECT_EQ(0x80C800C0u, t.dwStyle);
            EXPECT_EQ(0u, t.dwExStyle);
            EXPECT_EQ(0, t.x);
            EXPECT_EQ(0, t.y);
            EXPECT_EQ(288, t.cx);
            EXPECT_EQ(95, t.cy);
            EXPECT_TRUE(t.menu.wOrdinal == 0 && t.menu.text.empty());
            EXPECT_TRUE(t.cls.wOrdinal == 0 && t.cls.text.empty());
            EXPECT_EQ(texts.pszCaption, t.caption);
            // Stays 0 if the template announces no font, so this also proves that the font fields
            // were there.
            EXPECT_EQ(8, t.wPointSize);
            EXPECT_EQ(texts.pszFont, t.font);

            // By control index like the rows above: the two buttons have translated texts, the
            // list box none.
            const wchar_t* kTexts[] = {texts.pszOk, texts.pszCancel, L""};
            // Has to stop the test, since the loop indexes both three-entry arrays by the number
            // of controls read.
            ASSERT_EQ(3u, t.items.size());
            for (size_t i = 0; i < t.items.size(); ++i) {
                SCOPED_TRACE("control " + std::to_string(i + 1));
                const ItemTemplate& it = t.items[i];
                EXPECT_EQ(kItems[i].dwStyle, it.dwStyle);
                EXPECT_EQ(0u, it.dwExStyle);
                EXPECT_EQ(kItems[i].x, it.x);
                EXPECT_EQ(kItems[i].y, it.y);
                EXPECT_EQ(kItems[i].cx, it.cx);
                EXPECT_EQ(kItems[i].cy, it.cy);
                EXPECT_EQ(kItems[i].wId, it.wId);
                // The class has to be stored by name. Stored as an ordinal, it would leave the
                // text compared next empty.
                EXPECT_EQ(0, it.cls.wOrdinal);
                EXPECT_EQ(kItems[i].pszClass, it.cls.text);
                EXPECT_EQ(0, it.title.wOrdinal);
                EXPECT_EQ(kTexts[i], it.title.text);
                EXPECT_EQ(0, it.cbExtra);
            }
        }
    }
}

}  // namespace
