/*
 * Holds the DLL's single CDriverModule as a function-local static, built on first use, which
 * process attach fills and the unload answer reads.
 */
#include <kvdevmgr/driverkit/module.h>

namespace kvdriver {

CDriverModule& Module() noexcept
{
    static CDriverModule module;
    return module;
}

BOOL OnDllMain(HINSTANCE hInstance, DWORD dwReason) noexcept
{
    if (dwReason == DLL_PROCESS_ATTACH) {
        Module().Attach(hInstance);
        ::DisableThreadLibraryCalls(hInstance);
    }
    return TRUE;
}

HRESULT CanUnloadNow() noexcept { return Module().LockCount() == 0 ? S_OK : S_FALSE; }

}  // namespace kvdriver
