/*
 * Plays a scanner without hardware, answering from the configured behaviour or with fixed results,
 * and logs the calls it receives. Methods that take a session start with BeginCall, which notes
 * whether the handle is the current one, and end with FinishSessionCall, which refuses an unknown
 * handle, appends the record and answers. Between the two, output data and object state are
 * touched only as far as the known-session flag and the arguments allow. An object has one current
 * session, set by a successful open and cleared by closing it.
 */
#include "tests/test_driver/test_scanner.h"

#include <kvdevmgr/status.h>
#include "tests/test_driver/driver_log.h"

#include <climits>
#include <cstring>
#include <new>

namespace {

// The object's serial is added to this, so a handle tells which object gave it out.
constexpr DWORD kSessionBase = 0x5E550000;

void FillCapabilities(const BYTE* pbyModelNumber, SCANNER_CAPABILITIES* pCaps) noexcept
{
    // Cleared first, so that fields not set below read as zero instead of the caller's old bytes.
    std::memset(pCaps, 0, sizeof(*pCaps));
    std::memcpy(pCaps->byModelNumber, pbyModelNumber, sizeof(pCaps->byModelNumber));
    pCaps->wOpticalResolution = 600;
    pCaps->wMaximumXResolution = 1200;
    pCaps->wMaximumYResolution = 1200;
    pCaps->wMinimumResolution = 50;
    // The largest area is thus 8.5 by 14 inches, the smallest 1 by 1.
    pCaps->dwMaximumWidth = 8500;   // thousandths of an inch
    pCaps->dwMinimumWidth = 1000;
    pCaps->dwMaximumHeight = 14000;
    pCaps->dwMinimumHeight = 1000;
    pCaps->dwScanModesSupported = 0x7;
    pCaps->wGreyChannelsSupported = 0x7;
    pCaps->wGammaTableSize = 256;
    pCaps->byColorBitsPerChannel[0] = 8;
    pCaps->byGreyBitsPerChannel[0] = 8;
    pCaps->dwGammaEntriesPerChannel = 256;
    // The highest value that fits the one byte per entry given below.
    pCaps->dwGammaMaxEntryValue = 255;
    pCaps->dwGammaBytesPerEntry = 1;
    pCaps->wMaxGreyCCDResolution = 600;
}

}  // namespace

// pulSerial must not be null. It is 0 on failure, and a serial spent on an object that fails the
// query is not handed out again, so serials may have gaps.
HRESULT CTestScanner::Create(REFCLSID rclsid, const DRIVER_BEHAVIOUR& behaviour, REFIID riid, void** ppv,
                             ULONG* pulSerial) noexcept
{
    *pulSerial = 0;
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    *ppv = nullptr;
    auto* p = new (std::nothrow) CTestScanner(rclsid, behaviour, DriverLog::NextSerial());
    KV_RETURN_HR_IF_NULL(p, E_OUTOFMEMORY);
    // The unlogged query is used so that the creation itself leaves no QueryInterface record. It
    // raises the count from 0 to 1, and that reference belongs to the caller.
    const HRESULT hr = p->InternalQueryInterface(riid, ppv);
    if (FAILED(hr)) {
        // Deleted directly, because a failed query took no reference that Release could give back.
        delete p;
        return hr;
    }
    *pulSerial = p->m_ulSerial;
    return S_OK;
}

CTestScanner::CTestScanner(REFCLSID rclsid, const DRIVER_BEHAVIOUR& behaviour, ULONG ulSerial) noexcept
    : m_clsid(rclsid), m_behaviour(behaviour), m_ulSerial(ulSerial)
{
    kvdriver::Module().Lock();
    DriverLog::ScannerCreated();
}

CTestScanner::~CTestScanner()
{
    DriverLog::ScannerDestroyed();
    kvdriver::Module().Unlock();
}

HRESULT CTestScanner::InternalQueryInterface(REFIID riid, void** ppv) noexcept
{
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    *ppv = nullptr;
    // Both interfaces lead to the same IScanner pointer; a refused one leaves *ppv null and the
    // count unchanged.
    if (riid != IID_IUnknown && riid != IID_IScanner) return E_NOINTERFACE;
    *ppv = static_cast<IScanner*>(this);
    ::InterlockedIncrement(&m_dwRef);
    return S_OK;
}

// pvCaller has to be taken in the interface method itself; taken in here, the return address would
// lie in this DLL.
KVTESTDRV_CALL CTestScanner::BeginCall(KVTESTDRV_METHOD method, DWORD hSession, void* pvCaller) const noexcept
{
    KVTESTDRV_CALL call = DriverLog::Begin(m_clsid, m_ulSerial, method, pvCaller);
    call.hSession = hSession;
    // The handle is judged once, at the start, and the rest of the call goes by this flag. Zero is
    // ruled out separately because m_hSession is 0 after a close, and a zero handle would
    // otherwise match.
    call.bKnownSession = hSession != 0 && hSession == static_cast<DWORD>(m_hSession);
    return call;
}

