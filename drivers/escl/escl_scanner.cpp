/*
 * Implements the scanner's COM interface as a thin layer over sessions kept in one table for the
 * whole process. OpenScannerSession connects and puts a session in the table; later calls find it
 * by owning object and handle, run one operation on it and pass the result through Answer together
 * with the caller's error code pointer. Refused certificates are also described in the thread's
 * error info. A scan needs an open session that holds the lock before StartScan, after which the
 * data is read in pieces.
 */
#include "drivers/escl/escl_scanner.h"

#include "base/com_ptr.h"
#include "base/status.h"
#include "drivers/escl/kvescl.h"
#include "drivers/escl/escl_session.h"

#include <kvdevmgr/driverkit/session_table.h>

#include <oleauto.h>

#include <cstring>
#include <memory>
#include <string>

using kvdriver::Answer;

namespace {

// Handles start at a recognisable value, so that another driver's handle or
// a stale number is not taken for one of ours by chance.
constexpr DWORD kFirstSession = 0x4553C101;

/// Every open session of the process: the table's lock is held only to find
/// or change entries, each session's own lock across its requests, so a slow
/// scanner holds up only the callers of that session.
kvdriver::CSessionTable<CEsclSession>& Sessions() noexcept
{
    // Created on first use and shared by all CEsclScanner objects, which is why each call passes
    // its object as the owner.
    static kvdriver::CSessionTable<CEsclSession> table(kFirstSession);
    return table;
}

// The certificate refusals name both fingerprints in the thread's error
// info, for a client to show; every other status stands on its own.
void DescribeFailure(HRESULT hr, const CEsclSession& session) noexcept
{
    // Other results, success included, leave the thread's error info untouched.
    if (hr != KVESCL_E_CERTIFICATE_CHANGED && hr != KVESCL_E_CERTIFICATE_UNKNOWN) return;
    try {
        const std::wstring text =
            hr == KVESCL_E_CERTIFICATE_CHANGED
                ? L"the scanner's certificate has changed: kept SHA-256 " + session.PinnedSha256() + L", offered " +
                      session.OfferedSha256()
                : L"no certificate is kept for the scanner; it offered SHA-256 " + session.OfferedSha256();
        CComPtr<ICreateErrorInfo> pCreate;
        // The description is an extra: when it cannot be made, the caller still gets the status
        // itself. The same holds for an exception from building the text, which must not leave
        // this noexcept function.
        if (FAILED(::CreateErrorInfo(pCreate.put()))) return;
        pCreate->SetGUID(IID_IScanner);
        pCreate->SetSource(const_cast<LPOLESTR>(L"kvescl"));
        pCreate->SetDescription(const_cast<LPOLESTR>(text.c_str()));
        CComPtr<IErrorInfo> pInfo;
        // Error info belongs to the calling thread, so this has to run on the thread that returns
        // the status. SetErrorInfo takes its own reference, and pInfo may release its one.
        if (SUCCEEDED(pCreate->QueryInterface(IID_IErrorInfo, pInfo.put_void()))) ::SetErrorInfo(0, pInfo.get());
    } catch (...) {
    }
}

// A session's operation, its certificate refusal described.
template <class F>
HRESULT WithSession(const void* pOwner, DWORD hSession, F&& fn) noexcept
{
    return Sessions().With(pOwner, hSession, [&](CEsclSession& s) {
        // Described while the session is still in hand, because the text needs its fingerprints;
        // the result of fn is returned unchanged.
        const HRESULT hr = fn(s);
        DescribeFailure(hr, s);
        return hr;
    });
}

}  // namespace

HRESULT CEsclScanner::Create(const char* pszModel, REFIID riid, void** ppv) noexcept
{
    return kvdriver::CScannerObject<CEsclScanner>::Create(riid, ppv, pszModel);
}

// pszModel must not be null. At most 15 characters are kept: a model of 20 loses its last five.
CEsclScanner::CEsclScanner(const char* pszModel) : m_model(std::string(pszModel).substr(0, 15)) {}

