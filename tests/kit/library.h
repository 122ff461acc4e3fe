#pragma once
// kvdevmgr.dll loaded the way the COM runtime loads it, for client-side tests.

#include "kvdevmgr.h"

#include <windows.h>

#include <string>

namespace kvtest {

/// \brief The library's four exports, from the DLL beside the test program.
struct Library {
    HMODULE hModule = nullptr;
    HRESULT(WINAPI* DllCanUnloadNow)() = nullptr;
    HRESULT(WINAPI* DllGetClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT(WINAPI* DllRegisterServer)() = nullptr;
    HRESULT(WINAPI* DllUnregisterServer)() = nullptr;
};

/// Loads the library once per process; fails the test when it cannot.
const Library& LoadKvdevmgr();

/// Full path of a file beside the running test program.
std::wstring BesideExe(const wchar_t* pszFile);

/// Creates a manager object through the library's class object.
HRESULT CreateManager(REFIID riid, void** ppv);

}  // namespace kvtest
