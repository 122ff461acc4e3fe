// kvtestdrv.dll's exported entry points: the two a COM server needs, and the
// ones a test reads the log through.

#include <kvdevmgr/status.h>
#include "tests/test_driver/driver_behaviour.h"
#include "tests/test_driver/driver_log.h"
#include "tests/test_driver/test_class_factory.h"

#include <kvdevmgr/driverkit/module.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID)
{
    return kvdriver::OnDllMain(hInstance, dwReason);
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    *ppv = nullptr;
    KVTESTDRV_CALL call = DriverLog::Begin(rclsid, 0, KVTESTDRV_GET_CLASS_OBJECT, KV_CALLER_ADDRESS());
    call.iid = riid;
    DRIVER_BEHAVIOUR behaviour;
    call.hrResult = ReadDriverBehaviour(rclsid, &behaviour);
    if (SUCCEEDED(call.hrResult)) call.hrResult = behaviour.hrClassObject;
    if (SUCCEEDED(call.hrResult)) call.hrResult = CTestClassFactory::Create(rclsid, behaviour, riid, ppv);
    DriverLog::Append(call);
    return call.hrResult;
}

// Driver objects, class objects and server locks hold the module.
STDAPI DllCanUnloadNow() { return kvdriver::CanUnloadNow(); }

extern "C" ULONG WINAPI KvTestDrvReadLog(KVTESTDRV_CALL* pCalls, ULONG cMax)
{
    return DriverLog::Read(pCalls, pCalls ? cMax : 0);
}

extern "C" void WINAPI KvTestDrvClearLog() { DriverLog::Clear(); }

extern "C" LONG WINAPI KvTestDrvLiveScanners() { return DriverLog::LiveScanners(); }

extern "C" LONG WINAPI KvTestDrvLiveClassObjects() { return DriverLog::LiveClassObjects(); }
