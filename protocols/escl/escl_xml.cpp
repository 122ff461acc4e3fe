/*
 * Reads a scanner's capability and status documents into plain structs and writes the settings
 * document for a scan job. Reading is driven by Walk, which streams the XML once and hands each
 * text, with the path of its enclosing elements, to a callback that stores what it recognises in a
 * local struct. Capabilities are put in order only after the whole walk, because ranges, duplex
 * support and usability depend on values that may come in any order. The caller's struct is
 * assigned only when parsing succeeds. The same name tables serve reading and writing, so both
 * directions agree on the device's spelling.
 */
#include "protocols/escl/escl_xml.h"

#include "base/com_ptr.h"
#include "base/status.h"
#include "base/unique_any.h"
#include "drivers/escl/kvescl.h"

#include <kvscanopt.h>

#include <objbase.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace escl {

namespace {

namespace close {
inline void Library(HMODULE h) noexcept { ::FreeLibrary(h); }
}  // namespace close
using unique_hmodule = unique_any<HMODULE, close::Library>;

// Enforced twice: as the reader's own limit and against the path in Walk, so the path vector
// cannot grow past 24 names.
constexpr UINT kMaxDepth = 24;
// In characters. A longer text is dropped whole rather than cut, while a longer element name is
// cut to this length.
constexpr size_t kMaxText = 1024;
// Applied per source, separately to its intents, its formats and its settled resolutions.
constexpr size_t kMaxListed = 64;

// Calls onText(path, text) for every text node, path being the local names
// of the enclosing elements.  XmlLite has no import library in the tool
// chain: it is loaded for the parse.
HRESULT Walk(const std::string& xml, const std::function<void(const std::vector<std::wstring>&, const std::wstring&)>& onText)
{
    KV_RETURN_HR_IF(xml.size() > kEsclMaxXmlBytes, KVESCL_E_PROTOCOL);
    // Declared before the reader, so that destruction in reverse order releases the reader while
    // the library's code is still loaded.
    unique_hmodule hXmlLite(::LoadLibraryW(L"xmllite.dll"));
    KV_RETURN_HR_IF(!hXmlLite, HResultFromLastError());
    using CREATE_READER = HRESULT(WINAPI*)(REFIID, void**, IMalloc*);
    const auto pCreate =
        reinterpret_cast<CREATE_READER>(reinterpret_cast<void*>(::GetProcAddress(hXmlLite.get(), "CreateXmlReader")));
    KV_RETURN_HR_IF(pCreate == nullptr, HResultFromLastError());

    // The system's reader ends the process when the input ends right after
    // the XML declaration (or its name): it is given one more line end,
    // which a document may always have after its element (in UTF-16 when
    // the document's mark says so).
    std::string input = xml;
    // The length is given because the two bytes contain a NUL, which would end an ordinary C
    // string. After FF FE the line end is 0A 00, after FE FF it is 00 0A.
    if (input.compare(0, 2, "\xFF\xFE") == 0) input.append("\n\0", 2);
    else if (input.compare(0, 2, "\xFE\xFF") == 0) input.append("\0\n", 2);
    else input += '\n';
    CComPtr<IStream> pStream;
    pStream.reset(::SHCreateMemStream(reinterpret_cast<const BYTE*>(input.data()), static_cast<UINT>(input.size())));
    KV_RETURN_HR_IF(!pStream, E_OUTOFMEMORY);
    CComPtr<IXmlReader> pReader;
    KV_RETURN_IF_FAILED(pCreate(__uuidof(IXmlReader), pReader.put_void(), nullptr));
    // A document with a DOCTYPE makes Read fail and is refused as a protocol error, so no entity
    // declarations are ever processed.
    KV_RETURN_IF_FAILED(pReader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit));
    KV_RETURN_IF_FAILED(pReader->SetProperty(XmlReaderProperty_MaxElementDepth, kMaxDepth));
    KV_RETURN_IF_FAILED(pReader->SetInput(pStream.get()));

