// kvscan's commands for eSCL scanners: add URL asks the scanner for its
// capabilities, installs it with the eSCL driver and keeps an HTTPS
// scanner's certificate for the driver; discover finds scanners by DNS-SD.

#include "drivers/escl/client/escl_discovery.h"
#include "drivers/escl/client/escl_installer.h"
#include "drivers/escl/kvescl.h"
#include "kvscan/commands/commands.h"
#include "kvscan/output/status_text.h"
#include "kvscan/output/text.h"

// Adds an eSCL scanner by URL and lists those found on the local network. The operand test here is
// what RunAdd uses to hand a command over to RunAddEscl. From there one scanner record carries
// everything: the URL parser starts it, the scanner's answer completes it, and the certificate
// decision, the installation and the report read from it. The order matters: the certificate is
// judged before the device store is touched and is kept only once the device is installed.
// Discovery is separate and changes nothing in the store.
bool IsEsclAdd(const CCommandContext& ctx)
{
    const auto& operands = ctx.Args().Operands();
    return operands.size() == 1 && kvescl::LooksLikeScannerUrl(operands[0]);
}

namespace {

// "yes" typed at the console in answer to a question on standard error.
// Read a character at a time and echoed here, so that the answer ends at
// either line end a terminal sends (CR, or LF where the terminal maps it).
bool ConsoleSaysYes(const std::string& question)
{
    const HANDLE hIn = ::GetStdHandle(STD_INPUT_HANDLE);
    // The mode found here is put back after the answer, since the console outlives this command
    // and would otherwise stay without line input and echo.
    DWORD dwMode = 0;
    ::GetConsoleMode(hIn, &dwMode);
    ::SetConsoleMode(hIn, (dwMode | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
    COutput::Write(STD_ERROR_HANDLE, question);
    std::wstring line;
    wchar_t ch = 0;
    DWORD cch = 0;
    // Sixteen characters end the answer even without Enter, so stray input cannot grow the string.
    // A failed read or the end of input ends it too, with whatever was typed so far.
    while (line.size() < 16 && ::ReadConsoleW(hIn, &ch, 1, &cch, nullptr) && cch == 1 && ch != L'\r' && ch != L'\n') {
        if (ch == L'\b') {
            // The comma keeps both actions under the one condition: on an empty answer a backspace
            // must not rub out the question itself. The three characters step back, blank the cell
            // and step back again.
            if (!line.empty()) line.pop_back(), COutput::Write(STD_ERROR_HANDLE, "\b \b");
            continue;
        }
        line += ch;
        COutput::Write(STD_ERROR_HANDLE, Utf8(std::wstring(1, ch)));
    }
    ::SetConsoleMode(hIn, dwMode);
    COutput::Write(STD_ERROR_HANDLE, "\r\n");
    // Case does not matter, but the whole answer must match: "Y" and "yes" agree, while "yes "
    // with a space, "yeah" or nothing at all count as no.
    return _wcsicmp(line.c_str(), L"yes") == 0 || _wcsicmp(line.c_str(), L"y") == 0;
}

/// Whether the certificate the scanner offered may be kept: the one a
/// script named with --accept-certificate; the first one of a scanner, shown
/// before it is kept; or, where another is kept, one the person at the
/// console confirmed after seeing both.  0, or the exit code of a refusal.
int TrustOfferedCertificate(CCommandContext& ctx, const kvescl::SCANNER_INFO& scanner, const std::wstring& accepted)
{
    const std::wstring kept = kvescl::KeptCertificate(scanner);
    const std::string offered = FingerprintText(Utf8(scanner.certificateSha256));
    const std::string where = Utf8(scanner.hostPort);
    // Built before any decision because each refusal below hands it over. The fingerprints go in
    // unformatted, and a null tells "none kept" from a kept one.
    CJson details = CJson::Object();
    details.Add("offeredCertificateSha256", CJson::String(Utf8(scanner.certificateSha256)));
    details.Add("keptCertificateSha256", kept.empty() ? CJson::Null() : CJson::String(Utf8(kept)));
    // A fingerprint named on the command line settles the matter alone: a match is accepted even
    // where another certificate is kept, and a mismatch is refused even for a scanner seen for the
    // first time.
    if (!accepted.empty()) {
        if (accepted == scanner.certificateSha256) return KVSCAN_EXIT_SUCCESS;
        return ctx.FailWithDetail("checking the certificate", KVESCL_E_CERTIFICATE_CHANGED,
                                  "the scanner at " + where + " offers the certificate SHA-256 " + offered +
                                      ", not the " + FingerprintText(Utf8(accepted)) +
                                      " --accept-certificate names; nothing was changed",
                                  "--accept-certificate: " + StatusCode(KVESCL_E_CERTIFICATE_CHANGED),
                                  std::move(details));
    }
    if (!ctx.Out().IsJson()) ctx.Out().ErrorLine("The scanner at " + where + " offers the certificate SHA-256 " + offered);
    // First contact or an unchanged certificate needs no question. Past this line a certificate is
    // kept and differs from the offered one.
    if (kept.empty() || kept == scanner.certificateSha256) return KVSCAN_EXIT_SUCCESS;
    const std::string both = "the scanner at " + where + " offers another certificate than the one kept: kept SHA-256 " +
                             FingerprintText(Utf8(kept)) + ", offered " + offered;
    // With JSON output or redirected input nobody can be asked, so control falls to the refusal at
    // the end, whose text gives the fingerprint to pass on a second run.
    if (!ctx.Out().IsJson() && IsConsole(STD_INPUT_HANDLE)) {
        ctx.Out().ErrorLine("The certificate kept for it is SHA-256 " + FingerprintText(Utf8(kept)) +
                            ". Compare the offered one with what the scanner's panel or web page shows.");
        if (ConsoleSaysYes("Keep the offered certificate instead (yes/no)? ")) return KVSCAN_EXIT_SUCCESS;
        return ctx.FailWithDetail("checking the certificate", E_ABORT, both + "; it was not confirmed, nothing was changed",
                                  "confirming the certificate: " + StatusCode(E_ABORT), std::move(details));
    }
    return ctx.FailWithDetail("checking the certificate", KVESCL_E_CERTIFICATE_CHANGED,
                              both + "; nothing was changed: run add at a console to confirm it, or give "
                                     "--accept-certificate " + offered,
                              "checking the certificate: KVESCL_E_CERTIFICATE_CHANGED " +
                                  StatusCode(KVESCL_E_CERTIFICATE_CHANGED),
                              std::move(details));
}

}  // namespace

// Needs exactly one operand, which IsEsclAdd has established before RunAdd calls this. Options are
// checked before the network is used, so a usage error costs no request.
int RunAddEscl(CCommandContext& ctx)
{
    kvescl::SCANNER_INFO scanner;
    if (FAILED(kvescl::ParseScannerUrl(ctx.Args().Operands()[0], &scanner)))
        return ctx.UsageError("add takes URL as http://HOST[:PORT]/PATH or https://HOST[:PORT]/PATH (an IPv6 address "
                              "in brackets)");
    std::wstring friendly = ctx.Args().Value(L"--name");
    // Has tells an omitted name, which gets a default later, from one given as empty, which is
    // refused.
    if (ctx.Args().Has(L"--name") && (friendly.empty() || friendly.size() > 255))
        return ctx.UsageError("--name takes a name of 1 to 255 characters");
    std::wstring accepted;
    if (ctx.Args().Has(L"--accept-certificate") &&
        (!scanner.bHttps || !ParseFingerprint(ctx.Args().Value(L"--accept-certificate"), &accepted)))
        return ctx.UsageError(scanner.bHttps ? "--accept-certificate takes a SHA-256 fingerprint: 64 hexadecimal "
                                               "digits, with or without a colon between each pair"
                                             : "--accept-certificate is for an https:// scanner");

    HRESULT hr = kvescl::AskScanner(&scanner);
    if (FAILED(hr)) {
        CJson details = CJson::Object();
        details.Add("url", CJson::String(Utf8(scanner.deviceName)));
        return ctx.FailWithDetail("AskScanner", hr,
                                  "could not ask the scanner at " + Utf8(scanner.hostPort) + " (" +
                                      Utf8(scanner.deviceName) + ") for its capabilities: " + StatusSentence(hr),
                                  "GET ScannerCapabilities answered " + StatusCode(hr), std::move(details));
    }
    // A nonzero result is the exit code of a refusal already reported. Leaving here, before the
    // installation, is what makes "nothing was changed" true.
    if (scanner.bHttps)
        if (const int rc = TrustOfferedCertificate(ctx, scanner, accepted)) return rc;
    if (friendly.empty())
        friendly = scanner.makeAndModel.empty() ? L"eSCL scanner " + scanner.hostPort : scanner.makeAndModel;
    // At most 15 characters are stored: an 18-character model loses its last three, and an empty
    // one stays empty.
    const std::wstring model = scanner.makeAndModel.substr(0, 15);

    std::wstring index;
    bool bInstalled = false;
    // The final true lets a URL that is already installed count as success: InstallNetworkScanner
    // then returns the existing index and writes no key. Running add again can therefore replace a
    // kept certificate without making a second device.
    const NETWORK_SCANNER installed = {friendly, scanner.deviceName, model, CLSID_KVEsclScanner, L"KVESCL", true};
    if (const int rc = InstallNetworkScanner(ctx, installed, &index, &bInstalled)) return rc;
    if (scanner.bHttps) {
        // Should this fail, the device stays installed; another add finds it and comes back to
        // this step.
        hr = kvescl::KeepCertificate(scanner);
        if (FAILED(hr)) return ctx.Fail("keeping the certificate of the scanner at " + Utf8(scanner.hostPort), hr);
    }

    CJson result = ReportAddedNetworkScanner(ctx, installed, index, bInstalled);
    if (!ctx.Out().IsJson() && scanner.bHttps)
        ctx.Out().Line("  certificate SHA-256 " + FingerprintText(Utf8(scanner.certificateSha256)) +
                       " (kept: no other is accepted)");
    if (scanner.bHttps) result.Add("certificateSha256", CJson::String(Utf8(scanner.certificateSha256)));
    return ctx.Succeed(result);
}

int RunDiscoverEscl(CCommandContext& ctx)
{
    std::vector<kvescl::DISCOVERED_SCANNER> scanners;
    const HRESULT hr = kvescl::DiscoverScanners(kvescl::kDnsSdBrowseMs, &scanners);
    // Tested ahead of the general failure, which would otherwise catch it and lose the advice to
    // add by address.
    if (hr == kvescl::E_DNSSD_NOT_OFFERED)
        return ctx.FailSaying("browsing DNS-SD for eSCL scanners", hr,
                              "this system offers no DNS-SD browsing (dnsapi.dll has no DnsServiceBrowse), so eSCL "
                              "scanners cannot be found here; add one by its address with \"kvscan add URL\" (" +
                                  StatusCode(hr) + ")",
                              CJson::Object());
    if (FAILED(hr)) return ctx.Fail("browsing DNS-SD for eSCL scanners", hr);

    CJson list = CJson::Array();
    std::vector<std::vector<std::string>> rows = {{"NAME", "MODEL", "URL"}};
    for (const kvescl::DISCOVERED_SCANNER& scanner : scanners) {
        rows.push_back({Utf8(scanner.name), Utf8(scanner.model), Utf8(scanner.url)});
        // Reads the row just pushed, so table and JSON share the same converted text; the push
        // must come first.
        CJson json = DiscoveredScannerJson(rows.back(), "url");
        json.Add("https", CJson::Bool(scanner.bHttps));
        list.Push(std::move(json));
    }
    return SucceedWithDiscovered(ctx, rows, std::move(list), "No eSCL scanner answered on the local network.");
}
