#pragma once
// A scripted SANE daemon on loopback, for the driver DLL: it listens on a
// free port of 127.0.0.1, writes its control script to the first
// connection (every reply at once, then the end of its side), keeps what
// the client sent, and plays one behaviour on each data connection its
// START replies name (all the same port), in turn.

#include "sane_network/script_peer.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace kvtest {

class CScriptDaemon {
public:
    /// What the data connection gets: the behaviour writes to s until it is
    /// done or Stopping() says the test is over.
    using DATA = std::function<void(CScriptDaemon& daemon, SOCKET s)>;
    /// control: the replies, made once the data port is known.
    CScriptDaemon(const std::function<CBytes(unsigned short dataPort)>& control, DATA data)
        : CScriptDaemon(control, std::vector<DATA>{std::move(data)})
    {
    }
    CScriptDaemon(const std::function<CBytes(unsigned short dataPort)>& control, std::vector<DATA> data)
        : m_data(std::move(data))
    {
        WSADATA wsa;
        m_bStarted = ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
        m_control = Listen(&m_controlPort);
        m_dataListener = Listen(&m_dataPort);
        m_script = control(m_dataPort).Data();
        m_controlThread = std::thread([this] { ServeControl(); });
        m_dataThread = std::thread([this] { ServeData(); });
    }
    ~CScriptDaemon()
    {
        End();
        ::closesocket(m_control);
        ::closesocket(m_dataListener);
        if (m_bStarted) ::WSACleanup();
    }
    CScriptDaemon(const CScriptDaemon&) = delete;
    CScriptDaemon& operator=(const CScriptDaemon&) = delete;

    unsigned short Port() const { return m_controlPort; }
    std::wstring DeviceName() const { return L"sane://127.0.0.1:" + std::to_wstring(m_controlPort) + L"/dev"; }
    bool Stopping() const { return m_bStopping; }
    /// What the client sent on the control connection; only once the daemon has ended.
    const std::vector<BYTE>& Sent() const { return m_sent; }
    /// Ends the daemon now (its threads joined); Sent is then complete.
    void End()
    {
        m_bStopping = true;
        if (m_controlThread.joinable()) m_controlThread.join();
        if (m_dataThread.joinable()) m_dataThread.join();
    }
    /// Sends all of data; false once the peer has gone.
    static bool SendAll(SOCKET s, const std::vector<BYTE>& data)
    {
        size_t ich = 0;
        while (ich < data.size()) {
            const int cb = ::send(s, reinterpret_cast<const char*>(data.data() + ich), static_cast<int>(data.size() - ich), 0);
            if (cb <= 0) return false;
            ich += static_cast<size_t>(cb);
        }
        return true;
    }

private:
    static SOCKET Listen(unsigned short* pPort)
    {
        const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int cbAddress = sizeof(address);
        ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(s, 2);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &cbAddress);
        *pPort = ntohs(address.sin_port);
        return s;
    }

    // Waits (a tenth of a second at a time, until the test is over) for s
    // to be readable; what has come is still read once the test is over.
    bool WaitReadable(SOCKET s) const
    {
        for (;;) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(s, &readable);
            timeval tv{0, 100000};
            const int c = ::select(0, &readable, nullptr, nullptr, &tv);
            if (c != 0) return c > 0;
            if (m_bStopping) return false;
        }
    }

    void ServeControl()
    {
        if (!WaitReadable(m_control)) return;
        const SOCKET s = ::accept(m_control, nullptr, nullptr);
        if (s == INVALID_SOCKET) return;
        SendAll(s, m_script);
        // The replies end here; the requests are read (and dropped) until the
        // client goes, so that none is refused with a reset.
        ::shutdown(s, SD_SEND);
        char ab[4096];
        int cb = 0;
        while (WaitReadable(s) && (cb = ::recv(s, ab, sizeof(ab), 0)) > 0) m_sent.insert(m_sent.end(), ab, ab + cb);
        ::closesocket(s);
    }

    void ServeData()
    {
        for (DATA& data : m_data) {
            if (!WaitReadable(m_dataListener)) return;
            const SOCKET s = ::accept(m_dataListener, nullptr, nullptr);
            if (s == INVALID_SOCKET) return;
            data(*this, s);
            ::closesocket(s);
        }
    }

    std::vector<DATA> m_data;
    std::vector<BYTE> m_sent;
    bool m_bStarted = false;
    SOCKET m_control = INVALID_SOCKET;
    SOCKET m_dataListener = INVALID_SOCKET;
    unsigned short m_controlPort = 0;
    unsigned short m_dataPort = 0;
    std::vector<BYTE> m_script;
    std::atomic<bool> m_bStopping{false};
    std::thread m_controlThread;
    std::thread m_dataThread;
};

}  // namespace kvtest