    std::vector<std::wstring> path;
    XmlNodeType type;
    HRESULT hr;
    // Every node takes at least one byte of the document: a reader that
    // hands out more has stopped moving (the system's reader does, on a NUL
    // inside a text) and the document is refused.
    size_t cNodes = 0;
    // Read answers S_OK for a node, S_FALSE at the end of the input and a failure for malformed
    // XML. Only S_FALSE counts as success after the loop.
    while ((hr = pReader->Read(&type)) == S_OK) {
        KV_RETURN_HR_IF(++cNodes > xml.size(), KVESCL_E_PROTOCOL);
        LPCWSTR psz = nullptr;
        UINT cch = 0;
        switch (type) {
        case XmlNodeType_Element: {
            KV_RETURN_HR_IF(FAILED(pReader->GetLocalName(&psz, &cch)), KVESCL_E_PROTOCOL);
            KV_RETURN_HR_IF(path.size() >= kMaxDepth, KVESCL_E_PROTOCOL);
            // The reader gives no EndElement for an element written as <a/>. Pushing its name
            // would leave it on the path for the rest of the document and misplace every later
            // text.
            const bool bEmpty = pReader->IsEmptyElement() != FALSE;
            if (!bEmpty) path.emplace_back(psz, std::min<size_t>(cch, kMaxText));
            break;
        }
        case XmlNodeType_EndElement:
            KV_RETURN_HR_IF(path.empty(), KVESCL_E_PROTOCOL);
            path.pop_back();
            break;
        case XmlNodeType_Text:
        case XmlNodeType_CDATA:
            KV_RETURN_HR_IF(FAILED(pReader->GetValue(&psz, &cch)), KVESCL_E_PROTOCOL);
            if (cch <= kMaxText) onText(path, std::wstring(psz, cch));
            break;
        // Comments, whitespace and declarations carry nothing for the callback, but they still
        // count towards the node limit.
        default:
            break;
        }
    }
    return hr == S_FALSE ? S_OK : KVESCL_E_PROTOCOL;
}

// Keeps printable ASCII only, dropping other characters wherever they stand, then strips outer
// spaces. A line end, a space and "300" give "300", and "A", a tab and "B" give "AB". Text with
// nothing printable gives an empty string.
std::string Trimmed(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
    const size_t first = out.find_first_not_of(' ');
    const size_t last = out.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : out.substr(first, last - first + 1);
}

// A decimal number 0..dwMax; false for anything else.
bool Number(const std::wstring& text, DWORD dwMax, DWORD* pdw)
{
    const std::string s = Trimmed(text);
    // Nine digits reach 999999999 at most, which fits a DWORD, so the loop cannot overflow.
    // Leading zeros count towards the nine.
    if (s.empty() || s.size() > 9) return false;
    DWORD dw = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        dw = dw * 10 + static_cast<DWORD>(c - '0');
    }
    // The output is written only on success, so callers keep their earlier value when the text is
    // refused.
    if (dw > dwMax) return false;
    *pdw = dw;
    return true;
}

// A decimal number that may be signed, within +-1000000; false for anything else.
bool SignedNumber(const std::wstring& text, LONG* pl)
{
    const std::string s = Trimmed(text);
    // One leading sign is taken off and the rest goes through Number: "-5" gives -5, while "--5"
    // and a lone "-" fail there. Number trims again, so "- 5" is taken as -5 too.
    const bool bMinus = !s.empty() && s[0] == '-';
    DWORD dw = 0;
    if (!Number(std::wstring(s.begin() + (bMinus || (!s.empty() && s[0] == '+') ? 1 : 0), s.end()), 1000000, &dw))
        return false;
    *pl = bMinus ? -static_cast<LONG>(dw) : static_cast<LONG>(dw);
    return true;
}

