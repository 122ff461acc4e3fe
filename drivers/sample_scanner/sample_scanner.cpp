/*
 * Implements the virtual scanner's COM object on top of the session table. Calls check their
 * pointers, and those that need a session's state run a callback through WithSession, which hands
 * them the state and a flag for the scanner lock. StartScan needs an open session, the lock and an
 * accepted record; ReadPage then renders the page piece by piece, with its position kept in the
 * session, until it answers S_FALSE. The option calls forward to sample_options in the same way,
 * but return their HRESULT directly instead of through Answer.
 */
#include "sample_scanner.h"

#include "device_sessions.h"
#include "kvsample.h"
#include "sample_options.h"
#include "test_page.h"

#include <kvdevmgr/status.h>

#include <oleauto.h>

#include <cstring>
#include <new>
#include <vector>

using kvdriver::Answer;

namespace {

// One table serves all scanner objects, so calls pass this along with the handle to say whose
// session is meant.
CDeviceSessions& Sessions() noexcept { return CDeviceSessions::Instance(); }

// A copy of a driver-owned string for the caller, who frees it.
HRESULT CopyOut(LPCWSTR psz, BSTR* pbstr) noexcept
{
    *pbstr = ::SysAllocString(psz);
    // SysAllocString returns null for a null psz as well, so callers must pass a real string for
    // E_OUTOFMEMORY to be true. An empty string still gives a BSTR the caller has to free.
    return *pbstr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// Null and empty both select kSampleDefaultModel: the class factory passes null from
// CreateInstance, and an empty string when CreateScanner gets no model number.
HRESULT CSampleScanner::Create(const char* pszModel, REFIID riid, void** ppv) noexcept
{
    return kvdriver::CScannerObject<CSampleScanner>::Create(riid, ppv,
                                                            pszModel && pszModel[0] ? pszModel : kSampleDefaultModel);
}

CSampleScanner::CSampleScanner(const char* pszModel) noexcept
{
    // GetScannerCapabilities copies a fixed number of bytes from here, so those behind a short
    // name must be 0. strncpy stops one byte early, which leaves the last byte as terminator.
    memset(m_szModel, 0, sizeof(m_szModel));
    strncpy(m_szModel, pszModel, sizeof(m_szModel) - 1);
}

CSampleScanner::~CSampleScanner()
{
    // A client that lets go of the object without closing its sessions must
    // not leave the device locked for everyone else.
    Sessions().CloseAll(this);
}

void* CSampleScanner::OtherInterface(REFIID riid) noexcept
{
    // The cast picks the IScannerOptions part of the object. Returning this as a plain void* could
    // give the client the function table of another interface.
    return riid == IID_IScannerOptions ? static_cast<IScannerOptions*>(this) : nullptr;
}

STDMETHODIMP CSampleScanner::OpenScannerSession(LPWSTR pszDevName, DWORD dwDevIOType, DWORD* phSession,
                                                DWORD* pdwErrorCode)
{
    // A virtual device is there on every port: the name and I/O type only
    // say which lock the session shares, and how full its feeder starts.
    KV_RETURN_HR_IF(phSession == nullptr, Answer(E_POINTER, pdwErrorCode));
    const HRESULT hr = Sessions().Open(this, pszDevName, phSession);
    if (SUCCEEDED(hr)) {
        // Open only makes the handle; the settings are reached through WithSession, hence the
        // second call. InitSampleSettings cannot fail, so hr stays the answer of Open. Should Open
        // fail, *phSession is not used.
        Sessions().WithSession(this, *phSession, [&](SAMPLE_SESSION_STATE& s, bool) {
            InitSampleSettings(s.settings, pszDevName);
            return S_OK;
        });
    }
    return Answer(hr, pdwErrorCode);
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
    // The lamp is a flag of this session, changed by LampOn and LampOff. *pbLampOn is written only
    // inside the callback, so a call that fails before it leaves the caller's byte as it was.
    return Answer(Sessions().WithSession(this, hSession,
                                         [&](SAMPLE_SESSION_STATE& s, bool) {
                                             *pbLampOn = s.bLampOn;
                                             return S_OK;
                                         }),
                  pdwErrorCode);
}

STDMETHODIMP CSampleScanner::LampOn(DWORD hSession, DWORD* pdwErrorCode)
{
    // The callback leaves its second argument unnamed: switching the lamp needs an open session
    // but not the scanner lock. Of the callbacks in this class, only the one in StartScan looks at
    // that flag.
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
                                             // Starts from zero, so fields without a line below
                                             // report 0. It is filled aside and copied at the end,
                                             // so the caller's structure changes in one
                                             // assignment.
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
                                             // The same three sources that the source option
                                             // lists.
                                             caps.wPaperPath =
                                                 KVSRC_PATH_FLATBED | KVSRC_PATH_FEEDER | KVSRC_PATH_DUPLEX;
                                             // Together with the three gamma lines below this
                                             // promises 256 entries of one byte, 0 to 255, for
                                             // each channel. SetGammaTable accepts no other size,
                                             // and the gamma-table option has the same length, so
                                             // the numbers must change together.
                                             caps.wGammaTableSize = 256;
                                             caps.byColorBitsPerChannel[0] = 8;
                                             // Two grey depths, 8 bits and 1 bit; entries after
                                             // them stay 0.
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
    // Both pointers are needed even during a scan, when pScanParam is not read.
    if (pScanParam == nullptr || pBufferInfo == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(Sessions().WithSession(this, hSession,
                                         [&](SAMPLE_SESSION_STATE& s, bool) {
                                             // During a scan: the page being scanned, whatever
                                             // the options made of the record.
                                             if (s.bScanning) {
                                                 *pBufferInfo = s.buffer;
                                                 return S_OK;
                                             }
                                             // Outside a scan this is only a calculation on the
                                             // caller's record. Nothing is stored in the session,
                                             // so SetScannerParameters is still needed before
                                             // StartScan.
                                             return ComputeBufferInfo(*pScanParam, pBufferInfo);
                                         }),
                  pdwErrorCode);
}

STDMETHODIMP CSampleScanner::InitializeScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    // There is nothing to set up: the empty callback leaves the session as it is, and the answer
    // only tells whether the handle was accepted.
    return Answer(Sessions().WithSession(this, hSession, [](SAMPLE_SESSION_STATE&, bool) { return S_OK; }),
                  pdwErrorCode);
}

STDMETHODIMP CSampleScanner::ResetScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().WithSession(this, hSession,
                                         [](SAMPLE_SESSION_STATE& s, bool) {
                                             // Forgets the record along with the scan, so
                                             // StartScan answers ERROR_NOT_READY until
                                             // SetScannerParameters has been called again.
                                             // Settings, gamma tables, lamp and feeder keep their
                                             // state.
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
                                             // ReadPage takes s.params and s.buffer anew in each
                                             // call. Replacing them in mid-page would change the
                                             // line length while s.dwNextByte still counts in the
                                             // old one.
                                             if (s.bScanning) return HRESULT_FROM_WIN32(ERROR_BUSY);
                                             // The layout goes into a local first and both checks
                                             // come before the first store, so a refused record
                                             // leaves the former one fully in force.
                                             BUFFER_INFO buffer;
                                             KV_RETURN_IF_FAILED(ComputeBufferInfo(*pScanParam, &buffer));
                                             KV_RETURN_IF_FAILED(CheckSampleSource(*pScanParam));
                                             s.params = *pScanParam;
                                             s.buffer = buffer;
                                             s.bParameters = true;
                                             // Brings the options in line with the record. Without
                                             // this the next option set would run UpdateRecord and
                                             // put the older mode, resolution and threshold back
                                             // into it.
                                             ApplySampleRecord(s.settings, *pScanParam);
                                             return S_OK;
                                         }),
                  pdwErrorCode);
}

