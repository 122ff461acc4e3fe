#pragma once
// The module of a scanner driver DLL: its instance handle and the lock count
// that DllCanUnloadNow answers from.

#include <kvdevmgr/lock_count.h>

#include <windows.h>

namespace kvdriver {

/// \brief What a driver DLL keeps for the whole process: its instance handle
/// and one lock count for live objects, class-object holds and server locks.
class CDriverModule {
public:
    /// Process attach: the DLL's own instance handle, for its path at registration.
    void Attach(HINSTANCE hInstance) noexcept { m_hInstance = hInstance; }
    HINSTANCE Instance() const noexcept { return m_hInstance; }

    LONG Lock() noexcept { return m_locks.Lock(); }
    LONG Unlock() noexcept { return m_locks.Unlock(); }
    LONG LockCount() const noexcept { return m_locks.Count(); }
    /// IClassFactory::LockServer: an unlock without its lock gives back nothing.
    void LockServer(bool bLock) noexcept { m_locks.LockServer(bLock); }

private:
    CLockCount m_locks;
    HINSTANCE m_hInstance = nullptr;
};

/// The module of this DLL.
CDriverModule& Module() noexcept;

/// DllMain's part for a driver: records the instance at process attach and
/// switches thread notifications off.  Always TRUE.
BOOL OnDllMain(HINSTANCE hInstance, DWORD dwReason) noexcept;

/// DllCanUnloadNow's answer: S_OK while no lock is held, S_FALSE otherwise.
HRESULT CanUnloadNow() noexcept;

}  // namespace kvdriver
