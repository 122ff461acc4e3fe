#include "kvscan/pages/g4_encoder.h"

#include <cstdlib>

namespace {

/// \brief A code word: its bits, most significant first, and its length.
struct CODE {
    WORD wBits;
    BYTE cBits;
};

// Run lengths 0 to 63 of white and of black.
const CODE kWhiteRuns[64] = {
    {0x35, 8}, {0x07, 6}, {0x07, 4}, {0x08, 4}, {0x0B, 4}, {0x0C, 4}, {0x0E, 4}, {0x0F, 4}, {0x13, 5}, {0x14, 5},
    {0x07, 5}, {0x08, 5}, {0x08, 6}, {0x03, 6}, {0x34, 6}, {0x35, 6}, {0x2A, 6}, {0x2B, 6}, {0x27, 7}, {0x0C, 7},
    {0x08, 7}, {0x17, 7}, {0x03, 7}, {0x04, 7}, {0x28, 7}, {0x2B, 7}, {0x13, 7}, {0x24, 7}, {0x18, 7}, {0x02, 8},
    {0x03, 8}, {0x1A, 8}, {0x1B, 8}, {0x12, 8}, {0x13, 8}, {0x14, 8}, {0x15, 8}, {0x16, 8}, {0x17, 8}, {0x28, 8},
    {0x29, 8}, {0x2A, 8}, {0x2B, 8}, {0x2C, 8}, {0x2D, 8}, {0x04, 8}, {0x05, 8}, {0x0A, 8}, {0x0B, 8}, {0x52, 8},
    {0x53, 8}, {0x54, 8}, {0x55, 8}, {0x24, 8}, {0x25, 8}, {0x58, 8}, {0x59, 8}, {0x5A, 8}, {0x5B, 8}, {0x4A, 8},
    {0x4B, 8}, {0x32, 8}, {0x33, 8}, {0x34, 8},
};
const CODE kBlackRuns[64] = {
    {0x37, 10}, {0x02, 3},  {0x03, 2},  {0x02, 2},  {0x03, 3},  {0x03, 4},  {0x02, 4},  {0x03, 5},  {0x05, 6},
    {0x04, 6},  {0x04, 7},  {0x05, 7},  {0x07, 7},  {0x04, 8},  {0x07, 8},  {0x18, 9},  {0x17, 10}, {0x18, 10},
    {0x08, 10}, {0x67, 11}, {0x68, 11}, {0x6C, 11}, {0x37, 11}, {0x28, 11}, {0x17, 11}, {0x18, 11}, {0xCA, 12},
    {0xCB, 12}, {0xCC, 12}, {0xCD, 12}, {0x68, 12}, {0x69, 12}, {0x6A, 12}, {0x6B, 12}, {0xD2, 12}, {0xD3, 12},
    {0xD4, 12}, {0xD5, 12}, {0xD6, 12}, {0xD7, 12}, {0x6C, 12}, {0x6D, 12}, {0xDA, 12}, {0xDB, 12}, {0x54, 12},
    {0x55, 12}, {0x56, 12}, {0x57, 12}, {0x64, 12}, {0x65, 12}, {0x52, 12}, {0x53, 12}, {0x24, 12}, {0x37, 12},
    {0x38, 12}, {0x27, 12}, {0x28, 12}, {0x58, 12}, {0x59, 12}, {0x2B, 12}, {0x2C, 12}, {0x5A, 12}, {0x66, 12},
    {0x67, 12},
};
// Make-up codes of 64, 128, ... 1728.
const CODE kWhiteMakeUp[27] = {
    {0x1B, 5}, {0x12, 5}, {0x17, 6}, {0x37, 7}, {0x36, 8}, {0x37, 8}, {0x64, 8}, {0x65, 8}, {0x68, 8},
    {0x67, 8}, {0xCC, 9}, {0xCD, 9}, {0xD2, 9}, {0xD3, 9}, {0xD4, 9}, {0xD5, 9}, {0xD6, 9}, {0xD7, 9},
    {0xD8, 9}, {0xD9, 9}, {0xDA, 9}, {0xDB, 9}, {0x98, 9}, {0x99, 9}, {0x9A, 9}, {0x18, 6}, {0x9B, 9},
};
const CODE kBlackMakeUp[27] = {
    {0x0F, 10}, {0xC8, 12}, {0xC9, 12}, {0x5B, 12}, {0x33, 12}, {0x34, 12}, {0x35, 12}, {0x6C, 13}, {0x6D, 13},
    {0x4A, 13}, {0x4B, 13}, {0x4C, 13}, {0x4D, 13}, {0x72, 13}, {0x73, 13}, {0x74, 13}, {0x75, 13}, {0x76, 13},
    {0x77, 13}, {0x52, 13}, {0x53, 13}, {0x54, 13}, {0x55, 13}, {0x5A, 13}, {0x5B, 13}, {0x64, 13}, {0x65, 13},
};
// Make-up codes of 1792, 1856, ... 2560, the same for both colours.
const CODE kLongMakeUp[13] = {
    {0x08, 11}, {0x0C, 11}, {0x0D, 11}, {0x12, 12}, {0x13, 12}, {0x14, 12}, {0x15, 12},
    {0x16, 12}, {0x17, 12}, {0x1C, 12}, {0x1D, 12}, {0x1E, 12}, {0x1F, 12},
};
// The two-dimensional modes: pass, horizontal, and vertical by the
// difference a1 - b1 from -3 to 3.
constexpr CODE kPass = {0x1, 4};
constexpr CODE kHorizontal = {0x1, 3};
const CODE kVertical[7] = {{0x02, 7}, {0x02, 6}, {0x02, 3}, {0x1, 1}, {0x03, 3}, {0x03, 6}, {0x03, 7}};

// The changing elements of a line (a pixel of another colour than the one
// before it, the line starting white), then the width twice.
void ChangingElements(const BYTE* pbyLine, DWORD dwWidth, std::vector<DWORD>* pChanges)
{
    pChanges->clear();
    bool bBlack = false;
    const DWORD cbLine = (dwWidth + 7) / 8;
    for (DWORD i = 0; i < cbLine; ++i) {
        const BYTE by = pbyLine[i];
        // A byte all of the current colour holds no change.
        if (by == (bBlack ? 0xFF : 0x00)) continue;
        for (int bit = 7; bit >= 0; --bit) {
            const DWORD x = i * 8 + static_cast<DWORD>(7 - bit);
            if (x >= dwWidth) break;
            const bool bPixel = (by >> bit) & 1;
            if (bPixel != bBlack) {
                pChanges->push_back(x);
                bBlack = bPixel;
            }
        }
    }
    pChanges->push_back(dwWidth);
    pChanges->push_back(dwWidth);
}

}  // namespace

