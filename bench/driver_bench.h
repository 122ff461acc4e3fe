#pragma once
// What the driver benchmarks share: the driver object from the manager by
// friendly name, as a client gets it, and pages scanned through sessions of
// it, the fastest of the runs kept.

#include "kvdevmgr.h"

#include <windows.h>

#include <functional>

namespace kvbench {

/// \brief One scan as a client asks for it: colour (or another mode) over
/// the whole area of the source at one resolution.
struct SCAN_JOB {
    DWORD dwScanMode = 0;
    WORD wDpi = 300;
    WORD wScanMethod = 0;
    /// Scan page after page until StartScan answers hrNoDocument (after
    /// the first page), rather than one page.
    bool bBatch = false;
    HRESULT hrNoDocument = S_OK;
};

/// \brief What the fastest run read, and its time (open to close of the session).
struct SCAN_RESULT {
    unsigned long long ullBytes = 0;
    int cPages = 0;
    double dSeconds = 1e30;
};

/// Scans job cRuns times, each on a session of its own (open, lock, the
/// capabilities, the parameters, the pages read to their end, close);
/// stops at the first failure and returns it.
HRESULT FastestScan(IScanner* pScanner, LPWSTR pszDevName, const SCAN_JOB& job, int cRuns, SCAN_RESULT* pResult);

/// A benchmark's frame: COM in the multithreaded apartment, the manager,
/// the driver object of pszFriendlyName; body runs on it and prints its
/// figures.  Returns the exit code: 0 when body succeeded, 3 otherwise,
/// with the failure on standard error after "pszTool: ".
int WithDriver(const char* pszTool, LPCWSTR pszFriendlyName,
               const std::function<HRESULT(IScanner* pScanner, SCAN_DEV_INFO_EX& record)>& body);

}  // namespace kvbench
