#pragma once
// The marshaling part: proxy/stub code generated from the IDL, its standard
// entry points under the prefix "Prx", and its proxy file list.  C and C++:
// the list is read in C, where the generated code declares its types.

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/// \brief One interface of the proxy file list.
typedef struct KV_PROXY_INTERFACE {
    const IID* piid;
    const char* pszName;
    ULONG cMethods;  ///< methods of the interface's dispatch table, IUnknown's included
} KV_PROXY_INTERFACE;

/// The marshaling class the proxy registration names; null when the list is empty.
const CLSID* KvProxyClass(void);
/// Interface iInterface (from 0) of the proxy file list; FALSE past its end.
BOOL KvProxyInterfaceAt(ULONG iInterface, KV_PROXY_INTERFACE* pInterface);

#ifdef __cplusplus
// The entry points, which the generated glue defines in C.
BOOL WINAPI PrxDllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pvReserved);
HRESULT WINAPI PrxDllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT WINAPI PrxDllCanUnloadNow();
HRESULT WINAPI PrxDllRegisterServer();
HRESULT WINAPI PrxDllUnregisterServer();
}

#include "server/self_registration.h"

/// The marshaling class and every interface of the proxy file list; the
/// class is GUID_NULL when the list is empty.
inline PROXY_STUB_TABLE MarshalingTable()
{
    PROXY_STUB_TABLE table{};
    const CLSID* pClsid = KvProxyClass();
    table.clsidProxyStub = pClsid ? *pClsid : GUID_NULL;
    KV_PROXY_INTERFACE itf;
    for (ULONG i = 0; KvProxyInterfaceAt(i, &itf); ++i) table.iidInterfaces.push_back(*itf.piid);
    return table;
}
#endif
