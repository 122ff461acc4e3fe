// DlgGetScanner2, its version-1 adapter and DlgGetScannerInterface through
// kvdevmgr.dll: the real dialog, driven from a second thread.

#include "kit/manager_test.h"
#include "kit/registry.h"
#include "kit/test_driver.h"
#include "ui/dialog_driver.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using kvtest::PresentDevice;

// Must equal the list's control id in the dialog template; otherwise GetDlgItem gives null and the
// list messages reach no window.
constexpr int kListId = 201;

class DlgGetScanner : public kvtest::ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        // Stored in the order Zeta, alpha, Mid, which differs from the sorted order the list must
        // show. The lower-case "alpha" also tells a case-blind sort from a plain character sort,
        // which would put it last.
        kvtest::AddDevices({PresentDevice("0000", "Zeta 9000", kvtest::DriverClsid(1), "Z9"),
                            PresentDevice("0001", "alpha 10", kvtest::DriverClsid(2), "A10"),
                            PresentDevice("0002", "Mid 5", kvtest::DriverClsid(1), "M5")});
        // The current scanner is not what the dialog preselects.
        kvtest::WriteSetting("FriendlyName", "Mid 5");
        // Name and CLSID together describe one scanner: "Mid 5" was added above with driver 1.
        kvtest::WriteSetting("CLSID", kvtest::GuidText(kvtest::DriverClsid(1)));
    }

    // Runs DlgGetScanner2; drive gets the dialog when one shows (*pbShown says whether).
    HRESULT Run(WORD dlgType, SCAN_DEV_INFO_EX* pInfo, const std::function<void(HWND)>& drive, bool* pbShown)
    {
        *pbShown = false;
        // Stays in place if the call below never runs, so a missing call cannot pass for S_OK or
        // E_FAIL.
        HRESULT hr = E_UNEXPECTED;
        kvtest::DriveModal(
            [&] {
                hr = m_pMgr->DlgGetScanner2(dlgType, pInfo);
                // The HRESULT travels out through hr; the number returned here only satisfies the
                // INT_PTR that a modal call yields, and Run ignores it.
                return INT_PTR{0};
            },
            [&](HWND hDlg) {
                *pbShown = true;
                drive(hDlg);
            });
        return hr;
    }
    static std::string StoredName()
    {
        std::string name;
        kvtest::ReadSetting("FriendlyName", &name);
        return name;
    }
};

}  // namespace

