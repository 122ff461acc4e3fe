// The user's current scanner through kvdevmgr.dll: read, validated, defaulted, set.

#include "kit/manager_test.h"
#include "kit/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using kvtest::PresentDevice;

// The two driver classes differ, so a stored CLSID shows which device it was taken from.
const GUID kDriverA = {0x5C0A7E11, 0x0006, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06}};
const GUID kDriverB = {0x5C0A7E11, 0x0007, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}};

// Works on its own copy of the record. A device without a createFileName stays installed in the
// store but does not count as present.
kvtest::StoredDevice Absent(kvtest::StoredDevice d)
{
    d.createFileName.reset();
    return d;
}

// The tests act through the manager object m_pMgr but write and read the stored settings directly,
// so they can prepare states the object would not save itself and see what a call really stored.
class CurrentScanner : public kvtest::ManagerTest {
protected:
    // The identifier is plain text rather than a GUID, so that a case can store something that
    // does not parse.
    void Stored(const char* pszName, const std::string& clsid)
    {
        kvtest::WriteSetting("FriendlyName", pszName);
        kvtest::WriteSetting("CLSID", clsid);
    }
    // A failed ASSERT here leaves this helper and not the calling test, which goes on with its
    // next step.
    void ExpectStored(const char* pszName, const GUID& clsid)
    {
        std::string name, text;
        ASSERT_TRUE(kvtest::ReadSetting("FriendlyName", &name));
        ASSERT_TRUE(kvtest::ReadSetting("CLSID", &text));
        EXPECT_EQ(pszName, name);
        EXPECT_EQ(kvtest::GuidText(clsid), text);
    }
    // The record is filled with 0x77 first, so a call that leaves it alone can be told from one
    // that clears it: an untouched character reads 0x7777.
    HRESULT Current(SCAN_DEV_INFO_EX* pInfo)
    {
        memset(pInfo, 0x77, sizeof(*pInfo));
        return m_pMgr->GetCurrentScanner2(pInfo);
    }
    // The default class identifier is all zero, so the device has to be found by its name alone.
    HRESULT Set(const wchar_t* pszName, const GUID& clsid = GUID{})
    {
        SCAN_DEV_INFO_EX info{};
        wcscpy(info.wszFriendlyName, pszName);
        info.clsidVornic = clsid;
        return m_pMgr->SetCurrentScanner2(&info);
    }
};

}  // namespace

TEST_F(CurrentScanner, NothingStoredTakesTheFirstPresentDeviceAndKeepsIt)
{
    kvtest::AddDevices({Absent(PresentDevice("0001", "Absent one", kDriverA)), PresentDevice("0002", "Second", kDriverA),
                        PresentDevice("0003", "Third", kDriverB)});
    SCAN_DEV_INFO_EX info;
    // "0001" is earlier in the store but absent, so the first present device is "0002".
    ASSERT_EQ(S_OK, Current(&info));
    EXPECT_STREQ(L"Second", info.wszFriendlyName);
    EXPECT_STREQ(L"0002", info.wszDevIndex);
    // Nothing but the read above has run, so the setting found here was saved by
    // GetCurrentScanner2 itself.
    ExpectStored("Second", kDriverA);

    // A device earlier in store order does not displace the stored choice.
    kvtest::AddDevice(PresentDevice("0000", "Newcomer", kDriverB));
    ASSERT_EQ(S_OK, Current(&info));
    EXPECT_STREQ(L"Second", info.wszFriendlyName);
}

