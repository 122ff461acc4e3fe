/*
 * Holds each scanned page in memory, decides at its end whether it is blank, and straightens and
 * turns it before the next writer sees it. CPageFilters collects packed lines in m_page, and
 * EndPage runs the steps in a fixed order: blank test, deskew, back side, rotation. The result is
 * written at once or, when interleaving, kept in m_held until Finish puts the pages in order. The
 * measuring and turning functions work on a HELD_PAGE alone and share no state, so they can be
 * called without a writer.
 */
#include "kvscan/pages/page_filters.h"

#include "base/status.h"
#include "kvscan/pages/page_lines.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Each pixel's bytes (colour and grey), or 0 for black and white.
size_t PixelBytes(const PAGE_SHAPE& shape)
{
    if (shape.format == PAGE_BLACK_WHITE) return 0;
    return (shape.format == PAGE_COLOR ? 3u : 1u) * (shape.byBits == 16 ? 2u : 1u);
}

// The leftmost pixel is the highest bit, and a set bit is black: pixel 10 is in byte 1, shifted
// down by 5.
bool BitAt(const BYTE* pbyLine, DWORD x) { return (pbyLine[x / 8] >> (7 - x % 8)) & 1; }
// Writes either value and leaves the other seven bits alone, so pixels can be set in any order.
void SetBit(BYTE* pbyLine, DWORD x, bool bSet)
{
    const BYTE byMask = static_cast<BYTE>(0x80 >> (x % 8));
    pbyLine[x / 8] = bSet ? BYTE(pbyLine[x / 8] | byMask) : BYTE(pbyLine[x / 8] & ~byMask);
}

// The pixels go over in a single call, which works because the shape's dwBytesPerLine is the
// packed stride they are stored with. A page without lines is still begun and ended.
HRESULT WritePage(CPageWriter* pWriter, const HELD_PAGE& page)
{
    KV_RETURN_IF_FAILED(pWriter->BeginPage(page.shape));
    if (page.shape.dwHeight) KV_RETURN_IF_FAILED(pWriter->WriteLines(page.pixels.data(), page.shape.dwHeight));
    return pWriter->EndPage();
}

/// \brief The filters in front of the next writer: each page is held whole
/// (lines packed) and handed on when it ends.
class CPageFilters : public CFilteredWriter {
public:
    CPageFilters(const FILTER_OPTIONS& options, std::unique_ptr<CPageWriter> pNext)
        : m_options(options), m_pNext(std::move(pNext))
    {
    }

