#include "kvscan/pages/page_filters.h"

#include "base/status.h"
#include "kvscan/pages/page_lines.h"

#include <algorithm>

namespace {

// Each pixel's bytes (colour and grey), or 0 for black and white.
size_t PixelBytes(const PAGE_SHAPE& shape)
{
    if (shape.format == PAGE_BLACK_WHITE) return 0;
    return (shape.format == PAGE_COLOR ? 3u : 1u) * (shape.byBits == 16 ? 2u : 1u);
}

bool BitAt(const BYTE* pbyLine, DWORD x) { return (pbyLine[x / 8] >> (7 - x % 8)) & 1; }
void SetBit(BYTE* pbyLine, DWORD x, bool bSet)
{
    const BYTE byMask = static_cast<BYTE>(0x80 >> (x % 8));
    pbyLine[x / 8] = bSet ? BYTE(pbyLine[x / 8] | byMask) : BYTE(pbyLine[x / 8] & ~byMask);
}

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

    HRESULT BeginPage(const PAGE_SHAPE& shape) override
    {
        m_page.shape = shape;
        m_page.shape.dwBytesPerLine = static_cast<DWORD>(PackedBytesPerLine(shape));
        m_page.pixels.clear();
        m_cbSourceLine = shape.dwBytesPerLine;
        try {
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
        ++m_cScanned;
        HELD_PAGE page = std::move(m_page);
        m_page = {};
        page.shape.dwHeight = static_cast<DWORD>(page.pixels.size() / std::max<size_t>(1, page.shape.dwBytesPerLine));
        if (m_options.bSkipBlank && DarkCoverage(page) < m_options.dBlankPercent) return KeepBlank(page);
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
    void DropPage() override { m_page = {}; }
    HRESULT Finish(ULONGLONG* pcbWritten) override
    {
        *pcbWritten = 0;
        if (m_options.bInterleave) {
            // Fronts first, then the backs from the last: front n is page n,
            // its back page count + 1 - n.
            const size_t cFronts = (m_held.size() + 1) / 2;
            for (size_t n = 0; n < cFronts; ++n) {
                KV_RETURN_IF_FAILED(WritePage(m_pNext.get(), m_held[n]));
                const size_t back = m_held.size() - 1 - n;
                if (back >= cFronts) KV_RETURN_IF_FAILED(WritePage(m_pNext.get(), m_held[back]));
            }
            m_held.clear();
        }
        return m_pNext->Finish(pcbWritten);
    }
    int Pages() const override
    {
        return m_pNext->Pages() + static_cast<int>(m_held.size());
    }
    int BlankPages() const override { return m_cBlank; }

private:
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
    const DWORD dwMarginX = shape.dwWidth * 3 / 100;
    const DWORD dwMarginY = shape.dwHeight * 3 / 100;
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
            const unsigned uLevel = shape.format == PAGE_COLOR ? (pby[0] + pby[cbSample] + pby[2 * cbSample]) / 3u : pby[0];
            cDark += uLevel < 128;
        }
    }
    const ULONGLONG cPixels = ULONGLONG{shape.dwWidth - 2 * dwMarginX} * (shape.dwHeight - 2 * dwMarginY);
    return 100.0 * static_cast<double>(cDark) / static_cast<double>(cPixels);
}

HELD_PAGE TurnPage(const HELD_PAGE& page, int nDegrees)
{
    const PAGE_SHAPE& in = page.shape;
    HELD_PAGE out;
    out.shape = in;
    const bool bSideways = nDegrees == 90 || nDegrees == 270;
    if (bSideways) {
        std::swap(out.shape.dwWidth, out.shape.dwHeight);
        std::swap(out.shape.dwDpiX, out.shape.dwDpiY);
    }
    out.shape.dwBytesPerLine = static_cast<DWORD>(PackedBytesPerLine(out.shape));
    out.pixels.assign(size_t{out.shape.dwBytesPerLine} * out.shape.dwHeight, 0);
    const size_t cbPixel = PixelBytes(in);
    for (DWORD y = 0; y < out.shape.dwHeight; ++y) {
        BYTE* pbyOut = out.pixels.data() + size_t{y} * out.shape.dwBytesPerLine;
        for (DWORD x = 0; x < out.shape.dwWidth; ++x) {
            // Clockwise: the output's (x, y) comes from the input's
            // (y, H-1-x) at 90, (W-1-x, H-1-y) at 180, (W-1-y, x) at 270.
            DWORD sx = x, sy = y;
            if (nDegrees == 90) sx = y, sy = in.dwHeight - 1 - x;
            else if (nDegrees == 180) sx = in.dwWidth - 1 - x, sy = in.dwHeight - 1 - y;
            else if (nDegrees == 270) sx = in.dwWidth - 1 - y, sy = x;
            const BYTE* pbyIn = page.pixels.data() + size_t{sy} * in.dwBytesPerLine;
            if (cbPixel == 0) SetBit(pbyOut, x, BitAt(pbyIn, sx));
            else memcpy(pbyOut + x * cbPixel, pbyIn + sx * cbPixel, cbPixel);
        }
    }
    return out;
}

std::unique_ptr<CFilteredWriter> CreateFilteredWriter(const FILTER_OPTIONS& options, std::unique_ptr<CPageWriter> pNext)
{
    return std::make_unique<CPageFilters>(options, std::move(pNext));
}
