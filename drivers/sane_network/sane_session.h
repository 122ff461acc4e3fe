#pragma once
// One session of the driver: the IScanner operations mapped onto the SANE
// protocol (kvsane.h says what each means).

#include "drivers/sane_network/credential_store.h"
#include <kvdevmgr/driverkit/scanner_driver.h>
#include "protocols/sane/device_name.h"
#include "protocols/sane/sane_client.h"
#include "kvdevmgr.h"
#include "kvscanopt.h"
#include <kvdevmgr/seam.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

/// The connections sessions run on: Winsock, or a scripted peer in tests.
CSeam<sane::IConnector>& SaneConnectorSeam() noexcept;

/// Where a session is: each operation is allowed in some of these only.
enum class SESSION_STATE {
    Closed,    // no connection to a daemon
    Open,      // the device is open; no parameters applied yet
    Ready,     // parameters applied: the page is the daemon's estimate
    Scanning,  // started: the page is exact and its data flows
    Ended,     // the page was read to its end; StartScan goes on with the next one
    Failed,    // the scan ended with a failure, or could not start; the daemon is not yet told
};

/// \brief A control connection to one device of one daemon and its scan:
/// the session the driver kit's CScannerDriver runs.  Its calls come one at
/// a time (the kit serialises them), except Interrupt, which any thread may
/// call at any time.
class CSaneSession {
public:
    /// Handles start at a recognisable value, so that another driver's handle
    /// or a stale number is not taken for one of ours by chance.
    static constexpr DWORD kFirstHandle = 0x53414E01;

    /// model: the model number the driver object was created with (may be empty).
    explicit CSaneSession(const std::string& model);
    ~CSaneSession();
    CSaneSession(const CSaneSession&) = delete;
    CSaneSession& operator=(const CSaneSession&) = delete;

    // Close cancels a scan, closes the device and ends the connection;
    // Apply sets the options of the record's fields that changed; Page is
    // the daemon's estimate, or once started the page it announced; Read
    // answers S_OK with what came within the read bound (maybe nothing
    // while the page still progresses).
    KV_SESSION_METHODS;
    /// The device's lock name: the daemon and the device.
    const std::string& LockName() const noexcept { return m_lockName; }
    SESSION_STATE State() const noexcept { return m_state; }
    /// Ends a read in progress on another thread (it answers
    /// KVSANE_E_CANCELLED); the next Stop or Start clears it.
    void Interrupt() noexcept { m_cancel.Set(); }

    // The device's own options (IScannerOptions), by SANE's index: option 0
    // is the count.  Texts are SANE's bytes read as UTF-8 (Latin-1 where they
    // are not UTF-8); strings set are sent as UTF-8.
    KV_SESSION_OPTION_METHODS;

private:
    // CONTROL_OPTION from IScannerOptions, and what its answer means.
    HRESULT Commit(DWORD dwOption, int32_t action, std::vector<int32_t>* pWords, std::string* pText,
                   DWORD* pdwInfo) noexcept;
    int FindOption(const char* pszName) const;
    HRESULT SetWord(const char* pszName, int32_t lValue, bool bRequired) noexcept;
    HRESULT SetText(const char* pszName, const std::string& text) noexcept;
    HRESULT SetMillimetres(const char* pszName, DWORD dwThousandths) noexcept;
    HRESULT Control(int index, std::vector<int32_t>* pWords, std::string* pText) noexcept;
    // What a set of option index answered means for the values known set;
    // pWords: the value the device now holds, when known.
    void Changed(int index, int32_t lInfo, const std::vector<int32_t>* pWords = nullptr) noexcept;
    // The daemon's estimate of the page of the options as they are (Ready).
    HRESULT Refresh() noexcept;
    HRESULT ChooseSource(WORD wScanMethod) noexcept;
    HRESULT ReadModel() noexcept;
    // bExact: the parameters of a started scan, not an estimate.
    HRESULT CheckFrame(const sane::PARAMETERS& p, bool bExact) const noexcept;
    // START of the page (or of its next frame) and the parameters after it.
    HRESULT StartFrame() noexcept;
    // Tells the daemon the scan is over; the state goes back to Ready.
    HRESULT Cancel() noexcept;
    // Image data of the frame into pb, within the read's deadlines.
    HRESULT Pull(BYTE* pb, size_t cb, size_t* pcbGot) noexcept;
    HRESULT ReadSingle(BYTE* pb, DWORD cb, DWORD* pcbGot) noexcept;
    HRESULT ReadFrames(BYTE* pb, DWORD cb, DWORD* pcbGot) noexcept;
    // The scan ends with hr (Failed).
    HRESULT Fail(HRESULT hr) noexcept;
    // Lets go of the page's data connection and everything kept of it.
    void DiscardPage() noexcept;

    std::string m_model;
    sane::DEVICE_NAME m_name;
    std::string m_lockName;
    std::unique_ptr<sane::CStoredCredentials> m_pCredentials;
    std::unique_ptr<sane::CClient> m_pClient;
    std::vector<sane::OPTION> m_options;
    // Options by name with the value they were last set to (ValueKey), as
    // long as nothing is known to have changed them since.
    std::map<std::string, std::string> m_set;
    sane::CCancel m_cancel;
    // The resolutions the device last said it holds (0: not known).
    double m_dXResolution = 0;
    double m_dYResolution = 0;

    SESSION_STATE m_state = SESSION_STATE::Closed;
    HRESULT m_hrScan = S_OK;     // how the scan ended (Failed)
    DWORD m_dwReadBoundMs = 0;   // the longest a page may go without a line, and a read may wait
    bool m_bRecord = false;      // a record has been applied
    sane::PARAMETERS m_page{};   // of the page; of its first frame when it comes in three
    std::unique_ptr<sane::CDataStream> m_pStream;
    bool m_bSwap = false;        // 16-bit samples arrive most significant byte first
    // The page's data so far and the deadline of its next line.
    uint64_t m_cbPage = 0;
    uint64_t m_cbLineMark = 0;
    ULONGLONG m_ullLineDeadline = 0;
    ULONGLONG m_ullReadDeadline = 0;
    // A 16-bit sample split between two records.
    bool m_bHeld = false;        // m_bHeldByte is the first byte of a sample still to be swapped
    BYTE m_bHeldByte = 0;
    bool m_bOwed = false;        // m_bOwedByte goes out next, as it is
    BYTE m_bOwedByte = 0;
    // A page in three frames: each frame's samples, then the page interleaved.
    bool m_bFrames = false;
    int m_iFrame = 0;
    int32_t m_alFormats[3] = {};
    // The format of the frame the next START begins, when asked between frames.
    int32_t m_lNextFormat = 0;
    bool m_bNextKnown = false;
    std::vector<BYTE> m_planes[3];
    std::vector<BYTE> m_assembled;
    size_t m_ichAssembled = 0;
};
