#pragma once
#include "tests/test_driver/driver_behaviour.h"

#include "kvdevmgr.h"

/// \brief The class object of one driver class: IClassFactory always, and
/// IScannerClassFactory when the class's behaviour offers it.
class CTestClassFactory final : public IClassFactory, public IScannerClassFactory {
public:
    /// Creates the class object of rclsid and hands out riid.
    static HRESULT Create(REFCLSID rclsid, const DRIVER_BEHAVIOUR& behaviour, REFIID riid, void** ppv) noexcept;

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IClassFactory
    STDMETHODIMP CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override;
    STDMETHODIMP LockServer(BOOL fLock) override;

    // IScannerClassFactory
    STDMETHODIMP CreateScanner(LPWSTR pszModelNumber, IScanner** ppScanner) override;

private:
    CTestClassFactory(REFCLSID rclsid, const DRIVER_BEHAVIOUR& behaviour) noexcept;
    ~CTestClassFactory();

    volatile LONG m_dwRef = 0;
    CLSID m_clsid;
    DRIVER_BEHAVIOUR m_behaviour;
};
