/* The marshaling part's entry points, prefixed so that the library's own
 * exports can call them, and the walk over its proxy file list. */
#define ENTRY_PREFIX Prx
#define REGISTER_PROXY_DLL
#include "kvdevmgr_dlldata.c"

#include "proxy_file_list.h"

const CLSID *KvProxyClass(void)
{
    const ProxyFileInfo **ppFiles = NULL;
    const CLSID *pClsid = NULL;
    GetProxyDllInfo(&ppFiles, &pClsid);
    return pClsid;
}

BOOL KvProxyInterfaceAt(ULONG iInterface, KV_PROXY_INTERFACE *pInterface)
{
    const ProxyFileInfo **ppFiles = NULL;
    const CLSID *pClsid = NULL;
    GetProxyDllInfo(&ppFiles, &pClsid);
    return KvProxyFileListAt(ppFiles, iInterface, pInterface);
}
