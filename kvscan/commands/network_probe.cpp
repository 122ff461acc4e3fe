/*
 * Tests whether network scanners can be reached and reports each result as a fixed code, a
 * sentence and an HRESULT. ProbeNetworkScanners runs Probe on a thread per device name, in
 * batches, and each thread writes only its own slot of the result vector. Probe hands scanner URLs
 * to ProbeEscl and reads other names as SANE names. Both paths parse the name, resolve its host
 * and only then contact the device, returning at the first step that fails, so the code tells how
 * far the probe came.
 */
#include "kvscan/commands/network_probe.h"

#include "drivers/escl/client/escl_installer.h"
#include "drivers/sane_network/client/sane_installer.h"
#include "drivers/escl/kvescl.h"
#include "drivers/sane_network/kvsane.h"
#include "kvscan/commands/commands.h"
#include "kvscan/output/status_text.h"
#include "kvscan/output/text.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <thread>

namespace {

// Bound of each step of one probe: a stopped daemon or a dead host answers within it.
constexpr DWORD kProbeStepMs = 3000;
// Probes run at once, up to this many at a time.
constexpr size_t kMaxProbesAtOnce = 32;

// Gives 0 to 15 for a hex digit of either case and -1 for other characters, which DecodeDevicePart
// relies on to reject a bad triplet.
int HexDigit(char ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

// An eSCL scanner asked as its driver asks it, within the bound of a SANE
// probe's connection and first reply.
NETWORK_PROBE ProbeEscl(const std::wstring& deviceName)
{
    kvescl::SCANNER_INFO info;
    if (FAILED(kvescl::ParseScannerUrl(deviceName, &info)))
        return {"bad-device-name", "the device name " + Utf8(deviceName) + " is not a scanner's URL", E_INVALIDARG};
    const std::string hostPort = Utf8(info.hostPort);
    // Cuts at the last colon because an IPv6 host has colons of its own: "[::1]:443" gives
    // "[::1]", and the next step strips the brackets so that getaddrinfo sees "::1".
    const std::string host = hostPort.substr(0, hostPort.rfind(':'));
    HRESULT hr = ResolveHost(host.size() > 1 && host.front() == '[' ? host.substr(1, host.size() - 2) : host);
    if (FAILED(hr)) return {"no-such-host", "no such host: " + hostPort + " (the name does not resolve)", hr};
    // One call covers the whole exchange here, so it gets two steps' time, 6000 ms.
    hr = kvescl::ProbeScanner(deviceName, 2 * kProbeStepMs);
    if (SUCCEEDED(hr)) return {"reachable", "reachable: the scanner at " + hostPort + " answered", S_OK};
    if (hr == KVESCL_E_UNREACHABLE || hr == KVESCL_E_CONNECTION_LOST)
        return {"unreachable", "no eSCL scanner answers at " + hostPort + " (switched off, or a firewall)", hr};
    // An unknown certificate and a changed one share a code, while hr still tells them apart.
    if (hr == KVESCL_E_CERTIFICATE_CHANGED || hr == KVESCL_E_CERTIFICATE_UNKNOWN)
        return {"certificate-changed",
                "the scanner at " + hostPort + " offers another certificate than the one kept (kvscan add URL)", hr};
    if (hr == E_ACCESSDENIED)
        return {"needs-credentials", "the scanner at " + hostPort + " asks for credentials the driver does not give",
                hr};
    if (hr == KVESCL_E_DEVICE_BUSY) return {"busy", "reachable, but the scanner at " + hostPort + " is busy", hr};
    return {"failed", "the scanner at " + hostPort + ": " + StatusSentence(hr), hr};
}

NETWORK_PROBE Probe(const std::wstring& deviceName)
{
    // URLs must be sorted out first, since whatever gets past this line is parsed as a SANE name.
    if (kvescl::LooksLikeScannerUrl(deviceName)) return ProbeEscl(deviceName);
    const std::string name = Utf8(deviceName);
    std::string host, encoded, device;
    unsigned short port = 0;
    // The device part is still %XX-encoded after parsing; a malformed triplet makes the whole name
    // bad before the network is touched.
    if (!kvsane::ParseDriverDeviceName(name, &host, &port, &encoded) || !DecodeDevicePart(encoded, &device))
        return {"bad-device-name", "the device name " + name + " is not a SANE network name", E_INVALIDARG};
    const std::string hostPort = kvsane::DaemonAddress(host, port);
    HRESULT hr = ResolveHost(host);
    if (FAILED(hr)) return {"no-such-host", "no such host: " + hostPort + " (the name does not resolve)", hr};

    // Tells a failure before the daemon answered from one after it. The same
    // KVSANE_E_ACCESS_DENIED means "host-refused" when this is false and "needs-credentials" when
    // it is true.
    bool bAnswered = false;
    hr = kvsane::OpenDeviceOnce(host, port, device, kProbeStepMs, &bAnswered);
    if (!bAnswered && hr == KVSANE_E_DAEMON_UNREACHABLE)
        return {"unreachable", "no SANE daemon answers at " + hostPort + " (not running, or a firewall)", hr};
    if (!bAnswered && hr == KVSANE_E_ACCESS_DENIED)
        return {"host-refused", "the daemon at " + hostPort + " refuses this machine (its saned.conf)", hr};
    // Takes the remaining failures without an answer, so the checks below can assume that the
    // daemon replied.
    if (!bAnswered) return {"failed", "the daemon at " + hostPort + ": " + StatusSentence(hr), hr};
    if (SUCCEEDED(hr)) return {"reachable", "reachable: the daemon at " + hostPort + " opened the device", S_OK};
    if (hr == KVSANE_E_UNKNOWN_DEVICE || hr == KVSANE_E_SANE(4))
        return {"unknown-device", "the daemon at " + hostPort + " does not know the device", hr};
    if (hr == KVSANE_E_ACCESS_DENIED)
        return {"needs-credentials",
                "the daemon at " + hostPort + " asks for credentials it was not given or refused (kvscan login)", hr};
    if (hr == KVSANE_E_DEVICE_BUSY)
        return {"busy", "reachable, but the device is in use by another client of the daemon at " + hostPort, hr};
    return {"failed", "the daemon at " + hostPort + ": " + StatusSentence(hr), hr};
}

}  // namespace

// Builds the result in a local string, so *pDevice keeps its old value when false is returned.
bool DecodeDevicePart(const std::string& encoded, std::string* pDevice)
{
    std::string device;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            device += encoded[i];
            continue;
        }
        // The bound check keeps a cut-off triplet such as "%4" at the end from being read past the
        // string; lo is looked at only when hi is valid.
        const int hi = i + 2 < encoded.size() ? HexDigit(encoded[i + 1]) : -1;
        const int lo = hi >= 0 ? HexDigit(encoded[i + 2]) : -1;
        if (lo < 0) return false;
        // For "%2F" hi is 2 and lo is 15, giving 47, the character '/'. The index then moves by 2
        // here and by 1 in the loop header.
        device += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    *pDevice = device;
    return true;
}

