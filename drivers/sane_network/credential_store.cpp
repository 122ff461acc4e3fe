/*
 * Keeps one user name and password per daemon in the current user's registry and hands them back
 * as Latin-1. Storing checks both texts, converts and seals the password, then writes the two
 * values; ReadCredentials goes the reverse way and repeats the checks on what it finds.
 * LoadCredentials, DaemonUser and CStoredCredentials::Find are built on that one read. The
 * registry key is the only shared state, so callers must pass the same hostPort text to store,
 * read and delete.
 */
#include "drivers/sane_network/credential_store.h"

#include <kvdevmgr/chkey.h>
#include <kvdevmgr/status.h>
#include "drivers/sane_network/kvsane.h"

#include <wincrypt.h>

#include <cstring>
#include <vector>

namespace sane {
namespace {

// hostPort is used as given, without adding a default port: "scanner" and "scanner:6566" lead to
// different keys.
std::wstring HostKeyPath(const std::string& hostPort)
{
    return std::wstring(kSaneSettingsKey) + L"\\" + FromLatin1(hostPort);
}

// Overwrites secret bytes before their memory is given back.
void Wipe(void* pv, size_t cb) noexcept { ::SecureZeroMemory(pv, cb); }

}  // namespace

std::string ToLatin1(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    // Lossy above 0xFF, so the callers here pass text through CanSendUnchanged first.
    for (wchar_t ch : text) out.push_back(ch < 256 ? static_cast<char>(ch) : '?');
    return out;
}

std::wstring FromLatin1(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    // Going through unsigned char prevents sign extension where char is signed: byte 0xE9 must
    // become 0x00E9, not 0xFFE9.
    for (char ch : text) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(ch)));
    return out;
}

bool CanSendUnchanged(const std::wstring& text, size_t cbLimit) noexcept
{
    // The limit counts the NUL, so with 128 a text of 127 characters passes and one of 128 fails;
    // empty text passes.
    if (text.size() >= cbLimit) return false;
    for (wchar_t ch : text)
        if (ch == L'\0' || ch > 0xFF) return false;
    return true;
}

HRESULT StoreCredentials(const std::string& hostPort, const std::wstring& user, const std::wstring& password) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        // What could only be sent cut or with characters replaced is refused
        // here, not found out at the next scan.
        if (!CanSendUnchanged(user, kSaneMaxUserName) || !CanSendUnchanged(password, kSaneMaxPassword)) return E_INVALIDARG;
        std::string secret = ToLatin1(password);
        DATA_BLOB in{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(secret.data())};
        DATA_BLOB sealed{};
        const BOOL bSealed = ::CryptProtectData(&in, L"SANE daemon password", nullptr, nullptr, nullptr,
                                                CRYPTPROTECT_UI_FORBIDDEN, &sealed);
        // Wiped before the result is looked at, so the plain copy is cleared on failure too.
        Wipe(secret.data(), secret.size());
        if (!bSealed) return HResultFromLastError();
        CHKEY hKey;
        LSTATUS l = ::RegCreateKeyExW(HKEY_CURRENT_USER, HostKeyPath(hostPort).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                      nullptr, hKey.put(), nullptr);
        // Each write runs only if the step before it succeeded, and l carries the first error to
        // the return. REG_SZ data includes its NUL: "ann" is stored as (3 + 1) * 2 = 8 bytes.
        if (l == ERROR_SUCCESS)
            l = ::RegSetValueExW(hKey.get(), L"User", 0, REG_SZ, reinterpret_cast<const BYTE*>(user.c_str()),
                                 static_cast<DWORD>((user.size() + 1) * sizeof(wchar_t)));
        if (l == ERROR_SUCCESS) l = ::RegSetValueExW(hKey.get(), L"Password", 0, REG_BINARY, sealed.pbData, sealed.cbData);
        ::LocalFree(sealed.pbData);
        return HRESULT_FROM_WIN32(l);
    });
}

HRESULT DeleteCredentials(const std::string& hostPort) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        // Removes the whole key, so a kSaneReadTimeoutValue set for this daemon goes with the
        // credentials.
        const LSTATUS l = ::RegDeleteTreeW(HKEY_CURRENT_USER, HostKeyPath(hostPort).c_str());
        return l == ERROR_SUCCESS || l == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(l);
    });
}

