#include "discovery/key_enumerator.h"

#include "platform/device_store.h"

bool CKeyEnumerator::Next(HKEY hParent, char* pszName, DWORD* pdwCookie) noexcept
{
    IDeviceClassStore& store = DeviceClassStore();
    DWORD dwSlot = *pdwCookie;
    if (dwSlot == 0) {
        if (m_dwNextSlot >= kSlots) return false;
        dwSlot = m_dwNextSlot++;
        *pdwCookie = dwSlot;
        m_ahKey[dwSlot] = hParent;
        m_adwNextIndex[dwSlot] = 0;
        DWORD cSubKeys = 0;
        if (store.QuerySubKeyCount(hParent, &cSubKeys) != ERROR_SUCCESS) cSubKeys = 0;
        m_adwPreviousSubKeys[dwSlot] = cSubKeys;
    } else if (dwSlot >= m_dwNextSlot) {
        return false;  // not a cookie of this enumerator
    }

    HKEY hKey = m_ahKey[dwSlot];
    DWORD cSubKeys = 0;
    if (store.QuerySubKeyCount(hKey, &cSubKeys) != ERROR_SUCCESS) return false;
    // A key deleted since the last step (typically the one just returned)
    // moves the later keys down by one: step back so that none is skipped.
    if (cSubKeys < m_adwPreviousSubKeys[dwSlot]) {
        if (m_adwNextIndex[dwSlot] > 0) --m_adwNextIndex[dwSlot];
        m_adwPreviousSubKeys[dwSlot] = cSubKeys;
    }

    for (;;) {
        const DWORD dwIndex = m_adwNextIndex[dwSlot];
        DWORD cch = kNameChars;
        const LSTATUS lStatus = store.EnumSubKey(hKey, dwIndex, pszName, &cch);
        m_adwNextIndex[dwSlot] = dwIndex + 1;
        if (lStatus == ERROR_SUCCESS) return true;
        pszName[0] = '\0';
        // A key whose name does not fit the buffer or has no narrow form of
        // its own cannot be read; it is left out and the walk goes on, as far
        // as the key had subkeys at this step.
        const bool bNameUnreadable = lStatus == ERROR_MORE_DATA || lStatus == ERROR_NO_UNICODE_TRANSLATION;
        if (!bNameUnreadable || dwIndex + 1 >= cSubKeys) return false;
    }
}
