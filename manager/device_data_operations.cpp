// Manager operations on the per-device values of a device the client holds
// a record of.

#include "base/text.h"
#include "discovery/device_data.h"
#include "idl/store_schema.h"
#include "manager/kvscnmgr.h"

#include <objbase.h>

#include <cstring>

STDMETHODIMP CKVScnMgr::GetDeviceDataNum(SCAN_DEV_INFO_EX* pScanDevInfo, LPSTR pbyRegValue, DWORD* pdwRegNum)
{
    KV_RETURN_HR_IF(pScanDevInfo == nullptr || pbyRegValue == nullptr || pdwRegNum == nullptr, E_POINTER);
    // Room for an index of four characters and its terminator.
    char szIndex[5];
    KV_RETURN_HR_IF(!DeviceIndexOfRecord(*pScanDevInfo, szIndex), E_INVALIDARG);
    return ReadDeviceDataNumber(szIndex, pbyRegValue, pdwRegNum);
}

STDMETHODIMP CKVScnMgr::GetDeviceDataString(SCAN_DEV_INFO_EX* pScanDevInfo, LPSTR pbyRegValue, LPWSTR* ppszRegString)
{
    KV_RETURN_HR_IF(pScanDevInfo == nullptr || pbyRegValue == nullptr || ppszRegString == nullptr, E_POINTER);
    char szIndex[5];
    KV_RETURN_HR_IF(!DeviceIndexOfRecord(*pScanDevInfo, szIndex), E_INVALIDARG);
    return ReadDeviceDataString(szIndex, pbyRegValue, ppszRegString);
}

STDMETHODIMP CKVScnMgr::GetPexoCLSID(SCAN_DEV_INFO_EX* pScanDevInfo, GUID* pCLSIDPexo)
{
    KV_RETURN_HR_IF(pScanDevInfo == nullptr || pCLSIDPexo == nullptr, E_POINTER);
    char szIndex[5];
    KV_RETURN_HR_IF(!DeviceIndexOfRecord(*pScanDevInfo, szIndex), E_INVALIDARG);
    // Unlike the two readers above, the value name is fixed by the store schema and not chosen by
    // the caller.
    return ReadDeviceDataCLSID(szIndex, kStoreCompanionClass.pszName, pCLSIDPexo);
}

STDMETHODIMP CKVScnMgr::GetExactModelString(SCAN_DEV_INFO_EX* pScanDevInfo, LPWSTR* ppszModelString)
{
    KV_RETURN_HR_IF(pScanDevInfo == nullptr || ppszModelString == nullptr, E_POINTER);
    char szIndex[5];
    KV_RETURN_HR_IF(!DeviceIndexOfRecord(*pScanDevInfo, szIndex), E_INVALIDARG);
    const WCHAR* pszModel = pScanDevInfo->wszModelNumber;
    // An empty model number is refused before the store is asked, so even a device with a stored
    // model string fails here.
    KV_RETURN_HR_IF(pszModel[0] == L'\0', E_INVALIDARG);

    // GetDeviceDataString takes a writable LPSTR, hence the local copy; the schema's name may have
    // at most 31 characters.
    char szValue[32];
    strcpy(szValue, kStoreExactModelString.pszName);
    LPWSTR psz = nullptr;
    // Compared with S_OK and not tested with SUCCEEDED: any other success code also leads to the
    // model number.
    if (Self()->GetDeviceDataString(pScanDevInfo, szValue, &psz) == S_OK) {
        *ppszModelString = psz;
        return S_OK;
    }
    // Every other outcome ends in the model number, which only then must be
    // a terminated string.
    ::CoTaskMemFree(psz);
    // The search is bounded by the array, because copying an unterminated field would read past
    // its end.
    KV_RETURN_HR_IF(wmemchr(pszModel, L'\0', ARRAYSIZE(pScanDevInfo->wszModelNumber)) == nullptr, E_INVALIDARG);
    *ppszModelString = CoTaskStrDup(pszModel);
    // A success code other than S_OK lets the caller tell the record's model number from a stored
    // string.
    return *ppszModelString ? HRESULT{KVSCN_S_SUBSTITUTE} : E_OUTOFMEMORY;
}
