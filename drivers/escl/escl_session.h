#pragma once
// One session of the driver: the IScanner operations mapped onto eSCL
// (kvescl.h says what each means).

#include "drivers/escl/kvescl.h"
#include "protocols/escl/device_url.h"
#include "protocols/escl/escl_xml.h"
#include "protocols/escl/http_client.h"
#include "protocols/escl/page_decoder.h"
#include "kvdevmgr.h"
#include <kvdevmgr/driverkit/scanner_driver.h>

#include <kvscanopt.h>

#include <atomic>
#include <string>
#include <vector>

/// \brief One scanner's capabilities, its scan job and the page fetched
/// last: the session the driver kit's CScannerDriver runs.  Not
/// thread-safe: the kit serialises its calls.
class CEsclSession {
public:
    /// Handles start at a recognisable value, so that another driver's handle
    /// or a stale number is not taken for one of ours by chance.
    static constexpr DWORD kFirstHandle = 0x4553C101;
    /// The source named in the error info of a failure Explain describes.
    static constexpr LPCWSTR kSourceName = L"kvescl";

    /// model: the model number the driver object was created with (may be empty).
    explicit CEsclSession(const std::string& model);
    ~CEsclSession();
    CEsclSession(const CEsclSession&) = delete;
    CEsclSession& operator=(const CEsclSession&) = delete;

    // Close cancels a job; Apply takes the record's fields that changed;
    // Page is the page of the session's settings, once started the page the
    // device sent, as its image is.
    KV_SESSION_METHODS;
    /// The device's lock name: its URL.
    const std::string& LockName() const noexcept { return m_lockName; }
    /// The certificate refusals name both fingerprints, for a client to
    /// show; every other status stands on its own (empty).
    std::wstring Explain(HRESULT hr) const;
    /// Ends a page being fetched on another thread at its next bytes (it
    /// answers KVESCL_E_CANCELLED); any thread may call it at any time, and
    /// the next Stop or Start clears it.
    void Interrupt() noexcept { m_bCancel = true; }

    // The device options (escl_session_options.cpp; kvescl.h lists them).
    enum OPTION_KIND : DWORD;
    KV_SESSION_OPTION_METHODS;

private:
    /// \brief What the next scan is to be: the record's fields and the
    /// options together.
    struct CHOICE {
        WORD wSource = KVESCL_SOURCE_PLATEN;
        DWORD dwMode = KVESCL_MODE_COLOR;
        BYTE byBits = 8;                               // per sample: 1 (black and white), 8 or 16
        WORD wXResolution = 300, wYResolution = 300;
        DWORD dwX0 = 0, dwY0 = 0, dwX1 = 0, dwY1 = 0;  // the area's corners, 300ths of an inch
        std::string format;                            // the MIME type asked for (Fit: one the source offers)
        std::string intent;                            // empty: none sent
        LONG alAdjust[escl::ADJUST_COUNT] = {};
    };

    const escl::INPUT_CAPS& SourceCaps(WORD wSource) const noexcept;
    /// The scan settings and page of a choice; KVESCL_E_NOT_OFFERED or
    /// E_INVALIDARG for one the device cannot scan.
    HRESULT Compose(const CHOICE& choice, escl::SCAN_SETTINGS* pSettings, escl::PAGE_LAYOUT* pLayout) const;
    /// The choice made to fit its source: a format or intent the source lacks
    /// becomes its first; with bAll the mode, resolution and area too.
    void Fit(CHOICE* pChoice, bool bAll) const;
    void BuildOptions();
    /// The ColorMode bit (escl::COLOR_MODE_*) of a mode at a depth.
    static DWORD ColorModeOf(DWORD dwMode, BYTE byBits) noexcept;
    /// The depths a source offers for a mode, 8 before 16 (black and white: 1).
    static std::vector<BYTE> Depths(const escl::INPUT_CAPS& caps, DWORD dwMode);
    /// The choice's mode and depth made ones its source offers: the same
    /// mode at another depth, else colour, grey, black and white.
    void FitMode(CHOICE* pChoice) const;
    bool Busy() const noexcept { return m_bScanning || !m_jobPath.empty(); }
    bool IsActive(DWORD dwOption) const noexcept;
    std::vector<std::string> Strings(DWORD dwOption) const;
    HRESULT CreateJob() noexcept;
    HRESULT FetchPage() noexcept;
    void CancelJob() noexcept;
    HRESULT FeederLoaded() noexcept;
    /// Once a feeder's job has no next page: why, from the device's status
    /// (KVDRV_E_JAMMED, KVDRV_E_COVER_OPEN, KVESCL_E_DEVICE_STOPPED), or
    /// S_OK when it says nothing is wrong.
    HRESULT BatchCondition() noexcept;

    std::string m_model;
    escl::DEVICE_URL m_url;
    std::string m_lockName;
    escl::CHttpClient m_http;
    escl::CAPABILITIES m_caps;

    std::vector<OPTION_KIND> m_options;  // the session's options by index
    CHOICE m_choice;
    bool m_bParameters = false;  // a record has been taken
    escl::SCAN_SETTINGS m_settings;
    escl::PAGE_LAYOUT m_layout;
    escl::PAGE_LAYOUT m_pageLayout;  // of the page being read: the image's own size

    std::wstring m_jobPath;      // the job's path on the scanner; empty: none
    bool m_bJobHasPages = false; // the job may have pages left (a DELETE is owed)
    std::vector<BYTE> m_page;    // the page being read
    size_t m_cbRead = 0;
    bool m_bScanning = false;
    std::atomic<bool> m_bCancel{false};
    DWORD m_dwStallMs = kEsclPageStallMs;  // how long a page may go without a byte
};
