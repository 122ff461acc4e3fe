#pragma once
// A platform seam: one production implementation, replaceable by tests to
// reach faults the real platform cannot produce.

#include <atomic>

template <class I>
class CSeam {
public:
    explicit CSeam(I& production) noexcept : m_production(production) {}

    I& Get() const noexcept
    {
        I* p = m_override.load(std::memory_order_acquire);
        return p ? *p : m_production;
    }
    /// Installs a substitute (null restores production); returns the previous one.
    I* Replace(I* p) noexcept { return m_override.exchange(p, std::memory_order_acq_rel); }

private:
    I& m_production;
    std::atomic<I*> m_override{nullptr};
};

/// Installs a substitute for the lifetime of the scope.
template <class I>
class CScopedSeam {
public:
    CScopedSeam(CSeam<I>& seam, I& substitute) noexcept : m_seam(seam), m_pPrevious(seam.Replace(&substitute)) {}
    ~CScopedSeam() { m_seam.Replace(m_pPrevious); }
    CScopedSeam(const CScopedSeam&) = delete;
    CScopedSeam& operator=(const CScopedSeam&) = delete;

private:
    CSeam<I>& m_seam;
    I* m_pPrevious;
};
