/*
 * Answers option queries and changes for one session from a constant table, and runs a simulated
 * sheet feeder. The option number indexes kOptions, which gives type, capabilities and constraint,
 * while the values live in the caller's SAMPLE_SESSION_STATE. A set passes CheckSettable and the
 * constraint, stores the value and calls UpdateRecord, which carries mode, resolution and
 * threshold into the scan parameters; ApplySampleRecord goes the other way. Nothing here takes a
 * lock, so the caller must hold the session during the call.
 */
#include "sample_options.h"

#include "device_sessions.h"
#include "kvsample.h"
#include "test_page.h"

#include <kvdevmgr/status.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <iterator>

namespace {

// These are the option numbers callers pass and also the row indexes of kOptions, so a new option
// needs its enumerator and its row at the same position. kOptEnd comes out as 12, which Count and
// option 0 report.
enum SAMPLE_OPTION : DWORD {
    kOptCount,
    kOptGroupScan,
    kOptMode,
    kOptSource,
    kOptResolution,
    kOptGroupImage,
    kOptBrightness,
    kOptThreshold,
    kOptGammaTable,
    kOptGroupFeeder,
    kOptFeederSheets,
    kOptLoadFeeder,
    kOptEnd
};

// Indexes into the string lists match the settings' values through these tables.
const LPCWSTR kModeNames[] = {L"Color", L"Gray", L"Lineart"};
// GetString goes from value to name and SetString from name to value, so names and values must
// keep the same length and order.
const DWORD kModeValues[] = {KVSAMPLE_MODE_COLOR, KVSAMPLE_MODE_GREY, KVSAMPLE_MODE_BLACK_WHITE};
const LPCWSTR kSourceNames[] = {L"Flatbed", L"ADF", L"ADF Duplex"};
const WORD kSourceValues[] = {KVSRC_FLATBED, KVSRC_FEEDER, KVSRC_DUPLEX};
// Exact values, without rounding: 150 is accepted, 160 gives KVOPT_E_OUT_OF_RANGE.
const LONG kResolutions[] = {50, 75, 100, 150, 200, 300, 400, 600};

// One option as constant data. dwConstraint decides which of the last fields count: a range uses
// minimum, maximum and step, a word list plWords, a string list ppszStrings. cListEntries is the
// length of either list.
struct OPTION_ROW {
    LPCWSTR pszName;
    LPCWSTR pszTitle;
    LPCWSTR pszDescription;
    DWORD dwType;
    DWORD dwUnit;
    // 256 for the gamma table, 0 for groups and the button; SetValue wants exactly this many.
    DWORD cValues;
    DWORD dwCapabilities;  // KVOPT_CAP_ACTIVE is decided per session
    DWORD dwConstraint;
    LONG lMinimum, lMaximum, lStep;
    const LONG* plWords;
    const LPCWSTR* ppszStrings;
    DWORD cListEntries;
};

constexpr DWORD kRW = KVOPT_CAP_SETTABLE | KVOPT_CAP_READABLE;

// Rows stand in the order of SAMPLE_OPTION. A name may be empty but not null, because Find passes
// each one to wcscmp.
const OPTION_ROW kOptions[kOptEnd] = {
    {L"", L"Number of options", L"How many options the device has, this one included.", KVOPT_TYPE_INT,
     KVOPT_UNIT_NONE, 1, KVOPT_CAP_READABLE, KVOPT_CONSTRAINT_NONE, 0, 0, 0, nullptr, nullptr, 0},
    {L"", L"Scan mode", L"", KVOPT_TYPE_GROUP, KVOPT_UNIT_NONE, 0, 0, KVOPT_CONSTRAINT_NONE, 0, 0, 0, nullptr,
     nullptr, 0},
    {L"mode", L"Scan mode", L"Colour, grey levels, or black and white.", KVOPT_TYPE_STRING, KVOPT_UNIT_NONE, 1, kRW,
     KVOPT_CONSTRAINT_STRING_LIST, 0, 0, 0, nullptr, kModeNames, static_cast<DWORD>(std::size(kModeNames))},
    {L"source", L"Scan source", L"The platen, or the document feeder with one or both sides of each sheet.",
     KVOPT_TYPE_STRING, KVOPT_UNIT_NONE, 1, kRW, KVOPT_CONSTRAINT_STRING_LIST, 0, 0, 0, nullptr, kSourceNames,
     static_cast<DWORD>(std::size(kSourceNames))},
    {L"resolution", L"Scan resolution", L"Dots per inch, across and down.", KVOPT_TYPE_INT, KVOPT_UNIT_DPI, 1, kRW,
     KVOPT_CONSTRAINT_WORD_LIST, 0, 0, 0, kResolutions, nullptr, static_cast<DWORD>(std::size(kResolutions))},
    {L"", L"Image", L"", KVOPT_TYPE_GROUP, KVOPT_UNIT_NONE, 0, 0, KVOPT_CONSTRAINT_NONE, 0, 0, 0, nullptr, nullptr,
     0},
    {L"brightness", L"Brightness", L"Lightens (above 0) or darkens (below 0) the page, in whole percent.",
     KVOPT_TYPE_FIXED, KVOPT_UNIT_PERCENT, 1, kRW | KVOPT_CAP_AUTOMATIC, KVOPT_CONSTRAINT_RANGE,
     -100 * KVOPT_FIXED_ONE, 100 * KVOPT_FIXED_ONE, KVOPT_FIXED_ONE, nullptr, nullptr, 0},
    {L"threshold", L"Threshold", L"Black and white: the grey level below which a pixel is black.", KVOPT_TYPE_INT,
     KVOPT_UNIT_NONE, 1, kRW, KVOPT_CONSTRAINT_RANGE, 1, 255, 1, nullptr, nullptr, 0},
    {L"gamma-table", L"Gamma table", L"The level each of the 256 input levels becomes, for every channel.",
     KVOPT_TYPE_INT, KVOPT_UNIT_NONE, 256, kRW | KVOPT_CAP_ADVANCED, KVOPT_CONSTRAINT_RANGE, 0, 255, 1, nullptr,
     nullptr, 0},
    {L"", L"Document feeder", L"", KVOPT_TYPE_GROUP, KVOPT_UNIT_NONE, 0, 0, KVOPT_CONSTRAINT_NONE, 0, 0, 0, nullptr,
     nullptr, 0},
    {L"feeder-sheets", L"Sheets in the feeder", L"How many sheets the simulated feeder holds; setting it loads them.",
     KVOPT_TYPE_INT, KVOPT_UNIT_NONE, 1, kRW | KVOPT_CAP_ADVANCED, KVOPT_CONSTRAINT_RANGE, 0,
     static_cast<LONG>(kSampleMaximumFeederSheets), 1, nullptr, nullptr, 0},
    {L"load-feeder", L"Load the feeder", L"Fills the feeder again with feeder-sheets sheets.", KVOPT_TYPE_BUTTON,
     KVOPT_UNIT_NONE, 0, KVOPT_CAP_SETTABLE | KVOPT_CAP_ADVANCED, KVOPT_CONSTRAINT_NONE, 0, 0, 0, nullptr, nullptr,
     0},
};

// Fixed-point values travel in a LONG just as integers and booleans do, so GetValue and SetValue
// serve all three types.
bool IsWordType(DWORD dwType) noexcept
{
    return dwType == KVOPT_TYPE_BOOL || dwType == KVOPT_TYPE_INT || dwType == KVOPT_TYPE_FIXED;
}

// dwOption must already be below kOptEnd. Only the threshold depends on the session; groups are
// never active and the other options always are.
bool IsActive(const SAMPLE_SESSION_STATE& s, DWORD dwOption) noexcept
{
    if (dwOption == kOptThreshold) return s.settings.dwMode == KVSAMPLE_MODE_BLACK_WHITE;
    return kOptions[dwOption].dwType != KVOPT_TYPE_GROUP;
}

// The longest value of a string list in UTF-8 bytes, its NUL included.
DWORD StringListSize(const OPTION_ROW& row) noexcept
{
    DWORD cb = 1;
    for (DWORD i = 0; i < row.cListEntries; ++i) {
        // With length -1 and no output buffer the call returns the bytes needed, NUL included.
        // L"ADF Duplex" needs 11, which makes 11 the size of the source option.
        const int cbEntry = ::WideCharToMultiByte(CP_UTF8, 0, row.ppszStrings[i], -1, nullptr, 0, nullptr, nullptr);
        cb = std::max(cb, static_cast<DWORD>(cbEntry));
    }
    return cb;
}

// Returns N when the value is absent, so callers must check the result before they index with it.
template <class T, size_t N>
size_t IndexOf(const T (&values)[N], T value) noexcept
{
    return static_cast<size_t>(std::find(std::begin(values), std::end(values), value) - std::begin(values));
}

// A change of the settings the record also holds reaches the parameters of
// the next scan at once; the area stays what the record said.
void UpdateRecord(SAMPLE_SESSION_STATE& s) noexcept
{
    if (!s.bParameters) return;
    SCANNER_PARAMETERS params = s.params;
    // A depth given for the former mode may not fit the new one. The comparison has to come before
    // dwScanMode is overwritten.
    if (params.dwScanMode != s.settings.dwMode) params.byBitsPerChannel = 0;
    params.dwScanMode = s.settings.dwMode;
    params.wXResolution = params.wYResolution = s.settings.wResolution;
    params.dwBWThreshold = s.settings.dwThreshold;
    BUFFER_INFO buffer;
    // Record and buffer layout change together or not at all, so line length and height belong to
    // s.params.
    if (SUCCEEDED(ComputeBufferInfo(params, &buffer))) {
        s.params = params;
        s.buffer = buffer;
    }
}

// Starts a new batch: all sheets are back, a waiting back side is forgotten and the next page is
// number 1.
void LoadFeeder(SAMPLE_SETTINGS& settings) noexcept
{
    settings.dwSheetsLeft = settings.dwFeederSheets;
    settings.bBackNext = false;
    settings.dwPagesFed = 0;
}

// The checks every set makes before it looks at the value, in the documented
// order.  dwType is the type the call sets; KVOPT_TYPE_INT stands for every
// type whose value is words.
HRESULT CheckSettable(const SAMPLE_SESSION_STATE& s, DWORD dwOption, DWORD dwType) noexcept
{
    if (dwOption >= kOptEnd) return KVOPT_E_NO_OPTION;
    const OPTION_ROW& row = kOptions[dwOption];
    // Brightness is KVOPT_TYPE_FIXED and still passes a call for KVOPT_TYPE_INT; strings and
    // buttons need their own type. A group fits none of the types the callers ask for.
    const bool bFits = dwType == KVOPT_TYPE_INT ? IsWordType(row.dwType) : row.dwType == dwType;
    if (!bFits) return KVOPT_E_WRONG_TYPE;
    if (!(row.dwCapabilities & KVOPT_CAP_SETTABLE)) return KVOPT_E_NOT_SETTABLE;
    // Tested before the busy state: setting the threshold in colour mode gives KVOPT_E_INACTIVE
    // even during a scan.
    if (!IsActive(s, dwOption)) return KVOPT_E_INACTIVE;
    if (s.bScanning) return KVOPT_E_BUSY;
    return S_OK;
}

// Has no busy check, so values can be read while a scan runs. bString chooses between the string
// type and the word types.
HRESULT CheckReadable(const SAMPLE_SESSION_STATE& s, DWORD dwOption, bool bString) noexcept
{
    if (dwOption >= kOptEnd) return KVOPT_E_NO_OPTION;
    const OPTION_ROW& row = kOptions[dwOption];
    if (bString ? row.dwType != KVOPT_TYPE_STRING : !IsWordType(row.dwType)) return KVOPT_E_WRONG_TYPE;
    if (!(row.dwCapabilities & KVOPT_CAP_READABLE)) return KVOPT_E_NOT_READABLE;
    if (!IsActive(s, dwOption)) return KVOPT_E_INACTIVE;
    return S_OK;
}

}  // namespace

