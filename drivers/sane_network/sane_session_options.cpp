// The device's own options of a session: SANE's option descriptors and
// CONTROL_OPTION as IScannerOptions hands them out.

#include "drivers/sane_network/sane_session.h"

#include <kvdevmgr/status.h>
#include "drivers/sane_network/kvsane.h"

#include <algorithm>
#include <new>

namespace {

// SANE's texts are bytes: UTF-8 where they are valid UTF-8 (what backends
// write today), Latin-1 where they are not.
std::wstring WideOf(const std::string& text)
{
    if (text.empty()) return std::wstring();
    // MB_ERR_INVALID_CHARS makes this sizing call return 0 on a malformed sequence, and that 0 is
    // what selects Latin-1 below; without the flag bad bytes would be replaced and the fallback
    // never reached. The bytes 63 61 66 E9 are not valid UTF-8, so they come out as the four
    // characters of "café".
    const int cch = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (cch > 0) {
        std::wstring wide(static_cast<size_t>(cch), L'\0');
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), cch);
        return wide;
    }
    std::wstring wide;
    // The step through unsigned char matters where char is signed: 0xE9 would otherwise be
    // sign-extended to 0xFFE9 instead of U+00E9.
    for (char ch : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(ch)));
    return wide;
}

// The UTF-8 bytes of text; false when it is not valid UTF-16 or holds a NUL.
bool Utf8Of(const std::wstring& text, std::string* pOut)
{
    pOut->clear();
    // WideCharToMultiByte returns 0 for a length of 0, which the check below would take for a
    // failure; an empty string is a valid value.
    if (text.empty()) return true;
    // Too long a text is refused as well. The limit counts UTF-16 units, not the UTF-8 bytes sent,
    // which can be up to three times as many.
    if (text.find(L'\0') != std::wstring::npos || text.size() > KVOPT_MAX_VALUES) return false;
    const int cb = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    if (cb <= 0) return false;
    pOut->resize(static_cast<size_t>(cb));
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), pOut->data(), cb,
                          nullptr, nullptr);
    return true;
}

// Translates bit by bit. SANE flags what is inactive and KVOPT what is active, so that one test is
// inverted: a cap of 0 gives KVOPT_CAP_ACTIVE alone.
DWORD CapabilitiesOf(int32_t cap)
{
    DWORD dw = 0;
    if (cap & sane::CAP_SOFT_SELECT) dw |= KVOPT_CAP_SETTABLE;
    if (cap & sane::CAP_HARD_SELECT) dw |= KVOPT_CAP_HARDWARE;
    if (cap & sane::CAP_SOFT_DETECT) dw |= KVOPT_CAP_READABLE;
    if (cap & sane::CAP_EMULATED) dw |= KVOPT_CAP_EMULATED;
    if (cap & sane::CAP_AUTOMATIC) dw |= KVOPT_CAP_AUTOMATIC;
    if (!(cap & sane::CAP_INACTIVE)) dw |= KVOPT_CAP_ACTIVE;
    if (cap & sane::CAP_ADVANCED) dw |= KVOPT_CAP_ADVANCED;
    return dw;
}

// True for the types whose value is an array of 32-bit words, size / 4 of them. Strings are
// carried as text, and the remaining types have no value.
bool HasWords(const sane::OPTION& o)
{
    return o.type == sane::TYPE_BOOL || o.type == sane::TYPE_INT || o.type == sane::TYPE_FIXED;
}

}  // namespace

DWORD CSaneSession::OptionCount() const noexcept { return static_cast<DWORD>(m_options.size()); }

