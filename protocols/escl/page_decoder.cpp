#include "protocols/escl/page_decoder.h"

#include "base/com_ptr.h"
#include "base/srw_lock.h"
#include "base/status.h"
#include "drivers/escl/kvescl.h"

#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <cstring>

namespace escl {

namespace {

// The caller's thread may not have COM: WIC needs it for the decode only.
class CComScope {
public:
    CComScope() noexcept : m_hr(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~CComScope()
    {
        if (SUCCEEDED(m_hr)) ::CoUninitialize();
    }
    CComScope(const CComScope&) = delete;
    CComScope& operator=(const CComScope&) = delete;

private:
    HRESULT m_hr;
};

// A pixel format read as it is: a pixel of cbPixel bytes, its samples of
// cbSample bytes (least significant first) with R, G and B at abRgb (grey:
// one sample).  Alpha is passed over: a scanned page has none to speak of.
struct RAW_FORMAT {
    const GUID* pFormat;
    BYTE cbPixel;
    BYTE cbSample;
    BYTE abRgb[3];
};
const RAW_FORMAT kRawFormats[] = {
    {&GUID_WICPixelFormat8bppGray, 1, 1, {0, 0, 0}},   {&GUID_WICPixelFormat16bppGray, 2, 2, {0, 0, 0}},
    {&GUID_WICPixelFormat24bppRGB, 3, 1, {0, 1, 2}},   {&GUID_WICPixelFormat24bppBGR, 3, 1, {2, 1, 0}},
    {&GUID_WICPixelFormat32bppBGR, 4, 1, {2, 1, 0}},   {&GUID_WICPixelFormat32bppBGRA, 4, 1, {2, 1, 0}},
    {&GUID_WICPixelFormat32bppRGBA, 4, 1, {0, 1, 2}},  {&GUID_WICPixelFormat48bppRGB, 6, 2, {0, 2, 4}},
    {&GUID_WICPixelFormat48bppBGR, 6, 2, {4, 2, 0}},   {&GUID_WICPixelFormat64bppRGBA, 8, 2, {0, 2, 4}},
    {&GUID_WICPixelFormat64bppBGRA, 8, 2, {4, 2, 0}},
};
const RAW_FORMAT& kBgra = kRawFormats[5];

const RAW_FORMAT* RawFormat(const WICPixelFormatGUID& format) noexcept
{
    for (const RAW_FORMAT& raw : kRawFormats)
        if (*raw.pFormat == format) return &raw;
    return nullptr;
}

// Pixel x of a page line from 16-bit samples (grey: r alone).
void Put(const PAGE_LAYOUT& layout, BYTE* pLine, UINT x, UINT r, UINT g, UINT b, bool bGreySource) noexcept
{
    if (layout.bGrey) {
        const UINT v = bGreySource ? r : (r * 299 + g * 587 + b * 114 + 500) / 1000;
        if (layout.byBits == 16) {
            pLine[2 * x] = static_cast<BYTE>(v);
            pLine[2 * x + 1] = static_cast<BYTE>(v >> 8);
        } else if (layout.byBits == 8) {
            pLine[x] = static_cast<BYTE>(v >> 8);
        } else if (v < 0x8000) {
            pLine[x >> 3] |= static_cast<BYTE>(0x80 >> (x & 7));
        }
        return;
    }
    if (bGreySource) g = b = r;
    if (layout.byBits == 16) {
        BYTE* pb = pLine + 6 * x;
        for (UINT v : {r, g, b}) {
            *pb++ = static_cast<BYTE>(v);
            *pb++ = static_cast<BYTE>(v >> 8);
        }
    } else {
        pLine[3 * x] = static_cast<BYTE>(r >> 8);
        pLine[3 * x + 1] = static_cast<BYTE>(g >> 8);
        pLine[3 * x + 2] = static_cast<BYTE>(b >> 8);
    }
}

// The source's first uHeight lines of uWidth pixels of cbPixel bytes into
// the page, a band at a time, each line made by emit(source line, page
// line); the page grows by the lines decoded, never by the whole promise.
template <class F>
HRESULT Bands(IWICBitmapSource* pSource, UINT cbPixel, UINT uWidth, UINT uHeight, const PAGE_LAYOUT& layout,
              std::vector<BYTE>* pPage, F&& emit)
{
    pPage->clear();
    const ULONGLONG ullStride = static_cast<ULONGLONG>(cbPixel) * uWidth;
    KV_RETURN_HR_IF(ullStride == 0 || ullStride > 0x10000000, KVESCL_E_PROTOCOL);
    const UINT cbStride = static_cast<UINT>(ullStride);
    constexpr UINT kBandBytes = 4 * 1024 * 1024;
    const UINT cBand = std::max<UINT>(1, std::min<UINT>(uHeight, kBandBytes / cbStride));
    std::vector<BYTE> band(static_cast<size_t>(cbStride) * cBand);
    const DWORD cbLine = layout.BytesPerLine();
    for (UINT y = 0; y < uHeight; y += cBand) {
        const UINT cLines = std::min(cBand, uHeight - y);
        const WICRect rect = {0, static_cast<INT>(y), static_cast<INT>(uWidth), static_cast<INT>(cLines)};
        KV_RETURN_IF_FAILED(pSource->CopyPixels(&rect, cbStride, cbStride * cLines, band.data()));
        const size_t cbAt = pPage->size();
        pPage->resize(cbAt + static_cast<size_t>(cbLine) * cLines, layout.WhiteByte());
        for (UINT j = 0; j < cLines; ++j)
            emit(band.data() + static_cast<size_t>(j) * cbStride, pPage->data() + cbAt + static_cast<size_t>(j) * cbLine);
    }
    return S_OK;
}

// Through the system's converter to the page's own 8-bit form (the way
// decoders of 8-bit images are best served, and what JPEG pages take).
HRESULT Converted(IWICImagingFactory* pFactory, IWICBitmapFrameDecode* pFrame, UINT uWidth, UINT uHeight,
                  const PAGE_LAYOUT& layout, std::vector<BYTE>* pPage)
{
    // The colour samples go in R, G, B order: straight from a converter that
    // makes 24bppRGB, else as 24bppBGR, the colour form every decoder
    // converts to, swapped.
    CComPtr<IWICFormatConverter> pConverter;
    bool bSwap = false;
    if (!layout.bGrey) {
        KV_RETURN_IF_FAILED(pFactory->CreateFormatConverter(pConverter.put()));
        if (FAILED(pConverter->Initialize(pFrame, GUID_WICPixelFormat24bppRGB, WICBitmapDitherTypeNone, nullptr, 0.0,
                                          WICBitmapPaletteTypeCustom)))
            pConverter.reset();
    }
    if (!pConverter) {
        const WICPixelFormatGUID& target = layout.bGrey ? GUID_WICPixelFormat8bppGray : GUID_WICPixelFormat24bppBGR;
        KV_RETURN_IF_FAILED(pFactory->CreateFormatConverter(pConverter.put()));
        KV_RETURN_IF_FAILED(pConverter->Initialize(pFrame, target, WICBitmapDitherTypeNone, nullptr, 0.0,
                                                   WICBitmapPaletteTypeCustom));
        bSwap = !layout.bGrey;
    }
    const UINT cbPixel = layout.bGrey ? 1 : 3;
    return Bands(pConverter.get(), cbPixel, uWidth, uHeight, layout, pPage, [&](const BYTE* pSource, BYTE* pLine) {
        if (layout.byBits == 1) {
            for (UINT x = 0; x < uWidth; ++x)
                if (pSource[x] < 0x80) pLine[x >> 3] |= static_cast<BYTE>(0x80 >> (x & 7));
        } else if (bSwap) {
            for (UINT x = 0; x < uWidth; ++x) {
                pLine[3 * x] = pSource[3 * x + 2];
                pLine[3 * x + 1] = pSource[3 * x + 1];
                pLine[3 * x + 2] = pSource[3 * x];
            }
        } else {
            memcpy(pLine, pSource, static_cast<size_t>(uWidth) * cbPixel);
        }
    });
}

// A source's pixels in a format read here, into any page.
HRESULT Raw(IWICBitmapSource* pSource, const RAW_FORMAT& raw, UINT uWidth, UINT uHeight, const PAGE_LAYOUT& layout,
            std::vector<BYTE>* pPage)
{
    const bool bGrey = raw.cbPixel == raw.cbSample;
    const auto sample = [&](const BYTE* pb) -> UINT {
        return raw.cbSample == 2 ? static_cast<UINT>(pb[0] | (pb[1] << 8)) : pb[0] * 257u;
    };
    return Bands(pSource, raw.cbPixel, uWidth, uHeight, layout, pPage, [&](const BYTE* pSourceLine, BYTE* pLine) {
        for (UINT x = 0; x < uWidth; ++x) {
            const BYTE* pb = pSourceLine + static_cast<size_t>(x) * raw.cbPixel;
            Put(layout, pLine, x, sample(pb + raw.abRgb[0]), sample(pb + raw.abRgb[1]), sample(pb + raw.abRgb[2]),
                bGrey);
        }
    });
}

// The page's lines from a decoder on its image; with pImageLayout, at the
// image's own size (written there), else cut or filled to the promise.
HRESULT Lines(IWICImagingFactory* pFactory, IWICBitmapDecoder* pDecoder, const PAGE_LAYOUT& promised,
              std::vector<BYTE>* pPage, PAGE_LAYOUT* pImageLayout)
{
    CComPtr<IWICBitmapFrameDecode> pFrame;
    KV_RETURN_HR_IF(FAILED(pDecoder->GetFrame(0, pFrame.put())), KVESCL_E_PROTOCOL);
    UINT uWidth = 0, uHeight = 0;
    KV_RETURN_HR_IF(FAILED(pFrame->GetSize(&uWidth, &uHeight)) || uWidth == 0 || uHeight == 0, KVESCL_E_PROTOCOL);
    // The decoder holds the whole image: one far beyond the page is refused
    // before it is decoded.
    const ULONGLONG ullPromised = static_cast<ULONGLONG>(promised.dwWidth) * promised.dwHeight;
    KV_RETURN_HR_IF(static_cast<ULONGLONG>(uWidth) * uHeight > 4 * ullPromised + 1024 * 1024, KVESCL_E_PROTOCOL);
    PAGE_LAYOUT layout = promised;
    if (pImageLayout) {
        layout.dwWidth = uWidth;
        layout.dwHeight = uHeight;
    }
    const UINT uCopyWidth = std::min<UINT>(uWidth, layout.dwWidth);
    const UINT uCopyHeight = std::min<UINT>(uHeight, layout.dwHeight);
    WICPixelFormatGUID native = GUID_WICPixelFormatUndefined;
    pFrame->GetPixelFormat(&native);
    const RAW_FORMAT* pNative = RawFormat(native);

    // Under Wine the converter takes some formats (16-bit, palettes, 1-bit
    // grey) and then fails to copy them; 32bppBGRA it makes from all.  So:
    // the converter to the page's form for 8-bit images, else the frame's
    // own pixels where they are read here, else through 32bppBGRA.
    HRESULT hr = E_FAIL;
    if (layout.byBits != 16 && !(pNative && pNative->cbSample == 2))
        hr = Converted(pFactory, pFrame.get(), uCopyWidth, uCopyHeight, layout, pPage);
    if (FAILED(hr) && pNative) hr = Raw(pFrame.get(), *pNative, uCopyWidth, uCopyHeight, layout, pPage);
    if (FAILED(hr) && hr != E_OUTOFMEMORY) {
        CComPtr<IWICFormatConverter> pConverter;
        KV_RETURN_IF_FAILED(pFactory->CreateFormatConverter(pConverter.put()));
        hr = pConverter->Initialize(pFrame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                    WICBitmapPaletteTypeCustom);
        if (SUCCEEDED(hr)) hr = Raw(pConverter.get(), kBgra, uCopyWidth, uCopyHeight, layout, pPage);
    }
    KV_RETURN_HR_IF(hr == E_OUTOFMEMORY, hr);
    KV_RETURN_HR_IF(FAILED(hr), KVESCL_E_PROTOCOL);
    if (pImageLayout) *pImageLayout = layout;
    return S_OK;
}

HRESULT Decode(const std::string& image, const PAGE_LAYOUT& layout, std::vector<BYTE>* pPage,
               PAGE_LAYOUT* pImageLayout)
{
    KV_RETURN_HR_IF(image.empty() || image.size() > 0x7FFFFFFF, KVESCL_E_PROTOCOL);
    CComPtr<IWICImagingFactory> pFactory;
    KV_RETURN_IF_FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_IWICImagingFactory, pFactory.put_void()));
    CComPtr<IWICStream> pStream;
    KV_RETURN_IF_FAILED(pFactory->CreateStream(pStream.put()));
    KV_RETURN_IF_FAILED(pStream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(image.data())),
                                                      static_cast<DWORD>(image.size())));
    CComPtr<IWICBitmapDecoder> pDecoder;
    KV_RETURN_HR_IF(FAILED(pFactory->CreateDecoderFromStream(pStream.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                                             pDecoder.put())),
                    KVESCL_E_PROTOCOL);
    return Lines(pFactory.get(), pDecoder.get(), layout, pPage, pImageLayout);
}

}  // namespace