TEST_F(DlgGetScanner, OkReturnsTheRecordBehindTheChosenNameAndMakesItCurrent)
{
    struct {
        const char* pszCase;
        int nPick;  // -1: keep the preselection
        bool bDoubleClick;
        const wchar_t* pszExpected;
    } cases[] = {
        {"preselected first name", -1, false, L"alpha 10"},
        {"last entry", 2, false, L"Zeta 9000"},
        {"double-click", 1, true, L"Mid 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        // The case before has stored its own pick, "alpha 10" after the first one, so each case
        // starts from the same current scanner again.
        kvtest::WriteSetting("FriendlyName", "Mid 5");
        SCAN_DEV_INFO_EX info;
        // Fills the record with a recognisable pattern, so a name that was never written cannot
        // match the expected one.
        memset(&info, 0x77, sizeof(info));
        bool bShown = false;
        std::vector<std::string> entries;
        LRESULT nPreselected = -1;
        const HRESULT hr = Run(1, &info, [&](HWND hDlg) {
            HWND hList = ::GetDlgItem(hDlg, kListId);
            // Entries and preselection are read before any gesture, since a double-click or
            // LB_SETCURSEL changes the selection and the window is gone once the dialog ends.
            entries = kvtest::ListEntries(hList);
            nPreselected = kvtest::Send(hList, LB_GETCURSEL);
            if (c.bDoubleClick) {
                kvtest::DoubleClickEntry(hList, c.nPick);
                // The double-click ends the dialog by itself, so no OK click may follow.
                return;
            }
            // LB_SETCURSEL sends the dialog no LBN_SELCHANGE, so the pick counts only if the
            // dialog reads the selection when it ends.
            if (c.nPick >= 0) kvtest::Send(hList, LB_SETCURSEL, c.nPick);
            kvtest::Click(hDlg, IDOK);
        }, &bShown);
        // Without a dialog, entries and nPreselected would still hold their starting values and
        // the checks below would mislead.
        ASSERT_TRUE(bShown);
        EXPECT_EQ((std::vector<std::string>{"alpha 10", "Mid 5", "Zeta 9000"}), entries);
        // The first entry is selected, not the current scanner, which is "Mid 5" at index 1.
        EXPECT_EQ(0, nPreselected);
        ASSERT_EQ(S_OK, hr);
        EXPECT_STREQ(c.pszExpected, info.wszFriendlyName);
        const std::wstring expected = c.pszExpected;
        // Copying wide characters one by one into a narrow string works here because the names are
        // plain ASCII.
        EXPECT_EQ(std::string(expected.begin(), expected.end()), StoredName()) << "the pick is the current scanner";
    }
}

TEST_F(DlgGetScanner, CancelEscAndCloseChangeNothing)
{
    using Gesture = void (*)(HWND);
    const struct {
        const char* pszCase;
        Gesture gesture;
    } cases[] = {
        {"Cancel", [](HWND h) { kvtest::Click(h, IDCANCEL); }},
        {"Esc", [](HWND h) { kvtest::PressKey(h, VK_ESCAPE); }},
        {"close box", [](HWND h) { kvtest::Send(h, WM_SYSCOMMAND, SC_CLOSE); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        SCAN_DEV_INFO_EX info;
        memset(&info, 0x77, sizeof(info));
        bool bShown = false;
        // With three devices present, dlgType 0 has to show the dialog too; it is skipped only
        // when there is a single device.
        EXPECT_EQ(E_FAIL, Run(0, &info, c.gesture, &bShown));
        EXPECT_TRUE(bShown);
        // Two bytes of 0x77 make one wide character 0x7777, so the pattern is still there if the
        // call wrote no name.
        EXPECT_EQ(0x7777, info.wszFriendlyName[0]) << "the client's record changed";
        EXPECT_EQ("Mid 5", StoredName());
    }
}

TEST_F(DlgGetScanner, OneDeviceNeedsNoDialogUnlessAskedFor)
{
    // Removes the three devices from SetUp, so that exactly one is left.
    kvtest::ResetDeviceStore();
    kvtest::AddDevice(PresentDevice("0003", "Only one", kvtest::DriverClsid(2)));
    SCAN_DEV_INFO_EX info{};
    bool bShown = false;
    // No dialog is expected, but if one appeared the driver would cancel it, and the test would
    // fail with E_FAIL instead of waiting for input.
    EXPECT_EQ(S_OK, Run(0, &info, [](HWND h) { kvtest::Click(h, IDCANCEL); }, &bShown));
    EXPECT_FALSE(bShown) << "dlgType 0 with one device shows nothing";
    EXPECT_STREQ(L"Only one", info.wszFriendlyName);
    EXPECT_EQ("Only one", StoredName());

    std::vector<std::string> entries;
    // Same single device, now with dlgType 1, which shows the dialog even when there is nothing to
    // choose between.
    EXPECT_EQ(S_OK, Run(1, &info, [&](HWND h) {
                  entries = kvtest::ListEntries(::GetDlgItem(h, kListId));
                  kvtest::Click(h, IDOK);
              }, &bShown));
    EXPECT_TRUE(bShown);
    EXPECT_EQ(std::vector<std::string>{"Only one"}, entries);
}

TEST_F(DlgGetScanner, NoPresentDeviceShowsNothing)
{
    kvtest::ResetDeviceStore();
    SCAN_DEV_INFO_EX info;
    memset(&info, 0x77, sizeof(info));
    bool bShown = false;
    // The missing device outweighs the request for a dialog made with dlgType 1.
    EXPECT_EQ(KVSCN_E_NO_DEVICE, Run(1, &info, [](HWND h) { kvtest::Click(h, IDCANCEL); }, &bShown));
    EXPECT_FALSE(bShown);
    EXPECT_EQ(0x7777, info.wszFriendlyName[0]);
    // The store is still empty here, so E_POINTER instead of KVSCN_E_NO_DEVICE shows that the null
    // record is reported first.
    EXPECT_EQ(E_POINTER, m_pMgr->DlgGetScanner2(1, nullptr));
}

TEST_F(DlgGetScanner, VersionOneAndDriverObjectForms)
{
    SCAN_DEV_INFO v1;
    memset(&v1, 0x77, sizeof(v1));
    HRESULT hr = E_UNEXPECTED;
    kvtest::DriveModal(
        [&] {
            hr = m_pMgr->DlgGetScanner(1, &v1);
            return INT_PTR{0};
        },
        [](HWND h) { kvtest::Click(h, IDCANCEL); });
    EXPECT_EQ(E_FAIL, hr);
    const SCAN_DEV_INFO zero{};
    // Unlike DlgGetScanner2, which leaves the client's record alone on cancel, this form clears
    // it: not one 0x77 byte may remain.
    EXPECT_EQ(0, memcmp(&zero, &v1, sizeof(v1))) << "a cancelled version-1 call leaves a zeroed record";

    // Driver 2 belongs to "alpha 10", the preselected first entry, so a plain OK below leads to
    // this driver.
    kvtest::DriverScope scope({{kvtest::DriverClsid(2), kvtest::DriverBehaviour("A10")}});
    SCAN_DEV_INFO_EX info{};
    IScanner* pScanner = nullptr;
    kvtest::DriveModal(
        [&] {
            hr = m_pMgr->DlgGetScannerInterface(1, &info, &pScanner);
            return INT_PTR{0};
        },
        [](HWND h) { kvtest::Click(h, IDOK); });
    ASSERT_EQ(S_OK, hr);
    EXPECT_STREQ(L"alpha 10", info.wszFriendlyName);
    ASSERT_NE(nullptr, pScanner);
    // The caller owns the returned reference and has to release it before live objects are
    // counted, or the last check would not find 0.
    pScanner->Release();
    const std::vector<std::string> calls = kvtest::DriverSequence(kvtest::DriverClsid(2));
    // Guards the access to calls[1] below.
    ASSERT_GE(calls.size(), 2u);
    // "A10" is the last value given for "alpha 10" in SetUp, so the driver was asked for the
    // chosen device and not just for some device.
    EXPECT_EQ("CreateScanner(A10)", calls[1]);
    EXPECT_EQ(0, kvtest::LiveDriverObjects());
}
