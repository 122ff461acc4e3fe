/*
 * Runs one scanner session over HTTP, from reading the device's capabilities to handing out
 * decoded page bytes. Open fetches the capabilities and fits a starting choice to them; Apply
 * merges a client's record into that choice, and Compose checks a choice and turns it into job
 * settings and a pixel layout. Start needs an earlier successful Apply; it creates a job when none
 * is open, fetches one page, and Read then serves that page from memory. m_jobPath carries the
 * state between pages: a feeder's job stays open from one Start to the next, while a platen's job
 * is forgotten once its page has arrived. Areas are kept in 300ths of an inch and converted at the
 * edges, to thousandths for clients and to pixels for the layout.
 */
#include "drivers/escl/escl_session.h"

#include <kvdevmgr/status.h>
#include "drivers/escl/kvescl.h"
#include "protocols/escl/certificate_pins.h"
#include <kvdevmgr/driverkit/scanner_driver.h>

#include <kvscanopt.h>

#include <algorithm>
#include <cstring>

namespace {

// Thousandths of an inch as 300ths, rounded.
DWORD ThreeHundredths(DWORD dwThousandths) noexcept
{
    // Adding 5 before dividing by 10 rounds to nearest: 8500 gives 25505 / 10 = 2550. A value of 1
    // gives 8 / 10 = 0, which is why Apply raises widths and lengths to at least 1.
    return static_cast<DWORD>((static_cast<ULONGLONG>(dwThousandths) * 3 + 5) / 10);
}

// 300ths of an inch as thousandths, rounded down.
DWORD Thousandths(DWORD dw300) noexcept { return static_cast<DWORD>(static_cast<ULONGLONG>(dw300) * 10 / 3); }

// 300ths of an inch as pixels at a resolution, halves rounded up.
DWORD Pixels(DWORD dw300, WORD wDpi) noexcept
{
    // 2550 at 200 dpi gives 510150 / 300 = 1700 pixels. A tiny extent can round to nothing: 1 at
    // 100 dpi gives 250 / 300 = 0, which Compose refuses.
    return static_cast<DWORD>((static_cast<ULONGLONG>(dw300) * wDpi + 150) / 300);
}

// The document format asked for: PNG (lossless) first, then JPEG, then
// whatever else the device lists that is an image.
std::string ChooseFormat(const std::vector<std::string>& formats)
{
    for (const char* psz : {"image/png", "image/jpeg"})
        if (std::find(formats.begin(), formats.end(), psz) != formats.end()) return psz;
    // rfind with position 0 can match only at the start, so this is a prefix test; the device's
    // own order decides among several matches.
    for (const auto& format : formats)
        if (format.rfind("image/", 0) == 0) return format;
    // Empty means that the source lists no image format; Compose then answers
    // KVESCL_E_NOT_OFFERED.
    return std::string();
}

// kEsclPageStallMs, or the shorter bound the environment gives for tests.
DWORD PageStallMs() noexcept
{
    wchar_t wsz[16] = {};
    const DWORD cch = ::GetEnvironmentVariableW(L"KVESCL_PAGE_STALL_MS", wsz, ARRAYSIZE(wsz));
    // The call returns 0 when the variable is unset and the needed size when the buffer is too
    // small, so a text of more than 15 characters counts as no setting.
    if (cch == 0 || cch >= ARRAYSIZE(wsz)) return kEsclPageStallMs;
    wchar_t* pszEnd = nullptr;
    const unsigned long ul = wcstoul(wsz, &pszEnd, 10);
    // The whole text must be a number within 100 to kEsclPageStallMs. "500ms" stops at the m and
    // "50" is too short a time, so both leave the default; the variable can shorten the bound but
    // not lengthen it.
    return *pszEnd == L'\0' && ul >= 100 && ul <= kEsclPageStallMs ? static_cast<DWORD>(ul) : kEsclPageStallMs;
}

// Callers handle the statuses they expect first and pass the rest here, so even a 2xx status they
// did not expect becomes an error.
HRESULT StatusOf(DWORD dwHttpStatus) noexcept
{
    switch (dwHttpStatus) {
    case 409:
        return KVESCL_E_SETTINGS_REFUSED;
    case 503:
        return KVESCL_E_DEVICE_BUSY;
    default:
        return KVESCL_E_HTTP_STATUS;
    }
}

}  // namespace

// Keeps the 15 bytes that Capabilities can report; an empty model makes it report the device's
// makeAndModel.
CEsclSession::CEsclSession(const std::string& model) : m_model(model.substr(0, 15)) {}

