// DllRegisterServer and DllUnregisterServer: marshaling code, the classes of
// the object map through their registry scripts, and the type library.

#include "base/module.h"
#include "base/status.h"
#include "server/marshaling.h"
#include "server/self_registration.h"

namespace {

// The marshaling class and every interface of the generated proxy code.
HRESULT MarshalingTable(PROXY_STUB_TABLE* pTable) noexcept
{
    return GuardBoundary([&] {
        pTable->iidInterfaces.resize(PrxGetMarshalingTable(&pTable->clsidProxyStub, nullptr, 0));
        pTable->iidInterfaces.resize(PrxGetMarshalingTable(&pTable->clsidProxyStub, pTable->iidInterfaces.data(),
                                                        static_cast<ULONG>(pTable->iidInterfaces.size())));
        return S_OK;
    });
}

}  // namespace

STDAPI DllRegisterServer()
{
    return GuardBoundary([] {
        // Without its marshaling code the class would be unusable across
        // apartments: nothing else is registered when it cannot be.
        RETURN_IF_FAILED(PrxDllRegisterServer());
        for (KV_OBJECT_MAP_ENTRY* p = Module().GetObjectMap(); p && p->pclsid; ++p) {
            if (p->pfnUpdateRegistry) RETURN_IF_FAILED(p->pfnUpdateRegistry(TRUE));
        }
        // The class belongs to no component category.  The type library's
        // step ends by handing its automation interfaces back to the
        // marshaling code registered first.
        PROXY_STUB_TABLE proxies;
        RETURN_IF_FAILED(MarshalingTable(&proxies));
        RETURN_IF_FAILED(RegisterModuleTypeLib(Module().GetModuleInstance(), proxies));
        return S_OK;
    });
}

STDAPI DllUnregisterServer()
{
    return GuardBoundary([] {
        // Whatever the marshaling part answers, the classes and the type
        // library are still taken out.
        PrxDllUnregisterServer();
        for (KV_OBJECT_MAP_ENTRY* p = Module().GetObjectMap(); p && p->pclsid; ++p) {
            if (p->pfnUpdateRegistry) RETURN_IF_FAILED(p->pfnUpdateRegistry(FALSE));
        }
        return UnregisterModuleTypeLib(Module().GetModuleInstance());
    });
}
