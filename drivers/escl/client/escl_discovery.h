#pragma once
// Finding eSCL scanners on the local network by DNS-SD (_uscan._tcp and
// _uscans._tcp in .local), through the platform's browsing: what kvscan's
// discover needs, behind one header that shows nothing of the platform's API.
// The platform is a seam: tests hand in the records a network would give.

#include <kvdevmgr/seam.h>

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace kvescl {

/// The platform has no DNS-SD browsing (dnsapi.dll without DnsServiceBrowse,
/// or a browse that answers it is not implemented): HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED).
inline constexpr HRESULT E_DNSSD_NOT_OFFERED = static_cast<HRESULT>(0x80070032);
/// How long discover browses each service type.
inline constexpr DWORD kDnsSdBrowseMs = 3000;
/// How long one instance may take to be resolved.
inline constexpr DWORD kDnsSdResolveMs = 2000;
/// The most instances taken from one browse.
inline constexpr size_t kDnsSdMaxInstances = 256;

/// \brief One service instance as DNS-SD resolves it.
struct DNSSD_INSTANCE {
    std::wstring instanceName;  // "Office scanner._uscan._tcp.local"
    std::wstring hostName;      // the SRV record's target, "printer.local"
    std::wstring ip4;           // "192.0.2.7"; empty: none resolved
    std::wstring ip6;           // "fd00:0:0:0:0:0:0:7"; empty: none resolved
    WORD wPort = 0;             // the SRV record's port
    std::vector<std::pair<std::wstring, std::wstring>> txt;  // the TXT record's keys and values
};

/// \brief The platform's DNS-SD: one service type browsed for a while, each
/// instance found resolved.
class IDnsSdBrowser {
public:
    virtual ~IDnsSdBrowser() = default;
    /// S_OK with the instances found within dwBrowseMs (none is no failure);
    /// E_DNSSD_NOT_OFFERED when the platform cannot browse.
    virtual HRESULT Browse(LPCWSTR pszServiceType, DWORD dwBrowseMs, std::vector<DNSSD_INSTANCE>* pInstances) noexcept = 0;
};

/// Windows' dnsapi (DnsServiceBrowse, DnsServiceResolve), looked up when called.
CSeam<IDnsSdBrowser>& DnsSdBrowser() noexcept;

/// \brief One scanner found.
struct DISCOVERED_SCANNER {
    std::wstring name;   // the instance's own label ("Office scanner")
    std::wstring model;  // the TXT record's "ty" (may be empty)
    std::wstring url;    // the scanner's base address as kvscan add URL takes it
    bool bHttps = false; // found as _uscans
};

/// Browses _uscan._tcp.local and _uscans._tcp.local for dwBrowseMs each.
/// The URL is http(s)://ADDRESS:PORT/RS: the IPv4 address, else a routable
/// IPv6 address in brackets, else the host name; the SRV port; the TXT
/// record's "rs" without its slashes ("eSCL" when it has none).  An instance
/// whose address would not be a device name the driver takes is left out,
/// and so is a URL already listed.  E_DNSSD_NOT_OFFERED when the platform
/// cannot browse.
HRESULT DiscoverScanners(DWORD dwBrowseMs, std::vector<DISCOVERED_SCANNER>* pScanners) noexcept;

}  // namespace kvescl
