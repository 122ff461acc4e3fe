// kvscan's page filters on small pages whose every pixel is known: turns,
// dark coverage and blank pages, the order of a manual duplex job.

#include "kvscan/pages/page_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cwchar>

#include <string>
#include <vector>

namespace {

HELD_PAGE Page(PAGE_FORMAT format, BYTE byBits, DWORD dwWidth, DWORD dwHeight, std::vector<BYTE> pixels)
{
    HELD_PAGE page;
    page.shape = {format, byBits, dwWidth, dwHeight, 0, 300, 200};
    page.shape.dwBytesPerLine = static_cast<DWORD>(PackedBytesPerLine(page.shape));
    page.pixels = std::move(pixels);
    return page;
}

// A grey page of paper (240) with dark rectangles {x, y, w, h} on it.
HELD_PAGE Paper(DWORD dwWidth, DWORD dwHeight, const std::vector<std::vector<DWORD>>& marks)
{
    std::vector<BYTE> pixels(size_t{dwWidth} * dwHeight, 240);
    for (const auto& m : marks)
        for (DWORD y = m[1]; y < m[1] + m[3]; ++y)
            for (DWORD x = m[0]; x < m[0] + m[2]; ++x) pixels[size_t{y} * dwWidth + x] = 30;
    return Page(PAGE_GREY, 8, dwWidth, dwHeight, std::move(pixels));
}

/// \brief A writer that keeps what it is given: each page's first byte
/// names it.
class CRecordingWriter : public CPageWriter {
public:
    explicit CRecordingWriter(std::vector<HELD_PAGE>* pPages) : m_pPages(pPages) {}
    HRESULT BeginPage(const PAGE_SHAPE& shape) override
    {
        m_page = {shape, {}};
        return S_OK;
    }
    HRESULT WriteLines(const BYTE* pbyLines, DWORD cLines) override
    {
        m_page.pixels.insert(m_page.pixels.end(), pbyLines, pbyLines + size_t{cLines} * m_page.shape.dwBytesPerLine);
        return S_OK;
    }
    HRESULT EndPage() override
    {
        m_pPages->push_back(m_page);
        return S_OK;
    }
    void DropPage() override {}
    HRESULT Finish(ULONGLONG* pcbWritten) override
    {
        *pcbWritten = 0;
        return S_OK;
    }
    int Pages() const override { return static_cast<int>(m_pPages->size()); }

private:
    std::vector<HELD_PAGE>* m_pPages;
    HELD_PAGE m_page;
};

}  // namespace

