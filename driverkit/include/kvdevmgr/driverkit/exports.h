#pragma once
// The entry points of a driver DLL, on the kit.

#include <kvdevmgr/driverkit/class_object.h>
#include <kvdevmgr/driverkit/module.h>
#include <kvdevmgr/driverkit/registration.h>

// Defines DllMain and the four exports of a driver DLL (its .def file names
// them): classObject is the driver's kvdriver::CScannerClassObject,
// registration its kvdriver::SCANNER_DRIVER_CLASS.  Use it once, at file
// scope, in one source file of the DLL.
#define KV_DRIVER_EXPORTS(classObject, registration)                                           \
    extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID)                \
    {                                                                                           \
        return ::kvdriver::OnDllMain(hInstance, dwReason);                                      \
    }                                                                                           \
    STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)                          \
    {                                                                                           \
        return (classObject).GetClassObject(rclsid, riid, ppv);                                 \
    }                                                                                           \
    STDAPI DllCanUnloadNow() { return ::kvdriver::CanUnloadNow(); }                             \
    STDAPI DllRegisterServer() { return ::kvdriver::RegisterScannerDriver(registration); }      \
    STDAPI DllUnregisterServer() { return ::kvdriver::UnregisterScannerDriver(registration); } \
    static_assert(true, "")