// dwOption must be below OptionCount(): it indexes m_options unchecked, here and in the methods
// below. Fields that don't apply to the option's constraint stay 0.
HRESULT CSaneSession::Descriptor(DWORD dwOption, KVOPT_DESCRIPTOR* pDescriptor)
{
    const sane::OPTION& o = m_options[dwOption];
    KVOPT_DESCRIPTOR d{};
    d.dwType = static_cast<DWORD>(o.type);
    d.dwUnit = static_cast<DWORD>(o.unit);
    d.cbSize = static_cast<DWORD>(o.size);
    // A TYPE_INT option of 12 bytes has 3 values; a string is one value whatever its size.
    d.cValues = HasWords(o) ? d.cbSize / 4 : (o.type == sane::TYPE_STRING ? 1 : 0);
    d.dwCapabilities = CapabilitiesOf(o.cap);
    d.dwConstraint = static_cast<DWORD>(o.constraintType);
    // The limits are passed on as raw words, so those of a TYPE_FIXED option stay in SANE's 16.16
    // form: 1.5 is 98304. For lists only the length goes here; WordList and StringList hand out
    // the entries.
    if (o.constraintType == sane::CONSTRAINT_RANGE) {
        d.lMinimum = o.range.min;
        d.lMaximum = o.range.max;
        d.lStep = o.range.quant;
    } else if (o.constraintType == sane::CONSTRAINT_WORD_LIST) {
        d.cListEntries = static_cast<DWORD>(o.words.size());
    } else if (o.constraintType == sane::CONSTRAINT_STRING_LIST) {
        d.cListEntries = static_cast<DWORD>(o.strings.size());
    }
    *pDescriptor = d;
    return S_OK;
}

HRESULT CSaneSession::Texts(DWORD dwOption, std::wstring* pName, std::wstring* pTitle, std::wstring* pDescription)
{
    return GuardBoundary([&]() -> HRESULT {
        const sane::OPTION& o = m_options[dwOption];
        *pName = WideOf(o.name);
        *pTitle = WideOf(o.title);
        *pDescription = WideOf(o.desc);
        return S_OK;
    });
}

HRESULT CSaneSession::WordList(DWORD dwOption, std::vector<LONG>* pWords)
{
    return GuardBoundary([&]() -> HRESULT {
        const std::vector<int32_t>& words = m_options[dwOption].words;
        pWords->assign(words.begin(), words.end());
        return S_OK;
    });
}

HRESULT CSaneSession::StringList(DWORD dwOption, std::vector<std::wstring>* pList)
{
    return GuardBoundary([&]() -> HRESULT {
        pList->clear();
        for (const std::string& entry : m_options[dwOption].strings) pList->push_back(WideOf(entry));
        return S_OK;
    });
}

// Asks the daemon on every call instead of answering from m_set. pWords is written only after
// success, so a failure leaves the caller's values alone.
HRESULT CSaneSession::GetWords(DWORD dwOption, std::vector<LONG>* pWords)
{
    const sane::OPTION* pOption = &m_options[dwOption];
    int32_t lInfo = 0;
    return GuardBoundary([&]() -> HRESULT {
        std::vector<int32_t> words(static_cast<size_t>(pOption->size / 4), 0);
        KV_RETURN_IF_FAILED(m_pClient->ControlOption(static_cast<int32_t>(dwOption), sane::ACTION_GET_VALUE, *pOption, &words,
                                                     nullptr, &lInfo));
        pWords->assign(words.begin(), words.end());
        return S_OK;
    });
}

HRESULT CSaneSession::GetString(DWORD dwOption, std::wstring* pValue)
{
    const sane::OPTION* pOption = &m_options[dwOption];
    int32_t lInfo = 0;
    return GuardBoundary([&]() -> HRESULT {
        std::string text;
        KV_RETURN_IF_FAILED(m_pClient->ControlOption(static_cast<int32_t>(dwOption), sane::ACTION_GET_VALUE, *pOption, nullptr,
                                                     &text, &lInfo));
        *pValue = WideOf(text);
        return S_OK;
    });
}

