#pragma once
// Counts the registry keys one module holds open: its imports of the key
// opening and closing functions are pointed at counting wrappers.

#include <windows.h>

namespace kvsoak {

/// Redirects the module's imports of RegOpenKeyExA/W, RegCreateKeyExA/W,
/// SetupDiOpenClassRegKey and RegCloseKey; false when it imports none of them.
bool CountKeysOf(HMODULE hModule);

/// Keys the module opened and has not closed.
size_t OpenKeys();

/// Keys the module opened in all.
size_t KeysOpened();

}  // namespace kvsoak