HRESULT CTestScanner::FinishSessionCall(KVTESTDRV_CALL& call, HRESULT hr, DWORD* pdwErrorCode) const noexcept
{
    // An unknown handle outweighs any other result: a null pointer passed with a stale handle is
    // answered from E_HANDLE, not E_POINTER.
    if (!call.bKnownSession) hr = E_HANDLE;
    call.hrResult = hr;
    DriverLog::Append(call);
    return kvdriver::Answer(hr, pdwErrorCode);
}

STDMETHODIMP CTestScanner::QueryInterface(REFIID riid, void** ppv)
{
    KVTESTDRV_CALL call = DriverLog::Begin(m_clsid, m_ulSerial, KVTESTDRV_QUERY_INTERFACE, KV_CALLER_ADDRESS());
    call.iid = riid;
    call.hrResult = InternalQueryInterface(riid, ppv);
    // Read after the query, so a success includes the new reference. It is a separate read, so a
    // call on another thread in between can show up in it.
    call.ulRefCount = static_cast<ULONG>(m_dwRef);
    DriverLog::Append(call);
    return call.hrResult;
}

STDMETHODIMP_(ULONG) CTestScanner::AddRef()
{
    KVTESTDRV_CALL call = DriverLog::Begin(m_clsid, m_ulSerial, KVTESTDRV_ADDREF, KV_CALLER_ADDRESS());
    // Taken from the increment itself, so the logged count is this call's own even when threads
    // overlap.
    call.ulRefCount = static_cast<ULONG>(::InterlockedIncrement(&m_dwRef));
    DriverLog::Append(call);
    return call.ulRefCount;
}

STDMETHODIMP_(ULONG) CTestScanner::Release()
{
    // Built before the decrement: once this reference is given up, another thread's release may
    // delete the object, and m_clsid and m_ulSerial can no longer be read.
    KVTESTDRV_CALL call = DriverLog::Begin(m_clsid, m_ulSerial, KVTESTDRV_RELEASE, KV_CALLER_ADDRESS());
    const LONG l = ::InterlockedDecrement(&m_dwRef);
    call.ulRefCount = static_cast<ULONG>(l);
    // Appended before the deletion, while this object, if it was the last reference, still holds
    // the module.
    DriverLog::Append(call);
    if (l == 0) {
        // Keeps the count away from 0 during destruction, as in CTestClassFactory::Release.
        m_dwRef = -(LONG_MAX / 2);
        delete this;
    }
    return static_cast<ULONG>(l);
}

STDMETHODIMP CTestScanner::OpenScannerSession(LPWSTR pszDevName, DWORD dwDevIOType, DWORD* phSession,
                                              DWORD* pdwErrorCode)
{
    // There is no handle yet, so 0 is passed; a successful open fills in the session fields below.
    KVTESTDRV_CALL call = BeginCall(KVTESTDRV_OPEN, 0, KV_CALLER_ADDRESS());
    DriverLog::SetText(&call, pszDevName);
    call.dwIOType = dwDevIOType;
    HRESULT hr = m_behaviour.hrOpen;
    // A null out-pointer outweighs the configured status, even a failing one.
    if (phSession == nullptr) hr = E_POINTER;
    if (SUCCEEDED(hr)) {
        // Serial 3 gives 0x5E550003. The value is the same at each open of one object, so a handle
        // kept from before a close is known again after reopening.
        const DWORD hSession = kSessionBase + m_ulSerial;
        ::InterlockedExchange(&m_hSession, static_cast<LONG>(hSession));
        *phSession = hSession;
        call.hSession = hSession;
        call.bKnownSession = TRUE;
    } else if (phSession) {
        *phSession = 0;
    }
    // Finished by hand, because FinishSessionCall would turn a failed open, which has no known
    // session, into E_HANDLE.
    call.hrResult = hr;
    DriverLog::Append(call);
    return kvdriver::Answer(hr, pdwErrorCode);
}

STDMETHODIMP CTestScanner::CloseScannerSession(DWORD hSession, DWORD* pdwErrorCode)
{
    KVTESTDRV_CALL call = BeginCall(KVTESTDRV_CLOSE, hSession, KV_CALLER_ADDRESS());
    // The record's flag was set before this, so the close still succeeds; a second close with the
    // same handle gets E_HANDLE.
    if (call.bKnownSession) ::InterlockedExchange(&m_hSession, 0);
    return FinishSessionCall(call, S_OK, pdwErrorCode);
}

