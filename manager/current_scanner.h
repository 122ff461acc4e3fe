#pragma once
// The user's current scanner as stored in the per-user settings key.

#include "base/chkey.h"

#include <windows.h>

/// Settings key below HKEY_CURRENT_USER.
inline constexpr char kSettingsKeyPath[] = "Software\\Korvane\\Brimline\\kvdevmgr";

/// \brief The stored pair: driver class identifier and friendly name.
struct CURRENT_SCANNER_PAIR {
    GUID clsid;
    WCHAR wszFriendlyName[256];
};

/// \brief Reads and writes the stored pair; holds the settings key open
/// for its own lifetime.
class CCurrentScanner {
public:
    /// Opens the settings key, creating it when it cannot be opened.
    CCurrentScanner() noexcept;
    virtual ~CCurrentScanner() = default;
    CCurrentScanner(const CCurrentScanner&) = delete;
    CCurrentScanner& operator=(const CCurrentScanner&) = delete;

    /// True when both values were read and the identifier parsed; *pPair is
    /// written only then.
    bool Load(CURRENT_SCANNER_PAIR* pPair) const noexcept;
    /// True when both values were written.
    bool Save(const CURRENT_SCANNER_PAIR& pair) const noexcept;

private:
    CHKEY m_hKey;
};
