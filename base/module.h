#pragma once
// The module: its lock count, its one-entry object map, and the cached class
// objects that DllGetClassObject hands out.

#include "base/lock_count.h"

#include <windows.h>
#include <unknwn.h>

using PFN_CREATE_INSTANCE = HRESULT (*)(IUnknown* pOuter, REFIID riid, void** ppv);

/// \brief One creatable class of the module.
struct KV_OBJECT_MAP_ENTRY {
    const CLSID* pclsid;
    HRESULT (*pfnUpdateRegistry)(BOOL bRegister);
    PFN_CREATE_INSTANCE pfnCreateInstance;
    void (*pfnObjectMain)(bool bStarting);
    IUnknown* pCachedClassObject;  // null until first requested
};

/// \brief Module state shared by every object of the library in a process.
class CKVModule {
public:
    HRESULT Init(KV_OBJECT_MAP_ENTRY* pMap, HINSTANCE hInstance) noexcept;
    void Term() noexcept;

    LONG Lock() noexcept { return m_locks.Lock(); }
    LONG Unlock() noexcept { return m_locks.Unlock(); }
    LONG GetLockCount() const noexcept { return m_locks.Count(); }

    /// IClassFactory::LockServer: an unmatched unlock gives back nothing
    /// (CLockCount::LockServer).
    void LockServer(bool bLock) noexcept { m_locks.LockServer(bLock); }

    HINSTANCE GetModuleInstance() const noexcept { return m_hInstance; }
    KV_OBJECT_MAP_ENTRY* GetObjectMap() const noexcept { return m_pMap; }

    /// The class object of rclsid from the map, created once and cached.
    HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept;

private:
    CLockCount m_locks;
    HINSTANCE m_hInstance = nullptr;
    KV_OBJECT_MAP_ENTRY* m_pMap = nullptr;
    SRWLOCK m_lockClassObject = SRWLOCK_INIT;  // the first creation of a cached class object
    bool m_bInitialized = false;
};

/// The one module object of the library.
CKVModule& Module() noexcept;

/// Creates the class object (IClassFactory) that serves pfnCreateInstance.
/// Its first reference is the module's cache and takes no module lock; a
/// client's hold (the count going from 1 to 2) takes one.
HRESULT CreateCachedClassFactory(PFN_CREATE_INSTANCE pfnCreateInstance, REFIID riid, void** ppv) noexcept;
