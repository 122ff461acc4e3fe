#pragma once
// IScanner and IScannerOptions over the sessions a driver writes: the whole
// driver contract but the device's own work, the same for every driver.

#include <kvdevmgr.h>
#include <kvscanopt.h>
#include <kvdevmgr/com_ptr.h>
#include <kvdevmgr/driverkit/device_lock.h>
#include <kvdevmgr/driverkit/scanner_object.h>
#include <kvdevmgr/driverkit/session_table.h>
#include <kvdevmgr/status.h>

#include <oleauto.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kvdriver {

/// The fields of a record (SCANNER_PARAMETERS) that a session is told have
/// changed since the record before it: Apply takes these and leaves the rest
/// as the session has them (set through its options, say).
enum RECORD_FIELD : DWORD {
    KVREC_SOURCE = 0x01,      // wScanMethod
    KVREC_MODE = 0x02,        // dwScanMode
    KVREC_DEPTH = 0x04,       // byBitsPerChannel
    KVREC_RESOLUTION = 0x08,  // wXResolution or wYResolution
    KVREC_AREA = 0x10,        // dwLeft, dwTop, dwWidth or dwLength
    KVREC_THRESHOLD = 0x20,   // dwBWThreshold
    KVREC_OTHER = 0x40,       // any other field
    KVREC_ALL = 0x7F,
};

/// The fields in which two records differ (KVREC_*).
inline DWORD ChangedFields(const SCANNER_PARAMETERS& before, const SCANNER_PARAMETERS& after) noexcept
{
    DWORD dw = 0;
    if (before.wScanMethod != after.wScanMethod) dw |= KVREC_SOURCE;
    if (before.dwScanMode != after.dwScanMode) dw |= KVREC_MODE;
    if (before.byBitsPerChannel != after.byBitsPerChannel) dw |= KVREC_DEPTH;
    if (before.wXResolution != after.wXResolution || before.wYResolution != after.wYResolution)
        dw |= KVREC_RESOLUTION;
    if (before.dwLeft != after.dwLeft || before.dwTop != after.dwTop || before.dwWidth != after.dwWidth ||
        before.dwLength != after.dwLength)
        dw |= KVREC_AREA;
    if (before.dwBWThreshold != after.dwBWThreshold) dw |= KVREC_THRESHOLD;
    // The rest, compared with the named fields taken as equal.
    SCANNER_PARAMETERS a = before, b = after;
    a.wScanMethod = b.wScanMethod;
    a.dwScanMode = b.dwScanMode;
    a.byBitsPerChannel = b.byBitsPerChannel;
    a.wXResolution = b.wXResolution;
    a.wYResolution = b.wYResolution;
    a.dwLeft = b.dwLeft;
    a.dwTop = b.dwTop;
    a.dwWidth = b.dwWidth;
    a.dwLength = b.dwLength;
    a.dwBWThreshold = b.dwBWThreshold;
    if (memcmp(&a, &b, sizeof(a)) != 0) dw |= KVREC_OTHER;
    return dw;
}

// The declarations of what every session has (CScannerDriver calls them,
// one call at a time, with every pointer checked), for the session class:
//   Open          opens the device of a name; a failure leaves nothing open
//   Close         ends what is open; called once, also when the object goes
//   Capabilities  SCANNER_CAPABILITIES of the device
//   Apply         takes the fields of a record named in dwChanged (KVREC_*)
//   Page          the page the settings give, or once started the page being
//                 scanned as the device reports it (size, KVBUF_* words)
//   Start         starts a page (from the feeder: KVDRV_E_NO_DOCUMENTS when empty)
//   Read          up to cb bytes of the page: S_OK (maybe none yet), S_FALSE at its end
//   Stop          ends the page and any batch
//   Reset         as Stop, and the next record is taken whole
#define KV_SESSION_METHODS                                                    \
    HRESULT Open(LPCWSTR pszDevName) noexcept;                                \
    void Close() noexcept;                                                    \
    HRESULT Capabilities(SCANNER_CAPABILITIES* pCaps) noexcept;               \
    HRESULT Apply(const SCANNER_PARAMETERS& record, DWORD dwChanged) noexcept; \
    HRESULT Page(BUFFER_INFO* pBuffer) noexcept;                              \
    HRESULT Start() noexcept;                                                 \
    HRESULT Read(BYTE* pb, DWORD cb, DWORD* pcbGot) noexcept;                 \
    HRESULT Stop() noexcept;                                                  \
    void Reset() noexcept

