// Where the selection dialog opens: the position rule on its own, and the
// dialog itself over owners in different states.

#include "ui/window_placement.h"

#include "ui/dialog_driver.h"
#include "ui/selection_dialog.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(CenteredPosition, CentresThenKeepsInsideTheWorkArea)
{
    // The largest position that keeps a window inside is the far edge minus its size: for 300 by
    // 200 that is 980, 824.
    const RECT kScreen = {0, 0, 1280, 1024};
    const struct {
        const char* pszCase;
        SIZE size;
        // When false, rcReference is ignored and null is passed, which selects the work area as
        // the thing to centre on.
        bool bReference;
        RECT rcReference;
        RECT rcWork;
        // Centre first, then clamp. Over 200..600 a width of 100 gives 200 + (400 - 100) / 2 =
        // 350. Over 1200..1400 a width of 300 gives 1150, which is pulled back to 980. A window of
        // 1400 on a width of 1280 cannot fit, and then the left and top edges win: the answer is
        // 0, not -120.
        POINT expected;
    } cases[] = {
        {"over the reference", {100, 50}, true, {200, 100, 600, 500}, kScreen, {350, 275}},
        {"odd difference rounds down", {101, 51}, true, {0, 0, 200, 100}, kScreen, {49, 24}},
        {"no reference: the work area", {100, 50}, false, {}, kScreen, {590, 487}},
        {"work area below a top bar", {100, 50}, false, {}, {0, 40, 1280, 1024}, {590, 507}},
        {"reference past the bottom right", {300, 200}, true, {1200, 950, 1400, 1100}, kScreen, {980, 824}},
        {"reference past the top left", {300, 200}, true, {-150, -100, 50, 50}, kScreen, {0, 0}},
        {"reference larger than the work area", {300, 200}, true, {-500, -500, 2000, 2000}, kScreen, {600, 650}},
        {"window larger than the work area", {1400, 1100}, false, {}, kScreen, {0, 0}},
        {"second monitor", {300, 200}, true, {1500, 100, 1900, 400}, {1280, 0, 2560, 1024}, {1550, 150}},
        {"second monitor, reference past its left", {300, 200}, true, {1200, 100, 1400, 400}, {1280, 0, 2560, 1024},
         {1280, 150}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        // The work area is needed in either case, as the limit for the result even when a
        // reference is given.
        const POINT pt = CenteredPosition(c.size, c.bReference ? &c.rcReference : nullptr, c.rcWork);
        EXPECT_EQ(c.expected.x, pt.x);
        EXPECT_EQ(c.expected.y, pt.y);
    }
}

/// A plain top-level window to own the dialog.
class COwnerWindow {
public:
    COwnerWindow(const RECT& rc, int nShow)
    {
        // Registered once for the whole process, on the first construction, because registering
        // the same class name again would fail.
        static const ATOM atom = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = ::DefWindowProcW;
            wc.hInstance = ::GetModuleHandleW(nullptr);
            wc.lpszClassName = L"KvTestOwner";
            return ::RegisterClassW(&wc);
        }();
        // The class atom stands in for the class name, carried in the low word of the pointer. The
        // window is created without WS_VISIBLE and so starts hidden.
        m_hWnd = ::CreateWindowExW(0, reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(atom)), L"owner", WS_POPUP, rc.left, rc.top, rc.right - rc.left,
                                   rc.bottom - rc.top, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
        // SW_HIDE needs no call, as the window is hidden already; the other values show or
        // minimise it without activating it.
        if (m_hWnd && nShow != SW_HIDE) ::ShowWindow(m_hWnd, nShow);
    }
    ~COwnerWindow()
    {
        // A window can be destroyed only by the thread that created it, so an owner must be
        // created and dropped on the same thread.
        if (m_hWnd) ::DestroyWindow(m_hWnd);
    }
    HWND get() const { return m_hWnd; }

private:
    HWND m_hWnd = nullptr;
};

RECT WorkArea(HWND hWnd)
{
    MONITORINFO mi{};
    // GetMonitorInfoW rejects the structure unless its size is filled in.
    mi.cbSize = sizeof(mi);
    ::GetMonitorInfoW(::MonitorFromWindow(hWnd, MONITOR_DEFAULTTONEAREST), &mi);
    return mi.rcWork;
}