STDMETHODIMP CSampleScanner::SetGammaTable(DWORD hSession, DWORD uSz, BYTE* pbyRed, BYTE* pbyGreen, BYTE* pbyBlue,
                                           DWORD* pdwErrorCode)
{
    // The capabilities promise tables of 256 one-byte entries.
    if (uSz != 256) return Answer(E_INVALIDARG, pdwErrorCode);
    // One missing table refuses all three, even where the scan mode has a single channel.
    if (pbyRed == nullptr || pbyGreen == nullptr || pbyBlue == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(Sessions().WithSession(this, hSession,
                                         [&](SAMPLE_SESSION_STATE& s, bool) {
                                             // Red, green and blue go to indexes 0, 1 and 2. The
                                             // three may differ, but the gamma-table option reads
                                             // back index 0 only, and setting that option
                                             // overwrites all of them.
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
                                             // Makes sure s.params and s.buffer hold an accepted
                                             // record before ReadPage works with them.
                                             if (!s.bParameters) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
                                             // Comes after the other checks because it uses up a
                                             // page: a start refused for a missing lock or record
                                             // leaves the feeder as it was. The page number lands
                                             // in the settings, where ReadPage picks it up.
                                             KV_RETURN_IF_FAILED(FeedSamplePage(s.settings, &s.settings.dwPage));
                                             s.bScanning = true;
                                             // The position may still be that of an earlier page,
                                             // since StopScan does not clear it.
                                             s.dwNextByte = 0;
                                             return S_OK;
                                         }),
                  pdwErrorCode);
}

STDMETHODIMP CSampleScanner::StopScan(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().WithSession(this, hSession,
                                         [](SAMPLE_SESSION_STATE& s, bool) {
                                             // Lets options be set again, as they answer
                                             // KVOPT_E_BUSY while this is true. A page taken from
                                             // the feeder is not put back: the next StartScan
                                             // feeds the one after it.
                                             s.bScanning = false;
                                             return S_OK;
                                         }),
                  pdwErrorCode);
}

