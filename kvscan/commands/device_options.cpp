#include "kvscan/commands/device_options.h"

#include "base/bstr.h"
#include "base/status.h"
#include "kvscan/output/status_text.h"
#include "kvscan/output/text.h"

#include <cmath>
#include <cstdio>
#include <cwchar>
#include <cwctype>

namespace {

// Option values shown whole up to this many words; longer arrays are cut.
constexpr size_t kShownWords = 8;

std::string BstrUtf8(const CBstr& bstr) { return bstr.get() ? Utf8(bstr.get()) : std::string(); }

std::string FixedText(LONG l)
{
    char sz[32];
    snprintf(sz, sizeof(sz), "%.4f", KVOPT_FIXED_TO_DOUBLE(l));
    std::string text = sz;
    // 0.5000 is 0.5, 3.0000 is 3.
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return text;
}

std::string WordText(DWORD dwType, LONG l)
{
    if (dwType == KVOPT_TYPE_BOOL) return l ? "yes" : "no";
    if (dwType == KVOPT_TYPE_FIXED) return FixedText(l);
    return std::to_string(l);
}

// A value's JSON: fixed-point as its text (JSON numbers here are whole).
CJson WordJson(DWORD dwType, LONG l)
{
    if (dwType == KVOPT_TYPE_BOOL) return CJson::Bool(l != 0);
    if (dwType == KVOPT_TYPE_FIXED) return CJson::String(FixedText(l));
    return CJson::Number(l);
}

bool ParseWord(DWORD dwType, const std::wstring& text, LONG* pl)
{
    std::wstring word = text;
    for (wchar_t& ch : word) ch = static_cast<wchar_t>(std::towlower(ch));
    if (dwType == KVOPT_TYPE_BOOL) {
        for (const wchar_t* psz : {L"yes", L"true", L"on", L"1"})
            if (word == psz) return *pl = 1, true;
        for (const wchar_t* psz : {L"no", L"false", L"off", L"0"})
            if (word == psz) return *pl = 0, true;
        return false;
    }
    wchar_t* pEnd = nullptr;
    if (dwType == KVOPT_TYPE_FIXED) {
        const double d = wcstod(word.c_str(), &pEnd);
        if (word.empty() || *pEnd != L'\0' || !(std::fabs(d) < 32768.0)) return false;
        *pl = KVOPT_FIXED_FROM_DOUBLE(d);
        return true;
    }
    const long long ll = wcstoll(word.c_str(), &pEnd, 10);
    if (word.empty() || *pEnd != L'\0' || ll < LONG_MIN || ll > LONG_MAX) return false;
    *pl = static_cast<LONG>(ll);
    return true;
}

// "1,2,3" into words: as many as the option has, or one for all of them.
bool ParseWords(const DEVICE_OPTION& option, const std::wstring& text, std::vector<LONG>* pWords)
{
    pWords->clear();
    size_t at = 0;
    for (;;) {
        const size_t comma = text.find(L',', at);
        LONG l = 0;
        if (!ParseWord(option.descriptor.dwType, text.substr(at, comma - at), &l)) return false;
        pWords->push_back(l);
        if (comma == std::wstring::npos) break;
        at = comma + 1;
    }
    const size_t cValues = option.descriptor.cValues;
    if (pWords->size() == 1 && cValues > 1) pWords->assign(cValues, pWords->front());
    return pWords->size() == cValues;
}

std::string TypeSentence(const DEVICE_OPTION& option)
{
    const KVOPT_DESCRIPTOR& d = option.descriptor;
    const std::string many = d.cValues > 1 ? std::to_string(d.cValues) + " values (comma separated, or one for all) of " : "";
    switch (d.dwType) {
    case KVOPT_TYPE_BOOL: return many + "yes or no";
    case KVOPT_TYPE_INT: return many + "whole numbers";
    case KVOPT_TYPE_FIXED: return many + "numbers";
    case KVOPT_TYPE_STRING: return "text";
    default: break;
    }
    return "nothing";
}

HRESULT ReadOne(IScannerOptions* pOptions, DWORD hSession, DWORD dwIndex, DEVICE_OPTION* pOption)
{
    pOption->dwIndex = dwIndex;
    KV_RETURN_IF_FAILED(pOptions->GetOptionDescriptor(hSession, dwIndex, &pOption->descriptor));
    CBstr name, title, description;
    KV_RETURN_IF_FAILED(pOptions->GetOptionTexts(hSession, dwIndex, name.put(), title.put(), description.put()));
    pOption->name = BstrUtf8(name);
    pOption->title = BstrUtf8(title);
    pOption->description = BstrUtf8(description);
    const KVOPT_DESCRIPTOR& d = pOption->descriptor;
    if (d.dwConstraint == KVOPT_CONSTRAINT_WORD_LIST && d.cListEntries && d.cListEntries <= KVOPT_MAX_VALUES) {
        pOption->listWords.resize(d.cListEntries);
        DWORD cWords = 0;
        KV_RETURN_IF_FAILED(pOptions->GetOptionWordList(hSession, dwIndex, d.cListEntries, pOption->listWords.data(),
                                                        &cWords));
        pOption->listWords.resize(std::min<DWORD>(cWords, d.cListEntries));
    }
    if (d.dwConstraint == KVOPT_CONSTRAINT_STRING_LIST) {
        for (DWORD i = 0; i < d.cListEntries && i < KVOPT_MAX_VALUES; ++i) {
            CBstr entry;
            KV_RETURN_IF_FAILED(pOptions->GetOptionListString(hSession, dwIndex, i, entry.put()));
            pOption->listStrings.push_back(BstrUtf8(entry));
        }
    }
    // Inactive and unreadable options have no value to show; that is no failure.
    const bool bReadable = (d.dwCapabilities & KVOPT_CAP_ACTIVE) && (d.dwCapabilities & KVOPT_CAP_READABLE);
    if (!bReadable) return S_OK;
    if (d.dwType == KVOPT_TYPE_STRING) {
        CBstr value;
        if (SUCCEEDED(pOptions->GetOptionString(hSession, dwIndex, value.put()))) {
            pOption->text = BstrUtf8(value);
            pOption->bHasValue = true;
        }
    } else if (d.dwType <= KVOPT_TYPE_FIXED && d.cValues && d.cValues <= KVOPT_MAX_VALUES) {
        pOption->words.resize(d.cValues);
        DWORD cValues = 0;
        if (SUCCEEDED(pOptions->GetOptionValue(hSession, dwIndex, d.cValues, pOption->words.data(), &cValues))) {
            pOption->words.resize(std::min<DWORD>(cValues, d.cValues));
            pOption->bHasValue = true;
        } else {
            pOption->words.clear();
        }
    }
    return S_OK;
}

}  // namespace

