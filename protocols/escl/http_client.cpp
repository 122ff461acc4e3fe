#include "protocols/escl/http_client.h"

#include "base/status.h"
#include "drivers/escl/kvescl.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <wincrypt.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace escl {

namespace {

// Time left until dwDeadline (a tick count), 0 once it has passed.
DWORD Remaining(DWORD dwDeadline) noexcept
{
    const LONG l = static_cast<LONG>(dwDeadline - ::GetTickCount());
    return l > 0 ? static_cast<DWORD>(l) : 0;
}

// The end of one wait for a reply's next bytes: dwDeadline, or sooner when
// the reply may go only dwIdleMs without a byte (0: no such bound).
DWORD WaitDeadline(DWORD dwDeadline, DWORD dwIdleMs) noexcept
{
    return dwIdleMs == 0 || Remaining(dwDeadline) <= dwIdleMs ? dwDeadline : ::GetTickCount() + dwIdleMs;
}

HRESULT FromWinHttpError(DWORD dwError) noexcept
{
    switch (dwError) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return KVESCL_E_UNREACHABLE;
    case ERROR_NOT_ENOUGH_MEMORY:
        return E_OUTOFMEMORY;
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return KVESCL_E_PROTOCOL;
    default:
        // Timeouts, resets, TLS failures: the exchange did not happen.
        return KVESCL_E_CONNECTION_LOST;
    }
}

std::wstring Header(HINTERNET hRequest, DWORD dwQuery)
{
    DWORD cb = 0;
    ::WinHttpQueryHeaders(hRequest, dwQuery, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &cb,
                          WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || cb == 0 || cb > 8192) return std::wstring();
    std::wstring value(cb / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(hRequest, dwQuery, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &cb,
                               WINHTTP_NO_HEADER_INDEX))
        return std::wstring();
    value.resize(cb / sizeof(wchar_t));
    return value;
}

// The path of a Location on the same origin: relative ones as they are,
// absolute ones only when scheme, host and port match the scanner's.
HRESULT SameOriginPath(const DEVICE_URL& url, const std::wstring& location, std::wstring* pPath)
{
    if (!location.empty() && location[0] == L'/' && (location.size() < 2 || location[1] != L'/')) {
        *pPath = location;
        return S_OK;
    }
    DEVICE_URL target;
    KV_RETURN_HR_IF(FAILED(ParseDeviceUrl(location.c_str(), &target)), KVESCL_E_REDIRECT);
    KV_RETURN_HR_IF(!target.SameOrigin(url), KVESCL_E_REDIRECT);
    *pPath = target.path.empty() ? L"/" : target.path;
    return S_OK;
}


// ---------------------------------------------------------------------------
// Plain HTTP over a socket of the client's own
//
// WinHTTP under Wine bounds each read of a reply, never the reply: a device
// that sends a byte a second holds any of its calls for as long as it likes,
// and closing the request from another thread does not end a blocked call.
// Nor does Wine hold the reply's head to WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE.
// Over plain HTTP the client therefore speaks HTTP itself, every wait of a
// socket bounded by the request's deadline and every byte of the head
// counted against kHttpMaxHeadBytes.
// ---------------------------------------------------------------------------

bool StartWinsock() noexcept
{
    // Started once per process and kept, as the SANE driver does.
    static const bool bStarted = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return bStarted;
}

void CloseSocket(SOCKET s) noexcept { ::closesocket(s); }
using unique_socket = unique_any<SOCKET, CloseSocket, static_cast<std::intptr_t>(INVALID_SOCKET)>;

// Waits until s is ready (readable, or writable once connected) or
// dwDeadline has passed: S_OK, or KVESCL_E_CONNECTION_LOST.
HRESULT WaitSocket(SOCKET s, bool bWrite, DWORD dwDeadline) noexcept
{
    for (;;) {
        const DWORD dwLeft = Remaining(dwDeadline);
        if (dwLeft == 0) return KVESCL_E_CONNECTION_LOST;
        fd_set ready, failed;
        FD_ZERO(&ready);
        FD_SET(s, &ready);
        FD_ZERO(&failed);
        FD_SET(s, &failed);
        timeval tv{static_cast<long>(dwLeft / 1000), static_cast<long>((dwLeft % 1000) * 1000)};
        const int c = ::select(0, bWrite ? nullptr : &ready, bWrite ? &ready : nullptr, &failed, &tv);
        if (c < 0 || FD_ISSET(s, &failed)) return KVESCL_E_CONNECTION_LOST;
        if (c > 0) return S_OK;
    }
}

