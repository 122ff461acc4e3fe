/*
 * Speaks the client side of SANE's network protocol over a control connection and, while scanning,
 * a second one for image data. CRequest gathers a call's arguments in memory, Call sends them and
 * sets the reply's bounds, and CReader then yields the reply's fields in wire order. The status is
 * judged after the fields that come with it are consumed, so a refused call leaves the stream at
 * the start of the next reply. A fault in the stream goes through Broken, which drops the
 * connection and leaves later calls failing until Connect runs again. Connect comes first, then
 * Open, then the calls that need a handle; Start returns a CDataStream, which unpacks the image
 * records by itself.
 */
#include "protocols/sane/sane_client.h"

#include "base/status.h"
#include "drivers/sane_network/kvsane.h"

#include <wincrypt.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace sane {

// ---------------------------------------------------------------------------
// Reading and writing the encoding
// ---------------------------------------------------------------------------

HRESULT CReader::Receive(void* pv, size_t cb, size_t* pcbGot) noexcept
{
    // With neither a deadline nor a cancel object set, the transport's own Receive applies
    // whatever bound it has.
    if (m_ullDeadline == 0 && m_pCancel == nullptr) return m_pTransport->Receive(pv, cb, pcbGot);
    const ULONGLONG ullNow = ::GetTickCount64();
    // INFINITE means no limit in Win32, so a wait with a cancel object but no deadline uses the
    // largest finite value instead.
    DWORD dwWaitMs = INFINITE - 1;
    // The deadline is an absolute tick count, turned into what is left of it: at tick 3000 a
    // deadline of 5000 waits 2000 ms. A deadline already reached gives 0, tested first because the
    // unsigned subtraction would wrap, and the minimum keeps the cast from cutting off high bits.
    if (m_ullDeadline != 0) dwWaitMs = ullNow >= m_ullDeadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(m_ullDeadline - ullNow, INFINITE - 1));
    return m_pTransport->ReceiveWithin(pv, cb, pcbGot, dwWaitMs, m_pCancel);
}

// Throws away the buffer's contents before it receives, so it may be called only when the buffer
// has been used up. One receive is made, which may bring anything from one byte to the whole
// buffer; after a failure the buffer is empty.
HRESULT CReader::Fill() noexcept
{
    m_cbStart = m_cbEnd = 0;
    size_t cbGot = 0;
    const HRESULT hr = Receive(m_buffer.data(), m_buffer.size(), &cbGot);
    if (FAILED(hr)) return hr;
    if (cbGot == 0) {
        m_bPeerClosed = true;  // closed in the middle of a reply
        return KVSANE_E_CONNECTION_LOST;
    }
    m_cbEnd = cbGot;
    return S_OK;
}

// Repeats Some until exactly cb bytes are there. On failure the bytes already copied stay in pv
// and count against the budget, so the caller has to treat pv as unfinished.
HRESULT CReader::Bytes(void* pv, size_t cb) noexcept
{
    BYTE* p = static_cast<BYTE*>(pv);
    while (cb > 0) {
        size_t cbGot = 0;
        const HRESULT hr = Some(p, cb, &cbGot);
        if (FAILED(hr)) return hr;
        p += cbGot;
        cb -= cbGot;
    }
    return S_OK;
}

// Gives what one step can provide, not necessarily all that was asked: with 4 bytes buffered, a
// request for 10 returns 4 and does not wait for the other 6. For a cb above 0, S_OK means at
// least one byte.
HRESULT CReader::Some(void* pv, size_t cb, size_t* pcbGot) noexcept
{
    *pcbGot = 0;
    if (cb == 0) return S_OK;
    // The budget caps the bytes handed out, so a peer that keeps sending cannot hold a reply open
    // without end. Here the budget is spent; this test also keeps the next line's subtraction from
    // wrapping.
    if (m_cbTaken >= m_cbBudget) return KVSANE_E_PROTOCOL;
    if (cb > m_cbBudget - m_cbTaken) cb = m_cbBudget - m_cbTaken;
    // Receiving is allowed only with an empty buffer: bytes already buffered are older in the
    // stream and must go out first.
    if (m_cbStart == m_cbEnd) {
        // Large reads go straight to the caller's memory.
        if (cb >= m_buffer.size()) {
            const HRESULT hr = Receive(pv, cb, pcbGot);
            if (FAILED(hr)) return hr;
            if (*pcbGot == 0) m_bPeerClosed = true;
            m_cbTaken += *pcbGot;
            return *pcbGot == 0 ? KVSANE_E_CONNECTION_LOST : S_OK;
        }
        const HRESULT hr = Fill();
        if (FAILED(hr)) return hr;
    }
    const size_t cbCopy = cb < m_cbEnd - m_cbStart ? cb : m_cbEnd - m_cbStart;
    memcpy(pv, m_buffer.data() + m_cbStart, cbCopy);
    m_cbStart += cbCopy;
    // Counted when handed out, not when received: bytes read ahead into the buffer are not yet
    // charged to the budget.
    m_cbTaken += cbCopy;
    *pcbGot = cbCopy;
    return S_OK;
}

// Waits until the reply has begun without consuming any of it: the bytes that arrive stay in the
// buffer for the next read. Returns at once when some are already there.
HRESULT CReader::Await() noexcept
{
    if (m_cbStart != m_cbEnd) return S_OK;
    return Fill();
}

// Words travel with the high byte first: 00 00 01 02 reads as 258. On failure *pdw is left as it
// was.
HRESULT CReader::Word(uint32_t* pdw) noexcept
{
    BYTE ab[4];
    const HRESULT hr = Bytes(ab, sizeof(ab));
    if (FAILED(hr)) return hr;
    *pdw = (uint32_t{ab[0]} << 24) | (uint32_t{ab[1]} << 16) | (uint32_t{ab[2]} << 8) | ab[3];
    return S_OK;
}

