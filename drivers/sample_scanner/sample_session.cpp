#include "sample_session.h"

#include "kvsample.h"
#include "test_page.h"

#include <kvdevmgr/driverkit/scanner_driver.h>
#include <kvdevmgr/status.h>

#include <cstring>
#include <new>

CSampleSession::CSampleSession(const std::string& model) : m_model(model.empty() ? kSampleDefaultModel : model)
{
    for (auto& table : m_abyGamma)
        for (int i = 0; i < 256; ++i) table[i] = static_cast<BYTE>(i);
}

HRESULT CSampleSession::Open(LPCWSTR pszDevName) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        std::wstring key = pszDevName ? pszDevName : L"";
        if (!key.empty()) ::CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
        const int cb = ::WideCharToMultiByte(CP_UTF8, 0, key.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string name(cb > 0 ? static_cast<size_t>(cb) - 1 : 0, '\0');
        if (cb > 1) ::WideCharToMultiByte(CP_UTF8, 0, key.c_str(), -1, name.data(), cb, nullptr, nullptr);
        m_lockName = "kvsample:" + name;
        InitSampleSettings(m_settings, pszDevName);
        return S_OK;
    });
}

void CSampleSession::Close() noexcept { m_bScanning = false; }

HRESULT CSampleSession::Capabilities(SCANNER_CAPABILITIES* pCaps) noexcept
{
    SCANNER_CAPABILITIES caps{};
    // All 16 bytes, terminated only when shorter.
    memcpy(caps.byModelNumber, m_model.data(), std::min(m_model.size(), sizeof(caps.byModelNumber)));
    caps.wOpticalResolution = kSampleMaximumResolution;
    caps.wMaximumXResolution = kSampleMaximumResolution;
    caps.wMaximumYResolution = kSampleMaximumResolution;
    caps.wMinimumResolution = kSampleMinimumResolution;
    caps.dwMaximumWidth = kSamplePlatenWidth;
    caps.dwMinimumWidth = kSampleMinimumSize;
    caps.dwMaximumHeight = kSamplePlatenHeight;
    caps.dwMinimumHeight = kSampleMinimumSize;
    caps.dwScanModesSupported = KVSAMPLE_MODE_BLACK_WHITE | KVSAMPLE_MODE_GREY | KVSAMPLE_MODE_COLOR;
    caps.wGreyChannelsSupported = 1;
    caps.wPaperPath = KVSRC_PATH_FLATBED | KVSRC_PATH_FEEDER | KVSRC_PATH_DUPLEX;
    caps.wGammaTableSize = 256;
    caps.byColorBitsPerChannel[0] = 8;
    caps.byGreyBitsPerChannel[0] = 8;
    caps.byGreyBitsPerChannel[1] = 1;
    caps.dwGammaEntriesPerChannel = 256;
    caps.dwGammaMaxEntryValue = 255;
    caps.dwGammaBytesPerEntry = 1;
    caps.wMaxGreyCCDResolution = kSampleMaximumResolution;
    *pCaps = caps;
    return S_OK;
}

HRESULT CSampleSession::Apply(const SCANNER_PARAMETERS& record, DWORD dwChanged) noexcept
{
    using namespace kvdriver;
    // The fields that changed come from the record; the others stay as the
    // options made them.
    SCANNER_PARAMETERS next = m_bParameters ? m_params : record;
    if (dwChanged & KVREC_MODE) next.dwScanMode = record.dwScanMode;
    if (dwChanged & (KVREC_MODE | KVREC_DEPTH)) next.byBitsPerChannel = record.byBitsPerChannel;
    if (dwChanged & KVREC_RESOLUTION) {
        next.wXResolution = record.wXResolution;
        next.wYResolution = record.wYResolution;
    }
    if (dwChanged & KVREC_AREA) {
        next.dwLeft = record.dwLeft;
        next.dwTop = record.dwTop;
        next.dwWidth = record.dwWidth;
        next.dwLength = record.dwLength;
    }
    if (dwChanged & KVREC_THRESHOLD) next.dwBWThreshold = record.dwBWThreshold;
    BUFFER_INFO buffer;
    KV_RETURN_IF_FAILED(ComputeBufferInfo(next, &buffer));
    KV_RETURN_IF_FAILED(CheckSampleSource(record));
    m_params = next;
    m_bParameters = true;
    m_settings.dwMode = next.dwScanMode;
    m_settings.wResolution = next.wXResolution;
    m_settings.dwThreshold = next.dwBWThreshold >= 1 && next.dwBWThreshold <= 255 ? next.dwBWThreshold : 128;
    if ((dwChanged & KVREC_SOURCE) && record.wScanMethod != KVSRC_DEFAULT) m_settings.wSource = record.wScanMethod;
    return S_OK;
}

