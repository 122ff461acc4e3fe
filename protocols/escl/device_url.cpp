#include "protocols/escl/device_url.h"

#include "base/status.h"

#include <cwctype>

namespace escl {

namespace {

bool IsHostChar(wchar_t c) noexcept
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
           c == L'.' || c == L'_';
}

bool IsPathChar(wchar_t c) noexcept
{
    return c > L' ' && c < 0x7F && c != L'?' && c != L'#' && c != L'\\' && c != L'"' && c != L'<' && c != L'>';
}

}  // namespace

std::wstring DEVICE_URL::HostPort() const
{
    const bool bV6 = host.find(L':') != std::wstring::npos;
    return (bV6 ? L"[" + host + L"]" : host) + L":" + std::to_wstring(wPort);
}

std::wstring DEVICE_URL::Text() const { return (bHttps ? L"https://" : L"http://") + HostPort() + path; }

std::string DEVICE_URL::Utf8Text() const
{
    const std::wstring text = Text();
    const int cb = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                         nullptr);
    std::string utf8(cb > 0 ? cb : 0, '\0');
    if (cb > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(), cb, nullptr,
                              nullptr);
    return utf8;
}

bool DEVICE_URL::SameOrigin(const DEVICE_URL& other) const noexcept
{
    return bHttps == other.bHttps && wPort == other.wPort && ::lstrcmpiW(host.c_str(), other.host.c_str()) == 0;
}

HRESULT ParseDeviceUrl(LPCWSTR pszName, DEVICE_URL* pUrl) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(pszName == nullptr || pUrl == nullptr, E_INVALIDARG);
        std::wstring text(pszName);
        DEVICE_URL url;
        size_t pos = 0;
        if (::_wcsnicmp(text.c_str(), L"http://", 7) == 0) {
            pos = 7;
        } else if (::_wcsnicmp(text.c_str(), L"https://", 8) == 0) {
            url.bHttps = true;
            pos = 8;
        } else {
            return E_INVALIDARG;
        }
        if (pos < text.size() && text[pos] == L'[') {
            const size_t close = text.find(L']', pos);
            KV_RETURN_HR_IF(close == std::wstring::npos || close == pos + 1, E_INVALIDARG);
            url.host = text.substr(pos + 1, close - pos - 1);
            for (wchar_t c : url.host)
                KV_RETURN_HR_IF(!(std::iswxdigit(c) || c == L':' || c == L'.'), E_INVALIDARG);
            KV_RETURN_HR_IF(url.host.find(L':') == std::wstring::npos, E_INVALIDARG);
            pos = close + 1;
        } else {
            const size_t start = pos;
            while (pos < text.size() && IsHostChar(text[pos])) ++pos;
            KV_RETURN_HR_IF(pos == start || pos - start > 253, E_INVALIDARG);
            url.host = text.substr(start, pos - start);
        }
        url.wPort = url.bHttps ? 443 : 80;
        if (pos < text.size() && text[pos] == L':') {
            ++pos;
            DWORD dwPort = 0;
            const size_t start = pos;
            while (pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9' && pos - start < 5)
                dwPort = dwPort * 10 + (text[pos++] - L'0');
            KV_RETURN_HR_IF(pos == start || dwPort == 0 || dwPort > 65535, E_INVALIDARG);
            url.wPort = static_cast<WORD>(dwPort);
        }
        KV_RETURN_HR_IF(pos < text.size() && text[pos] != L'/', E_INVALIDARG);
        url.path = text.substr(pos);
        while (!url.path.empty() && url.path.back() == L'/') url.path.pop_back();
        KV_RETURN_HR_IF(url.path.size() > 256, E_INVALIDARG);
        for (wchar_t c : url.path) KV_RETURN_HR_IF(!IsPathChar(c), E_INVALIDARG);
        KV_RETURN_HR_IF(url.path.find(L"//") != std::wstring::npos, E_INVALIDARG);
        *pUrl = std::move(url);
        return S_OK;
    });
}

}  // namespace escl
