#include "twain/source_harness.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kvtwaintest {

namespace {

// The manager's entry point as the source sees it: it records what the
// source announces.
CSourceHarness* g_pCurrent = nullptr;

TW_UINT16 PASCAL RecordingManager(pTW_IDENTITY pOrigin, pTW_IDENTITY pDest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF)
{
    if (!g_pCurrent || dg != DG_CONTROL || dat != DAT_NULL || !pOrigin || !pDest) return TWRC_FAILURE;
    g_pCurrent->m_notified.push_back(msg);
    return g_pCurrent->m_bManagerTakesMessages ? TWRC_SUCCESS : TWRC_FAILURE;
}

}  // namespace

FakeScript CSourceHarness::DefaultScript()
{
    FakeScript script;
    script.description = TypicalDevice();
    return script;
}

CSourceHarness::CSourceHarness(FakeScript script) : m_script(std::move(script))
{
    m_memory.UseGlobalMemory();
    g_pCurrent = this;
    kvtwain::DataSourceHost host;
    host.createDevice = [this] { return CreateFakeDevice(m_script, &m_log); };
    host.schedule = [this] { m_bScheduled = true; };
    host.findManagerEntry = [] { return &RecordingManager; };
    host.showUi = [this](kvtwain::CDataSource&, HWND, bool bUiOnly) {
        if (!m_bUiAvailable) return false;
        ++m_iUiShown;
        m_bUiOnlyAsked = bUiOnly;
        return true;
    };
    host.hideUi = [this] { ++m_iUiHidden; };
    m_pSource = std::make_unique<kvtwain::CDataSource>(std::move(host));
    m_app.Id = 7;
    m_app.ProtocolMajor = 1;
    m_app.SupportedGroups = DG_CONTROL | DG_IMAGE;
    std::strcpy(m_app.ProductName, "harness");
}

TW_UINT16 CSourceHarness::Call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* pData)
{
    return m_pSource->Entry(&m_app, dg, dat, msg, pData);
}

TW_UINT16 CSourceHarness::Condition()
{
    TW_STATUS status{};
    EXPECT_EQ(TWRC_SUCCESS, Call(DG_CONTROL, DAT_STATUS, MSG_GET, &status));
    return status.ConditionCode;
}

void CSourceHarness::Open()
{
    m_self.Id = 9;
    ASSERT_EQ(TWRC_SUCCESS, Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &m_self));
}

void CSourceHarness::Enable(bool bShowUi)
{
    TW_USERINTERFACE ui{};
    ui.ShowUI = bShowUi ? TRUE : FALSE;
    const TW_UINT16 rc = Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
    ASSERT_TRUE(rc == TWRC_SUCCESS || rc == TWRC_CHECKSTATUS) << rc;
}

bool CSourceHarness::RunScheduled()
{
    if (!m_bScheduled) return false;
    m_bScheduled = false;
    m_pSource->Deliver();
    return true;
}

void CSourceHarness::ToState(int iState)
{
    if (iState >= 4) Open();
    if (iState >= 5) Enable();
    if (iState >= 6) {
        ASSERT_TRUE(RunScheduled());
    }
    if (iState >= 7) {
        TW_UINT16 rc = 0;
        ASSERT_FALSE(Native(&rc).empty());
    }
    ASSERT_EQ(iState, State());
}

TW_UINT16 CSourceHarness::SetContainer(TW_UINT16 wCap, const kvtwain::ContainerValue& value)
{
    TW_CAPABILITY cap{};
    cap.Cap = wCap;
    cap.ConType = value.wConType;
    cap.hContainer = kvtwain::WriteContainer(m_memory, value);
    const TW_UINT16 rc = Call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
    ::GlobalFree(cap.hContainer);
    return rc;
}

TW_UINT16 CSourceHarness::SetOne(TW_UINT16 wCap, TW_UINT16 wType, double dValue)
{
    kvtwain::ContainerValue value;
    value.wConType = TWON_ONEVALUE;
    value.wItemType = wType;
    value.items = {dValue};
    return SetContainer(wCap, value);
}

kvtwain::ContainerValue CSourceHarness::Get(TW_UINT16 wCap, TW_UINT16 msg, TW_UINT16* pRc)
{
    TW_CAPABILITY cap{};
    cap.Cap = wCap;
    cap.ConType = TWON_DONTCARE16;
    const TW_UINT16 rc = Call(DG_CONTROL, DAT_CAPABILITY, msg, &cap);
    if (pRc) *pRc = rc;
    kvtwain::ContainerValue value;
    if (rc != TWRC_SUCCESS) return value;
    EXPECT_TRUE(kvtwain::ReadContainer(m_memory, cap.ConType, cap.hContainer, &value)) << "capability " << wCap;
    ::GlobalFree(cap.hContainer);
    return value;
}

double CSourceHarness::Current(TW_UINT16 wCap)
{
    const kvtwain::ContainerValue value = Get(wCap, MSG_GETCURRENT);
    EXPECT_EQ(TWON_ONEVALUE, value.wConType) << "capability " << wCap;
    return value.items.empty() ? -12345 : value.items[0];
}

std::vector<BYTE> CSourceHarness::Native(TW_UINT16* pRc)
{
    TW_HANDLE h = nullptr;
    *pRc = Call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h);
    if (*pRc != TWRC_XFERDONE) return {};
    const BYTE* pb = static_cast<const BYTE*>(::GlobalLock(h));
    std::vector<BYTE> dib(pb, pb + ::GlobalSize(h));
    ::GlobalUnlock(h);
    ::GlobalFree(h);
    return dib;
}

TW_PENDINGXFERS CSourceHarness::EndXfer(TW_UINT16* pRc)
{
    TW_PENDINGXFERS pending{};
    const TW_UINT16 rc = Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    if (pRc) *pRc = rc;
    return pending;
}

}  // namespace kvtwaintest
