/*
 * Runs one scanner session, from opening the device to handing out decoded page bytes. Open reads
 * the capabilities and settles a first choice; Apply and the option setters change m_choice, and
 * Compose turns it into the ticket and layout a job is created with. Start opens a job, or goes on
 * with the open one, and fetches a whole page into m_page, from which Read copies. m_bJob and
 * m_bScanning decide whether options may change and which layout Page reports. Start needs a
 * record taken by Apply first, and Read needs a successful Start.
 */
#include "drivers/wsd/wsd_session.h"

#include <kvdevmgr/status.h>
#include "drivers/wsd/kvwsd.h"

#include <kvscanopt.h>

#include <algorithm>
#include <cstring>

namespace {

// Thousandths of an inch as pixels at a resolution, halves rounded up.
DWORD Pixels(DWORD dwThousandths, WORD wDpi) noexcept
{
    // The product is taken in 64 bits because a large size times the resolution can pass 32. At
    // 300 dpi, 8500 thousandths give 2550500 / 1000 = 2550 pixels, and 5 thousandths, exactly 1.5
    // pixels, give 2000 / 1000 = 2.
    return static_cast<DWORD>((static_cast<ULONGLONG>(dwThousandths) * wDpi + 500) / 1000);
}

// The image format asked for: PNG (lossless) first, then the others the
// system's imaging component reads.
std::string ChooseFormat(const std::vector<std::string>& formats)
{
    for (const char* psz : {"png", "tiff-single-uncompressed", "dib", "jfif", "exif"})
        if (std::find(formats.begin(), formats.end(), psz) != formats.end()) return psz;
    // Empty when none of these is on offer; Open then fails with KVWSD_E_NOT_OFFERED.
    return std::string();
}

// A best of 0 means nothing is picked yet, and is the answer for an empty list. The comparison is
// strict, so a tie stays with the earlier entry: for 250 among 200, 300 and 600, 200 is kept
// because 300 is also 50 away.
WORD Nearest(const std::vector<WORD>& values, WORD w) noexcept
{
    WORD best = 0;
    for (WORD v : values)
        if (best == 0 || (v > w ? v - w : w - v) < (best > w ? best - w : w - best)) best = v;
    return best;
}

}  // namespace

CWsdSession::CWsdSession(const std::string& model) : m_model(model.substr(0, 15)) {}

// The status passed in is not looked at: the text comes from the last fault the client holds, and
// is empty when that has no code.
std::wstring CWsdSession::Explain(HRESULT) const
{
    const wsd::SOAP_FAULT& fault = m_client.LastFault();
    if (fault.code.empty()) return std::wstring();
    return L"the scanner answered a fault: " + (fault.subcode.empty() ? fault.code : fault.subcode) +
           (fault.reason.empty() ? std::wstring() : L" (" + fault.reason + L")");
}

CWsdSession::~CWsdSession() { Close(); }

// Each step feeds the next: the client opens the parsed endpoint, and the format, choice and
// options come from the capabilities it answers. A failed step returns before m_choice is set.
HRESULT CWsdSession::Open(LPCWSTR pszDevName) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_IF_FAILED(wsd::ParseDeviceName(pszDevName, &m_endpoint));
        const std::wstring name = wsd::DeviceName(m_endpoint);
        m_lockName = std::string(name.begin(), name.end());
        KV_RETURN_IF_FAILED(m_client.Open(m_endpoint));
        KV_RETURN_IF_FAILED(m_client.GetMetadata(&m_metadata));
        KV_RETURN_IF_FAILED(m_client.GetCapabilities(&m_caps));
        m_format = ChooseFormat(m_caps.formats);
        KV_RETURN_HR_IF(m_format.empty(), KVWSD_E_NOT_OFFERED);
        // Until a record says otherwise: the platen (else the feeder) and its whole area.
        CHOICE c;
        c.wSource = m_caps.platen.bPresent ? WORD{KVWSD_SOURCE_PLATEN} : WORD{KVWSD_SOURCE_FEEDER};
        c.dwX1 = SourceCaps(c.wSource).dwMaxWidth;
        c.dwY1 = SourceCaps(c.wSource).dwMaxHeight;
        // The default colour mode and 300 by 300 dpi may not be on offer, so they are fitted to
        // the source before they become the session's choice.
        Fit(&c);
        m_choice = c;
        BuildOptions();
        return S_OK;
    });
}

