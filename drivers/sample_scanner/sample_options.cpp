// The sample's device options: one table for every session, the values and
// the activity the session's own.  The kit checks each call against the
// table's descriptors first.

#include "sample_options.h"

#include "kvsample.h"
#include "sample_session.h"
#include "test_page.h"

#include <kvdevmgr/status.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <iterator>

namespace {

// Each value is both the option's number and its row in kOptions, so a new option goes into both
// at the same place. kOptEnd is the number of options, 12, and what option 0 reports.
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
// Runs parallel to kModeNames, as kSourceValues does to kSourceNames: GetString goes from value to
// name, SetString from name to value. Reordering one array alone would silently select the wrong
// mode.
const DWORD kModeValues[] = {KVSAMPLE_MODE_COLOR, KVSAMPLE_MODE_GREY, KVSAMPLE_MODE_BLACK_WHITE};
const LPCWSTR kSourceNames[] = {L"Flatbed", L"ADF", L"ADF Duplex"};
const WORD kSourceValues[] = {KVSRC_FLATBED, KVSRC_FEEDER, KVSRC_DUPLEX};
const LONG kResolutions[] = {50, 75, 100, 150, 200, 300, 400, 600};

// The fixed part of an option's descriptor. dwConstraint decides which of the later fields count:
// the minimum, maximum and step for a range, plWords for a word list, ppszStrings for a string
// list. cListEntries is the length of whichever list is set.
struct OPTION_ROW {
    LPCWSTR pszName;
    LPCWSTR pszTitle;
    LPCWSTR pszDescription;
    DWORD dwType;
    DWORD dwUnit;
    DWORD cValues;
    DWORD dwCapabilities;  // KVOPT_CAP_ACTIVE is decided per session
    DWORD dwConstraint;
    LONG lMinimum, lMaximum, lStep;
    const LONG* plWords;
    const LPCWSTR* ppszStrings;
    DWORD cListEntries;
};

constexpr DWORD kRW = KVOPT_CAP_SETTABLE | KVOPT_CAP_READABLE;

// Rows stand in the order of SAMPLE_OPTION. The array size comes from kOptEnd, so a row left out
// would still compile: the later ones would move up and the last would be zeros with null texts.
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

// Threshold is the one option whose activity depends on the session. Group headings are never
// active, and the rest always are.
bool IsActive(const SAMPLE_SETTINGS& settings, DWORD dwOption) noexcept
{
    if (dwOption == kOptThreshold) return settings.dwMode == KVSAMPLE_MODE_BLACK_WHITE;
    return kOptions[dwOption].dwType != KVOPT_TYPE_GROUP;
}

// The longest value of a string list in UTF-8 bytes, its NUL included.
DWORD StringListSize(const OPTION_ROW& row) noexcept
{
    // Starts at 1, the size of an empty string. The length -1 below makes the API count the NUL
    // too, so the modes give 8 (\"Lineart\") and the sources 11 (\"ADF Duplex\").
    DWORD cb = 1;
    for (DWORD i = 0; i < row.cListEntries; ++i) {
        const int cbEntry = ::WideCharToMultiByte(CP_UTF8, 0, row.ppszStrings[i], -1, nullptr, 0, nullptr, nullptr);
        cb = std::max(cb, static_cast<DWORD>(cbEntry));
    }
    return cb;
}

// Answers N when the value is not in the array, so callers compare the result with the array's
// size before using it as an index.
template <class T, size_t N>
size_t IndexOf(const T (&values)[N], T value) noexcept
{
    return static_cast<size_t>(std::find(std::begin(values), std::end(values), value) - std::begin(values));
}

// The three fields change together: a back side still pending from the old batch would otherwise
// come out as the first page of the new one.
void LoadFeeder(SAMPLE_SETTINGS& settings) noexcept
{
    settings.dwSheetsLeft = settings.dwFeederSheets;
    settings.bBackNext = false;
    settings.dwPagesFed = 0;
}

}  // namespace

