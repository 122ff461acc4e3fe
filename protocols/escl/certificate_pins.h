#pragma once
// The certificate kept for each HTTPS scanner: its SHA-256 fingerprint,
// below HKEY_CURRENT_USER\<kEsclSettingsKey>\HOST:PORT, "CertificateSha256".

#include <windows.h>

#include <string>

namespace escl {

/// Keeps sha256 (64 hexadecimal digits) for the scanner at hostPort, replacing any.
HRESULT StorePinnedCertificate(const std::wstring& hostPort, const std::wstring& sha256) noexcept;
/// The kept fingerprint; empty when none is kept.
std::wstring LoadPinnedCertificate(const std::wstring& hostPort);

}  // namespace escl
