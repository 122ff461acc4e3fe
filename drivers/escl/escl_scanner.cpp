#include "drivers/escl/escl_scanner.h"

#include "base/com_ptr.h"
#include "base/module.h"
#include "base/srw_lock.h"
#include "base/status.h"
#include "drivers/escl/escl_session.h"
#include "drivers/escl/kvescl.h"

#include <oleauto.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// The certificate refusal names both fingerprints in the thread's error
// info, for a client to show; every other status stands on its own.
void DescribeFailure(HRESULT hr, const CEsclSession& session) noexcept
{
    if (hr != KVESCL_E_CERTIFICATE_CHANGED && hr != KVESCL_E_CERTIFICATE_UNKNOWN) return;
    try {
        const std::wstring text =
            hr == KVESCL_E_CERTIFICATE_CHANGED
                ? L"the scanner's certificate has changed: kept SHA-256 " + session.PinnedSha256() + L", offered " +
                      session.OfferedSha256()
                : L"no certificate is kept for the scanner; it offered SHA-256 " + session.OfferedSha256();
        CComPtr<ICreateErrorInfo> pCreate;
        if (FAILED(::CreateErrorInfo(pCreate.put()))) return;
        pCreate->SetGUID(IID_IScanner);
        pCreate->SetSource(const_cast<LPOLESTR>(L"kvescl"));
        pCreate->SetDescription(const_cast<LPOLESTR>(text.c_str()));
        CComPtr<IErrorInfo> pInfo;
        if (SUCCEEDED(pCreate->QueryInterface(IID_IErrorInfo, pInfo.put_void()))) ::SetErrorInfo(0, pInfo.get());
    } catch (...) {
    }
}

HRESULT Answer(HRESULT hr, DWORD* pdwErrorCode) noexcept
{
    if (pdwErrorCode) *pdwErrorCode = FAILED(hr) ? static_cast<DWORD>(hr) : 0;
    return hr;
}

// Handles start at a recognisable value, so that another driver's handle or
// a stale number is not taken for one of ours by chance.
constexpr DWORD kFirstSession = 0x4553C101;

/// \brief Every open session of the process.  A session belongs to the
/// driver object that opened it; the table's lock is held only to find or
/// change entries, each session's own lock across its requests, so a slow
/// scanner holds up only the callers of that session.
class CSessionTable {
public:
    struct ENTRY {
        DWORD hSession = 0;
        const void* pOwner = nullptr;
        SRWLOCK lock = SRWLOCK_INIT;
        std::unique_ptr<CEsclSession> session;
    };

    static CSessionTable& Instance() noexcept
    {
        static CSessionTable table;
        return table;
    }

    HRESULT Add(const void* pOwner, std::unique_ptr<CEsclSession> session, DWORD* phSession) noexcept
    {
        return GuardBoundary([&]() -> HRESULT {
            auto entry = std::make_shared<ENTRY>();
            entry->pOwner = pOwner;
            entry->session = std::move(session);
            CSrwExclusive hold(m_lock);
            entry->hSession = m_hNext++;
            if (m_hNext == 0) m_hNext = kFirstSession;
            m_entries.push_back(entry);
            *phSession = entry->hSession;
            return S_OK;
        });
    }

