/*
 * Implements the class object that creates the test scanners. It works from a copy of the
 * behaviour taken at construction, so later registry changes reach only class objects made
 * afterwards. CreateInstance and CreateScanner each append one record whatever the outcome, and
 * test their cases in a fixed order: bad arguments, the configured failure, success without an
 * object, then a real creation through CTestScanner. Its own reference calls are not logged.
 */
#include "tests/test_driver/test_class_factory.h"

#include <kvdevmgr/status.h>
#include "tests/test_driver/driver_log.h"
#include "tests/test_driver/test_scanner.h"

#include <kvdevmgr/driverkit/module.h>

#include <climits>
#include <new>

namespace {

// What a creation that does not hand out an object leaves in *ppv: null, or
// the leftover the behaviour asks for.
void* Leftover(const DRIVER_BEHAVIOUR& behaviour) noexcept
{
    // Widened without sign extension, so the upper half of a 64-bit pointer is zero; a value of 0
    // gives null.
    return reinterpret_cast<void*>(static_cast<UINT_PTR>(behaviour.dwFailureLeftover));
}

}  // namespace

HRESULT CTestClassFactory::Create(REFCLSID rclsid, const DRIVER_BEHAVIOUR& behaviour, REFIID riid,
                                  void** ppv) noexcept
{
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    *ppv = nullptr;
    auto* p = new (std::nothrow) CTestClassFactory(rclsid, behaviour);
    KV_RETURN_HR_IF_NULL(p, E_OUTOFMEMORY);
    // The count starts at 0, so this temporary reference keeps the object alive during the query.
    // On success the count goes 1, 2, 1 and the caller owns the last reference; on failure Release
    // brings it to 0 and deletes the object.
    p->AddRef();
    const HRESULT hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
}

CTestClassFactory::CTestClassFactory(REFCLSID rclsid, const DRIVER_BEHAVIOUR& behaviour) noexcept
    : m_clsid(rclsid), m_behaviour(behaviour)
{
    kvdriver::Module().Lock();
    DriverLog::ClassObjectCreated();
}

CTestClassFactory::~CTestClassFactory()
{
    // Reverse of the constructor: the live count drops while the module is still held.
    DriverLog::ClassObjectDestroyed();
    kvdriver::Module().Unlock();
}

STDMETHODIMP CTestClassFactory::QueryInterface(REFIID riid, void** ppv)
{
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    *ppv = nullptr;
    // Both bases derive from IUnknown, so one of them has to be picked; using IClassFactory each
    // time gives IUnknown the single pointer value that COM identity asks for.
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppv = static_cast<IClassFactory*>(this);
    } else if (riid == IID_IScannerClassFactory && m_behaviour.bScannerFactory) {
        *ppv = static_cast<IScannerClassFactory*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CTestClassFactory::AddRef() { return static_cast<ULONG>(::InterlockedIncrement(&m_dwRef)); }

STDMETHODIMP_(ULONG) CTestClassFactory::Release()
{
    const LONG l = ::InterlockedDecrement(&m_dwRef);
    if (l == 0) {
        // Parks the count far from zero (-1073741823), so that a paired AddRef and Release during
        // destruction cannot reach 0 and delete a second time.
        m_dwRef = -(LONG_MAX / 2);
        delete this;
    }
    return static_cast<ULONG>(l);
}

STDMETHODIMP CTestClassFactory::CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv)
{
    KVTESTDRV_CALL call = DriverLog::Begin(m_clsid, 0, KVTESTDRV_CREATE_INSTANCE, KV_CALLER_ADDRESS());
    call.iid = riid;
    if (ppv == nullptr) {
        call.hrResult = E_POINTER;
    } else if (pOuter != nullptr) {
        *ppv = nullptr;
        // Aggregation is refused before the configured status is looked at.
        call.hrResult = CLASS_E_NOAGGREGATION;
    } else if (FAILED(m_behaviour.hrCreateInstance)) {
        *ppv = Leftover(m_behaviour);
        call.hrResult = m_behaviour.hrCreateInstance;
    } else if (m_behaviour.bNoObject) {
        *ppv = nullptr;
        call.hrResult = S_OK;
    } else {
        // The serial is written straight into the record; a failed creation leaves it 0.
        call.hrResult = CTestScanner::Create(m_clsid, m_behaviour, riid, ppv, &call.ulObject);
    }
    DriverLog::Append(call);
    return call.hrResult;
}

STDMETHODIMP CTestClassFactory::LockServer(BOOL fLock)
{
    kvdriver::Module().LockServer(fLock != FALSE);
    return S_OK;
}

STDMETHODIMP CTestClassFactory::CreateScanner(LPWSTR pszModelNumber, IScanner** ppScanner)
{
    KVTESTDRV_CALL call = DriverLog::Begin(m_clsid, 0, KVTESTDRV_CREATE_SCANNER, KV_CALLER_ADDRESS());
    // The model number is only recorded; it has no influence on the scanner created.
    DriverLog::SetText(&call, pszModelNumber);
    if (ppScanner == nullptr) {
        call.hrResult = E_POINTER;
    } else if (FAILED(m_behaviour.hrCreateScanner)) {
        *ppScanner = static_cast<IScanner*>(Leftover(m_behaviour));
        call.hrResult = m_behaviour.hrCreateScanner;
    } else if (m_behaviour.bNoObject) {
        *ppScanner = nullptr;
        call.hrResult = S_OK;
    } else {
        call.hrResult = CTestScanner::Create(m_clsid, m_behaviour, IID_IScanner, reinterpret_cast<void**>(ppScanner),
                                             &call.ulObject);
    }
    DriverLog::Append(call);
    return call.hrResult;
}
