#pragma once
// Scoped holds of an SRW lock: the lock is released on every path out of the
// scope, a thrown exception included.

#include <windows.h>

class CSrwExclusive {
public:
    explicit CSrwExclusive(SRWLOCK& lock) noexcept : m_lock(&lock) { ::AcquireSRWLockExclusive(m_lock); }
    ~CSrwExclusive() { unlock(); }
    CSrwExclusive(const CSrwExclusive&) = delete;
    CSrwExclusive& operator=(const CSrwExclusive&) = delete;

    /// Releases the lock before the end of the scope; the destructor then does nothing.
    void unlock() noexcept
    {
        if (m_lock) ::ReleaseSRWLockExclusive(m_lock);
        m_lock = nullptr;
    }

private:
    SRWLOCK* m_lock;
};

class CSrwShared {
public:
    explicit CSrwShared(SRWLOCK& lock) noexcept : m_lock(&lock) { ::AcquireSRWLockShared(m_lock); }
    ~CSrwShared() { unlock(); }
    CSrwShared(const CSrwShared&) = delete;
    CSrwShared& operator=(const CSrwShared&) = delete;

    void unlock() noexcept
    {
        if (m_lock) ::ReleaseSRWLockShared(m_lock);
        m_lock = nullptr;
    }

private:
    SRWLOCK* m_lock;
};
