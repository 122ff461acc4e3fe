// The registry-script processor on its own scratch key: every script's HKCR
// stands for HKCU\Software\KvRegistrarTest\Root.

#include "base/chkey.h"
#include "server/registrar.h"
#include "kit/registration.h"
#include "kit/registry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const wchar_t kScratch[] = L"Software\\KvRegistrarTest";
const wchar_t kRoot[] = L"Software\\KvRegistrarTest\\Root";

std::wstring At(const std::wstring& path) { return path.empty() ? kRoot : std::wstring(kRoot) + L"\\" + path; }

// Gives each test an empty root key and the same three replacements. Scripts run against m_hRoot,
// while the checks read the same place back through HKEY_CURRENT_USER and At, independently of the
// processor's own handles.
class Registrar : public testing::Test {
protected:
    void SetUp() override
    {
        // A run that was cut short may have left its keys behind; the exact tree comparisons need
        // an empty start.
        DeleteScratch();
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, kRoot, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                   m_hRoot.put(), nullptr));
        // The quote is doubled because replacement text is put into the script before its quotes
        // are read: inside s '%MODULE%' a single quote would end the string, while Kv''s comes out
        // as Kv's.
        ASSERT_EQ(S_OK, m_replacements.Add(L"Module", L"C:\\Program Files\\Kv''s\\kvdevmgr.dll"));
        ASSERT_EQ(S_OK, m_replacements.Add(L"Module_Raw", L"C:\\raw''s.dll"));
        ASSERT_EQ(S_OK, m_replacements.Add(L"APPID", L""));
    }
    void TearDown() override
    {
        // The handle is closed first because the registry does not remove a deleted key until its
        // last handle is closed.
        m_hRoot.reset();
        DeleteScratch();
    }
    static void DeleteScratch()
    {
        const LSTATUS l = ::RegDeleteTreeW(HKEY_CURRENT_USER, kScratch);
        // A missing tree is the normal case on a first run. A failed assertion here returns from
        // this helper only; it does not stop the caller's code.
        ASSERT_TRUE(l == ERROR_SUCCESS || l == ERROR_FILE_NOT_FOUND) << l;
    }

    HRESULT Run(const std::string& script, bool bRegister)
    {
        // The size is passed along with the pointer, so a NUL inside the script reaches the
        // processor instead of cutting the text short.
        return RunRegistryScript(script.data(), script.size(), m_replacements, m_hRoot.get(), bRegister);
    }
    static std::wstring String(const std::wstring& path, LPCWSTR pszName = nullptr)
    {
        std::wstring value;
        // The marker keeps a missing value apart from an empty one, which reads back as an empty
        // string. A null name reads the key's default value.
        return kvtest::ReadString(HKEY_CURRENT_USER, At(path), pszName, &value) ? value : L"<absent>";
    }
    static bool Exists(const std::wstring& path) { return kvtest::KeyExists(HKEY_CURRENT_USER, At(path)); }
    static std::wstring Tree() { return kvtest::DumpTree(HKEY_CURRENT_USER, kRoot); }

    void CreateKey(const std::wstring& path)
    {
        CHKEY hKey;
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, At(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                   nullptr, hKey.put(), nullptr));
    }
    void SetString(const std::wstring& path, LPCWSTR pszName, LPCWSTR pszValue)
    {
        // Creating the key is harmless when it exists: RegCreateKeyExW then opens it and leaves
        // its contents alone. Missing parent keys are created on the way, so a path such as
        // Class\Stray\Deeper needs one call.
        CreateKey(path);
        // The size is in bytes and counts the terminating null, as REG_SZ data requires: "kept" is
        // 5 characters with its null, so 10 bytes.
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(HKEY_CURRENT_USER, At(path).c_str(), pszName, REG_SZ, pszValue,
                                                   static_cast<DWORD>((wcslen(pszValue) + 1) * sizeof(wchar_t))));
    }

    CHKEY m_hRoot;
    CRegReplacements m_replacements;
};