TEST(KvscanPageFilters, PagesTurnClockwiseInEveryFormat)
{
    // 3 x 2 grey:  1 2 3 / 4 5 6.
    const struct {
        const char* pszCase;
        HELD_PAGE in;
        int nDegrees;
        HELD_PAGE expected;
    } cases[] = {
        {"grey 90", Page(PAGE_GREY, 8, 3, 2, {1, 2, 3, 4, 5, 6}), 90, Page(PAGE_GREY, 8, 2, 3, {4, 1, 5, 2, 6, 3})},
        {"grey 180", Page(PAGE_GREY, 8, 3, 2, {1, 2, 3, 4, 5, 6}), 180, Page(PAGE_GREY, 8, 3, 2, {6, 5, 4, 3, 2, 1})},
        {"grey 270", Page(PAGE_GREY, 8, 3, 2, {1, 2, 3, 4, 5, 6}), 270, Page(PAGE_GREY, 8, 2, 3, {3, 6, 2, 5, 1, 4})},
        {"colour 90", Page(PAGE_COLOR, 8, 2, 1, {1, 2, 3, 4, 5, 6}), 90, Page(PAGE_COLOR, 8, 1, 2, {1, 2, 3, 4, 5, 6})},
        {"colour 180", Page(PAGE_COLOR, 8, 2, 1, {1, 2, 3, 4, 5, 6}), 180, Page(PAGE_COLOR, 8, 2, 1, {4, 5, 6, 1, 2, 3})},
        {"16-bit grey 180", Page(PAGE_GREY, 16, 2, 1, {1, 2, 3, 4}), 180, Page(PAGE_GREY, 16, 2, 1, {3, 4, 1, 2})},
        // 10 x 2 black and white: 1000000001 / 1100000000, pad bits clear.
        {"bw 180", Page(PAGE_BLACK_WHITE, 1, 10, 2, {0x80, 0x40, 0xC0, 0x00}), 180,
         Page(PAGE_BLACK_WHITE, 1, 10, 2, {0x00, 0xC0, 0x80, 0x40})},
        {"bw 90", Page(PAGE_BLACK_WHITE, 1, 10, 2, {0x80, 0x40, 0xC0, 0x00}), 90,
         Page(PAGE_BLACK_WHITE, 1, 2, 10,
              {0xC0, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        const HELD_PAGE out = TurnPage(c.in, c.nDegrees);
        EXPECT_EQ(c.expected.shape.dwWidth, out.shape.dwWidth);
        EXPECT_EQ(c.expected.shape.dwHeight, out.shape.dwHeight);
        EXPECT_EQ(c.expected.shape.dwBytesPerLine, out.shape.dwBytesPerLine);
        EXPECT_EQ(c.nDegrees == 180 ? 300u : 200u, out.shape.dwDpiX) << "the resolutions follow the axes";
        EXPECT_EQ(c.expected.pixels, out.pixels);
    }
}

TEST(KvscanPageFilters, DarkCoverageCountsTheDarkPixelsWithinTheMargin)
{
    // 200 x 200 pixels: the margin is 6 pixels a side, 188 x 188 counted.
    const double dCounted = 188.0 * 188.0;
    const struct {
        const char* pszCase;
        HELD_PAGE page;
        double dPercent;
        bool bBlank;  // at the default threshold, 0.1 %
    } cases[] = {
        {"paper alone", Paper(200, 200, {}), 0, true},
        {"a speck of dust", Paper(200, 200, {{90, 90, 3, 3}}), 900 / dCounted, true},
        {"a dark edge of the platen", Paper(200, 200, {{0, 0, 6, 200}, {0, 194, 200, 6}}), 0, true},
        {"three lines of text", Paper(200, 200, {{20, 40, 150, 4}, {20, 60, 150, 4}, {20, 80, 90, 4}}),
         100 * (150 * 4 * 2 + 90 * 4) / dCounted, false},
        {"a line across the margin", Paper(200, 200, {{0, 100, 200, 1}}), 100 * 188 / dCounted, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        EXPECT_NEAR(c.dPercent, DarkCoverage(c.page), 1e-9);
        EXPECT_EQ(c.bBlank, DarkCoverage(c.page) < FILTER_OPTIONS{}.dBlankPercent);
    }
    // Colour by the mean of its channels, black and white by its set bits.
    EXPECT_NEAR(50.0, DarkCoverage(Page(PAGE_COLOR, 8, 2, 1, {0, 0, 0, 255, 255, 255})), 1e-9);
    EXPECT_NEAR(0.0, DarkCoverage(Page(PAGE_COLOR, 8, 2, 1, {255, 0, 200, 200, 200, 200})), 1e-9);
    EXPECT_NEAR(30.0, DarkCoverage(Page(PAGE_BLACK_WHITE, 1, 10, 1, {0xE0, 0x00})), 1e-9);
}

TEST(KvscanPageFilters, TheFiltersGiveThePagesInTheirOrder)
{
    // Each scanned page a 4 x 2 grey page, light but for one dark pixel of
    // text (a blank page has none): its first pixel is 130 + its number, its
    // last 200 + the number, so that a turned page shows.
    auto scanned = [](BYTE byNumber, bool bBlank) {
        std::vector<BYTE> pixels(8, 240);
        pixels[0] = static_cast<BYTE>(130 + byNumber);
        pixels[7] = static_cast<BYTE>(200 + byNumber);
        if (!bBlank) pixels[5] = 0;
        return Page(PAGE_GREY, 8, 4, 2, pixels);
    };
    FILTER_OPTIONS skip;
    skip.bSkipBlank = true;
    skip.dBlankPercent = 1;
    FILTER_OPTIONS backs;
    backs.bBackTurned = true;
    FILTER_OPTIONS interleave;
    interleave.bInterleave = true;
    FILTER_OPTIONS both = interleave;
    both.bSkipBlank = true;
    both.dBlankPercent = 1;
    const struct {
        const char* pszCase;
        FILTER_OPTIONS options;
        std::vector<int> scanned;  // page numbers; negative: blank
        std::vector<int> written;  // first pixels; negative: turned (its last pixel is 200 + n)
        int cBlank;
    } cases[] = {
        {"blank sheets left out", skip, {1, -2, 3, -4, 5}, {1, 3, 5}, 2},
        {"every back turned", backs, {1, 2, 3, 4}, {1, -2, 3, -4}, 0},
        {"fronts then backs, merged", interleave, {1, 2, 3, 4, 5, 6}, {1, 6, 2, 5, 3, 4}, 0},
        {"an odd number of sides", interleave, {1, 2, 3, 4, 5}, {1, 5, 2, 4, 3}, 0},
        {"blank backs of a manual duplex job", both, {1, 2, -3, -4}, {1, 2}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        std::vector<HELD_PAGE> pages;
        std::unique_ptr<CFilteredWriter> pFilters =
            CreateFilteredWriter(c.options, std::make_unique<CRecordingWriter>(&pages));
        for (const int n : c.scanned) {
            const HELD_PAGE page = scanned(static_cast<BYTE>(std::abs(n)), n < 0);
            ASSERT_EQ(S_OK, pFilters->BeginPage(page.shape));
            // Two lines in two calls, as a driver hands them over.
            ASSERT_EQ(S_OK, pFilters->WriteLines(page.pixels.data(), 1));
            ASSERT_EQ(S_OK, pFilters->WriteLines(page.pixels.data() + 4, 1));
            ASSERT_EQ(S_OK, pFilters->EndPage());
        }
        ULONGLONG cb = 0;
        ASSERT_EQ(S_OK, pFilters->Finish(&cb));
        std::vector<int> written;
        for (const HELD_PAGE& page : pages)
            written.push_back(page.pixels[0] >= 200 ? -(page.pixels[0] - 200) : page.pixels[0] - 130);
        EXPECT_EQ(c.written, written);
        EXPECT_EQ(c.cBlank, pFilters->BlankPages());
        EXPECT_EQ(static_cast<int>(c.written.size()), pFilters->Pages());
    }
}

namespace {

// A text page rendered level by GDI (Wine's GDI does not turn the glyphs of
// text drawn under a turned world transform), on paper of (240, 236, 226),
// then turned anticlockwise by dDegrees about its centre, nearest pixel, the
// corners uncovered paper: grey (the mean) or colour.
HELD_PAGE RenderedText(double dDegrees, PAGE_FORMAT format)
{
    constexpr int kWidth = 850, kHeight = 1100;  // US letter at 100 dpi
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = kWidth;
    info.bmiHeader.biHeight = -kHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* pvBits = nullptr;
    HDC hdc = ::CreateCompatibleDC(nullptr);
    HBITMAP hBitmap = ::CreateDIBSection(hdc, &info, DIB_RGB_COLORS, &pvBits, nullptr, 0);
    HGDIOBJ hOld = ::SelectObject(hdc, hBitmap);
    RECT all{0, 0, kWidth, kHeight};
    HBRUSH hPaper = ::CreateSolidBrush(RGB(240, 236, 226));
    ::FillRect(hdc, &all, hPaper);
    ::DeleteObject(hPaper);
    HFONT hFont = ::CreateFontW(-16, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                CLIP_DEFAULT_PRECIS, NONANTIALIASED_QUALITY, DEFAULT_PITCH, L"Tahoma");
    ::SelectObject(hdc, hFont);
    ::SetBkMode(hdc, TRANSPARENT);
    ::SetTextColor(hdc, RGB(30, 30, 40));
    const wchar_t* const lines[] = {L"Dear Sir or Madam, we write about the order of the third of March",
                                    L"and the delivery that reached our office two weeks after the date",
                                    L"agreed. The goods were in good order, but the invoice shows a price",
                                    L"that is not the one in our contract; please send a new invoice."};
    for (int n = 0; n < 24; ++n) {
        const wchar_t* pszLine = lines[n % 4];
        ::TextOutW(hdc, 110, 150 + n * 30, pszLine, static_cast<int>(wcslen(pszLine)));
    }
    ::GdiFlush();
    std::vector<BYTE> pixels;
    const BYTE* pbyBits = static_cast<const BYTE*>(pvBits);
    const double dRadians = dDegrees * 3.14159265358979323846 / 180.0;
    const double cx = (kWidth - 1) / 2.0, cy = (kHeight - 1) / 2.0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // The level page's pixel that lands here: y grows downwards.
            const double dx = x - cx, dy = y - cy;
            const long sx = std::lround(cx + dx * std::cos(dRadians) - dy * std::sin(dRadians));
            const long sy = std::lround(cy + dx * std::sin(dRadians) + dy * std::cos(dRadians));
            static const BYTE abPaper[4] = {226, 236, 240, 0};
            const BYTE* p = sx >= 0 && sy >= 0 && sx < kWidth && sy < kHeight ? pbyBits + (sy * kWidth + sx) * 4 : abPaper;
            if (format == PAGE_COLOR) pixels.insert(pixels.end(), {p[2], p[1], p[0]});
            else pixels.push_back(static_cast<BYTE>((p[0] + p[1] + p[2]) / 3));
        }
    ::SelectObject(hdc, hOld);
    ::DeleteObject(hFont);
    ::DeleteObject(hBitmap);
    ::DeleteDC(hdc);
    return Page(format, 8, kWidth, kHeight, std::move(pixels));
}

}  // namespace

TEST(KvscanPageFilters, SkewedTextPagesAreStraightenedToWithinAThirdOfADegree)
{
    const struct {
        double dDegrees;
        PAGE_FORMAT format;
    } cases[] = {
        {0, PAGE_GREY}, {0.6, PAGE_GREY}, {-1.5, PAGE_COLOR}, {3, PAGE_GREY},
        {-4.25, PAGE_GREY}, {6.5, PAGE_COLOR}, {-8, PAGE_GREY}, {10, PAGE_GREY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dDegrees << " degrees, " << (c.format == PAGE_COLOR ? "colour" : "grey"));
        const HELD_PAGE skewed = RenderedText(c.dDegrees, c.format);
        const double dFound = SkewOfPage(skewed);
        EXPECT_NEAR(c.dDegrees, dFound, 0.3);
        // Through the filter, as a scan's pages go.
        FILTER_OPTIONS options;
        options.bDeskew = true;
        std::vector<HELD_PAGE> pages;
        std::unique_ptr<CFilteredWriter> pFilters = CreateFilteredWriter(options, std::make_unique<CRecordingWriter>(&pages));
        ASSERT_EQ(S_OK, pFilters->BeginPage(skewed.shape));
        ASSERT_EQ(S_OK, pFilters->WriteLines(skewed.pixels.data(), skewed.shape.dwHeight));
        ASSERT_EQ(S_OK, pFilters->EndPage());
        ASSERT_EQ(1u, pages.size());
        const HELD_PAGE& straight = pages[0];
        if (c.dDegrees == 0) {
            EXPECT_TRUE(straight.pixels == skewed.pixels) << "a page not skewed is left exactly as it is";
            continue;
        }
        // Level again: measured on the straightened page, and compared with
        // the page rendered level.
        EXPECT_NEAR(0, SkewOfPage(straight), 0.3);
        // The corners the turn uncovered are the paper's, not black.
        const size_t cbPixel = c.format == PAGE_COLOR ? 3 : 1;
        for (const size_t at : {size_t{0}, straight.pixels.size() - cbPixel}) {
            const BYTE* p = straight.pixels.data() + at;
            EXPECT_EQ(c.format == PAGE_COLOR ? 240 : (240 + 236 + 226) / 3, p[0]) << "corner at " << at;
        }
    }
}
