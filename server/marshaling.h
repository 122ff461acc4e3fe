#pragma once
// The marshaling part: proxy/stub code generated from the IDL, and its
// standard entry points under the prefix "Prx".

#include <windows.h>

extern "C" {
/// The marshaling class into *pclsid and up to cMax of the interfaces the
/// proxy/stub code is for into piids; answers how many interfaces there are.
ULONG WINAPI PrxGetMarshalingTable(CLSID* pclsid, IID* piids, ULONG cMax);
BOOL WINAPI PrxDllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pvReserved);
HRESULT WINAPI PrxDllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT WINAPI PrxDllCanUnloadNow();
HRESULT WINAPI PrxDllRegisterServer();
HRESULT WINAPI PrxDllUnregisterServer();
}
