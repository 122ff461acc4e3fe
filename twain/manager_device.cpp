/*
 * Drives the manager's current scanner through its COM objects, and turns the driver's answers
 * into the description, page shape and status that IScanDevice speaks of. Open must succeed before
 * a page is started, because it leaves the session, the interfaces and the capabilities that the
 * later calls use. A page then runs through StartPage, ReadPage until it succeeds with no bytes,
 * and EndPage, with the device locked from StartPage to EndPage. Close undoes what has been done
 * so far, guided by the flags, and so serves a failed Open and the destructor as well.
 */
#include "twain/manager_device.h"

#include <kvdevmgr/store_schema.h>
#include <kvscanopt.h>
#include <objbase.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace kvtwain {

namespace {

constexpr WORD kLockType = 0;
constexpr DWORD kLockTimeout = 5000;

// The pointer is cleared after the release, so a second call on it does nothing.
template <typename T>
void SafeRelease(T** pp)
{
    if (*pp) (*pp)->Release();
    *pp = nullptr;
}

class CManagerDevice final : public IScanDevice {
public:
    // Close clears each flag and pointer it acts on, so running it again after an explicit Close
    // is harmless.
    ~CManagerDevice() override { Close(); }

    DeviceStatus Open(DeviceDescription* pDescription) override
    {
        // S_FALSE, COM already initialised on this thread, is a success too and needs its own
        // CoUninitialize. RPC_E_CHANGED_MODE is a failure: the thread keeps the COM mode it has,
        // and Close must not uninitialise what was not initialised here.
        const HRESULT hrInit = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        m_bUninitialize = SUCCEEDED(hrInit);
        CLSID clsid;
        HRESULT hr = ::CLSIDFromProgID(L"Kvdevmgr.KVScnMgr", &clsid);
        if (SUCCEEDED(hr))
            hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7, reinterpret_cast<void**>(&m_pManager));
        // The record names the scanner: its device name and I/O type open the session below, and
        // Describe takes the friendly name from it.
        SCAN_DEV_INFO_EX record{};
        if (SUCCEEDED(hr)) hr = m_pManager->GetCurrentScannerInterface(&record, &m_pScanner);
        if (FAILED(hr)) {
            Close();
            // Having no current scanner is reported as Offline here, because StatusOfDriver does
            // not know this code and would answer Failed.
            return hr == KVSCN_E_NO_DEVICE ? DeviceStatus::Offline : StatusOfDriver(hr);
        }
        DWORD dwError = 0;
        hr = m_pScanner->OpenScannerSession(record.wszDevName, record.wIOType, &m_hSession, &dwError);
        if (FAILED(hr)) {
            Close();
            return StatusOfDriver(hr);
        }
        // Set only once the session exists; from here on Close has a session to close.
        m_bSession = true;
        // The device is locked only while a page is scanned: held longer, it
        // would read as not present to the manager (and to the dialog's list).
        hr = Lock();
        SCANNER_CAPABILITIES caps{};
        if (SUCCEEDED(hr)) hr = m_pScanner->GetScannerCapabilities(m_hSession, &caps, &dwError);
        // Unlocks whether or not the capabilities were read, and does nothing when Lock itself
        // failed. The result in hr is kept for the test below.
        Unlock();
        if (FAILED(hr)) {
            Close();
            return StatusOfDriver(hr);
        }
        // The options are an extra: without them the device still opens, resolutions come from the
        // capabilities, and brightness and contrast are not offered.
        if (FAILED(m_pScanner->QueryInterface(IID_IScannerOptions, reinterpret_cast<void**>(&m_pOptions)))) m_pOptions = nullptr;
        Describe(record, caps, pDescription);
        return DeviceStatus::Ok;
    }

    void Close() override
    {
        // Undone in the reverse order of Open and StartPage: the scan, the lock, the session, the
        // interfaces, then COM. The first three steps still call through m_pScanner, so the
        // releases come after them, and the interfaces must be gone before CoUninitialize. Errors
        // are ignored, since closing goes on regardless.
        DWORD dwError = 0;
        if (m_bScanning) m_pScanner->StopScan(m_hSession, &dwError);
        m_bScanning = false;
        if (m_bLocked) m_pScanner->UnlockScanner(m_hSession, &dwError);
        m_bLocked = false;
        if (m_bSession) m_pScanner->CloseScannerSession(m_hSession, &dwError);
        m_bSession = false;
        SafeRelease(&m_pOptions);
        SafeRelease(&m_pScanner);
        SafeRelease(&m_pManager);
        if (m_bUninitialize) ::CoUninitialize();
        m_bUninitialize = false;
    }

