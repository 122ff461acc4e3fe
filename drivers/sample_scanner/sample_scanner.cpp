#include "sample_scanner.h"

#include "device_sessions.h"
#include "kvsample.h"
#include "test_page.h"

#include <kvdevmgr/status.h>

#include <cstring>
#include <new>
#include <vector>

using kvdriver::Answer;

namespace {

CDeviceSessions& Sessions() noexcept { return CDeviceSessions::Instance(); }

}  // namespace

HRESULT CSampleScanner::Create(const char* pszModel, REFIID riid, void** ppv) noexcept
{
    return kvdriver::CScannerObject<CSampleScanner>::Create(riid, ppv,
                                                            pszModel && pszModel[0] ? pszModel : kSampleDefaultModel);
}

CSampleScanner::CSampleScanner(const char* pszModel) noexcept
{
    memset(m_szModel, 0, sizeof(m_szModel));
    strncpy(m_szModel, pszModel, sizeof(m_szModel) - 1);
}

CSampleScanner::~CSampleScanner()
{
    // A client that lets go of the object without closing its sessions must
    // not leave the device locked for everyone else.
    Sessions().CloseAll(this);
}

STDMETHODIMP CSampleScanner::OpenScannerSession(LPWSTR pszDevName, DWORD dwDevIOType, DWORD* phSession,
                                                DWORD* pdwErrorCode)
{
    // A virtual device is there on every port: the name and I/O type only
    // say which lock the session shares.
    return Answer(Sessions().Open(this, pszDevName, phSession), pdwErrorCode);
}

STDMETHODIMP CSampleScanner::CloseScannerSession(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().Close(this, hSession), pdwErrorCode);
}

STDMETHODIMP CSampleScanner::LockScanner(DWORD hSession, WORD wLockType, DWORD dwTimeout, DWORD* pdwErrorCode)
{
    // One kind of lock only: wLockType is accepted whatever its value.
    return Answer(Sessions().Lock(this, hSession, dwTimeout), pdwErrorCode);
}

STDMETHODIMP CSampleScanner::UnlockScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().Unlock(this, hSession), pdwErrorCode);
}

STDMETHODIMP CSampleScanner::GetLampStatus(DWORD hSession, BYTE* pbLampOn, DWORD* pdwErrorCode)
{
    if (pbLampOn == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(Sessions().WithSession(this, hSession,
                                         [&](SAMPLE_SESSION_STATE& s, bool) {
                                             *pbLampOn = s.bLampOn;
                                             return S_OK;
                                         }),
                  pdwErrorCode);
}

STDMETHODIMP CSampleScanner::LampOn(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().WithSession(this, hSession,
                                         [](SAMPLE_SESSION_STATE& s, bool) {
                                             s.bLampOn = 1;
                                             return S_OK;
                                         }),
                  pdwErrorCode);
}

STDMETHODIMP CSampleScanner::LampOff(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().WithSession(this, hSession,
                                         [](SAMPLE_SESSION_STATE& s, bool) {
                                             s.bLampOn = 0;
                                             return S_OK;
                                         }),
                  pdwErrorCode);
}

STDMETHODIMP CSampleScanner::GetScannerCapabilities(DWORD hSession, SCANNER_CAPABILITIES* pCapabilities,
                                                    DWORD* pdwErrorCode)
{
    if (pCapabilities == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(Sessions().WithSession(this, hSession,
                                         [&](SAMPLE_SESSION_STATE&, bool) {
                                             SCANNER_CAPABILITIES caps{};
                                             // All 16 bytes, terminated only when shorter.
                                             memcpy(caps.byModelNumber, m_szModel, sizeof(caps.byModelNumber));
                                             caps.wOpticalResolution = kSampleMaximumResolution;
                                             caps.wMaximumXResolution = kSampleMaximumResolution;
                                             caps.wMaximumYResolution = kSampleMaximumResolution;
                                             caps.wMinimumResolution = kSampleMinimumResolution;
                                             caps.dwMaximumWidth = kSamplePlatenWidth;
                                             caps.dwMinimumWidth = kSampleMinimumSize;
                                             caps.dwMaximumHeight = kSamplePlatenHeight;
                                             caps.dwMinimumHeight = kSampleMinimumSize;
                                             caps.dwScanModesSupported = KVSAMPLE_MODE_BLACK_WHITE |
                                                                         KVSAMPLE_MODE_GREY | KVSAMPLE_MODE_COLOR;
                                             caps.wGreyChannelsSupported = 1;
                                             caps.wGammaTableSize = 256;
                                             caps.byColorBitsPerChannel[0] = 8;
                                             caps.byGreyBitsPerChannel[0] = 8;
                                             caps.byGreyBitsPerChannel[1] = 1;
                                             caps.dwGammaEntriesPerChannel = 256;
                                             caps.dwGammaMaxEntryValue = 255;
                                             caps.dwGammaBytesPerEntry = 1;
                                             caps.wMaxGreyCCDResolution = kSampleMaximumResolution;
                                             *pCapabilities = caps;
                                             return S_OK;
                                         }),
                  pdwErrorCode);
}

STDMETHODIMP CSampleScanner::GetBufferInfo(DWORD hSession, SCANNER_PARAMETERS* pScanParam, BUFFER_INFO* pBufferInfo,
                                           DWORD* pdwErrorCode)
{
    if (pScanParam == nullptr || pBufferInfo == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(Sessions().WithSession(this, hSession,
                                         [&](SAMPLE_SESSION_STATE&, bool) {
                                             return ComputeBufferInfo(*pScanParam, pBufferInfo);
                                         }),
                  pdwErrorCode);
}

STDMETHODIMP CSampleScanner::InitializeScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().WithSession(this, hSession, [](SAMPLE_SESSION_STATE&, bool) { return S_OK; }),
                  pdwErrorCode);
}

