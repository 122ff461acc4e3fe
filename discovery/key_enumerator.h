#pragma once
// The walk over the instance keys of the device class store.

#include <windows.h>

/// \brief Walks the subkeys of a key in the store's index order, tolerating
/// keys deleted between two steps.
///
/// Each walk is named by a cookie its caller holds, 0 until the walk starts.
/// Slot 0 is never assigned, so one enumerator serves at most 29 walks.
class CKeyEnumerator {
public:
    static constexpr DWORD kSlots = 30;
    static constexpr DWORD kNameChars = 260;

    /// Puts the next subkey name of the walk into pszName (kNameChars
    /// characters).  A key whose name is too long or has no narrow form is
    /// passed over.  False at the end of the walk, on error, or when no slot
    /// is left for a new walk.  The parent is read only when the walk starts.
    bool Next(HKEY hParent, char* pszName, DWORD* pdwCookie) noexcept;

private:
    DWORD m_dwNextSlot = 1;
    DWORD m_adwNextIndex[kSlots] = {};
    HKEY m_ahKey[kSlots] = {};  // handle-sized, so nothing is truncated
    DWORD m_adwPreviousSubKeys[kSlots] = {};
};