    // Locks the device, sends the parameters if they changed, starts the scan and asks the driver
    // for the real size of the page. On success the lock stays held and the scan runs until
    // EndPage; each failure path gives the lock back first.
    DeviceStatus StartPage(const ScanSettings& settings, PageShape* pShape) override
    {
        SCANNER_PARAMETERS params{};
        params.dwLeft = settings.uLeft;
        params.dwTop = settings.uTop;
        params.dwWidth = settings.uWidth;
        params.dwLength = settings.uHeight;
        params.dwScanMode = settings.mode == ColourMode::Colour ? KV_SCAN_MODE_COLOR
                            : settings.mode == ColourMode::Grey ? KV_SCAN_MODE_GREY
                                                                : KV_SCAN_MODE_BLACK_WHITE;
        params.byBitsPerChannel = settings.mode == ColourMode::BlackWhite ? 1 : 8;
        params.wXResolution = static_cast<WORD>(settings.uXDpi);
        params.wYResolution = static_cast<WORD>(settings.uYDpi);
        params.wScanMethod = settings.source == PaperSource::Flatbed  ? KVSRC_FLATBED
                             : settings.source == PaperSource::Duplex ? KVSRC_DUPLEX
                                                                       : KVSRC_FEEDER;
        // The largest page comes from the capabilities that Describe stored during Open.
        params.dwPageWidth = m_caps.dwMaximumWidth;
        params.dwPageHeight = m_caps.dwMaximumHeight;
        DWORD dwError = 0;
        if (HRESULT hrLock = Lock(); FAILED(hrLock)) return StatusOfDriver(hrLock);
        // The source and the area are the batch's: set once, the feeder keeps its sheets.
        if (!m_bParamsSet || std::memcmp(&params, &m_params, sizeof params) != 0) {
            HRESULT hr = m_pScanner->SetScannerParameters(m_hSession, &params, &dwError);
            if (FAILED(hr)) {
                Unlock();
                return StatusOfDriver(hr);
            }
            // Remembered only after the driver accepted them, so a refused set is sent again for
            // the next page.
            m_params = params;
            m_bParamsSet = true;
        }
        // These are options, not scan parameters, so they stand outside the comparison above and
        // are sent for each page. A refusal is not reported and the page is scanned all the same.
        if (settings.bBrightness) SetFixed(L"brightness", settings.iBrightness);
        if (settings.bContrast) SetFixed(L"contrast", settings.iContrast);
        HRESULT hr = m_pScanner->StartScan(m_hSession, &dwError);
        if (FAILED(hr)) {
            Unlock();
            return StatusOfDriver(hr);
        }
        m_bScanning = true;
        m_bEnded = false;
        BUFFER_INFO buffer{};
        hr = m_pScanner->GetBufferInfo(m_hSession, &params, &buffer, &dwError);
        // A page without width or height is of no use to the caller even when the call succeeded,
        // so it ends as Failed. EndPage both stops the scan and unlocks.
        if (FAILED(hr) || buffer.dwPixelWidth == 0 || buffer.dwPixelHeight == 0) {
            EndPage();
            return FAILED(hr) ? StatusOfDriver(hr) : DeviceStatus::Failed;
        }
        pShape->mode = settings.mode;
        pShape->uWidth = buffer.dwPixelWidth;
        pShape->uHeight = buffer.dwPixelHeight;
        pShape->uBytesPerLine = buffer.dwBytesPerLine;
        // A driver that leaves a resolution at zero is taken to have scanned at the one asked for.
        pShape->uXDpi = buffer.dwReserved[KVBUF_X_RESOLUTION] ? buffer.dwReserved[KVBUF_X_RESOLUTION] : settings.uXDpi;
        pShape->uYDpi = buffer.dwReserved[KVBUF_Y_RESOLUTION] ? buffer.dwReserved[KVBUF_Y_RESOLUTION] : settings.uYDpi;
        return DeviceStatus::Ok;
    }

    // Gives the next piece of the page. Success with zero bytes means the page is complete; the
    // caller goes on reading until then, as one call may return less than it asked for.
    DeviceStatus ReadPage(BYTE* pb, size_t cb, size_t* pcbRead) override
    {
        *pcbRead = 0;
        if (!m_bScanning) return DeviceStatus::Failed;
        if (m_bEnded) return DeviceStatus::Ok;
        DWORD cbRead = 0, dwError = 0;
        // One request is held to 16 MB (1u << 24 bytes), which also makes the narrowing to DWORD
        // lossless.
        const HRESULT hr = m_pScanner->ReadScanEx(m_hSession, pb, static_cast<DWORD>(std::min<size_t>(cb, 1u << 24)), &cbRead, &dwError);
        if (FAILED(hr)) return StatusOfDriver(hr);
        // S_FALSE marks the last piece. Its bytes still count and are returned below; only the
        // next call answers with none, without asking the driver.
        if (hr == S_FALSE)
            m_bEnded = true;
        else if (cbRead == 0)
            return DeviceStatus::Failed;  // a driver that gives nothing and goes on would never end
        *pcbRead = std::min<size_t>(cbRead, cb);
        return DeviceStatus::Ok;
    }