// Indexed by ESCL_ADJUSTMENT, so the order must follow that enum. ReadAdjustment looks for these
// names with "Support" added; ScanSettingsXml writes them as they are.
const LPCSTR kAdjustmentElements[ADJUST_COUNT] = {"Brightness", "Contrast", "Sharpen",
                                                  "Threshold",  "Gamma",    "CompressionFactor"};

void ReadAdjustment(const std::vector<std::wstring>& path, const std::wstring& text, CAPABILITIES* pCaps)
{
    // The shortest useful path is root, support element, value, such as
    // ScannerCapabilities/BrightnessSupport/Min.
    if (path.size() < 3) return;
    const std::wstring& parent = path[path.size() - 2];
    for (DWORD i = 0; i < ADJUST_COUNT; ++i) {
        const std::string name = std::string(kAdjustmentElements[i]) + "Support";
        if (parent != std::wstring(name.begin(), name.end())) continue;
        ADJUSTMENT_CAPS& a = pCaps->adjustments[i];
        const std::wstring& leaf = path.back();
        LONG l = 0;
        if (!SignedNumber(text, &l)) return;
        // Any number under the support element sets this, even without a usable Min and Max.
        // ParseCapabilities withdraws the offer later unless lMin is below lMax.
        a.bOffered = true;
        if (leaf == L"Min") a.lMin = l;
        if (leaf == L"Max") a.lMax = l;
        if (leaf == L"Normal") a.lNormal = l;
        // A step of 0 or less is ignored, which leaves the default of 1.
        if (leaf == L"Step" && l > 0) a.lStep = l;
    }
}

// Compares only the last names of the path, so the depth above them does not matter. With three
// names and a tail of two, comparison starts at index 1.
bool Ends(const std::vector<std::wstring>& path, std::initializer_list<LPCWSTR> tail)
{
    if (path.size() < tail.size()) return false;
    size_t i = path.size() - tail.size();
    for (LPCWSTR psz : tail)
        if (path[i++] != psz) return false;
    return true;
}

// Matches at any depth, the innermost element included.
bool Under(const std::vector<std::wstring>& path, LPCWSTR pszName)
{
    return std::find(path.begin(), path.end(), pszName) != path.end();
}

