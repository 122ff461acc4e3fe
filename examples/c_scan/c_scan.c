/* Lists the present scanners, then scans one page from one of them through
   its driver object into a PNM file: PPM for colour, PGM for grey, PBM for
   black and white.

     c_scan [--index INDEX] [--mode colour|grey|bw] [--dpi N] [--feeder] FILE

   Without --index the user's current scanner; the whole area the device
   offers, colour at 100 dpi unless told.  Exit codes: 0 the page is in FILE,
   1 a call failed, 2 the command line is wrong, 3 the feeder is empty.

   Everything used here is in kvscanopt.h (which includes kvdevmgr.h): the
   records' units, the scan modes, the lock, the page's layout. */

#define COBJMACROS
#include <kvscanopt.h>

#include <objbase.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define READ_CHUNK (64 * 1024)
#define MAX_PAGE_BYTES (512u * 1024 * 1024)

typedef struct SCAN_REQUEST {
    WCHAR wszIndex[5];  /* empty: the current scanner */
    DWORD dwMode;       /* KV_SCAN_MODE_* */
    WORD wDpi;
    WORD wScanMethod;   /* KVSRC_DEFAULT or KVSRC_FEEDER */
    const char* pszFile;
} SCAN_REQUEST;

/* A page as the driver handed it out, and its shape. */
typedef struct PAGE {
    BYTE* pbyData;
    DWORD cbData;
    BUFFER_INFO info;
    DWORD dwBits;  /* bits per sample */
} PAGE;

static void PrintUtf8(const WCHAR* pwsz)
{
    char sz[1024];
    if (WideCharToMultiByte(CP_UTF8, 0, pwsz, -1, sz, (int)sizeof(sz), NULL, NULL) > 0) fputs(sz, stdout);
}

static int Failed(const char* pszWhat, HRESULT hr, DWORD dwError)
{
    printf("%s failed: 0x%08lX (driver error 0x%08lX)\n", pszWhat, (unsigned long)hr, (unsigned long)dwError);
    return 1;
}

static int ParseArguments(int argc, char** argv, SCAN_REQUEST* pRequest)
{
    int i;
    memset(pRequest, 0, sizeof(*pRequest));
    pRequest->dwMode = KV_SCAN_MODE_COLOR;
    pRequest->wDpi = 100;
    pRequest->wScanMethod = KVSRC_DEFAULT;
    for (i = 1; i < argc; ++i) {
        const char* pszArg = argv[i];
        const char* pszValue = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(pszArg, "--feeder") == 0) {
            pRequest->wScanMethod = KVSRC_FEEDER;
        } else if (strcmp(pszArg, "--index") == 0 && pszValue) {
            if (MultiByteToWideChar(CP_ACP, 0, pszValue, -1, pRequest->wszIndex, 5) == 0) return 0;
            ++i;
        } else if (strcmp(pszArg, "--mode") == 0 && pszValue) {
            if (strcmp(pszValue, "colour") == 0) pRequest->dwMode = KV_SCAN_MODE_COLOR;
            else if (strcmp(pszValue, "grey") == 0) pRequest->dwMode = KV_SCAN_MODE_GREY;
            else if (strcmp(pszValue, "bw") == 0) pRequest->dwMode = KV_SCAN_MODE_BLACK_WHITE;
            else return 0;
            ++i;
        } else if (strcmp(pszArg, "--dpi") == 0 && pszValue) {
            long lDpi = strtol(pszValue, NULL, 10);
            if (lDpi <= 0 || lDpi > 65535) return 0;
            pRequest->wDpi = (WORD)lDpi;
            ++i;
        } else if (pszArg[0] != '-' && !pRequest->pszFile) {
            pRequest->pszFile = pszArg;
        } else {
            return 0;
        }
    }
    return pRequest->pszFile != NULL;
}

static int ListPresent(IKVScnMgr7* pManager)
{
    SCAN_DEV_INFO_EX* pRecords = NULL;
    WORD wCount = 0, i;
    HRESULT hr = IKVScnMgr7_EnumerateScanners2(pManager, TRUE, &wCount, &pRecords);
    if (FAILED(hr) && hr != KVSCN_E_NO_DEVICE) return Failed("EnumerateScanners2", hr, 0);
    printf("present: %u\n", (unsigned)wCount);
    for (i = 0; i < wCount; ++i) {
        printf("  ");
        PrintUtf8(pRecords[i].wszDevIndex);
        printf("  ");
        PrintUtf8(pRecords[i].wszFriendlyName);
        printf("  (");
        PrintUtf8(pRecords[i].wszModelNumber);
        printf(")\n");
    }
    CoTaskMemFree(pRecords);
    return 0;
}

