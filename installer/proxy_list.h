#pragma once
// The generated marshaling code's proxy file list, read through the same
// GetProxyDllInfo entry the library hands to the proxy registration.  C: the
// list's types are declared for C only.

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

/// The proxy class the registration names; null when the list is empty.
const CLSID* KvProxyClass(void);
/// Interface iInterface (from 0) of the list; FALSE past its end.
BOOL KvProxyInterfaceAt(ULONG iInterface, KV_PROXY_INTERFACE* pInterface);

#ifdef __cplusplus
}
#endif
