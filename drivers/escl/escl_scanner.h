#pragma once
// The driver object of kvescl.dll.

#include <kvdevmgr/driverkit/scanner_object.h>
#include <kvscanopt.h>

#include <string>

/// \brief One driver object: the IScanner clients open sessions on.
///
/// Sessions live in the process's session table (escl_scanner.cpp); each
/// holds one scanner's capabilities and scan job.  Every method answers its status twice: as
/// the returned HRESULT and, when pdwErrorCode is given, as the driver error
/// code (kvdriver::Answer).  The device's options are its IScannerOptions
/// (escl_scanner.cpp), over the same sessions.
class CEsclScanner : public kvdriver::CScannerImpl, public IScannerOptions {
public:
    /// An object reporting pszModel (at most 15 bytes kept; empty: the
    /// scanner's MakeAndModel).
    static HRESULT Create(const char* pszModel, REFIID riid, void** ppv) noexcept;

    KV_ISCANNER_METHODS;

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

protected:
    explicit CEsclScanner(const char* pszModel);
    ~CEsclScanner() override;
    /// IScannerOptions beside IScanner (CScannerObject completes IUnknown).
    void* OtherInterface(REFIID riid) noexcept
    {
        return riid == IID_IScannerOptions ? static_cast<IScannerOptions*>(this) : nullptr;
    }

private:
    std::string m_model;
};
