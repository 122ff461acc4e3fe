/*
 * Checks how the current scanner's name and driver identifier are kept as a pair of registry
 * values. Most tests write values through the kit or through Save, then compare what Load returns
 * with what the registry holds, since the kit reads it without passing the settings seam.
 * Replacement stores put in that seam make key access or a single write fail. Output records are
 * filled with marker values first, so that a refused Load can be shown to have changed nothing.
 */
#include "manager/current_scanner.h"
#include "platform/settings_store.h"
#include "kit/registry.h"

#include <gtest/gtest.h>
#include <cguid.h>

#include <string>

namespace {

const GUID kDriverA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// The text form of this identifier consists of letters only, so the case in which Save writes it
// can be seen.
const GUID kDriverB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
const char kDriverAText[] = "{11111111-2222-3333-4444-555555555555}";

// wcsncpy adds no terminator when it copies the full 255 characters; the zeroed record supplies
// it.
CURRENT_SCANNER_PAIR MakePair(const GUID& clsid, const wchar_t* pszName)
{
    CURRENT_SCANNER_PAIR pair{};
    pair.clsid = clsid;
    wcsncpy(pair.wszFriendlyName, pszName, 255);
    return pair;
}

// The key is deleted on both sides of a test, so no pair carries over from one test to the next or
// stays behind in the user's registry.
class CurrentScannerStore : public testing::Test {
protected:
    void SetUp() override { kvtest::DeleteSettingsKey(); }
    void TearDown() override { kvtest::DeleteSettingsKey(); }
};

// A store whose keys can be neither opened nor created.
class CNoKeyStore : public CRegistrySettingsStore {
public:
    LSTATUS OpenKey(LPCSTR, REGSAM, HKEY*) override { return ERROR_ACCESS_DENIED; }
    LSTATUS CreateKey(LPCSTR, REGSAM, HKEY*) override { return ERROR_ACCESS_DENIED; }
};

// A store whose writes of one value fail.
class CFailingWriteStore : public CRegistrySettingsStore {
public:
    explicit CFailingWriteStore(const char* pszFailing) : m_pszFailing(pszFailing) {}
    // Matches the value name exactly and passes other writes to the real registry, so a test can
    // choose which half of the pair fails.
    LSTATUS SetString(HKEY hKey, LPCSTR pszName, const char* psz, DWORD cb) override
    {
        if (strcmp(pszName, m_pszFailing) == 0) return ERROR_WRITE_FAULT;
        return CRegistrySettingsStore::SetString(hKey, pszName, psz, cb);
    }

private:
    // The pointer is kept without a copy, so the string must outlive the store. The tests pass
    // literals.
    const char* m_pszFailing;
};

}  // namespace

TEST_F(CurrentScannerStore, ConstructionCreatesTheKey)
{
    { CCurrentScanner store; }
    HKEY hKey = nullptr;
    // Asked of the registry directly, after the store is gone and without a Save: the constructor
    // alone must have made the key, and it must stay.
    EXPECT_EQ(ERROR_SUCCESS, ::RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_READ, &hKey));
    ::RegCloseKey(hKey);
}

TEST_F(CurrentScannerStore, SaveWritesBracedUpperCaseAndLoadReadsItBack)
{
    CCurrentScanner store;
    const CURRENT_SCANNER_PAIR saved = MakePair(kDriverB, L"Korvane Brimline 620c");
    ASSERT_TRUE(store.Save(saved));

    // The raw text is checked before Load, because a Save and Load that shared the same wrong
    // format would still agree with each other.
    std::string name, clsid;
    ASSERT_TRUE(kvtest::ReadSetting("FriendlyName", &name));
    ASSERT_TRUE(kvtest::ReadSetting("CLSID", &clsid));
    EXPECT_EQ("Korvane Brimline 620c", name);
    EXPECT_EQ("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}", clsid);

    // Both start values differ from the saved ones, so Load has to fill in both fields to pass.
    CURRENT_SCANNER_PAIR loaded = MakePair(GUID_NULL, L"untouched");
    ASSERT_TRUE(store.Load(&loaded));
    EXPECT_TRUE(IsEqualGUID(kDriverB, loaded.clsid));
    EXPECT_STREQ(L"Korvane Brimline 620c", loaded.wszFriendlyName);
}