// Covers each form a key or value can take here: a default, an empty default, no default, a named
// string, and numbers both quoted in decimal and bare in hex. Second follows the nested block to
// show that the parser returns to the outer level.
const char kNested[] =
    "HKCR\r\n"
    "{\r\n"
    "\tOuter = s 'Outer default'\r\n"
    "\t{\r\n"
    "\t\tval Name = s 'named'\r\n"
    "\t\tval Decimal = d '1234'\r\n"
    "\t\tval Hex = d 0xFFFFFFFF\r\n"
    "\t\tInner = s 'Inner default'\r\n"
    "\t\t{\r\n"
    "\t\t\tInnermost = s ''\r\n"
    "\t\t}\r\n"
    "\t\tNoDefault\r\n"
    "\t}\r\n"
    "\tSecond = s 'second'\r\n"
    "}\r\n";

}  // namespace

TEST_F(Registrar, WritesNestedKeysWithDefaultsAndValues)
{
    ASSERT_EQ(S_OK, Run(kNested, true));
    EXPECT_EQ(L"Outer default", String(L"Outer"));
    EXPECT_EQ(L"named", String(L"Outer", L"Name"));
    EXPECT_EQ(L"Inner default", String(L"Outer\\Inner"));
    EXPECT_EQ(L"", String(L"Outer\\Inner\\Innermost"));
    EXPECT_EQ(L"second", String(L"Second"));
    EXPECT_TRUE(Exists(L"Outer\\NoDefault"));
    EXPECT_EQ(L"<absent>", String(L"Outer\\NoDefault")) << "a key without '=' gets no default value";

    struct {
        LPCWSTR pszName;
        DWORD dwExpected;
    } dwords[] = {{L"Decimal", 1234}, {L"Hex", 0xFFFFFFFF}};
    for (const auto& c : dwords) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.pszName)));
        // RegGetValueW overwrites cb, so it is set afresh for each value. RRF_RT_ANY puts no limit
        // on the type, which leaves the type check to the REG_DWORD comparison below.
        DWORD dw = 0, cb = sizeof(dw), dwType = 0;
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegGetValueW(HKEY_CURRENT_USER, At(L"Outer").c_str(), c.pszName, RRF_RT_ANY, &dwType, &dw, &cb));
        EXPECT_EQ(static_cast<DWORD>(REG_DWORD), dwType);
        EXPECT_EQ(c.dwExpected, dw);
    }

    // Registering again over what is there changes nothing.
    const std::wstring before = Tree();
    ASSERT_EQ(S_OK, Run(kNested, true));
    EXPECT_EQ(before, Tree());
}

TEST_F(Registrar, QuotedNamesQuotesAndPercentSigns)
{
    // Inside a string '' stands for one quote and %% for one percent sign, so '''' is a string
    // holding a single quote. Quoting 'val' makes it a key name; the bare word in the block below
    // it still introduces a value.
    ASSERT_EQ(S_OK, Run("HKCR\r\n{\r\n"
                        "\t'TypeLib' = s 'It''s 100%% done'\r\n"
                        "\t'Key With Spaces' = s ''''\r\n"
                        "\t'val' = s 'a key named like a keyword'\r\n"
                        "\t{\r\n"
                        "\t\tval 'Named Value' = s 'x'\r\n"
                        "\t}\r\n"
                        "\tUPPER.lower.1 = s 'bare words keep their case'\r\n"
                        "}\r\n",
                        true));
    EXPECT_EQ(L"It's 100% done", String(L"TypeLib"));
    EXPECT_EQ(L"'", String(L"Key With Spaces"));
    EXPECT_EQ(L"a key named like a keyword", String(L"val"));
    EXPECT_EQ(L"x", String(L"val", L"Named Value"));
    wchar_t szName[64];
    DWORD cchName = 64;
    CHKEY hRoot;
    ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_CURRENT_USER, kRoot, 0, KEY_READ, hRoot.put()));
    bool bFound = false;
    // Opening a key ignores case and so could not show which spelling was stored; enumeration
    // returns the stored one. The call replaces cchName with the length of the name found, hence
    // the reset to the full buffer size on each round.
    for (DWORD i = 0; ::RegEnumKeyExW(hRoot.get(), i, szName, &cchName, nullptr, nullptr, nullptr, nullptr) ==
                      ERROR_SUCCESS;
         ++i, cchName = 64)
        bFound = bFound || wcscmp(szName, L"UPPER.lower.1") == 0;
    EXPECT_TRUE(bFound);
}

