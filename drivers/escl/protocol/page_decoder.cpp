/*
 * Turns one encoded image into a page buffer of exactly the promised size, using WIC. DecodePage
 * enters COM for the length of the call and hands over to Decode, which opens the image from
 * memory, checks its dimensions, converts the first frame and lays it over a white page. The
 * caller's vector is replaced only after every step has succeeded, so a refused image leaves it as
 * it was.
 */
#include "drivers/escl/protocol/page_decoder.h"

#include "base/com_ptr.h"
#include "base/status.h"
#include "drivers/escl/kvescl.h"

#include <objbase.h>
#include <wincodec.h>

#include <algorithm>

namespace escl {

namespace {

// The caller's thread may not have COM: WIC needs it for the decode only.
class CComScope {
public:
    // On a thread already in a single-threaded apartment this fails with RPC_E_CHANGED_MODE, and
    // the decode runs in the apartment that exists. The result is kept because only a successful
    // call, S_FALSE included, may be balanced by CoUninitialize.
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

HRESULT Decode(const std::string& image, const PAGE_LAYOUT& layout, std::vector<BYTE>* pPage)
{
    KV_RETURN_HR_IF(image.empty() || image.size() > 0x7FFFFFFF, KVESCL_E_PROTOCOL);
    CComPtr<IWICImagingFactory> pFactory;
    KV_RETURN_IF_FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_IWICImagingFactory, pFactory.put_void()));
    CComPtr<IWICStream> pStream;
    KV_RETURN_IF_FAILED(pFactory->CreateStream(pStream.put()));
    // The stream reads the string's own bytes without copying them, so image must outlive every
    // WIC object here.
    KV_RETURN_IF_FAILED(pStream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(image.data())),
                                                      static_cast<DWORD>(image.size())));
    CComPtr<IWICBitmapDecoder> pDecoder;
    KV_RETURN_HR_IF(FAILED(pFactory->CreateDecoderFromStream(pStream.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                                             pDecoder.put())),
                    KVESCL_E_PROTOCOL);
    CComPtr<IWICBitmapFrameDecode> pFrame;
    KV_RETURN_HR_IF(FAILED(pDecoder->GetFrame(0, pFrame.put())), KVESCL_E_PROTOCOL);
    UINT uWidth = 0, uHeight = 0;
    KV_RETURN_HR_IF(FAILED(pFrame->GetSize(&uWidth, &uHeight)) || uWidth == 0 || uHeight == 0, KVESCL_E_PROTOCOL);
    // The decoder holds the whole image: one far beyond the page is refused
    // before it is decoded.
    const ULONGLONG ullPromised = static_cast<ULONGLONG>(layout.dwWidth) * layout.dwHeight;
    // In pixels, multiplied in 64 bits: a promised 2550 x 3300 page allows 4 * 8415000 + 1048576 =
    // 34708576. The constant part leaves room when the layout is tiny.
    KV_RETURN_HR_IF(static_cast<ULONGLONG>(uWidth) * uHeight > 4 * ullPromised + 1024 * 1024, KVESCL_E_PROTOCOL);

    // 24bppBGR is the colour form every decoder converts to; the samples are
    // put in R, G, B order afterwards.
    const WICPixelFormatGUID& target = layout.bGrey ? GUID_WICPixelFormat8bppGray : GUID_WICPixelFormat24bppBGR;
    CComPtr<IWICFormatConverter> pConverter;
    KV_RETURN_IF_FAILED(pFactory->CreateFormatConverter(pConverter.put()));
    KV_RETURN_HR_IF(FAILED(pConverter->Initialize(pFrame.get(), target, WICBitmapDitherTypeNone, nullptr, 0.0,
                                                  WICBitmapPaletteTypeCustom)),
                    KVESCL_E_PROTOCOL);

    const DWORD cbLine = layout.BytesPerLine();
    std::vector<BYTE> page(static_cast<size_t>(cbLine) * layout.dwHeight, 0xFF);
    const UINT uCopyWidth = std::min<UINT>(uWidth, layout.dwWidth);
    const UINT uCopyHeight = std::min<UINT>(uHeight, layout.dwHeight);
    if (uCopyWidth > 0 && uCopyHeight > 0) {
        const WICRect rect = {0, 0, static_cast<INT>(uCopyWidth), static_cast<INT>(uCopyHeight)};
        // The last line counts only its copied bytes. A colour layout 100 wide with an 80 x 10
        // image gives 300 * 9 + 240 = 2940.
        const UINT cbCopy = static_cast<UINT>(cbLine) * (uCopyHeight - 1) + (layout.bGrey ? uCopyWidth : uCopyWidth * 3);
        KV_RETURN_HR_IF(FAILED(pConverter->CopyPixels(&rect, cbLine, cbCopy, page.data())), KVESCL_E_PROTOCOL);
        // CopyPixels leaves the rest of a cut line alone: the white stays.
    }
    // Runs over the whole page: white filler has equal bytes, so swapping does not change it.
    if (!layout.bGrey) {
        for (DWORD y = 0; y < layout.dwHeight; ++y) {
            BYTE* pb = page.data() + static_cast<size_t>(y) * cbLine;
            for (DWORD x = 0; x < layout.dwWidth; ++x) std::swap(pb[3 * x], pb[3 * x + 2]);
        }
    }
    *pPage = std::move(page);
    return S_OK;
}

}  // namespace

HRESULT DecodePage(const std::string& image, const PAGE_LAYOUT& layout, std::vector<BYTE>* pPage) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        // Declared outside Decode so that Decode's interface pointers are gone before COM is left.
        CComScope com;
        return Decode(image, layout, pPage);
    });
}

}  // namespace escl
