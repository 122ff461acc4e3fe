/*
 * Centres a window over its owner, or in the monitor's work area when the owner is of no use, and
 * keeps it inside that work area. CenterOverOwner gathers the rectangles and CenteredPosition does
 * the arithmetic, all in screen coordinates.
 */
#include "ui/window_placement.h"

POINT CenteredPosition(SIZE sizeWindow, const RECT* prcReference, const RECT& rcWork) noexcept
{
    const RECT& rcArea = prcReference ? *prcReference : rcWork;
    // For a work area 0 to 1920, an owner 1700 to 1900 and a window 400 wide, x is 1700 + (200 -
    // 400) / 2 = 1600; the right edge, 2000, is too far, so x becomes 1520.
    LONG x = rcArea.left + ((rcArea.right - rcArea.left) - sizeWindow.cx) / 2;
    LONG y = rcArea.top + ((rcArea.bottom - rcArea.top) - sizeWindow.cy) / 2;
    // Right and bottom first: a window larger than the work area ends up with
    // its top-left corner, where the caption and system menu are, visible.
    if (x + sizeWindow.cx > rcWork.right) x = rcWork.right - sizeWindow.cx;
    if (y + sizeWindow.cy > rcWork.bottom) y = rcWork.bottom - sizeWindow.cy;
    if (x < rcWork.left) x = rcWork.left;
    if (y < rcWork.top) y = rcWork.top;
    return POINT{x, y};
}

void CenterOverOwner(HWND hWnd) noexcept
{
    HWND hWndReference = ::GetWindow(hWnd, GW_OWNER);
    // A hidden or minimized owner offers no visible place to centre on.
    if (hWndReference && (!::IsWindowVisible(hWndReference) || ::IsIconic(hWndReference))) hWndReference = nullptr;

    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    const HMONITOR hMonitor = ::MonitorFromWindow(hWndReference ? hWndReference : hWnd, MONITOR_DEFAULTTONEAREST);
    if (!::GetMonitorInfoW(hMonitor, &mi)) return;

    RECT rcWindow{};
    if (!::GetWindowRect(hWnd, &rcWindow)) return;
    RECT rcReference{};
    if (hWndReference && !::GetWindowRect(hWndReference, &rcReference)) hWndReference = nullptr;

    const SIZE size{rcWindow.right - rcWindow.left, rcWindow.bottom - rcWindow.top};
    const POINT pt = CenteredPosition(size, hWndReference ? &rcReference : nullptr, mi.rcWork);
    ::SetWindowPos(hWnd, nullptr, pt.x, pt.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}
