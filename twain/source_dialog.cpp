/*
 * Runs the modeless dialog through which a user picks a scanner and its scan settings and starts
 * or cancels a scan. The lists are filled from the device manager and from the data source's
 * Choices, and each change goes straight back through Choose, so the source holds the settings and
 * the dialog keeps no copy. Window, module and source sit in file-level globals, which allow one
 * dialog at a time and must be set before the window is created. Scan and Cancel only call the
 * source; the window lasts until CloseSourceDialog or its owner destroys it.
 */
#include "twain/source_dialog.h"

#include "twain/source_dialog_ids.h"

#include <kvdevmgr.h>
#include <commctrl.h>
#include <objbase.h>

#include <cmath>
#include <string>
#include <vector>

namespace kvtwain {

namespace {

HWND g_hDialog = nullptr;
HMODULE g_hModule = nullptr;
CDataSource* g_pSource = nullptr;

// A text longer than 255 characters is cut, and an identifier without a string gives an empty one.
std::wstring Text(UINT uId)
{
    wchar_t wsz[256] = L"";
    ::LoadStringW(g_hModule, uId, wsz, 256);
    return wsz;
}

// Fills a list with (text, value) rows and selects the one of the current value.
void Fill(HWND hDlg, int idControl, const std::vector<std::pair<std::wstring, double>>& rows, double dCurrent)
{
    // Item data holds integers, so each value is stored in hundredths: 300 dpi becomes 30000, and
    // Selected divides it back to 300.0. The row index comes from CB_ADDSTRING because a sorting
    // list may place the row elsewhere. If no row lies within 0.01 of the current value, nothing
    // is selected. CB_SETCURSEL sends no CBN_SELCHANGE, so filling a list does not trigger
    // ApplySettings.
    HWND hCombo = ::GetDlgItem(hDlg, idControl);
    ::SendMessageW(hCombo, CB_RESETCONTENT, 0, 0);
    for (const auto& [text, dValue] : rows) {
        const LRESULT i = ::SendMessageW(hCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        ::SendMessageW(hCombo, CB_SETITEMDATA, i, static_cast<LPARAM>(std::lround(dValue * 100)));
        if (std::fabs(dValue - dCurrent) < 0.01) ::SendMessageW(hCombo, CB_SETCURSEL, i, 0);
    }
    ::EnableWindow(hCombo, rows.size() > 1);
}

// Answers -1 when no row is selected; callers test for >= 0 because 0 is a real value, such as the
// flatbed row.
double Selected(HWND hDlg, int idControl)
{
    HWND hCombo = ::GetDlgItem(hDlg, idControl);
    const LRESULT i = ::SendMessageW(hCombo, CB_GETCURSEL, 0, 0);
    return i < 0 ? -1 : ::SendMessageW(hCombo, CB_GETITEMDATA, i, 0) / 100.0;
}

void FillScanners(HWND hDlg)
{
    HWND hCombo = ::GetDlgItem(hDlg, IDC_TW_SCANNER);
    ::SendMessageW(hCombo, CB_RESETCONTENT, 0, 0);
    // COM must already be initialised on this thread; if the manager cannot be created, the list
    // stays empty.
    CLSID clsid;
    IKVScnMgr7* pManager = nullptr;
    if (FAILED(::CLSIDFromProgID(L"Kvdevmgr.KVScnMgr", &clsid)) ||
        FAILED(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7, reinterpret_cast<void**>(&pManager))))
        return;
    WORD wCount = 0;
    SCAN_DEV_INFO_EX* pRecords = nullptr;
    SCAN_DEV_INFO_EX current{};
    const bool bCurrent = SUCCEEDED(pManager->GetCurrentScanner2(&current));
    if (SUCCEEDED(pManager->EnumerateScanners2(TRUE, &wCount, &pRecords))) {
        for (WORD i = 0; i < wCount; ++i) {
            const LRESULT iRow = ::SendMessageW(hCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(pRecords[i].wszFriendlyName));
            // Scanners are matched by friendly name alone; if two share the current name, the
            // later row ends up selected.
            if (bCurrent && wcscmp(pRecords[i].wszFriendlyName, current.wszFriendlyName) == 0) ::SendMessageW(hCombo, CB_SETCURSEL, iRow, 0);
        }
    }
    // This row is added but not selected, so the list still reports no selection.
    if (wCount == 0) ::SendMessageW(hCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Text(IDS_TW_NO_SCANNER).c_str()));
    ::CoTaskMemFree(pRecords);
    pManager->Release();
}

// A change of scanner makes the chosen one current and opens it.
void UseScanner(HWND hDlg)
{
    HWND hCombo = ::GetDlgItem(hDlg, IDC_TW_SCANNER);
    const LRESULT i = ::SendMessageW(hCombo, CB_GETCURSEL, 0, 0);
    if (i < 0) return;
    // Only the friendly name is filled in; the other fields stay zero.
    SCAN_DEV_INFO_EX record{};
    ::SendMessageW(hCombo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(record.wszFriendlyName));
    CLSID clsid;
    IKVScnMgr7* pManager = nullptr;
    if (FAILED(::CLSIDFromProgID(L"Kvdevmgr.KVScnMgr", &clsid)) ||
        FAILED(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7, reinterpret_cast<void**>(&pManager))))
        return;
    pManager->SetCurrentScanner2(&record);
    pManager->Release();
    // Reopening comes after the manager's current scanner is set, and the caller refills the
    // settings afterwards, since they depend on the reopened device.
    g_pSource->ReopenDevice();
}

