#pragma once
// A client of one SANE network daemon: the remote procedure calls of the
// protocol on one control connection, and the image data of a scan on its
// data connection.  No COM: it runs on any transport the connector makes.

#include "protocols/sane/sane_types.h"
#include "protocols/sane/transport.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sane {

/// \brief Where the answers to the daemon's authorization requests come from.
class ICredentials {
public:
    virtual ~ICredentials() = default;
    /// The user name and password for a resource (the daemon's text, with
    /// any "$MD5$" challenge already taken off), as the protocol carries
    /// them: S_OK; S_FALSE when none are known (the client then answers
    /// with its INIT user name and an empty password); a failure when some
    /// are kept but cannot be sent as they are (the client then gives up
    /// rather than send something else).
    virtual HRESULT Find(const std::string& resource, std::string* pUser, std::string* pPassword) = 0;
};

/// \brief Buffered reading of the protocol's words and strings from a
/// transport, each length checked against its bound before it is used.
class CReader {
public:
    /// cbBuffer: how much one read from the transport may take at most.
    explicit CReader(ITransport* pTransport, size_t cbBuffer = 16384) : m_pTransport(pTransport), m_buffer(cbBuffer) {}
    HRESULT Bytes(void* pv, size_t cb) noexcept;
    HRESULT Word(uint32_t* pdw) noexcept;
    HRESULT Int(int32_t* pl) noexcept;
    /// A string: its array length, at most kMaxString, and that many bytes
    /// ending in NUL (a length 0 is a null string: *pbNull true, text empty).
    HRESULT String(std::string* pText, bool* pbNull = nullptr);
    /// Up to cb bytes, fewer when fewer are buffered or arrive at once.
    HRESULT Some(void* pv, size_t cb, size_t* pcbGot) noexcept;
    /// Waits until a byte is buffered, taking none: S_OK, or the failure a
    /// read would have had.
    HRESULT Await() noexcept;
    /// Whether a read failed because the peer closed the stream (rather
    /// than a broken connection or a reply that did not come in time).
    bool PeerClosed() const { return m_bPeerClosed; }
    /// Starts counting the bytes of one reply: past cbBudget of them every
    /// read fails with KVSANE_E_PROTOCOL, so that no reply, however its
    /// parts keep within their own bounds, holds more than that in memory.
    void StartReply(size_t cbBudget) noexcept
    {
        m_cbBudget = cbBudget;
        m_cbTaken = 0;
    }
    /// Bytes of the reply handed out so far.
    size_t Taken() const { return m_cbTaken; }
    /// From now on every wait for the transport ends at ullDeadline
    /// (GetTickCount64; 0: the transport's own timeout) or once pCancel is
    /// set: the read then answers HRESULT_FROM_WIN32(ERROR_TIMEOUT) or
    /// KVSANE_E_CANCELLED, and what was buffered stays buffered.
    void SetWait(ULONGLONG ullDeadline, const CCancel* pCancel) noexcept
    {
        m_ullDeadline = ullDeadline;
        m_pCancel = pCancel;
    }

private:
    HRESULT Fill() noexcept;
    HRESULT Receive(void* pv, size_t cb, size_t* pcbGot) noexcept;

    ITransport* m_pTransport;
    ULONGLONG m_ullDeadline = 0;
    const CCancel* m_pCancel = nullptr;
    bool m_bPeerClosed = false;
    std::vector<BYTE> m_buffer;
    size_t m_cbStart = 0;
    size_t m_cbEnd = 0;
    size_t m_cbBudget = SIZE_MAX;
    size_t m_cbTaken = 0;
};

/// \brief One request being put together.
class CRequest {
public:
    explicit CRequest(uint32_t dwRpc) { Word(dwRpc); }
    CRequest& Word(uint32_t dw);
    /// A string as an array with its NUL; bNull: the null string.
    CRequest& String(const std::string& text, bool bNull = false);
    CRequest& Bytes(const void* pv, size_t cb);
    const std::vector<BYTE>& Data() const { return m_data; }
    /// Overwrites the bytes of a request that carried a secret.
    void Wipe() noexcept { ::SecureZeroMemory(m_data.data(), m_data.size()); }

private:
    std::vector<BYTE> m_data;
};

