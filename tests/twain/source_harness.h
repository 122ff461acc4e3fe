#pragma once
// The data source's translation layer driven as a manager drives it, over
// the scripted device: the application's identity, one call per triplet,
// containers made and read back.

#include "twain/data_source.h"
#include "twain/fake_device.h"

#include <memory>

namespace kvtwaintest {

class CSourceHarness {
public:
    explicit CSourceHarness(FakeScript script = DefaultScript());
    static FakeScript DefaultScript();

    TW_UINT16 Call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* pData);
    TW_UINT16 Condition();
    int State() const { return m_pSource->State(); }
    /// Brings the source to state 3 to 7 (5: enabled, the first page not yet
    /// delivered; 7: the first page transferred natively).
    void ToState(int iState);
    void Open();
    void Enable(bool bShowUi = false);
    /// Runs what the source scheduled (MSG_XFERREADY); false when nothing was.
    bool RunScheduled();

    TW_UINT16 SetOne(TW_UINT16 wCap, TW_UINT16 wType, double dValue);
    TW_UINT16 SetContainer(TW_UINT16 wCap, const kvtwain::ContainerValue& value);
    /// MSG_GET and its kin: the container read back (wConType 0 when the call failed).
    kvtwain::ContainerValue Get(TW_UINT16 wCap, TW_UINT16 msg, TW_UINT16* pRc = nullptr);
    double Current(TW_UINT16 wCap);
    /// One native transfer: the DIB's bytes (empty when it failed), the return code.
    std::vector<BYTE> Native(TW_UINT16* pRc);
    TW_PENDINGXFERS EndXfer(TW_UINT16* pRc = nullptr);

    FakeScript m_script;
    FakeLog m_log;
    TW_IDENTITY m_app{};
    TW_IDENTITY m_self{};
    std::vector<TW_UINT16> m_notified;  ///< messages the source sent (DAT_NULL)
    bool m_bScheduled = false;
    /// Whether the manager's entry point takes what the source announces.
    bool m_bManagerTakesMessages = true;
    /// Whether the module can show its dialog, and what it was asked.
    bool m_bUiAvailable = false;
    int m_iUiShown = 0, m_iUiHidden = 0;
    bool m_bUiOnlyAsked = false;
    std::unique_ptr<kvtwain::CDataSource> m_pSource;
    kvtwain::CTwainMemory m_memory;
};

}  // namespace kvtwaintest
