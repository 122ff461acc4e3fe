/*
 * Sends one SOAP message per HTTP POST and collects the reply within a byte limit and a deadline.
 * Open makes the session and connection handles that later posts share, and Post turns its timeout
 * into an absolute tick count and hands over to Once, which does the exchange on a request handle
 * of its own. The HTTP status is passed on, not judged: a 500 carrying a SOAP fault still returns
 * S_OK. Open must succeed before Post, which otherwise returns E_HANDLE.
 */
#include "protocols/wsd/soap_transport.h"

#include "base/status.h"
#include "drivers/wsd/kvwsd.h"

#include <algorithm>
#include <vector>

namespace wsd {

namespace {

// The signed difference stays right when the tick count wraps: with a deadline of 0x10 and a count
// of 0xFFFFFFF0 it is 0x20, so 32 ms are left. A deadline already passed gives a negative value
// and so 0. This holds for timeouts below 2^31 ms.
DWORD Remaining(DWORD dwDeadline) noexcept
{
    const LONG l = static_cast<LONG>(dwDeadline - ::GetTickCount());
    return l > 0 ? static_cast<DWORD>(l) : 0;
}

// Reads the thread's last error, so it must be called straight after the WinHTTP call that failed,
// before another call can change it.
HRESULT FromWinHttpError() noexcept
{
    switch (::GetLastError()) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return KVWSD_E_UNREACHABLE;
    case ERROR_NOT_ENOUGH_MEMORY:
        return E_OUTOFMEMORY;
    default:
        return KVWSD_E_CONNECTION_LOST;
    }
}

std::string ContentType(HINTERNET hRequest)
{
    // The first query only asks for the size, in bytes with the terminator; the second fills the
    // buffer and sets cb to the length without it. For "text/xml" that is 18, then 16, so the
    // value is cut to 8 characters.
    DWORD cb = 0;
    ::WinHttpQueryHeaders(hRequest, WINHTTP_QUERY_CONTENT_TYPE, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &cb, WINHTTP_NO_HEADER_INDEX);
    // A missing header, or one over 4096 bytes (2048 wide characters), gives an empty type rather
    // than an error.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || cb == 0 || cb > 4096) return std::string();
    std::wstring value(cb / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(hRequest, WINHTTP_QUERY_CONTENT_TYPE, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &cb,
                               WINHTTP_NO_HEADER_INDEX))
        return std::string();
    value.resize(cb / sizeof(wchar_t));
    std::string type;
    // Characters outside printable ASCII are dropped, so the narrowing cast loses nothing.
    for (wchar_t c : value)
        if (c >= 0x20 && c < 0x7F) type += static_cast<char>(c);
    return type;
}

}  // namespace

HRESULT CSoapTransport::Open(const std::wstring& host, WORD wPort) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        Close();
        m_hSession.reset(::WinHttpOpen(L"kvwsd/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
        KV_RETURN_HR_IF(!m_hSession, HResultFromLastError());
        // WinHttpConnect only records host and port; nothing is sent yet, so an unreachable device
        // shows up in Post, not here.
        m_hConnect.reset(::WinHttpConnect(m_hSession.get(), host.c_str(), wPort, 0));
        KV_RETURN_HR_IF(!m_hConnect, HResultFromLastError());
        return S_OK;
    });
}

void CSoapTransport::Close() noexcept
{
    // The connection was made from the session, so it is closed first.
    m_hConnect.reset();
    m_hSession.reset();
}

HRESULT CSoapTransport::Post(const std::wstring& path, const std::string& message, DWORD cbMax, DWORD dwTimeoutMs,
                             HTTP_REPLY* pReply) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(pReply == nullptr, E_POINTER);
        *pReply = HTTP_REPLY();
        KV_RETURN_HR_IF(!m_hConnect, E_HANDLE);
        HTTP_REPLY reply;
        // Once fills a local reply, so a failure halfway leaves the caller's *pReply empty rather
        // than partly filled.
        KV_RETURN_IF_FAILED(Once(path, message, cbMax, ::GetTickCount() + dwTimeoutMs, &reply));
        *pReply = std::move(reply);
        return S_OK;
    });
}

