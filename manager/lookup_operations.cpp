// Manager operations that find one device by one of its names.

#include "base/text.h"
#include "discovery/lookups.h"
#include "discovery/probe.h"
#include "manager/kvscnmgr.h"

namespace {

bool IsEmpty(LPCWSTR psz) noexcept { return psz == nullptr || psz[0] == L'\0'; }

// ctx is a local of the calling operation, so the client gets a copy and not a pointer into it.
// The out-pointer is written on both paths, but a lookup that fails earlier never gets here and
// leaves it alone.
HRESULT HandOutContextID(const SCAN_DEV_INFO_CTX& ctx, LPWSTR* ppszContextID) noexcept
{
    LPWSTR pszCopy = CoTaskStrDup(ctx.wszContextID);
    if (pszCopy == nullptr) {
        *ppszContextID = nullptr;
        return E_OUTOFMEMORY;
    }
    *ppszContextID = pszCopy;
    return S_OK;
}

}  // namespace

// The mode picks the source: the device store, or the drivers themselves. Either one fills a local
// record that reaches the client only on success. The name is checked before the mode, so an empty
// one answers E_INVALIDARG in both.
STDMETHODIMP CKVScnMgr::GetScannerByFriendlyName2(LPWSTR pszFriendlyName, SCAN_DEV_INFO_EX* pScanDevInfo)
{
    KV_RETURN_HR_IF_NULL(pScanDevInfo, E_POINTER);
    SCAN_DEV_INFO_EX own{};
    KV_RETURN_HR_IF(IsEmpty(pszFriendlyName), E_INVALIDARG);
    return GuardBoundary([&] {
        const std::string name = WideToNarrowString(pszFriendlyName);
        KV_RETURN_IF_FAILED(IsDeviceStoreMode() ? FindByFriendlyName(name.c_str(), &own, true)
                                             : ProbeByFriendlyName(name.c_str(), &own));
        *pScanDevInfo = own;
        return S_OK;
    });
}

// Searches twice: first with the last argument true, then, if that fails for whatever reason, with
// it false. *pbyPresent is 1 only after a hit in the first search. A hit in the second is still a
// success, with *pbyPresent 0, which GetScannerInterfaceBySN turns into KVSCN_E_NOT_PRESENT.
STDMETHODIMP CKVScnMgr::GetScannerBySN(LPWSTR pszSN, SCAN_DEV_INFO_EX* pScanDevInfo, BYTE* pbyPresent)
{
    KV_RETURN_HR_IF(pScanDevInfo == nullptr || pszSN == nullptr || pbyPresent == nullptr, E_POINTER);
    *pbyPresent = 0;
    SCAN_DEV_INFO_CTX own{};
    KV_RETURN_HR_IF(!IsDeviceStoreMode(), KVSCN_E_NEEDS_STORE);
    return GuardBoundary([&] {
        const std::string serial = WideToNarrowString(pszSN);
        HRESULT hr = FindCtxBySerialNumber(serial.c_str(), &own, true);
        if (SUCCEEDED(hr))
            *pbyPresent = 1;
        else
            hr = FindCtxBySerialNumber(serial.c_str(), &own, false);
        KV_RETURN_IF_FAILED(hr);
        *pScanDevInfo = own.info;
        return hr;
    });
}

STDMETHODIMP CKVScnMgr::GetContextIDByFriendlyName(LPWSTR pszFriendlyName, LPWSTR* ppszContextID)
{
    KV_RETURN_HR_IF_NULL(ppszContextID, E_POINTER);
    SCAN_DEV_INFO_CTX own{};
    KV_RETURN_HR_IF(IsEmpty(pszFriendlyName), E_INVALIDARG);
    return GuardBoundary([&] {
        const std::string name = WideToNarrowString(pszFriendlyName);
        // The store search passes false here where GetScannerByFriendlyName2 passes true, so the
        // two need not agree on the same name.
        KV_RETURN_IF_FAILED(IsDeviceStoreMode() ? FindCtxByFriendlyName(name.c_str(), &own, false)
                                             : ProbeByFriendlyNameCtx(name.c_str(), &own));
        return HandOutContextID(own, ppszContextID);
    });
}

STDMETHODIMP CKVScnMgr::GetContextIDBySymbolicLink(LPWSTR pszDevName, LPWSTR* ppszContextID)
{
    KV_RETURN_HR_IF_NULL(ppszContextID, E_POINTER);
    SCAN_DEV_INFO_CTX own{};
    KV_RETURN_HR_IF(IsEmpty(pszDevName), E_INVALIDARG);
    // There is no probing counterpart for symbolic links, so probing mode is refused, after the
    // argument checks.
    KV_RETURN_HR_IF(!IsDeviceStoreMode(), KVSCN_E_NEEDS_STORE);
    return GuardBoundary([&] {
        const std::string name = WideToNarrowString(pszDevName);
        KV_RETURN_IF_FAILED(FindCtxBySymbolicLink(name.c_str(), &own));
        return HandOutContextID(own, ppszContextID);
    });
}