HRESULT ReadCredentials(const std::string& hostPort, std::string* pUser, std::string* pPassword)
{
    // Cleared first and filled only on success, so any result other than S_OK leaves the outputs
    // empty.
    pUser->clear();
    if (pPassword) pPassword->clear();
    CHKEY hKey;
    const LSTATUS lOpen = ::RegOpenKeyExW(HKEY_CURRENT_USER, HostKeyPath(hostPort).c_str(), 0, KEY_QUERY_VALUE, hKey.put());
    if (lOpen == ERROR_FILE_NOT_FOUND) return S_FALSE;
    if (lOpen != ERROR_SUCCESS) return KVSANE_E_ACCESS_DENIED;
    // Both values are bounded: a user name of at most 255 characters, a
    // sealed password of at most 4 KiB.
    wchar_t wszUser[256] = {};
    // Holds back one element for the terminator, since registry strings may lack one: at most 510
    // bytes are read, so the index cbUser / 2 below is at most 255.
    DWORD cbUser = sizeof(wszUser) - sizeof(wchar_t);
    DWORD dwType = 0;
    if (::RegQueryValueExW(hKey.get(), L"User", nullptr, &dwType, reinterpret_cast<BYTE*>(wszUser), &cbUser) !=
            ERROR_SUCCESS ||
        dwType != REG_SZ)
        return KVSANE_E_ACCESS_DENIED;
    wszUser[cbUser / sizeof(wchar_t)] = L'\0';
    // The buffer admits longer names than the protocol does: one of 200 characters is read but
    // refused here.
    if (!CanSendUnchanged(wszUser, kSaneMaxUserName)) return KVSANE_E_ACCESS_DENIED;
    std::vector<BYTE> sealed(4096);
    DWORD cbSealed = static_cast<DWORD>(sealed.size());
    if (::RegQueryValueExW(hKey.get(), L"Password", nullptr, &dwType, sealed.data(), &cbSealed) != ERROR_SUCCESS ||
        dwType != REG_BINARY)
        return KVSANE_E_ACCESS_DENIED;
    // Even a request for the user alone needs a Password value of the right type; it is just not
    // unsealed.
    if (pPassword == nullptr) {
        *pUser = ToLatin1(wszUser);
        return S_OK;
    }
    DATA_BLOB in{cbSealed, sealed.data()};
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return KVSANE_E_ACCESS_DENIED;
    // CanSendUnchanged's rules applied to bytes, where the 0xFF test is moot. The result is kept
    // in a flag so that the plain text is wiped and freed before either return.
    const bool bFits = out.cbData < kSaneMaxPassword && memchr(out.pbData, 0, out.cbData) == nullptr;
    if (bFits) pPassword->assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    Wipe(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    if (!bFits) return KVSANE_E_ACCESS_DENIED;
    *pUser = ToLatin1(wszUser);
    return S_OK;
}

bool LoadCredentials(const std::string& hostPort, std::string* pUser, std::string* pPassword)
{
    // SUCCEEDED would not do here, because it also accepts the S_FALSE of absent credentials.
    return ReadCredentials(hostPort, pUser, pPassword) == S_OK;
}

std::string DaemonUser(const std::string& hostPort)
{
    std::string user;
    // Stored credentials that cannot be read also fall through to the Windows name.
    if (LoadCredentials(hostPort, &user, nullptr)) return user;
    wchar_t wszUser[257] = {};
    DWORD cch = ARRAYSIZE(wszUser);
    if (!::GetUserNameW(wszUser, &cch) || !CanSendUnchanged(wszUser, kSaneMaxUserName)) return std::string();
    return ToLatin1(wszUser);
}

HRESULT CStoredCredentials::Find(const std::string&, std::string* pUser, std::string* pPassword)
{
    try {
        // ReadCredentials allocates and may throw; the catch turns that into a status. S_FALSE
        // passes through unchanged.
        return ReadCredentials(m_hostPort, pUser, pPassword);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace sane
