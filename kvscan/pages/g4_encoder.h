#pragma once
// CCITT Group 4 (two-dimensional, no end-of-line codes) of black and white
// lines: what a PDF CCITTFaxDecode image with K -1 holds, or a TIFF strip of
// compression 4.

#include <windows.h>

#include <vector>

/// \brief A page of black and white lines (a set bit black, most
/// significant bit first) encoded line by line, each against the one above.
class CG4Encoder {
public:
    /// A page of dwWidth pixels a line begins.
    void Begin(DWORD dwWidth);
    /// One line: (width + 7) / 8 bytes.
    HRESULT Line(const BYTE* pbyLine);
    /// Ends the page (end of block, then bits to a whole byte): *pData the code.
    HRESULT End(std::vector<BYTE>* pData);

private:
    void Bits(DWORD dwCode, int cBits);
    void Run(DWORD dwRun, bool bBlack);

    DWORD m_dwWidth = 0;
    std::vector<DWORD> m_reference;  // the line above's changing elements, then the width twice
    std::vector<DWORD> m_coding;
    std::vector<BYTE> m_data;
    DWORD m_dwBits = 0;  // bits not yet a whole byte, in the low m_cBits
    int m_cBits = 0;
};
