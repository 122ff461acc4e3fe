/*
 * Fetches single values from the "DeviceData" key of one device. DeviceIndexOfRecord turns a
 * client's record into the narrow key name the readers take, and each reader given such a name
 * opens the key anew through OpenDeviceDataKey and passes on its failure status. Those readers
 * clear their output before opening the key, so an early return leaves no stale value behind.
 */
#include "discovery/device_data.h"

#include "base/guid_text.h"
#include "base/status.h"
#include "base/text.h"
#include "discovery/device_reader.h"
#include "platform/device_store.h"

#include <objbase.h>

#include <cstring>

bool DeviceIndexOfRecord(const SCAN_DEV_INFO_EX& record, char (&szIndex)[5]) noexcept
{
    szIndex[0] = '\0';
    // WideToNarrow is given no source length, so the terminator must be found inside the field
    // first.
    if (wmemchr(record.wszDevIndex, L'\0', ARRAYSIZE(record.wszDevIndex)) == nullptr) return false;
    return WideToNarrow(record.wszDevIndex, szIndex, sizeof(szIndex)) && IsInstanceKeyName(szIndex);
}

HRESULT OpenDeviceDataKey(const char* pszIndex, CHKEY* phData) noexcept
{
    IDeviceClassStore& store = DeviceClassStore();
    CHKEY hClass;
    KV_RETURN_IF_FAILED(OpenDeviceClassKey(KEY_QUERY_VALUE, &hClass));
    CHKEY hInstance;
    if (!IsInstanceKeyName(pszIndex) || store.OpenSubKey(hClass.get(), pszIndex, hInstance.put()) != ERROR_SUCCESS ||
        !hInstance)
        return KVSCN_E_NO_DEVICE_KEY;
    if (store.OpenSubKey(hInstance.get(), kStoreDeviceData.pszName, phData->put()) != ERROR_SUCCESS || !*phData)
        return KVSCN_E_NO_DEVICE_DATA;
    return S_OK;
}

HRESULT ReadDeviceDataNumber(const char* pszIndex, LPCSTR pszName, DWORD* pdwValue) noexcept
{
    *pdwValue = 0;
    CHKEY hData;
    KV_RETURN_IF_FAILED(OpenDeviceDataKey(pszIndex, &hData));
    return ReadRegNumber(hData.get(), pszName, pdwValue) ? S_OK : HRESULT{KVSCN_E_DATA_INCOMPLETE};
}

HRESULT ReadDeviceDataString(const char* pszIndex, LPCSTR pszName, LPWSTR* ppsz) noexcept
{
    *ppsz = nullptr;
    CHKEY hData;
    KV_RETURN_IF_FAILED(OpenDeviceDataKey(pszIndex, &hData));
    ValueBuffer szValue;
    // A missing value still counts as success, so here too the caller receives a task-allocated
    // string to free.
    if (!ReadRegString(hData.get(), pszName, szValue)) {
        *ppsz = CoTaskStrDup(L"");
        return *ppsz ? HRESULT{KVSCN_S_SUBSTITUTE} : E_OUTOFMEMORY;
    }
    // A narrow byte gives at most one UTF-16 unit, so the byte count suffices: "ab" takes 3 units,
    // 6 bytes.
    const size_t cch = strlen(szValue) + 1;
    auto* psz = static_cast<LPWSTR>(::CoTaskMemAlloc(cch * sizeof(WCHAR)));
    KV_RETURN_HR_IF_NULL(psz, E_OUTOFMEMORY);
    if (!NarrowToWide(szValue, psz, cch)) psz[0] = L'\0';
    *ppsz = psz;
    return S_OK;
}

HRESULT ReadDeviceDataCLSID(const char* pszIndex, LPCSTR pszName, GUID* pclsid) noexcept
{
    memset(pclsid, 0, sizeof(*pclsid));
    CHKEY hData;
    KV_RETURN_IF_FAILED(OpenDeviceDataKey(pszIndex, &hData));
    return ReadDeviceDataCLSIDIn(hData.get(), pszName, pclsid);
}

HRESULT ReadDeviceDataCLSIDIn(HKEY hData, LPCSTR pszName, GUID* pclsid) noexcept
{
    // Cleared here as well, for callers that bring their own key.
    memset(pclsid, 0, sizeof(*pclsid));
    ValueBuffer szValue;
    if (!ReadRegString(hData, pszName, szValue) || !ParseBracedGuid(szValue, pclsid)) return KVSCN_E_DATA_INCOMPLETE;
    return S_OK;
}