// Builds the text from the fingerprints m_http holds, so it describes that connection's
// certificate check. Other codes give an empty string.
std::wstring CEsclSession::Explain(HRESULT hr) const
{
    if (hr == KVESCL_E_CERTIFICATE_CHANGED)
        return L"the scanner's certificate has changed: kept SHA-256 " + m_http.PinnedSha256() + L", offered " +
               m_http.OfferedSha256();
    if (hr == KVESCL_E_CERTIFICATE_UNKNOWN)
        return L"no certificate is kept for the scanner; it offered SHA-256 " + m_http.OfferedSha256();
    return std::wstring();
}

CEsclSession::~CEsclSession() { Close(); }

// The steps depend on each other: the parsed URL gives the lock name, the key for the kept
// certificate and the request path, and the capabilities must be parsed before a choice can be
// fitted. A failure on the way returns before m_choice is replaced.
HRESULT CEsclSession::Open(LPCWSTR pszDevName) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_IF_FAILED(escl::ParseDeviceUrl(pszDevName, &m_url));
        m_dwStallMs = PageStallMs();
        m_lockName = "escl:" + m_url.Utf8Text();
        // Only an https device has a certificate to compare, so for plain http the pin stays
        // empty.
        const std::wstring pin = m_url.bHttps ? escl::LoadPinnedCertificate(m_url.HostPort()) : std::wstring();
        KV_RETURN_IF_FAILED(m_http.Open(m_url, escl::TLS_TRUST::Pinned, pin));
        escl::RESPONSE response;
        KV_RETURN_IF_FAILED(m_http.Request(L"GET", m_url.path + L"/ScannerCapabilities", std::string(),
                                           kEsclMaxXmlBytes, kEsclXmlTimeoutMs, &response));
        KV_RETURN_HR_IF(response.dwStatus != 200, StatusOf(response.dwStatus));
        KV_RETURN_IF_FAILED(escl::ParseCapabilities(response.body, &m_caps));
        // Until a record says otherwise: the platen (else the feeder), its
        // whole area, and the device's normal adjustments.
        CHOICE c;
        c.wSource = m_caps.platen.bPresent ? WORD{KVESCL_SOURCE_PLATEN} : WORD{KVESCL_SOURCE_FEEDER};
        c.dwX1 = SourceCaps(c.wSource).dwMaxWidth;
        c.dwY1 = SourceCaps(c.wSource).dwMaxHeight;
        for (DWORD i = 0; i < escl::ADJUST_COUNT; ++i) c.alAdjust[i] = m_caps.adjustments[i].lNormal;
        // With true, the mode, resolution and area are also brought within what the source offers,
        // so that the session starts from a choice fitted to this device.
        Fit(&c, true);
        m_choice = std::move(c);
        BuildOptions();
        return S_OK;
    });
}

void CEsclSession::Close() noexcept
{
    // The job is cancelled first because its DELETE request goes over the connection closed next.
    CancelJob();
    m_http.Close();
}

// The sources are the fields and values every driver reads.
static_assert(KVESCL_SOURCE_DEFAULT == KVSRC_DEFAULT && KVESCL_SOURCE_PLATEN == KVSRC_FLATBED &&
              KVESCL_SOURCE_FEEDER == KVSRC_FEEDER && KVESCL_SOURCE_FEEDER_DUPLEX == KVSRC_DUPLEX);
// Capabilities puts these bits straight into wPaperPath, so a differing value must stop the build
// rather than announce the wrong source.
static_assert(KVESCL_SOURCE_BIT_PLATEN == KVSRC_PATH_FLATBED && KVESCL_SOURCE_BIT_FEEDER == KVSRC_PATH_FEEDER &&
              KVESCL_SOURCE_BIT_FEEDER_DUPLEX == KVSRC_PATH_DUPLEX);

// Any value other than the two feeder ones gives the platen, and bPresent is not checked. Callers
// therefore check the range and presence themselves where the value comes from outside. The
// reference points into m_caps.
const escl::INPUT_CAPS& CEsclSession::SourceCaps(WORD wSource) const noexcept
{
    switch (wSource) {
    case KVESCL_SOURCE_FEEDER:
        return m_caps.feeder;
    case KVESCL_SOURCE_FEEDER_DUPLEX:
        return m_caps.feederDuplex;
    default:
        return m_caps.platen;
    }
}