HRESULT ReadDeviceOptions(IScannerOptions* pOptions, DWORD hSession, std::vector<DEVICE_OPTION>* pList)
{
    pList->clear();
    DWORD cOptions = 0;
    KV_RETURN_IF_FAILED(pOptions->GetOptionCount(hSession, &cOptions));
    std::string group;
    for (DWORD i = 1; i < cOptions && i < KVOPT_MAX_VALUES; ++i) {
        DEVICE_OPTION option;
        KV_RETURN_IF_FAILED(ReadOne(pOptions, hSession, i, &option));
        if (option.descriptor.dwType == KVOPT_TYPE_GROUP) group = option.title;
        else option.group = group;
        pList->push_back(std::move(option));
    }
    return S_OK;
}

const char* OptionTypeWord(DWORD dwType)
{
    switch (dwType) {
    case KVOPT_TYPE_BOOL: return "bool";
    case KVOPT_TYPE_INT: return "int";
    case KVOPT_TYPE_FIXED: return "fixed";
    case KVOPT_TYPE_STRING: return "string";
    case KVOPT_TYPE_BUTTON: return "button";
    case KVOPT_TYPE_GROUP: return "group";
    default: break;
    }
    return "unknown";
}

const char* OptionUnitWord(DWORD dwUnit)
{
    switch (dwUnit) {
    case KVOPT_UNIT_PIXEL: return "pixel";
    case KVOPT_UNIT_BIT: return "bit";
    case KVOPT_UNIT_MM: return "mm";
    case KVOPT_UNIT_DPI: return "dpi";
    case KVOPT_UNIT_PERCENT: return "percent";
    case KVOPT_UNIT_MICROSECOND: return "us";
    default: break;
    }
    return "";
}

