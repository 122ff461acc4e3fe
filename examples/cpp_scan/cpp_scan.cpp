// Lists the present scanners, then scans one page from one of them through
// its driver object into a PNM file: PPM for colour, PGM for grey, PBM for
// black and white.
//
//   cpp_scan [--index INDEX] [--mode colour|grey|bw] [--dpi N] [--feeder] FILE
//
// Without --index the user's current scanner; the whole area the device
// offers, colour at 100 dpi unless told.  Exit codes: 0 the page is in FILE,
// 1 a call failed, 2 the command line is wrong, 3 the feeder is empty.
//
// The manager is created through its ProgID.  Everything used here is in
// kvscanopt.h (which includes kvdevmgr.h): the records' units, the scan
// modes, the lock, the page's layout.

#include <kvscanopt.h>

#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr DWORD kReadChunk = 64 * 1024;
constexpr size_t kMaxPageBytes = 512u * 1024 * 1024;

struct CRelease {
    void operator()(IUnknown* p) const noexcept { p->Release(); }
};
struct CTaskMemFree {
    void operator()(void* pv) const noexcept { ::CoTaskMemFree(pv); }
};

struct SCAN_REQUEST {
    std::wstring index;  // empty: the current scanner
    DWORD dwMode = KV_SCAN_MODE_COLOR;
    WORD wDpi = 100;
    WORD wScanMethod = KVSRC_DEFAULT;
    std::string file;
};

struct PAGE {
    std::vector<BYTE> data;
    BUFFER_INFO info{};
    DWORD dwBits = 0;  // bits per sample
};

std::string Utf8(const wchar_t* pwsz)
{
    const int cb = ::WideCharToMultiByte(CP_UTF8, 0, pwsz, -1, nullptr, 0, nullptr, nullptr);
    if (cb <= 1) return std::string();
    std::string text(static_cast<size_t>(cb), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, pwsz, -1, text.data(), cb, nullptr, nullptr);
    text.resize(static_cast<size_t>(cb - 1));
    return text;
}

int Failed(const char* pszWhat, HRESULT hr, DWORD dwError = 0)
{
    std::printf("%s failed: 0x%08lX (driver error 0x%08lX)\n", pszWhat, static_cast<unsigned long>(hr),
                static_cast<unsigned long>(dwError));
    return 1;
}

bool ParseArguments(int argc, char** argv, SCAN_REQUEST* pRequest)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* pszValue = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--feeder") {
            pRequest->wScanMethod = KVSRC_FEEDER;
        } else if (arg == "--index" && pszValue) {
            pRequest->index.assign(pszValue, pszValue + std::strlen(pszValue));
            ++i;
        } else if (arg == "--mode" && pszValue) {
            const std::string mode = pszValue;
            if (mode == "colour") pRequest->dwMode = KV_SCAN_MODE_COLOR;
            else if (mode == "grey") pRequest->dwMode = KV_SCAN_MODE_GREY;
            else if (mode == "bw") pRequest->dwMode = KV_SCAN_MODE_BLACK_WHITE;
            else return false;
            ++i;
        } else if (arg == "--dpi" && pszValue) {
            const long lDpi = std::strtol(pszValue, nullptr, 10);
            if (lDpi <= 0 || lDpi > 65535) return false;
            pRequest->wDpi = static_cast<WORD>(lDpi);
            ++i;
        } else if (arg[0] != '-' && pRequest->file.empty()) {
            pRequest->file = arg;
        } else {
            return false;
        }
    }
    return !pRequest->file.empty();
}

// \brief An open session of a driver object: closed, and its lock given
// back, on every path.
class CScanSession {
public:
    CScanSession(IScanner* pScanner, DWORD hSession) noexcept : m_pScanner(pScanner), m_hSession(hSession) {}
    ~CScanSession()
    {
        DWORD dwError = 0;
        if (m_bLocked) m_pScanner->UnlockScanner(m_hSession, &dwError);
        m_pScanner->CloseScannerSession(m_hSession, &dwError);
    }
    CScanSession(const CScanSession&) = delete;
    CScanSession& operator=(const CScanSession&) = delete;

    int Lock()
    {
        DWORD dwError = 0;
        const HRESULT hr = m_pScanner->LockScanner(m_hSession, KVLOCK_TYPE_DEVICE, KVLOCK_TIMEOUT_DEFAULT, &dwError);
        if (hr == KVDRV_E_LOCK_TIMEOUT) {
            std::printf("another program is scanning with it\n");
            return 1;
        }
        if (FAILED(hr)) return Failed("LockScanner", hr, dwError);
        m_bLocked = true;
        return 0;
    }