/// \brief One connection to the scanner, non-blocking, every wait ending by
/// the deadline.
class CPlainConnection {
public:
    HRESULT Connect(const std::wstring& host, WORD wPort, DWORD dwDeadline) noexcept
    {
        if (!StartWinsock()) return KVESCL_E_UNREACHABLE;
        ADDRINFOW hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = AI_NUMERICSERV;
        const std::wstring service = std::to_wstring(wPort);
        ADDRINFOW* pFirst = nullptr;
        if (::GetAddrInfoW(host.c_str(), service.c_str(), &hints, &pFirst) != 0) return KVESCL_E_UNREACHABLE;
        // The connection has a bound of its own inside the request's.
        const DWORD dwConnectDeadline = ::GetTickCount() + std::min(Remaining(dwDeadline), kEsclConnectTimeoutMs);
        HRESULT hr = KVESCL_E_UNREACHABLE;
        for (ADDRINFOW* p = pFirst; p != nullptr && FAILED(hr) && Remaining(dwConnectDeadline) > 0; p = p->ai_next) {
            unique_socket s(::socket(p->ai_family, p->ai_socktype, p->ai_protocol));
            if (!s) continue;
            u_long ulNonBlocking = 1;
            if (::ioctlsocket(s.get(), FIONBIO, &ulNonBlocking) != 0) continue;
            if (::connect(s.get(), p->ai_addr, static_cast<int>(p->ai_addrlen)) != 0) {
                if (::WSAGetLastError() != WSAEWOULDBLOCK || FAILED(WaitSocket(s.get(), true, dwConnectDeadline))) continue;
                int iError = 0;
                int cbError = sizeof(iError);
                if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&iError), &cbError) != 0 || iError != 0)
                    continue;
            }
            BOOL bNoDelay = TRUE;
            ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bNoDelay), sizeof(bNoDelay));
            m_socket = std::move(s);
            hr = S_OK;
        }
        ::FreeAddrInfoW(pFirst);
        return hr;
    }

    HRESULT Send(const std::string& data, DWORD dwDeadline) noexcept
    {
        size_t ich = 0;
        while (ich < data.size()) {
            const int cb = ::send(m_socket.get(), data.data() + ich, static_cast<int>(std::min<size_t>(data.size() - ich, 1 << 20)), 0);
            if (cb > 0) {
                ich += static_cast<size_t>(cb);
                continue;
            }
            if (cb < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK) return KVESCL_E_CONNECTION_LOST;
            KV_RETURN_IF_FAILED(WaitSocket(m_socket.get(), true, dwDeadline));
        }
        return S_OK;
    }

    /// Between 1 and cb bytes: S_OK; S_FALSE with none once the device has
    /// closed its side; KVESCL_E_CONNECTION_LOST when the connection broke
    /// or nothing came by the deadline.
    HRESULT Receive(char* pb, size_t cb, size_t* pcbGot, DWORD dwDeadline) noexcept
    {
        *pcbGot = 0;
        for (;;) {
            const int cbGot = ::recv(m_socket.get(), pb, static_cast<int>(std::min<size_t>(cb, 1 << 20)), 0);
            if (cbGot > 0) {
                *pcbGot = static_cast<size_t>(cbGot);
                return S_OK;
            }
            if (cbGot == 0) return S_FALSE;
            if (::WSAGetLastError() != WSAEWOULDBLOCK) return KVESCL_E_CONNECTION_LOST;
            KV_RETURN_IF_FAILED(WaitSocket(m_socket.get(), false, dwDeadline));
        }
    }

private:
    unique_socket m_socket;
};

/// \brief A reply as it is read: its head line by line, each byte of it
/// counted against one budget, and its body in pieces.
class CReplyReader {
public:
    /// dwIdleMs: the longest the reply may go without a byte (0: only its deadline).
    CReplyReader(CPlainConnection* pConnection, DWORD dwDeadline, DWORD dwIdleMs)
        : m_pConnection(pConnection), m_dwDeadline(dwDeadline), m_dwIdleMs(dwIdleMs), m_buffer(64 * 1024)
    {
    }

    /// One line without its CRLF (a bare LF ends one too), its bytes taken
    /// from *pcbBudget: past it the reply fails at once with KVESCL_E_PROTOCOL.
    HRESULT Line(std::string* pLine, size_t* pcbBudget)
    {
        pLine->clear();
        for (;;) {
            if (m_ich == m_cb) KV_RETURN_IF_FAILED(FillOrCut());
            const char* pb = m_buffer.data() + m_ich;
            const size_t cbHave = m_cb - m_ich;
            const void* pEnd = std::memchr(pb, '\n', cbHave);
            const size_t cbTake = pEnd ? static_cast<size_t>(static_cast<const char*>(pEnd) - pb) + 1 : cbHave;
            KV_RETURN_HR_IF(cbTake > *pcbBudget, KVESCL_E_PROTOCOL);
            *pcbBudget -= cbTake;
            pLine->append(pb, cbTake);
            m_ich += cbTake;
            if (pEnd) break;
        }
        pLine->pop_back();
        if (!pLine->empty() && pLine->back() == '\r') pLine->pop_back();
        return S_OK;
    }

