#pragma once
#include <windows.h>

/// \brief What one driver class does, as its behaviour key says.
struct DRIVER_BEHAVIOUR {
    BYTE    byModelNumber[16];
    HRESULT hrClassObject;
    BOOL    bScannerFactory;
    HRESULT hrCreateScanner;
    HRESULT hrOpen;
    HRESULT hrLock;
    HRESULT hrCapabilities;
    DWORD   dwLockDelayMs;
    HRESULT hrCreateInstance;
    DWORD   dwFailureLeftover;
    BOOL    bNoObject;
};

/// Reads the behaviour of rclsid from its class key.  CLASS_E_CLASSNOTAVAILABLE
/// when the class has no behaviour key (it is not one of this DLL's classes).
HRESULT ReadDriverBehaviour(REFCLSID rclsid, DRIVER_BEHAVIOUR* pBehaviour) noexcept;