    int ScanPage(const SCAN_REQUEST& request, PAGE* pPage)
    {
        DWORD dwError = 0;
        SCANNER_CAPABILITIES caps{};
        HRESULT hr = m_pScanner->GetScannerCapabilities(m_hSession, &caps, &dwError);
        if (FAILED(hr)) return Failed("GetScannerCapabilities", hr, dwError);
        if ((caps.dwScanModesSupported & request.dwMode) == 0) {
            std::printf("the scanner does not scan in that mode (it offers 0x%lX)\n",
                        static_cast<unsigned long>(caps.dwScanModesSupported));
            return 2;
        }
        if (request.wDpi < caps.wMinimumResolution || request.wDpi > caps.wMaximumXResolution ||
            request.wDpi > caps.wMaximumYResolution) {
            std::printf("%u dpi is outside the scanner's range, %u to %u\n", unsigned{request.wDpi},
                        unsigned{caps.wMinimumResolution}, unsigned{caps.wMaximumXResolution});
            return 2;
        }

        // The whole area, in thousandths of an inch from the corner.
        SCANNER_PARAMETERS params{};
        params.dwWidth = caps.dwMaximumWidth;
        params.dwLength = caps.dwMaximumHeight;
        params.dwScanMode = request.dwMode;
        params.byBitsPerChannel = 0;  // the mode's own depth
        params.wXResolution = params.wYResolution = request.wDpi;
        params.wScanMethod = request.wScanMethod;
        hr = m_pScanner->SetScannerParameters(m_hSession, &params, &dwError);
        if (FAILED(hr)) return Failed("SetScannerParameters", hr, dwError);

        hr = m_pScanner->StartScan(m_hSession, &dwError);
        if (hr == KVDRV_E_NO_DOCUMENTS) {
            std::printf("the feeder is empty\n");
            return 3;
        }
        if (FAILED(hr)) return Failed("StartScan", hr, dwError);
        const int rc = ReadPage(&params, request.dwMode, pPage);
        m_pScanner->StopScan(m_hSession, &dwError);
        return rc;
    }

private:
    int ReadPage(SCANNER_PARAMETERS* pParams, DWORD dwMode, PAGE* pPage)
    {
        // Only after StartScan is the answer the page being scanned, not an estimate.
        DWORD dwError = 0;
        HRESULT hr = m_pScanner->GetBufferInfo(m_hSession, pParams, &pPage->info, &dwError);
        if (FAILED(hr)) return Failed("GetBufferInfo", hr, dwError);
        pPage->dwBits = pPage->info.dwReserved[KVBUF_BITS_PER_SAMPLE];
        if (pPage->dwBits == 0) pPage->dwBits = dwMode == KV_SCAN_MODE_BLACK_WHITE ? 1 : 8;
        // dwPixelHeight 0: the length is known at the end only.
        pPage->data.reserve(size_t{pPage->info.dwBytesPerLine} * pPage->info.dwPixelHeight);
        size_t cbData = 0;
        for (;;) {
            if (cbData > kMaxPageBytes) return Failed("ReadScanEx", E_OUTOFMEMORY);
            pPage->data.resize(cbData + kReadChunk);
            DWORD cbRead = 0;
            hr = m_pScanner->ReadScanEx(m_hSession, pPage->data.data() + cbData, kReadChunk, &cbRead, &dwError);
            if (hr != S_OK) break;  // S_FALSE, the end, carries no data
            cbData += cbRead;
        }
        pPage->data.resize(cbData);
        if (FAILED(hr)) return Failed("ReadScanEx", hr, dwError);
        return 0;
    }

    IScanner* m_pScanner;
    DWORD m_hSession;
    bool m_bLocked = false;
};

