/*
 * Mirrors the task allocator's live blocks in a set. The Post hooks add a block once its address
 * is known, and the Pre hooks drop it before that address can be given out again. One mutex guards
 * both the set and the counter.
 */
#include "kit/malloc_spy.h"

namespace kvrobust {

STDMETHODIMP CCountingMallocSpy::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    *ppv = (riid == IID_IUnknown || riid == IID_IMallocSpy) ? static_cast<IMallocSpy*>(this) : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
}

STDMETHODIMP_(void*) CCountingMallocSpy::PostAlloc(void* pActual)
{
    Insert(pActual);
    return pActual;
}

STDMETHODIMP_(void*) CCountingMallocSpy::PreFree(void* pRequest, BOOL)
{
    Erase(pRequest);
    return pRequest;
}

STDMETHODIMP_(SIZE_T) CCountingMallocSpy::PreRealloc(void* pRequest, SIZE_T cbRequest, void** ppNewRequest, BOOL)
{
    Erase(pRequest);
    *ppNewRequest = pRequest;
    return cbRequest;
}

STDMETHODIMP_(void*) CCountingMallocSpy::PostRealloc(void* pActual, BOOL)
{
    Insert(pActual);
    return pActual;
}

size_t CCountingMallocSpy::Live()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_live.size();
}

size_t CCountingMallocSpy::Allocations()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_cAllocations;
}

void CCountingMallocSpy::Insert(void* p)
{
    // A failed allocation arrives as null and is neither stored nor counted.
    if (!p) return;
    std::lock_guard<std::mutex> guard(m_lock);
    // A reallocation passes through here again, so it raises the counter even when the block keeps
    // its address.
    m_live.insert(p);
    ++m_cAllocations;
}

void CCountingMallocSpy::Erase(void* p)
{
    if (!p) return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_live.erase(p);
}

}  // namespace kvrobust
