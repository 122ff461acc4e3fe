// sane_bench: one page through the SANE network driver, as a client gets
// it: the driver object from the manager by friendly name, a session on
// the device, 300 dpi colour over the whole scan area, read to its end.
//   sane_bench FRIENDLY-NAME RUNS
// Prints "bytes seconds" of the fastest run (open to close of the session),
// then "reload-ms plain-ms": the fastest change of the mode through the
// device's options (the daemon then has the driver read every descriptor
// again, a reply of many pieces) and the fastest change of the resolution
// (one short reply), in milliseconds.

#include "bench/driver_bench.h"
#include "bench/timing.h"
#include "drivers/sane_network/kvsane.h"
#include "kvscanopt.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The fastest of cRuns sets of option pszName, alternating between its two values.
HRESULT FastestSet(IScannerOptions* pOptions, DWORD hSession, LPCWSTR pszName, LPCWSTR pszA, LPCWSTR pszB, int cRuns,
                   double* pdMs)
{
    kvbench::FASTEST fastest;
    for (int i = 0; i < cRuns; ++i) {
        DWORD dwOption = 0, dwInfo = 0;
        HRESULT hr = pOptions->FindOption(hSession, pszName, &dwOption);
        if (FAILED(hr)) return hr;
        KVOPT_DESCRIPTOR d{};
        hr = pOptions->GetOptionDescriptor(hSession, dwOption, &d);
        if (FAILED(hr)) return hr;
        const LONG lDpi = i % 2 ? 100 : 150;
        LONG l = d.dwType == KVOPT_TYPE_FIXED ? lDpi * KVOPT_FIXED_ONE : lDpi;
        const double t0 = kvbench::NowMs();
        if (pszA) {
            hr = pOptions->SetOptionString(hSession, dwOption, i % 2 ? pszA : pszB, &dwInfo);
        } else {
            hr = pOptions->SetOptionValue(hSession, dwOption, 1, &l, &dwInfo);
        }
        const double t1 = kvbench::NowMs();
        if (FAILED(hr)) return hr;
        fastest.Add(t1 - t0);
    }
    *pdMs = fastest.dBestMs;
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
    kvbench::SCAN_JOB job;
    job.dwScanMode = KVSANE_MODE_COLOR;
    job.wDpi = 300;
    return kvbench::WithDriver("sane_bench", argv[1], [&](IScanner* pScanner, SCAN_DEV_INFO_EX& record) {
        kvbench::SCAN_RESULT result;
        HRESULT hr = kvbench::FastestScan(pScanner, record.wszDevName, job, cRuns, &result);
        double dReloadMs = 0, dPlainMs = 0;
        if (SUCCEEDED(hr)) hr = MeasureOptions(pScanner, record.wszDevName, &dReloadMs, &dPlainMs);
        if (SUCCEEDED(hr)) printf("%llu %.6f\n%.3f %.3f\n", result.ullBytes, result.dSeconds, dReloadMs, dPlainMs);
        return hr;
    });
}