    // Two strides are kept from here on: the packed one in m_page.shape, which the later steps
    // use, and the driver's in m_cbSourceLine, which only WriteLines needs.
    HRESULT BeginPage(const PAGE_SHAPE& shape) override
    {
        m_page.shape = shape;
        m_page.shape.dwBytesPerLine = static_cast<DWORD>(PackedBytesPerLine(shape));
        m_page.pixels.clear();
        m_cbSourceLine = shape.dwBytesPerLine;
        try {
            // The announced height only sizes the buffer; EndPage works out the real one.
            m_page.pixels.reserve(size_t{m_page.shape.dwBytesPerLine} * shape.dwHeight);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT WriteLines(const BYTE* pbyLines, DWORD cLines) override
    {
        const size_t cbLine = m_page.shape.dwBytesPerLine;
        try {
            for (DWORD i = 0; i < cLines; ++i) {
                // Steps by the driver's stride but copies only the packed part, so pad at the end
                // of a line is dropped.
                const BYTE* pbyLine = pbyLines + size_t{i} * m_cbSourceLine;
                m_page.pixels.insert(m_page.pixels.end(), pbyLine, pbyLine + cbLine);
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT EndPage() override
    {
        // Counted before the blank test, so a blank front that is left out does not change which
        // later pages count as backs.
        ++m_cScanned;
        HELD_PAGE page = std::move(m_page);
        m_page = {};
        // The height comes from the bytes that arrived: 3000 bytes at 30 a line are 100 lines,
        // whatever Begin was told. The maximum avoids a division by zero for a page of no width.
        page.shape.dwHeight = static_cast<DWORD>(page.pixels.size() / std::max<size_t>(1, page.shape.dwBytesPerLine));
        // The comparison is strict: at 0.1 percent of 1,000,000 counted pixels, 999 dark ones make
        // a blank page and 1000 do not. A limit of 0 drops nothing.
        if (m_options.bSkipBlank && DarkCoverage(page) < m_options.dBlankPercent) return KeepBlank(page);
        if (m_options.bDeskew) {
            // A page skewed less than this is left exactly as it came.
            const double dSkew = SkewOfPage(page);
            if (std::fabs(dSkew) >= 0.1) page = StraightenPage(page, dSkew);
        }
        // The two turns add up: with nRotate 90, a back side ends at 270 degrees and a front at
        // 90.
        if (m_options.bBackTurned && m_cScanned % 2 == 0) page = TurnPage(page, 180);
        if (m_options.nRotate) page = TurnPage(page, m_options.nRotate);
        if (m_options.bInterleave) {
            try {
                m_held.push_back(std::move(page));
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
            return S_OK;
        }
        return WritePage(m_pNext.get(), page);
    }
    // A dropped page never reaches EndPage, so it is not counted and the order of fronts and backs
    // goes on as if it had not begun.
    void DropPage() override { m_page = {}; }
    HRESULT Finish(ULONGLONG* pcbWritten) override
    {
        *pcbWritten = 0;
        if (m_options.bInterleave) {
            // Fronts first, then the backs from the last: front n is page n,
            // its back page count + 1 - n.
            const size_t cFronts = (m_held.size() + 1) / 2;
            // With five pages held, cFronts is 3 and they go out as 0, 4, 1, 3, 2. For the last
            // front, back is 2, itself a front, so the test below keeps it from being written
            // twice.
            for (size_t n = 0; n < cFronts; ++n) {
                KV_RETURN_IF_FAILED(WritePage(m_pNext.get(), m_held[n]));
                const size_t back = m_held.size() - 1 - n;
                if (back >= cFronts) KV_RETURN_IF_FAILED(WritePage(m_pNext.get(), m_held[back]));
            }
            // Emptied once written, or Pages would count these pages both here and in the next
            // writer.
            m_held.clear();
        }
        return m_pNext->Finish(pcbWritten);
    }
    // Held pages count although they are not written yet, so the number is right before Finish
    // too. Blank pages are in neither part.
    int Pages() const override
    {
        return m_pNext->Pages() + static_cast<int>(m_held.size());
    }
    int BlankPages() const override { return m_cBlank; }

private:
    // Each blank page gets a writer of its own with default options, apart from the job's output.
    // The count rises even when no folder is set, and it numbers the files.
    HRESULT KeepBlank(const HELD_PAGE& page)
    {
        ++m_cBlank;
        if (m_options.keepBlank.empty()) return S_OK;
        std::wstring path = m_options.keepBlank;
        if (path.back() != L'\\' && path.back() != L'/') path += L'\\';
        path += L"page-blank-" + std::to_wstring(m_cBlank) + L".png";
        const OUTPUT_FORMAT* pFormat = OutputFormatOfPath(path);
        std::unique_ptr<CPageWriter> pWriter = CreatePageWriter(path, *pFormat, WRITE_OPTIONS{});
        KV_RETURN_IF_FAILED(WritePage(pWriter.get(), page));
        ULONGLONG cb = 0;
        return pWriter->Finish(&cb);
    }

    FILTER_OPTIONS m_options;
    std::unique_ptr<CPageWriter> m_pNext;
    HELD_PAGE m_page;
    DWORD m_cbSourceLine = 0;
    std::vector<HELD_PAGE> m_held;
    int m_cScanned = 0;
    int m_cBlank = 0;
};

}  // namespace

double DarkCoverage(const HELD_PAGE& page)
{
    const PAGE_SHAPE& shape = page.shape;
    // Whole pixels, rounded down: a width of 2480 gives 74 on each side, and a width below 34
    // gives no margin.
    const DWORD dwMarginX = shape.dwWidth * 3 / 100;
    const DWORD dwMarginY = shape.dwHeight * 3 / 100;
    // Only a page without width or height ends here, which also keeps cPixels below from being 0.
    if (shape.dwWidth <= 2 * dwMarginX || shape.dwHeight <= 2 * dwMarginY) return 0;
    const size_t cbPixel = PixelBytes(shape);
    const size_t cbSample = shape.byBits == 16 ? 2 : 1;
    ULONGLONG cDark = 0;
    for (DWORD y = dwMarginY; y < shape.dwHeight - dwMarginY; ++y) {
        const BYTE* pbyLine = page.pixels.data() + size_t{y} * shape.dwBytesPerLine;
        for (DWORD x = dwMarginX; x < shape.dwWidth - dwMarginX; ++x) {
            if (cbPixel == 0) {
                cDark += BitAt(pbyLine, x);
                continue;
            }
            // 16-bit samples come least significant byte first: the high byte is the second.
            const BYTE* pby = pbyLine + x * cbPixel + (cbSample - 1);
            // pby already points at a high byte, so steps of cbSample reach the high bytes of the
            // other channels. For 8 bits the step is 1 and the offset 0.
            const unsigned uLevel = shape.format == PAGE_COLOR ? (pby[0] + pby[cbSample] + pby[2 * cbSample]) / 3u : pby[0];
            cDark += uLevel < 128;
        }
    }
    // Widened before multiplying, so a large page cannot overflow 32 bits.
    const ULONGLONG cPixels = ULONGLONG{shape.dwWidth - 2 * dwMarginX} * (shape.dwHeight - 2 * dwMarginY);
    return 100.0 * static_cast<double>(cDark) / static_cast<double>(cPixels);
}

namespace {

// The page's grey level at a pixel (colour: the mean; 16 bits: the high
// byte; black and white: 0 or 255).
unsigned LevelAt(const HELD_PAGE& page, DWORD x, DWORD y)
{
    const PAGE_SHAPE& shape = page.shape;
    const BYTE* pbyLine = page.pixels.data() + size_t{y} * shape.dwBytesPerLine;
    const size_t cbPixel = PixelBytes(shape);
    // Black maps to 0 and white to 255, so the callers' test for below 128 means dark in every
    // format.
    if (cbPixel == 0) return BitAt(pbyLine, x) ? 0 : 255;
    const size_t cbSample = shape.byBits == 16 ? 2 : 1;
    const BYTE* pby = pbyLine + x * cbPixel + (cbSample - 1);
    return shape.format == PAGE_COLOR ? (pby[0] + pby[cbSample] + pby[2 * cbSample]) / 3u : pby[0];
}

// How sharply the dark pixels fall into rows when read along the angle:
// the sum of the squares of the counts of each row.
double RowSharpness(const std::vector<std::pair<int, int>>& dark, double dDegrees, int nHeight, std::vector<int>* pRows)
{
    // A line of text turned anticlockwise rises to the right, so y falls as x grows and adding x
    // times the slope levels it. At 1 degree the slope is about 0.0175: a pixel at x 1000, y 183
    // falls into row 200, like one at x 0, y 200.
    const double dSlope = std::tan(dDegrees * kPi / 180.0);
    // Three page heights of rows, with the page in the middle one, leave room for shifts up and
    // down. On very wide pages a pixel may still fall outside, and it is skipped.
    pRows->assign(static_cast<size_t>(nHeight) * 3, 0);
    for (const auto& [x, y] : dark) {
        const long row = std::lround(y + x * dSlope) + nHeight;
        if (row >= 0 && row < static_cast<long>(pRows->size())) ++(*pRows)[static_cast<size_t>(row)];
    }
    double dSum = 0;
    // Squares reward concentration: ten pixels in one row give 100, five in each of two rows give
    // 50. The product is taken as double so that it cannot overflow an int.
    for (const int c : *pRows) dSum += double(c) * c;
    return dSum;
}

}  // namespace

double SkewOfPage(const HELD_PAGE& page)
{
    const PAGE_SHAPE& shape = page.shape;
    if (shape.dwWidth < 16 || shape.dwHeight < 16) return 0;
    // The dark pixels (a column in two), 3% in from the edges, where a
    // platen's shadow or the sheet's edge would lie.
    std::vector<std::pair<int, int>> dark;
    const DWORD dwMarginX = shape.dwWidth * 3 / 100, dwMarginY = shape.dwHeight * 3 / 100;
    for (DWORD y = dwMarginY; y < shape.dwHeight - dwMarginY; ++y)
        for (DWORD x = dwMarginX; x < shape.dwWidth - dwMarginX; x += 2)
            if (LevelAt(page, x, y) < 128) dark.emplace_back(static_cast<int>(x), static_cast<int>(y));
    // Fewer than 100 dark points are too few to show a direction, so the page counts as straight.
    if (dark.size() < 100) return 0;
    const int nHeight = static_cast<int>(shape.dwHeight);
    std::vector<int> rows;
    // Coarse steps over the whole range, then finer ones about the best.
    double dBest = 0, dBestSharpness = RowSharpness(dark, 0, nHeight, &rows);
    // The passes cover 10 degrees either way in steps of 0.5, then 0.5 in steps of 0.1, then 0.1
    // in steps of 0.02. A skew of 1.34 would typically be found as 1.5, then 1.3, then 1.34.
    for (double dStep : {0.5, 0.1, 0.02}) {
        // dBest moves during the pass, so the centre is fixed first to keep the loop's bounds
        // still.
        const double dCentre = dBest;
        const double dSpan = dStep == 0.5 ? 10.0 : dStep * 5;
        // The small allowance keeps the last step from being lost to rounding as dStep adds up.
        for (double d = dCentre - dSpan; d <= dCentre + dSpan + 1e-9; d += dStep) {
            // Near the ends of the range a finer pass would step past 10 degrees.
            if (std::fabs(d) > 10.0 + 1e-9) continue;
            const double dSharpness = RowSharpness(dark, d, nHeight, &rows);
            // Ties keep the earlier angle, and the search starts from 0, so a page that favours no
            // angle stays at 0.
            if (dSharpness > dBestSharpness) {
                dBestSharpness = dSharpness;
                dBest = d;
            }
        }
    }
    return dBest;
}

// Walks the output's pixels and looks up where each came from, so none is left unset. The size
// stays the same, and corners of the page turned outside it are lost.
HELD_PAGE StraightenPage(const HELD_PAGE& page, double dDegrees)
{
    const PAGE_SHAPE& shape = page.shape;
    HELD_PAGE out{shape, std::vector<BYTE>(page.pixels.size())};
    const size_t cbPixel = PixelBytes(shape);
    const size_t cbSample = shape.byBits == 16 ? 2 : 1;
    const size_t cSamples = cbPixel / std::max<size_t>(1, cbSample);
    // The paper: each sample's commonest value among the light pixels.
    std::vector<unsigned> paper(std::max<size_t>(1, cSamples), 0);
    if (cbPixel != 0) {
        // One histogram per channel, filled from every fourth pixel of every fourth line. Dark
        // pixels are passed over so that heavy print cannot be taken for paper; if no light pixel
        // is met, the paper value stays 0.
        std::vector<std::vector<ULONGLONG>> counts(cSamples, std::vector<ULONGLONG>(cbSample == 2 ? 65536 : 256));
        for (DWORD y = 0; y < shape.dwHeight; y += 4)
            for (DWORD x = 0; x < shape.dwWidth; x += 4) {
                if (LevelAt(page, x, y) < 128) continue;
                const BYTE* pby = page.pixels.data() + size_t{y} * shape.dwBytesPerLine + x * cbPixel;
                for (size_t c = 0; c < cSamples; ++c)
                    ++counts[c][cbSample == 2 ? pby[2 * c] | (pby[2 * c + 1] << 8) : pby[c]];
            }
        for (size_t c = 0; c < cSamples; ++c)
            paper[c] = static_cast<unsigned>(std::max_element(counts[c].begin(), counts[c].end()) - counts[c].begin());
    }
    const double dRadians = dDegrees * kPi / 180.0;
    const double dCos = std::cos(dRadians), dSin = std::sin(dRadians);
    const double cx = (shape.dwWidth - 1) / 2.0, cy = (shape.dwHeight - 1) / 2.0;
    const long nWidth = static_cast<long>(shape.dwWidth), nHeight = static_cast<long>(shape.dwHeight);
    for (DWORD y = 0; y < shape.dwHeight; ++y) {
        BYTE* pbyOut = out.pixels.data() + size_t{y} * shape.dwBytesPerLine;
        for (DWORD x = 0; x < shape.dwWidth; ++x) {
            // Where the output's pixel lies on the skewed page: turned
            // anticlockwise on the page (y grows downwards) about the centre.
            const double dx = x - cx, dy = y - cy;
            // At 1 degree, a pixel 1000 to the right of the centre is fetched from about 999.8
            // right and 17.5 up, where the rising line of text lies.
            const double sx = cx + dx * dCos + dy * dSin;
            const double sy = cy - dx * dSin + dy * dCos;
            if (cbPixel == 0) {
                // One-bit pixels cannot be blended, so the nearest one is taken; outside the page
                // it is white.
                const long ix = std::lround(sx), iy = std::lround(sy);
                const bool bBlack = ix >= 0 && iy >= 0 && ix < nWidth && iy < nHeight &&
                                    BitAt(page.pixels.data() + size_t(iy) * shape.dwBytesPerLine, DWORD(ix));
                SetBit(pbyOut, x, bBlack);
                continue;
            }
            // Between the four pixels around it; one outside the page is paper.
            const long x0 = static_cast<long>(std::floor(sx)), y0 = static_cast<long>(std::floor(sy));
            // The floor, unlike a plain cast, keeps the fractions between 0 and 1 left of and
            // above the page: -0.3 gives x0 -1 and fx 0.7.
            const double fx = sx - x0, fy = sy - y0;
            for (size_t c = 0; c < cSamples; ++c) {
                double dValue = 0;
                // Bit 0 of k picks the right column and bit 1 the lower row. With fx 0.25 and fy
                // 0.5 the weights are 0.375, 0.125, 0.375 and 0.125.
                for (int k = 0; k < 4; ++k) {
                    const long px = x0 + (k & 1), py = y0 + (k >> 1);
                    const double dWeight = ((k & 1) ? fx : 1 - fx) * ((k >> 1) ? fy : 1 - fy);
                    unsigned uSample = paper[c];
                    if (px >= 0 && py >= 0 && px < nWidth && py < nHeight) {
                        const BYTE* pby = page.pixels.data() + size_t(py) * shape.dwBytesPerLine + size_t(px) * cbPixel;
                        uSample = cbSample == 2 ? pby[2 * c] | (pby[2 * c + 1] << 8) : pby[c];
                    }
                    dValue += dWeight * uSample;
                }
                // The weights add up to 1, so the result stays within the range of the samples and
                // fits the bytes written below.
                const unsigned uValue = static_cast<unsigned>(std::lround(dValue));
                if (cbSample == 2) {
                    pbyOut[x * cbPixel + 2 * c] = static_cast<BYTE>(uValue);
                    pbyOut[x * cbPixel + 2 * c + 1] = static_cast<BYTE>(uValue >> 8);
                } else {
                    pbyOut[x * cbPixel + c] = static_cast<BYTE>(uValue);
                }
            }
        }
    }
    return out;
}

// Handles quarter and half turns exactly, moving pixels without blending; another angle gives an
// unturned copy.
HELD_PAGE TurnPage(const HELD_PAGE& page, int nDegrees)
{
    const PAGE_SHAPE& in = page.shape;
    HELD_PAGE out;
    out.shape = in;
    const bool bSideways = nDegrees == 90 || nDegrees == 270;
    if (bSideways) {
        std::swap(out.shape.dwWidth, out.shape.dwHeight);
        // The resolutions change places with the sides, so the printed size stays right when they
        // differ.
        std::swap(out.shape.dwDpiX, out.shape.dwDpiY);
    }
    // The stride follows the new width, so it is worked out after the swap.
    out.shape.dwBytesPerLine = static_cast<DWORD>(PackedBytesPerLine(out.shape));
    // Starting from zero also leaves the pad bits of black and white lines clear, since SetBit
    // touches only real pixels.
    out.pixels.assign(size_t{out.shape.dwBytesPerLine} * out.shape.dwHeight, 0);
    const size_t cbPixel = PixelBytes(in);
    for (DWORD y = 0; y < out.shape.dwHeight; ++y) {
        BYTE* pbyOut = out.pixels.data() + size_t{y} * out.shape.dwBytesPerLine;
        for (DWORD x = 0; x < out.shape.dwWidth; ++x) {
            // Clockwise: the output's (x, y) comes from the input's
            // (y, H-1-x) at 90, (W-1-x, H-1-y) at 180, (W-1-y, x) at 270.
            DWORD sx = x, sy = y;
            // For a page 300 wide and 200 high turned by 90, the output's top left comes from (0,
            // 199), the old bottom left, and its top right (199, 0) from (0, 0).
            if (nDegrees == 90) sx = y, sy = in.dwHeight - 1 - x;
            else if (nDegrees == 180) sx = in.dwWidth - 1 - x, sy = in.dwHeight - 1 - y;
            else if (nDegrees == 270) sx = in.dwWidth - 1 - y, sy = x;
            const BYTE* pbyIn = page.pixels.data() + size_t{sy} * in.dwBytesPerLine;
            // A whole pixel is copied at once, so channel and byte order stay as they were; single
            // bits have to be moved one by one.
            if (cbPixel == 0) SetBit(pbyOut, x, BitAt(pbyIn, sx));
            else memcpy(pbyOut + x * cbPixel, pbyIn + sx * cbPixel, cbPixel);
        }
    }
    return out;
}

// Takes over pNext, which is finished through the returned writer's Finish. With no option set,
// pages pass through with unchanged pixels but packed lines.
std::unique_ptr<CFilteredWriter> CreateFilteredWriter(const FILTER_OPTIONS& options, std::unique_ptr<CPageWriter> pNext)
{
    return std::make_unique<CPageFilters>(options, std::move(pNext));
}
