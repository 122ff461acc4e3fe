#pragma once
// The sessions a driver has handed out.

#include <kvdevmgr/srw_lock.h>
#include <kvdevmgr/status.h>

#include <windows.h>

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace kvdriver {

/// Whether TSession has `void Interrupt() noexcept`: a call that any thread
/// may make at any time, asking the work in progress on the session to end.
template <class TSession, class = void>
struct HasInterrupt : std::false_type {};
template <class TSession>
struct HasInterrupt<TSession, std::void_t<decltype(std::declval<TSession&>().Interrupt())>> : std::true_type {};

/// \brief Every open session of one driver in the process, each a TSession.
///
/// A session belongs to the driver object that opened it: another object
/// presenting its handle gets E_HANDLE, as does a handle already closed.  The
/// table's lock is held only to find, add or take out entries; each session
/// has a lock of its own, held across the work done on it, so that a slow
/// device holds up only the callers of that session.  TSession needs
/// `void Close() noexcept`: run under its lock when the session is closed or
/// its object goes away, never twice.  A TSession with Interrupt (see
/// HasInterrupt) is interrupted before its lock is taken to close it.
template <class TSession>
class CSessionTable {
public:
    /// Handles start at hFirst (never 0): a recognisable value of the
    /// driver's own, so that another driver's handle or a stale number is not
    /// taken for one of this table by chance.
    explicit CSessionTable(DWORD hFirst) noexcept : m_hFirst(hFirst), m_hNext(hFirst) {}
    CSessionTable(const CSessionTable&) = delete;
    CSessionTable& operator=(const CSessionTable&) = delete;

    /// Adds a session of pOwner; *phSession is its handle (0 on failure).
    HRESULT Add(const void* pOwner, std::unique_ptr<TSession> session, DWORD* phSession) noexcept
    {
        KV_RETURN_HR_IF_NULL(phSession, E_POINTER);
        *phSession = 0;
        return GuardBoundary([&] {
            auto entry = std::make_shared<ENTRY>();
            entry->pOwner = pOwner;
            entry->session = std::move(session);
            CSrwExclusive hold(m_lock);
            entry->hSession = m_hNext++;
            if (m_hNext == 0) m_hNext = m_hFirst;
            m_entries.push_back(entry);
            *phSession = entry->hSession;
            return S_OK;
        });
    }

    /// Takes a session of pOwner out of the table and closes it.
    HRESULT Remove(const void* pOwner, DWORD hSession) noexcept
    {
        std::shared_ptr<ENTRY> entry;
        {
            CSrwExclusive hold(m_lock);
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                if ((*it)->hSession == hSession && (*it)->pOwner == pOwner) {
                    entry = std::move(*it);
                    m_entries.erase(it);
                    break;
                }
            }
        }
        KV_RETURN_HR_IF_NULL(entry, E_HANDLE);
        CloseEntry(*entry);
        return S_OK;
    }

    /// Takes every session of pOwner out and closes it (the object is going away).
    void RemoveAll(const void* pOwner) noexcept
    {
        std::vector<std::shared_ptr<ENTRY>> gone;
        {
            CSrwExclusive hold(m_lock);
            for (auto it = m_entries.begin(); it != m_entries.end();) {
                if ((*it)->pOwner != pOwner) {
                    ++it;
                    continue;
                }
                // Without room to keep it, the session is closed here, under the table's lock.
                try {
                    gone.push_back(*it);
                } catch (...) {
                    CloseEntry(**it);
                }
                it = m_entries.erase(it);
            }
        }
        for (auto& entry : gone) CloseEntry(*entry);
    }

    /// Runs fn(TSession&) on a session of pOwner under the session's lock and
    /// answers what fn answers (an escaping exception as a status); E_HANDLE
    /// for a session pOwner has not open.
    template <class F>
    HRESULT With(const void* pOwner, DWORD hSession, F&& fn) noexcept
    {
        const std::shared_ptr<ENTRY> entry = Find(pOwner, hSession);
        KV_RETURN_HR_IF_NULL(entry, E_HANDLE);
        CSrwExclusive hold(entry->lock);
        return GuardBoundary([&] { return fn(*entry->session); });
    }

    /// As With, but first, without the session's lock, interrupts the work
    /// another thread is doing on it (TSession::Interrupt), so that fn runs
    /// at once instead of after that work (a scan stopped while it is read).
    template <class F>
    HRESULT Interrupting(const void* pOwner, DWORD hSession, F&& fn) noexcept
    {
        const std::shared_ptr<ENTRY> entry = Find(pOwner, hSession);
        KV_RETURN_HR_IF_NULL(entry, E_HANDLE);
        entry->session->Interrupt();
        CSrwExclusive hold(entry->lock);
        return GuardBoundary([&] { return fn(*entry->session); });
    }

private:
    struct ENTRY {
        DWORD hSession = 0;
        const void* pOwner = nullptr;
        SRWLOCK lock = SRWLOCK_INIT;
        std::unique_ptr<TSession> session;
    };

    std::shared_ptr<ENTRY> Find(const void* pOwner, DWORD hSession) noexcept
    {
        CSrwShared hold(m_lock);
        for (const auto& e : m_entries)
            if (e->hSession == hSession && e->pOwner == pOwner) return e;
        return nullptr;
    }

    static void CloseEntry(ENTRY& entry) noexcept
    {
        if constexpr (HasInterrupt<TSession>::value) entry.session->Interrupt();
        CSrwExclusive hold(entry.lock);
        entry.session->Close();
    }

    const DWORD m_hFirst;
    SRWLOCK m_lock = SRWLOCK_INIT;
    DWORD m_hNext;
    std::vector<std::shared_ptr<ENTRY>> m_entries;
};

}  // namespace kvdriver
