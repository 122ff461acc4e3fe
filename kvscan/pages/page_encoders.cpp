/*
 * Turns a page's lines into the bytes and dictionary entries of a PDF image, by one of three
 * encoders behind CPageEncoder. EncodingOfPage picks the encoding from the shape and the options,
 * and CreatePageEncoder makes the object for it. A page then runs Begin, Lines as often as needed,
 * and End, which hands over the data. Begin stores the shape that Lines relies on for its stride,
 * so it has to come first.
 */
#include "kvscan/pages/page_encoders.h"

#include "base/status.h"
#include "kvscan/pages/block_deflate.h"
#include "kvscan/pages/g4_encoder.h"
#include "kvscan/pages/jpeg_encoder.h"
#include "kvscan/pages/page_lines.h"

#include <algorithm>
#include <new>

namespace {

/// \brief Flate at zlib's fastest level on worker threads, lossless for
/// every depth (16-bit samples most significant byte first, a set bit black
/// being PDF's 0 for black and white).
class CFlateEncoder : public CPageEncoder {
public:
    HRESULT Begin(const PAGE_SHAPE& shape) override
    {
        m_shape = shape;
        m_line.resize(static_cast<size_t>(PackedBytesPerLine(shape)));
        // The compressor is made on the first page and used again for the later ones.
        if (!m_pDeflate) m_pDeflate = std::make_unique<CBlockDeflate>();
        m_data.clear();
        return S_OK;
    }
    HRESULT Lines(const BYTE* pbyLines, DWORD cLines) override
    {
        // Compressed bytes come back through this sink during Add and Finish, so m_data may grow
        // at either call.
        const DEFLATE_SINK sink = [this](const BYTE* pby, size_t cb) { return Keep(pby, cb); };
        // Lines without pad of 8-bit colour or grey are the image's as they are.
        if (m_shape.format != PAGE_BLACK_WHITE && m_shape.byBits == 8 && m_line.size() == m_shape.dwBytesPerLine)
            return m_pDeflate->Add(pbyLines, size_t{cLines} * m_shape.dwBytesPerLine, sink);
        // Padded lines, black and white and 16-bit samples go through m_line one at a time; the
        // driver's buffer is const and stays as it came.
        for (DWORD i = 0; i < cLines; ++i) {
            PackLine(m_shape, {true, false, true}, pbyLines + size_t{i} * m_shape.dwBytesPerLine, m_line.data());
            KV_RETURN_IF_FAILED(m_pDeflate->Add(m_line.data(), m_line.size(), sink));
        }
        return S_OK;
    }
    HRESULT End(std::vector<BYTE>* pData, std::string* pDictionary) override
    {
        // Finish may still deliver bytes to the sink, so m_data is moved out only after it.
        KV_RETURN_IF_FAILED(m_pDeflate->Finish([this](const BYTE* pby, size_t cb) { return Keep(pby, cb); }));
        *pData = std::move(m_data);
        // A moved-from vector has no promised content; this makes it empty for certain.
        m_data = {};
        *pDictionary = "/Filter /FlateDecode";
        return S_OK;
    }

private:
    HRESULT Keep(const BYTE* pby, size_t cb)
    {
        // Running out of memory becomes an HRESULT here, so no bad_alloc from the insert passes
        // through the compressor that called the sink.
        try {
            m_data.insert(m_data.end(), pby, pby + cb);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    PAGE_SHAPE m_shape{};
    std::vector<BYTE> m_line;
    std::unique_ptr<CBlockDeflate> m_pDeflate;
    std::vector<BYTE> m_data;
};

/// \brief Baseline JPEG, kvscan's own, at the quality asked for, given the
/// lines as they come (colour as R G B).
class CJpegEncoder : public CPageEncoder {
public:
    explicit CJpegEncoder(int nQuality) : m_nQuality(nQuality) {}

    HRESULT Begin(const PAGE_SHAPE& shape) override
    {
        // The same pages that EncodingOfPage keeps away from JPEG are refused here, for a caller
        // that chose the encoding itself.
        KV_RETURN_HR_IF(shape.byBits != 8 || shape.format == PAGE_BLACK_WHITE, E_INVALIDARG);
        m_shape = shape;
        try {
            m_line.resize(static_cast<size_t>(PackedBytesPerLine(shape)));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return m_jpeg.Begin(shape.dwWidth, shape.dwHeight, shape.format == PAGE_COLOR ? 3 : 1, m_nQuality, shape.dwDpiX,
                            shape.dwDpiY);
    }
    HRESULT Lines(const BYTE* pbyLines, DWORD cLines) override
    {
        for (DWORD i = 0; i < cLines; ++i) {
            const BYTE* pbySource = pbyLines + size_t{i} * m_shape.dwBytesPerLine;
            // Only lines with pad are copied: 10 colour pixels take 30 bytes, so a driver line of
            // 32 is packed, while one of 30 is passed on directly.
            if (m_line.size() != m_shape.dwBytesPerLine) {
                PackLine(m_shape, {false, false, false}, pbySource, m_line.data());
                pbySource = m_line.data();
            }
            KV_RETURN_IF_FAILED(m_jpeg.Line(pbySource));
        }
        return S_OK;
    }
    HRESULT End(std::vector<BYTE>* pData, std::string* pDictionary) override
    {
        KV_RETURN_IF_FAILED(m_jpeg.End(pData));
        *pDictionary = "/Filter /DCTDecode";
        return S_OK;
    }

private:
    int m_nQuality;
    PAGE_SHAPE m_shape{};
    std::vector<BYTE> m_line;
    CJpegStream m_jpeg;
};

/// \brief CCITT G4 of black and white lines, kvscan's own (the platform's
/// TIFF encoder under Wine writes its G4 frames uncompressed).
class CFaxEncoder : public CPageEncoder {
public:
    HRESULT Begin(const PAGE_SHAPE& shape) override
    {
        KV_RETURN_HR_IF(shape.format != PAGE_BLACK_WHITE, E_INVALIDARG);
        m_shape = shape;
        m_g4.Begin(shape.dwWidth);
        return S_OK;
    }
    HRESULT Lines(const BYTE* pbyLines, DWORD cLines) override
    {
        // The encoder was given only the width, so the stride over the driver's lines is applied
        // here.
        for (DWORD i = 0; i < cLines; ++i) KV_RETURN_IF_FAILED(m_g4.Line(pbyLines + size_t{i} * m_shape.dwBytesPerLine));
        return S_OK;
    }
    HRESULT End(std::vector<BYTE>* pData, std::string* pDictionary) override
    {
        // K of -1 means pure two-dimensional coding, which is Group 4. Columns and Rows repeat the
        // shape given to Begin, so the lines fed must match its height.
        KV_RETURN_IF_FAILED(m_g4.End(pData));
        // Decoded, black is 0 (BlackIs1 false), as /DeviceGray has it.
        *pDictionary = "/Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns " + std::to_string(m_shape.dwWidth) +
                       " /Rows " + std::to_string(m_shape.dwHeight) + " /EndOfBlock true >>";
        return S_OK;
    }

private:
    PAGE_SHAPE m_shape{};
    CG4Encoder m_g4;
};

}  // namespace

PAGE_ENCODING EncodingOfPage(const PAGE_SHAPE& shape, const WRITE_OPTIONS& options)
{
    // Depth is tested before format because the JPEG encoder takes 8 bits only: 16-bit grey gets
    // Flate even when JPEG was asked for, 8-bit grey gets JPEG.
    if (options.compression == COMPRESSION_LOSSLESS || shape.byBits == 16) return ENCODING_FLATE;
    return shape.format == PAGE_BLACK_WHITE ? ENCODING_G4 : ENCODING_JPEG;
}

std::unique_ptr<CPageEncoder> CreatePageEncoder(PAGE_ENCODING encoding, const WRITE_OPTIONS& options)
{
    switch (encoding) {
    case ENCODING_JPEG: return std::make_unique<CJpegEncoder>(options.nJpegQuality);
    case ENCODING_G4: return std::make_unique<CFaxEncoder>();
    // Flate leaves the switch for the return below, which also serves a value outside the enum.
    case ENCODING_FLATE: break;
    }
    return std::make_unique<CFlateEncoder>();
}
