/*
 * Copies one scan line into a buffer the caller has sized for the packed length, leaving out pad
 * bytes and changing bit sense, byte order or colour order as the layout asks.
 */
#include "kvscan/pages/page_lines.h"

#include <cstring>
#include <utility>

void PackLine(const PAGE_SHAPE& shape, const SAMPLE_LAYOUT& layout, const BYTE* pbySource, BYTE* pbyTarget)
{
    const size_t cb = static_cast<size_t>(PackedBytesPerLine(shape));
    if (shape.format == PAGE_BLACK_WHITE) {
        // Inverting turns 0xF0 into 0x0F, and flips the unused low bits of the last byte too.
        for (size_t i = 0; i < cb; ++i) pbyTarget[i] = layout.bZeroIsBlack ? BYTE(~pbySource[i]) : pbySource[i];
        return;
    }
    if (shape.format == PAGE_COLOR && layout.bBgr && shape.byBits == 8) {
        // Each pixel's red and blue exchanged in one pass.
        for (size_t i = 0; i + 2 < cb; i += 3) {
            pbyTarget[i] = pbySource[i + 2];
            pbyTarget[i + 1] = pbySource[i + 1];
            pbyTarget[i + 2] = pbySource[i];
        }
        return;
    }
    if (shape.byBits == 16) {
        for (size_t i = 0; i + 1 < cb; i += 2) {
            pbyTarget[i] = layout.bBigEndian ? pbySource[i + 1] : pbySource[i];
            pbyTarget[i + 1] = layout.bBigEndian ? pbySource[i] : pbySource[i + 1];
        }
    } else {
        memcpy(pbyTarget, pbySource, cb);
    }
    // 8-bit colour has returned above, so whole 16-bit samples are exchanged here: for x = 1,
    // bytes 6-7 with 10-11.
    if (shape.format == PAGE_COLOR && layout.bBgr) {
        const size_t cbSample = shape.byBits / 8;
        for (size_t x = 0; x < shape.dwWidth; ++x)
            for (size_t b = 0; b < cbSample; ++b)
                std::swap(pbyTarget[x * 3 * cbSample + b], pbyTarget[x * 3 * cbSample + 2 * cbSample + b]);
    }
}
