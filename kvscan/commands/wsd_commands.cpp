// kvscan's commands for WSD scanners: add asks the device for its metadata
// and installs it with the WSD driver; discover --wsd finds devices by
// WS-Discovery where the system offers it.

#include "drivers/wsd/client/wsd_discovery.h"
#include "drivers/wsd/client/wsd_installer.h"
#include "drivers/wsd/kvwsd.h"
#include "kvscan/commands/commands.h"
#include "kvscan/output/status_text.h"
#include "kvscan/output/text.h"

bool IsWsdAdd(const CCommandContext& ctx)
{
    const auto& operands = ctx.Args().Operands();
    return operands.size() == 1 && (ctx.Args().Has(L"--wsd") || kvwsd::LooksLikeWsdName(operands[0]));
}

int RunAddWsd(CCommandContext& ctx)
{
    kvwsd::SCANNER_INFO scanner;
    const std::wstring& address = ctx.Args().Operands()[0];
    const bool bPlain = !kvwsd::LooksLikeWsdName(address);
    if (FAILED(kvwsd::ParseWsdAddress(address, bPlain, &scanner)))
        return ctx.UsageError("add --wsd takes URL as http://HOST[:PORT]/PATH, the device's metadata address (or "
                              "wsd:http://HOST[:PORT]/PATH without --wsd)");
    std::wstring friendly = ctx.Args().Value(L"--name");
    if (ctx.Args().Has(L"--name") && (friendly.empty() || friendly.size() > 255))
        return ctx.UsageError("--name takes a name of 1 to 255 characters");

    const HRESULT hr = kvwsd::AskScanner(&scanner);
    if (FAILED(hr)) return ctx.Fail("asking the WSD device at " + Utf8(scanner.deviceName) + " for its metadata", hr);
    if (friendly.empty())
        friendly = !scanner.friendlyName.empty() ? scanner.friendlyName
                   : !scanner.model.empty()      ? scanner.model
                                                 : L"WSD scanner " + scanner.hostPort;
    const std::wstring model = scanner.model.substr(0, 15);

    std::wstring index;
    bool bInstalled = false;
    if (const int rc = InstallNetworkScanner(ctx, {friendly, scanner.deviceName, model, CLSID_KVWsdScanner, L"KVWSD", true},
                                             &index, &bInstalled))
        return rc;
    if (!ctx.Out().IsJson()) {
        ctx.Out().Line((bInstalled ? "Already installed as index " : "Added \"" + Utf8(friendly) + "\" as index ") +
                       Utf8(index));
        ctx.Out().Line("  device   " + Utf8(scanner.deviceName));
        ctx.Out().Line("  model    " + Utf8(model));
    }
    CJson result = ctx.Result();
    result.Add("index", CJson::String(Utf8(index)));
    result.Add("friendlyName", CJson::String(Utf8(friendly)));
    result.Add("deviceName", CJson::String(Utf8(scanner.deviceName)));
    result.Add("modelNumber", CJson::String(Utf8(model)));
    result.Add("alreadyInstalled", CJson::Bool(bInstalled));
    return ctx.Succeed(result);
}

int RunDiscoverWsd(CCommandContext& ctx)
{
    std::vector<kvwsd::DISCOVERED_SCANNER> scanners;
    const HRESULT hr = kvwsd::DiscoverScanners(kvwsd::kWsdProbeMs, &scanners);
    if (hr == kvwsd::E_WSD_DISCOVERY_NOT_OFFERED)
        return ctx.FailSaying("probing the local network for WSD scanners", hr,
                              "this system offers no WS-Discovery client (wsdapi.dll has no working "
                              "WSDCreateDiscoveryProvider, as under Wine), so WSD scanners cannot be found here; add "
                              "one by its address with \"kvscan add --wsd URL\" (" +
                                  StatusCode(hr) + ")",
                              CJson::Object());
    if (FAILED(hr)) return ctx.Fail("probing the local network for WSD scanners", hr);

    CJson list = CJson::Array();
    std::vector<std::vector<std::string>> rows = {{"NAME", "MODEL", "DEVICE NAME"}};
    for (const kvwsd::DISCOVERED_SCANNER& scanner : scanners) {
        std::vector<std::string> row = {Utf8(scanner.name), Utf8(scanner.model), Utf8(scanner.deviceName)};
        CJson json = CJson::Object();
        json.Add("name", CJson::String(row[0]));
        json.Add("model", CJson::String(row[1]));
        json.Add("deviceName", CJson::String(row[2]));
        list.Push(std::move(json));
        rows.push_back(std::move(row));
    }
    if (!ctx.Out().IsJson()) {
        if (scanners.empty()) {
            ctx.Out().Line("No WSD scanner answered on the local network.");
        } else {
            for (const std::string& line : FormatTable(rows)) ctx.Out().Line(line);
        }
    }
    CJson result = ctx.Result();
    result.Add("scanners", std::move(list));
    return ctx.Succeed(result);
}
