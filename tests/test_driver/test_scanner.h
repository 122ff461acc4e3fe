#pragma once
#include "tests/test_driver/driver_behaviour.h"
#include "tests/test_driver/kvtestdrv.h"

#include "kvdevmgr.h"

#include <kvdevmgr/driverkit/scanner_object.h>

/// \brief The driver object: answers every IScanner method as its class's
/// behaviour says and logs each call, reference counting included.
class CTestScanner final : public IScanner {
public:
    /// Creates an object of class rclsid and hands out riid; *pulSerial gets the
    /// new object's serial number (0 when none was made).
    static HRESULT Create(REFCLSID rclsid, const DRIVER_BEHAVIOUR& behaviour, REFIID riid, void** ppv,
                          ULONG* pulSerial) noexcept;

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    KV_ISCANNER_METHODS;

private:
    CTestScanner(REFCLSID rclsid, const DRIVER_BEHAVIOUR& behaviour, ULONG ulSerial) noexcept;
    ~CTestScanner();

    HRESULT InternalQueryInterface(REFIID riid, void** ppv) noexcept;
    KVTESTDRV_CALL BeginCall(KVTESTDRV_METHOD method, DWORD hSession, void* pvCaller) const noexcept;
    /// Logs a session method's call and answers for it: E_HANDLE for a
    /// session this object has not open, hr otherwise.
    HRESULT FinishSessionCall(KVTESTDRV_CALL& call, HRESULT hr, DWORD* pdwErrorCode) const noexcept;

    volatile LONG m_dwRef = 0;
    CLSID m_clsid;
    DRIVER_BEHAVIOUR m_behaviour;
    ULONG m_ulSerial;
    volatile LONG m_hSession = 0;  // 0 while no session is open
    BYTE m_bLampOn = 0;
};
