#include "kvscan/pages/page_encoders.h"

#include "base/status.h"
#include "kvscan/pages/block_deflate.h"
#include "kvscan/pages/page_lines.h"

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
        if (!m_pDeflate) m_pDeflate = std::make_unique<CBlockDeflate>();
        m_data.clear();
        return S_OK;
    }
    HRESULT Lines(const BYTE* pbyLines, DWORD cLines) override
    {
        const DEFLATE_SINK sink = [this](const BYTE* pby, size_t cb) { return Keep(pby, cb); };
        // Lines without pad of 8-bit colour or grey are the image's as they are.
        if (m_shape.format != PAGE_BLACK_WHITE && m_shape.byBits == 8 && m_line.size() == m_shape.dwBytesPerLine)
            return m_pDeflate->Add(pbyLines, size_t{cLines} * m_shape.dwBytesPerLine, sink);
        for (DWORD i = 0; i < cLines; ++i) {
            PackLine(m_shape, {true, false, true}, pbyLines + size_t{i} * m_shape.dwBytesPerLine, m_line.data());
            KV_RETURN_IF_FAILED(m_pDeflate->Add(m_line.data(), m_line.size(), sink));
        }
        return S_OK;
    }
    HRESULT End(std::vector<BYTE>* pData, std::string* pDictionary) override
    {
        KV_RETURN_IF_FAILED(m_pDeflate->Finish([this](const BYTE* pby, size_t cb) { return Keep(pby, cb); }));
        *pData = std::move(m_data);
        m_data = {};
        *pDictionary = "/Filter /FlateDecode";
        return S_OK;
    }

private:
    HRESULT Keep(const BYTE* pby, size_t cb)
    {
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

}  // namespace

PAGE_ENCODING EncodingOfPage(const PAGE_SHAPE& shape, const WRITE_OPTIONS& options)
{
    return ENCODING_FLATE;
}

std::unique_ptr<CPageEncoder> CreatePageEncoder(PAGE_ENCODING encoding, const WRITE_OPTIONS& options)
{
    return std::make_unique<CFlateEncoder>();
}