// A null name, or one without the key, keeps the sheet count SAMPLE_SETTINGS starts with. The
// first \"feeder=\" found decides, whatever its case; if no digit follows it, the search ends
// there.
void InitSampleSettings(SAMPLE_SETTINGS& settings, LPCWSTR pszDevName) noexcept
{
    settings = SAMPLE_SETTINGS{};
    static const wchar_t kKey[] = L"feeder=";
    for (const wchar_t* p = pszDevName; p && *p; ++p) {
        if (_wcsnicmp(p, kKey, std::size(kKey) - 1) != 0) continue;
        const wchar_t* pDigits = p + std::size(kKey) - 1;
        if (!iswdigit(*pDigits)) break;
        DWORD dwSheets = 0;
        // Stopping once the number passes the maximum keeps it from overflowing, however many
        // digits follow. \"feeder=25000\" is read as 2, 25, 250, 2500, then stops and is cut to
        // 1000.
        for (; iswdigit(*pDigits) && dwSheets <= kSampleMaximumFeederSheets; ++pDigits)
            dwSheets = dwSheets * 10 + static_cast<DWORD>(*pDigits - L'0');
        settings.dwFeederSheets = std::min(dwSheets, kSampleMaximumFeederSheets);
        break;
    }
    // Needed on every path, since it is what puts the sheets into the feeder.
    LoadFeeder(settings);
}

HRESULT CheckSampleSource(const SCANNER_PARAMETERS& params) noexcept
{
    // Takes the whole span from 0 (KVSRC_DEFAULT) up to KVSRC_DUPLEX, so a source constant with a
    // higher value would be refused here.
    return params.wScanMethod <= KVSRC_DUPLEX ? S_OK : E_INVALIDARG;
}

