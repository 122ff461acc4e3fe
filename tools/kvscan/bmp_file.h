#pragma once
// Writing a scanned page as a Windows bitmap file.

#include <windows.h>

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

/// The bytes of a BMP file of the page: bottom-up lines padded to four bytes,
/// BGR for colour, a grey or black-and-white palette otherwise, and the
/// resolution in pixels per metre.  False when the page's size does not
/// match its lines.
bool EncodeBmp(const SCANNED_PAGE& page, std::vector<BYTE>* pFile);

/// Writes the file, replacing any file of that name; a Win32 status.
HRESULT WriteWholeFile(const std::wstring& path, const std::vector<BYTE>& bytes);