STDMETHODIMP CSampleScanner::ResetScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().WithSession(this, hSession,
                                         [](SAMPLE_SESSION_STATE& s, bool) {
                                             s.bScanning = false;
                                             s.bParameters = false;
                                             s.dwNextByte = 0;
                                             return S_OK;
                                         }),
                  pdwErrorCode);
}

STDMETHODIMP CSampleScanner::SetScannerParameters(DWORD hSession, SCANNER_PARAMETERS* pScanParam, DWORD* pdwErrorCode)
{
    if (pScanParam == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(Sessions().WithSession(this, hSession,
                                         [&](SAMPLE_SESSION_STATE& s, bool) {
                                             if (s.bScanning) return HRESULT_FROM_WIN32(ERROR_BUSY);
                                             BUFFER_INFO buffer;
                                             KV_RETURN_IF_FAILED(ComputeBufferInfo(*pScanParam, &buffer));
                                             s.params = *pScanParam;
                                             s.buffer = buffer;
                                             s.bParameters = true;
                                             return S_OK;
                                         }),
                  pdwErrorCode);
}

STDMETHODIMP CSampleScanner::SetGammaTable(DWORD hSession, DWORD uSz, BYTE* pbyRed, BYTE* pbyGreen, BYTE* pbyBlue,
                                           DWORD* pdwErrorCode)
{
    // The capabilities promise tables of 256 one-byte entries.
    if (uSz != 256) return Answer(E_INVALIDARG, pdwErrorCode);
    if (pbyRed == nullptr || pbyGreen == nullptr || pbyBlue == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(Sessions().WithSession(this, hSession,
                                         [&](SAMPLE_SESSION_STATE& s, bool) {
                                             memcpy(s.abyGamma[0], pbyRed, 256);
                                             memcpy(s.abyGamma[1], pbyGreen, 256);
                                             memcpy(s.abyGamma[2], pbyBlue, 256);
                                             return S_OK;
                                         }),
                  pdwErrorCode);
}

STDMETHODIMP CSampleScanner::StartScan(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().WithSession(this, hSession,
                                         [](SAMPLE_SESSION_STATE& s, bool bLocked) {
                                             // Scanning moves the device: only the lock holder may.
                                             if (!bLocked) return HRESULT_FROM_WIN32(ERROR_NOT_LOCKED);
                                             if (!s.bParameters) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
                                             s.bScanning = true;
                                             s.dwNextByte = 0;
                                             return S_OK;
                                         }),
                  pdwErrorCode);
}

STDMETHODIMP CSampleScanner::StopScan(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().WithSession(this, hSession,
                                         [](SAMPLE_SESSION_STATE& s, bool) {
                                             s.bScanning = false;
                                             return S_OK;
                                         }),
                  pdwErrorCode);
}

HRESULT CSampleScanner::ReadPage(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead) noexcept
{
    *pdwBytesRead = 0;
    if (pbyBuffer == nullptr && dwBytes != 0) return E_POINTER;
    return Sessions().WithSession(this, hSession, [&](SAMPLE_SESSION_STATE& s, bool) -> HRESULT {
        if (!s.bScanning) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
        const DWORD dwBytesPerLine = s.buffer.dwBytesPerLine;
        const DWORD dwPageBytes = dwBytesPerLine * s.buffer.dwPixelHeight;
        // S_FALSE tells the reader the page has ended.
        if (s.dwNextByte >= dwPageBytes) return S_FALSE;
        try {
            const CTestPage page(s.params, s.buffer, m_szModel, s.abyGamma);
            std::vector<BYTE> line(dwBytesPerLine);
            DWORD dwRendered = MAXDWORD;
            DWORD dwCopied = 0;
            while (dwCopied < dwBytes && s.dwNextByte < dwPageBytes) {
                const DWORD dwLine = s.dwNextByte / dwBytesPerLine;
                const DWORD dwInLine = s.dwNextByte % dwBytesPerLine;
                if (dwRendered != dwLine) {
                    page.RenderLine(dwLine, line.data());
                    dwRendered = dwLine;
                }
                DWORD cb = dwBytesPerLine - dwInLine;
                if (cb > dwBytes - dwCopied) cb = dwBytes - dwCopied;
                memcpy(pbyBuffer + dwCopied, line.data() + dwInLine, cb);
                dwCopied += cb;
                s.dwNextByte += cb;
            }
            *pdwBytesRead = dwCopied;
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    });
}

STDMETHODIMP CSampleScanner::ReadScan(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwErrorCode)
{
    DWORD dwRead = 0;
    const HRESULT hr = ReadPage(hSession, pbyBuffer, dwBytes, &dwRead);
    // The caller cannot learn how much came: the rest of its buffer is zeroed.
    if (pbyBuffer && dwRead < dwBytes) memset(pbyBuffer + dwRead, 0, dwBytes - dwRead);
    return Answer(hr, pdwErrorCode);
}

STDMETHODIMP CSampleScanner::ReadScanEx(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead,
                                        DWORD* pdwErrorCode)
{
    if (pdwBytesRead == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(ReadPage(hSession, pbyBuffer, dwBytes, pdwBytesRead), pdwErrorCode);
}
