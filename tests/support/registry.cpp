/*
 * Clears, writes and reads the values of one per-user settings key, creating the key when a value
 * is written.
 */
#include "support/registry.h"

#include "manager/current_scanner.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvtest {

void DeleteSettingsKey()
{
    const LSTATUS l = ::RegDeleteTreeA(HKEY_CURRENT_USER, kSettingsKeyPath);
    // A key that was never there is as good as a deleted one.
    ASSERT_TRUE(l == ERROR_SUCCESS || l == ERROR_FILE_NOT_FOUND) << l;
}

void WriteSettingRaw(const char* pszName, DWORD dwType, const void* pData, DWORD cb)
{
    HKEY hKey = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKeyPath, 0, nullptr, 0, KEY_SET_VALUE,
                                               nullptr, &hKey, nullptr));
    const LSTATUS l = ::RegSetValueExA(hKey, pszName, 0, dwType, static_cast<const BYTE*>(pData), cb);
    ::RegCloseKey(hKey);
    // Checked only after the key is closed, because a failed ASSERT leaves the function at once.
    ASSERT_EQ(ERROR_SUCCESS, l);
}

void WriteSetting(const char* pszName, const std::string& value)
{
    WriteSettingRaw(pszName, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

bool ReadSetting(const char* pszName, std::string* pValue)
{
    DWORD cb = 0;
    // The first call only asks for the size.
    if (::RegGetValueA(HKEY_CURRENT_USER, kSettingsKeyPath, pszName, RRF_RT_ANY, nullptr, nullptr, &cb) !=
        ERROR_SUCCESS)
        return false;
    // The extra zero byte ends the text even when a raw value has no terminator. The result stops
    // at the first zero byte.
    std::vector<char> buf(cb + 1, '\0');
    if (::RegGetValueA(HKEY_CURRENT_USER, kSettingsKeyPath, pszName, RRF_RT_ANY, nullptr, buf.data(), &cb) !=
        ERROR_SUCCESS)
        return false;
    *pValue = buf.data();
    return true;
}

}  // namespace kvtest