// The job goes first, since cancelling it needs the client still open.
void CWsdSession::Close() noexcept
{
    CancelJob();
    m_client.Close();
}

// Source numbers from a client's record are compared and stored without translation, so the two
// sets of constants have to agree.
static_assert(KVWSD_SOURCE_DEFAULT == KVSRC_DEFAULT && KVWSD_SOURCE_PLATEN == KVSRC_FLATBED &&
              KVWSD_SOURCE_FEEDER == KVSRC_FEEDER && KVWSD_SOURCE_FEEDER_DUPLEX == KVSRC_DUPLEX);
static_assert(KVWSD_E_NO_DOCUMENTS == KVDRV_E_NO_DOCUMENTS);

// The result is a reference, so the empty capabilities for a duplex source the device lacks are a
// static object. A number that is neither feeder source gets the platen's, present or not.
const wsd::SOURCE_CAPS& CWsdSession::SourceCaps(WORD wSource) const noexcept
{
    static const wsd::SOURCE_CAPS kNone;
    switch (wSource) {
    case KVWSD_SOURCE_FEEDER:
        return m_caps.feeder;
    case KVWSD_SOURCE_FEEDER_DUPLEX:
        return m_caps.bDuplex ? m_caps.feeder : kNone;
    default:
        return m_caps.platen;
    }
}

HRESULT CWsdSession::Capabilities(SCANNER_CAPABILITIES* pCaps) noexcept
{
    *pCaps = SCANNER_CAPABILITIES{};
    const wsd::SOURCE_CAPS& caps = m_caps.platen.bPresent ? m_caps.platen : m_caps.feeder;
    // The object's model number, when it has one, is the kit's to report.
    std::string model = m_model;
    // Only printable ASCII is kept from the wide name, as each character is narrowed to one byte.
    if (model.empty())
        for (wchar_t c : m_metadata.modelName.empty() ? m_caps.name : m_metadata.modelName)
            if (c >= 0x20 && c < 0x7F) model += static_cast<char>(c);
    memcpy(pCaps->byModelNumber, model.data(), std::min<size_t>(model.size(), 15));
    const auto [itMin, itMax] = std::minmax_element(caps.xResolutions.begin(), caps.xResolutions.end());
    pCaps->wOpticalResolution = caps.wOpticalX ? caps.wOpticalX : *itMax;
    pCaps->wMaximumXResolution = *itMax;
    pCaps->wMaximumYResolution = *std::max_element(caps.yResolutions.begin(), caps.yResolutions.end());
    pCaps->wMinimumResolution = *itMin;
    pCaps->dwMaximumWidth = caps.dwMaxWidth;
    pCaps->dwMaximumHeight = caps.dwMaxHeight;
    pCaps->dwMinimumWidth = std::max<DWORD>(caps.dwMinWidth, 1);
    pCaps->dwMinimumHeight = std::max<DWORD>(caps.dwMinHeight, 1);
    if (caps.dwColorModes & wsd::WSD_COLOR_RGB24) {
        pCaps->dwScanModesSupported |= KVWSD_MODE_COLOR;
        pCaps->byColorBitsPerChannel[0] = 8;
    }
    if (caps.dwColorModes & wsd::WSD_COLOR_GREY8) {
        pCaps->dwScanModesSupported |= KVWSD_MODE_GREY;
        pCaps->byGreyBitsPerChannel[0] = 8;
    }
    if (m_caps.platen.bPresent) pCaps->wPaperPath |= KVSRC_PATH_FLATBED;
    if (m_caps.feeder.bPresent) pCaps->wPaperPath |= KVSRC_PATH_FEEDER;
    if (m_caps.bDuplex) pCaps->wPaperPath |= KVSRC_PATH_DUPLEX;
    return S_OK;
}

