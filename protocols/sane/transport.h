#pragma once
// The byte streams the SANE client runs on: a seam, so that the protocol can
// be driven by a scripted peer as well as by a daemon over TCP.

#include "drivers/sane_network/kvsane.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace sane {

/// \brief What ends the waits of a read early: set by another thread (a
/// scan stopped while a read waits for the daemon), seen by every wait
/// within a tenth of a second.
class CCancel {
public:
    void Set() noexcept { m_bSet.store(true, std::memory_order_release); }
    void Reset() noexcept { m_bSet.store(false, std::memory_order_release); }
    bool IsSet() const noexcept { return m_bSet.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_bSet{false};
};

/// \brief One connected byte stream.
class ITransport {
public:
    virtual ~ITransport() = default;
    /// Sends all of cb bytes.
    virtual HRESULT Send(const void* pv, size_t cb) noexcept = 0;
    /// Receives between 1 and cb bytes into pv; *pcbGot 0 (with S_FALSE)
    /// when the peer has closed the stream.  Waits at most the reply timeout.
    virtual HRESULT Receive(void* pv, size_t cb, size_t* pcbGot) noexcept = 0;
    /// The size of the stream's receive buffer as the system reports it;
    /// E_NOTIMPL for a stream that has none.
    virtual HRESULT ReceiveBuffer(int* pcb) noexcept
    {
        *pcb = 0;
        return E_NOTIMPL;
    }
    /// Receives like Receive, but waits at most dwWaitMs for the first byte
    /// and no longer once pCancel (may be null) is set: then nothing is
    /// received and the answer is HRESULT_FROM_WIN32(ERROR_TIMEOUT) or
    /// KVSANE_E_CANCELLED.  A transport that cannot wait otherwise receives
    /// as Receive does.
    virtual HRESULT ReceiveWithin(void* pv, size_t cb, size_t* pcbGot, DWORD dwWaitMs, const CCancel* pCancel) noexcept
    {
        (void)dwWaitMs;
        if (pCancel && pCancel->IsSet()) {
            *pcbGot = 0;
            return KVSANE_E_CANCELLED;
        }
        return Receive(pv, cb, pcbGot);
    }
};

/// What a connection carries: the requests and replies of a session, or
/// the image data of a scan.
enum class CHANNEL { Control, Data };

/// \brief Makes connections: the control connection to a daemon and the
/// data connection to the port its START reply names, on the same host.
class IConnector {
public:
    virtual ~IConnector() = default;
    virtual HRESULT Connect(const std::string& host, unsigned short port, CHANNEL channel,
                            std::unique_ptr<ITransport>* ppTransport) noexcept = 0;
};

/// The receive buffer of a control connection (winsock_transport.cpp says
/// why it is small); a data connection keeps the system's.
inline constexpr int kControlReceiveBuffer = 8192;

/// Timeouts of the Winsock connector, in milliseconds.
struct TIMEOUTS {
    DWORD dwConnectMs;
    DWORD dwReplyMs;
};

/// The production connector: TCP through Winsock, the addresses the host
/// name resolves to tried in turn, all of them within the connect timeout;
/// reads bounded by the reply timeout (on the control connection even a
/// read its caller gives a longer bound; the client bounds each reply as
/// a whole besides).
std::unique_ptr<IConnector> CreateWinsockConnector(const TIMEOUTS& timeouts);

}  // namespace sane