CEsclScanner::~CEsclScanner()
{
    // A client that lets go without closing its sessions must not leave a
    // job on the scanner or the device locked.
    Sessions().RemoveAll(this);
}

// Connects before the table is touched, so a slow scanner does not hold up calls on other
// sessions. The handle is 0 unless the session was added.
STDMETHODIMP CEsclScanner::OpenScannerSession(LPWSTR pszDevName, DWORD, DWORD* phSession, DWORD* pdwErrorCode)
{
    if (phSession == nullptr) return Answer(E_POINTER, pdwErrorCode);
    *phSession = 0;
    return Answer(GuardBoundary([&]() -> HRESULT {
                      auto session = std::make_unique<CEsclSession>(m_model);
                      const HRESULT hrOpen = session->Open(pszDevName);
                      // Called directly, since the session is not in the table yet and WithSession
                      // could not find it. It must precede the return below, which destroys a
                      // session that failed to open.
                      DescribeFailure(hrOpen, *session);
                      KV_RETURN_IF_FAILED(hrOpen);
                      // The table takes over the session here and fills in the handle.
                      return Sessions().Add(this, std::move(session), phSession);
                  }),
                  pdwErrorCode);
}

STDMETHODIMP CEsclScanner::CloseScannerSession(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().Remove(this, hSession), pdwErrorCode);
}

STDMETHODIMP CEsclScanner::LockScanner(DWORD hSession, WORD, DWORD dwTimeout, DWORD* pdwErrorCode)
{
    // One kind of lock only: wLockType is accepted whatever its value.
    return Answer(WithSession(this, hSession, [&](CEsclSession& s) { return s.Lock(dwTimeout); }), pdwErrorCode);
}

STDMETHODIMP CEsclScanner::UnlockScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(WithSession(this, hSession, [](CEsclSession& s) { return s.Unlock(); }), pdwErrorCode);
}

STDMETHODIMP CEsclScanner::GetLampStatus(DWORD hSession, BYTE* pbLampOn, DWORD* pdwErrorCode)
{
    if (pbLampOn == nullptr) return Answer(E_POINTER, pdwErrorCode);
    // The lamp is reported as on for any open session, and LampOff does not change that. The call
    // still goes through WithSession so that the handle is looked up.
    return Answer(WithSession(this, hSession,
                                  [&](CEsclSession&) {
                                      *pbLampOn = 1;
                                      return S_OK;
                                  }),
                  pdwErrorCode);
}

STDMETHODIMP CEsclScanner::LampOn(DWORD hSession, DWORD* pdwErrorCode)
{
    // Succeeds without touching the scanner; only the handle matters.
    return Answer(WithSession(this, hSession, [](CEsclSession&) { return S_OK; }), pdwErrorCode);
}

STDMETHODIMP CEsclScanner::LampOff(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(WithSession(this, hSession, [](CEsclSession&) { return S_OK; }), pdwErrorCode);
}

STDMETHODIMP CEsclScanner::GetScannerCapabilities(DWORD hSession, SCANNER_CAPABILITIES* pCapabilities,
                                                  DWORD* pdwErrorCode)
{
    if (pCapabilities == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(WithSession(this, hSession, [&](CEsclSession& s) { return s.Capabilities(pCapabilities); }),
                  pdwErrorCode);
}

STDMETHODIMP CEsclScanner::GetBufferInfo(DWORD hSession, SCANNER_PARAMETERS* pScanParam, BUFFER_INFO* pBufferInfo,
                                         DWORD* pdwErrorCode)
{
    if (pScanParam == nullptr || pBufferInfo == nullptr) return Answer(E_POINTER, pdwErrorCode);
    // Goes through the same Apply as SetScannerParameters, which passes null in place of the
    // buffer information.
    return Answer(WithSession(this, hSession, [&](CEsclSession& s) { return s.Apply(*pScanParam, pBufferInfo); }),
                  pdwErrorCode);
}

STDMETHODIMP CEsclScanner::InitializeScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(WithSession(this, hSession, [](CEsclSession&) { return S_OK; }), pdwErrorCode);
}

