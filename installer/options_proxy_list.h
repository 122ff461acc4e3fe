#pragma once
// The options proxy's (kvscanoptps.dll's) proxy file list, read as the
// marshaling part's own is (server/marshaling.h).  C and C++.

#include "server/marshaling.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The marshaling class kvscanoptps.dll registers: the list's first interface.
const CLSID* KvOptionsProxyClass(void);
/// Interface iInterface (from 0) of its proxy file list; FALSE past its end.
BOOL KvOptionsProxyInterfaceAt(ULONG iInterface, KV_PROXY_INTERFACE* pInterface);

#ifdef __cplusplus
}
#endif
