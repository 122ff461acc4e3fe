// EnumerateScanners2 and EnumerateScanners in store mode through kvdevmgr.dll.

#include "kit/manager_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using kvtest::PresentDevice;
using Names = std::vector<std::wstring>;

const GUID kDriver = {0x5C0A7E11, 0x0002, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};

// Only CreateFileName is missing, which makes the device absent. The rest of its key stays
// readable, so it still belongs in the list of all devices.
kvtest::StoredDevice Absent(const char* pszIndex, const char* pszName)
{
    kvtest::StoredDevice d = PresentDevice(pszIndex, pszName, kDriver);
    d.createFileName.reset();
    return d;
}

// The tests call the base's Enumerate with the filter first: true lists present devices only,
// false adds the absent ones.
class Enumeration : public kvtest::ManagerTest {};

}  // namespace

TEST_F(Enumeration, PresentOnlyOrAllInStoreOrder)
{
    // The names are deliberately out of alphabetical order, so a list sorted by name would differ
    // from one in store order.
    kvtest::AddDevices({PresentDevice("0000", "Zeta", kDriver), Absent("0001", "Alpha"),
                        PresentDevice("0002", "Mid", kDriver), Absent("0003", "Beta")});
    std::vector<SCAN_DEV_INFO_EX> devices;
    ASSERT_EQ(S_OK, Enumerate(true, &devices));
    EXPECT_EQ((Names{L"Zeta", L"Mid"}), kvtest::FriendlyNames(devices));
    // The absent 0001 is dropped and 0002 moves up to position 1, but the record keeps the index
    // of its key.
    EXPECT_STREQ(L"0002", devices[1].wszDevIndex);

    ASSERT_EQ(S_OK, Enumerate(false, &devices));
    // The vector still held two records from the first call. Four names and not six show that its
    // contents were replaced.
    EXPECT_EQ((Names{L"Zeta", L"Alpha", L"Mid", L"Beta"}), kvtest::FriendlyNames(devices));
    EXPECT_STREQ(L"", devices[1].wszDevName) << "an absent device has no device name";
    EXPECT_EQ(1, devices[1].wIOType);
}

