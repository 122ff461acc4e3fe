#pragma once
// One session of the driver: the IScanner operations mapped onto eSCL
// (kvescl.h says what each means).

#include "drivers/escl/protocol/device_url.h"
#include "drivers/escl/protocol/escl_xml.h"
#include "drivers/escl/protocol/http_client.h"
#include "drivers/escl/protocol/page_decoder.h"
#include "drivers/sane_network/device_lock.h"
#include "kvdevmgr.h"

#include <string>
#include <vector>

/// \brief One scanner's capabilities, its lock, its scan job and the page
/// fetched last.  Not thread-safe: the session table serialises its calls.
class CEsclSession {
public:
    /// model: the model number the driver object was created with (may be empty).
    explicit CEsclSession(std::string model);
    ~CEsclSession();
    CEsclSession(const CEsclSession&) = delete;
    CEsclSession& operator=(const CEsclSession&) = delete;

    HRESULT Open(LPCWSTR pszDevName) noexcept;
    /// Cancels a job, gives back the lock.
    void Close() noexcept;
    HRESULT Lock(DWORD dwTimeoutMs) noexcept { return m_lock.Acquire(m_lockName, dwTimeoutMs); }
    HRESULT Unlock() noexcept { return m_lock.Release(); }
    bool IsLocked() const noexcept { return m_lock.IsHeld(); }

    HRESULT Capabilities(SCANNER_CAPABILITIES* pCaps) noexcept;
    HRESULT Apply(const SCANNER_PARAMETERS& params, BUFFER_INFO* pBuffer) noexcept;
    HRESULT Start() noexcept;
    /// Up to cb bytes of the page: S_OK with *pcbGot > 0, S_FALSE at its end.
    HRESULT Read(BYTE* pb, DWORD cb, DWORD* pcbGot) noexcept;
    HRESULT Stop() noexcept;
    void Reset() noexcept;

    /// The fingerprints of the last certificate refusal (kept, offered).
    const std::wstring& PinnedSha256() const noexcept { return m_http.PinnedSha256(); }
    const std::wstring& OfferedSha256() const noexcept { return m_http.OfferedSha256(); }

private:
    const escl::INPUT_CAPS& SourceCaps(WORD wSource) const noexcept;
    HRESULT CreateJob() noexcept;
    HRESULT FetchPage() noexcept;
    void CancelJob() noexcept;
    HRESULT FeederLoaded() noexcept;

    std::string m_model;
    escl::DEVICE_URL m_url;
    std::string m_lockName;
    escl::CHttpClient m_http;
    escl::CAPABILITIES m_caps;
    CDeviceLock m_lock;

    bool m_bParameters = false;
    SCANNER_PARAMETERS m_params{};
    escl::SCAN_SETTINGS m_settings;
    escl::PAGE_LAYOUT m_layout;

    std::wstring m_jobPath;      // the job's path on the scanner; empty: none
    bool m_bJobHasPages = false; // the job may have pages left (a DELETE is owed)
    std::vector<BYTE> m_page;    // the page being read
    size_t m_cbRead = 0;
    bool m_bScanning = false;
};
