/*
 * Picks an output format from a file name and turns the lines of scanned pages into files of that
 * format. The factory at the end returns a writer, which is driven page by page: begin, lines,
 * end, then one finish after the last. PNM, PNG and BMP write during the page, JPEG and TIFF when
 * it ends. A name with a page number gets a writer that makes a fresh inner writer for each page.
 * Page counts rise only when a page has ended successfully, and PNG, BMP, JPEG and TIFF check them
 * in Finish before keeping a file.
 */
#include "kvscan/pages/page_writer.h"

#include "base/status.h"
#include "kvscan/pages/block_deflate.h"
#include "kvscan/pages/output_file.h"
#include "kvscan/pages/page_encoders.h"
#include "kvscan/pages/page_lines.h"
#include "kvscan/pages/pdf_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cwctype>
#include <vector>

namespace {

// The one table of the formats kvscan writes.  The container is WIC's, for
// the formats written through it.
const OUTPUT_FORMAT kFormats[] = {
    {L".pdf", "PDF", OUTPUT_PDF, true, true, nullptr},
    {L".tif", "TIFF", OUTPUT_TIFF, true, false, &GUID_ContainerFormatTiff},
    {L".tiff", "TIFF", OUTPUT_TIFF, true, false, &GUID_ContainerFormatTiff},
    {L".png", "PNG", OUTPUT_PNG, false, true, &GUID_ContainerFormatPng},
    {L".jpg", "JPEG", OUTPUT_JPEG, false, false, &GUID_ContainerFormatJpeg},
    {L".jpeg", "JPEG", OUTPUT_JPEG, false, false, &GUID_ContainerFormatJpeg},
    {L".bmp", "BMP", OUTPUT_BMP, false, false, &GUID_ContainerFormatBmp},
    {L".pnm", "PNM", OUTPUT_PNM, false, true, nullptr},
    {L".pbm", "PNM", OUTPUT_PNM, false, true, nullptr},
    {L".pgm", "PNM", OUTPUT_PNM, false, true, nullptr},
    {L".ppm", "PNM", OUTPUT_PNM, false, true, nullptr},
};
// Standard output takes PNM pages one after another, as a stream of them.
const OUTPUT_FORMAT kStandardOutput = {L"-", "PNM", OUTPUT_PNM, true, true, nullptr};

// The most a BMP holds back of its lines before writing them.
constexpr DWORD kBmpRun = 1024 * 1024;

// ---------------------------------------------------------------- PNM

/// \brief PBM, PGM or PPM pages, each written as its lines come; on
/// standard output one after another.
template <typename TSink>
class CPnmWriter : public CPageWriter {
public:
    explicit CPnmWriter(TSink* pSink) : m_pSink(pSink) {}

    HRESULT BeginPage(const PAGE_SHAPE& shape) override
    {
        m_shape = shape;
        m_line.resize(static_cast<size_t>(PackedBytesPerLine(shape)));
        const char chKind = shape.format == PAGE_BLACK_WHITE ? '4' : shape.format == PAGE_GREY ? '5' : '6';
        std::string header = std::string("P") + chKind + "\n# SANE data follows\n" + std::to_string(shape.dwWidth) +
                             " " + std::to_string(shape.dwHeight) + "\n";
        // The header of a black and white page stops at the dimensions, since P4 has no maximum
        // sample value; an 8-bit grey page ends its header with 255.
        if (shape.format != PAGE_BLACK_WHITE) header += shape.byBits == 16 ? "65535\n" : "255\n";
        // Taken before the header goes out, so that dropping the page removes its header as well
        // as its lines.
        m_ullPageStart = m_pSink->Size();
        return m_pSink->Write(header);
    }
    HRESULT WriteLines(const BYTE* pbyLines, DWORD cLines) override
    {
        // Lines without pad can go out in one write as they are. 16-bit samples never can, because
        // PNM wants the most significant byte first and the driver sends it last.
        const bool bAsIs = m_shape.byBits != 16 && m_line.size() == m_shape.dwBytesPerLine;
        if (bAsIs) return m_pSink->Write(pbyLines, size_t{cLines} * m_shape.dwBytesPerLine);
        for (DWORD i = 0; i < cLines; ++i) {
            PackLine(m_shape, {true, false, false}, pbyLines + size_t{i} * m_shape.dwBytesPerLine, m_line.data());
            KV_RETURN_IF_FAILED(m_pSink->Write(m_line.data(), m_line.size()));
        }
        return S_OK;
    }
    HRESULT EndPage() override
    {
        ++m_cPages;
        return S_OK;
    }
    void DropPage() override { Drop(m_pSink); }
    HRESULT Finish(ULONGLONG* pcbWritten) override
    {
        *pcbWritten = m_pSink->Size();
        return Keep(m_pSink);
    }
    int Pages() const override { return m_cPages; }

private:
    // The sink's type selects the overload at compile time. Cutting back to the page's start
    // leaves the pages before it in the file.
    void Drop(COutputFile* pFile) { pFile->Truncate(m_ullPageStart); }
    // What went to standard output cannot be taken back.
    void Drop(CStandardOutput*) {}
    HRESULT Keep(COutputFile* pFile) { return pFile->Keep(); }
    HRESULT Keep(CStandardOutput*) { return S_OK; }

