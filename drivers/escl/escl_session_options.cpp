// The device options of one session: what the scanner's capabilities offer,
// as IScannerOptions shows it (kvescl.h lists the options).  The values are
// the session's choice for the next scan job; nothing reaches the device
// before StartScan posts its settings.

#include <kvdevmgr/status.h>
#include "drivers/escl/escl_session.h"

#include <algorithm>
#include <climits>
#include <cwchar>
#include <string>

// Turns the scanner's capabilities and the session's choice into a numbered list of options that
// can be described, read and set. BuildOptions fills m_options, and an option's index there leads
// to its kind, which the other methods switch on and which also indexes kTexts. Lists, ranges and
// active flags are worked out afresh at each call from the source now chosen, so they move with
// m_choice. A set alters a copy of m_choice and stores it as its last step, so a set that fails
// leaves the old choice whole; both setters refuse while Busy.
enum CEsclSession::OPTION_KIND : DWORD {
    OPT_COUNT,
    OPT_GROUP_SCAN,
    OPT_SOURCE,
    OPT_MODE,
    OPT_RESOLUTION,
    OPT_DEPTH,
    OPT_INTENT,
    OPT_FORMAT,
    OPT_GROUP_GEOMETRY,
    OPT_TL_X,
    OPT_TL_Y,
    OPT_BR_X,
    OPT_BR_Y,
    OPT_GROUP_ENHANCEMENT,
    OPT_ADJUST,  // OPT_ADJUST + escl::ADJUST_*
    OPT_KINDS = OPT_ADJUST + DWORD{escl::ADJUST_COUNT}
};

