#pragma once
// The modal "Select a device" dialog.

#include "base/records.h"
#include "ui/dialog_window.h"
#include "ui/selection_dialog_ids.h"

#include <windows.h>

/// \brief Lets the user pick one record of a device array by its friendly name.
///
/// The caller sets the records, runs DoModal and reads the chosen record:
/// DoModal answers IDOK, IDCANCEL, IDC_SCANNER_LIST (a double-click on a
/// name), or -1 when the dialog could not be started.
class CScannerSelectionDlg : public CDialogImpl<CScannerSelectionDlg> {
public:
    enum { IDD = IDD_SELECT_SCANNER };

    CScannerSelectionDlg() noexcept = default;

    /// The records to offer, in the caller's memory; it must outlive DoModal.
    void SetDevices(SCAN_DEV_INFO_EX* pDevices, WORD wCount) noexcept
    {
        m_pDevices = pDevices;
        m_wCount = wCount;
    }

    /// The record behind the name the user took (OK or a double-click); null
    /// until then, and after Cancel.
    SCAN_DEV_INFO_EX* GetChosen() const noexcept { return m_pChosen; }

    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult) noexcept;

private:
    LRESULT OnInitDialog() noexcept;
    void EndWithSelection(INT_PTR nRetCode) noexcept;

    HWND m_hWndList = nullptr;
    SCAN_DEV_INFO_EX* m_pDevices = nullptr;
    SCAN_DEV_INFO_EX* m_pChosen = nullptr;
    WORD m_wCount = 0;
};