STDMETHODIMP CTestScanner::LockScanner(DWORD hSession, WORD wLockType, DWORD dwTimeout, DWORD* pdwErrorCode)
{
    KVTESTDRV_CALL call = BeginCall(KVTESTDRV_LOCK, hSession, KV_CALLER_ADDRESS());
    call.wLockType = wLockType;
    call.dwTimeout = dwTimeout;
    // The wait comes before an unknown handle is refused, so that case is delayed too. The record
    // is appended after it, so calls that other threads finish meanwhile stand earlier in the log.
    if (m_behaviour.dwLockDelayMs) ::Sleep(m_behaviour.dwLockDelayMs);
    return FinishSessionCall(call, m_behaviour.hrLock, pdwErrorCode);
}

STDMETHODIMP CTestScanner::UnlockScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    KVTESTDRV_CALL call = BeginCall(KVTESTDRV_UNLOCK, hSession, KV_CALLER_ADDRESS());
    // No lock state is kept, so unlocking succeeds without an earlier LockScanner.
    return FinishSessionCall(call, S_OK, pdwErrorCode);
}

STDMETHODIMP CTestScanner::GetLampStatus(DWORD hSession, BYTE* pbLampOn, DWORD* pdwErrorCode)
{
    KVTESTDRV_CALL call = BeginCall(KVTESTDRV_GET_LAMP_STATUS, hSession, KV_CALLER_ADDRESS());
    HRESULT hr = pbLampOn ? S_OK : E_POINTER;
    // On a null pointer or an unknown session nothing is written to the caller's byte.
    if (SUCCEEDED(hr) && call.bKnownSession) *pbLampOn = m_bLampOn;
    return FinishSessionCall(call, hr, pdwErrorCode);
}

STDMETHODIMP CTestScanner::LampOn(DWORD hSession, DWORD* pdwErrorCode)
{
    KVTESTDRV_CALL call = BeginCall(KVTESTDRV_LAMP_ON, hSession, KV_CALLER_ADDRESS());
    // The lamp state belongs to the object, not the session: closing, initializing or resetting
    // leaves it as it is.
    if (call.bKnownSession) m_bLampOn = 1;
    return FinishSessionCall(call, S_OK, pdwErrorCode);
}

STDMETHODIMP CTestScanner::LampOff(DWORD hSession, DWORD* pdwErrorCode)
{
    KVTESTDRV_CALL call = BeginCall(KVTESTDRV_LAMP_OFF, hSession, KV_CALLER_ADDRESS());
    if (call.bKnownSession) m_bLampOn = 0;
    return FinishSessionCall(call, S_OK, pdwErrorCode);
}

STDMETHODIMP CTestScanner::GetScannerCapabilities(DWORD hSession, SCANNER_CAPABILITIES* pCapabilities,
                                                  DWORD* pdwErrorCode)
{
    KVTESTDRV_CALL call = BeginCall(KVTESTDRV_CAPABILITIES, hSession, KV_CALLER_ADDRESS());
    // The configured status counts only when there is a record to fill; null gives E_POINTER.
    HRESULT hr = pCapabilities ? m_behaviour.hrCapabilities : E_POINTER;
    // A failed call leaves the caller's record as it was, so that a caller
    // reading it anyway reads its own bytes, not a model number.
    if (SUCCEEDED(hr) && call.bKnownSession) FillCapabilities(m_behaviour.byModelNumber, pCapabilities);
    return FinishSessionCall(call, hr, pdwErrorCode);
}

STDMETHODIMP CTestScanner::GetBufferInfo(DWORD hSession, SCANNER_PARAMETERS* pScanParam, BUFFER_INFO* pBufferInfo,
                                         DWORD* pdwErrorCode)
{
    KVTESTDRV_CALL call = BeginCall(KVTESTDRV_GET_BUFFER_INFO, hSession, KV_CALLER_ADDRESS());
    HRESULT hr = pScanParam && pBufferInfo ? S_OK : E_POINTER;
    if (SUCCEEDED(hr) && call.bKnownSession) {
        std::memset(pBufferInfo, 0, sizeof(*pBufferInfo));
        // A depth of 0 is taken as 8 bits.
        const DWORD dwBits = pScanParam->byBitsPerChannel ? pScanParam->byBitsPerChannel : 8;
        // Sizes are in thousandths of an inch: a width of 8500 at 600 per inch gives 8500 * 600 /
        // 1000 = 5100 pixels. Multiplying first keeps the fraction of an inch.
        pBufferInfo->dwPixelWidth = pScanParam->dwWidth * pScanParam->wXResolution / 1000;
        pBufferInfo->dwPixelHeight = pScanParam->dwLength * pScanParam->wYResolution / 1000;
        // Rounded up to whole bytes: 5100 pixels of 1 bit give (5100 + 7) / 8 = 638.
        pBufferInfo->dwBytesPerLine = (pBufferInfo->dwPixelWidth * dwBits + 7) / 8;
    }
    return FinishSessionCall(call, hr, pdwErrorCode);
}