TEST_F(CurrentScannerStore, LoadRefusesUnusableValuesAndWritesNothing)
{
    // This is the longest name that loads: 255 bytes and a terminator make 256. One more byte is
    // refused, not cut short.
    const std::string name255(255, 'n');
    struct {
        const char* pszCase;
        const char* pszName;  // null: absent
        std::string name;
        const char* pszClsid;  // null: absent
        bool bLoads;
    } cases[] = {
        {"both valid", "FriendlyName", "Scanner", kDriverAText, true},
        {"lower-case identifier", "FriendlyName", "Scanner", "{11111111-2222-3333-4444-555555555555}", true},
        {"nothing stored", nullptr, "", nullptr, false},
        {"name only", "FriendlyName", "Scanner", nullptr, false},
        {"identifier only", nullptr, "", kDriverAText, false},
        {"identifier not a GUID", "FriendlyName", "Scanner", "not-a-guid", false},
        {"identifier without braces", "FriendlyName", "Scanner", "11111111-2222-3333-4444-555555555555", false},
        {"identifier is a ProgID", "FriendlyName", "Scanner", "Kvdevmgr.KVScnMgr", false},
        {"name of 255 bytes", "FriendlyName", name255, kDriverAText, true},
        {"name of 256 bytes", "FriendlyName", name255 + "n", kDriverAText, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        // Without this, a value written for the previous row would stand in for one that the
        // current row leaves absent.
        kvtest::DeleteSettingsKey();
        if (c.pszName) kvtest::WriteSetting(c.pszName, c.name);
        if (c.pszClsid) kvtest::WriteSetting("CLSID", c.pszClsid);
        CCurrentScanner store;
        // The markers reveal a partial load: in the "name only" row a valid name is found, yet it
        // must not reach the record.
        CURRENT_SCANNER_PAIR pair = MakePair(kDriverB, L"untouched");
        EXPECT_EQ(c.bLoads, store.Load(&pair));
        if (c.bLoads) {
            EXPECT_TRUE(IsEqualGUID(kDriverA, pair.clsid));
            // The names are plain ASCII, one byte to a character, so the byte count and the wide
            // length must be equal.
            EXPECT_EQ(c.name.size(), wcslen(pair.wszFriendlyName));
        } else {
            EXPECT_TRUE(IsEqualGUID(kDriverB, pair.clsid));
            EXPECT_STREQ(L"untouched", pair.wszFriendlyName);
        }
    }
}

TEST_F(CurrentScannerStore, ValueTypesAreNotChecked)
{
    // The 11 bytes are exactly the letters and the space, so Load must end the string itself and
    // not rely on the stored data.
    kvtest::WriteSettingRaw("FriendlyName", REG_BINARY, "Raw scanner", 11);  // no terminator
    // sizeof counts the terminator: 38 characters of text make 39 bytes.
    kvtest::WriteSettingRaw("CLSID", REG_EXPAND_SZ, kDriverAText, sizeof(kDriverAText));
    CCurrentScanner store;
    CURRENT_SCANNER_PAIR pair{};
    ASSERT_TRUE(store.Load(&pair));
    EXPECT_STREQ(L"Raw scanner", pair.wszFriendlyName);
    EXPECT_TRUE(IsEqualGUID(kDriverA, pair.clsid));
}

TEST_F(CurrentScannerStore, WithoutAKeyEveryCallFailsAndNothingChanges)
{
    // A usable pair is stored first, so the failed Load can only come from the key and not from
    // missing values.
    kvtest::WriteSetting("FriendlyName", "Scanner");
    kvtest::WriteSetting("CLSID", kDriverAText);
    CNoKeyStore noKey;
    CScopedSeam<ISettingsStore> seam(SettingsStoreSeam(), noKey);
    CCurrentScanner store;
    CURRENT_SCANNER_PAIR pair = MakePair(kDriverB, L"untouched");
    EXPECT_FALSE(store.Load(&pair));
    EXPECT_STREQ(L"untouched", pair.wszFriendlyName);
    EXPECT_FALSE(store.Save(MakePair(kDriverB, L"Other")));
    std::string name;
    // The kit still reads the registry while the seam is in place, which shows that the refused
    // Save left the old name there.
    ASSERT_TRUE(kvtest::ReadSetting("FriendlyName", &name));
    EXPECT_EQ("Scanner", name);
}

TEST_F(CurrentScannerStore, FailedWritesLeaveAConsistentPair)
{
    {
        CCurrentScanner store;
        ASSERT_TRUE(store.Save(MakePair(kDriverA, L"First")));
    }
    {
        // The name cannot be written: the identifier is not written either.
        CFailingWriteStore failName("FriendlyName");
        // Save writes the name first and stops when that fails, so the old pair survives whole.
        CScopedSeam<ISettingsStore> seam(SettingsStoreSeam(), failName);
        CCurrentScanner store;
        EXPECT_FALSE(store.Save(MakePair(kDriverB, L"Second")));
    }
    CURRENT_SCANNER_PAIR pair{};
    // A new store, made after the seam has ended, reads the pair back from the real registry.
    ASSERT_TRUE(CCurrentScanner().Load(&pair));
    EXPECT_STREQ(L"First", pair.wszFriendlyName);
    EXPECT_TRUE(IsEqualGUID(kDriverA, pair.clsid));
    {
        // The identifier cannot be written: the new name stands with the old identifier.
        CFailingWriteStore failClsid("CLSID");
        CScopedSeam<ISettingsStore> seam(SettingsStoreSeam(), failClsid);
        CCurrentScanner store;
        // False does not mean that nothing changed: the name was already written and is not rolled
        // back.
        EXPECT_FALSE(store.Save(MakePair(kDriverB, L"Second")));
    }
    ASSERT_TRUE(CCurrentScanner().Load(&pair));
    EXPECT_STREQ(L"Second", pair.wszFriendlyName);
    EXPECT_TRUE(IsEqualGUID(kDriverA, pair.clsid));
}

TEST_F(CurrentScannerStore, SaveRefusesANameWhoseNarrowFormDoesNotFit)
{
    CCurrentScanner store;
    ASSERT_TRUE(store.Save(MakePair(kDriverA, L"Kept")));
    const LCID lcidBefore = ::GetThreadLocale();
    // The name is narrowed with the code page of the thread's locale, so the locale decides how
    // many bytes it takes. Here each character takes two: 255 × 2 = 510, far above the limit of
    // 255.
    ASSERT_TRUE(::SetThreadLocale(MAKELCID(MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT), SORT_DEFAULT)));
    CURRENT_SCANNER_PAIR wide = MakePair(kDriverB, L"");
    wmemset(wide.wszFriendlyName, 0x3042, 255);  // 510 bytes in code page 932
    // EXPECT lets the test run on after a failure, so the locale is put back for the tests that
    // follow.
    EXPECT_FALSE(store.Save(wide));
    ::SetThreadLocale(lcidBefore);
    std::string name;
    ASSERT_TRUE(kvtest::ReadSetting("FriendlyName", &name));
    EXPECT_EQ("Kept", name);
}

