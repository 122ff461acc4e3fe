#include "protocols/escl/http_client.h"

#include "base/status.h"
#include "drivers/escl/kvescl.h"

#include <wincrypt.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace escl {

namespace {

// Time left until dwDeadline (a tick count), 0 once it has passed.
DWORD Remaining(DWORD dwDeadline) noexcept
{
    const LONG l = static_cast<LONG>(dwDeadline - ::GetTickCount());
    return l > 0 ? static_cast<DWORD>(l) : 0;
}

HRESULT FromWinHttpError() noexcept
{
    switch (::GetLastError()) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return KVESCL_E_UNREACHABLE;
    case ERROR_NOT_ENOUGH_MEMORY:
        return E_OUTOFMEMORY;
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

}  // namespace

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
        // Never through a proxy: the scanner is reached directly or not at all.
        m_hSession.reset(::WinHttpOpen(L"kvescl/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
        KV_RETURN_HR_IF(!m_hSession, HResultFromLastError());
        m_hConnect.reset(::WinHttpConnect(m_hSession.get(), m_url.host.c_str(), m_url.wPort, 0));
        KV_RETURN_HR_IF(!m_hConnect, FromWinHttpError());
        return S_OK;
    });
}

void CHttpClient::Close() noexcept
{
    m_hConnect.reset();
    m_hSession.reset();
}

