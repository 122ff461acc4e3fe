#include "drivers/wsd/client/wsd_installer.h"

#include <kvdevmgr/status.h>
#include "drivers/wsd/kvwsd.h"
#include "protocols/wsd/scan_service.h"

namespace kvwsd {

bool LooksLikeWsdName(const std::wstring& text) noexcept { return _wcsnicmp(text.c_str(), L"wsd:", 4) == 0; }

HRESULT ParseWsdAddress(const std::wstring& text, bool bPlainUrl, SCANNER_INFO* pInfo) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        wsd::ENDPOINT endpoint;
        KV_RETURN_IF_FAILED(bPlainUrl ? wsd::ParseEndpoint(text, &endpoint) : wsd::ParseDeviceName(text.c_str(), &endpoint));
        *pInfo = SCANNER_INFO{};
        pInfo->deviceName = wsd::DeviceName(endpoint);
        const std::wstring host = endpoint.host.find(L':') != std::wstring::npos ? L"[" + endpoint.host + L"]" : endpoint.host;
        pInfo->hostPort = host + L":" + std::to_wstring(endpoint.wPort);
        return S_OK;
    });
}

HRESULT AskScanner(SCANNER_INFO* pInfo) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        wsd::ENDPOINT endpoint;
        KV_RETURN_IF_FAILED(wsd::ParseDeviceName(pInfo->deviceName.c_str(), &endpoint));
        wsd::CScanClient client;
        KV_RETURN_IF_FAILED(client.Open(endpoint));
        wsd::DEVICE_METADATA metadata;
        KV_RETURN_IF_FAILED(client.GetMetadata(&metadata));
        wsd::SCANNER_CAPS caps;
        KV_RETURN_IF_FAILED(client.GetCapabilities(&caps));
        pInfo->friendlyName = metadata.friendlyName.substr(0, 255);
        pInfo->model = (metadata.modelName.empty() ? caps.name : metadata.modelName).substr(0, 255);
        return S_OK;
    });
}

}  // namespace kvwsd
