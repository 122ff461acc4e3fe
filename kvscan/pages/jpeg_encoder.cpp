#include "kvscan/pages/jpeg_encoder.h"

#include "base/srw_lock.h"
#include "base/status.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace {

constexpr unsigned kMaxJpegWorkers = 4;
constexpr DWORD kStripLinesWanted = 64;

// The example tables for luminance and chrominance, in natural order.
constexpr BYTE kabyBaseQuant[2][64] = {
    {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
     69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35,  55,  64,
     81, 104, 113, 92, 49, 64, 78,  87,  103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99},
    {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
     99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99}};

// The natural index of each coefficient in zigzag order.
constexpr BYTE kabyZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

/// \brief One of the example Huffman tables: the count of codes of each
/// length 1 to 16, the symbols in code order.
struct HUFFMAN_TABLE {
    BYTE abyCounts[16];
    BYTE abySymbols[162];
    int cSymbols;
};

constexpr HUFFMAN_TABLE kDcLuminance = {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
                                        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                                        12};
constexpr HUFFMAN_TABLE kDcChrominance = {{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
                                          {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                                          12};
constexpr HUFFMAN_TABLE kAcLuminance = {
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
     0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
     0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
     0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
     0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
     0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
     0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
     0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa},
    162};
constexpr HUFFMAN_TABLE kAcChrominance = {
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
     0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
     0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
     0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
     0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
     0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
     0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
     0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa},
    162};

/// \brief A table's code and length for each symbol.
struct HUFFMAN_CODES {
    WORD awCode[256];
    BYTE abyLength[256];
};

HUFFMAN_CODES CodesOf(const HUFFMAN_TABLE& table)
{
    HUFFMAN_CODES codes{};
    WORD wCode = 0;
    int iSymbol = 0;
    for (int cBits = 1; cBits <= 16; ++cBits) {
        for (int i = 0; i < table.abyCounts[cBits - 1]; ++i, ++iSymbol, ++wCode) {
            codes.awCode[table.abySymbols[iSymbol]] = wCode;
            codes.abyLength[table.abySymbols[iSymbol]] = static_cast<BYTE>(cBits);
        }
        wCode = static_cast<WORD>(wCode << 1);
    }
    return codes;
}

const HUFFMAN_CODES& Codes(int iTable)
{
    static const HUFFMAN_CODES aCodes[4] = {CodesOf(kDcLuminance), CodesOf(kAcLuminance), CodesOf(kDcChrominance),
                                            CodesOf(kAcChrominance)};
    return aCodes[iTable];
}

/// \brief Bits into bytes, most significant first, a 0 after each 0xFF so
/// that no marker appears in the data.
class CBitWriter {
public:
    explicit CBitWriter(std::vector<BYTE>* pOut) : m_pOut(pOut) {}
    void Put(DWORD dwBits, int cBits)
    {
        m_ullBits = (m_ullBits << cBits) | (dwBits & ((1u << cBits) - 1));
        m_cBits += cBits;
        while (m_cBits >= 8) {
            m_cBits -= 8;
            const BYTE by = static_cast<BYTE>(m_ullBits >> m_cBits);
            m_pOut->push_back(by);
            if (by == 0xFF) m_pOut->push_back(0);
        }
    }
    // The last byte filled with 1 bits.
    void Flush()
    {
        if (m_cBits) Put(0x7F, 8 - m_cBits);
    }

private:
    std::vector<BYTE>* m_pOut;
    unsigned long long m_ullBits = 0;
    int m_cBits = 0;
};

int BitsOf(int nValue)
{
    unsigned u = static_cast<unsigned>(nValue < 0 ? -nValue : nValue);
    int c = 0;
    while (u) {
        ++c;
        u >>= 1;
    }
    return c;
}

