#pragma once
// One session of the driver: the IScanner operations mapped onto WS-Scan
// (kvwsd.h says what each means).

#include "drivers/wsd/kvwsd.h"
#include "protocols/escl/page_decoder.h"
#include "protocols/wsd/scan_service.h"
#include <kvdevmgr/driverkit/device_lock.h>
#include "kvdevmgr.h"

#include <kvscanopt.h>

#include <string>
#include <vector>

/// \brief One scanner's configuration, its lock, its scan job and the page
/// fetched last.  Not thread-safe: the session table serialises its calls.
class CWsdSession {
public:
    /// model: the model number the driver object was created with (may be empty).
    explicit CWsdSession(std::string model);
    ~CWsdSession();
    CWsdSession(const CWsdSession&) = delete;
    CWsdSession& operator=(const CWsdSession&) = delete;

    HRESULT Open(LPCWSTR pszDevName) noexcept;
    /// Cancels a job, gives back the lock.
    void Close() noexcept;
    HRESULT Lock(DWORD dwTimeoutMs) noexcept { return m_lock.Acquire(m_lockName, dwTimeoutMs); }
    HRESULT Unlock() noexcept { return m_lock.Release(); }
    bool IsLocked() const noexcept { return m_lock.IsHeld(); }

    HRESULT Capabilities(SCANNER_CAPABILITIES* pCaps) noexcept;
    /// Takes what changed in the record since the last one (the first whole),
    /// and answers the page of the session's settings.
    HRESULT Apply(const SCANNER_PARAMETERS& params, BUFFER_INFO* pBuffer) noexcept;
    HRESULT Start() noexcept;
    /// Up to cb bytes of the page: S_OK with *pcbGot > 0, S_FALSE at its end.
    HRESULT Read(BYTE* pb, DWORD cb, DWORD* pcbGot) noexcept;
    HRESULT Stop() noexcept;
    void Reset() noexcept;

    // The device options (wsd_session_options.cpp; kvwsd.h lists them).
    enum OPTION_KIND : DWORD;
    DWORD OptionCount() const noexcept { return static_cast<DWORD>(m_options.size()); }
    HRESULT Describe(DWORD dwOption, KVOPT_DESCRIPTOR* pDescriptor) const noexcept;
    HRESULT Texts(DWORD dwOption, LPCWSTR* ppszName, LPCWSTR* ppszTitle, LPCWSTR* ppszDescription) const noexcept;
    HRESULT Find(LPCWSTR pszName, DWORD* pdwOption) const noexcept;
    HRESULT WordList(DWORD dwOption, std::vector<LONG>* pWords) const;
    HRESULT ListString(DWORD dwOption, DWORD dwEntry, std::wstring* pEntry) const;
    HRESULT GetWords(DWORD dwOption, DWORD cMaxValues, LONG* plValues, DWORD* pcValues) const noexcept;
    HRESULT GetString(DWORD dwOption, std::wstring* pValue) const;
    HRESULT SetWords(DWORD dwOption, DWORD cValues, LONG* plValues, DWORD* pdwInfo) noexcept;
    HRESULT SetString(DWORD dwOption, LPCWSTR pszValue, DWORD* pdwInfo) noexcept;
    HRESULT Press(DWORD dwOption, DWORD* pdwInfo) const noexcept;
    HRESULT SetAutomatic(DWORD dwOption, DWORD* pdwInfo) const noexcept;

    /// The device's fault of the last call that failed with one.
    const wsd::SOAP_FAULT& LastFault() const noexcept { return m_client.LastFault(); }

private:
    /// \brief What the next scan is to be: the record's fields and the
    /// options together; sizes in thousandths of an inch.
    struct CHOICE {
        WORD wSource = KVWSD_SOURCE_PLATEN;
        DWORD dwMode = KVWSD_MODE_COLOR;
        WORD wXResolution = 300, wYResolution = 300;
        DWORD dwX0 = 0, dwY0 = 0, dwX1 = 0, dwY1 = 0;  // the area's corners

        bool operator==(const CHOICE& o) const noexcept
        {
            return wSource == o.wSource && dwMode == o.dwMode && wXResolution == o.wXResolution &&
                   wYResolution == o.wYResolution && dwX0 == o.dwX0 && dwY0 == o.dwY0 && dwX1 == o.dwX1 &&
                   dwY1 == o.dwY1;
        }
    };

    const wsd::SOURCE_CAPS& SourceCaps(WORD wSource) const noexcept;
    /// The ticket and page of a choice; KVWSD_E_NOT_OFFERED or E_INVALIDARG
    /// for one the device cannot scan.
    HRESULT Compose(const CHOICE& choice, wsd::SCAN_TICKET* pTicket, escl::PAGE_LAYOUT* pLayout) const;
    /// The choice made to fit its source: mode, resolution and area.
    void Fit(CHOICE* pChoice) const;
    void BuildOptions();
    bool Busy() const noexcept { return m_bScanning || m_bJob; }
    HRESULT CheckSet(DWORD dwOption, DWORD dwType) const noexcept;
    HRESULT CheckRead(DWORD dwOption, bool bString) const noexcept;
    bool IsActive(DWORD dwOption) const noexcept;
    std::vector<std::string> Strings(DWORD dwOption) const;
    HRESULT CreateJob() noexcept;
    HRESULT FetchPage() noexcept;
    void CancelJob() noexcept;

    std::string m_model;
    wsd::ENDPOINT m_endpoint;
    std::string m_lockName;
    wsd::CScanClient m_client;
    wsd::SCANNER_CAPS m_caps;
    wsd::DEVICE_METADATA m_metadata;
    std::string m_format;  // the image format asked for
    kvdriver::CDeviceLock m_lock;

    std::vector<OPTION_KIND> m_options;  // the session's options by index
    CHOICE m_choice;
    bool m_bParameters = false;     // a record has been taken
    SCANNER_PARAMETERS m_record{};  // the last record taken
    wsd::SCAN_TICKET m_ticket;
    escl::PAGE_LAYOUT m_layout;

    wsd::SCAN_JOB m_job;
    bool m_bJob = false;          // a job is open on the device (a CancelJob is owed)
    DWORD m_cJobPages = 0;        // pages the job has given
    std::vector<BYTE> m_page;     // the page being read
    size_t m_cbRead = 0;
    bool m_bScanning = false;
};