// The same four bytes taken as a signed number, so FF FF FF FF is -1. On failure *pl is set to 0.
HRESULT CReader::Int(int32_t* pl) noexcept
{
    uint32_t dw = 0;
    const HRESULT hr = Word(&dw);
    *pl = static_cast<int32_t>(dw);
    return hr;
}

// A string is a length word, counting the NUL, and then its bytes: "abc" comes as 4, 'a', 'b',
// 'c', 0. Length 0 is a null string and length 1 an empty one; both leave pText empty, and only
// pbNull tells them apart. The assignment can throw, which ReadString catches.
HRESULT CReader::String(std::string* pText, bool* pbNull)
{
    pText->clear();
    if (pbNull) *pbNull = false;
    uint32_t cb = 0;
    HRESULT hr = Word(&cb);
    if (FAILED(hr)) return hr;
    if (cb == 0) {
        if (pbNull) *pbNull = true;
        return S_OK;
    }
    // Tested before any byte is read, because the array below has a fixed size.
    if (cb > kMaxString) return KVSANE_E_PROTOCOL;
    char sz[kMaxString];
    hr = Bytes(sz, cb);
    if (FAILED(hr)) return hr;
    // The NUL is part of the array, and the text ends there and only there.
    if (sz[cb - 1] != '\0' || memchr(sz, '\0', cb - 1) != nullptr) return KVSANE_E_PROTOCOL;
    pText->assign(sz, cb - 1);
    return S_OK;
}

// Appends the high byte first whatever the machine's own order, so 258 becomes 00 00 01 02.
// Growing the vector can throw, so callers build their requests inside a try block.
CRequest& CRequest::Word(uint32_t dw)
{
    const BYTE ab[4] = {static_cast<BYTE>(dw >> 24), static_cast<BYTE>(dw >> 16), static_cast<BYTE>(dw >> 8),
                        static_cast<BYTE>(dw)};
    m_data.insert(m_data.end(), ab, ab + 4);
    return *this;
}

// The counterpart of CReader::String: "ab" goes out as 3, 'a', 'b', 0. An empty text is still a
// string of length 1; only bNull produces the bare zero word.
CRequest& CRequest::String(const std::string& text, bool bNull)
{
    if (bNull) return Word(0);
    Word(static_cast<uint32_t>(text.size() + 1));
    m_data.insert(m_data.end(), text.begin(), text.end());
    m_data.push_back(0);
    return *this;
}

// Appends raw bytes with neither a length nor padding. The caller writes the count first, as
// ControlOption does for a string's value area.
CRequest& CRequest::Bytes(const void* pv, size_t cb)
{
    const BYTE* p = static_cast<const BYTE*>(pv);
    m_data.insert(m_data.end(), p, p + cb);
    return *this;
}

// ---------------------------------------------------------------------------
// Statuses and authorization answers
// ---------------------------------------------------------------------------

HRESULT StatusToHr(int32_t lStatus) noexcept
{
    // Other codes from 1 to 0x7F are wrapped with their number kept, so 9 becomes
    // KVSANE_E_SANE(9). Negative values and those from 0x80 up become KVSANE_E_PROTOCOL, which
    // CClient::Status takes as a reason to drop the connection.
    switch (lStatus) {
    case STATUS_GOOD:
        return S_OK;
    case STATUS_ACCESS_DENIED:
        return KVSANE_E_ACCESS_DENIED;
    case STATUS_DEVICE_BUSY:
        return KVSANE_E_DEVICE_BUSY;
    default:
        return lStatus > 0 && lStatus < 0x80 ? KVSANE_E_SANE(static_cast<DWORD>(lStatus)) : KVSANE_E_PROTOCOL;
    }
}

