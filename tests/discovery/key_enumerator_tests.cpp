/*
 * Checks that device keys can be listed in several independent walks, each identified by a cookie.
 * A call to Next with cookie 0 starts a walk and stores its slot number in the cookie; later calls
 * pass that cookie back to continue. The fixture adds four keys and opens the class key, and Walk
 * collects names until Next returns false. A store that fails at a chosen index stands in for a
 * listing error.
 */
#include "base/chkey.h"
#include "discovery/key_enumerator.h"
#include "platform/device_store.h"
#include "kit/device_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class KeyEnumerator : public kvtest::DeviceStoreTest {
protected:
    void SetUp() override
    {
        DeviceStoreTest::SetUp();
        for (const char* pszIndex : {"0000", "0001", "0002", "0003"}) kvtest::AddDevice({.index = pszIndex});
        ASSERT_EQ(ERROR_SUCCESS, CRegistryDeviceClassStore().OpenClassKey(KEY_READ, m_hClass.put()));
    }
    std::vector<std::string> Walk(CKeyEnumerator& e, DWORD* pdwCookie)
    {
        std::vector<std::string> names;
        char szName[CKeyEnumerator::kNameChars];
        while (e.Next(m_hClass.get(), szName, pdwCookie)) names.push_back(szName);
        return names;
    }
    CHKEY m_hClass;
};

// A store whose subkey listing fails at a chosen index.
class CFailingEnumStore : public CRegistryDeviceClassStore {
public:
    explicit CFailingEnumStore(DWORD dwFailAt) : m_dwFailAt(dwFailAt) {}
    LSTATUS EnumSubKey(HKEY hKey, DWORD dwIndex, char* pszName, DWORD* pcch) override
    {
        if (dwIndex == m_dwFailAt) return ERROR_ACCESS_DENIED;
        return CRegistryDeviceClassStore::EnumSubKey(hKey, dwIndex, pszName, pcch);
    }

private:
    DWORD m_dwFailAt;
};

const std::vector<std::string> kAll = {"0000", "0001", "0002", "0003"};

}  // namespace

TEST_F(KeyEnumerator, WalksInStoreOrderAndTwoWalksAreIndependent)
{
    CKeyEnumerator e;
    DWORD dwFirst = 0, dwSecond = 0;
    char szName[CKeyEnumerator::kNameChars];
    ASSERT_TRUE(e.Next(m_hClass.get(), szName, &dwFirst));
    EXPECT_STREQ("0000", szName);
    EXPECT_EQ(1u, dwFirst) << "slot 0 is never handed out";
    // This walk starts and finishes while the first one is still at its first key, yet it sees all
    // four names.
    EXPECT_EQ(kAll, Walk(e, &dwSecond));
    EXPECT_EQ(2u, dwSecond);
    ASSERT_TRUE(e.Next(nullptr, szName, &dwFirst)) << "a started walk ignores the parent argument";
    EXPECT_STREQ("0001", szName);
}

TEST_F(KeyEnumerator, KeyDeletedAfterItWasReturnedSkipsNothing)
{
    CKeyEnumerator e;
    DWORD dwCookie = 0;
    char szName[CKeyEnumerator::kNameChars];
    std::vector<std::string> names;
    // Deleting "0001" moves "0002" from index 1 to index 1's old place in a live listing, so a
    // walk going on at index 2 would return "0003" next. All four names must still appear.
    while (e.Next(m_hClass.get(), szName, &dwCookie)) {
        names.push_back(szName);
        if (names.size() == 2) kvtest::RemoveDevice(szName);  // the key just returned
    }
    EXPECT_EQ(kAll, names);
}

TEST_F(KeyEnumerator, AtMostTwentyNineWalks)
{
    CKeyEnumerator e;
    char szName[CKeyEnumerator::kNameChars];
    // None of these walks is finished, so each keeps its slot and the cookies run from 1 to 29.
    for (DWORD i = 1; i <= 29; ++i) {
        DWORD dwCookie = 0;
        ASSERT_TRUE(e.Next(m_hClass.get(), szName, &dwCookie)) << "walk " << i;
        EXPECT_EQ(i, dwCookie);
    }
    DWORD dwCookie = 0;
    EXPECT_FALSE(e.Next(m_hClass.get(), szName, &dwCookie)) << "no slot left";
    EXPECT_EQ(0u, dwCookie);
    DWORD dwForeign = 31;
    EXPECT_FALSE(e.Next(m_hClass.get(), szName, &dwForeign)) << "a cookie this enumerator never gave";
}

TEST_F(KeyEnumerator, AListingErrorEndsTheWalk)
{
    CFailingEnumStore failing(2);
    CScopedSeam<IDeviceClassStore> seam(DeviceClassStoreSeam(), failing);
    CKeyEnumerator e;
    DWORD dwCookie = 0;
    // Indexes 0 and 1 are listed before index 2 fails; the names already found are still
    // delivered.
    EXPECT_EQ((std::vector<std::string>{"0000", "0001"}), Walk(e, &dwCookie));
}

TEST_F(KeyEnumerator, EmptyStoreEndsAtOnce)
{
    kvtest::ResetDeviceStore();
    CKeyEnumerator e;
    DWORD dwCookie = 0;
    EXPECT_TRUE(Walk(e, &dwCookie).empty());
}
