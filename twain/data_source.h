#pragma once
// The TWAIN data source's translation layer: triplets, states 3 to 7,
// capabilities and transfers, over a scanner seen through IScanDevice.  No
// COM here; the DLL (ds_main.cpp) gives it a device and its host functions.

#include "twain/containers.h"
#include "twain/scan_device.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kvtwain {

class CDataSource;

/// What the layer asks of the module that holds it.
struct DataSourceHost {
    /// Creates the device the source opens (MSG_OPENDS).
    std::function<std::unique_ptr<IScanDevice>()> createDevice;
    /// Runs CDataSource::Deliver later on the application's thread, after the
    /// call that asked for it has returned.
    std::function<void()> schedule;
    /// Whether a message the application passed with DAT_EVENT is the
    /// source's own (it is then handled); may be empty.
    std::function<bool(const MSG*)> processMessage;
    /// The entry point of the manager that loaded the source, for a manager
    /// of TWAIN 1.x that gives none through DAT_ENTRYPOINT; may be empty.
    std::function<DSMENTRYPROC()> findManagerEntry;
    /// Shows the source's own dialog (MSG_ENABLEDS with ShowUI, and
    /// MSG_ENABLEDSUIONLY); false when it cannot, and then the source scans
    /// at once.  May be empty.
    std::function<bool(CDataSource& source, HWND hParent, bool bUiOnly)> showUi;
    std::function<void()> hideUi;
    /// Pages come: the page's number and how much of it is in, in percent
    /// (with CAP_INDICATORS true).
    std::function<void(UINT uPage, UINT uPercent)> progress;
};

/// One capability, its values in the source's own units (inches, dots per
/// inch), converted at the container for the application's ICAP_UNITS.
struct Capability {
    enum class Kind { OneValue, Enumeration, Range, Array };
    enum class Measure { None, XLength, YLength, Resolution };
    TW_UINT16 wId = 0;
    TW_UINT16 wType = TWTY_UINT16;
    Kind kind = Kind::OneValue;
    Measure measure = Measure::None;
    bool bSettable = false;
    std::vector<double> values;  ///< enumeration and array: the list; one value: the values it may take (empty: any)
    double dMin = 0, dMax = 0, dStep = 1;
    double dCurrent = 0, dDefault = 0;
};

class CDataSource {
public:
    explicit CDataSource(DataSourceHost host);
    ~CDataSource();
    CDataSource(const CDataSource&) = delete;
    CDataSource& operator=(const CDataSource&) = delete;

    TW_UINT16 Entry(pTW_IDENTITY pOrigin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF pData);
    /// The scheduled step: the first page of an enabled source is started and
    /// MSG_XFERREADY sent, or MSG_CLOSEDSREQ when it cannot be.
    void Deliver();
    /// TWAIN's state: 3 closed, 4 open, 5 enabled, 6 transfer ready, 7 transferring.
    int State() const { return m_iState; }
    /// The source's identity as MSG_GET reports it (Id left as given).
    static void FillIdentity(TW_IDENTITY* pIdentity);