HRESULT CEsclSession::Capabilities(SCANNER_CAPABILITIES* pCaps) noexcept
{
    *pCaps = SCANNER_CAPABILITIES{};
    // The record has room for one source's sizes, resolutions and modes: the platen's where there
    // is one, else the feeder's. wPaperPath below still lists every source present.
    const escl::INPUT_CAPS& caps = m_caps.platen.bPresent ? m_caps.platen : m_caps.feeder;
    const std::string& model = m_model.empty() ? m_caps.makeAndModel : m_model;
    memcpy(pCaps->byModelNumber, model.data(), std::min<size_t>(model.size(), 15));
    pCaps->wOpticalResolution = pCaps->wMaximumXResolution = pCaps->wMaximumYResolution = caps.MaxResolution();
    pCaps->wMinimumResolution = caps.MinResolution();
    // Rounding down here survives the way back through ThreeHundredths: 2551 is reported as 8503,
    // and 8503 becomes 25514 / 10 = 2551 again. A client asking for the reported maximum thus
    // stays within Compose's limit.
    pCaps->dwMaximumWidth = Thousandths(caps.dwMaxWidth);
    pCaps->dwMaximumHeight = Thousandths(caps.dwMaxHeight);
    // Only a device minimum of 0 is raised to 1; a minimum of 1 already converts to 3.
    pCaps->dwMinimumWidth = std::max<DWORD>(Thousandths(caps.dwMinWidth), 1);
    pCaps->dwMinimumHeight = std::max<DWORD>(Thousandths(caps.dwMinHeight), 1);
    // The depths of each mode as the SANE driver lists them: grey's list
    // ends in 1 when black and white is offered.
    const std::vector<BYTE> colour = Depths(caps, KVESCL_MODE_COLOR);
    std::vector<BYTE> grey = Depths(caps, KVESCL_MODE_GREY);
    if (!colour.empty()) pCaps->dwScanModesSupported |= KVESCL_MODE_COLOR;
    if (!grey.empty()) pCaps->dwScanModesSupported |= KVESCL_MODE_GREY;
    if (caps.dwColorModes & escl::COLOR_MODE_BW1) {
        pCaps->dwScanModesSupported |= KVESCL_MODE_BLACK_WHITE;
        grey.push_back(1);
    }
    // At most two depths are copied for colour (8, 16) and three for grey (8, 16, 1).
    std::copy(colour.begin(), colour.end(), pCaps->byColorBitsPerChannel);
    std::copy(grey.begin(), grey.end(), pCaps->byGreyBitsPerChannel);
    if (m_caps.platen.bPresent) pCaps->wPaperPath |= KVESCL_SOURCE_BIT_PLATEN;
    if (m_caps.feeder.bPresent) pCaps->wPaperPath |= KVESCL_SOURCE_BIT_FEEDER;
    if (m_caps.feederDuplex.bPresent) pCaps->wPaperPath |= KVESCL_SOURCE_BIT_FEEDER_DUPLEX;
    return S_OK;
}

// Returns the one capability bit for a mode and depth, or 0 for a pair that does not exist, such
// as colour at 1 bit. Since 0 matches no capability mask, callers can test the result with & and
// need no separate check.
DWORD CEsclSession::ColorModeOf(DWORD dwMode, BYTE byBits) noexcept
{
    switch (dwMode) {
    case KVESCL_MODE_BLACK_WHITE: return byBits == 1 ? DWORD{escl::COLOR_MODE_BW1} : DWORD{0};
    case KVESCL_MODE_GREY: return byBits == 16 ? DWORD{escl::COLOR_MODE_GREY16} : byBits == 8 ? DWORD{escl::COLOR_MODE_GREY8} : DWORD{0};
    case KVESCL_MODE_COLOR: return byBits == 16 ? DWORD{escl::COLOR_MODE_RGB48} : byBits == 8 ? DWORD{escl::COLOR_MODE_RGB24} : DWORD{0};
    default: return 0;
    }
}

// The list is in ascending order, and FitMode and Apply rely on that: they take its first entry as
// the default depth, so 8 is preferred to 16.
std::vector<BYTE> CEsclSession::Depths(const escl::INPUT_CAPS& caps, DWORD dwMode)
{
    std::vector<BYTE> depths;
    for (BYTE byBits : {BYTE{1}, BYTE{8}, BYTE{16}})
        if (caps.dwColorModes & ColorModeOf(dwMode, byBits)) depths.push_back(byBits);
    return depths;
}