std::string OptionConstraintText(const DEVICE_OPTION& option, bool bUnitApart)
{
    const KVOPT_DESCRIPTOR& d = option.descriptor;
    std::string unit = d.dwUnit == KVOPT_UNIT_PERCENT ? "%" : OptionUnitWord(d.dwUnit);
    if (bUnitApart && !unit.empty()) unit = " " + unit;
    std::string text;
    switch (d.dwConstraint) {
    case KVOPT_CONSTRAINT_RANGE:
        text = WordText(d.dwType, d.lMinimum) + ".." + WordText(d.dwType, d.lMaximum) + unit;
        if (d.lStep) text += " (in steps of " + WordText(d.dwType, d.lStep) + ")";
        return text;
    case KVOPT_CONSTRAINT_WORD_LIST:
        for (const LONG l : option.listWords) text += (text.empty() ? "" : "|") + WordText(d.dwType, l);
        return text + unit;
    case KVOPT_CONSTRAINT_STRING_LIST:
        for (const std::string& s : option.listStrings) text += (text.empty() ? "" : "|") + s;
        return text;
    default: break;
    }
    switch (d.dwType) {
    case KVOPT_TYPE_BOOL: return "yes|no";
    case KVOPT_TYPE_INT: return "<int>" + unit;
    case KVOPT_TYPE_FIXED: return "<float>" + unit;
    case KVOPT_TYPE_STRING: return "<string>";
    default: break;
    }
    return "";
}

std::string OptionValueText(const DEVICE_OPTION& option)
{
    const KVOPT_DESCRIPTOR& d = option.descriptor;
    if (!(d.dwCapabilities & KVOPT_CAP_ACTIVE)) return "inactive";
    if (!option.bHasValue) return "unreadable";
    if (d.dwType == KVOPT_TYPE_STRING) return option.text;
    if (option.words.size() == 1) return WordText(d.dwType, option.words[0]);
    std::string text;
    for (size_t i = 0; i < option.words.size() && i < kShownWords; ++i)
        text += (i ? ", " : "") + WordText(d.dwType, option.words[i]);
    if (option.words.size() > kShownWords) text += ", ...";
    return text;
}

CJson OptionJson(const DEVICE_OPTION& option)
{
    const KVOPT_DESCRIPTOR& d = option.descriptor;
    CJson json = CJson::Object();
    json.Add("index", CJson::Number(option.dwIndex));
    json.Add("name", CJson::String(option.name));
    json.Add("title", CJson::String(option.title));
    json.Add("description", CJson::String(option.description));
    json.Add("group", option.group.empty() ? CJson::Null() : CJson::String(option.group));
    json.Add("type", CJson::String(OptionTypeWord(d.dwType)));
    json.Add("unit", CJson::String(*OptionUnitWord(d.dwUnit) ? OptionUnitWord(d.dwUnit) : "none"));
    json.Add("size", CJson::Number(d.cbSize));
    json.Add("count", CJson::Number(d.cValues));
    CJson value = CJson::Null();
    if (option.bHasValue && d.dwType == KVOPT_TYPE_STRING) {
        value = CJson::String(option.text);
    } else if (option.bHasValue && d.cValues == 1 && option.words.size() == 1) {
        value = WordJson(d.dwType, option.words[0]);
    } else if (option.bHasValue) {
        value = CJson::Array();
        for (const LONG l : option.words) value.Push(WordJson(d.dwType, l));
    }
    json.Add("value", std::move(value));
    CJson constraint = CJson::Null();
    if (d.dwConstraint == KVOPT_CONSTRAINT_RANGE) {
        constraint = CJson::Object();
        constraint.Add("kind", CJson::String("range"));
        constraint.Add("minimum", WordJson(d.dwType, d.lMinimum));
        constraint.Add("maximum", WordJson(d.dwType, d.lMaximum));
        constraint.Add("step", WordJson(d.dwType == KVOPT_TYPE_BOOL ? DWORD{KVOPT_TYPE_INT} : d.dwType, d.lStep));
    } else if (d.dwConstraint == KVOPT_CONSTRAINT_WORD_LIST || d.dwConstraint == KVOPT_CONSTRAINT_STRING_LIST) {
        const bool bWords = d.dwConstraint == KVOPT_CONSTRAINT_WORD_LIST;
        constraint = CJson::Object();
        constraint.Add("kind", CJson::String(bWords ? "wordList" : "stringList"));
        CJson values = CJson::Array();
        if (bWords)
            for (const LONG l : option.listWords) values.Push(WordJson(d.dwType, l));
        else
            for (const std::string& s : option.listStrings) values.Push(CJson::String(s));
        constraint.Add("values", std::move(values));
    }
    json.Add("constraint", std::move(constraint));
    json.Add("active", CJson::Bool((d.dwCapabilities & KVOPT_CAP_ACTIVE) != 0));
    json.Add("settable", CJson::Bool((d.dwCapabilities & KVOPT_CAP_SETTABLE) != 0));
    json.Add("readable", CJson::Bool((d.dwCapabilities & KVOPT_CAP_READABLE) != 0));
    json.Add("automatic", CJson::Bool((d.dwCapabilities & KVOPT_CAP_AUTOMATIC) != 0));
    json.Add("advanced", CJson::Bool((d.dwCapabilities & KVOPT_CAP_ADVANCED) != 0));
    return json;
}

