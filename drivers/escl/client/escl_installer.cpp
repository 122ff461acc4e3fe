/*
 * Takes a scanner from typed address to one the driver can use. ParseScannerUrl fills in the
 * device name and host:port, AskScanner needs that device name to connect and records the model
 * and the certificate offered, and KeepCertificate stores that certificate under host:port.
 * ProbeScanner later loads it by the same key and accepts the scanner on those terms.
 */
#include "drivers/escl/client/escl_installer.h"

#include <kvdevmgr/status.h>
#include "drivers/escl/kvescl.h"
#include "protocols/escl/certificate_pins.h"
#include "protocols/escl/device_url.h"
#include "protocols/escl/escl_xml.h"
#include "protocols/escl/http_client.h"

namespace kvescl {

bool LooksLikeScannerUrl(const std::wstring& text) noexcept
{
    return _wcsnicmp(text.c_str(), L"http://", 7) == 0 || _wcsnicmp(text.c_str(), L"https://", 8) == 0;
}

HRESULT ParseScannerUrl(const std::wstring& url, SCANNER_INFO* pInfo) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        escl::DEVICE_URL parsed;
        // Parsed before *pInfo is reset, so a refused address leaves the caller's structure as it
        // was.
        KV_RETURN_IF_FAILED(escl::ParseDeviceUrl(url.c_str(), &parsed));
        *pInfo = SCANNER_INFO{};
        pInfo->deviceName = parsed.Text();
        pInfo->hostPort = parsed.HostPort();
        pInfo->bHttps = parsed.bHttps;
        return S_OK;
    });
}

HRESULT AskScanner(SCANNER_INFO* pInfo) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        escl::DEVICE_URL url;
        KV_RETURN_IF_FAILED(escl::ParseDeviceUrl(pInfo->deviceName.c_str(), &url));
        escl::CHttpClient client;
        // No certificate is demanded yet, since this call is how the caller learns which one there
        // is to keep.
        KV_RETURN_IF_FAILED(client.Open(url, escl::TLS_TRUST::Any, std::wstring()));
        escl::RESPONSE response;
        KV_RETURN_IF_FAILED(client.Request(L"GET", url.path + L"/ScannerCapabilities", std::string(), kEsclMaxXmlBytes,
                                           kEsclXmlTimeoutMs, &response));
        // Only a 200 carries capabilities; the body of another answer is not parsed.
        KV_RETURN_HR_IF(response.dwStatus != 200, KVESCL_E_HTTP_STATUS);
        escl::CAPABILITIES caps;
        KV_RETURN_IF_FAILED(escl::ParseCapabilities(response.body, &caps));
        // The XML reader keeps printable ASCII only.
        pInfo->makeAndModel.assign(caps.makeAndModel.begin(), caps.makeAndModel.end());
        pInfo->certificateSha256 = client.OfferedSha256();
        // Over HTTPS a scanner without a recorded certificate cannot be installed, as there would
        // be nothing to keep. The fields set above stay filled in on this failure.
        KV_RETURN_HR_IF(url.bHttps && pInfo->certificateSha256.empty(), KVESCL_E_CERTIFICATE_UNKNOWN);
        return S_OK;
    });
}

HRESULT KeepCertificate(const SCANNER_INFO& info) noexcept
{
    return escl::StorePinnedCertificate(info.hostPort, info.certificateSha256);
}

std::wstring KeptCertificate(const SCANNER_INFO& info) { return escl::LoadPinnedCertificate(info.hostPort); }

HRESULT ProbeScanner(const std::wstring& deviceName, DWORD dwTimeoutMs) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        escl::DEVICE_URL url;
        KV_RETURN_IF_FAILED(escl::ParseDeviceUrl(deviceName.c_str(), &url));
        escl::CHttpClient client;
        // Over plain HTTP there is no certificate to compare, so the text is empty and the store
        // is not asked.
        KV_RETURN_IF_FAILED(client.Open(url, escl::TLS_TRUST::Pinned,
                                        url.bHttps ? escl::LoadPinnedCertificate(url.HostPort()) : std::wstring()));
        escl::RESPONSE response;
        KV_RETURN_IF_FAILED(
            client.Request(L"GET", url.path + L"/ScannerStatus", std::string(), kEsclMaxXmlBytes, dwTimeoutMs, &response));
        // The status code alone decides; the status document in the body is not read.
        if (response.dwStatus == 200) return S_OK;
        if (response.dwStatus == 401 || response.dwStatus == 403) return E_ACCESSDENIED;
        return response.dwStatus == 503 ? KVESCL_E_DEVICE_BUSY : KVESCL_E_HTTP_STATUS;
    });
}

}  // namespace kvescl