    TSink* m_pSink;
    PAGE_SHAPE m_shape{};
    std::vector<BYTE> m_line;
    ULONGLONG m_ullPageStart = 0;
    int m_cPages = 0;
};

class CPnmFileWriter : public CPnmWriter<COutputFile> {
public:
    // The base is constructed before m_file, so it receives the address of a member that does not
    // exist yet. That works because the base constructor just stores the pointer; it must not use
    // the sink.
    explicit CPnmFileWriter(const std::wstring& path) : CPnmWriter(&m_file), m_file(path) {}

private:
    COutputFile m_file;
};

class CPnmStandardOutputWriter : public CPnmWriter<CStandardOutput> {
public:
    CPnmStandardOutputWriter() : CPnmWriter(&m_out) {}

private:
    CStandardOutput m_out;
};

// ---------------------------------------------------------------- PNG

void PutBigEndian(std::string* pOut, DWORD dw)
{
    // Most significant byte first, as PNG stores its integers: 258 becomes 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) pOut->push_back(static_cast<char>((dw >> shift) & 0xFF));
}

/// \brief A PNG of one page, compressed as its lines come: no line filter
/// and zlib's fastest level on worker threads, which keeps up with the
/// scanner.
class CPngWriter : public CPageWriter {
public:
    explicit CPngWriter(const std::wstring& path) : m_file(path) {}