/* The session is open and locked: parameters, one page, its end. */
static int ScanPage(IScanner* pScanner, DWORD hSession, const SCAN_REQUEST* pRequest, PAGE* pPage)
{
    SCANNER_CAPABILITIES caps;
    SCANNER_PARAMETERS params;
    DWORD dwError = 0, cbCapacity;
    HRESULT hr;

    memset(&caps, 0, sizeof(caps));
    hr = IScanner_GetScannerCapabilities(pScanner, hSession, &caps, &dwError);
    if (FAILED(hr)) return Failed("GetScannerCapabilities", hr, dwError);
    if ((caps.dwScanModesSupported & pRequest->dwMode) == 0) {
        printf("the scanner does not scan in that mode (it offers 0x%lX)\n", (unsigned long)caps.dwScanModesSupported);
        return 2;
    }
    if (pRequest->wDpi < caps.wMinimumResolution || pRequest->wDpi > caps.wMaximumXResolution ||
        pRequest->wDpi > caps.wMaximumYResolution) {
        printf("%u dpi is outside the scanner's range, %u to %u\n", (unsigned)pRequest->wDpi,
               (unsigned)caps.wMinimumResolution, (unsigned)caps.wMaximumXResolution);
        return 2;
    }

    /* The whole area, in thousandths of an inch from the corner. */
    memset(&params, 0, sizeof(params));
    params.dwWidth = caps.dwMaximumWidth;
    params.dwLength = caps.dwMaximumHeight;
    params.dwScanMode = pRequest->dwMode;
    params.byBitsPerChannel = 0;  /* the mode's own depth */
    params.wXResolution = params.wYResolution = pRequest->wDpi;
    params.wScanMethod = pRequest->wScanMethod;
    hr = IScanner_SetScannerParameters(pScanner, hSession, &params, &dwError);
    if (FAILED(hr)) return Failed("SetScannerParameters", hr, dwError);

    hr = IScanner_StartScan(pScanner, hSession, &dwError);
    if (hr == KVDRV_E_NO_DOCUMENTS) {
        printf("the feeder is empty\n");
        return 3;
    }
    if (FAILED(hr)) return Failed("StartScan", hr, dwError);
    /* Only now is the answer the page being scanned, not an estimate. */
    hr = IScanner_GetBufferInfo(pScanner, hSession, &params, &pPage->info, &dwError);
    if (FAILED(hr)) {
        IScanner_StopScan(pScanner, hSession, &dwError);
        return Failed("GetBufferInfo", hr, dwError);
    }
    pPage->dwBits = pPage->info.dwReserved[KVBUF_BITS_PER_SAMPLE];
    if (pPage->dwBits == 0) pPage->dwBits = pRequest->dwMode == KV_SCAN_MODE_BLACK_WHITE ? 1 : 8;

    /* dwPixelHeight 0: the length is known at the end only. */
    cbCapacity = pPage->info.dwPixelHeight ? pPage->info.dwBytesPerLine * pPage->info.dwPixelHeight : READ_CHUNK;
    pPage->pbyData = (BYTE*)malloc(cbCapacity ? cbCapacity : 1);
    if (!pPage->pbyData) {
        IScanner_StopScan(pScanner, hSession, &dwError);
        return Failed("the page's memory", E_OUTOFMEMORY, 0);
    }
    for (;;) {
        DWORD cbRead = 0;
        if (cbCapacity - pPage->cbData < READ_CHUNK) {
            BYTE* pbyMore;
            if (cbCapacity > MAX_PAGE_BYTES) hr = E_OUTOFMEMORY;
            else if (!(pbyMore = (BYTE*)realloc(pPage->pbyData, cbCapacity * 2))) hr = E_OUTOFMEMORY;
            else {
                pPage->pbyData = pbyMore;
                cbCapacity *= 2;
            }
            if (FAILED(hr)) break;
        }
        hr = IScanner_ReadScanEx(pScanner, hSession, pPage->pbyData + pPage->cbData, READ_CHUNK, &cbRead, &dwError);
        if (hr != S_OK) break; /* S_FALSE, the end, carries no data */
        pPage->cbData += cbRead;
    }
    IScanner_StopScan(pScanner, hSession, &dwError);
    if (FAILED(hr)) return Failed("ReadScanEx", hr, dwError);
    return 0;
}

/* PNM keeps black as 1 in PBM and 16-bit samples most significant byte
   first; a line's bytes beyond its pixels are left out. */
