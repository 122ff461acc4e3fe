/*
 * Turns a scanned page held in memory into the bytes of a Windows bitmap, and puts a byte vector
 * on disk. EncodeBmp checks the page's sizes, builds the headers and palette, then adds the rows
 * from last to first through one reused line buffer. WriteWholeFile knows nothing of the format:
 * it writes the bytes it is given and removes the file if they did not all get there.
 */
#include "tools/kvscan/bmp_file.h"

#include "base/status.h"

#include <cstring>

namespace {

template <class T>
void Append(std::vector<BYTE>* pOut, const T& value)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(&value);
    pOut->insert(pOut->end(), p, p + sizeof(value));
}

// An inch is 254 tenths of a millimetre, so this is dpi / 0.0254 in integers; adding 127, half the
// divisor, rounds to nearest: 300 dpi gives 3000127 / 254 = 11811.
DWORD PixelsPerMetre(DWORD dwDpi) { return (dwDpi * 10000 + 127) / 254; }

}  // namespace

bool EncodeBmp(const SCANNED_PAGE& page, std::vector<BYTE>* pFile)
{
    const WORD wBits = page.format == PAGE_COLOR ? 24 : page.format == PAGE_GREY ? 8 : 1;
    const DWORD dwLineBytes = (page.dwWidth * wBits + 7) / 8;
    if (page.dwWidth == 0 || page.dwHeight == 0 || page.dwBytesPerLine < dwLineBytes ||
        page.pixels.size() != size_t{page.dwBytesPerLine} * page.dwHeight)
        return false;
    // Rows in a BMP are multiples of four bytes: 5 colour pixels take 15 bytes and a stride of 16,
    // 10 black-and-white pixels take 2 bytes and a stride of 4.
    const DWORD dwStride = (dwLineBytes + 3) & ~DWORD{3};
    const DWORD cColours = wBits == 8 ? 256 : wBits == 1 ? 2 : 0;
    const DWORD dwHeaders = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + cColours * sizeof(RGBQUAD);

    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;  // "BM"
    file.bfOffBits = dwHeaders;
    file.bfSize = dwHeaders + dwStride * page.dwHeight;
    BITMAPINFOHEADER info{};
    info.biSize = sizeof(info);
    info.biWidth = static_cast<LONG>(page.dwWidth);
    info.biHeight = static_cast<LONG>(page.dwHeight);  // positive: bottom-up
    info.biPlanes = 1;
    info.biBitCount = wBits;
    info.biCompression = BI_RGB;
    info.biSizeImage = dwStride * page.dwHeight;
    info.biXPelsPerMeter = static_cast<LONG>(PixelsPerMetre(page.dwDpiX));
    info.biYPelsPerMeter = static_cast<LONG>(PixelsPerMetre(page.dwDpiY));
    info.biClrUsed = cColours;

    pFile->clear();
    pFile->reserve(file.bfSize);
    Append(pFile, file);
    Append(pFile, info);
    if (wBits == 8) {
        for (DWORD i = 0; i < 256; ++i) Append(pFile, RGBQUAD{BYTE(i), BYTE(i), BYTE(i), 0});
    } else if (wBits == 1) {
        // A set bit is black: index 1.
        Append(pFile, RGBQUAD{255, 255, 255, 0});
        Append(pFile, RGBQUAD{0, 0, 0, 0});
    }
    std::vector<BYTE> line(dwStride);
    // The test comes before the decrement, so the unsigned counter runs from dwHeight - 1 to 0 and
    // stops.
    for (DWORD row = page.dwHeight; row-- > 0;) {
        const BYTE* pSource = page.pixels.data() + size_t{row} * page.dwBytesPerLine;
        std::fill(line.begin(), line.end(), BYTE{0});
        if (wBits == 24) {
            for (DWORD x = 0; x < page.dwWidth; ++x) {
                line[x * 3] = pSource[x * 3 + 2];
                line[x * 3 + 1] = pSource[x * 3 + 1];
                line[x * 3 + 2] = pSource[x * 3];
            }
        } else {
            memcpy(line.data(), pSource, dwLineBytes);
        }
        pFile->insert(pFile->end(), line.begin(), line.end());
    }
    return true;
}

HRESULT WriteWholeFile(const std::wstring& path, const std::vector<BYTE>& bytes)
{
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(::GetLastError());
    DWORD cb = 0;
    const BOOL bWritten = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &cb, nullptr);
    // A write can succeed with fewer bytes than asked, so the count is checked too. The error is
    // saved here, before CloseHandle can change it.
    const DWORD dwError = bWritten ? (cb == bytes.size() ? ERROR_SUCCESS : ERROR_DISK_FULL) : ::GetLastError();
    ::CloseHandle(h);
    if (dwError != ERROR_SUCCESS) ::DeleteFileW(path.c_str());
    return HRESULT_FROM_WIN32(dwError);
}
