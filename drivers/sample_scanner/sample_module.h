#pragma once
// What the sample driver keeps for the whole module.

#include <windows.h>

/// The DLL's own module handle, for its path at registration.
HINSTANCE SampleModuleInstance() noexcept;
void SetSampleModuleInstance(HINSTANCE hInstance) noexcept;

/// Live objects and server locks: the DLL may be unloaded while none remain.
void SampleModuleLock() noexcept;
void SampleModuleUnlock() noexcept;
bool SampleModuleInUse() noexcept;
