#pragma once
// What a program that installs the WSD driver's scanners needs of the
// driver, as a device installer would: whether a text names a WSD device,
// and what the device's metadata says about it.  Nothing of SOAP shows here.

#include <windows.h>

#include <string>

namespace kvwsd {

/// \brief A device as add installs it.
struct SCANNER_INFO {
    std::wstring deviceName;    // the driver's device name: wsd:http://HOST:PORT/PATH
    std::wstring hostPort;      // "HOST:PORT"
    std::wstring friendlyName;  // the metadata's FriendlyName (may be empty)
    std::wstring model;         // the metadata's ModelName, else the scanner's name (may be empty)
};

/// Whether text is a WSD device name ("wsd:http://...").
bool LooksLikeWsdName(const std::wstring& text) noexcept;
/// A device name, or (bPlainUrl) the metadata endpoint's http:// URL alone;
/// E_INVALIDARG when it is neither of the driver's documented form.
HRESULT ParseWsdAddress(const std::wstring& text, bool bPlainUrl, SCANNER_INFO* pInfo) noexcept;
/// Asks the device at pInfo->deviceName for its metadata and its scan
/// service's configuration, with the driver's bounds; fills the names.
HRESULT AskScanner(SCANNER_INFO* pInfo) noexcept;

}  // namespace kvwsd
