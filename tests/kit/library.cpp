/*
 * Loads kvdevmgr.dll from the test program's own folder and creates manager objects through its
 * exported class factory, so no COM registration is needed. CreateManager relies on LoadKvdevmgr,
 * which resolves the exports once and shares them.
 */
#include "kit/library.h"

#include <gtest/gtest.h>

namespace kvtest {

std::wstring BesideExe(const wchar_t* pszFile)
{
    wchar_t szPath[MAX_PATH];
    const DWORD cch = ::GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    std::wstring path(szPath, cch);
    // Keeps the trailing separator, so the file name can be appended directly.
    path.resize(path.find_last_of(L"\\/") + 1);
    return path + pszFile;
}

const Library& LoadKvdevmgr()
{
    // Initialized on the first call only; later calls, from any thread, get the same handle and
    // pointers.
    static const Library lib = [] {
        Library l;
        l.hModule = ::LoadLibraryW(BesideExe(L"kvdevmgr.dll").c_str());
        if (l.hModule) {
            l.DllCanUnloadNow = reinterpret_cast<decltype(l.DllCanUnloadNow)>(
                reinterpret_cast<void*>(::GetProcAddress(l.hModule, "DllCanUnloadNow")));
            l.DllGetClassObject = reinterpret_cast<decltype(l.DllGetClassObject)>(
                reinterpret_cast<void*>(::GetProcAddress(l.hModule, "DllGetClassObject")));
            l.DllRegisterServer = reinterpret_cast<decltype(l.DllRegisterServer)>(
                reinterpret_cast<void*>(::GetProcAddress(l.hModule, "DllRegisterServer")));
            l.DllUnregisterServer = reinterpret_cast<decltype(l.DllUnregisterServer)>(
                reinterpret_cast<void*>(::GetProcAddress(l.hModule, "DllUnregisterServer")));
        }
        return l;
    }();
    // Runs on every call, so each test that needs a missing library fails.
    EXPECT_NE(nullptr, lib.hModule) << "kvdevmgr.dll did not load";
    EXPECT_NE(nullptr, lib.DllGetClassObject);
    return lib;
}

HRESULT CreateManager(REFIID riid, void** ppv)
{
    const Library& lib = LoadKvdevmgr();
    if (!lib.DllGetClassObject) return E_FAIL;
    IClassFactory* pFactory = nullptr;
    HRESULT hr = lib.DllGetClassObject(CLSID_KVScnMgr, IID_IClassFactory, reinterpret_cast<void**>(&pFactory));
    if (FAILED(hr)) return hr;
    hr = pFactory->CreateInstance(nullptr, riid, ppv);
    // The factory is released whether or not creation succeeded.
    pFactory->Release();
    return hr;
}

}  // namespace kvtest
