/* The marshaling part's entry points, prefixed so that the library's own
 * exports can call them, and the walk over its proxy file list. */
#define ENTRY_PREFIX Prx
#define REGISTER_PROXY_DLL
#include "kvdevmgr_dlldata.c"

#include "marshaling.h"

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
    for (; ppFiles != NULL && *ppFiles != NULL; ++ppFiles) {
        const ProxyFileInfo *pFile = *ppFiles;
        if (iInterface < pFile->TableSize) {
            const CInterfaceStubHeader *pHeader = &pFile->pStubVtblList[iInterface]->header;
            pInterface->piid = pHeader->piid;
            pInterface->pszName = pFile->pNamesArray[iInterface];
            pInterface->cMethods = pHeader->DispatchTableCount;
            return TRUE;
        }
        iInterface -= pFile->TableSize;
    }
    return FALSE;
}
