// kvsane.dll's exported entry points: the class object, the module and the
// registration come from the driver kit.

#include "drivers/sane_network/kvsane.h"
#include "drivers/sane_network/sane_scanner.h"

#include <kvdevmgr/driverkit.h>

namespace {

// The store's "ModelString" arrives as the model number, converted to the
// ANSI code page: it is what the object reports.
kvdriver::CScannerClassObject g_classObject(CLSID_KVSaneNetworkScanner, &CSaneScanner::Create);

const kvdriver::SCANNER_DRIVER_CLASS kRegistration = {&CLSID_KVSaneNetworkScanner, L"SANE network scanner",
                                                      L"Both"};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID)
{
    return kvdriver::OnDllMain(hInstance, dwReason);
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    return g_classObject.GetClassObject(rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow() { return kvdriver::CanUnloadNow(); }

STDAPI DllRegisterServer() { return kvdriver::RegisterScannerDriver(kRegistration); }

STDAPI DllUnregisterServer() { return kvdriver::UnregisterScannerDriver(kRegistration); }