    // What the source's dialog reads and changes while the source is enabled.
    /// The values a capability takes, in the source's own units, and its
    /// current one; empty when the source has no such capability.
    std::vector<double> Choices(TW_UINT16 wCap, double* pdCurrent) const;
    /// Sets a capability to one of its values; false when it does not take it.
    bool Choose(TW_UINT16 wCap, double dValue);
    /// The dialog's Scan: the batch starts (the enabling's MSG_XFERREADY); in
    /// a dialog for settings only, MSG_CLOSEDSOK.
    void ScanFromUi();
    /// The dialog's Cancel: MSG_CLOSEDSREQ.
    void CancelFromUi();
    /// Opens the device again (the current scanner changed); false when it
    /// does not open, and the source then has none until it opens again.
    bool ReopenDevice();
    const DeviceDescription& Device() const { return m_device; }

private:
    TW_UINT16 Fail(TW_UINT16 wCondition);
    TW_UINT16 Succeed(TW_UINT16 wReturn = TWRC_SUCCESS);
    TW_UINT16 Control(pTW_IDENTITY pOrigin, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF pData);
    TW_UINT16 Image(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF pData);
    TW_UINT16 OpenSource(pTW_IDENTITY pOrigin, TW_IDENTITY* pIdentity);
    void CloseSource();
    TW_UINT16 CapabilityCall(TW_UINT16 msg, TW_CAPABILITY* pCap);
    TW_UINT16 FramesCall(TW_UINT16 msg, TW_CAPABILITY* pCap);
    TW_UINT16 SetCapability(Capability* pCap, const ContainerValue& value);
    void AfterSet(TW_UINT16 wId);
    void BuildCapabilities();
    TW_UINT16 PendingXfers(TW_UINT16 msg, TW_PENDINGXFERS* pPending);
    TW_UINT16 Layout(TW_UINT16 msg, TW_IMAGELAYOUT* pLayout);
    TW_UINT16 ImageInfo(TW_IMAGEINFO* pInfo);
    TW_UINT16 NativeTransfer(TW_HANDLE* phDib);
    DeviceStatus ReadIntoDibRows(BYTE* pDib);
    TW_UINT16 MemoryTransfer(TW_IMAGEMEMXFER* pXfer);
    TW_UINT16 FileTransfer();
    TW_UINT16 ProcessEvent(TW_EVENT* pEvent);
    TW_UINT16 Enable(const TW_USERINTERFACE* pUi, bool bUiOnly);
    TW_UINT16 ReadyPage();
    TW_UINT16 EndTransfer(TW_PENDINGXFERS* pPending);
    void EndPage();
    void HideUi();
    void Progress(UINT uPercent);
    void Notify(TW_UINT16 msg);
    TW_INT16 PendingCount() const;
    ScanSettings Settings() const;
    void ShapeEstimate(PageShape* pShape) const;

    double ToApp(const Capability& cap, double d) const;
    double FromApp(const Capability& cap, double d) const;
    double Units() const;
    double Value(TW_UINT16 wId) const;
    Capability* Find(TW_UINT16 wId);
    static TW_UINT16 Condition(DeviceStatus status);

    DataSourceHost m_host;
    std::unique_ptr<IScanDevice> m_pDevice;
    DeviceDescription m_device;
    CTwainMemory m_memory;
    DSMENTRYPROC m_pfnManager = nullptr;
    KV_TW_CALLBACKPROC m_pfnCallback = nullptr;
    TW_IDENTITY m_self{};
    TW_IDENTITY m_app{};
    int m_iState = 3;
    TW_UINT16 m_wCondition = TWCC_SUCCESS;
    std::map<TW_UINT16, Capability> m_caps;
    // The frame, thousandths of an inch from the top-left corner.
    UINT m_uLeft = 0, m_uTop = 0, m_uRight = 0, m_uBottom = 0;
    std::wstring m_fileName;
    TW_UINT16 m_wFileFormat = TWFF_BMP;
    bool m_bShowUi = false;
    bool m_bUiShown = false;
    bool m_bUiOnly = false;
    // The batch: pages taken (transferred or skipped), the fault that ends it,
    // a stop asked for, the message waiting for DAT_EVENT.
    UINT m_uConsumed = 0;
    DeviceStatus m_fault = DeviceStatus::Ok;
    bool m_bStop = false;
    TW_UINT16 m_wPending = MSG_NULL;
    // The page in state 6 and 7.
    bool m_bPageStarted = false;
    bool m_bPageRead = false;
    bool m_bTransferDone = false;
    PageShape m_shape;
    std::vector<BYTE> m_page;
    UINT m_uNextRow = 0;
    UINT m_uDocument = 0;
};

}  // namespace kvtwain