// The declarations of a session's device options, for a session that has
// them (IScannerOptions then).  The kit has checked the index, the type,
// the capabilities, the count and the constraint before a call comes, and
// matched a string to its list's own spelling.
//   OptionCount   the options, option 0 (the count) included
//   Descriptor    KVOPT_DESCRIPTOR of an option
//   Texts         its name, title and description
//   WordList      the words of a word-list constraint
//   StringList    the strings of a string-list constraint
//   GetWords      the value of a boolean, integer or fixed-point option
//   GetString     the value of a string option
//   SetWords      sets words, written back with what the device took (the
//                 kit adds KVOPT_INFO_INEXACT where they differ)
//   SetString     sets a string; *pdwInfo may hold INEXACT from the kit already
//   Press         presses a button
//   SetAutomatic  lets the device choose an option with KVOPT_CAP_AUTOMATIC
#define KV_SESSION_OPTION_METHODS                                                                         \
    DWORD OptionCount() const noexcept;                                                                   \
    HRESULT Descriptor(DWORD dwOption, KVOPT_DESCRIPTOR* pDescriptor);                                    \
    HRESULT Texts(DWORD dwOption, std::wstring* pName, std::wstring* pTitle, std::wstring* pDescription); \
    HRESULT WordList(DWORD dwOption, std::vector<LONG>* pWords);                                          \
    HRESULT StringList(DWORD dwOption, std::vector<std::wstring>* pList);                                 \
    HRESULT GetWords(DWORD dwOption, std::vector<LONG>* pWords);                                          \
    HRESULT GetString(DWORD dwOption, std::wstring* pValue);                                              \
    HRESULT SetWords(DWORD dwOption, std::vector<LONG>* pWords, DWORD* pdwInfo);                          \
    HRESULT SetString(DWORD dwOption, const std::wstring& value, DWORD* pdwInfo);                         \
    HRESULT Press(DWORD dwOption, DWORD* pdwInfo);                                                        \
    HRESULT SetAutomatic(DWORD dwOption, DWORD* pdwInfo)

// What a session may have beside what every session has (scanner_driver.h's
// CScannerDriver says which).
template <class T, class = void>
struct HasOptions : std::false_type {};
template <class T>
struct HasOptions<T, std::void_t<decltype(std::declval<const T&>().OptionCount())>> : std::true_type {};
template <class T, class = void>
struct HasExplain : std::false_type {};
template <class T>
struct HasExplain<T, std::void_t<decltype(std::declval<const T&>().Explain(HRESULT{}))>> : std::true_type {};
template <class T, class = void>
struct HasLamp : std::false_type {};
template <class T>
struct HasLamp<T, std::void_t<decltype(std::declval<T&>().SetLamp(true))>> : std::true_type {};
template <class T, class = void>
struct HasGamma : std::false_type {};
template <class T>
struct HasGamma<T, std::void_t<decltype(std::declval<T&>().SetGamma(DWORD{}, nullptr, nullptr, nullptr))>>
    : std::true_type {};

/// Sets the thread's error info to text (source pszSource), for a client to
/// show beside a failure; nothing when text is empty or cannot be kept.
inline void SetFailureText(LPCWSTR pszSource, const std::wstring& text) noexcept
{
    if (text.empty()) return;
    CComPtr<ICreateErrorInfo> pCreate;
    if (FAILED(::CreateErrorInfo(pCreate.put()))) return;
    pCreate->SetGUID(IID_IScanner);
    pCreate->SetSource(const_cast<LPOLESTR>(pszSource));
    pCreate->SetDescription(const_cast<LPOLESTR>(text.c_str()));
    CComPtr<IErrorInfo> pInfo;
    if (SUCCEEDED(pCreate->QueryInterface(IID_IErrorInfo, pInfo.put_void()))) ::SetErrorInfo(0, pInfo.get());
}

/// \brief A driver object whose sessions are TSessions: IScanner and, for a
/// TSession with options, IScannerOptions.
///
/// The kit checks every pointer and argument, keeps the sessions (one table
/// per TSession type, handles from TSession::kFirstHandle), holds each
/// session's device lock (named by TSession::LockName), refuses StartScan
/// without it, decides what a record changes, answers the page during a
/// scan, loops ReadScan until its buffer is full, interrupts a waiting read
/// for StopScan and CloseScannerSession, and checks every option call in the
/// order kvscanopt.h gives before the session sees it.  docs/driver-guide.md
/// lists what a TSession has; the sample driver is one.
template <class TSession>
class CScannerDriver : public CScannerImpl, public IScannerOptions {
public:
    /// An object reporting pszModel (at most 16 bytes; empty: the session's own).
    static HRESULT Create(const char* pszModel, REFIID riid, void** ppv) noexcept
    {
        return CScannerObject<CScannerDriver>::Create(riid, ppv, pszModel ? pszModel : "");
    }

