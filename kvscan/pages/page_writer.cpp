#include "kvscan/pages/page_writer.h"

#include "base/srw_lock.h"
#include "base/status.h"
#include "base/unique_any.h"
#include "kvscan/output/text.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

namespace {

const OUTPUT_FORMAT kFormats[] = {
    {L".pdf", "PDF", OUTPUT_PDF, true, true},   {L".tif", "TIFF", OUTPUT_TIFF, true, false},
    {L".tiff", "TIFF", OUTPUT_TIFF, true, false}, {L".png", "PNG", OUTPUT_PNG, false, true},
    {L".bmp", "BMP", OUTPUT_BMP, false, false}, {L".pnm", "PNM", OUTPUT_PNM, false, true},
    {L".pbm", "PNM", OUTPUT_PNM, false, true},  {L".pgm", "PNM", OUTPUT_PNM, false, true},
    {L".ppm", "PNM", OUTPUT_PNM, false, true},
};
// Standard output takes PNM pages one after another, as a stream of them.
const OUTPUT_FORMAT kStandardOutput = {L"-", "PNM", OUTPUT_PNM, true, true};

// The most a BMP holds back of its lines before writing them.
constexpr DWORD kBmpRun = 1024 * 1024;
// The pieces a PDF image is compressed in, each on a worker thread.
constexpr size_t kDeflateBlock = 1024 * 1024;
constexpr unsigned kMaxDeflateWorkers = 4;

DWORD SamplesPerPixel(PAGE_FORMAT format) { return format == PAGE_COLOR ? 3 : 1; }

/// \brief How a format wants the driver's samples.
struct SAMPLE_LAYOUT {
    bool bBigEndian;    // 16-bit samples most significant byte first
    bool bBgr;          // colour as B G R
    bool bZeroIsBlack;  // black and white with a clear bit black
};

// One line of the driver's into the packed layout a format wants.
void PackLine(const PAGE_SHAPE& shape, const SAMPLE_LAYOUT& layout, const BYTE* pbySource, BYTE* pbyTarget)
{
    const size_t cb = static_cast<size_t>(PackedBytesPerLine(shape));
    if (shape.format == PAGE_BLACK_WHITE) {
        for (size_t i = 0; i < cb; ++i) pbyTarget[i] = layout.bZeroIsBlack ? BYTE(~pbySource[i]) : pbySource[i];
        return;
    }
    if (shape.format == PAGE_COLOR && layout.bBgr && shape.byBits == 8) {
        // Each pixel's red and blue exchanged in one pass.
        for (size_t i = 0; i + 2 < cb; i += 3) {
            pbyTarget[i] = pbySource[i + 2];
            pbyTarget[i + 1] = pbySource[i + 1];
            pbyTarget[i + 2] = pbySource[i];
        }
        return;
    }
    if (shape.byBits == 16) {
        for (size_t i = 0; i + 1 < cb; i += 2) {
            pbyTarget[i] = layout.bBigEndian ? pbySource[i + 1] : pbySource[i];
            pbyTarget[i + 1] = layout.bBigEndian ? pbySource[i] : pbySource[i + 1];
        }
    } else {
        memcpy(pbyTarget, pbySource, cb);
    }
    if (shape.format == PAGE_COLOR && layout.bBgr) {
        const size_t cbSample = shape.byBits / 8;
        for (size_t x = 0; x < shape.dwWidth; ++x)
            for (size_t b = 0; b < cbSample; ++b)
                std::swap(pbyTarget[x * 3 * cbSample + b], pbyTarget[x * 3 * cbSample + 2 * cbSample + b]);
    }
}

// Writes cb bytes to h, in pieces a pipe takes; *pullSize counts them.
HRESULT WriteAll(HANDLE h, const void* pv, size_t cb, ULONGLONG* pullSize)
{
    const BYTE* pby = static_cast<const BYTE*>(pv);
    while (cb != 0) {
        DWORD cbDone = 0;
        KV_RETURN_HR_IF(!::WriteFile(h, pby, static_cast<DWORD>(std::min<size_t>(cb, 1u << 20)), &cbDone, nullptr),
                        HResultFromLastError());
        KV_RETURN_HR_IF(cbDone == 0, HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
        pby += cbDone;
        cb -= cbDone;
        *pullSize += cbDone;
    }
    return S_OK;
}

/// \brief An output file: created at the first write, deleted unless kept.
class COutputFile {
public:
    explicit COutputFile(std::wstring path) : m_path(std::move(path)) {}
    ~COutputFile()
    {
        if (m_hFile && !m_bKeep) {
            m_hFile.reset();
            ::DeleteFileW(m_path.c_str());
        }
    }
    COutputFile(const COutputFile&) = delete;
    COutputFile& operator=(const COutputFile&) = delete;

    HRESULT Write(const void* pv, size_t cb)
    {
        if (!m_hFile) {
            m_hFile.reset(::CreateFileW(m_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
            KV_RETURN_HR_IF(!m_hFile, HResultFromLastError());
        }
        return WriteAll(m_hFile.get(), pv, cb, &m_ullSize);
    }
    HRESULT Write(const std::string& text) { return Write(text.data(), text.size()); }
    /// Writes cb bytes at ullAt, which may lie beyond the end (the file grows
    /// to hold them); later writes go on at the end again.
    HRESULT WriteAt(ULONGLONG ullAt, const void* pv, size_t cb)
    {
        if (!m_hFile) KV_RETURN_IF_FAILED(Write(nullptr, 0));
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(ullAt);
        KV_RETURN_HR_IF(!::SetFilePointerEx(m_hFile.get(), at, nullptr, FILE_BEGIN), HResultFromLastError());
        ULONGLONG ullWritten = 0;
        const HRESULT hr = WriteAll(m_hFile.get(), pv, cb, &ullWritten);
        m_ullSize = std::max(m_ullSize, ullAt + ullWritten);
        at.QuadPart = static_cast<LONGLONG>(m_ullSize);
        KV_RETURN_HR_IF(!::SetFilePointerEx(m_hFile.get(), at, nullptr, FILE_BEGIN) && SUCCEEDED(hr),
                        HResultFromLastError());
        return hr;
    }
    ULONGLONG Size() const { return m_ullSize; }
    /// Cuts the file back to ullSize bytes.
    HRESULT Truncate(ULONGLONG ullSize)
    {
        if (!m_hFile) return S_OK;
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(ullSize);
        KV_RETURN_HR_IF(!::SetFilePointerEx(m_hFile.get(), at, nullptr, FILE_BEGIN), HResultFromLastError());
        KV_RETURN_HR_IF(!::SetEndOfFile(m_hFile.get()), HResultFromLastError());
        m_ullSize = ullSize;
        return S_OK;
    }
    /// Closes the file and keeps it.
    HRESULT Keep()
    {
        m_bKeep = true;
        m_hFile.reset();
        return S_OK;
    }

private:
    std::wstring m_path;
    unique_hfile m_hFile;
    ULONGLONG m_ullSize = 0;
    bool m_bKeep = false;
};

/// \brief Standard output, written as it is: never created, never deleted.
class CStandardOutput {
public:
    HRESULT Write(const void* pv, size_t cb)
    {
        return WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE), pv, cb, &m_ullSize);
    }
    HRESULT Write(const std::string& text) { return Write(text.data(), text.size()); }
    ULONGLONG Size() const { return m_ullSize; }

private:
    ULONGLONG m_ullSize = 0;
};

/// \brief A zlib stream at zlib's fastest level, compressed on worker
/// threads while the next lines are read.
///
/// The data is cut into blocks of kDeflateBlock bytes; each block is
/// compressed on its own (a raw deflate without a dictionary, ended by a sync
/// flush, so that it ends on a byte), and the blocks are joined in their
/// order between the zlib header and an empty last block with the Adler-32
/// of all the data: one valid stream, which any inflater reads whole.  At
/// most a few blocks per worker wait; beyond that the caller waits.
class CBlockDeflate {
public:
    CBlockDeflate()
    {
        ::InitializeSRWLock(&m_lock);
        ::InitializeConditionVariable(&m_cvWork);
        ::InitializeConditionVariable(&m_cvDone);
        const unsigned cProcessors = std::thread::hardware_concurrency();
        m_cWorkers = std::clamp<unsigned>(cProcessors > 1 ? cProcessors - 1 : 1, 1, kMaxDeflateWorkers);
    }
    ~CBlockDeflate()
    {
        {
            CSrwExclusive hold(m_lock);
            m_bStop = true;
        }
        ::WakeAllConditionVariable(&m_cvWork);
        for (std::thread& t : m_workers) t.join();
    }
    CBlockDeflate(const CBlockDeflate&) = delete;
    CBlockDeflate& operator=(const CBlockDeflate&) = delete;

    /// Takes cb bytes; hands each piece of the stream that is ready, in
    /// order, to sink(const BYTE*, size_t).
    template <typename TSink>
    HRESULT Add(const BYTE* pby, size_t cb, TSink&& sink)
    {
        while (cb != 0) {
            if (!m_pFilling) {
                // Blocks handed on are used again, with the memory they have.
                if (m_spare.empty()) {
                    m_pFilling = std::make_unique<BLOCK>();
                    m_pFilling->in.reserve(kDeflateBlock);
                } else {
                    m_pFilling = std::move(m_spare.back());
                    m_spare.pop_back();
                    m_pFilling->in.clear();
                    m_pFilling->bDone = false;
                }
            }
            const size_t cbTake = std::min(cb, kDeflateBlock - m_pFilling->in.size());
            m_pFilling->in.insert(m_pFilling->in.end(), pby, pby + cbTake);
            pby += cbTake;
            cb -= cbTake;
            if (m_pFilling->in.size() == kDeflateBlock) KV_RETURN_IF_FAILED(Submit(sink));
        }
        return S_OK;
    }
    /// Ends the stream: every block, the last block and the checksum.  Add
    /// then begins another stream.
    template <typename TSink>
    HRESULT Finish(TSink&& sink)
    {
        if (m_pFilling && !m_pFilling->in.empty()) KV_RETURN_IF_FAILED(Submit(sink));
        KV_RETURN_IF_FAILED(Pass(0, sink));
        if (!m_bHeaderWritten) KV_RETURN_IF_FAILED(Header(sink));
        // An empty last block of fixed codes, then the Adler-32, most
        // significant byte first.
        const BYTE abEnd[] = {0x03, 0x00, BYTE(m_ulAdler >> 24), BYTE(m_ulAdler >> 16), BYTE(m_ulAdler >> 8),
                              BYTE(m_ulAdler)};
        // The next stream starts afresh, on the same workers.
        m_ulAdler = 1;
        m_bHeaderWritten = false;
        return sink(abEnd, sizeof(abEnd));
    }

private:
    struct BLOCK {
        std::vector<BYTE> in;
        std::vector<BYTE> out;  // its first cbOut bytes
        size_t cbOut = 0;
        uLong ulAdler = 0;
        HRESULT hr = S_OK;
        bool bDone = false;
    };

    template <typename TSink>
    HRESULT Header(TSink&& sink)
    {
        // Deflate with a 32 KiB window at the fastest level: what
        // deflateInit(Z_BEST_SPEED) writes.
        static const BYTE abHeader[] = {0x78, 0x01};
        m_bHeaderWritten = true;
        return sink(abHeader, sizeof(abHeader));
    }
    template <typename TSink>
    HRESULT Submit(TSink&& sink)
    {
        // A worker more while blocks wait for one, up to m_cWorkers.
        if (m_workers.size() < m_cWorkers && m_workers.size() < m_order.size() + 1) {
            try {
                m_workers.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                if (m_workers.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);  // no thread at all
            }
        }
        {
            CSrwExclusive hold(m_lock);
            m_todo.push_back(m_pFilling.get());
            m_order.push_back(std::move(m_pFilling));
        }
        ::WakeConditionVariable(&m_cvWork);
        return Pass(m_cWorkers * 2, sink);
    }
    // Hands on the blocks done at the head of the order, waiting while more
    // than cMaxWaiting are left.
    template <typename TSink>
    HRESULT Pass(size_t cMaxWaiting, TSink&& sink)
    {
        while (!m_order.empty()) {
            BLOCK* pHead = m_order.front().get();
            {
                CSrwExclusive hold(m_lock);
                while (!pHead->bDone && m_order.size() > cMaxWaiting)
                    ::SleepConditionVariableSRW(&m_cvDone, &m_lock, INFINITE, 0);
                if (!pHead->bDone) return S_OK;
            }
            KV_RETURN_IF_FAILED(pHead->hr);
            if (!m_bHeaderWritten) KV_RETURN_IF_FAILED(Header(sink));
            if (pHead->cbOut) KV_RETURN_IF_FAILED(sink(pHead->out.data(), pHead->cbOut));
            m_ulAdler = adler32_combine(m_ulAdler, pHead->ulAdler, static_cast<z_off_t>(pHead->in.size()));
            m_spare.push_back(std::move(m_order.front()));
            m_order.pop_front();
        }
        return S_OK;
    }
    void Work()
    {
        z_stream stream{};
        const bool bReady = deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        for (;;) {
            BLOCK* pBlock = nullptr;
            {
                CSrwExclusive hold(m_lock);
                while (!m_bStop && m_todo.empty()) ::SleepConditionVariableSRW(&m_cvWork, &m_lock, INFINITE, 0);
                if (m_bStop) break;
                pBlock = m_todo.front();
                m_todo.pop_front();
            }
            const HRESULT hr = bReady ? Compress(&stream, pBlock) : E_OUTOFMEMORY;
            {
                CSrwExclusive hold(m_lock);
                pBlock->hr = hr;
                pBlock->bDone = true;
            }
            ::WakeConditionVariable(&m_cvDone);
        }
        if (bReady) deflateEnd(&stream);
    }
    static HRESULT Compress(z_stream* pStream, BLOCK* pBlock) noexcept
    {
        try {
            pBlock->ulAdler = adler32(adler32(0, nullptr, 0), pBlock->in.data(), static_cast<uInt>(pBlock->in.size()));
            if (deflateReset(pStream) != Z_OK) return E_FAIL;
            const size_t cbBound = deflateBound(pStream, static_cast<uLong>(pBlock->in.size())) + 16;
            if (pBlock->out.size() < cbBound) pBlock->out.resize(cbBound);
            pStream->next_in = pBlock->in.data();
            pStream->avail_in = static_cast<uInt>(pBlock->in.size());
            size_t cbOut = 0;
            for (;;) {
                pStream->next_out = pBlock->out.data() + cbOut;
                pStream->avail_out = static_cast<uInt>(pBlock->out.size() - cbOut);
                if (deflate(pStream, Z_SYNC_FLUSH) == Z_STREAM_ERROR) return E_FAIL;
                cbOut = pBlock->out.size() - pStream->avail_out;
                if (pStream->avail_in == 0 && pStream->avail_out != 0) break;
                pBlock->out.resize(pBlock->out.size() * 2);
            }
            pBlock->cbOut = cbOut;
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    unsigned m_cWorkers = 1;
    std::vector<std::thread> m_workers;
    SRWLOCK m_lock;
    CONDITION_VARIABLE m_cvWork;  // a block to compress, or the end
    CONDITION_VARIABLE m_cvDone;  // a block compressed
    bool m_bStop = false;
    std::deque<BLOCK*> m_todo;                  // under m_lock
    std::deque<std::unique_ptr<BLOCK>> m_order;  // the caller's: every block submitted, not yet handed on
    std::unique_ptr<BLOCK> m_pFilling;
    std::vector<std::unique_ptr<BLOCK>> m_spare;
    uLong m_ulAdler = 1;  // of the blocks handed on
    bool m_bHeaderWritten = false;
};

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
        if (shape.format != PAGE_BLACK_WHITE) header += shape.byBits == 16 ? "65535\n" : "255\n";
        m_ullPageStart = m_pSink->Size();
        return m_pSink->Write(header);
    }
    HRESULT WriteLines(const BYTE* pbyLines, DWORD cLines) override
    {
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

// ---------------------------------------------------------------- PDF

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

// ---------------------------------------------------------------- PNG

void PutBigEndian(std::string* pOut, DWORD dw)
{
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
        PutBigEndian(&density, static_cast<DWORD>(shape.dwDpiX / 0.0254 + 0.5));
        PutBigEndian(&density, static_cast<DWORD>(shape.dwDpiY / 0.0254 + 0.5));
        density.push_back(1);
        return Chunk("pHYs", density.data(), density.size());
    }
    HRESULT WriteLines(const BYTE* pbyLines, DWORD cLines) override
    {
        auto sink = [this](const BYTE* pby, size_t cb) { return Chunk("IDAT", pby, cb); };
        for (DWORD i = 0; i < cLines; ++i) {
            PackLine(m_shape, {true, false, true}, pbyLines + size_t{i} * m_shape.dwBytesPerLine, m_line.data() + 1);
            KV_RETURN_IF_FAILED(m_pDeflate->Add(m_line.data(), m_line.size(), sink));
        }
        return S_OK;
    }
    HRESULT EndPage() override
    {
        auto sink = [this](const BYTE* pby, size_t cb) { return Chunk("IDAT", pby, cb); };
        KV_RETURN_IF_FAILED(m_pDeflate->Finish(sink));
        KV_RETURN_IF_FAILED(Chunk("IEND", nullptr, 0));
        m_cPages = 1;
        return S_OK;
    }
    void DropPage() override { m_file.Truncate(0); }
    HRESULT Finish(ULONGLONG* pcbWritten) override
    {
        *pcbWritten = m_file.Size();
        return m_cPages ? m_file.Keep() : S_OK;
    }
    int Pages() const override { return m_cPages; }

private:
    HRESULT Chunk(const char* pszType, const void* pv, size_t cb)
    {
        std::string head;
        PutBigEndian(&head, static_cast<DWORD>(cb));
        head.append(pszType, 4);
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(pszType), 4);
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
        m_page = SCANNED_PAGE{shape.format, shape.dwWidth, 0, static_cast<DWORD>(cbLine), shape.dwDpiX,
                              shape.dwDpiY, {}};
        m_page.pixels.reserve(cbLine * shape.dwHeight);
        return S_OK;
    }
    HRESULT WriteLines(const BYTE* pbyLines, DWORD cLines) override
    {
        const size_t cbLine = m_page.dwBytesPerLine;
        const size_t cbOld = m_page.pixels.size();
        m_page.pixels.resize(cbOld + cbLine * cLines);
        for (DWORD i = 0; i < cLines; ++i)
            memcpy(m_page.pixels.data() + cbOld + i * cbLine, pbyLines + size_t{i} * m_shape.dwBytesPerLine, cbLine);
        m_page.dwHeight += cLines;
        return S_OK;
    }
    HRESULT EndPage() override
    {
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
        const WORD wBits = shape.format == PAGE_COLOR ? 24 : shape.format == PAGE_GREY ? 8 : 1;
        const DWORD cPalette = shape.format == PAGE_COLOR ? 0 : shape.format == PAGE_GREY ? 256 : 2;
        const DWORD cbLine = static_cast<DWORD>(PackedBytesPerLine(shape));
        m_cbStride = (cbLine + 3) & ~3u;
        BITMAPFILEHEADER fh{};
        BITMAPINFOHEADER ih{};
        fh.bfType = 0x4D42;
        fh.bfOffBits = sizeof(fh) + sizeof(ih) + cPalette * 4;
        ih.biSize = sizeof(ih);
        ih.biWidth = static_cast<LONG>(shape.dwWidth);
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
        KV_RETURN_HR_IF(cLines > m_shape.dwHeight - m_cLinesDone - m_cRunHeld, E_UNEXPECTED);
        for (DWORD i = 0; i < cLines; ++i) {
            BYTE* pTarget = m_run.data() + size_t{m_cRunLines - 1 - m_cRunHeld} * m_cbStride;
            PackLine(m_shape, {false, true, true}, pbyLines + size_t{i} * m_shape.dwBytesPerLine, pTarget);
            if (++m_cRunHeld == m_cRunLines) KV_RETURN_IF_FAILED(WriteRun());
        }
        return S_OK;
    }
    HRESULT EndPage() override
    {
        if (m_cRunHeld) KV_RETURN_IF_FAILED(WriteRun());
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
        const DWORD cLinesBelow = m_shape.dwHeight - m_cLinesDone - m_cRunHeld;
        const size_t cbRun = size_t{m_cRunHeld} * m_cbStride;
        KV_RETURN_IF_FAILED(m_file.WriteAt(m_ullPixels + ULONGLONG{cLinesBelow} * m_cbStride,
                                           m_run.data() + m_run.size() - cbRun, cbRun));
        m_cLinesDone += m_cRunHeld;
        m_cRunHeld = 0;
        return S_OK;
    }

    COutputFile m_file;
    PAGE_SHAPE m_shape{};
    DWORD m_cbStride = 0;
    ULONGLONG m_ullPixels = 0;  // where the bottom line starts
    DWORD m_cLinesDone = 0;     // lines in the file
    DWORD m_cRunLines = 0;
    DWORD m_cRunHeld = 0;  // lines in the run, not yet in the file
    std::vector<BYTE> m_run;
    int m_cPages = 0;
};

/// \brief A TIFF of one frame per page, through the platform's encoder.
class CTiffWriter : public CWholePageWriter {
public:
    explicit CTiffWriter(const std::wstring& path) : m_path(path) {}
    ~CTiffWriter() override
    {
        if (!m_bKept && m_encoder.IsOpen()) {
            m_encoder.Close();
            ::DeleteFileW(m_path.c_str());
        }
    }
    HRESULT Finish(ULONGLONG* pcbWritten) override
    {
        *pcbWritten = 0;
        if (Pages() == 0) return S_OK;
        KV_RETURN_IF_FAILED(m_encoder.Commit(pcbWritten));
        m_bKept = true;
        return S_OK;
    }

protected:
    HRESULT WritePage(SCANNED_PAGE* pPage) override
    {
        if (!m_encoder.IsOpen()) KV_RETURN_IF_FAILED(m_encoder.Open(m_path, GUID_ContainerFormatTiff));
        return m_encoder.AddFrame(pPage);
    }

private:
    std::wstring m_path;
    CWicFileEncoder m_encoder;
    bool m_bKept = false;
};

// ---------------------------------------------------------------- one file per page

std::unique_ptr<CPageWriter> CreateFileWriter(const std::wstring& path, const OUTPUT_FORMAT& format)
{
    switch (format.kind) {
    case OUTPUT_PDF: return std::make_unique<CPdfWriter>(path);
    case OUTPUT_TIFF: return std::make_unique<CTiffWriter>(path);
    case OUTPUT_PNG: return std::make_unique<CPngWriter>(path);
    case OUTPUT_BMP: return std::make_unique<CBmpWriter>(path);
    case OUTPUT_PNM: break;
    }
    return std::make_unique<CPnmFileWriter>(path);
}

/// \brief Each page in a file of its own, named by its number.
class CNumberedFilesWriter : public CPageWriter {
public:
    CNumberedFilesWriter(const std::wstring& pattern, const OUTPUT_FORMAT& format)
        : m_pattern(pattern), m_format(format)
    {
    }
    HRESULT BeginPage(const PAGE_SHAPE& shape) override
    {
        m_pPage = CreateFileWriter(PagePath(m_pattern, m_cPages + 1), m_format);
        return m_pPage->BeginPage(shape);
    }
    HRESULT WriteLines(const BYTE* pbyLines, DWORD cLines) override { return m_pPage->WriteLines(pbyLines, cLines); }
    HRESULT EndPage() override
    {
        KV_RETURN_IF_FAILED(m_pPage->EndPage());
        ULONGLONG cb = 0;
        KV_RETURN_IF_FAILED(m_pPage->Finish(&cb));
        m_pPage.reset();
        m_cbWritten += cb;
        ++m_cPages;
        return S_OK;
    }
    void DropPage() override { m_pPage.reset(); }
    HRESULT Finish(ULONGLONG* pcbWritten) override
    {
        *pcbWritten = m_cbWritten;
        return S_OK;
    }
    int Pages() const override { return m_cPages; }

private:
    std::wstring m_pattern;
    const OUTPUT_FORMAT& m_format;
    std::unique_ptr<CPageWriter> m_pPage;
    ULONGLONG m_cbWritten = 0;
    int m_cPages = 0;
};

}  // namespace

ULONGLONG PackedBytesPerLine(const PAGE_SHAPE& shape)
{
    if (shape.format == PAGE_BLACK_WHITE) return (ULONGLONG{shape.dwWidth} + 7) / 8;
    return ULONGLONG{shape.dwWidth} * SamplesPerPixel(shape.format) * (shape.byBits == 16 ? 2 : 1);
}

const OUTPUT_FORMAT* OutputFormatOfPath(const std::wstring& path)
{
    if (path == L"-") return &kStandardOutput;
    const size_t dot = path.find_last_of(L'.');
    if (dot == std::wstring::npos || path.find_first_of(L"\\/", dot) != std::wstring::npos) return nullptr;
    std::wstring extension = path.substr(dot);
    for (wchar_t& ch : extension) ch = static_cast<wchar_t>(std::towlower(ch));
    for (const OUTPUT_FORMAT& f : kFormats)
        if (extension == f.pszExtension) return &f;
    return nullptr;
}

std::string OutputFormatList()
{
    return "PDF (.pdf), TIFF (.tif, .tiff), PNG (.png), BMP (.bmp), PNM (.pnm, .pbm, .pgm, .ppm; - for standard "
           "output)";
}

bool HasPageNumber(const std::wstring& pattern)
{
    const size_t at = pattern.find(L'%');
    return at != std::wstring::npos && pattern.compare(at, 2, L"%d") == 0 &&
           pattern.find(L'%', at + 2) == std::wstring::npos;
}

std::wstring PagePath(const std::wstring& pattern, int nPage)
{
    if (!HasPageNumber(pattern)) return pattern;
    const size_t at = pattern.find(L"%d");
    return pattern.substr(0, at) + std::to_wstring(nPage) + pattern.substr(at + 2);
}

std::unique_ptr<CPageWriter> CreatePageWriter(const std::wstring& path, const OUTPUT_FORMAT& format)
{
    if (path == L"-") return std::make_unique<CPnmStandardOutputWriter>();
    if (HasPageNumber(path)) return std::make_unique<CNumberedFilesWriter>(path, format);
    return CreateFileWriter(path, format);
}
