// Shows the "Select a device" dialog in one language with a few sample
// names, for pictures: tools/render-dialogs.sh runs it once per language.
//   selection_dialog_preview LANGID [SECONDS]
// Prints "shown L T R B" (the dialog's screen rectangle) once the dialog is on
// screen, and cancels it after SECONDS (default 5).

#include "base/module.h"
#include "ui/selection_dialog.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <thread>
#include <vector>

namespace {

BOOL CALLBACK FindShownDialog(HWND hWnd, LPARAM lParam)
{
    wchar_t szClass[16];
    if (::GetClassNameW(hWnd, szClass, ARRAYSIZE(szClass)) && wcscmp(szClass, L"#32770") == 0 &&
        ::IsWindowVisible(hWnd)) {
        *reinterpret_cast<HWND*>(lParam) = hWnd;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: selection_dialog_preview LANGID [SECONDS]\n");
        return 2;
    }
    const auto wLanguage = static_cast<LANGID>(strtoul(argv[1], nullptr, 0));
    const DWORD dwSeconds = argc > 2 ? static_cast<DWORD>(strtoul(argv[2], nullptr, 0)) : 5;

    // Windows takes the template's language from the thread's user interface
    // language; Wine's resource loader goes by the thread locale instead.
    ::SetThreadUILanguage(wLanguage);
    ::SetThreadLocale(MAKELCID(wLanguage, SORT_DEFAULT));
    Module().Init(nullptr, ::GetModuleHandleW(nullptr));

    std::vector<SCAN_DEV_INFO_EX> devices(4);
    const wchar_t* kNames[] = {L"Korvane FS-200 (USB)", L"Brimline S-40", L"Korvane FS-200 (Network)",
                               L"Brimline S-40 Duplex"};
    for (size_t i = 0; i < devices.size(); ++i) {
        memset(&devices[i], 0, sizeof(devices[i]));
        wcscpy(devices[i].wszFriendlyName, kNames[i]);
    }

    const DWORD dwThreadId = ::GetCurrentThreadId();
    std::thread closer([=] {
        HWND hDlg = nullptr;
        for (int i = 0; i < 1000 && !hDlg; ++i) {
            ::EnumThreadWindows(dwThreadId, FindShownDialog, reinterpret_cast<LPARAM>(&hDlg));
            if (!hDlg) ::Sleep(10);
        }
        if (!hDlg) return;
        // No window manager gives the virtual desktop the focus: activate the
        // dialog, so that its caption is drawn as a person sees it.
        ::SetForegroundWindow(hDlg);
        RECT rc{};
        ::GetWindowRect(hDlg, &rc);
        printf("shown %ld %ld %ld %ld\n", rc.left, rc.top, rc.right, rc.bottom);
        fflush(stdout);
        ::Sleep(dwSeconds * 1000);
        ::PostMessageW(hDlg, WM_COMMAND, IDCANCEL, 0);
    });

    CScannerSelectionDlg dlg;
    dlg.SetDevices(devices.data(), static_cast<WORD>(devices.size()));
    const INT_PTR nResult = dlg.DoModal(nullptr);
    closer.join();
    printf("ended %d\n", static_cast<int>(nResult));
    return nResult == IDCANCEL ? 0 : 1;
}
