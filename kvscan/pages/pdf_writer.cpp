#include "kvscan/pages/pdf_writer.h"

#include "base/status.h"
#include "kvscan/pages/block_deflate.h"
#include "kvscan/pages/output_file.h"
#include "kvscan/pages/page_lines.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

std::string Points(DWORD dwPixels, DWORD dwDpi)
{
    char sz[32];
    snprintf(sz, sizeof(sz), "%.4f", dwPixels * 72.0 / (dwDpi ? dwDpi : 72));
    return sz;
}

/// \brief A PDF of one image per page, each page the scanned size; each
/// image is compressed (Flate, lossless) as its lines come, on worker
/// threads while the next lines are read.
///
/// Objects: 1 the catalogue and 2 the page tree, written last; page n (from
/// 0) has 3 + 4n its page, 4 + 4n its image, 5 + 4n its image's length and
/// 6 + 4n its content.
class CPdfWriter : public CPageWriter {
public:
    explicit CPdfWriter(const std::wstring& path) : m_file(path) {}

    HRESULT BeginPage(const PAGE_SHAPE& shape) override
    {
        m_shape = shape;
        m_line.resize(static_cast<size_t>(PackedBytesPerLine(shape)));
        if (!m_pDeflate) m_pDeflate = std::make_unique<CBlockDeflate>();
        m_cbStream = 0;
        if (m_file.Size() == 0) KV_RETURN_IF_FAILED(m_file.Write("%PDF-1.5\n%\xE2\xE3\xCF\xD3\n", 15));
        m_ullPageStart = m_file.Size();
        const DWORD dwImage = Object(m_cPages, 1);
        const char* pszSpace = shape.format == PAGE_COLOR ? "/DeviceRGB" : "/DeviceGray";
        return Begin(dwImage, "<< /Type /XObject /Subtype /Image /Width " + std::to_string(shape.dwWidth) +
                                  " /Height " + std::to_string(shape.dwHeight) + " /ColorSpace " + pszSpace +
                                  " /BitsPerComponent " + std::to_string(shape.byBits) +
                                  " /Filter /FlateDecode /Length " + std::to_string(dwImage + 1) +
                                  " 0 R >>\nstream\n");
    }
    HRESULT WriteLines(const BYTE* pbyLines, DWORD cLines) override
    {
        auto sink = [this](const BYTE* pby, size_t cb) {
            m_cbStream += cb;
            return m_file.Write(pby, cb);
        };
        // Lines without pad of 8-bit colour or grey are the image's as they are.
        if (m_shape.format != PAGE_BLACK_WHITE && m_shape.byBits == 8 && m_line.size() == m_shape.dwBytesPerLine)
            return m_pDeflate->Add(pbyLines, size_t{cLines} * m_shape.dwBytesPerLine, sink);
        for (DWORD i = 0; i < cLines; ++i) {
            PackLine(m_shape, {true, false, true}, pbyLines + size_t{i} * m_shape.dwBytesPerLine, m_line.data());
            KV_RETURN_IF_FAILED(m_pDeflate->Add(m_line.data(), m_line.size(), sink));
        }
        return S_OK;
    }
    HRESULT EndPage() override
    {
        auto sink = [this](const BYTE* pby, size_t cb) {
            m_cbStream += cb;
            return m_file.Write(pby, cb);
        };
        KV_RETURN_IF_FAILED(m_pDeflate->Finish(sink));
        KV_RETURN_IF_FAILED(m_file.Write("\nendstream\nendobj\n"));
        const DWORD dwPage = Object(m_cPages, 0);
        KV_RETURN_IF_FAILED(Whole(dwPage + 2, std::to_string(m_cbStream)));
        const std::string width = Points(m_shape.dwWidth, m_shape.dwDpiX);
        const std::string height = Points(m_shape.dwHeight, m_shape.dwDpiY);
        const std::string content = "q " + width + " 0 0 " + height + " 0 0 cm /Im0 Do Q\n";
        KV_RETURN_IF_FAILED(Whole(dwPage + 3, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" +
                                                  content + "endstream"));
        KV_RETURN_IF_FAILED(Whole(dwPage, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + width + " " + height +
                                              "] /Resources << /XObject << /Im0 " + std::to_string(dwPage + 1) +
                                              " 0 R >> >> /Contents " + std::to_string(dwPage + 3) + " 0 R >>"));
        ++m_cPages;
        return S_OK;
    }
    void DropPage() override
    {
        m_pDeflate.reset();
        m_offsets.resize(std::min<size_t>(m_offsets.size(), Object(m_cPages, 0)));
        m_file.Truncate(m_ullPageStart);
    }
    HRESULT Finish(ULONGLONG* pcbWritten) override
    {
        *pcbWritten = 0;
        if (m_cPages == 0) return S_OK;  // no page, no file
        std::string kids;
        for (int n = 0; n < m_cPages; ++n) kids += (n ? " " : "") + std::to_string(Object(n, 0)) + " 0 R";
        KV_RETURN_IF_FAILED(Whole(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(m_cPages) + " >>"));
        KV_RETURN_IF_FAILED(Whole(1, "<< /Type /Catalog /Pages 2 0 R >>"));
        const ULONGLONG ullXref = m_file.Size();
        std::string xref = "xref\n0 " + std::to_string(m_offsets.size()) + "\n0000000000 65535 f \n";
        for (size_t i = 1; i < m_offsets.size(); ++i) {
            char sz[24];
            snprintf(sz, sizeof(sz), "%010llu 00000 n \n", static_cast<unsigned long long>(m_offsets[i]));
            xref += sz;
        }
        xref += "trailer\n<< /Size " + std::to_string(m_offsets.size()) + " /Root 1 0 R >>\nstartxref\n" +
                std::to_string(ullXref) + "\n%%EOF\n";
        KV_RETURN_IF_FAILED(m_file.Write(xref));
        *pcbWritten = m_file.Size();
        return m_file.Keep();
    }
    int Pages() const override { return m_cPages; }

private:
    static DWORD Object(int nPage, DWORD dwWhich) { return 3 + 4 * static_cast<DWORD>(nPage) + dwWhich; }
    HRESULT Begin(DWORD dwObject, const std::string& text)
    {
        if (m_offsets.size() <= dwObject) m_offsets.resize(dwObject + 1);
        m_offsets[dwObject] = m_file.Size();
        return m_file.Write(std::to_string(dwObject) + " 0 obj\n" + text);
    }
    HRESULT Whole(DWORD dwObject, const std::string& text) { return Begin(dwObject, text + "\nendobj\n"); }

    COutputFile m_file;
    PAGE_SHAPE m_shape{};
    std::vector<BYTE> m_line;
    std::unique_ptr<CBlockDeflate> m_pDeflate;
    std::vector<ULONGLONG> m_offsets{0, 0, 0};
    ULONGLONG m_ullPageStart = 0;
    ULONGLONG m_cbStream = 0;
    int m_cPages = 0;
};

}  // namespace

std::unique_ptr<CPageWriter> CreatePdfWriter(const std::wstring& path) { return std::make_unique<CPdfWriter>(path); }
