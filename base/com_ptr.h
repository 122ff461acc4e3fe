#pragma once
#include <unknwn.h>

#include <utility>

/// \brief Owns one COM interface reference.
///
/// Move-only; one release path serves the destructor and reset(); put()
/// releases what it held before handing out the address.
template <class T>
class CComPtr {
public:
    CComPtr() noexcept = default;
    CComPtr(CComPtr&& other) noexcept : m_p(other.release()) {}
    CComPtr& operator=(CComPtr&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    CComPtr(const CComPtr&) = delete;
    CComPtr& operator=(const CComPtr&) = delete;
    ~CComPtr() { reset(); }

    T* get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

    void reset(T* p = nullptr) noexcept
    {
        T* old = std::exchange(m_p, p);
        if (old) old->Release();
    }
    T* release() noexcept { return std::exchange(m_p, nullptr); }
    T** put() noexcept
    {
        reset();
        return &m_p;
    }
    void** put_void() noexcept { return reinterpret_cast<void**>(put()); }

private:
    T* m_p = nullptr;
};
