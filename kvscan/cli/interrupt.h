#pragma once
// Ctrl+C and Ctrl+Break, for the whole program.

#include "kvscan/output/output.h"

/// \brief Ctrl+C and Ctrl+Break.
///
/// Installed once for the program: while a command watches for it, the key
/// only sets a flag the command polls, so that it can stop cleanly and say
/// so; at any other time the console's code page is put back, the program
/// says it was interrupted and ends with exit code 3 (the system's own
/// ending would give no message, and under Wine an exit code of 0).
namespace Interrupt {
void Install(CConsoleCodePage* pCodePage);
/// Forgets pCodePage, when it is the one installed (as it is destroyed).
void Forget(CConsoleCodePage* pCodePage);
/// Starts or stops watching; Requested() is false after Begin().
void Begin();
void End();
bool Requested();
}  // namespace Interrupt

/// \brief Watching for Ctrl+C for the life of the object.
class CInterruptWatch {
public:
    CInterruptWatch() { Interrupt::Begin(); }
    ~CInterruptWatch() { Interrupt::End(); }
    CInterruptWatch(const CInterruptWatch&) = delete;
    CInterruptWatch& operator=(const CInterruptWatch&) = delete;
};
