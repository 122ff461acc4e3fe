/*
 * Computes the geometry of a scan and draws its pixels by calculation, with no stored image.
 * ComputeBufferInfo comes first: it rejects parameters outside the ranges and yields the pixel and
 * byte counts that a CTestPage is then built with. RenderLine maps each pixel to a point on the
 * platen, has Sample decide the colour there, passes the levels through Brighten and the gamma
 * tables, and packs the result for the scan mode. A line depends on nothing but the constructor's
 * values and the gamma tables, so lines can be rendered in any order.
 */
#include "test_page.h"

#include "kvsample.h"

#include <cstdio>
#include <initializer_list>
#include <cstring>

namespace {

// A 5 by 7 dot font: digits, capitals and the few signs a model number or a
// caption uses.  Lower case is drawn as capitals.
struct GLYPH {
    char ch;
    // Top to bottom, five characters a row, '#' for a set dot. TextCovers indexes columns 0 to 4
    // without a length check, so no row may be shorter.
    const char* rows[7];
};

const GLYPH kFont[] = {
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"###..", "#..#.", "#...#", "#...#", "#...#", "#..#.", "###.."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'J', {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
    {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
    {'Y', {"#...#", "#...#", "#...#", ".#.#.", "..#..", "..#..", "..#.."}},
    {'Z', {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"}},
    {'-', {".....", ".....", ".....", "#####", ".....", ".....", "....."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
    {'/', {"....#", "...#.", "...#.", "..#..", ".#...", ".#...", "#...."}},
    {'?', {".###.", "#...#", "....#", "...#.", "..#..", ".....", "..#.."}},
    {' ', {".....", ".....", ".....", ".....", ".....", ".....", "....."}},
};

// Searches the table in order and falls back to the glyph of '?', noted in passing. The table must
// keep its '?' entry, because pUnknown is dereferenced without a check.
const GLYPH& GlyphOf(char ch) noexcept
{
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    const GLYPH* pUnknown = nullptr;
    for (const GLYPH& g : kFont) {
        if (g.ch == ch) return g;
        if (g.ch == '?') pUnknown = &g;
    }
    return *pUnknown;
}

// Whether the dot of text drawn from (x0, y0) with dots of cDot thousandths
// covers (x, y); a character is 6 dots wide with its spacing.
bool TextCovers(const char* pszText, DWORD x0, DWORD y0, DWORD cDot, DWORD x, DWORD y) noexcept
{
    // Must come before the subtractions, which are unsigned and would wrap to huge values left of
    // or above the text.
    if (x < x0 || y < y0) return false;
    // Whole dots from the text's corner. With dots of 120 and the corner at (500, 380), the point
    // (1300, 400) gives col 6 and row 0: the leftmost column of character 1, in its top row.
    const DWORD col = (x - x0) / cDot, row = (y - y0) / cDot;
    if (row >= 7) return false;
    const size_t iChar = col / 6;
    // Column 5 of the six is the gap between characters. The length test also makes an empty text
    // cover nothing.
    if (iChar >= strlen(pszText) || col % 6 == 5) return false;
    return GlyphOf(pszText[iChar]).rows[row][col % 6] == '#';
}

// Regions of the page, thousandths of an inch.
constexpr DWORD kMargin = 250;
constexpr DWORD kRight = kSamplePlatenWidth - kMargin;
constexpr DWORD kTitleTop = 250, kTitleBottom = 1350, kFrame = 30;
// A title character is 5 * 120 = 600 wide plus a gap of 120, and 7 * 120 = 840 high. Drawn from
// 380 it ends at 1220, clear of the bottom frame that starts at 1320.
constexpr DWORD kTitleDot = 120;
constexpr DWORD kBarsTop = 1600, kBarsBottom = 2600;
constexpr DWORD kRampTop = 2850, kRampBottom = 6850;
constexpr DWORD kCaptionTop = 7200, kCaptionDot = 50;
constexpr DWORD kGridPitch = 1000, kGridLine = 20;  // 20 thousandths: one dot at the lowest resolution

const char* ModeName(DWORD dwMode) noexcept
{
    switch (dwMode) {
    case KVSAMPLE_MODE_BLACK_WHITE: return "BLACK/WHITE";
    case KVSAMPLE_MODE_GREY: return "GREY";
    default: return "COLOUR";
    }
}

DWORD BitsPerPixel(DWORD dwMode) noexcept
{
    return dwMode == KVSAMPLE_MODE_COLOR ? 24 : dwMode == KVSAMPLE_MODE_GREY ? 8 : 1;
}

}  // namespace

// On failure *pBuffer keeps its old contents, since it is written once, after the checks have
// passed.
HRESULT ComputeBufferInfo(const SCANNER_PARAMETERS& params, BUFFER_INFO* pBuffer) noexcept
{
    const bool bMode = params.dwScanMode == KVSAMPLE_MODE_BLACK_WHITE || params.dwScanMode == KVSAMPLE_MODE_GREY ||
                       params.dwScanMode == KVSAMPLE_MODE_COLOR;
    if (!bMode) return E_INVALIDARG;
    const DWORD dwBitsPerChannel = params.dwScanMode == KVSAMPLE_MODE_BLACK_WHITE ? 1 : 8;
    // 0 leaves the depth to the mode; any other value has to match it, so black/white takes 1 and
    // the other two modes take 8.
    if (params.byBitsPerChannel != 0 && params.byBitsPerChannel != dwBitsPerChannel) return E_INVALIDARG;
    for (WORD wResolution : {params.wXResolution, params.wYResolution})
        if (wResolution < kSampleMinimumResolution || wResolution > kSampleMaximumResolution) return E_INVALIDARG;
    // Compared as differences, so that no sum can wrap around.
    if (params.dwWidth < kSampleMinimumSize || params.dwLength < kSampleMinimumSize ||
        params.dwLeft > kSamplePlatenWidth || params.dwWidth > kSamplePlatenWidth - params.dwLeft ||
        params.dwTop > kSamplePlatenHeight || params.dwLength > kSamplePlatenHeight - params.dwTop)
        return E_INVALIDARG;

    BUFFER_INFO info{};
    info.dwPixelWidth = params.dwWidth * params.wXResolution / 1000;
    info.dwPixelHeight = params.dwLength * params.wYResolution / 1000;
    // The divisions above truncate, so an area smaller than one pixel would come out as 0; it
    // still gets one pixel.
    if (info.dwPixelWidth == 0) info.dwPixelWidth = 1;
    if (info.dwPixelHeight == 0) info.dwPixelHeight = 1;
    // Rounded up to whole bytes: 300 pixels in black/white give (300 + 7) / 8 = 38 bytes, the last
    // one half used.
    info.dwBytesPerLine = (info.dwPixelWidth * BitsPerPixel(params.dwScanMode) + 7) / 8;
    *pBuffer = info;
    return S_OK;
}

// Expects params that passed ComputeBufferInfo and the buffer it returned for them, as RenderLine
// divides by the resolutions and relies on the counts. The structures and strings are copied, but
// abyGamma is kept by reference: the caller's tables must outlive the object, and a change to them
// shows in lines rendered later.
CTestPage::CTestPage(const SCANNER_PARAMETERS& params, const BUFFER_INFO& buffer, const char* pszModel,
                     const BYTE (&abyGamma)[3][256], LONG lBrightness, DWORD dwPage) noexcept
    : m_params(params), m_buffer(buffer), m_abyGamma(abyGamma)
{
    snprintf(m_szModel, sizeof(m_szModel), "%s", pszModel);
    if (dwPage != 0) {
        snprintf(m_szCaption, sizeof(m_szCaption), "%u X %u DPI %s PAGE %u", params.wXResolution,
                 params.wYResolution, ModeName(params.dwScanMode), static_cast<unsigned>(dwPage));
    } else {
        snprintf(m_szCaption, sizeof(m_szCaption), "%u X %u DPI %s", params.wXResolution, params.wYResolution,
                 ModeName(params.dwScanMode));
    }
    // Full scale is 100 * 65536, so 50 percent (3276800) becomes 127 levels, the fraction being
    // cut off towards zero. The product is taken in 64 bits because 32 would overflow a little
    // above 128 percent.
    m_iBrightness = static_cast<int>(static_cast<long long>(lBrightness) * 255 / (100 * 65536));
}

CTestPage::RGB_PIXEL CTestPage::Sample(DWORD x, DWORD y) const noexcept
{
    RGB_PIXEL p{255, 255, 255};
    const bool bInTitle = x >= kMargin && x < kRight && y >= kTitleTop && y < kTitleBottom;
    if (bInTitle) {
        const bool bFrame = x < kMargin + kFrame || x >= kRight - kFrame || y < kTitleTop + kFrame ||
                            y >= kTitleBottom - kFrame;
        // The text is tested only inside the box, so a model number too long for it is cut off at
        // the edge.
        if (bFrame || TextCovers(m_szModel, kMargin + 250, kTitleTop + 130, kTitleDot, x, y)) p = {0, 0, 0};
        // The title stays clean of the grid, so the model number reads at any resolution.
        return p;
    }
    if (x >= kMargin && x < kRight && y >= kBarsTop && y < kBarsBottom) {
        static const RGB_PIXEL kBars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                          {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
        // x < kRight keeps the index within 0 to 7. The multiplication has to come first, as the
        // quotient alone would be 0 along the whole row.
        p = kBars[(x - kMargin) * 8 / (kRight - kMargin)];
    } else if (x >= kMargin && x < kRight && y >= kRampTop && y < kRampBottom) {
        // The division truncates to a step of 0 to 15 before the factor 17 applies, so the levels
        // run 255, 238, 221 and so on down to 255 - 15 * 17 = 0.
        const BYTE byLevel = static_cast<BYTE>(255 - (x - kMargin) * 16 / (kRight - kMargin) * 17);
        p = {byLevel, byLevel, byLevel};
    } else if (TextCovers(m_szCaption, kMargin + 250, kCaptionTop, kCaptionDot, x, y)) {
        p = {0, 0, 0};
    }
    // One test covers both directions, so a crossing is inverted once and not twice, which would
    // restore the old colour.
    if (x % kGridPitch < kGridLine || y % kGridPitch < kGridLine)
        p = {static_cast<BYTE>(255 - p.r), static_cast<BYTE>(255 - p.g), static_cast<BYTE>(255 - p.b)};
    return p;
}

BYTE CTestPage::Brighten(BYTE byLevel) const noexcept
{
    // Added as int and then clamped, because the result indexes a gamma table of 256 entries: 200
    // + 127 = 327 becomes 255, and 100 - 127 becomes 0.
    const int i = byLevel + m_iBrightness;
    return static_cast<BYTE>(i < 0 ? 0 : i > 255 ? 255 : i);
}

void CTestPage::RenderLine(DWORD dwLine, BYTE* pbyLine) const noexcept
{
    // Black/white mode only sets bits, so the line has to start as zeros. This also leaves the
    // unused bits of the last byte clear.
    memset(pbyLine, 0, m_buffer.dwBytesPerLine);
    const DWORD y = m_params.dwTop + (dwLine * 1000 + 500) / m_params.wYResolution;
    // A threshold outside 1 to 255, 0 included, falls back to 128.
    const BYTE byThreshold = m_params.dwBWThreshold >= 1 && m_params.dwBWThreshold <= 255
                                 ? static_cast<BYTE>(m_params.dwBWThreshold)
                                 : 128;
    for (DWORD col = 0; col < m_buffer.dwPixelWidth; ++col) {
        const DWORD x = m_params.dwLeft + (col * 1000 + 500) / m_params.wXResolution;
        const RGB_PIXEL p = Sample(x, y);
        const BYTE r = m_abyGamma[0][Brighten(p.r)], g = m_abyGamma[1][Brighten(p.g)],
                   b = m_abyGamma[2][Brighten(p.b)];
        // The weights add up to 1000, so white stays 255 and the result fits a byte. The levels
        // are those after gamma; a pure red of 255 gives 76, which the fallback threshold of 128
        // turns black.
        const BYTE byGrey = static_cast<BYTE>((r * 299 + g * 587 + b * 114) / 1000);
        switch (m_params.dwScanMode) {
        case KVSAMPLE_MODE_COLOR:
            pbyLine[col * 3] = r;
            pbyLine[col * 3 + 1] = g;
            pbyLine[col * 3 + 2] = b;
            break;
        case KVSAMPLE_MODE_GREY:
            pbyLine[col] = byGrey;
            break;
        default:
            // A set bit is a dark pixel, and the leftmost pixel takes the highest bit: column 10
            // goes into byte 1 with mask 0x20.
            if (byGrey < byThreshold) pbyLine[col / 8] |= static_cast<BYTE>(0x80 >> (col % 8));
            break;
        }
    }
}
