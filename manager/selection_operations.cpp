// Letting the user pick one of the present scanners.

#include "discovery/enumeration.h"
#include "manager/kvscnmgr.h"
#include "ui/selection_dialog.h"

STDMETHODIMP CKVScnMgr::DlgGetScanner2(WORD dlgType, SCAN_DEV_INFO_EX* pScanDevInfo)
{
    KV_RETURN_HR_IF_NULL(pScanDevInfo, E_POINTER);
    CScannerSelectionDlg dialog;
    SCAN_DEV_INFO_EX result{};
    DeviceArray pDevices;
    WORD wCount = 0;
    HRESULT hr = EnumerateDevices(IsDeviceStoreMode(), &pDevices, &wCount, true);
    if (FAILED(hr)) return hr;
    dialog.SetDevices(pDevices.get(), wCount);

    if (dlgType == 0 && wCount == 1) {
        result = pDevices[0];
        // The choice is stored without a lookup, and a failed save is not reported.
        SaveCurrentScanner(result);
    } else {
        const INT_PTR nCode = dialog.DoModal(::GetActiveWindow());
        const SCAN_DEV_INFO_EX* pChosen = dialog.GetChosen();
        if ((nCode == IDOK || nCode == IDC_SCANNER_LIST) && pChosen != nullptr) {
            result = *pChosen;
            SaveCurrentScanner(result);
        } else {
            hr = E_FAIL;
        }
    }
    // The device array outlives the dialog until here, so the choice stays valid.
    pDevices.reset();
    if (SUCCEEDED(hr)) *pScanDevInfo = result;
    return hr;
}