// Takes the next page and gives its number in the batch, or 0 for the flatbed, which uses up
// nothing. With two sheets in duplex, four calls give 1, 2, 3 and 4, and the fifth answers
// KVDRV_E_NO_DOCUMENTS.
HRESULT FeedSamplePage(SAMPLE_SETTINGS& settings, DWORD* pdwPage) noexcept
{
    *pdwPage = 0;
    if (settings.wSource == KVSRC_FLATBED) return S_OK;
    // Tested before the sheet count: the last sheet's back is still due when dwSheetsLeft is
    // already 0.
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

// SetWords and SetString call this after changing m_settings. Before any parameters have been
// accepted there is no record to bring up to date.
void CSampleSession::UpdateRecord() noexcept
{
    // A change of the settings the record also holds reaches the parameters
    // of the next scan at once; the area stays what the record said.
    if (!m_bParameters) return;
    SCANNER_PARAMETERS params = m_params;
    // A depth given for the old mode need not fit the new one; 0 stands for the mode's own depth.
    if (params.dwScanMode != m_settings.dwMode) params.byBitsPerChannel = 0;
    params.dwScanMode = m_settings.dwMode;
    params.wXResolution = params.wYResolution = m_settings.wResolution;
    params.dwBWThreshold = m_settings.dwThreshold;
    BUFFER_INFO buffer;
    // The buffer is computed only as a check. If the changed record is refused, m_params keeps its
    // previous values.
    if (SUCCEEDED(ComputeBufferInfo(params, &buffer))) m_params = params;
}

DWORD CSampleSession::OptionCount() const noexcept { return kOptEnd; }

// dwOption indexes the table directly, so it must be below kOptEnd; the kit's check comes first.
HRESULT CSampleSession::Descriptor(DWORD dwOption, KVOPT_DESCRIPTOR* pDescriptor)
{
    const OPTION_ROW& row = kOptions[dwOption];
    KVOPT_DESCRIPTOR d{};
    d.dwType = row.dwType;
    d.dwUnit = row.dwUnit;
    d.cValues = row.cValues;
    // Strings report room for their longest value, other types four bytes per value: 1024 for the
    // gamma table, 0 for groups and the button.
    d.cbSize = row.dwType == KVOPT_TYPE_STRING ? StringListSize(row) : row.cValues * 4;
    d.dwCapabilities = row.dwCapabilities | (IsActive(m_settings, dwOption) ? KVOPT_CAP_ACTIVE : 0);
    d.dwConstraint = row.dwConstraint;
    d.lMinimum = row.lMinimum;
    d.lMaximum = row.lMaximum;
    d.lStep = row.lStep;
    d.cListEntries = row.cListEntries;
    *pDescriptor = d;
    return S_OK;
}

HRESULT CSampleSession::Texts(DWORD dwOption, std::wstring* pName, std::wstring* pTitle,
                              std::wstring* pDescription)
{
    *pName = kOptions[dwOption].pszName;
    *pTitle = kOptions[dwOption].pszTitle;
    *pDescription = kOptions[dwOption].pszDescription;
    return S_OK;
}

// Only for rows with a word list. A string-list row has a null plWords but a cListEntries above 0,
// so it must not get here.
HRESULT CSampleSession::WordList(DWORD dwOption, std::vector<LONG>* pWords)
{
    const OPTION_ROW& row = kOptions[dwOption];
    pWords->assign(row.plWords, row.plWords + row.cListEntries);
    return S_OK;
}

HRESULT CSampleSession::StringList(DWORD dwOption, std::vector<std::wstring>* pList)
{
    const OPTION_ROW& row = kOptions[dwOption];
    pList->assign(row.ppszStrings, row.ppszStrings + row.cListEntries);
    return S_OK;
}

// Serves the options whose values are numbers; strings, groups and the button end in E_UNEXPECTED.
HRESULT CSampleSession::GetWords(DWORD dwOption, std::vector<LONG>* pWords)
{
    const SAMPLE_SETTINGS& settings = m_settings;
    switch (dwOption) {
    case kOptCount: pWords->assign(1, static_cast<LONG>(kOptEnd)); break;
    case kOptResolution: pWords->assign(1, settings.wResolution); break;
    case kOptBrightness: pWords->assign(1, settings.lBrightness); break;
    case kOptThreshold: pWords->assign(1, static_cast<LONG>(settings.dwThreshold)); break;
    case kOptFeederSheets: pWords->assign(1, static_cast<LONG>(settings.dwFeederSheets)); break;
    case kOptGammaTable:
        // Three tables behind one option: SetGammaTable may have made them differ; red stands for them.
        pWords->assign(std::begin(m_abyGamma[0]), std::end(m_abyGamma[0]));
        break;
    default: return E_UNEXPECTED;
    }
    return S_OK;
}

// The table has just two string options, so whatever is not the mode is taken as the source. A
// value missing from the table shows as the first name. A third string option would need its own
// branch here and in SetString.
HRESULT CSampleSession::GetString(DWORD dwOption, std::wstring* pValue)
{
    if (dwOption == kOptMode) {
        const size_t i = IndexOf(kModeValues, m_settings.dwMode);
        *pValue = i < std::size(kModeNames) ? kModeNames[i] : kModeNames[0];
    } else {
        const size_t i = IndexOf(kSourceValues, m_settings.wSource);
        *pValue = i < std::size(kSourceNames) ? kSourceNames[i] : kSourceNames[0];
    }
    return S_OK;
}

// Expects as many values as the row's cValues, 256 for the gamma table, already within the
// constraint. Rounding is done in place, so the caller's vector ends up holding what was really
// set.
HRESULT CSampleSession::SetWords(DWORD dwOption, std::vector<LONG>* pWords, DWORD* pdwInfo)
{
    const OPTION_ROW& row = kOptions[dwOption];
    LONG* const plValues = pWords->data();
    // The device takes whole steps: the kit says INEXACT where it rounded.
    for (LONG& l : *pWords) {
        if (row.dwConstraint != KVOPT_CONSTRAINT_RANGE || row.lStep <= 1) break;
        const LONG lOffset = l - row.lMinimum;
        // Counting from the minimum keeps the offset from going negative, so the division rounds
        // the same way on both sides of zero. For brightness, 10.6 percent is 110.6 steps above
        // -100; adding half a step and cutting gives 111, which is 11 percent. Likewise -10.6 is
        // 89.4 steps, cut to 89, which is -11.
        LONG lRounded = row.lMinimum + (lOffset + row.lStep / 2) / row.lStep * row.lStep;
        // Matters only for a range that is not a whole number of steps. Brightness spans exactly
        // 200, so it stays within its maximum.
        if (lRounded > row.lMaximum) lRounded -= row.lStep;
        l = lRounded;
    }
    SAMPLE_SETTINGS& settings = m_settings;
    DWORD dwInfo = 0;
    switch (dwOption) {
    case kOptResolution:
        // Resolution alone among these options changes the page's dimensions, and setting the same
        // value again reports nothing.
        if (settings.wResolution != plValues[0]) dwInfo |= KVOPT_INFO_RELOAD_PARAMS;
        settings.wResolution = static_cast<WORD>(plValues[0]);
        break;
    case kOptBrightness: settings.lBrightness = plValues[0]; break;
    case kOptThreshold: settings.dwThreshold = static_cast<DWORD>(plValues[0]); break;
    case kOptGammaTable:
        // All three channels get the same table, which ends any difference SetGammaTable had made.
        // The row's range of 0 to 255 is what makes the cast to BYTE lossless.
        for (auto& table : m_abyGamma)
            for (DWORD i = 0; i < 256; ++i) table[i] = static_cast<BYTE>(plValues[i]);
        break;
    case kOptFeederSheets:
        // Setting the number it already has still refills the feeder and restarts the page
        // numbers.
        settings.dwFeederSheets = static_cast<DWORD>(plValues[0]);
        LoadFeeder(settings);
        break;
    default: return E_UNEXPECTED;
    }
    // Below, the info bits are added with OR, so any the caller has already set are kept.
    UpdateRecord();
    *pdwInfo |= dwInfo;
    return S_OK;
}

// The comparison is exact, case included, so the value must arrive in the list's own spelling.
// Anything else is refused before a setting changes.
HRESULT CSampleSession::SetString(DWORD dwOption, const std::wstring& value, DWORD* pdwInfo)
{
    const OPTION_ROW& row = kOptions[dwOption];
    DWORD i = 0;
    while (i < row.cListEntries && value != row.ppszStrings[i]) ++i;
    if (i == row.cListEntries) return KVOPT_E_OUT_OF_RANGE;
    SAMPLE_SETTINGS& settings = m_settings;
    if (dwOption == kOptMode) {
        // The threshold comes and goes with black and white, and the page's bytes change.
        if (settings.dwMode != kModeValues[i]) *pdwInfo |= KVOPT_INFO_RELOAD_OPTIONS | KVOPT_INFO_RELOAD_PARAMS;
        settings.dwMode = kModeValues[i];
    } else {
        // Another source starts another batch from a full feeder.
        if (settings.wSource != kSourceValues[i]) LoadFeeder(settings);
        // Assigned after the comparison above, which needs the old source to tell whether the
        // batch changes.
        settings.wSource = kSourceValues[i];
    }
    // Carries a new mode into the record. The source is not copied there: FeedSamplePage reads it
    // from the settings.
    UpdateRecord();
    return S_OK;
}

// The table has a single button, load-feeder, so the option number is not looked at.
HRESULT CSampleSession::Press(DWORD, DWORD*)
{
    LoadFeeder(m_settings);
    return S_OK;
}

// Brightness is the only row with KVOPT_CAP_AUTOMATIC, so the option number is not needed. It is
// not part of the scan parameters either, so UpdateRecord is not called.
HRESULT CSampleSession::SetAutomatic(DWORD, DWORD*)
{
    // The virtual device's own choice of brightness is no change at all.
    m_settings.lBrightness = 0;
    return S_OK;
}
