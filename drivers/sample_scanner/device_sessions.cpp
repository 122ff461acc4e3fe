#include "device_sessions.h"

#include <algorithm>
#include <new>

namespace {

// Handles start at a recognisable value, so that a handle of another driver
// or a stale number is not taken for one of ours by chance.
constexpr DWORD kFirstSession = 0x5A4D0001;

std::wstring DeviceKey(LPCWSTR pszDevName)
{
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

CDeviceSessions::CDeviceSessions() noexcept : m_hNext(kFirstSession) {}

CDeviceSessions& CDeviceSessions::Instance() noexcept
{
    static CDeviceSessions sessions;
    return sessions;
}

CDeviceSessions::SESSION* CDeviceSessions::Find(const void* pOwner, DWORD hSession) noexcept
{
    for (SESSION& s : m_sessions)
        if (s.hSession == hSession && s.pOwner == pOwner) return &s;
    return nullptr;
}

bool CDeviceSessions::IsHolder(const SESSION& session) const noexcept
{
    return std::any_of(m_locks.begin(), m_locks.end(),
                       [&](const DEVICE_LOCK& l) { return l.hHolder == session.hSession; });
}

void CDeviceSessions::ReleaseLockOf(const SESSION& session) noexcept
{
    const auto it = std::find_if(m_locks.begin(), m_locks.end(),
                                 [&](const DEVICE_LOCK& l) { return l.hHolder == session.hSession; });
    if (it == m_locks.end()) return;
    m_locks.erase(it);
    ::WakeAllConditionVariable(&m_lockReleased);
}

HRESULT CDeviceSessions::Open(const void* pOwner, LPCWSTR pszDevName, DWORD* phSession) noexcept
{
    if (phSession == nullptr) return E_POINTER;
    *phSession = 0;
    try {
        SESSION session{0, pOwner, DeviceKey(pszDevName), {}};
        IdentityGamma(session.state.abyGamma);
        ::AcquireSRWLockExclusive(&m_lock);
        session.hSession = m_hNext++;
        if (m_hNext == 0) m_hNext = kFirstSession;
        try {
            m_sessions.push_back(std::move(session));
        } catch (...) {
            ::ReleaseSRWLockExclusive(&m_lock);
            throw;
        }
        *phSession = m_sessions.back().hSession;
        ::ReleaseSRWLockExclusive(&m_lock);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CDeviceSessions::Close(const void* pOwner, DWORD hSession) noexcept
{
    ::AcquireSRWLockExclusive(&m_lock);
    HRESULT hr = E_HANDLE;
    if (SESSION* p = Find(pOwner, hSession)) {
        ReleaseLockOf(*p);
        m_sessions.erase(m_sessions.begin() + (p - m_sessions.data()));
        hr = S_OK;
    }
    ::ReleaseSRWLockExclusive(&m_lock);
    return hr;
}

void CDeviceSessions::CloseAll(const void* pOwner) noexcept
{
    ::AcquireSRWLockExclusive(&m_lock);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->pOwner == pOwner) {
            ReleaseLockOf(*it);
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
    ::ReleaseSRWLockExclusive(&m_lock);
}

HRESULT CDeviceSessions::Lock(const void* pOwner, DWORD hSession, DWORD dwTimeout) noexcept
{
    const ULONGLONG ullStart = ::GetTickCount64();
    ::AcquireSRWLockExclusive(&m_lock);
    HRESULT hr = S_OK;
    for (;;) {
        // Looked up afresh after every wait: the session may have been
        // closed on another thread meanwhile.
        SESSION* p = Find(pOwner, hSession);
        if (p == nullptr) {
            hr = E_HANDLE;
            break;
        }
        const auto it = std::find_if(m_locks.begin(), m_locks.end(),
                                     [&](const DEVICE_LOCK& l) { return l.device == p->device; });
        if (it == m_locks.end()) {
            try {
                m_locks.push_back({p->device, hSession});
            } catch (...) {
                hr = E_OUTOFMEMORY;
            }
            break;
        }
        if (it->hHolder == hSession) break;
        DWORD dwWait = INFINITE;
        if (dwTimeout != INFINITE) {
            const ULONGLONG ullWaited = ::GetTickCount64() - ullStart;
            if (ullWaited >= dwTimeout) {
                hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
                break;
            }
            dwWait = static_cast<DWORD>(dwTimeout - ullWaited);
        }
        ::SleepConditionVariableSRW(&m_lockReleased, &m_lock, dwWait, 0);
    }
    ::ReleaseSRWLockExclusive(&m_lock);
    return hr;
}

HRESULT CDeviceSessions::Unlock(const void* pOwner, DWORD hSession) noexcept
{
    ::AcquireSRWLockExclusive(&m_lock);
    HRESULT hr = E_HANDLE;
    if (SESSION* p = Find(pOwner, hSession)) {
        hr = IsHolder(*p) ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_LOCKED);
        if (hr == S_OK) ReleaseLockOf(*p);
    }
    ::ReleaseSRWLockExclusive(&m_lock);
    return hr;
}
