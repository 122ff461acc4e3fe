// TCP connections through Winsock, each step bounded in time.

#include "base/unique_any.h"
#include "drivers/sane_network/kvsane.h"
#include "protocols/sane/transport.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <new>

namespace sane {
namespace {

// Winsock is started once per process and kept: a driver DLL that stopped
// it again could pull the network out from under its host application.
bool StartWinsock() noexcept
{
    static const bool bStarted = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return bStarted;
}

// The receive buffer of a control connection.  The daemon writes a long
// reply (the option descriptors) in pieces of about 8 KiB and holds each
// small piece until the one before it is acknowledged (Nagle), while the
// receiving stack delays acknowledgements of a conversation's data by up
// to 40 ms (200 ms on Windows) unless reading frees a large part of the
// window.  A window no larger than twice a piece makes every read of a
// piece open it by half or more, which is acknowledged at once; replies
// are small, so the narrow window costs nothing else.  Image data has a
// connection of its own, whose buffer the system sizes as the data flows
// (a fixed one, even a large one, disables that and reads more slowly).

// The longest a bounded wait sleeps before it looks at its cancel again.
constexpr DWORD kWaitSliceMs = 100;

void CloseSocket(SOCKET s) noexcept { ::closesocket(s); }
using unique_socket = unique_any<SOCKET, CloseSocket, static_cast<std::intptr_t>(INVALID_SOCKET)>;

class CSocket final : public ITransport {
public:
    /// bEachWait: every wait, whatever bound its caller gives, is held to
    /// the reply timeout too (the control connection's reads).
    CSocket(unique_socket&& s, DWORD dwReplyMs, bool bEachWait) noexcept
        : m_socket(std::move(s)), m_dwReplyMs(dwReplyMs), m_bEachWait(bEachWait)
    {
    }
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    HRESULT Send(const void* pv, size_t cb) noexcept override
    {
        const char* p = static_cast<const char*>(pv);
        while (cb > 0) {
            const int cbChunk = cb > 0x10000 ? 0x10000 : static_cast<int>(cb);
            const int cbSent = ::send(m_socket.get(), p, cbChunk, 0);
            if (cbSent <= 0) return KVSANE_E_CONNECTION_LOST;
            p += cbSent;
            cb -= static_cast<size_t>(cbSent);
        }
        return S_OK;
    }

    HRESULT Receive(void* pv, size_t cb, size_t* pcbGot) noexcept override
    {
        // A socket made non-blocking for bounded reads: it waits the
        // reply timeout here as the socket's own timeout would.
        if (m_bNonBlocking) {
            const HRESULT hr = ReceiveWithin(pv, cb, pcbGot, m_dwReplyMs, nullptr);
            return hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT) ? KVSANE_E_CONNECTION_LOST : hr;
        }
        // Bounded by the socket's receive timeout; once it has expired the
        // connection counts as lost and is never read again.
        *pcbGot = 0;
        const int cbGot = ::recv(m_socket.get(), static_cast<char*>(pv), Ask(cb), 0);
        if (cbGot < 0) return KVSANE_E_CONNECTION_LOST;
        *pcbGot = static_cast<size_t>(cbGot);
        return cbGot == 0 ? S_FALSE : S_OK;
    }

    HRESULT ReceiveBuffer(int* pcb) noexcept override
    {
        *pcb = 0;
        int cbLength = sizeof(*pcb);
        if (::getsockopt(m_socket.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(pcb), &cbLength) != 0)
            return HRESULT_FROM_WIN32(static_cast<DWORD>(::WSAGetLastError()));
        return S_OK;
    }

    HRESULT ReceiveWithin(void* pv, size_t cb, size_t* pcbGot, DWORD dwWaitMs, const CCancel* pCancel) noexcept override
    {
        *pcbGot = 0;
        if (m_bEachWait) dwWaitMs = std::min(dwWaitMs, m_dwReplyMs);
        // The first bounded read makes the socket non-blocking: data that
        // has come is taken at once, and only an empty socket is waited for,
        // in slices short enough to see a cancel.
        if (!m_bNonBlocking) {
            u_long ulNonBlocking = 1;
            if (::ioctlsocket(m_socket.get(), FIONBIO, &ulNonBlocking) != 0) return KVSANE_E_CONNECTION_LOST;
            m_bNonBlocking = true;
        }
        const ULONGLONG ullDeadline = ::GetTickCount64() + dwWaitMs;
        for (;;) {
            if (pCancel && pCancel->IsSet()) return KVSANE_E_CANCELLED;
            const int cbGot = ::recv(m_socket.get(), static_cast<char*>(pv), Ask(cb), 0);
            if (cbGot >= 0) {
                *pcbGot = static_cast<size_t>(cbGot);
                return cbGot == 0 ? S_FALSE : S_OK;
            }
            if (::WSAGetLastError() != WSAEWOULDBLOCK) return KVSANE_E_CONNECTION_LOST;
            const ULONGLONG ullNow = ::GetTickCount64();
            if (ullNow >= ullDeadline) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
            const DWORD dwSlice = static_cast<DWORD>(std::min<ULONGLONG>(ullDeadline - ullNow, kWaitSliceMs));
            fd_set readable, failed;
            FD_ZERO(&readable);
            FD_SET(m_socket.get(), &readable);
            FD_ZERO(&failed);
            FD_SET(m_socket.get(), &failed);
            timeval tv{0, static_cast<long>(dwSlice * 1000)};
            if (::select(0, &readable, nullptr, &failed, &tv) < 0) return KVSANE_E_CONNECTION_LOST;
        }
    }

private:
    static int Ask(size_t cb) noexcept { return cb > 0x100000 ? 0x100000 : static_cast<int>(cb); }

