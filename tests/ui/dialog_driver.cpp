/*
 * Runs a modal dialog on the calling thread while a helper thread finds its window, hands it to
 * the test's callback and checks that it closes. An atomic flag tells the helper that the modal
 * call has returned, and the helper is joined before the result is given back. The remaining
 * functions serve the callback: queries and clicks are sent and wait for an answer, while
 * double-clicks and keys are posted and return at once.
 */
#include "ui/dialog_driver.h"

#include "base/module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kvtest {

namespace {

struct FindDialog {
    HWND hDlg = nullptr;
};

// #32770 is the window class the system gives to dialog boxes. Returning FALSE ends the
// enumeration at the first visible one.
BOOL CALLBACK FindVisibleDialog(HWND hWnd, LPARAM lParam)
{
    wchar_t szClass[16];
    if (::GetClassNameW(hWnd, szClass, ARRAYSIZE(szClass)) && wcscmp(szClass, L"#32770") == 0 &&
        ::IsWindowVisible(hWnd)) {
        reinterpret_cast<FindDialog*>(lParam)->hDlg = hWnd;
        return FALSE;
    }
    return TRUE;
}

template <class Pred>
bool WaitFor(Pred&& pred, DWORD dwTimeoutMs)
{
    const ULONGLONG tEnd = ::GetTickCount64() + dwTimeoutMs;
    for (;;) {
        // Tested before the clock, so the condition is looked at once more after the last sleep.
        if (pred()) return true;
        if (::GetTickCount64() >= tEnd) return false;
        ::Sleep(10);
    }
}

}  // namespace

void UseProgramResources()
{
    // A local static is initialised once, even when several threads arrive together.
    static const bool bDone = [] {
        Module().Init(nullptr, ::GetModuleHandleW(nullptr));
        return true;
    }();
    (void)bDone;
}

INT_PTR DriveModal(const std::function<INT_PTR()>& runModal, const std::function<void(HWND hDlg)>& drive)
{
    const DWORD dwThreadId = ::GetCurrentThreadId();
    std::atomic<bool> bReturned{false};
    std::thread driver([&] {
        FindDialog found;
        const bool bShown = WaitFor(
            [&] {
                ::EnumThreadWindows(dwThreadId, FindVisibleDialog, reinterpret_cast<LPARAM>(&found));
                // Also stops when the modal call returned without showing a dialog, so the helper
                // does not sit out the whole timeout.
                return found.hDlg != nullptr || bReturned.load();
            },
            kDialogTimeoutMs);
        if (!found.hDlg) {
            // Reported only after a timeout. If the modal call simply returned, the caller judges
            // its result.
            if (!bShown) ADD_FAILURE() << "no dialog showed within " << kDialogTimeoutMs << " ms";
            return;
        }
        drive(found.hDlg);
        if (WaitFor([&] { return bReturned.load(); }, kDialogTimeoutMs)) return;
        ADD_FAILURE() << "the dialog did not end through what the test did";
        ::PostMessageW(found.hDlg, WM_COMMAND, IDCANCEL, 0);
        // Cancelling gets the full timeout once more before the dialog is ended directly.
        if (!WaitFor([&] { return bReturned.load(); }, kDialogTimeoutMs)) ::EndDialog(found.hDlg, -2);
    });
    const INT_PTR nResult = runModal();
    // Set before the join, since the helper waits for it. The join in turn keeps the locals alive
    // that the helper uses by reference.
    bReturned = true;
    driver.join();
    return nResult;
}

LRESULT Send(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    DWORD_PTR dwResult = 0;
    if (!::SendMessageTimeoutA(hWnd, uMsg, wParam, lParam, SMTO_NORMAL, kDialogTimeoutMs, &dwResult)) {
        ADD_FAILURE() << "message " << uMsg << " got no answer, error " << ::GetLastError();
        // The same value as a genuine answer of 0; only the recorded failure tells them apart.
        return 0;
    }
    return static_cast<LRESULT>(dwResult);
}

std::vector<std::string> ListEntries(HWND hList)
{
    std::vector<std::string> entries;
    // An error answer is negative and a timeout gives 0, so in both cases the list comes back
    // empty.
    const LRESULT lCount = Send(hList, LB_GETCOUNT);
    for (LRESULT i = 0; i < lCount; ++i) {
        const LRESULT cch = Send(hList, LB_GETTEXTLEN, static_cast<WPARAM>(i));
        if (cch == LB_ERR) {
            ADD_FAILURE() << "entry " << i << " has no text";
            break;
        }
        // Room for a double-byte text whatever length unit the list counts in.
        std::string text(static_cast<size_t>(cch) * 2 + 1, '\0');
        const LRESULT cb = Send(hList, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text.data()));
        // Cuts the buffer to the length the list reports, which leaves out the terminator.
        text.resize(cb == LB_ERR ? 0 : static_cast<size_t>(cb));
        entries.push_back(text);
    }
    return entries;
}

std::wstring WindowText(HWND hWnd)
{
    // Texts beyond 255 characters are cut, and without an answer the result is empty.
    wchar_t sz[256] = L"";
    DWORD_PTR dwResult = 0;
    if (!::SendMessageTimeoutW(hWnd, WM_GETTEXT, ARRAYSIZE(sz), reinterpret_cast<LPARAM>(sz), SMTO_NORMAL,
                               kDialogTimeoutMs, &dwResult))
        ADD_FAILURE() << "WM_GETTEXT got no answer";
    return sz;
}

void Click(HWND hDlg, int nId)
{
    const HWND hButton = ::GetDlgItem(hDlg, nId);
    ASSERT_NE(nullptr, hButton) << "no button " << nId;
    // Sent rather than posted, so the button has handled the click when this returns.
    Send(hButton, BM_CLICK);
}

void DoubleClickEntry(HWND hList, int nIndex)
{
    RECT rc{};
    ASSERT_NE(LB_ERR, Send(hList, LB_GETITEMRECT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(&rc)));
    // The middle of the entry, in client coordinates of the list as mouse messages carry them: a
    // rectangle from (0, 16) to (100, 32) gives (50, 24).
    const LPARAM lPoint = MAKELPARAM((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
    // The sequence the system produces for a double-click: the second press
    // arrives as WM_LBUTTONDBLCLK.
    ::PostMessageW(hList, WM_LBUTTONDOWN, MK_LBUTTON, lPoint);
    ::PostMessageW(hList, WM_LBUTTONUP, 0, lPoint);
    ::PostMessageW(hList, WM_LBUTTONDBLCLK, MK_LBUTTON, lPoint);
    ::PostMessageW(hList, WM_LBUTTONUP, 0, lPoint);
}

void PressKey(HWND hDlg, UINT vk)
{
    GUITHREADINFO gti{};
    gti.cbSize = sizeof(gti);
    HWND hTarget = hDlg;
    // The focus belongs to the dialog's thread, so that thread is asked. With no focus window the
    // dialog itself gets the key.
    if (::GetGUIThreadInfo(::GetWindowThreadProcessId(hDlg, nullptr), &gti) && gti.hwndFocus) hTarget = gti.hwndFocus;
    const UINT uScan = ::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC);
    ::PostMessageW(hTarget, WM_KEYDOWN, vk, MAKELPARAM(1, uScan));
    ::PostMessageW(hTarget, WM_KEYUP, vk, MAKELPARAM(1, uScan | KF_REPEAT | KF_UP));
}

}  // namespace kvtest
