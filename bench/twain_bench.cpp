// twain_bench.exe: one page by native transfer through the TWAIN data source,
// as a TWAIN application acquires it (tools/twain-bench.sh times the process
// against kvscan scanning the same page).  The application opens Wine's data
// source manager, the source "kvdevmgr scanners", negotiates colour at the
// given resolution on the flatbed, waits for MSG_XFERREADY through DAT_EVENT,
// takes the DIB and writes it as a BMP file, as kvscan writes its page.
//
//   twain_bench.exe DPI OUT.bmp
// With KV_TWAIN_BENCH_STAGES set it prints the time of each stage, from the
// manager's loading to the source's close.

#include "twain/twain_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

DSMENTRYPROC g_pfn = nullptr;
TW_IDENTITY g_app{};
TW_IDENTITY g_source{};

TW_UINT16 Source(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF pData) { return g_pfn(&g_app, &g_source, dg, dat, msg, pData); }

bool SetOne(TW_UINT16 wCap, TW_UINT16 wType, TW_UINT32 uItem)
{
    TW_CAPABILITY cap{wCap, TWON_ONEVALUE, ::GlobalAlloc(GHND, sizeof(TW_ONEVALUE))};
    auto* pOne = static_cast<TW_ONEVALUE*>(::GlobalLock(cap.hContainer));
    pOne->ItemType = wType;
    pOne->Item = uItem;
    ::GlobalUnlock(cap.hContainer);
    const TW_UINT16 rc = Source(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
    ::GlobalFree(cap.hContainer);
    return rc == TWRC_SUCCESS;
}

int Fail(const char* pszWhat)
{
    std::fprintf(stderr, "twain_bench: %s failed\n", pszWhat);
    return 1;
}

// The times between the marks, printed with KV_TWAIN_BENCH_STAGES.
struct STAGE {
    const char* pszName;
    LONGLONG llAt;
};
STAGE g_stages[16];
int g_cStages = 0;

void Mark(const char* pszName)
{
    LARGE_INTEGER t;
    ::QueryPerformanceCounter(&t);
    if (g_cStages < 16) g_stages[g_cStages++] = STAGE{pszName, t.QuadPart};
}

void PrintStages()
{
    if (!std::getenv("KV_TWAIN_BENCH_STAGES")) return;
    LARGE_INTEGER freq;
    ::QueryPerformanceFrequency(&freq);
    for (int i = 1; i < g_cStages; ++i)
        std::fprintf(stderr, "%-12s %.3f s\n", g_stages[i].pszName,
                     double(g_stages[i].llAt - g_stages[i - 1].llAt) / freq.QuadPart);
}

int Run(unsigned uDpi, const char* pszOut)
{
    Mark("start");
    HMODULE hManager = ::LoadLibraryW(L"twain_32.dll");
    if (!hManager) return Fail("loading twain_32.dll");
    g_pfn = reinterpret_cast<DSMENTRYPROC>(reinterpret_cast<void*>(::GetProcAddress(hManager, "DSM_Entry")));
    if (!g_pfn) return Fail("DSM_Entry");
    Mark("load");
    HWND hwnd = ::CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    g_app.ProtocolMajor = 1;
    g_app.ProtocolMinor = 9;
    g_app.SupportedGroups = DG_CONTROL | DG_IMAGE;
    std::strcpy(g_app.ProductName, "twain_bench");
    if (g_pfn(&g_app, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &hwnd) != TWRC_SUCCESS) return Fail("MSG_OPENDSM");
    Mark("opendsm");
    // Opened by its product name, as an application that remembers its source does.
    std::strcpy(g_source.ProductName, "kvdevmgr scanners");
    if (g_pfn(&g_app, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &g_source) != TWRC_SUCCESS) return Fail("MSG_OPENDS");
    Mark("opends");
    const TW_UINT32 uFix = uDpi;  // whole part in the low word
    if (!SetOne(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_RGB) || !SetOne(ICAP_XRESOLUTION, TWTY_FIX32, uFix) ||
        !SetOne(CAP_FEEDERENABLED, TWTY_BOOL, 0))
        return Fail("negotiation");
    Mark("negotiate");
    TW_USERINTERFACE ui{FALSE, FALSE, hwnd};
    if (Source(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui) != TWRC_SUCCESS) return Fail("MSG_ENABLEDS");
    bool bReady = false;
    const ULONGLONG ullEnd = ::GetTickCount64() + 30000;
    while (!bReady && ::GetTickCount64() < ullEnd) {
        MSG msg;
        if (!::GetMessageW(&msg, nullptr, 0, 0)) break;
        TW_EVENT event{&msg, MSG_NULL};
        if (Source(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event) == TWRC_DSEVENT) {
            bReady = event.TWMessage == MSG_XFERREADY;
            continue;
        }
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    if (!bReady) return Fail("waiting for MSG_XFERREADY");
    Mark("xferready");
    TW_HANDLE hDib = nullptr;
    if (Source(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &hDib) != TWRC_XFERDONE) return Fail("the native transfer");
    Mark("transfer");
    const BYTE* pDib = static_cast<const BYTE*>(::GlobalLock(hDib));
    const SIZE_T cbDib = ::GlobalSize(hDib);
    const BITMAPINFOHEADER header = *reinterpret_cast<const BITMAPINFOHEADER*>(pDib);
    const BITMAPINFOHEADER* pHeader = &header;
    BITMAPFILEHEADER file{0x4D42, static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + cbDib), 0, 0,
                          static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + pHeader->biSize + pHeader->biClrUsed * sizeof(RGBQUAD))};
    HANDLE hFile = ::CreateFileA(pszOut, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD cb = 0;
    const bool bWritten = hFile != INVALID_HANDLE_VALUE && ::WriteFile(hFile, &file, sizeof file, &cb, nullptr) &&
                          ::WriteFile(hFile, pDib, static_cast<DWORD>(cbDib), &cb, nullptr);
    if (hFile != INVALID_HANDLE_VALUE) ::CloseHandle(hFile);
    ::GlobalUnlock(hDib);
    ::GlobalFree(hDib);
    if (!bWritten) return Fail("writing the page");
    Mark("write");
    TW_PENDINGXFERS pending{};
    Source(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    Source(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    g_pfn(&g_app, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &g_source);
    g_pfn(&g_app, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &hwnd);
    Mark("close");
    PrintStages();
    std::printf("%ldx%ld\n", static_cast<long>(pHeader->biWidth), static_cast<long>(pHeader->biHeight));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: twain_bench DPI OUT.bmp\n");
        return 2;
    }
    return Run(static_cast<unsigned>(std::atoi(argv[1])), argv[2]);
}
