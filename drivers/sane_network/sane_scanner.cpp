#include "drivers/sane_network/sane_scanner.h"

#include "base/module.h"
#include "base/srw_lock.h"
#include "base/status.h"
#include "drivers/sane_network/kvsane.h"
#include "drivers/sane_network/sane_session.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

HRESULT Answer(HRESULT hr, DWORD* pdwErrorCode) noexcept
{
    if (pdwErrorCode) *pdwErrorCode = FAILED(hr) ? static_cast<DWORD>(hr) : 0;
    return hr;
}

// Handles start at a recognisable value, so that another driver's handle or
// a stale number is not taken for one of ours by chance.
constexpr DWORD kFirstSession = 0x53414E01;

/// \brief Every open session of the process.  A session belongs to the
/// driver object that opened it; the table's lock is held only to find or
/// change entries, each session's own lock across its network calls, so a
/// slow daemon holds up only the callers of that session.
class CSessionTable {
public:
    struct ENTRY {
        DWORD hSession;
        const void* pOwner;
        SRWLOCK lock = SRWLOCK_INIT;
        std::unique_ptr<CSaneSession> session;
    };

    static CSessionTable& Instance() noexcept
    {
        static CSessionTable table;
        return table;
    }

    HRESULT Add(const void* pOwner, std::unique_ptr<CSaneSession> session, DWORD* phSession) noexcept
    {
        try {
            auto entry = std::make_shared<ENTRY>();
            entry->pOwner = pOwner;
            entry->session = std::move(session);
            {
                CSrwExclusive hold(m_lock);
                entry->hSession = m_hNext++;
                if (m_hNext == 0) m_hNext = kFirstSession;
                m_entries.push_back(entry);
            }
            *phSession = entry->hSession;
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    /// Takes the session out of the table and closes it, ending a read in
    /// progress on another thread first.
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
        Close(*entry);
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
        for (auto& entry : gone) Close(*entry);
    }

    template <class F>
    HRESULT With(const void* pOwner, DWORD hSession, F&& fn) noexcept
    {
        const std::shared_ptr<ENTRY> entry = Find(pOwner, hSession);
        if (!entry) return E_HANDLE;
        CSrwExclusive hold(entry->lock);
        return GuardBoundary([&] { return fn(*entry->session); });
    }

    /// Stops the session's scan: a read in progress on another thread,
    /// which holds the session, is ended first.
    HRESULT Stop(const void* pOwner, DWORD hSession) noexcept
    {
        const std::shared_ptr<ENTRY> entry = Find(pOwner, hSession);
        if (!entry) return E_HANDLE;
        entry->session->Interrupt();
        CSrwExclusive hold(entry->lock);
        return entry->session->Stop();
    }

private:
    std::shared_ptr<ENTRY> Find(const void* pOwner, DWORD hSession) noexcept
    {
        CSrwShared hold(m_lock);
        for (const auto& e : m_entries)
            if (e->hSession == hSession && e->pOwner == pOwner) return e;
        return nullptr;
    }

    static void Close(ENTRY& entry) noexcept
    {
        entry.session->Interrupt();
        CSrwExclusive hold(entry.lock);
        entry.session->Close();
    }

    CSessionTable() noexcept = default;
    SRWLOCK m_lock = SRWLOCK_INIT;
    DWORD m_hNext = kFirstSession;
    std::vector<std::shared_ptr<ENTRY>> m_entries;
};

CSessionTable& Sessions() noexcept { return CSessionTable::Instance(); }

}  // namespace

HRESULT CSaneScanner::Create(const std::string& model, REFIID riid, void** ppv) noexcept
{
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    *ppv = nullptr;
    CSaneScanner* p = nullptr;
    try {
        p = new CSaneScanner(model.substr(0, 15));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    p->AddRef();
    const HRESULT hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
}

// Every live object holds the module.
CSaneScanner::CSaneScanner(const std::string& model) : m_model(model) { Module().Lock(); }

CSaneScanner::~CSaneScanner()
{
    // A client that lets go without closing its sessions must not leave a
    // connection open or a device locked.
    Sessions().RemoveAll(this);
    Module().Unlock();
}

STDMETHODIMP CSaneScanner::QueryInterface(REFIID riid, void** ppv)
{
    KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IScanner) return E_NOINTERFACE;
    *ppv = static_cast<IScanner*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CSaneScanner::AddRef() { return static_cast<ULONG>(::InterlockedIncrement(&m_dwRef)); }

STDMETHODIMP_(ULONG) CSaneScanner::Release()
{
    const LONG l = ::InterlockedDecrement(&m_dwRef);
    if (l == 0) {
        m_dwRef = -(LONG_MAX / 2);
        delete this;
    }
    return static_cast<ULONG>(l);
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
    return Answer(Sessions().Stop(this, hSession), pdwErrorCode);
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
