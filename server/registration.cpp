// DllRegisterServer and DllUnregisterServer: marshaling code, the classes of
// the object map through their registry scripts, and the type library.

#include "base/module.h"
#include "base/status.h"
#include "server/marshaling.h"
#include "server/self_registration.h"

STDAPI DllRegisterServer()
{
    return GuardBoundary([] {
        // Without its marshaling code the class would be unusable across
        // apartments: nothing else is registered when it cannot be.
        KV_RETURN_IF_FAILED(PrxDllRegisterServer());
        for (KV_OBJECT_MAP_ENTRY* p = Module().GetObjectMap(); p && p->pclsid; ++p) {
            if (p->pfnUpdateRegistry) KV_RETURN_IF_FAILED(p->pfnUpdateRegistry(TRUE));
        }
        // The class belongs to no component category.  The type library's
        // registration hands its automation interfaces to the automation
        // marshaler; the marshaling code registered first takes back those
        // it serves.
        KV_RETURN_IF_FAILED(RegisterModuleTypeLib(Module().GetModuleInstance()));
        return ReclaimProxyStubEntries(MarshalingTable(), HKEY_CLASSES_ROOT);
    });
}

STDAPI DllUnregisterServer()
{
    return GuardBoundary([] {
        // Whatever the marshaling part answers, the classes and the type
        // library are still taken out.
        PrxDllUnregisterServer();
        for (KV_OBJECT_MAP_ENTRY* p = Module().GetObjectMap(); p && p->pclsid; ++p) {
            if (p->pfnUpdateRegistry) KV_RETURN_IF_FAILED(p->pfnUpdateRegistry(FALSE));
        }
        return UnregisterModuleTypeLib(Module().GetModuleInstance());
    });
}
