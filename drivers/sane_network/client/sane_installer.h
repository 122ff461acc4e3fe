#pragma once
// What a program that installs and looks after the SANE network driver's
// devices needs of the driver, as a device installer would: a daemon's
// address as users write it, the devices a daemon offers, the device names
// the driver opens, and the per-user credentials the driver answers a daemon
// with.  Nothing of the protocol or its transport shows here.

#include <windows.h>

#include <string>
#include <vector>

namespace kvsane {

/// \brief A device a daemon offers, in the daemon's own (Latin-1) text.
struct DAEMON_DEVICE {
    std::string name;  // SANE's device name on that daemon
    std::string vendor;
    std::string model;
    std::string type;
};

/// Latin-1 text, the daemon's character set, from and to UTF-16.  ToLatin1
/// gives "?" for what Latin-1 cannot hold, so a round trip that changes the
/// text shows a name the daemon could not be sent.
std::string ToLatin1(const std::wstring& text);
std::wstring FromLatin1(const std::string& text);

/// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT" as a user gives it; false
/// when malformed or not Latin-1.
bool ParseDaemonAddress(const std::wstring& text, std::string* pHost, unsigned short* pPort);
/// "HOST:PORT", with brackets around an IPv6 address: the name a daemon's
/// credentials are kept under.
std::string DaemonAddress(const std::string& host, unsigned short port);
/// The name the driver opens a device by, "sane://HOST:PORT/DEVICE", one text
/// for every spelling of the same device.
std::string DriverDeviceName(const std::string& host, unsigned short port, const std::string& device);

/// A name the driver opens, taken apart: false when it is not one.  The
/// device part is as stored (with its %XX triplets, kvsane.h).
bool ParseDriverDeviceName(const std::string& name, std::string* pHost, unsigned short* pPort, std::string* pDevice);

/// The devices of the daemon at host:port, asked with the driver's timeouts
/// and, when the daemon asks, the credentials kept for it.
HRESULT ListDaemonDevices(const std::string& host, unsigned short port, std::vector<DAEMON_DEVICE>* pDevices);

/// Opens device (the daemon's own name) on the daemon at host:port and
/// closes it again, with the credentials kept for the daemon, each step
/// within dwTimeoutMs: S_OK when it opened.  *pbAnswered says whether the
/// daemon took the connection and answered INIT, so that a failure can be
/// told from one of the device.
HRESULT OpenDeviceOnce(const std::string& host, unsigned short port, const std::string& device, DWORD dwTimeoutMs,
                       bool* pbAnswered);

/// Tries user and password (Latin-1 as the daemon receives them) on the
/// daemon at host:port: INIT, then OPEN of each of its devices, where a
/// protected one asks for them.  S_OK when accepted, KVSANE_E_ACCESS_DENIED
/// when refused, another failure when the daemon could not be asked.
HRESULT TryDaemonCredentials(const std::string& host, unsigned short port, const std::string& user,
                             const std::string& password);

/// Whether credentials are kept for the daemon at DaemonAddress(...).
bool HasDaemonCredentials(const std::string& daemonAddress);

/// Keeps the user name and password the driver gives the daemon at
/// DaemonAddress(...) for this Windows user (sealed), or forgets them.
HRESULT StoreDaemonCredentials(const std::string& daemonAddress, const std::wstring& user,
                               const std::wstring& password) noexcept;
HRESULT ForgetDaemonCredentials(const std::string& daemonAddress) noexcept;

}  // namespace kvsane
