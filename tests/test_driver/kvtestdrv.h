#pragma once
// kvtestdrv.dll, the scanner driver the tests play drivers with: what a test
// helper reads from it.  One DLL serves any number of driver classes; what a
// class does is kept in the registry under its class key, so that every load
// of the DLL (by the COM runtime, on any thread, in any apartment) sees it.

#include <windows.h>

/// Subkey of HKEY_CLASSES_ROOT\CLSID\{clsid} that makes a class one of this
/// DLL's; a class without it is refused with CLASS_E_CLASSNOTAVAILABLE.
#define KVTESTDRV_BEHAVIOUR_KEY "KvTestDriver"

// Values of the behaviour key; each one absent means "succeeds" (or 0).
#define KVTESTDRV_VALUE_MODEL            "Model"               // REG_BINARY, up to 16 bytes: byModelNumber
#define KVTESTDRV_VALUE_CLASS_OBJECT     "ClassObjectStatus"   // REG_DWORD: DllGetClassObject's answer
#define KVTESTDRV_VALUE_SCANNER_FACTORY  "ScannerFactory"      // REG_DWORD: 0 = IClassFactory only
#define KVTESTDRV_VALUE_CREATE_SCANNER   "CreateScannerStatus" // REG_DWORD
#define KVTESTDRV_VALUE_OPEN             "OpenStatus"          // REG_DWORD
#define KVTESTDRV_VALUE_LOCK             "LockStatus"          // REG_DWORD
#define KVTESTDRV_VALUE_CAPABILITIES     "CapabilitiesStatus"  // REG_DWORD
#define KVTESTDRV_VALUE_LOCK_DELAY       "LockDelayMs"         // REG_DWORD
#define KVTESTDRV_VALUE_CREATE_INSTANCE  "CreateInstanceStatus" // REG_DWORD: IClassFactory::CreateInstance
// REG_DWORD: what a failing CreateScanner or CreateInstance leaves in its
// out-pointer instead of null (a value no caller may use or release)
#define KVTESTDRV_VALUE_FAILURE_LEFTOVER "FailureLeftover"
// REG_DWORD: nonzero = CreateScanner and CreateInstance answer S_OK with no object
#define KVTESTDRV_VALUE_NO_OBJECT        "NoObject"

/// \brief What a driver object (or its class object) was asked to do.
typedef enum KVTESTDRV_METHOD {
    KVTESTDRV_GET_CLASS_OBJECT = 1, // DllGetClassObject
    KVTESTDRV_CREATE_INSTANCE,      // IClassFactory::CreateInstance
    KVTESTDRV_CREATE_SCANNER,       // IScannerClassFactory::CreateScanner
    KVTESTDRV_QUERY_INTERFACE,
    KVTESTDRV_ADDREF,
    KVTESTDRV_RELEASE,
    KVTESTDRV_OPEN,
    KVTESTDRV_CLOSE,
    KVTESTDRV_LOCK,
    KVTESTDRV_UNLOCK,
    KVTESTDRV_GET_LAMP_STATUS,
    KVTESTDRV_LAMP_ON,
    KVTESTDRV_LAMP_OFF,
    KVTESTDRV_CAPABILITIES,
    KVTESTDRV_GET_BUFFER_INFO,
    KVTESTDRV_INITIALIZE,
    KVTESTDRV_RESET,
    KVTESTDRV_SET_PARAMETERS,
    KVTESTDRV_SET_GAMMA_TABLE,
    KVTESTDRV_START_SCAN,
    KVTESTDRV_STOP_SCAN,
    KVTESTDRV_READ_SCAN,
    KVTESTDRV_READ_SCAN_EX
} KVTESTDRV_METHOD;

/// \brief One call a driver object received, in the order received.
///
/// Plain data with fixed-size text, so that it crosses the export unchanged.
typedef struct KVTESTDRV_CALL {
    CLSID   clsid;             // the class of the object
    ULONG   ulObject;          // serial of the driver object (from 1); 0 for class-object requests
                               // and failed creations
    ULONG   ulMethod;          // KVTESTDRV_METHOD
    HRESULT hrResult;          // the driver's answer
    ULONG   ulRefCount;        // count after AddRef / Release
    DWORD   dwThreadId;        // thread the call arrived on
    BOOL    bSystemCaller;     // made from a module of the system directory (COM runtime, stubs)
    WCHAR   wszCaller[64];     // base name of the module the call was made from
    IID     iid;               // GetClassObject, CreateInstance, QueryInterface: the interface asked for
    BOOL    bNullText;         // the device name / model number argument was null
    WCHAR   wszText[128];      // Open: device name; CreateScanner: model number (cut to fit)
    DWORD   dwIOType;          // Open
    WORD    wLockType;         // Lock
    DWORD   dwTimeout;         // Lock
    DWORD   hSession;          // session-taking methods: the handle passed; Open: the handle handed out
    BOOL    bKnownSession;     // hSession is the one this object's last open handed out
    DWORD   dwBytes;           // SetGammaTable, ReadScan, ReadScanEx: the size passed
} KVTESTDRV_CALL;

/// Copies up to cMax of the calls recorded so far into pCalls (which may be
/// null when cMax is 0) and returns how many there are.
typedef ULONG(WINAPI* PFN_KVTESTDRV_READ_LOG)(KVTESTDRV_CALL* pCalls, ULONG cMax);
/// Forgets every call recorded so far; serial numbers keep counting.
typedef void(WINAPI* PFN_KVTESTDRV_CLEAR_LOG)(void);
/// Objects alive now (created minus destroyed): KvTestDrvLiveScanners counts
/// driver objects, KvTestDrvLiveClassObjects class objects.
typedef LONG(WINAPI* PFN_KVTESTDRV_LIVE_OBJECTS)(void);