TEST(DialogPlacement, CentredOverAVisibleOwnerElseOnTheWorkAreaAndKeptInside)
{
    kvtest::UseProgramResources();
    enum Expect { kOverOwner, kOverWorkArea, kBottomRightInside, kTopLeftInside };
    const struct {
        const char* pszCase;
        bool bOwner;
        RECT rcOwner;
        int nShow;
        Expect expect;
    } cases[] = {
        {"visible owner", true, {100, 120, 900, 820}, SW_SHOWNOACTIVATE, kOverOwner},
        {"small visible owner", true, {600, 500, 700, 560}, SW_SHOWNOACTIVATE, kOverOwner},
        {"no owner", false, {}, SW_HIDE, kOverWorkArea},
        {"minimised owner", true, {100, 120, 500, 420}, SW_SHOWMINNOACTIVE, kOverWorkArea},
        {"hidden owner", true, {100, 120, 500, 420}, SW_HIDE, kOverWorkArea},
        {"owner at the bottom right edge", true, {1150, 950, 1450, 1150}, SW_SHOWNOACTIVATE, kBottomRightInside},
        {"owner at the top left edge", true, {-200, -150, 100, 50}, SW_SHOWNOACTIVATE, kTopLeftInside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        // Created in the "no owner" case too, but then it is empty, stays hidden and is not passed
        // to the dialog.
        COwnerWindow owner(c.rcOwner, c.nShow);
        if (c.bOwner) {
            ASSERT_NE(nullptr, owner.get());
        }
        const HWND hOwner = c.bOwner ? owner.get() : nullptr;
        if (c.nShow == SW_SHOWMINNOACTIVE) {
            // Makes sure the owner really is minimised; otherwise the case would test an ordinary
            // visible owner.
            ASSERT_TRUE(::IsIconic(hOwner));
        }

        RECT rcOwner{};
        // Takes the rectangle from the window itself, so the comparison uses where the owner
        // really is and not where it was asked to be.
        if (hOwner) ::GetWindowRect(hOwner, &rcOwner);
        RECT rcDialog{};
        RECT rcWork{};
        CScannerSelectionDlg dlg;
        // No devices are set, since only the position matters here; the dialog has to open all the
        // same.
        const INT_PTR nResult = kvtest::DriveModal([&] { return dlg.DoModal(hOwner); },
                                                   [&](HWND hDlg) {
                                                       ::GetWindowRect(hDlg, &rcDialog);
                                                       // The work area is that of the monitor the dialog
                                                       // opened on, so it has to be asked for while the
                                                       // dialog exists.
                                                       rcWork = WorkArea(hDlg);
                                                       kvtest::Click(hDlg, IDCANCEL);
                                                   });
        ASSERT_EQ(IDCANCEL, nResult);
        // Shows that a real rectangle was read; an untouched one is all zeros and would make the
        // checks below meaningless.
        ASSERT_LT(rcDialog.left, rcDialog.right);

        const auto centreX = [](const RECT& rc) { return (rc.left + rc.right) / 2; };
        const auto centreY = [](const RECT& rc) { return (rc.top + rc.bottom) / 2; };
        switch (c.expect) {
        case kOverOwner:
            // One pixel of slack for the halvings, which each drop a remainder: a width of 301
            // centred on 0..1280 starts at 489 and ends at 790, so its centre is 639 instead of
            // 640.
            EXPECT_LE(std::abs(centreX(rcDialog) - centreX(rcOwner)), 1);
            EXPECT_LE(std::abs(centreY(rcDialog) - centreY(rcOwner)), 1);
            break;
        case kOverWorkArea:
            EXPECT_LE(std::abs(centreX(rcDialog) - centreX(rcWork)), 1);
            EXPECT_LE(std::abs(centreY(rcDialog) - centreY(rcWork)), 1);
            break;
        case kBottomRightInside:
            // The edges must touch exactly, which needs a screen small enough for a dialog centred
            // on this owner, at 1300, 1050, to cross both of them.
            EXPECT_EQ(rcWork.right, rcDialog.right);
            EXPECT_EQ(rcWork.bottom, rcDialog.bottom);
            break;
        case kTopLeftInside:
            // The owner's centre is at -50, -50, so a centred dialog would start left of and above
            // the screen and is moved to the corner.
            EXPECT_EQ(rcWork.left, rcDialog.left);
            EXPECT_EQ(rcWork.top, rcDialog.top);
            break;
        }
    }
}

}  // namespace
