#pragma once
#include <oleauto.h>

/// \brief Owns one BSTR.
///
/// One free path serves the destructor and put(), which frees what it held
/// before handing out the address.
class CBstr {
public:
    CBstr() noexcept = default;
    CBstr(const CBstr&) = delete;
    CBstr& operator=(const CBstr&) = delete;
    ~CBstr() { ::SysFreeString(m_bstr); }

    BSTR get() const noexcept { return m_bstr; }
    BSTR* put() noexcept
    {
        ::SysFreeString(m_bstr);
        m_bstr = nullptr;
        return &m_bstr;
    }

private:
    BSTR m_bstr = nullptr;
};