    /// Up to cb bytes of the body: S_OK with some, S_FALSE with none once the
    /// device has closed its side.
    HRESULT Some(char* pb, size_t cb, size_t* pcbGot)
    {
        *pcbGot = 0;
        if (m_ich == m_cb) {
            // Large reads go straight to the caller's memory.
            if (cb >= m_buffer.size())
                return m_pConnection->Receive(pb, cb, pcbGot, WaitDeadline(m_dwDeadline, m_dwIdleMs));
            const HRESULT hr = Fill();
            if (hr != S_OK) return hr;
        }
        const size_t cbCopy = std::min(cb, m_cb - m_ich);
        std::memcpy(pb, m_buffer.data() + m_ich, cbCopy);
        m_ich += cbCopy;
        *pcbGot = cbCopy;
        return S_OK;
    }

    /// Whether bytes beyond what was read have come already.
    bool MoreAtOnce()
    {
        if (m_ich < m_cb) return true;
        size_t cbGot = 0;
        return m_pConnection->Receive(m_buffer.data(), m_buffer.size(), &cbGot, ::GetTickCount()) == S_OK && cbGot > 0;
    }

    DWORD Deadline() const { return m_dwDeadline; }

private:
    HRESULT Fill()
    {
        m_ich = m_cb = 0;
        size_t cbGot = 0;
        const HRESULT hr =
            m_pConnection->Receive(m_buffer.data(), m_buffer.size(), &cbGot, WaitDeadline(m_dwDeadline, m_dwIdleMs));
        m_cb = cbGot;
        return hr;
    }
    // Within the head the device may not stop.
    HRESULT FillOrCut()
    {
        const HRESULT hr = Fill();
        return hr == S_FALSE ? KVESCL_E_CONNECTION_LOST : hr;
    }

    CPlainConnection* m_pConnection;
    const DWORD m_dwDeadline;
    const DWORD m_dwIdleMs;
    std::vector<char> m_buffer;
    size_t m_ich = 0;
    size_t m_cb = 0;
};

std::string Lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trim(const std::string& text)
{
    const size_t ichFirst = text.find_first_not_of(" \t");
    if (ichFirst == std::string::npos) return std::string();
    return text.substr(ichFirst, text.find_last_not_of(" \t") - ichFirst + 1);
}

// A decimal number of at most nine digits and nothing else.
bool Decimal(const std::string& text, DWORD* pdw)
{
    if (text.empty() || text.size() > 9) return false;
    DWORD dw = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        dw = dw * 10 + static_cast<DWORD>(c - '0');
    }
    *pdw = dw;
    return true;
}

// The path as the request line carries it: bytes outside printable ASCII
// (UTF-8), and spaces, escaped.
std::string RequestTarget(const std::wstring& path)
{
    std::string utf8;
    const int cb = ::WideCharToMultiByte(CP_UTF8, 0, path.c_str(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr);
    if (cb > 0) {
        utf8.resize(static_cast<size_t>(cb));
        ::WideCharToMultiByte(CP_UTF8, 0, path.c_str(), static_cast<int>(path.size()), utf8.data(), cb, nullptr, nullptr);
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::string target;
    for (char c : utf8) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b > 0x20 && b < 0x7F) {
            target += c;
        } else {
            target += '%';
            target += kHex[b >> 4];
            target += kHex[b & 15];
        }
    }
    return target.empty() ? "/" : target;
}

std::wstring Widen(const std::string& text)
{
    std::wstring wide;
    for (char c : text) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return wide;
}

// The head of a reply once read: the final status and the headers the
// client looks at.
struct HEAD {
    DWORD dwStatus = 0;
    bool bLength = false;
    DWORD cbLength = 0;
    bool bChunked = false;
    std::string location;
    std::string contentType;
};