    HRESULT BeginPage(const PAGE_SHAPE& shape) override
    {
        m_shape = shape;
        m_line.assign(static_cast<size_t>(PackedBytesPerLine(shape)) + 1, 0);  // filter byte 0: none
        m_pDeflate = std::make_unique<CBlockDeflate>();
        KV_RETURN_IF_FAILED(m_file.Write("\x89PNG\r\n\x1A\n", 8));
        std::string header;
        PutBigEndian(&header, shape.dwWidth);
        PutBigEndian(&header, shape.dwHeight);
        header.push_back(static_cast<char>(shape.byBits));
        header.push_back(shape.format == PAGE_COLOR ? 2 : 0);  // truecolour or greyscale
        header.append(3, '\0');                                 // deflate, adaptive filters, no interlace
        KV_RETURN_IF_FAILED(Chunk("IHDR", header.data(), header.size()));
        // Pixels per metre, rounded.
        std::string density;
        // 300 dpi is 300 / 0.0254 = 11811.02, stored as 11811.
        PutBigEndian(&density, static_cast<DWORD>(shape.dwDpiX / 0.0254 + 0.5));
        PutBigEndian(&density, static_cast<DWORD>(shape.dwDpiY / 0.0254 + 0.5));
        // Unit 1 tells readers that the two densities are per metre; 0 would leave them a bare
        // aspect ratio.
        density.push_back(1);
        return Chunk("pHYs", density.data(), density.size());
    }
    HRESULT WriteLines(const BYTE* pbyLines, DWORD cLines) override
    {
        // Each piece of compressed data becomes an IDAT chunk of its own. Readers join consecutive
        // IDAT chunks into one zlib stream, so the pieces need not match line ends.
        auto sink = [this](const BYTE* pby, size_t cb) { return Chunk("IDAT", pby, cb); };
        for (DWORD i = 0; i < cLines; ++i) {
            // PNG greyscale has 0 as black, so black and white lines are inverted, and 16-bit
            // samples go most significant byte first.
            PackLine(m_shape, {true, false, true}, pbyLines + size_t{i} * m_shape.dwBytesPerLine, m_line.data() + 1);
            KV_RETURN_IF_FAILED(m_pDeflate->Add(m_line.data(), m_line.size(), sink));
        }
        return S_OK;
    }
    HRESULT EndPage() override
    {
        auto sink = [this](const BYTE* pby, size_t cb) { return Chunk("IDAT", pby, cb); };
        // The compressor still holds data until it is finished, and those last IDAT chunks have to
        // precede IEND, which closes the file.
        KV_RETURN_IF_FAILED(m_pDeflate->Finish(sink));
        KV_RETURN_IF_FAILED(Chunk("IEND", nullptr, 0));
        m_cPages = 1;
        return S_OK;
    }
    // The file holds a single page, so dropping that page empties it, signature and header
    // included.
    void DropPage() override { m_file.Truncate(0); }
    HRESULT Finish(ULONGLONG* pcbWritten) override
    {
        *pcbWritten = m_file.Size();
        return m_cPages ? m_file.Keep() : S_OK;
    }
    int Pages() const override { return m_cPages; }

private:
    // Writes length, type, data and checksum. The length counts the data alone, while the checksum
    // covers type and data but not the length.
    HRESULT Chunk(const char* pszType, const void* pv, size_t cb)
    {
        std::string head;
        PutBigEndian(&head, static_cast<DWORD>(cb));
        head.append(pszType, 4);
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(pszType), 4);
        // IEND has no data. zlib's crc32 returns its starting value when given a null buffer,
        // which would lose the checksum of the type, so the call is skipped.
        if (cb) crc = crc32(crc, static_cast<const Bytef*>(pv), static_cast<uInt>(cb));
        std::string tail;
        PutBigEndian(&tail, static_cast<DWORD>(crc));
        KV_RETURN_IF_FAILED(m_file.Write(head));
        if (cb) KV_RETURN_IF_FAILED(m_file.Write(pv, cb));
        return m_file.Write(tail);
    }

    COutputFile m_file;
    PAGE_SHAPE m_shape{};
    std::vector<BYTE> m_line;
    std::unique_ptr<CBlockDeflate> m_pDeflate;
    int m_cPages = 0;
};

// ---------------------------------------------------------------- BMP, TIFF

/// \brief Formats that need the whole page first (WIC's TIFF encoder takes a
/// frame whole): the page is gathered, packed, and handed over as it ends.
class CWholePageWriter : public CPageWriter {
public:
    HRESULT BeginPage(const PAGE_SHAPE& shape) override
    {
        m_shape = shape;
        const size_t cbLine = static_cast<size_t>(PackedBytesPerLine(shape));
        // The height starts at 0 and grows in WriteLines, so the page handed on has as many lines
        // as really came, whatever the shape announced.
        m_page = SCANNED_PAGE{shape.format, shape.dwWidth, 0, static_cast<DWORD>(cbLine), shape.dwDpiX,
                              shape.dwDpiY, {}};
        // Room for the announced height up front, so that the buffer is not moved again and again
        // as lines are added.
        m_page.pixels.reserve(cbLine * shape.dwHeight);
        return S_OK;
    }
    HRESULT WriteLines(const BYTE* pbyLines, DWORD cLines) override
    {
        const size_t cbLine = m_page.dwBytesPerLine;
        const size_t cbOld = m_page.pixels.size();
        m_page.pixels.resize(cbOld + cbLine * cLines);
        // Copies just the packed length of each line, stepping through the source by the driver's
        // longer line. Samples keep the driver's order here; PackLine is not used.
        for (DWORD i = 0; i < cLines; ++i)
            memcpy(m_page.pixels.data() + cbOld + i * cbLine, pbyLines + size_t{i} * m_shape.dwBytesPerLine, cbLine);
        m_page.dwHeight += cLines;
        return S_OK;
    }
    HRESULT EndPage() override
    {
        // On failure the page is neither counted nor emptied here, and DropPage can still discard
        // it.
        KV_RETURN_IF_FAILED(WritePage(&m_page));
        m_page.pixels = {};
        ++m_cPages;
        return S_OK;
    }
    void DropPage() override { m_page.pixels = {}; }
    int Pages() const override { return m_cPages; }

protected:
    virtual HRESULT WritePage(SCANNED_PAGE* pPage) = 0;

private:
    PAGE_SHAPE m_shape{};
    SCANNED_PAGE m_page{};
    int m_cPages = 0;
};

