/*
 * Turns the lines a scanner gives, top line first and colour as red, green, blue, into Windows
 * DIBs and into BMP and TIFF files. A DIB wants the bottom row first, blue before red, and rows
 * padded to four bytes. FillDib makes one by copying line after line into a second buffer;
 * TurnLinesIntoDibRows does it within the same buffer, but only for shapes that LinesFitDibRows
 * accepts. The TIFF writer keeps the lines as they came and describes them in its tags instead.
 */
#include "twain/page_image.h"

#include <algorithm>
#include <cstring>

namespace kvtwain {

namespace {

WORD BitsPerPixel(ColourMode mode) { return mode == ColourMode::Colour ? 24 : mode == ColourMode::Grey ? 8 : 1; }
DWORD PaletteEntries(ColourMode mode) { return mode == ColourMode::Colour ? 0 : mode == ColourMode::Grey ? 256 : 2; }
// An inch is 254 tenths of a millimetre and a metre 10000, and the half rounds to nearest: 300 dpi
// gives 11811.
LONG PelsPerMetre(UINT uDpi) { return static_cast<LONG>(uDpi * 10000.0 / 254.0 + 0.5); }

}  // namespace

// Rows are rounded up to whole 32-bit words: a colour row of 101 pixels has 303 bytes of pixels
// and takes 304, one of 100 pixels takes exactly 300.
size_t DibRowBytes(const PageShape& shape)
{
    return ((static_cast<size_t>(shape.uWidth) * BitsPerPixel(shape.mode) + 31) / 32) * 4;
}

// Header, palette and rows follow each other without gaps: a grey page of 100 by 50 pixels takes
// 40 + 1024 + 5000 = 6064 bytes.
size_t DibSize(const PageShape& shape)
{
    return sizeof(BITMAPINFOHEADER) + PaletteEntries(shape.mode) * sizeof(RGBQUAD) + DibRowBytes(shape) * shape.uHeight;
}

size_t DibBitsOffset(const PageShape& shape) { return sizeof(BITMAPINFOHEADER) + PaletteEntries(shape.mode) * sizeof(RGBQUAD); }

// Writes the header and the palette, so pb must have room for DibBitsOffset bytes.
void FillDibHeader(const PageShape& shape, BYTE* pb)
{
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = static_cast<LONG>(shape.uWidth);
    // A positive height means bottom-up rows, the order FillDibRow and TurnLinesIntoDibRows
    // produce.
    header.biHeight = static_cast<LONG>(shape.uHeight);
    header.biPlanes = 1;
    header.biBitCount = BitsPerPixel(shape.mode);
    header.biCompression = BI_RGB;
    header.biSizeImage = static_cast<DWORD>(DibRowBytes(shape) * shape.uHeight);
    header.biXPelsPerMeter = PelsPerMetre(shape.uXDpi);
    header.biYPelsPerMeter = PelsPerMetre(shape.uYDpi);
    header.biClrUsed = PaletteEntries(shape.mode);
    std::memcpy(pb, &header, sizeof header);
    RGBQUAD* pPalette = reinterpret_cast<RGBQUAD*>(pb + sizeof header);
    for (DWORD i = 0; i < header.biClrUsed; ++i) {
        // Grey entries run from 0 to 255; the two entries of black and white are 0 and 255. Colour
        // has no palette and the loop does not run.
        const BYTE by = static_cast<BYTE>(shape.mode == ColourMode::Grey ? i : i * 255);
        pPalette[i] = RGBQUAD{by, by, by, 0};
    }
}

void FillDibRow(const PageShape& shape, UINT y, const BYTE* pLine, BYTE* pb)
{
    const size_t cbRow = DibRowBytes(shape);
    BYTE* pRow = pb + DibBitsOffset(shape) + (shape.uHeight - 1 - y) * cbRow;
    size_t cbUsed = 0;
    switch (shape.mode) {
    case ColourMode::Colour:
        for (UINT x = 0; x < shape.uWidth; ++x) {
            pRow[x * 3] = pLine[x * 3 + 2];
            pRow[x * 3 + 1] = pLine[x * 3 + 1];
            pRow[x * 3 + 2] = pLine[x * 3];
        }
        cbUsed = shape.uWidth * 3u;
        break;
    case ColourMode::Grey:
        std::memcpy(pRow, pLine, shape.uWidth);
        cbUsed = shape.uWidth;
        break;
    case ColourMode::BlackWhite:
        // The device's set bit is black; palette entry 0 is black.
        cbUsed = (shape.uWidth + 7) / 8;
        for (size_t i = 0; i < cbUsed; ++i) pRow[i] = static_cast<BYTE>(~pLine[i]);
        // Clears the bits past the last pixel, which the inversion may have set. For a width of 10
        // the mask's low byte is 0xC0, so the two pixels in the last byte stay.
        if (shape.uWidth % 8) pRow[shape.uWidth / 8] &= static_cast<BYTE>(0xFF00 >> (shape.uWidth % 8));
        break;
    }
    std::memset(pRow + cbUsed, 0, cbRow - cbUsed);
}

// Whether a line takes exactly as many bytes as its DIB row, with no padding bytes on either side,
// so that it can be converted where it lies. Colour lines of 300 bytes for 100 pixels fit; 101
// pixels do not, as 303 bytes would need 304.
bool LinesFitDibRows(const PageShape& shape)
{
    const size_t cbPixels = shape.mode == ColourMode::Colour ? shape.uWidth * size_t{3}
                            : shape.mode == ColourMode::Grey ? size_t{shape.uWidth}
                                                             : (shape.uWidth + size_t{7}) / 8;
    return shape.uBytesPerLine > 0 && shape.uBytesPerLine == cbPixels && DibRowBytes(shape) == cbPixels;
}

namespace {

// Lines a and b exchanged, each made a DIB row on the way (a and b may be
// the same line).
void ExchangeAsRows(const PageShape& shape, BYTE* pA, BYTE* pB)
{
    const size_t cb = shape.uBytesPerLine;
    switch (shape.mode) {
    case ColourMode::Colour:
        for (size_t i = 0; i + 2 < cb; i += 3) {
            // The three bytes are saved first. When both pointers are the same line, the writes to
            // pB come last and leave red and blue correctly exchanged.
            const BYTE a0 = pA[i], a1 = pA[i + 1], a2 = pA[i + 2];
            pA[i] = pB[i + 2];
            pA[i + 1] = pB[i + 1];
            pA[i + 2] = pB[i];
            pB[i] = a2;
            pB[i + 1] = a1;
            pB[i + 2] = a0;
        }
        break;
    case ColourMode::Grey:
        // swap_ranges must not be given overlapping ranges, and a line exchanged with itself needs
        // no change in grey.
        if (pA != pB) std::swap_ranges(pA, pA + cb, pB);
        break;
    case ColourMode::BlackWhite:
        // Whole bytes only (LinesFitDibRows): no pad bits to clear.
        for (size_t i = 0; i < cb; ++i) {
            const BYTE a = pA[i];
            pA[i] = static_cast<BYTE>(~pB[i]);
            pB[i] = static_cast<BYTE>(~a);
        }
        break;
    }
}

}  // namespace

// Works from both ends to the middle without a second buffer; the shape must pass LinesFitDibRows.
// The test compares before j is lowered: five lines give the pairs 0 and 4, 1 and 3, then 2 with
// itself, because the middle line needs its pixels converted too. Zero lines do nothing.
void TurnLinesIntoDibRows(const PageShape& shape, BYTE* pRows, UINT cLines)
{
    const size_t cbLine = shape.uBytesPerLine;
    for (UINT i = 0, j = cLines; i < j--; ++i) {
        ExchangeAsRows(shape, pRows + i * cbLine, pRows + j * cbLine);
        if (i == j) break;
    }
}

// Fills a whole DIB, so pb must have room for DibSize bytes. The page may be shorter than its
// shape says, as when a scan ended early.
void FillDib(const PageShape& shape, const std::vector<BYTE>& page, BYTE* pb)
{
    FillDibHeader(shape, pb);
    const size_t cbLine = shape.uBytesPerLine;
    const std::vector<BYTE> blank(cbLine + 4, 0);
    for (UINT y = 0; y < shape.uHeight; ++y) {
        const size_t off = static_cast<size_t>(y) * cbLine;
        FillDibRow(shape, y, off + cbLine <= page.size() ? page.data() + off : blank.data(), pb);
    }
}

std::vector<BYTE> MakeDib(const PageShape& shape, const std::vector<BYTE>& page)
{
    std::vector<BYTE> dib(DibSize(shape));
    FillDib(shape, page, dib.data());
    return dib;
}

namespace {

// Replaces a file that exists. On a failed write or close it deletes the file, so no partial image
// is left.
bool WriteAll(const std::wstring& path, const std::vector<BYTE>& bytes)
{
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    size_t off = 0;
    bool bOk = true;
    while (bOk && off < bytes.size()) {
        DWORD cbWritten = 0;
        const DWORD cb = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 24));
        // A short write counts as a failure, for instance on a full disk.
        bOk = ::WriteFile(h, bytes.data() + off, cb, &cbWritten, nullptr) && cbWritten == cb;
        off += cbWritten;
    }
    // CloseHandle stands first so that it runs even after a failed write.
    bOk = ::CloseHandle(h) && bOk;
    if (!bOk) ::DeleteFileW(path.c_str());
    return bOk;
}

