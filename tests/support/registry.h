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

}  // namespace kvtest
