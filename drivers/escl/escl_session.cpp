#include "drivers/escl/escl_session.h"

#include "base/status.h"
#include "base/text.h"
#include "drivers/escl/kvescl.h"
#include "drivers/escl/protocol/certificate_pins.h"

#include <kvscanopt.h>

#include <algorithm>
#include <cstring>

namespace {

// Thousandths of an inch as 300ths, rounded.
DWORD ThreeHundredths(DWORD dwThousandths) noexcept
{
    return static_cast<DWORD>((static_cast<ULONGLONG>(dwThousandths) * 3 + 5) / 10);
}

// 300ths of an inch as thousandths, rounded down.
DWORD Thousandths(DWORD dw300) noexcept { return static_cast<DWORD>(static_cast<ULONGLONG>(dw300) * 10 / 3); }

// 300ths of an inch as pixels at a resolution, halves rounded up.
DWORD Pixels(DWORD dw300, WORD wDpi) noexcept
{
    return static_cast<DWORD>((static_cast<ULONGLONG>(dw300) * wDpi + 150) / 300);
}

// The document format asked for: PNG (lossless) first, then JPEG, then
// whatever else the device lists that is an image.
std::string ChooseFormat(const std::vector<std::string>& formats)
{
    for (const char* psz : {"image/png", "image/jpeg"})
        if (std::find(formats.begin(), formats.end(), psz) != formats.end()) return psz;
    for (const auto& format : formats)
        if (format.rfind("image/", 0) == 0) return format;
    return std::string();
}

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

CEsclSession::CEsclSession(std::string model) : m_model(std::move(model)) {}

CEsclSession::~CEsclSession() { Close(); }

HRESULT CEsclSession::Open(LPCWSTR pszDevName) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_IF_FAILED(escl::ParseDeviceUrl(pszDevName, &m_url));
        m_lockName = "escl:" + Utf8(m_url.Text());
        const std::wstring pin = m_url.bHttps ? escl::LoadPinnedCertificate(m_url.HostPort()) : std::wstring();
        KV_RETURN_IF_FAILED(m_http.Open(m_url, escl::TLS_TRUST::Pinned, pin));
        escl::RESPONSE response;
        KV_RETURN_IF_FAILED(m_http.Request(L"GET", m_url.path + L"/ScannerCapabilities", std::string(),
                                           kEsclMaxXmlBytes, kEsclXmlTimeoutMs, &response));
        KV_RETURN_HR_IF(response.dwStatus != 200, StatusOf(response.dwStatus));
        return escl::ParseCapabilities(response.body, &m_caps);
    });
}

void CEsclSession::Close() noexcept
{
    CancelJob();
    m_lock.Release();
    m_http.Close();
}

// The sources are the fields and values every driver reads.
static_assert(KVESCL_SOURCE_DEFAULT == KVSRC_DEFAULT && KVESCL_SOURCE_PLATEN == KVSRC_FLATBED &&
              KVESCL_SOURCE_FEEDER == KVSRC_FEEDER && KVESCL_SOURCE_FEEDER_DUPLEX == KVSRC_DUPLEX);
static_assert(KVESCL_SOURCE_BIT_PLATEN == KVSRC_PATH_FLATBED && KVESCL_SOURCE_BIT_FEEDER == KVSRC_PATH_FEEDER &&
              KVESCL_SOURCE_BIT_FEEDER_DUPLEX == KVSRC_PATH_DUPLEX);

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
    const escl::INPUT_CAPS& caps = m_caps.platen.bPresent ? m_caps.platen : m_caps.feeder;
    const std::string& model = m_model.empty() ? m_caps.makeAndModel : m_model;
    memcpy(pCaps->byModelNumber, model.data(), std::min<size_t>(model.size(), 15));
    pCaps->wOpticalResolution = pCaps->wMaximumXResolution = pCaps->wMaximumYResolution = caps.MaxResolution();
    pCaps->wMinimumResolution = caps.MinResolution();
    pCaps->dwMaximumWidth = Thousandths(caps.dwMaxWidth);
    pCaps->dwMaximumHeight = Thousandths(caps.dwMaxHeight);
    pCaps->dwMinimumWidth = std::max<DWORD>(Thousandths(caps.dwMinWidth), 1);
    pCaps->dwMinimumHeight = std::max<DWORD>(Thousandths(caps.dwMinHeight), 1);
    if (caps.dwColorModes & escl::COLOR_MODE_RGB24) {
        pCaps->dwScanModesSupported |= KVESCL_MODE_COLOR;
        pCaps->byColorBitsPerChannel[0] = 8;
    }
    if (caps.dwColorModes & escl::COLOR_MODE_GREY8) {
        pCaps->dwScanModesSupported |= KVESCL_MODE_GREY;
        pCaps->byGreyBitsPerChannel[0] = 8;
    }
    if (m_caps.platen.bPresent) pCaps->wPaperPath |= KVESCL_SOURCE_BIT_PLATEN;
    if (m_caps.feeder.bPresent) pCaps->wPaperPath |= KVESCL_SOURCE_BIT_FEEDER;
    if (m_caps.feederDuplex.bPresent) pCaps->wPaperPath |= KVESCL_SOURCE_BIT_FEEDER_DUPLEX;
    return S_OK;
}

