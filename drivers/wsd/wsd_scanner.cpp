#include "drivers/wsd/wsd_scanner.h"

#include <kvdevmgr/com_ptr.h>
#include <kvdevmgr/status.h>
#include "drivers/wsd/kvwsd.h"
#include "drivers/wsd/wsd_session.h"

#include <kvdevmgr/driverkit/session_table.h>

#include <oleauto.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using kvdriver::Answer;

namespace {

// Handles start at a recognisable value, so that another driver's handle or
// a stale number is not taken for one of ours by chance.
constexpr DWORD kFirstSession = 0x57534401;

/// Every open session of the process: the table's lock is held only to find
/// or change entries, each session's own lock across its requests, so a slow
/// scanner holds up only the callers of that session.
kvdriver::CSessionTable<CWsdSession>& Sessions() noexcept
{
    static kvdriver::CSessionTable<CWsdSession> table(kFirstSession);
    return table;
}

// A device's SOAP fault is named in the thread's error info (its subcode
// and reason), for a client to show; every other status stands on its own.
void DescribeFailure(HRESULT hr, const CWsdSession& session) noexcept
{
    const wsd::SOAP_FAULT& fault = session.LastFault();
    if (SUCCEEDED(hr) || fault.code.empty()) return;
    try {
        const std::wstring text = L"the scanner answered a fault: " +
                                  (fault.subcode.empty() ? fault.code : fault.subcode) +
                                  (fault.reason.empty() ? std::wstring() : L" (" + fault.reason + L")");
        CComPtr<ICreateErrorInfo> pCreate;
        if (FAILED(::CreateErrorInfo(pCreate.put()))) return;
        pCreate->SetGUID(IID_IScanner);
        pCreate->SetSource(const_cast<LPOLESTR>(L"kvwsd"));
        pCreate->SetDescription(const_cast<LPOLESTR>(text.c_str()));
        CComPtr<IErrorInfo> pInfo;
        if (SUCCEEDED(pCreate->QueryInterface(IID_IErrorInfo, pInfo.put_void()))) ::SetErrorInfo(0, pInfo.get());
    } catch (...) {
    }
}

// A session's operation, the device's fault described.
template <class F>
HRESULT WithSession(const void* pOwner, DWORD hSession, F&& fn) noexcept
{
    return Sessions().With(pOwner, hSession, [&](CWsdSession& s) {
        const HRESULT hr = fn(s);
        DescribeFailure(hr, s);
        return hr;
    });
}

}  // namespace

HRESULT CWsdScanner::Create(const char* pszModel, REFIID riid, void** ppv) noexcept
{
    return kvdriver::CScannerObject<CWsdScanner>::Create(riid, ppv, pszModel);
}

CWsdScanner::CWsdScanner(const char* pszModel) : m_model(std::string(pszModel).substr(0, 15)) {}

CWsdScanner::~CWsdScanner()
{
    // A client that lets go without closing its sessions must not leave a
    // job on the scanner or the device locked.
    Sessions().RemoveAll(this);
}

STDMETHODIMP CWsdScanner::OpenScannerSession(LPWSTR pszDevName, DWORD, DWORD* phSession, DWORD* pdwErrorCode)
{
    if (phSession == nullptr) return Answer(E_POINTER, pdwErrorCode);
    *phSession = 0;
    return Answer(GuardBoundary([&]() -> HRESULT {
                      auto session = std::make_unique<CWsdSession>(m_model);
                      const HRESULT hrOpen = session->Open(pszDevName);
                      DescribeFailure(hrOpen, *session);
                      KV_RETURN_IF_FAILED(hrOpen);
                      return Sessions().Add(this, std::move(session), phSession);
                  }),
                  pdwErrorCode);
}

STDMETHODIMP CWsdScanner::CloseScannerSession(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(Sessions().Remove(this, hSession), pdwErrorCode);
}

