// The user's current scanner: read, validated against the devices that exist
// now, defaulted to the first present device, and set.

#include "base/text.h"
#include "discovery/enumeration.h"
#include "discovery/lookups.h"
#include "discovery/probe.h"
#include "manager/kvscnmgr.h"

#include <cstring>

HRESULT CKVScnMgr::ResolveByFriendlyName(SCAN_DEV_INFO_EX* pRecord) noexcept
{
    return GuardBoundary([&] {
        // A copy, so that the record may be overwritten by the result.
        const std::string name = WideToNarrowString(pRecord->wszFriendlyName);
        return IsDeviceStoreMode() ? FindByFriendlyName(name.c_str(), pRecord, true)
                                   : ProbeByFriendlyName(name.c_str(), pRecord);
    });
}

bool CKVScnMgr::SaveCurrentScanner(const SCAN_DEV_INFO_EX& record) noexcept
{
    CURRENT_SCANNER_PAIR pair{};
    pair.clsid = record.clsidVornic;
    memcpy(pair.wszFriendlyName, record.wszFriendlyName, sizeof(pair.wszFriendlyName));
    pair.wszFriendlyName[ARRAYSIZE(pair.wszFriendlyName) - 1] = L'\0';
    return m_CurrentScanner.Save(pair);
}

bool CKVScnMgr::LoadCurrentScanner(SCAN_DEV_INFO_EX* pRecord) noexcept
{
    CURRENT_SCANNER_PAIR pair;
    if (!m_CurrentScanner.Load(&pair)) return false;
    pRecord->clsidVornic = pair.clsid;
    memcpy(pRecord->wszFriendlyName, pair.wszFriendlyName, sizeof(pRecord->wszFriendlyName));
    if (FAILED(ResolveByFriendlyName(pRecord))) return false;
    // The found device's own form of its name and its own driver class.
    return SaveCurrentScanner(*pRecord);
}

STDMETHODIMP CKVScnMgr::GetCurrentScanner2(SCAN_DEV_INFO_EX* pScanDevInfo)
{
    KV_RETURN_HR_IF_NULL(pScanDevInfo, E_POINTER);
    SCAN_DEV_INFO_EX work{};
    if (!LoadCurrentScanner(&work)) {
        memset(&work, 0, sizeof(work));
        DeviceArray pDevices;
        WORD wCount = 0;
        KV_RETURN_IF_FAILED(EnumerateDevices(IsDeviceStoreMode(), &pDevices, &wCount, true));
        work = pDevices[0];
        SaveCurrentScanner(work);
    }
    *pScanDevInfo = work;
    return S_OK;
}

STDMETHODIMP CKVScnMgr::SetCurrentScanner2(SCAN_DEV_INFO_EX* pScanDevInfo)
{
    SCAN_DEV_INFO_EX work{};
    KV_RETURN_HR_IF_NULL(pScanDevInfo, E_FAIL);
    work = *pScanDevInfo;
    work.wszFriendlyName[ARRAYSIZE(work.wszFriendlyName) - 1] = L'\0';
    const HRESULT hr = ResolveByFriendlyName(&work);
    if (SUCCEEDED(hr)) SaveCurrentScanner(work);
    return hr;
}
