#pragma once
// What the eSCL scanners fixture (escl_scanners.sh) left for the tests,
// beside what the SANE fixture's helpers read from it (ports, PNM pages).

#include "kvdevmgr.h"

#include <string>

namespace kvtest {

/// "http://127.0.0.1:PORT/BASE" of a scanner ("https..." for https, https-other).
std::wstring ScannerUrl(const char* pszScanner, const char* pszBase = "/eSCL");
/// "127.0.0.1:PORT" of a scanner: the key of its kept certificate.
std::wstring ScannerHostPort(const char* pszScanner);
/// A file of the fixture directory, whole; empty when absent.
std::string ReadFixtureFile(const std::string& name);
/// The SHA-256 of a certificate the fixture made (tls/NAME.sha256).
std::wstring CertificateSha256(const char* pszName);
/// The parameters of the ScanSettings sane-airscan sent for a reference
/// page (ref/NAME.req), in the driver's units (kvescl.h).
SCANNER_PARAMETERS AirscanRequest(const char* pszReference);

}  // namespace kvtest
