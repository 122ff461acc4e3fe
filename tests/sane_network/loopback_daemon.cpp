/*
 * Plays the server side of the SANE network protocol over a loopback TCP socket, so that a test
 * chooses the device list a client sees. The constructor binds a free port and starts one thread,
 * which accepts a client, answers its requests until the conversation ends, and then takes the
 * next. Requests are read word by word straight from the socket, while each reply is built whole
 * in a string and sent at once. The device list is fixed before the thread starts; the opened
 * names are shared with the test under a mutex.
 */
#include "sane_network/loopback_daemon.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>

namespace kvtest {

namespace {

constexpr uint32_t kRpcInit = 0, kRpcGetDevices = 1, kRpcOpen = 2;
constexpr uint32_t kStatusInvalid = 4;
constexpr DWORD kReceiveTimeoutMs = 5000;
constexpr uint32_t kMaxString = 65536;

// TCP may deliver a request in pieces, so this loops until cb bytes are in. A closed connection,
// an error and a receive timeout all come back as false, and the caller then drops the
// conversation.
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
    // The length comes from the client, so it is checked before it sizes the buffer.
    if (!ReceiveWord(s, &cb) || cb > kMaxString) return false;
    std::string text(cb, '\0');
    if (cb > 0 && !ReceiveAll(s, text.data(), cb)) return false;
    // The length on the wire counts the terminator: "test:0" arrives as 7 bytes and is kept as 6.
    if (!text.empty() && text.back() == '\0') text.pop_back();
    *pText = text;
    return true;
}

void PutWord(std::string* pOut, uint32_t dw)
{
    // Most significant byte first, whatever the host's order: 0x01000003 goes out as 01 00 00 03.
    for (int i = 3; i >= 0; --i) *pOut += static_cast<char>(dw >> (8 * i));
}

void PutString(std::string* pOut, const std::string& text)
{
    // An empty text still takes five bytes: the length 1, then its terminator.
    PutWord(pOut, static_cast<uint32_t>(text.size() + 1));
    *pOut += text;
    *pOut += '\0';
}

bool SendAll(SOCKET s, const std::string& data)
{
    size_t cbDone = 0;
    while (cbDone < data.size()) {
        const int n = ::send(s, data.data() + cbDone, static_cast<int>(data.size() - cbDone), 0);
        if (n <= 0) return false;
        cbDone += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

CLoopbackDaemon::CLoopbackDaemon(std::vector<LOOPBACK_DEVICE> devices)
    : m_devices(std::move(devices)), m_listener(INVALID_SOCKET)
{
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // a free port
    int cb = sizeof(addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(s, 8) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &cb) != 0) {
        ::closesocket(s);
        return;
    }
    m_listener = s;
    // Set only once the socket listens, so a failure above leaves the port 0.
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Serve(); });
}

CLoopbackDaemon::~CLoopbackDaemon()
{
    m_bStop = true;
    // The thread still uses the listener, so it must end before the socket is closed. A client
    // that has gone silent can hold this up until its receive times out.
    if (m_thread.joinable()) m_thread.join();
    if (m_listener != INVALID_SOCKET) ::closesocket(m_listener);
    ::WSACleanup();
}

std::wstring CLoopbackDaemon::HostPort() const { return L"127.0.0.1:" + std::to_wstring(m_port); }

std::vector<std::string> CLoopbackDaemon::Opened()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_opened;
}

void CLoopbackDaemon::Serve()
{
    // Bounded in time: no test keeps it longer than a few minutes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!m_bStop && std::chrono::steady_clock::now() < end) {
        // select overwrites the set, so it is rebuilt on each pass; the 100 ms wait lets the loop
        // notice m_bStop.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(static_cast<SOCKET>(m_listener), &readable);
        timeval tv{0, 100 * 1000};
        if (::select(0, &readable, nullptr, nullptr, &tv) <= 0) continue;
        const SOCKET s = ::accept(static_cast<SOCKET>(m_listener), nullptr, nullptr);
        if (s == INVALID_SOCKET) continue;
        // Clients are served one at a time, so without this bound a silent one would block the
        // rest and the destructor.
        const DWORD dwTimeout = kReceiveTimeoutMs;
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
        Converse(s);
        ::closesocket(s);
    }
}

void CLoopbackDaemon::Converse(UINT_PTR socket)
{
    const SOCKET s = static_cast<SOCKET>(socket);
    for (int cRequests = 0; cRequests < 64 && !m_bStop; ++cRequests) {
        uint32_t dwRpc = 0;
        if (!ReceiveWord(s, &dwRpc)) return;
        std::string reply;
        if (dwRpc == kRpcInit) {
            uint32_t dwVersion = 0;
            std::string user;
            if (!ReceiveWord(s, &dwVersion) || !ReceiveString(s, &user)) return;
            PutWord(&reply, 0);
            PutWord(&reply, 0x01000003);
        } else if (dwRpc == kRpcGetDevices) {
            PutWord(&reply, 0);
            // The count includes the closing null entry: two devices announce 3. The word before
            // each entry is its null flag, 0 for a device and 1 for the end.
            PutWord(&reply, static_cast<uint32_t>(m_devices.size() + 1));
            for (const LOOPBACK_DEVICE& device : m_devices) {
                PutWord(&reply, 0);
                for (const std::string* pField : {&device.name, &device.vendor, &device.model, &device.type})
                    PutString(&reply, *pField);
            }
            PutWord(&reply, 1);
        } else if (dwRpc == kRpcOpen) {
            std::string name;
            if (!ReceiveString(s, &name)) return;
            {
                // Recorded before the reply goes out, so a client that has its answer already
                // finds the name in Opened().
                std::lock_guard<std::mutex> hold(m_lock);
                m_opened.push_back(name);
            }
            PutWord(&reply, kStatusInvalid);
            PutWord(&reply, 0);
            PutString(&reply, "");
        } else {
            return;  // EXIT, or what this daemon does not serve
        }
        if (!SendAll(s, reply)) return;
    }
}

}  // namespace kvtest
