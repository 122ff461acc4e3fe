/* kvscanoptps.dll's proxy file list and marshaling class, as its
 * registration takes them: the list options_proxy/dlldata.c compiles, with
 * the routines that come with it renamed, so that they stand beside the
 * library's own marshaling code, which the table tool links too. */
#define aProxyFileList kvOptionsProxyFileList
#define gPFactory kvOptionsPFactory
#define GetProxyDllInfo KvOptionsGetProxyDllInfo
#define CStdStubBuffer_Release KvOptionsStubBufferRelease
#define _purecall KvOptionsPurecall
#define ENTRY_PREFIX KvOptions
#include "kvscanopt_dlldata.c"

#include "installer/options_proxy_list.h"
#include "server/proxy_file_list.h"

const CLSID *KvOptionsProxyClass(void)
{
    const ProxyFileInfo **ppFiles = NULL;
    const CLSID *pClsid = NULL;
    KvOptionsGetProxyDllInfo(&ppFiles, &pClsid);
    return pClsid;
}

BOOL KvOptionsProxyInterfaceAt(ULONG iInterface, KV_PROXY_INTERFACE *pInterface)
{
    const ProxyFileInfo **ppFiles = NULL;
    const CLSID *pClsid = NULL;
    KvOptionsGetProxyDllInfo(&ppFiles, &pClsid);
    return KvProxyFileListAt(ppFiles, iInterface, pInterface);
}
