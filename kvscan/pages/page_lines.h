#pragma once
// The driver's lines in the layouts the output formats want.

#include "kvscan/pages/page_writer.h"

/// \brief How a format wants the driver's samples.
struct SAMPLE_LAYOUT {
    bool bBigEndian;    // 16-bit samples most significant byte first
    bool bBgr;          // colour as B G R
    bool bZeroIsBlack;  // black and white with a clear bit black
};

/// One line of the driver's (pad bytes allowed) into the packed layout a
/// format wants: PackedBytesPerLine(shape) bytes at pbyTarget.
void PackLine(const PAGE_SHAPE& shape, const SAMPLE_LAYOUT& layout, const BYTE* pbySource, BYTE* pbyTarget);
