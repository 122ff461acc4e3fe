#include "kvscan/pages/pdf_writer.h"

#include "base/status.h"
#include "kvscan/pages/output_file.h"
#include "kvscan/pages/page_encoders.h"

#include <cstdio>
#include <vector>

namespace {

std::string Points(DWORD dwPixels, DWORD dwDpi)
{
    char sz[32];
    snprintf(sz, sizeof(sz), "%.4f", dwPixels * 72.0 / (dwDpi ? dwDpi : 72));
    return sz;
}

/// \brief A PDF of one image per page, each page the scanned size, that is
/// a whole PDF after every page.
///
/// Each image is encoded as its lines come; when the page ends, its objects,
/// the page tree and a cross-reference section for them are appended as an
/// update of the file (the first page's the file's first section, every
/// later one pointing back to the one before), so that the file holds every
/// page ended so far whenever kvscan is ended, from inside or from outside.
///
/// Objects: 1 the catalogue and 2 the page tree (written again with each
/// page); page n (from 0) has 3 + 3n its page, 4 + 3n its image and 5 + 3n
/// its content.
class CPdfWriter : public CPageWriter {
public:
    CPdfWriter(const std::wstring& path, const WRITE_OPTIONS& options) : m_file(path), m_options(options) {}

    HRESULT BeginPage(const PAGE_SHAPE& shape) override
    {
        m_shape = shape;
        m_pEncoder = CreatePageEncoder(EncodingOfPage(shape, m_options), m_options);
        return m_pEncoder->Begin(shape);
    }
    HRESULT WriteLines(const BYTE* pbyLines, DWORD cLines) override { return m_pEncoder->Lines(pbyLines, cLines); }
    HRESULT EndPage() override
    {
        std::vector<BYTE> data;
        std::string filter;
        KV_RETURN_IF_FAILED(m_pEncoder->End(&data, &filter));
        m_pEncoder.reset();
        const ULONGLONG ullStart = m_file.Size();
        const HRESULT hr = AppendPage(data, filter);
        // A page that could not be appended whole is taken back: the file
        // ends with the update before it.
        if (FAILED(hr)) {
            m_file.Truncate(ullStart);
            m_offsets.resize(Object(m_cPages, 0));
            return hr;
        }
        m_file.KeepAlways();
        ++m_cPages;
        return S_OK;
    }
    void DropPage() override { m_pEncoder.reset(); }
    HRESULT Finish(ULONGLONG* pcbWritten) override
    {
        *pcbWritten = 0;
        if (m_cPages == 0) return S_OK;  // no page, no file
        *pcbWritten = m_file.Size();
        return m_file.Keep();
    }
    int Pages() const override { return m_cPages; }

private:
    static DWORD Object(int nPage, DWORD dwWhich) { return 3 + 3 * static_cast<DWORD>(nPage) + dwWhich; }

    // The page's objects and the update that makes them part of the file,
    // after the page's lines are all in: the file is short of a whole PDF
    // only while these few writes are made.
    HRESULT AppendPage(const std::vector<BYTE>& data, const std::string& filter)
    {
        std::string text;
        const bool bFirst = m_cPages == 0;
        if (bFirst) text = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
        const DWORD dwPage = Object(m_cPages, 0);
        const char* pszSpace = m_shape.format == PAGE_COLOR ? "/DeviceRGB" : "/DeviceGray";
        Begin(&text, dwPage + 1);
        text += "<< /Type /XObject /Subtype /Image /Width " + std::to_string(m_shape.dwWidth) + " /Height " +
                std::to_string(m_shape.dwHeight) + " /ColorSpace " + pszSpace + " /BitsPerComponent " +
                std::to_string(m_shape.byBits) + " " + filter + " /Length " + std::to_string(data.size()) +
                " >>\nstream\n";
        KV_RETURN_IF_FAILED(m_file.Write(text));
        KV_RETURN_IF_FAILED(m_file.Write(data.data(), data.size()));
        text = "\nendstream\nendobj\n";
        const std::string width = Points(m_shape.dwWidth, m_shape.dwDpiX);
        const std::string height = Points(m_shape.dwHeight, m_shape.dwDpiY);
        const std::string content = "q " + width + " 0 0 " + height + " 0 0 cm /Im0 Do Q\n";
        Whole(&text, dwPage + 2,
              "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
        Whole(&text, dwPage,
              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + width + " " + height + "] /Resources << /XObject << /Im0 " +
                  std::to_string(dwPage + 1) + " 0 R >> >> /Contents " + std::to_string(dwPage + 2) + " 0 R >>");
        std::string kids;
        for (int n = 0; n <= m_cPages; ++n) kids += (n ? " " : "") + std::to_string(Object(n, 0)) + " 0 R";
        Whole(&text, 2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(m_cPages + 1) + " >>");
        if (bFirst) Whole(&text, 1, "<< /Type /Catalog /Pages 2 0 R >>");

        // This update's cross-reference section: the objects it wrote (the
        // first also the free head of the list), then the trailer.
        const ULONGLONG ullXref = m_file.Size() + text.size();
        text += "xref\n";
        if (bFirst) {
            text += "0 " + std::to_string(dwPage + 3) + "\n0000000000 65535 f \n";
            for (DWORD dw = 1; dw < dwPage + 3; ++dw) text += Entry(m_offsets[dw]);
        } else {
            text += "2 1\n" + Entry(m_offsets[2]) + std::to_string(dwPage) + " 3\n";
            for (DWORD dw = dwPage; dw < dwPage + 3; ++dw) text += Entry(m_offsets[dw]);
        }
        text += "trailer\n<< /Size " + std::to_string(dwPage + 3) + " /Root 1 0 R" +
                (bFirst ? std::string() : " /Prev " + std::to_string(m_ullLastXref)) + " >>\nstartxref\n" +
                std::to_string(ullXref) + "\n%%EOF\n";
        KV_RETURN_IF_FAILED(m_file.Write(text));
        m_ullLastXref = ullXref;
        return S_OK;
    }
    static std::string Entry(ULONGLONG ullOffset)
    {
        char sz[24];
        snprintf(sz, sizeof(sz), "%010llu 00000 n \n", static_cast<unsigned long long>(ullOffset));
        return sz;
    }
    // Object dwObject starts in *pText, which goes to the file at its end.
    void Begin(std::string* pText, DWORD dwObject)
    {
        if (m_offsets.size() <= dwObject) m_offsets.resize(dwObject + 1);
        m_offsets[dwObject] = m_file.Size() + pText->size();
        *pText += std::to_string(dwObject) + " 0 obj\n";
    }
    void Whole(std::string* pText, DWORD dwObject, const std::string& body)
    {
        Begin(pText, dwObject);
        *pText += body + "\nendobj\n";
    }

    COutputFile m_file;
    WRITE_OPTIONS m_options;
    PAGE_SHAPE m_shape{};
    std::unique_ptr<CPageEncoder> m_pEncoder;
    std::vector<ULONGLONG> m_offsets{0, 0, 0};
    ULONGLONG m_ullLastXref = 0;
    int m_cPages = 0;
};

}  // namespace

std::unique_ptr<CPageWriter> CreatePdfWriter(const std::wstring& path, const WRITE_OPTIONS& options)
{
    return std::make_unique<CPdfWriter>(path, options);
}