// The common path of all sets: sends the request, then brings m_set, m_options and m_state in line
// with the answer. Info bits are ORed into *pdwInfo, so the caller must initialise it. They are
// masked but not translated, which requires the KVOPT_INFO_ values to equal SANE's.
HRESULT CSaneSession::Commit(DWORD dwOption, int32_t action, std::vector<int32_t>* pWords, std::string* pText,
                             DWORD* pdwInfo) noexcept
{
    int32_t lInfo = 0;
    HRESULT hr = m_pClient->ControlOption(static_cast<int32_t>(dwOption), action, m_options[dwOption], pWords, pText, &lInfo);
    // The daemon says only that it would not take the value.
    if (hr == KVSANE_E_OPTION_REFUSED || hr == KVSANE_E_SANE(sane::STATUS_INVAL)) hr = KVOPT_E_REFUSED;
    if (FAILED(hr)) {
        // What the option holds now is not known: it is set again when asked.
        Changed(static_cast<int>(dwOption), 0);
        return hr;
    }
    // Comes before the reload, while dwOption still indexes the list the request was made from.
    Changed(static_cast<int>(dwOption), lInfo, pWords);
    if (lInfo & sane::INFO_RELOAD_OPTIONS) {
        // This refills m_options, so a reference to one of its elements must not be used after
        // Commit returns.
        KV_RETURN_IF_FAILED(m_pClient->GetOptions(&m_options));
        // Setting one option may have altered others, so no remembered value can be relied on to
        // skip a later set.
        m_set.clear();
    }
    // The page the parameters gave is not the one the next scan gives.
    if ((lInfo & sane::INFO_RELOAD_PARAMS) && m_state == SESSION_STATE::Ready) m_state = SESSION_STATE::Open;
    *pdwInfo |= static_cast<DWORD>(lInfo) & (KVOPT_INFO_INEXACT | KVOPT_INFO_RELOAD_OPTIONS | KVOPT_INFO_RELOAD_PARAMS);
    return S_OK;
}

// pWords goes in as the value wanted and comes back as the one the device holds: ask for 301 where
// it only does 300, and 300 is returned. On failure it keeps what the caller passed.
HRESULT CSaneSession::SetWords(DWORD dwOption, std::vector<LONG>* pWords, DWORD* pdwInfo)
{
    return GuardBoundary([&]() -> HRESULT {
        std::vector<int32_t> words(pWords->begin(), pWords->end());
        KV_RETURN_IF_FAILED(Commit(dwOption, sane::ACTION_SET_VALUE, &words, nullptr, pdwInfo));
        pWords->assign(words.begin(), words.end());
        return S_OK;
    });
}

HRESULT CSaneSession::SetString(DWORD dwOption, const std::wstring& value, DWORD* pdwInfo)
{
    return GuardBoundary([&]() -> HRESULT {
        std::string text;
        // Refused before anything is sent, so the device and m_set are untouched.
        if (!Utf8Of(value, &text)) return E_INVALIDARG;
        // Commit may overwrite text with the daemon's answer, so the request is kept for the
        // comparison below, which reports a differing string as inexact even if the daemon did not
        // flag it.
        const std::string asked = text;
        KV_RETURN_IF_FAILED(Commit(dwOption, sane::ACTION_SET_VALUE, nullptr, &text, pdwInfo));
        if (text != asked) *pdwInfo |= KVOPT_INFO_INEXACT;
        return S_OK;
    });
}

// Carries no value, yet goes through Commit because its answer can also call for a reload of
// options or parameters.
HRESULT CSaneSession::Press(DWORD dwOption, DWORD* pdwInfo)
{
    return Commit(dwOption, sane::ACTION_SET_VALUE, nullptr, nullptr, pdwInfo);
}

HRESULT CSaneSession::SetAutomatic(DWORD dwOption, DWORD* pdwInfo)
{
    const sane::OPTION& o = m_options[dwOption];
    // The request carries a value area of the option's type even so.
    return GuardBoundary([&]() -> HRESULT {
        // The zeros only fill the value area. What the daemon answers in it is not handed back;
        // GetWords or GetString fetches the value chosen.
        std::vector<int32_t> words(static_cast<size_t>(o.size / 4), 0);
        std::string text;
        return Commit(dwOption, sane::ACTION_SET_AUTO, HasWords(o) ? &words : nullptr, o.type == sane::TYPE_STRING ? &text : nullptr,
                      pdwInfo);
    });
}
