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
    const NETWORK_SCANNER installed = {friendly, scanner.deviceName, model, CLSID_KVWsdScanner, L"KVWSD", true};
    if (const int rc = InstallNetworkScanner(ctx, installed, &index, &bInstalled)) return rc;
    return ctx.Succeed(ReportAddedNetworkScanner(ctx, installed, index, bInstalled));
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
        rows.push_back({Utf8(scanner.name), Utf8(scanner.model), Utf8(scanner.deviceName)});
        list.Push(DiscoveredScannerJson(rows.back(), "deviceName"));
    }
    return SucceedWithDiscovered(ctx, rows, std::move(list), "No WSD scanner answered on the local network.");
}
