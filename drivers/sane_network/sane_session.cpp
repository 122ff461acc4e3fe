#include "drivers/sane_network/sane_session.h"

#include <kvdevmgr/status.h>
#include "drivers/sane_network/kvsane.h"
#include "kvscanopt.h"
#include <kvdevmgr/driverkit/scanner_driver.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <new>

namespace {

constexpr double kMmPerThousandth = 25.4 / 1000.0;
// The longest side, in thousandths of an inch, that the parameters take.
constexpr DWORD kMaxThousandths = 0x7FFFFFF;

// Thousandths of an inch of a length in millimetres, rounded down, and no
// more than the parameters can ask for (an integer option may claim up to
// 2^31 mm, which no DWORD of thousandths holds).
DWORD Thousandths(double dMm)
{
    if (!(dMm > 0)) return 0;
    const double d = std::floor(dMm / kMmPerThousandth + 1e-6);
    return d >= kMaxThousandths ? kMaxThousandths : static_cast<DWORD>(d);
}

// A number option's value: fixed point or integer.
double NumberOf(const sane::OPTION& option, int32_t l)
{
    return option.type == sane::TYPE_FIXED ? sane::FromFixed(l) : static_cast<double>(l);
}

WORD ClampResolution(double d)
{
    if (d <= 0) return 0;
    return d >= 65535 ? 65535 : static_cast<WORD>(d);
}

bool Contains(const std::vector<std::string>& list, const char* psz)
{
    return std::find(list.begin(), list.end(), psz) != list.end();
}

bool Contains(const std::vector<int32_t>& list, int32_t l) { return std::find(list.begin(), list.end(), l) != list.end(); }

// Which kind of source (KVSRC_*) a name of SANE's "source" option is:
// backends name them freely ("Flatbed", "ADF", "Automatic Document Feeder",
// "ADF Duplex"); 0 for a name that says none of them.
WORD SourceKind(const std::string& name)
{
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(::tolower(static_cast<unsigned char>(ch)));
    auto has = [&](const char* psz) { return lower.find(psz) != std::string::npos; };
    if (has("duplex")) return KVSRC_DUPLEX;
    if (has("adf") || has("feeder") || has("document")) return KVSRC_FEEDER;
    if (has("flatbed") || has("platen") || has("glass")) return KVSRC_FLATBED;
    return 0;
}

// The value an option is set to, as text to compare with the last one set.
std::string ValueKey(const std::vector<int32_t>* pWords, const std::string* pText)
{
    if (pText) return "s" + *pText;
    std::string key = "w";
    for (int32_t l : *pWords) key += std::to_string(l) + ",";
    return key;
}

// The depths a mode may be asked for, of what "depth" offers.
void CopyDepths(const std::vector<int32_t>& offered, std::initializer_list<int32_t> wanted, BYTE (&out)[8])
{
    size_t i = 0;
    for (int32_t l : wanted)
        if (Contains(offered, l) && i < 8) out[i++] = static_cast<BYTE>(l);
}

// One frame of colour of a page that comes in three.
bool IsColourFrame(int32_t lFormat) noexcept
{
    return lFormat == sane::FRAME_RED || lFormat == sane::FRAME_GREEN || lFormat == sane::FRAME_BLUE;
}

// The read bound of a daemon: its setting, kept in range, or the default.
DWORD ReadBoundMs(const std::string& hostPort) noexcept
{
    try {
        std::wstring key = kSaneSettingsKey;
        key += L'\\';
        for (char ch : hostPort) key.push_back(static_cast<unsigned char>(ch));
        DWORD dwMs = 0, cb = sizeof(dwMs);
        if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), kSaneReadTimeoutValue, RRF_RT_REG_DWORD, nullptr, &dwMs, &cb) ==
            ERROR_SUCCESS)
            return std::clamp<DWORD>(dwMs, kSaneMinReadTimeoutMs, kSaneMaxReadTimeoutMs);
    } catch (...) {
    }
    return kSaneReplyTimeoutMs;
}

}  // namespace

CSeam<sane::IConnector>& SaneConnectorSeam() noexcept
{
    static const std::unique_ptr<sane::IConnector> production =
        sane::CreateWinsockConnector({kSaneConnectTimeoutMs, kSaneReplyTimeoutMs});
    static CSeam<sane::IConnector> seam(*production);
    return seam;
}

CSaneSession::CSaneSession(const std::string& model) : m_model(model.substr(0, 15)) {}

CSaneSession::~CSaneSession() { Close(); }