/// \brief The bytes of a body as they arrive, read as a stream: one thread
/// appends them, another reads, each read waiting until its bytes are in or
/// the writer has ended.  Its length is the one promised; it holds every
/// byte, so that a reader may seek back.
class CArrivingStream final : public IStream {
public:
    // The promised length is only a promise: the bytes are held as they come.
    explicit CArrivingStream(DWORD cbTotal) : m_cbTotal(cbTotal) { m_data.reserve(std::min<DWORD>(cbTotal, 1 << 20)); }
    CArrivingStream(const CArrivingStream&) = delete;
    CArrivingStream& operator=(const CArrivingStream&) = delete;

    /// More bytes; E_ABORT once the reader has given up.
    HRESULT Append(const char* pb, DWORD cb) noexcept
    {
        CSrwExclusive hold(m_lock);
        if (m_bAbandoned) return E_ABORT;
        KV_RETURN_HR_IF(m_data.size() + cb > m_cbTotal, KVESCL_E_PROTOCOL);
        m_data.insert(m_data.end(), pb, pb + cb);
        // The reader is woken once what it waits for is in, not for each piece.
        const bool bWake = m_ullWaitFor != 0 && m_data.size() >= m_ullWaitFor;
        hold.unlock();
        if (bWake) ::WakeAllConditionVariable(&m_arrived);
        return S_OK;
    }
    /// No more bytes come; hr is why when they stop short.
    void End(HRESULT hr) noexcept
    {
        CSrwExclusive hold(m_lock);
        if (!m_bEnded) m_hrEnd = hr;
        m_bEnded = true;
        hold.unlock();
        ::WakeAllConditionVariable(&m_arrived);
    }
    /// The reader has given up: a write after this fails.
    void Abandon() noexcept
    {
        CSrwExclusive hold(m_lock);
        m_bAbandoned = true;
    }

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override
    {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
            *ppv = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() noexcept override { return static_cast<ULONG>(::InterlockedIncrement(&m_cRef)); }
    STDMETHODIMP_(ULONG) Release() noexcept override
    {
        const LONG c = ::InterlockedDecrement(&m_cRef);
        if (c == 0) delete this;
        return static_cast<ULONG>(c);
    }

    // ISequentialStream
    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) noexcept override
    {
        if (pcbRead) *pcbRead = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        CSrwExclusive hold(m_lock);
        const ULONGLONG ullWant = std::min<ULONGLONG>(m_ullPos + cb, m_cbTotal);
        while (!m_bEnded && m_data.size() < ullWant) {
            // Woken for a good piece at a time: a thread switch for each
            // few kilobytes would cost more than the decoding saves.
            m_ullWaitFor = std::min<ULONGLONG>(std::max<ULONGLONG>(ullWant, m_data.size() + kWakeBytes), m_cbTotal);
            ::SleepConditionVariableSRW(&m_arrived, &m_lock, INFINITE, 0);
        }
        m_ullWaitFor = 0;
        const ULONGLONG ullEnd = std::min<ULONGLONG>(ullWant, m_data.size());
        const ULONG cbCopy = ullEnd > m_ullPos ? static_cast<ULONG>(ullEnd - m_ullPos) : 0;
        if (cbCopy) memcpy(pv, m_data.data() + m_ullPos, cbCopy);
        m_ullPos += cbCopy;
        if (pcbRead) *pcbRead = cbCopy;
        if (cbCopy == cb) return S_OK;
        // Short: the end of the body, or the fetch failed before it.
        return m_data.size() < m_cbTotal && FAILED(m_hrEnd) ? STG_E_READFAULT : S_FALSE;
    }
    STDMETHODIMP Write(const void*, ULONG, ULONG*) noexcept override { return STG_E_ACCESSDENIED; }