/// \brief A BMP of one page with a header true to the file: its size counts
/// the palette, lines bottom up, each padded to four bytes.
///
/// The page's height is known when it begins, so each line's place in the
/// file is too: the lines are written as they come, a run of them at a time,
/// each run where it belongs.
class CBmpWriter : public CPageWriter {
public:
    explicit CBmpWriter(const std::wstring& path) : m_file(path) {}

    HRESULT BeginPage(const PAGE_SHAPE& shape) override
    {
        m_shape = shape;
        // There is no case for 16-bit samples: the format table marks BMP as not taking them.
        const WORD wBits = shape.format == PAGE_COLOR ? 24 : shape.format == PAGE_GREY ? 8 : 1;
        const DWORD cPalette = shape.format == PAGE_COLOR ? 0 : shape.format == PAGE_GREY ? 256 : 2;
        const DWORD cbLine = static_cast<DWORD>(PackedBytesPerLine(shape));
        // Rounds up to a multiple of four: 15 bytes become 16, and 16 stay 16.
        m_cbStride = (cbLine + 3) & ~3u;
        BITMAPFILEHEADER fh{};
        BITMAPINFOHEADER ih{};
        fh.bfType = 0x4D42;
        // The pixels start after both headers and the palette: at 54 for colour, 1078 for grey and
        // 62 for black and white.
        fh.bfOffBits = sizeof(fh) + sizeof(ih) + cPalette * 4;
        ih.biSize = sizeof(ih);
        ih.biWidth = static_cast<LONG>(shape.dwWidth);
        // A positive height declares the lines bottom up, which is the order WriteRun places them
        // in.
        ih.biHeight = static_cast<LONG>(shape.dwHeight);
        ih.biPlanes = 1;
        ih.biBitCount = wBits;
        ih.biCompression = BI_RGB;
        ih.biSizeImage = m_cbStride * shape.dwHeight;
        ih.biXPelsPerMeter = static_cast<LONG>(shape.dwDpiX / 0.0254 + 0.5);
        ih.biYPelsPerMeter = static_cast<LONG>(shape.dwDpiY / 0.0254 + 0.5);
        ih.biClrUsed = cPalette;
        fh.bfSize = fh.bfOffBits + ih.biSizeImage;
        std::vector<BYTE> head(fh.bfOffBits);
        memcpy(head.data(), &fh, sizeof(fh));
        memcpy(head.data() + sizeof(fh), &ih, sizeof(ih));
        for (DWORD i = 0; i < cPalette; ++i) {
            BYTE* pEntry = head.data() + sizeof(fh) + sizeof(ih) + i * 4;
            // Two entries give black and white as 0 and 255, and 256 entries give each grey its
            // own value. Entry 0 is black in both, which is why WriteLines asks PackLine for a
            // clear bit as black.
            pEntry[0] = pEntry[1] = pEntry[2] = static_cast<BYTE>(cPalette == 2 ? i * 255 : i);
        }
        m_ullPixels = fh.bfOffBits;
        m_cLinesDone = 0;
        // A run of lines, filled from its end: the first line of a run is
        // the last of it in the file.  Pad bytes stay zero.
        m_cRunLines = std::max<DWORD>(1, kBmpRun / m_cbStride);
        m_run.assign(size_t{m_cRunLines} * m_cbStride, 0);
        m_cRunHeld = 0;
        return m_file.Write(head.data(), head.size());
    }
    HRESULT WriteLines(const BYTE* pbyLines, DWORD cLines) override
    {
        // Keeps lines written plus lines held within the page's height. WriteRun subtracts both
        // from the height in unsigned arithmetic, and a surplus line would wrap its file position.
        KV_RETURN_HR_IF(cLines > m_shape.dwHeight - m_cLinesDone - m_cRunHeld, E_UNEXPECTED);
        for (DWORD i = 0; i < cLines; ++i) {
            // With 140 lines a run, the first goes to slot 139 and the next to slot 138. The
            // buffer is thus already in file order and goes out in one write.
            BYTE* pTarget = m_run.data() + size_t{m_cRunLines - 1 - m_cRunHeld} * m_cbStride;
            PackLine(m_shape, {false, true, true}, pbyLines + size_t{i} * m_shape.dwBytesPerLine, pTarget);
            if (++m_cRunHeld == m_cRunLines) KV_RETURN_IF_FAILED(WriteRun());
        }
        return S_OK;
    }
    HRESULT EndPage() override
    {
        // The last run is seldom full, so what it holds is written here.
        if (m_cRunHeld) KV_RETURN_IF_FAILED(WriteRun());
        // Too few lines would leave the bottom of the image unwritten though the header announces
        // it, so the page fails instead of being counted.
        KV_RETURN_HR_IF(m_cLinesDone != m_shape.dwHeight, E_UNEXPECTED);
        m_run = {};
        m_cPages = 1;
        return S_OK;
    }
    void DropPage() override
    {
        m_run = {};
        m_file.Truncate(0);
    }
    HRESULT Finish(ULONGLONG* pcbWritten) override
    {
        *pcbWritten = m_file.Size();
        return m_cPages ? m_file.Keep() : S_OK;
    }
    int Pages() const override { return m_cPages; }

private:
    // The lines held, into their place: below the lines written so far.
    HRESULT WriteRun()
    {
        // For 300 lines in runs of 140, the first run has 160 lines below it, the second 20 and
        // the last, of 20 lines, none. The file's pixel area is therefore filled from its end
        // towards the header.
        const DWORD cLinesBelow = m_shape.dwHeight - m_cLinesDone - m_cRunHeld;
        const size_t cbRun = size_t{m_cRunHeld} * m_cbStride;
        // A partly filled run occupies the end of the buffer, so the write starts cbRun bytes
        // before the end.
        KV_RETURN_IF_FAILED(m_file.WriteAt(m_ullPixels + ULONGLONG{cLinesBelow} * m_cbStride,
                                           m_run.data() + m_run.size() - cbRun, cbRun));
        // The lines move from held to done only after the write succeeded; their sum stays the
        // number of lines accepted.
        m_cLinesDone += m_cRunHeld;
        m_cRunHeld = 0;
        return S_OK;
    }