int CSaneSession::FindOption(const char* pszName) const
{
    for (size_t i = 0; i < m_options.size(); ++i)
        if (m_options[i].name == pszName) return static_cast<int>(i);
    return -1;
}

HRESULT CSaneSession::Open(LPCWSTR pszDevName) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        if (pszDevName == nullptr || pszDevName[0] == L'\0') return E_INVALIDARG;
        // The name is ASCII (kvsane.h): a character beyond it is one that a
        // code page may have changed on the way, and is never sent.
        std::string text;
        for (const wchar_t* p = pszDevName; *p; ++p) {
            if (*p < 0x20 || *p > 0x7E || text.size() > 1000) return E_INVALIDARG;
            text.push_back(static_cast<char>(*p));
        }
        if (!sane::ParseDeviceName(text, &m_name)) return E_INVALIDARG;
        m_lockName = sane::FormatDeviceName(m_name);
        const std::string hostPort = sane::FormatHostPort(m_name.host, m_name.port);
        m_pCredentials.reset(new sane::CStoredCredentials(hostPort));
        m_pClient.reset(new sane::CClient(&SaneConnectorSeam().Get(), m_pCredentials.get()));

        HRESULT hr = m_pClient->Connect(m_name.host, m_name.port, sane::DaemonUser(hostPort));
        if (SUCCEEDED(hr)) hr = m_pClient->Open(m_name.device);
        if (SUCCEEDED(hr)) hr = m_pClient->GetOptions(&m_options);
        if (FAILED(hr)) {
            Close();
            return hr;
        }
        m_dwReadBoundMs = ReadBoundMs(hostPort);
        m_state = SESSION_STATE::Open;
        return S_OK;
    });
}

void CSaneSession::Close() noexcept
{
    Stop();
    if (m_pClient) {
        m_pClient->Close();
        m_pClient->Exit();
    }
    m_pClient.reset();
    m_pCredentials.reset();
    m_options.clear();
    m_set.clear();
    m_state = SESSION_STATE::Closed;
}

HRESULT CSaneSession::ReadModel() noexcept
{
    std::vector<sane::DEVICE> devices;
    KV_RETURN_IF_FAILED(m_pClient->GetDevices(&devices));
    for (const sane::DEVICE& device : devices) {
        if (device.name != m_name.device) continue;
        m_model = device.model;
        return S_OK;
    }
    return KVSANE_E_UNKNOWN_DEVICE;
}

HRESULT CSaneSession::Capabilities(SCANNER_CAPABILITIES* pCaps) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        if (!m_pClient) return E_HANDLE;
        if (m_model.empty()) KV_RETURN_IF_FAILED(ReadModel());
        SCANNER_CAPABILITIES caps{};
        memcpy(caps.byModelNumber, m_model.c_str(), std::min<size_t>(m_model.size(), 15));

        const int iResolution = FindOption("resolution");
        if (iResolution >= 0) {
            const sane::OPTION& o = m_options[iResolution];
            double dMin = 0, dMax = 0;
            if (o.constraintType == sane::CONSTRAINT_RANGE) {
                dMin = NumberOf(o, o.range.min);
                dMax = NumberOf(o, o.range.max);
            } else if (o.constraintType == sane::CONSTRAINT_WORD_LIST && !o.words.empty()) {
                dMin = NumberOf(o, *std::min_element(o.words.begin(), o.words.end()));
                dMax = NumberOf(o, *std::max_element(o.words.begin(), o.words.end()));
            }
            caps.wMinimumResolution = ClampResolution(std::max(dMin, 1.0));
            caps.wMaximumXResolution = caps.wMaximumYResolution = caps.wOpticalResolution = ClampResolution(dMax);
        }
        for (const auto& axis : {std::make_pair("br-x", 0), std::make_pair("br-y", 1)}) {
            const int i = FindOption(axis.first);
            if (i < 0 || m_options[i].constraintType != sane::CONSTRAINT_RANGE) continue;
            const sane::OPTION& o = m_options[i];
            const DWORD dwMax = Thousandths(NumberOf(o, o.range.max) - NumberOf(o, std::max(o.range.min, 0)));
            const DWORD dwMin = std::max<DWORD>(1, Thousandths(NumberOf(o, o.range.quant)));
            (axis.second == 0 ? caps.dwMaximumWidth : caps.dwMaximumHeight) = dwMax;
            (axis.second == 0 ? caps.dwMinimumWidth : caps.dwMinimumHeight) = dwMin;
        }

        std::vector<int32_t> depths = {8};
        const int iDepth = FindOption("depth");
        if (iDepth >= 0 && m_options[iDepth].constraintType == sane::CONSTRAINT_WORD_LIST) depths = m_options[iDepth].words;
        const int iMode = FindOption("mode");
        if (iMode >= 0) {
            const std::vector<std::string>& modes = m_options[iMode].strings;
            if (Contains(modes, "Color")) {
                caps.dwScanModesSupported |= KVSANE_MODE_COLOR;
                CopyDepths(depths, {8, 16}, caps.byColorBitsPerChannel);
            }
            if (Contains(modes, "Gray")) {
                caps.dwScanModesSupported |= KVSANE_MODE_GREY;
                caps.wGreyChannelsSupported = 1;
                CopyDepths(depths, {8, 16}, caps.byGreyBitsPerChannel);
            }
            if (Contains(modes, "Lineart") || (Contains(modes, "Gray") && Contains(depths, 1))) {
                caps.dwScanModesSupported |= KVSANE_MODE_BLACK_WHITE;
                BYTE* pEnd = std::find(std::begin(caps.byGreyBitsPerChannel), std::end(caps.byGreyBitsPerChannel), 0);
                if (pEnd != std::end(caps.byGreyBitsPerChannel)) *pEnd = 1;
            }
        }
        // The sources the device has; one without a "source" option scans what
        // is on its glass.
        const int iSource = FindOption("source");
        if (iSource >= 0 && m_options[iSource].constraintType == sane::CONSTRAINT_STRING_LIST) {
            for (const std::string& source : m_options[iSource].strings) {
                const WORD wKind = SourceKind(source);
                if (wKind != 0) caps.wPaperPath |= static_cast<WORD>(1u << (wKind - 1));
            }
        } else {
            caps.wPaperPath = KVSRC_PATH_FLATBED;
        }
        caps.wMaxGreyCCDResolution = caps.wOpticalResolution;
        *pCaps = caps;
        return S_OK;
    });
}

