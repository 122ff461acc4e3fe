#pragma once
// Finding WSD scanners on the local network by WS-Discovery (a Probe for
// the scan device type), through the system's WSD API: what kvscan's
// discover needs, behind one header that shows nothing of the API.  The
// system is a seam: tests hand in the addresses a network would give.

#include <kvdevmgr/seam.h>

#include <windows.h>

#include <string>
#include <vector>

namespace kvwsd {

/// The system has no WS-Discovery client (wsdapi.dll without
/// WSDCreateDiscoveryProvider, or one that answers it is not implemented):
/// HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED).
inline constexpr HRESULT E_WSD_DISCOVERY_NOT_OFFERED = static_cast<HRESULT>(0x80070032);
/// How long discover waits for devices to answer.
inline constexpr DWORD kWsdProbeMs = 4000;
/// The most devices taken from one probe.
inline constexpr size_t kWsdMaxDevices = 256;

/// \brief The system's WS-Discovery: one probe for scan devices.
class IWsdProber {
public:
    virtual ~IWsdProber() = default;
    /// S_OK with each answering device's XAddrs (its transport addresses,
    /// as the device sent them) within dwProbeMs; none is no failure.
    virtual HRESULT Probe(DWORD dwProbeMs, std::vector<std::vector<std::wstring>>* pDevices) noexcept = 0;
};

/// The system's WSD API (WSDCreateDiscoveryProvider), looked up when called.
CSeam<IWsdProber>& WsdProber() noexcept;

/// \brief One scanner found.
struct DISCOVERED_SCANNER {
    std::wstring name;        // the metadata's FriendlyName
    std::wstring model;       // the metadata's ModelName
    std::wstring deviceName;  // the driver's device name, as kvscan add takes it
};

/// Probes for dwProbeMs, then asks each device's first http:// address
/// (IPv4 first) for its metadata: a device whose address the driver does
/// not take, that does not answer, or that names no scan service is left
/// out, and so is one listed already.  E_WSD_DISCOVERY_NOT_OFFERED when the
/// system cannot probe.
HRESULT DiscoverScanners(DWORD dwProbeMs, std::vector<DISCOVERED_SCANNER>* pScanners) noexcept;

}  // namespace kvwsd
