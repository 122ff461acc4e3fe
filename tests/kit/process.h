#pragma once

#include <windows.h>

#include <string>

namespace kvtest {

/// \brief CreateProcessW for the tests' child processes. Under a heavily loaded
/// machine Wine now and then fails to start a process with ERROR_INTERNAL_ERROR
/// before the child runs at all; that start is tried again (a few times, briefly
/// apart). Any other failure, or the last one, is answered as CreateProcessW
/// answers it, with the thread's last error set.
BOOL StartProcess(std::wstring& commandLine, BOOL bInheritHandles, STARTUPINFOW& si, PROCESS_INFORMATION& pi);

/// Runs a command line in a child process (no handles inherited) and waits for
/// it; its exit code. A child that does not start, or does not end within a
/// minute (it is then ended), is a test failure and answers static_cast<DWORD>(-1).
DWORD RunProcess(std::wstring commandLine);

} // namespace kvtest