    // IStream
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD dwOrigin, ULARGE_INTEGER* pPos) noexcept override
    {
        CSrwExclusive hold(m_lock);
        LONGLONG llBase = 0;
        switch (dwOrigin) {
        case STREAM_SEEK_SET:
            break;
        case STREAM_SEEK_CUR:
            llBase = static_cast<LONGLONG>(m_ullPos);
            break;
        case STREAM_SEEK_END:
            llBase = static_cast<LONGLONG>(m_cbTotal);
            break;
        default:
            return STG_E_INVALIDFUNCTION;
        }
        const LONGLONG llPos = llBase + move.QuadPart;
        if (llPos < 0) return STG_E_INVALIDFUNCTION;
        m_ullPos = static_cast<ULONGLONG>(llPos);
        if (pPos) pPos->QuadPart = m_ullPos;
        return S_OK;
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER) noexcept override { return STG_E_ACCESSDENIED; }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) noexcept override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP Commit(DWORD) noexcept override { return S_OK; }
    STDMETHODIMP Revert() noexcept override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) noexcept override
    {
        return STG_E_INVALIDFUNCTION;
    }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) noexcept override
    {
        return STG_E_INVALIDFUNCTION;
    }
    STDMETHODIMP Stat(STATSTG* pStat, DWORD) noexcept override
    {
        if (!pStat) return STG_E_INVALIDPOINTER;
        *pStat = STATSTG{};
        pStat->type = STGTY_STREAM;
        pStat->cbSize.QuadPart = m_cbTotal;
        pStat->grfMode = STGM_READ;
        return S_OK;
    }
    STDMETHODIMP Clone(IStream**) noexcept override { return E_NOTIMPL; }