HRESULT CEsclSession::Apply(const SCANNER_PARAMETERS& given, BUFFER_INFO* pBuffer) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        // A client that knows nothing of sources leaves 0: the session's
        // source so far, the platen at first.
        SCANNER_PARAMETERS params = given;
        if (params.wScanMethod == KVESCL_SOURCE_DEFAULT)
            params.wScanMethod = m_bParameters ? m_params.wScanMethod : WORD{KVESCL_SOURCE_PLATEN};
        KV_RETURN_HR_IF(params.wScanMethod > KVESCL_SOURCE_FEEDER_DUPLEX, KVESCL_E_NOT_OFFERED);
        const escl::INPUT_CAPS& caps = SourceCaps(params.wScanMethod);
        KV_RETURN_HR_IF(!caps.bPresent, KVESCL_E_NOT_OFFERED);
        escl::SCAN_SETTINGS settings;
        settings.pszSource = params.wScanMethod == KVESCL_SOURCE_PLATEN ? "Platen" : "Feeder";
        settings.bDuplex = params.wScanMethod == KVESCL_SOURCE_FEEDER_DUPLEX;
        if (params.dwScanMode == KVESCL_MODE_COLOR && (caps.dwColorModes & escl::COLOR_MODE_RGB24))
            settings.pszColorMode = "RGB24";
        else if (params.dwScanMode == KVESCL_MODE_GREY && (caps.dwColorModes & escl::COLOR_MODE_GREY8))
            settings.pszColorMode = "Grayscale8";
        else
            return KVESCL_E_NOT_OFFERED;
        KV_RETURN_HR_IF(params.byBitsPerChannel != 0 && params.byBitsPerChannel != 8, KVESCL_E_NOT_OFFERED);
        KV_RETURN_HR_IF(!caps.Offers(params.wXResolution, params.wYResolution), KVESCL_E_NOT_OFFERED);
        settings.wXResolution = params.wXResolution;
        settings.wYResolution = params.wYResolution;
        settings.dwX = ThreeHundredths(params.dwLeft);
        settings.dwY = ThreeHundredths(params.dwTop);
        settings.dwWidth = std::max<DWORD>(ThreeHundredths(params.dwWidth), 1);
        settings.dwHeight = std::max<DWORD>(ThreeHundredths(params.dwLength), 1);
        KV_RETURN_HR_IF(params.dwLeft > Thousandths(caps.dwMaxWidth) || params.dwTop > Thousandths(caps.dwMaxHeight) ||
                            settings.dwX + settings.dwWidth > caps.dwMaxWidth ||
                            settings.dwY + settings.dwHeight > caps.dwMaxHeight,
                        E_INVALIDARG);
        settings.format = ChooseFormat(caps.formats);
        KV_RETURN_HR_IF(settings.format.empty(), KVESCL_E_NOT_OFFERED);

        escl::PAGE_LAYOUT layout;
        layout.dwWidth = Pixels(settings.dwWidth, settings.wXResolution);
        layout.dwHeight = Pixels(settings.dwHeight, settings.wYResolution);
        layout.bGrey = params.dwScanMode == KVESCL_MODE_GREY;
        KV_RETURN_HR_IF(layout.dwWidth == 0 || layout.dwHeight == 0, E_INVALIDARG);
        KV_RETURN_HR_IF(static_cast<ULONGLONG>(layout.BytesPerLine()) * layout.dwHeight > 0x40000000, E_INVALIDARG);

        // A batch in progress goes on only with the parameters it began with.
        if (!m_jobPath.empty() && memcmp(&params, &m_params, sizeof(params)) != 0) CancelJob();
        m_params = params;
        m_settings = settings;
        m_layout = layout;
        m_bParameters = true;
        if (pBuffer) {
            *pBuffer = BUFFER_INFO{};
            pBuffer->dwPixelWidth = layout.dwWidth;
            pBuffer->dwPixelHeight = layout.dwHeight;
            pBuffer->dwBytesPerLine = layout.BytesPerLine();
            pBuffer->dwReserved[0] = 8;
        }
        return S_OK;
    });
}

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

