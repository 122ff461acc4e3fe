/*
 * Serves as the COM factory of one driver class. GetClassObject checks the class and leaves the
 * choice of interface to QueryInterface; CreateInstance and CreateScanner both end in the
 * m_pfnCreate callback, differing in the model text and interface they pass. References are kept
 * as module locks, so each AddRef needs its Release.
 */
#include <kvdevmgr/driverkit/class_object.h>

#include <kvdevmgr/driverkit/module.h>
#include <kvdevmgr/status.h>

namespace kvdriver {

HRESULT CScannerClassObject::GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept
{
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    *ppv = nullptr;
    KV_RETURN_HR_IF(rclsid != m_clsid, CLASS_E_CLASSNOTAVAILABLE);
    return QueryInterface(riid, ppv);
}

STDMETHODIMP CScannerClassObject::QueryInterface(REFIID riid, void** ppv)
{
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    *ppv = nullptr;
    // Both bases derive from IUnknown. Answering with the IClassFactory side each time gives
    // clients one stable IUnknown pointer, which COM uses to tell objects apart.
    if (riid == IID_IUnknown || riid == IID_IClassFactory)
        *ppv = static_cast<IClassFactory*>(this);
    else if (riid == IID_IScannerClassFactory)
        *ppv = static_cast<IScannerClassFactory*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CScannerClassObject::AddRef()
{
    Module().Lock();
    // A fixed number, as the object has no count of its own; Release likewise returns 1, never 0,
    // because nothing is destroyed.
    return 2;
}

STDMETHODIMP_(ULONG) CScannerClassObject::Release()
{
    Module().Unlock();
    return 1;
}

STDMETHODIMP CScannerClassObject::CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv)
{
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    *ppv = nullptr;
    KV_RETURN_HR_IF(pOuter != nullptr, CLASS_E_NOAGGREGATION);
    return GuardBoundary([&] { return m_pfnCreate("", riid, ppv); });
}

STDMETHODIMP CScannerClassObject::LockServer(BOOL fLock)
{
    Module().LockServer(fLock != FALSE);
    return S_OK;
}

STDMETHODIMP CScannerClassObject::CreateScanner(LPWSTR pszModelNumber, IScanner** ppScanner)
{
    KV_RETURN_HR_IF_NULL(ppScanner, E_POINTER);
    *ppScanner = nullptr;
    // One that cannot be converted whole is not a model number this driver
    // could report.
    char szModel[64] = {};
    // A null or empty model skips the conversion and leaves szModel as "", just what
    // CreateInstance passes. The length -1 converts the terminator too, so 63 bytes fill the
    // buffer exactly and 64 make the call return 0.
    if (pszModelNumber && pszModelNumber[0] &&
        ::WideCharToMultiByte(CP_ACP, 0, pszModelNumber, -1, szModel, sizeof(szModel), nullptr, nullptr) == 0)
        return E_INVALIDARG;
    return GuardBoundary([&] { return m_pfnCreate(szModel, IID_IScanner, reinterpret_cast<void**>(ppScanner)); });
}

}  // namespace kvdriver