// Called once for each text inside a source's element, so it builds up pCaps over many calls. The
// path must not be empty, which the root check in ParseCapabilities ensures. A text that fits no
// branch only marks the source as present, and Usable decides later whether that is enough.
void ReadInputCaps(const std::vector<std::wstring>& path, const std::wstring& text, INPUT_CAPS* pCaps)
{
    const std::wstring& leaf = path.back();
    DWORD dw = 0;
    pCaps->bPresent = true;
    if (path.size() >= 2 && Under(path, L"ResolutionRange")) {
        INPUT_CAPS::RANGE* pRange = Under(path, L"XResolutionRange")   ? &pCaps->xRange
                                    : Under(path, L"YResolutionRange") ? &pCaps->yRange
                                                                       : nullptr;
        // The limit of 65535 makes the casts to WORD lossless. A refused number leaves the range's
        // defaults.
        if (pRange && Number(text, 65535, &dw)) {
            if (leaf == L"Min") pRange->wMin = static_cast<WORD>(dw);
            if (leaf == L"Max") pRange->wMax = static_cast<WORD>(dw);
            if (leaf == L"Step" && dw > 0) pRange->wStep = static_cast<WORD>(dw);
        }
    } else if (Ends(path, {L"DiscreteResolution", L"XResolution"}) && Number(text, 65535, &dw)) {
        // All are taken here (the document's size bounds them); Settle keeps kMaxListed.
        pCaps->resolutions.emplace_back(static_cast<WORD>(dw), 0);
    } else if (Ends(path, {L"DiscreteResolution", L"YResolution"}) && Number(text, 65535, &dw)) {
        // Y belongs to the X read just before it: 300 then 600 gives the pair (300, 600). A Y with
        // no X before it, or a second one, is ignored. A pair that never gets a Y keeps 0, which
        // Offers and YFor treat as not stated.
        if (!pCaps->resolutions.empty() && pCaps->resolutions.back().second == 0)
            pCaps->resolutions.back().second = static_cast<WORD>(dw);
    } else if (leaf == L"ColorMode") {
        const std::string mode = Trimmed(text);
        // Tries each known bit by its name. A mode with no bit here is passed over, so newer modes
        // do not make the document fail. A new mode needs its name in ColorModeName and this upper
        // bound raised.
        for (DWORD dwBit = 1; dwBit <= COLOR_MODE_RGB48; dwBit <<= 1)
            if (mode == ColorModeName(dwBit)) pCaps->dwColorModes |= dwBit;
    } else if (Ends(path, {L"SupportedIntents", L"Intent"})) {
        const std::string intent = Trimmed(text).substr(0, 64);
        // ScanSettingsXml writes the intent back without escaping, so a name with other characters
        // is dropped here instead of being altered.
        const bool bPlain = std::all_of(intent.begin(), intent.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
        if (bPlain && !intent.empty() && pCaps->intents.size() < kMaxListed &&
            std::find(pCaps->intents.begin(), pCaps->intents.end(), intent) == pCaps->intents.end())
            pCaps->intents.push_back(intent);
    } else if (leaf == L"DocumentFormat" || leaf == L"DocumentFormatExt") {
        std::string format = Trimmed(text);
        // Lower case makes the duplicate check below independent of the device's spelling:
        // "image/JPEG" and "image/jpeg" are kept once.
        std::transform(format.begin(), format.end(), format.begin(), [](char c) {
            return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        });
        // This set has no ';', so a type with parameters is dropped whole. As with intents, the
        // value is later written without escaping.
        const bool bPlain = std::all_of(format.begin(), format.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '+' || c == '-' || c == '.';
        });
        if (bPlain && !format.empty() && pCaps->formats.size() < kMaxListed &&
            std::find(pCaps->formats.begin(), pCaps->formats.end(), format) == pCaps->formats.end())
            pCaps->formats.push_back(format);
    } else if (path.size() >= 2 && Number(text, 1000000, &dw)) {
        // Sizes belong to the input caps themselves, not to a profile.
        const std::wstring& parent = path[path.size() - 2];
        // The length test comes first because size() - 9 would wrap for a shorter name.
        // "PlatenInputCaps" has 15 characters, so the comparison starts at 6.
        if (parent.size() >= 9 && parent.compare(parent.size() - 9, 9, L"InputCaps") == 0) {
            if (leaf == L"MinWidth") pCaps->dwMinWidth = dw;
            if (leaf == L"MaxWidth") pCaps->dwMaxWidth = dw;
            if (leaf == L"MinHeight") pCaps->dwMinHeight = dw;
            if (leaf == L"MaxHeight") pCaps->dwMaxHeight = dw;
        }
    }
}

// A range whose minimum is 0 starts at its first step above it (steps
// count from the device's minimum); an inverted one is taken the right way
// round; one without a value above 0 is none.
void SettleRange(INPUT_CAPS::RANGE* pRange) noexcept
{
    INPUT_CAPS::RANGE& r = *pRange;
    // The swap must come before the zero test: 600..0 with step 100 becomes 0..600, then 100..600.
    // A range of 0..50 with step 75 would start at 75, above its end, and is cleared. The step is
    // at least 1, so a surviving minimum is above 0.
    if (r.wMin > r.wMax) std::swap(r.wMin, r.wMax);
    if (r.wMin == 0) r.wMin = r.wStep;
    if (r.wMax == 0 || r.wMin > r.wMax) r = INPUT_CAPS::RANGE{};
}