// Reads heads until a final one: interim replies (100 Continue and the
// rest of 1xx) are passed over, their bytes counted with the final head's.
HRESULT ReadHead(CReplyReader& reader, HEAD* pHead)
{
    size_t cbBudget = kHttpMaxHeadBytes;
    std::string line;
    for (;;) {
        *pHead = HEAD();
        KV_RETURN_IF_FAILED(reader.Line(&line, &cbBudget));
        // "HTTP/1.x SSS reason"
        KV_RETURN_HR_IF(line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || line[8] != ' ' ||
                            (line.size() > 12 && line[12] != ' ') || !Decimal(line.substr(9, 3), &pHead->dwStatus) ||
                            pHead->dwStatus < 100,
                        KVESCL_E_PROTOCOL);
        for (;;) {
            KV_RETURN_IF_FAILED(reader.Line(&line, &cbBudget));
            if (line.empty()) break;
            // A line folded onto the one before it is no longer HTTP.
            KV_RETURN_HR_IF(line[0] == ' ' || line[0] == '\t', KVESCL_E_PROTOCOL);
            const size_t ichColon = line.find(':');
            KV_RETURN_HR_IF(ichColon == std::string::npos || ichColon == 0, KVESCL_E_PROTOCOL);
            const std::string name = Lower(line.substr(0, ichColon));
            const std::string value = Trim(line.substr(ichColon + 1));
            if (name == "content-length") {
                DWORD cb = 0;
                // Two lengths that differ leave the body's end unknown.
                KV_RETURN_HR_IF(!Decimal(value, &cb) || (pHead->bLength && cb != pHead->cbLength), KVESCL_E_PROTOCOL);
                pHead->bLength = true;
                pHead->cbLength = cb;
            } else if (name == "transfer-encoding") {
                const std::string coding = Lower(value);
                KV_RETURN_HR_IF(coding != "chunked" && coding != "identity", KVESCL_E_PROTOCOL);
                pHead->bChunked = coding == "chunked";
            } else if (name == "location") {
                pHead->location = value;
            } else if (name == "content-type") {
                pHead->contentType = value;
            }
        }
        if (pHead->dwStatus >= 200) break;
        KV_RETURN_HR_IF(pHead->dwStatus == 101, KVESCL_E_PROTOCOL);
    }
    // A chunked body's end is in its chunks, whatever length it claims.
    if (pHead->bChunked) pHead->bLength = false;
    return S_OK;
}

// Where the body goes: the sink that wants it, or the response.
class CBodyTarget {
public:
    CBodyTarget(RESPONSE* pResponse, IBodySink* pSink, size_t cbMax) : m_pResponse(pResponse), m_pSink(pSink), m_cbMax(cbMax) {}
    HRESULT Take(const char* pb, size_t cb)
    {
        KV_RETURN_HR_IF(cb > m_cbMax - m_cbTaken, KVESCL_E_PROTOCOL);
        m_cbTaken += cb;
        if (m_pSink) return m_pSink->Data(pb, static_cast<DWORD>(cb));
        m_pResponse->body.append(pb, cb);
        return S_OK;
    }

private:
    RESPONSE* m_pResponse;
    IBodySink* m_pSink;
    const size_t m_cbMax;
    size_t m_cbTaken = 0;
};

HRESULT ReadChunked(CReplyReader& reader, CBodyTarget& target, std::vector<char>& buffer)
{
    std::string line;
    for (;;) {
        // A chunk's size line, extensions and all, is a short line.
        size_t cbLineBudget = 1024;
        KV_RETURN_IF_FAILED(reader.Line(&line, &cbLineBudget));
        const std::string size = Trim(line.substr(0, line.find(';')));
        KV_RETURN_HR_IF(size.empty() || size.size() > 7 || size.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos,
                        KVESCL_E_PROTOCOL);
        size_t cbChunk = std::strtoul(size.c_str(), nullptr, 16);
        if (cbChunk == 0) break;
        while (cbChunk > 0) {
            size_t cbGot = 0;
            const HRESULT hr = reader.Some(buffer.data(), std::min(cbChunk, buffer.size()), &cbGot);
            KV_RETURN_HR_IF(hr == S_FALSE, KVESCL_E_PROTOCOL);
            KV_RETURN_IF_FAILED(hr);
            KV_RETURN_IF_FAILED(target.Take(buffer.data(), cbGot));
            cbChunk -= cbGot;
        }
        size_t cbEndBudget = 2;
        KV_RETURN_IF_FAILED(reader.Line(&line, &cbEndBudget));
        KV_RETURN_HR_IF(!line.empty(), KVESCL_E_PROTOCOL);
    }
    // The trailer, bounded as a head is.
    size_t cbBudget = kHttpMaxHeadBytes;
    do {
        KV_RETURN_IF_FAILED(reader.Line(&line, &cbBudget));
    } while (!line.empty());
    return S_OK;
}

}  // namespace