// Copies the next dwBytes of the page, whatever size the reader asks for. Only the byte position
// outlives the call; the page object and the line buffer are built anew and lines are rendered as
// they are needed. At the end of the page the scan stays on, so further reads keep answering
// S_FALSE until StopScan, ResetScanner or a new StartScan.
HRESULT CSampleScanner::ReadPage(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead) noexcept
{
    *pdwBytesRead = 0;
    // A null buffer is accepted with size 0: the copy loop is not entered, and in mid-page the
    // answer is S_OK with 0 bytes.
    if (pbyBuffer == nullptr && dwBytes != 0) return E_POINTER;
    return Sessions().WithSession(this, hSession, [&](SAMPLE_SESSION_STATE& s, bool) -> HRESULT {
        if (!s.bScanning) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
        const DWORD dwBytesPerLine = s.buffer.dwBytesPerLine;
        // A line length of 0 would make the page 0 bytes long, so the end test below returns
        // before anything is divided by dwBytesPerLine.
        const DWORD dwPageBytes = dwBytesPerLine * s.buffer.dwPixelHeight;
        // S_FALSE tells the reader the page has ended.
        if (s.dwNextByte >= dwPageBytes) return S_FALSE;
        // The line buffer can run out of memory. This function is noexcept and called from COM
        // methods, so the exception has to become an HRESULT here.
        try {
            const CTestPage page(s.params, s.buffer, m_szModel, s.abyGamma, s.settings.lBrightness,
                                 s.settings.dwPage);
            std::vector<BYTE> line(dwBytesPerLine);
            // No line can have this number, so the first pass renders its line.
            DWORD dwRendered = MAXDWORD;
            DWORD dwCopied = 0;
            while (dwCopied < dwBytes && s.dwNextByte < dwPageBytes) {
                const DWORD dwLine = s.dwNextByte / dwBytesPerLine;
                const DWORD dwInLine = s.dwNextByte % dwBytesPerLine;
                if (dwRendered != dwLine) {
                    page.RenderLine(dwLine, line.data());
                    dwRendered = dwLine;
                }
                // The smaller of what is left of the line and what is left of the caller's buffer.
                // A page is made of whole lines, so a piece that ends within its line also ends
                // within the page.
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
    // dwRead is 0 after an error and at the end of the page, so the whole buffer is zeroed then.
    // S_FALSE is passed on, the only sign this caller gets that the page is over.
    const HRESULT hr = ReadPage(hSession, pbyBuffer, dwBytes, &dwRead);
    // The caller cannot learn how much came: the rest of its buffer is zeroed.
    if (pbyBuffer && dwRead < dwBytes) memset(pbyBuffer + dwRead, 0, dwBytes - dwRead);
    return Answer(hr, pdwErrorCode);
}

STDMETHODIMP CSampleScanner::ReadScanEx(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead,
                                        DWORD* pdwErrorCode)
{
    // ReadPage writes through this pointer without looking, so null has to be stopped here. In
    // contrast to ReadScan, the bytes behind *pdwBytesRead are left as they were.
    if (pdwBytesRead == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(ReadPage(hSession, pbyBuffer, dwBytes, pdwBytesRead), pdwErrorCode);
}

STDMETHODIMP CSampleScanner::GetOptionCount(DWORD hSession, DWORD* pcOptions)
{
    KV_RETURN_HR_IF_NULL(pcOptions, E_POINTER);
    *pcOptions = 0;
    // The count is the same for every session, yet the call goes through the session table so that
    // the handle is looked at as in the other option calls.
    return Sessions().WithSession(this, hSession, [&](SAMPLE_SESSION_STATE&, bool) {
        *pcOptions = sample_options::Count();
        return S_OK;
    });
}

STDMETHODIMP CSampleScanner::GetOptionDescriptor(DWORD hSession, DWORD dwOption, KVOPT_DESCRIPTOR* pDescriptor)
{
    KV_RETURN_HR_IF_NULL(pDescriptor, E_POINTER);
    *pDescriptor = KVOPT_DESCRIPTOR{};
    // The descriptor is already zeroed, so a call that fails in the session table leaves no old
    // contents behind.
    return Sessions().WithSession(this, hSession, [&](SAMPLE_SESSION_STATE& s, bool) {
        return sample_options::Describe(s, dwOption, pDescriptor);
    });
}

STDMETHODIMP CSampleScanner::GetOptionTexts(DWORD hSession, DWORD dwOption, BSTR* pbstrName, BSTR* pbstrTitle,
                                            BSTR* pbstrDescription)
{
    KV_RETURN_HR_IF(pbstrName == nullptr || pbstrTitle == nullptr || pbstrDescription == nullptr, E_POINTER);
    *pbstrName = *pbstrTitle = *pbstrDescription = nullptr;
    LPCWSTR pszName = nullptr, pszTitle = nullptr, pszDescription = nullptr;
    // Only the pointers are fetched inside the callback. On a failure here the three outputs are
    // already null and nothing has been allocated.
    KV_RETURN_IF_FAILED(Sessions().WithSession(this, hSession, [&](SAMPLE_SESSION_STATE&, bool) {
        return sample_options::Texts(dwOption, &pszName, &pszTitle, &pszDescription);
    }));
    // The texts are the driver's constants: copied out of the lock.
    BSTR bstrs[3] = {};
    const LPCWSTR texts[3] = {pszName, pszTitle, pszDescription};
    // The caller gets three strings or none: if one allocation fails, those already made are
    // freed. Entries not reached yet are null, which SysFreeString ignores.
    for (int i = 0; i < 3; ++i) {
        if (FAILED(CopyOut(texts[i], &bstrs[i]))) {
            for (BSTR b : bstrs) ::SysFreeString(b);
            return E_OUTOFMEMORY;
        }
    }
    *pbstrName = bstrs[0];
    *pbstrTitle = bstrs[1];
    *pbstrDescription = bstrs[2];
    return S_OK;
}

STDMETHODIMP CSampleScanner::FindOption(DWORD hSession, LPCWSTR pszName, DWORD* pdwOption)
{
    KV_RETURN_HR_IF(pszName == nullptr || pdwOption == nullptr, E_POINTER);
    *pdwOption = 0;
    return Sessions().WithSession(this, hSession, [&](SAMPLE_SESSION_STATE&, bool) {
        return sample_options::Find(pszName, pdwOption);
    });
}

STDMETHODIMP CSampleScanner::GetOptionWordList(DWORD hSession, DWORD dwOption, DWORD cMaxWords, LONG* plWords,
                                               DWORD* pcWords)
{
    KV_RETURN_HR_IF_NULL(pcWords, E_POINTER);
    *pcWords = 0;
    // Null with room for 0 words is let through; for the resolution it ends as
    // KVOPT_E_WRONG_COUNT, because its list has 8 entries.
    KV_RETURN_HR_IF(plWords == nullptr && cMaxWords != 0, E_POINTER);
    KV_RETURN_HR_IF(cMaxWords > KVOPT_MAX_VALUES, E_INVALIDARG);
    return Sessions().WithSession(this, hSession, [&](SAMPLE_SESSION_STATE&, bool) {
        return sample_options::WordList(dwOption, cMaxWords, plWords, pcWords);
    });
}

// Common path of GetOptionListString and GetOptionString. find runs inside WithSession and leaves
// a pointer in psz, which is copied after the session is released. That works because both callers
// return constants; a string kept in the session could change or go away in between, so find must
// not return one.
template <class F>
HRESULT CSampleScanner::StringOut(DWORD hSession, BSTR* pbstr, F&& find) noexcept
{
    KV_RETURN_HR_IF_NULL(pbstr, E_POINTER);
    *pbstr = nullptr;
    LPCWSTR psz = nullptr;
    KV_RETURN_IF_FAILED(Sessions().WithSession(this, hSession, [&](SAMPLE_SESSION_STATE& s, bool) {
        return find(s, &psz);
    }));
    // The driver's own constant: copied out of the lock.
    return CopyOut(psz, pbstr);
}

STDMETHODIMP CSampleScanner::GetOptionListString(DWORD hSession, DWORD dwOption, DWORD dwEntry, BSTR* pbstrEntry)
{
    return StringOut(hSession, pbstrEntry, [&](SAMPLE_SESSION_STATE&, LPCWSTR* ppsz) {
        return sample_options::ListString(dwOption, dwEntry, ppsz);
    });
}

STDMETHODIMP CSampleScanner::GetOptionValue(DWORD hSession, DWORD dwOption, DWORD cMaxValues, LONG* plValues,
                                            DWORD* pcValues)
{
    KV_RETURN_HR_IF_NULL(pcValues, E_POINTER);
    *pcValues = 0;
    // Null with a count of 0 passes here and is stopped by GetValue as KVOPT_E_WRONG_COUNT, since
    // every readable word option holds at least one value.
    KV_RETURN_HR_IF(plValues == nullptr && cMaxValues != 0, E_POINTER);
    KV_RETURN_HR_IF(cMaxValues > KVOPT_MAX_VALUES, E_INVALIDARG);
    return Sessions().WithSession(this, hSession, [&](SAMPLE_SESSION_STATE& s, bool) {
        return sample_options::GetValue(s, dwOption, cMaxValues, plValues, pcValues);
    });
}

STDMETHODIMP CSampleScanner::GetOptionString(DWORD hSession, DWORD dwOption, BSTR* pbstrValue)
{
    return StringOut(hSession, pbstrValue, [&](SAMPLE_SESSION_STATE& s, LPCWSTR* ppsz) {
        return sample_options::GetString(s, dwOption, ppsz);
    });
}

STDMETHODIMP CSampleScanner::SetOptionValue(DWORD hSession, DWORD dwOption, DWORD cValues, LONG* plValues,
                                            DWORD* pdwInfo)
{
    KV_RETURN_HR_IF_NULL(pdwInfo, E_POINTER);
    *pdwInfo = 0;
    KV_RETURN_HR_IF(plValues == nullptr && cValues != 0, E_POINTER);
    // A first limit that does not depend on the option. SetValue then wants exactly the option's
    // own number of values, such as 256 for the gamma table.
    KV_RETURN_HR_IF(cValues > KVOPT_MAX_VALUES, E_INVALIDARG);
    return Sessions().WithSession(this, hSession, [&](SAMPLE_SESSION_STATE& s, bool) {
        // plValues works both ways: after success it holds the values as rounded, and
        // KVOPT_INFO_INEXACT in *pdwInfo says that one of them changed.
        return sample_options::SetValue(s, dwOption, cValues, plValues, pdwInfo);
    });
}

STDMETHODIMP CSampleScanner::SetOptionString(DWORD hSession, DWORD dwOption, LPCWSTR pszValue, DWORD* pdwInfo)
{
    KV_RETURN_HR_IF(pszValue == nullptr || pdwInfo == nullptr, E_POINTER);
    *pdwInfo = 0;
    return Sessions().WithSession(this, hSession, [&](SAMPLE_SESSION_STATE& s, bool) {
        // L"adf duplex" selects L"ADF Duplex" and reports KVOPT_INFO_INEXACT; a name not in the
        // list changes nothing.
        return sample_options::SetString(s, dwOption, pszValue, pdwInfo);
    });
}

STDMETHODIMP CSampleScanner::PressOptionButton(DWORD hSession, DWORD dwOption, DWORD* pdwInfo)
{
    KV_RETURN_HR_IF_NULL(pdwInfo, E_POINTER);
    *pdwInfo = 0;
    return Sessions().WithSession(this, hSession, [&](SAMPLE_SESSION_STATE& s, bool) {
        // No flags come back from a press: *pdwInfo is 0 after success as well.
        return sample_options::Press(s, dwOption, pdwInfo);
    });
}

STDMETHODIMP CSampleScanner::SetOptionAutomatic(DWORD hSession, DWORD dwOption, DWORD* pdwInfo)
{
    KV_RETURN_HR_IF_NULL(pdwInfo, E_POINTER);
    *pdwInfo = 0;
    return Sessions().WithSession(this, hSession, [&](SAMPLE_SESSION_STATE& s, bool) {
        // For brightness this stores 0 percent. Other valid option numbers give
        // KVOPT_E_NO_AUTOMATIC, and that is tested before a running scan is reported as busy.
        return sample_options::SetAutomatic(s, dwOption, pdwInfo);
    });
}