    // IScanner
    STDMETHODIMP OpenScannerSession(LPWSTR pszDevName, DWORD, DWORD* phSession, DWORD* pdwErrorCode) override
    {
        if (phSession == nullptr) return Answer(E_POINTER, pdwErrorCode);
        *phSession = 0;
        return Answer(GuardBoundary([&]() -> HRESULT {
                          auto slot = std::make_unique<SLOT>(m_model);
                          const HRESULT hr = slot->session.Open(pszDevName);
                          Explain(slot->session, hr);
                          KV_RETURN_IF_FAILED(hr);
                          return Sessions().Add(this, std::move(slot), phSession);
                      }),
                      pdwErrorCode);
    }
    STDMETHODIMP CloseScannerSession(DWORD hSession, DWORD* pdwErrorCode) override
    {
        return Answer(Sessions().Remove(this, hSession), pdwErrorCode);
    }
    STDMETHODIMP LockScanner(DWORD hSession, WORD, DWORD dwTimeout, DWORD* pdwErrorCode) override
    {
        // One kind of lock only: wLockType is accepted whatever its value.
        return Answer(With(hSession, [&](SLOT& s) { return s.lock.Acquire(s.session.LockName(), dwTimeout); }),
                      pdwErrorCode);
    }
    STDMETHODIMP UnlockScanner(DWORD hSession, DWORD* pdwErrorCode) override
    {
        return Answer(With(hSession, [](SLOT& s) { return s.lock.Release(); }), pdwErrorCode);
    }
    STDMETHODIMP GetLampStatus(DWORD hSession, BYTE* pbLampOn, DWORD* pdwErrorCode) override
    {
        if (pbLampOn == nullptr) return Answer(E_POINTER, pdwErrorCode);
        return Answer(With(hSession,
                           [&](SLOT& s) -> HRESULT {
                               // A device without a lamp of its own to switch is always lit.
                               if constexpr (HasLamp<TSession>::value)
                                   return s.session.Lamp(pbLampOn);
                               else
                                   *pbLampOn = 1;
                               return S_OK;
                           }),
                      pdwErrorCode);
    }
    STDMETHODIMP LampOn(DWORD hSession, DWORD* pdwErrorCode) override { return SwitchLamp(hSession, true, pdwErrorCode); }
    STDMETHODIMP LampOff(DWORD hSession, DWORD* pdwErrorCode) override
    {
        return SwitchLamp(hSession, false, pdwErrorCode);
    }
    STDMETHODIMP GetScannerCapabilities(DWORD hSession, SCANNER_CAPABILITIES* pCapabilities,
                                        DWORD* pdwErrorCode) override
    {
        if (pCapabilities == nullptr) return Answer(E_POINTER, pdwErrorCode);
        return Answer(With(hSession,
                           [&](SLOT& s) -> HRESULT {
                               SCANNER_CAPABILITIES caps{};
                               KV_RETURN_IF_FAILED(s.session.Capabilities(&caps));
                               // The object's model number, when it was made with one.
                               if (!m_model.empty()) {
                                   memset(caps.byModelNumber, 0, sizeof(caps.byModelNumber));
                                   memcpy(caps.byModelNumber, m_model.data(), m_model.size());
                               }
                               *pCapabilities = caps;
                               return S_OK;
                           }),
                      pdwErrorCode);
    }
    STDMETHODIMP GetBufferInfo(DWORD hSession, SCANNER_PARAMETERS* pScanParam, BUFFER_INFO* pBufferInfo,
                               DWORD* pdwErrorCode) override
    {
        if (pScanParam == nullptr || pBufferInfo == nullptr) return Answer(E_POINTER, pdwErrorCode);
        return Answer(With(hSession, [&](SLOT& s) { return TakeRecord(s, *pScanParam, pBufferInfo); }), pdwErrorCode);
    }
    STDMETHODIMP InitializeScanner(DWORD hSession, DWORD* pdwErrorCode) override
    {
        return Answer(With(hSession, [](SLOT&) { return S_OK; }), pdwErrorCode);
    }
    STDMETHODIMP ResetScanner(DWORD hSession, DWORD* pdwErrorCode) override
    {
        return Answer(Sessions().Interrupting(this, hSession,
                                              [](SLOT& s) {
                                                  s.session.Reset();
                                                  // The next record is taken whole.
                                                  s.page = PAGE::None;
                                                  s.bRecord = false;
                                                  return S_OK;
                                              }),
                      pdwErrorCode);
    }
    STDMETHODIMP SetScannerParameters(DWORD hSession, SCANNER_PARAMETERS* pScanParam, DWORD* pdwErrorCode) override
    {
        if (pScanParam == nullptr) return Answer(E_POINTER, pdwErrorCode);
        return Answer(With(hSession, [&](SLOT& s) { return TakeRecord(s, *pScanParam, nullptr); }), pdwErrorCode);
    }
    STDMETHODIMP SetGammaTable(DWORD hSession, DWORD uSz, BYTE* pbyRed, BYTE* pbyGreen, BYTE* pbyBlue,
                               DWORD* pdwErrorCode) override
    {
        if constexpr (HasGamma<TSession>::value) {
            if (pbyRed == nullptr || pbyGreen == nullptr || pbyBlue == nullptr) return Answer(E_POINTER, pdwErrorCode);
        }
        return Answer(With(hSession,
                           [&](SLOT& s) -> HRESULT {
                               if constexpr (HasGamma<TSession>::value)
                                   return s.session.SetGamma(uSz, pbyRed, pbyGreen, pbyBlue);
                               else
                                   return E_NOTIMPL;
                           }),
                      pdwErrorCode);
    }
    STDMETHODIMP StartScan(DWORD hSession, DWORD* pdwErrorCode) override
    {
        return Answer(With(hSession,
                           [](SLOT& s) -> HRESULT {
                               // Scanning moves the device: only the lock holder may.
                               if (!s.lock.IsHeld()) return HRESULT_FROM_WIN32(ERROR_NOT_LOCKED);
                               // Without a record the page is not known.
                               if (!s.bRecord) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
                               s.page = PAGE::None;
                               KV_RETURN_IF_FAILED(s.session.Start());
                               s.page = PAGE::Reading;
                               s.started = s.record;
                               return S_OK;
                           }),
                      pdwErrorCode);
    }
    STDMETHODIMP StopScan(DWORD hSession, DWORD* pdwErrorCode) override
    {
        // A read in progress on another thread holds the session: it is ended first.
        return Answer(Sessions().Interrupting(this, hSession,
                                              [&](SLOT& s) {
                                                  s.page = PAGE::None;
                                                  const HRESULT hr = s.session.Stop();
                                                  Explain(s.session, hr);
                                                  return hr;
                                              }),
                      pdwErrorCode);
    }
    STDMETHODIMP ReadScan(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwErrorCode) override
    {
        if (pbyBuffer == nullptr && dwBytes != 0) return Answer(E_POINTER, pdwErrorCode);
        DWORD dwRead = 0;
        // Without a count to answer, the call waits for a full buffer or the end.
        const HRESULT hr = With(hSession, [&](SLOT& s) {
            HRESULT hrRead = S_OK;
            while (hrRead == S_OK && dwRead < dwBytes) {
                DWORD cbGot = 0;
                hrRead = ReadSome(s, pbyBuffer + dwRead, dwBytes - dwRead, &cbGot);
                dwRead += cbGot;
            }
            return dwRead > 0 && hrRead == S_FALSE ? S_OK : hrRead;
        });
        // The caller cannot learn how much came: the rest of its buffer is zeroed.
        if (pbyBuffer && dwRead < dwBytes) memset(pbyBuffer + dwRead, 0, dwBytes - dwRead);
        return Answer(hr, pdwErrorCode);
    }
    STDMETHODIMP ReadScanEx(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead,
                            DWORD* pdwErrorCode) override
    {
        if (pdwBytesRead == nullptr) return Answer(E_POINTER, pdwErrorCode);
        *pdwBytesRead = 0;
        if (pbyBuffer == nullptr && dwBytes != 0) return Answer(E_POINTER, pdwErrorCode);
        return Answer(With(hSession, [&](SLOT& s) { return ReadSome(s, pbyBuffer, dwBytes, pdwBytesRead); }),
                      pdwErrorCode);
    }