/// \brief The image data of one frame, as its records arrive.
class CDataStream {
public:
    explicit CDataStream(std::unique_ptr<ITransport> pTransport);
    /// Up to cb bytes of the frame: S_OK with *pcbGot > 0; S_FALSE with 0
    /// at the end of the data (the daemon's status after it was EOF);
    /// KVSANE_E_SANE(status) when the daemon ended the scan with another
    /// status; KVSANE_E_PROTOCOL for a status SANE does not have or a record
    /// beyond the bound; KVSANE_E_CONNECTION_LOST when the connection broke.
    HRESULT Read(void* pv, size_t cb, size_t* pcbGot) noexcept { return Read(pv, cb, pcbGot, 0, nullptr); }
    /// The same, waiting no longer than ullDeadline (GetTickCount64; 0: the
    /// transport's own timeout) nor once pCancel is set: then
    /// HRESULT_FROM_WIN32(ERROR_TIMEOUT) with nothing read, and the stream
    /// goes on where it was; or KVSANE_E_CANCELLED, which ends it.  Empty
    /// records are data too: a stream of nothing but them times out.
    HRESULT Read(void* pv, size_t cb, size_t* pcbGot, ULONGLONG ullDeadline, const CCancel* pCancel) noexcept;

private:
    // The stream ends with hr.
    HRESULT End(HRESULT hr) noexcept;
    // A read of the transport failed with hr.
    HRESULT Failed(HRESULT hr) noexcept;

    std::unique_ptr<ITransport> m_pTransport;
    CReader m_reader;
    uint32_t m_cbRecordLeft = 0;
    BYTE m_abLength[4] = {};    // the length of the next record, as far as it came
    size_t m_cbLength = 0;
    bool m_bStatusNext = false;  // the end marker came: the status byte follows
    bool m_bEnded = false;
    HRESULT m_hrEnd = S_FALSE;
};

