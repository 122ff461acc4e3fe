#pragma once
// Registry helpers for tests: every case starts from a clean scratch state.

#include <windows.h>

#include <string>

namespace kvtest {

/// Deletes the per-user settings key of the current scanner, with its values.
void DeleteSettingsKey();

/// Writes a string value of the settings key (REG_SZ, terminator included).
void WriteSetting(const char* pszName, const std::string& value);
/// Writes raw bytes of any registry type into the settings key.
void WriteSettingRaw(const char* pszName, DWORD dwType, const void* pData, DWORD cb);
/// Reads a string value of the settings key; false when absent.
bool ReadSetting(const char* pszName, std::string* pValue);

/// A key with everything below it as sorted text, one line per key
/// ("sub\\key") and per value ("sub\\key|name=type:data"), paths relative
/// to the key; "<absent>" when the key does not exist.  Two dumps compare
/// equal exactly when the trees hold the same keys and values.
std::wstring DumpTree(HKEY hRoot, const std::wstring& path);

/// The default or named string value of a key; false when either is absent.
bool ReadString(HKEY hRoot, const std::wstring& path, LPCWSTR pszName, std::wstring* pValue);

/// Whether a key exists.
bool KeyExists(HKEY hRoot, const std::wstring& path);

}  // namespace kvtest