    COutputFile m_file;
    PAGE_SHAPE m_shape{};
    // Bytes of a line in the file, pad included.
    DWORD m_cbStride = 0;
    ULONGLONG m_ullPixels = 0;  // where the bottom line starts
    DWORD m_cLinesDone = 0;     // lines in the file
    // The lines m_run has room for, fixed when the page begins.
    DWORD m_cRunLines = 0;
    DWORD m_cRunHeld = 0;  // lines in the run, not yet in the file
    std::vector<BYTE> m_run;
    int m_cPages = 0;
};

/// \brief A JPEG of one page, encoded as its lines come.
class CJpegWriter : public CPageWriter {
public:
    CJpegWriter(const std::wstring& path, const WRITE_OPTIONS& options) : m_file(path), m_options(options) {}

    HRESULT BeginPage(const PAGE_SHAPE& shape) override
    {
        // A new encoder for each page. It gets the shape in Begin and then takes the driver's
        // lines unpacked, pad bytes and all.
        m_pEncoder = CreatePageEncoder(ENCODING_JPEG, m_options);
        return m_pEncoder->Begin(shape);
    }
    HRESULT WriteLines(const BYTE* pbyLines, DWORD cLines) override { return m_pEncoder->Lines(pbyLines, cLines); }
    HRESULT EndPage() override
    {
        std::vector<BYTE> data;
        std::string dictionary;
        // The encoded image comes out in one piece here, so nothing reaches the file before the
        // page ends. The dictionary text serves the PDF writer and goes unused in a plain JPEG.
        KV_RETURN_IF_FAILED(m_pEncoder->End(&data, &dictionary));
        m_pEncoder.reset();
        KV_RETURN_IF_FAILED(m_file.Write(data.data(), data.size()));
        m_cPages = 1;
        return S_OK;
    }
    void DropPage() override
    {
        m_pEncoder.reset();
        m_file.Truncate(0);
    }
    HRESULT Finish(ULONGLONG* pcbWritten) override
    {
        *pcbWritten = m_file.Size();
        return m_cPages ? m_file.Keep() : S_OK;
    }
    int Pages() const override { return m_cPages; }

private:
    COutputFile m_file;
    WRITE_OPTIONS m_options;
    std::unique_ptr<CPageEncoder> m_pEncoder;
    int m_cPages = 0;
};

