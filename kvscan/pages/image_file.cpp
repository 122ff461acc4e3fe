#include "kvscan/pages/image_file.h"

#include "base/com_ptr.h"
#include "base/status.h"

#include <objbase.h>
#include <oleauto.h>
#include <wincodec.h>

#include <algorithm>
#include <climits>

namespace {

constexpr DWORD kLinesPerWrite = 256;

// The page in a layout WIC knows: colour as B G R, black and white with a
// set bit white.
WICPixelFormatGUID PrepareForWic(SCANNED_PAGE* pPage)
{
    switch (pPage->format) {
    case PAGE_COLOR:
        for (DWORD y = 0; y < pPage->dwHeight; ++y) {
            BYTE* pLine = pPage->pixels.data() + size_t{y} * pPage->dwBytesPerLine;
            for (size_t x = 0; x < pPage->dwWidth; ++x) std::swap(pLine[x * 3], pLine[x * 3 + 2]);
        }
        return GUID_WICPixelFormat24bppBGR;
    case PAGE_GREY: return GUID_WICPixelFormat8bppGray;
    case PAGE_BLACK_WHITE:
        for (BYTE& b : pPage->pixels) b = static_cast<BYTE>(~b);
        return GUID_WICPixelFormatBlackWhite;
    }
    return GUID_WICPixelFormatUndefined;
}

HRESULT EncodeFrame(IWICImagingFactory* pFactory, IWICBitmapEncoder* pEncoder, SCANNED_PAGE* pPage,
                    BYTE byTiffCompression)
{
    const WICPixelFormatGUID pixelFormat = PrepareForWic(pPage);
    CComPtr<IWICBitmapFrameEncode> pFrame;
    CComPtr<IPropertyBag2> pOptions;
    KV_RETURN_IF_FAILED(pEncoder->CreateNewFrame(pFrame.put(), pOptions.put()));
    if (byTiffCompression != WICTiffCompressionDontCare) {
        PROPBAG2 option{};
        option.pstrName = const_cast<LPOLESTR>(L"TiffCompressionMethod");
        VARIANT value;
        ::VariantInit(&value);
        value.vt = VT_UI1;
        value.bVal = byTiffCompression;
        KV_RETURN_IF_FAILED(pOptions->Write(1, &option, &value));
    }
    KV_RETURN_IF_FAILED(pFrame->Initialize(pOptions.get()));
    KV_RETURN_IF_FAILED(pFrame->SetSize(pPage->dwWidth, pPage->dwHeight));
    KV_RETURN_IF_FAILED(pFrame->SetResolution(pPage->dwDpiX, pPage->dwDpiY));
    WICPixelFormatGUID frameFormat = pixelFormat;
    KV_RETURN_IF_FAILED(pFrame->SetPixelFormat(&frameFormat));
    // An encoder without grey formats (BMP) takes grey and black and white
    // as palette indexes of the same size, with a palette of greys.
    if (!IsEqualGUID(frameFormat, pixelFormat) && pPage->format != PAGE_COLOR) {
        frameFormat = pPage->format == PAGE_GREY ? GUID_WICPixelFormat8bppIndexed : GUID_WICPixelFormat1bppIndexed;
        KV_RETURN_IF_FAILED(pFrame->SetPixelFormat(&frameFormat));
    }
    const bool bGreyAsIndexed = IsEqualGUID(pixelFormat, GUID_WICPixelFormat8bppGray) &&
                                IsEqualGUID(frameFormat, GUID_WICPixelFormat8bppIndexed);
    const bool bBlackWhiteAsIndexed = IsEqualGUID(pixelFormat, GUID_WICPixelFormatBlackWhite) &&
                                      IsEqualGUID(frameFormat, GUID_WICPixelFormat1bppIndexed);
    if (bGreyAsIndexed || bBlackWhiteAsIndexed) {
        CComPtr<IWICPalette> pPalette;
        KV_RETURN_IF_FAILED(pFactory->CreatePalette(pPalette.put()));
        KV_RETURN_IF_FAILED(pPalette->InitializePredefined(
            bGreyAsIndexed ? WICBitmapPaletteTypeFixedGray256 : WICBitmapPaletteTypeFixedBW, FALSE));
        KV_RETURN_IF_FAILED(pFrame->SetPalette(pPalette.get()));
        frameFormat = pixelFormat;
    }
    if (IsEqualGUID(frameFormat, pixelFormat)) {
        // The encoder takes the page as it is: in strips, without a copy.
        for (DWORD y = 0; y < pPage->dwHeight; y += kLinesPerWrite) {
            const DWORD cLines = std::min(kLinesPerWrite, pPage->dwHeight - y);
            KV_RETURN_IF_FAILED(pFrame->WritePixels(cLines, pPage->dwBytesPerLine, pPage->dwBytesPerLine * cLines,
                                                 pPage->pixels.data() + size_t{y} * pPage->dwBytesPerLine));
        }
    } else {
        // The encoder wants another layout: the imaging component converts.
        CComPtr<IWICBitmap> pBitmap;
        KV_RETURN_IF_FAILED(pFactory->CreateBitmapFromMemory(pPage->dwWidth, pPage->dwHeight, pixelFormat,
                                                          pPage->dwBytesPerLine,
                                                          static_cast<UINT>(pPage->pixels.size()),
                                                          pPage->pixels.data(), pBitmap.put()));
        CComPtr<IWICBitmapSource> pConverted;
        KV_RETURN_IF_FAILED(::WICConvertBitmapSource(frameFormat, pBitmap.get(), pConverted.put()));
        KV_RETURN_IF_FAILED(pFrame->WriteSource(pConverted.get(), nullptr));
    }
    return pFrame->Commit();
}

}  // namespace

