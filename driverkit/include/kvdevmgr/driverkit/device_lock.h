#pragma once
// The lock of one device across the processes of this machine's session.

#include <kvdevmgr/unique_any.h>

#include <windows.h>

#include <string>

namespace kvdriver {

/// \brief A named mutex held on behalf of one session.
///
/// A mutex belongs to the thread that waited for it, but a session's lock
/// is taken and given back on whatever threads its client calls from; so a
/// worker of the process's thread pool takes the mutex, holds it and gives
/// it back when told (a worker is reused from one lock to the next, where a
/// thread of its own cost a thread's start and end every time).  A process
/// that ends while holding the lock abandons the mutex, and the next waiter
/// takes it.
class CDeviceLock {
public:
    CDeviceLock() noexcept = default;
    ~CDeviceLock() { Release(); }
    CDeviceLock(const CDeviceLock&) = delete;
    CDeviceLock& operator=(const CDeviceLock&) = delete;

    /// Takes the lock named after deviceName, waiting up to dwTimeoutMs
    /// (INFINITE: without limit); HRESULT_FROM_WIN32(ERROR_TIMEOUT) when the
    /// wait runs out.  Held already: S_OK at once.
    HRESULT Acquire(const std::string& deviceName, DWORD dwTimeoutMs) noexcept;
    /// Gives the lock back; not held: HRESULT_FROM_WIN32(ERROR_NOT_LOCKED).
    HRESULT Release() noexcept;
    bool IsHeld() const noexcept { return static_cast<bool>(m_hDone); }

    /// The mutex name of a device name: "Local\kvsane-" and a digest of it.
    static std::wstring MutexName(const std::string& deviceName);

private:
    static void CALLBACK Hold(PTP_CALLBACK_INSTANCE pInstance, void* pv);
    void Discard() noexcept;

    // Set by the pool once the holder has returned: none of this library's
    // code runs on its worker any more.
    unique_handle m_hDone;
    unique_handle m_hRelease;
    // Handed to the holder and read back after its answer.
    std::wstring m_name;
    DWORD m_dwTimeoutMs = 0;
    unique_handle m_hAnswered;
    HRESULT m_hrAnswer = S_OK;
};

}  // namespace kvdriver