TEST_F(Enumeration, NothingQualifyingIsNoDevice)
{
    // An empty result is reported as KVSCN_E_NO_DEVICE and not as success with a count of zero. A
    // key without DeviceData does not qualify even when absent devices are wanted.
    struct {
        const char* pszCase;
        std::vector<kvtest::StoredDevice> store;
        bool bPresent;
    } cases[] = {
        {"empty store, present", {}, true},
        {"empty store, all", {}, false},
        {"only absent devices, present", {Absent("0000", "A"), Absent("0001", "B")}, true},
        {"only unreadable keys, all", {{.index = "0000", .friendlyName = "No data", .bDeviceData = false}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        kvtest::ResetDeviceStore();
        for (const auto& d : c.store) kvtest::AddDevice(d);
        std::vector<SCAN_DEV_INFO_EX> devices;
        EXPECT_EQ(KVSCN_E_NO_DEVICE, Enumerate(c.bPresent, &devices));
    }
}

TEST_F(Enumeration, UnreadableKeysAreLeftOutAndTheirNeighboursStay)
{
    // Three different defects sit between good keys. Asked for by index such keys give
    // KVSCN_E_DATA_INCOMPLETE; the enumeration skips them and goes on with the next key.
    kvtest::StoredDevice noName = PresentDevice("0001", "x", kDriver);
    noName.friendlyName.reset();
    kvtest::StoredDevice badClsid = PresentDevice("0003", "Bad", kDriver);
    badClsid.vornicClsid = "{not-a-guid}";
    kvtest::StoredDevice network = PresentDevice("0004", "Net", kDriver);
    network.vornicIOType = 5;  // without NetworkDeviceID
    kvtest::AddDevices({PresentDevice("0000", "First", kDriver), noName, PresentDevice("0002", "Second", kDriver),
                        badClsid, network, PresentDevice("0005", "First", kDriver)});
    std::vector<SCAN_DEV_INFO_EX> devices;
    ASSERT_EQ(S_OK, Enumerate(false, &devices));
    EXPECT_EQ((Names{L"First", L"Second", L"First"}), kvtest::FriendlyNames(devices))
        << "equal names give two records";
    // Both records are called "First", and only the index tells that the last one comes from key
    // 0005.
    EXPECT_STREQ(L"0005", devices[2].wszDevIndex);
}

TEST_F(Enumeration, AKeyNameTooLongForTheCodePageHidesNothing)
{
    // 255 characters, the most a key name holds; 509 bytes in a double-byte
    // code page, more than a narrow key name may take.  Sorted before the
    // digits, it is the first key of the walk.
    if (const char* pszExpected = getenv("KV_EXPECT_ACP")) {
        // Checked only when the variable is set, so a run meant for a particular code page cannot
        // pass under another.
        ASSERT_EQ(strtoul(pszExpected, nullptr, 10), ::GetACP()) << "the run's code page";
    }
    // The second argument names the key itself. Its device must not appear as "Long", and the keys
    // after it must still be reached.
    kvtest::AddDevice(PresentDevice("0009", "Long", kDriver), L" " + std::wstring(254, L'\x4E2D'));
    kvtest::AddDevices({PresentDevice("0000", "First", kDriver), PresentDevice("0001", "Second", kDriver)});
    std::vector<SCAN_DEV_INFO_EX> devices;
    for (const bool bPresent : {true, false}) {
        ASSERT_EQ(S_OK, Enumerate(bPresent, &devices));
        EXPECT_EQ((Names{L"First", L"Second"}), kvtest::FriendlyNames(devices));
    }
    SCAN_DEV_INFO_EX info{};
    // Lookup by name has to get past the long key as well. The same goes for the current scanner,
    // which comes out as the first device because this test writes no settings.
    ASSERT_EQ(S_OK, m_pMgr->GetScannerByFriendlyName2(const_cast<LPWSTR>(L"Second"), &info));
    EXPECT_STREQ(L"0001", info.wszDevIndex);
    ASSERT_EQ(S_OK, m_pMgr->GetCurrentScanner2(&info));
    EXPECT_STREQ(L"First", info.wszFriendlyName);
}

TEST_F(Enumeration, KeyNamesTheCodePageCannotCarryAreLeftOutNotReadAsOthers)
{
    // In the Western code page fullwidth digits would come back from the
    // narrow walk as "0001" and a CJK character as "?": names of other keys.
    kvtest::AddDevices({PresentDevice("0001", "Real 0001", kDriver), PresentDevice("?", "Real ?", kDriver)});
    // These are the fullwidth forms of 0001. If the key were read under its converted name, the
    // real key 0001 would be opened a second time and "Real 0001" would be listed twice.
    kvtest::AddDevice(PresentDevice("0002", "Fullwidth", kDriver), L"\xFF10\xFF10\xFF10\xFF11");
    kvtest::AddDevice(PresentDevice("0003", "CJK", kDriver), L"\x4E2D");
    std::vector<SCAN_DEV_INFO_EX> devices;
    for (const bool bPresent : {true, false}) {
        ASSERT_EQ(S_OK, Enumerate(bPresent, &devices));
        EXPECT_EQ((Names{L"Real 0001", L"Real ?"}), kvtest::FriendlyNames(devices));
    }
}

TEST_F(Enumeration, VersionOneListEqualsThePresentList)
{
    kvtest::AddDevices({PresentDevice("0000", "A", kDriver), Absent("0001", "B"), PresentDevice("0002", "C", kDriver)});
    std::vector<SCAN_DEV_INFO_EX> present;
    ASSERT_EQ(S_OK, Enumerate(true, &present));
    WORD wCount = 0;
    SCAN_DEV_INFO_EX* pArray = nullptr;
    ASSERT_EQ(S_OK, m_pMgr->EnumerateScanners(&wCount, &pArray));
    ASSERT_EQ(present.size(), wCount);
    // The records must match byte for byte, including whatever follows the terminators. The
    // asserted count keeps the comparison inside both arrays.
    EXPECT_EQ(0, memcmp(present.data(), pArray, wCount * sizeof(SCAN_DEV_INFO_EX)));
    ::CoTaskMemFree(pArray);
}

TEST_F(Enumeration, NullOutPointersAreRefused)
{
    // Recognisable values for the valid pointer passed beside a null one. They must survive, so
    // both pointers have to be checked before either is written.
    WORD wCount = 7;
    SCAN_DEV_INFO_EX* pArray = reinterpret_cast<SCAN_DEV_INFO_EX*>(0x1);
    EXPECT_EQ(E_POINTER, m_pMgr->EnumerateScanners2(TRUE, &wCount, nullptr));
    EXPECT_EQ(E_POINTER, m_pMgr->EnumerateScanners2(TRUE, nullptr, &pArray));
    EXPECT_EQ(E_POINTER, m_pMgr->EnumerateScanners(nullptr, nullptr));
    EXPECT_EQ(7, wCount);
    EXPECT_EQ(reinterpret_cast<SCAN_DEV_INFO_EX*>(0x1), pArray);
}

TEST_F(Enumeration, StoreChangingDuringTheWalkNeverOverrunsOrCrashes)
{
    // Keys 0000 to 0007 stay in place for the whole test and give the lower bound for each list.
    for (int i = 0; i < 8; ++i) {
        char szIndex[8];
        snprintf(szIndex, sizeof(szIndex), "%04d", i);
        kvtest::AddDevice(PresentDevice(szIndex, "Stable", kDriver));
    }
    std::atomic<bool> bStop{false};
    std::thread churn([&] {
        for (int n = 0; !bStop; ++n) {
            char szIndex[8];
            // Gives names from 0100 to 0139, which cannot collide with the stable keys.
            snprintf(szIndex, sizeof(szIndex), "%04d", 100 + n % 40);
            if (n % 2)
                kvtest::RemoveDevice(szIndex);
            else
                kvtest::AddDevice(PresentDevice(szIndex, "Churn", kDriver));
        }
    });
    for (int round = 0; round < 150; ++round) {
        std::vector<SCAN_DEV_INFO_EX> devices;
        // Even rounds list present devices and odd rounds all of them. Every device stored here is
        // present, so the same bounds hold for both.
        const HRESULT hr = Enumerate(round % 2 == 0, &devices);
        ASSERT_EQ(S_OK, hr);
        ASSERT_GE(devices.size(), 8u) << "a stable key was skipped";
        // At most 40 changing names exist beside the 8 stable ones, so a longer list would contain
        // some key twice.
        ASSERT_LE(devices.size(), 8u + 40u);
        SCAN_DEV_INFO_EX info{};
        const HRESULT hrLookup = m_pMgr->GetScannerByFriendlyName2(const_cast<LPWSTR>(L"Stable"), &info);
        ASSERT_EQ(S_OK, hrLookup);
    }
    // Set before the join, since the thread's loop ends only on this flag. The join must come
    // before the function returns, because the thread uses bStop by reference.
    bStop = true;
    churn.join();
}