namespace {

struct OPTION_TEXTS {
    LPCWSTR pszName, pszTitle, pszDescription;
};

// Indexed by OPTION_KIND, so the rows must keep the enum's order, with the adjustments last in the
// order of escl::ADJUST_*. A kind added without its row shifts the texts after it, or leaves null
// pointers at the end, which Texts would assign to a wstring.
const OPTION_TEXTS kTexts[CEsclSession::OPTION_KIND::OPT_KINDS] = {
    {L"", L"Number of options", L"How many options the device has, this one included."},
    {L"", L"Scan mode", L""},
    {L"source", L"Scan source", L"The platen, or the document feeder with one or both sides of each sheet."},
    {L"mode", L"Scan mode",
     L"Colour (RGB24, RGB48), grey levels (Grayscale8, Grayscale16) or black and white (Lineart: BlackAndWhite1)."},
    {L"resolution", L"Scan resolution", L"Dots per inch, across and down."},
    {L"depth", L"Bit depth", L"Bits per sample of colour and grey: 8, or 16 where the device offers it."},
    {L"intent", L"Scan intent",
     L"What the page holds, for the device to tune its scan to: the device's own words (Document, "
     L"TextAndGraphic, Photo, Preview, ...)."},
    {L"document-format", L"Document format",
     L"The image format the device sends the page in, as a MIME type; the driver decodes it."},
    {L"", L"Geometry", L""},
    {L"tl-x", L"Top-left x", L"Left edge of the scan area, in millimetres from the left of the source's area."},
    {L"tl-y", L"Top-left y", L"Top edge of the scan area, in millimetres from the top of the source's area."},
    {L"br-x", L"Bottom-right x", L"Right edge of the scan area, in millimetres from the left of the source's area."},
    {L"br-y", L"Bottom-right y", L"Bottom edge of the scan area, in millimetres from the top of the source's area."},
    {L"", L"Enhancement", L""},
    {L"brightness", L"Brightness", L"The device's brightness, in its own units; its normal value at first."},
    {L"contrast", L"Contrast", L"The device's contrast, in its own units; its normal value at first."},
    {L"sharpen", L"Sharpen", L"How much the device sharpens the image, in its own units; its normal value at first."},
    {L"threshold", L"Threshold",
     L"The level at which the device makes a pixel black in black and white, in its own units."},
    {L"gamma", L"Gamma", L"The device's gamma correction, in its own units; its normal value at first."},
    {L"compression", L"Compression",
     L"How much the device compresses a lossy image format, in its own units; its normal value at first."},
};

// Runs parallel to kSources. GetString indexes it with wSource - KVESCL_SOURCE_PLATEN, so the
// source values must stay consecutive: the duplex feeder is 3, and 3 - 1 = 2 gives "ADF Duplex".
const LPCWSTR kSourceNames[] = {L"Flatbed", L"ADF", L"ADF Duplex"};  // KVESCL_SOURCE_PLATEN + i
const WORD kSources[] = {KVESCL_SOURCE_PLATEN, KVESCL_SOURCE_FEEDER, KVESCL_SOURCE_FEEDER_DUPLEX};
// The mode option's values, as the SANE driver's devices name them.
const struct {
    DWORD dwMode;
    LPCWSTR pszName;
} kModes[] = {{KVESCL_MODE_COLOR, L"Color"}, {KVESCL_MODE_GREY, L"Gray"}, {KVESCL_MODE_BLACK_WHITE, L"Lineart"}};

constexpr DWORD kRW = KVOPT_CAP_SETTABLE | KVOPT_CAP_READABLE;

// 300ths of an inch as millimetres in fixed point, rounded; and back.
constexpr LONGLONG kFixedPerInch = 254LL * 65536;  // tenths of a millimetre per inch, in fixed point
// One inch is 25.4 mm, or 1664614.4 in 16.16 fixed point: 300 gives 1664614. The product is 64-bit
// because it passes 32 bits at a dw300 of only 259, and a result too large for a LONG becomes
// LONG_MAX.
LONG FixedMm(DWORD dw300) noexcept
{
    const LONGLONG ll = (static_cast<LONGLONG>(dw300) * kFixedPerInch + 1500) / 3000;
    return static_cast<LONG>(std::min<LONGLONG>(ll, LONG_MAX));
}
// Gives the nearest 300th, with negative input taken as 0. One 300th is about 5549 fixed-point
// units, so the rounding in FixedMm is far too small to shift the result: From(FixedMm(n)) is n
// again unless FixedMm had to clamp.
DWORD From(LONG lFixedMm) noexcept
{
    return static_cast<DWORD>((static_cast<LONGLONG>(std::max<LONG>(lFixedMm, 0)) * 3000 + kFixedPerInch / 2) /
                              kFixedPerInch);
}

// Widens char by char with no decoding, which is exact for ASCII such as MIME types and the names
// above.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

bool IsGroup(DWORD dwKind) noexcept
{
    return dwKind == CEsclSession::OPTION_KIND::OPT_GROUP_SCAN || dwKind == CEsclSession::OPTION_KIND::OPT_GROUP_GEOMETRY ||
           dwKind == CEsclSession::OPTION_KIND::OPT_GROUP_ENHANCEMENT;
}

// A new string option has to be added here as well as in Strings, GetString and SetString;
// otherwise Descriptor would treat it as a number.
bool IsStringKind(DWORD dwKind) noexcept
{
    return dwKind == CEsclSession::OPTION_KIND::OPT_SOURCE || dwKind == CEsclSession::OPTION_KIND::OPT_MODE ||
           dwKind == CEsclSession::OPTION_KIND::OPT_INTENT || dwKind == CEsclSession::OPTION_KIND::OPT_FORMAT;
}

// A prefix test, with regard to case: "image/png" passes, "application/pdf" does not.
bool IsImage(const std::string& format) { return format.rfind("image/", 0) == 0; }

// A value within lMin..lMax moved to the nearest step from lMin.
LONG Stepped(LONG l, LONG lMin, LONG lMax, LONG lStep) noexcept
{
    // Corners come through here too: their descriptor leaves lStep at 0, so they pass unchanged
    // and SetWords rounds them to 300ths itself.
    if (lStep <= 1) return l;
    // Taken in 64 bits, as the difference of two LONGs may not fit in a LONG.
    const LONGLONG llOffset = static_cast<LONGLONG>(l) - lMin;
    // Steps count from lMin, not from 0: with 75..600 in steps of 25, 110 has offset 35, (35 + 12)
    // / 25 = 1, giving 100. The rounding relies on l not being below lMin.
    LONGLONG ll = lMin + (llOffset + lStep / 2) / lStep * lStep;
    // When lMax is not on a step, rounding can overshoot it: with 0..100 in steps of 40, 100
    // rounds to 120 and comes back to 80.
    if (ll > lMax) ll -= lStep;
    return static_cast<LONG>(ll);
}

}  // namespace

