#pragma once
// Stages run in child processes of the soak program, so that a crash or a
// hang is counted and the run goes on.  A child writes lines to its standard
// output (a file the parent reads as it grows); the parent's watchdog ends a
// child that writes nothing for longer than its bound.

#include <windows.h>

#include <functional>
#include <string>

namespace kvsoak {

/// The exit code of a child the watchdog ended.
constexpr DWORD kKilledByWatchdog = 0xDEAD0001;
/// The exit code of a child that ended itself on a deadlocked call.
constexpr DWORD kDeadlockExit = 3;
/// What RunChild answers when the child could not be started at all.
constexpr DWORD kNotStarted = 0xDEAD0002;

/// Runs this program again (or, with pszSibling, the program of that name
/// beside it) with the arguments, handing each line it writes to onLine as
/// it arrives; ends it when it writes nothing for dwSilenceMs.  Returns its
/// exit code, kKilledByWatchdog, or kNotStarted.
DWORD RunChild(const std::wstring& arguments, DWORD dwSilenceMs, const std::function<void(const std::string&)>& onLine,
               const wchar_t* pszSibling = nullptr);

/// In a child: writes one line (a tab between fields) to the parent, at once.
void Emit(const char* pszFormat, ...);

/// In a child: a crash writes "crash<TAB>code" and ends the process with the
/// exception's code, with no debugger and no dialog.
void CountCrashes();

}  // namespace kvsoak