// Keeps an offered pair as it is. Otherwise the chosen mode is tried first, so grey at 16 bits
// becomes grey at 8 where only that is offered; then colour, grey, and black and white follow. If
// the source offers none of them the choice is left unchanged, and Compose refuses it.
void CEsclSession::FitMode(CHOICE* pChoice) const
{
    const escl::INPUT_CAPS& caps = SourceCaps(pChoice->wSource);
    if (caps.dwColorModes & ColorModeOf(pChoice->dwMode, pChoice->byBits)) return;
    for (DWORD dwMode : {pChoice->dwMode, DWORD{KVESCL_MODE_COLOR}, DWORD{KVESCL_MODE_GREY}, DWORD{KVESCL_MODE_BLACK_WHITE}}) {
        const std::vector<BYTE> depths = Depths(caps, dwMode);
        if (depths.empty()) continue;
        pChoice->dwMode = dwMode;
        pChoice->byBits = depths[0];
        return;
    }
}

// Checks a choice strictly, changing nothing to make it fit, and derives the job settings and
// expected page layout from it. Both results are written only after the last check, so a failure
// leaves the caller's values intact; Start depends on this when it passes the session's own
// members.
HRESULT CEsclSession::Compose(const CHOICE& c, escl::SCAN_SETTINGS* pSettings, escl::PAGE_LAYOUT* pLayout) const
{
    // Must come before SourceCaps, which would answer with the platen for a value out of range.
    KV_RETURN_HR_IF(c.wSource < KVESCL_SOURCE_PLATEN || c.wSource > KVESCL_SOURCE_FEEDER_DUPLEX, KVESCL_E_NOT_OFFERED);
    const escl::INPUT_CAPS& caps = SourceCaps(c.wSource);
    KV_RETURN_HR_IF(!caps.bPresent, KVESCL_E_NOT_OFFERED);
    escl::SCAN_SETTINGS settings;
    // Both feeder sources have the same name; bDuplex tells them apart.
    settings.pszSource = c.wSource == KVESCL_SOURCE_PLATEN ? "Platen" : "Feeder";
    settings.bDuplex = c.wSource == KVESCL_SOURCE_FEEDER_DUPLEX;
    const DWORD dwColorMode = ColorModeOf(c.dwMode, c.byBits);
    // Also refuses a mode and depth that do not go together, as ColorModeOf gives 0 for them.
    KV_RETURN_HR_IF(!(caps.dwColorModes & dwColorMode), KVESCL_E_NOT_OFFERED);
    settings.pszColorMode = escl::ColorModeName(dwColorMode);
    KV_RETURN_HR_IF(!caps.Offers(c.wXResolution, c.wYResolution), KVESCL_E_NOT_OFFERED);
    settings.wXResolution = c.wXResolution;
    settings.wYResolution = c.wYResolution;
    // The right and bottom edges are exclusive. The order test also protects the unsigned
    // subtractions below, which would wrap round to huge sizes.
    KV_RETURN_HR_IF(c.dwX1 <= c.dwX0 || c.dwY1 <= c.dwY0 || c.dwX1 > caps.dwMaxWidth || c.dwY1 > caps.dwMaxHeight,
                    E_INVALIDARG);
    settings.dwX = c.dwX0;
    settings.dwY = c.dwY0;
    settings.dwWidth = c.dwX1 - c.dwX0;
    settings.dwHeight = c.dwY1 - c.dwY0;
    settings.format = c.format.empty() ? ChooseFormat(caps.formats) : c.format;
    KV_RETURN_HR_IF(settings.format.empty() ||
                        std::find(caps.formats.begin(), caps.formats.end(), settings.format) == caps.formats.end(),
                    KVESCL_E_NOT_OFFERED);
    // An intent the source does not list is left out of the settings instead of failing the scan.
    if (std::find(caps.intents.begin(), caps.intents.end(), c.intent) != caps.intents.end()) settings.intent = c.intent;
    for (DWORD i = 0; i < escl::ADJUST_COUNT; ++i) {
        settings.abAdjust[i] = m_caps.adjustments[i].bOffered;
        settings.alAdjust[i] = c.alAdjust[i];
    }

    escl::PAGE_LAYOUT layout;
    layout.dwWidth = Pixels(settings.dwWidth, settings.wXResolution);
    layout.dwHeight = Pixels(settings.dwHeight, settings.wYResolution);
    layout.bGrey = c.dwMode != KVESCL_MODE_COLOR;
    layout.byBits = c.byBits;
    KV_RETURN_HR_IF(layout.dwWidth == 0 || layout.dwHeight == 0, E_INVALIDARG);
    // Limits the decoded page to 1 GiB. The product is taken in 64 bits so that it cannot wrap
    // before the comparison.
    KV_RETURN_HR_IF(static_cast<ULONGLONG>(layout.BytesPerLine()) * layout.dwHeight > 0x40000000, E_INVALIDARG);
    *pSettings = std::move(settings);
    *pLayout = layout;
    return S_OK;
}