    // The scan is stopped before the lock goes. With no page running this does nothing, so it can
    // be called after a failed StartPage.
    void EndPage() override
    {
        if (m_bScanning) {
            DWORD dwError = 0;
            m_pScanner->StopScan(m_hSession, &dwError);
            m_bScanning = false;
        }
        Unlock();
    }

private:
    // Succeeds at once when the lock is already held, so locks do not nest and a single Unlock
    // gives the device back.
    HRESULT Lock()
    {
        if (m_bLocked) return S_OK;
        DWORD dwError = 0;
        const HRESULT hr = m_pScanner->LockScanner(m_hSession, kLockType, kLockTimeout, &dwError);
        m_bLocked = SUCCEEDED(hr);
        return hr;
    }

    void Unlock()
    {
        if (!m_bLocked) return;
        DWORD dwError = 0;
        m_pScanner->UnlockScanner(m_hSession, &dwError);
        m_bLocked = false;
    }

    // Stores the capabilities for StartPage and translates them for the layer above. The
    // resolutions are either a list of values or, with bResolutionRange set, the lowest and the
    // highest.
    void Describe(const SCAN_DEV_INFO_EX& record, const SCANNER_CAPABILITIES& caps, DeviceDescription* p)
    {
        m_caps = caps;
        p->name = record.wszFriendlyName;
        p->bBlackWhite = (caps.dwScanModesSupported & KV_SCAN_MODE_BLACK_WHITE) != 0;
        p->bGrey = (caps.dwScanModesSupported & KV_SCAN_MODE_GREY) != 0;
        p->bColour = (caps.dwScanModesSupported & KV_SCAN_MODE_COLOR) != 0;
        // A driver that names no source has a platen.
        p->bFlatbed = (caps.wPaperPath & KVSRC_PATH_FLATBED) != 0 || caps.wPaperPath == 0;
        p->bFeeder = (caps.wPaperPath & (KVSRC_PATH_FEEDER | KVSRC_PATH_DUPLEX)) != 0;
        p->bDuplex = (caps.wPaperPath & KVSRC_PATH_DUPLEX) != 0;
        p->uMaxWidth = caps.dwMaximumWidth;
        p->uMaxHeight = caps.dwMaximumHeight;
        p->uMinWidth = caps.dwMinimumWidth;
        p->uMinHeight = caps.dwMinimumHeight;
        // The resolutions: the device's option list where it has one, else its range.
        KVOPT_DESCRIPTOR d{};
        DWORD dwOption = 0;
        if (m_pOptions && SUCCEEDED(m_pOptions->FindOption(m_hSession, L"resolution", &dwOption)) &&
            SUCCEEDED(m_pOptions->GetOptionDescriptor(m_hSession, dwOption, &d)) && d.dwType == KVOPT_TYPE_INT) {
            // The bound on the count keeps a driver's odd answer from causing a huge allocation.
            if (d.dwConstraint == KVOPT_CONSTRAINT_WORD_LIST && d.cListEntries > 0 && d.cListEntries <= 4096) {
                std::vector<LONG> words(d.cListEntries);
                DWORD cWords = 0;
                if (SUCCEEDED(m_pOptions->GetOptionWordList(m_hSession, dwOption, d.cListEntries, words.data(), &cWords)))
                    for (DWORD i = 0; i < cWords; ++i)
                        if (words[i] > 0 && words[i] <= 65535) p->resolutions.push_back(static_cast<UINT>(words[i]));
            } else if (d.dwConstraint == KVOPT_CONSTRAINT_RANGE && d.lMinimum > 0 && d.lMaximum >= d.lMinimum) {
                // Cut at 65535 because StartPage passes resolutions on as a WORD.
                p->resolutions = {static_cast<UINT>(d.lMinimum), static_cast<UINT>(std::min<LONG>(d.lMaximum, 65535))};
                p->bResolutionRange = true;
            }
        }
        // Also reached when the option's list held no usable value. With a minimum of 0 and a
        // maximum of 600 the range is 75 to 600; with 300 and 200 the maximum is raised to 300,
        // and the single value 300 is left instead of a range.
        if (p->resolutions.empty()) {
            const UINT uMin = caps.wMinimumResolution ? caps.wMinimumResolution : 75;
            const UINT uMax = std::max<UINT>(uMin, caps.wMaximumXResolution ? caps.wMaximumXResolution : caps.wOpticalResolution);
            p->resolutions = {uMin, uMax};
            p->bResolutionRange = uMax > uMin;
            if (!p->bResolutionRange) p->resolutions = {uMin};
        }
        std::sort(p->resolutions.begin(), p->resolutions.end());
        p->resolutions.erase(std::unique(p->resolutions.begin(), p->resolutions.end()), p->resolutions.end());
        p->bBrightness = PercentRange(L"brightness", &p->iBrightnessMin, &p->iBrightnessMax);
        p->bContrast = PercentRange(L"contrast", &p->iContrastMin, &p->iContrastMax);
    }