void CG4Encoder::Begin(DWORD dwWidth)
{
    m_dwWidth = dwWidth;
    // The line above the first is white.
    m_reference.assign(2, dwWidth);
    m_data.clear();
    m_dwBits = 0;
    m_cBits = 0;
}

void CG4Encoder::Bits(DWORD dwCode, int cBits)
{
    m_dwBits = (m_dwBits << cBits) | dwCode;
    m_cBits += cBits;
    while (m_cBits >= 8) {
        m_cBits -= 8;
        m_data.push_back(static_cast<BYTE>(m_dwBits >> m_cBits));
    }
    m_dwBits &= (1u << m_cBits) - 1;
}

void CG4Encoder::Run(DWORD dwRun, bool bBlack)
{
    while (dwRun >= 2560 + 64) {
        Bits(kLongMakeUp[12].wBits, kLongMakeUp[12].cBits);
        dwRun -= 2560;
    }
    if (dwRun >= 64) {
        const DWORD dwMakeUp = dwRun / 64;  // 1 to 40
        const CODE& code = dwMakeUp >= 28 ? kLongMakeUp[dwMakeUp - 28]
                           : bBlack       ? kBlackMakeUp[dwMakeUp - 1]
                                          : kWhiteMakeUp[dwMakeUp - 1];
        Bits(code.wBits, code.cBits);
        dwRun %= 64;
    }
    const CODE& code = bBlack ? kBlackRuns[dwRun] : kWhiteRuns[dwRun];
    Bits(code.wBits, code.cBits);
}

HRESULT CG4Encoder::Line(const BYTE* pbyLine)
{
    try {
        ChangingElements(pbyLine, m_dwWidth, &m_coding);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    const std::vector<DWORD>& ref = m_reference;
    const std::vector<DWORD>& cur = m_coding;
    // a0 starts just before the line: "after a0" is from pixel 0 then.
    bool bStart = true;
    DWORD a0 = 0;
    bool bBlack = false;  // the colour at a0
    size_t iCur = 0;      // the first of cur after a0
    size_t iRef = 0;
    while (a0 < m_dwWidth || bStart) {
        while (iCur + 2 < cur.size() && !bStart && cur[iCur] <= a0) ++iCur;
        const DWORD a1 = cur[iCur];
        // b1: the first change of the line above after a0 to the other colour
        // (even elements change to black, odd ones to white).
        while (iRef > 0 && ref[iRef - 1] > a0) --iRef;
        while (iRef + 2 < ref.size() && !bStart && ref[iRef] <= a0) ++iRef;
        if ((iRef % 2 == 1) != bBlack && iRef + 2 < ref.size()) ++iRef;
        const DWORD b1 = ref[iRef];
        const DWORD b2 = ref[iRef + 1 < ref.size() ? iRef + 1 : iRef];
        if (b2 < a1) {
            Bits(kPass.wBits, kPass.cBits);
            a0 = b2;
        } else if (std::abs(static_cast<long>(a1) - static_cast<long>(b1)) <= 3) {
            const CODE& code = kVertical[static_cast<long>(a1) - static_cast<long>(b1) + 3];
            Bits(code.wBits, code.cBits);
            a0 = a1;
            bBlack = !bBlack;
        } else {
            const DWORD a2 = cur[iCur + 1 < cur.size() ? iCur + 1 : iCur];
            Bits(kHorizontal.wBits, kHorizontal.cBits);
            Run(a1 - a0, bBlack);
            Run(a2 - a1, !bBlack);
            a0 = a2;
        }
        bStart = false;
    }
    m_reference.swap(m_coding);
    return S_OK;
}

HRESULT CG4Encoder::End(std::vector<BYTE>* pData)
{
    try {
        // End of block: two end-of-line codes.
        Bits(0x001, 12);
        Bits(0x001, 12);
        if (m_cBits) Bits(0, 8 - m_cBits);
        *pData = std::move(m_data);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_data = {};
    return S_OK;
}