// The discrete resolutions as the driver offers them: 0 and repeats of an
// X resolution dropped; beyond kMaxListed, the smallest, the largest and
// those evenly spread between them in ascending order.
void SettleResolutions(std::vector<std::pair<WORD, WORD>>* pList)
{
    std::vector<std::pair<WORD, WORD>> kept;
    // One flag for each possible WORD value. The first pair with a given X wins, and the device's
    // order is kept unless the list is too long.
    std::vector<bool> seen(65536);
    for (const auto& r : *pList) {
        if (r.first == 0 || seen[r.first]) continue;
        seen[r.first] = true;
        kept.push_back(r);
    }
    if (kept.size() > kMaxListed) {
        std::sort(kept.begin(), kept.end());
        std::vector<std::pair<WORD, WORD>> spread;
        // The index runs from 0 to size - 1 without repeats, since there are more entries than
        // slots. With 100 entries, i = 0, 1, 2 and 63 pick entries 0, 1, 3 and 99.
        for (size_t i = 0; i < kMaxListed; ++i) spread.push_back(kept[i * (kept.size() - 1) / (kMaxListed - 1)]);
        kept = std::move(spread);
    }
    *pList = std::move(kept);
}

void Settle(INPUT_CAPS* pCaps)
{
    SettleRange(&pCaps->xRange);
    SettleRange(&pCaps->yRange);
    SettleResolutions(&pCaps->resolutions);
}

// Expects settled caps: MaxResolution would otherwise count a range that SettleRange clears.
bool Usable(const INPUT_CAPS& caps) noexcept
{
    return caps.bPresent && caps.dwMaxWidth > 0 && caps.dwMaxHeight > 0 && caps.dwColorModes != 0 &&
           caps.MaxResolution() > 0 && !caps.formats.empty();
}

}  // namespace

// Takes exactly one bit; a combination such as 0x3 gives "".
LPCSTR ColorModeName(DWORD dwColorMode) noexcept
{
    switch (dwColorMode) {
    case COLOR_MODE_GREY8: return "Grayscale8";
    case COLOR_MODE_RGB24: return "RGB24";
    case COLOR_MODE_BW1: return "BlackAndWhite1";
    case COLOR_MODE_GREY16: return "Grayscale16";
    case COLOR_MODE_RGB48: return "RGB48";
    default: return "";
    }
}

LPCSTR AdjustmentElement(DWORD dwAdjustment) noexcept
{
    return dwAdjustment < ADJUST_COUNT ? kAdjustmentElements[dwAdjustment] : "";
}

bool INPUT_CAPS::Offers(WORD wX, WORD wY) const noexcept
{
    for (const auto& r : resolutions)
        if (r.first == wX && (r.second == wY || r.second == 0)) return true;
    const auto inRange = [](const RANGE& range, WORD w) {
        return range.wMax > 0 && w >= range.wMin && w <= range.wMax && (w - range.wMin) % range.wStep == 0;
    };
    return inRange(xRange, wX) && (yRange.wMax == 0 ? wX == wY : inRange(yRange, wY));
}

// Covers the discrete pairs only, so it is empty for a source that offers just a range.
std::vector<LONG> INPUT_CAPS::DiscreteX() const
{
    std::vector<LONG> list;
    for (const auto& r : resolutions)
        if (r.first > 0 && std::find(list.begin(), list.end(), r.first) == list.end()) list.push_back(r.first);
    return list;
}

WORD INPUT_CAPS::Nearest(WORD w) const noexcept
{
    if (xRange.wMax > 0) {
        const WORD wMin = xRange.wMin;
        const DWORD dwClamped = std::min<DWORD>(std::max<DWORD>(w, wMin), xRange.wMax);
        // Rounds to the nearest step above the minimum. For 75..600 with step 50, 310 gives (235 +
        // 25) / 50 = 5 steps, so 325.
        DWORD dw = wMin + (dwClamped - wMin + xRange.wStep / 2) / xRange.wStep * xRange.wStep;
        // Rounding up can pass the end when the maximum is not on a step: in the same range 600
        // rounds to 625 and is brought back to 575.
        if (dw > xRange.wMax) dw -= xRange.wStep;
        return static_cast<WORD>(dw);
    }
    WORD wBest = 0;
    // The comparison is strict, so of two equally near resolutions the earlier in the list wins.
    for (const auto& r : resolutions)
        if (r.first > 0 && (wBest == 0 || abs(r.first - w) < abs(wBest - w))) wBest = r.first;
    return wBest;
}