HRESULT CHttpClient::PlainOnce(LPCWSTR pszMethod, const std::wstring& path, const std::string& body, DWORD cbMax,
                               DWORD dwDeadline, RESPONSE* pResponse, IBodySink* pSink)
{
    CPlainConnection connection;
    KV_RETURN_IF_FAILED(connection.Connect(m_url.host, m_url.wPort, dwDeadline));
    // Head and body in one write: nothing waits for an acknowledgement of
    // the head.  Every request has a connection of its own.
    std::string request;
    for (const wchar_t* p = pszMethod; *p; ++p) request += static_cast<char>(*p);
    request += ' ' + RequestTarget(path) + " HTTP/1.1\r\nHost: ";
    const bool bBrackets = m_url.host.find(L':') != std::wstring::npos;
    for (wchar_t c : (bBrackets ? L"[" + m_url.host + L"]" : m_url.host)) request += static_cast<char>(c);
    request += ':' + std::to_string(m_url.wPort) + "\r\nUser-Agent: kvescl/1.0\r\nAccept: */*\r\nConnection: close\r\n";
    if (!body.empty()) request += "Content-Type: text/xml\r\n";
    if (!body.empty() || std::wcscmp(pszMethod, L"POST") == 0 || std::wcscmp(pszMethod, L"PUT") == 0)
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    KV_RETURN_IF_FAILED(connection.Send(request, dwDeadline));

    CReplyReader reader(&connection, dwDeadline, pSink ? pSink->IdleBoundMs() : 0);
    HEAD head;
    KV_RETURN_IF_FAILED(ReadHead(reader, &head));
    pResponse->dwStatus = head.dwStatus;
    pResponse->location = Widen(head.location);
    const std::string type = head.contentType.substr(0, head.contentType.find(';'));
    for (char c : type)
        if (c != ' ' && static_cast<unsigned char>(c) < 0x80) pResponse->contentType += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    KV_RETURN_HR_IF(head.bLength && head.cbLength > cbMax, KVESCL_E_PROTOCOL);

    const bool bRedirect = head.dwStatus >= 300 && head.dwStatus < 400 && head.dwStatus != 304;
    const bool bSink = pSink && !bRedirect && pSink->Want(*pResponse, head.bLength ? head.cbLength : 0);
    const bool bNoBody = head.dwStatus == 204 || head.dwStatus == 304 || std::wcscmp(pszMethod, L"HEAD") == 0;
    if (bNoBody) return S_OK;
    if (head.bLength && !bSink) pResponse->body.reserve(head.cbLength);
    CBodyTarget target(pResponse, bSink ? pSink : nullptr, cbMax);
    std::vector<char> buffer(256 * 1024);
    if (head.bChunked) return ReadChunked(reader, target, buffer);
    size_t cbLeft = head.bLength ? head.cbLength : SIZE_MAX;
    while (cbLeft > 0) {
        size_t cbGot = 0;
        const HRESULT hr = reader.Some(buffer.data(), std::min(cbLeft, buffer.size()), &cbGot);
        KV_RETURN_IF_FAILED(hr);
        if (hr == S_FALSE) {
            // The device closed before the length it promised.
            KV_RETURN_HR_IF(head.bLength, KVESCL_E_PROTOCOL);
            break;
        }
        KV_RETURN_IF_FAILED(target.Take(buffer.data(), cbGot));
        if (head.bLength) cbLeft -= cbGot;
    }
    // More than the length promised, come with it: the reply is not what it says.
    KV_RETURN_HR_IF(head.bLength && reader.MoreAtOnce(), KVESCL_E_PROTOCOL);
    return S_OK;
}

std::wstring Sha256Hex(const BYTE* pb, DWORD cb)
{
    BYTE hash[32] = {};
    DWORD cbHash = sizeof(hash);
    if (!::CryptHashCertificate(0, CALG_SHA_256, 0, pb, cb, hash, &cbHash) || cbHash != sizeof(hash))
        return std::wstring();
    static const wchar_t kHex[] = L"0123456789abcdef";
    std::wstring text;
    for (BYTE b : hash) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

HRESULT CHttpClient::Open(const DEVICE_URL& url, TLS_TRUST trust, const std::wstring& pinnedSha256) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        Close();
        m_url = url;
        m_trust = trust;
        m_pinned = pinnedSha256;
        if (!m_url.bHttps) return S_OK;
        // Never through a proxy: the scanner is reached directly or not at all.
        m_hSession.reset(::WinHttpOpen(L"kvescl/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
        KV_RETURN_HR_IF(!m_hSession, HResultFromLastError());
        m_hConnect.reset(::WinHttpConnect(m_hSession.get(), m_url.host.c_str(), m_url.wPort, 0));
        KV_RETURN_HR_IF(!m_hConnect, FromWinHttpError(::GetLastError()));
        return S_OK;
    });
}

void CHttpClient::Close() noexcept
{
    m_hConnect.reset();
    m_hSession.reset();
    m_url = DEVICE_URL();
}

HRESULT CHttpClient::Request(LPCWSTR pszMethod, const std::wstring& path, const std::string& body, DWORD cbMax,
                             DWORD dwTimeoutMs, RESPONSE* pResponse, IBodySink* pSink) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(m_url.host.empty() || (m_url.bHttps && !m_hConnect), E_HANDLE);
        const DWORD dwDeadline = ::GetTickCount() + dwTimeoutMs;
        std::wstring target = path;
        for (DWORD dwHop = 0;; ++dwHop) {
            RESPONSE response;
            KV_RETURN_IF_FAILED(m_url.bHttps ? Once(pszMethod, target, body, cbMax, dwDeadline, &response, pSink)
                                             : PlainOnce(pszMethod, target, body, cbMax, dwDeadline, &response, pSink));
            const bool bRedirect = response.dwStatus >= 300 && response.dwStatus < 400 && response.dwStatus != 304;
            if (!bRedirect) {
                *pResponse = std::move(response);
                return S_OK;
            }
            KV_RETURN_HR_IF(dwHop >= kEsclMaxRedirects, KVESCL_E_REDIRECT);
            KV_RETURN_IF_FAILED(SameOriginPath(m_url, response.location, &target));
        }
    });
}