    /// Takes the session out of the table and closes it.
    HRESULT Remove(const void* pOwner, DWORD hSession) noexcept
    {
        std::shared_ptr<ENTRY> entry;
        {
            CSrwExclusive hold(m_lock);
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                if ((*it)->hSession == hSession && (*it)->pOwner == pOwner) {
                    entry = *it;
                    m_entries.erase(it);
                    break;
                }
            }
        }
        if (!entry) return E_HANDLE;
        CSrwExclusive hold(entry->lock);
        entry->session->Close();
        return S_OK;
    }

    void RemoveAll(const void* pOwner) noexcept
    {
        std::vector<std::shared_ptr<ENTRY>> gone;
        {
            CSrwExclusive hold(m_lock);
            for (auto it = m_entries.begin(); it != m_entries.end();) {
                if ((*it)->pOwner == pOwner) {
                    try {
                        gone.push_back(*it);
                    } catch (...) {
                    }
                    it = m_entries.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& entry : gone) {
            CSrwExclusive hold(entry->lock);
            entry->session->Close();
        }
    }

    template <class F>
    HRESULT With(const void* pOwner, DWORD hSession, F&& fn) noexcept
    {
        std::shared_ptr<ENTRY> entry;
        {
            CSrwShared hold(m_lock);
            for (const auto& e : m_entries)
                if (e->hSession == hSession && e->pOwner == pOwner) entry = e;
        }
        if (!entry) return E_HANDLE;
        CSrwExclusive hold(entry->lock);
        const HRESULT hr = GuardBoundary([&] { return fn(*entry->session); });
        DescribeFailure(hr, *entry->session);
        return hr;
    }

private:
    CSessionTable() noexcept = default;
    SRWLOCK m_lock = SRWLOCK_INIT;
    DWORD m_hNext = kFirstSession;
    std::vector<std::shared_ptr<ENTRY>> m_entries;
};

CSessionTable& Sessions() noexcept { return CSessionTable::Instance(); }

}  // namespace

HRESULT CEsclScanner::Create(const std::string& model, REFIID riid, void** ppv) noexcept
{
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    *ppv = nullptr;
    CEsclScanner* p = nullptr;
    try {
        p = new CEsclScanner(model.substr(0, 15));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    p->AddRef();
    const HRESULT hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
}

// Every live object holds the module.
CEsclScanner::CEsclScanner(const std::string& model) : m_model(model) { Module().Lock(); }

CEsclScanner::~CEsclScanner()
{
    // A client that lets go without closing its sessions must not leave a
    // job on the device or the device locked.
    Sessions().RemoveAll(this);
    Module().Unlock();
}

STDMETHODIMP CEsclScanner::QueryInterface(REFIID riid, void** ppv)
{
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IScanner) return E_NOINTERFACE;
    *ppv = static_cast<IScanner*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CEsclScanner::AddRef() { return static_cast<ULONG>(::InterlockedIncrement(&m_dwRef)); }

STDMETHODIMP_(ULONG) CEsclScanner::Release()
{
    const LONG l = ::InterlockedDecrement(&m_dwRef);
    if (l == 0) {
        m_dwRef = -(LONG_MAX / 2);
        delete this;
    }
    return static_cast<ULONG>(l);
}

STDMETHODIMP CEsclScanner::OpenScannerSession(LPWSTR pszDevName, DWORD, DWORD* phSession, DWORD* pdwErrorCode)
{
    if (phSession == nullptr) return Answer(E_POINTER, pdwErrorCode);
    *phSession = 0;
    return Answer(GuardBoundary([&]() -> HRESULT {
                      auto session = std::make_unique<CEsclSession>(m_model);
                      const HRESULT hrOpen = session->Open(pszDevName);
                      DescribeFailure(hrOpen, *session);
                      KV_RETURN_IF_FAILED(hrOpen);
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
    return Answer(Sessions().With(this, hSession, [&](CEsclSession& s) { return s.Lock(dwTimeout); }), pdwErrorCode);
}

STDMETHODIMP CEsclScanner::UnlockScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().With(this, hSession, [](CEsclSession& s) { return s.Unlock(); }), pdwErrorCode);
}

STDMETHODIMP CEsclScanner::GetLampStatus(DWORD hSession, BYTE* pbLampOn, DWORD* pdwErrorCode)
{
    if (pbLampOn == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(Sessions().With(this, hSession,
                                  [&](CEsclSession&) {
                                      *pbLampOn = 1;
                                      return S_OK;
                                  }),
                  pdwErrorCode);
}

STDMETHODIMP CEsclScanner::LampOn(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().With(this, hSession, [](CEsclSession&) { return S_OK; }), pdwErrorCode);
}

STDMETHODIMP CEsclScanner::LampOff(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().With(this, hSession, [](CEsclSession&) { return S_OK; }), pdwErrorCode);
}

STDMETHODIMP CEsclScanner::GetScannerCapabilities(DWORD hSession, SCANNER_CAPABILITIES* pCapabilities,
                                                  DWORD* pdwErrorCode)
{
    if (pCapabilities == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(Sessions().With(this, hSession, [&](CEsclSession& s) { return s.Capabilities(pCapabilities); }),
                  pdwErrorCode);
}

STDMETHODIMP CEsclScanner::GetBufferInfo(DWORD hSession, SCANNER_PARAMETERS* pScanParam, BUFFER_INFO* pBufferInfo,
                                         DWORD* pdwErrorCode)
{
    if (pScanParam == nullptr || pBufferInfo == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(Sessions().With(this, hSession, [&](CEsclSession& s) { return s.Apply(*pScanParam, pBufferInfo); }),
                  pdwErrorCode);
}

STDMETHODIMP CEsclScanner::InitializeScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().With(this, hSession, [](CEsclSession&) { return S_OK; }), pdwErrorCode);
}

STDMETHODIMP CEsclScanner::ResetScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().With(this, hSession,
                                  [](CEsclSession& s) {
                                      s.Reset();
                                      return S_OK;
                                  }),
                  pdwErrorCode);
}