// Looks at the pairs only when there is no X range. With a range, an unlisted wX or a pair without
// a Y, the answer is wX itself.
WORD INPUT_CAPS::YFor(WORD wX) const noexcept
{
    if (xRange.wMax == 0)
        for (const auto& r : resolutions)
            if (r.first == wX) return r.second != 0 ? r.second : wX;
    return wX;
}

WORD INPUT_CAPS::MaxResolution() const noexcept
{
    WORD w = xRange.wMax;
    for (const auto& r : resolutions) w = std::max(w, r.first);
    return w;
}

WORD INPUT_CAPS::MinResolution() const noexcept
{
    // 0 stands for nothing found yet, so the first discrete value is taken whatever its size.
    WORD w = xRange.wMax > 0 ? xRange.wMin : 0;
    for (const auto& r : resolutions)
        if (r.first > 0 && (w == 0 || r.first < w)) w = r.first;
    return w;
}

HRESULT ParseCapabilities(const std::string& xml, CAPABILITIES* pCaps) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        CAPABILITIES caps;
        bool bDuplexListed = false;
        KV_RETURN_IF_FAILED(Walk(xml, [&](const std::vector<std::wstring>& path, const std::wstring& text) {
            // Another root element leaves every source absent, and the document is then refused at
            // the end.
            if (path.empty() || path[0] != L"ScannerCapabilities") return;
            if (path.size() == 2 && path[1] == L"MakeAndModel") caps.makeAndModel = Trimmed(text).substr(0, 255);
            if (path.size() == 2 && path[1] == L"SerialNumber") caps.serialNumber = Trimmed(text).substr(0, 255);
            if (Under(path, L"PlatenInputCaps")) ReadInputCaps(path, text, &caps.platen);
            if (Under(path, L"AdfSimplexInputCaps")) ReadInputCaps(path, text, &caps.feeder);
            if (Under(path, L"AdfDuplexInputCaps")) ReadInputCaps(path, text, &caps.feederDuplex);
            // Only noted here, because the simplex caps it refers to may come later in the
            // document.
            if (Ends(path, {L"AdfOptions", L"AdfOption"}) && Trimmed(text) == "Duplex") bDuplexListed = true;
            ReadAdjustment(path, text, &caps);
        }));
        // A range that is no range is not offered.
        for (ADJUSTMENT_CAPS& a : caps.adjustments) {
            if (a.bOffered && a.lMin < a.lMax) {
                // Brings the normal value into the range: with 1..10 and no Normal given, the
                // default 0 becomes 1.
                a.lNormal = std::min(std::max(a.lNormal, a.lMin), a.lMax);
            } else {
                a = ADJUSTMENT_CAPS{};
            }
        }
        // Settling comes before the usability checks, which read the settled resolutions.
        for (INPUT_CAPS* pSource : {&caps.platen, &caps.feeder, &caps.feederDuplex}) Settle(pSource);
        if (!Usable(caps.platen)) caps.platen = INPUT_CAPS{};
        if (!Usable(caps.feeder)) caps.feeder = INPUT_CAPS{};
        // The feeder has been checked just above, so the copy is either usable or empty. Duplex
        // caps of the device's own take precedence over the copy.
        if (!Usable(caps.feederDuplex)) caps.feederDuplex = bDuplexListed ? caps.feeder : INPUT_CAPS{};
        // Duplex caps alone do not suffice: a platen or a simplex feeder must be usable.
        KV_RETURN_HR_IF(!caps.platen.bPresent && !caps.feeder.bPresent, KVESCL_E_PROTOCOL);
        *pCaps = std::move(caps);
        return S_OK;
    });
}

