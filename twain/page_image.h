#pragma once
// A scanned page in the forms TWAIN hands it over: a DIB (native transfer
// and BMP files) and rows of a memory transfer.

#include "twain/scan_device.h"

#include <string>
#include <vector>

namespace kvtwain {

/// Bytes of one row of a DIB of the shape (padded to four bytes).
size_t DibRowBytes(const PageShape& shape);
/// The packed DIB of a page: BITMAPINFOHEADER, palette (grey and black and
/// white), rows bottom to top as B G R; lines as the device gave them.
std::vector<BYTE> MakeDib(const PageShape& shape, const std::vector<BYTE>& page);
/// The DIB written straight into cb bytes at pb (MakeDib's size: DibSize).
size_t DibSize(const PageShape& shape);
void FillDib(const PageShape& shape, const std::vector<BYTE>& page, BYTE* pb);
/// The DIB's header and palette alone; its rows follow at DibBitsOffset.
void FillDibHeader(const PageShape& shape, BYTE* pb);
size_t DibBitsOffset(const PageShape& shape);
/// Line y of the page (the device's form) into its row of the DIB at pb.
void FillDibRow(const PageShape& shape, UINT y, const BYTE* pLine, BYTE* pb);
/// Whether the device's lines are the DIB's rows byte for byte in length
/// (no padding, no bytes beyond the pixels): then they can be read straight
/// into the DIB and turned into its rows where they lie (TurnLinesIntoDibRows).
bool LinesFitDibRows(const PageShape& shape);
/// cLines device lines read in order into the DIB rows at pRows (a shape
/// LinesFitDibRows takes) become those rows: their order reversed, as a DIB
/// runs bottom to top, and each line in the DIB's form.
void TurnLinesIntoDibRows(const PageShape& shape, BYTE* pRows, UINT cLines);
/// Writes the page as a BMP file; false when the file cannot be written.
bool WriteBmpFile(const std::wstring& path, const PageShape& shape, const std::vector<BYTE>& page);
/// Writes the page as an uncompressed TIFF file; false when it cannot be written.
bool WriteTiffFile(const std::wstring& path, const PageShape& shape, const std::vector<BYTE>& page);
/// One line of a memory transfer in place: the device's line with zero the
/// darkest shade (bVanilla false) or the lightest.
void ApplyPixelFlavor(const PageShape& shape, bool bVanilla, BYTE* pLine);

}  // namespace kvtwain
