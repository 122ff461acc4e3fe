/*
 * Times whole scan sessions on a driver object and supplies the COM frame they run in. WithDriver
 * obtains the scanner from the manager and passes it to a callback, which can call FastestScan to
 * repeat the same job and keep the shortest time. Errors travel as HRESULTs up to WithDriver,
 * which turns them into a message and an exit code.
 */
#include "bench/driver_bench.h"

#include "bench/timing.h"

#include <objbase.h>

#include <cstdio>
#include <vector>

namespace kvbench {

namespace {

HRESULT ScanOnce(IScanner* pScanner, LPWSTR pszDevName, const SCAN_JOB& job, unsigned long long* pullBytes,
                 int* pcPages)
{
    DWORD hSession = 0, dwError = 0;
    HRESULT hr = pScanner->OpenScannerSession(pszDevName, 5, &hSession, &dwError);
    if (FAILED(hr)) return hr;
    SCANNER_CAPABILITIES caps{};
    hr = pScanner->LockScanner(hSession, 0, 5000, &dwError);
    // Each step runs only if the one before succeeded. After a failure the parameters are still
    // filled in but not sent, the page loop is skipped, and the session is still closed below.
    if (SUCCEEDED(hr)) hr = pScanner->GetScannerCapabilities(hSession, &caps, &dwError);
    SCANNER_PARAMETERS params{};
    params.dwWidth = caps.dwMaximumWidth;
    params.dwLength = caps.dwMaximumHeight;
    params.dwScanMode = job.dwScanMode;
    params.wXResolution = params.wYResolution = job.wDpi;
    params.wScanMethod = job.wScanMethod;
    if (SUCCEEDED(hr)) hr = pScanner->SetScannerParameters(hSession, &params, &dwError);
    std::vector<BYTE> buffer(1 << 20);
    *pullBytes = 0;
    *pcPages = 0;
    while (SUCCEEDED(hr)) {
        hr = pScanner->StartScan(hSession, &dwError);
        // Running out of documents ends a batch normally only after at least one page; on the
        // first page the code stays in hr.
        if (job.bBatch && hr == job.hrNoDocument && *pcPages > 0) {
            hr = S_OK;
            break;
        }
        // S_OK means more data may follow and S_FALSE ends the page. Bytes are added before the
        // result is tested, so those delivered with the final S_FALSE count too.
        while (hr == S_OK) {
            DWORD cb = 0;
            hr = pScanner->ReadScanEx(hSession, buffer.data(), static_cast<DWORD>(buffer.size()), &cb, &dwError);
            *pullBytes += cb;
        }
        if (hr == S_FALSE) hr = S_OK;
        if (SUCCEEDED(hr)) ++*pcPages;
        if (!job.bBatch) break;
    }
    pScanner->StopScan(hSession, &dwError);
    pScanner->CloseScannerSession(hSession, &dwError);
    return hr;
}

}  // namespace

HRESULT FastestScan(IScanner* pScanner, LPWSTR pszDevName, const SCAN_JOB& job, int cRuns, SCAN_RESULT* pResult)
{
    FASTEST fastest;
    HRESULT hr = S_OK;
    for (int i = 0; i < cRuns && SUCCEEDED(hr); ++i) {
        const double t0 = NowMs();
        hr = ScanOnce(pScanner, pszDevName, job, &pResult->ullBytes, &pResult->cPages);
        fastest.Add(NowMs() - t0);
    }
    pResult->dSeconds = fastest.dBestMs / 1000.0;
    return hr;
}

int WithDriver(const char* pszTool, LPCWSTR pszFriendlyName,
               const std::function<HRESULT(IScanner* pScanner, SCAN_DEV_INFO_EX& record)>& body)
{
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
    // Stays 3 unless body succeeds, so a missing manager, an unknown name and a failed scan all
    // exit alike.
    int rc = 3;
    CLSID clsid;
    IKVScnMgr7* pManager = nullptr;
    if (SUCCEEDED(::CLSIDFromProgID(L"Kvdevmgr.KVScnMgr", &clsid)) &&
        SUCCEEDED(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7,
                                     reinterpret_cast<void**>(&pManager)))) {
        SCAN_DEV_INFO_EX record{};
        IScanner* pScanner = nullptr;
        HRESULT hr = pManager->GetScannerInterfaceByFriendlyName(const_cast<LPWSTR>(pszFriendlyName), &record, &pScanner);
        if (SUCCEEDED(hr)) {
            hr = body(pScanner, record);
            if (SUCCEEDED(hr)) {
                rc = 0;
            } else {
                fprintf(stderr, "%s: scan failed: 0x%08lX\n", pszTool, static_cast<unsigned long>(hr));
            }
            // The interfaces are released before CoUninitialize, since the objects must not be
            // used once COM is shut down.
            pScanner->Release();
        } else {
            fprintf(stderr, "%s: no driver for that name: 0x%08lX\n", pszTool, static_cast<unsigned long>(hr));
        }
        pManager->Release();
    }
    ::CoUninitialize();
    return rc;
}

}  // namespace kvbench
