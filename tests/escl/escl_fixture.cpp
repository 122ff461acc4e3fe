/*
 * Turns the fixture's files and ports into what the tests hand to the driver: URLs, certificate
 * keys, fingerprints and scan parameters. Files are read afresh through ReadFixtureFile on each
 * call, so a test can read a growing log before and after a step and compare. An absent file reads
 * as empty text, which AirscanRequest reports as a test failure.
 */
#include "escl/escl_fixture.h"

#include "drivers/escl/kvescl.h"
#include "sane_network/sane_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace kvtest {

namespace {

// Thousandths of an inch of 300ths, as a client would ask for them: the
// driver's rounding gives back the 300ths exactly.
DWORD Thou(DWORD dw300) { return (dw300 * 10 + 1) / 3; }

}  // namespace

std::wstring ScannerUrl(const char* pszScanner, const char* pszBase)
{
    const bool bHttps = std::strncmp(pszScanner, "https", 5) == 0;
    const std::string text = std::string(bHttps ? "https" : "http") + "://127.0.0.1:" +
                             std::to_string(DaemonPort(pszScanner)) + pszBase;
    return std::wstring(text.begin(), text.end());
}

std::wstring ScannerHostPort(const char* pszScanner)
{
    const std::string text = "127.0.0.1:" + std::to_string(DaemonPort(pszScanner));
    return std::wstring(text.begin(), text.end());
}

std::string ReadFixtureFile(const std::string& name)
{
    std::ifstream in(FixtureDir() + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::wstring CertificateSha256(const char* pszName)
{
    // Keeps the 64 hex digits and drops whatever follows them in the file.
    const std::string text = ReadFixtureFile(std::string("tls/") + pszName + ".sha256").substr(0, 64);
    return std::wstring(text.begin(), text.end());
}

SCANNER_PARAMETERS AirscanRequest(const char* pszReference)
{
    // "BASE SOURCE MODE RES X Y W H FORMAT", sizes in 300ths of an inch.
    std::istringstream line(ReadFixtureFile(std::string("ref/") + pszReference + ".req"));
    std::string base, source, mode;
    DWORD dwRes = 0, dwX = 0, dwY = 0, dwW = 0, dwH = 0;
    line >> base >> source >> mode >> dwRes >> dwX >> dwY >> dwW >> dwH;
    // A missing or unreadable field leaves the stream failed, so one check covers them all.
    EXPECT_TRUE(line) << "no request logged for " << pszReference;
    SCANNER_PARAMETERS p{};
    p.dwScanMode = mode == "Grayscale8" ? KVESCL_MODE_GREY : KVESCL_MODE_COLOR;
    p.wXResolution = p.wYResolution = static_cast<WORD>(dwRes);
    p.wScanMethod = source == "FeederDuplex" ? KVESCL_SOURCE_FEEDER_DUPLEX
                    : source == "Feeder"     ? KVESCL_SOURCE_FEEDER
                                             : KVESCL_SOURCE_PLATEN;
    // Thou rounds to the nearest thousandth: 2550 gives 25501 / 3 = 8500, and 2 gives 21 / 3 = 7
    // for 6.67.
    p.dwLeft = Thou(dwX);
    p.dwTop = Thou(dwY);
    p.dwWidth = Thou(dwW);
    p.dwLength = Thou(dwH);
    return p;
}

}  // namespace kvtest