// Adjusts a choice to its source where Compose would refuse it. With bAll false only the format
// and intent are touched, so that a client's wrong mode, resolution or area is reported and not
// silently changed.
void CEsclSession::Fit(CHOICE* pChoice, bool bAll) const
{
    CHOICE& c = *pChoice;
    const escl::INPUT_CAPS& caps = SourceCaps(c.wSource);
    const auto listed = [](const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    if (!listed(caps.formats, c.format)) c.format = ChooseFormat(caps.formats);
    if (!listed(caps.intents, c.intent))
        c.intent = listed(caps.intents, "Document") ? "Document" : caps.intents.empty() ? "" : caps.intents[0];
    if (!bAll) return;
    FitMode(&c);
    // The two resolutions are judged as a pair: X moves to the nearest one offered, then Y is
    // chosen to go with it.
    if (!caps.Offers(c.wXResolution, c.wYResolution)) {
        c.wXResolution = caps.Nearest(c.wXResolution);
        c.wYResolution = caps.YFor(c.wXResolution);
    }
    // The far edges are cut back first, and an axis left with no extent becomes the whole axis. On
    // a source 2550 wide, 2600 to 3000 is cut to 2600 to 2550 and so becomes 0 to 2550. Each axis
    // is handled by itself.
    c.dwX1 = std::min(c.dwX1, caps.dwMaxWidth);
    c.dwY1 = std::min(c.dwY1, caps.dwMaxHeight);
    if (c.dwX0 >= c.dwX1) {
        c.dwX0 = 0;
        c.dwX1 = caps.dwMaxWidth;
    }
    if (c.dwY0 >= c.dwY1) {
        c.dwY0 = 0;
        c.dwY1 = caps.dwMaxHeight;
    }
}

// Works on a copy of the choice and stores it only after Compose has accepted it, so a refused
// record leaves the session's choice and any open job as they were.
HRESULT CEsclSession::Apply(const SCANNER_PARAMETERS& params, DWORD dwChanged) noexcept
{
    using namespace kvdriver;
    return GuardBoundary([&]() -> HRESULT {
        // The fields that changed are taken: what options set since stays.
        CHOICE c = m_choice;
        KV_RETURN_HR_IF(params.wScanMethod > KVESCL_SOURCE_FEEDER_DUPLEX, KVESCL_E_NOT_OFFERED);

        // A client that knows nothing of sources leaves 0: the session's source.
        if ((dwChanged & KVREC_SOURCE) && params.wScanMethod != KVESCL_SOURCE_DEFAULT) {
            // The source is settled before the other fields because the depths and area below are
            // checked against the source in the copy.
            KV_RETURN_HR_IF(!SourceCaps(params.wScanMethod).bPresent, KVESCL_E_NOT_OFFERED);
            c.wSource = params.wScanMethod;
        }
        if (dwChanged & (KVREC_MODE | KVREC_DEPTH)) {
            // 0 bits: the mode's own (1 for black and white, else 8 where
            // offered); otherwise a depth the source offers for the mode.
            const std::vector<BYTE> depths = Depths(SourceCaps(c.wSource), params.dwScanMode);
            KV_RETURN_HR_IF(depths.empty(), KVESCL_E_NOT_OFFERED);
            const BYTE byBits = params.byBitsPerChannel != 0 ? params.byBitsPerChannel : depths[0];
            KV_RETURN_HR_IF(std::find(depths.begin(), depths.end(), byBits) == depths.end(), KVESCL_E_NOT_OFFERED);
            c.dwMode = params.dwScanMode;
            c.byBits = byBits;
        }
        if (dwChanged & KVREC_RESOLUTION) {
            c.wXResolution = params.wXResolution;
            c.wYResolution = params.wYResolution;
        }
        if (dwChanged & KVREC_AREA) {
            const escl::INPUT_CAPS& caps = SourceCaps(c.wSource);
            KV_RETURN_HR_IF(params.dwLeft > Thousandths(caps.dwMaxWidth) || params.dwTop > Thousandths(caps.dwMaxHeight),
                            E_INVALIDARG);
            c.dwX0 = ThreeHundredths(params.dwLeft);
            c.dwY0 = ThreeHundredths(params.dwTop);
            // Left 1000 and width 6500 become 300 and 1950, so the right edge is 2250. The minimum
            // of 1 keeps a very small width from rounding to an empty area. Compose checks the
            // edge against the source's size.
            c.dwX1 = c.dwX0 + std::max<DWORD>(ThreeHundredths(params.dwWidth), 1);
            c.dwY1 = c.dwY0 + std::max<DWORD>(ThreeHundredths(params.dwLength), 1);
        }
        // What only options choose (format, intent) follows the source; the
        // record's own fields must be what the source offers.
        Fit(&c, false);
        // This also catches kept fields that a new source does not offer, such as the old
        // resolution after a change from platen to feeder.
        escl::SCAN_SETTINGS settings;
        escl::PAGE_LAYOUT layout;
        KV_RETURN_IF_FAILED(Compose(c, &settings, &layout));

        // A batch in progress goes on only with the settings it began with.
        if (!m_jobPath.empty() && escl::ScanSettingsXml(settings) != escl::ScanSettingsXml(m_settings)) CancelJob();
        m_choice = std::move(c);
        m_bParameters = true;
        m_bScanning = false;
        // While a job is open its settings and layout stay, since the pages still to come were
        // ordered with them.
        if (m_jobPath.empty()) {
            m_settings = settings;
            m_layout = layout;
        }
        return S_OK;
    });
}

// Describes the current page at its decoded size once Start has succeeded. Before that it gives
// the expected size, from the open job if there is one and otherwise from the present choice.
HRESULT CEsclSession::Page(BUFFER_INFO* pBuffer) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        escl::PAGE_LAYOUT layout = m_pageLayout;
        escl::SCAN_SETTINGS settings = m_settings;
        // Before a page: what the options chose since the record.
        if (!m_bScanning && m_jobPath.empty()) KV_RETURN_IF_FAILED(Compose(m_choice, &settings, &layout));
        if (!m_bScanning && !m_jobPath.empty()) layout = m_layout;
        *pBuffer = BUFFER_INFO{};
        pBuffer->dwPixelWidth = layout.dwWidth;
        pBuffer->dwPixelHeight = layout.dwHeight;
        pBuffer->dwBytesPerLine = layout.BytesPerLine();
        pBuffer->dwReserved[KVBUF_BITS_PER_SAMPLE] = layout.byBits;
        pBuffer->dwReserved[KVBUF_X_RESOLUTION] = settings.wXResolution;
        pBuffer->dwReserved[KVBUF_Y_RESOLUTION] = settings.wYResolution;
        return S_OK;
    });
}

