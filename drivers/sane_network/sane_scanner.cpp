#include "drivers/sane_network/sane_scanner.h"

#include <kvdevmgr/status.h>
#include "drivers/sane_network/kvsane.h"
#include "drivers/sane_network/sane_session.h"

#include <kvdevmgr/driverkit/session_table.h>

#include <cstring>
#include <memory>

using kvdriver::Answer;

namespace {

// Handles start at a recognisable value, so that another driver's handle or
// a stale number is not taken for one of ours by chance.
constexpr DWORD kFirstSession = 0x53414E01;

/// Every open session of the process, each one connection to a daemon: the
/// table's lock is held only to find or change entries, each session's own
/// lock across its network calls, so a slow daemon holds up only the callers
/// of that session.
kvdriver::CSessionTable<CSaneSession>& Sessions() noexcept
{
    static kvdriver::CSessionTable<CSaneSession> table(kFirstSession);
    return table;
}

}  // namespace

HRESULT CSaneScanner::Create(const char* pszModel, REFIID riid, void** ppv) noexcept
{
    return kvdriver::CScannerObject<CSaneScanner>::Create(riid, ppv, pszModel);
}

CSaneScanner::CSaneScanner(const char* pszModel) : m_model(std::string(pszModel).substr(0, 15)) {}

CSaneScanner::~CSaneScanner()
{
    // A client that lets go without closing its sessions must not leave a
    // connection open or a device locked.
    Sessions().RemoveAll(this);
}

HRESULT CSaneScanner::WithSession(DWORD hSession, const std::function<HRESULT(CSaneSession&)>& fn) noexcept
{
    return Sessions().With(this, hSession, fn);
}

STDMETHODIMP CSaneScanner::OpenScannerSession(LPWSTR pszDevName, DWORD, DWORD* phSession, DWORD* pdwErrorCode)
{
    if (phSession == nullptr) return Answer(E_POINTER, pdwErrorCode);
    *phSession = 0;
    return Answer(GuardBoundary([&]() -> HRESULT {
                      auto session = std::make_unique<CSaneSession>(m_model);
                      KV_RETURN_IF_FAILED(session->Open(pszDevName));
                      return Sessions().Add(this, std::move(session), phSession);
                  }),
                  pdwErrorCode);
}

STDMETHODIMP CSaneScanner::CloseScannerSession(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().Remove(this, hSession), pdwErrorCode);
}

STDMETHODIMP CSaneScanner::LockScanner(DWORD hSession, WORD, DWORD dwTimeout, DWORD* pdwErrorCode)
{
    // One kind of lock only: wLockType is accepted whatever its value.
    return Answer(Sessions().With(this, hSession, [&](CSaneSession& s) { return s.Lock(dwTimeout); }), pdwErrorCode);
}

STDMETHODIMP CSaneScanner::UnlockScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().With(this, hSession, [](CSaneSession& s) { return s.Unlock(); }), pdwErrorCode);
}

STDMETHODIMP CSaneScanner::GetLampStatus(DWORD hSession, BYTE* pbLampOn, DWORD* pdwErrorCode)
{
    if (pbLampOn == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(Sessions().With(this, hSession,
                                  [&](CSaneSession&) {
                                      *pbLampOn = 1;
                                      return S_OK;
                                  }),
                  pdwErrorCode);
}

STDMETHODIMP CSaneScanner::LampOn(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().With(this, hSession, [](CSaneSession&) { return S_OK; }), pdwErrorCode);
}

STDMETHODIMP CSaneScanner::LampOff(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().With(this, hSession, [](CSaneSession&) { return S_OK; }), pdwErrorCode);
}

