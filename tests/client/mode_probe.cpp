// Creates a manager object from kvdevmgr.dll beside this program and reports
// its mode through its exit code: 10 store mode, 11 probing mode, 1 failure.
// The mode shows in GetScannerByIndex, which needs the device class store.

#include "kvdevmgr.h"

#include <windows.h>

int main()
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

    SCAN_DEV_INFO_EX info{};
    wchar_t szIndex[] = L"9999";
    const HRESULT hr = pMgr->GetScannerByIndex(szIndex, &info);
    pMgr->Release();
    return hr == KVSCN_E_NEEDS_STORE ? 11 : 10;
}