    // IScannerOptions
    STDMETHODIMP GetOptionCount(DWORD hSession, DWORD* pcOptions) override
    {
        KV_RETURN_HR_IF_NULL(pcOptions, E_POINTER);
        *pcOptions = 0;
        return WithOptions(hSession, [&](TSession& s) {
            *pcOptions = s.OptionCount();
            return S_OK;
        });
    }
    STDMETHODIMP GetOptionDescriptor(DWORD hSession, DWORD dwOption, KVOPT_DESCRIPTOR* pDescriptor) override
    {
        KV_RETURN_HR_IF_NULL(pDescriptor, E_POINTER);
        *pDescriptor = KVOPT_DESCRIPTOR{};
        return WithOptions(hSession, [&](TSession& s) { return Describe(s, dwOption, pDescriptor); });
    }
    STDMETHODIMP GetOptionTexts(DWORD hSession, DWORD dwOption, BSTR* pbstrName, BSTR* pbstrTitle,
                                BSTR* pbstrDescription) override
    {
        KV_RETURN_HR_IF(pbstrName == nullptr || pbstrTitle == nullptr || pbstrDescription == nullptr, E_POINTER);
        *pbstrName = *pbstrTitle = *pbstrDescription = nullptr;
        return WithOptions(hSession, [&](TSession& s) -> HRESULT {
            KVOPT_DESCRIPTOR d;
            KV_RETURN_IF_FAILED(Describe(s, dwOption, &d));
            std::wstring texts[3];
            KV_RETURN_IF_FAILED(s.Texts(dwOption, &texts[0], &texts[1], &texts[2]));
            BSTR abstr[3] = {};
            for (int i = 0; i < 3; ++i) {
                if (FAILED(ToBstr(texts[i], &abstr[i]))) {
                    for (BSTR bstr : abstr) ::SysFreeString(bstr);
                    return E_OUTOFMEMORY;
                }
            }
            *pbstrName = abstr[0];
            *pbstrTitle = abstr[1];
            *pbstrDescription = abstr[2];
            return S_OK;
        });
    }
    STDMETHODIMP FindOption(DWORD hSession, LPCWSTR pszName, DWORD* pdwOption) override
    {
        KV_RETURN_HR_IF(pszName == nullptr || pdwOption == nullptr, E_POINTER);
        *pdwOption = 0;
        return WithOptions(hSession, [&](TSession& s) -> HRESULT {
            // Option 0 and the groups have no name: an empty name finds nothing.
            if (pszName[0] == L'\0') return KVOPT_E_NO_OPTION;
            for (DWORD i = 1; i < s.OptionCount(); ++i) {
                std::wstring name, title, description;
                KV_RETURN_IF_FAILED(s.Texts(i, &name, &title, &description));
                if (name != pszName) continue;
                *pdwOption = i;
                return S_OK;
            }
            return KVOPT_E_NO_OPTION;
        });
    }
    STDMETHODIMP GetOptionWordList(DWORD hSession, DWORD dwOption, DWORD cMaxWords, LONG* plWords,
                                   DWORD* pcWords) override
    {
        KV_RETURN_HR_IF(pcWords == nullptr || (plWords == nullptr && cMaxWords != 0), E_POINTER);
        *pcWords = 0;
        KV_RETURN_HR_IF(cMaxWords > KVOPT_MAX_VALUES, E_INVALIDARG);
        return WithOptions(hSession, [&](TSession& s) -> HRESULT {
            std::vector<LONG> words;
            KV_RETURN_IF_FAILED(Words(s, dwOption, &words));
            if (words.size() > cMaxWords) return KVOPT_E_WRONG_COUNT;
            std::copy(words.begin(), words.end(), plWords);
            *pcWords = static_cast<DWORD>(words.size());
            return S_OK;
        });
    }
    STDMETHODIMP GetOptionListString(DWORD hSession, DWORD dwOption, DWORD dwEntry, BSTR* pbstrEntry) override
    {
        KV_RETURN_HR_IF_NULL(pbstrEntry, E_POINTER);
        *pbstrEntry = nullptr;
        return WithOptions(hSession, [&](TSession& s) -> HRESULT {
            std::vector<std::wstring> list;
            KV_RETURN_IF_FAILED(Strings(s, dwOption, &list));
            if (dwEntry >= list.size()) return E_INVALIDARG;
            return ToBstr(list[dwEntry], pbstrEntry);
        });
    }
    STDMETHODIMP GetOptionValue(DWORD hSession, DWORD dwOption, DWORD cMaxValues, LONG* plValues,
                                DWORD* pcValues) override
    {
        KV_RETURN_HR_IF(pcValues == nullptr || (plValues == nullptr && cMaxValues != 0), E_POINTER);
        *pcValues = 0;
        KV_RETURN_HR_IF(cMaxValues > KVOPT_MAX_VALUES, E_INVALIDARG);
        return WithOptions(hSession, [&](TSession& s) -> HRESULT {
            KVOPT_DESCRIPTOR d;
            KV_RETURN_IF_FAILED(CheckRead(s, dwOption, false, &d));
            if (d.cValues > cMaxValues) return KVOPT_E_WRONG_COUNT;
            std::vector<LONG> words;
            KV_RETURN_IF_FAILED(s.GetWords(dwOption, &words));
            if (words.size() > cMaxValues) return KVOPT_E_WRONG_COUNT;
            std::copy(words.begin(), words.end(), plValues);
            *pcValues = static_cast<DWORD>(words.size());
            return S_OK;
        });
    }
    STDMETHODIMP GetOptionString(DWORD hSession, DWORD dwOption, BSTR* pbstrValue) override
    {
        KV_RETURN_HR_IF_NULL(pbstrValue, E_POINTER);
        *pbstrValue = nullptr;
        return WithOptions(hSession, [&](TSession& s) -> HRESULT {
            KVOPT_DESCRIPTOR d;
            KV_RETURN_IF_FAILED(CheckRead(s, dwOption, true, &d));
            std::wstring value;
            KV_RETURN_IF_FAILED(s.GetString(dwOption, &value));
            return ToBstr(value, pbstrValue);
        });
    }
    STDMETHODIMP SetOptionValue(DWORD hSession, DWORD dwOption, DWORD cValues, LONG* plValues, DWORD* pdwInfo) override
    {
        KV_RETURN_HR_IF(pdwInfo == nullptr || (plValues == nullptr && cValues != 0), E_POINTER);
        *pdwInfo = 0;
        KV_RETURN_HR_IF(cValues > KVOPT_MAX_VALUES, E_INVALIDARG);
        return WithOptionSet(hSession, [&](SLOT& slot) -> HRESULT {
            TSession& s = slot.session;
            KVOPT_DESCRIPTOR d;
            KV_RETURN_IF_FAILED(CheckSet(slot, dwOption, KVOPT_TYPE_INT, &d));
            if (cValues != d.cValues) return KVOPT_E_WRONG_COUNT;
            std::vector<LONG> list;
            if (d.dwConstraint == KVOPT_CONSTRAINT_WORD_LIST) KV_RETURN_IF_FAILED(s.WordList(dwOption, &list));
            for (DWORD i = 0; i < cValues; ++i) {
                const LONG l = plValues[i];
                if (d.dwType == KVOPT_TYPE_BOOL && l != 0 && l != 1) return KVOPT_E_OUT_OF_RANGE;
                if (d.dwConstraint == KVOPT_CONSTRAINT_RANGE && (l < d.lMinimum || l > d.lMaximum))
                    return KVOPT_E_OUT_OF_RANGE;
                if (d.dwConstraint == KVOPT_CONSTRAINT_WORD_LIST &&
                    std::find(list.begin(), list.end(), l) == list.end())
                    return KVOPT_E_OUT_OF_RANGE;
            }
            if (slot.page == PAGE::Reading) return KVOPT_E_BUSY;
            std::vector<LONG> words(plValues, plValues + cValues);
            DWORD dwInfo = 0;
            KV_RETURN_IF_FAILED(s.SetWords(dwOption, &words, &dwInfo));
            // What the device took is what the caller reads back.
            if (words.size() == cValues) {
                if (!std::equal(words.begin(), words.end(), plValues)) dwInfo |= KVOPT_INFO_INEXACT;
                std::copy(words.begin(), words.end(), plValues);
            }
            *pdwInfo = dwInfo;
            return S_OK;
        });
    }
    STDMETHODIMP SetOptionString(DWORD hSession, DWORD dwOption, LPCWSTR pszValue, DWORD* pdwInfo) override
    {
        KV_RETURN_HR_IF(pszValue == nullptr || pdwInfo == nullptr, E_POINTER);
        *pdwInfo = 0;
        return WithOptionSet(hSession, [&](SLOT& slot) -> HRESULT {
            TSession& s = slot.session;
            KVOPT_DESCRIPTOR d;
            KV_RETURN_IF_FAILED(CheckSet(slot, dwOption, KVOPT_TYPE_STRING, &d));
            std::wstring value = pszValue;
            DWORD dwInfo = 0;
            const int cbUtf8 = ::WideCharToMultiByte(CP_UTF8, 0, pszValue, -1, nullptr, 0, nullptr, nullptr);
            if (cbUtf8 <= 0 || static_cast<DWORD>(cbUtf8) > d.cbSize) return KVOPT_E_OUT_OF_RANGE;
            if (d.dwConstraint == KVOPT_CONSTRAINT_STRING_LIST) {
                std::vector<std::wstring> list;
                KV_RETURN_IF_FAILED(s.StringList(dwOption, &list));
                // Taken whatever its case: the list's own spelling is what the option then holds.
                auto it = std::find(list.begin(), list.end(), value);
                if (it == list.end())
                    it = std::find_if(list.begin(), list.end(),
                                      [&](const std::wstring& entry) { return _wcsicmp(entry.c_str(), pszValue) == 0; });
                if (it == list.end()) return KVOPT_E_OUT_OF_RANGE;
                if (*it != value) dwInfo |= KVOPT_INFO_INEXACT;
                value = *it;
            }
            if (slot.page == PAGE::Reading) return KVOPT_E_BUSY;
            KV_RETURN_IF_FAILED(s.SetString(dwOption, value, &dwInfo));
            *pdwInfo = dwInfo;
            return S_OK;
        });
    }
    STDMETHODIMP PressOptionButton(DWORD hSession, DWORD dwOption, DWORD* pdwInfo) override
    {
        return SetWithoutValue(hSession, dwOption, KVOPT_TYPE_BUTTON, 0, pdwInfo,
                               [&](TSession& s, DWORD* p) { return s.Press(dwOption, p); });
    }
    STDMETHODIMP SetOptionAutomatic(DWORD hSession, DWORD dwOption, DWORD* pdwInfo) override
    {
        return SetWithoutValue(hSession, dwOption, KVOPT_TYPE_GROUP, KVOPT_CAP_AUTOMATIC, pdwInfo,
                               [&](TSession& s, DWORD* p) { return s.SetAutomatic(dwOption, p); });
    }

protected:
    explicit CScannerDriver(const char* pszModel) : m_model(std::string(pszModel).substr(0, 16)) {}
    ~CScannerDriver() override
    {
        // A client that lets go without closing its sessions must not leave
        // a device busy or locked.
        Sessions().RemoveAll(this);
    }
    /// IScannerOptions beside IScanner, for a session with options.
    void* OtherInterface(REFIID riid) noexcept
    {
        if constexpr (HasOptions<TSession>::value)
            if (riid == IID_IScannerOptions) return static_cast<IScannerOptions*>(this);
        return nullptr;
    }

private:
    // Where the page of a session is.
    enum class PAGE {
        None,     // no page started, or it was stopped
        Reading,  // started and not yet at its end: records other than its own are refused
        Ended,    // read to its end, or failed: its record still describes it
    };

