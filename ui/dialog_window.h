#pragma once
// The library's own modal-dialog layer: a class derived from CDialogImpl<T>
// names its template (T::IDD) and answers messages in its message map,
//     BOOL ProcessWindowMessage(HWND, UINT, WPARAM, LPARAM, LRESULT& lResult);
// which returns TRUE for a message it handled.

#include "base/module.h"

#include <windows.h>

/// \brief A modal dialog from the module's template T::IDD, routed to T's message map.
template <class T>
class CDialogImpl {
public:
    CDialogImpl() noexcept = default;
    CDialogImpl(const CDialogImpl&) = delete;
    CDialogImpl& operator=(const CDialogImpl&) = delete;

    /// Runs the dialog until it ends; answers the code it ended with, or -1
    /// when it could not be started (no template, no display, no such owner).
    INT_PTR DoModal(HWND hWndOwner = ::GetActiveWindow()) noexcept
    {
        m_bStarted = false;
        const INT_PTR nResult =
            ::DialogBoxParamW(Module().GetModuleInstance(), MAKEINTRESOURCEW(T::IDD), hWndOwner,
                              &CDialogImpl::DialogProc, reinterpret_cast<LPARAM>(static_cast<T*>(this)));
        // An owner that is not a window gets 0, not -1, from the system: a
        // dialog that never reached WM_INITDIALOG was not started either way.
        return m_bStarted ? nResult : -1;
    }

    /// Ends the running dialog; DoModal answers nRetCode.
    BOOL EndDialog(INT_PTR nRetCode) noexcept { return ::EndDialog(m_hWnd, nRetCode); }

    /// The dialog window while it exists, null before and after.
    HWND GetHwnd() const noexcept { return m_hWnd; }

    /// The last message the window receives has been handled; T may hide this.
    void OnFinalMessage(HWND /*hWnd*/) noexcept {}

protected:
    ~CDialogImpl() = default;

    HWND m_hWnd = nullptr;

private:
    bool m_bStarted = false;

    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) noexcept
    {
        T* pThis = nullptr;
        if (uMsg == WM_INITDIALOG) {
            pThis = reinterpret_cast<T*>(lParam);
            pThis->m_hWnd = hWnd;
            pThis->m_bStarted = true;
            ::SetWindowLongPtrW(hWnd, DWLP_USER, lParam);
        } else {
            pThis = reinterpret_cast<T*>(::GetWindowLongPtrW(hWnd, DWLP_USER));
        }
        // Messages sent while the window is created (WM_SETFONT among them)
        // come before WM_INITDIALOG names the object: default handling.
        if (pThis == nullptr) return FALSE;

        LRESULT lResult = 0;
        const BOOL bHandled = pThis->ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult);
        if (uMsg == WM_NCDESTROY) {
            ::SetWindowLongPtrW(hWnd, DWLP_USER, 0);
            pThis->m_hWnd = nullptr;
            pThis->OnFinalMessage(hWnd);
        }
        if (!bHandled) return FALSE;
        switch (uMsg) {
        // These answer through the procedure's own return value.
        case WM_INITDIALOG:
        case WM_CHARTOITEM:
        case WM_COMPAREITEM:
        case WM_VKEYTOITEM:
        case WM_QUERYDRAGICON:
        case WM_CTLCOLORMSGBOX:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC:
            return static_cast<INT_PTR>(lResult);
        default:
            // Everything else answers through DWLP_MSGRESULT.
            if (uMsg != WM_NCDESTROY) ::SetWindowLongPtrW(hWnd, DWLP_MSGRESULT, lResult);
            return TRUE;
        }
    }
};
