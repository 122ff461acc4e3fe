/* The walk over a generated proxy file list, in C, where the generated code
 * declares its types: the marshaling part's own list (server/dlldata.c) and
 * the options proxy's, as the installer's tables read it. */
#pragma once

#include <rpcproxy.h>

#include "marshaling.h"

/* Interface iInterface (from 0) of the null-terminated list ppFiles; FALSE
 * past its end. */
static inline BOOL KvProxyFileListAt(const ProxyFileInfo **ppFiles, ULONG iInterface, KV_PROXY_INTERFACE *pInterface)
{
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