    /// A session with what the kit keeps of it.
    struct SLOT {
        explicit SLOT(const std::string& model) : session(model) {}
        void Close() noexcept
        {
            session.Close();
            lock.Release();
        }
        void Interrupt() noexcept
        {
            if constexpr (HasInterrupt<TSession>::value) session.Interrupt();
        }
        TSession session;
        CDeviceLock lock;
        bool bRecord = false;          // a record was taken since the session opened (or was reset)
        SCANNER_PARAMETERS record{};   // the last record taken
        SCANNER_PARAMETERS started{};  // the record the page was started with
        PAGE page = PAGE::None;
    };

    static CSessionTable<SLOT>& Sessions() noexcept
    {
        static CSessionTable<SLOT> table(TSession::kFirstHandle);
        return table;
    }

    static void Explain(const TSession& session, HRESULT hr) noexcept
    {
        if constexpr (HasExplain<TSession>::value) {
            if (SUCCEEDED(hr)) return;
            try {
                SetFailureText(TSession::kSourceName, session.Explain(hr));
            } catch (...) {
            }
        }
    }

    // fn on a session of this object under its lock; a failure explained.
    template <class F>
    HRESULT With(DWORD hSession, F&& fn) noexcept
    {
        return Sessions().With(this, hSession, [&](SLOT& s) {
            const HRESULT hr = fn(s);
            Explain(s.session, hr);
            return hr;
        });
    }

