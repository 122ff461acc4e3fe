#pragma once
// Writing a scanned page as an image file through the platform's imaging
// component (WIC), in the format the file name's extension asks for.

#include "base/com_ptr.h"

#include <windows.h>
#include <wincodec.h>

#include <string>
#include <vector>

/// \brief Pixel formats of a scanned page, as the scanning conventions of
/// kvscan have them: colour R G B bytes, grey one byte (0 black), black and
/// white one bit (most significant first, a set bit black).
enum PAGE_FORMAT { PAGE_COLOR, PAGE_GREY, PAGE_BLACK_WHITE };

/// \brief A page as the driver delivered it: lines top to bottom, each
/// dwBytesPerLine bytes with no padding.
struct SCANNED_PAGE {
    PAGE_FORMAT format;
    DWORD dwWidth;
    DWORD dwHeight;
    DWORD dwBytesPerLine;
    DWORD dwDpiX;
    DWORD dwDpiY;
    std::vector<BYTE> pixels;
};

/// The fewest bytes a line of dwWidth pixels takes in the format, counted in
/// 64 bits so that no width wraps it.
ULONGLONG MinimumBytesPerLine(PAGE_FORMAT format, DWORD dwWidth);

/// \brief A file written by the platform's encoder, one frame per page.
class CWicFileEncoder {
public:
    CWicFileEncoder() = default;
    ~CWicFileEncoder() { Close(); }
    CWicFileEncoder(const CWicFileEncoder&) = delete;
    CWicFileEncoder& operator=(const CWicFileEncoder&) = delete;

    /// Creates path (replacing any file of that name) for the container.
    HRESULT Open(const std::wstring& path, const GUID& container);
    bool IsOpen() const { return static_cast<bool>(m_pEncoder); }
    /// Encodes a page as the next frame; its pixels are rearranged in place
    /// for the encoder.  E_INVALIDARG for a page whose lines are shorter than
    /// its width needs or whose pixels are not its lines exactly.
    /// byTiffCompression: a WICTiffCompressionOption, for a TIFF.
    HRESULT AddFrame(SCANNED_PAGE* pPage, BYTE byTiffCompression = WICTiffCompressionDontCare);
    /// Ends the file and closes it; *pcbFile: its size.
    HRESULT Commit(ULONGLONG* pcbFile);
    /// Lets go of the encoder and the file as they are.
    void Close();

private:
    std::wstring m_path;
    CComPtr<IWICImagingFactory> m_pFactory;
    CComPtr<IWICStream> m_pStream;
    CComPtr<IWICBitmapEncoder> m_pEncoder;
};

/// Encodes the page in WIC's container (its pixels are rearranged in place for the encoder) and
/// writes it to path, replacing any file of that name.  A file that could
/// not be written whole is deleted.  *pcbFile: the file's size.  E_INVALIDARG,
/// with nothing written, for a page whose lines are shorter than its width
/// needs or whose pixels are not its lines exactly.
HRESULT WriteImageFile(const std::wstring& path, const GUID& container, SCANNED_PAGE* pPage, ULONGLONG* pcbFile);