static int WritePnm(const PAGE* pPage, DWORD dwMode, const char* pszFile)
{
    const DWORD dwWidth = pPage->info.dwPixelWidth, cbLine = pPage->info.dwBytesPerLine;
    const DWORD dwSamples = dwMode == KV_SCAN_MODE_COLOR ? 3 : 1;
    const DWORD cbPixels = (dwWidth * dwSamples * pPage->dwBits + 7) / 8;
    const DWORD dwHeight = pPage->info.dwPixelHeight ? pPage->info.dwPixelHeight : (cbLine ? pPage->cbData / cbLine : 0);
    BYTE* pbyLine;
    FILE* pFile;
    DWORD y, x;
    int ok;

    if (cbLine < cbPixels || (ULONGLONG)cbLine * dwHeight > pPage->cbData || dwHeight == 0) {
        printf("the page is %lu bytes, not the %lu lines of %lu bytes announced\n", (unsigned long)pPage->cbData,
               (unsigned long)dwHeight, (unsigned long)cbLine);
        return 1;
    }
    pbyLine = (BYTE*)malloc(cbPixels);
    pFile = fopen(pszFile, "wb");
    if (!pbyLine || !pFile) {
        printf("%s cannot be written\n", pszFile);
        free(pbyLine);
        if (pFile) fclose(pFile);
        return 1;
    }
    if (dwMode == KV_SCAN_MODE_BLACK_WHITE)
        fprintf(pFile, "P4\n%lu %lu\n", (unsigned long)dwWidth, (unsigned long)dwHeight);
    else
        fprintf(pFile, "P%c\n%lu %lu\n%u\n", dwSamples == 3 ? '6' : '5', (unsigned long)dwWidth,
                (unsigned long)dwHeight, pPage->dwBits == 16 ? 65535u : 255u);
    ok = 1;
    for (y = 0; y < dwHeight && ok; ++y) {
        memcpy(pbyLine, pPage->pbyData + (size_t)y * cbLine, cbPixels);
        if (pPage->dwBits == 16)
            for (x = 0; x + 1 < cbPixels; x += 2) {
                BYTE by = pbyLine[x];
                pbyLine[x] = pbyLine[x + 1];
                pbyLine[x + 1] = by;
            }
        ok = fwrite(pbyLine, 1, cbPixels, pFile) == cbPixels;
    }
    ok = fclose(pFile) == 0 && ok;
    free(pbyLine);
    if (!ok) {
        printf("%s could not be written whole\n", pszFile);
        remove(pszFile);
        return 1;
    }
    printf("%lu x %lu pixels, %lu bits per sample, %lu x %lu dpi into %s\n", (unsigned long)dwWidth,
           (unsigned long)dwHeight, (unsigned long)pPage->dwBits,
           (unsigned long)pPage->info.dwReserved[KVBUF_X_RESOLUTION],
           (unsigned long)pPage->info.dwReserved[KVBUF_Y_RESOLUTION], pszFile);
    return 0;
}

static int Run(const SCAN_REQUEST* pRequest)
{
    IKVScnMgr7* pManager = NULL;
    IScanner* pScanner = NULL;
    SCAN_DEV_INFO_EX device;
    PAGE page;
    DWORD hSession = 0, dwError = 0;
    HRESULT hr;
    int rc;

    memset(&page, 0, sizeof(page));
    hr = CoCreateInstance(&CLSID_KVScnMgr, NULL, CLSCTX_INPROC_SERVER, &IID_IKVScnMgr7, (void**)&pManager);
    if (FAILED(hr)) return Failed("CoCreateInstance", hr, 0);
    rc = ListPresent(pManager);
    if (rc != 0) goto done;

    memset(&device, 0, sizeof(device));
    hr = pRequest->wszIndex[0]
             ? IKVScnMgr7_GetScannerInterfaceByIndex(pManager, (LPWSTR)pRequest->wszIndex, &device, &pScanner)
             : IKVScnMgr7_GetCurrentScannerInterface(pManager, &device, &pScanner);
    if (hr == KVSCN_E_NOT_PRESENT || hr == KVSCN_E_NO_DEVICE || hr == KVSCN_E_NO_DEVICE_KEY) {
        printf("no present scanner to scan with (0x%08lX)\n", (unsigned long)hr);
        rc = 1;
        goto done;
    }
    if (FAILED(hr)) {
        rc = Failed("the driver object", hr, 0);
        goto done;
    }
    printf("scanning with ");
    PrintUtf8(device.wszDevIndex);
    printf("  ");
    PrintUtf8(device.wszFriendlyName);
    printf("\n");

    hr = IScanner_OpenScannerSession(pScanner, device.wszDevName, device.wIOType, &hSession, &dwError);
    if (FAILED(hr)) {
        rc = Failed("OpenScannerSession", hr, dwError);
        goto done;
    }
    hr = IScanner_LockScanner(pScanner, hSession, KVLOCK_TYPE_DEVICE, KVLOCK_TIMEOUT_DEFAULT, &dwError);
    if (hr == KVDRV_E_LOCK_TIMEOUT) {
        printf("another program is scanning with it\n");
        rc = 1;
    } else if (FAILED(hr)) {
        rc = Failed("LockScanner", hr, dwError);
    } else {
        rc = ScanPage(pScanner, hSession, pRequest, &page);
        IScanner_UnlockScanner(pScanner, hSession, &dwError);
    }
    IScanner_CloseScannerSession(pScanner, hSession, &dwError);
    if (rc == 0) rc = WritePnm(&page, pRequest->dwMode, pRequest->pszFile);

done:
    free(page.pbyData);
    if (pScanner) IScanner_Release(pScanner);
    IKVScnMgr7_Release(pManager);
    return rc;
}

int main(int argc, char** argv)
{
    SCAN_REQUEST request;
    HRESULT hr;
    int rc;
    if (!ParseArguments(argc, argv, &request)) {
        printf("usage: c_scan [--index INDEX] [--mode colour|grey|bw] [--dpi N] [--feeder] FILE\n");
        return 2;
    }
    hr = CoInitializeEx(NULL, COINIT_MULTITHREADED);
    if (FAILED(hr)) return Failed("CoInitializeEx", hr, 0);
    rc = Run(&request);
    CoUninitialize();
    return rc;
}
