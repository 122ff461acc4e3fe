// kvsample.dll's exported entry points: the class object, the module and the
// registration come from the driver kit.

#include "kvsample.h"
#include "sample_registration.h"
#include "sample_scanner.h"

#include <kvdevmgr/driverkit.h>

namespace {

kvdriver::CScannerClassObject g_classObject(CLSID_KVSampleScanner, &CSampleScanner::Create);

const kvdriver::SCANNER_DRIVER_CLASS kRegistration = {
    &CLSID_KVSampleScanner, kSampleClassName, kSampleThreadingModel, kSampleCategoryName, kSampleCategoryLcid};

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
