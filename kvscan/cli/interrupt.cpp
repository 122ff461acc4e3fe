#include "kvscan/cli/interrupt.h"

#include "kvscan/output/status_text.h"

#include <atomic>

namespace {

std::atomic<bool> g_bWatching{false};
std::atomic<bool> g_bRequested{false};
std::atomic<CConsoleCodePage*> g_pCodePage{nullptr};

BOOL WINAPI OnConsoleControl(DWORD dwType)
{
    const bool bKey = dwType == CTRL_C_EVENT || dwType == CTRL_BREAK_EVENT;
    if (bKey && g_bWatching) {
        g_bRequested = true;
        return TRUE;
    }
    if (CConsoleCodePage* pCodePage = g_pCodePage) pCodePage->Restore();
    if (!bKey) return FALSE;  // the console closing, a log-off: the system's handling
    // Nothing was half done (a command that is, watches): end here, saying so.
    COutput::Write(STD_ERROR_HANDLE, "\r\nkvscan: interrupted by Ctrl+C\r\n");
    ::ExitProcess(KVSCAN_EXIT_FAILURE);
}

}  // namespace

namespace Interrupt {

void Install(CConsoleCodePage* pCodePage)
{
    g_pCodePage = pCodePage;
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void Forget(CConsoleCodePage* pCodePage)
{
    g_pCodePage.compare_exchange_strong(pCodePage, nullptr);
}

void Begin()
{
    g_bRequested = false;
    g_bWatching = true;
}

void End() { g_bWatching = false; }

bool Requested() { return g_bRequested; }

}  // namespace Interrupt