/// \brief A TIFF of one frame per page, through the platform's encoder.
class CTiffWriter : public CWholePageWriter {
public:
    explicit CTiffWriter(const std::wstring& path) : m_path(path) {}
    ~CTiffWriter() override
    {
        // An encoder still open without a successful Finish means an incomplete file. It is closed
        // before the file is deleted by name; if none was opened, there is nothing to delete.
        if (!m_bKept && m_encoder.IsOpen()) {
            m_encoder.Close();
            ::DeleteFileW(m_path.c_str());
        }
    }
    HRESULT Finish(ULONGLONG* pcbWritten) override
    {
        *pcbWritten = 0;
        // Without an ended page nothing is committed and the size stays 0. An encoder opened for a
        // page that then failed is left to the destructor.
        if (Pages() == 0) return S_OK;
        KV_RETURN_IF_FAILED(m_encoder.Commit(pcbWritten));
        m_bKept = true;
        return S_OK;
    }

protected:
    HRESULT WritePage(SCANNED_PAGE* pPage) override
    {
        // Opened when the first page ends rather than in the constructor, so a scan that ends no
        // page creates no file. Later pages add their frames to the same encoder.
        if (!m_encoder.IsOpen()) KV_RETURN_IF_FAILED(m_encoder.Open(m_path, GUID_ContainerFormatTiff));
        // G4 for black and white, Deflate for the rest: both lossless.  WIC's
        // TIFF encoder has no JPEG, so kvscan refuses --compression jpeg for
        // TIFF before it scans.
        return m_encoder.AddFrame(pPage, pPage->format == PAGE_BLACK_WHITE ? WICTiffCompressionCCITT4
                                                                           : WICTiffCompressionZIP);
    }

private:
    std::wstring m_path;
    CWicFileEncoder m_encoder;
    bool m_bKept = false;
};

// ---------------------------------------------------------------- one file per page

std::unique_ptr<CPageWriter> CreateFileWriter(const std::wstring& path, const OUTPUT_FORMAT& format,
                                              const WRITE_OPTIONS& options)
{
    switch (format.kind) {
    case OUTPUT_PDF: return CreatePdfWriter(path, options);
    case OUTPUT_TIFF: return std::make_unique<CTiffWriter>(path);
    case OUTPUT_PNG: return std::make_unique<CPngWriter>(path);
    case OUTPUT_BMP: return std::make_unique<CBmpWriter>(path);
    case OUTPUT_JPEG: return std::make_unique<CJpegWriter>(path, options);
    case OUTPUT_PNM: break;
    }
    // PNM breaks out of the switch to here, which also gives the function a return on every path.
    return std::make_unique<CPnmFileWriter>(path);
}