    HRESULT SwitchLamp(DWORD hSession, bool bOn, DWORD* pdwErrorCode) noexcept
    {
        return Answer(With(hSession,
                           [&](SLOT& s) -> HRESULT {
                               if constexpr (HasLamp<TSession>::value) return s.session.SetLamp(bOn);
                               return S_OK;
                           }),
                      pdwErrorCode);
    }

    // A record for SetScannerParameters (pBuffer null) or GetBufferInfo.
    static HRESULT TakeRecord(SLOT& s, const SCANNER_PARAMETERS& record, BUFFER_INFO* pBuffer) noexcept
    {
        // The record of the page started: its page as the device scans it.
        if (s.page != PAGE::None && memcmp(&record, &s.started, sizeof(record)) == 0)
            return pBuffer ? Page(s, pBuffer) : S_OK;
        if (s.page == PAGE::Reading) return HRESULT_FROM_WIN32(ERROR_BUSY);
        // Only what differs from the record before is taken: what the
        // client set through options since stays.
        const DWORD dwChanged = s.bRecord ? ChangedFields(s.record, record) : DWORD{KVREC_ALL};
        KV_RETURN_IF_FAILED(s.session.Apply(record, dwChanged));
        s.record = record;
        s.bRecord = true;
        s.page = PAGE::None;
        return pBuffer ? Page(s, pBuffer) : S_OK;
    }

