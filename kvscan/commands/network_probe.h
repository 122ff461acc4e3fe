#pragma once
// Whether the network scanners of the store can scan now: each one's daemon
// asked, all at once, each within a few seconds.

#include "kvscan/output/json.h"

#include <windows.h>

#include <string>
#include <vector>

/// \brief What one network scanner (its SANE daemon, or the eSCL scanner
/// itself) answered.
struct NETWORK_PROBE {
    const char* pszCode;  // "reachable", "unreachable", "no-such-host", "host-refused", "unknown-device",
                          // "needs-credentials", "certificate-changed", "busy", "bad-device-name", "failed"
    std::string text;     // a sentence naming the daemon
    HRESULT hr;           // the status behind it (S_OK when reachable)
};

/// Probes every device name (a "sane://" name or a scanner URL as the store
/// holds it) at once: connects to a daemon, opens the device and closes it
/// again; asks an eSCL scanner for its status.
std::vector<NETWORK_PROBE> ProbeNetworkScanners(const std::vector<std::wstring>& deviceNames);

/// Whether a record's device is one a network driver serves (the SANE
/// driver's class and a "sane://" name, or the eSCL driver's and a scanner
/// URL): the ones worth probing.
bool IsProbedNetworkDevice(REFCLSID clsidDriver, const std::wstring& deviceName);

/// "HOST:PORT" of a network scanner's device name (a SANE daemon's, an
/// eSCL scanner's); empty for any other name.
std::string NetworkAddressOf(const std::wstring& deviceName);

/// {"code", "message", "status"} of a probe.
CJson ProbeJson(const NETWORK_PROBE& probe);

/// The device part of a stored name with its %XX triplets decoded; false
/// when a '%' starts no triplet.
bool DecodeDevicePart(const std::string& encoded, std::string* pDevice);
/// The stored form of a device part: bytes outside 0x20..0x7E, and '%', as %XX.
std::string EncodeDevicePart(const std::string& device);

/// S_OK when host is an address or a name that resolves;
/// HRESULT_FROM_WIN32(WSAHOST_NOT_FOUND) when the name does not.
HRESULT ResolveHost(const std::string& host);