    unique_socket m_socket;
    DWORD m_dwReplyMs;
    bool m_bEachWait;
    bool m_bNonBlocking = false;  // once a read has waited with a bound
};

// Connects s to one address within dwTimeoutMs.
bool ConnectWithin(SOCKET s, const sockaddr* pAddress, int cbAddress, DWORD dwTimeoutMs) noexcept
{
    u_long ulNonBlocking = 1;
    if (::ioctlsocket(s, FIONBIO, &ulNonBlocking) != 0) return false;
    if (::connect(s, pAddress, cbAddress) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_SET(s, &writable);
        FD_ZERO(&failed);
        FD_SET(s, &failed);
        timeval tv{static_cast<long>(dwTimeoutMs / 1000), static_cast<long>((dwTimeoutMs % 1000) * 1000)};
        if (::select(0, nullptr, &writable, &failed, &tv) <= 0 || FD_ISSET(s, &failed)) return false;
        int iError = 0;
        int cbError = sizeof(iError);
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&iError), &cbError) != 0 || iError != 0)
            return false;
    }
    u_long ulBlocking = 0;
    return ::ioctlsocket(s, FIONBIO, &ulBlocking) == 0;
}

class CWinsockConnector final : public IConnector {
public:
    explicit CWinsockConnector(const TIMEOUTS& timeouts) noexcept : m_timeouts(timeouts) {}

    HRESULT Connect(const std::string& host, unsigned short port, CHANNEL channel,
                    std::unique_ptr<ITransport>* ppTransport) noexcept override
    {
        ppTransport->reset();
        if (!StartWinsock()) return KVSANE_E_DAEMON_UNREACHABLE;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = AI_NUMERICSERV;
        const std::string service = std::to_string(port);
        addrinfo* pFirst = nullptr;
        if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &pFirst) != 0) return KVSANE_E_DAEMON_UNREACHABLE;
        HRESULT hr = KVSANE_E_DAEMON_UNREACHABLE;
        // One deadline for every address the name resolves to.
        const ULONGLONG ullDeadline = ::GetTickCount64() + m_timeouts.dwConnectMs;
        for (addrinfo* p = pFirst; p != nullptr; p = p->ai_next) {
            const ULONGLONG ullNow = ::GetTickCount64();
            if (ullNow >= ullDeadline) break;
            const DWORD dwLeftMs = static_cast<DWORD>(ullDeadline - ullNow);
            unique_socket owned(::socket(p->ai_family, p->ai_socktype, p->ai_protocol));
            if (!owned) continue;
            const SOCKET s = owned.get();
            if (channel == CHANNEL::Control) {
                // Before connecting, so that the window offered from the start is small.
                int cbControl = kControlReceiveBuffer;
                ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&cbControl), sizeof(cbControl));
            }
            if (!ConnectWithin(s, p->ai_addr, static_cast<int>(p->ai_addrlen), dwLeftMs)) continue;
            // Requests are small and answered one at a time: no delay on sending them.
            BOOL bNoDelay = TRUE;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bNoDelay), sizeof(bNoDelay));
            // Every read and write waits at most the reply timeout.
            const DWORD dwTimeout = m_timeouts.dwReplyMs;
            ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
            ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
            // The socket passes to the transport only once it exists.
            ppTransport->reset(new (std::nothrow) CSocket(std::move(owned), m_timeouts.dwReplyMs, channel == CHANNEL::Control));
            hr = *ppTransport ? S_OK : E_OUTOFMEMORY;
            break;
        }
        ::freeaddrinfo(pFirst);
        return hr;
    }

private:
    TIMEOUTS m_timeouts;
};

}  // namespace

std::unique_ptr<IConnector> CreateWinsockConnector(const TIMEOUTS& timeouts)
{
    return std::unique_ptr<IConnector>(new CWinsockConnector(timeouts));
}

}  // namespace sane
