#pragma once
// Early-return helpers: each evaluates its argument once.

#include <windows.h>

#include <new>

// GetLastError after a failed call; never a success code, even when the
// failing call left no error behind.
inline HRESULT HResultFromLastError() noexcept
{
    const DWORD dwError = ::GetLastError();
    return dwError != ERROR_SUCCESS ? HRESULT_FROM_WIN32(dwError) : E_FAIL;
}

#define KV_RETURN_IF_FAILED(expr)                     \
    do {                                           \
        const HRESULT hrReturn_ = (expr);          \
        if (FAILED(hrReturn_)) return hrReturn_;   \
    } while (0)

#define KV_RETURN_HR_IF(cond, hr)                     \
    do {                                           \
        if (cond) return (hr);                     \
    } while (0)

#define KV_RETURN_HR_IF_NULL(ptr, hr) KV_RETURN_HR_IF((ptr) == nullptr, hr)

// Maps a Win32 error to a status and returns it when it is not ERROR_SUCCESS.
#define KV_RETURN_IF_WIN32_ERROR(expr)                                        \
    do {                                                                   \
        const LSTATUS lReturn_ = (expr);                                   \
        if (lReturn_ != ERROR_SUCCESS) return HRESULT_FROM_WIN32(lReturn_); \
    } while (0)

// Runs a method body and turns any C++ exception into a status, so that
// none escapes through an interface or an export.
template <class F>
HRESULT GuardBoundary(F&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}