TEST_F(CurrentScannerStore, ADeletedKeyThatCannotBeHadAgainIsTriedAgainLater)
{
    // The same object is used to the end: it has to notice that its key has gone and get a new
    // one, where a fresh store would simply open or create it.
    CCurrentScanner store;
    ASSERT_TRUE(store.Save(MakePair(kDriverA, L"First")));
    kvtest::DeleteSettingsKey();
    {
        // Meanwhile the key can be neither opened nor created.
        CNoKeyStore noKey;
        CScopedSeam<ISettingsStore> seam(SettingsStoreSeam(), noKey);
        EXPECT_FALSE(store.Save(MakePair(kDriverB, L"Second")));
        CURRENT_SCANNER_PAIR pair = MakePair(GUID_NULL, L"untouched");
        EXPECT_FALSE(store.Load(&pair));
        EXPECT_STREQ(L"untouched", pair.wszFriendlyName);
    }
    std::string name;
    // Neither of the failed calls may have brought the key or its values back.
    EXPECT_FALSE(kvtest::ReadSetting("FriendlyName", &name)) << name;

    ASSERT_TRUE(store.Save(MakePair(kDriverB, L"Third"))) << "the key is created once it can be";
    std::string clsid;
    ASSERT_TRUE(kvtest::ReadSetting("FriendlyName", &name));
    ASSERT_TRUE(kvtest::ReadSetting("CLSID", &clsid));
    EXPECT_EQ("Third", name);
    EXPECT_EQ("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}", clsid);
    CURRENT_SCANNER_PAIR loaded{};
    ASSERT_TRUE(store.Load(&loaded));
    EXPECT_STREQ(L"Third", loaded.wszFriendlyName);
}
