#pragma once
// A COM server's lock count: live objects, class-object holds and server
// locks, all of which keep the DLL loaded.

#include <windows.h>

/// \brief The lock count DllCanUnloadNow answers from, and the part of it
/// that IClassFactory::LockServer took.
class CLockCount {
public:
    LONG Lock() noexcept { return ::InterlockedIncrement(&m_nLocks); }
    LONG Unlock() noexcept { return ::InterlockedDecrement(&m_nLocks); }
    LONG Count() const noexcept { return m_nLocks; }

    /// IClassFactory::LockServer: a true flag takes one lock; a false flag
    /// gives back one of those taken so, and nothing when none is held, so
    /// that an unmatched unlock never gives away a live object's lock.
    void LockServer(bool bLock) noexcept
    {
        if (bLock) {
            // The lock first: an unlock that sees this server lock finds its
            // lock already taken.
            Lock();
            ::InterlockedIncrement(&m_nServerLocks);
            return;
        }
        // Take one server lock back only while one is held: the count is
        // read and lowered in one step, so that concurrent unlocks never
        // pass zero.
        for (LONG nLocks = m_nServerLocks; nLocks > 0;) {
            const LONG nSeen = ::InterlockedCompareExchange(&m_nServerLocks, nLocks - 1, nLocks);
            if (nSeen == nLocks) {
                Unlock();
                return;
            }
            nLocks = nSeen;
        }
    }

private:
    volatile LONG m_nLocks = 0;
    volatile LONG m_nServerLocks = 0;
};