STDMETHODIMP CTestScanner::InitializeScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    KVTESTDRV_CALL call = BeginCall(KVTESTDRV_INITIALIZE, hSession, KV_CALLER_ADDRESS());
    return FinishSessionCall(call, S_OK, pdwErrorCode);
}

STDMETHODIMP CTestScanner::ResetScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    KVTESTDRV_CALL call = BeginCall(KVTESTDRV_RESET, hSession, KV_CALLER_ADDRESS());
    return FinishSessionCall(call, S_OK, pdwErrorCode);
}

STDMETHODIMP CTestScanner::SetScannerParameters(DWORD hSession, SCANNER_PARAMETERS* pScanParam, DWORD* pdwErrorCode)
{
    KVTESTDRV_CALL call = BeginCall(KVTESTDRV_SET_PARAMETERS, hSession, KV_CALLER_ADDRESS());
    // The parameters are checked for null but not stored; GetBufferInfo calculates from the ones
    // passed to it.
    return FinishSessionCall(call, pScanParam ? S_OK : E_POINTER, pdwErrorCode);
}

STDMETHODIMP CTestScanner::SetGammaTable(DWORD hSession, DWORD uSz, BYTE* pbyRed, BYTE* pbyGreen, BYTE* pbyBlue,
                                         DWORD* pdwErrorCode)
{
    KVTESTDRV_CALL call = BeginCall(KVTESTDRV_SET_GAMMA_TABLE, hSession, KV_CALLER_ADDRESS());
    call.dwBytes = uSz;
    // With size 0 the tables may be null; otherwise the three are required together. Their
    // contents are not read.
    const bool bTables = uSz == 0 || (pbyRed && pbyGreen && pbyBlue);
    return FinishSessionCall(call, bTables ? S_OK : E_POINTER, pdwErrorCode);
}

STDMETHODIMP CTestScanner::StartScan(DWORD hSession, DWORD* pdwErrorCode)
{
    KVTESTDRV_CALL call = BeginCall(KVTESTDRV_START_SCAN, hSession, KV_CALLER_ADDRESS());
    // No scan state is recorded, so the read methods work without a started scan.
    return FinishSessionCall(call, S_OK, pdwErrorCode);
}

STDMETHODIMP CTestScanner::StopScan(DWORD hSession, DWORD* pdwErrorCode)
{
    KVTESTDRV_CALL call = BeginCall(KVTESTDRV_STOP_SCAN, hSession, KV_CALLER_ADDRESS());
    return FinishSessionCall(call, S_OK, pdwErrorCode);
}

STDMETHODIMP CTestScanner::ReadScan(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwErrorCode)
{
    KVTESTDRV_CALL call = BeginCall(KVTESTDRV_READ_SCAN, hSession, KV_CALLER_ADDRESS());
    call.dwBytes = dwBytes;
    // A null buffer is accepted for a read of 0 bytes, and the size test below then keeps it away
    // from memset.
    const HRESULT hr = pbyBuffer || dwBytes == 0 ? S_OK : E_POINTER;
    // A blank white page.
    if (SUCCEEDED(hr) && call.bKnownSession && dwBytes) std::memset(pbyBuffer, 0xFF, dwBytes);
    return FinishSessionCall(call, hr, pdwErrorCode);
}

STDMETHODIMP CTestScanner::ReadScanEx(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead,
                                      DWORD* pdwErrorCode)
{
    KVTESTDRV_CALL call = BeginCall(KVTESTDRV_READ_SCAN_EX, hSession, KV_CALLER_ADDRESS());
    call.dwBytes = dwBytes;
    // Unlike the buffer, the count pointer is required even when 0 bytes are asked for.
    const HRESULT hr = (pbyBuffer || dwBytes == 0) && pdwBytesRead ? S_OK : E_POINTER;
    // Set before the session is looked at, so a refused call reports 0 bytes read.
    if (pdwBytesRead) *pdwBytesRead = 0;
    // A known session gets the full size asked for each time; there is no short read and no end of
    // page, so the caller has to decide when to stop.
    if (SUCCEEDED(hr) && call.bKnownSession) {
        if (dwBytes) std::memset(pbyBuffer, 0xFF, dwBytes);
        *pdwBytesRead = dwBytes;
    }
    return FinishSessionCall(call, hr, pdwErrorCode);
}