HRESULT CSoapTransport::Once(const std::wstring& path, const std::string& message, DWORD cbMax, DWORD dwDeadline,
                             HTTP_REPLY* pReply)
{
    unique_hinternet hRequest(::WinHttpOpenRequest(m_hConnect.get(), L"POST", path.c_str(), nullptr,
                                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    KV_RETURN_HR_IF(!hRequest, HResultFromLastError());
    // Each message has a connection of its own, as the eSCL driver's
    // requests do: a kept connection makes the body wait for the device's
    // delayed acknowledgement of the head.
    DWORD dwOption = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
    ::WinHttpSetOption(hRequest.get(), WINHTTP_OPTION_DISABLE_FEATURE, &dwOption, sizeof(dwOption));
    // WinHTTP takes a timeout of 0 as no limit, so a deadline already reached is passed as 1 ms.
    const int msLeft = static_cast<int>(std::max<DWORD>(Remaining(dwDeadline), 1));
    ::WinHttpSetTimeouts(hRequest.get(), msLeft, static_cast<int>(std::min<DWORD>(kWsdConnectTimeoutMs, msLeft)),
                         msLeft, msLeft);
    // The wait for the reply's head has a timeout of its own, unbounded unless set.
    DWORD dwResponseMs = static_cast<DWORD>(msLeft);
    ::WinHttpSetOption(hRequest.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &dwResponseMs, sizeof(dwResponseMs));

    static const wchar_t kHeaders[] = L"Connection: close\r\nContent-Type: application/soap+xml; charset=utf-8\r\n";
    // A header length of -1 lets WinHTTP measure the terminated string. The whole message goes
    // with the call, and its size as the total becomes the Content-Length.
    if (!::WinHttpSendRequest(hRequest.get(), kHeaders, static_cast<DWORD>(-1L), const_cast<char*>(message.data()),
                              static_cast<DWORD>(message.size()), static_cast<DWORD>(message.size()), 0) ||
        !::WinHttpReceiveResponse(hRequest.get(), nullptr))
        return FromWinHttpError();

    DWORD dwStatus = 0;
    DWORD cb = sizeof(dwStatus);
    KV_RETURN_HR_IF(!::WinHttpQueryHeaders(hRequest.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                           WINHTTP_HEADER_NAME_BY_INDEX, &dwStatus, &cb, WINHTTP_NO_HEADER_INDEX),
                    KVWSD_E_PROTOCOL);
    pReply->dwStatus = dwStatus;
    pReply->contentType = ContentType(hRequest.get());
    DWORD dwLength = 0;
    cb = sizeof(dwLength);
    // A reply without this header, such as a chunked one, is accepted and bounded by the read loop
    // alone. A declared length over cbMax is refused before memory is reserved or any body is
    // read.
    if (::WinHttpQueryHeaders(hRequest.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &dwLength, &cb, WINHTTP_NO_HEADER_INDEX)) {
        KV_RETURN_HR_IF(dwLength > cbMax, KVWSD_E_PROTOCOL);
        pReply->body.reserve(dwLength);
    }
    // Each change of the receive timeout is a system call under Wine, as
    // costly as a read: it is set anew only once it exceeds the time left by
    // more than kTimeoutSlackMs, which a wait may then pass the deadline by.
    constexpr DWORD kTimeoutSlackMs = 100;
    DWORD dwTimeoutSet = static_cast<DWORD>(msLeft);
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        // Checked on each turn, so a device that keeps sending a few bytes at a time can't prolong
        // the loop indefinitely.
        const DWORD dwLeft = Remaining(dwDeadline);
        KV_RETURN_HR_IF(dwLeft == 0, KVWSD_E_CONNECTION_LOST);
        // With 30000 ms set and 29950 left, 30000 does not exceed 30050 and the timeout stays;
        // with 29850 left it exceeds 29950 and is set to 29850.
        if (dwTimeoutSet > dwLeft + kTimeoutSlackMs) {
            ::WinHttpSetOption(hRequest.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, const_cast<DWORD*>(&dwLeft),
                               sizeof(dwLeft));
            dwTimeoutSet = dwLeft;
        }
        // Only what has come is read: a read of more waits for all of it,
        // however slowly the device sends, beyond any deadline.
        DWORD dwAvailable = 0;
        if (!::WinHttpQueryDataAvailable(hRequest.get(), &dwAvailable)) return FromWinHttpError();
        DWORD dwGot = 0;
        if (dwAvailable > 0 &&
            !::WinHttpReadData(hRequest.get(), buffer.data(),
                               std::min<DWORD>(dwAvailable, static_cast<DWORD>(buffer.size())), &dwGot))
            return FromWinHttpError();
        // No bytes available means the body has ended: the read is skipped, dwGot stays 0 and the
        // loop stops.
        if (dwGot == 0) break;
        // The limit is tested again before each append, since the length may have been undeclared.
        KV_RETURN_HR_IF(pReply->body.size() + dwGot > cbMax, KVWSD_E_PROTOCOL);
        pReply->body.append(buffer.data(), dwGot);
    }
    return S_OK;
}

}  // namespace wsd
