#pragma once
// One owning handle for every kind of resource: a close function, the value
// that means "nothing held", move-only ownership and the reset/release/get/put
// quartet. Kernel handles, sockets, WinHTTP and find handles are all this.

#include <windows.h>

#include <type_traits>
#include <utility>

// Invalid is the "nothing held" value; a handle type's may be given as an
// integer (INVALID_HANDLE_VALUE is -1), which no pointer template argument
// can hold.
template <class T, auto Close, auto Invalid = T{}>
class unique_any {
    static T InvalidValue() noexcept
    {
        if constexpr (std::is_pointer_v<T> && std::is_integral_v<decltype(Invalid)>)
            return reinterpret_cast<T>(static_cast<INT_PTR>(Invalid));
        else
            return static_cast<T>(Invalid);
    }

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
    explicit operator bool() const noexcept { return m_value != InvalidValue(); }

    /// Closes what is held and takes value in its place.
    void reset(T value = InvalidValue()) noexcept
    {
        const T old = std::exchange(m_value, value);
        if (old != InvalidValue()) Close(old);
    }
    /// Gives up ownership without closing.
    [[nodiscard]] T release() noexcept { return std::exchange(m_value, InvalidValue()); }
    /// Closes what is held and hands out the address for an open call.
    T* put() noexcept
    {
        reset();
        return &m_value;
    }

private:
    T m_value = InvalidValue();
};

namespace kv_close {
inline void Handle(HANDLE h) noexcept { ::CloseHandle(h); }
}  // namespace kv_close

/// A kernel handle whose "none" is null (events, threads, mutexes, mappings).
using unique_handle = unique_any<HANDLE, kv_close::Handle>;
/// A kernel handle whose "none" is INVALID_HANDLE_VALUE (files).
using unique_hfile = unique_any<HANDLE, kv_close::Handle, -1>;
