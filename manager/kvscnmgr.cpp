/*
 * Sets up a manager object, answers interface queries on it and adapts the older record layout to
 * the extended one. FinalConstruct picks store or probing mode once, and IsDeviceStoreMode reports
 * that choice to the operations afterwards. The older operations hold no lookup logic of their
 * own: each calls its extended counterpart through Self().
 */
#include "manager/kvscnmgr.h"

#include "platform/platform_version.h"

#include <cstring>

HRESULT CKVScnMgr::FinalConstruct() noexcept
{
    m_bDeviceStore = FALSE;
    DWORD dwPlatformId = 0;
    DWORD dwMajor = 0;
    DWORD dwMinor = 0;
    // A platform whose version cannot be read is taken to be a current one,
    // which always has the device class store.
    if (!PlatformVersion().GetVersion(&dwPlatformId, &dwMajor, &dwMinor))
        m_bDeviceStore = TRUE;
    else
        m_bDeviceStore = PlatformHasDeviceStore(dwPlatformId, dwMajor, dwMinor) ? TRUE : FALSE;
    return S_OK;
}

// Both interface bases carry an IUnknown, so IUnknown is answered through IKVScnMgr7 every time:
// COM compares IUnknown pointers to tell whether two interfaces belong to one object. An unknown
// riid leaves *ppv null and takes no reference.
HRESULT CKVScnMgr::InternalQueryInterface(REFIID riid, void** ppv) noexcept
{
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IKVScnMgr || riid == IID_IKVScnMgr2 || riid == IID_IKVScnMgr3 ||
        riid == IID_IKVScnMgr4 || riid == IID_IKVScnMgr5 || riid == IID_IKVScnMgr6 || riid == IID_IKVScnMgr7) {
        *ppv = static_cast<IKVScnMgr7*>(this);
    } else if (riid == IID_IKVMXMgr) {
        *ppv = static_cast<IKVMXMgr*>(this);
    } else {
        return E_NOINTERFACE;
    }
    InternalAddRef();
    return S_OK;
}

// Version-1 adapters: each runs the extended operation on a zeroed extended
// record and copies the prefix the two records share, whatever the outcome.

namespace {

template <class F>
HRESULT IntoVersionOneRecord(SCAN_DEV_INFO* pScanDevInfo, F extended) noexcept
{
    KV_RETURN_HR_IF_NULL(pScanDevInfo, E_POINTER);
    SCAN_DEV_INFO_EX info{};
    // When the extended operation fails without writing, info is still zero, so the client's
    // prefix is zeroed too.
    const HRESULT hr = extended(&info);
    memcpy(pScanDevInfo, &info, kScanDevInfoPrefix);
    return hr;
}

}  // namespace

STDMETHODIMP CKVScnMgr::GetCurrentScanner(SCAN_DEV_INFO* pScanDevInfo)
{
    return IntoVersionOneRecord(pScanDevInfo, [&](SCAN_DEV_INFO_EX* p) { return Self()->GetCurrentScanner2(p); });
}

STDMETHODIMP CKVScnMgr::DlgGetScanner(WORD dlgType, SCAN_DEV_INFO* pScanDevInfo)
{
    return IntoVersionOneRecord(pScanDevInfo, [&](SCAN_DEV_INFO_EX* p) { return Self()->DlgGetScanner2(dlgType, p); });
}

STDMETHODIMP CKVScnMgr::GetScannerByFriendlyName(LPWSTR pszFriendlyName, SCAN_DEV_INFO* pScanDevInfo)
{
    return IntoVersionOneRecord(pScanDevInfo, [&](SCAN_DEV_INFO_EX* p) {
        return Self()->GetScannerByFriendlyName2(pszFriendlyName, p);
    });
}

STDMETHODIMP CKVScnMgr::SetCurrentScanner(SCAN_DEV_INFO* pScanDevInfo)
{
    KV_RETURN_HR_IF_NULL(pScanDevInfo, E_FAIL);
    // The fields beyond the prefix stay zero, since the older record has nothing to put there.
    SCAN_DEV_INFO_EX info{};
    memcpy(&info, pScanDevInfo, kScanDevInfoPrefix);
    return Self()->SetCurrentScanner2(&info);
}

STDMETHODIMP CKVScnMgr::EnumerateScanners(WORD* pwCount, SCAN_DEV_INFO_EX** ppScanDevInfo)
{
    return Self()->EnumerateScanners2(TRUE, pwCount, ppScanDevInfo);
}