private:
    ~CArrivingStream() = default;

    static constexpr ULONGLONG kWakeBytes = 256 * 1024;

    LONG m_cRef = 1;
    SRWLOCK m_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE m_arrived = CONDITION_VARIABLE_INIT;
    std::vector<char> m_data;
    DWORD m_cbTotal = 0;
    ULONGLONG m_ullPos = 0;
    ULONGLONG m_ullWaitFor = 0;  // the length a waiting reader needs; 0: none waits
    bool m_bEnded = false;
    bool m_bAbandoned = false;
    HRESULT m_hrEnd = S_OK;
};

HRESULT DecodePage(const std::string& image, const PAGE_LAYOUT& layout, std::vector<BYTE>* pPage,
                   PAGE_LAYOUT* pImageLayout) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        CComScope com;
        return Decode(image, layout, pPage, pImageLayout);
    });
}

CStreamedPage::~CStreamedPage()
{
    if (m_pStream) {
        m_pStream->Abandon();
        m_pStream->End(E_ABORT);
    }
    if (m_thread) ::WaitForSingleObject(m_thread.get(), INFINITE);
    if (m_pStream) m_pStream->Release();
}

bool CStreamedPage::Want(const RESPONSE& head, DWORD cbLength) noexcept
{
    // An image format is told by bytes at its end as well as at its start:
    // a body of unknown length is held and decoded once it is all in.
    if (head.dwStatus != 200 || m_thread || m_bHeld) return false;
    if (cbLength == 0) {
        m_bHeld = true;
        return true;
    }
    try {
        m_pStream = new CArrivingStream(cbLength);
    } catch (...) {
        return false;
    }
    m_thread.reset(::CreateThread(nullptr, 0, &CStreamedPage::Decoding, this, 0, nullptr));
    if (!m_thread) {
        m_pStream->Release();
        m_pStream = nullptr;
        return false;
    }
    return true;
}

