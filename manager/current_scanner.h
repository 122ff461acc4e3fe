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
///
/// When a read or a write finds the key deleted under it (a profile clean-up,
/// a user's regedit), the key is opened, or created, again and the whole read
/// or write is made once more on the new handle.  Calls of several threads
/// share the handle: they use it under a shared lock, and only the one that
/// replaces it takes that lock exclusively, so that no call ever uses a
/// handle that another one has closed.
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
    /// Runs access(hKey) on the open key; when it answers ERROR_KEY_DELETED,
    /// reopens the key and runs it once more.  ERROR_INVALID_HANDLE when the
    /// object has no key at all.
    template <class F>
    LSTATUS WithKey(F access) const noexcept;
    /// Replaces hDeleted, unless another call has already done so.
    void Reopen(HKEY hDeleted) const noexcept;

    mutable SRWLOCK m_lockKey = SRWLOCK_INIT;
    mutable CHKEY m_hKey;
};
