#pragma once
// Where a dialog goes when it opens: centred over its owner or its monitor's
// work area, and kept inside that work area.

#include <windows.h>

/// \brief The top-left corner for a window of sizeWindow centred over
/// *prcReference, or over rcWork when prcReference is null, then moved so its
/// right and bottom edges lie inside rcWork, and after that its left and top.
POINT CenteredPosition(SIZE sizeWindow, const RECT* prcReference, const RECT& rcWork) noexcept;

/// \brief Centres a top-level window over its owner when the owner is visible
/// and not minimised, otherwise over the work area of the nearest monitor.
/// Size, z-order and activation are left as they are.
void CenterOverOwner(HWND hWnd) noexcept;