STDMETHODIMP CWsdScanner::LockScanner(DWORD hSession, WORD, DWORD dwTimeout, DWORD* pdwErrorCode)
{
    // One kind of lock only: wLockType is accepted whatever its value.
    return Answer(WithSession(this, hSession, [&](CWsdSession& s) { return s.Lock(dwTimeout); }), pdwErrorCode);
}

STDMETHODIMP CWsdScanner::UnlockScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(WithSession(this, hSession, [](CWsdSession& s) { return s.Unlock(); }), pdwErrorCode);
}

STDMETHODIMP CWsdScanner::GetLampStatus(DWORD hSession, BYTE* pbLampOn, DWORD* pdwErrorCode)
{
    if (pbLampOn == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(WithSession(this, hSession,
                                  [&](CWsdSession&) {
                                      *pbLampOn = 1;
                                      return S_OK;
                                  }),
                  pdwErrorCode);
}

STDMETHODIMP CWsdScanner::LampOn(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(WithSession(this, hSession, [](CWsdSession&) { return S_OK; }), pdwErrorCode);
}

STDMETHODIMP CWsdScanner::LampOff(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(WithSession(this, hSession, [](CWsdSession&) { return S_OK; }), pdwErrorCode);
}

STDMETHODIMP CWsdScanner::GetScannerCapabilities(DWORD hSession, SCANNER_CAPABILITIES* pCapabilities,
                                                  DWORD* pdwErrorCode)
{
    if (pCapabilities == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(WithSession(this, hSession, [&](CWsdSession& s) { return s.Capabilities(pCapabilities); }),
                  pdwErrorCode);
}

STDMETHODIMP CWsdScanner::GetBufferInfo(DWORD hSession, SCANNER_PARAMETERS* pScanParam, BUFFER_INFO* pBufferInfo,
                                         DWORD* pdwErrorCode)
{
    if (pScanParam == nullptr || pBufferInfo == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(WithSession(this, hSession, [&](CWsdSession& s) { return s.Apply(*pScanParam, pBufferInfo); }),
                  pdwErrorCode);
}

STDMETHODIMP CWsdScanner::InitializeScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(WithSession(this, hSession, [](CWsdSession&) { return S_OK; }), pdwErrorCode);
}

STDMETHODIMP CWsdScanner::ResetScanner(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(WithSession(this, hSession,
                                  [](CWsdSession& s) {
                                      s.Reset();
                                      return S_OK;
                                  }),
                  pdwErrorCode);
}

STDMETHODIMP CWsdScanner::SetScannerParameters(DWORD hSession, SCANNER_PARAMETERS* pScanParam, DWORD* pdwErrorCode)
{
    if (pScanParam == nullptr) return Answer(E_POINTER, pdwErrorCode);
    return Answer(WithSession(this, hSession, [&](CWsdSession& s) { return s.Apply(*pScanParam, nullptr); }),
                  pdwErrorCode);
}

STDMETHODIMP CWsdScanner::SetGammaTable(DWORD hSession, DWORD, BYTE*, BYTE*, BYTE*, DWORD* pdwErrorCode)
{
    return Answer(WithSession(this, hSession, [](CWsdSession&) { return E_NOTIMPL; }), pdwErrorCode);
}

STDMETHODIMP CWsdScanner::StartScan(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(WithSession(this, hSession,
                                  [](CWsdSession& s) {
                                      // Scanning moves the device: only the lock holder may.
                                      if (!s.IsLocked()) return HRESULT_FROM_WIN32(ERROR_NOT_LOCKED);
                                      return s.Start();
                                  }),
                  pdwErrorCode);
}

STDMETHODIMP CWsdScanner::StopScan(DWORD hSession, DWORD* pdwErrorCode)
{
    return Answer(WithSession(this, hSession, [](CWsdSession& s) { return s.Stop(); }), pdwErrorCode);
}

STDMETHODIMP CWsdScanner::ReadScan(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwErrorCode)
{
    if (pbyBuffer == nullptr && dwBytes != 0) return Answer(E_POINTER, pdwErrorCode);
    DWORD dwRead = 0;
    const HRESULT hr =
        WithSession(this, hSession, [&](CWsdSession& s) { return s.Read(pbyBuffer, dwBytes, &dwRead); });
    // The caller cannot learn how much came: the rest of its buffer is zeroed.
    if (pbyBuffer && dwRead < dwBytes) memset(pbyBuffer + dwRead, 0, dwBytes - dwRead);
    return Answer(hr, pdwErrorCode);
}

STDMETHODIMP CWsdScanner::ReadScanEx(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead,
                                      DWORD* pdwErrorCode)
{
    if (pdwBytesRead == nullptr) return Answer(E_POINTER, pdwErrorCode);
    *pdwBytesRead = 0;
    if (pbyBuffer == nullptr && dwBytes != 0) return Answer(E_POINTER, pdwErrorCode);
    return Answer(WithSession(this, hSession, [&](CWsdSession& s) { return s.Read(pbyBuffer, dwBytes, pdwBytesRead); }),
                  pdwErrorCode);
}

namespace {

HRESULT ToBstr(const std::wstring& text, BSTR* pbstr) noexcept
{
    *pbstr = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *pbstr ? S_OK : E_OUTOFMEMORY;
}

// A string of the session for the caller, made under the session's lock.
template <class F>
HRESULT StringOut(const void* pOwner, DWORD hSession, BSTR* pbstr, F&& get) noexcept
{
    KV_RETURN_HR_IF_NULL(pbstr, E_POINTER);
    *pbstr = nullptr;
    return WithSession(pOwner, hSession, [&](CWsdSession& s) {
        return GuardBoundary([&]() -> HRESULT {
            std::wstring text;
            KV_RETURN_IF_FAILED(get(s, &text));
            return ToBstr(text, pbstr);
        });
    });
}

}  // namespace

STDMETHODIMP CWsdScanner::GetOptionCount(DWORD hSession, DWORD* pcOptions)
{
    KV_RETURN_HR_IF_NULL(pcOptions, E_POINTER);
    *pcOptions = 0;
    return WithSession(this, hSession, [&](CWsdSession& s) {
        *pcOptions = s.OptionCount();
        return S_OK;
    });
}

STDMETHODIMP CWsdScanner::GetOptionDescriptor(DWORD hSession, DWORD dwOption, KVOPT_DESCRIPTOR* pDescriptor)
{
    KV_RETURN_HR_IF_NULL(pDescriptor, E_POINTER);
    *pDescriptor = KVOPT_DESCRIPTOR{};
    return WithSession(this, hSession, [&](CWsdSession& s) { return s.Describe(dwOption, pDescriptor); });
}

STDMETHODIMP CWsdScanner::GetOptionTexts(DWORD hSession, DWORD dwOption, BSTR* pbstrName, BSTR* pbstrTitle,
                                          BSTR* pbstrDescription)
{
    KV_RETURN_HR_IF(pbstrName == nullptr || pbstrTitle == nullptr || pbstrDescription == nullptr, E_POINTER);
    *pbstrName = *pbstrTitle = *pbstrDescription = nullptr;
    LPCWSTR texts[3] = {};
    KV_RETURN_IF_FAILED(
        WithSession(this, hSession, [&](CWsdSession& s) { return s.Texts(dwOption, &texts[0], &texts[1], &texts[2]); }));
    // The texts are the driver's constants: copied out of the lock.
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
}

STDMETHODIMP CWsdScanner::FindOption(DWORD hSession, LPCWSTR pszName, DWORD* pdwOption)
{
    KV_RETURN_HR_IF(pszName == nullptr || pdwOption == nullptr, E_POINTER);
    *pdwOption = 0;
    return WithSession(this, hSession, [&](CWsdSession& s) { return s.Find(pszName, pdwOption); });
}

STDMETHODIMP CWsdScanner::GetOptionWordList(DWORD hSession, DWORD dwOption, DWORD cMaxWords, LONG* plWords, DWORD* pcWords)
{
    KV_RETURN_HR_IF(pcWords == nullptr || (plWords == nullptr && cMaxWords != 0), E_POINTER);
    *pcWords = 0;
    KV_RETURN_HR_IF(cMaxWords > KVOPT_MAX_VALUES, E_INVALIDARG);
    return WithSession(this, hSession, [&](CWsdSession& s) {
        return GuardBoundary([&]() -> HRESULT {
            std::vector<LONG> words;
            KV_RETURN_IF_FAILED(s.WordList(dwOption, &words));
            KV_RETURN_HR_IF(words.size() > cMaxWords, KVOPT_E_WRONG_COUNT);
            std::copy(words.begin(), words.end(), plWords);
            *pcWords = static_cast<DWORD>(words.size());
            return S_OK;
        });
    });
}

STDMETHODIMP CWsdScanner::GetOptionListString(DWORD hSession, DWORD dwOption, DWORD dwEntry, BSTR* pbstrEntry)
{
    return StringOut(this, hSession, pbstrEntry,
                     [&](CWsdSession& s, std::wstring* pText) { return s.ListString(dwOption, dwEntry, pText); });
}

STDMETHODIMP CWsdScanner::GetOptionValue(DWORD hSession, DWORD dwOption, DWORD cMaxValues, LONG* plValues, DWORD* pcValues)
{
    KV_RETURN_HR_IF(pcValues == nullptr || (plValues == nullptr && cMaxValues != 0), E_POINTER);
    *pcValues = 0;
    KV_RETURN_HR_IF(cMaxValues > KVOPT_MAX_VALUES, E_INVALIDARG);
    return WithSession(this, hSession, [&](CWsdSession& s) { return s.GetWords(dwOption, cMaxValues, plValues, pcValues); });
}

STDMETHODIMP CWsdScanner::GetOptionString(DWORD hSession, DWORD dwOption, BSTR* pbstrValue)
{
    return StringOut(this, hSession, pbstrValue,
                     [&](CWsdSession& s, std::wstring* pText) { return s.GetString(dwOption, pText); });
}

STDMETHODIMP CWsdScanner::SetOptionValue(DWORD hSession, DWORD dwOption, DWORD cValues, LONG* plValues, DWORD* pdwInfo)
{
    KV_RETURN_HR_IF(pdwInfo == nullptr || (plValues == nullptr && cValues != 0), E_POINTER);
    *pdwInfo = 0;
    KV_RETURN_HR_IF(cValues > KVOPT_MAX_VALUES, E_INVALIDARG);
    return WithSession(this, hSession, [&](CWsdSession& s) { return s.SetWords(dwOption, cValues, plValues, pdwInfo); });
}

STDMETHODIMP CWsdScanner::SetOptionString(DWORD hSession, DWORD dwOption, LPCWSTR pszValue, DWORD* pdwInfo)
{
    KV_RETURN_HR_IF(pszValue == nullptr || pdwInfo == nullptr, E_POINTER);
    *pdwInfo = 0;
    return WithSession(this, hSession, [&](CWsdSession& s) { return s.SetString(dwOption, pszValue, pdwInfo); });
}

STDMETHODIMP CWsdScanner::PressOptionButton(DWORD hSession, DWORD dwOption, DWORD* pdwInfo)
{
    KV_RETURN_HR_IF_NULL(pdwInfo, E_POINTER);
    *pdwInfo = 0;
    return WithSession(this, hSession, [&](CWsdSession& s) { return s.Press(dwOption, pdwInfo); });
}

STDMETHODIMP CWsdScanner::SetOptionAutomatic(DWORD hSession, DWORD dwOption, DWORD* pdwInfo)
{
    KV_RETURN_HR_IF_NULL(pdwInfo, E_POINTER);
    *pdwInfo = 0;
    return WithSession(this, hSession, [&](CWsdSession& s) { return s.SetAutomatic(dwOption, pdwInfo); });
}