std::string EncodeDevicePart(const std::string& device)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : device) {
        const unsigned char u = static_cast<unsigned char>(ch);
        // '%' has to be encoded too, or DecodeDevicePart would take it for the start of a triplet:
        // "50%" becomes "50%25". The unsigned copy keeps bytes from 0x80 up positive, so that u >>
        // 4 is a valid index into kHex.
        if (u < 0x20 || u > 0x7E || ch == '%') {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

HRESULT ResolveHost(const std::string& host)
{
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return S_OK;  // the connect says what is wrong
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pFirst = nullptr;
    // Only the return code matters. The address list is freed before WSACleanup, while Winsock is
    // still started.
    const int err = ::getaddrinfo(host.c_str(), nullptr, &hints, &pFirst);
    if (pFirst) ::freeaddrinfo(pFirst);
    ::WSACleanup();
    // Other lookup errors, such as a temporary name server failure, count as S_OK, so that the
    // probe goes on and the connection gives the final result.
    return err == WSAHOST_NOT_FOUND || err == WSANO_DATA || err == EAI_NONAME ? HRESULT_FROM_WIN32(WSAHOST_NOT_FOUND)
                                                                              : S_OK;
}

std::string NetworkAddressOf(const std::wstring& deviceName)
{
    std::string host, encoded;
    unsigned short port = 0;
    // The port is part of the result in both branches; the encoded device part is parsed but not
    // used.
    if (kvsane::ParseDriverDeviceName(Utf8(deviceName), &host, &port, &encoded))
        return kvsane::DaemonAddress(host, port);
    kvescl::SCANNER_INFO info;
    if (kvescl::LooksLikeScannerUrl(deviceName) && SUCCEEDED(kvescl::ParseScannerUrl(deviceName, &info)))
        return Utf8(info.hostPort);
    return {};
}

bool IsProbedNetworkDevice(REFCLSID clsidDriver, const std::wstring& deviceName)
{
    // Class and name must both fit. A name shorter than the 7 characters of the prefix simply
    // compares unequal.
    if (IsEqualCLSID(clsidDriver, CLSID_KVSaneNetworkScanner)) return deviceName.compare(0, 7, L"sane://") == 0;
    return IsEqualCLSID(clsidDriver, CLSID_KVEsclScanner) && kvescl::LooksLikeScannerUrl(deviceName);
}

std::vector<NETWORK_PROBE> ProbeNetworkScanners(const std::vector<std::wstring>& deviceNames)
{
    // Sized before a thread starts and not resized afterwards, so the threads can write their
    // elements without a lock and results keep the order of deviceNames.
    std::vector<NETWORK_PROBE> probes(deviceNames.size(), NETWORK_PROBE{"failed", "not probed", E_FAIL});
    // With 70 names the batches are 0 to 31, 32 to 63 and 64 to 69. A batch starts once the
    // slowest probe of the one before has ended.
    for (size_t iFirst = 0; iFirst < deviceNames.size(); iFirst += kMaxProbesAtOnce) {
        std::vector<std::thread> threads;
        const size_t iEnd = std::min(deviceNames.size(), iFirst + kMaxProbesAtOnce);
        for (size_t i = iFirst; i < iEnd; ++i)
            threads.emplace_back([&, i] {
                // An exception leaving a thread function ends the process, so running out of
                // memory becomes the result of this one device.
                try {
                    probes[i] = Probe(deviceNames[i]);
                } catch (const std::bad_alloc&) {
                    probes[i] = {"failed", "out of memory", E_OUTOFMEMORY};
                }
            });
        // The threads refer to probes and deviceNames, so they must end before this function
        // returns.
        for (std::thread& t : threads) t.join();
    }
    return probes;
}

CJson ProbeJson(const NETWORK_PROBE& probe)
{
    CJson json = CJson::Object();
    json.Add("code", CJson::String(probe.pszCode));
    json.Add("message", CJson::String(probe.text));
    json.Add("status", StatusJson(probe.hr));
    return json;
}