// Both results are written only after the last check, so a refused choice leaves the caller's
// ticket and layout untouched. Apply uses this to test a choice before storing it.
HRESULT CWsdSession::Compose(const CHOICE& c, wsd::SCAN_TICKET* pTicket, escl::PAGE_LAYOUT* pLayout) const
{
    KV_RETURN_HR_IF(c.wSource < KVWSD_SOURCE_PLATEN || c.wSource > KVWSD_SOURCE_FEEDER_DUPLEX, KVWSD_E_NOT_OFFERED);
    const wsd::SOURCE_CAPS& caps = SourceCaps(c.wSource);
    KV_RETURN_HR_IF(!caps.bPresent, KVWSD_E_NOT_OFFERED);
    wsd::SCAN_TICKET ticket;
    ticket.pszSource = c.wSource == KVWSD_SOURCE_PLATEN ? "Platen" : c.wSource == KVWSD_SOURCE_FEEDER ? "ADF" : "ADFDuplex";
    // A platen gives one image; a feeder's job is left open-ended, and Start ends it when the
    // device has no more.
    ticket.dwImages = c.wSource == KVWSD_SOURCE_PLATEN ? 1 : 0;
    ticket.pszFormat = m_format.c_str();
    if (c.dwMode == KVWSD_MODE_COLOR && (caps.dwColorModes & wsd::WSD_COLOR_RGB24))
        ticket.pszColor = "RGB24";
    else if (c.dwMode == KVWSD_MODE_GREY && (caps.dwColorModes & wsd::WSD_COLOR_GREY8))
        ticket.pszColor = "Grayscale8";
    else
        return KVWSD_E_NOT_OFFERED;
    KV_RETURN_HR_IF(!caps.Offers(c.wXResolution, c.wYResolution), KVWSD_E_NOT_OFFERED);
    ticket.wXResolution = c.wXResolution;
    ticket.wYResolution = c.wYResolution;
    // Checked before the subtractions below, which are unsigned and would wrap for crossed
    // corners.
    KV_RETURN_HR_IF(c.dwX1 <= c.dwX0 || c.dwY1 <= c.dwY0 || c.dwX1 > caps.dwMaxWidth || c.dwY1 > caps.dwMaxHeight,
                    E_INVALIDARG);
    ticket.dwX = c.dwX0;
    ticket.dwY = c.dwY0;
    ticket.dwWidth = c.dwX1 - c.dwX0;
    ticket.dwHeight = c.dwY1 - c.dwY0;

    escl::PAGE_LAYOUT layout;
    layout.dwWidth = Pixels(ticket.dwWidth, ticket.wXResolution);
    layout.dwHeight = Pixels(ticket.dwHeight, ticket.wYResolution);
    layout.bGrey = c.dwMode == KVWSD_MODE_GREY;
    // A very thin area can round to nothing: 1 thousandth at 300 dpi is 800 / 1000 = 0 pixels,
    // while 2 thousandths are 1100 / 1000 = 1.
    KV_RETURN_HR_IF(layout.dwWidth == 0 || layout.dwHeight == 0, E_INVALIDARG);
    // Limits the decoded page to 1 GiB; the multiplication is 64-bit so that the test itself
    // cannot overflow.
    KV_RETURN_HR_IF(static_cast<ULONGLONG>(layout.BytesPerLine()) * layout.dwHeight > 0x40000000, E_INVALIDARG);
    *pTicket = ticket;
    *pLayout = layout;
    return S_OK;
}