STDMETHODIMP CSaneScanner::GetScannerCapabilities(DWORD hSession, SCANNER_CAPABILITIES* pCapabilities,
                                                  DWORD* pdwErrorCode)
{
    if (pCapabilities == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(Sessions().With(this, hSession, [&](CSaneSession& s) { return s.Capabilities(pCapabilities); }),
                  pdwErrorCode);
}

STDMETHODIMP CSaneScanner::GetBufferInfo(DWORD hSession, SCANNER_PARAMETERS* pScanParam, BUFFER_INFO* pBufferInfo,
                                         DWORD* pdwErrorCode)
{
    if (pScanParam == nullptr || pBufferInfo == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(Sessions().With(this, hSession, [&](CSaneSession& s) { return s.Apply(*pScanParam, pBufferInfo); }),
                  pdwErrorCode);
}

STDMETHODIMP CSaneScanner::InitializeScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().With(this, hSession, [](CSaneSession&) { return S_OK; }), pdwErrorCode);
}

STDMETHODIMP CSaneScanner::ResetScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().With(this, hSession,
                                  [](CSaneSession& s) {
                                      s.Reset();
                                      return S_OK;
                                  }),
                  pdwErrorCode);
}

STDMETHODIMP CSaneScanner::SetScannerParameters(DWORD hSession, SCANNER_PARAMETERS* pScanParam, DWORD* pdwErrorCode)
{
    if (pScanParam == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(Sessions().With(this, hSession, [&](CSaneSession& s) { return s.Apply(*pScanParam, nullptr); }),
                  pdwErrorCode);
}

STDMETHODIMP CSaneScanner::SetGammaTable(DWORD hSession, DWORD, BYTE*, BYTE*, BYTE*, DWORD* pdwErrorCode)
{
    return Answer(Sessions().With(this, hSession, [](CSaneSession&) { return E_NOTIMPL; }), pdwErrorCode);
}

STDMETHODIMP CSaneScanner::StartScan(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().With(this, hSession,
                                  [](CSaneSession& s) {
                                      // Scanning moves the device: only the lock holder may.
                                      if (!s.IsLocked()) return HRESULT_FROM_WIN32(ERROR_NOT_LOCKED);
                                      return s.Start();
                                  }),
                  pdwErrorCode);
}

STDMETHODIMP CSaneScanner::StopScan(DWORD hSession, DWORD* pdwErrorCode)
{
    // A read in progress on another thread holds the session: it is ended first.
    return Answer(Sessions().Interrupting(this, hSession, [](CSaneSession& s) { return s.Stop(); }), pdwErrorCode);
}

STDMETHODIMP CSaneScanner::ReadScan(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwErrorCode)
{
    if (pbyBuffer == nullptr && dwBytes != 0) return Answer(E_POINTER, pdwErrorCode);
    DWORD dwRead = 0;
    // Without a count to answer, the call waits for a full buffer or the end.
    const HRESULT hr = Sessions().With(this, hSession, [&](CSaneSession& s) {
        HRESULT hrRead = S_OK;
        while (hrRead == S_OK && dwRead < dwBytes) {
            DWORD cbGot = 0;
            hrRead = s.Read(pbyBuffer + dwRead, dwBytes - dwRead, &cbGot);
            dwRead += cbGot;
        }
        return dwRead > 0 && hrRead == S_FALSE ? S_OK : hrRead;
    });
    // The caller cannot learn how much came: the rest of its buffer is zeroed.
    if (pbyBuffer && dwRead < dwBytes) memset(pbyBuffer + dwRead, 0, dwBytes - dwRead);
    return Answer(hr, pdwErrorCode);
}

STDMETHODIMP CSaneScanner::ReadScanEx(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead,
                                      DWORD* pdwErrorCode)
{
    if (pdwBytesRead == nullptr) return Answer(E_POINTER, pdwErrorCode);
    *pdwBytesRead = 0;
    if (pbyBuffer == nullptr && dwBytes != 0) return Answer(E_POINTER, pdwErrorCode);
    return Answer(Sessions().With(this, hSession, [&](CSaneSession& s) { return s.Read(pbyBuffer, dwBytes, pdwBytesRead); }),
                  pdwErrorCode);
}