// Looks for the key anywhere in the device name, whatever its case, and only the first occurrence
// counts. A null name, or a key without a digit behind it, leaves the default number of sheets.
void InitSampleSettings(SAMPLE_SETTINGS& settings, LPCWSTR pszDevName) noexcept
{
    settings = SAMPLE_SETTINGS{};
    static const wchar_t kKey[] = L"feeder=";
    for (const wchar_t* p = pszDevName; p && *p; ++p) {
        if (_wcsnicmp(p, kKey, std::size(kKey) - 1) != 0) continue;
        const wchar_t* pDigits = p + std::size(kKey) - 1;
        if (!iswdigit(*pDigits)) break;
        DWORD dwSheets = 0;
        // Reading stops once the number passes the maximum, so a long run of digits cannot
        // overflow dwSheets. If the maximum allows it, "feeder=12" gives 1, then 12.
        for (; iswdigit(*pDigits) && dwSheets <= kSampleMaximumFeederSheets; ++pDigits)
            dwSheets = dwSheets * 10 + static_cast<DWORD>(*pDigits - L'0');
        settings.dwFeederSheets = std::min(dwSheets, kSampleMaximumFeederSheets);
        break;
    }
    // Must follow the parsing, because it copies dwFeederSheets into dwSheetsLeft.
    LoadFeeder(settings);
}

