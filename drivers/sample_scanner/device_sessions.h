#pragma once
// The sessions the sample driver has handed out and the lock of each device.

#include "sample_options.h"

#include <kvdevmgr.h>
#include <kvdevmgr/driverkit/session_table.h>

#include <windows.h>

#include <string>
#include <vector>

/// \brief What one session has been told and how far its scan has come.
struct SAMPLE_SESSION_STATE {
    bool bParameters = false;     // SetScannerParameters has succeeded
    SCANNER_PARAMETERS params{};  // the last accepted parameters
    BUFFER_INFO buffer{};         // the page those parameters give
    bool bScanning = false;       // between StartScan and StopScan
    DWORD dwNextByte = 0;         // offset of the next byte of the page to hand out
    BYTE bLampOn = 0;
    BYTE abyGamma[3][256];        // R, G, B tables; identity until SetGammaTable
    SAMPLE_SETTINGS settings;     // source, feeder, and what the options show
};

/// \brief Every open session of the process, and one lock per device.
///
/// A session belongs to the driver object that opened it: another object
/// presenting its handle gets E_HANDLE, and an object that goes away closes
/// its sessions (the driver kit's session table keeps them).  A device is
/// named by the device name given to OpenScannerSession, compared without
/// regard to case (no name is a device of its own).  The lock is held by at
/// most one session; LockScanner of another session waits for it up to its
/// timeout.  Each session is guarded by its own lock and the device locks by
/// one of theirs, so driver objects may be called from any thread; a session
/// waiting in LockScanner holds its own lock meanwhile (its other calls wait,
/// other sessions' do not), and the order is always session, then devices.
class CDeviceSessions {
public:
    /// The table of the process.
    static CDeviceSessions& Instance() noexcept;

    /// Opens a session of pOwner on a device; handles are never 0.
    HRESULT Open(const void* pOwner, LPCWSTR pszDevName, DWORD* phSession) noexcept;
    /// Closes a session, giving back its lock.
    HRESULT Close(const void* pOwner, DWORD hSession) noexcept;
    /// Closes every session of pOwner (the object is going away).
    void CloseAll(const void* pOwner) noexcept;
    /// Takes the device's lock for the session, waiting up to dwTimeout
    /// milliseconds (INFINITE: without limit) while another session holds
    /// it; HRESULT_FROM_WIN32(ERROR_TIMEOUT) when the wait runs out.  Taking
    /// a lock the session already holds succeeds at once.
    HRESULT Lock(const void* pOwner, DWORD hSession, DWORD dwTimeout) noexcept;
    /// Gives the lock back; HRESULT_FROM_WIN32(ERROR_NOT_LOCKED) when the
    /// session does not hold it.
    HRESULT Unlock(const void* pOwner, DWORD hSession) noexcept;

    /// Runs fn(state, bLocked) on a session of pOwner under the session's lock
    /// and answers what fn answers; E_HANDLE for a session pOwner has not open.
    template <class F>
    HRESULT WithSession(const void* pOwner, DWORD hSession, F&& fn) noexcept
    {
        return m_sessions.With(pOwner, hSession,
                               [&](SESSION& s) { return fn(s.state, m_locks.IsHolder(&s)); });
    }

private:
    /// The devices whose lock is held, and by which session.
    class CDeviceLocks {
    public:
        HRESULT Lock(const std::wstring& device, const void* pHolder, DWORD dwTimeout) noexcept;
        HRESULT Unlock(const void* pHolder) noexcept;
        bool IsHolder(const void* pHolder) noexcept;

    private:
        struct DEVICE_LOCK {
            std::wstring device;
            const void* pHolder;
        };
        SRWLOCK m_lock = SRWLOCK_INIT;
        CONDITION_VARIABLE m_released = CONDITION_VARIABLE_INIT;
        std::vector<DEVICE_LOCK> m_held;
    };

    struct SESSION {
        std::wstring device;  // upper case
        SAMPLE_SESSION_STATE state;
        CDeviceLocks* pLocks;
        void Close() noexcept { pLocks->Unlock(this); }
    };

    CDeviceSessions() noexcept;

    CDeviceLocks m_locks;
    kvdriver::CSessionTable<SESSION> m_sessions;
};