HRESULT CStreamedPage::Data(const char* pb, DWORD cb) noexcept
{
    if (m_pbCancel && m_pbCancel->load()) return E_ABORT;
    if (m_bHeld) return GuardBoundary([&] {
        m_body.append(pb, cb);
        return S_OK;
    });
    return m_pStream ? m_pStream->Append(pb, cb) : E_UNEXPECTED;
}

HRESULT CStreamedPage::Finish(HRESULT hrFetch, std::vector<BYTE>* pPage, PAGE_LAYOUT* pImageLayout) noexcept
{
    if (m_bHeld) {
        KV_RETURN_IF_FAILED(hrFetch);
        return DecodePage(m_body, m_layout, pPage, pImageLayout);
    }
    KV_RETURN_HR_IF(!m_thread, E_UNEXPECTED);
    m_pStream->End(SUCCEEDED(hrFetch) ? S_OK : hrFetch);
    ::WaitForSingleObject(m_thread.get(), INFINITE);
    // A decoding that gave up first ended the fetch: its status tells why.
    if (FAILED(hrFetch) && !(hrFetch == E_ABORT && FAILED(m_hrDecode))) return hrFetch;
    KV_RETURN_IF_FAILED(m_hrDecode);
    *pPage = std::move(m_page);
    if (pImageLayout) *pImageLayout = m_imageLayout;
    return S_OK;
}

