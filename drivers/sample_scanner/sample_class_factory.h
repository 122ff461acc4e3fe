#pragma once
// The sample driver's class object.

#include <kvdevmgr.h>

/// \brief The one class object of the sample driver class.
///
/// IClassFactory for clients that create through CoCreateInstance (the
/// device manager does, when it asks a driver for a model number), and
/// IScannerClassFactory for those that know the device's model number (the
/// device manager's driver-object operations).  A static object: its
/// references only count as module locks.
class CSampleClassFactory final : public IClassFactory, public IScannerClassFactory {
public:
    /// The class object of the process.
    static CSampleClassFactory& Instance() noexcept;

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IClassFactory
    STDMETHODIMP CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override;
    STDMETHODIMP LockServer(BOOL fLock) override;

    // IScannerClassFactory
    /// The new object reports pszModelNumber (converted to the ANSI code
    /// page, at most 16 bytes) as its byModelNumber.
    STDMETHODIMP CreateScanner(LPWSTR pszModelNumber, IScanner** ppScanner) override;

private:
    CSampleClassFactory() noexcept = default;
};
