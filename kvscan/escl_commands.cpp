// kvscan's commands for eSCL scanners: add URL asks the scanner for its
// capabilities, installs it with the eSCL driver and keeps an HTTPS
// scanner's certificate for the driver.

#include "base/status.h"
#include "drivers/escl/kvescl.h"
#include "drivers/escl/protocol/certificate_pins.h"
#include "drivers/escl/protocol/device_url.h"
#include "drivers/escl/protocol/escl_xml.h"
#include "drivers/escl/protocol/http_client.h"
#include "kvscan/commands.h"
#include "kvscan/status_text.h"
#include "kvscan/text.h"

namespace {

HRESULT ReadCapabilities(const escl::DEVICE_URL& url, escl::CAPABILITIES* pCaps, std::wstring* pSha256)
{
    escl::CHttpClient client;
    KV_RETURN_IF_FAILED(client.Open(url, escl::TLS_TRUST::Any, std::wstring()));
    escl::RESPONSE response;
    KV_RETURN_IF_FAILED(client.Request(L"GET", url.path + L"/ScannerCapabilities", std::string(), kEsclMaxXmlBytes,
                                       kEsclXmlTimeoutMs, &response));
    KV_RETURN_HR_IF(response.dwStatus != 200, KVESCL_E_HTTP_STATUS);
    KV_RETURN_IF_FAILED(escl::ParseCapabilities(response.body, pCaps));
    *pSha256 = client.OfferedSha256();
    return S_OK;
}

}  // namespace

bool IsEsclAdd(const CCommandContext& ctx)
{
    const auto& operands = ctx.Args().Operands();
    return operands.size() == 1 &&
           (_wcsnicmp(operands[0].c_str(), L"http://", 7) == 0 || _wcsnicmp(operands[0].c_str(), L"https://", 8) == 0);
}

int RunAddEscl(CCommandContext& ctx)
{
    escl::DEVICE_URL url;
    if (FAILED(escl::ParseDeviceUrl(ctx.Args().Operands()[0].c_str(), &url)))
        return ctx.UsageError("add takes URL as http://HOST[:PORT]/PATH or https://HOST[:PORT]/PATH (an IPv6 address "
                              "in brackets)");
    std::wstring friendly = ctx.Args().Value(L"--name");
    if (ctx.Args().Has(L"--name") && (friendly.empty() || friendly.size() > 255))
        return ctx.UsageError("--name takes a name of 1 to 255 characters");

    escl::CAPABILITIES caps;
    std::wstring sha256;
    const std::wstring deviceName = url.Text();
    HRESULT hr = ReadCapabilities(url, &caps, &sha256);
    if (FAILED(hr)) return ctx.Fail("asking the scanner at " + Utf8(deviceName) + " for its capabilities", hr);
    if (url.bHttps && sha256.empty())
        return ctx.Fail("reading the certificate of " + Utf8(deviceName), KVESCL_E_CERTIFICATE_UNKNOWN);
    const std::wstring makeAndModel = Wide(caps.makeAndModel);
    if (friendly.empty()) friendly = makeAndModel.empty() ? L"eSCL scanner " + url.HostPort() : makeAndModel;
    const std::wstring model = makeAndModel.substr(0, 15);

    std::wstring index;
    bool bInstalled = false;
    if (const int rc =
            InstallNetworkScanner(ctx, {friendly, deviceName, model, CLSID_KVEsclScanner, L"KVESCL", true}, &index, &bInstalled))
        return rc;
    if (url.bHttps) {
        hr = escl::StorePinnedCertificate(url.HostPort(), sha256);
        if (FAILED(hr)) return ctx.Fail("keeping the certificate of " + Utf8(deviceName), hr);
    }

    if (!ctx.Out().IsJson()) {
        ctx.Out().Line((bInstalled ? "Already installed as index " : "Added \"" + Utf8(friendly) + "\" as index ") +
                       Utf8(index));
        ctx.Out().Line("  device   " + Utf8(deviceName));
        ctx.Out().Line("  model    " + Utf8(model));
        if (url.bHttps) ctx.Out().Line("  certificate SHA-256 " + Utf8(sha256) + " (kept: no other is accepted)");
    }
    CJson result = ctx.Result();
    result.Add("index", CJson::String(Utf8(index)));
    result.Add("friendlyName", CJson::String(Utf8(friendly)));
    result.Add("deviceName", CJson::String(Utf8(deviceName)));
    result.Add("modelNumber", CJson::String(Utf8(model)));
    result.Add("alreadyInstalled", CJson::Bool(bInstalled));
    if (url.bHttps) result.Add("certificateSha256", CJson::String(Utf8(sha256)));
    return ctx.Succeed(result);
}
