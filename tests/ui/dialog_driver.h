#pragma once
// Drives a modal dialog from a second thread, as a person at the screen would,
// while the test's own thread sits in DoModal.  Every wait has a timeout.

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace kvtest {

/// How long any one wait for the dialog may take.
constexpr DWORD kDialogTimeoutMs = 10000;

/// Makes the test program's own resources the module's, once per process.
void UseProgramResources();

/// Runs runModal (which calls DoModal) on this thread while drive is handed the
/// dialog window on another one, once the dialog shows.  The dialog has to
/// end through what drive did; when it does not, the test fails and the dialog
/// is cancelled so that the test never hangs.  Answers what runModal answered.
INT_PTR DriveModal(const std::function<INT_PTR()>& runModal, const std::function<void(HWND hDlg)>& drive);

/// Sends a message to a window of another thread; fails the test on timeout.
LRESULT Send(HWND hWnd, UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0);

/// The entries of a list box, as narrow text, in list order.
std::vector<std::string> ListEntries(HWND hList);

/// The text of a window, as UTF-16.
std::wstring WindowText(HWND hWnd);

/// Clicks a button of the dialog.
void Click(HWND hDlg, int nId);

/// Double-clicks entry nIndex of a list box with the mouse.
void DoubleClickEntry(HWND hList, int nIndex);

/// Presses and releases a key in the window that has the keyboard focus.
void PressKey(HWND hDlg, UINT vk);

}  // namespace kvtest
