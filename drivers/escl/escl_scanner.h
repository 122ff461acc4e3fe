#pragma once
// The driver object of kvescl.dll.

#include "kvdevmgr.h"

#include <string>

/// \brief One driver object: the IScanner clients open sessions on.
///
/// Sessions live in the process's session table (escl_scanner.cpp); each
/// holds one scanner's capabilities and job.  Every method answers its status twice: as
/// the returned HRESULT and, when pdwErrorCode is given, as the driver error
/// code (0 on success, else the HRESULT's bits).
class CEsclScanner final : public IScanner {
public:
    /// An object reporting model (at most 15 bytes kept; empty: the
    /// device's MakeAndModel).
    static HRESULT Create(const std::string& model, REFIID riid, void** ppv) noexcept;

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
    explicit CEsclScanner(const std::string& model);
    ~CEsclScanner();

    volatile LONG m_dwRef = 0;
    std::string m_model;
};
