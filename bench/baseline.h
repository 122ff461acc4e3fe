#pragma once
// The baseline of every benchmarked operation: a plain loop that makes only
// the registry (and driver) calls needed to produce the operation's answer.
// The class key is opened once per call; each instance key and its
// "DeviceData" key once per device.

#include "kvdevmgr.h"

#include <windows.h>

#include <string>
#include <vector>

/// \brief Registry calls the baseline made, by kind; closes equal opens.
struct BASELINE_COUNTS {
    unsigned cOpen = 0;
    unsigned cQueryValue = 0;
    unsigned cQueryInfo = 0;
    unsigned cEnum = 0;
    unsigned cWrite = 0;
    unsigned Total() const { return 2 * cOpen + cQueryValue + cQueryInfo + cEnum + cWrite; }
};

/// Calls made by the baseline since the last reset (one thread at a time).
BASELINE_COUNTS& BaselineCounts() noexcept;

size_t BaselineEnumerate(bool bPresent, std::vector<SCAN_DEV_INFO_EX>* pDevices);
bool BaselineFindByFriendlyName(const std::wstring& name, SCAN_DEV_INFO_EX* pRecord);
bool BaselineContextIDBySymbolicLink(const std::wstring& devName, std::wstring* pContextID);
/// Reads the stored pair through hSettings (held open, as the manager holds
/// its settings key), finds the device and stores its pair back.
bool BaselineCurrentScanner(HKEY hSettings, SCAN_DEV_INFO_EX* pRecord);
size_t BaselineEnumCompanions(bool bPresent, std::vector<KVMX_DEV_INFO>* pDevices);
bool BaselineDeviceDataString(const char* pszIndex, const char* pszName, std::wstring* pValue);
