/*
 * Creates sample scanners for COM clients from one static object with two factory interfaces. Both
 * creation calls clear the output pointer and end in CSampleScanner::Create, one without a model,
 * the other with the model number converted to ANSI. AddRef, Release and LockServer work on the
 * same module lock count, so each lock needs its own unlock.
 */
#include "sample_class_factory.h"

#include "sample_module.h"
#include "sample_scanner.h"

#include <kvdevmgr/status.h>

#include <cstring>

CSampleClassFactory& CSampleClassFactory::Instance() noexcept
{
    static CSampleClassFactory factory;
    return factory;
}

STDMETHODIMP CSampleClassFactory::QueryInterface(REFIID riid, void** ppv)
{
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    *ppv = nullptr;
    // IUnknown and IClassFactory share one pointer, so that a client comparing IUnknown pointers
    // sees one object.
    if (riid == IID_IUnknown || riid == IID_IClassFactory)
        *ppv = static_cast<IClassFactory*>(this);
    else if (riid == IID_IScannerClassFactory)
        *ppv = static_cast<IScannerClassFactory*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CSampleClassFactory::AddRef()
{
    SampleModuleLock();
    // Fixed and not 0, as no count is kept here.
    return 2;
}

STDMETHODIMP_(ULONG) CSampleClassFactory::Release()
{
    SampleModuleUnlock();
    return 1;
}

STDMETHODIMP CSampleClassFactory::CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv)
{
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    *ppv = nullptr;
    KV_RETURN_HR_IF(pOuter != nullptr, CLASS_E_NOAGGREGATION);
    return CSampleScanner::Create(nullptr, riid, ppv);
}

STDMETHODIMP CSampleClassFactory::LockServer(BOOL fLock)
{
    if (fLock)
        SampleModuleLock();
    else
        SampleModuleUnlock();
    return S_OK;
}

STDMETHODIMP CSampleClassFactory::CreateScanner(LPWSTR pszModelNumber, IScanner** ppScanner)
{
    KV_RETURN_HR_IF_NULL(ppScanner, E_POINTER);
    *ppScanner = nullptr;
    char szModel[17] = {};
    // A model number wider than byModelNumber is cut; one that cannot be
    // converted at all is not a model number this device has.
    if (pszModelNumber && pszModelNumber[0]) {
        char szWide[64] = {};
        if (::WideCharToMultiByte(CP_ACP, 0, pszModelNumber, -1, szWide, sizeof(szWide), nullptr, nullptr) == 0)
            return E_INVALIDARG;
        // Copies 16 of the 17 bytes; the last stays 0 and ends the string.
        memcpy(szModel, szWide, sizeof(szModel) - 1);
    }
    return CSampleScanner::Create(szModel, IID_IScanner, reinterpret_cast<void**>(ppScanner));
}
