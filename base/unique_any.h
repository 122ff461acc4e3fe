#pragma once
// One owning handle for every kind of resource: a close function, the value
// that means "nothing held", move-only ownership and the reset/release/get/put
// quartet. Kernel handles, sockets, WinHTTP and find handles are all this.

#include <windows.h>

#include <cstdint>
#include <type_traits>
#include <utility>

/// InvalidValue is the value that means "nothing held", as a number: handle types
/// are pointers, and a pointer such as INVALID_HANDLE_VALUE cannot be a
/// template argument.
template <class T, auto Close, std::intptr_t InvalidValue = 0>
class unique_any {
public:
    using pointer = T;
    /// The value that means "nothing held".
    static T None() noexcept
    {
        if constexpr (std::is_pointer_v<T>) return reinterpret_cast<T>(InvalidValue);
        else return static_cast<T>(InvalidValue);
    }

    unique_any() noexcept : m_value(None()) {}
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
    explicit operator bool() const noexcept { return m_value != None(); }

    /// Closes what is held and takes value in its place.
    void reset(T value = None()) noexcept
    {
        const T old = std::exchange(m_value, value);
        if (old != None()) Close(old);
    }
    /// Gives up ownership without closing.
    [[nodiscard]] T release() noexcept { return std::exchange(m_value, None()); }
    /// Closes what is held and hands out the address for an open call.
    T* put() noexcept
    {
        reset();
        return &m_value;
    }

private:
    T m_value;
};

namespace kv_close {
inline void Handle(HANDLE h) noexcept { ::CloseHandle(h); }
}  // namespace kv_close

/// A kernel handle whose "none" is null (events, threads, mutexes, mappings).
using unique_handle = unique_any<HANDLE, kv_close::Handle>;
/// A kernel handle whose "none" is INVALID_HANDLE_VALUE (files).
using unique_hfile = unique_any<HANDLE, kv_close::Handle, -1>;