// One comparison is enough as long as KVSRC_DUPLEX is the highest source value.
HRESULT CheckSampleSource(const SCANNER_PARAMETERS& params) noexcept
{
    return params.wScanMethod <= KVSRC_DUPLEX ? S_OK : E_INVALIDARG;
}

void ApplySampleRecord(SAMPLE_SETTINGS& settings, const SCANNER_PARAMETERS& params) noexcept
{
    settings.dwMode = params.dwScanMode;
    settings.wResolution = params.wXResolution;
    // A threshold out of range is replaced, not refused: 0 or 300 becomes 128, while 1 and 255
    // stay.
    settings.dwThreshold = params.dwBWThreshold >= 1 && params.dwBWThreshold <= 255 ? params.dwBWThreshold : 128;
    // KVSRC_DEFAULT keeps the source that was chosen earlier.
    if (params.wScanMethod != KVSRC_DEFAULT) settings.wSource = params.wScanMethod;
}

// Takes one page and moves the feeder on. Two sheets in duplex give pages 1 and 2, then 3 and 4,
// then KVDRV_E_NO_DOCUMENTS. An empty feeder gives page 0 and leaves its counters alone.
HRESULT FeedSamplePage(SAMPLE_SETTINGS& settings, DWORD* pdwPage) noexcept
{
    *pdwPage = 0;
    if (settings.wSource == KVSRC_FLATBED) return S_OK;
    // The waiting back side comes before the sheet count is tested. For the last sheet
    // dwSheetsLeft is already 0 here, and its back would otherwise be lost.
    if (settings.bBackNext) {
        settings.bBackNext = false;
    } else {
        if (settings.dwSheetsLeft == 0) return KVDRV_E_NO_DOCUMENTS;
        --settings.dwSheetsLeft;
        settings.bBackNext = settings.wSource == KVSRC_DUPLEX;
    }
    *pdwPage = ++settings.dwPagesFed;
    return S_OK;
}