// PNM keeps black as 1 in PBM and 16-bit samples most significant byte
// first; a line's bytes beyond its pixels are left out.
int WritePnm(const PAGE& page, DWORD dwMode, const std::string& file)
{
    const DWORD dwWidth = page.info.dwPixelWidth, cbLine = page.info.dwBytesPerLine;
    const DWORD dwSamples = dwMode == KV_SCAN_MODE_COLOR ? 3 : 1;
    const size_t cbPixels = (size_t{dwWidth} * dwSamples * page.dwBits + 7) / 8;
    const size_t cLines = page.info.dwPixelHeight ? page.info.dwPixelHeight : (cbLine ? page.data.size() / cbLine : 0);
    if (cbLine < cbPixels || size_t{cbLine} * cLines > page.data.size() || cLines == 0) {
        std::printf("the page is %zu bytes, not the %zu lines of %lu bytes announced\n", page.data.size(), cLines,
                    static_cast<unsigned long>(cbLine));
        return 1;
    }
    std::string header = dwMode == KV_SCAN_MODE_BLACK_WHITE ? "P4\n" : dwSamples == 3 ? "P6\n" : "P5\n";
    header += std::to_string(dwWidth) + " " + std::to_string(cLines) + "\n";
    if (dwMode != KV_SCAN_MODE_BLACK_WHITE) header += page.dwBits == 16 ? "65535\n" : "255\n";
    std::ofstream out(file, std::ios::binary);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::vector<BYTE> line(cbPixels);
    for (size_t y = 0; y < cLines && out; ++y) {
        std::memcpy(line.data(), page.data.data() + y * cbLine, cbPixels);
        if (page.dwBits == 16)
            for (size_t x = 0; x + 1 < cbPixels; x += 2) std::swap(line[x], line[x + 1]);
        out.write(reinterpret_cast<const char*>(line.data()), static_cast<std::streamsize>(cbPixels));
    }
    out.close();
    if (!out) {
        std::printf("%s could not be written whole\n", file.c_str());
        std::remove(file.c_str());
        return 1;
    }
    std::printf("%lu x %zu pixels, %lu bits per sample, %lu x %lu dpi into %s\n", static_cast<unsigned long>(dwWidth),
                cLines, static_cast<unsigned long>(page.dwBits),
                static_cast<unsigned long>(page.info.dwReserved[KVBUF_X_RESOLUTION]),
                static_cast<unsigned long>(page.info.dwReserved[KVBUF_Y_RESOLUTION]), file.c_str());
    return 0;
}

int ListPresent(IKVScnMgr7* pManager)
{
    WORD wCount = 0;
    SCAN_DEV_INFO_EX* pRecords = nullptr;
    const HRESULT hr = pManager->EnumerateScanners2(TRUE, &wCount, &pRecords);
    if (FAILED(hr) && hr != KVSCN_E_NO_DEVICE) return Failed("EnumerateScanners2", hr);
    std::unique_ptr<SCAN_DEV_INFO_EX[], CTaskMemFree> records(pRecords);
    std::printf("present: %u\n", unsigned{wCount});
    for (WORD i = 0; i < wCount; ++i)
        std::printf("  %s  %s  (%s)\n", Utf8(records[i].wszDevIndex).c_str(), Utf8(records[i].wszFriendlyName).c_str(),
                    Utf8(records[i].wszModelNumber).c_str());
    return 0;
}

int Run(const SCAN_REQUEST& request)
{
    CLSID clsid;
    HRESULT hr = ::CLSIDFromProgID(L"Kvdevmgr.KVScnMgr", &clsid);
    if (FAILED(hr)) return Failed("CLSIDFromProgID", hr);
    IKVScnMgr7* pRawManager = nullptr;
    hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7,
                            reinterpret_cast<void**>(&pRawManager));
    if (FAILED(hr)) return Failed("CoCreateInstance", hr);
    std::unique_ptr<IKVScnMgr7, CRelease> pManager(pRawManager);
    if (const int rc = ListPresent(pManager.get())) return rc;

    SCAN_DEV_INFO_EX device{};
    IScanner* pRawScanner = nullptr;
    std::wstring index = request.index;
    hr = index.empty() ? pManager->GetCurrentScannerInterface(&device, &pRawScanner)
                       : pManager->GetScannerInterfaceByIndex(index.data(), &device, &pRawScanner);
    if (hr == KVSCN_E_NOT_PRESENT || hr == KVSCN_E_NO_DEVICE || hr == KVSCN_E_NO_DEVICE_KEY) {
        std::printf("no present scanner to scan with (0x%08lX)\n", static_cast<unsigned long>(hr));
        return 1;
    }
    if (FAILED(hr)) return Failed("the driver object", hr);
    std::unique_ptr<IScanner, CRelease> pScanner(pRawScanner);
    std::printf("scanning with %s  %s\n", Utf8(device.wszDevIndex).c_str(), Utf8(device.wszFriendlyName).c_str());

    DWORD hSession = 0, dwError = 0;
    hr = pScanner->OpenScannerSession(device.wszDevName, device.wIOType, &hSession, &dwError);
    if (FAILED(hr)) return Failed("OpenScannerSession", hr, dwError);
    PAGE page;
    {
        CScanSession session(pScanner.get(), hSession);
        if (const int rc = session.Lock()) return rc;
        if (const int rc = session.ScanPage(request, &page)) return rc;
    }
    return WritePnm(page, request.dwMode, request.file);
}

}  // namespace

int main(int argc, char** argv)
{
    SCAN_REQUEST request;
    if (!ParseArguments(argc, argv, &request)) {
        std::printf("usage: cpp_scan [--index INDEX] [--mode colour|grey|bw] [--dpi N] [--feeder] FILE\n");
        return 2;
    }
    // Any apartment will do: the class is registered "Both".
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) return Failed("CoInitializeEx", hr);
    const int rc = Run(request);
    ::CoUninitialize();
    return rc;
}