HRESULT CHttpClient::Request(LPCWSTR pszMethod, const std::wstring& path, const std::string& body, DWORD cbMax,
                             DWORD dwTimeoutMs, RESPONSE* pResponse, IBodySink* pSink) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(!m_hConnect, E_HANDLE);
        const DWORD dwDeadline = ::GetTickCount() + dwTimeoutMs;
        std::wstring target = path;
        for (DWORD dwHop = 0;; ++dwHop) {
            RESPONSE response;
            KV_RETURN_IF_FAILED(Once(pszMethod, target, body, cbMax, dwDeadline, &response, pSink));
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

HRESULT CHttpClient::Once(LPCWSTR pszMethod, const std::wstring& path, const std::string& body, DWORD cbMax,
                          DWORD dwDeadline, RESPONSE* pResponse, IBodySink* pSink)
{
    const DWORD dwFlags = m_url.bHttps ? WINHTTP_FLAG_SECURE : 0;
    unique_hinternet hRequest(::WinHttpOpenRequest(m_hConnect.get(), pszMethod, path.c_str(), nullptr,
                                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, dwFlags));
    KV_RETURN_HR_IF(!hRequest, HResultFromLastError());
    // Redirects are looked at here, never followed by WinHTTP.  Over plain
    // HTTP every request has a connection of its own: WinHTTP sends a
    // request's head and body apart, and on a connection kept from an earlier
    // exchange the body waits for the device's delayed acknowledgement of
    // the head (40 ms and more a job), where a new connection costs one round
    // trip.  Over HTTPS a handshake costs more than that wait: the
    // connection is kept.
    const bool bOwnConnection = !m_url.bHttps;
    DWORD dwOption = WINHTTP_DISABLE_REDIRECTS | (bOwnConnection ? WINHTTP_DISABLE_KEEP_ALIVE : 0);
    ::WinHttpSetOption(hRequest.get(), WINHTTP_OPTION_DISABLE_FEATURE, &dwOption, sizeof(dwOption));
    if (m_url.bHttps) {
        // A scanner's certificate is its own: the chain proves nothing, the
        // fingerprint kept for the device is checked instead.
        dwOption = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                   SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
        KV_RETURN_HR_IF(!::WinHttpSetOption(hRequest.get(), WINHTTP_OPTION_SECURITY_FLAGS, &dwOption, sizeof(dwOption)),
                        HResultFromLastError());
    }
    const int msLeft = static_cast<int>(std::max<DWORD>(Remaining(dwDeadline), 1));
    // Each wait for the reply is at most the sink's idle bound: a reply that
    // keeps coming goes on to the deadline, one that stops ends.
    const DWORD dwIdleMs = pSink ? pSink->IdleBoundMs() : 0;
    const int msWait = dwIdleMs > 0 ? std::min(msLeft, static_cast<int>(dwIdleMs)) : msLeft;
    ::WinHttpSetTimeouts(hRequest.get(), msLeft, static_cast<int>(std::min<DWORD>(kEsclConnectTimeoutMs, msLeft)),
                         msLeft, msWait);
    // The wait for the reply's headers has a timeout of its own, which the
    // one above does not set (the system's is unbounded): a device that
    // takes the request and never answers would hold the call for ever.
    DWORD dwResponseMs = static_cast<DWORD>(msWait);
    ::WinHttpSetOption(hRequest.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &dwResponseMs, sizeof(dwResponseMs));

    std::wstring headers = bOwnConnection ? L"Connection: close\r\n" : L"";
    if (!body.empty()) headers += L"Content-Type: text/xml\r\n";
    const wchar_t* pszHeaders = headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str();
    if (!::WinHttpSendRequest(hRequest.get(), pszHeaders, headers.empty() ? 0 : static_cast<DWORD>(-1L),
                              body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                              static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) ||
        !::WinHttpReceiveResponse(hRequest.get(), nullptr))
        return FromWinHttpError();
    if (m_url.bHttps) KV_RETURN_IF_FAILED(CheckCertificate(hRequest.get()));

    DWORD dwStatus = 0;
    DWORD cb = sizeof(dwStatus);
    KV_RETURN_HR_IF(!::WinHttpQueryHeaders(hRequest.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                           WINHTTP_HEADER_NAME_BY_INDEX, &dwStatus, &cb, WINHTTP_NO_HEADER_INDEX),
                    KVESCL_E_PROTOCOL);
    pResponse->dwStatus = dwStatus;
    pResponse->location = Header(hRequest.get(), WINHTTP_QUERY_LOCATION);
    std::wstring type = Header(hRequest.get(), WINHTTP_QUERY_CONTENT_TYPE);
    type = type.substr(0, type.find(L';'));
    for (wchar_t c : type)
        if (c != L' ' && c < 0x80) pResponse->contentType += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    DWORD dwLength = 0;
    cb = sizeof(dwLength);
    if (::WinHttpQueryHeaders(hRequest.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &dwLength, &cb, WINHTTP_NO_HEADER_INDEX))
        KV_RETURN_HR_IF(dwLength > cbMax, KVESCL_E_PROTOCOL);
    // A redirect's body is never the one a sink waits for.
    const bool bRedirect = dwStatus >= 300 && dwStatus < 400 && dwStatus != 304;
    const bool bSink = pSink && !bRedirect && pSink->Want(*pResponse, dwLength);
    if (dwLength > 0 && !bSink) pResponse->body.reserve(dwLength);
    size_t cbBody = 0;

    // Each change of the receive timeout is a system call under Wine, as
    // costly as a read: it is set anew only once it exceeds the time left
    // by more than kTimeoutSlackMs, which a wait may then pass the deadline by.
    constexpr DWORD kTimeoutSlackMs = 100;
    DWORD dwTimeoutSet = static_cast<DWORD>(msWait);
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const DWORD dwLeft = Remaining(dwDeadline);
        KV_RETURN_HR_IF(dwLeft == 0, KVESCL_E_CONNECTION_LOST);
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
        if (dwGot == 0) break;
        KV_RETURN_HR_IF(cbBody + dwGot > cbMax, KVESCL_E_PROTOCOL);
        cbBody += dwGot;
        if (bSink)
            KV_RETURN_IF_FAILED(pSink->Data(buffer.data(), dwGot));
        else
            pResponse->body.append(buffer.data(), dwGot);
    }
    return S_OK;
}

HRESULT CHttpClient::CheckCertificate(HINTERNET hRequest) noexcept
{
    PCCERT_CONTEXT pCert = nullptr;
    DWORD cb = sizeof(pCert);
    KV_RETURN_HR_IF(!::WinHttpQueryOption(hRequest, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &pCert, &cb) || !pCert,
                    KVESCL_E_CERTIFICATE_UNKNOWN);
    m_offered = Sha256Hex(pCert->pbCertEncoded, pCert->cbCertEncoded);
    ::CertFreeCertificateContext(pCert);
    KV_RETURN_HR_IF(m_offered.empty(), KVESCL_E_CERTIFICATE_UNKNOWN);
    if (m_trust == TLS_TRUST::Any) return S_OK;
    KV_RETURN_HR_IF(m_pinned.empty(), KVESCL_E_CERTIFICATE_UNKNOWN);
    return ::lstrcmpiW(m_pinned.c_str(), m_offered.c_str()) == 0 ? S_OK : KVESCL_E_CERTIFICATE_CHANGED;
}

}  // namespace escl