/// \brief The session with one daemon.
///
/// Every call sends one request and reads its whole reply; a reply that
/// breaks a bound or has a status SANE does not have, one beyond the reply
/// budget (kMaxReply), or a broken connection, leaves the client broken, and
/// every later call answers KVSANE_E_CONNECTION_LOST (or KVSANE_E_PROTOCOL)
/// at once.  Not thread-safe: one caller at a time.
class CClient {
public:
    /// dwReplyMs: how long one reply may take as a whole, from its request
    /// to its last byte (each read is bounded by the connector as well).
    CClient(IConnector* pConnector, ICredentials* pCredentials, DWORD dwReplyMs = kSaneReplyTimeoutMs) noexcept
        : m_pConnector(pConnector), m_pCredentials(pCredentials), m_dwReplyMs(dwReplyMs)
    {
    }
    ~CClient();
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    /// Connects and sends INIT with the user name (empty: null); the same
    /// name answers an authorization for which no credentials are known.
    /// KVSANE_E_NOT_SANE as soon as the first word of the reply cannot be a
    /// SANE status.
    HRESULT Connect(const std::string& host, unsigned short port, const std::string& user) noexcept;
    /// From now on Connect, where INIT's reply has not begun after
    /// dwQuietMs, sends an HTTP request to the same address on a second
    /// connection and waits at most dwProbeMs for its answer: an HTTP
    /// server's ends Connect with KVSANE_E_NOT_SANE, anything else leaves
    /// INIT's reply awaited to its bound.  For a user waiting on a command:
    /// an HTTP server waits for the end of a request line that INIT does
    /// not have, and would otherwise hold Connect for the whole bound.
    void ProbeForHttp(DWORD dwQuietMs, DWORD dwProbeMs) noexcept
    {
        m_dwProbeQuietMs = dwQuietMs;
        m_dwProbeMs = dwProbeMs;
    }
    /// The daemon's version code from INIT.
    uint32_t DaemonVersion() const { return m_dwDaemonVersion; }
    HRESULT GetDevices(std::vector<DEVICE>* pDevices) noexcept;
    /// OPEN, with authorization when asked; the handle is kept.
    HRESULT Open(const std::string& device) noexcept;
    HRESULT GetOptions(std::vector<OPTION>* pOptions) noexcept;
    /// CONTROL_OPTION on option index with a value of its type: words for
    /// bool, int and fixed (size 4 each), text for strings, nothing for a
    /// button (pWords not used); the value the daemon made effective comes
    /// back in the same place.
    HRESULT ControlOption(int32_t index, int32_t action, const OPTION& option, std::vector<int32_t>* pWords,
                          std::string* pText, int32_t* pInfo) noexcept;
    HRESULT GetParameters(PARAMETERS* pParams) noexcept;
    /// START, then the data connection to the port it names.
    HRESULT Start(std::unique_ptr<CDataStream>* ppStream, uint32_t* pdwByteOrder) noexcept;
    HRESULT Cancel() noexcept;
    /// CLOSE of the open handle (none open: S_OK).
    HRESULT Close() noexcept;
    /// EXIT and the end of the connection; the client can connect again.
    void Exit() noexcept;
    bool IsOpen() const { return m_bOpen; }
    /// Whether a fault has left the client unable to read from the stream.
    bool IsBroken() const { return m_hrBroken != S_OK; }

private:
    HRESULT Call(const CRequest& request) noexcept;
    // Waits for INIT's reply to begin, asking whether an HTTP server holds
    // host:port once it is quiet for long (ProbeForHttp).
    HRESULT AwaitInitReply(const std::string& host, unsigned short port) noexcept;
    // Sends a request whose only argument is the device handle.
    HRESULT SendOnHandle(uint32_t dwRpc) noexcept;
    // A call whose only argument is the device handle and whose reply is one word.
    HRESULT CallOnHandle(uint32_t dwRpc) noexcept;
    // Any failure leaves the client broken (the position in the stream is lost).
    HRESULT Broken(HRESULT hr) noexcept;
    // The status of a reply as an HRESULT; one SANE does not have breaks the client.
    HRESULT Status(int32_t lStatus) noexcept;
    // The parts of a reply, a failed read leaving the client broken.
    HRESULT ReadWord(uint32_t* pdw) noexcept;
    HRESULT ReadInt(int32_t* pl) noexcept;
    HRESULT ReadString(std::string* pText, bool* pbNull = nullptr) noexcept;
    // Round iRound of a call's authorization: AUTHORIZE with the answer to
    // resource and its reply; the call's own reply comes again after it.
    // Past the last round, or when no answer can be sent, the client is
    // broken: the daemon waits for an AUTHORIZE that never comes.
    HRESULT AnswerAuthorization(int iRound, const std::string& resource) noexcept;

    IConnector* m_pConnector;
    ICredentials* m_pCredentials;
    DWORD m_dwReplyMs;
    std::string m_host;
    std::string m_user;
    std::unique_ptr<ITransport> m_pTransport;
    std::unique_ptr<CReader> m_pReader;
    HRESULT m_hrBroken = S_OK;
    uint32_t m_dwDaemonVersion = 0;
    DWORD m_dwProbeQuietMs = 0;  // 0: no probe
    DWORD m_dwProbeMs = 0;
    int32_t m_lHandle = 0;
    bool m_bOpen = false;
};

/// The status a SANE status code gives as an HRESULT (GOOD: S_OK).
HRESULT StatusToHr(int32_t lStatus) noexcept;
/// "$MD5$" followed by the hexadecimal MD5 digest of salt + password (the
/// order saned checks: the challenge text first).
HRESULT Md5Answer(const std::string& password, const std::string& salt, std::string* pAnswer) noexcept;

}  // namespace sane
