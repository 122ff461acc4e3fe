/*
 * Finds a class by its CLSID in the object map and hands out its class object, which in turn
 * creates instances through the function stored in the map entry. Init records the map and
 * notifies the classes that have a start hook; GetClassObject then creates a factory on the first
 * request and answers later ones from the entry's cache. Term calls the same hooks with false and
 * drops the cached factories. Factories and objects share one module object, whose lock count they
 * raise and lower.
 */
#include "base/module.h"

#include "base/srw_lock.h"
#include "base/status.h"

#include <new>

namespace {

class CClassFactory final : public IClassFactory {
public:
    explicit CClassFactory(PFN_CREATE_INSTANCE pfn) noexcept : m_pfnCreateInstance(pfn) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        const LONG l = ::InterlockedIncrement(&m_dwRef);
        // Count 1 is the cache's own reference. The first client reference raises it to 2 and
        // locks the module, further ones (3, 4) take no lock, and the fall from 2 to 1 in Release
        // gives that one lock back.
        if (l == 2) Module().Lock();
        return static_cast<ULONG>(l);
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        const LONG l = ::InterlockedDecrement(&m_dwRef);
        if (l == 1) Module().Unlock();
        if (l == 0) {
            m_dwRef = -(LONG_MAX / 2);
            delete this;
        }
        // Returns the local copy, because the object may already be deleted here.
        return static_cast<ULONG>(l);
    }
    STDMETHODIMP CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override
    {
        return GuardBoundary([&] { return m_pfnCreateInstance(pOuter, riid, ppv); });
    }
    STDMETHODIMP LockServer(BOOL fLock) override
    {
        Module().LockServer(fLock != FALSE);
        return S_OK;
    }

private:
    ~CClassFactory() = default;

    volatile LONG m_dwRef = 0;
    PFN_CREATE_INSTANCE m_pfnCreateInstance;
};

CKVModule g_module;

}  // namespace

CKVModule& Module() noexcept { return g_module; }

HRESULT CreateCachedClassFactory(PFN_CREATE_INSTANCE pfnCreateInstance, REFIID riid, void** ppv) noexcept
{
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    *ppv = nullptr;
    auto* pFactory = new (std::nothrow) CClassFactory(pfnCreateInstance);
    KV_RETURN_HR_IF_NULL(pFactory, E_OUTOFMEMORY);
    const HRESULT hr = pFactory->QueryInterface(riid, ppv);
    if (FAILED(hr)) {
        // Never handed out: its count is still 0.
        pFactory->AddRef();
        // Going 0, 1, 0 deletes the factory without reaching 2, so the module's lock count is not
        // touched.
        pFactory->Release();
    }
    return hr;
}

HRESULT CKVModule::Init(KV_OBJECT_MAP_ENTRY* pMap, HINSTANCE hInstance) noexcept
{
    m_pMap = pMap;
    m_hInstance = hInstance;
    m_bInitialized = true;
    // The entry with a null pclsid ends the map; a null map counts as empty.
    for (KV_OBJECT_MAP_ENTRY* p = m_pMap; p && p->pclsid; ++p) {
        if (p->pfnObjectMain) p->pfnObjectMain(true);
    }
    return S_OK;
}

void CKVModule::Term() noexcept
{
    if (!m_bInitialized) return;
    for (KV_OBJECT_MAP_ENTRY* p = m_pMap; p && p->pclsid; ++p) {
        if (p->pfnObjectMain) p->pfnObjectMain(false);
        if (IUnknown* pCached = p->pCachedClassObject) {
            // The slot is emptied before the release, so it never points to a factory that the
            // release has destroyed.
            p->pCachedClassObject = nullptr;
            pCached->Release();
        }
    }
    m_bInitialized = false;
}

HRESULT CKVModule::GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept
{
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    *ppv = nullptr;
    for (KV_OBJECT_MAP_ENTRY* p = m_pMap; p && p->pclsid; ++p) {
        if (*p->pclsid != rclsid) continue;
        HRESULT hr = S_OK;
        if (p->pCachedClassObject == nullptr) {
            CSrwExclusive hold(m_lockClassObject);
            // Two first callers may both see a null slot. The second one to get the lock finds it
            // filled and creates nothing, which is why the test is repeated.
            if (p->pCachedClassObject == nullptr) {
                void* pv = nullptr;
                hr = CreateCachedClassFactory(p->pfnCreateInstance, IID_IUnknown, &pv);
                if (SUCCEEDED(hr)) ::InterlockedExchangePointer(reinterpret_cast<void**>(&p->pCachedClassObject), pv);
            }
        }
        if (p->pCachedClassObject) return p->pCachedClassObject->QueryInterface(riid, ppv);
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}
