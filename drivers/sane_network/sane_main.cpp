// kvsane.dll's class object, exported entry points and module state.

#include "base/module.h"
#include "base/status.h"
#include "drivers/sane_network/kvsane.h"
#include "drivers/sane_network/sane_scanner.h"
#include "kvdevmgr.h"

namespace {

/// \brief The one class object: IClassFactory for clients that create
/// through CoCreateInstance (the device manager asking for a model
/// number), IScannerClassFactory for those that know the device's model
/// number.  A static object: its references count only as module locks
/// (the module's lock count, as live objects do).
class CSaneClassFactory final : public IClassFactory, public IScannerClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IClassFactory)
            *ppv = static_cast<IClassFactory*>(this);
        else if (riid == IID_IScannerClassFactory)
            *ppv = static_cast<IScannerClassFactory*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override
    {
        Module().Lock();
        return 2;
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        Module().Unlock();
        return 1;
    }
    STDMETHODIMP CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override
    {
        KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
        *ppv = nullptr;
        KV_RETURN_HR_IF(pOuter != nullptr, CLASS_E_NOAGGREGATION);
        return CSaneScanner::Create(std::string(), riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL fLock) override
    {
        // An unlock without its lock gives back nothing.
        Module().LockServer(fLock != FALSE);
        return S_OK;
    }
    /// The model number, converted to the ANSI code page, is what the
    /// object reports; the store's "ModelString" arrives here.
    STDMETHODIMP CreateScanner(LPWSTR pszModelNumber, IScanner** ppScanner) override
    {
        KV_RETURN_HR_IF_NULL(ppScanner, E_POINTER);
        *ppScanner = nullptr;
        char szModel[64] = {};
        if (pszModelNumber && pszModelNumber[0] &&
            ::WideCharToMultiByte(CP_ACP, 0, pszModelNumber, -1, szModel, sizeof(szModel), nullptr, nullptr) == 0)
            return E_INVALIDARG;
        return GuardBoundary([&] {
            return CSaneScanner::Create(szModel, IID_IScanner, reinterpret_cast<void**>(ppScanner));
        });
    }
};

CSaneClassFactory g_factory;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID)
{
    // The module's object map stays empty: the one class object is g_factory.
    if (dwReason == DLL_PROCESS_ATTACH) {
        ::DisableThreadLibraryCalls(hInstance);
        Module().Init(nullptr, hInstance);
    } else if (dwReason == DLL_PROCESS_DETACH) {
        Module().Term();
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    *ppv = nullptr;
    KV_RETURN_HR_IF(rclsid != CLSID_KVSaneNetworkScanner, CLASS_E_CLASSNOTAVAILABLE);
    return g_factory.QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow() { return Module().GetLockCount() == 0 ? S_OK : S_FALSE; }
