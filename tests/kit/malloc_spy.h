#pragma once
// A malloc spy that keeps the set of task-allocator blocks alive, so that a
// loop of calls can be checked to leave as many blocks as it found.

#include <objbase.h>

#include <mutex>
#include <set>

namespace kvrobust {

/// \brief Counts the task allocator's live blocks and allocations.  Lives
/// longer than its registration (CoRegisterMallocSpy .. CoRevokeMallocSpy).
class CCountingMallocSpy : public IMallocSpy {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    // Owned by its creator, never by the runtime.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T cbRequest) override { return cbRequest; }
    STDMETHODIMP_(void*) PostAlloc(void* pActual) override;
    STDMETHODIMP_(void*) PreFree(void* pRequest, BOOL) override;
    STDMETHODIMP_(void) PostFree(BOOL) override {}
    STDMETHODIMP_(SIZE_T) PreRealloc(void* pRequest, SIZE_T cbRequest, void** ppNewRequest, BOOL) override;
    STDMETHODIMP_(void*) PostRealloc(void* pActual, BOOL) override;
    STDMETHODIMP_(void*) PreGetSize(void* pRequest, BOOL) override { return pRequest; }
    STDMETHODIMP_(SIZE_T) PostGetSize(SIZE_T cbActual, BOOL) override { return cbActual; }
    STDMETHODIMP_(void*) PreDidAlloc(void* pRequest, BOOL) override { return pRequest; }
    STDMETHODIMP_(int) PostDidAlloc(void*, BOOL, int fActual) override { return fActual; }
    STDMETHODIMP_(void) PreHeapMinimize() override {}
    STDMETHODIMP_(void) PostHeapMinimize() override {}

    /// Blocks allocated and not yet freed.
    size_t Live();
    /// Allocations (and reallocations) seen in all.
    size_t Allocations();

private:
    void Insert(void* p);
    void Erase(void* p);
    std::mutex m_lock;
    std::set<void*> m_live;
    size_t m_cAllocations = 0;
};

}  // namespace kvrobust