    static HRESULT Page(SLOT& s, BUFFER_INFO* pBuffer) noexcept
    {
        BUFFER_INFO buffer{};
        KV_RETURN_IF_FAILED(s.session.Page(&buffer));
        *pBuffer = buffer;
        return S_OK;
    }

    static HRESULT ReadSome(SLOT& s, BYTE* pb, DWORD cb, DWORD* pcbGot) noexcept
    {
        *pcbGot = 0;
        if (s.page == PAGE::None) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
        const HRESULT hr = s.session.Read(pb, cb, pcbGot);
        if (hr != S_OK) s.page = PAGE::Ended;
        return hr;
    }

    // fn on a session with options.
    template <class F>
    HRESULT WithOptions(DWORD hSession, F&& fn) noexcept
    {
        return With(hSession, [&](SLOT& s) -> HRESULT {
            if constexpr (HasOptions<TSession>::value)
                return fn(s.session);
            else
                return E_NOTIMPL;
        });
    }
    template <class F>
    HRESULT WithOptionSet(DWORD hSession, F&& fn) noexcept
    {
        return With(hSession, [&](SLOT& s) -> HRESULT {
            if constexpr (HasOptions<TSession>::value)
                return fn(s);
            else
                return E_NOTIMPL;
        });
    }

    // A set that carries no value (a button pressed, an automatic setting):
    // its checks (dwCall as CheckSet's; dwNeeds a capability the option must
    // have, else KVOPT_E_NO_AUTOMATIC), then fn(session, &dwInfo).
    template <class F>
    HRESULT SetWithoutValue(DWORD hSession, DWORD dwOption, DWORD dwCall, DWORD dwNeeds, DWORD* pdwInfo, F&& fn) noexcept
    {
        KV_RETURN_HR_IF_NULL(pdwInfo, E_POINTER);
        *pdwInfo = 0;
        return WithOptionSet(hSession, [&](SLOT& slot) -> HRESULT {
            KVOPT_DESCRIPTOR d;
            KV_RETURN_IF_FAILED(CheckSet(slot, dwOption, dwCall, &d));
            if ((d.dwCapabilities & dwNeeds) != dwNeeds) return KVOPT_E_NO_AUTOMATIC;
            if (slot.page == PAGE::Reading) return KVOPT_E_BUSY;
            DWORD dwInfo = 0;
            KV_RETURN_IF_FAILED(fn(slot.session, &dwInfo));
            *pdwInfo = dwInfo;
            return S_OK;
        });
    }

