/*
 * Opens sessions in a table keyed by owner and handle, and arbitrates one exclusive lock per
 * device name among them. Calls on a session go through the table's With, which finds it for its
 * owner; Lock and Unlock then pass on to the shared list of held devices. That list identifies a
 * holder by the address of its SESSION, so a session must give its lock back before it is
 * destroyed.
 */
#include "device_sessions.h"

#include <kvdevmgr/srw_lock.h>

#include <algorithm>
#include <memory>

namespace {

// Handles start at a recognisable value, so that a handle of another driver
// or a stale number is not taken for one of ours by chance.
constexpr DWORD kFirstSession = 0x5A4D0001;

std::wstring DeviceKey(LPCWSTR pszDevName)
{
    // A null name and an empty one give the same empty key, and so share one lock.
    std::wstring key = pszDevName ? pszDevName : L"";
    if (!key.empty()) ::CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
    return key;
}

void IdentityGamma(BYTE (&abyGamma)[3][256]) noexcept
{
    for (auto& table : abyGamma)
        for (int i = 0; i < 256; ++i) table[i] = static_cast<BYTE>(i);
}

}  // namespace

CDeviceSessions::CDeviceSessions() noexcept : m_sessions(kFirstSession) {}

CDeviceSessions& CDeviceSessions::Instance() noexcept
{
    static CDeviceSessions sessions;
    return sessions;
}

HRESULT CDeviceSessions::Open(const void* pOwner, LPCWSTR pszDevName, DWORD* phSession) noexcept
{
    if (phSession == nullptr) return E_POINTER;
    *phSession = 0;
    try {
        auto session = std::make_unique<SESSION>(SESSION{DeviceKey(pszDevName), {}, &m_locks});
        // The braces above leave the tables all zero, which would map each level to 0.
        IdentityGamma(session->state.abyGamma);
        return m_sessions.Add(pOwner, std::move(session), phSession);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CDeviceSessions::Close(const void* pOwner, DWORD hSession) noexcept
{
    return m_sessions.Remove(pOwner, hSession);
}

void CDeviceSessions::CloseAll(const void* pOwner) noexcept { m_sessions.RemoveAll(pOwner); }

HRESULT CDeviceSessions::Lock(const void* pOwner, DWORD hSession, DWORD dwTimeout) noexcept
{
    return m_sessions.With(pOwner, hSession, [&](SESSION& s) { return m_locks.Lock(s.device, &s, dwTimeout); });
}

HRESULT CDeviceSessions::Unlock(const void* pOwner, DWORD hSession) noexcept
{
    return m_sessions.With(pOwner, hSession, [&](SESSION& s) { return m_locks.Unlock(&s); });
}

HRESULT CDeviceSessions::CDeviceLocks::Lock(const std::wstring& device, const void* pHolder, DWORD dwTimeout) noexcept
{
    // Taken before m_lock, so that time spent getting m_lock counts against the timeout too.
    const ULONGLONG ullStart = ::GetTickCount64();
    CSrwExclusive hold(m_lock);
    // Each wake searches afresh: m_held may have changed during the sleep, and another waiter may
    // have taken the device first.
    for (;;) {
        const auto it = std::find_if(m_held.begin(), m_held.end(),
                                     [&](const DEVICE_LOCK& l) { return l.device == device; });
        if (it == m_held.end()) {
            try {
                m_held.push_back({device, pHolder});
            } catch (...) {
                return E_OUTOFMEMORY;
            }
            return S_OK;
        }
        // Locks are not counted: one Unlock frees the device however often its holder locked it.
        if (it->pHolder == pHolder) return S_OK;
        DWORD dwWait = INFINITE;
        if (dwTimeout != INFINITE) {
            const ULONGLONG ullWaited = ::GetTickCount64() - ullStart;
            if (ullWaited >= dwTimeout) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
            // Only the remainder is slept: with a timeout of 5000, a waiter woken after 1200 ms
            // sleeps at most 3800 more.
            dwWait = static_cast<DWORD>(dwTimeout - ullWaited);
        }
        ::SleepConditionVariableSRW(&m_released, &m_lock, dwWait, 0);
    }
}

HRESULT CDeviceSessions::CDeviceLocks::Unlock(const void* pHolder) noexcept
{
    CSrwExclusive hold(m_lock);
    const auto it = std::find_if(m_held.begin(), m_held.end(),
                                 [&](const DEVICE_LOCK& l) { return l.pHolder == pHolder; });
    if (it == m_held.end()) return HRESULT_FROM_WIN32(ERROR_NOT_LOCKED);
    // All waiters are woken because m_released serves every device: waking just one might pick a
    // session waiting for another.
    m_held.erase(it);
    ::WakeAllConditionVariable(&m_released);
    return S_OK;
}

bool CDeviceSessions::CDeviceLocks::IsHolder(const void* pHolder) noexcept
{
    CSrwShared hold(m_lock);
    return std::any_of(m_held.begin(), m_held.end(), [&](const DEVICE_LOCK& l) { return l.pHolder == pHolder; });
}
