// The dialog layer: starting, routing messages, ending, the final message.

#include "ui/dialog_window.h"

#include "ui/dialog_driver.h"
#include "ui/selection_dialog_ids.h"

#include <gtest/gtest.h>

namespace {

// Messages from WM_APP up are left to applications, so the system does not send this one by
// itself.
constexpr UINT kMsgAnswer = WM_APP + 1;
constexpr LRESULT kAnswer = 0x5A5A;
// Differs from IDOK, IDCANCEL, 0 and -1, so a result of 42 can only be the value handed to
// EndDialog.
constexpr INT_PTR kEndCode = 42;

/// A dialog on the selection template that ends with kEndCode on OK and
/// answers kMsgAnswer with kAnswer; handles nothing else.
class CProbeDlg : public CDialogImpl<CProbeDlg> {
public:
    enum { IDD = IDD_SELECT_SCANNER };

    // The return value says whether the message was handled; the message's own result travels
    // separately in lResult. FALSE leaves the message to the default handling.
    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM, LRESULT& lResult) noexcept
    {
        switch (uMsg) {
        case WM_INITDIALOG:
            ++m_nInitDialog;
            m_hWndSeen = hWnd;
            // The object must already know its window while WM_INITDIALOG runs, because handlers
            // reach the controls from there.
            m_bHwndAtInit = (GetHwnd() == hWnd);
            lResult = TRUE;
            return TRUE;
        case kMsgAnswer:
            lResult = kAnswer;
            return TRUE;
        case WM_COMMAND:
            // IDCANCEL is refused as well, so OK is the one command that ends this dialog.
            if (LOWORD(wParam) != IDOK) return FALSE;
            EndDialog(kEndCode);
            return TRUE;
        default:
            return FALSE;
        }
    }
    void OnFinalMessage(HWND hWnd) noexcept
    {
        // Counted rather than flagged, so that a second call for the same window would show up as
        // 2.
        ++m_nFinal;
        m_hWndFinal = hWnd;
    }

    int m_nInitDialog = 0;
    int m_nFinal = 0;
    bool m_bHwndAtInit = false;
    HWND m_hWndSeen = nullptr;
    HWND m_hWndFinal = nullptr;
};

/// A dialog whose template the module does not have.
class CMissingDlg : public CDialogImpl<CMissingDlg> {
public:
    enum { IDD = 999 };
    BOOL ProcessWindowMessage(HWND, UINT, WPARAM, LPARAM, LRESULT&) noexcept { return FALSE; }
    void OnFinalMessage(HWND) noexcept { ++m_nFinal; }
    int m_nFinal = 0;
};

class DialogWindow : public testing::Test {
protected:
    static void SetUpTestSuite() { kvtest::UseProgramResources(); }
};

TEST_F(DialogWindow, AnswersMinusOneWhenItCannotStart)
{
    CMissingDlg missing;
    EXPECT_EQ(-1, missing.DoModal(nullptr));
    // No window ever existed, so there is no last message to hand over.
    EXPECT_EQ(0, missing.m_nFinal);
    EXPECT_EQ(nullptr, missing.GetHwnd());

    // The system answers 0 for an owner that is not a window.
    const HWND hGone = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    // A window created and then destroyed yields a handle that was once real but no longer names a
    // window.
    ASSERT_NE(nullptr, hGone);
    ::DestroyWindow(hGone);
    CProbeDlg probe;
    // The system's 0 must come out as -1, so that a caller has one value to test for every failed
    // start.
    EXPECT_EQ(-1, probe.DoModal(hGone));
    EXPECT_EQ(0, probe.m_nInitDialog);
    EXPECT_EQ(0, probe.m_nFinal);
}

TEST_F(DialogWindow, RoutesMessagesEndsWithItsCodeAndHandsOverTheFinalMessage)
{
    CProbeDlg dlg;
    LRESULT lAnswer = 0;
    std::wstring caption;
    const INT_PTR nResult = kvtest::DriveModal([&] { return dlg.DoModal(nullptr); },
                                               [&](HWND hDlg) {
                                                   // A dialog procedure's return value normally just
                                                   // says "handled", so getting 0x5A5A back proves that
                                                   // lResult reaches the sender.
                                                   lAnswer = kvtest::Send(hDlg, kMsgAnswer);
                                                   // Not in the map: the dialog's default handling answers.
                                                   caption = kvtest::WindowText(hDlg);
                                                   kvtest::Click(hDlg, IDOK);
                                               });
    EXPECT_EQ(kEndCode, nResult);
    EXPECT_EQ(kAnswer, lAnswer);
    EXPECT_FALSE(caption.empty());
    EXPECT_EQ(1, dlg.m_nInitDialog);
    EXPECT_TRUE(dlg.m_bHwndAtInit);
    EXPECT_EQ(1, dlg.m_nFinal);
    // The final call must name the same window that was initialised, although by the end the
    // object has let go of its handle and the window is gone.
    EXPECT_EQ(dlg.m_hWndSeen, dlg.m_hWndFinal);
    EXPECT_FALSE(::IsWindow(dlg.m_hWndSeen));
    EXPECT_EQ(nullptr, dlg.GetHwnd());
}

}  // namespace