    static HRESULT ToBstr(const std::wstring& text, BSTR* pbstr) noexcept
    {
        *pbstr = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return *pbstr ? S_OK : E_OUTOFMEMORY;
    }
    static bool IsWordType(DWORD dwType) noexcept
    {
        return dwType == KVOPT_TYPE_BOOL || dwType == KVOPT_TYPE_INT || dwType == KVOPT_TYPE_FIXED;
    }

    static HRESULT Describe(TSession& s, DWORD dwOption, KVOPT_DESCRIPTOR* pDescriptor)
    {
        if (dwOption >= s.OptionCount()) return KVOPT_E_NO_OPTION;
        KVOPT_DESCRIPTOR d{};
        KV_RETURN_IF_FAILED(s.Descriptor(dwOption, &d));
        *pDescriptor = d;
        return S_OK;
    }
    static HRESULT Words(TSession& s, DWORD dwOption, std::vector<LONG>* pWords)
    {
        KVOPT_DESCRIPTOR d;
        KV_RETURN_IF_FAILED(Describe(s, dwOption, &d));
        if (d.dwConstraint != KVOPT_CONSTRAINT_WORD_LIST) return KVOPT_E_NO_LIST;
        return s.WordList(dwOption, pWords);
    }
    static HRESULT Strings(TSession& s, DWORD dwOption, std::vector<std::wstring>* pList)
    {
        KVOPT_DESCRIPTOR d;
        KV_RETURN_IF_FAILED(Describe(s, dwOption, &d));
        if (d.dwConstraint != KVOPT_CONSTRAINT_STRING_LIST) return KVOPT_E_NO_LIST;
        return s.StringList(dwOption, pList);
    }

    // A read's checks: the index, the type, readable, active.
    static HRESULT CheckRead(TSession& s, DWORD dwOption, bool bString, KVOPT_DESCRIPTOR* pd)
    {
        KV_RETURN_IF_FAILED(Describe(s, dwOption, pd));
        if (bString ? pd->dwType != KVOPT_TYPE_STRING : !IsWordType(pd->dwType)) return KVOPT_E_WRONG_TYPE;
        if (!(pd->dwCapabilities & KVOPT_CAP_READABLE)) return KVOPT_E_NOT_READABLE;
        if (!(pd->dwCapabilities & KVOPT_CAP_ACTIVE)) return KVOPT_E_INACTIVE;
        return S_OK;
    }

    // A set's checks before its value, in kvscanopt.h's order: the index, the
    // call against the type (KVOPT_TYPE_INT: any type of words;
    // KVOPT_TYPE_GROUP: any type with a value to choose), settable, active.
    static HRESULT CheckSet(SLOT& slot, DWORD dwOption, DWORD dwCall, KVOPT_DESCRIPTOR* pd)
    {
        KV_RETURN_IF_FAILED(Describe(slot.session, dwOption, pd));
        const DWORD dwType = pd->dwType;
        const bool bFits = dwCall == KVOPT_TYPE_INT     ? IsWordType(dwType)
                           : dwCall == KVOPT_TYPE_GROUP ? dwType != KVOPT_TYPE_GROUP && dwType != KVOPT_TYPE_BUTTON
                                                        : dwType == dwCall;
        if (!bFits) return KVOPT_E_WRONG_TYPE;
        if (!(pd->dwCapabilities & KVOPT_CAP_SETTABLE)) return KVOPT_E_NOT_SETTABLE;
        if (!(pd->dwCapabilities & KVOPT_CAP_ACTIVE)) return KVOPT_E_INACTIVE;
        return S_OK;
    }

    const std::string m_model;
};

}  // namespace kvdriver
