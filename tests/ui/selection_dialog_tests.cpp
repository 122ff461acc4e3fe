// The "Select a device" dialog, run for real and driven from a second thread.

#include "ui/selection_dialog.h"

#include "ui/dialog_driver.h"
#include "ui/dialog_texts.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <set>
#include <string>
#include <vector>

namespace {

using kvtest::DriveModal;
using kvtest::ListEntries;
using kvtest::Send;

/// The records a caller offers, each name with its own index.
std::vector<SCAN_DEV_INFO_EX> Devices(const std::vector<std::wstring>& names)
{
    std::vector<SCAN_DEV_INFO_EX> devices(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        SCAN_DEV_INFO_EX& d = devices[i];
        // Zeroing first matters for the name: wcsncpy stops one short of the array's end and adds
        // no terminator to a name that fills it, so the last zero stays as the terminator.
        memset(&d, 0, sizeof(d));
        wcsncpy(d.wszFriendlyName, names[i].c_str(), ARRAYSIZE(d.wszFriendlyName) - 1);
        // Gives every record a distinct index even when names are equal: the third record gets
        // "0002".
        swprintf(d.wszDevIndex, ARRAYSIZE(d.wszDevIndex), L"%04u", static_cast<unsigned>(i));
        d.wIOType = static_cast<WORD>(i + 1);
    }
    return devices;
}

/// Runs the dialog over devices, without an owner, driven by drive.
INT_PTR RunDialog(CScannerSelectionDlg& dlg, std::vector<SCAN_DEV_INFO_EX>& devices,
                  const std::function<void(HWND hDlg)>& drive)
{
    // An empty list is passed as null with count 0. The dialog hands back pointers into this
    // vector, so devices must neither grow nor go away before the caller has finished with
    // GetChosen. The count has to fit in a WORD.
    dlg.SetDevices(devices.empty() ? nullptr : devices.data(), static_cast<WORD>(devices.size()));
    return DriveModal([&] { return dlg.DoModal(nullptr); }, drive);
}

class SelectionDialog : public testing::Test {
protected:
    static void SetUpTestSuite() { kvtest::UseProgramResources(); }
};

TEST_F(SelectionDialog, NothingIsChosenBeforeTheDialogRuns)
{
    CScannerSelectionDlg dlg;
    EXPECT_EQ(nullptr, dlg.GetChosen());
    EXPECT_EQ(nullptr, dlg.GetHwnd());
}

TEST_F(SelectionDialog, ListsNamesSortedWithTheFirstSelectedAndOkTakesTheRecordBehindTheName)
{
    const struct {
        const char* pszCase;
        std::vector<std::wstring> names;
        std::vector<std::string> entries;  // as the list shows them
        int nPick;                          // entry selected before OK; -1 keeps the preselection
        // Counts in the order of names, not in the order of the list. For Beta, Gamma, Alpha the
        // list shows Alpha, Beta, Gamma, so picking entry 1 gives Beta, which is record 0.
        int nChosen;                        // record OK gives back; -1 for none
    } cases[] = {
        {"one device", {L"Korvane FS-200"}, {"Korvane FS-200"}, -1, 0},
        {"several, preselection", {L"Zeta 9000", L"alpha 10", L"Mid 5"}, {"alpha 10", "Mid 5", "Zeta 9000"}, -1, 1},
        {"several, last entry", {L"Zeta 9000", L"alpha 10", L"Mid 5"}, {"alpha 10", "Mid 5", "Zeta 9000"}, 2, 0},
        {"several, middle entry", {L"Beta", L"Gamma", L"Alpha"}, {"Alpha", "Beta", "Gamma"}, 1, 0},
        {"no devices", {}, {}, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        // Built anew for each case and declared before the dialog, so the records outlive the
        // pointers the dialog holds.
        std::vector<SCAN_DEV_INFO_EX> devices = Devices(c.names);
        CScannerSelectionDlg dlg;
        const INT_PTR nResult = RunDialog(dlg, devices, [&](HWND hDlg) {
            const HWND hList = ::GetDlgItem(hDlg, IDC_SCANNER_LIST);
            EXPECT_EQ(c.entries, ListEntries(hList));
            // An empty list has no selection to report, and LB_GETCURSEL then answers LB_ERR.
            EXPECT_EQ(c.entries.empty() ? LB_ERR : 0, Send(hList, LB_GETCURSEL));
            // Each entry is bound to the record that carries its name.
            for (size_t i = 0; i < c.entries.size(); ++i) {
                // The item data is the address of the caller's own record, which is how a sorted
                // entry finds its way back to an unsorted array.
                const auto* pDevice = reinterpret_cast<const SCAN_DEV_INFO_EX*>(Send(hList, LB_GETITEMDATA, i));
                // The range is checked before the pointer is followed, since a missing binding or
                // LB_ERR would not be a usable address.
                ASSERT_TRUE(pDevice >= devices.data() && pDevice < devices.data() + devices.size()) << "entry " << i;
                // Widths are narrowed character by character, which holds for the ASCII names of
                // these cases.
                EXPECT_EQ(c.entries[i], std::string(pDevice->wszFriendlyName,
                                                    pDevice->wszFriendlyName + wcslen(pDevice->wszFriendlyName)));
            }
            // Entry 0 stays selected when nPick is -1; any other pick replaces it before OK is
            // clicked.
            if (c.nPick >= 0) Send(hList, LB_SETCURSEL, static_cast<WPARAM>(c.nPick));
            kvtest::Click(hDlg, IDOK);
        });
        EXPECT_EQ(IDOK, nResult);
        // Compares addresses, so a copy with the same contents would not do. OK on an empty list
        // still ends with IDOK but chooses nothing, so callers must test GetChosen for null even
        // after IDOK.
        EXPECT_EQ(c.nChosen < 0 ? nullptr : &devices[static_cast<size_t>(c.nChosen)], dlg.GetChosen());
    }
}

TEST_F(SelectionDialog, EqualNamesStayBoundToTheirOwnRecords)
{
    // Sorted, these become Alone, Twin, Twin: entries 1 and 2 belong to records 0 and 2, and the
    // text alone cannot tell which is which.
    std::vector<SCAN_DEV_INFO_EX> devices = Devices({L"Twin", L"Alone", L"Twin"});
    for (int nPick : {1, 2}) {
        SCOPED_TRACE("entry " + std::to_string(nPick));
        CScannerSelectionDlg dlg;
        const SCAN_DEV_INFO_EX* pBehindPick = nullptr;
        const INT_PTR nResult = RunDialog(dlg, devices, [&](HWND hDlg) {
            const HWND hList = ::GetDlgItem(hDlg, IDC_SCANNER_LIST);
            EXPECT_EQ((std::vector<std::string>{"Alone", "Twin", "Twin"}), ListEntries(hList));
            // Collected in a set because the order of two equal names is left open. If both
            // entries pointed to one record, the set would have a single element and the
            // comparison below would fail.
            const std::set<LRESULT> twins = {Send(hList, LB_GETITEMDATA, 1), Send(hList, LB_GETITEMDATA, 2)};
            EXPECT_EQ((std::set<LRESULT>{reinterpret_cast<LRESULT>(&devices[0]), reinterpret_cast<LRESULT>(&devices[2])}),
                      twins);
            // Noted while the list still exists; after the dialog has ended there is no window
            // left to ask.
            pBehindPick = reinterpret_cast<const SCAN_DEV_INFO_EX*>(Send(hList, LB_GETITEMDATA, nPick));
            Send(hList, LB_SETCURSEL, static_cast<WPARAM>(nPick));
            kvtest::Click(hDlg, IDOK);
        });
        EXPECT_EQ(IDOK, nResult);
        ASSERT_NE(nullptr, dlg.GetChosen());
        // A lookup by name would find the first Twin for either pick; only the entry's own binding
        // satisfies both rounds.
        EXPECT_EQ(pBehindPick, dlg.GetChosen());
        EXPECT_STREQ(L"Twin", dlg.GetChosen()->wszFriendlyName);
    }
}

TEST_F(SelectionDialog, NameOutsideTheCodePageIsShownSubstitutedAndTheRecordKeepsIt)
{
    // The substitution below is that of the Western code page, which the test
    // run's locale gives.
    wchar_t szCodePage[8] = L"";
    ::GetLocaleInfoW(::GetThreadLocale(), LOCALE_IDEFAULTANSICODEPAGE, szCodePage, ARRAYSIZE(szCodePage));
    // Under another code page the characters could be substituted differently or not at all, so
    // the test stops here instead of failing on the entries.
    ASSERT_STREQ(L"1252", szCodePage);

    const wchar_t kWide[] = L"\u626B\u63CF\u4EEA X1";
    std::vector<SCAN_DEV_INFO_EX> devices = Devices({kWide, L"Plain"});
    CScannerSelectionDlg dlg;
    const INT_PTR nResult = RunDialog(dlg, devices, [&](HWND hDlg) {
        const HWND hList = ::GetDlgItem(hDlg, IDC_SCANNER_LIST);
        const std::vector<std::string> entries = ListEntries(hList);
        EXPECT_EQ((std::vector<std::string>{"??? X1", "Plain"}), entries);
        // The question mark sorts before the letter P, so the substituted name is entry 0.
        Send(hList, LB_SETCURSEL, 0);
        kvtest::Click(hDlg, IDOK);
    });
    EXPECT_EQ(IDOK, nResult);
    EXPECT_EQ(&devices[0], dlg.GetChosen());
    // The substitution may affect only what the list shows; the record behind it keeps the full
    // name for the caller.
    EXPECT_STREQ(kWide, devices[0].wszFriendlyName);
}

TEST_F(SelectionDialog, CancelEscAndTheCloseBoxChooseNothing)
{
    const struct {
        const char* pszCase;
        void (*pfnCancel)(HWND hDlg);
    } cases[] = {
        {"Cancel button", [](HWND hDlg) { kvtest::Click(hDlg, IDCANCEL); }},
        {"Esc key", [](HWND hDlg) { kvtest::PressKey(hDlg, VK_ESCAPE); }},
        {"close box", [](HWND hDlg) { ::PostMessageW(hDlg, WM_SYSCOMMAND, SC_CLOSE, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        std::vector<SCAN_DEV_INFO_EX> devices = Devices({L"First", L"Second"});
        CScannerSelectionDlg dlg;
        const INT_PTR nResult = RunDialog(dlg, devices, [&](HWND hDlg) {
            // Moves the selection to the second entry first, so that there is a choice which
            // cancelling must not hand over.
            Send(::GetDlgItem(hDlg, IDC_SCANNER_LIST), LB_SETCURSEL, 1);
            c.pfnCancel(hDlg);
        });
        // All three gestures come out as the same code, so a caller has one value to test for a
        // cancelled dialog.
        EXPECT_EQ(IDCANCEL, nResult);
        EXPECT_EQ(nullptr, dlg.GetChosen());
    }
}

TEST_F(SelectionDialog, DoubleClickTakesTheClickedName)
{
    const struct {
        const char* pszCase;
        int nEntry;
        bool bMouse;  // a real double-click, or only the list's notification
    } cases[] = {
        {"mouse on the last entry", 2, true},
        {"mouse on the first entry", 0, true},
        {"notification after a selection", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        std::vector<SCAN_DEV_INFO_EX> devices = Devices({L"Charlie", L"Alpha", L"Bravo"});
        // Indexed by list entry: Alpha, Bravo, Charlie are records 1, 2, 0. It points into this
        // case's devices, so it has to be rebuilt along with them.
        const SCAN_DEV_INFO_EX* kBehindEntry[] = {&devices[1], &devices[2], &devices[0]};
        CScannerSelectionDlg dlg;
        const INT_PTR nResult = RunDialog(dlg, devices, [&](HWND hDlg) {
            const HWND hList = ::GetDlgItem(hDlg, IDC_SCANNER_LIST);
            if (c.bMouse) {
                kvtest::DoubleClickEntry(hList, c.nEntry);
            } else {
                // The notification says that a double-click happened but not on which entry, so
                // the dialog goes by the current selection, which must be set beforehand.
                Send(hList, LB_SETCURSEL, static_cast<WPARAM>(c.nEntry));
                ::PostMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDC_SCANNER_LIST, LBN_DBLCLK),
                               reinterpret_cast<LPARAM>(hList));
            }
        });
        // A double-click ends the dialog with the list's control id, not with IDOK, so callers
        // must accept both codes as a choice.
        EXPECT_EQ(IDC_SCANNER_LIST, nResult);
        EXPECT_EQ(kBehindEntry[c.nEntry], dlg.GetChosen());
    }
}

TEST_F(SelectionDialog, OtherListNotificationsEndNothing)
{
    std::vector<SCAN_DEV_INFO_EX> devices = Devices({L"Alpha", L"Bravo"});
    CScannerSelectionDlg dlg;
    bool bStillOpen = false;
    const INT_PTR nResult = RunDialog(dlg, devices, [&](HWND hDlg) {
        const HWND hList = ::GetDlgItem(hDlg, IDC_SCANNER_LIST);
        // Comes from the same control as a double-click and differs only in the high word of
        // wParam, so the dialog must look at the notification code as well as the id.
        Send(hDlg, WM_COMMAND, MAKEWPARAM(IDC_SCANNER_LIST, LBN_SELCHANGE), reinterpret_cast<LPARAM>(hList));
        // Looked at before the cancel below, which closes the dialog in any case.
        bStillOpen = ::IsWindowVisible(hDlg) != FALSE;
        kvtest::Click(hDlg, IDCANCEL);
    });
    EXPECT_TRUE(bStillOpen);
    // Had the notification ended the dialog, the result would not come from the Cancel click.
    EXPECT_EQ(IDCANCEL, nResult);
}

// Run under two locales by CTest: the default run's and a German one.
TEST(UiLanguage, TemplateFollowsTheUserInterfaceLanguage)
{
    // This test has no fixture, so it makes the call that SetUpTestSuite makes for the others.
    kvtest::UseProgramResources();
    const LANGID wLanguage = ::GetUserDefaultUILanguage();
    if (const char* pszExpected = getenv("KV_EXPECT_UI_LANGUAGE")) {
        // Base 0 lets the variable be decimal or hexadecimal: 1031 and 0x407 mean the same.
        // Without the variable this check is skipped and the test takes whatever language the run
        // has.
        ASSERT_EQ(strtoul(pszExpected, nullptr, 0), wLanguage) << "the run's locale did not reach Wine";
    }
    const kvtest::DialogTexts* pTexts = kvtest::FindDialogTexts(wLanguage);
    // A language without a template of its own gets the English one.
    if (!pTexts) pTexts = kvtest::FindDialogTexts(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    // Also guards the table itself: if the US English row were removed, the fallback would be null
    // and the checks below would follow it.
    ASSERT_NE(nullptr, pTexts);

    std::vector<SCAN_DEV_INFO_EX> devices = Devices({L"Alpha"});
    CScannerSelectionDlg dlg;
    const INT_PTR nResult = RunDialog(dlg, devices, [&](HWND hDlg) {
        // Caption and buttons are compared with one row, so a template that mixes languages fails
        // too.
        EXPECT_EQ(pTexts->pszCaption, kvtest::WindowText(hDlg));
        EXPECT_EQ(pTexts->pszOk, kvtest::WindowText(::GetDlgItem(hDlg, IDOK)));
        EXPECT_EQ(pTexts->pszCancel, kvtest::WindowText(::GetDlgItem(hDlg, IDCANCEL)));
        kvtest::Click(hDlg, IDCANCEL);
    });
    EXPECT_EQ(IDCANCEL, nResult);
}

}  // namespace
