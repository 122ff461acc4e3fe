#pragma once
// Baseline sequential JPEG (8-bit, Huffman coded) of grey or colour lines,
// kvscan's own: the platform's encoder under Wine ignores the quality asked
// for and runs on one thread.

#include <windows.h>

#include <deque>
#include <memory>
#include <thread>
#include <vector>

/// \brief A page of 8-bit grey or R G B lines encoded as they come.
///
/// Colour is YCbCr with both chroma planes halved each way (4:2:0); the
/// quantisation tables are the usual example tables scaled by the quality
/// (50 as they stand, 100 all ones), the Huffman tables the usual example
/// ones.  The lines are cut into strips of whole MCU rows; each strip is one
/// restart interval, so the strips are encoded on worker threads while the
/// next lines are read and joined in order with RSTn markers between them.
class CJpegStream {
public:
    CJpegStream();
    ~CJpegStream();
    CJpegStream(const CJpegStream&) = delete;
    CJpegStream& operator=(const CJpegStream&) = delete;

    /// A page begins: dwWidth by dwHeight (1 to 65535), cComponents 1 (grey)
    /// or 3 (R G B), nQuality 1 to 100, the resolution for the file's header.
    HRESULT Begin(DWORD dwWidth, DWORD dwHeight, int cComponents, int nQuality, DWORD dwDpiX, DWORD dwDpiY);
    /// One line of width * cComponents bytes.
    HRESULT Line(const BYTE* pbyLine);
    /// Ends the page (lines short of the height repeat the last one): *pData
    /// the whole file.
    HRESULT End(std::vector<BYTE>* pData);

private:
    struct STRIP {
        std::vector<BYTE> in;  // the strip's lines, packed
        DWORD cLines = 0;
        std::vector<BYTE> out;  // its entropy-coded data, ended on a byte
        HRESULT hr = S_OK;
        bool bDone = false;
    };

    HRESULT Submit();
    HRESULT Pass(size_t cMaxWaiting);
    void Work();
    void EncodeStrip(STRIP* pStrip) const noexcept;
    void Header(std::vector<BYTE>* pFile) const;
    void StopWorkers();

    DWORD m_dwWidth = 0;
    DWORD m_dwHeight = 0;
    int m_cComponents = 1;
    DWORD m_dwDpiX = 0;
    DWORD m_dwDpiY = 0;
    DWORD m_cbLine = 0;
    DWORD m_cStripLines = 0;   // a whole number of MCU rows
    DWORD m_cRestartMcus = 0;  // the MCUs of a strip
    DWORD m_cLinesTaken = 0;
    BYTE m_abyQuant[2][64] = {};     // natural order
    float m_afDivisor[2][64] = {};  // what the scaled DCT's outputs are multiplied by
    std::vector<BYTE> m_lastLine;

    unsigned m_cWorkers = 1;
    std::vector<std::thread> m_workers;
    SRWLOCK m_lock;
    CONDITION_VARIABLE m_cvWork;  // a strip to encode, or the end
    CONDITION_VARIABLE m_cvDone;  // a strip encoded
    bool m_bStop = false;
    std::deque<STRIP*> m_todo;                   // under m_lock
    std::deque<std::unique_ptr<STRIP>> m_order;  // the caller's: submitted, not yet joined
    std::unique_ptr<STRIP> m_pFilling;
    std::vector<std::unique_ptr<STRIP>> m_spare;
    std::vector<BYTE> m_scan;  // the strips joined so far
    DWORD m_cJoined = 0;
};
