#pragma once
// One owning handle for every kind of resource: a close function, the value
// that means "nothing held", move-only ownership and the reset/release/get/put
// quartet. Kernel handles, sockets, WinHTTP and find handles are all this.

#include <windows.h>

#include <utility>

template <class T, auto Close, T Invalid = T{}>
class unique_any {
public:
    using pointer = T;

    unique_any() noexcept = default;
    explicit unique_any(T value) noexcept : m_value(value) {}
    unique_any(unique_any&& other) noexcept : m_value(other.release()) {}
    unique_any& operator=(unique_any&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_any(const unique_any&) = delete;
    unique_any& operator=(const unique_any&) = delete;
    ~unique_any() { reset(); }

    T get() const noexcept { return m_value; }
    explicit operator bool() const noexcept { return m_value != Invalid; }

    /// Closes what is held and takes value in its place.
    void reset(T value = Invalid) noexcept
    {
        const T old = std::exchange(m_value, value);
        if (old != Invalid) Close(old);
    }
    /// Gives up ownership without closing.
    [[nodiscard]] T release() noexcept { return std::exchange(m_value, Invalid); }
    /// Closes what is held and hands out the address for an open call.
    T* put() noexcept
    {
        reset();
        return &m_value;
    }

private:
    T m_value = Invalid;
};

namespace kv_close {
inline void Handle(HANDLE h) noexcept { ::CloseHandle(h); }
}  // namespace kv_close

/// A kernel handle whose "none" is null (events, threads, mutexes, mappings).
using unique_handle = unique_any<HANDLE, kv_close::Handle>;
/// A kernel handle whose "none" is INVALID_HANDLE_VALUE (files).
using unique_hfile = unique_any<HANDLE, kv_close::Handle, INVALID_HANDLE_VALUE>;