// Needs m_caps filled first. An option is listed when at least one source offers it, not just the
// chosen one, so indexes stay put when the source changes; IsActive then tells whether the option
// applies.
void CEsclSession::BuildOptions()
{
    m_options.clear();
    const auto add = [&](DWORD dwKind) { m_options.push_back(static_cast<OPTION_KIND>(dwKind)); };
    // The count comes first, so it has index 0 whatever the device offers.
    add(OPT_COUNT);
    add(OPT_GROUP_SCAN);
    add(OPT_SOURCE);
    add(OPT_MODE);
    add(OPT_RESOLUTION);
    // A depth to choose only where some source offers 16 bits.
    const DWORD dwSixteen = escl::COLOR_MODE_GREY16 | escl::COLOR_MODE_RGB48;
    if ((m_caps.platen.dwColorModes | m_caps.feeder.dwColorModes | m_caps.feederDuplex.dwColorModes) & dwSixteen)
        add(OPT_DEPTH);
    if (!m_caps.platen.intents.empty() || !m_caps.feeder.intents.empty() || !m_caps.feederDuplex.intents.empty())
        add(OPT_INTENT);
    add(OPT_FORMAT);
    add(OPT_GROUP_GEOMETRY);
    for (DWORD dwKind : {OPT_TL_X, OPT_TL_Y, OPT_BR_X, OPT_BR_Y}) add(dwKind);
    const bool bAdjusts = std::any_of(std::begin(m_caps.adjustments), std::end(m_caps.adjustments),
                                      [](const escl::ADJUSTMENT_CAPS& a) { return a.bOffered; });
    // Added only with an adjustment to follow, so that the group is not left empty.
    if (bAdjusts) add(OPT_GROUP_ENHANCEMENT);
    // Adjustments not offered leave a gap in the kinds but not in the indexes: with only i = 1 and
    // i = 3 offered, OPT_ADJUST + 1 and OPT_ADJUST + 3 get neighbouring indexes.
    for (DWORD i = 0; i < escl::ADJUST_COUNT; ++i)
        if (m_caps.adjustments[i].bOffered) add(OPT_ADJUST + i);
}

// The one origin of string values: Descriptor sizes them, StringList shows them and SetString
// matches against them, so the three agree. dwOption must be a valid index, and a kind that holds
// no strings gives an empty list.
std::vector<std::string> CEsclSession::Strings(DWORD dwOption) const
{
    std::vector<std::string> list;
    const escl::INPUT_CAPS& caps = SourceCaps(m_choice.wSource);
    switch (m_options[dwOption]) {
    // Asks each source whether it is present, while the other cases look only at the chosen
    // source.
    case OPT_SOURCE:
        for (size_t i = 0; i < std::size(kSources); ++i)
            if (SourceCaps(kSources[i]).bPresent) list.push_back(std::string(kSourceNames[i], kSourceNames[i] + wcslen(kSourceNames[i])));
        break;
    case OPT_MODE:
        for (const auto& mode : kModes)
            if (!Depths(caps, mode.dwMode).empty()) list.push_back(std::string(mode.pszName, mode.pszName + wcslen(mode.pszName)));
        break;
    case OPT_INTENT: list = caps.intents; break;
    case OPT_FORMAT:
        // Formats that are not images are left out, as the page has to be decoded.
        for (const std::string& format : caps.formats)
            if (IsImage(format)) list.push_back(format);
        break;
    default: break;
    }
    return list;
}

// Expects a valid index. The answer can change after a set of source or mode, which is why those
// sets ask the client to reload the options.
bool CEsclSession::IsActive(DWORD dwOption) const noexcept
{
    const DWORD dwKind = m_options[dwOption];
    if (IsGroup(dwKind)) return false;
    if (dwKind == OPT_INTENT) return !SourceCaps(m_choice.wSource).intents.empty();
    // Black and white has a single depth, 1 bit, so there is nothing to choose.
    if (dwKind == OPT_DEPTH) return m_choice.dwMode != KVESCL_MODE_BLACK_WHITE;
    return true;
}

DWORD CEsclSession::OptionCount() const noexcept { return static_cast<DWORD>(m_options.size()); }

