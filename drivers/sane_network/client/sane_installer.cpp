#include "drivers/sane_network/client/sane_installer.h"

#include "drivers/sane_network/credential_store.h"
#include "drivers/sane_network/kvsane.h"
#include "drivers/sane_network/protocol/device_name.h"
#include "drivers/sane_network/protocol/sane_client.h"

namespace kvsane {

std::string ToLatin1(const std::wstring& text) { return sane::ToLatin1(text); }

std::wstring FromLatin1(const std::string& text) { return sane::FromLatin1(text); }

bool ParseDaemonAddress(const std::wstring& text, std::string* pHost, unsigned short* pPort)
{
    const std::string latin1 = sane::ToLatin1(text);
    return sane::FromLatin1(latin1) == text && sane::ParseHostPort(latin1, pHost, pPort);
}

std::string DaemonAddress(const std::string& host, unsigned short port) { return sane::FormatHostPort(host, port); }

std::string DriverDeviceName(const std::string& host, unsigned short port, const std::string& device)
{
    return sane::FormatDeviceName({host, port, device});
}

HRESULT ListDaemonDevices(const std::string& host, unsigned short port, std::vector<DAEMON_DEVICE>* pDevices)
{
    // The same protocol layer, timeouts and credentials the driver uses.
    const auto pConnector = sane::CreateWinsockConnector({kSaneConnectTimeoutMs, kSaneReplyTimeoutMs});
    const std::string hostPort = sane::FormatHostPort(host, port);
    sane::CStoredCredentials credentials(hostPort);
    sane::CClient client(pConnector.get(), &credentials);
    std::vector<sane::DEVICE> devices;
    HRESULT hr = client.Connect(host, port, sane::DaemonUser(hostPort));
    if (SUCCEEDED(hr)) hr = client.GetDevices(&devices);
    if (FAILED(hr)) return hr;
    pDevices->clear();
    for (const sane::DEVICE& d : devices) pDevices->push_back({d.name, d.vendor, d.model, d.type});
    return S_OK;
}

HRESULT StoreDaemonCredentials(const std::string& daemonAddress, const std::wstring& user,
                               const std::wstring& password) noexcept
{
    return sane::StoreCredentials(daemonAddress, user, password);
}

HRESULT ForgetDaemonCredentials(const std::string& daemonAddress) noexcept
{
    return sane::DeleteCredentials(daemonAddress);
}

}  // namespace kvsane