// The 8-point DCT of one row or column through a well-known factorisation
// of five multiplications; output k comes out scaled by
// sqrt(2) cos(k pi / 16) (1 for k = 0), which the divisors undo.
inline void Dct8(float* p, int nStep)
{
    const float d0 = p[0], d1 = p[nStep], d2 = p[2 * nStep], d3 = p[3 * nStep];
    const float d4 = p[4 * nStep], d5 = p[5 * nStep], d6 = p[6 * nStep], d7 = p[7 * nStep];
    const float s07 = d0 + d7, t07 = d0 - d7, s16 = d1 + d6, t16 = d1 - d6;
    const float s25 = d2 + d5, t25 = d2 - d5, s34 = d3 + d4, t34 = d3 - d4;
    const float e0 = s07 + s34, e3 = s07 - s34, e1 = s16 + s25, e2 = s16 - s25;
    p[0] = e0 + e1;
    p[4 * nStep] = e0 - e1;
    const float z1 = (e2 + e3) * 0.707106781f;
    p[2 * nStep] = e3 + z1;
    p[6 * nStep] = e3 - z1;
    const float o0 = t34 + t25, o1 = t25 + t16, o2 = t16 + t07;
    const float z5 = (o0 - o2) * 0.382683433f;
    const float z2 = 0.541196100f * o0 + z5;
    const float z4 = 1.306562965f * o2 + z5;
    const float z3 = o1 * 0.707106781f;
    const float z11 = t07 + z3, z13 = t07 - z3;
    p[5 * nStep] = z13 + z2;
    p[3 * nStep] = z13 - z2;
    p[nStep] = z11 + z4;
    p[7 * nStep] = z11 - z4;
}

/// \brief The coding of one component's blocks across a strip.
struct COMPONENT_CODER {
    const float* pfDivisor;
    const HUFFMAN_CODES* pDc;
    const HUFFMAN_CODES* pAc;
    int nLastDc = 0;

    // One block of level-shifted samples (destroyed).
    void Block(float* pfBlock, CBitWriter* pBits)
    {
        for (int i = 0; i < 8; ++i) Dct8(pfBlock + 8 * i, 1);
        for (int i = 0; i < 8; ++i) Dct8(pfBlock + i, 8);
        int anCoef[64];
        for (int k = 0; k < 64; ++k) {
            const int n = kabyZigzag[k];
            // Rounded to the nearest, halves away from zero.
            const float f = pfBlock[n] * pfDivisor[n];
            anCoef[k] = static_cast<int>(f < 0 ? f - 0.5f : f + 0.5f);
        }
        const int nDiff = anCoef[0] - nLastDc;
        nLastDc = anCoef[0];
        int cBits = BitsOf(nDiff);
        pBits->Put(pDc->awCode[cBits], pDc->abyLength[cBits]);
        if (cBits) pBits->Put(static_cast<DWORD>(nDiff < 0 ? nDiff - 1 : nDiff), cBits);
        int cZeros = 0;
        for (int k = 1; k < 64; ++k) {
            const int n = anCoef[k];
            if (n == 0) {
                ++cZeros;
                continue;
            }
            for (; cZeros > 15; cZeros -= 16) pBits->Put(pAc->awCode[0xF0], pAc->abyLength[0xF0]);
            cBits = BitsOf(n);
            const int iSymbol = (cZeros << 4) | cBits;
            pBits->Put(pAc->awCode[iSymbol], pAc->abyLength[iSymbol]);
            pBits->Put(static_cast<DWORD>(n < 0 ? n - 1 : n), cBits);
            cZeros = 0;
        }
        if (cZeros) pBits->Put(pAc->awCode[0], pAc->abyLength[0]);
    }
};

void PutWord(std::vector<BYTE>* p, DWORD dw)
{
    p->push_back(static_cast<BYTE>(dw >> 8));
    p->push_back(static_cast<BYTE>(dw));
}

void PutTable(std::vector<BYTE>* p, BYTE byClassAndId, const HUFFMAN_TABLE& table)
{
    p->push_back(byClassAndId);
    p->insert(p->end(), table.abyCounts, table.abyCounts + 16);
    p->insert(p->end(), table.abySymbols, table.abySymbols + table.cSymbols);
}

}  // namespace

CJpegStream::CJpegStream()
{
    ::InitializeSRWLock(&m_lock);
    ::InitializeConditionVariable(&m_cvWork);
    ::InitializeConditionVariable(&m_cvDone);
    const unsigned cProcessors = std::thread::hardware_concurrency();
    m_cWorkers = std::clamp<unsigned>(cProcessors > 1 ? cProcessors - 1 : 1, 1, kMaxJpegWorkers);
}

CJpegStream::~CJpegStream() { StopWorkers(); }

void CJpegStream::StopWorkers()
{
    {
        CSrwExclusive hold(m_lock);
        m_bStop = true;
    }
    ::WakeAllConditionVariable(&m_cvWork);
    for (std::thread& t : m_workers) t.join();
    m_workers.clear();
}

