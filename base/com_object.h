#pragma once
// The object wrapper the manager class is completed by: interlocked
// reference counting, the destruction sequence, and an instance creator that
// refuses aggregation.

#include "base/module.h"
#include "base/status.h"

#include <windows.h>

#include <climits>
#include <new>

/// \brief State every COM object of the library starts from (multithreaded model).
class CComObjectRootMT {
public:
    CComObjectRootMT() noexcept = default;
    CComObjectRootMT(const CComObjectRootMT&) = delete;
    CComObjectRootMT& operator=(const CComObjectRootMT&) = delete;
    ~CComObjectRootMT() = default;

    /// Final construction; classes hide it with their own step.
    HRESULT FinalConstruct() noexcept { return S_OK; }

    LONG InternalAddRef() noexcept { return ::InterlockedIncrement(&m_dwRef); }
    LONG InternalRelease() noexcept { return ::InterlockedDecrement(&m_dwRef); }

    /// The count a destroyed object is left with, so that reference calls made
    /// while it is destroyed cannot start destruction a second time.
    static constexpr LONG kDestroyedRefCount = -(LONG_MAX / 2);

protected:
    volatile LONG m_dwRef = 0;
};

/// \brief Completes Base with IUnknown; the class actually allocated.
///
/// Base provides InternalQueryInterface(riid, ppv) for its interface map.
template <class Base>
class CComObject final : public Base {
public:
    CComObject() { Module().Lock(); }
    virtual ~CComObject()
    {
        this->m_dwRef = CComObjectRootMT::kDestroyedRefCount;
        Module().Unlock();
    }

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override { return this->InternalQueryInterface(riid, ppv); }
    STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(this->InternalAddRef()); }
    STDMETHOD_(ULONG, Release)() override
    {
        const LONG l = this->InternalRelease();
        if (l == 0) delete this;
        return static_cast<ULONG>(l);
    }

    /// Creates an object and hands out riid; the instance creator of a class.
    static HRESULT CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) noexcept
    {
        KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
        *ppv = nullptr;
        KV_RETURN_HR_IF(pOuter != nullptr, CLASS_E_NOAGGREGATION);
        CComObject* p = nullptr;
        try {
            p = new (std::nothrow) CComObject();
        } catch (const std::bad_alloc&) {
            p = nullptr;
        }
        KV_RETURN_HR_IF_NULL(p, E_OUTOFMEMORY);

        // Held for the duration, so that final construction may hand out and
        // take back references without destroying the object.
        p->InternalAddRef();
        HRESULT hr = p->FinalConstruct();
        if (SUCCEEDED(hr)) hr = S_OK;
        p->InternalRelease();

        if (hr == S_OK) hr = p->QueryInterface(riid, ppv);
        if (hr != S_OK) delete p;
        return hr;
    }
};
