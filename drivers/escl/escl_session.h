#pragma once
// One session of the driver: the IScanner operations mapped onto eSCL
// (kvescl.h says what each means).

#include "drivers/escl/kvescl.h"
#include "protocols/escl/device_url.h"
#include "protocols/escl/escl_xml.h"
#include "protocols/escl/http_client.h"
#include "protocols/escl/page_decoder.h"
#include <kvdevmgr/driverkit/device_lock.h>
#include "kvdevmgr.h"

#include <kvscanopt.h>

#include <atomic>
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
    /// Takes what changed in the record since the last one (the first whole),
    /// and answers the page of the session's settings.
    HRESULT Apply(const SCANNER_PARAMETERS& params, BUFFER_INFO* pBuffer) noexcept;
    HRESULT Start() noexcept;
    /// Up to cb bytes of the page: S_OK with *pcbGot > 0, S_FALSE at its end.
    HRESULT Read(BYTE* pb, DWORD cb, DWORD* pcbGot) noexcept;
    HRESULT Stop() noexcept;
    void Reset() noexcept;
    /// Ends a page being fetched on another thread at its next bytes (it
    /// answers KVESCL_E_CANCELLED); any thread may call it at any time, and
    /// the next Stop or Start clears it.
    void Interrupt() noexcept { m_bCancel = true; }

    // The device options (escl_session_options.cpp; kvescl.h lists them).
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

    /// The fingerprints of the last certificate refusal (kept, offered).
    const std::wstring& PinnedSha256() const noexcept { return m_http.PinnedSha256(); }
    const std::wstring& OfferedSha256() const noexcept { return m_http.OfferedSha256(); }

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
    HRESULT CheckSet(DWORD dwOption, DWORD dwType) const noexcept;
    HRESULT CheckRead(DWORD dwOption, bool bString) const noexcept;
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
    kvdriver::CDeviceLock m_lock;

    std::vector<OPTION_KIND> m_options;  // the session's options by index
    CHOICE m_choice;
    bool m_bParameters = false;  // a record has been taken
    SCANNER_PARAMETERS m_record{};  // the last record taken
    escl::SCAN_SETTINGS m_settings;
    escl::PAGE_LAYOUT m_layout;

    std::wstring m_jobPath;      // the job's path on the scanner; empty: none
    bool m_bJobHasPages = false; // the job may have pages left (a DELETE is owed)
    std::vector<BYTE> m_page;    // the page being read
    size_t m_cbRead = 0;
    bool m_bScanning = false;
    std::atomic<bool> m_bCancel{false};
    DWORD m_dwStallMs = kEsclPageStallMs;  // how long a page may go without a byte
};