STDMETHODIMP CEsclScanner::SetScannerParameters(DWORD hSession, SCANNER_PARAMETERS* pScanParam, DWORD* pdwErrorCode)
{
    if (pScanParam == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(Sessions().With(this, hSession, [&](CEsclSession& s) { return s.Apply(*pScanParam, nullptr); }),
                  pdwErrorCode);
}

STDMETHODIMP CEsclScanner::SetGammaTable(DWORD hSession, DWORD, BYTE*, BYTE*, BYTE*, DWORD* pdwErrorCode)
{
    return Answer(Sessions().With(this, hSession, [](CEsclSession&) { return E_NOTIMPL; }), pdwErrorCode);
}

STDMETHODIMP CEsclScanner::StartScan(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().With(this, hSession,
                                  [](CEsclSession& s) {
                                      // Scanning moves the device: only the lock holder may.
                                      if (!s.IsLocked()) return HRESULT_FROM_WIN32(ERROR_NOT_LOCKED);
                                      return s.Start();
                                  }),
                  pdwErrorCode);
}

STDMETHODIMP CEsclScanner::StopScan(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().With(this, hSession, [](CEsclSession& s) { return s.Stop(); }), pdwErrorCode);
}

STDMETHODIMP CEsclScanner::ReadScan(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwErrorCode)
{
    if (pbyBuffer == nullptr && dwBytes != 0) return Answer(E_POINTER, pdwErrorCode);
    DWORD dwRead = 0;
    const HRESULT hr =
        Sessions().With(this, hSession, [&](CEsclSession& s) { return s.Read(pbyBuffer, dwBytes, &dwRead); });
    // The caller cannot learn how much came: the rest of its buffer is zeroed.
    if (pbyBuffer && dwRead < dwBytes) memset(pbyBuffer + dwRead, 0, dwBytes - dwRead);
    return Answer(hr, pdwErrorCode);
}

STDMETHODIMP CEsclScanner::ReadScanEx(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead,
                                      DWORD* pdwErrorCode)
{
    if (pdwBytesRead == nullptr) return Answer(E_POINTER, pdwErrorCode);
    *pdwBytesRead = 0;
    if (pbyBuffer == nullptr && dwBytes != 0) return Answer(E_POINTER, pdwErrorCode);
    return Answer(Sessions().With(this, hSession, [&](CEsclSession& s) { return s.Read(pbyBuffer, dwBytes, pdwBytesRead); }),
                  pdwErrorCode);
}
