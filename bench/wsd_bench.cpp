// wsd_bench: pages through the WSD driver, as a client gets them: the
// driver object from the manager by friendly name, a session on the
// device, colour over the whole area of the source, read to the end.
//   wsd_bench FRIENDLY-NAME RUNS platen|feeder DPI
// The platen scans one page, the feeder its whole batch (until the driver
// says it has no documents).  Prints "bytes pages seconds" of the fastest
// run (open to close of the session).

#include "bench/driver_bench.h"
#include "drivers/wsd/kvwsd.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 5 || (wcscmp(argv[3], L"platen") != 0 && wcscmp(argv[3], L"feeder") != 0)) {
        fprintf(stderr, "usage: wsd_bench FRIENDLY-NAME RUNS platen|feeder DPI\n");
        return 2;
    }
    const int cRuns = _wtoi(argv[2]);
    const bool bFeeder = wcscmp(argv[3], L"feeder") == 0;
    kvbench::SCAN_JOB job;
    job.dwScanMode = KVWSD_MODE_COLOR;
    job.wDpi = static_cast<WORD>(_wtoi(argv[4]));
    job.wScanMethod = bFeeder ? KVWSD_SOURCE_FEEDER : KVWSD_SOURCE_PLATEN;
    job.bBatch = bFeeder;
    job.hrNoDocument = KVWSD_E_NO_DOCUMENTS;
    return kvbench::WithDriver("wsd_bench", argv[1], [&](IScanner* pScanner, SCAN_DEV_INFO_EX& record) {
        kvbench::SCAN_RESULT result;
        const HRESULT hr = kvbench::FastestScan(pScanner, record.wszDevName, job, cRuns, &result);
        if (SUCCEEDED(hr)) printf("%llu %d %.6f\n", result.ullBytes, result.cPages, result.dSeconds);
        return hr;
    });
}