HRESULT CSampleSession::Page(BUFFER_INFO* pBuffer) noexcept
{
    BUFFER_INFO buffer = m_buffer;
    SCANNER_PARAMETERS params = m_scanned;
    if (!m_bScanning) {
        if (!m_bParameters) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
        params = m_params;
        KV_RETURN_IF_FAILED(ComputeBufferInfo(params, &buffer));
    }
    buffer.dwReserved[KVBUF_BITS_PER_SAMPLE] = params.dwScanMode == KVSAMPLE_MODE_BLACK_WHITE ? 1 : 8;
    buffer.dwReserved[KVBUF_X_RESOLUTION] = params.wXResolution;
    buffer.dwReserved[KVBUF_Y_RESOLUTION] = params.wYResolution;
    *pBuffer = buffer;
    return S_OK;
}

HRESULT CSampleSession::Start() noexcept
{
    if (!m_bParameters) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
    m_bScanning = false;
    BUFFER_INFO buffer;
    KV_RETURN_IF_FAILED(ComputeBufferInfo(m_params, &buffer));
    KV_RETURN_IF_FAILED(FeedSamplePage(m_settings, &m_settings.dwPage));
    m_scanned = m_params;
    m_buffer = buffer;
    m_bScanning = true;
    m_dwNextByte = 0;
    return S_OK;
}

HRESULT CSampleSession::Read(BYTE* pb, DWORD cb, DWORD* pcbGot) noexcept
{
    *pcbGot = 0;
    if (!m_bScanning) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
    const DWORD dwBytesPerLine = m_buffer.dwBytesPerLine;
    const DWORD dwPageBytes = dwBytesPerLine * m_buffer.dwPixelHeight;
    if (m_dwNextByte >= dwPageBytes) return S_FALSE;
    try {
        const CTestPage page(m_scanned, m_buffer, m_model.c_str(), m_abyGamma, m_settings.lBrightness,
                             m_settings.dwPage);
        std::vector<BYTE> line(dwBytesPerLine);
        DWORD dwRendered = MAXDWORD;
        DWORD dwCopied = 0;
        while (dwCopied < cb && m_dwNextByte < dwPageBytes) {
            const DWORD dwLine = m_dwNextByte / dwBytesPerLine;
            const DWORD dwInLine = m_dwNextByte % dwBytesPerLine;
            if (dwRendered != dwLine) {
                page.RenderLine(dwLine, line.data());
                dwRendered = dwLine;
            }
            const DWORD cbCopy = std::min(dwBytesPerLine - dwInLine, cb - dwCopied);
            memcpy(pb + dwCopied, line.data() + dwInLine, cbCopy);
            dwCopied += cbCopy;
            m_dwNextByte += cbCopy;
        }
        *pcbGot = dwCopied;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CSampleSession::Stop() noexcept
{
    m_bScanning = false;
    return S_OK;
}

void CSampleSession::Reset() noexcept
{
    m_bScanning = false;
    m_bParameters = false;
    m_dwNextByte = 0;
}

HRESULT CSampleSession::Lamp(BYTE* pbOn) noexcept
{
    *pbOn = m_bLampOn;
    return S_OK;
}

HRESULT CSampleSession::SetLamp(bool bOn) noexcept
{
    m_bLampOn = bOn ? 1 : 0;
    return S_OK;
}

HRESULT CSampleSession::SetGamma(DWORD cEntries, const BYTE* pbRed, const BYTE* pbGreen, const BYTE* pbBlue) noexcept
{
    // The capabilities promise tables of 256 one-byte entries.
    if (cEntries != 256) return E_INVALIDARG;
    memcpy(m_abyGamma[0], pbRed, 256);
    memcpy(m_abyGamma[1], pbGreen, 256);
    memcpy(m_abyGamma[2], pbBlue, 256);
    return S_OK;
}
