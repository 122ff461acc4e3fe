#pragma once
// The sample's driver object.

#include <kvscanopt.h>

/// \brief One driver object: the IScanner a client (or the device manager)
/// opens sessions on, and the IScannerOptions of those sessions.
///
/// The object keeps only its model number; sessions, locks and scans live in
/// the process's CDeviceSessions, so that two objects for the same device
/// contend for the same lock.  Every method answers its status twice, as the
/// driver contract has it: as the returned HRESULT and, when pdwErrorCode is
/// given, as the driver error code (0 on success, else the HRESULT's bits).
class CSampleScanner final : public IScanner, public IScannerOptions {
public:
    /// Creates an object reporting pszModel (at most 16 bytes are kept; null
    /// or empty: kSampleDefaultModel) and hands out riid.
    static HRESULT Create(const char* pszModel, REFIID riid, void** ppv) noexcept;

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

    // IScannerOptions (sample_options.h has the options themselves)
    STDMETHODIMP GetOptionCount(DWORD hSession, DWORD* pcOptions) override;
    STDMETHODIMP GetOptionDescriptor(DWORD hSession, DWORD dwOption, KVOPT_DESCRIPTOR* pDescriptor) override;
    STDMETHODIMP GetOptionTexts(DWORD hSession, DWORD dwOption, BSTR* pbstrName, BSTR* pbstrTitle,
                                BSTR* pbstrDescription) override;
    STDMETHODIMP FindOption(DWORD hSession, LPCWSTR pszName, DWORD* pdwOption) override;
    STDMETHODIMP GetOptionWordList(DWORD hSession, DWORD dwOption, DWORD cMaxWords, LONG* plWords,
                                   DWORD* pcWords) override;
    STDMETHODIMP GetOptionListString(DWORD hSession, DWORD dwOption, DWORD dwEntry, BSTR* pbstrEntry) override;
    STDMETHODIMP GetOptionValue(DWORD hSession, DWORD dwOption, DWORD cMaxValues, LONG* plValues,
                                DWORD* pcValues) override;
    STDMETHODIMP GetOptionString(DWORD hSession, DWORD dwOption, BSTR* pbstrValue) override;
    STDMETHODIMP SetOptionValue(DWORD hSession, DWORD dwOption, DWORD cValues, LONG* plValues,
                                DWORD* pdwInfo) override;
    STDMETHODIMP SetOptionString(DWORD hSession, DWORD dwOption, LPCWSTR pszValue, DWORD* pdwInfo) override;
    STDMETHODIMP PressOptionButton(DWORD hSession, DWORD dwOption, DWORD* pdwInfo) override;
    STDMETHODIMP SetOptionAutomatic(DWORD hSession, DWORD dwOption, DWORD* pdwInfo) override;

private:
    explicit CSampleScanner(const char* pszModel) noexcept;
    ~CSampleScanner();

    /// A string of the session that find(state, &psz) names, copied into a
    /// new *pbstr (null on failure).
    template <class F>
    HRESULT StringOut(DWORD hSession, BSTR* pbstr, F&& find) noexcept;

    /// Copies up to dwBytes of the running scan into pbyBuffer.
    HRESULT ReadPage(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead) noexcept;

    volatile LONG m_dwRef = 0;
    char m_szModel[17];  // byModelNumber's 16 bytes and a terminator
};