void FillSettings(HWND hDlg)
{
    double dFeeder = 0, dDuplex = 0, dCurrent = 0;
    const DeviceDescription& d = g_pSource->Device();
    g_pSource->Choices(CAP_FEEDERENABLED, &dFeeder);
    g_pSource->Choices(CAP_DUPLEXENABLED, &dDuplex);
    // A capability the device lacks counts as off, so the selection cannot point at a row that was
    // not added.
    if (!d.bFeeder) dFeeder = 0;
    if (!d.bDuplex) dDuplex = 0;
    std::vector<std::pair<std::wstring, double>> sources;
    if (d.bFlatbed) sources.push_back({Text(IDS_TW_FLATBED), 0});
    if (d.bFeeder) sources.push_back({Text(IDS_TW_FEEDER), 1});
    if (d.bDuplex) sources.push_back({Text(IDS_TW_DUPLEX), 2});
    // Two capabilities fold into one row value: feeder off gives 0, feeder on gives 1, feeder and
    // duplex on give 2. ApplySettings unfolds it, so 2 sets both and 1 sets the feeder without
    // duplex.
    Fill(hDlg, IDC_TW_SOURCE, sources, dFeeder == 0 ? 0 : dDuplex != 0 ? 2 : 1);
    std::vector<std::pair<std::wstring, double>> modes;
    for (double dType : g_pSource->Choices(ICAP_PIXELTYPE, &dCurrent))
        modes.push_back({Text(dType == TWPT_RGB ? IDS_TW_COLOUR : dType == TWPT_GRAY ? IDS_TW_GREY : IDS_TW_BLACK_WHITE), dType});
    Fill(hDlg, IDC_TW_MODE, modes, dCurrent);
    std::vector<std::pair<std::wstring, double>> resolutions;
    for (double dDpi : g_pSource->Choices(ICAP_XRESOLUTION, &dCurrent))
        resolutions.push_back({std::to_wstring(static_cast<int>(dDpi)) + L" dpi", dDpi});
    Fill(hDlg, IDC_TW_RESOLUTION, resolutions, dCurrent);
    struct { TW_UINT16 wSize; const wchar_t* pszName; } const kSizes[] = {
        {TWSS_USLETTER, L"US Letter"}, {TWSS_A4, L"A4"}, {TWSS_USLEGAL, L"US Legal"},
        {TWSS_A5, L"A5"}, {TWSS_USEXECUTIVE, L"US Executive"}, {TWSS_JISB5, L"JIS B5"}};
    std::vector<std::pair<std::wstring, double>> sizes;
    // Sizes without a name in kSizes are left out, apart from TWSS_NONE. If the current size is
    // one of them, no row is selected and ApplySettings leaves the paper size alone.
    for (double dSize : g_pSource->Choices(ICAP_SUPPORTEDSIZES, &dCurrent)) {
        if (dSize == TWSS_NONE) sizes.push_back({Text(IDS_TW_WHOLE_PLATEN), dSize});
        for (const auto& size : kSizes)
            if (size.wSize == dSize) sizes.push_back({size.pszName, dSize});
    }
    Fill(hDlg, IDC_TW_PAPER, sizes, dCurrent);
}