namespace sample_options {

DWORD Count() noexcept { return kOptEnd; }

HRESULT Describe(const SAMPLE_SESSION_STATE& s, DWORD dwOption, KVOPT_DESCRIPTOR* pDescriptor) noexcept
{
    *pDescriptor = KVOPT_DESCRIPTOR{};
    KV_RETURN_HR_IF(dwOption >= kOptEnd, KVOPT_E_NO_OPTION);
    const OPTION_ROW& row = kOptions[dwOption];
    KVOPT_DESCRIPTOR d{};
    d.dwType = row.dwType;
    d.dwUnit = row.dwUnit;
    d.cValues = row.cValues;
    // Words take 4 bytes each, so the gamma table needs 256 * 4 = 1024; groups and the button come
    // out as 0.
    d.cbSize = row.dwType == KVOPT_TYPE_STRING ? StringListSize(row) : row.cValues * 4;
    // The one part of a descriptor that depends on the session, which is why a change of mode
    // reports KVOPT_INFO_RELOAD_OPTIONS.
    d.dwCapabilities = row.dwCapabilities | (IsActive(s, dwOption) ? KVOPT_CAP_ACTIVE : 0);
    d.dwConstraint = row.dwConstraint;
    d.lMinimum = row.lMinimum;
    d.lMaximum = row.lMaximum;
    d.lStep = row.lStep;
    d.cListEntries = row.cListEntries;
    *pDescriptor = d;
    return S_OK;
}

// The pointers lead into constant data: they stay good after the session's lock is released and
// must not be freed. On failure the outputs are left untouched.
HRESULT Texts(DWORD dwOption, LPCWSTR* ppszName, LPCWSTR* ppszTitle, LPCWSTR* ppszDescription) noexcept
{
    KV_RETURN_HR_IF(dwOption >= kOptEnd, KVOPT_E_NO_OPTION);
    *ppszName = kOptions[dwOption].pszName;
    *ppszTitle = kOptions[dwOption].pszTitle;
    *ppszDescription = kOptions[dwOption].pszDescription;
    return S_OK;
}

HRESULT Find(LPCWSTR pszName, DWORD* pdwOption) noexcept
{
    *pdwOption = 0;
    // Option 0 and the groups have no name: an empty name finds nothing.
    KV_RETURN_HR_IF(pszName[0] == L'\0', KVOPT_E_NO_OPTION);
    // Names must match in case too, unlike the string values SetString takes.
    for (DWORD i = 0; i < kOptEnd; ++i) {
        if (wcscmp(kOptions[i].pszName, pszName) == 0) {
            *pdwOption = i;
            return S_OK;
        }
    }
    return KVOPT_E_NO_OPTION;
}

HRESULT WordList(DWORD dwOption, DWORD cMaxWords, LONG* plWords, DWORD* pcWords) noexcept
{
    *pcWords = 0;
    KV_RETURN_HR_IF(dwOption >= kOptEnd, KVOPT_E_NO_OPTION);
    const OPTION_ROW& row = kOptions[dwOption];
    KV_RETURN_HR_IF(row.dwConstraint != KVOPT_CONSTRAINT_WORD_LIST, KVOPT_E_NO_LIST);
    // A short buffer gets nothing rather than part of the list: the 8 resolutions need room for 8,
    // else *pcWords stays 0.
    KV_RETURN_HR_IF(cMaxWords < row.cListEntries, KVOPT_E_WRONG_COUNT);
    std::copy(row.plWords, row.plWords + row.cListEntries, plWords);
    *pcWords = row.cListEntries;
    return S_OK;
}

HRESULT ListString(DWORD dwOption, DWORD dwEntry, LPCWSTR* ppszEntry) noexcept
{
    KV_RETURN_HR_IF(dwOption >= kOptEnd, KVOPT_E_NO_OPTION);
    const OPTION_ROW& row = kOptions[dwOption];
    KV_RETURN_HR_IF(row.dwConstraint != KVOPT_CONSTRAINT_STRING_LIST, KVOPT_E_NO_LIST);
    KV_RETURN_HR_IF(dwEntry >= row.cListEntries, E_INVALIDARG);
    *ppszEntry = row.ppszStrings[dwEntry];
    return S_OK;
}

HRESULT GetValue(const SAMPLE_SESSION_STATE& s, DWORD dwOption, DWORD cMaxValues, LONG* plValues,
                 DWORD* pcValues) noexcept
{
    *pcValues = 0;
    KV_RETURN_IF_FAILED(CheckReadable(s, dwOption, false));
    const DWORD cValues = kOptions[dwOption].cValues;
    KV_RETURN_HR_IF(cMaxValues < cValues, KVOPT_E_WRONG_COUNT);
    const SAMPLE_SETTINGS& settings = s.settings;
    switch (dwOption) {
    case kOptCount: plValues[0] = static_cast<LONG>(kOptEnd); break;
    case kOptResolution: plValues[0] = settings.wResolution; break;
    case kOptBrightness: plValues[0] = settings.lBrightness; break;
    case kOptThreshold: plValues[0] = static_cast<LONG>(settings.dwThreshold); break;
    case kOptFeederSheets: plValues[0] = static_cast<LONG>(settings.dwFeederSheets); break;
    case kOptGammaTable:
        // Three tables behind one option: SetGammaTable may have made them differ; red stands for them.
        std::copy(std::begin(s.abyGamma[0]), std::end(s.abyGamma[0]), plValues);
        break;
    // Reached by a readable word option that has no case above; *pcValues is still 0 then.
    default: return E_UNEXPECTED;
    }
    *pcValues = cValues;
    return S_OK;
}

HRESULT GetString(const SAMPLE_SESSION_STATE& s, DWORD dwOption, LPCWSTR* ppszValue) noexcept
{
    *ppszValue = nullptr;
    KV_RETURN_IF_FAILED(CheckReadable(s, dwOption, true));
    // Mode and source are the only string options, so anything but the mode is the source. A third
    // one needs its own branch here and in SetString.
    if (dwOption == kOptMode) {
        // A value that is not in the table is shown under the first name.
        const size_t i = IndexOf(kModeValues, s.settings.dwMode);
        *ppszValue = i < std::size(kModeNames) ? kModeNames[i] : kModeNames[0];
    } else {
        const size_t i = IndexOf(kSourceValues, s.settings.wSource);
        *ppszValue = i < std::size(kSourceNames) ? kSourceNames[i] : kSourceNames[0];
    }
    return S_OK;
}

// Checks all values, then rounds them in place, then stores them. A refused value therefore leaves
// plValues and the settings as they were, and after success plValues holds what was really set.
HRESULT SetValue(SAMPLE_SESSION_STATE& s, DWORD dwOption, DWORD cValues, LONG* plValues, DWORD* pdwInfo) noexcept
{
    *pdwInfo = 0;
    KV_RETURN_IF_FAILED(CheckSettable(s, dwOption, KVOPT_TYPE_INT));
    const OPTION_ROW& row = kOptions[dwOption];
    KV_RETURN_HR_IF(cValues != row.cValues, KVOPT_E_WRONG_COUNT);
    DWORD dwInfo = 0;
    for (DWORD i = 0; i < cValues; ++i) {
        if (row.dwConstraint == KVOPT_CONSTRAINT_WORD_LIST) {
            KV_RETURN_HR_IF(std::find(row.plWords, row.plWords + row.cListEntries, plValues[i]) ==
                                row.plWords + row.cListEntries,
                            KVOPT_E_OUT_OF_RANGE);
        } else if (row.dwConstraint == KVOPT_CONSTRAINT_RANGE) {
            KV_RETURN_HR_IF(plValues[i] < row.lMinimum || plValues[i] > row.lMaximum, KVOPT_E_OUT_OF_RANGE);
        }
    }
    // Every value is within the constraint; only now the accepted ones are written back.
    for (DWORD i = 0; i < cValues && row.dwConstraint == KVOPT_CONSTRAINT_RANGE && row.lStep > 1; ++i) {
        // Rounds to the nearest step, counted from the minimum. Brightness 10.4 percent lies 110.4
        // steps above -100; adding half a step and dividing gives 110, so 10 percent is stored and
        // KVOPT_INFO_INEXACT set. An exact half goes up.
        const LONG lOffset = plValues[i] - row.lMinimum;
        LONG lRounded = row.lMinimum + (lOffset + row.lStep / 2) / row.lStep * row.lStep;
        // If the range were no whole number of steps, rounding up could pass the maximum; one step
        // back lies inside again.
        if (lRounded > row.lMaximum) lRounded -= row.lStep;
        if (lRounded != plValues[i]) dwInfo |= KVOPT_INFO_INEXACT;
        plValues[i] = lRounded;
    }
    SAMPLE_SETTINGS& settings = s.settings;
    switch (dwOption) {
    case kOptResolution:
        // Compared before the store, so setting the resolution already in force asks for no
        // reload.
        if (settings.wResolution != plValues[0]) dwInfo |= KVOPT_INFO_RELOAD_PARAMS;
        settings.wResolution = static_cast<WORD>(plValues[0]);
        break;
    case kOptBrightness: settings.lBrightness = plValues[0]; break;
    case kOptThreshold: settings.dwThreshold = static_cast<DWORD>(plValues[0]); break;
    // One list replaces all three channel tables. The range 0 to 255 checked above lets each value
    // fit a BYTE.
    case kOptGammaTable:
        for (auto& table : s.abyGamma)
            for (DWORD i = 0; i < 256; ++i) table[i] = static_cast<BYTE>(plValues[i]);
        break;
    // Reloads even when the number is unchanged, and so also drops a back side still waiting.
    case kOptFeederSheets:
        settings.dwFeederSheets = static_cast<DWORD>(plValues[0]);
        LoadFeeder(settings);
        break;
    default: return E_UNEXPECTED;
    }
    UpdateRecord(s);
    *pdwInfo = dwInfo;
    return S_OK;
}

HRESULT SetString(SAMPLE_SESSION_STATE& s, DWORD dwOption, LPCWSTR pszValue, DWORD* pdwInfo) noexcept
{
    *pdwInfo = 0;
    KV_RETURN_IF_FAILED(CheckSettable(s, dwOption, KVOPT_TYPE_STRING));
    const OPTION_ROW& row = kOptions[dwOption];
    DWORD i = 0;
    while (i < row.cListEntries && _wcsicmp(row.ppszStrings[i], pszValue) != 0) ++i;
    // From here on i is valid for the value array too, which runs parallel to the names.
    KV_RETURN_HR_IF(i == row.cListEntries, KVOPT_E_OUT_OF_RANGE);
    // Taken whatever its case; the device's own spelling is what it now holds.
    DWORD dwInfo = wcscmp(row.ppszStrings[i], pszValue) != 0 ? KVOPT_INFO_INEXACT : 0;
    SAMPLE_SETTINGS& settings = s.settings;
    if (dwOption == kOptMode) {
        if (settings.dwMode != kModeValues[i]) {
            // The threshold comes and goes with black and white, and the page's bytes change.
            dwInfo |= KVOPT_INFO_RELOAD_OPTIONS | KVOPT_INFO_RELOAD_PARAMS;
        }
        settings.dwMode = kModeValues[i];
    } else {
        // Choosing the current source again keeps the batch where it is.
        if (settings.wSource != kSourceValues[i]) {
            // Another source starts another batch from a full feeder.
            LoadFeeder(settings);
        }
        settings.wSource = kSourceValues[i];
    }
    UpdateRecord(s);
    *pdwInfo = dwInfo;
    return S_OK;
}

// The table has one button, so no choice by dwOption is needed. The record holds nothing of the
// feeder's filling, hence no UpdateRecord.
HRESULT Press(SAMPLE_SESSION_STATE& s, DWORD dwOption, DWORD* pdwInfo) noexcept
{
    *pdwInfo = 0;
    KV_RETURN_IF_FAILED(CheckSettable(s, dwOption, KVOPT_TYPE_BUTTON));
    LoadFeeder(s.settings);
    return S_OK;
}

HRESULT SetAutomatic(SAMPLE_SESSION_STATE& s, DWORD dwOption, DWORD* pdwInfo) noexcept
{
    *pdwInfo = 0;
    KV_RETURN_HR_IF(dwOption >= kOptEnd, KVOPT_E_NO_OPTION);
    // Brightness is the only row with KVOPT_CAP_AUTOMATIC, so the store below does not look at
    // dwOption. A second such option would need a choice there.
    KV_RETURN_HR_IF(!(kOptions[dwOption].dwCapabilities & KVOPT_CAP_AUTOMATIC), KVOPT_E_NO_AUTOMATIC);
    KV_RETURN_HR_IF(s.bScanning, KVOPT_E_BUSY);
    // The virtual device's own choice of brightness is no change at all.
    s.settings.lBrightness = 0;
    return S_OK;
}

}  // namespace sample_options