namespace {

// ---------------------------------------------------------------------------
// HTTPS over WinHTTP, asynchronously
//
// Every step is started and then waited for here, at most until the
// request's deadline; past it the request handle is closed and the call
// answers at once.  Under Wine a step already under way goes on until the
// device stops sending or a read waits its own timeout: what it shares with
// its callbacks (ASYNC_STATE) lives until the handle's last callback.
// ---------------------------------------------------------------------------

/// \brief What a request's callbacks share with the call that waits.
struct ASYNC_STATE {
    LONG cRefs = 2;            // the call's, and the handle's until it closes
    LONG lClosed = 0;          // the handle was closed (by the call or at the handshake)
    HANDLE hCompleted = nullptr;  // a step completed (auto-reset)
    HANDLE hClosing = nullptr;    // the handle's last callback came
    DWORD dwCompletion = 0;    // WINHTTP_CALLBACK_STATUS_* of the last step
    DWORD dwError = 0;         // its error, for REQUEST_ERROR
    DWORD dwCount = 0;         // bytes available, or read
    // The certificate as the handshake left it, checked before the request
    // goes out (S_FALSE: not checked there).
    TLS_TRUST trust = TLS_TRUST::Pinned;
    std::wstring pinned;
    std::wstring offered;
    HRESULT hrCertificate = S_FALSE;
    LONG lChecked = 0;  // set once hrCertificate and offered are final
    // Reads land here: a read given up on may still complete.
    std::vector<char> buffer;

    void Release() noexcept
    {
        if (::InterlockedDecrement(&cRefs) != 0) return;
        if (hCompleted) ::CloseHandle(hCompleted);
        if (hClosing) ::CloseHandle(hClosing);
        delete this;
    }
    void CloseRequest(HINTERNET hRequest) noexcept
    {
        if (::InterlockedExchange(&lClosed, 1) == 0) ::WinHttpCloseHandle(hRequest);
    }
};

// The fingerprint of the certificate a request's connection offered, and
// whether it is the one trusted.
HRESULT CheckOffered(HINTERNET hRequest, TLS_TRUST trust, const std::wstring& pinned, std::wstring* pOffered) noexcept
{
    PCCERT_CONTEXT pCert = nullptr;
    DWORD cb = sizeof(pCert);
    KV_RETURN_HR_IF(!::WinHttpQueryOption(hRequest, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &pCert, &cb) || !pCert,
                    KVESCL_E_CERTIFICATE_UNKNOWN);
    try {
        *pOffered = Sha256Hex(pCert->pbCertEncoded, pCert->cbCertEncoded);
    } catch (...) {
        pOffered->clear();
    }
    ::CertFreeCertificateContext(pCert);
    KV_RETURN_HR_IF(pOffered->empty(), KVESCL_E_CERTIFICATE_UNKNOWN);
    if (trust == TLS_TRUST::Any) return S_OK;
    KV_RETURN_HR_IF(pinned.empty(), KVESCL_E_CERTIFICATE_UNKNOWN);
    return ::lstrcmpiW(pinned.c_str(), pOffered->c_str()) == 0 ? S_OK : KVESCL_E_CERTIFICATE_CHANGED;
}

void CALLBACK OnRequestStatus(HINTERNET hRequest, DWORD_PTR dwContext, DWORD dwStatus, LPVOID pvInfo, DWORD cbInfo) noexcept
{
    ASYNC_STATE* pState = reinterpret_cast<ASYNC_STATE*>(dwContext);
    if (!pState) return;
    switch (dwStatus) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
        // The handshake is done and nothing is sent yet: a certificate not
        // trusted closes the request here, where the system stops it before
        // it goes out (Wine sends it all the same; its reply is never read).
        pState->hrCertificate = CheckOffered(hRequest, pState->trust, pState->pinned, &pState->offered);
        ::InterlockedExchange(&pState->lChecked, 1);
        if (SUCCEEDED(pState->hrCertificate)) return;
        // The call waits no longer: under Wine the send's completion comes
        // only with the reply, which may never come.
        pState->CloseRequest(hRequest);
        break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        pState->dwCount = pvInfo ? *static_cast<DWORD*>(pvInfo) : 0;
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        pState->dwCount = cbInfo;
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        pState->dwError = pvInfo ? static_cast<WINHTTP_ASYNC_RESULT*>(pvInfo)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        ::SetEvent(pState->hClosing);
        pState->Release();
        return;
    default:
        return;
    }
    pState->dwCompletion = dwStatus;
    ::SetEvent(pState->hCompleted);
}

constexpr DWORD kRequestCallbacks = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                    WINHTTP_CALLBACK_FLAG_SEND_REQUEST;

