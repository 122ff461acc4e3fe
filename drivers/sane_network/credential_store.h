#pragma once
// The driver's per-user settings: user name and password for each daemon,
// below HKEY_CURRENT_USER\<kSaneSettingsKey>\HOST:PORT.  The password is
// kept sealed for the user with CryptProtectData, never as text.

#include "protocols/sane/sane_client.h"

#include <windows.h>

#include <string>

namespace sane {

/// Whether text reaches a daemon exactly as it is: every character in
/// Latin-1 (the protocol's character set), none of them NUL, and fewer than
/// cbLimit of them (kSaneMaxUserName, kSaneMaxPassword: SANE's sizes with
/// the NUL).
bool CanSendUnchanged(const std::wstring& text, size_t cbLimit) noexcept;
/// Stores user and password for the daemon at hostPort ("HOST:PORT");
/// E_INVALIDARG, and nothing stored, when either cannot be sent unchanged.
HRESULT StoreCredentials(const std::string& hostPort, const std::wstring& user, const std::wstring& password) noexcept;
/// Removes them (absent: S_OK).
HRESULT DeleteCredentials(const std::string& hostPort) noexcept;
/// The stored user and password in Latin-1, as the protocol carries them:
/// S_OK; S_FALSE when none are stored; KVSANE_E_ACCESS_DENIED when they
/// are stored but cannot be read, unsealed or sent unchanged (what an
/// earlier version may have written).  A null pPassword asks for the user
/// alone: the password stays sealed.
HRESULT ReadCredentials(const std::string& hostPort, std::string* pUser, std::string* pPassword);
/// ReadCredentials' S_OK as true.
bool LoadCredentials(const std::string& hostPort, std::string* pUser, std::string* pPassword);
/// The user name a client shows the daemon at hostPort in INIT: the stored
/// one, else the Windows user's when it can be sent unchanged, else none
/// (empty).
std::string DaemonUser(const std::string& hostPort);

/// \brief The answers to authorization requests of one daemon: its stored
/// credentials, whichever resource it names.
class CStoredCredentials final : public ICredentials {
public:
    explicit CStoredCredentials(std::string hostPort) : m_hostPort(std::move(hostPort)) {}
    HRESULT Find(const std::string& resource, std::string* pUser, std::string* pPassword) override;

private:
    std::string m_hostPort;
};

/// Latin-1 text of UTF-16 text (characters outside Latin-1 become '?').
std::string ToLatin1(const std::wstring& text);
/// UTF-16 text of Latin-1 text.
std::wstring FromLatin1(const std::string& text);

}  // namespace sane