DWORD WINAPI CStreamedPage::Decoding(void* pv) noexcept
{
    auto* pThis = static_cast<CStreamedPage*>(pv);
    pThis->m_hrDecode = GuardBoundary([&]() -> HRESULT {
        CComScope com;
        CComPtr<IWICImagingFactory> pFactory;
        KV_RETURN_IF_FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                               IID_IWICImagingFactory, pFactory.put_void()));
        // The formats a scanner sends are told by their first bytes, and
        // their decoders made for them; any other is found by the imaging
        // component, which may look at the body's end as well.
        BYTE signature[8] = {};
        ULONG cbSignature = 0;
        IStream* pStream = pThis->m_pStream;
        KV_RETURN_HR_IF(FAILED(pStream->Read(signature, sizeof(signature), &cbSignature)), KVESCL_E_PROTOCOL);
        static const BYTE kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        const GUID* pContainer = nullptr;
        if (cbSignature == sizeof(kPng) && memcmp(signature, kPng, sizeof(kPng)) == 0)
            pContainer = &GUID_ContainerFormatPng;
        else if (cbSignature >= 3 && signature[0] == 0xFF && signature[1] == 0xD8 && signature[2] == 0xFF)
            pContainer = &GUID_ContainerFormatJpeg;
        const LARGE_INTEGER start = {};
        KV_RETURN_IF_FAILED(pStream->Seek(start, STREAM_SEEK_SET, nullptr));
        CComPtr<IWICBitmapDecoder> pDecoder;
        if (pContainer) {
            KV_RETURN_HR_IF(FAILED(pFactory->CreateDecoder(*pContainer, nullptr, pDecoder.put())) ||
                                FAILED(pDecoder->Initialize(pStream, WICDecodeMetadataCacheOnDemand)),
                            KVESCL_E_PROTOCOL);
        } else {
            KV_RETURN_HR_IF(FAILED(pFactory->CreateDecoderFromStream(pStream, nullptr, WICDecodeMetadataCacheOnDemand,
                                                                     pDecoder.put())),
                            KVESCL_E_PROTOCOL);
        }
        // The image's own size is kept beside the page; the caller chooses it.
        return Lines(pFactory.get(), pDecoder.get(), pThis->m_layout, &pThis->m_page, &pThis->m_imageLayout);
    });
    // The rest of the body is not wanted once the decoding has failed.
    if (FAILED(pThis->m_hrDecode)) pThis->m_pStream->Abandon();
    return 0;
}

}  // namespace escl
