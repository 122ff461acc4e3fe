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

} // namespace kvtest