// Starts from a single settable integer, and each branch changes what differs. The output is
// cleared before the index check, so an index out of range leaves a zeroed descriptor behind.
HRESULT CEsclSession::Descriptor(DWORD dwOption, KVOPT_DESCRIPTOR* pDescriptor)
{
    return GuardBoundary([&]() -> HRESULT {
        *pDescriptor = KVOPT_DESCRIPTOR{};
        KV_RETURN_HR_IF(dwOption >= m_options.size(), KVOPT_E_NO_OPTION);
        const DWORD dwKind = m_options[dwOption];
        const escl::INPUT_CAPS& caps = SourceCaps(m_choice.wSource);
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
            // Room for the longest entry and its terminator: "ADF Duplex" needs 10 + 1 = 11. An
            // empty list still gives 1.
            d.cbSize = 1;
            for (const std::string& entry : list) d.cbSize = std::max<DWORD>(d.cbSize, static_cast<DWORD>(entry.size() + 1));
        } else if (dwKind == OPT_RESOLUTION) {
            d.dwUnit = KVOPT_UNIT_DPI;
            // A top above 0 marks a source that offers a range; otherwise its discrete resolutions
            // are the list, the same one WordList returns.
            if (caps.xRange.wMax > 0) {
                d.dwConstraint = KVOPT_CONSTRAINT_RANGE;
                d.lMinimum = caps.xRange.wMin;
                d.lMaximum = caps.xRange.wMax;
                d.lStep = caps.xRange.wStep;
            } else {
                d.dwConstraint = KVOPT_CONSTRAINT_WORD_LIST;
                d.cListEntries = static_cast<DWORD>(caps.DiscreteX().size());
            }
        } else if (dwKind == OPT_DEPTH) {
            d.dwUnit = KVOPT_UNIT_BIT;
            d.dwConstraint = KVOPT_CONSTRAINT_WORD_LIST;
            // Must equal the number of entries WordList returns for the same source and mode.
            d.cListEntries = static_cast<DWORD>(Depths(caps, m_choice.dwMode).size());
        } else if (dwKind >= OPT_TL_X && dwKind <= OPT_BR_Y) {
            d.dwType = KVOPT_TYPE_FIXED;
            d.dwUnit = KVOPT_UNIT_MM;
            d.dwConstraint = KVOPT_CONSTRAINT_RANGE;
            const bool bAcross = dwKind == OPT_TL_X || dwKind == OPT_BR_X;
            // The minimum stays 0 and the maximum is the source's whole extent: a width of 2550
            // (8.5 inches) gives 14149222, or 215.9 mm.
            d.lMaximum = FixedMm(bAcross ? caps.dwMaxWidth : caps.dwMaxHeight);
        } else {
            // The branches above have taken every kind below OPT_ADJUST, so the subtraction cannot
            // wrap. A new kind placed before OPT_ADJUST needs a branch of its own.
            const escl::ADJUSTMENT_CAPS& a = m_caps.adjustments[dwKind - OPT_ADJUST];
            d.dwConstraint = KVOPT_CONSTRAINT_RANGE;
            d.lMinimum = a.lMin;
            d.lMaximum = a.lMax;
            d.lStep = a.lStep;
            if (dwKind - OPT_ADJUST == escl::ADJUST_GAMMA || dwKind - OPT_ADJUST == escl::ADJUST_COMPRESSION)
                d.dwCapabilities |= KVOPT_CAP_ADVANCED;
        }
        // Four bytes per value, which makes 0 for a group; strings have their size already.
        if (d.dwType != KVOPT_TYPE_STRING) d.cbSize = 4 * d.cValues;
        if (IsActive(dwOption)) d.dwCapabilities |= KVOPT_CAP_ACTIVE;
        *pDescriptor = d;
        return S_OK;
    });
}

HRESULT CEsclSession::Texts(DWORD dwOption, std::wstring* pName, std::wstring* pTitle, std::wstring* pDescription)
{
    const OPTION_TEXTS& texts = kTexts[m_options[dwOption]];
    *pName = texts.pszName;
    *pTitle = texts.pszTitle;
    *pDescription = texts.pszDescription;
    return S_OK;
}

// Serves the two options that can have a word list: depth is picked out, and any other index is
// answered with the resolutions.
HRESULT CEsclSession::WordList(DWORD dwOption, std::vector<LONG>* pWords)
{
    const escl::INPUT_CAPS& caps = SourceCaps(m_choice.wSource);
    if (m_options[dwOption] == OPT_DEPTH) {
        pWords->clear();
        for (BYTE byBits : Depths(caps, m_choice.dwMode)) pWords->push_back(byBits);
        return S_OK;
    }
    *pWords = caps.DiscreteX();
    return S_OK;
}