/// \brief Each page in a file of its own, named by its number.
class CNumberedFilesWriter : public CPageWriter {
public:
    CNumberedFilesWriter(const std::wstring& pattern, const OUTPUT_FORMAT& format, const WRITE_OPTIONS& options)
        : m_pattern(pattern), m_format(format), m_options(options)
    {
    }
    HRESULT BeginPage(const PAGE_SHAPE& shape) override
    {
        // Numbers start at 1 and come from the pages ended, so a dropped page's number is used
        // again by the next one.
        m_pPage = CreateFileWriter(PagePath(m_pattern, m_cPages + 1), m_format, m_options);
        return m_pPage->BeginPage(shape);
    }
    HRESULT WriteLines(const BYTE* pbyLines, DWORD cLines) override { return m_pPage->WriteLines(pbyLines, cLines); }
    HRESULT EndPage() override
    {
        KV_RETURN_IF_FAILED(m_pPage->EndPage());
        ULONGLONG cb = 0;
        // Each file is finished before the next page begins, so dropping a later page cannot touch
        // it. Size and count are added only once that has succeeded.
        KV_RETURN_IF_FAILED(m_pPage->Finish(&cb));
        m_pPage.reset();
        m_cbWritten += cb;
        ++m_cPages;
        return S_OK;
    }
    // Relies on the CPageWriter rule that a writer destroyed without Finish deletes what it wrote.
    void DropPage() override { m_pPage.reset(); }
    HRESULT Finish(ULONGLONG* pcbWritten) override
    {
        *pcbWritten = m_cbWritten;
        return S_OK;
    }
    int Pages() const override { return m_cPages; }

private:
    std::wstring m_pattern;
    // A reference, so the format must outlive the writer. Those from OutputFormatOfPath do, being
    // entries of static tables.
    const OUTPUT_FORMAT& m_format;
    WRITE_OPTIONS m_options;
    std::unique_ptr<CPageWriter> m_pPage;
    ULONGLONG m_cbWritten = 0;
    int m_cPages = 0;
};

}  // namespace

ULONGLONG PackedBytesPerLine(const PAGE_SHAPE& shape)
{
    // Black and white rounds up to whole bytes: 2481 pixels take 311. The width is widened to 64
    // bits before any arithmetic, so a large one does not overflow.
    if (shape.format == PAGE_BLACK_WHITE) return (ULONGLONG{shape.dwWidth} + 7) / 8;
    return ULONGLONG{shape.dwWidth} * (shape.format == PAGE_COLOR ? 3u : 1u) * (shape.byBits == 16 ? 2 : 1);
}

const OUTPUT_FORMAT* OutputFormatOfPath(const std::wstring& path)
{
    if (path == L"-") return &kStandardOutput;
    const size_t dot = path.find_last_of(L'.');
    // A separator after the last dot means the dot belongs to a directory: out.d\scan has no
    // extension and gives null.
    if (dot == std::wstring::npos || path.find_first_of(L"\\/", dot) != std::wstring::npos) return nullptr;
    std::wstring extension = path.substr(dot);
    for (wchar_t& ch : extension) ch = static_cast<wchar_t>(std::towlower(ch));
    for (const OUTPUT_FORMAT& f : kFormats)
        if (extension == f.pszExtension) return &f;
    return nullptr;
}

std::string OutputFormatList()
{
    return "PDF (.pdf), TIFF (.tif, .tiff), PNG (.png), JPEG (.jpg, .jpeg; colour and grey), BMP (.bmp), PNM "
           "(.pnm, .pbm, .pgm, .ppm; - for standard output)";
}

bool HasPageNumber(const std::wstring& pattern)
{
    const size_t at = pattern.find(L'%');
    // The first test keeps compare from throwing on a position past the end. A lone % at the end
    // of the name compares unequal, and a second % anywhere after the %d rejects the pattern.
    return at != std::wstring::npos && pattern.compare(at, 2, L"%d") == 0 &&
           pattern.find(L'%', at + 2) == std::wstring::npos;
}

std::wstring PagePath(const std::wstring& pattern, int nPage)
{
    if (!HasPageNumber(pattern)) return pattern;
    const size_t at = pattern.find(L"%d");
    // For scan-%d.png and page 12, at is 5, and the parts scan-, 12 and .png are joined.
    return pattern.substr(0, at) + std::to_wstring(nPage) + pattern.substr(at + 2);
}

std::unique_ptr<CPageWriter> CreatePageWriter(const std::wstring& path, const OUTPUT_FORMAT& format,
                                              const WRITE_OPTIONS& options)
{
    // The name decides before the format does: - means PNM on standard output whatever format is
    // passed, and a %d pattern gives one file per page even for PDF and TIFF, which could hold
    // them all.
    if (path == L"-") return std::make_unique<CPnmStandardOutputWriter>();
    if (HasPageNumber(path)) return std::make_unique<CNumberedFilesWriter>(path, format, options);
    return CreateFileWriter(path, format, options);
}