// Succeeds for well-formed XML even when neither state is found; both strings then stay empty, and
// BatchStatus answers S_OK for them.
HRESULT ParseStatus(const std::string& xml, STATUS* pStatus) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        STATUS status;
        KV_RETURN_IF_FAILED(Walk(xml, [&](const std::vector<std::wstring>& path, const std::wstring& text) {
            if (path.size() != 2 || path[0] != L"ScannerStatus") return;
            if (path[1] == L"State") status.state = Trimmed(text).substr(0, 64);
            if (path[1] == L"AdfState") status.adfState = Trimmed(text).substr(0, 64);
        }));
        *pStatus = std::move(status);
        return S_OK;
    });
}

HRESULT BatchStatus(const STATUS& status) noexcept
{
    static const struct {
        LPCSTR pszAdfState;
        HRESULT hr;
    } kAdfStates[] = {
        {"ScannerAdfJam", KVDRV_E_JAMMED},
        {"ScannerAdfMispick", KVDRV_E_JAMMED},
        {"ScannerAdfMultipickDetected", KVDRV_E_JAMMED},
        {"ScannerAdfDuplexPageTooShort", KVDRV_E_JAMMED},
        {"ScannerAdfDuplexPageTooLong", KVDRV_E_JAMMED},
        {"ScannerAdfHatchOpen", KVDRV_E_COVER_OPEN},
    };
    // The feeder's state is looked at first because it is more specific: "Stopped" together with
    // "ScannerAdfJam" reports the jam. Names must match exactly, case included.
    for (const auto& s : kAdfStates)
        if (status.adfState == s.pszAdfState) return s.hr;
    if (status.state == "Stopped" || status.state == "Down") return KVESCL_E_DEVICE_STOPPED;
    return S_OK;
}

// The values in SCAN_SETTINGS are written as given, without a check against the device's
// capabilities, so the caller must have chosen them from what is offered.
std::string ScanSettingsXml(const SCAN_SETTINGS& s)
{
    // Does no escaping, so each value must be free of markup characters, pszSource and
    // pszColorMode included.
    const auto tag = [](const char* pszName, const std::string& value) {
        return std::string("<") + pszName + ">" + value + "</" + pszName + ">";
    };
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
        "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">";
    xml += tag("pwg:Version", "2.0");
    // The intent comes from the device's own list (letters and digits).
    if (!s.intent.empty()) xml += tag("scan:Intent", s.intent);
    xml += "<pwg:ScanRegions><pwg:ScanRegion>";
    xml += tag("pwg:ContentRegionUnits", "escl:ThreeHundredthsOfInches");
    // Offsets and sizes are in 300ths of an inch whatever the resolution: a width of 2550 is 8.5
    // inches.
    xml += tag("pwg:XOffset", std::to_string(s.dwX)) + tag("pwg:YOffset", std::to_string(s.dwY));
    xml += tag("pwg:Width", std::to_string(s.dwWidth)) + tag("pwg:Height", std::to_string(s.dwHeight));
    xml += "</pwg:ScanRegion></pwg:ScanRegions>";
    xml += tag("pwg:InputSource", s.pszSource);
    if (s.bDuplex) xml += tag("scan:Duplex", "true");
    xml += tag("scan:ColorMode", s.pszColorMode);
    xml += tag("scan:XResolution", std::to_string(s.wXResolution));
    xml += tag("scan:YResolution", std::to_string(s.wYResolution));
    // Adjustments not selected are left out altogether, so no value is sent for them, not even 0.
    for (DWORD i = 0; i < ADJUST_COUNT; ++i)
        if (s.abAdjust[i]) xml += tag((std::string("scan:") + kAdjustmentElements[i]).c_str(), std::to_string(s.alAdjust[i]));
    // The format comes from the device's own list (letters, digits, "/+-.").
    xml += tag("pwg:DocumentFormat", s.format);
    xml += tag("scan:DocumentFormatExt", s.format);
    xml += "</scan:ScanSettings>";
    return xml;
}

}  // namespace escl