HRESULT CSaneSession::Control(int index, std::vector<int32_t>* pWords, std::string* pText) noexcept
{
    // A value the option holds from the last set is not sent again: a client
    // gives the same parameters to SetScannerParameters and GetBufferInfo.
    try {
        const std::string name = m_options[index].name;
        const std::string key = ValueKey(pWords, pText);
        const auto itSet = m_set.find(name);
        if (itSet != m_set.end() && itSet->second == key) return S_OK;
        m_set.erase(name);
        int32_t lInfo = 0;
        KV_RETURN_IF_FAILED(m_pClient->ControlOption(index, sane::ACTION_SET_VALUE, m_options[index], pWords, pText, &lInfo));
        Changed(index, lInfo, pWords);
        m_set[name] = key;
        // Other options may have come and gone, or changed their ranges.
        if (lInfo & sane::INFO_RELOAD_OPTIONS) KV_RETURN_IF_FAILED(m_pClient->GetOptions(&m_options));
        return S_OK;
    } catch (const std::bad_alloc&) {
        m_set.clear();
        return E_OUTOFMEMORY;
    }
}

void CSaneSession::Changed(int index, int32_t lInfo, const std::vector<int32_t>* pWords) noexcept
{
    if (index < 0 || static_cast<size_t>(index) >= m_options.size()) return;
    // The reply carries the value the device took: the page's resolution is
    // that, not the one asked for.
    const sane::OPTION& o = m_options[index];
    if (pWords && pWords->size() == 1 && (o.name == "resolution" || o.name == "y-resolution")) {
        const double d = NumberOf(o, (*pWords)[0]);
        if (o.name == "resolution") m_dXResolution = d;
        if (o.name == "y-resolution" || FindOption("y-resolution") < 0) m_dYResolution = d;
    }
    // When other options changed too, none of them is known to hold what
    // it was last set to.
    if (lInfo & sane::INFO_RELOAD_OPTIONS)
        m_set.clear();
    else
        m_set.erase(o.name);
}

HRESULT CSaneSession::ChooseSource(WORD wScanMethod) noexcept
{
    if (wScanMethod == KVSRC_DEFAULT) return S_OK;
    if (wScanMethod > KVSRC_DUPLEX) return E_INVALIDARG;
    const int i = FindOption("source");
    if (i < 0 || m_options[i].constraintType != sane::CONSTRAINT_STRING_LIST)
        return wScanMethod == KVSRC_FLATBED ? S_OK : KVSANE_E_NOT_OFFERED;
    for (const std::string& source : m_options[i].strings)
        if (SourceKind(source) == wScanMethod) return SetText("source", source);
    return KVSANE_E_NOT_OFFERED;
}

