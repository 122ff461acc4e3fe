#pragma once
// The driver object of kvsane.dll.

#include "kvdevmgr.h"
#include "kvscanopt.h"

#include <functional>
#include <string>

class CSaneSession;

/// \brief One driver object: the IScanner clients open sessions on.
///
/// Sessions live in the process's session table (sane_scanner.cpp); each is
/// one connection to a daemon.  Every method answers its status twice: as
/// the returned HRESULT and, when pdwErrorCode is given, as the driver error
/// code (0 on success, else the HRESULT's bits).  The device's own options
/// are its IScannerOptions (sane_options.cpp), over the same sessions.
class CSaneScanner final : public IScanner, public IScannerOptions {
public:
    /// An object reporting model (at most 15 bytes kept; empty: the
    /// daemon's model text, asked for when the capabilities are).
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

    // IScannerOptions
    STDMETHODIMP GetOptionCount(DWORD hSession, DWORD* pcOptions) override;
    STDMETHODIMP GetOptionDescriptor(DWORD hSession, DWORD dwOption, KVOPT_DESCRIPTOR* pDescriptor) override;
    STDMETHODIMP GetOptionTexts(DWORD hSession, DWORD dwOption, BSTR* pbstrName, BSTR* pbstrTitle,
                                BSTR* pbstrDescription) override;
    STDMETHODIMP FindOption(DWORD hSession, LPCWSTR pszName, DWORD* pdwOption) override;
    STDMETHODIMP GetOptionWordList(DWORD hSession, DWORD dwOption, DWORD cMaxWords, LONG* plWords, DWORD* pcWords) override;
    STDMETHODIMP GetOptionListString(DWORD hSession, DWORD dwOption, DWORD dwEntry, BSTR* pbstrEntry) override;
    STDMETHODIMP GetOptionValue(DWORD hSession, DWORD dwOption, DWORD cMaxValues, LONG* plValues, DWORD* pcValues) override;
    STDMETHODIMP GetOptionString(DWORD hSession, DWORD dwOption, BSTR* pbstrValue) override;
    STDMETHODIMP SetOptionValue(DWORD hSession, DWORD dwOption, DWORD cValues, LONG* plValues, DWORD* pdwInfo) override;
    STDMETHODIMP SetOptionString(DWORD hSession, DWORD dwOption, LPCWSTR pszValue, DWORD* pdwInfo) override;
    STDMETHODIMP PressOptionButton(DWORD hSession, DWORD dwOption, DWORD* pdwInfo) override;
    STDMETHODIMP SetOptionAutomatic(DWORD hSession, DWORD dwOption, DWORD* pdwInfo) override;

private:
    // fn on session hSession of this object, under the session's lock.
    HRESULT WithSession(DWORD hSession, const std::function<HRESULT(CSaneSession&)>& fn) noexcept;

    explicit CSaneScanner(const std::string& model);
    ~CSaneScanner();

    volatile LONG m_dwRef = 0;
    std::string m_model;
};
