#include "twain/twain_app.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace kvtwaintest {

ReceivedPage PageOfDib(const BYTE* pb, size_t cb)
{
    ReceivedPage page;
    if (cb < sizeof(BITMAPINFOHEADER)) return page;
    BITMAPINFOHEADER header;
    std::memcpy(&header, pb, sizeof header);
    if (header.biWidth <= 0 || header.biHeight == 0) return page;
    const bool bBottomUp = header.biHeight > 0;
    page.uWidth = static_cast<UINT>(header.biWidth);
    page.uHeight = static_cast<UINT>(bBottomUp ? header.biHeight : -header.biHeight);
    page.uBits = header.biBitCount;
    const UINT cColours = header.biClrUsed ? header.biClrUsed : header.biBitCount <= 8 ? 1u << header.biBitCount : 0;
    const size_t cbRow = ((static_cast<size_t>(page.uWidth) * header.biBitCount + 31) / 32) * 4;
    const size_t offBits = header.biSize + cColours * sizeof(RGBQUAD);
    if (cb < offBits + cbRow * page.uHeight) return ReceivedPage{};
    const RGBQUAD* pPalette = reinterpret_cast<const RGBQUAD*>(pb + header.biSize);
    page.uBytesPerLine = header.biBitCount == 24 ? page.uWidth * 3 : header.biBitCount == 8 ? page.uWidth : (page.uWidth + 7) / 8;
    page.bytes.resize(static_cast<size_t>(page.uBytesPerLine) * page.uHeight);
    for (UINT y = 0; y < page.uHeight; ++y) {
        const BYTE* pRow = pb + offBits + (bBottomUp ? page.uHeight - 1 - y : y) * cbRow;
        BYTE* pLine = page.bytes.data() + static_cast<size_t>(y) * page.uBytesPerLine;
        for (UINT x = 0; x < page.uWidth; ++x) {
            if (header.biBitCount == 24) {
                pLine[x * 3] = pRow[x * 3 + 2];
                pLine[x * 3 + 1] = pRow[x * 3 + 1];
                pLine[x * 3 + 2] = pRow[x * 3];
            } else if (header.biBitCount == 8) {
                pLine[x] = pPalette[pRow[x]].rgbGreen;
            } else {
                // The devices' black and white: a set bit is black.
                const bool bIndex = (pRow[x / 8] >> (7 - x % 8)) & 1;
                if (pPalette[bIndex].rgbGreen < 128) pLine[x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
            }
        }
    }
    return page;
}

CTwainApp::CTwainApp()
{
    m_hwnd = ::CreateWindowExW(0, L"STATIC", L"twain test application", WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr,
                               ::GetModuleHandleW(nullptr), nullptr);
    m_app.Version.MajorNum = 1;
    m_app.Version.Language = TWLG_ENGLISH;
    m_app.Version.Country = TWCY_USA;
    std::strcpy(m_app.Version.Info, "tests");
    m_app.ProtocolMajor = 1;
    m_app.ProtocolMinor = 9;
    m_app.SupportedGroups = DG_CONTROL | DG_IMAGE;
    std::strcpy(m_app.Manufacturer, "kvdevmgr tests");
    std::strcpy(m_app.ProductFamily, "tests");
    std::strcpy(m_app.ProductName, "twain test application");
}

CTwainApp::~CTwainApp()
{
    if (m_bSourceOpen) {
        Disable();
        CloseSource();
    }
    CloseManager();
    if (m_hManager) ::FreeLibrary(m_hManager);
    if (m_hwnd) ::DestroyWindow(m_hwnd);
}

bool CTwainApp::OpenManager()
{
    if (!m_hManager) m_hManager = ::LoadLibraryW(L"twain_32.dll");
    if (!m_hManager) return false;
    FARPROC pfn = ::GetProcAddress(m_hManager, "DSM_Entry");
    m_pfn = reinterpret_cast<DSMENTRYPROC>(reinterpret_cast<void*>(pfn));
    if (!m_pfn) return false;
    m_bManagerOpen = m_pfn(&m_app, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &m_hwnd) == TWRC_SUCCESS;
    return m_bManagerOpen;
}

void CTwainApp::CloseManager()
{
    if (m_bManagerOpen) m_pfn(&m_app, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &m_hwnd);
    m_bManagerOpen = false;
}

std::vector<TW_IDENTITY> CTwainApp::Sources()
{
    std::vector<TW_IDENTITY> sources;
    TW_IDENTITY identity{};
    TW_UINT16 rc = Manager(DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &identity);
    while (rc == TWRC_SUCCESS && sources.size() < 64) {
        sources.push_back(identity);
        identity = {};
        rc = Manager(DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &identity);
    }
    return sources;
}

TW_UINT16 CTwainApp::OpenSource(const char* pszProductName)
{
    for (const TW_IDENTITY& identity : Sources()) {
        if (std::strcmp(identity.ProductName, pszProductName) != 0) continue;
        m_source = identity;
        const TW_UINT16 rc = Manager(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &m_source);
        m_bSourceOpen = rc == TWRC_SUCCESS;
        return rc;
    }
    return TWRC_FAILURE;
}

TW_UINT16 CTwainApp::CloseSource()
{
    const TW_UINT16 rc = Manager(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &m_source);
    if (rc == TWRC_SUCCESS) m_bSourceOpen = false;
    return rc;
}

TW_UINT16 CTwainApp::Manager(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF pData)
{
    return m_pfn ? m_pfn(&m_app, nullptr, dg, dat, msg, pData) : TWRC_FAILURE;
}

TW_UINT16 CTwainApp::Source(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF pData)
{
    return m_pfn ? m_pfn(&m_app, &m_source, dg, dat, msg, pData) : TWRC_FAILURE;
}

TW_UINT16 CTwainApp::SourceCondition()
{
    TW_STATUS status{};
    if (Source(DG_CONTROL, DAT_STATUS, MSG_GET, &status) != TWRC_SUCCESS) return 0xFFFF;
    return status.ConditionCode;
}

TW_UINT16 CTwainApp::ManagerCondition()
{
    TW_STATUS status{};
    if (Manager(DG_CONTROL, DAT_STATUS, MSG_GET, &status) != TWRC_SUCCESS) return 0xFFFF;
    return status.ConditionCode;
}

TW_UINT16 CTwainApp::SetOne(TW_UINT16 wCap, TW_UINT16 wType, TW_UINT32 uValue)
{
    TW_CAPABILITY cap{wCap, TWON_ONEVALUE, ::GlobalAlloc(GHND, sizeof(TW_ONEVALUE))};
    auto* pOne = static_cast<TW_ONEVALUE*>(::GlobalLock(cap.hContainer));
    pOne->ItemType = wType;
    pOne->Item = uValue;
    ::GlobalUnlock(cap.hContainer);
    const TW_UINT16 rc = Source(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
    ::GlobalFree(cap.hContainer);
    return rc;
}

TW_UINT16 CTwainApp::Get(TW_UINT16 wCap, TW_UINT16 msg, TW_UINT16* pConType, TW_UINT16* pItemType, std::vector<TW_UINT32>* pItems)
{
    TW_CAPABILITY cap{wCap, TWON_DONTCARE16, nullptr};
    const TW_UINT16 rc = Source(DG_CONTROL, DAT_CAPABILITY, msg, &cap);
    pItems->clear();
    *pConType = 0;
    if (rc != TWRC_SUCCESS || !cap.hContainer) return rc;
    *pConType = cap.ConType;
    const BYTE* pb = static_cast<const BYTE*>(::GlobalLock(cap.hContainer));
    std::memcpy(pItemType, pb, sizeof(TW_UINT16));
    const size_t cbItem = *pItemType == TWTY_INT16 || *pItemType == TWTY_UINT16 || *pItemType == TWTY_BOOL ? 2 : 4;
    auto item = [&](const BYTE* p) {
        TW_UINT32 u = 0;
        std::memcpy(&u, p, cbItem);
        return u;
    };
    if (cap.ConType == TWON_ONEVALUE) {
        pItems->push_back(item(pb + offsetof(TW_ONEVALUE, Item)));
    } else if (cap.ConType == TWON_RANGE) {
        const auto* pRange = reinterpret_cast<const TW_RANGE*>(pb);
        *pItems = {pRange->MinValue, pRange->MaxValue, pRange->StepSize, pRange->DefaultValue, pRange->CurrentValue};
    } else if (cap.ConType == TWON_ENUMERATION || cap.ConType == TWON_ARRAY) {
        TW_UINT32 uCount;
        std::memcpy(&uCount, pb + 2, sizeof uCount);
        const size_t off = cap.ConType == TWON_ENUMERATION ? offsetof(TW_ENUMERATION, ItemList) : offsetof(TW_ARRAY, ItemList);
        if (cap.ConType == TWON_ENUMERATION) {
            const auto* pEnum = reinterpret_cast<const TW_ENUMERATION*>(pb);
            pItems->push_back(pEnum->CurrentIndex);
            pItems->push_back(pEnum->DefaultIndex);
        }
        for (TW_UINT32 i = 0; i < uCount && i < 4096; ++i) pItems->push_back(item(pb + off + i * cbItem));
    }
    ::GlobalUnlock(cap.hContainer);
    ::GlobalFree(cap.hContainer);
    return rc;
}

TW_UINT16 CTwainApp::Enable(bool bShowUi)
{
    TW_USERINTERFACE ui{};
    ui.ShowUI = bShowUi ? TRUE : FALSE;
    ui.hParent = m_hwnd;
    return Source(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
}

TW_UINT16 CTwainApp::Disable()
{
    TW_USERINTERFACE ui{};
    ui.hParent = m_hwnd;
    return Source(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
}

TW_UINT16 CTwainApp::WaitForSource(DWORD dwMilliseconds)
{
    const ULONGLONG ullEnd = ::GetTickCount64() + dwMilliseconds;
    while (::GetTickCount64() < ullEnd) {
        MSG msg;
        if (!::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
            continue;
        }
        TW_EVENT event{&msg, MSG_NULL};
        const TW_UINT16 rc = Source(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
        if (rc == TWRC_DSEVENT && event.TWMessage != MSG_NULL) {
            m_received.push_back(event.TWMessage);
            return event.TWMessage;
        }
        if (rc != TWRC_DSEVENT) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    return MSG_NULL;
}

TW_UINT16 CTwainApp::Native(ReceivedPage* pPage)
{
    TW_HANDLE h = nullptr;
    const TW_UINT16 rc = Source(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h);
    if (rc != TWRC_XFERDONE || !h) return rc;
    const BYTE* pb = static_cast<const BYTE*>(::GlobalLock(h));
    *pPage = PageOfDib(pb, ::GlobalSize(h));
    ::GlobalUnlock(h);
    ::GlobalFree(h);
    return rc;
}

TW_UINT16 CTwainApp::Memory(ReceivedPage* pPage, UINT cbBuffer, UINT uMaxStrips)
{
    TW_IMAGEINFO info{};
    TW_UINT16 rc = Source(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
    if (rc != TWRC_SUCCESS) return rc;
    *pPage = ReceivedPage{};
    pPage->uWidth = static_cast<UINT>(info.ImageWidth);
    pPage->uHeight = static_cast<UINT>(info.ImageLength);
    pPage->uBits = static_cast<UINT>(info.BitsPerPixel);
    std::vector<BYTE> buffer(cbBuffer);
    for (UINT i = 0; i < uMaxStrips; ++i) {
        TW_IMAGEMEMXFER xfer{};
        xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, cbBuffer, buffer.data()};
        rc = Source(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer);
        if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) return rc;
        pPage->uBytesPerLine = xfer.BytesPerRow;
        pPage->bytes.insert(pPage->bytes.end(), buffer.begin(), buffer.begin() + xfer.BytesWritten);
        if (rc == TWRC_XFERDONE) return rc;
    }
    return rc;
}

TW_UINT16 CTwainApp::File(const std::wstring& path, ReceivedPage* pPage)
{
    TW_SETUPFILEXFER setup{};
    ::WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, setup.FileName, sizeof setup.FileName - 1, nullptr, nullptr);
    setup.Format = TWFF_BMP;
    TW_UINT16 rc = Source(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup);
    if (rc != TWRC_SUCCESS) return rc;
    rc = Source(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr);
    if (rc != TWRC_XFERDONE) return rc;
    std::ifstream in(path.c_str(), std::ios::binary);
    const std::vector<BYTE> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() > sizeof(BITMAPFILEHEADER) && file[0] == 'B' && file[1] == 'M')
        *pPage = PageOfDib(file.data() + sizeof(BITMAPFILEHEADER), file.size() - sizeof(BITMAPFILEHEADER));
    return rc;
}

TW_UINT16 CTwainApp::EndXfer(TW_INT16* piCount)
{
    TW_PENDINGXFERS pending{};
    const TW_UINT16 rc = Source(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    *piCount = static_cast<TW_INT16>(pending.Count);
    return rc;
}

}  // namespace kvtwaintest