// Only a readable status that says the feeder is empty gives KVESCL_E_NO_DOCUMENT. A failed
// request or unreadable XML is passed on as an error, unlike in BatchCondition.
HRESULT CEsclSession::FeederLoaded() noexcept
{
    escl::RESPONSE response;
    KV_RETURN_IF_FAILED(m_http.Request(L"GET", m_url.path + L"/ScannerStatus", std::string(), kEsclMaxXmlBytes,
                                       kEsclXmlTimeoutMs, &response));
    // A device without a status still gets its job; its answer decides.
    if (response.dwStatus != 200) return S_OK;
    escl::STATUS status;
    KV_RETURN_IF_FAILED(escl::ParseStatus(response.body, &status));
    return status.adfState == "ScannerAdfEmpty" ? KVESCL_E_NO_DOCUMENT : S_OK;
}

// Asked after a feeder's job has ended, to tell a finished batch from an interrupted one. S_OK
// lets FetchPage report KVESCL_E_JOB_GONE.
HRESULT CEsclSession::BatchCondition() noexcept
{
    escl::RESPONSE response;
    // A status that cannot be read leaves the batch ended as the job said.
    if (FAILED(m_http.Request(L"GET", m_url.path + L"/ScannerStatus", std::string(), kEsclMaxXmlBytes,
                              kEsclXmlTimeoutMs, &response)) ||
        response.dwStatus != 200)
        return S_OK;
    escl::STATUS status;
    if (FAILED(escl::ParseStatus(response.body, &status))) return S_OK;
    return escl::BatchStatus(status);
}

