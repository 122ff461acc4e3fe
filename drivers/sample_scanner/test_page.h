#pragma once
// The page the sample scanner "scans": generated, the same on every scan.

#include <kvdevmgr.h>

#include <windows.h>

/// Checks parameters against the sample's conventions (kvsample.h) and
/// computes the page they give.  E_INVALIDARG when they break one.
HRESULT ComputeBufferInfo(const SCANNER_PARAMETERS& params, BUFFER_INFO* pBuffer) noexcept;

/// \brief Renders lines of the test page for one set of parameters.
///
/// The page lives on the platen, in thousandths of an inch: a framed white
/// title box with the model number in a 5 by 7 dot font, a row of colour
/// bars, a sixteen-step grey ramp, a line naming the resolution and mode,
/// and a grid line every inch drawn in the inverse of what lies beneath.
/// The area of the parameters selects part of it; each pixel is sampled at
/// its centre, so the resolution decides the detail.
class CTestPage {
public:
    /// pszModel: the model number to draw (characters the font lacks are drawn as '?');
    /// lBrightness: percent with 16 bits of fraction, added to every level
    /// before the gamma tables; dwPage: the page of a feeder batch, named in
    /// the caption (0: none).
    CTestPage(const SCANNER_PARAMETERS& params, const BUFFER_INFO& buffer, const char* pszModel,
              const BYTE (&abyGamma)[3][256], LONG lBrightness = 0, DWORD dwPage = 0) noexcept;

    /// Writes line dwLine (0 is the top) in the mode's format: exactly
    /// dwBytesPerLine bytes.
    void RenderLine(DWORD dwLine, BYTE* pbyLine) const noexcept;

private:
    struct RGB_PIXEL {
        BYTE r, g, b;
    };
    RGB_PIXEL Sample(DWORD x, DWORD y) const noexcept;
    BYTE Brighten(BYTE byLevel) const noexcept;

    SCANNER_PARAMETERS m_params;
    BUFFER_INFO m_buffer;
    char m_szModel[17];
    char m_szCaption[40];  // "300 X 300 DPI COLOUR", and " PAGE 3" from the feeder
    int m_iBrightness;     // levels added, -255..255
    const BYTE (&m_abyGamma)[3][256];
};