void CWsdSession::Fit(CHOICE* pChoice) const
{
    CHOICE& c = *pChoice;
    const wsd::SOURCE_CAPS& caps = SourceCaps(c.wSource);
    const DWORD dwModeBit = c.dwMode == KVWSD_MODE_GREY ? wsd::WSD_COLOR_GREY8 : wsd::WSD_COLOR_RGB24;
    if (!(caps.dwColorModes & dwModeBit))
        c.dwMode = (caps.dwColorModes & wsd::WSD_COLOR_RGB24) ? KVWSD_MODE_COLOR : KVWSD_MODE_GREY;
    // A pair on offer is kept. Otherwise the down value is sought near the across value just
    // chosen, so the pair comes out equal when both lists have that value.
    if (!caps.Offers(c.wXResolution, c.wYResolution)) {
        c.wXResolution = Nearest(caps.xResolutions, c.wXResolution);
        c.wYResolution = Nearest(caps.yResolutions, c.wXResolution);
    }
    // Far corners are clipped first and then compared with the near ones. With a maximum width of
    // 8500, an area from 9000 to 12000 is clipped to 8500, is then empty, and becomes the full 0
    // to 8500.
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

// Works on a copy, so a refused record leaves the session's choice and any batch as they were.
// Nothing is fitted here: a new source whose resolutions or area do not suit the rest of the
// choice is refused by Compose.
HRESULT CWsdSession::Apply(const SCANNER_PARAMETERS& params, DWORD dwChanged) noexcept
{
    using namespace kvdriver;
    return GuardBoundary([&]() -> HRESULT {
        // The fields that changed are taken: what options set since stays.
        CHOICE c = m_choice;
        KV_RETURN_HR_IF(params.wScanMethod > KVWSD_SOURCE_FEEDER_DUPLEX, KVWSD_E_NOT_OFFERED);
        KV_RETURN_HR_IF(params.byBitsPerChannel != 0 && params.byBitsPerChannel != 8, KVWSD_E_NOT_OFFERED);
        // A client that knows nothing of sources leaves 0: the session's source.
        if ((dwChanged & KVREC_SOURCE) && params.wScanMethod != KVWSD_SOURCE_DEFAULT) {
            KV_RETURN_HR_IF(!SourceCaps(params.wScanMethod).bPresent, KVWSD_E_NOT_OFFERED);
            c.wSource = params.wScanMethod;
        }
        if (dwChanged & KVREC_MODE) {
            KV_RETURN_HR_IF(params.dwScanMode != KVWSD_MODE_COLOR && params.dwScanMode != KVWSD_MODE_GREY,
                            KVWSD_E_NOT_OFFERED);
            c.dwMode = params.dwScanMode;
        }
        if (dwChanged & KVREC_RESOLUTION) {
            c.wXResolution = params.wXResolution;
            c.wYResolution = params.wYResolution;
        }
        if (dwChanged & KVREC_AREA) {
            const wsd::SOURCE_CAPS& caps = SourceCaps(c.wSource);
            KV_RETURN_HR_IF(params.dwLeft > caps.dwMaxWidth || params.dwTop > caps.dwMaxHeight, E_INVALIDARG);
            c.dwX0 = params.dwLeft;
            c.dwY0 = params.dwTop;
            // An extent of 0 counts as 1. A sum that wraps past 32 bits ends up below the near
            // corner, which Compose refuses.
            c.dwX1 = c.dwX0 + std::max<DWORD>(params.dwWidth, 1);
            c.dwY1 = c.dwY0 + std::max<DWORD>(params.dwLength, 1);
        }
        wsd::SCAN_TICKET ticket;
        escl::PAGE_LAYOUT layout;
        KV_RETURN_IF_FAILED(Compose(c, &ticket, &layout));

        // A batch in progress goes on only with the ticket it began with.
        if (m_bJob && !(m_choice == c)) CancelJob();
        m_choice = c;
        m_bParameters = true;
        m_bScanning = false;
        // A job still open here has an unchanged choice, so its ticket and layout stay in force.
        if (!m_bJob) {
            m_ticket = ticket;
            m_layout = layout;
        }
        return S_OK;
    });
}

// While a page is being read, its own decoded layout is reported, which may differ from the one
// asked for.
HRESULT CWsdSession::Page(BUFFER_INFO* pBuffer) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        escl::PAGE_LAYOUT layout = m_pageLayout;
        wsd::SCAN_TICKET ticket = m_ticket;
        // Before a page: what the options chose since the record; between
        // the pages of a batch: the batch's own.
        if (!m_bScanning && !m_bJob) KV_RETURN_IF_FAILED(Compose(m_choice, &ticket, &layout));
        if (!m_bScanning && m_bJob) layout = m_layout;
        *pBuffer = BUFFER_INFO{};
        pBuffer->dwPixelWidth = layout.dwWidth;
        pBuffer->dwPixelHeight = layout.dwHeight;
        pBuffer->dwBytesPerLine = layout.BytesPerLine();
        pBuffer->dwReserved[KVBUF_BITS_PER_SAMPLE] = 8;
        pBuffer->dwReserved[KVBUF_X_RESOLUTION] = ticket.wXResolution;
        pBuffer->dwReserved[KVBUF_Y_RESOLUTION] = ticket.wYResolution;
        return S_OK;
    });
}