// Posts m_settings, which the caller must have composed, and on success leaves the new job's path
// in m_jobPath. A busy device is asked again each second within kEsclBusyRetryMs.
HRESULT CEsclSession::CreateJob() noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        const bool bFeeder = m_choice.wSource != KVESCL_SOURCE_PLATEN;
        if (bFeeder) KV_RETURN_IF_FAILED(FeederLoaded());
        const std::string xml = escl::ScanSettingsXml(m_settings);
        const DWORD dwStart = ::GetTickCount();
        for (;;) {
            escl::RESPONSE response;
            KV_RETURN_IF_FAILED(m_http.Request(L"POST", m_url.path + L"/ScanJobs", xml, kEsclMaxXmlBytes,
                                               kEsclXmlTimeoutMs, &response));
            if (response.dwStatus == 201) {
                // This check also makes the look at path[0] below valid.
                KV_RETURN_HR_IF(response.location.empty() || response.location.size() > 1024, KVESCL_E_PROTOCOL);
                // Only the path is taken: the job lives on the device asked,
                // whatever host its Location names.
                std::wstring path = response.location;
                if (path[0] != L'/') {
                    escl::DEVICE_URL job;
                    KV_RETURN_HR_IF(FAILED(escl::ParseDeviceUrl(path.c_str(), &job)) || job.path.empty(),
                                    KVESCL_E_PROTOCOL);
                    path = job.path;
                }
                while (!path.empty() && path.back() == L'/') path.pop_back();
                // "/NextDocument" is appended to this path later, so a query mark, fragment, space
                // or line break would change the meaning of the request. A Location of only
                // slashes has become empty by now and is refused too.
                KV_RETURN_HR_IF(path.empty() || path.find_first_of(L" ?#\r\n") != std::wstring::npos,
                                KVESCL_E_PROTOCOL);
                m_jobPath = path;
                // From here on CancelJob has something to delete on the device.
                m_bJobHasPages = true;
                return S_OK;
            }
            // The second about to be spent is counted in: after 4200 ms another wait is made only
            // if the bound is at least 5200. The unsigned difference stays right when the tick
            // count wraps.
            if (response.dwStatus == 503 && ::GetTickCount() - dwStart + 1000 <= kEsclBusyRetryMs) {
                ::Sleep(1000);
                continue;
            }
            // A feeder that empties between the status and the job is refused.
            if (response.dwStatus == 409 && bFeeder && FeederLoaded() == KVESCL_E_NO_DOCUMENT)
                return KVESCL_E_NO_DOCUMENT;
            return StatusOf(response.dwStatus);
        }
    });
}

HRESULT CEsclSession::FetchPage() noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        const ULONGLONG cbPromised = static_cast<ULONGLONG>(m_layout.BytesPerLine()) * m_layout.dwHeight;
        // Allows an encoded page twice its raw size plus some slack. Compose permits 0x40000000
        // raw bytes, whose double no longer fits below 0x7FFFFFFF, hence the 64-bit sum and the
        // upper limit.
        const DWORD cbMax = static_cast<DWORD>(std::min<ULONGLONG>(2 * cbPromised + kEsclImageSlackBytes, 0x7FFFFFFF));
        const DWORD dwStart = ::GetTickCount();
        for (;;) {
            escl::RESPONSE response;
            // The page is decoded as it comes when its length is promised;
            // it may take as long as it keeps coming.
            escl::CStreamedPage streamed(m_layout, m_dwStallMs, &m_bCancel);
            const HRESULT hr = m_http.Request(L"GET", m_jobPath + L"/NextDocument", std::string(), cbMax,
                                              kEsclPageBoundMs, &response, &streamed);
            // Tested before hr, so that a transfer broken off by a cancel is reported as cancelled
            // and not as a network error.
            KV_RETURN_HR_IF(m_bCancel, KVESCL_E_CANCELLED);
            // The page is the device's image, at its own size.
            m_pageLayout = m_layout;
            // Once the streaming decoder has taken the body, the transfer's result goes to Finish
            // instead of being returned here; otherwise the whole body is in the response and is
            // decoded below.
            if (streamed.Took()) return streamed.Finish(hr, &m_page, &m_pageLayout);
            KV_RETURN_IF_FAILED(hr);
            if (response.dwStatus == 200) return escl::DecodePage(response.body, m_layout, &m_page, &m_pageLayout);
            if (response.dwStatus == 503 && ::GetTickCount() - dwStart + 1000 <= kEsclBusyRetryMs) {
                ::Sleep(1000);
                KV_RETURN_HR_IF(m_bCancel, KVESCL_E_CANCELLED);
                continue;
            }
            if (response.dwStatus == 404 || response.dwStatus == 410) {
                // The job is over (a feeder's last page was fetched), or the
                // device forgot it.  A feeder's batch also ends so when the
                // paper jams or the device stops: only its status tells.
                m_bJobHasPages = false;
                // A failure found here replaces KVESCL_E_JOB_GONE, so Start reports it instead of
                // an empty feeder.
                if (m_choice.wSource != KVESCL_SOURCE_PLATEN) KV_RETURN_IF_FAILED(BatchCondition());
                return KVESCL_E_JOB_GONE;
            }
            return StatusOf(response.dwStatus);
        }
    });
}

