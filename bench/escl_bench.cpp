// escl_bench: pages through the eSCL driver, as a client gets them: the
// driver object from the manager by friendly name, a session on the
// device, colour over the whole area of the source, read to the end.
//   escl_bench FRIENDLY-NAME RUNS platen|feeder DPI
// The platen scans one page, the feeder its whole batch (until the driver
// says it has no documents).  Prints "bytes pages seconds" of the fastest
// run (open to close of the session).

#include "drivers/escl/kvescl.h"
#include "kvdevmgr.h"

#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

namespace {

// Runs one whole session and leaves the bytes and pages it read in the out parameters. After the
// open, each step up to the first StartScan runs only while hr is a success, yet every path
// reaches StopScan and CloseScannerSession, so that a failed run does not keep the session open.
HRESULT ScanOnce(IScanner* pScanner, LPWSTR pszDevName, bool bFeeder, WORD wDpi, unsigned long long* pullBytes,
                 int* pcPages)
{
    DWORD hSession = 0, dwError = 0;
    HRESULT hr = pScanner->OpenScannerSession(pszDevName, 5, &hSession, &dwError);
    if (FAILED(hr)) return hr;
    SCANNER_CAPABILITIES caps{};
    hr = pScanner->LockScanner(hSession, 0, 5000, &dwError);
    if (SUCCEEDED(hr)) hr = pScanner->GetScannerCapabilities(hSession, &caps, &dwError);
    // Filled in even after a failed lock or capability query; the test of hr before
    // SetScannerParameters keeps such values from being sent.
    SCANNER_PARAMETERS params{};
    params.dwWidth = caps.dwMaximumWidth;
    params.dwLength = caps.dwMaximumHeight;
    params.dwScanMode = KVESCL_MODE_COLOR;
    params.wXResolution = params.wYResolution = wDpi;
    params.wScanMethod = bFeeder ? KVESCL_SOURCE_FEEDER : KVESCL_SOURCE_PLATEN;
    if (SUCCEEDED(hr)) hr = pScanner->SetScannerParameters(hSession, &params, &dwError);
    std::vector<BYTE> buffer(1 << 20);
    *pullBytes = 0;
    *pcPages = 0;
    while (SUCCEEDED(hr)) {
        hr = pScanner->StartScan(hSession, &dwError);
        // Running out of paper ends a batch well only after a page has been read. With three
        // sheets loaded the fourth StartScan finds *pcPages at 3 and the run succeeds; an empty
        // feeder finds it at 0 and the status is returned as a failure.
        if (hr == KVESCL_E_NO_DOCUMENT && bFeeder && *pcPages > 0) {
            hr = S_OK;
            break;
        }
        // Reads until the answer is no longer S_OK. S_FALSE ends the page and becomes S_OK below,
        // so that the page is counted and the next one may start. Bytes that come with that last
        // answer are added too.
        while (hr == S_OK) {
            DWORD cb = 0;
            hr = pScanner->ReadScanEx(hSession, buffer.data(), static_cast<DWORD>(buffer.size()), &cb, &dwError);
            *pullBytes += cb;
        }
        if (hr == S_FALSE) hr = S_OK;
        if (SUCCEEDED(hr)) ++*pcPages;
        if (!bFeeder) break;
    }
    // The results of these two calls are ignored, so that hr still tells how the scan itself went.
    pScanner->StopScan(hSession, &dwError);
    pScanner->CloseScannerSession(hSession, &dwError);
    return hr;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 5 || (wcscmp(argv[3], L"platen") != 0 && wcscmp(argv[3], L"feeder") != 0)) {
        fprintf(stderr, "usage: escl_bench FRIENDLY-NAME RUNS platen|feeder DPI\n");
        return 2;
    }
    const int cRuns = _wtoi(argv[2]);
    const bool bFeeder = wcscmp(argv[3], L"feeder") == 0;
    const WORD wDpi = static_cast<WORD>(_wtoi(argv[4]));
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
    // Stays 3 until all runs have succeeded, so a missing manager, an unknown name and a failed
    // scan share one exit code.
    int rc = 3;
    CLSID clsid;
    IKVScnMgr7* pManager = nullptr;
    if (SUCCEEDED(::CLSIDFromProgID(L"Kvdevmgr.KVScnMgr", &clsid)) &&
        SUCCEEDED(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7,
                                     reinterpret_cast<void**>(&pManager)))) {
        SCAN_DEV_INFO_EX record{};
        IScanner* pScanner = nullptr;
        HRESULT hr = pManager->GetScannerInterfaceByFriendlyName(argv[1], &record, &pScanner);
        if (SUCCEEDED(hr)) {
            LARGE_INTEGER freq;
            ::QueryPerformanceFrequency(&freq);
            double dBest = 1e30;
            unsigned long long ullBytes = 0;
            int cPages = 0;
            for (int i = 0; i < cRuns && SUCCEEDED(hr); ++i) {
                LARGE_INTEGER t0, t1;
                ::QueryPerformanceCounter(&t0);
                hr = ScanOnce(pScanner, record.wszDevName, bFeeder, wDpi, &ullBytes, &cPages);
                ::QueryPerformanceCounter(&t1);
                // Ticks over ticks per second: 25,000,000 ticks at 10,000,000 per second give 2.5
                // seconds.
                const double d = static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(freq.QuadPart);
                if (d < dBest) dBest = d;
            }
            if (SUCCEEDED(hr)) {
                printf("%llu %d %.6f\n", ullBytes, cPages, dBest);
                rc = 0;
            } else {
                fprintf(stderr, "escl_bench: scan failed: 0x%08lX\n", static_cast<unsigned long>(hr));
            }
            // Both interfaces are released before CoUninitialize, while COM is still initialised
            // on this thread.
            pScanner->Release();
        } else {
            fprintf(stderr, "escl_bench: no driver for that name: 0x%08lX\n", static_cast<unsigned long>(hr));
        }
        pManager->Release();
    }
    ::CoUninitialize();
    return rc;
}
