#include "drivers/sane_network/client/sane_installer.h"

#include <kvdevmgr/status.h>
#include "drivers/sane_network/credential_store.h"
#include "drivers/sane_network/kvsane.h"
#include "protocols/sane/device_name.h"
#include "protocols/sane/sane_client.h"

#include <cctype>

namespace kvsane {

namespace {

/// \brief The credentials login tries, answered to every resource.
class CTrialCredentials final : public sane::ICredentials {
public:
    CTrialCredentials(std::string user, std::string password) : m_user(std::move(user)), m_password(std::move(password)) {}
    ~CTrialCredentials() override { ::SecureZeroMemory(m_password.data(), m_password.size()); }
    HRESULT Find(const std::string&, std::string* pUser, std::string* pPassword) override
    {
        *pUser = m_user;
        *pPassword = m_password;
        return S_OK;
    }

private:
    std::string m_user;
    std::string m_password;
};

// How long INIT's reply may keep silent before the address is asked whether
// an HTTP server holds it, and how long that answer is waited for: a user
// who gave a scanner's web port hears so at once rather than after the
// reply's whole bound.
constexpr DWORD kHttpProbeQuietMs = 2000;
constexpr DWORD kHttpProbeMs = 2500;

}  // namespace

std::string ToLatin1(const std::wstring& text) { return sane::ToLatin1(text); }

std::wstring FromLatin1(const std::string& text) { return sane::FromLatin1(text); }

bool ParseDaemonAddress(const std::wstring& text, std::string* pHost, unsigned short* pPort)
{
    const std::string latin1 = sane::ToLatin1(text);
    // Text that does not survive the trip to Latin-1 and back is refused before parsing, so a host
    // name cannot silently turn into a different one.
    return sane::FromLatin1(latin1) == text && sane::ParseHostPort(latin1, pHost, pPort);
}

// ListDaemonDevices and OpenDeviceOnce look up credentials under this same form, so a login should
// be stored under it to be found again.
std::string DaemonAddress(const std::string& host, unsigned short port) { return sane::FormatHostPort(host, port); }

std::string DriverDeviceName(const std::string& host, unsigned short port, const std::string& device)
{
    // The device part is taken as it is stored; only the host is made one spelling.
    std::string lowered = host;
    for (char& ch : lowered) ch = static_cast<char>(::tolower(static_cast<unsigned char>(ch)));
    return "sane://" + sane::FormatHostPort(lowered, port) + "/" + device;
}

HRESULT ListDaemonDevices(const std::string& host, unsigned short port, std::vector<DAEMON_DEVICE>* pDevices)
{
    // The same protocol layer, timeouts and credentials the driver uses.
    const auto pConnector = sane::CreateWinsockConnector({kSaneConnectTimeoutMs, kSaneReplyTimeoutMs});
    const std::string hostPort = sane::FormatHostPort(host, port);
    sane::CStoredCredentials credentials(hostPort);
    sane::CClient client(pConnector.get(), &credentials);
    client.ProbeForHttp(kHttpProbeQuietMs, kHttpProbeMs);
    std::vector<sane::DEVICE> devices;
    HRESULT hr = client.Connect(host, port, sane::DaemonUser(hostPort));
    if (SUCCEEDED(hr)) hr = client.GetDevices(&devices);
    if (FAILED(hr)) return hr;
    pDevices->clear();
    for (const sane::DEVICE& d : devices) pDevices->push_back({d.name, d.vendor, d.model, d.type});
    return S_OK;
}

bool ParseDriverDeviceName(const std::string& name, std::string* pHost, unsigned short* pPort, std::string* pDevice)
{
    sane::DEVICE_NAME parsed;
    if (!sane::ParseDeviceName(name, &parsed)) return false;
    *pHost = parsed.host;
    *pPort = parsed.port;
    // The parser decodes the triplets: the caller gets the part as stored.
    *pDevice = sane::EncodeDevice(parsed.device);
    return true;
}

// Uses dwTimeoutMs for both connecting and replies. A failure with *pbAnswered false comes from
// connecting; with true, the connection stood and opening the device failed.
HRESULT OpenDeviceOnce(const std::string& host, unsigned short port, const std::string& device, DWORD dwTimeoutMs,
                       bool* pbAnswered)
{
    *pbAnswered = false;
    const auto pConnector = sane::CreateWinsockConnector({dwTimeoutMs, dwTimeoutMs});
    const std::string hostPort = sane::FormatHostPort(host, port);
    sane::CStoredCredentials credentials(hostPort);
    sane::CClient client(pConnector.get(), &credentials);
    KV_RETURN_IF_FAILED(client.Connect(host, port, sane::DaemonUser(hostPort)));
    *pbAnswered = true;
    KV_RETURN_IF_FAILED(client.Open(device));
    client.Close();
    return S_OK;
}

HRESULT TryDaemonCredentials(const std::string& host, unsigned short port, const std::string& user,
                             const std::string& password)
{
    const auto pConnector = sane::CreateWinsockConnector({kSaneConnectTimeoutMs, kSaneReplyTimeoutMs});
    CTrialCredentials credentials(user, password);
    sane::CClient client(pConnector.get(), &credentials);
    client.ProbeForHttp(kHttpProbeQuietMs, kHttpProbeMs);
    KV_RETURN_IF_FAILED(client.Connect(host, port, user));
    std::vector<sane::DEVICE> devices;
    KV_RETURN_IF_FAILED(client.GetDevices(&devices));
    constexpr size_t kMaxTried = 16;
    for (size_t i = 0; i < devices.size() && i < kMaxTried; ++i) {
        const HRESULT hr = client.Open(devices[i].name);
        if (hr == KVSANE_E_ACCESS_DENIED) return hr;
        if (SUCCEEDED(hr)) {
            client.Close();
        } else if (FAILED(client.Connect(host, port, user))) {
            // A busy or failing device says nothing about the credentials;
            // a connection it broke is made again for the next one.
            break;
        }
    }
    return S_OK;
}

bool HasDaemonCredentials(const std::string& daemonAddress)
{
    std::string user;
    return sane::LoadCredentials(daemonAddress, &user, nullptr);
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
