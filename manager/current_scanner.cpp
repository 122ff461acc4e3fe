#include "manager/current_scanner.h"

#include "base/guid_text.h"
#include "base/reg_string.h"
#include "base/srw_lock.h"
#include "base/text.h"
#include "platform/settings_store.h"

#include <cstring>
#include <utility>

namespace {

constexpr REGSAM kSettingsAccess = KEY_QUERY_VALUE | KEY_SET_VALUE;
constexpr DWORD kValueBuffer = 256;
// Not a registry status: a value that is absent is reported by the store
// itself; this one says the value was read but is no string that fits.
constexpr LSTATUS kUnusableValue = ERROR_INVALID_DATA;

// Opens the settings key, or creates it when it cannot be opened; none when
// neither works.
CHKEY OpenSettingsKey() noexcept
{
    ISettingsStore& store = SettingsStore();
    HKEY hKey = nullptr;
    LSTATUS lStatus = store.OpenKey(kSettingsKeyPath, kSettingsAccess, &hKey);
    if (lStatus != ERROR_SUCCESS) {
        hKey = nullptr;
        lStatus = store.CreateKey(kSettingsKeyPath, kSettingsAccess, &hKey);
    }
    return lStatus == ERROR_SUCCESS ? CHKEY(hKey) : CHKEY();
}

LSTATUS ReadSetting(HKEY hKey, LPCSTR pszName, char (&buf)[kValueBuffer]) noexcept
{
    DWORD cb = kValueBuffer;
    const LSTATUS lStatus = SettingsStore().QueryValue(hKey, pszName, reinterpret_cast<BYTE*>(buf), &cb);
    if (lStatus != ERROR_SUCCESS) return lStatus;
    return TerminateRegString(buf, cb, kValueBuffer) ? ERROR_SUCCESS : kUnusableValue;
}

}  // namespace

CCurrentScanner::CCurrentScanner() noexcept : m_hKey(OpenSettingsKey()) {}

template <class F>
LSTATUS CCurrentScanner::WithKey(F access) const noexcept
{
    HKEY hUsed = nullptr;
    LSTATUS lStatus = ERROR_INVALID_HANDLE;
    {
        CSrwShared hold(m_lockKey);
        if (m_hKey) {
            hUsed = m_hKey.get();
            lStatus = access(hUsed);
        }
    }
    if (lStatus != ERROR_KEY_DELETED) return lStatus;

    Reopen(hUsed);
    CSrwShared hold(m_lockKey);
    return m_hKey ? access(m_hKey.get()) : ERROR_INVALID_HANDLE;
}

void CCurrentScanner::Reopen(HKEY hDeleted) const noexcept
{
    CSrwExclusive hold(m_lockKey);
    // Another call that found the same key deleted may have replaced it first.
    // When no key can be had now, the deleted one is kept, so that the next
    // call finds it deleted and tries again.
    if (m_hKey.get() == hDeleted) {
        CHKEY hKey = OpenSettingsKey();
        if (hKey) m_hKey = std::move(hKey);
    }
}

bool CCurrentScanner::Load(CURRENT_SCANNER_PAIR* pPair) const noexcept
{
    char szName[kValueBuffer];
    char szClsid[kValueBuffer];
    const LSTATUS lStatus = WithKey([&](HKEY hKey) {
        const LSTATUS lName = ReadSetting(hKey, "FriendlyName", szName);
        return lName != ERROR_SUCCESS ? lName : ReadSetting(hKey, "CLSID", szClsid);
    });
    if (lStatus != ERROR_SUCCESS) return false;

    CURRENT_SCANNER_PAIR pair{};
    if (!ParseBracedGuid(szClsid, &pair.clsid)) return false;
    // At most 255 narrow bytes, so the name always fits its 256 units.
    if (!NarrowToWide(szName, pair.wszFriendlyName, ARRAYSIZE(pair.wszFriendlyName))) return false;
    *pPair = pair;
    return true;
}

bool CCurrentScanner::Save(const CURRENT_SCANNER_PAIR& pair) const noexcept
{
    // A name whose narrow form does not fit is refused, never cut: a cut name
    // could name another device.
    char szName[kValueBuffer];
    if (!WideToNarrow(pair.wszFriendlyName, szName, sizeof(szName))) return false;
    char szClsid[kValueBuffer];
    if (!FormatBracedGuid(pair.clsid, szClsid, sizeof(szClsid))) return false;

    ISettingsStore& store = SettingsStore();
    // Both values go to the same key: when either write finds the key deleted,
    // the pair is written again, whole, to the key that replaces it.
    const LSTATUS lStatus = WithKey([&](HKEY hKey) {
        const LSTATUS lName =
            store.SetString(hKey, "FriendlyName", szName, static_cast<DWORD>(strlen(szName) + 1));
        if (lName != ERROR_SUCCESS) return lName;
        return store.SetString(hKey, "CLSID", szClsid, static_cast<DWORD>(strlen(szClsid) + 1));
    });
    return lStatus == ERROR_SUCCESS;
}