HRESULT CWsdSession::CreateJob() noexcept
{
    const DWORD dwStart = ::GetTickCount();
    for (;;) {
        const HRESULT hr = m_client.CreateJob(m_ticket, &m_job);
        // The wait is added before comparing, so no sleep begins that would end past the limit.
        // The unsigned difference stays right when the tick count wraps.
        if (hr == KVWSD_E_DEVICE_BUSY && ::GetTickCount() - dwStart + 1000 <= kWsdBusyRetryMs) {
            ::Sleep(1000);
            continue;
        }
        KV_RETURN_IF_FAILED(hr);
        m_bJob = true;
        m_cJobPages = 0;
        return S_OK;
    }
}

HRESULT CWsdSession::FetchPage() noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        const ULONGLONG cbPromised = static_cast<ULONGLONG>(m_layout.BytesPerLine()) * m_layout.dwHeight;
        // Allows an image twice the size of the raw page plus some slack. Compose permits pages of
        // 1 GiB, whose double no longer fits 0x7FFFFFFF, hence the cap.
        const DWORD cbMax = static_cast<DWORD>(std::min<ULONGLONG>(2 * cbPromised + kWsdImageSlackBytes, 0x7FFFFFFF));
        std::string image;
        KV_RETURN_IF_FAILED(m_client.RetrieveImage(m_job, cbMax, &image));
        // Counted before decoding: Start uses the count to tell a job forgotten after its last
        // page from one lost before its first.
        ++m_cJobPages;
        // The page is the device's image, at its own size.
        m_pageLayout = m_layout;
        return escl::DecodePage(image, m_layout, &m_page, &m_pageLayout) == S_OK ? S_OK : KVWSD_E_PROTOCOL;
    });
}

HRESULT CWsdSession::Start() noexcept
{
    KV_RETURN_HR_IF(!m_bParameters, E_UNEXPECTED);
    m_page.clear();
    m_cbRead = 0;
    m_bScanning = false;
    const bool bFeeder = m_choice.wSource != KVWSD_SOURCE_PLATEN;
    if (!m_bJob) {
        // A new job has what options chose since the record.
        KV_RETURN_IF_FAILED(GuardBoundary([&] { return Compose(m_choice, &m_ticket, &m_layout); }));
        KV_RETURN_IF_FAILED(CreateJob());
    }
    HRESULT hr = FetchPage();
    // A feeder's batch ends when the device has no more images, or (some
    // devices) forgets the job once its last image is taken.
    if (bFeeder && (hr == KVWSD_E_NO_DOCUMENTS || (hr == KVWSD_E_JOB_GONE && m_cJobPages > 0))) {
        m_bJob = false;
        return KVWSD_E_NO_DOCUMENTS;
    }
    if (FAILED(hr)) {
        // The device no longer knows this job, so clearing the flag keeps CancelJob from sending a
        // cancel for it.
        if (hr == KVWSD_E_JOB_GONE) m_bJob = false;
        CancelJob();
        return hr;
    }
    // One job per platen page: it is done once its page is here.
    if (!bFeeder) m_bJob = false;
    m_bScanning = true;
    return S_OK;
}

// S_FALSE marks the end of the page, once every byte has been handed out. A request for 0 bytes
// before that gives S_OK with a count of 0 and does not touch pb.
HRESULT CWsdSession::Read(BYTE* pb, DWORD cb, DWORD* pcbGot) noexcept
{
    *pcbGot = 0;
    KV_RETURN_HR_IF(!m_bScanning, E_UNEXPECTED);
    const size_t cbLeft = m_page.size() - m_cbRead;
    if (cbLeft == 0) return S_FALSE;
    const DWORD cbCopy = static_cast<DWORD>(std::min<size_t>(cb, cbLeft));
    if (cbCopy > 0) memcpy(pb, m_page.data() + m_cbRead, cbCopy);
    m_cbRead += cbCopy;
    *pcbGot = cbCopy;
    return S_OK;
}

void CWsdSession::CancelJob() noexcept
{
    if (m_bJob) m_client.CancelJob(m_job);
    m_bJob = false;
}

HRESULT CWsdSession::Stop() noexcept
{
    CancelJob();
    m_page.clear();
    m_page.shrink_to_fit();
    m_cbRead = 0;
    m_bScanning = false;
    return S_OK;
}

// Beyond Stop, this makes Start fail with E_UNEXPECTED until Apply takes a record again; m_choice
// is kept.
void CWsdSession::Reset() noexcept
{
    Stop();
    m_bParameters = false;
}
