#pragma once
// What a program that installs the eSCL driver's scanners needs of the
// driver, as a device installer would: whether a text is a scanner's
// address, what the scanner says about itself, and the certificate the
// driver is to accept from it.  Nothing of HTTP or the XML shows here.

#include <windows.h>

#include <string>

namespace kvescl {

/// \brief A scanner as add installs it.
struct SCANNER_INFO {
    std::wstring deviceName;        // the driver's device name: the base URL, one text per scanner
    std::wstring hostPort;          // "HOST:PORT": the key its certificate is kept under
    bool bHttps = false;
    std::wstring makeAndModel;      // the scanner's MakeAndModel (may be empty)
    std::wstring certificateSha256; // HTTPS: the certificate it offered
};

/// Whether text begins as a scanner address does (http:// or https://).
bool LooksLikeScannerUrl(const std::wstring& text) noexcept;
/// E_INVALIDARG when url is not of the driver's documented form.
HRESULT ParseScannerUrl(const std::wstring& url, SCANNER_INFO* pInfo) noexcept;
/// Asks the scanner at pInfo->deviceName for its capabilities, with the
/// driver's bounds, accepting whatever certificate it offers (recorded).
HRESULT AskScanner(SCANNER_INFO* pInfo) noexcept;
/// Keeps the certificate for the driver: the only one it accepts from then on.
HRESULT KeepCertificate(const SCANNER_INFO& info) noexcept;
/// The fingerprint kept for the scanner (64 lower-case hexadecimal digits);
/// empty when none is kept.
std::wstring KeptCertificate(const SCANNER_INFO& info);

/// Whether the scanner at deviceName (the driver's device name) can be
/// reached as the driver reaches it: one GET of its status, over HTTPS with
/// the certificate kept for it, the whole exchange within dwTimeoutMs.  S_OK
/// when it answered; KVESCL_E_UNREACHABLE, KVESCL_E_CONNECTION_LOST,
/// KVESCL_E_CERTIFICATE_CHANGED or KVESCL_E_CERTIFICATE_UNKNOWN as the
/// driver answers them; E_ACCESSDENIED when it asks for credentials (401,
/// 403); KVESCL_E_DEVICE_BUSY (503); KVESCL_E_HTTP_STATUS for another status.
HRESULT ProbeScanner(const std::wstring& deviceName, DWORD dwTimeoutMs) noexcept;

}  // namespace kvescl
