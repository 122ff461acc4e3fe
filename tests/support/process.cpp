/*
 * Starts a child process and repeats the attempt only for one error that may pass.
 */
#include "support/process.h"

namespace kvtest {

BOOL StartProcess(std::wstring& commandLine, BOOL bInheritHandles, STARTUPINFOW& si, PROCESS_INFORMATION& pi)
{
    // The waits between four tries are 250, 500 and 750 ms, 1.5 seconds together.
    constexpr int kTries = 4;
    for (int i = 1;; ++i) {
        if (::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, bInheritHandles, 0, nullptr, nullptr, &si,
                             &pi))
            return TRUE;
        const DWORD dwError = ::GetLastError();
        if (dwError != ERROR_INTERNAL_ERROR || i == kTries) {
            ::SetLastError(dwError);
            return FALSE;
        }
        ::Sleep(250 * i);
    }
}

} // namespace kvtest