TEST_F(Registrar, ReplacementsMatchWithoutRegardToCase)
{
    struct {
        const char* pszScript;
        const wchar_t* pszExpected;
    } cases[] = {
        {"HKCR { K = s '%MODULE%' }", L"C:\\Program Files\\Kv's\\kvdevmgr.dll"},
        {"HKCR { K = s '%Module%' }", L"C:\\Program Files\\Kv's\\kvdevmgr.dll"},
        {"HKCR { K = s '%module%' }", L"C:\\Program Files\\Kv's\\kvdevmgr.dll"},
        {"HKCR { K = s '%MODULE_RAW%' }", L"C:\\raw's.dll"},
        {"HKCR { K = s '%Module_Raw%' }", L"C:\\raw's.dll"},
        {"HKCR { K = s '[%APPID%]' }", L"[]"},
        {"HKCR { K = s '[%appid%]' }", L"[]"},
        {"HKCR { K = s '%%MODULE%%' }", L"%MODULE%"},
        {"HKCR { K = s '%PCT%' }", L"50%"},
    };
    // Added in lower case and used as %PCT%. Its value ends in a percent sign, which must come out
    // as plain text: replaced text is not searched for further replacements.
    ASSERT_EQ(S_OK, m_replacements.Add(L"pct", L"50%"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszScript);
        ASSERT_EQ(S_OK, Run(c.pszScript, true));
        EXPECT_EQ(c.pszExpected, String(L"K"));
        // Unregistering between cases removes K, so the next case cannot pass on a value left by
        // the one before.
        ASSERT_EQ(S_OK, Run(c.pszScript, false));
        EXPECT_FALSE(Exists(L"K"));
    }
}

TEST_F(Registrar, ForceRemoveReplacesTheWholeOldSubtree)
{
    // Class gets an old default, a named value and a nested subkey, so that each kind of leftover
    // is seen to go. Plain has a stray subkey too, but its script line lacks ForceRemove and the
    // subkey must survive.
    SetString(L"Class", nullptr, L"old default");
    SetString(L"Class", L"Stale", L"old value");
    SetString(L"Class\\Stray\\Deeper", nullptr, L"stray");
    SetString(L"Plain\\Stray", nullptr, L"kept");
    const char kScript[] =
        "HKCR\r\n{\r\n"
        "\tForceRemove Class = s 'new default'\r\n\t{\r\n\t\tFresh = s 'fresh'\r\n\t}\r\n"
        "\tPlain = s 'plain'\r\n"
        "\tForceRemove Absent = s 'created'\r\n"
        "}\r\n";
    ASSERT_EQ(S_OK, Run(kScript, true));
    EXPECT_EQ(L"new default", String(L"Class"));
    EXPECT_EQ(L"fresh", String(L"Class\\Fresh"));
    EXPECT_EQ(L"<absent>", String(L"Class", L"Stale")) << "the old key's values went with it";
    EXPECT_FALSE(Exists(L"Class\\Stray"));
    EXPECT_EQ(L"kept", String(L"Plain\\Stray")) << "only ForceRemove keys are cleared";
    EXPECT_EQ(L"created", String(L"Absent"));
}

