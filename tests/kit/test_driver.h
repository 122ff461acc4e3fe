#pragma once
// The test scanner driver (kvtestdrv.dll) from a test's side: register driver
// classes with the behaviour a case needs, then read back every call their
// objects received.

#include "tests/test_driver/kvtestdrv.h"
#include "kvdevmgr.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace kvtest {

/// \brief What one driver class does.  The defaults answer everything with
/// success; the chainable setters make one row of a table read as a sentence:
/// DriverBehaviour("KV-100").FailLock(E_FAIL).
struct DriverBehaviour {
    std::string model;                        // raw byModelNumber bytes, at most 16, padded with NULs
    HRESULT hrClassObject = S_OK;             // DllGetClassObject, so CoGetClassObject and CoCreateInstance
    HRESULT hrCreateScanner = S_OK;           // IScannerClassFactory::CreateScanner
    HRESULT hrOpen = S_OK;                    // OpenScannerSession
    HRESULT hrLock = S_OK;                    // LockScanner
    HRESULT hrCapabilities = S_OK;            // GetScannerCapabilities
    bool bScannerFactory = true;              // the class object offers IScannerClassFactory
    DWORD dwLockDelayMs = 0;                  // LockScanner sleeps this long before answering
    const char* pszThreadingModel = "Both";   // InprocServer32's ThreadingModel; null writes none
    HRESULT hrCreateInstance = S_OK;          // IClassFactory::CreateInstance
    DWORD dwFailureLeftover = 0;              // a failed creation leaves this in its out-pointer, not null
    bool bNoObject = false;                   // creation answers S_OK and hands out null

    DriverBehaviour() = default;
    explicit DriverBehaviour(std::string modelNumber) : model(std::move(modelNumber)) {}

    DriverBehaviour& FailClassObject(HRESULT hr) { hrClassObject = hr; return *this; }
    DriverBehaviour& FailCreateScanner(HRESULT hr) { hrCreateScanner = hr; return *this; }
    DriverBehaviour& FailOpen(HRESULT hr) { hrOpen = hr; return *this; }
    DriverBehaviour& FailLock(HRESULT hr) { hrLock = hr; return *this; }
    DriverBehaviour& FailCapabilities(HRESULT hr) { hrCapabilities = hr; return *this; }
    DriverBehaviour& WithoutScannerFactory() { bScannerFactory = false; return *this; }
    DriverBehaviour& LockDelay(DWORD dwMs) { dwLockDelayMs = dwMs; return *this; }
    DriverBehaviour& ThreadingModel(const char* psz) { pszThreadingModel = psz; return *this; }
    DriverBehaviour& FailCreateInstance(HRESULT hr) { hrCreateInstance = hr; return *this; }
    DriverBehaviour& LeaveOnFailure(DWORD dwLeftover) { dwFailureLeftover = dwLeftover; return *this; }
    DriverBehaviour& SucceedWithoutObject() { bNoObject = true; return *this; }
};

/// \brief One call a driver object (or its class object) received.
struct DriverCall {
    KVTESTDRV_METHOD method = KVTESTDRV_GET_CLASS_OBJECT;
    ULONG ulObject = 0;               // serial of the driver object; 0 for class-object requests, failed creations
    HRESULT hr = S_OK;                // what the driver answered
    ULONG ulRefCount = 0;             // AddRef, Release, QueryInterface: the count afterwards
    DWORD dwThreadId = 0;             // thread the call arrived on
    std::string caller;               // base name of the calling module ("kvdevmgr.dll", "ole32.dll", ...)
    bool bSystemCaller = false;       // the caller is a system module: the COM runtime or its stubs
    IID iid = IID_NULL;               // GetClassObject, CreateInstance, QueryInterface
    std::optional<std::string> text;  // Open: device name; CreateScanner: model number; empty when null
    DWORD dwIOType = 0;               // Open
    WORD wLockType = 0;               // Lock
    DWORD dwTimeout = 0;              // Lock
    DWORD hSession = 0;               // the session passed (Open: handed out)
    bool bKnownSession = false;       // hSession is the one the object's open handed out
    DWORD dwBytes = 0;                // SetGammaTable, ReadScan, ReadScanEx

    /// The readable form: "ClassObject(IScannerClassFactory)", "CreateScanner(KV-100)",
    /// "CreateInstance(IScanner)", "Open(\\.\usbscan0,1)", "Open(null,2)", "Lock(0,5000)",
    /// "Capabilities", "Unlock", "Close", "QueryInterface(IScanner)", "AddRef", "Release", ...
    /// A failed answer adds " -> 0x%08X"; a session the object did not hand out
    /// adds "[session 0x%08X]" after the name.
    std::string ToString() const;
};

/// A class identifier of the driver's own range, one per n; tables name their classes by it.
CLSID DriverClsid(unsigned n);

/// Registers clsid as a class of kvtestdrv.dll (the copy beside the test
/// program) behaving as told, replacing any earlier registration of it.
void RegisterDriver(REFCLSID clsid, const DriverBehaviour& behaviour);
/// Removes the class key with everything under it (category membership included).
void UnregisterDriver(REFCLSID clsid);
/// Makes clsid a member of CATID_ScannerDrivers (registering the category
/// itself) through the system's component categories manager.
void RegisterInScannerCategory(REFCLSID clsid);
/// Takes clsid out of CATID_ScannerDrivers.
void UnregisterFromScannerCategory(REFCLSID clsid);

/// Every call objects of clsid received since the log was last cleared, in order.
std::vector<DriverCall> DriverCalls(REFCLSID clsid);
/// The readable forms of what a client did to objects of clsid: every call,
/// except the reference counting the COM runtime does by itself while it
/// creates or marshals an object (QueryInterface / AddRef / Release from a
/// system module).  The table form of a test's expectations.
std::vector<std::string> DriverSequence(REFCLSID clsid);
/// Forgets every call recorded so far, for every class.
void ClearDriverLog();
/// Driver objects (IScanner objects) of kvtestdrv.dll alive now, in this process.
LONG LiveDriverObjects();
/// Class objects of kvtestdrv.dll alive now.  Compare with the count a test
/// started from: Wine's host apartment keeps, for the life of the process, the
/// class object of every Apartment-class object it created for an MTA caller.
LONG LiveClassObjects();

/// \brief Driver classes registered for the length of a test: registered (and
/// the log cleared) on construction, unregistered on destruction.
class DriverScope {
public:
    struct Entry {
        CLSID clsid;
        DriverBehaviour behaviour;
        bool bInScannerCategory = false;
    };

    explicit DriverScope(std::initializer_list<Entry> entries);
    explicit DriverScope(std::vector<Entry> entries);
    ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

private:
    std::vector<Entry> m_entries;
};

}  // namespace kvtest
