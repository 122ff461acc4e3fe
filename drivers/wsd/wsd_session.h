#pragma once
// One session of the driver: the IScanner operations mapped onto WS-Scan
// (kvwsd.h says what each means).

#include "drivers/wsd/kvwsd.h"
#include "protocols/escl/page_decoder.h"
#include "protocols/wsd/scan_service.h"
#include "kvdevmgr.h"
#include <kvdevmgr/driverkit/scanner_driver.h>

#include <kvscanopt.h>

#include <string>
#include <vector>

/// \brief One scanner's configuration, its scan job and the page fetched
/// last: the session the driver kit's CScannerDriver runs.  Not
/// thread-safe: the kit serialises its calls.
class CWsdSession {
public:
    /// Handles start at a recognisable value, so that another driver's handle
    /// or a stale number is not taken for one of ours by chance.
    static constexpr DWORD kFirstHandle = 0x57534401;
    /// The source named in the error info of a failure Explain describes.
    static constexpr LPCWSTR kSourceName = L"kvwsd";

    /// model: the model number the driver object was created with (may be empty).
    explicit CWsdSession(const std::string& model);
    ~CWsdSession();
    CWsdSession(const CWsdSession&) = delete;
    CWsdSession& operator=(const CWsdSession&) = delete;

    // Close cancels a job; Apply takes the record's fields that changed;
    // Page is the page of the session's settings, once started the page the
    // device sent, as its image is.
    KV_SESSION_METHODS;
    /// The device's lock name: its device name.
    const std::string& LockName() const noexcept { return m_lockName; }
    /// A device's SOAP fault named (its subcode and reason), for a client
    /// to show; every other status stands on its own (empty).
    std::wstring Explain(HRESULT hr) const;

    // The device options (wsd_session_options.cpp; kvwsd.h lists them).
    enum OPTION_KIND : DWORD;
    KV_SESSION_OPTION_METHODS;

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

    std::vector<OPTION_KIND> m_options;  // the session's options by index
    CHOICE m_choice;
    bool m_bParameters = false;  // a record has been taken
    wsd::SCAN_TICKET m_ticket;
    escl::PAGE_LAYOUT m_layout;
    escl::PAGE_LAYOUT m_pageLayout;  // of the page being read: the image's own size

    wsd::SCAN_JOB m_job;
    bool m_bJob = false;          // a job is open on the device (a CancelJob is owed)
    DWORD m_cJobPages = 0;        // pages the job has given
    std::vector<BYTE> m_page;     // the page being read
    size_t m_cbRead = 0;
    bool m_bScanning = false;
};
