/* Lists every installed scanner, says which are present, and whether each
   one's driver is registered in the scanner-driver category.

   The manager is created by its class identifier; the arrays it hands out are
   the caller's to free with CoTaskMemFree. */

#define COBJMACROS
#include <kvdevmgr.h>

#include <comcat.h>
#include <objbase.h>

#include <stdio.h>
#include <string.h>

/* Record fields are UTF-16; the console gets UTF-8. */
static void PrintUtf8(const WCHAR* pwsz)
{
    char sz[1024];
    if (WideCharToMultiByte(CP_UTF8, 0, pwsz, -1, sz, (int)sizeof(sz), NULL, NULL) > 0) fputs(sz, stdout);
}

static BOOL IsPresent(const SCAN_DEV_INFO_EX* pDevice, const SCAN_DEV_INFO_EX* pPresent, WORD wPresent)
{
    WORD i;
    for (i = 0; i < wPresent; ++i)
        if (wcscmp(pDevice->wszDevIndex, pPresent[i].wszDevIndex) == 0) return TRUE;
    return FALSE;
}

static BOOL IsScannerDriver(ICatInformation* pInfo, REFCLSID clsid)
{
    CATID catid = CATID_ScannerDrivers;
    return pInfo && ICatInformation_IsClassOfCategories(pInfo, clsid, 1, &catid, 0, NULL) == S_OK;
}

static int Run(void)
{
    IKVScnMgr7* pManager = NULL;
    ICatInformation* pInfo = NULL;
    SCAN_DEV_INFO_EX* pAll = NULL;
    SCAN_DEV_INFO_EX* pPresent = NULL;
    WORD wAll = 0, wPresent = 0, i;
    HRESULT hr;

    hr = CoCreateInstance(&CLSID_KVScnMgr, NULL, CLSCTX_INPROC_SERVER, &IID_IKVScnMgr7, (void**)&pManager);
    if (FAILED(hr)) {
        printf("CoCreateInstance failed: 0x%08lX\n", (unsigned long)hr);
        return 1;
    }
    /* FALSE: every installed scanner; TRUE: the present ones.  Either answers
       KVSCN_E_NO_DEVICE when there are none. */
    hr = IKVScnMgr7_EnumerateScanners2(pManager, FALSE, &wAll, &pAll);
    if (SUCCEEDED(hr)) {
        HRESULT hrPresent = IKVScnMgr7_EnumerateScanners2(pManager, TRUE, &wPresent, &pPresent);
        if (FAILED(hrPresent) && hrPresent != KVSCN_E_NO_DEVICE) hr = hrPresent;
    }
    if (FAILED(hr) && hr != KVSCN_E_NO_DEVICE) {
        printf("EnumerateScanners2 failed: 0x%08lX\n", (unsigned long)hr);
        IKVScnMgr7_Release(pManager);
        return 1;
    }
    CoCreateInstance(&CLSID_StdComponentCategoriesMgr, NULL, CLSCTX_INPROC_SERVER, &IID_ICatInformation,
                     (void**)&pInfo);

    printf("installed: %u\n", (unsigned)wAll);
    for (i = 0; i < wAll; ++i) {
        printf("  ");
        PrintUtf8(pAll[i].wszDevIndex);
        printf("  %-11s  %-15s  ", IsPresent(&pAll[i], pPresent, wPresent) ? "present" : "not present",
               IsScannerDriver(pInfo, &pAll[i].clsidVornic) ? "driver listed" : "driver unlisted");
        PrintUtf8(pAll[i].wszFriendlyName);
        printf("\n");
    }

    if (pInfo) ICatInformation_Release(pInfo);
    CoTaskMemFree(pPresent);
    CoTaskMemFree(pAll);
    IKVScnMgr7_Release(pManager);
    return 0;
}

int main(void)
{
    HRESULT hr = CoInitializeEx(NULL, COINIT_MULTITHREADED);
    int rc;
    if (FAILED(hr)) {
        printf("CoInitializeEx failed: 0x%08lX\n", (unsigned long)hr);
        return 1;
    }
    rc = Run();
    CoUninitialize();
    return rc;
}