TEST_F(CurrentScanner, StoredChoiceIsResolvedOrReplaced)
{
    // pszStoredAfter and clsidAfter are the settings after the read, which may correct them. In
    // the first row the name "Third" decides, and the stored kDriverA is replaced by that device's
    // real class kDriverB.
    struct {
        const char* pszCase;
        const char* pszStoredName;
        std::string storedClsid;
        const wchar_t* pszExpected;
        const char* pszStoredAfter;
        GUID clsidAfter;
    } cases[] = {
        {"stored name found", "Third", kvtest::GuidText(kDriverA), L"Third", "Third", kDriverB},
        {"name differs in A to Z case: the device's own form is written back", "tHIRD", kvtest::GuidText(kDriverB),
         L"Third", "Third", kDriverB},
        {"identifier not a class identifier", "Third", "{garbage}", L"Second", "Second", kDriverA},
        {"stored device installed but absent", "Absent one", kvtest::GuidText(kDriverA), L"Second", "Second",
         kDriverA},
        {"stored device unknown", "Nobody", kvtest::GuidText(kDriverA), L"Second", "Second", kDriverA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        // Reading rewrites the settings and the rows add the same device indexes, so each row
        // needs a fresh start before its devices and settings go in.
        Restart();
        kvtest::AddDevices({Absent(PresentDevice("0001", "Absent one", kDriverA)),
                            PresentDevice("0002", "Second", kDriverA), PresentDevice("0003", "Third", kDriverB)});
        Stored(c.pszStoredName, c.storedClsid);
        SCAN_DEV_INFO_EX info;
        ASSERT_EQ(S_OK, Current(&info));
        EXPECT_STREQ(c.pszExpected, info.wszFriendlyName);
        ExpectStored(c.pszStoredAfter, c.clsidAfter);
    }
}

// The first read replaces the absent "Old" by "Other" and saves that. From then on "Other" is a
// valid choice, and nothing remembers the earlier one.
TEST_F(CurrentScanner, PluggingTheOldDeviceBackDoesNotRestoreIt)
{
    kvtest::AddDevices({Absent(PresentDevice("0001", "Old", kDriverA)), PresentDevice("0002", "Other", kDriverB)});
    Stored("Old", kvtest::GuidText(kDriverA));
    SCAN_DEV_INFO_EX info;
    ASSERT_EQ(S_OK, Current(&info));
    EXPECT_STREQ(L"Other", info.wszFriendlyName);
    // The device returns under the same index, now present and ahead of "0002". A read that looked
    // for a default again would therefore give "Old".
    kvtest::RemoveDevice("0001");
    kvtest::AddDevice(PresentDevice("0001", "Old", kDriverA));
    ASSERT_EQ(S_OK, Current(&info));
    EXPECT_STREQ(L"Other", info.wszFriendlyName);
}

// With no device to fall back on, the read fails and the stored choice stays, ready for the day
// its device is present again.
TEST_F(CurrentScanner, NoDevicePresentChangesNothing)
{
    kvtest::AddDevice(Absent(PresentDevice("0001", "Absent one", kDriverA)));
    Stored("Absent one", kvtest::GuidText(kDriverA));
    SCAN_DEV_INFO_EX info;
    EXPECT_EQ(KVSCN_E_NO_DEVICE, Current(&info));
    EXPECT_EQ(0x7777, info.wszFriendlyName[0]) << "the client's record changed";
    ExpectStored("Absent one", kDriverA);

    SCAN_DEV_INFO v1;
    // The two record versions differ on failure: the extended record above keeps its bytes, while
    // this one must come back zeroed, which the 0x77 filling makes visible.
    memset(&v1, 0x77, sizeof(v1));
    EXPECT_EQ(KVSCN_E_NO_DEVICE, m_pMgr->GetCurrentScanner(&v1));
    const SCAN_DEV_INFO zero{};
    EXPECT_EQ(0, memcmp(&zero, &v1, sizeof(v1))) << "the version-1 record is left all zero";
    EXPECT_EQ(E_POINTER, m_pMgr->GetCurrentScanner2(nullptr));
}

TEST_F(CurrentScanner, SetStoresTheFoundDevice)
{
    kvtest::AddDevices({Absent(PresentDevice("0001", "Absent one", kDriverA)), PresentDevice("0002", "Second", kDriverA),
                        PresentDevice("0003", "Third", kDriverB)});
    struct {
        const char* pszCase;
        const wchar_t* pszName;
        HRESULT hrExpected;
        const char* pszStored;  // null: nothing stored
        GUID clsidStored;
    } cases[] = {
        {"all-zero driver class: the real one is stored", L"third", S_OK, "Third", kDriverB},
        {"unknown name", L"Nobody", KVSCN_E_NO_DEVICE, nullptr, {}},
        {"installed but absent", L"Absent one", KVSCN_E_NO_DEVICE, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        // The second and third rows expect no stored name, so they rely on Restart to drop the
        // "Third" that the first row saved.
        Restart();
        kvtest::AddDevices({Absent(PresentDevice("0001", "Absent one", kDriverA)),
                            PresentDevice("0002", "Second", kDriverA), PresentDevice("0003", "Third", kDriverB)});
        // The first row asks for "third" and expects "Third": the match ignores case, and the
        // device's own spelling and class are stored.
        EXPECT_EQ(c.hrExpected, Set(c.pszName));
        if (c.pszStored) {
            ExpectStored(c.pszStored, c.clsidStored);
        } else {
            std::string name;
            EXPECT_FALSE(kvtest::ReadSetting("FriendlyName", &name)) << name;
        }
    }
    // A null record gives E_FAIL from both setters, unlike GetCurrentScanner2, which answers
    // E_POINTER.
    EXPECT_EQ(E_FAIL, m_pMgr->SetCurrentScanner2(nullptr));
    EXPECT_EQ(E_FAIL, m_pMgr->SetCurrentScanner(nullptr));

    SCAN_DEV_INFO v1{};
    wcscpy(v1.wszFriendlyName, L"Second");
    // The last row left nothing stored, so "Second" can only come from this call through the
    // version-1 record.
    EXPECT_EQ(S_OK, m_pMgr->SetCurrentScanner(&v1));
    ExpectStored("Second", kDriverA);
}

TEST_F(CurrentScanner, ALiveObjectKeepsSavingAfterItsSettingsKeyWasDeleted)
{
    // A profile clean-up or a user's regedit takes the settings key away while
    // m_pMgr holds it open; every later save of that object must still land.
    struct {
        const char* pszCase;
        // Runs after the key was deleted. The checks of the call's own result are inside it,
        // because the rows call different methods.
        std::function<void()> save;
        const char* pszStored;
        GUID clsidStored;
    } cases[] = {
        {"SetCurrentScanner2", [this] { EXPECT_EQ(S_OK, Set(L"Third")); }, "Third", kDriverB},
        {"GetCurrentScanner2 defaults and saves",
         [this] {
             // The choice "Third" went away with the key, so the read finds nothing stored, takes
             // "Second" as the first present device and has to save it in a new key.
             SCAN_DEV_INFO_EX info;
             EXPECT_EQ(S_OK, Current(&info));
             EXPECT_STREQ(L"Second", info.wszFriendlyName);
         },
         "Second", kDriverA},
        {"twice over",
         [this] {
             // Deletes the key again after a save that already recovered from one deletion, so
             // recovering just once is not enough.
             EXPECT_EQ(S_OK, Set(L"Third"));
             kvtest::DeleteSettingsKey();
             EXPECT_EQ(S_OK, Set(L"Second"));
         },
         "Second", kDriverA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        Restart();
        kvtest::AddDevices({PresentDevice("0002", "Second", kDriverA), PresentDevice("0003", "Third", kDriverB)});
        // Stores a choice first, so that there is a settings key with content to delete.
        ASSERT_EQ(S_OK, Set(L"Third"));
        kvtest::DeleteSettingsKey();
        c.save();
        ExpectStored(c.pszStored, c.clsidStored);

        // The live object might answer from what it still holds, so a new one shows that the save
        // can be found by others.
        IKVScnMgr7* pFresh = nullptr;
        ASSERT_EQ(S_OK, kvtest::CreateManager(IID_IKVScnMgr7, reinterpret_cast<void**>(&pFresh)));
        SCAN_DEV_INFO_EX info{};
        EXPECT_EQ(S_OK, pFresh->GetCurrentScanner2(&info));
        pFresh->Release();
        // Widens the name character by character, which is correct here because the names are
        // plain ASCII.
        EXPECT_STREQ(std::wstring(c.pszStored, c.pszStored + strlen(c.pszStored)).c_str(), info.wszFriendlyName)
            << "a new object reads the choice";
    }
}

TEST_F(CurrentScanner, ALiveObjectReadsTheChoiceMadeInTheKeyThatReplacedItsOwn)
{
    kvtest::AddDevices({PresentDevice("0002", "Second", kDriverA), PresentDevice("0003", "Third", kDriverB)});
    ASSERT_EQ(S_OK, Set(L"Second"));
    kvtest::DeleteSettingsKey();
    // Another application's object creates the key again with its choice.
    IKVScnMgr7* pOther = nullptr;
    ASSERT_EQ(S_OK, kvtest::CreateManager(IID_IKVScnMgr7, reinterpret_cast<void**>(&pOther)));
    SCAN_DEV_INFO_EX info{};
    wcscpy(info.wszFriendlyName, L"Third");
    EXPECT_EQ(S_OK, pOther->SetCurrentScanner2(&info));
    pOther->Release();

    // If the object took its lost key for no choice at all, it would fall back to "Second" and
    // save that over the other object's "Third". The name and the stored settings are both checked
    // for this reason.
    ASSERT_EQ(S_OK, Current(&info));
    EXPECT_STREQ(L"Third", info.wszFriendlyName) << "not the first present device in place of the choice";
    ExpectStored("Third", kDriverB);
}