TEST_F(Registrar, UnregisterRemovesWhatTheScriptNamesInnermostFirst)
{
    // Own is a pure chain, Shared will gain a subkey the script does not know, and Common is
    // marked NoRemove. Only the first may vanish completely when the script is run backwards.
    const char kScript[] =
        "HKCR\r\n{\r\n"
        "\tOwn = s 'own'\r\n\t{\r\n\t\tA\r\n\t\t{\r\n\t\t\tB\r\n\t\t\t{\r\n\t\t\t\tval V = s 'v'\r\n"
        "\t\t\t}\r\n\t\t}\r\n\t}\r\n"
        "\tShared = s 'shared'\r\n\t{\r\n\t\tMine = s 'mine'\r\n\t\tval MyValue = s 'x'\r\n\t}\r\n"
        "\tNoRemove Common\r\n\t{\r\n\t\tval MyValue = d 1\r\n\t\tMyEntry = s 'entry'\r\n\t}\r\n"
        "}\r\n";
    // Common exists with a foreign value before registration, so the script has to share the key
    // with it in both directions.
    SetString(L"Common", L"Theirs", L"foreign");
    ASSERT_EQ(S_OK, Run(kScript, true));
    // Added after registering, as another component would do it; unregistering has to clear the
    // script's own entries around it.
    SetString(L"Shared\\Foreign", nullptr, L"another component's");

    ASSERT_EQ(S_OK, Run(kScript, false));
    EXPECT_FALSE(Exists(L"Own")) << "a nested chain goes when its innermost keys go first";
    EXPECT_TRUE(Exists(L"Shared")) << "a foreign subkey keeps the key";
    EXPECT_FALSE(Exists(L"Shared\\Mine"));
    EXPECT_EQ(L"<absent>", String(L"Shared", L"MyValue"));
    EXPECT_EQ(L"another component's", String(L"Shared\\Foreign"));
    EXPECT_TRUE(Exists(L"Common")) << "NoRemove";
    EXPECT_FALSE(Exists(L"Common\\MyEntry")) << "a NoRemove key's contents are still processed";
    EXPECT_EQ(L"<absent>", String(L"Common", L"MyValue"));
    EXPECT_EQ(L"foreign", String(L"Common", L"Theirs"));

    // Nothing left of the script: absent keys and values are no error.
    const std::wstring after = Tree();
    EXPECT_EQ(S_OK, Run(kScript, false));
    EXPECT_EQ(after, Tree());
    ::RegDeleteTreeW(HKEY_CURRENT_USER, At(L"Common").c_str());
    ::RegDeleteTreeW(HKEY_CURRENT_USER, At(L"Shared").c_str());
    // With Common gone as well, the run must succeed without creating it: the dump of the bare
    // root is just ".\n".
    EXPECT_EQ(S_OK, Run(kScript, false));
    EXPECT_EQ(L".\n", Tree());
}

TEST_F(Registrar, NoRemoveKeyIsCreatedWhenMissing)
{
    ASSERT_EQ(S_OK, Run("HKCR { NoRemove Parent { Child = s 'c' } }", true));
    EXPECT_EQ(L"c", String(L"Parent\\Child"));
    ASSERT_EQ(S_OK, Run("HKCR { NoRemove Parent { Child = s 'c' } }", false));
    EXPECT_TRUE(Exists(L"Parent"));
    EXPECT_FALSE(Exists(L"Parent\\Child"));
}

