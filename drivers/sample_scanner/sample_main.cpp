// kvsample.dll's exported entry points and module state.

#include "kvsample.h"
#include "sample_class_factory.h"
#include "sample_module.h"

#include <kvdevmgr/status.h>

namespace {

HINSTANCE g_hInstance = nullptr;
volatile LONG g_lLocks = 0;

}  // namespace

HINSTANCE SampleModuleInstance() noexcept { return g_hInstance; }
void SetSampleModuleInstance(HINSTANCE hInstance) noexcept { g_hInstance = hInstance; }
void SampleModuleLock() noexcept { ::InterlockedIncrement(&g_lLocks); }
void SampleModuleUnlock() noexcept { ::InterlockedDecrement(&g_lLocks); }
bool SampleModuleInUse() noexcept { return g_lLocks != 0; }

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID)
{
    if (dwReason == DLL_PROCESS_ATTACH) {
        SetSampleModuleInstance(hInstance);
        ::DisableThreadLibraryCalls(hInstance);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    *ppv = nullptr;
    KV_RETURN_HR_IF(rclsid != CLSID_KVSampleScanner, CLASS_E_CLASSNOTAVAILABLE);
    return CSampleClassFactory::Instance().QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow() { return SampleModuleInUse() ? S_FALSE : S_OK; }
