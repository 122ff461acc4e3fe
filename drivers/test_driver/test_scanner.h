#pragma once
#include "drivers/test_driver/driver_behaviour.h"
#include "drivers/test_driver/kvtestdrv.h"

#include "kvdevmgr.h"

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

    // IScanner
    STDMETHODIMP OpenScannerSession(LPWSTR pszDevName, DWORD dwDevIOType, DWORD* phSession,
                                    DWORD* pdwErrorCode) override;
    STDMETHODIMP CloseScannerSession(DWORD hSession, DWORD* pdwErrorCode) override;
    STDMETHODIMP LockScanner(DWORD hSession, WORD wLockType, DWORD dwTimeout, DWORD* pdwErrorCode) override;
    STDMETHODIMP UnlockScanner(DWORD hSession, DWORD* pdwErrorCode) override;
    STDMETHODIMP GetLampStatus(DWORD hSession, BYTE* pbLampOn, DWORD* pdwErrorCode) override;
    STDMETHODIMP LampOn(DWORD hSession, DWORD* pdwErrorCode) override;
    STDMETHODIMP LampOff(DWORD hSession, DWORD* pdwErrorCode) override;
    STDMETHODIMP GetScannerCapabilities(DWORD hSession, SCANNER_CAPABILITIES* pCapabilities,
                                        DWORD* pdwErrorCode) override;
    STDMETHODIMP GetBufferInfo(DWORD hSession, SCANNER_PARAMETERS* pScanParam, BUFFER_INFO* pBufferInfo,
                               DWORD* pdwErrorCode) override;
    STDMETHODIMP InitializeScanner(DWORD hSession, DWORD* pdwErrorCode) override;
    STDMETHODIMP ResetScanner(DWORD hSession, DWORD* pdwErrorCode) override;
    STDMETHODIMP SetScannerParameters(DWORD hSession, SCANNER_PARAMETERS* pScanParam, DWORD* pdwErrorCode) override;
    STDMETHODIMP SetGammaTable(DWORD hSession, DWORD uSz, BYTE* pbyRed, BYTE* pbyGreen, BYTE* pbyBlue,
                               DWORD* pdwErrorCode) override;
    STDMETHODIMP StartScan(DWORD hSession, DWORD* pdwErrorCode) override;
    STDMETHODIMP StopScan(DWORD hSession, DWORD* pdwErrorCode) override;
    STDMETHODIMP ReadScan(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwErrorCode) override;
    STDMETHODIMP ReadScanEx(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead,
                            DWORD* pdwErrorCode) override;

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
