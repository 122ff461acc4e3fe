// sane_bench: one page through the SANE network driver, as a client gets
// it: the driver object from the manager by friendly name, a session on
// the device, 300 dpi colour over the whole scan area, read to its end.
//   sane_bench FRIENDLY-NAME RUNS
// Prints "bytes seconds" of the fastest run (open to close of the session),
// then "reload-ms plain-ms": the fastest change of the mode through the
// device's options (the daemon then has the driver read every descriptor
// again, a reply of many pieces) and the fastest change of the resolution
// (one short reply), in milliseconds.

#include "drivers/sane_network/kvsane.h"
#include "kvdevmgr.h"
#include "kvscanopt.h"

#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

HRESULT ScanOnce(IScanner* pScanner, LPWSTR pszDevName, unsigned long long* pullBytes)
{
    DWORD hSession = 0, dwError = 0;
    HRESULT hr = pScanner->OpenScannerSession(pszDevName, 5, &hSession, &dwError);
    if (FAILED(hr)) return hr;
    SCANNER_CAPABILITIES caps{};
    hr = pScanner->LockScanner(hSession, 0, 5000, &dwError);
    if (SUCCEEDED(hr)) hr = pScanner->GetScannerCapabilities(hSession, &caps, &dwError);
    SCANNER_PARAMETERS params{};
    params.dwWidth = caps.dwMaximumWidth;
    params.dwLength = caps.dwMaximumHeight;
    params.dwScanMode = KVSANE_MODE_COLOR;
    params.wXResolution = params.wYResolution = 300;
    if (SUCCEEDED(hr)) hr = pScanner->SetScannerParameters(hSession, &params, &dwError);
    if (SUCCEEDED(hr)) hr = pScanner->StartScan(hSession, &dwError);
    std::vector<BYTE> buffer(1 << 20);
    *pullBytes = 0;
    while (hr == S_OK) {
        DWORD cb = 0;
        hr = pScanner->ReadScanEx(hSession, buffer.data(), static_cast<DWORD>(buffer.size()), &cb, &dwError);
        *pullBytes += cb;
    }
    if (hr == S_FALSE) hr = S_OK;
    pScanner->StopScan(hSession, &dwError);
    pScanner->CloseScannerSession(hSession, &dwError);
    return hr;
}

double Milliseconds(const LARGE_INTEGER& t0, const LARGE_INTEGER& t1)
{
    LARGE_INTEGER freq;
    ::QueryPerformanceFrequency(&freq);
    return 1000.0 * static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(freq.QuadPart);
}

// The fastest of cRuns sets of option pszName, alternating between its two values.
HRESULT FastestSet(IScannerOptions* pOptions, DWORD hSession, LPCWSTR pszName, LPCWSTR pszA, LPCWSTR pszB, int cRuns,
                   double* pdMs)
{
    *pdMs = 1e30;
    for (int i = 0; i < cRuns; ++i) {
        DWORD dwOption = 0, dwInfo = 0;
        HRESULT hr = pOptions->FindOption(hSession, pszName, &dwOption);
        if (FAILED(hr)) return hr;
        KVOPT_DESCRIPTOR d{};
        hr = pOptions->GetOptionDescriptor(hSession, dwOption, &d);
        if (FAILED(hr)) return hr;
        const LONG lDpi = i % 2 ? 100 : 150;
        LONG l = d.dwType == KVOPT_TYPE_FIXED ? lDpi * KVOPT_FIXED_ONE : lDpi;
        LARGE_INTEGER t0, t1;
        ::QueryPerformanceCounter(&t0);
        if (pszA) {
            hr = pOptions->SetOptionString(hSession, dwOption, i % 2 ? pszA : pszB, &dwInfo);
        } else {
            hr = pOptions->SetOptionValue(hSession, dwOption, 1, &l, &dwInfo);
        }
        ::QueryPerformanceCounter(&t1);
        if (FAILED(hr)) return hr;
        *pdMs = std::min(*pdMs, Milliseconds(t0, t1));
    }
    return S_OK;
}

HRESULT MeasureOptions(IScanner* pScanner, LPWSTR pszDevName, double* pdReloadMs, double* pdPlainMs)
{
    IScannerOptions* pOptions = nullptr;
    HRESULT hr = pScanner->QueryInterface(IID_IScannerOptions, reinterpret_cast<void**>(&pOptions));
    if (FAILED(hr)) return hr;
    DWORD hSession = 0, dwError = 0;
    hr = pScanner->OpenScannerSession(pszDevName, 5, &hSession, &dwError);
    if (SUCCEEDED(hr)) {
        hr = FastestSet(pOptions, hSession, L"mode", L"Color", L"Gray", 20, pdReloadMs);
        if (SUCCEEDED(hr)) hr = FastestSet(pOptions, hSession, L"resolution", nullptr, nullptr, 20, pdPlainMs);
        pScanner->CloseScannerSession(hSession, &dwError);
    }
    pOptions->Release();
    return hr;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: sane_bench FRIENDLY-NAME RUNS\n");
        return 2;
    }
    const int cRuns = _wtoi(argv[2]);
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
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
            for (int i = 0; i < cRuns && SUCCEEDED(hr); ++i) {
                LARGE_INTEGER t0, t1;
                ::QueryPerformanceCounter(&t0);
                hr = ScanOnce(pScanner, record.wszDevName, &ullBytes);
                ::QueryPerformanceCounter(&t1);
                const double d = static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(freq.QuadPart);
                if (d < dBest) dBest = d;
            }
            double dReloadMs = 0, dPlainMs = 0;
            if (SUCCEEDED(hr)) hr = MeasureOptions(pScanner, record.wszDevName, &dReloadMs, &dPlainMs);
            if (SUCCEEDED(hr)) {
                printf("%llu %.6f\n%.3f %.3f\n", ullBytes, dBest, dReloadMs, dPlainMs);
                rc = 0;
            } else {
                fprintf(stderr, "sane_bench: scan failed: 0x%08lX\n", static_cast<unsigned long>(hr));
            }
            pScanner->Release();
        } else {
            fprintf(stderr, "sane_bench: no driver for that name: 0x%08lX\n", static_cast<unsigned long>(hr));
        }
        pManager->Release();
    }
    ::CoUninitialize();
    return rc;
}