HRESULT CSaneSession::SetWord(const char* pszName, int32_t lValue, bool bRequired) noexcept
{
    const int i = FindOption(pszName);
    if (i < 0 || !m_options[i].IsActive() || !m_options[i].IsSettable()) return bRequired ? KVSANE_E_NOT_OFFERED : S_OK;
    const sane::OPTION& o = m_options[i];
    if (o.type != sane::TYPE_INT && o.type != sane::TYPE_FIXED) return KVSANE_E_NOT_OFFERED;
    if (o.type == sane::TYPE_FIXED && !sane::FitsFixed(lValue)) return E_INVALIDARG;
    try {
        std::vector<int32_t> words(1, o.type == sane::TYPE_FIXED ? sane::ToFixed(lValue) : lValue);
        return Control(i, &words, nullptr);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CSaneSession::SetText(const char* pszName, const std::string& text) noexcept
{
    const int i = FindOption(pszName);
    if (i < 0 || !m_options[i].IsActive() || m_options[i].type != sane::TYPE_STRING) return KVSANE_E_NOT_OFFERED;
    try {
        std::string value = text;
        return Control(i, nullptr, &value);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CSaneSession::SetMillimetres(const char* pszName, DWORD dwThousandths) noexcept
{
    const int i = FindOption(pszName);
    // A device without a scan area of its own scans what it scans.
    if (i < 0 || !m_options[i].IsActive()) return S_OK;
    const sane::OPTION& o = m_options[i];
    if (o.unit != sane::UNIT_MM || (o.type != sane::TYPE_INT && o.type != sane::TYPE_FIXED)) return KVSANE_E_NOT_OFFERED;
    const double dMm = dwThousandths * kMmPerThousandth;
    if (o.type == sane::TYPE_FIXED && !sane::FitsFixed(dMm)) return E_INVALIDARG;
    try {
        std::vector<int32_t> words(1, o.type == sane::TYPE_FIXED ? sane::ToFixed(dMm) : static_cast<int32_t>(std::lround(dMm)));
        return Control(i, &words, nullptr);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CSaneSession::CheckFrame(const sane::PARAMETERS& p, bool bExact) const noexcept
{
    // Whatever the record and the options chose, the page is one of these:
    // grey of 1, 8 or 16 bits; colour of 8 or 16 bits in one frame of RGB
    // samples, or in three of one colour each.
    const bool bThreeFrames = IsColourFrame(p.format);
    if (!bThreeFrames) {
        if (p.format != sane::FRAME_GRAY && p.format != sane::FRAME_RGB) return KVSANE_E_FRAME_UNSUPPORTED;
        if (!p.lastFrame) return KVSANE_E_FRAME_UNSUPPORTED;
    }
    const bool bGrey = p.format == sane::FRAME_GRAY;
    if (p.depth != 8 && p.depth != 16 && !(bGrey && p.depth == 1)) return KVSANE_E_FRAME_UNSUPPORTED;
    // The line must hold its pixels, and a page must be one the caller can hold.
    if (p.pixelsPerLine <= 0 || p.bytesPerLine <= 0 || p.bytesPerLine > (1 << 28) || p.lines < -1) return KVSANE_E_PROTOCOL;
    if (bThreeFrames && p.bytesPerLine % (p.depth / 8) != 0) return KVSANE_E_PROTOCOL;
    // An estimate before the start need not add up; the page scanned must.
    const int64_t llSamples = int64_t{p.pixelsPerLine} * (p.format == sane::FRAME_RGB ? 3 : 1);
    if (bExact && (llSamples * p.depth + 7) / 8 > p.bytesPerLine) return KVSANE_E_PROTOCOL;
    return S_OK;
}

HRESULT CSaneSession::Page(BUFFER_INFO* pBuffer) noexcept
{
    if (m_state == SESSION_STATE::Open && m_bRecord) KV_RETURN_IF_FAILED(Refresh());
    if (m_state == SESSION_STATE::Open || m_state == SESSION_STATE::Closed) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
    BUFFER_INFO buffer{};
    buffer.dwPixelWidth = static_cast<DWORD>(m_page.pixelsPerLine);
    buffer.dwPixelHeight = m_page.lines < 0 ? 0 : static_cast<DWORD>(m_page.lines);
    // Three frames make one page of interleaved samples.
    buffer.dwBytesPerLine = static_cast<DWORD>(m_page.bytesPerLine) * (IsColourFrame(m_page.format) ? 3 : 1);
    buffer.dwReserved[KVBUF_BITS_PER_SAMPLE] = static_cast<DWORD>(m_page.depth);
    buffer.dwReserved[KVBUF_X_RESOLUTION] = static_cast<DWORD>(std::lround(std::max(m_dXResolution, 0.0)));
    buffer.dwReserved[KVBUF_Y_RESOLUTION] = static_cast<DWORD>(std::lround(std::max(m_dYResolution, 0.0)));
    *pBuffer = buffer;
    return S_OK;
}

HRESULT CSaneSession::Apply(const SCANNER_PARAMETERS& params, DWORD dwChanged) noexcept
{
    using namespace kvdriver;
    return GuardBoundary([&]() -> HRESULT {
        if (!m_pClient) return E_HANDLE;
        // New parameters end the batch of pages before them.
        if (m_state == SESSION_STATE::Scanning || m_state == SESSION_STATE::Ended || m_state == SESSION_STATE::Failed)
            Cancel();
        const DWORD dwMode = params.dwScanMode;
        if (dwMode != KVSANE_MODE_COLOR && dwMode != KVSANE_MODE_GREY && dwMode != KVSANE_MODE_BLACK_WHITE)
            return E_INVALIDARG;
        const bool bBlackWhite = dwMode == KVSANE_MODE_BLACK_WHITE;
        const int32_t lBits = params.byBitsPerChannel ? params.byBitsPerChannel : (bBlackWhite ? 1 : 8);
        if (bBlackWhite ? lBits != 1 : (lBits != 8 && lBits != 16)) return E_INVALIDARG;
        if (params.wXResolution == 0 || params.wYResolution == 0 || params.dwWidth == 0 || params.dwLength == 0)
            return E_INVALIDARG;
        if (params.dwLeft > kMaxThousandths || params.dwTop > kMaxThousandths || params.dwWidth > kMaxThousandths ||
            params.dwLength > kMaxThousandths)
            return E_INVALIDARG;
        const bool bSeparateY = FindOption("y-resolution") >= 0;
        if (params.wXResolution != params.wYResolution && !bSeparateY) return E_INVALIDARG;
        if (m_state != SESSION_STATE::Closed) m_state = SESSION_STATE::Open;

        // Only the fields that changed are set: what the options set since
        // stays.  The source first: the scan area and the modes may depend on it.
        if (dwChanged & KVREC_SOURCE) KV_RETURN_IF_FAILED(ChooseSource(params.wScanMethod));
        bool bSetDepth = (dwChanged & (KVREC_MODE | KVREC_DEPTH)) != 0;
        const int iMode = FindOption("mode");
        if (iMode >= 0 && (dwChanged & (KVREC_MODE | KVREC_DEPTH))) {
            const std::vector<std::string>& modes = m_options[iMode].strings;
            std::string mode = dwMode == KVSANE_MODE_COLOR ? "Color" : "Gray";
            if (bBlackWhite && Contains(modes, "Lineart")) {
                mode = "Lineart";
                bSetDepth = false;
            }
            if (!Contains(modes, mode.c_str())) return KVSANE_E_NOT_OFFERED;
            KV_RETURN_IF_FAILED(SetText("mode", mode));
        }
        const int iDepth = FindOption("depth");
        if (bSetDepth && iDepth >= 0 && m_options[iDepth].IsActive()) {
            if (m_options[iDepth].constraintType == sane::CONSTRAINT_WORD_LIST && !Contains(m_options[iDepth].words, lBits))
                return KVSANE_E_NOT_OFFERED;
            KV_RETURN_IF_FAILED(SetWord("depth", lBits, true));
        } else if (bSetDepth && lBits != 8) {
            return KVSANE_E_NOT_OFFERED;
        }
        if (dwChanged & KVREC_RESOLUTION) {
            KV_RETURN_IF_FAILED(SetWord("resolution", params.wXResolution, true));
            if (bSeparateY) KV_RETURN_IF_FAILED(SetWord("y-resolution", params.wYResolution, false));
        }
        if (dwChanged & KVREC_AREA) {
            KV_RETURN_IF_FAILED(SetMillimetres("tl-x", params.dwLeft));
            KV_RETURN_IF_FAILED(SetMillimetres("tl-y", params.dwTop));
            KV_RETURN_IF_FAILED(SetMillimetres("br-x", params.dwLeft + params.dwWidth));
            KV_RETURN_IF_FAILED(SetMillimetres("br-y", params.dwTop + params.dwLength));
        }
        KV_RETURN_IF_FAILED(Refresh());
        m_bRecord = true;
        return S_OK;
    });
}

HRESULT CSaneSession::Refresh() noexcept
{
    sane::PARAMETERS page;
    KV_RETURN_IF_FAILED(m_pClient->GetParameters(&page));
    KV_RETURN_IF_FAILED(CheckFrame(page, false));
    m_page = page;
    m_lNextFormat = page.format;
    m_bNextKnown = true;
    m_state = SESSION_STATE::Ready;
    return S_OK;
}

HRESULT CSaneSession::StartFrame() noexcept
{
    // Between frames the daemon's parameters are those of the frame about
    // to start.  Once a frame has started they may already be the next
    // one's (a daemon reads ahead, and a small frame may be over before the
    // question comes): a frame's colour is taken from before its start, its
    // size from after it.
    if (!m_bNextKnown || m_iFrame > 0) {
        sane::PARAMETERS next;
        KV_RETURN_IF_FAILED(m_pClient->GetParameters(&next));
        m_lNextFormat = next.format;
    }
    m_bNextKnown = false;
    uint32_t dwByteOrder = 0;
    KV_RETURN_IF_FAILED(m_pClient->Start(&m_pStream, &dwByteOrder));
    // The parameters are exact only once the scan has started.
    sane::PARAMETERS page;
    KV_RETURN_IF_FAILED(m_pClient->GetParameters(&page));
    int32_t lFormat = page.format;
    if (m_iFrame == 0) {
        KV_RETURN_IF_FAILED(CheckFrame(page, true));
        m_bFrames = IsColourFrame(page.format);
        if (m_bFrames && IsColourFrame(m_lNextFormat)) lFormat = m_lNextFormat;
        m_page = page;
        m_cbPage = m_cbLineMark = 0;
    } else {
        // Another colour of the same page.
        const sane::PARAMETERS& first = m_page;
        lFormat = m_lNextFormat;
        if (!IsColourFrame(lFormat) || !IsColourFrame(page.format) || page.pixelsPerLine != first.pixelsPerLine ||
            page.bytesPerLine != first.bytesPerLine || page.lines != first.lines || page.depth != first.depth)
            return KVSANE_E_PROTOCOL;
        for (int i = 0; i < m_iFrame; ++i)
            if (m_alFormats[i] == lFormat) return KVSANE_E_PROTOCOL;
    }
    m_alFormats[m_iFrame] = lFormat;
    m_bSwap = page.depth == 16 && dwByteOrder == sane::kBigEndian;
    m_ullLineDeadline = ::GetTickCount64() + m_dwReadBoundMs;
    return S_OK;
}

HRESULT CSaneSession::Start() noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        if (!m_pClient) return E_HANDLE;
        // Options set since the record may have changed the page.
        if (m_state == SESSION_STATE::Open && m_bRecord) KV_RETURN_IF_FAILED(Refresh());
        switch (m_state) {
        case SESSION_STATE::Closed:
        case SESSION_STATE::Open:
            return HRESULT_FROM_WIN32(ERROR_NOT_READY);
        case SESSION_STATE::Scanning:
        case SESSION_STATE::Failed:
            Cancel();  // a page given up, or a scan that failed, is over first
            break;
        case SESSION_STATE::Ready:
        case SESSION_STATE::Ended:
            break;  // the next page of a feeder starts without a cancel
        }
        m_cancel.Reset();
        m_iFrame = 0;
        m_bFrames = false;
        m_bHeld = m_bOwed = false;
        const HRESULT hr = StartFrame();
        if (FAILED(hr)) return Fail(hr);
        m_state = SESSION_STATE::Scanning;
        return S_OK;
    });
}

HRESULT CSaneSession::Fail(HRESULT hr) noexcept
{
    m_pStream.reset();
    m_state = SESSION_STATE::Failed;
    m_hrScan = hr;
    return hr;
}

HRESULT CSaneSession::Pull(BYTE* pb, size_t cb, size_t* pcbGot) noexcept
{
    *pcbGot = 0;
    const HRESULT hr = m_pStream->Read(pb, cb, pcbGot, std::min(m_ullLineDeadline, m_ullReadDeadline), &m_cancel);
    if (hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT)) {
        // A page that went the whole bound without a line is stuck, however
        // much nothing (empty records, a byte now and then) it sent.
        if (::GetTickCount64() >= m_ullLineDeadline) return KVSANE_E_CONNECTION_LOST;
        return hr;
    }
    if (hr != S_OK) return hr;
    m_cbPage += *pcbGot;
    const uint64_t cbLine = static_cast<uint64_t>(m_page.bytesPerLine);
    if (m_cbPage - m_cbLineMark >= cbLine) {
        m_cbLineMark = m_cbPage - (m_cbPage - m_cbLineMark) % cbLine;
        m_ullLineDeadline = ::GetTickCount64() + m_dwReadBoundMs;
    }
    return S_OK;
}

HRESULT CSaneSession::Read(BYTE* pb, DWORD cb, DWORD* pcbGot) noexcept
{
    *pcbGot = 0;
    switch (m_state) {
    case SESSION_STATE::Scanning:
        break;
    case SESSION_STATE::Ended:
        return S_FALSE;
    case SESSION_STATE::Failed:
        return m_hrScan;
    default:
        return HRESULT_FROM_WIN32(ERROR_NOT_READY);
    }
    m_ullReadDeadline = ::GetTickCount64() + m_dwReadBoundMs;
    return m_bFrames ? ReadFrames(pb, cb, pcbGot) : ReadSingle(pb, cb, pcbGot);
}

HRESULT CSaneSession::ReadSingle(BYTE* pb, DWORD cb, DWORD* pcbGot) noexcept
{
    constexpr HRESULT hrTimeout = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    // A page of known length is read to its end marker, so that a page the
    // device ends with a failure is never taken for a whole one.
    const uint64_t cbPageSize =
        m_page.lines >= 0 ? uint64_t(m_page.lines) * uint64_t(m_page.bytesPerLine) : UINT64_MAX;
    DWORD cbGot = 0;
    bool bEnded = false;
    HRESULT hr = S_OK;
    while (cbGot < cb) {
        // Of a 16-bit sample split between two records: its second byte
        // goes out first, its first byte (owed) right after it.
        if (m_bOwed) {
            pb[cbGot++] = m_bOwedByte;
            m_bOwed = false;
            continue;
        }
        size_t n = 0;
        if (m_bHeld) {
            BYTE bPartner = 0;
            hr = Pull(&bPartner, 1, &n);
            if (FAILED(hr)) break;
            m_bHeld = false;
            if (hr == S_FALSE) {
                bEnded = true;
                pb[cbGot++] = m_bHeldByte;  // an odd last byte, handed out as it came
                break;
            }
            pb[cbGot++] = bPartner;
            m_bOwed = true;
            m_bOwedByte = m_bHeldByte;
            continue;
        }
        if (m_cbPage >= cbPageSize) break;
        size_t cbAsk = cb - cbGot;
        if (cbPageSize != UINT64_MAX) cbAsk = static_cast<size_t>(std::min<uint64_t>(cbAsk, cbPageSize - m_cbPage));
        hr = Pull(pb + cbGot, cbAsk, &n);
        if (hr != S_OK) {
            if (hr == S_FALSE) bEnded = true;
            break;
        }
        if (m_bSwap) {
            const size_t cbPairs = n & ~size_t{1};
            for (size_t i = 0; i < cbPairs; i += 2) std::swap(pb[cbGot + i], pb[cbGot + i + 1]);
            if (n & 1) {
                m_bHeld = true;
                m_bHeldByte = pb[cbGot + n - 1];
                n -= 1;
            }
        }
        cbGot += static_cast<DWORD>(n);
    }
    // The whole page has come: what follows it must be its end.
    if (hr == S_OK && !bEnded && !m_bHeld && !m_bOwed && m_cbPage >= cbPageSize) {
        BYTE bBeyond = 0;
        size_t n = 0;
        hr = Pull(&bBeyond, 1, &n);
        if (hr == S_OK) hr = KVSANE_E_PROTOCOL;  // more than the page the daemon announced
        if (hr == S_FALSE) bEnded = true;
    }
    *pcbGot = cbGot;
    if (FAILED(hr) && hr != hrTimeout) return Fail(hr);
    if (bEnded && !m_bOwed) {
        m_pStream.reset();
        m_state = SESSION_STATE::Ended;
        return cbGot == 0 ? S_FALSE : S_OK;
    }
    return S_OK;
}

HRESULT CSaneSession::ReadFrames(BYTE* pb, DWORD cb, DWORD* pcbGot) noexcept
{
    // Nothing of a page in three frames can go out before its last frame
    // has come: each frame is kept, then the page is interleaved.
    const size_t cbSample = m_page.depth == 16 ? 2 : 1;
    const uint64_t cbFrame =
        m_page.lines >= 0 ? uint64_t(m_page.lines) * uint64_t(m_page.bytesPerLine) : UINT64_MAX;
    constexpr size_t kMaxFrame = size_t{1} << 30;
    while (m_iFrame < 3) {
        std::vector<BYTE>& plane = m_planes[m_iFrame];
        const size_t cbHave = plane.size();
        // One byte beyond a frame of known length: where more than it would show.
        size_t cbRoom = size_t{1} << 20;
        if (cbFrame != UINT64_MAX) cbRoom = cbFrame + 1 > cbHave ? static_cast<size_t>(cbFrame + 1 - cbHave) : 1;
        if (cbFrame != UINT64_MAX && cbFrame > kMaxFrame) return Fail(E_OUTOFMEMORY);
        if (cbHave + cbRoom > kMaxFrame + 1) return Fail(E_OUTOFMEMORY);
        try {
            plane.resize(cbHave + cbRoom);
        } catch (...) {
            return Fail(E_OUTOFMEMORY);
        }
        size_t n = 0;
        const HRESULT hr = Pull(plane.data() + cbHave, cbRoom, &n);
        plane.resize(cbHave + n);
        if (hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT)) return S_OK;  // nothing to hand out yet
        if (FAILED(hr)) return Fail(hr);
        if (cbFrame != UINT64_MAX && plane.size() > cbFrame) return Fail(KVSANE_E_PROTOCOL);
        if (hr == S_OK) continue;
        // The frame has ended: the next one starts, or the page is put together.
        if (plane.size() % cbSample != 0) return Fail(KVSANE_E_PROTOCOL);
        if (m_bSwap)
            for (size_t i = 0; i + 1 < plane.size(); i += 2) std::swap(plane[i], plane[i + 1]);
        if (m_iFrame == 2) {
            m_iFrame = 3;
            break;
        }
        ++m_iFrame;
        const HRESULT hrStart = StartFrame();
        if (FAILED(hrStart)) return Fail(hrStart);
    }
    if (m_iFrame == 3 && !m_planes[0].empty()) {
        const size_t cbPlane = m_planes[0].size();
        if (m_planes[1].size() != cbPlane || m_planes[2].size() != cbPlane) return Fail(KVSANE_E_PROTOCOL);
        try {
            m_assembled.resize(cbPlane * 3);
        } catch (...) {
            return Fail(E_OUTOFMEMORY);
        }
        for (int iFrame = 0; iFrame < 3; ++iFrame) {
            const size_t iChannel = static_cast<size_t>(m_alFormats[iFrame] - sane::FRAME_RED);
            const BYTE* pFrom = m_planes[iFrame].data();
            BYTE* pTo = m_assembled.data() + iChannel * cbSample;
            for (size_t i = 0; i < cbPlane; i += cbSample, pTo += 3 * cbSample) memcpy(pTo, pFrom + i, cbSample);
            std::vector<BYTE>().swap(m_planes[iFrame]);
        }
        m_pStream.reset();
    }
    const size_t cbGive = std::min<size_t>(cb, m_assembled.size() - m_ichAssembled);
    if (cbGive) memcpy(pb, m_assembled.data() + m_ichAssembled, cbGive);
    m_ichAssembled += cbGive;
    *pcbGot = static_cast<DWORD>(cbGive);
    if (m_ichAssembled == m_assembled.size()) {
        DiscardPage();
        m_state = SESSION_STATE::Ended;
        if (cbGive == 0) return S_FALSE;
    }
    return S_OK;
}

void CSaneSession::DiscardPage() noexcept
{
    m_pStream.reset();
    for (auto& plane : m_planes) std::vector<BYTE>().swap(plane);
    std::vector<BYTE>().swap(m_assembled);
    m_ichAssembled = 0;
}

HRESULT CSaneSession::Cancel() noexcept
{
    DiscardPage();
    m_bNextKnown = false;
    HRESULT hr = S_OK;
    if (m_state == SESSION_STATE::Scanning || m_state == SESSION_STATE::Ended || m_state == SESSION_STATE::Failed) {
        hr = m_pClient ? m_pClient->Cancel() : S_OK;
        m_state = SESSION_STATE::Ready;
    }
    m_cancel.Reset();
    return hr;
}

HRESULT CSaneSession::Stop() noexcept
{
    const SESSION_STATE was = m_state;
    const HRESULT hr = Cancel();
    // A page read to its end stays a whole page: a cancel the daemon does
    // not answer after it is the next call's trouble, not the page's.
    return was == SESSION_STATE::Ended ? S_OK : hr;
}

void CSaneSession::Reset() noexcept
{
    Stop();
    m_bRecord = false;
    if (m_state != SESSION_STATE::Closed) m_state = SESSION_STATE::Open;
}
