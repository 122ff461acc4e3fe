/*
 * Fills a list box with device names and hands back the record behind the one taken. OnInitDialog
 * stores each record's address as its list item's data, and EndWithSelection reads that address
 * back into m_pChosen before ending the dialog. The pointers lead into the caller's array, so no
 * record is copied.
 */
#include "ui/selection_dialog.h"

#include "base/text.h"
#include "ui/window_placement.h"

#include <cwchar>

BOOL CScannerSelectionDlg::ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam,
                                                LRESULT& lResult) noexcept
{
    switch (uMsg) {
    case WM_INITDIALOG:
        lResult = OnInitDialog();
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK:
            EndWithSelection(IDOK);
            return TRUE;
        case IDCANCEL:
            EndDialog(IDCANCEL);
            return TRUE;
        case IDC_SCANNER_LIST:
            // Other list notifications, such as a selection change, are left to default handling.
            if (HIWORD(wParam) != LBN_DBLCLK) return FALSE;
            EndWithSelection(IDC_SCANNER_LIST);
            return TRUE;
        default:
            return FALSE;
        }
    default:
        return FALSE;
    }
}

LRESULT CScannerSelectionDlg::OnInitDialog() noexcept
{
    CenterOverOwner(m_hWnd);
    m_hWndList = ::GetDlgItem(m_hWnd, IDC_SCANNER_LIST);

    for (WORD i = 0; m_pDevices && i < m_wCount; ++i) {
        SCAN_DEV_INFO_EX* pDevice = &m_pDevices[i];
        // A name that fills its field has no terminator of its own.
        WCHAR wszName[ARRAYSIZE(pDevice->wszFriendlyName) + 1];
        const size_t cch = wcsnlen(pDevice->wszFriendlyName, ARRAYSIZE(pDevice->wszFriendlyName));
        wmemcpy(wszName, pDevice->wszFriendlyName, cch);
        wszName[cch] = L'\0';

        // Three bytes for each UTF-16 unit cover every code page, UTF-8 included.
        char szName[ARRAYSIZE(wszName) * 3];
        // A name that cannot be converted still gets an entry, with empty text, so its device can
        // be chosen.
        if (!WideToNarrow(wszName, szName, sizeof(szName))) szName[0] = '\0';

        // The list is sorted: the index answered is where the name went.
        const LRESULT lIndex = ::SendMessageA(m_hWndList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(szName));
        // Without an index there is no item to attach the record to, so this device is left out.
        if (lIndex == LB_ERR || lIndex == LB_ERRSPACE) continue;
        ::SendMessageA(m_hWndList, LB_SETITEMDATA, static_cast<WPARAM>(lIndex), reinterpret_cast<LPARAM>(pDevice));
    }
    ::SendMessageA(m_hWndList, LB_SETCURSEL, 0, 0);
    // TRUE lets the system set the initial keyboard focus.
    return TRUE;
}

void CScannerSelectionDlg::EndWithSelection(INT_PTR nRetCode) noexcept
{
    const LRESULT lIndex = ::SendMessageA(m_hWndList, LB_GETCURSEL, 0, 0);
    // With nothing selected, as in an empty list, m_pChosen keeps its value and the dialog still
    // ends with nRetCode. A caller can therefore get IDOK with a null GetChosen.
    if (lIndex != LB_ERR) {
        const LRESULT lData = ::SendMessageA(m_hWndList, LB_GETITEMDATA, static_cast<WPARAM>(lIndex), 0);
        if (lData != LB_ERR) m_pChosen = reinterpret_cast<SCAN_DEV_INFO_EX*>(lData);
    }
    EndDialog(nRetCode);
}
