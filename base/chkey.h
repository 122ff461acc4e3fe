#pragma once
#include <windows.h>

/// \brief Owns one registry key handle; -1 (and 0) mean "no key".
///
/// One close path serves the destructor and reset(), so every key is closed
/// on every path, in reverse order of opening when CHKEYs are locals.
class CHKEY {
public:
    CHKEY() noexcept = default;
    explicit CHKEY(HKEY hKey) noexcept : m_hKey(hKey) {}
    CHKEY(CHKEY&& other) noexcept : m_hKey(other.release()) {}
    CHKEY& operator=(CHKEY&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    CHKEY(const CHKEY&) = delete;
    CHKEY& operator=(const CHKEY&) = delete;
    virtual ~CHKEY() { reset(); }

    HKEY get() const noexcept { return m_hKey; }
    explicit operator bool() const noexcept { return IsKey(m_hKey); }

    /// Closes the key held and takes hKey in its place.
    void reset(HKEY hKey = None()) noexcept
    {
        if (IsKey(m_hKey)) ::RegCloseKey(m_hKey);
        m_hKey = hKey;
    }
    /// Gives up ownership without closing.
    HKEY release() noexcept
    {
        HKEY hKey = m_hKey;
        m_hKey = None();
        return hKey;
    }
    /// Closes the key held and hands out the address for an open call.
    HKEY* put() noexcept
    {
        reset();
        return &m_hKey;
    }

    static HKEY None() noexcept { return reinterpret_cast<HKEY>(static_cast<INT_PTR>(-1)); }
    static bool IsKey(HKEY hKey) noexcept { return hKey != nullptr && hKey != None(); }

private:
    HKEY m_hKey = None();
};