HRESULT CEsclSession::StringList(DWORD dwOption, std::vector<std::wstring>* pList)
{
    pList->clear();
    for (const std::string& entry : Strings(dwOption)) pList->push_back(Wide(entry));
    return S_OK;
}

// Meant for options with a number: the default case takes the kind as an adjustment, so a group or
// string index must not come here.
HRESULT CEsclSession::GetWords(DWORD dwOption, std::vector<LONG>* pWords)
{
    LONG plValues[1] = {};
    const CHOICE& c = m_choice;
    const DWORD dwKind = m_options[dwOption];
    switch (dwKind) {
    case OPT_COUNT: plValues[0] = static_cast<LONG>(m_options.size()); break;
    // Only the horizontal resolution is shown; the vertical one follows from it when SetWords
    // stores a value.
    case OPT_RESOLUTION: plValues[0] = c.wXResolution; break;
    case OPT_DEPTH: plValues[0] = c.byBits; break;
    case OPT_TL_X: plValues[0] = FixedMm(c.dwX0); break;
    case OPT_TL_Y: plValues[0] = FixedMm(c.dwY0); break;
    case OPT_BR_X: plValues[0] = FixedMm(c.dwX1); break;
    case OPT_BR_Y: plValues[0] = FixedMm(c.dwY1); break;
    default: plValues[0] = c.alAdjust[dwKind - OPT_ADJUST]; break;
    }
    pWords->assign(1, plValues[0]);
    return S_OK;
}

HRESULT CEsclSession::GetString(DWORD dwOption, std::wstring* pValue)
{
    const CHOICE& c = m_choice;
    switch (m_options[dwOption]) {
    case OPT_SOURCE: *pValue = kSourceNames[c.wSource - KVESCL_SOURCE_PLATEN]; break;
    case OPT_MODE:
        for (const auto& mode : kModes)
            if (mode.dwMode == c.dwMode) *pValue = mode.pszName;
        break;
    case OPT_INTENT: *pValue = Wide(c.intent); break;
    default: *pValue = Wide(c.format); break;
    }
    return S_OK;
}

// Expects a value already within the option's constraint, since it rounds to a step but does not
// refuse. The value really taken goes back through pWords.
HRESULT CEsclSession::SetWords(DWORD dwOption, std::vector<LONG>* pWords, DWORD* pdwInfo)
{
    return GuardBoundary([&]() -> HRESULT {
        // A batch goes on with the settings it began with.
        KV_RETURN_HR_IF(Busy(), KVOPT_E_BUSY);
        KVOPT_DESCRIPTOR d{};
        // Also checks the index, so m_options is indexed below only once it is known to be valid.
        KV_RETURN_IF_FAILED(Descriptor(dwOption, &d));
        LONG* const plValues = pWords->data();
        LONG l = plValues[0];
        // A word list's values are exact and may be unevenly spaced, so only ranges are moved to a
        // step.
        if (d.dwConstraint != KVOPT_CONSTRAINT_WORD_LIST) l = Stepped(l, d.lMinimum, d.lMaximum, d.lStep);
        CHOICE c = m_choice;
        const DWORD dwKind = m_options[dwOption];
        DWORD dwInfo = 0;
        if (dwKind == OPT_RESOLUTION) {
            c.wXResolution = static_cast<WORD>(l);
            // The device offers resolutions in pairs, so the vertical one is looked up again for
            // each new horizontal one.
            c.wYResolution = SourceCaps(c.wSource).YFor(c.wXResolution);
        } else if (dwKind == OPT_DEPTH) {
            // Compared before the assignment, so setting the same depth again reports no change.
            if (c.byBits != l) dwInfo |= KVOPT_INFO_RELOAD_PARAMS;
            c.byBits = static_cast<BYTE>(l);
        } else if (dwKind >= OPT_TL_X && dwKind <= OPT_BR_Y) {
            // The device takes 300ths of an inch: the value is the nearest of them.
            DWORD* const pdwCorner = dwKind == OPT_TL_X ? &c.dwX0 : dwKind == OPT_TL_Y ? &c.dwY0
                                                               : dwKind == OPT_BR_X ? &c.dwX1
                                                                                    : &c.dwY1;
            *pdwCorner = From(l);
            // Converted back so that the caller sees what will be sent: 10 mm (655360) is 118.11
            // 300ths, is kept as 118 and returns as 654748, about 9.99 mm.
            l = FixedMm(*pdwCorner);
        } else {
            // An adjustment alters the look of the page but not its size or layout, so no reload
            // flag goes with it.
            c.alAdjust[dwKind - OPT_ADJUST] = l;
        }
        // Has to come before m_choice is replaced, as it compares the new choice with the old one.
        const bool bShape = c.wXResolution != m_choice.wXResolution || c.wYResolution != m_choice.wYResolution ||
                            c.dwX0 != m_choice.dwX0 || c.dwY0 != m_choice.dwY0 || c.dwX1 != m_choice.dwX1 ||
                            c.dwY1 != m_choice.dwY1;
        if (bShape) dwInfo |= KVOPT_INFO_RELOAD_PARAMS;
        m_choice = std::move(c);
        plValues[0] = l;
        *pdwInfo = dwInfo;
        return S_OK;
    });
}

