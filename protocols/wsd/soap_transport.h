#pragma once
// SOAP 1.2 over plain HTTP with WinHTTP: one POST per message, bounded in
// size and time, the reply's whole content type kept (an image reply's
// multipart boundary is in its parameters).

#include "base/unique_any.h"

#include <windows.h>
#include <winhttp.h>

#include <string>

namespace wsd {

namespace close {
inline void Internet(HINTERNET h) noexcept { ::WinHttpCloseHandle(h); }
}  // namespace close
/// A WinHTTP session, connection or request.
using unique_hinternet = unique_any<HINTERNET, close::Internet>;

/// \brief What came back.
struct HTTP_REPLY {
    DWORD dwStatus = 0;
    std::string body;
    std::string contentType;  // as sent, parameters included
};

/// \brief Messages to one host and port.  Not thread-safe.
class CSoapTransport {
public:
    CSoapTransport() = default;
    CSoapTransport(const CSoapTransport&) = delete;
    CSoapTransport& operator=(const CSoapTransport&) = delete;

    HRESULT Open(const std::wstring& host, WORD wPort) noexcept;
    void Close() noexcept;

    /// Posts a SOAP message to PATH; the reply's body is read up to cbMax
    /// bytes and the whole exchange takes at most dwTimeoutMs.  Redirects
    /// are not followed (the reply is the 3xx).
    HRESULT Post(const std::wstring& path, const std::string& message, DWORD cbMax, DWORD dwTimeoutMs,
                 HTTP_REPLY* pReply) noexcept;

private:
    HRESULT Once(const std::wstring& path, const std::string& message, DWORD cbMax, DWORD dwDeadline,
                 HTTP_REPLY* pReply);

    unique_hinternet m_hSession;
    unique_hinternet m_hConnect;
};

}  // namespace wsd
