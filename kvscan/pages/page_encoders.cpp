#include "kvscan/pages/page_encoders.h"

#include "base/com_ptr.h"
#include "base/srw_lock.h"
#include "base/status.h"
#include "kvscan/pages/block_deflate.h"
#include "kvscan/pages/g4_encoder.h"
#include "kvscan/pages/page_lines.h"

#include <objbase.h>
#include <oleauto.h>
#include <wincodec.h>

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>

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

/// \brief Baseline JPEG through the platform's encoder (WIC), at the
/// quality asked for, given the lines as they come.
class CJpegEncoder : public CPageEncoder {
public:
    explicit CJpegEncoder(int nQuality) : m_nQuality(nQuality)
    {
        ::InitializeSRWLock(&m_lock);
        ::InitializeConditionVariable(&m_cvChanged);
    }
    ~CJpegEncoder() override { StopWorker(); }

    HRESULT Begin(const PAGE_SHAPE& shape) override
    {
        KV_RETURN_HR_IF(shape.byBits != 8 || shape.format == PAGE_BLACK_WHITE, E_INVALIDARG);
        m_shape = shape;
        m_line.resize(static_cast<size_t>(PackedBytesPerLine(shape)));
        m_pFrame.reset();
        m_pEncoder.reset();
        m_pStream.reset();
        KV_RETURN_IF_FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                               IID_IWICImagingFactory, m_pFactory.put_void()));
        KV_RETURN_IF_FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, m_pStream.put()));
        KV_RETURN_IF_FAILED(m_pFactory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, m_pEncoder.put()));
        KV_RETURN_IF_FAILED(m_pEncoder->Initialize(m_pStream.get(), WICBitmapEncoderNoCache));
        CComPtr<IPropertyBag2> pOptions;
        KV_RETURN_IF_FAILED(m_pEncoder->CreateNewFrame(m_pFrame.put(), pOptions.put()));
        PROPBAG2 option{};
        option.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
        VARIANT value;
        ::VariantInit(&value);
        value.vt = VT_R4;
        value.fltVal = static_cast<float>(m_nQuality) / 100.0f;
        KV_RETURN_IF_FAILED(pOptions->Write(1, &option, &value));
        KV_RETURN_IF_FAILED(m_pFrame->Initialize(pOptions.get()));
        KV_RETURN_IF_FAILED(m_pFrame->SetSize(shape.dwWidth, shape.dwHeight));
        KV_RETURN_IF_FAILED(m_pFrame->SetResolution(shape.dwDpiX, shape.dwDpiY));
        const WICPixelFormatGUID wanted =
            shape.format == PAGE_COLOR ? GUID_WICPixelFormat24bppBGR : GUID_WICPixelFormat8bppGray;
        WICPixelFormatGUID format = wanted;
        KV_RETURN_IF_FAILED(m_pFrame->SetPixelFormat(&format));
        KV_RETURN_HR_IF(!IsEqualGUID(format, wanted), WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT);
        m_hrWorker = S_OK;
        m_bEnding = false;
        try {
            m_worker = std::thread([this] { Work(); });
        } catch (const std::system_error&) {
            return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
        }
        return S_OK;
    }
    HRESULT Lines(const BYTE* pbyLines, DWORD cLines) override
    {
        // The lines go to the encoder on a thread of its own, a run of them
        // at a time (colour turned to B G R), while the next are read.
        const size_t cbLine = m_line.size();
        for (DWORD i = 0; i < cLines; ++i) {
            if (!m_pFilling) {
                m_pFilling = TakeSpare();
                KV_RETURN_HR_IF(!m_pFilling, E_OUTOFMEMORY);
                m_pFilling->cLines = 0;
            }
            BYTE* pbyTarget = m_pFilling->bytes.data() + size_t{m_pFilling->cLines} * cbLine;
            const BYTE* pbySource = pbyLines + size_t{i} * m_shape.dwBytesPerLine;
            if (m_shape.format == PAGE_GREY) memcpy(pbyTarget, pbySource, cbLine);
            else PackLine(m_shape, {false, true, false}, pbySource, pbyTarget);
            if (++m_pFilling->cLines == kRunLines) KV_RETURN_IF_FAILED(Hand(std::move(m_pFilling)));
        }
        return S_OK;
    }
    HRESULT End(std::vector<BYTE>* pData, std::string* pDictionary) override
    {
        if (m_pFilling && m_pFilling->cLines) KV_RETURN_IF_FAILED(Hand(std::move(m_pFilling)));
        KV_RETURN_IF_FAILED(StopWorker());
        KV_RETURN_IF_FAILED(m_pFrame->Commit());
        KV_RETURN_IF_FAILED(m_pEncoder->Commit());
        STATSTG stat{};
        KV_RETURN_IF_FAILED(m_pStream->Stat(&stat, STATFLAG_NONAME));
        KV_RETURN_HR_IF(stat.cbSize.QuadPart > 0x7FFFFFFF, E_OUTOFMEMORY);
        pData->resize(static_cast<size_t>(stat.cbSize.QuadPart));
        const LARGE_INTEGER start{};
        KV_RETURN_IF_FAILED(m_pStream->Seek(start, STREAM_SEEK_SET, nullptr));
        ULONG cbRead = 0;
        KV_RETURN_IF_FAILED(m_pStream->Read(pData->data(), static_cast<ULONG>(pData->size()), &cbRead));
        KV_RETURN_HR_IF(cbRead != pData->size(), E_UNEXPECTED);
        m_pFrame.reset();
        m_pEncoder.reset();
        m_pStream.reset();
        *pDictionary = "/Filter /DCTDecode";
        return S_OK;
    }