HRESULT CEsclSession::CreateJob() noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        const bool bFeeder = m_params.wScanMethod != KVESCL_SOURCE_PLATEN;
        if (bFeeder) KV_RETURN_IF_FAILED(FeederLoaded());
        const std::string xml = escl::ScanSettingsXml(m_settings);
        const DWORD dwStart = ::GetTickCount();
        for (;;) {
            escl::RESPONSE response;
            KV_RETURN_IF_FAILED(m_http.Request(L"POST", m_url.path + L"/ScanJobs", xml, kEsclMaxXmlBytes,
                                               kEsclXmlTimeoutMs, &response));
            if (response.dwStatus == 201) {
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
                KV_RETURN_HR_IF(path.empty() || path.find_first_of(L" ?#\r\n") != std::wstring::npos,
                                KVESCL_E_PROTOCOL);
                m_jobPath = path;
                m_bJobHasPages = true;
                return S_OK;
            }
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
        const DWORD cbMax = static_cast<DWORD>(std::min<ULONGLONG>(2 * cbPromised + kEsclImageSlackBytes, 0x7FFFFFFF));
        const DWORD dwStart = ::GetTickCount();
        for (;;) {
            escl::RESPONSE response;
            // The page is decoded as it comes when its length is promised.
            escl::CStreamedPage streamed(m_layout);
            const HRESULT hr = m_http.Request(L"GET", m_jobPath + L"/NextDocument", std::string(), cbMax,
                                              kEsclPageTimeoutMs, &response, &streamed);
            if (streamed.Took()) return streamed.Finish(hr, &m_page);
            KV_RETURN_IF_FAILED(hr);
            if (response.dwStatus == 200) return escl::DecodePage(response.body, m_layout, &m_page);
            if (response.dwStatus == 503 && ::GetTickCount() - dwStart + 1000 <= kEsclBusyRetryMs) {
                ::Sleep(1000);
                continue;
            }
            if (response.dwStatus == 404 || response.dwStatus == 410) {
                // The job is over (a feeder's last page was fetched), or the
                // device forgot it.
                m_bJobHasPages = false;
                return KVESCL_E_JOB_GONE;
            }
            return StatusOf(response.dwStatus);
        }
    });
}

HRESULT CEsclSession::Start() noexcept
{
    KV_RETURN_HR_IF(!m_bParameters, E_UNEXPECTED);
    m_page.clear();
    m_cbRead = 0;
    m_bScanning = false;
    const bool bFeeder = m_params.wScanMethod != KVESCL_SOURCE_PLATEN;
    if (m_jobPath.empty()) {
        KV_RETURN_IF_FAILED(CreateJob());
    }
    HRESULT hr = FetchPage();
    if (hr == KVESCL_E_JOB_GONE && bFeeder) {
        // The batch has ended: no pages are left in the feeder.
        m_jobPath.clear();
        return KVESCL_E_NO_DOCUMENT;
    }
    if (FAILED(hr)) {
        CancelJob();
        return hr;
    }
    // One job per platen page: it is done once its page is here.
    if (!bFeeder) {
        m_jobPath.clear();
        m_bJobHasPages = false;
    }
    m_bScanning = true;
    return S_OK;
}

HRESULT CEsclSession::Read(BYTE* pb, DWORD cb, DWORD* pcbGot) noexcept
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

void CEsclSession::CancelJob() noexcept
{
    if (!m_jobPath.empty() && m_bJobHasPages) {
        escl::RESPONSE response;
        m_http.Request(L"DELETE", m_jobPath, std::string(), kEsclMaxXmlBytes, kEsclXmlTimeoutMs, &response);
    }
    m_jobPath.clear();
    m_bJobHasPages = false;
}

HRESULT CEsclSession::Stop() noexcept
{
    CancelJob();
    m_page.clear();
    m_page.shrink_to_fit();
    m_cbRead = 0;
    m_bScanning = false;
    return S_OK;
}

void CEsclSession::Reset() noexcept
{
    Stop();
    m_bParameters = false;
}