STDMETHODIMP CEsclScanner::ResetScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(WithSession(this, hSession,
                                  [](CEsclSession& s) {
                                      s.Reset();
                                      return S_OK;
                                  }),
                  pdwErrorCode);
}

STDMETHODIMP CEsclScanner::SetScannerParameters(DWORD hSession, SCANNER_PARAMETERS* pScanParam, DWORD* pdwErrorCode)
{
    if (pScanParam == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(WithSession(this, hSession, [&](CEsclSession& s) { return s.Apply(*pScanParam, nullptr); }),
                  pdwErrorCode);
}

STDMETHODIMP CEsclScanner::SetGammaTable(DWORD hSession, DWORD, BYTE*, BYTE*, BYTE*, DWORD* pdwErrorCode)
{
    // The handle is looked up first, so a wrong one is answered as such rather than with
    // E_NOTIMPL.
    return Answer(WithSession(this, hSession, [](CEsclSession&) { return E_NOTIMPL; }), pdwErrorCode);
}

STDMETHODIMP CEsclScanner::StartScan(DWORD hSession, DWORD* pdwErrorCode)
{
    // The lock is tested and the scan started within one WithSession call: the session's own lock
    // is held throughout, so no UnlockScanner on this session can come between the two.
    return Answer(WithSession(this, hSession,
                                  [](CEsclSession& s) {
                                      // Scanning moves the device: only the lock holder may.
                                      if (!s.IsLocked()) return HRESULT_FROM_WIN32(ERROR_NOT_LOCKED);
                                      return s.Start();
                                  }),
                  pdwErrorCode);
}

STDMETHODIMP CEsclScanner::StopScan(DWORD hSession, DWORD* pdwErrorCode)
{
    // Unlike StartScan, this does not ask for the scanner lock.
    return Answer(WithSession(this, hSession, [](CEsclSession& s) { return s.Stop(); }), pdwErrorCode);
}

STDMETHODIMP CEsclScanner::ReadScan(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwErrorCode)
{
    // A null buffer is accepted for a read of zero bytes.
    if (pbyBuffer == nullptr && dwBytes != 0) return Answer(E_POINTER, pdwErrorCode);
    // Starts at 0 so that a call that fails before reading zeroes the whole buffer below. If 1000
    // of 4096 bytes came, the last 3096 are zeroed.
    DWORD dwRead = 0;
    const HRESULT hr =
        WithSession(this, hSession, [&](CEsclSession& s) { return s.Read(pbyBuffer, dwBytes, &dwRead); });
    // The caller cannot learn how much came: the rest of its buffer is zeroed.
    if (pbyBuffer && dwRead < dwBytes) memset(pbyBuffer + dwRead, 0, dwBytes - dwRead);
    // Answered last, so the buffer is filled up whether the read succeeded or not.
    return Answer(hr, pdwErrorCode);
}

// Reports how much came, so unlike ReadScan it does not zero the rest of the buffer: only the
// first *pdwBytesRead bytes are data. The count is set to 0 before the buffer is checked, so an
// early refusal also reports none.
STDMETHODIMP CEsclScanner::ReadScanEx(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead,
                                      DWORD* pdwErrorCode)
{
    if (pdwBytesRead == nullptr) return Answer(E_POINTER, pdwErrorCode);
    *pdwBytesRead = 0;
    if (pbyBuffer == nullptr && dwBytes != 0) return Answer(E_POINTER, pdwErrorCode);
    return Answer(WithSession(this, hSession, [&](CEsclSession& s) { return s.Read(pbyBuffer, dwBytes, pdwBytesRead); }),
                  pdwErrorCode);
}
