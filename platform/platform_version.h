#pragma once
// The platform version, from which a manager object chooses its mode.

#include "base/seam.h"

#include <windows.h>

/// \brief Reports the platform family and version.
class IPlatformVersion {
public:
    virtual ~IPlatformVersion() = default;
    /// False when the version cannot be read.
    virtual bool GetVersion(DWORD* pdwPlatformId, DWORD* pdwMajor, DWORD* pdwMinor) = 0;
};

/// \brief The production source: GetVersionEx, as the running program sees it.
class CSystemPlatformVersion : public IPlatformVersion {
public:
    bool GetVersion(DWORD* pdwPlatformId, DWORD* pdwMajor, DWORD* pdwMinor) override;
};

CSeam<IPlatformVersion>& PlatformVersionSeam() noexcept;
inline IPlatformVersion& PlatformVersion() noexcept { return PlatformVersionSeam().Get(); }

/// True when a platform of this family and version has the device class
/// store (store mode); false when drivers must be probed.
bool PlatformHasDeviceStore(DWORD dwPlatformId, DWORD dwMajor, DWORD dwMinor) noexcept;