ULONGLONG MinimumBytesPerLine(PAGE_FORMAT format, DWORD dwWidth)
{
    const ULONGLONG ullWidth = dwWidth;
    switch (format) {
    case PAGE_COLOR: return ullWidth * 3;
    case PAGE_GREY: return ullWidth;
    case PAGE_BLACK_WHITE: break;
    }
    return (ullWidth + 7) / 8;
}

bool PageIsWhole(const SCANNED_PAGE& page)
{
    // The encoder is handed the size as 32 bits.
    const ULONGLONG cbPage = ULONGLONG{page.dwBytesPerLine} * page.dwHeight;
    return page.dwWidth != 0 && page.dwHeight != 0 &&
           page.dwBytesPerLine >= MinimumBytesPerLine(page.format, page.dwWidth) && cbPage <= UINT_MAX &&
           cbPage == page.pixels.size();
}

HRESULT CWicFileEncoder::Open(const std::wstring& path, const GUID& container)
{
    Close();
    m_path = path;
    HRESULT hr = ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                    m_pFactory.put_void());
    if (SUCCEEDED(hr)) hr = m_pFactory->CreateStream(m_pStream.put());
    if (SUCCEEDED(hr)) hr = m_pStream->InitializeFromFilename(path.c_str(), GENERIC_WRITE);
    if (SUCCEEDED(hr)) hr = m_pFactory->CreateEncoder(container, nullptr, m_pEncoder.put());
    if (SUCCEEDED(hr)) hr = m_pEncoder->Initialize(m_pStream.get(), WICBitmapEncoderNoCache);
    if (FAILED(hr)) Close();
    return hr;
}

HRESULT CWicFileEncoder::AddFrame(SCANNED_PAGE* pPage, BYTE byTiffCompression)
{
    KV_RETURN_HR_IF(!PageIsWhole(*pPage), E_INVALIDARG);
    KV_RETURN_HR_IF(!m_pEncoder, E_UNEXPECTED);
    return EncodeFrame(m_pFactory.get(), m_pEncoder.get(), pPage, byTiffCompression);
}

HRESULT CWicFileEncoder::Commit(ULONGLONG* pcbFile)
{
    *pcbFile = 0;
    KV_RETURN_HR_IF(!m_pEncoder, E_UNEXPECTED);
    const HRESULT hr = m_pEncoder->Commit();
    Close();  // the stream closes the file here
    KV_RETURN_IF_FAILED(hr);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (::GetFileAttributesExW(m_path.c_str(), GetFileExInfoStandard, &data))
        *pcbFile = (ULONGLONG{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    return S_OK;
}

void CWicFileEncoder::Close()
{
    // Let go in reverse order of creation: the stream closes the file.
    m_pEncoder.reset();
    m_pStream.reset();
    m_pFactory.reset();
}

HRESULT WriteImageFile(const std::wstring& path, const GUID& container, SCANNED_PAGE* pPage, ULONGLONG* pcbFile)
{
    *pcbFile = 0;
    if (!PageIsWhole(*pPage)) return E_INVALIDARG;
    CWicFileEncoder encoder;
    HRESULT hr = encoder.Open(path, container);
    if (SUCCEEDED(hr)) hr = encoder.AddFrame(pPage);
    if (SUCCEEDED(hr)) hr = encoder.Commit(pcbFile);
    encoder.Close();
    if (FAILED(hr)) ::DeleteFileW(path.c_str());
    return hr;
}