// Delivers one page per call. While a feeder's job is open, m_jobPath is set and the call goes
// straight to the next page; otherwise a job is created first. Any failure leaves no job open and
// m_bScanning false, so Read refuses to run.
HRESULT CEsclSession::Start() noexcept
{
    KV_RETURN_HR_IF(!m_bParameters, E_UNEXPECTED);
    m_bCancel = false;
    m_page.clear();
    m_cbRead = 0;
    m_bScanning = false;
    const bool bFeeder = m_choice.wSource != KVESCL_SOURCE_PLATEN;
    if (m_jobPath.empty()) {
        // A new job has what options chose since the record.
        HRESULT hr = GuardBoundary([&] { return Compose(m_choice, &m_settings, &m_layout); });
        KV_RETURN_IF_FAILED(hr);
        KV_RETURN_IF_FAILED(CreateJob());
    }
    HRESULT hr = FetchPage();
    if (hr == KVESCL_E_JOB_GONE && bFeeder) {
        // The batch has ended: no pages are left in the feeder.
        m_jobPath.clear();
        return KVESCL_E_NO_DOCUMENT;
    }
    // A platen job that is gone also comes here; m_bJobHasPages is already false then, so
    // CancelJob sends no request.
    if (FAILED(hr)) {
        CancelJob();
        return hr;
    }
    // One job per platen page: it is done once its page is here.
    if (!bFeeder) {
        // With the path cleared, the next Start creates a new job.
        m_jobPath.clear();
        m_bJobHasPages = false;
    }
    // Set last, because Read takes it to mean that m_page and m_pageLayout belong together.
    m_bScanning = true;
    return S_OK;
}

HRESULT CEsclSession::Read(BYTE* pb, DWORD cb, DWORD* pcbGot) noexcept
{
    *pcbGot = 0;
    KV_RETURN_HR_IF(!m_bScanning, E_UNEXPECTED);
    // The page is the image's lines at its own size; what a decoder did not
    // hold of it is white.
    const ULONGLONG cbPage = static_cast<ULONGLONG>(m_pageLayout.BytesPerLine()) * m_pageLayout.dwHeight;
    // Cannot go below zero: m_cbRead starts at 0 with each page and grows by no more than what is
    // left.
    const ULONGLONG cbLeft = cbPage - m_cbRead;
    if (cbLeft == 0) return S_FALSE;
    const DWORD cbCopy = static_cast<DWORD>(std::min<ULONGLONG>(cb, cbLeft));
    // With a page of 1000 bytes of which 900 are held, a read of 300 at position 800 returns 200
    // bytes: 100 copied and 100 filled with white. Past the held data this is 0, which also avoids
    // an unsigned wrap.
    const size_t cbHeld = m_cbRead < m_page.size() ? std::min<size_t>(cbCopy, m_page.size() - m_cbRead) : 0;
    if (cbHeld > 0) memcpy(pb, m_page.data() + m_cbRead, cbHeld);
    memset(pb + cbHeld, m_pageLayout.WhiteByte(), cbCopy - cbHeld);
    m_cbRead += cbCopy;
    *pcbGot = cbCopy;
    return S_OK;
}

// Tells the device to drop the job if it may still have pages. The answer is ignored and the path
// is forgotten in any case, so an unreachable device cannot keep the session tied to an old job.
void CEsclSession::CancelJob() noexcept
{
    if (!m_jobPath.empty() && m_bJobHasPages) {
        escl::RESPONSE response;
        m_http.Request(L"DELETE", m_jobPath, std::string(), kEsclMaxXmlBytes, kEsclXmlTimeoutMs, &response);
    }
    m_jobPath.clear();
    m_bJobHasPages = false;
}

// Ends the batch and gives up the page, but keeps the choice and m_bParameters, so Start may
// follow without another Apply.
HRESULT CEsclSession::Stop() noexcept
{
    m_bCancel = false;
    CancelJob();
    m_page.clear();
    // Asks for the page's memory back; Start only clears the buffer, so its capacity can serve the
    // next page of a batch.
    m_page.shrink_to_fit();
    m_cbRead = 0;
    m_bScanning = false;
    return S_OK;
}

// After this Start answers E_UNEXPECTED until Apply succeeds again. The connection, capabilities
// and choice remain.
void CEsclSession::Reset() noexcept
{
    Stop();
    m_bParameters = false;
}
