#pragma once
// HTTP and HTTPS requests to one scanner, each bounded in size and as a
// whole in time (plain HTTP on a socket of the client's own, HTTPS over
// WinHTTP), with the certificate of an HTTPS scanner checked against the
// one kept for it.

#include "base/unique_any.h"
#include "protocols/escl/device_url.h"

#include <windows.h>
#include <winhttp.h>

#include <string>

namespace escl {

namespace close {
inline void Internet(HINTERNET h) noexcept { ::WinHttpCloseHandle(h); }
}  // namespace close
/// A WinHTTP session, connection or request.
using unique_hinternet = unique_any<HINTERNET, close::Internet>;

/// \brief What came back.
struct RESPONSE {
    DWORD dwStatus = 0;
    std::string body;
    std::wstring location;     // the Location header, as sent
    std::string contentType;   // lower case, without parameters
};

/// \brief Takes a reply's body as it arrives, in place of RESPONSE::body.
class IBodySink {
public:
    /// Whether the body of this reply (its status, headers and the length it
    /// promised, 0 when none) is wanted here; called once its head is in.
    virtual bool Want(const RESPONSE& head, DWORD cbLength) noexcept = 0;
    /// Bytes of a wanted body; a failure ends the request with it.
    virtual HRESULT Data(const char* pb, DWORD cb) noexcept = 0;
    /// The longest a wanted body may go without a byte (0: the request's
    /// own bound only); the request fails once it has.
    virtual DWORD IdleBoundMs() const noexcept { return 0; }

protected:
    ~IBodySink() = default;
};

/// The most a reply's head may take (its status line, header lines and those
/// of any interim 100 Continue before it): past it the request fails at
/// once with KVESCL_E_PROTOCOL.
inline constexpr DWORD kHttpMaxHeadBytes = 64 * 1024;

/// Which certificate an HTTPS scanner may offer.
enum class TLS_TRUST {
    Pinned,  // only the one whose fingerprint the client was given
    Any,     // any (its fingerprint is recorded): for adding a scanner
};

/// \brief Requests to one scanner.  Not thread-safe.
class CHttpClient {
public:
    CHttpClient() = default;
    ~CHttpClient() = default;
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    /// pinnedSha256: lower-case hexadecimal SHA-256 of the certificate's DER
    /// form (HTTPS with TLS_TRUST::Pinned; empty: none kept).
    HRESULT Open(const DEVICE_URL& url, TLS_TRUST trust, const std::wstring& pinnedSha256) noexcept;
    void Close() noexcept;

    /// One request to PATH (beginning with '/') on the scanner; redirects to
    /// the same origin are followed, others refused.  The body is read up to
    /// cbMax bytes, the whole exchange, redirects and all, within dwTimeoutMs
    /// however slowly the device sends (then KVESCL_E_CONNECTION_LOST).  A
    /// body shorter or longer than its Content-Length, or a head beyond
    /// kHttpMaxHeadBytes, is KVESCL_E_PROTOCOL.  A sink that wants the final
    /// reply's body gets it as it comes instead of pResponse->body, under
    /// the same bounds.
    HRESULT Request(LPCWSTR pszMethod, const std::wstring& path, const std::string& body, DWORD cbMax,
                    DWORD dwTimeoutMs, RESPONSE* pResponse, IBodySink* pSink = nullptr) noexcept;

    /// The fingerprint of the certificate the scanner offered last (HTTPS).
    const std::wstring& OfferedSha256() const noexcept { return m_offered; }
    const std::wstring& PinnedSha256() const noexcept { return m_pinned; }

private:
    // May throw (memory): Request's boundary turns that into a status.
    HRESULT Once(LPCWSTR pszMethod, const std::wstring& path, const std::string& body, DWORD cbMax,
                 DWORD dwDeadline, RESPONSE* pResponse, IBodySink* pSink);
    // Plain HTTP, spoken by the client itself on a socket of its own.
    HRESULT PlainOnce(LPCWSTR pszMethod, const std::wstring& path, const std::string& body, DWORD cbMax,
                      DWORD dwDeadline, RESPONSE* pResponse, IBodySink* pSink);
    HRESULT CheckCertificate(HINTERNET hRequest) noexcept;

    DEVICE_URL m_url;
    TLS_TRUST m_trust = TLS_TRUST::Pinned;
    std::wstring m_pinned;
    std::wstring m_offered;
    unique_hinternet m_hSession;
    unique_hinternet m_hConnect;
};

/// Hexadecimal SHA-256 of bytes (lower case).
std::wstring Sha256Hex(const BYTE* pb, DWORD cb);

}  // namespace escl
