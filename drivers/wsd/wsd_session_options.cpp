// The device options of one session: what the scanner's configuration
// offers, as IScannerOptions shows it (kvwsd.h lists the options).  The
// values are the session's choice for the next scan job; nothing reaches
// the device before StartScan sends its ticket.

#include <kvdevmgr/status.h>
#include "drivers/wsd/wsd_session.h"

#include <algorithm>
#include <climits>
#include <cwchar>
#include <string>

// The values serve as indexes: BuildOptions adds the kinds in this order, so an option's number
// equals its kind, and kTexts has its rows in the same order. A new kind goes before OPT_KINDS and
// needs its row there. It also needs its own branch in Descriptor, GetWords and SetWords, whose
// last branches treat whatever remains as part of the scan area.
enum CWsdSession::OPTION_KIND : DWORD {
    OPT_COUNT,
    OPT_GROUP_SCAN,
    OPT_SOURCE,
    OPT_MODE,
    OPT_RESOLUTION,
    OPT_GROUP_GEOMETRY,
    OPT_TL_X,
    OPT_TL_Y,
    OPT_BR_X,
    OPT_BR_Y,
    OPT_KINDS
};

namespace {

struct OPTION_TEXTS {
    LPCWSTR pszName, pszTitle, pszDescription;
};

// Indexed by kind. The bound is fixed by OPT_KINDS, so a forgotten last row would still compile
// and leave null pointers for Texts to copy from.
const OPTION_TEXTS kTexts[CWsdSession::OPTION_KIND::OPT_KINDS] = {
    {L"", L"Number of options", L"How many options the device has, this one included."},
    {L"", L"Scan mode", L""},
    {L"source", L"Scan source", L"The platen, or the document feeder with one or both sides of each sheet."},
    {L"mode", L"Scan mode", L"Colour (RGB24) or grey levels (Grayscale8)."},
    {L"resolution", L"Scan resolution", L"Dots per inch, across and down."},
    {L"", L"Geometry", L""},
    {L"tl-x", L"Top-left x", L"Left edge of the scan area, in millimetres from the left of the source's area."},
    {L"tl-y", L"Top-left y", L"Top edge of the scan area, in millimetres from the top of the source's area."},
    {L"br-x", L"Bottom-right x", L"Right edge of the scan area, in millimetres from the left of the source's area."},
    {L"br-y", L"Bottom-right y", L"Bottom edge of the scan area, in millimetres from the top of the source's area."},
};

// Runs parallel to kSources. GetString indexes it by the distance from KVWSD_SOURCE_PLATEN, so the
// source numbers must be consecutive and in this order. SetString compares against the same
// spellings.
const LPCWSTR kSourceNames[] = {L"Flatbed", L"ADF", L"ADF Duplex"};  // KVWSD_SOURCE_PLATEN + i
const WORD kSources[] = {KVWSD_SOURCE_PLATEN, KVWSD_SOURCE_FEEDER, KVWSD_SOURCE_FEEDER_DUPLEX};

constexpr DWORD kRW = KVOPT_CAP_SETTABLE | KVOPT_CAP_READABLE;

// Thousandths of an inch as millimetres in fixed point, rounded; and back.
constexpr LONGLONG kFixedPerInch = 254LL * 65536;  // tenths of a millimetre per inch, in fixed point
// Fixed point has 16 fraction bits. For 1000 thousandths, one inch, the sum is 16646149000, which
// divided by 10000 gives 1664614, or 25.4 mm. Sizes too large for a LONG are held at LONG_MAX.
LONG FixedMm(DWORD dwThousandths) noexcept
{
    const LONGLONG ll = (static_cast<LONGLONG>(dwThousandths) * kFixedPerInch + 5000) / 10000;
    return static_cast<LONG>(std::min<LONGLONG>(ll, LONG_MAX));
}
// Negative values count as 0, and adding half the divisor rounds to the nearest. The 1664614 of
// one inch comes back as 16654463072 / 16646144 = 1000. One thousandth is about 1665 fixed-point
// steps, so a size that went through FixedMm unclamped returns unchanged.
DWORD From(LONG lFixedMm) noexcept
{
    return static_cast<DWORD>((static_cast<LONGLONG>(std::max<LONG>(lFixedMm, 0)) * 10000 + kFixedPerInch / 2) /
                              kFixedPerInch);
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

bool IsGroup(DWORD dwKind) noexcept
{
    return dwKind == CWsdSession::OPTION_KIND::OPT_GROUP_SCAN || dwKind == CWsdSession::OPTION_KIND::OPT_GROUP_GEOMETRY;
}

bool IsStringKind(DWORD dwKind) noexcept
{
    return dwKind == CWsdSession::OPTION_KIND::OPT_SOURCE || dwKind == CWsdSession::OPTION_KIND::OPT_MODE;
}

}  // namespace

// Called by Open; until then the list is empty and OptionCount answers 0.
void CWsdSession::BuildOptions()
{
    m_options.clear();
    for (DWORD dwKind = OPT_COUNT; dwKind < OPT_KINDS; ++dwKind) m_options.push_back(static_cast<OPTION_KIND>(dwKind));
}

// The sources listed depend on the device alone, the modes on the source now chosen, so the mode
// list can change when the source does. Other kinds give an empty list. Descriptor sizes its
// string options from this same list, which keeps count and entries in step.
std::vector<std::string> CWsdSession::Strings(DWORD dwOption) const
{
    std::vector<std::string> list;
    const wsd::SOURCE_CAPS& caps = SourceCaps(m_choice.wSource);
    switch (m_options[dwOption]) {
    case OPT_SOURCE:
        for (size_t i = 0; i < std::size(kSources); ++i)
            if (SourceCaps(kSources[i]).bPresent)
                list.push_back(std::string(kSourceNames[i], kSourceNames[i] + wcslen(kSourceNames[i])));
        break;
    case OPT_MODE:
        if (caps.dwColorModes & wsd::WSD_COLOR_RGB24) list.push_back("Color");
        if (caps.dwColorModes & wsd::WSD_COLOR_GREY8) list.push_back("Gray");
        break;
    default: break;
    }
    return list;
}

DWORD CWsdSession::OptionCount() const noexcept { return static_cast<DWORD>(m_options.size()); }

// The descriptor is built in a local and copied out at the end, so an unknown option leaves the
// caller's one cleared. Limits and lists follow the source now chosen, so a client has to read
// them again after a change of source.
HRESULT CWsdSession::Descriptor(DWORD dwOption, KVOPT_DESCRIPTOR* pDescriptor)
{
    return GuardBoundary([&]() -> HRESULT {
        *pDescriptor = KVOPT_DESCRIPTOR{};
        KV_RETURN_HR_IF(dwOption >= m_options.size(), KVOPT_E_NO_OPTION);
        const DWORD dwKind = m_options[dwOption];
        const wsd::SOURCE_CAPS& caps = SourceCaps(m_choice.wSource);
        KVOPT_DESCRIPTOR d{};
        d.dwType = KVOPT_TYPE_INT;
        d.cValues = 1;
        d.dwCapabilities = kRW;
        if (dwKind == OPT_COUNT) {
            d.dwCapabilities = KVOPT_CAP_READABLE;
        } else if (IsGroup(dwKind)) {
            d.dwType = KVOPT_TYPE_GROUP;
            d.cValues = 0;
            d.dwCapabilities = 0;
        } else if (IsStringKind(dwKind)) {
            d.dwType = KVOPT_TYPE_STRING;
            d.dwConstraint = KVOPT_CONSTRAINT_STRING_LIST;
            const std::vector<std::string> list = Strings(dwOption);
            d.cListEntries = static_cast<DWORD>(list.size());
            d.cbSize = 1;
            // The size has room for the longest entry and its terminator: with Flatbed, ADF and
            // ADF Duplex on offer it is 10 + 1 = 11.
            for (const std::string& entry : list) d.cbSize = std::max<DWORD>(d.cbSize, static_cast<DWORD>(entry.size() + 1));
        } else if (dwKind == OPT_RESOLUTION) {
            d.dwUnit = KVOPT_UNIT_DPI;
            d.dwConstraint = KVOPT_CONSTRAINT_WORD_LIST;
            // Must count the same list that WordList returns.
            d.cListEntries = static_cast<DWORD>(caps.xResolutions.size());
        } else {
            d.dwType = KVOPT_TYPE_FIXED;
            d.dwUnit = KVOPT_UNIT_MM;
            d.dwConstraint = KVOPT_CONSTRAINT_RANGE;
            const bool bAcross = dwKind == OPT_TL_X || dwKind == OPT_BR_X;
            // The near and far corners share one maximum, the source's full width or height,
            // whatever the other corner is set to.
            d.lMaximum = FixedMm(bAcross ? caps.dwMaxWidth : caps.dwMaxHeight);
        }
        // Words take 4 bytes each, so a group, with no values, gets size 0.
        if (d.dwType != KVOPT_TYPE_STRING) d.cbSize = 4 * d.cValues;
        // Every option but the groups is active: the driver's options apply to every source.
        if (!IsGroup(dwKind)) d.dwCapabilities |= KVOPT_CAP_ACTIVE;
        *pDescriptor = d;
        return S_OK;
    });
}

HRESULT CWsdSession::Texts(DWORD dwOption, std::wstring* pName, std::wstring* pTitle, std::wstring* pDescription)
{
    const OPTION_TEXTS& texts = kTexts[m_options[dwOption]];
    *pName = texts.pszName;
    *pTitle = texts.pszTitle;
    *pDescription = texts.pszDescription;
    return S_OK;
}

HRESULT CWsdSession::WordList(DWORD, std::vector<LONG>* pWords)
{
    // The resolution is the only option with a list of words.
    pWords->clear();
    // Only the resolutions across are listed; SetWords picks the one down to go with the value
    // chosen.
    for (WORD w : SourceCaps(m_choice.wSource).xResolutions) pWords->push_back(w);
    return S_OK;
}

HRESULT CWsdSession::StringList(DWORD dwOption, std::vector<std::wstring>* pList)
{
    pList->clear();
    for (const std::string& entry : Strings(dwOption)) pList->push_back(Wide(entry));
    return S_OK;
}

// One value is given for every kind handled here. The default branch stands for OPT_BR_Y, so
// string options have to go through GetString instead.
HRESULT CWsdSession::GetWords(DWORD dwOption, std::vector<LONG>* pWords)
{
    const CHOICE& c = m_choice;
    LONG l = 0;
    switch (m_options[dwOption]) {
    case OPT_COUNT: l = static_cast<LONG>(m_options.size()); break;
    case OPT_RESOLUTION: l = c.wXResolution; break;
    case OPT_TL_X: l = FixedMm(c.dwX0); break;
    case OPT_TL_Y: l = FixedMm(c.dwY0); break;
    case OPT_BR_X: l = FixedMm(c.dwX1); break;
    default: l = FixedMm(c.dwY1); break;
    }
    pWords->assign(1, l);
    return S_OK;
}

HRESULT CWsdSession::GetString(DWORD dwOption, std::wstring* pValue)
{
    // The chosen source is never KVWSD_SOURCE_DEFAULT: Open starts from the platen or the feeder,
    // and Apply skips a 0. The subtraction therefore cannot go below the first name.
    if (m_options[dwOption] == OPT_SOURCE)
        *pValue = kSourceNames[m_choice.wSource - KVWSD_SOURCE_PLATEN];
    else
        *pValue = m_choice.dwMode == KVWSD_MODE_GREY ? L"Gray" : L"Color";
    return S_OK;
}

// Changes a copy of the choice and stores it for the next job. A corner is not compared with its
// opposite here, so an area can be moved one corner at a time through a crossed state; Compose
// refuses it if it is still crossed when a scan starts.
HRESULT CWsdSession::SetWords(DWORD dwOption, std::vector<LONG>* pWords, DWORD* pdwInfo)
{
    return GuardBoundary([&]() -> HRESULT {
        // A batch goes on with the ticket it began with.
        KV_RETURN_HR_IF(Busy(), KVOPT_E_BUSY);
        LONG* const plValues = pWords->data();
        LONG l = plValues[0];
        CHOICE c = m_choice;
        const DWORD dwKind = m_options[dwOption];
        if (dwKind == OPT_RESOLUTION) {
            const wsd::SOURCE_CAPS& caps = SourceCaps(c.wSource);
            c.wXResolution = static_cast<WORD>(l);
            // The same down when offered, else the nearest.
            c.wYResolution = caps.Offers(c.wXResolution, c.wXResolution) ? c.wXResolution : caps.yResolutions.front();
        } else {
            // The device takes thousandths of an inch: the value is the nearest of them.
            DWORD* const pdwCorner = dwKind == OPT_TL_X ? &c.dwX0 : dwKind == OPT_TL_Y ? &c.dwY0
                                                               : dwKind == OPT_BR_X ? &c.dwX1
                                                                                    : &c.dwY1;
            *pdwCorner = From(l);
            // Hands back the value in force after rounding. A request for 10 mm, 655360 in fixed
            // point, becomes 394 thousandths, which reads back as 655858, about 10.008 mm.
            l = FixedMm(*pdwCorner);
        }
        DWORD dwInfo = 0;
        // Compared after rounding, so a request that lands on the thousandth already set asks for
        // no reload.
        if (!(c == m_choice)) dwInfo |= KVOPT_INFO_RELOAD_PARAMS;
        m_choice = c;
        plValues[0] = l;
        *pdwInfo = dwInfo;
        return S_OK;
    });
}

// Starts from the info bits passed in and adds to them, so those already set are kept. A new mode
// changes only the parameters, while a new source also changes what the other options offer.
HRESULT CWsdSession::SetString(DWORD dwOption, const std::wstring& value, DWORD* pdwInfo)
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(Busy(), KVOPT_E_BUSY);
        // The kit has matched the value to an entry and hands its spelling.
        DWORD dwInfo = *pdwInfo;
        CHOICE c = m_choice;
        if (m_options[dwOption] == OPT_SOURCE) {
            for (size_t k = 0; k < std::size(kSources); ++k)
                if (value == kSourceNames[k]) c.wSource = kSources[k];
            // Choosing the present source again skips the fitting and leaves the area alone. For a
            // new one, Fit may alter other options too: moving from a colour platen to a feeder
            // with grey only turns the mode to Gray.
            if (c.wSource != m_choice.wSource) {
                // Another source has its own modes, resolutions and area.
                Fit(&c);
                dwInfo |= KVOPT_INFO_RELOAD_OPTIONS | KVOPT_INFO_RELOAD_PARAMS;
            }
        } else {
            const DWORD dwMode = value == L"Gray" ? KVWSD_MODE_GREY : KVWSD_MODE_COLOR;
            if (dwMode != c.dwMode) dwInfo |= KVOPT_INFO_RELOAD_PARAMS;
            c.dwMode = dwMode;
        }
        m_choice = c;
        *pdwInfo = dwInfo;
        return S_OK;
    });
}

HRESULT CWsdSession::Press(DWORD, DWORD*)
{
    // The driver has no buttons: the kit never calls.
    return KVOPT_E_WRONG_TYPE;
}

HRESULT CWsdSession::SetAutomatic(DWORD, DWORD*)
{
    // No option has an automatic setting: the kit never calls.
    return KVOPT_E_NO_AUTOMATIC;
}
