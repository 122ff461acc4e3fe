/* The marshaling part's entry points, prefixed so that the library's own
 * exports can call them. */
#define ENTRY_PREFIX Prx
#define REGISTER_PROXY_DLL
#include "kvdevmgr_dlldata.c"

/* The marshaling class and the interfaces of every proxy file, for the
 * registration steps that run after the marshaling code's own.  Copies at
 * most cMax identifiers and answers how many there are. */
ULONG WINAPI PrxGetMarshalingTable(CLSID *pclsid, IID *piids, ULONG cMax)
{
    const ProxyFileInfo **ppFiles = NULL;
    const CLSID *pclsidProxy = NULL;
    ULONG cInterfaces = 0;
    unsigned short i;

    GetProxyDllInfo(&ppFiles, &pclsidProxy);
    *pclsid = pclsidProxy ? *pclsidProxy : GUID_NULL;
    for (; ppFiles && *ppFiles; ++ppFiles) {
        for (i = 0; i < (*ppFiles)->TableSize; ++i, ++cInterfaces) {
            if (cInterfaces < cMax) piids[cInterfaces] = *(*ppFiles)->pStubVtblList[i]->header.piid;
        }
    }
    return cInterfaces;
}
