#pragma once
#include <windows.h>

/// Terminates a narrow string value just read into pBuf (cbBuf bytes), of
/// which the store reported cbRead bytes, whatever its registry type.
/// A length of 0 gives the empty string; a value whose last byte is NUL is
/// taken as it is; a shorter value is terminated at its length.  False when
/// the value fills the whole buffer without a terminator.
inline bool TerminateRegString(char* pBuf, DWORD cbRead, DWORD cbBuf) noexcept
{
    if (cbBuf == 0 || cbRead > cbBuf) return false;
    if (cbRead == 0) {
        pBuf[0] = '\0';
        return true;
    }
    if (pBuf[cbRead - 1] == '\0') return true;
    if (cbRead == cbBuf) return false;
    pBuf[cbRead] = '\0';
    return true;
}