// Copied with memcpy because the offset need not be aligned. The bytes must already exist in the
// vector, which does not grow here.
void Put16(std::vector<BYTE>* p, size_t off, WORD w) { std::memcpy(p->data() + off, &w, 2); }
void Put32(std::vector<BYTE>* p, size_t off, DWORD dw) { std::memcpy(p->data() + off, &dw, 4); }

}  // namespace

bool WriteBmpFile(const std::wstring& path, const PageShape& shape, const std::vector<BYTE>& page)
{
    const size_t cbDib = DibSize(shape);
    // The file header holds the size in 32 bits, so a larger image is refused before anything is
    // allocated.
    if (cbDib + sizeof(BITMAPFILEHEADER) > 0xFFFFFFFFu) return false;
    std::vector<BYTE> file(sizeof(BITMAPFILEHEADER) + cbDib);
    BITMAPFILEHEADER header{};
    header.bfType = 0x4D42;
    header.bfSize = static_cast<DWORD>(file.size());
    // What precedes the rows: for grey 14 + 40 + 1024 = 1078 bytes.
    header.bfOffBits = static_cast<DWORD>(sizeof header + cbDib - DibRowBytes(shape) * shape.uHeight);
    std::memcpy(file.data(), &header, sizeof header);
    FillDib(shape, page, file.data() + sizeof header);
    return WriteAll(path, file);
}

