// Manager operations on one instance key named by the client.

#include "base/text.h"
#include "discovery/device_reader.h"
#include "manager/kvscnmgr.h"

// Reads into a local record and copies it out only on success, so a failed lookup leaves the
// client's record as it was. The record pointer is checked before the index: a call with both null
// answers E_POINTER.
STDMETHODIMP CKVScnMgr::GetScannerByIndex(LPWSTR pszIndex, SCAN_DEV_INFO_EX* pScanDevInfo)
{
    KV_RETURN_HR_IF_NULL(pScanDevInfo, E_POINTER);
    KV_RETURN_HR_IF(pszIndex == nullptr || pszIndex[0] == L'\0', E_INVALIDARG);
    KV_RETURN_HR_IF(!IsDeviceStoreMode(), KVSCN_E_NEEDS_STORE);
    return GuardBoundary([&] {
        const std::string index = WideToNarrowString(pszIndex);
        SCAN_DEV_INFO_EX info{};
        const HRESULT hr = ReadDeviceRecord(index.c_str(), &info, true);
        if (SUCCEEDED(hr)) *pScanDevInfo = info;
        return hr;
    });
}

// A failed read or a failed copy returns before *ppszContextID is written, so the client's pointer
// then keeps its old value. HandOutContextID differs: it nulls the pointer when the copy cannot be
// had.
STDMETHODIMP CKVScnMgr::GetContextIDByIndex(LPWSTR pszIndex, LPWSTR* ppszContextID)
{
    KV_RETURN_HR_IF_NULL(ppszContextID, E_POINTER);
    KV_RETURN_HR_IF(pszIndex == nullptr || pszIndex[0] == L'\0', E_INVALIDARG);
    KV_RETURN_HR_IF(!IsDeviceStoreMode(), KVSCN_E_NEEDS_STORE);
    return GuardBoundary([&] {
        const std::string index = WideToNarrowString(pszIndex);
        SCAN_DEV_INFO_CTX ctx{};
        KV_RETURN_IF_FAILED(ReadDeviceRecordCtx(index.c_str(), &ctx, true));
        LPWSTR pszCopy = CoTaskStrDup(ctx.wszContextID);
        KV_RETURN_HR_IF_NULL(pszCopy, E_OUTOFMEMORY);
        *ppszContextID = pszCopy;
        return S_OK;
    });
}
