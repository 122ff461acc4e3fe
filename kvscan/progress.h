#pragma once
// A long command's progress on standard error, and Ctrl+C.

#include "kvscan/output.h"

#include <windows.h>

#include <string>

/// \brief A bar with bytes and percent on standard error, redrawn in place;
/// shown only when standard error is a console and not silenced.
class CProgress {
public:
    /// pszLabel comes before the bar ("page 3 of 10 ").
    CProgress(bool bQuiet, ULONGLONG cbTotal, std::string label = {});
    ~CProgress() { Finish(); }
    CProgress(const CProgress&) = delete;
    CProgress& operator=(const CProgress&) = delete;

    /// Draws the bar for cbDone bytes when its percent has changed.
    void Update(ULONGLONG cbDone);
    /// Ends the bar's line (once).
    void Finish();

    /// "[#####---------------]  25%  1234 of 4936 bytes".
    static std::string Bar(ULONGLONG cbDone, ULONGLONG cbTotal);

private:
    bool m_bShown;
    bool m_bDrawn = false;
    ULONGLONG m_cbTotal;
    int m_nPercent = -1;
    std::string m_label;
};

/// \brief Ctrl+C and Ctrl+Break.
///
/// Installed once for the program: while a command watches for it, the key
/// only sets a flag the command polls, so that it can stop cleanly; at any
/// other time the console's code page is put back and the program ends as
/// usual.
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
