/*
 * Runs the tests' child processes and reduces each run to one exit code. RunProcess starts the
 * child through StartProcess, which retries only the start.
 */
#include "kit/process.h"

#include <gtest/gtest.h>

namespace kvtest {

// The command line comes as a mutable string because CreateProcessW may write into the buffer it
// is given.
BOOL StartProcess(std::wstring& commandLine, BOOL bInheritHandles, STARTUPINFOW& si, PROCESS_INFORMATION& pi)
{
    constexpr int kTries = 4;
    for (int i = 1;; ++i) {
        if (::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, bInheritHandles, 0, nullptr, nullptr, &si,
                             &pi))
            return TRUE;
        const DWORD dwError = ::GetLastError();
        // At most four attempts are made, with sleeps of 250, 500 and 750 ms between them; the
        // fourth failure returns at once.
        if (dwError != ERROR_INTERNAL_ERROR || i == kTries) {
            ::SetLastError(dwError);
            return FALSE;
        }
        ::Sleep(250 * i);
    }
}

DWORD RunProcess(std::wstring commandLine)
{
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!StartProcess(commandLine, FALSE, si, pi)) {
        ADD_FAILURE() << "did not start (" << ::GetLastError() << "): " << testing::PrintToString(commandLine);
        return static_cast<DWORD>(-1);
    }
    DWORD dwExit = static_cast<DWORD>(-1);
    if (::WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0)
        ::GetExitCodeProcess(pi.hProcess, &dwExit);
    else {
        // TerminateProcess only begins the ending, so a second wait, of up to ten seconds, follows
        // it.
        ADD_FAILURE() << "did not end within a minute: " << testing::PrintToString(commandLine);
        ::TerminateProcess(pi.hProcess, dwExit);
        ::WaitForSingleObject(pi.hProcess, 10000);
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return dwExit;
}

} // namespace kvtest
