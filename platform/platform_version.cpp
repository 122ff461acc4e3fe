/*
 * Reads the platform version through a source held in a seam, and judges from the family and
 * version numbers whether the device class store exists.
 */
#include "platform/platform_version.h"

bool CSystemPlatformVersion::GetVersion(DWORD* pdwPlatformId, DWORD* pdwMajor, DWORD* pdwMinor)
{
    OSVERSIONINFOA info{};
    // GetVersionExA fails unless the structure's size is set first.
    info.dwOSVersionInfoSize = sizeof(info);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!::GetVersionExA(&info)) return false;
#pragma GCC diagnostic pop
    *pdwPlatformId = info.dwPlatformId;
    *pdwMajor = info.dwMajorVersion;
    *pdwMinor = info.dwMinorVersion;
    return true;
}

CSeam<IPlatformVersion>& PlatformVersionSeam() noexcept
{
    static CSystemPlatformVersion s_system;
    static CSeam<IPlatformVersion> s_seam(s_system);
    return s_seam;
}

bool PlatformHasDeviceStore(DWORD dwPlatformId, DWORD dwMajor, DWORD dwMinor) noexcept
{
    // In this family 4.10 passes and 4.0 does not. In the others the major number decides alone:
    // 5.0 passes, 4.10 fails.
    if (dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) return dwMinor >= 10 && dwMajor >= 4;
    return dwMajor >= 5;
}
