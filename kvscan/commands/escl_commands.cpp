// kvscan's commands for eSCL scanners: add URL asks the scanner for its
// capabilities, installs it with the eSCL driver and keeps an HTTPS
// scanner's certificate for the driver; discover finds scanners by DNS-SD.

#include "drivers/escl/client/escl_discovery.h"
#include "drivers/escl/client/escl_installer.h"
#include "drivers/escl/kvescl.h"
#include "kvscan/commands/commands.h"
#include "kvscan/output/status_text.h"
#include "kvscan/output/text.h"

bool IsEsclAdd(const CCommandContext& ctx)
{
    const auto& operands = ctx.Args().Operands();
    return operands.size() == 1 && kvescl::LooksLikeScannerUrl(operands[0]);
}

int RunAddEscl(CCommandContext& ctx)
{
    kvescl::SCANNER_INFO scanner;
    if (FAILED(kvescl::ParseScannerUrl(ctx.Args().Operands()[0], &scanner)))
        return ctx.UsageError("add takes URL as http://HOST[:PORT]/PATH or https://HOST[:PORT]/PATH (an IPv6 address "
                              "in brackets)");
    std::wstring friendly = ctx.Args().Value(L"--name");
    if (ctx.Args().Has(L"--name") && (friendly.empty() || friendly.size() > 255))
        return ctx.UsageError("--name takes a name of 1 to 255 characters");

    HRESULT hr = kvescl::AskScanner(&scanner);
    if (FAILED(hr)) return ctx.Fail("asking the scanner at " + Utf8(scanner.deviceName) + " for its capabilities", hr);
    if (friendly.empty())
        friendly = scanner.makeAndModel.empty() ? L"eSCL scanner " + scanner.hostPort : scanner.makeAndModel;
    const std::wstring model = scanner.makeAndModel.substr(0, 15);

    std::wstring index;
    bool bInstalled = false;
    if (const int rc = InstallNetworkScanner(ctx, {friendly, scanner.deviceName, model, CLSID_KVEsclScanner, L"KVESCL", true},
                                             &index, &bInstalled))
        return rc;
    if (scanner.bHttps) {
        hr = kvescl::KeepCertificate(scanner);
        if (FAILED(hr)) return ctx.Fail("keeping the certificate of " + Utf8(scanner.deviceName), hr);
    }

    if (!ctx.Out().IsJson()) {
        ctx.Out().Line((bInstalled ? "Already installed as index " : "Added \"" + Utf8(friendly) + "\" as index ") +
                       Utf8(index));
        ctx.Out().Line("  device   " + Utf8(scanner.deviceName));
        ctx.Out().Line("  model    " + Utf8(model));
        if (scanner.bHttps)
            ctx.Out().Line("  certificate SHA-256 " + Utf8(scanner.certificateSha256) + " (kept: no other is accepted)");
    }
    CJson result = ctx.Result();
    result.Add("index", CJson::String(Utf8(index)));
    result.Add("friendlyName", CJson::String(Utf8(friendly)));
    result.Add("deviceName", CJson::String(Utf8(scanner.deviceName)));
    result.Add("modelNumber", CJson::String(Utf8(model)));
    result.Add("alreadyInstalled", CJson::Bool(bInstalled));
    if (scanner.bHttps) result.Add("certificateSha256", CJson::String(Utf8(scanner.certificateSha256)));
    return ctx.Succeed(result);
}

int RunDiscoverEscl(CCommandContext& ctx)
{
    std::vector<kvescl::DISCOVERED_SCANNER> scanners;
    const HRESULT hr = kvescl::DiscoverScanners(kvescl::kDnsSdBrowseMs, &scanners);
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
        std::vector<std::string> row = {Utf8(scanner.name), Utf8(scanner.model), Utf8(scanner.url)};
        CJson json = CJson::Object();
        json.Add("name", CJson::String(row[0]));
        json.Add("model", CJson::String(row[1]));
        json.Add("url", CJson::String(row[2]));
        json.Add("https", CJson::Bool(scanner.bHttps));
        list.Push(std::move(json));
        rows.push_back(std::move(row));
    }
    if (!ctx.Out().IsJson()) {
        if (scanners.empty()) {
            ctx.Out().Line("No eSCL scanner answered on the local network.");
        } else {
            for (const std::string& line : FormatTable(rows)) ctx.Out().Line(line);
        }
    }
    CJson result = ctx.Result();
    result.Add("scanners", std::move(list));
    return ctx.Succeed(result);
}