bool WriteTiffFile(const std::wstring& path, const PageShape& shape, const std::vector<BYTE>& page)
{
    // Little-endian, one strip, uncompressed; black and white as the device's
    // bits with a set bit black (photometric 0), grey and colour with zero black.
    const size_t cbImage = static_cast<size_t>(shape.uBytesPerLine) * shape.uHeight;
    // Unlike the BMP, a page with missing lines is refused. The upper limit leaves room for the
    // directory behind the image, whose offsets are 32 bits wide.
    if (page.size() < cbImage || cbImage > 0xF0000000u) return false;
    const WORD wSamples = shape.mode == ColourMode::Colour ? 3 : 1;
    const WORD wBits = shape.mode == ColourMode::BlackWhite ? 1 : 8;
    struct ENTRY { WORD wTag, wType; DWORD dwCount, dwValue; };
    const DWORD dwDataOffset = 8;
    // The directory must start at an even offset: an image of 1001 bytes ends at 1009, so the
    // directory starts at 1010.
    const DWORD dwIfd = static_cast<DWORD>(dwDataOffset + cbImage + (cbImage & 1));
    const WORD cEntries = 12;
    const DWORD dwExtra = dwIfd + 2 + cEntries * 12 + 4;  // bits per sample, resolutions
    // TIFF wants the entries in ascending order of tag; a new one must go in its place, and
    // cEntries must grow with it.
    const ENTRY aEntries[cEntries] = {
        {256, 4, 1, shape.uWidth},
        {257, 4, 1, shape.uHeight},
        {258, 3, wSamples, wSamples == 3 ? dwExtra : wBits},
        {259, 3, 1, 1},
        {262, 3, 1, shape.mode == ColourMode::BlackWhite ? 0u : shape.mode == ColourMode::Grey ? 1u : 2u},
        {273, 4, 1, dwDataOffset},
        {277, 3, 1, wSamples},
        {278, 4, 1, shape.uHeight},
        {279, 4, 1, static_cast<DWORD>(cbImage)},
        {282, 5, 1, dwExtra + 8},
        {283, 5, 1, dwExtra + 16},
        {296, 3, 1, 2},
    };
    // The 24 extra bytes are three 16-bit sample depths, two unused bytes, and two resolutions of
    // 8 bytes each.
    std::vector<BYTE> file(dwExtra + 24);
    file[0] = 'I';
    file[1] = 'I';
    Put16(&file, 2, 42);
    Put32(&file, 4, dwIfd);
    std::memcpy(file.data() + dwDataOffset, page.data(), cbImage);
    Put16(&file, dwIfd, cEntries);
    for (WORD i = 0; i < cEntries; ++i) {
        const size_t off = dwIfd + 2 + i * 12u;
        Put16(&file, off, aEntries[i].wTag);
        Put16(&file, off + 2, aEntries[i].wType);
        Put32(&file, off + 4, aEntries[i].dwCount);
        // A single 16-bit value sits in the first half of the field and the rest stays zero.
        // Colour's three sample depths do not fit in four bytes, so that entry holds their offset.
        if (aEntries[i].wType == 3 && aEntries[i].dwCount == 1)
            Put16(&file, off + 8, static_cast<WORD>(aEntries[i].dwValue));
        else
            Put32(&file, off + 8, aEntries[i].dwValue);
    }
    // No further directory follows: the file has one page.
    Put32(&file, dwIfd + 2 + cEntries * 12u, 0);
    for (int i = 0; i < 3; ++i) Put16(&file, dwExtra + i * 2, 8);
    // A resolution is a fraction, here the dots per inch over 1.
    Put32(&file, dwExtra + 8, shape.uXDpi);
    Put32(&file, dwExtra + 12, 1);
    Put32(&file, dwExtra + 16, shape.uYDpi);
    Put32(&file, dwExtra + 20, 1);
    return WriteAll(path, file);
}

// Inverts a line in place where the flavour asked for differs from the device's: grey for vanilla,
// black and white for chocolate. Colour is left as it is. The whole line is turned, padding
// included.
void ApplyPixelFlavor(const PageShape& shape, bool bVanilla, BYTE* pLine)
{
    // The device gives grey with zero black (chocolate) and black and white
    // with a set bit black (vanilla).
    const bool bInvert = shape.mode == ColourMode::Grey ? bVanilla : shape.mode == ColourMode::BlackWhite ? !bVanilla : false;
    if (!bInvert) return;
    for (UINT i = 0; i < shape.uBytesPerLine; ++i) pLine[i] = static_cast<BYTE>(~pLine[i]);
}

}  // namespace kvtwain
