/*
 * Reads, writes and dumps registry data for the tests. The settings helpers work on one fixed key
 * under HKEY_CURRENT_USER through the ANSI functions, while the others take a root and a UTF-16
 * path. For a dump, DumpTree opens the top key, DumpInto walks it recursively into one shared list
 * of lines, and the list is sorted at the end.
 */
#include "kit/registry.h"

#include "base/chkey.h"
#include "manager/current_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

namespace kvtest {

void DeleteSettingsKey()
{
    const LSTATUS l = ::RegDeleteTreeA(HKEY_CURRENT_USER, kSettingsKeyPath);
    ASSERT_TRUE(l == ERROR_SUCCESS || l == ERROR_FILE_NOT_FOUND) << l;
}

void WriteSettingRaw(const char* pszName, DWORD dwType, const void* pData, DWORD cb)
{
    HKEY hKey = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKeyPath, 0, nullptr, 0, KEY_SET_VALUE,
                                               nullptr, &hKey, nullptr));
    // The result is kept and the key closed before the assertion, which would leave the function
    // on failure.
    const LSTATUS l = ::RegSetValueExA(hKey, pszName, 0, dwType, static_cast<const BYTE*>(pData), cb);
    ::RegCloseKey(hKey);
    ASSERT_EQ(ERROR_SUCCESS, l);
}

void WriteSetting(const char* pszName, const std::string& value)
{
    // The size counts the terminator: "KV" is written as 3 bytes.
    WriteSettingRaw(pszName, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

bool ReadSetting(const char* pszName, std::string* pValue)
{
    DWORD cb = 0;
    if (::RegGetValueA(HKEY_CURRENT_USER, kSettingsKeyPath, pszName, RRF_RT_ANY, nullptr, nullptr, &cb) !=
        ERROR_SUCCESS)
        return false;
    // The first call only asked for the size. The value may be of any type, so the extra zero byte
    // ends the text even when the data has no terminator; the text handed back stops at the first
    // zero.
    std::vector<char> buf(cb + 1, '\0');
    if (::RegGetValueA(HKEY_CURRENT_USER, kSettingsKeyPath, pszName, RRF_RT_ANY, nullptr, buf.data(), &cb) !=
        ERROR_SUCCESS)
        return false;
    *pValue = buf.data();
    return true;
}

namespace {

void DumpInto(HKEY hKey, const std::wstring& relative, std::vector<std::wstring>* pLines)
{
    pLines->push_back(relative.empty() ? L"." : relative);
    const std::wstring prefix = relative.empty() ? L"" : relative + L"\\";
    for (DWORD i = 0;; ++i) {
        // Registry value names have at most 16383 characters, so this holds the longest one and
        // its terminator.
        wchar_t szName[16384];
        DWORD cchName = 16384;
        DWORD dwType = 0;
        BYTE data[4096];
        DWORD cbData = sizeof(data);
        if (::RegEnumValueW(hKey, i, szName, &cchName, nullptr, &dwType, data, &cbData) != ERROR_SUCCESS) break;
        std::wostringstream line;
        line << (relative.empty() ? L"." : relative) << L"|" << (cchName ? szName : L"@") << L"=" << dwType << L":";
        // The length bounds the read of data stored without a terminator, and c_str() then cuts
        // the text at its first zero. The type number stays in the line, so equal text under
        // REG_SZ and REG_EXPAND_SZ still differs.
        if (dwType == REG_SZ || dwType == REG_EXPAND_SZ)
            line << std::wstring(reinterpret_cast<const wchar_t*>(data), cbData / sizeof(wchar_t)).c_str();
        else if (dwType == REG_DWORD && cbData == 4)
            line << *reinterpret_cast<const DWORD*>(data);
        else
            line << L"<" << cbData << L" bytes>";
        pLines->push_back(line.str());
    }
    // Subkey names are collected first, so the descent starts only after this key's enumeration
    // has ended.
    std::vector<std::wstring> subKeys;
    for (DWORD i = 0;; ++i) {
        wchar_t szName[512];
        DWORD cchName = 512;
        if (::RegEnumKeyExW(hKey, i, szName, &cchName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        subKeys.emplace_back(szName, cchName);
    }
    for (const std::wstring& name : subKeys) {
        CHKEY hSub;
        // A subkey that refuses to open leaves a line of its own, and its siblings are still
        // walked.
        if (::RegOpenKeyExW(hKey, name.c_str(), 0, KEY_READ, hSub.put()) != ERROR_SUCCESS) {
            pLines->push_back(prefix + name + L" <unreadable>");
            continue;
        }
        DumpInto(hSub.get(), prefix + name, pLines);
    }
}

}  // namespace

std::wstring DumpTree(HKEY hRoot, const std::wstring& path)
{
    CHKEY hKey;
    if (::RegOpenKeyExW(hRoot, path.c_str(), 0, KEY_READ, hKey.put()) != ERROR_SUCCESS) return L"<absent>";
    std::vector<std::wstring> lines;
    DumpInto(hKey.get(), L"", &lines);
    // Sorting makes the text independent of the order in which the registry enumerates.
    std::sort(lines.begin(), lines.end());
    std::wstring text;
    for (const std::wstring& line : lines) text += line + L"\n";
    return text;
}

bool ReadString(HKEY hRoot, const std::wstring& path, LPCWSTR pszName, std::wstring* pValue)
{
    DWORD cb = 0;
    if (::RegGetValueW(hRoot, path.c_str(), pszName, RRF_RT_REG_SZ, nullptr, nullptr, &cb) != ERROR_SUCCESS)
        return false;
    // The size is in bytes: 10 bytes give 5 characters, plus one spare zero.
    std::vector<wchar_t> buf(cb / sizeof(wchar_t) + 1, L'\0');
    if (::RegGetValueW(hRoot, path.c_str(), pszName, RRF_RT_REG_SZ, nullptr, buf.data(), &cb) != ERROR_SUCCESS)
        return false;
    *pValue = buf.data();
    return true;
}

bool KeyExists(HKEY hRoot, const std::wstring& path)
{
    CHKEY hKey;
    return ::RegOpenKeyExW(hRoot, path.c_str(), 0, KEY_READ, hKey.put()) == ERROR_SUCCESS;
}

}  // namespace kvtest
