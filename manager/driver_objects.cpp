// Driver objects for the client: a record operation, then creation from the
// record's driver class.

#include "base/com_ptr.h"
#include "manager/kvscnmgr.h"

#include <cstring>

HRESULT CKVScnMgr::CreateDriverObject(SCAN_DEV_INFO_EX* pRecord, IScanner** ppScanner) noexcept
{
    HRESULT hr = E_POINTER;
    // Nothing is ever written through a null out-pointer.
    if (ppScanner != nullptr) {
        *ppScanner = nullptr;
        // The driver writes into a pointer of our own.  What it leaves there
        // when it fails is not trusted at all: neither handed on nor released.
        IScanner* pCreated = nullptr;
        CComPtr<IScannerClassFactory> pFactory;
        hr = ::CoGetClassObject(pRecord->clsidVornic, CLSCTX_INPROC_SERVER, nullptr, IID_IScannerClassFactory,
                                pFactory.put_void());
        if (SUCCEEDED(hr) && pFactory) {
            WCHAR wszModel[ARRAYSIZE(pRecord->wszModelNumber)];
            memcpy(wszModel, pRecord->wszModelNumber, sizeof(wszModel));
            wszModel[ARRAYSIZE(wszModel) - 1] = L'\0';
            hr = pFactory->CreateScanner(wszModel, &pCreated);
        } else {
            hr = ::CoCreateInstance(pRecord->clsidVornic, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                                    reinterpret_cast<void**>(&pCreated));
        }
        // A driver that reports success without an object has no driver
        // object to give: the driver is unavailable.
        if (SUCCEEDED(hr) && pCreated == nullptr) hr = KVSCN_E_DRIVER_UNAVAILABLE;
        if (SUCCEEDED(hr)) *ppScanner = pCreated;
    }
    if (FAILED(hr)) memset(pRecord, 0, sizeof(*pRecord));
    return hr;
}

STDMETHODIMP CKVScnMgr::GetCurrentScannerInterface(SCAN_DEV_INFO_EX* pScanDevInfoEx, IScanner** ppScanner)
{
    KV_RETURN_IF_FAILED(Self()->GetCurrentScanner2(pScanDevInfoEx));
    return CreateDriverObject(pScanDevInfoEx, ppScanner);
}

STDMETHODIMP CKVScnMgr::GetScannerInterfaceByIndex(LPWSTR pszIndex, SCAN_DEV_INFO_EX* pScanDevInfoEx,
                                                   IScanner** ppScanner)
{
    KV_RETURN_HR_IF_NULL(ppScanner, E_POINTER);
    KV_RETURN_IF_FAILED(Self()->GetScannerByIndex(pszIndex, pScanDevInfoEx));
    return CreateDriverObject(pScanDevInfoEx, ppScanner);
}

STDMETHODIMP CKVScnMgr::DlgGetScannerInterface(WORD dlgType, SCAN_DEV_INFO_EX* pScanDevInfoEx, IScanner** ppScanner)
{
    KV_RETURN_IF_FAILED(Self()->DlgGetScanner2(dlgType, pScanDevInfoEx));
    return CreateDriverObject(pScanDevInfoEx, ppScanner);
}

STDMETHODIMP CKVScnMgr::GetScannerInterfaceByFriendlyName(LPWSTR pszIndex, SCAN_DEV_INFO_EX* pScanDevInfoEx,
                                                          IScanner** ppScanner)
{
    KV_RETURN_IF_FAILED(Self()->GetScannerByFriendlyName2(pszIndex, pScanDevInfoEx));
    return CreateDriverObject(pScanDevInfoEx, ppScanner);
}

STDMETHODIMP CKVScnMgr::GetScannerInterfaceBySN(LPWSTR pszSN, SCAN_DEV_INFO_EX* pScanDevInfoEx, IScanner** ppScanner)
{
    KV_RETURN_HR_IF_NULL(ppScanner, E_POINTER);
    BYTE byPresent = 0;
    KV_RETURN_IF_FAILED(Self()->GetScannerBySN(pszSN, pScanDevInfoEx, &byPresent));
    KV_RETURN_HR_IF(byPresent == 0, KVSCN_E_NOT_PRESENT);
    return CreateDriverObject(pScanDevInfoEx, ppScanner);
}
