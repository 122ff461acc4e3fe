// kvdevmgr.ds: the TWAIN data source module.  DS_Entry hands every triplet
// to the one data source of the process (data_source.h), which drives the
// manager's current scanner (manager_device.h).
//
// TWAIN calls a source on the application's thread only, so the source has
// no lock.  What it must do after a call has returned (MSG_XFERREADY once a
// source is enabled) it posts to a message-only window of that thread: the
// application's loop hands the message back through DAT_EVENT, or dispatches it.

#include "twain/data_source.h"
#include "twain/manager_device.h"
#include "twain/source_dialog.h"

#include <memory>

namespace {

constexpr UINT kDeliverMessage = WM_APP + 0x29;
constexpr wchar_t kWindowClass[] = L"KvdevmgrTwainSource";

HMODULE g_hModule = nullptr;
HWND g_hwnd = nullptr;
std::unique_ptr<kvtwain::CDataSource> g_pSource;

LRESULT CALLBACK WindowProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == kDeliverMessage) {
        if (g_pSource) g_pSource->Deliver();
        return 0;
    }
    return ::DefWindowProcW(hwnd, uMsg, wParam, lParam);
}

HWND Window()
{
    if (g_hwnd && ::IsWindow(g_hwnd)) return g_hwnd;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = g_hModule;
    wc.lpszClassName = kWindowClass;
    ::RegisterClassExW(&wc);
    g_hwnd = ::CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, g_hModule, nullptr);
    return g_hwnd;
}

DSMENTRYPROC FindManagerEntry()
{
    // The manager that loaded this source is in the process already, of this
    // module's width; another width's file is never loaded here.
    for (const wchar_t* pszName : {L"twaindsm.dll", L"twain_32.dll"}) {
        HMODULE hManager = ::GetModuleHandleW(pszName);
        if (!hManager) continue;
        if (FARPROC pfn = ::GetProcAddress(hManager, "DSM_Entry")) return reinterpret_cast<DSMENTRYPROC>(reinterpret_cast<void*>(pfn));
    }
    return nullptr;
}

kvtwain::CDataSource& Source()
{
    if (!g_pSource) {
        kvtwain::DataSourceHost host;
        host.createDevice = [] { return kvtwain::CreateManagerDevice(); };
        host.schedule = [] {
            if (HWND hwnd = Window())
                ::PostMessageW(hwnd, kDeliverMessage, 0, 0);
            else if (g_pSource)
                g_pSource->Deliver();
        };
        host.processMessage = [](const MSG* pMsg) {
            if (HWND hDialog = kvtwain::SourceDialog(); hDialog && ::IsDialogMessageW(hDialog, const_cast<MSG*>(pMsg)))
                return true;
            if (!g_hwnd || pMsg->hwnd != g_hwnd || pMsg->message != kDeliverMessage) return false;
            if (g_pSource) g_pSource->Deliver();
            return true;
        };
        host.showUi = [](kvtwain::CDataSource& source, HWND hParent, bool bUiOnly) {
            return kvtwain::ShowSourceDialog(g_hModule, &source, hParent, bUiOnly) != nullptr;
        };
        host.hideUi = [] { kvtwain::CloseSourceDialog(); };
        host.progress = [](UINT uPage, UINT uPercent) { kvtwain::ShowSourceProgress(uPage, uPercent); };
        host.findManagerEntry = FindManagerEntry;
        g_pSource = std::make_unique<kvtwain::CDataSource>(std::move(host));
    }
    return *g_pSource;
}

}  // namespace

extern "C" TW_UINT16 PASCAL DS_Entry(pTW_IDENTITY pOrigin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF pData)
{
    kvtwain::CDataSource& source = Source();
    const TW_UINT16 rc = source.Entry(pOrigin, dg, dat, msg, pData);
    if (source.State() == 3 && g_hwnd) {
        // The class goes with the window: a class left behind would name this
        // module's window procedure after the manager unloads it.
        ::DestroyWindow(g_hwnd);
        g_hwnd = nullptr;
        ::UnregisterClassW(kWindowClass, g_hModule);
    }
    return rc;
}

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved)
{
    if (dwReason == DLL_PROCESS_ATTACH) {
        g_hModule = hInstance;
        ::DisableThreadLibraryCalls(hInstance);
    } else if (dwReason == DLL_PROCESS_DETACH && !pReserved && g_pSource && g_pSource->State() == 3) {
        // A source still open holds COM objects, which must not be released
        // under the loader's lock: it is left to the process's end.
        g_pSource.reset();
    }
    return TRUE;
}
