// IScannerOptions of the driver object: the calls checked and their results
// handed out; the session does the work (sane_session_options.cpp).

#include <kvdevmgr/status.h>
#include "drivers/sane_network/sane_scanner.h"
#include "drivers/sane_network/sane_session.h"

#include <oleauto.h>

#include <string>
#include <vector>

namespace {

// An empty text still gives a non-null, zero-length BSTR, so null here means that memory ran out.
// The caller owns the string and frees it with SysFreeString.
HRESULT ToBstr(const std::wstring& text, BSTR* pbstr) noexcept
{
    *pbstr = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *pbstr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// As in the other methods here, the output is cleared before the session is looked up, so a bad
// handle leaves 0 behind and not a stale number. The lambda runs under the session's lock.
STDMETHODIMP CSaneScanner::GetOptionCount(DWORD hSession, DWORD* pcOptions)
{
    KV_RETURN_HR_IF_NULL(pcOptions, E_POINTER);
    *pcOptions = 0;
    return WithSession(hSession, [&](CSaneSession& s) { return s.OptionCount(pcOptions); });
}

STDMETHODIMP CSaneScanner::GetOptionDescriptor(DWORD hSession, DWORD dwOption, KVOPT_DESCRIPTOR* pDescriptor)
{
    KV_RETURN_HR_IF_NULL(pDescriptor, E_POINTER);
    *pDescriptor = KVOPT_DESCRIPTOR{};
    return WithSession(hSession, [&](CSaneSession& s) { return s.Descriptor(dwOption, pDescriptor); });
}

STDMETHODIMP CSaneScanner::GetOptionTexts(DWORD hSession, DWORD dwOption, BSTR* pbstrName, BSTR* pbstrTitle,
                                          BSTR* pbstrDescription)
{
    // All three pointers are checked before any is written, because the next line stores through
    // each of them.
    KV_RETURN_HR_IF(pbstrName == nullptr || pbstrTitle == nullptr || pbstrDescription == nullptr, E_POINTER);
    *pbstrName = *pbstrTitle = *pbstrDescription = nullptr;
    return WithSession(hSession, [&](CSaneSession& s) -> HRESULT {
        std::wstring name, title, description;
        KV_RETURN_IF_FAILED(s.Texts(dwOption, &name, &title, &description));
        // The strings are built in locals first, so the caller gets all three or none. If the
        // title fails, abstr[0] holds the name and the other two are still null; SysFreeString
        // ignores null, so the cleanup loop can run over the whole array.
        BSTR abstr[3] = {};
        HRESULT hr = ToBstr(name, &abstr[0]);
        if (SUCCEEDED(hr)) hr = ToBstr(title, &abstr[1]);
        if (SUCCEEDED(hr)) hr = ToBstr(description, &abstr[2]);
        if (FAILED(hr)) {
            for (BSTR bstr : abstr) ::SysFreeString(bstr);
            return hr;
        }
        *pbstrName = abstr[0];
        *pbstrTitle = abstr[1];
        *pbstrDescription = abstr[2];
        return S_OK;
    });
}

STDMETHODIMP CSaneScanner::FindOption(DWORD hSession, LPCWSTR pszName, DWORD* pdwOption)
{
    // An empty name is not refused here; only a null one is.
    KV_RETURN_HR_IF(pszName == nullptr || pdwOption == nullptr, E_POINTER);
    *pdwOption = 0;
    return WithSession(hSession, [&](CSaneSession& s) { return s.FindByName(pszName, pdwOption); });
}

STDMETHODIMP CSaneScanner::GetOptionWordList(DWORD hSession, DWORD dwOption, DWORD cMaxWords, LONG* plWords, DWORD* pcWords)
{
    // A null buffer is allowed with a capacity of 0. Such a call succeeds only when the list is
    // empty.
    KV_RETURN_HR_IF(pcWords == nullptr || (plWords == nullptr && cMaxWords != 0), E_POINTER);
    *pcWords = 0;
    KV_RETURN_HR_IF(cMaxWords > KVOPT_MAX_VALUES, E_INVALIDARG);
    return WithSession(hSession, [&](CSaneSession& s) -> HRESULT {
        std::vector<int32_t> words;
        KV_RETURN_IF_FAILED(s.WordList(dwOption, &words));
        // The list is handed out whole or not at all: 6 words for a buffer of 4 give this error,
        // with nothing copied and *pcWords still 0, so the size needed is not reported.
        if (words.size() > cMaxWords) return KVOPT_E_WRONG_COUNT;
        for (size_t i = 0; i < words.size(); ++i) plWords[i] = words[i];
        *pcWords = static_cast<DWORD>(words.size());
        return S_OK;
    });
}

STDMETHODIMP CSaneScanner::GetOptionListString(DWORD hSession, DWORD dwOption, DWORD dwEntry, BSTR* pbstrEntry)
{
    KV_RETURN_HR_IF_NULL(pbstrEntry, E_POINTER);
    *pbstrEntry = nullptr;
    return WithSession(hSession, [&](CSaneSession& s) -> HRESULT {
        std::wstring entry;
        KV_RETURN_IF_FAILED(s.ListString(dwOption, dwEntry, &entry));
        // With a single string no local is needed: on failure ToBstr leaves null in the caller's
        // pointer.
        return ToBstr(entry, pbstrEntry);
    });
}

STDMETHODIMP CSaneScanner::GetOptionValue(DWORD hSession, DWORD dwOption, DWORD cMaxValues, LONG* plValues, DWORD* pcValues)
{
    KV_RETURN_HR_IF(pcValues == nullptr || (plValues == nullptr && cMaxValues != 0), E_POINTER);
    *pcValues = 0;
    KV_RETURN_HR_IF(cMaxValues > KVOPT_MAX_VALUES, E_INVALIDARG);
    return WithSession(hSession, [&](CSaneSession& s) -> HRESULT {
        // For the number types the descriptor already tells the count, so a buffer that is too
        // small is refused before the value is asked for. Other types go straight on to GetWords,
        // whose status decides.
        KVOPT_DESCRIPTOR d{};
        KV_RETURN_IF_FAILED(s.Descriptor(dwOption, &d));
        if (d.dwType == KVOPT_TYPE_BOOL || d.dwType == KVOPT_TYPE_INT || d.dwType == KVOPT_TYPE_FIXED) {
            if (d.cValues > cMaxValues) return KVOPT_E_WRONG_COUNT;
        }
        std::vector<int32_t> words;
        KV_RETURN_IF_FAILED(s.GetWords(dwOption, &words));
        // Checked again on what actually came, since this count, not the descriptor's, bounds the
        // copy into plValues.
        if (words.size() > cMaxValues) return KVOPT_E_WRONG_COUNT;
        for (size_t i = 0; i < words.size(); ++i) plValues[i] = words[i];
        *pcValues = static_cast<DWORD>(words.size());
        return S_OK;
    });
}

STDMETHODIMP CSaneScanner::GetOptionString(DWORD hSession, DWORD dwOption, BSTR* pbstrValue)
{
    KV_RETURN_HR_IF_NULL(pbstrValue, E_POINTER);
    *pbstrValue = nullptr;
    return WithSession(hSession, [&](CSaneSession& s) -> HRESULT {
        std::wstring value;
        KV_RETURN_IF_FAILED(s.GetString(dwOption, &value));
        // The string goes to the caller, who frees it.
        return ToBstr(value, pbstrValue);
    });
}

STDMETHODIMP CSaneScanner::SetOptionValue(DWORD hSession, DWORD dwOption, DWORD cValues, LONG* plValues, DWORD* pdwInfo)
{
    KV_RETURN_HR_IF(pdwInfo == nullptr || (plValues == nullptr && cValues != 0), E_POINTER);
    *pdwInfo = 0;
    // The bound comes before the vector is built, so a wild count neither allocates nor reads far
    // past the caller's array.
    KV_RETURN_HR_IF(cValues > KVOPT_MAX_VALUES, E_INVALIDARG);
    return WithSession(hSession, [&](CSaneSession& s) -> HRESULT {
        // plValues is both input and output. SetWords works on this copy, so a failed set leaves
        // the caller's values untouched. With cValues 0 the range is empty, even for a null
        // pointer.
        std::vector<int32_t> words(plValues, plValues + cValues);
        KV_RETURN_IF_FAILED(s.SetWords(dwOption, &words, pdwInfo));
        // Whatever SetWords left in the vector goes back to the caller. Both limits are needed:
        // the vector may have become shorter or longer than the cValues entries the caller's array
        // holds.
        for (size_t i = 0; i < words.size() && i < cValues; ++i) plValues[i] = words[i];
        return S_OK;
    });
}

STDMETHODIMP CSaneScanner::SetOptionString(DWORD hSession, DWORD dwOption, LPCWSTR pszValue, DWORD* pdwInfo)
{
    // An empty string is a value like any other and is passed on; null is an error.
    KV_RETURN_HR_IF(pszValue == nullptr || pdwInfo == nullptr, E_POINTER);
    *pdwInfo = 0;
    return WithSession(hSession, [&](CSaneSession& s) { return s.SetString(dwOption, pszValue, pdwInfo); });
}

// A button has no value to pass, so the info word is the only output besides the status.
STDMETHODIMP CSaneScanner::PressOptionButton(DWORD hSession, DWORD dwOption, DWORD* pdwInfo)
{
    KV_RETURN_HR_IF_NULL(pdwInfo, E_POINTER);
    *pdwInfo = 0;
    return WithSession(hSession, [&](CSaneSession& s) { return s.Press(dwOption, pdwInfo); });
}

// No value goes in and none comes back; a caller that wants the resulting one has to read the
// option afterwards.
STDMETHODIMP CSaneScanner::SetOptionAutomatic(DWORD hSession, DWORD dwOption, DWORD* pdwInfo)
{
    KV_RETURN_HR_IF_NULL(pdwInfo, E_POINTER);
    *pdwInfo = 0;
    return WithSession(hSession, [&](CSaneSession& s) { return s.SetAutomatic(dwOption, pdwInfo); });
}
