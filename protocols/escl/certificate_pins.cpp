#include "protocols/escl/certificate_pins.h"

#include "base/chkey.h"
#include "base/status.h"
#include "drivers/escl/kvescl.h"

#include <cwctype>

namespace escl {

namespace {

constexpr wchar_t kValue[] = L"CertificateSha256";

bool IsFingerprint(const std::wstring& text) noexcept
{
    if (text.size() != 64) return false;
    for (wchar_t c : text)
        if (!std::iswxdigit(c)) return false;
    return true;
}

std::wstring KeyPath(const std::wstring& hostPort) { return std::wstring(kEsclSettingsKey) + L"\\" + hostPort; }

}  // namespace

HRESULT StorePinnedCertificate(const std::wstring& hostPort, const std::wstring& sha256) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(!IsFingerprint(sha256) || hostPort.empty() || hostPort.find(L'\\') != std::wstring::npos,
                        E_INVALIDARG);
        CHKEY hKey;
        KV_RETURN_IF_WIN32_ERROR(::RegCreateKeyExW(HKEY_CURRENT_USER, KeyPath(hostPort).c_str(), 0, nullptr, 0,
                                                   KEY_SET_VALUE, nullptr, hKey.put(), nullptr));
        KV_RETURN_IF_WIN32_ERROR(::RegSetValueExW(hKey.get(), kValue, 0, REG_SZ,
                                                  reinterpret_cast<const BYTE*>(sha256.c_str()),
                                                  static_cast<DWORD>((sha256.size() + 1) * sizeof(wchar_t))));
        return S_OK;
    });
}

std::wstring LoadPinnedCertificate(const std::wstring& hostPort)
{
    if (hostPort.empty() || hostPort.find(L'\\') != std::wstring::npos) return std::wstring();
    wchar_t wsz[80] = {};
    DWORD cb = sizeof(wsz) - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_CURRENT_USER, KeyPath(hostPort).c_str(), kValue, RRF_RT_REG_SZ, nullptr, wsz, &cb) !=
        ERROR_SUCCESS)
        return std::wstring();
    std::wstring text(wsz);
    return IsFingerprint(text) ? text : std::wstring();
}

}  // namespace escl