// The value must be spelt exactly as in the list of the source now chosen; a mode or format that
// only another source has is refused as out of range.
HRESULT CEsclSession::SetString(DWORD dwOption, const std::wstring& value, DWORD* pdwInfo)
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(Busy(), KVOPT_E_BUSY);
        // The kit has matched the value to an entry and hands its spelling.
        const std::vector<std::string> list = Strings(dwOption);
        size_t i = 0;
        while (i < list.size() && Wide(list[i]) != value) ++i;
        KV_RETURN_HR_IF(i == list.size(), KVOPT_E_OUT_OF_RANGE);
        // Flags the caller has already put in *pdwInfo are kept; the cases below only add to them.
        DWORD dwInfo = *pdwInfo;
        CHOICE c = m_choice;
        switch (m_options[dwOption]) {
        case OPT_SOURCE: {
            const std::wstring name = Wide(list[i]);
            for (size_t k = 0; k < std::size(kSources); ++k)
                if (name == kSourceNames[k]) c.wSource = kSources[k];
            // Choosing the same source again skips Fit, so the area, mode and resolution set so
            // far stay as they are.
            if (c.wSource != m_choice.wSource) {
                // Another source has its own modes, resolutions, area and formats.
                Fit(&c, true);
                // Options are reloaded because the lists, ranges and active flags all come from
                // the source, and parameters because Fit may have changed the page.
                dwInfo |= KVOPT_INFO_RELOAD_OPTIONS | KVOPT_INFO_RELOAD_PARAMS;
            }
            break;
        }
        case OPT_MODE: {
            DWORD dwMode = c.dwMode;
            for (const auto& mode : kModes)
                if (Wide(list[i]) == mode.pszName) dwMode = mode.dwMode;
            // The depth stays where the new mode has it, else becomes the
            // mode's first; the depth option's list follows the mode.
            const bool bDepth = std::find(m_options.begin(), m_options.end(), OPT_DEPTH) != m_options.end();
            // With a depth option, a change of mode can alter its list and turn it active or
            // inactive, so the options are reloaded as well as the parameters.
            if (dwMode != c.dwMode) dwInfo |= KVOPT_INFO_RELOAD_PARAMS | (bDepth ? KVOPT_INFO_RELOAD_OPTIONS : 0);
            c.dwMode = dwMode;
            // Runs after dwMode is set, because it fits the depth to the new mode: going from
            // colour at 8 bits to black and white makes the depth 1, and going back makes it 8
            // where offered.
            FitMode(&c);
            break;
        }
        // Neither the intent nor the format changes the page's size or layout, so both cases leave
        // the flags alone.
        case OPT_INTENT: c.intent = list[i]; break;
        default: c.format = list[i]; break;
        }
        m_choice = std::move(c);
        *pdwInfo = dwInfo;
        return S_OK;
    });
}

HRESULT CEsclSession::Press(DWORD, DWORD*)
{
    // The driver has no buttons: the kit never calls.
    return KVOPT_E_WRONG_TYPE;
}

HRESULT CEsclSession::SetAutomatic(DWORD, DWORD*)
{
    // No option has an automatic setting: the kit never calls.
    return KVOPT_E_NO_AUTOMATIC;
}
