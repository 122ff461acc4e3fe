// A second process on a SANE device's lock, for the driver's tests:
//   sane_lock_holder DEVICE-NAME HOLD-MS READY-EVENT
// opens a session, locks it, signals the named event, holds the lock for
// HOLD-MS milliseconds (0: until killed), then unlocks and closes.

#include "drivers/sane_network/kvsane.h"
#include "kvdevmgr.h"

#include <objbase.h>

#include <cstdlib>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 4) return 2;
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
    int rc = 4;
    IScanner* pScanner = nullptr;
    if (SUCCEEDED(::CoCreateInstance(CLSID_KVSaneNetworkScanner, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                                     reinterpret_cast<void**>(&pScanner)))) {
        DWORD hSession = 0, dwError = 0;
        if (SUCCEEDED(pScanner->OpenScannerSession(argv[1], 5, &hSession, &dwError))) {
            if (SUCCEEDED(pScanner->LockScanner(hSession, 0, 10000, &dwError))) {
                HANDLE hReady = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
                if (hReady) {
                    ::SetEvent(hReady);
                    ::CloseHandle(hReady);
                }
                const DWORD dwHold = static_cast<DWORD>(wcstoul(argv[2], nullptr, 10));
                ::Sleep(dwHold == 0 ? INFINITE : dwHold);
                pScanner->UnlockScanner(hSession, &dwError);
                rc = 0;
            }
            pScanner->CloseScannerSession(hSession, &dwError);
        }
        pScanner->Release();
    }
    ::CoUninitialize();
    return rc;
}