TEST_F(Registrar, FailedRegistrationTakesBackWhatItWrote)
{
    // Registry key names are limited to 255 characters, so 300 passes as script text but fails
    // when the key is created, after earlier keys have been written.
    const std::string tooLong(300, 'x');
    // Each script succeeds with First before it reaches the failing key, so there is something to
    // take back. The first two also write below Common, which existed before, so the undo must
    // remove Mine and yet keep Common and its foreign value.
    struct {
        const char* pszCase;
        std::string script;
        HRESULT hrExpected;
    } cases[] = {
        {"a key name longer than the registry allows",
         "HKCR\r\n{\r\n\tFirst = s '1'\r\n\t{\r\n\t\tval V = d 1\r\n\t}\r\n"
         "\tNoRemove Common\r\n\t{\r\n\t\tMine = s 'm'\r\n\t\t" +
             tooLong + " = s 'never'\r\n\t}\r\n\tLast = s 'never'\r\n}\r\n",
         HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)},
        {"a key that cannot be opened for writing",
         "HKCR\r\n{\r\n\tFirst = s '1'\r\n\tNoRemove Common\r\n\t{\r\n\t\tMine = s 'm'\r\n\t\t{\r\n"
         "\t\t\tDeep = s 'd'\r\n\t\t}\r\n\t}\r\n\tLocked\r\n\t{\r\n\t\tval Never = s 'n'\r\n\t}\r\n}\r\n",
         HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
        {"a NoRemove key that cannot be written",
         "HKCR\r\n{\r\n\tFirst = s '1'\r\n\tNoRemove Locked\r\n\t{\r\n\t\tForceRemove Inner = s 'i'\r\n\t}\r\n}\r\n",
         HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        // A null subkey empties the root but keeps the key itself, so m_hRoot stays usable for the
        // next case. The previous round's Locked key goes too, which means that MakeReadOnly must
        // leave a key deletable.
        ASSERT_EQ(ERROR_SUCCESS, ::RegDeleteTreeW(m_hRoot.get(), nullptr));
        SetString(L"Common", L"Theirs", L"foreign");
        SetString(L"Locked", nullptr, L"read only");
        // This comes after SetString, which needs write access to Locked, and before the dump, so
        // that the comparison covers the complete starting state.
        kvtest::MakeReadOnly(HKEY_CURRENT_USER, At(L"Locked"));
        const std::wstring before = Tree();
        EXPECT_EQ(c.hrExpected, Run(c.script, true));
        EXPECT_EQ(before, Tree()) << "the registry holds exactly what it held before";
    }
}

TEST_F(Registrar, MalformedScriptsAreRefusedWithoutWriting)
{
    // Each script starts with a well-formed key, which a processor writing as
    // it parses would leave behind.
    const std::string head = "HKCR\r\n{\r\n\tWritten = s 'too early'\r\n";
    // The K blocks use up the permitted depth and TooDeep sits one level below them. The braces
    // balance, with one more for the root block, so depth is the only ground for refusal.
    std::string deep = head;
    for (size_t i = 1; i <= kMaxRegistryScriptDepth; ++i) deep += "K {\r\n";
    deep += "TooDeep\r\n";
    for (size_t i = 1; i <= kMaxRegistryScriptDepth; ++i) deep += "}\r\n";
    deep += "}\r\n";
    // Well-formed and balanced as well; the filler lines repeat until the text is larger than the
    // limit, so size alone is at fault.
    std::string huge = head + "\tBig\r\n\t{\r\n";
    while (huge.size() <= kMaxRegistryScriptBytes) huge += "\t\tval Filler = s 'x'\r\n";
    huge += "\t}\r\n}\r\n";
    std::string withNul = head + "\tA = s 'x'\r\n}\r\n";
    // Counting back over the last five characters, \r\n}\r\n, the sixth from the end is the
    // closing quote of 'x', which becomes the NUL.
    withNul[withNul.size() - 6] = '\0';

    // The head leaves the root block open, so a case normally ends with the brace that closes it,
    // and the brace cases depart from that on purpose. 4294967296 is 2 to the power of 32, one
    // more than a DWORD holds.
    struct {
        const char* pszCase;
        std::string script;
    } cases[] = {
        {"closing brace missing", head + "\tA = s 'x'\r\n"},
        {"closing brace too many", head + "}\r\n}\r\n"},
        {"opening brace missing", "HKCR\r\n\tA = s 'x'\r\n}\r\n"},
        {"unterminated string", head + "\tA = s 'x\r\n}\r\n"},
        {"unterminated string at the end", head + "\tA = s 'x"},
        {"text glued to a string", head + "\tA = s 'x'y\r\n}\r\n"},
        {"quote inside a word", head + "\tA'B = s 'x'\r\n}\r\n"},
        {"unknown value type", head + "\tA = q 'x'\r\n}\r\n"},
        {"binary type not supported", head + "\tA = b '00'\r\n}\r\n"},
        {"string data not quoted", head + "\tA = s x\r\n}\r\n"},
        {"type missing", head + "\tA = 'x'\r\n}\r\n"},
        {"data missing", head + "\tA = s\r\n}\r\n"},
        {"number not a number", head + "\tA = d 'x1'\r\n}\r\n"},
        {"number empty hex", head + "\tA = d 0x\r\n}\r\n"},
        {"number beyond 32 bits", head + "\tA = d '4294967296'\r\n}\r\n"},
        {"empty key name", head + "\t'' = s 'x'\r\n}\r\n"},
        {"empty value name", head + "\tA\r\n\t{\r\n\t\tval '' = s 'x'\r\n\t}\r\n}\r\n"},
        {"value name missing", head + "\tA\r\n\t{\r\n\t\tval = s 'x'\r\n\t}\r\n}\r\n"},
        {"value without data", head + "\tA\r\n\t{\r\n\t\tval V\r\n\t}\r\n}\r\n"},
        {"key name holding a path", head + "\tA\\B = s 'x'\r\n}\r\n"},
        {"modifier without a name", head + "\tNoRemove\r\n}\r\n"},
        {"two modifiers", head + "\tNoRemove ForceRemove A\r\n}\r\n"},
        {"Delete not supported", head + "\tDelete A\r\n}\r\n"},
        {"two defaults", head + "\tA = s 'x' = s 'y'\r\n}\r\n"},
        {"value of the root", head + "\tval V = s 'x'\r\n}\r\n"},
        {"unknown root", "HKLM\r\n{\r\n\tA = s 'x'\r\n}\r\n"},
        {"text after the root block", head + "}\r\ntrailing\r\n"},
        {"unknown replacement", head + "\tA = s '%UNKNOWN%'\r\n}\r\n"},
        {"unterminated replacement", head + "\tA = s '50% off'\r\n}\r\n"},
        {"replacement name with a space", head + "\tA = s '%MO DULE%'\r\n}\r\n"},
        {"control character", head + "\tA = s 'x\x01'\r\n}\r\n"},
        {"NUL byte", withNul},
        {"nesting too deep", deep},
        {"script too large", huge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        CRegScript script;
        // Parsing is checked by itself first, since a refused script must leave no keys behind in
        // the object. Run then has to give the same error in both directions, with the root still
        // empty.
        EXPECT_EQ(KV_E_REGISTRY_SCRIPT, script.Parse(c.script.data(), c.script.size(), m_replacements));
        EXPECT_TRUE(script.Keys().empty());
        EXPECT_EQ(KV_E_REGISTRY_SCRIPT, Run(c.script, true));
        EXPECT_EQ(KV_E_REGISTRY_SCRIPT, Run(c.script, false));
        EXPECT_EQ(L".\n", Tree());
    }
}

TEST_F(Registrar, LimitsThemselvesAreAccepted)
{
    // kMaxRegistryScriptDepth keys, one inside the other.
    std::string deep = "HKCR\r\n{\r\n";
    std::wstring path;
    // The loop stops one short of the limit because Deepest is the last level: with a limit of 3
    // the path would be K\K\Deepest.
    for (size_t i = 1; i < kMaxRegistryScriptDepth; ++i) {
        deep += "K = s 'level'\r\n{\r\nval V = d 1\r\n";
        path += path.empty() ? L"K" : L"\\K";
    }
    deep += "Deepest = s 'deepest'\r\n";
    path += L"\\Deepest";
    for (size_t i = 1; i < kMaxRegistryScriptDepth; ++i) deep += "}\r\n";
    deep += "}\r\n";
    ASSERT_EQ(S_OK, Run(deep, true));
    EXPECT_EQ(L"deepest", String(path));
    ASSERT_EQ(S_OK, Run(deep, false));
    EXPECT_FALSE(Exists(L"K"));

    EXPECT_EQ(S_OK, Run("", true)) << "an empty script names nothing";
    EXPECT_EQ(S_OK, Run("HKCR { }", true));
    // One script may hold several root blocks, and the root is accepted under its long name and in
    // lower case.
    EXPECT_EQ(S_OK, Run("HKEY_CLASSES_ROOT { A } hkcr { B }", true));
    EXPECT_TRUE(Exists(L"A"));
    EXPECT_TRUE(Exists(L"B"));
}

TEST(RegReplacements, NamesAreCheckedAndReplacedWithoutRegardToCase)
{
    CRegReplacements replacements;
    // An empty name, a space, a percent sign and a dash are refused. An underscore is allowed, as
    // Module_Raw in the fixture shows.
    for (LPCWSTR pszBad : {L"", L"Two Words", L"per%cent", L"dash-ed"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(pszBad)));
        EXPECT_EQ(E_INVALIDARG, replacements.Add(pszBad, L"x"));
    }
    EXPECT_EQ(E_INVALIDARG, replacements.Add(nullptr, L"x"));
    EXPECT_EQ(E_INVALIDARG, replacements.Add(L"Name", nullptr));

    ASSERT_EQ(S_OK, replacements.Add(L"Module", L"first"));
    // Adding a name that differs only in case replaces the earlier value, so the lookup below must
    // give "second".
    ASSERT_EQ(S_OK, replacements.Add(L"MODULE", L"second"));
    const std::wstring* pValue = replacements.Find(L"module", 6);
    ASSERT_NE(nullptr, pValue);
    EXPECT_EQ(L"second", *pValue);
    // Names match over their whole length: neither a shorter beginning of Module nor a longer name
    // starting with it finds the entry.
    EXPECT_EQ(nullptr, replacements.Find(L"Modul", 5));
    EXPECT_EQ(nullptr, replacements.Find(L"Module_Raw", 10));
}