private:
    static constexpr DWORD kRunLines = 64;
    static constexpr size_t kMaxWaiting = 8;
    struct RUN {
        std::vector<BYTE> bytes;
        DWORD cLines = 0;
    };

    std::unique_ptr<RUN> TakeSpare()
    {
        {
            CSrwExclusive hold(m_lock);
            if (!m_spare.empty()) {
                std::unique_ptr<RUN> pRun = std::move(m_spare.back());
                m_spare.pop_back();
                return pRun;
            }
        }
        try {
            auto pRun = std::make_unique<RUN>();
            pRun->bytes.resize(m_line.size() * kRunLines);
            return pRun;
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    // A run to the worker; the caller waits while kMaxWaiting are queued.
    HRESULT Hand(std::unique_ptr<RUN> pRun)
    {
        CSrwExclusive hold(m_lock);
        while (m_queue.size() >= kMaxWaiting && SUCCEEDED(m_hrWorker))
            ::SleepConditionVariableSRW(&m_cvChanged, &m_lock, INFINITE, 0);
        KV_RETURN_IF_FAILED(m_hrWorker);
        m_queue.push_back(std::move(pRun));
        ::WakeAllConditionVariable(&m_cvChanged);
        return S_OK;
    }
    void Work()
    {
        for (;;) {
            std::unique_ptr<RUN> pRun;
            {
                CSrwExclusive hold(m_lock);
                while (m_queue.empty() && !m_bEnding) ::SleepConditionVariableSRW(&m_cvChanged, &m_lock, INFINITE, 0);
                if (m_queue.empty()) return;
                pRun = std::move(m_queue.front());
                m_queue.pop_front();
            }
            const UINT cbLine = static_cast<UINT>(m_line.size());
            const HRESULT hr = m_pFrame->WritePixels(pRun->cLines, cbLine, cbLine * pRun->cLines, pRun->bytes.data());
            CSrwExclusive hold(m_lock);
            if (FAILED(hr) && SUCCEEDED(m_hrWorker)) m_hrWorker = hr;
            m_spare.push_back(std::move(pRun));
            ::WakeAllConditionVariable(&m_cvChanged);
            if (FAILED(m_hrWorker)) {
                m_queue.clear();
                return;
            }
        }
    }
    // Lets the worker finish what is queued; its status.
    HRESULT StopWorker()
    {
        if (!m_worker.joinable()) return m_hrWorker;
        {
            CSrwExclusive hold(m_lock);
            m_bEnding = true;
        }
        ::WakeAllConditionVariable(&m_cvChanged);
        m_worker.join();
        return m_hrWorker;
    }

    int m_nQuality;
    PAGE_SHAPE m_shape{};
    std::vector<BYTE> m_line;
    std::unique_ptr<RUN> m_pFilling;
    SRWLOCK m_lock;
    CONDITION_VARIABLE m_cvChanged;  // a run queued or taken, the end, a failure
    std::deque<std::unique_ptr<RUN>> m_queue;  // under m_lock
    std::vector<std::unique_ptr<RUN>> m_spare;  // under m_lock
    bool m_bEnding = false;
    HRESULT m_hrWorker = S_OK;
    std::thread m_worker;
    CComPtr<IWICImagingFactory> m_pFactory;
    CComPtr<IStream> m_pStream;
    CComPtr<IWICBitmapEncoder> m_pEncoder;
    CComPtr<IWICBitmapFrameEncode> m_pFrame;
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
        for (DWORD i = 0; i < cLines; ++i) KV_RETURN_IF_FAILED(m_g4.Line(pbyLines + size_t{i} * m_shape.dwBytesPerLine));
        return S_OK;
    }
    HRESULT End(std::vector<BYTE>* pData, std::string* pDictionary) override
    {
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
    if (options.compression == COMPRESSION_LOSSLESS || shape.byBits == 16) return ENCODING_FLATE;
    return shape.format == PAGE_BLACK_WHITE ? ENCODING_G4 : ENCODING_JPEG;
}

std::unique_ptr<CPageEncoder> CreatePageEncoder(PAGE_ENCODING encoding, const WRITE_OPTIONS& options)
{
    switch (encoding) {
    case ENCODING_JPEG: return std::make_unique<CJpegEncoder>(options.nJpegQuality);
    case ENCODING_G4: return std::make_unique<CFaxEncoder>();
    case ENCODING_FLATE: break;
    }
    return std::make_unique<CFlateEncoder>();
}
