#pragma once
// The stores the benchmark runs on: n instance keys "0000".. in the private
// prefix's device class store, all of one driver class of kvtestdrv.dll.

#include <windows.h>

#include <string>

/// Driver class every benchmark device names.
CLSID BenchDriverClsid();

/// \brief What PrepareStore wrote, as the operations look for it.
struct BENCH_STORE {
    unsigned cDevices = 0;
    std::string lastIndex;         // last instance key in store order
    std::wstring lastFriendlyName;
    std::wstring lastDevName;
};

/// Empties the store and writes cDevices devices.  Every tenth device (index
/// ending in 5) is not present (no "CreateFileName"); with bModelless every
/// tenth present one (index ending in 3) has no "ModelString", so its driver
/// is asked.  Also stores the last device as the current scanner.
BENCH_STORE PrepareStore(unsigned cDevices, bool bModelless);

/// Registers the benchmark's driver class (a well-behaved one).
void RegisterBenchDriver();
void UnregisterBenchDriver();
