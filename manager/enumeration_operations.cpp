// The manager's list of scanners.

#include "discovery/enumeration.h"
#include "manager/kvscnmgr.h"

#include <objbase.h>

#include <cstring>

STDMETHODIMP CKVScnMgr::EnumerateScanners2(LONG bPresent, WORD* pwCount, SCAN_DEV_INFO_EX** ppScanDevInfo)
{
    KV_RETURN_HR_IF_NULL(ppScanDevInfo, E_POINTER);
    KV_RETURN_HR_IF_NULL(pwCount, E_POINTER);
    DeviceArray pDevices;
    const HRESULT hr = EnumerateDevices(IsDeviceStoreMode(), &pDevices, pwCount, bPresent != FALSE);
    if (FAILED(hr)) {
        *pwCount = 0;
        *ppScanDevInfo = nullptr;
        return hr;
    }
    // The count stays as found when the client's array cannot be had.
    const size_t cb = size_t{*pwCount} * sizeof(SCAN_DEV_INFO_EX);
    *ppScanDevInfo = static_cast<SCAN_DEV_INFO_EX*>(::CoTaskMemAlloc(cb));
    KV_RETURN_HR_IF_NULL(*ppScanDevInfo, E_OUTOFMEMORY);
    memcpy(*ppScanDevInfo, pDevices.get(), cb);
    return hr;
}
