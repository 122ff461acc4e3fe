// The library's exported entry points.

#include "manager/kvscnmgr.h"
#include "server/marshaling.h"
#include "server/self_registration.h"

namespace {

HRESULT UpdateKVScnMgrRegistry(BOOL bRegister)
{
    return UpdateRegistryFromResource(Module().GetModuleInstance(), kRegistryScriptId, bRegister != FALSE,
                                      HKEY_CLASSES_ROOT);
}

// Init is given no count, so the all-null row marks the end of the table; a further class goes
// above it.
KV_OBJECT_MAP_ENTRY g_objectMap[] = {
    {&CLSID_KVScnMgr, &UpdateKVScnMgrRegistry, &CKVScnMgrObject::CreateInstance, [](bool) {}, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pvReserved)
{
    if (dwReason == DLL_PROCESS_ATTACH) {
        PrxDllMain(hInstance, dwReason, pvReserved);
        Module().Init(g_objectMap, hInstance);
        ::DisableThreadLibraryCalls(hInstance);
    } else if (dwReason == DLL_PROCESS_DETACH) {
        Module().Term();
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    // The marshaling part writes through ppv before anything else: a null
    // out-pointer is refused here, before it is asked.
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    // Any answer but S_OK means the marshaling part does not serve this request. The object map is
    // then asked, and its status is the one the client sees.
    if (PrxDllGetClassObject(rclsid, riid, ppv) == S_OK) return S_OK;
    return Module().GetClassObject(rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow()
{
    // Both parts live in one DLL, so it may be unloaded only when neither is in use; one busy part
    // is enough for S_FALSE.
    if (PrxDllCanUnloadNow() != S_OK) return S_FALSE;
    return Module().GetLockCount() == 0 ? S_OK : S_FALSE;
}