    // True when the driver has a settable, single-valued option with a range that leaves at least
    // two whole percents. The results count only then, though they may be written before a false.
    bool PercentRange(const wchar_t* pszName, int* piMin, int* piMax)
    {
        KVOPT_DESCRIPTOR d{};
        DWORD dwOption = 0;
        if (!m_pOptions || FAILED(m_pOptions->FindOption(m_hSession, pszName, &dwOption)) ||
            FAILED(m_pOptions->GetOptionDescriptor(m_hSession, dwOption, &d)) || d.dwConstraint != KVOPT_CONSTRAINT_RANGE ||
            d.cValues != 1 || (d.dwCapabilities & KVOPT_CAP_SETTABLE) == 0)
            return false;
        const double dScale = d.dwType == KVOPT_TYPE_FIXED ? 65536.0 : d.dwType == KVOPT_TYPE_INT ? 1.0 : 0.0;
        // The bounds are rounded inwards, so that a whole percent within them is also within the
        // driver's range: a fixed-point minimum of 32768 is 0.5 and becomes 1, a maximum of 50.5
        // becomes 50. Wider ranges are cut to -100 and 100.
        if (dScale == 0) return false;
        *piMin = std::max(-100, static_cast<int>(std::ceil(d.lMinimum / dScale)));
        *piMax = std::min(100, static_cast<int>(std::floor(d.lMaximum / dScale)));
        return *piMin < *piMax;
    }

    // Looks the option up again to learn its type, since a fixed-point option takes the percent
    // scaled and the others take it as it is. When the option is absent, nothing is set.
    void SetFixed(const wchar_t* pszName, int iPercent)
    {
        KVOPT_DESCRIPTOR d{};
        DWORD dwOption = 0, dwInfo = 0;
        if (!m_pOptions || FAILED(m_pOptions->FindOption(m_hSession, pszName, &dwOption)) ||
            FAILED(m_pOptions->GetOptionDescriptor(m_hSession, dwOption, &d)))
            return;
        LONG lValue = d.dwType == KVOPT_TYPE_FIXED ? iPercent * KVOPT_FIXED_ONE : iPercent;
        m_pOptions->SetOptionValue(m_hSession, dwOption, 1, &lValue, &dwInfo);
    }

    // Each pointer owns a reference that Close releases. m_pOptions may be null while the device
    // is open, so its users test it first.
    IKVScnMgr7* m_pManager = nullptr;
    IScanner* m_pScanner = nullptr;
    IScannerOptions* m_pOptions = nullptr;
    DWORD m_hSession = 0;
    // The first four say what Close has to undo. m_bParamsSet says that m_params holds what the
    // driver last accepted, and m_bEnded that the driver has given the page's last piece.
    bool m_bUninitialize = false, m_bSession = false, m_bLocked = false, m_bScanning = false, m_bParamsSet = false, m_bEnded = false;
    SCANNER_CAPABILITIES m_caps{};
    SCANNER_PARAMETERS m_params{};
};

}  // namespace

std::unique_ptr<IScanDevice> CreateManagerDevice() { return std::make_unique<CManagerDevice>(); }

// Any success code, S_FALSE included, is Ok. Lost connections and timeouts become Offline, the
// paper and cover faults keep their own status, and a code not listed becomes Failed.
DeviceStatus StatusOfDriver(HRESULT hr)
{
    if (SUCCEEDED(hr)) return DeviceStatus::Ok;
    switch (hr) {
    case KVDRV_E_NO_DOCUMENTS: return DeviceStatus::NoDocuments;
    case KVDRV_E_JAMMED: return DeviceStatus::Jammed;
    case KVDRV_E_COVER_OPEN: return DeviceStatus::CoverOpen;
    case KVSCN_E_DRIVER_NO_ANSWER:
    case KVSCN_E_NOT_PRESENT:
    case HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED):
    case HRESULT_FROM_WIN32(ERROR_CONNECTION_ABORTED):
    case HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED):
    case HRESULT_FROM_WIN32(ERROR_NETNAME_DELETED):
    case HRESULT_FROM_WIN32(ERROR_TIMEOUT):
    case HRESULT_FROM_WIN32(WAIT_TIMEOUT):
    case RPC_E_DISCONNECTED: return DeviceStatus::Offline;
    default: break;
    }
    return DeviceStatus::Failed;
}

}  // namespace kvtwain