void ApplySettings(HWND hDlg)
{
    const double dSource = Selected(hDlg, IDC_TW_SOURCE);
    if (dSource >= 0) {
        g_pSource->Choose(CAP_FEEDERENABLED, dSource > 0 ? 1 : 0);
        g_pSource->Choose(CAP_DUPLEXENABLED, dSource > 1 ? 1 : 0);
    }
    if (double d = Selected(hDlg, IDC_TW_MODE); d >= 0) g_pSource->Choose(ICAP_PIXELTYPE, d);
    if (double d = Selected(hDlg, IDC_TW_RESOLUTION); d >= 0) g_pSource->Choose(ICAP_XRESOLUTION, d);
    if (double d = Selected(hDlg, IDC_TW_PAPER); d >= 0) g_pSource->Choose(ICAP_SUPPORTEDSIZES, d);
}

INT_PTR CALLBACK DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM)
{
    switch (uMsg) {
    case WM_INITDIALOG:
        FillScanners(hDlg);
        FillSettings(hDlg);
        ::ShowWindow(::GetDlgItem(hDlg, IDC_TW_PROGRESS), SW_HIDE);
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_TW_SCANNER:
            if (HIWORD(wParam) == CBN_SELCHANGE) {
                UseScanner(hDlg);
                FillSettings(hDlg);
            }
            return TRUE;
        case IDC_TW_SOURCE:
        case IDC_TW_MODE:
        case IDC_TW_RESOLUTION:
        case IDC_TW_PAPER:
            if (HIWORD(wParam) == CBN_SELCHANGE) ApplySettings(hDlg);
            return TRUE;
        case IDOK:
            ApplySettings(hDlg);
            g_pSource->ScanFromUi();
            return TRUE;
        case IDCANCEL:
            g_pSource->CancelFromUi();
            return TRUE;
        default: break;
        }
        break;
    case WM_CLOSE: g_pSource->CancelFromUi(); return TRUE;
    default: break;
    }
    return FALSE;
}

}  // namespace

HWND ShowSourceDialog(HMODULE hModule, CDataSource* pSource, HWND hParent, bool)
{
    CloseSourceDialog();
    // The common controls (the progress bar) are loaded with the first dialog:
    // a source that scans without one does not pay for them.
    static HMODULE s_hCommonControls = ::LoadLibraryW(L"comctl32.dll");
    using INIT_PROC = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
    // The progress bar's window class has to be registered before a template that uses it is
    // created.
    if (FARPROC pfn = s_hCommonControls ? ::GetProcAddress(s_hCommonControls, "InitCommonControlsEx") : nullptr) {
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS};
        reinterpret_cast<INIT_PROC>(reinterpret_cast<void*>(pfn))(&icc);
    }
    // Set before CreateDialogParamW because WM_INITDIALOG arrives inside that call and already
    // uses both; g_hDialog is still null at that point.
    g_hModule = hModule;
    g_pSource = pSource;
    g_hDialog = ::CreateDialogParamW(hModule, MAKEINTRESOURCEW(IDD_TWAIN_SOURCE), hParent, DialogProc, 0);
    if (g_hDialog) ::ShowWindow(g_hDialog, SW_SHOW);
    return g_hDialog;
}

void CloseSourceDialog()
{
    // A modeless dialog ends with DestroyWindow, not EndDialog. Calling this with no dialog open
    // does nothing.
    if (g_hDialog) ::DestroyWindow(g_hDialog);
    g_hDialog = nullptr;
}

HWND SourceDialog() { return g_hDialog; }

void ShowSourceProgress(UINT uPage, UINT uPercent)
{
    // Without a dialog there is nothing to update. Otherwise UpdateWindow at the end paints at
    // once instead of waiting for the message loop.
    if (!g_hDialog) return;
    HWND hProgress = ::GetDlgItem(g_hDialog, IDC_TW_PROGRESS);
    ::ShowWindow(hProgress, SW_SHOW);
    ::SendMessageW(hProgress, PBM_SETPOS, uPercent, 0);
    wchar_t wsz[64];
    ::wsprintfW(wsz, Text(IDS_TW_PAGE).c_str(), uPage);
    ::SetDlgItemTextW(g_hDialog, IDC_TW_STATUS, wsz);
    ::UpdateWindow(g_hDialog);
}

}  // namespace kvtwain