// Gives "$MD5$" followed by the digest as 32 lower-case hexadecimal digits, 37 characters in all.
// pAnswer is written only on success.
HRESULT Md5Answer(const std::string& password, const std::string& salt, std::string* pAnswer) noexcept
{
    HCRYPTPROV hProv = 0;
    // Hashing needs no stored key, so the context is opened without a key container.
    if (!::CryptAcquireContextW(&hProv, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return HResultFromLastError();
    HRESULT hr = S_OK;
    HCRYPTHASH hHash = 0;
    BYTE abDigest[16];
    DWORD cbDigest = sizeof(abDigest);
    // The daemon digests the challenge first, then the password.
    std::string text;
    // The function is noexcept, so a failed allocation has to be caught, and caught here, where
    // the provider is still to be released.
    try {
        text = salt + password;
    } catch (...) {
        ::CryptReleaseContext(hProv, 0);
        return E_OUTOFMEMORY;
    }
    // The chain stops at the first call that fails, and its error is fetched at once: the cleanup
    // calls further down could overwrite the thread's last error.
    if (!::CryptCreateHash(hProv, CALG_MD5, 0, 0, &hHash) ||
        !::CryptHashData(hHash, reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), 0) ||
        !::CryptGetHashParam(hHash, HP_HASHVAL, abDigest, &cbDigest, 0))
        hr = HResultFromLastError();
    else if (cbDigest != sizeof(abDigest))
        hr = E_UNEXPECTED;
    ::SecureZeroMemory(text.data(), text.size());
    // Still 0 when the hash could not be created.
    if (hHash) ::CryptDestroyHash(hHash);
    ::CryptReleaseContext(hProv, 0);
    if (FAILED(hr)) return hr;
    static const char kHex[] = "0123456789abcdef";
    try {
        std::string answer = "$MD5$";
        // High half first: the byte 0xA7 becomes "a7".
        for (BYTE b : abDigest) {
            answer.push_back(kHex[b >> 4]);
            answer.push_back(kHex[b & 15]);
        }
        *pAnswer = std::move(answer);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// ---------------------------------------------------------------------------
// The calls
// ---------------------------------------------------------------------------

namespace {

// Whether the server at host:port answers a request of HTTP's with an HTTP
// status line within dwWaitMs (after its connection is made).
bool AnswersHttp(IConnector* pConnector, const std::string& host, unsigned short port, DWORD dwWaitMs) noexcept
{
    // A connection of its own, closed on return. The control connection is not touched, so a
    // daemon that was merely slow can still deliver its reply there.
    std::unique_ptr<ITransport> pTransport;
    if (FAILED(pConnector->Connect(host, port, CHANNEL::Control, &pTransport))) return false;
    static const char kRequest[] = "HEAD / HTTP/1.0\r\n\r\n";
    // The array's closing NUL is not part of the request.
    if (FAILED(pTransport->Send(kRequest, sizeof(kRequest) - 1))) return false;
    static const char kStatusLine[] = "HTTP/";
    char ach[sizeof(kStatusLine) - 1];
    size_t cchGot = 0;
    // The clock starts here, after connecting and sending, so those two steps add to the time the
    // caller spends.
    const ULONGLONG ullEnd = ::GetTickCount64() + dwWaitMs;
    // The five characters may come in pieces, such as "HT" and then "TP/". Each pass waits only
    // for what is left of the time, and the test against ullEnd keeps that difference above zero.
    while (cchGot < sizeof(ach)) {
        const ULONGLONG ullNow = ::GetTickCount64();
        if (ullNow >= ullEnd) return false;
        size_t cbGot = 0;
        const HRESULT hr = pTransport->ReceiveWithin(ach + cchGot, sizeof(ach) - cchGot, &cbGot,
                                                     static_cast<DWORD>(ullEnd - ullNow), nullptr);
        if (FAILED(hr) || cbGot == 0) return false;
        cchGot += cbGot;
    }
    return memcmp(ach, kStatusLine, sizeof(ach)) == 0;
}

}  // namespace

// An intact connection still gets its RPC_EXIT when the client is destroyed without an explicit
// call.
CClient::~CClient() { Exit(); }

// Results pass through here on their way to the caller. Success changes nothing; the first failure
// tears the connection down. Since m_pReader is null afterwards and the Read helpers use it
// without a test, a caller must stop at its first failed read.
HRESULT CClient::Broken(HRESULT hr) noexcept
{
    // A reply that did not come whole within its bound.
    if (hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT)) hr = KVSANE_E_CONNECTION_LOST;
    // After a fault the position in the stream is unknown: nothing more
    // can be read from it with any meaning.
    if (FAILED(hr) && m_hrBroken == S_OK) {
        // Later calls see one of these two codes, while the present caller gets the exact one:
        // running out of memory in the middle of a reply returns E_OUTOFMEMORY now and
        // KVSANE_E_CONNECTION_LOST from the next call.
        m_hrBroken = hr == KVSANE_E_PROTOCOL ? KVSANE_E_PROTOCOL : KVSANE_E_CONNECTION_LOST;
        // The reader was built on the transport's raw pointer, so it goes first.
        m_pReader.reset();
        m_pTransport.reset();
        m_bOpen = false;
    }
    return hr;
}

// A status such as "device busy" is an ordinary answer and keeps the connection. That holds only
// if the reply's other fields have been read before the caller returns, or they would be taken for
// the next reply.
HRESULT CClient::Status(int32_t lStatus) noexcept
{
    // A status SANE does not have is a reply the protocol does not allow.
    const HRESULT hr = StatusToHr(lStatus);
    return hr == KVSANE_E_PROTOCOL ? Broken(hr) : hr;
}

// Sends a request and prepares the reader for its reply, which the caller must then read to the
// end. A broken connection repeats its kept error; one that was never made, or was ended by Exit,
// reports KVSANE_E_CONNECTION_LOST.
HRESULT CClient::Call(const CRequest& request) noexcept
{
    if (m_hrBroken != S_OK) return m_hrBroken;
    if (!m_pTransport) return KVSANE_E_CONNECTION_LOST;
    m_pReader->StartReply(kMaxReply);
    // The transport bounds each read; the reply as a whole ends here, however
    // slowly its bytes come.
    m_pReader->SetWait(::GetTickCount64() + m_dwReplyMs, nullptr);
    return Broken(m_pTransport->Send(request.Data().data(), request.Data().size()));
}

// Sends only; the reply is the caller's to read. An allocation can fail here only before anything
// is sent, so that error does not go through Broken.
HRESULT CClient::SendOnHandle(uint32_t dwRpc) noexcept
{
    try {
        CRequest request(dwRpc);
        request.Word(static_cast<uint32_t>(m_lHandle));
        return Call(request);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// Reads past the reply's budget or deadline arrive here as failures too and end the connection.
HRESULT CClient::ReadWord(uint32_t* pdw) noexcept { return Broken(m_pReader->Word(pdw)); }

HRESULT CClient::ReadInt(int32_t* pl) noexcept { return Broken(m_pReader->Int(pl)); }

// Running out of memory is a fault here, unlike while building a request: the rest of the reply is
// still unread in the stream.
HRESULT CClient::ReadString(std::string* pText, bool* pbNull) noexcept
{
    try {
        return Broken(m_pReader->String(pText, pbNull));
    } catch (...) {
        return Broken(E_OUTOFMEMORY);
    }
}

// Gives the server a short quiet time to begin its reply and, if nothing comes, asks over a second
// connection whether it speaks HTTP. S_OK does not promise that a reply has begun, only that
// waiting for it is still worthwhile. The reader is used directly because Broken would drop the
// connection on the timeout that is expected here.
HRESULT CClient::AwaitInitReply(const std::string& host, unsigned short port) noexcept
{
    // Zero turns the probe off, and a quiet time as long as the reply's own bound would leave no
    // time to gain.
    if (m_dwProbeQuietMs == 0 || m_dwProbeQuietMs >= m_dwReplyMs) return S_OK;
    const ULONGLONG ullNow = ::GetTickCount64();
    // Both bounds count from the same ullNow. With a quiet time of 2000 ms and a reply bound of
    // 10000 ms, silence leads to the probe after 2 seconds, and the reply may still come until
    // second 10; the probe's time is not added.
    m_pReader->SetWait(ullNow + m_dwProbeQuietMs, nullptr);
    const HRESULT hr = m_pReader->Await();
    // The reply's own bound, as Call set it.
    m_pReader->SetWait(ullNow + m_dwReplyMs, nullptr);
    // Either the reply has begun or the connection failed; both are for Connect to judge.
    if (hr != HRESULT_FROM_WIN32(ERROR_TIMEOUT)) return hr;
    // A daemon may be slow to begin (it looks up the client's name first):
    // only an HTTP server's answer ends the wait early.
    return AnswersHttp(m_pConnector, host, port, m_dwProbeMs) ? KVSANE_E_NOT_SANE : S_OK;
}

// Opens the control connection and performs the protocol's first exchange. It is the one place
// that clears m_hrBroken, and it does so after Exit, which consults the old value to decide
// whether a farewell can be sent.
HRESULT CClient::Connect(const std::string& host, unsigned short port, const std::string& user) noexcept
{
    Exit();
    m_hrBroken = S_OK;
    try {
        // Both are needed later: Start connects to the same host for the image data, and
        // AnswerAuthorization falls back on this user name.
        m_host = host;
        m_user = user;
        HRESULT hr = m_pConnector->Connect(host, port, CHANNEL::Control, &m_pTransport);
        if (FAILED(hr)) {
            m_pTransport.reset();
            return hr;
        }
        m_pReader.reset(new CReader(m_pTransport.get()));
        CRequest request(RPC_INIT);
        // Without a user name a null string is sent, not an empty one.
        request.Word(kVersionCode).String(user, user.empty());
        hr = Call(request);
        if (FAILED(hr)) return hr;
        hr = AwaitInitReply(host, port);
        int32_t lStatus = 0;
        uint32_t dwVersion = 0;
        // Read straight from m_pReader, not through ReadInt: Broken would destroy the reader, and
        // its PeerClosed and Taken are still needed below to tell a refusal from a lost
        // connection.
        if (SUCCEEDED(hr)) hr = m_pReader->Int(&lStatus);
        // Every SANE status is below 0x80: a first word beyond is no daemon's
        // ("HTTP" of an HTTP server's status line, a TLS record), and is
        // told before any more of the reply is waited for.
        if (SUCCEEDED(hr) && static_cast<uint32_t>(lStatus) >= 0x80) hr = KVSANE_E_NOT_SANE;
        if (SUCCEEDED(hr)) hr = m_pReader->Word(&dwVersion);
        if (hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT)) hr = KVSANE_E_CONNECTION_LOST;
        // A daemon that refuses the host closes the connection without a
        // word of reply; one that closes part way through its reply broke.
        if (FAILED(hr) && m_pReader->PeerClosed() && m_pReader->Taken() == 0) hr = KVSANE_E_ACCESS_DENIED;
        // Called for its effect alone. The result is ignored so that hr keeps the exact reason,
        // and the broken mark stops Exit from sending RPC_EXIT.
        Broken(hr);
        if (SUCCEEDED(hr)) hr = Status(lStatus);
        // The top byte is the major version: 0x01000003 shifted right by 24 gives 1. The lower
        // bytes may differ.
        if (SUCCEEDED(hr) && (dwVersion >> 24) != 1) hr = KVSANE_E_PROTOCOL;
        if (FAILED(hr)) {
            Exit();
            return hr;
        }
        m_dwDaemonVersion = dwVersion;
        return S_OK;
    } catch (const std::bad_alloc&) {
        Exit();
        return E_OUTOFMEMORY;
    }
}

// Empties the caller's list first and fills it only when the whole reply has proved valid, so a
// failure never leaves a partial list.
HRESULT CClient::GetDevices(std::vector<DEVICE>* pDevices) noexcept
{
    pDevices->clear();
    try {
        KV_RETURN_IF_FAILED(Call(CRequest(RPC_GET_DEVICES)));
        int32_t lStatus = 0;
        uint32_t cEntries = 0;
        KV_RETURN_IF_FAILED(ReadInt(&lStatus));
        // The list is there even after a failed status, with undefined contents.
        KV_RETURN_IF_FAILED(ReadWord(&cEntries));
        // One more than the device limit, for the terminating null entry.
        if (cEntries > kMaxDevices + 1) return Broken(KVSANE_E_PROTOCOL);
        std::vector<DEVICE> devices;
        bool bEnded = false;
        for (uint32_t i = 0; i < cEntries; ++i) {
            uint32_t dwNull = 0;
            // Entries are sent as pointers: 0 means that a record follows, anything else is a
            // null. Two devices therefore come as a count of 3 with the markers 0, 0 and 1.
            KV_RETURN_IF_FAILED(ReadWord(&dwNull));
            if (dwNull != 0) {
                // Only the last entry is the list's terminating null.
                if (i + 1 != cEntries) return Broken(KVSANE_E_PROTOCOL);
                bEnded = true;
                continue;
            }
            DEVICE device;
            for (std::string* pText : {&device.name, &device.vendor, &device.model, &device.type})
                KV_RETURN_IF_FAILED(ReadString(pText));
            devices.push_back(std::move(device));
        }
        // Judged only now, with the list consumed, so that a refusal leaves the connection usable.
        KV_RETURN_IF_FAILED(Status(lStatus));
        // An array of no entries at all passes as an empty list; any other has to end with its
        // null.
        if (!bEnded && cEntries != 0) return Broken(KVSANE_E_PROTOCOL);
        *pDevices = std::move(devices);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return Broken(E_OUTOFMEMORY);
    }
}

// Answers one request for credentials and reads the acknowledgement, after which the daemon sends
// the interrupted call's reply again from its start. Callers therefore go back to the top of their
// loop, counting rounds from 0, so at most kMaxAuthorizations answers are given for one call.
HRESULT CClient::AnswerAuthorization(int iRound, const std::string& resource) noexcept
{
    // The daemon waits for AUTHORIZE before it goes on with the call: a
    // client that gives up leaves the stream where nothing can follow.
    if (iRound >= kMaxAuthorizations) return Broken(KVSANE_E_ACCESS_DENIED);
    std::string user, password, answer;
    HRESULT hr = S_OK;
    try {
        std::string name = resource;
        std::string salt;
        const size_t ich = resource.find("$MD5$");
        const bool bMd5 = ich != std::string::npos;
        // The marker splits the resource: "flatbed$MD5$1a2b" gives the name "flatbed" for the
        // credential lookup and the salt "1a2b". The 5 is the marker's length.
        if (bMd5) {
            name = resource.substr(0, ich);
            salt = resource.substr(ich + 5);
            if (salt.size() > 128) return Broken(KVSANE_E_PROTOCOL);
        }
        // S_FALSE, also used when there is no credentials object, leads to the user name given to
        // Connect and an empty password.
        hr = m_pCredentials ? m_pCredentials->Find(name, &user, &password) : S_FALSE;
        if (hr == S_FALSE) {
            user = m_user;
            password.clear();
        }
        // Credentials that cannot be sent as they are kept are not sent at all.
        if (FAILED(hr)) {
            hr = KVSANE_E_ACCESS_DENIED;
        } else if (bMd5) {
            // A daemon that offers the digest never gets the password itself.
            hr = Md5Answer(password, salt, &answer);
        } else {
            hr = S_OK;
            answer = password;
        }
        if (SUCCEEDED(hr)) {
            CRequest request(RPC_AUTHORIZE);
            // The resource goes back whole, marker and salt included, not just the name used for
            // the lookup.
            request.String(resource).String(user).String(answer);
            hr = Call(request);
            // The request's buffer holds a copy of the answer.
            request.Wipe();
        }
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    ::SecureZeroMemory(password.data(), password.size());
    ::SecureZeroMemory(answer.data(), answer.size());
    // Even a purely local failure ends the connection, because the daemon is still waiting for
    // RPC_AUTHORIZE. If Call has already broken it, this changes nothing more.
    KV_RETURN_IF_FAILED(Broken(hr));
    uint32_t dwDummy = 0;
    // The word's value is not used, but it has to leave the stream. The repeated reply that
    // follows shares the byte budget and deadline which the Call above started afresh.
    return ReadWord(&dwDummy);
}

// Opens a device and keeps its handle for later calls. There is one handle at a time: a device
// still open is closed first, and a failure to close it fails the new open.
HRESULT CClient::Open(const std::string& device) noexcept
{
    try {
        if (m_bOpen) KV_RETURN_IF_FAILED(Close());
        CRequest request(RPC_OPEN);
        request.String(device);
        KV_RETURN_IF_FAILED(Call(request));
        // The call goes on after each authorization: its reply comes again.
        for (int iRound = 0;; ++iRound) {
            int32_t lStatus = 0, lHandle = 0;
            std::string resource;
            bool bNoResource = true;
            KV_RETURN_IF_FAILED(ReadInt(&lStatus));
            KV_RETURN_IF_FAILED(ReadInt(&lHandle));
            KV_RETURN_IF_FAILED(ReadString(&resource, &bNoResource));
            // With a resource present, the status and handle just read are not yet the call's
            // answer.
            if (!bNoResource) {
                KV_RETURN_IF_FAILED(AnswerAuthorization(iRound, resource));
                continue;
            }
            // An unknown device name is refused as an invalid argument.
            if (lStatus == STATUS_INVAL) return KVSANE_E_UNKNOWN_DEVICE;
            KV_RETURN_IF_FAILED(Status(lStatus));
            m_lHandle = lHandle;
            m_bOpen = true;
            return S_OK;
        }
    } catch (const std::bad_alloc&) {
        return Broken(E_OUTOFMEMORY);
    }
}

// Reads the option descriptors in the daemon's order. An entry's place in the list is the option
// number that ControlOption expects as its index, which is why a null entry fails the call and is
// not skipped.
HRESULT CClient::GetOptions(std::vector<OPTION>* pOptions) noexcept
{
    pOptions->clear();
    if (!m_bOpen) return E_HANDLE;
    KV_RETURN_IF_FAILED(SendOnHandle(RPC_GET_OPTION_DESCRIPTORS));
    try {
        uint32_t cOptions = 0;
        KV_RETURN_IF_FAILED(ReadWord(&cOptions));
        // Checked before the vector is sized from it.
        if (cOptions > kMaxOptions) return Broken(KVSANE_E_PROTOCOL);
        std::vector<OPTION> options(cOptions);
        for (OPTION& option : options) {
            uint32_t dwNull = 0;
            KV_RETURN_IF_FAILED(ReadWord(&dwNull));
            if (dwNull != 0) return Broken(KVSANE_E_PROTOCOL);
            // A null string is accepted here and becomes an empty one, since its null flag is not
            // asked for.
            for (std::string* pText : {&option.name, &option.title, &option.desc}) KV_RETURN_IF_FAILED(ReadString(pText));
            for (int32_t* pl : {&option.type, &option.unit, &option.size, &option.cap, &option.constraintType})
                KV_RETURN_IF_FAILED(ReadInt(pl));
            // The size later sets how large ControlOption's value area is, so it is bounded here
            // already.
            if (option.size < 0 || static_cast<uint32_t>(option.size) > kMaxValueSize) return Broken(KVSANE_E_PROTOCOL);
            if (option.type < TYPE_BOOL || option.type > TYPE_GROUP) return Broken(KVSANE_E_PROTOCOL);
            switch (option.constraintType) {
            case CONSTRAINT_NONE:
                break;
            case CONSTRAINT_RANGE: {
                // The range is sent as a pointer, so a null marker comes before its three words.
                uint32_t dwRangeNull = 0;
                KV_RETURN_IF_FAILED(ReadWord(&dwRangeNull));
                if (dwRangeNull != 0) return Broken(KVSANE_E_PROTOCOL);
                for (int32_t* pl : {&option.range.min, &option.range.max, &option.range.quant}) KV_RETURN_IF_FAILED(ReadInt(pl));
                // A range of a single value is allowed, and so is a quantization of 0.
                if (option.range.min > option.range.max || option.range.quant < 0) return Broken(KVSANE_E_PROTOCOL);
                break;
            }
            case CONSTRAINT_WORD_LIST: {
                // The list's first word is the count of the words after it.
                uint32_t cWords = 0;
                KV_RETURN_IF_FAILED(ReadWord(&cWords));
                // The outer count includes the list's own first word: the values 75, 150 and 300
                // come as 4, 3, 75, 150, 300. Both counts have to agree, and at least the inner
                // one must be present.
                if (cWords == 0 || cWords > kMaxListEntries + 1) return Broken(KVSANE_E_PROTOCOL);
                int32_t lCount = 0;
                KV_RETURN_IF_FAILED(ReadInt(&lCount));
                if (lCount < 0 || static_cast<uint32_t>(lCount) != cWords - 1) return Broken(KVSANE_E_PROTOCOL);
                option.words.resize(cWords - 1);
                for (int32_t& l : option.words) KV_RETURN_IF_FAILED(ReadInt(&l));
                break;
            }
            case CONSTRAINT_STRING_LIST: {
                // Strings, then the null that ends the list.
                uint32_t cStrings = 0;
                KV_RETURN_IF_FAILED(ReadWord(&cStrings));
                // The count includes the closing null: "Color" and "Gray" come with a count of 3.
                // The null must stand at the end and nowhere before it.
                if (cStrings == 0 || cStrings > kMaxListEntries + 1) return Broken(KVSANE_E_PROTOCOL);
                option.strings.resize(cStrings - 1);
                for (std::string& text : option.strings) {
                    bool bNull = false;
                    KV_RETURN_IF_FAILED(ReadString(&text, &bNull));
                    if (bNull) return Broken(KVSANE_E_PROTOCOL);
                }
                std::string last;
                bool bNull = false;
                KV_RETURN_IF_FAILED(ReadString(&last, &bNull));
                if (!bNull) return Broken(KVSANE_E_PROTOCOL);
                break;
            }
            default:
                // The length of an unknown constraint's data is unknown too, so there is no way to
                // skip to the next option.
                return Broken(KVSANE_E_PROTOCOL);
            }
        }
        *pOptions = std::move(options);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return Broken(E_OUTOFMEMORY);
    }
}

// pWords or pText, chosen by the option's type, goes both ways: its value is sent with the request
// and, on success, replaced by the one the daemon returns. Arguments are checked before anything
// is sent, so a refusal there costs neither the connection nor the caller's value.
HRESULT CClient::ControlOption(int32_t index, int32_t action, const OPTION& option, std::vector<int32_t>* pWords,
                               std::string* pText, int32_t* pInfo) noexcept
{
    *pInfo = 0;
    if (!m_bOpen) return E_HANDLE;
    const bool bString = option.type == TYPE_STRING;
    const bool bButton = option.type == TYPE_BUTTON;
    const bool bWords = option.type == TYPE_BOOL || option.type == TYPE_INT || option.type == TYPE_FIXED || bButton;
    if (!bString && !bWords) return E_INVALIDARG;
    // A button has no value: an empty array of words, whatever its size says.
    std::vector<int32_t> noValue;
    // Lets the caller pass a null pWords for a button.
    if (bButton) pWords = &noValue;
    if (bString ? pText == nullptr : pWords == nullptr) return E_POINTER;
    const uint32_t cbValue = static_cast<uint32_t>(option.size);
    if (option.size < 0 || cbValue > kMaxValueSize) return E_INVALIDARG;
    // Numeric values are whole 4-byte words: a size of 8 is two of them.
    if (bWords && !bButton && (cbValue == 0 || cbValue % 4 != 0)) return E_INVALIDARG;
    // The NUL needs room too: a size of 8 takes at most 7 characters.
    if (bString && pText->size() + 1 > cbValue) return E_INVALIDARG;
    try {
        CRequest request(RPC_CONTROL_OPTION);
        request.Word(static_cast<uint32_t>(m_lHandle)).Word(static_cast<uint32_t>(index)).Word(static_cast<uint32_t>(action));
        request.Word(static_cast<uint32_t>(option.type)).Word(cbValue);
        if (bString) {
            // The value area is the option's size, the text NUL-padded into it.
            std::string area = *pText;
            area.resize(cbValue, '\0');
            request.Word(cbValue).Bytes(area.data(), area.size());
        } else {
            std::vector<int32_t> words = *pWords;
            // A list that is too short is filled with zeros and one that is too long is cut, so
            // the count sent always fits the size.
            words.resize(bButton ? 0 : cbValue / 4, 0);
            request.Word(static_cast<uint32_t>(words.size()));
            for (int32_t l : words) request.Word(static_cast<uint32_t>(l));
        }
        KV_RETURN_IF_FAILED(Call(request));
    } catch (const std::bad_alloc&) {
        // Nothing has been sent when an allocation fails here, so the connection stays as it is.
        return E_OUTOFMEMORY;
    }
    try {
        for (int iRound = 0;; ++iRound) {
            int32_t lStatus = 0, lInfo = 0, lType = 0, lSize = 0;
            uint32_t cElements = 0;
            for (int32_t* pl : {&lStatus, &lInfo, &lType, &lSize}) KV_RETURN_IF_FAILED(ReadInt(pl));
            KV_RETURN_IF_FAILED(ReadWord(&cElements));
            // An automatic setting may come back without its value.
            const bool bValueBack = !bButton && (action != ACTION_SET_AUTO || lSize != 0);
            if (lType != option.type || (bValueBack && static_cast<uint32_t>(lSize) != cbValue)) {
                // A failed call may leave the rest undefined, but its shape holds.
                if (lStatus == STATUS_GOOD) return Broken(KVSANE_E_PROTOCOL);
            }
            // The value is read into the option's own area, never beyond it.
            std::vector<int32_t> words;
            std::string text;
            if (bString) {
                // The bound holds whatever the status is, because the count decides how much is
                // allocated and read.
                if (cElements > cbValue) return Broken(KVSANE_E_PROTOCOL);
                text.resize(cElements);
                KV_RETURN_IF_FAILED(Broken(m_pReader->Bytes(text.data(), cElements)));
                // The text ends inside the option's area, NUL included.
                const size_t cch = strnlen(text.c_str(), text.size());
                // No NUL was found when cch equals the count: 8 bytes holding "Gray" and padding
                // give 4 and pass, while 8 bytes without a NUL give 8 and are refused after a good
                // status.
                if (cch == cElements && cElements != 0 && lStatus == STATUS_GOOD) return Broken(KVSANE_E_PROTOCOL);
                text.resize(cch);
            } else {
                // For a button, words that come within this bound are consumed and dropped, which
                // keeps the stream in step.
                if (cElements > cbValue / 4) return Broken(KVSANE_E_PROTOCOL);
                words.resize(cElements);
                for (int32_t& l : words) KV_RETURN_IF_FAILED(ReadInt(&l));
            }
            std::string resource;
            bool bNoResource = true;
            KV_RETURN_IF_FAILED(ReadString(&resource, &bNoResource));
            if (!bNoResource) {
                KV_RETURN_IF_FAILED(AnswerAuthorization(iRound, resource));
                continue;
            }
            // Told apart from other failures so the caller can see that the value was refused. For
            // other actions the same status goes through Status.
            if (lStatus == STATUS_INVAL && action == ACTION_SET_VALUE) return KVSANE_E_OPTION_REFUSED;
            KV_RETURN_IF_FAILED(Status(lStatus));
            if (!bValueBack) {
                // Nothing to hand back.
            } else if (bString) {
                *pText = std::move(text);
            } else {
                // Fewer words than the option's size calls for would leave the caller with an
                // incomplete value.
                if (words.size() != cbValue / 4) return Broken(KVSANE_E_PROTOCOL);
                *pWords = std::move(words);
            }
            *pInfo = lInfo;
            return S_OK;
        }
    } catch (const std::bad_alloc&) {
        return Broken(E_OUTOFMEMORY);
    }
}

// The status and the six parameters are all read before the status is judged. pParams is written
// only on success.
HRESULT CClient::GetParameters(PARAMETERS* pParams) noexcept
{
    if (!m_bOpen) return E_HANDLE;
    KV_RETURN_IF_FAILED(SendOnHandle(RPC_GET_PARAMETERS));
    int32_t lStatus = 0;
    PARAMETERS params;
    for (int32_t* pl : {&lStatus, &params.format, &params.lastFrame, &params.bytesPerLine, &params.pixelsPerLine,
                        &params.lines, &params.depth})
        KV_RETURN_IF_FAILED(ReadInt(pl));
    KV_RETURN_IF_FAILED(Status(lStatus));
    *pParams = params;
    return S_OK;
}

// Starts a scan and connects to the port the daemon names for the image data. The control
// connection stays in use beside the stream, for Cancel for example.
HRESULT CClient::Start(std::unique_ptr<CDataStream>* ppStream, uint32_t* pdwByteOrder) noexcept
{
    ppStream->reset();
    *pdwByteOrder = 0;
    if (!m_bOpen) return E_HANDLE;
    KV_RETURN_IF_FAILED(SendOnHandle(RPC_START));
    try {
        for (int iRound = 0;; ++iRound) {
            int32_t lStatus = 0;
            uint32_t dwPort = 0, dwByteOrder = 0;
            std::string resource;
            bool bNoResource = true;
            KV_RETURN_IF_FAILED(ReadInt(&lStatus));
            KV_RETURN_IF_FAILED(ReadWord(&dwPort));
            KV_RETURN_IF_FAILED(ReadWord(&dwByteOrder));
            KV_RETURN_IF_FAILED(ReadString(&resource, &bNoResource));
            if (!bNoResource) {
                KV_RETURN_IF_FAILED(AnswerAuthorization(iRound, resource));
                continue;
            }
            KV_RETURN_IF_FAILED(Status(lStatus));
            // Checked while still 32 bits wide: narrowed first, 65616 would turn into port 80.
            if (dwPort == 0 || dwPort > 65535) return Broken(KVSANE_E_PROTOCOL);
            if (dwByteOrder != kLittleEndian && dwByteOrder != kBigEndian) return Broken(KVSANE_E_PROTOCOL);
            std::unique_ptr<ITransport> pData;
            const HRESULT hr = m_pConnector->Connect(m_host, static_cast<unsigned short>(dwPort), CHANNEL::Data, &pData);
            if (FAILED(hr)) {
                // The daemon has already started the scan, so it is told to stop. The result is
                // ignored in favour of the connection error that caused this.
                Cancel();
                // The daemon has just answered on the control connection, so "unreachable" would
                // mislead the caller.
                return hr == KVSANE_E_DAEMON_UNREACHABLE ? KVSANE_E_CONNECTION_LOST : hr;
            }
            ppStream->reset(new CDataStream(std::move(pData)));
            *pdwByteOrder = dwByteOrder;
            return S_OK;
        }
    } catch (const std::bad_alloc&) {
        return Broken(E_OUTOFMEMORY);
    }
}

// For calls answered by a single word of no meaning to the client. It still has to be read, or the
// next call would take it for its status.
HRESULT CClient::CallOnHandle(uint32_t dwRpc) noexcept
{
    KV_RETURN_IF_FAILED(SendOnHandle(dwRpc));
    uint32_t dwDummy = 0;
    return ReadWord(&dwDummy);
}

// Ends the scan but not the handle, which stays open until Close.
HRESULT CClient::Cancel() noexcept
{
    if (!m_bOpen) return E_HANDLE;
    return CallOnHandle(RPC_CANCEL);
}

// Closing with nothing open succeeds, unlike the other calls on a handle. The flag is cleared
// before the call, so a failed close is not tried again on the same handle.
HRESULT CClient::Close() noexcept
{
    if (!m_bOpen) return S_OK;
    m_bOpen = false;
    return CallOnHandle(RPC_CLOSE);
}

// RPC_EXIT gets no reply, and a failure to send it does not matter because the connection is
// dropped either way. Nothing is sent on a broken connection. m_hrBroken is kept, so calls made
// after this still report the earlier fault.
void CClient::Exit() noexcept
{
    if (m_pTransport && m_hrBroken == S_OK) {
        try {
            const CRequest request(RPC_EXIT);
            m_pTransport->Send(request.Data().data(), request.Data().size());
        } catch (...) {
        }
    }
    m_pReader.reset();
    m_pTransport.reset();
    m_bOpen = false;
}

// ---------------------------------------------------------------------------
// Image data
// ---------------------------------------------------------------------------

// Image data comes in records of a few KiB: one read takes whatever has
// arrived of many of them.
CDataStream::CDataStream(std::unique_ptr<ITransport> pTransport)
    : m_pTransport(std::move(pTransport)), m_reader(m_pTransport.get(), 1 << 20)
{
}

// Makes the result final: later Reads return it again. m_reader was built on the transport freed
// here, so it must not be used any more; the m_bEnded test at the top of Read sees to that.
HRESULT CDataStream::End(HRESULT hr) noexcept
{
    m_bEnded = true;
    m_hrEnd = hr;
    m_pTransport.reset();
    return m_hrEnd;
}

// Cancellation keeps its own code, while other reader failures are reported as a lost connection.
HRESULT CDataStream::Failed(HRESULT hr) noexcept
{
    // A wait that ran out leaves the stream where it was; anything else ends it.
    if (hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT)) return hr;
    return End(hr == KVSANE_E_CANCELLED ? hr : KVSANE_E_CONNECTION_LOST);
}

// Returns at most cb bytes, taken from a single record, and S_FALSE once the scan has ended
// normally. ullDeadline is an absolute tick count, with 0 for none. After a timeout the same call
// can be repeated, since the position within a length, a record or the closing status is kept in
// members.
HRESULT CDataStream::Read(void* pv, size_t cb, size_t* pcbGot, ULONGLONG ullDeadline, const CCancel* pCancel) noexcept
{
    *pcbGot = 0;
    if (m_bEnded) return m_hrEnd;
    m_reader.SetWait(ullDeadline, pCancel);
    // Runs until a record with data is at hand. A record larger than cb is spread over several
    // Reads, which skip this loop while some of it is left.
    while (m_cbRecordLeft == 0) {
        // Empty records are no progress: the deadline holds for them too.
        if (ullDeadline != 0 && ::GetTickCount64() >= ullDeadline) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        if (pCancel && pCancel->IsSet()) return End(KVSANE_E_CANCELLED);
        size_t cbGot = 0;
        if (m_bStatusNext) {
            // One byte after the end marker: the status the scan ended with.
            BYTE bStatus = 0;
            const HRESULT hr = m_reader.Some(&bStatus, 1, &cbGot);
            if (FAILED(hr)) return Failed(hr);
            if (cbGot == 0) continue;
            if (bStatus == STATUS_EOF || bStatus == STATUS_GOOD) return End(S_FALSE);
            // STATUS_ACCESS_DENIED is the highest status accepted here, a tighter limit than
            // StatusToHr's own.
            if (bStatus > STATUS_ACCESS_DENIED) return End(KVSANE_E_PROTOCOL);
            return End(StatusToHr(bStatus));
        }
        // The four length bytes may arrive in pieces: after 2 of them, the next pass asks for the
        // other 2 and stores them behind the first.
        const HRESULT hr = m_reader.Some(m_abLength + m_cbLength, sizeof(m_abLength) - m_cbLength, &cbGot);
        if (FAILED(hr)) return Failed(hr);
        m_cbLength += cbGot;
        if (m_cbLength < sizeof(m_abLength)) continue;
        m_cbLength = 0;
        const uint32_t cbRecord = (uint32_t{m_abLength[0]} << 24) | (uint32_t{m_abLength[1]} << 16) |
                                  (uint32_t{m_abLength[2]} << 8) | m_abLength[3];
        // Tested before the size limit, as the marker is not a length.
        if (cbRecord == kEndOfData) {
            m_bStatusNext = true;
            continue;
        }
        if (cbRecord > kMaxRecord) return End(KVSANE_E_PROTOCOL);
        m_cbRecordLeft = cbRecord;  // a record may be empty
    }
    // Never asks beyond the record, or the next record's length bytes would end up in the image:
    // with 100 bytes left, a request for 4096 becomes 100.
    const size_t cbAsk = cb < m_cbRecordLeft ? cb : m_cbRecordLeft;
    size_t cbGot = 0;
    const HRESULT hr = m_reader.Some(pv, cbAsk, &cbGot);
    if (FAILED(hr)) return Failed(hr);
    m_cbRecordLeft -= static_cast<uint32_t>(cbGot);
    *pcbGot = cbGot;
    return S_OK;
}

}  // namespace sane