/// \brief One asynchronous request: its handle, its shared state, and the
/// waits for its steps.
class CAsyncRequest {
public:
    CAsyncRequest() = default;
    ~CAsyncRequest()
    {
        if (m_pState == nullptr) return;
        if (m_hRequest) {
            m_pState->CloseRequest(m_hRequest);
            if (m_bCallbacks) {
                // The handle's last callback runs this module's code: a request
                // whose step goes on past its close keeps the module loaded.
                if (::WaitForSingleObject(m_pState->hClosing, 100) != WAIT_OBJECT_0) {
                    HMODULE hModule = nullptr;
                    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                         reinterpret_cast<LPCWSTR>(&OnRequestStatus), &hModule);
                }
            } else {
                m_pState->Release();  // the handle's reference: no callback will
            }
        } else {
            m_pState->Release();
        }
        m_pState->Release();
    }
    CAsyncRequest(const CAsyncRequest&) = delete;
    CAsyncRequest& operator=(const CAsyncRequest&) = delete;

    HRESULT Open(HINTERNET hConnect, LPCWSTR pszMethod, const std::wstring& path, TLS_TRUST trust, const std::wstring& pinned)
    {
        m_pState = new ASYNC_STATE();
        m_pState->trust = trust;
        m_pState->pinned = pinned;
        m_pState->buffer.resize(256 * 1024);
        m_pState->hCompleted = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        m_pState->hClosing = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        KV_RETURN_HR_IF(!m_pState->hCompleted || !m_pState->hClosing, HResultFromLastError());
        m_hRequest = ::WinHttpOpenRequest(hConnect, pszMethod, path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
        KV_RETURN_HR_IF(!m_hRequest, HResultFromLastError());
        DWORD_PTR dwContext = reinterpret_cast<DWORD_PTR>(m_pState);
        KV_RETURN_HR_IF(!::WinHttpSetOption(m_hRequest, WINHTTP_OPTION_CONTEXT_VALUE, &dwContext, sizeof(dwContext)),
                        HResultFromLastError());
        KV_RETURN_HR_IF(::WinHttpSetStatusCallback(m_hRequest, OnRequestStatus, kRequestCallbacks, 0) ==
                            WINHTTP_INVALID_STATUS_CALLBACK,
                        HResultFromLastError());
        m_bCallbacks = true;
        return S_OK;
    }

    HINTERNET Handle() const { return m_hRequest; }
    ASYNC_STATE& State() { return *m_pState; }

    /// Waits for the step just started (bStarted: its call answered TRUE)
    /// to complete as dwExpected, until dwDeadline.
    HRESULT Await(BOOL bStarted, DWORD dwExpected, DWORD dwDeadline)
    {
        if (!bStarted) return FromWinHttpError(::GetLastError());
        const DWORD dwWait = ::WaitForSingleObject(m_pState->hCompleted, Remaining(dwDeadline));
        KV_RETURN_HR_IF(dwWait != WAIT_OBJECT_0, KVESCL_E_CONNECTION_LOST);
        if (m_pState->dwCompletion == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return FromWinHttpError(m_pState->dwError);
        return m_pState->dwCompletion == dwExpected ? S_OK : KVESCL_E_CONNECTION_LOST;
    }

private:
    ASYNC_STATE* m_pState = nullptr;
    HINTERNET m_hRequest = nullptr;
    bool m_bCallbacks = false;
};

}  // namespace

