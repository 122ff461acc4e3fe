/*
 * Holds the server side of a SANE device-listing conversation on an accepted socket.
 * DeviceListPeer packs the devices into a callable that CScriptDaemon runs on its control thread,
 * once per accepted connection. The callable sets a receive timeout and enters ListDevices, which
 * reads a request word, consumes that request's arguments and sends one reply built in CBytes. A
 * failed read or send, or an unknown request, returns early, and the daemon then closes the
 * socket.
 */
#include "sane_network/script_daemon.h"

namespace kvtest {

namespace {

constexpr DWORD kReceiveTimeoutMs = 5000;
constexpr uint32_t kMaxString = 65536;

bool ReceiveAll(SOCKET s, void* pv, size_t cb)
{
    char* p = static_cast<char*>(pv);
    while (cb > 0) {
        const int n = ::recv(s, p, static_cast<int>(cb), 0);
        if (n <= 0) return false;
        p += n;
        cb -= static_cast<size_t>(n);
    }
    return true;
}

bool ReceiveWord(SOCKET s, uint32_t* pdw)
{
    BYTE ab[4];
    if (!ReceiveAll(s, ab, sizeof(ab))) return false;
    *pdw = (uint32_t{ab[0]} << 24) | (uint32_t{ab[1]} << 16) | (uint32_t{ab[2]} << 8) | ab[3];
    return true;
}

bool ReceiveString(SOCKET s, std::string* pText)
{
    uint32_t cb = 0;
    // The length comes from the client, so it is bounded before it sizes the allocation; 65536
    // itself still passes.
    if (!ReceiveWord(s, &cb) || cb > kMaxString) return false;
    std::string text(cb, '\0');
    if (cb > 0 && !ReceiveAll(s, text.data(), cb)) return false;
    if (!text.empty() && text.back() == '\0') text.pop_back();
    *pText = text;
    return true;
}

void ListDevices(CScriptDaemon& daemon, SOCKET s, const std::vector<LISTED_DEVICE>& devices)
{
    // Stopping is looked at between requests, so End may have to wait for a receive to time out
    // first.
    for (int cRequests = 0; cRequests < 64 && !daemon.Stopping(); ++cRequests) {
        uint32_t dwRpc = 0;
        if (!ReceiveWord(s, &dwRpc)) return;
        CBytes reply;
        if (dwRpc == sane::RPC_INIT) {
            uint32_t dwVersion = 0;
            std::string user;
            if (!ReceiveWord(s, &dwVersion) || !ReceiveString(s, &user)) return;
            reply.Word(0).Word(0x01000003);
        } else if (dwRpc == sane::RPC_GET_DEVICES) {
            // The count includes the closing null entry: two devices announce 3, then come two
            // entries led by 0 and the final word 1.
            reply.Word(0).Word(static_cast<uint32_t>(devices.size() + 1));
            for (const LISTED_DEVICE& device : devices)
                reply.Word(0).String(device.name).String(device.vendor).String(device.model).String(device.type);
            reply.Word(1);
        } else if (dwRpc == sane::RPC_OPEN) {
            std::string name;
            if (!ReceiveString(s, &name)) return;
            daemon.Note(name);
            reply.Word(sane::STATUS_INVAL).Word(0).String("");
        } else {
            return;  // EXIT, or what this daemon does not serve
        }
        if (!CScriptDaemon::SendAll(s, reply.Data())) return;
    }
}

}  // namespace

CScriptDaemon::PEER DeviceListPeer(std::vector<LISTED_DEVICE> devices)
{
    return [devices = std::move(devices)](CScriptDaemon& daemon, SOCKET s) {
        const DWORD dwTimeout = kReceiveTimeoutMs;
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
        ListDevices(daemon, s, devices);
    };
}

}  // namespace kvtest
