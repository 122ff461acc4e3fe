#include "kvscan/image_file.h"

#include "base/com_ptr.h"
#include "base/status.h"

#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <climits>
#include <cwctype>

namespace {

// Extensions are in lower case with their dot, the form ImageFormatOfPath compares.
// ImageFormatList repeats them by hand and has to change with this table.
const IMAGE_FORMAT kFormats[] = {
    {L".png", "PNG", &GUID_ContainerFormatPng},
    {L".tif", "TIFF", &GUID_ContainerFormatTiff},
    {L".tiff", "TIFF", &GUID_ContainerFormatTiff},
    {L".bmp", "BMP", &GUID_ContainerFormatBmp},
};

// A page of 3508 lines goes out as 13 strips of 256 lines and a last one of 180.
constexpr DWORD kLinesPerWrite = 256;

// The page in a layout WIC knows: colour as B G R, black and white with a
// set bit white.
WICPixelFormatGUID PrepareForWic(SCANNED_PAGE* pPage)
{
    switch (pPage->format) {
    case PAGE_COLOR:
        for (DWORD y = 0; y < pPage->dwHeight; ++y) {
            BYTE* pLine = pPage->pixels.data() + size_t{y} * pPage->dwBytesPerLine;
            // Swapping the first and third byte turns R G B into B G R; doing it again would undo
            // it.
            for (size_t x = 0; x < pPage->dwWidth; ++x) std::swap(pLine[x * 3], pLine[x * 3 + 2]);
        }
        return GUID_WICPixelFormat24bppBGR;
    case PAGE_GREY: return GUID_WICPixelFormat8bppGray;
    case PAGE_BLACK_WHITE:
        // Whole bytes are inverted, unused bits at a line's end included: 0xF0 becomes 0x0F.
        for (BYTE& b : pPage->pixels) b = static_cast<BYTE>(~b);
        return GUID_WICPixelFormatBlackWhite;
    }
    return GUID_WICPixelFormatUndefined;
}

HRESULT Encode(IWICImagingFactory* pFactory, IWICStream* pStream, const IMAGE_FORMAT& format, SCANNED_PAGE* pPage)
{
    const WICPixelFormatGUID pixelFormat = PrepareForWic(pPage);
    CComPtr<IWICBitmapEncoder> pEncoder;
    KV_RETURN_IF_FAILED(pFactory->CreateEncoder(*format.pContainer, nullptr, pEncoder.put()));
    KV_RETURN_IF_FAILED(pEncoder->Initialize(pStream, WICBitmapEncoderNoCache));
    CComPtr<IWICBitmapFrameEncode> pFrame;
    CComPtr<IPropertyBag2> pOptions;
    KV_RETURN_IF_FAILED(pEncoder->CreateNewFrame(pFrame.put(), pOptions.put()));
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
    KV_RETURN_IF_FAILED(pFrame->Commit());
    return pEncoder->Commit();
}

}  // namespace

const IMAGE_FORMAT* ImageFormatOfPath(const std::wstring& path)
{
    const size_t dot = path.find_last_of(L'.');
    // A separator after the last dot means that the dot belongs to a folder: "out.d\page" has no
    // extension.
    if (dot == std::wstring::npos || path.find_first_of(L"\\/", dot) != std::wstring::npos) return nullptr;
    std::wstring extension = path.substr(dot);
    for (wchar_t& ch : extension) ch = static_cast<wchar_t>(std::towlower(ch));
    for (const IMAGE_FORMAT& f : kFormats)
        if (extension == f.pszExtension) return &f;
    return nullptr;
}

ULONGLONG MinimumBytesPerLine(PAGE_FORMAT format, DWORD dwWidth)
{
    const ULONGLONG ullWidth = dwWidth;
    switch (format) {
    case PAGE_COLOR: return ullWidth * 3;
    case PAGE_GREY: return ullWidth;
    case PAGE_BLACK_WHITE: break;
    }
    // Bits are rounded up to whole bytes: 8 pixels take 1 byte, 9 take 2.
    return (ullWidth + 7) / 8;
}

std::string ImageFormatList() { return "PNG (.png), TIFF (.tif, .tiff), BMP (.bmp)"; }

HRESULT WriteImageFile(const std::wstring& path, const IMAGE_FORMAT& format, SCANNED_PAGE* pPage, ULONGLONG* pcbFile)
{
    *pcbFile = 0;
    // The encoder is handed the size as 32 bits.
    const ULONGLONG cbPage = ULONGLONG{pPage->dwBytesPerLine} * pPage->dwHeight;
    if (pPage->dwWidth == 0 || pPage->dwHeight == 0 ||
        pPage->dwBytesPerLine < MinimumBytesPerLine(pPage->format, pPage->dwWidth) || cbPage > UINT_MAX ||
        cbPage != pPage->pixels.size())
        return E_INVALIDARG;
    CComPtr<IWICImagingFactory> pFactory;
    KV_RETURN_IF_FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                        pFactory.put_void()));
    HRESULT hr = S_OK;
    {
        CComPtr<IWICStream> pStream;
        hr = pFactory->CreateStream(pStream.put());
        if (SUCCEEDED(hr)) hr = pStream->InitializeFromFilename(path.c_str(), GENERIC_WRITE);
        if (SUCCEEDED(hr)) hr = Encode(pFactory.get(), pStream.get(), format, pPage);
    }  // the stream closes the file here
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (SUCCEEDED(hr) && ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        *pcbFile = (ULONGLONG{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    if (FAILED(hr)) ::DeleteFileW(path.c_str());
    return hr;
}