HRESULT CHttpClient::Once(LPCWSTR pszMethod, const std::wstring& path, const std::string& body, DWORD cbMax,
                          DWORD dwDeadline, RESPONSE* pResponse, IBodySink* pSink)
{
    CAsyncRequest request;
    KV_RETURN_IF_FAILED(request.Open(m_hConnect.get(), pszMethod, path, m_trust, m_pinned));
    const HINTERNET hRequest = request.Handle();
    ASYNC_STATE& state = request.State();
    // Redirects are looked at here, never followed by WinHTTP.  The
    // connection is kept: a handshake costs more than a request.
    DWORD dwOption = WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(hRequest, WINHTTP_OPTION_DISABLE_FEATURE, &dwOption, sizeof(dwOption));
    // A scanner's certificate is its own: the chain proves nothing, the
    // fingerprint kept for the device is checked instead.
    dwOption = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
               SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    KV_RETURN_HR_IF(!::WinHttpSetOption(hRequest, WINHTTP_OPTION_SECURITY_FLAGS, &dwOption, sizeof(dwOption)),
                    HResultFromLastError());
    // Honoured by the system; Wine takes it and reads on, which the
    // deadline then ends.
    dwOption = kHttpMaxHeadBytes;
    ::WinHttpSetOption(hRequest, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &dwOption, sizeof(dwOption));
    // Each wait inside WinHTTP is bounded too, so that a step given up on
    // ends soon after a device goes quiet.
    // A sink's idle bound ends a reply that stops coming, however long the
    // request's own bound.
    const DWORD dwIdleMs = pSink ? pSink->IdleBoundMs() : 0;
    const int msLeft = static_cast<int>(std::max<DWORD>(Remaining(dwDeadline), 1));
    const int msWait = dwIdleMs > 0 ? std::min(msLeft, static_cast<int>(dwIdleMs)) : msLeft;
    ::WinHttpSetTimeouts(hRequest, msLeft, static_cast<int>(std::min<DWORD>(kEsclConnectTimeoutMs, msLeft)), msLeft, msWait);
    DWORD dwResponseMs = static_cast<DWORD>(msWait);
    ::WinHttpSetOption(hRequest, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &dwResponseMs, sizeof(dwResponseMs));

    const std::wstring headers = body.empty() ? L"" : L"Content-Type: text/xml\r\n";
    HRESULT hr = request.Await(
        ::WinHttpSendRequest(hRequest, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                             headers.empty() ? 0 : static_cast<DWORD>(-1L),
                             body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                             static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()),
                             reinterpret_cast<DWORD_PTR>(&state)),
        WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, dwDeadline);
    // The certificate was looked at before the request went: its verdict
    // comes before whatever became of the request.
    const bool bChecked = ::InterlockedCompareExchange(&state.lChecked, 0, 0) != 0;
    if (bChecked) {
        m_offered = state.offered;
        KV_RETURN_IF_FAILED(state.hrCertificate);
    }
    KV_RETURN_IF_FAILED(hr);
    KV_RETURN_IF_FAILED(request.Await(::WinHttpReceiveResponse(hRequest, nullptr), WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE,
                                      WaitDeadline(dwDeadline, dwIdleMs)));
    if (!bChecked) KV_RETURN_IF_FAILED(CheckCertificate(hRequest));

    DWORD dwStatus = 0;
    DWORD cb = sizeof(dwStatus);
    KV_RETURN_HR_IF(!::WinHttpQueryHeaders(hRequest, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                           WINHTTP_HEADER_NAME_BY_INDEX, &dwStatus, &cb, WINHTTP_NO_HEADER_INDEX),
                    KVESCL_E_PROTOCOL);
    pResponse->dwStatus = dwStatus;
    pResponse->location = Header(hRequest, WINHTTP_QUERY_LOCATION);
    std::wstring type = Header(hRequest, WINHTTP_QUERY_CONTENT_TYPE);
    type = type.substr(0, type.find(L';'));
    for (wchar_t c : type)
        if (c != L' ' && c < 0x80) pResponse->contentType += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    DWORD dwLength = 0;
    cb = sizeof(dwLength);
    const bool bLength = ::WinHttpQueryHeaders(hRequest, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                                               WINHTTP_HEADER_NAME_BY_INDEX, &dwLength, &cb, WINHTTP_NO_HEADER_INDEX) != FALSE;
    KV_RETURN_HR_IF(bLength && dwLength > cbMax, KVESCL_E_PROTOCOL);
    // A redirect's body is never the one a sink waits for.
    const bool bRedirect = dwStatus >= 300 && dwStatus < 400 && dwStatus != 304;
    const bool bSink = pSink && !bRedirect && pSink->Want(*pResponse, dwLength);
    if (dwLength > 0 && !bSink) pResponse->body.reserve(dwLength);
    size_t cbBody = 0;
    for (;;) {
        KV_RETURN_IF_FAILED(request.Await(::WinHttpQueryDataAvailable(hRequest, nullptr), WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE,
                                          WaitDeadline(dwDeadline, dwIdleMs)));
        if (state.dwCount == 0) break;
        // Only what has come is read: a read of more waits for all of it.
        const DWORD cbAsk = std::min<DWORD>(state.dwCount, static_cast<DWORD>(state.buffer.size()));
        KV_RETURN_IF_FAILED(request.Await(::WinHttpReadData(hRequest, state.buffer.data(), cbAsk, nullptr),
                                          WINHTTP_CALLBACK_STATUS_READ_COMPLETE, WaitDeadline(dwDeadline, dwIdleMs)));
        const DWORD dwGot = state.dwCount;
        if (dwGot == 0) break;
        KV_RETURN_HR_IF(cbBody + dwGot > cbMax, KVESCL_E_PROTOCOL);
        cbBody += dwGot;
        if (bSink)
            KV_RETURN_IF_FAILED(pSink->Data(state.buffer.data(), dwGot));
        else
            pResponse->body.append(state.buffer.data(), dwGot);
    }
    // WinHTTP ends the body at the length promised; one cut short ends early.
    KV_RETURN_HR_IF(bLength && cbBody != dwLength, KVESCL_E_PROTOCOL);
    return S_OK;
}

HRESULT CHttpClient::CheckCertificate(HINTERNET hRequest) noexcept
{
    const HRESULT hr = CheckOffered(hRequest, m_trust, m_pinned, &m_offered);
    return hr;
}

}  // namespace escl