HRESULT SetDeviceOption(IScannerOptions* pOptions, DWORD hSession, const std::wstring& setting, std::string* pWhy,
                        bool* pbUsage)
{
    pWhy->clear();
    *pbUsage = true;
    const size_t equals = setting.find(L'=');
    const std::wstring name = setting.substr(0, equals);
    DWORD dwIndex = 0;
    HRESULT hr = pOptions->FindOption(hSession, name.c_str(), &dwIndex);
    if (FAILED(hr)) {
        *pWhy = "the device has no option called \"" + Utf8(name) + "\" (kvscan options lists them)";
        return hr;
    }
    DEVICE_OPTION option;
    KV_RETURN_IF_FAILED(ReadOne(pOptions, hSession, dwIndex, &option));
    const KVOPT_DESCRIPTOR& d = option.descriptor;
    const std::wstring value = equals == std::wstring::npos ? std::wstring() : setting.substr(equals + 1);
    const std::string takes = "--set " + Utf8(name) + " takes " +
                              (d.dwType == KVOPT_TYPE_BUTTON ? std::string("no value: it is a button")
                               : d.dwType == KVOPT_TYPE_GROUP ? std::string("nothing: it is a group's title")
                                                              : TypeSentence(option) + ", " +
                                                                    OptionConstraintText(option));
    DWORD dwInfo = 0;
    if (d.dwType == KVOPT_TYPE_BUTTON) {
        if (!value.empty()) return *pWhy = takes, E_INVALIDARG;
        hr = pOptions->PressOptionButton(hSession, dwIndex, &dwInfo);
    } else if (equals == std::wstring::npos || d.dwType == KVOPT_TYPE_GROUP) {
        return *pWhy = takes, E_INVALIDARG;
    } else if (value == L"auto" && (d.dwCapabilities & KVOPT_CAP_AUTOMATIC)) {
        hr = pOptions->SetOptionAutomatic(hSession, dwIndex, &dwInfo);
    } else if (d.dwType == KVOPT_TYPE_STRING) {
        hr = pOptions->SetOptionString(hSession, dwIndex, value.c_str(), &dwInfo);
    } else {
        std::vector<LONG> words;
        if (!ParseWords(option, value, &words)) return *pWhy = takes, E_INVALIDARG;
        hr = pOptions->SetOptionValue(hSession, dwIndex, static_cast<DWORD>(words.size()), words.data(), &dwInfo);
    }
    if (FAILED(hr)) {
        // The device's own reasons about the value are the user's to mend;
        // anything else is the device failing.
        *pbUsage = hr == KVOPT_E_OUT_OF_RANGE || hr == KVOPT_E_WRONG_COUNT || hr == KVOPT_E_WRONG_TYPE ||
                   hr == KVOPT_E_INACTIVE || hr == KVOPT_E_NOT_SETTABLE || hr == KVOPT_E_NO_AUTOMATIC ||
                   hr == KVOPT_E_REFUSED;
        *pWhy = hr == KVOPT_E_INACTIVE       ? "--set " + Utf8(name) + ": the option is inactive in these settings"
                : hr == KVOPT_E_NOT_SETTABLE ? "--set " + Utf8(name) + ": the option cannot be set by software"
                                             : takes;
        const std::string description = TakeErrorDescription();
        if (!description.empty()) *pWhy += "; the driver says: " + description;
    }
    return hr;
}
