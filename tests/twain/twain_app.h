#pragma once
// A small TWAIN application of the tests' own: it loads the system's data
// source manager (twain_32.dll), opens a source through it, negotiates,
// waits for the source's messages the TWAIN 1.x way (every window message
// passed down with DAT_EVENT) and transfers pages.

#include "twain/twain_api.h"

#include <string>
#include <vector>

namespace kvtwaintest {

/// A page in the devices' own form: lines top to bottom, colour as R G B.
struct ReceivedPage {
    UINT uWidth = 0, uHeight = 0, uBytesPerLine = 0, uBits = 0;
    std::vector<BYTE> bytes;
    bool operator==(const ReceivedPage&) const = default;
};

/// A packed DIB (BITMAPINFOHEADER first) as such a page.
ReceivedPage PageOfDib(const BYTE* pb, size_t cb);

class CTwainApp {
public:
    CTwainApp();
    ~CTwainApp();
    CTwainApp(const CTwainApp&) = delete;
    CTwainApp& operator=(const CTwainApp&) = delete;

    /// Loads the manager and opens it (MSG_OPENDSM); false when it cannot.
    bool OpenManager();
    void CloseManager();
    /// The sources the manager lists (MSG_GETFIRST, MSG_GETNEXT).
    std::vector<TW_IDENTITY> Sources();
    /// Opens the source whose product name is given.
    TW_UINT16 OpenSource(const char* pszProductName);
    TW_UINT16 CloseSource();

    /// A call to the manager itself (no destination) or to the open source.
    TW_UINT16 Manager(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF pData);
    TW_UINT16 Source(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF pData);
    /// The condition code of the source's last call, through the manager.
    TW_UINT16 SourceCondition();
    TW_UINT16 ManagerCondition();

    TW_UINT16 SetOne(TW_UINT16 wCap, TW_UINT16 wType, TW_UINT32 uValue);
    /// MSG_GET and its kin: container type, item type, items as raw values.
    TW_UINT16 Get(TW_UINT16 wCap, TW_UINT16 msg, TW_UINT16* pConType, TW_UINT16* pItemType, std::vector<TW_UINT32>* pItems);

    TW_UINT16 Enable(bool bShowUi);
    TW_UINT16 Disable();
    /// Runs the message loop, each message passed to the source, until the
    /// source sends a message (MSG_XFERREADY, MSG_CLOSEDSREQ) or time is up
    /// (MSG_NULL).
    TW_UINT16 WaitForSource(DWORD dwMilliseconds = 10000);
    /// Every message the loop saw come back from the source.
    std::vector<TW_UINT16> m_received;

    TW_UINT16 Native(ReceivedPage* pPage);
    TW_UINT16 Memory(ReceivedPage* pPage, UINT cbBuffer, UINT uMaxStrips = 100000);
    TW_UINT16 File(const std::wstring& path, ReceivedPage* pPage);
    TW_UINT16 EndXfer(TW_INT16* piCount);

    HMODULE Module() const { return m_hManager; }
    const TW_IDENTITY& AppIdentity() const { return m_app; }

private:
    HMODULE m_hManager = nullptr;
    DSMENTRYPROC m_pfn = nullptr;
    HWND m_hwnd = nullptr;
    bool m_bManagerOpen = false;
    bool m_bSourceOpen = false;
    TW_IDENTITY m_app{};
    TW_IDENTITY m_source{};
};

}  // namespace kvtwaintest
