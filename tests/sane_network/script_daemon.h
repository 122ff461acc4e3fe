#pragma once
// A SANE daemon of the tests' own on loopback, for what SANE's own daemon
// never sends.  It listens on a free port of 127.0.0.1 and serves its
// control connections in one of two ways:
//  - scripted, for the driver DLL: the control script goes to the first
//    connection (every reply at once, then the end of its side), what the
//    client sent is kept, and one behaviour is played on each data
//    connection its START replies name (all the same port), in turn;
//  - conversing, for kvscan: every connection, one after the other, gets
//    the same conversation (DeviceListPeer: device lists with chosen bytes).
// It serves for five minutes at the most.

#include "sane_network/script_peer.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

class CScriptDaemon {
public:
    /// What a connection gets: the behaviour talks on s until it is done or
    /// Stopping() says the test is over.
    using PEER = std::function<void(CScriptDaemon& daemon, SOCKET s)>;
    using DATA = PEER;
    /// Scripted.  control: the replies, made once the data port is known.
    CScriptDaemon(const std::function<CBytes(unsigned short dataPort)>& control, DATA data)
        : CScriptDaemon(control, std::vector<DATA>{std::move(data)})
    {
    }
    CScriptDaemon(const std::function<CBytes(unsigned short dataPort)>& control, std::vector<DATA> data) : CScriptDaemon()
    {
        m_data = std::move(data);
        m_script = control(m_dataPort).Data();
        m_control = [](CScriptDaemon& daemon, SOCKET s) { daemon.PlayScript(s); };
        Start();
    }
    /// Conversing: converse serves every control connection; no data connection is served.
    explicit CScriptDaemon(PEER converse) : CScriptDaemon()
    {
        m_control = std::move(converse);
        m_bEveryConnection = true;
        Start();
    }
    ~CScriptDaemon()
    {
        End();
        ::closesocket(m_controlListener);
        ::closesocket(m_dataListener);
        if (m_bStarted) ::WSACleanup();
    }
    CScriptDaemon(const CScriptDaemon&) = delete;
    CScriptDaemon& operator=(const CScriptDaemon&) = delete;

    /// The port it listens on; 0 when it could not start.
    unsigned short Port() const { return m_controlPort; }
    /// "127.0.0.1:PORT" as kvscan takes it.
    std::wstring HostPort() const { return L"127.0.0.1:" + std::to_wstring(m_controlPort); }
    std::wstring DeviceName() const { return L"sane://127.0.0.1:" + std::to_wstring(m_controlPort) + L"/dev"; }
    bool Stopping() const { return m_bStopping || std::chrono::steady_clock::now() >= m_end; }
    /// What the client sent on the scripted control connection; only once the daemon has ended.
    const std::vector<BYTE>& Sent() const { return m_sent; }
    /// What a conversation notes of the requests, in order (DeviceListPeer:
    /// the device names OPEN requests carried); at any time.
    void Note(const std::string& text)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_notes.push_back(text);
    }
    std::vector<std::string> Notes()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_notes;
    }
    /// Ends the daemon now (its threads joined); Sent is then complete.
    void End()
    {
        m_bStopping = true;
        if (m_controlThread.joinable()) m_controlThread.join();
        if (m_dataThread.joinable()) m_dataThread.join();
    }
    /// A socket listening on a free port of 127.0.0.1 (*pPort; left as it
    /// was when none could be had).
    static SOCKET Listen(unsigned short* pPort)
    {
        const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int cbAddress = sizeof(address);
        if (s != INVALID_SOCKET && ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::listen(s, 8) == 0 && ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &cbAddress) == 0)
            *pPort = ntohs(address.sin_port);
        return s;
    }
    /// Waits a tenth of a second at a time for s to be readable, until
    /// stopping() says the wait is over.
    static bool WaitReadable(SOCKET s, const std::function<bool()>& stopping)
    {
        for (;;) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(s, &readable);
            timeval tv{0, 100000};
            const int c = ::select(0, &readable, nullptr, nullptr, &tv);
            if (c != 0) return c > 0;
            if (stopping()) return false;
        }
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
    CScriptDaemon()
    {
        WSADATA wsa;
        m_bStarted = ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
        m_controlListener = Listen(&m_controlPort);
        m_dataListener = Listen(&m_dataPort);
    }
    void Start()
    {
        m_controlThread = std::thread([this] { ServeControl(); });
        m_dataThread = std::thread([this] { ServeData(); });
    }

    // Waits (a tenth of a second at a time, until the test is over) for s
    // to be readable; what has come is still read once the test is over.
    bool WaitReadable(SOCKET s) const
    {
        return WaitReadable(s, [this] { return Stopping(); });
    }

    void ServeControl()
    {
        do {
            if (!WaitReadable(m_controlListener)) return;
            const SOCKET s = ::accept(m_controlListener, nullptr, nullptr);
            if (s == INVALID_SOCKET) return;
            m_control(*this, s);
            ::closesocket(s);
        } while (m_bEveryConnection);
    }

    void PlayScript(SOCKET s)
    {
        SendAll(s, m_script);
        // The replies end here; the requests are read (and dropped) until the
        // client goes, so that none is refused with a reset.
        ::shutdown(s, SD_SEND);
        char ab[4096];
        int cb = 0;
        while (WaitReadable(s) && (cb = ::recv(s, ab, sizeof(ab), 0)) > 0) m_sent.insert(m_sent.end(), ab, ab + cb);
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

    PEER m_control;
    bool m_bEveryConnection = false;
    std::vector<DATA> m_data;
    std::vector<BYTE> m_sent;
    std::mutex m_lock;
    std::vector<std::string> m_notes;
    const std::chrono::steady_clock::time_point m_end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    bool m_bStarted = false;
    SOCKET m_controlListener = INVALID_SOCKET;
    SOCKET m_dataListener = INVALID_SOCKET;
    unsigned short m_controlPort = 0;
    unsigned short m_dataPort = 0;
    std::vector<BYTE> m_script;
    std::atomic<bool> m_bStopping{false};
    std::thread m_controlThread;
    std::thread m_dataThread;
};

/// \brief One device as DeviceListPeer lists it (bytes as sent, Latin-1).
struct LISTED_DEVICE {
    std::string name;
    std::string vendor;
    std::string model;
    std::string type;
};

/// A conversation that answers INIT, GET_DEVICES (the devices), OPEN
/// (refused: there is no backend; the name is noted) and EXIT.
CScriptDaemon::PEER DeviceListPeer(std::vector<LISTED_DEVICE> devices);

}  // namespace kvtest
