#pragma once
// A small SANE daemon of the tests' own on 127.0.0.1, for what SANE's own
// daemon never sends: device lists with chosen bytes.  It answers INIT,
// GET_DEVICES, OPEN (refused: it has no backend) and EXIT, and keeps the
// names it was asked to open.

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

/// \brief One device as the daemon lists it (bytes as sent, Latin-1).
struct LOOPBACK_DEVICE {
    std::string name;
    std::string vendor;
    std::string model;
    std::string type;
};

class CLoopbackDaemon {
public:
    explicit CLoopbackDaemon(std::vector<LOOPBACK_DEVICE> devices);
    ~CLoopbackDaemon();
    CLoopbackDaemon(const CLoopbackDaemon&) = delete;
    CLoopbackDaemon& operator=(const CLoopbackDaemon&) = delete;

    /// The port it listens on; 0 when it could not start.
    unsigned short Port() const { return m_port; }
    /// "127.0.0.1:PORT" as kvscan takes it.
    std::wstring HostPort() const;
    /// The device names OPEN requests carried, in order.
    std::vector<std::string> Opened();

private:
    void Serve();
    void Converse(UINT_PTR s);

    std::vector<LOOPBACK_DEVICE> m_devices;
    UINT_PTR m_listener;
    unsigned short m_port = 0;
    std::atomic<bool> m_bStop{false};
    std::mutex m_lock;
    std::vector<std::string> m_opened;
    std::thread m_thread;
};

}  // namespace kvtest