HRESULT CJpegStream::Begin(DWORD dwWidth, DWORD dwHeight, int cComponents, int nQuality, DWORD dwDpiX, DWORD dwDpiY)
{
    KV_RETURN_HR_IF(dwWidth == 0 || dwWidth > 65535 || dwHeight == 0 || dwHeight > 65535, E_INVALIDARG);
    KV_RETURN_HR_IF((cComponents != 1 && cComponents != 3) || nQuality < 1 || nQuality > 100, E_INVALIDARG);
    KV_RETURN_HR_IF(!m_order.empty(), E_UNEXPECTED);
    m_dwWidth = dwWidth;
    m_dwHeight = dwHeight;
    m_cComponents = cComponents;
    m_dwDpiX = std::min<DWORD>(dwDpiX, 65535);
    m_dwDpiY = std::min<DWORD>(dwDpiY, 65535);
    m_cbLine = dwWidth * static_cast<DWORD>(cComponents);
    const DWORD cMcuSide = cComponents == 3 ? 16 : 8;
    const DWORD cMcusPerRow = (dwWidth + cMcuSide - 1) / cMcuSide;
    // A restart interval counts at most 65535 MCUs.
    const DWORD cMcuRows = std::clamp<DWORD>(65535 / cMcusPerRow, 1, kStripLinesWanted / cMcuSide);
    m_cStripLines = cMcuRows * cMcuSide;
    m_cRestartMcus = cMcuRows * cMcusPerRow;
    m_cLinesTaken = 0;
    m_cJoined = 0;
    m_scan.clear();
    // Quality 50 takes the tables as they are; below it they grow as 50 / q,
    // above it they shrink linearly to all ones at 100.
    const int nScale = nQuality < 50 ? 5000 / nQuality : 200 - 2 * nQuality;
    static const float afAxis[8] = {1.0f,         1.387039845f, 1.306562965f, 1.175875602f,
                                    1.0f,         0.785694958f, 0.541196100f, 0.275899379f};
    for (int t = 0; t < 2; ++t) {
        for (int n = 0; n < 64; ++n) {
            const int nValue = std::clamp((kabyBaseQuant[t][n] * nScale + 50) / 100, 1, 255);
            m_abyQuant[t][n] = static_cast<BYTE>(nValue);
            m_afDivisor[t][n] = 1.0f / (static_cast<float>(nValue) * afAxis[n / 8] * afAxis[n % 8] * 8.0f);
        }
    }
    try {
        m_lastLine.assign(m_cbLine, 0);
        if (!m_pFilling) m_pFilling = std::make_unique<STRIP>();
        m_pFilling->in.resize(size_t{m_cbLine} * m_cStripLines);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_pFilling->cLines = 0;
    m_pFilling->bDone = false;
    return S_OK;
}

HRESULT CJpegStream::Line(const BYTE* pbyLine)
{
    KV_RETURN_HR_IF(m_cLinesTaken >= m_dwHeight || !m_pFilling, E_INVALIDARG);
    memcpy(m_pFilling->in.data() + size_t{m_cbLine} * m_pFilling->cLines, pbyLine, m_cbLine);
    ++m_cLinesTaken;
    if (++m_pFilling->cLines == m_cStripLines || m_cLinesTaken == m_dwHeight) KV_RETURN_IF_FAILED(Submit());
    return S_OK;
}

HRESULT CJpegStream::End(std::vector<BYTE>* pData)
{
    KV_RETURN_HR_IF(m_cbLine == 0 || m_cLinesTaken == 0, E_UNEXPECTED);
    if (m_cLinesTaken < m_dwHeight) {
        // A page cut short: its last line again, as the header's height says.
        const BYTE* pbyLast = m_pFilling->cLines
                                  ? m_pFilling->in.data() + size_t{m_cbLine} * (m_pFilling->cLines - 1)
                                  : m_lastLine.data();
        std::vector<BYTE> last(pbyLast, pbyLast + m_cbLine);
        while (m_cLinesTaken < m_dwHeight) KV_RETURN_IF_FAILED(Line(last.data()));
    }
    KV_RETURN_IF_FAILED(Pass(0));
    try {
        std::vector<BYTE> file;
        file.reserve(m_scan.size() + 1024);
        Header(&file);
        file.insert(file.end(), m_scan.begin(), m_scan.end());
        file.push_back(0xFF);
        file.push_back(0xD9);
        *pData = std::move(file);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_scan = {};
    m_cbLine = 0;
    return S_OK;
}

void CJpegStream::Header(std::vector<BYTE>* p) const
{
    const BYTE abyStart[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 1};
    p->insert(p->end(), abyStart, abyStart + sizeof(abyStart));
    PutWord(p, m_dwDpiX);  // dots per inch
    PutWord(p, m_dwDpiY);
    p->push_back(0);  // no thumbnail
    p->push_back(0);
    const int cTables = m_cComponents == 3 ? 2 : 1;
    p->push_back(0xFF);
    p->push_back(0xDB);
    PutWord(p, 2 + 65 * cTables);
    for (int t = 0; t < cTables; ++t) {
        p->push_back(static_cast<BYTE>(t));
        for (int k = 0; k < 64; ++k) p->push_back(m_abyQuant[t][kabyZigzag[k]]);
    }
    // Baseline frame: each component's id, sampling factors and table.
    p->push_back(0xFF);
    p->push_back(0xC0);
    PutWord(p, 8 + 3 * m_cComponents);
    p->push_back(8);
    PutWord(p, m_dwHeight);
    PutWord(p, m_dwWidth);
    p->push_back(static_cast<BYTE>(m_cComponents));
    for (int c = 0; c < m_cComponents; ++c) {
        p->push_back(static_cast<BYTE>(c + 1));
        p->push_back(c == 0 && m_cComponents == 3 ? 0x22 : 0x11);
        p->push_back(c == 0 ? 0 : 1);
    }
    p->push_back(0xFF);
    p->push_back(0xC4);
    // Each table: its class and id, 16 counts, its symbols.
    PutWord(p, 2 + cTables * ((1 + 16 + kDcLuminance.cSymbols) + (1 + 16 + kAcLuminance.cSymbols)));
    PutTable(p, 0x00, kDcLuminance);
    PutTable(p, 0x10, kAcLuminance);
    if (cTables == 2) {
        PutTable(p, 0x01, kDcChrominance);
        PutTable(p, 0x11, kAcChrominance);
    }
    p->push_back(0xFF);
    p->push_back(0xDD);
    PutWord(p, 4);
    PutWord(p, m_cRestartMcus);
    p->push_back(0xFF);
    p->push_back(0xDA);
    PutWord(p, 6 + 2 * m_cComponents);
    p->push_back(static_cast<BYTE>(m_cComponents));
    for (int c = 0; c < m_cComponents; ++c) {
        p->push_back(static_cast<BYTE>(c + 1));
        p->push_back(c == 0 ? 0x00 : 0x11);
    }
    p->push_back(0);
    p->push_back(63);
    p->push_back(0);
}

HRESULT CJpegStream::Submit()
{
    memcpy(m_lastLine.data(), m_pFilling->in.data() + size_t{m_cbLine} * (m_pFilling->cLines - 1), m_cbLine);
    // A worker more while strips wait for one, up to m_cWorkers.
    if (m_workers.size() < m_cWorkers && m_workers.size() < m_order.size() + 1) {
        try {
            m_workers.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            if (m_workers.empty()) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
        }
    }
    {
        CSrwExclusive hold(m_lock);
        m_todo.push_back(m_pFilling.get());
        m_order.push_back(std::move(m_pFilling));
    }
    ::WakeConditionVariable(&m_cvWork);
    // The next strip, in memory a strip joined already had.
    try {
        if (m_spare.empty()) {
            m_pFilling = std::make_unique<STRIP>();
        } else {
            m_pFilling = std::move(m_spare.back());
            m_spare.pop_back();
        }
        m_pFilling->in.resize(size_t{m_cbLine} * m_cStripLines);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_pFilling->cLines = 0;
    m_pFilling->bDone = false;
    return Pass(m_cWorkers * 2);
}

// Joins the strips done at the head of the order, waiting while more than
// cMaxWaiting are left.
HRESULT CJpegStream::Pass(size_t cMaxWaiting)
{
    while (!m_order.empty()) {
        STRIP* pHead = m_order.front().get();
        {
            CSrwExclusive hold(m_lock);
            while (!pHead->bDone && m_order.size() > cMaxWaiting)
                ::SleepConditionVariableSRW(&m_cvDone, &m_lock, INFINITE, 0);
            if (!pHead->bDone) return S_OK;
        }
        KV_RETURN_IF_FAILED(pHead->hr);
        try {
            if (m_cJoined) {
                m_scan.push_back(0xFF);
                m_scan.push_back(static_cast<BYTE>(0xD0 + ((m_cJoined - 1) & 7)));
            }
            m_scan.insert(m_scan.end(), pHead->out.begin(), pHead->out.end());
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        ++m_cJoined;
        m_spare.push_back(std::move(m_order.front()));
        m_order.pop_front();
    }
    return S_OK;
}

void CJpegStream::Work()
{
    for (;;) {
        STRIP* pStrip = nullptr;
        {
            CSrwExclusive hold(m_lock);
            while (m_todo.empty() && !m_bStop) ::SleepConditionVariableSRW(&m_cvWork, &m_lock, INFINITE, 0);
            if (m_todo.empty()) return;
            pStrip = m_todo.front();
            m_todo.pop_front();
        }
        EncodeStrip(pStrip);
        {
            CSrwExclusive hold(m_lock);
            pStrip->bDone = true;
        }
        ::WakeAllConditionVariable(&m_cvDone);
    }
}

void CJpegStream::EncodeStrip(STRIP* pStrip) const noexcept
{
    pStrip->hr = S_OK;
    try {
        pStrip->out.clear();
        pStrip->out.reserve(size_t{m_cbLine} * pStrip->cLines / 4);
        CBitWriter bits(&pStrip->out);
        const DWORD cLines = pStrip->cLines;
        const BYTE* pbyIn = pStrip->in.data();
        // A sample beyond the page's right or bottom edge repeats the edge's.
        auto sample = [&](DWORD x, DWORD y, int c) {
            return pbyIn[size_t{std::min(y, cLines - 1)} * m_cbLine + size_t{std::min(x, m_dwWidth - 1)} * m_cComponents +
                         c];
        };
        float afBlock[64];
        if (m_cComponents == 1) {
            COMPONENT_CODER luma{m_afDivisor[0], &Codes(0), &Codes(1)};
            for (DWORD y0 = 0; y0 < cLines; y0 += 8) {
                for (DWORD x0 = 0; x0 < m_dwWidth; x0 += 8) {
                    for (int i = 0; i < 64; ++i)
                        afBlock[i] = static_cast<float>(sample(x0 + i % 8, y0 + i / 8, 0)) - 128.0f;
                    luma.Block(afBlock, &bits);
                }
            }
        } else {
            COMPONENT_CODER coders[3] = {{m_afDivisor[0], &Codes(0), &Codes(1)},
                                         {m_afDivisor[1], &Codes(2), &Codes(3)},
                                         {m_afDivisor[1], &Codes(2), &Codes(3)}};
            float afY[256], afCb[64], afCr[64];
            for (DWORD y0 = 0; y0 < cLines; y0 += 16) {
                for (DWORD x0 = 0; x0 < m_dwWidth; x0 += 16) {
                    for (int i = 0; i < 64; ++i) afCb[i] = afCr[i] = 0;
                    for (int i = 0; i < 256; ++i) {
                        const DWORD x = x0 + i % 16, y = y0 + i / 16;
                        const float r = sample(x, y, 0), g = sample(x, y, 1), b = sample(x, y, 2);
                        afY[i] = 0.299f * r + 0.587f * g + 0.114f * b - 128.0f;
                        const int iHalf = (i / 32) * 8 + (i % 16) / 2;
                        afCb[iHalf] += 0.25f * (-0.168735892f * r - 0.331264108f * g + 0.5f * b);
                        afCr[iHalf] += 0.25f * (0.5f * r - 0.418687589f * g - 0.081312411f * b);
                    }
                    // The four luminance blocks left to right, top to bottom.
                    for (int q = 0; q < 4; ++q) {
                        const int iFirst = (q / 2) * 128 + (q % 2) * 8;
                        for (int i = 0; i < 64; ++i) afBlock[i] = afY[iFirst + (i / 8) * 16 + i % 8];
                        coders[0].Block(afBlock, &bits);
                    }
                    coders[1].Block(afCb, &bits);
                    coders[2].Block(afCr, &bits);
                }
            }
        }
        bits.Flush();
    } catch (const std::bad_alloc&) {
        pStrip->hr = E_OUTOFMEMORY;
    }
}
