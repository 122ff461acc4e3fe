#pragma once
// The driver's device names: a scanner's base URL (kvescl.h).

#include <windows.h>

#include <string>

namespace escl {

/// \brief A parsed base URL.
struct DEVICE_URL {
    bool bHttps = false;
    std::wstring host;  // without brackets; IPv6 as written
    WORD wPort = 0;
    std::wstring path;  // "/eSCL": begins with '/' unless empty, no trailing '/'

    /// The canonical text: scheme, host (IPv6 in brackets), port, path.
    std::wstring Text() const;
    /// The same text in UTF-8 (the name of the device's lock).
    std::string Utf8Text() const;
    /// "HOST:PORT" ("[::1]:443"): the key of the device's settings.
    std::wstring HostPort() const;
    bool SameOrigin(const DEVICE_URL& other) const noexcept;
};

/// Parses a device name; E_INVALIDARG when it is not of the documented form.
HRESULT ParseDeviceUrl(LPCWSTR pszName, DEVICE_URL* pUrl) noexcept;

}  // namespace escl
