// Creates a manager object from kvdevmgr.dll beside this program and reports
// through its exit code.
//   mode_probe            its mode: 10 store mode, 11 probing mode
//   mode_probe list NAME  0 when the present devices are exactly one named NAME, else 12
//   mode_probe use NAME   0 when NAME was made the current scanner, else 12
//   mode_probe current NAME  0 when the current scanner is NAME, else 12
//   mode_probe find NAME  0 when GetScannerByFriendlyName2 finds NAME, else 12
// 1 is a failure to create the manager.  The mode shows in GetScannerByIndex,
// which needs the device class store.

#include "kvdevmgr.h"

#include <windows.h>

int wmain(int argc, wchar_t** argv)
{
    wchar_t szPath[MAX_PATH];
    const DWORD cch = ::GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH) return 1;
    wchar_t* pSlash = wcsrchr(szPath, L'\\');
    if (!pSlash) return 1;
    wcscpy(pSlash + 1, L"kvdevmgr.dll");

    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HMODULE hModule = ::LoadLibraryW(szPath);
    if (!hModule) return 1;
    auto pfnGetClassObject = reinterpret_cast<HRESULT(WINAPI*)(REFCLSID, REFIID, void**)>(
        reinterpret_cast<void*>(::GetProcAddress(hModule, "DllGetClassObject")));
    IClassFactory* pFactory = nullptr;
    if (!pfnGetClassObject || FAILED(pfnGetClassObject(CLSID_KVScnMgr, IID_IClassFactory,
                                                      reinterpret_cast<void**>(&pFactory))))
        return 1;
    IKVScnMgr7* pMgr = nullptr;
    const HRESULT hrCreate = pFactory->CreateInstance(nullptr, IID_IKVScnMgr7, reinterpret_cast<void**>(&pMgr));
    pFactory->Release();
    if (FAILED(hrCreate)) return 1;

    if (argc == 3 && wcscmp(argv[1], L"list") == 0) {
        WORD wCount = 0;
        SCAN_DEV_INFO_EX* pDevices = nullptr;
        const HRESULT hrList = pMgr->EnumerateScanners2(TRUE, &wCount, &pDevices);
        const bool bMatch = SUCCEEDED(hrList) && wCount == 1 && wcscmp(pDevices[0].wszFriendlyName, argv[2]) == 0;
        ::CoTaskMemFree(pDevices);
        pMgr->Release();
        return bMatch ? 0 : 12;
    }
    if (argc == 3 && wcscmp(argv[1], L"find") == 0) {
        SCAN_DEV_INFO_EX record{};
        const HRESULT hrFind = pMgr->GetScannerByFriendlyName2(argv[2], &record);
        pMgr->Release();
        return hrFind == S_OK ? 0 : 12;
    }
    if (argc == 3 && (wcscmp(argv[1], L"use") == 0 || wcscmp(argv[1], L"current") == 0)) {
        SCAN_DEV_INFO_EX record{};
        HRESULT hrRecord;
        if (wcscmp(argv[1], L"use") == 0) {
            wcsncpy(record.wszFriendlyName, argv[2], 255);
            hrRecord = pMgr->SetCurrentScanner2(&record);
        } else {
            hrRecord = pMgr->GetCurrentScanner2(&record);
            if (SUCCEEDED(hrRecord) && wcscmp(record.wszFriendlyName, argv[2]) != 0) hrRecord = E_FAIL;
        }
        pMgr->Release();
        return SUCCEEDED(hrRecord) ? 0 : 12;
    }
    SCAN_DEV_INFO_EX info{};
    wchar_t szIndex[] = L"9999";
    const HRESULT hr = pMgr->GetScannerByIndex(szIndex, &info);
    pMgr->Release();
    return hr == KVSCN_E_NEEDS_STORE ? 11 : 10;
}
