#pragma once
// The class object of a driver class.

#include <kvdevmgr.h>

namespace kvdriver {

/// Creates a driver object that reports pszModel (ANSI code page, never null:
/// empty when the client named no model) and hands out riid.
using PFN_CREATE_SCANNER = HRESULT (*)(const char* pszModel, REFIID riid, void** ppv);

/// \brief The one class object of a driver class: IClassFactory for clients
/// that create through CoCreateInstance (the device manager does, when it asks
/// a driver for a model number), and IScannerClassFactory for those that know
/// the device's model number (the device manager's driver-object operations).
///
/// A static object of the DLL: a reference to it counts only as a module lock.
class CScannerClassObject final : public IClassFactory, public IScannerClassFactory {
public:
    CScannerClassObject(const CLSID& clsid, PFN_CREATE_SCANNER pfnCreate) noexcept
        : m_clsid(clsid), m_pfnCreate(pfnCreate)
    {
    }

    /// DllGetClassObject's answer: this object for its class,
    /// CLASS_E_CLASSNOTAVAILABLE for any other; *ppv is null on failure.
    HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept;

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IClassFactory: aggregation is refused; the object reports no model of
    // its own (the creator gets an empty one).
    STDMETHODIMP CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override;
    STDMETHODIMP LockServer(BOOL fLock) override;

    // IScannerClassFactory: the creator gets pszModelNumber in the ANSI code
    // page (at most 63 bytes; a longer one is E_INVALIDARG), and cuts it to
    // what its byModelNumber holds.
    STDMETHODIMP CreateScanner(LPWSTR pszModelNumber, IScanner** ppScanner) override;

private:
    const CLSID m_clsid;
    const PFN_CREATE_SCANNER m_pfnCreate;
};

}  // namespace kvdriver
