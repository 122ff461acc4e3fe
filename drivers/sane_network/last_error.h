#pragma once
// The status of a failed system call: its last error, or E_FAIL when the
// call failed without setting one (HRESULT_FROM_WIN32(0) would be S_OK).

#include <windows.h>

inline HRESULT LastErrorHr() noexcept
{
    const DWORD dw = ::GetLastError();
    return dw != ERROR_SUCCESS ? HRESULT_FROM_WIN32(dw) : E_FAIL;
}
