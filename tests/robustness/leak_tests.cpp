// Thousands of calls leave nothing behind: every task allocation the library
// hands out is one the caller frees, every registry key it opens is closed
// by the end of the call, every driver object is released.

#include "platform/device_store.h"
#include "kit/known_stores.h"
#include "kit/malloc_spy.h"
#include "robustness/robustness_test.h"
#include "kit/manager_test.h"
#include "kit/registry.h"
#include "kit/test_driver.h"

#include <objbase.h>

#include <mutex>
#include <vector>

namespace {

using namespace kvrobust;

/// \brief The production store, remembering every key it opened.
class CTrackingStore : public CRegistryDeviceClassStore {
public:
    LSTATUS OpenClassKey(REGSAM samDesired, HKEY* phKey) override
    {
        return Track(CRegistryDeviceClassStore::OpenClassKey(samDesired, phKey), phKey);
    }
    LSTATUS OpenSubKey(HKEY hParent, LPCSTR pszName, HKEY* phKey) override
    {
        return Track(CRegistryDeviceClassStore::OpenSubKey(hParent, pszName, phKey), phKey);
    }
    /// The keys opened since the last call, and how many there were in all.
    std::vector<HKEY> Take()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::move(m_opened);
    }
    size_t Opened()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_cOpened;
    }

private:
    LSTATUS Track(LSTATUS lStatus, HKEY* phKey)
    {
        if (lStatus == ERROR_SUCCESS && *phKey) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_opened.push_back(*phKey);
            ++m_cOpened;
        }
        return lStatus;
    }
    std::mutex m_lock;
    std::vector<HKEY> m_opened;
    size_t m_cOpened = 0;
};

bool IsClosed(HKEY hKey)
{
    DWORD cSubKeys = 0;
    return ::RegQueryInfoKeyA(hKey, nullptr, nullptr, nullptr, &cSubKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr) == ERROR_INVALID_HANDLE;
}

class Leaks : public RobustnessTest {};

}  // namespace

TEST_F(Leaks, TaskAllocationsHandedOutAreAllFreedByTheCaller)
{
    OperationInputs inputs = WriteLeakStore();
    CComPtr<IKVScnMgr7> pMgr = NewManager();
    ASSERT_TRUE(pMgr);
    AddListedRecords(pMgr.get(), &inputs);

    CCountingMallocSpy spy;
    ASSERT_EQ(S_OK, ::CoRegisterMallocSpy(&spy));
    {
        // The count sees the task allocator at all.
        const size_t cBefore = spy.Live();
        void* p = ::CoTaskMemAlloc(16);
        EXPECT_EQ(cBefore + 1, spy.Live());
        ::CoTaskMemFree(p);
        EXPECT_EQ(cBefore, spy.Live());
    }
    Findings findings;
    // One round first: the runtime keeps some blocks of its own for good.
    RunEveryOperation(pMgr.get(), inputs, AnswerRules{}, &findings);
    const size_t cLiveBefore = spy.Live();
    const size_t cAllocationsBefore = spy.Allocations();
    unsigned cCalls = 0;
    while (cCalls < 3000) cCalls += RunEveryOperation(pMgr.get(), inputs, AnswerRules{}, &findings);
    const size_t cLiveAfter = spy.Live();
    const size_t cAllocations = spy.Allocations() - cAllocationsBefore;
    ::CoRevokeMallocSpy();

    EXPECT_EQ(cLiveBefore, cLiveAfter) << cCalls << " calls made " << cAllocations << " allocations";
    EXPECT_GT(cAllocations, cCalls / 4) << "the operations handed out strings and arrays";
    ExpectNoFindings(&findings);
    pMgr.reset();
    EXPECT_EQ(0, kvtest::LiveDriverObjects());
}

TEST_F(Leaks, EveryKeyAnOperationOpensIsClosedWhenItReturns)
{
    OperationInputs inputs = WriteLeakStore();
    CTrackingStore tracking;
    {
        // The check tells an open key from a closed one.
        HKEY hKey = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, tracking.OpenClassKey(KEY_READ, &hKey));
        EXPECT_FALSE(IsClosed(hKey));
        ::RegCloseKey(hKey);
        EXPECT_TRUE(IsClosed(hKey));
        tracking.Take();
    }
    CScopedSeam<IDeviceClassStore> seam(DeviceClassStoreSeam(), tracking);
    // Objects made under the seam: one for the whole run, one per round.
    CComPtr<IKVScnMgr7> pMgr = NewManager();
    ASSERT_TRUE(pMgr);
    AddListedRecords(pMgr.get(), &inputs);
    tracking.Take();

    Findings findings;
    unsigned cCalls = 0, cOpenLeft = 0;
    for (unsigned uRound = 0; uRound < 6; ++uRound) {
        CComPtr<IKVScnMgr7> pRoundMgr = NewManager();
        ASSERT_TRUE(pRoundMgr);
        for (size_t i = 0; i < OperationNames().size(); ++i) {
            const unsigned cPicks = OperationTakesArguments(i) ? 5 : 1;
            for (unsigned uPick = 0; uPick < cPicks; ++uPick, ++cCalls) {
                RunOperation(uRound % 2 ? pRoundMgr.get() : pMgr.get(), i, uPick, inputs, AnswerRules{}, &findings);
                for (HKEY hKey : tracking.Take()) {
                    if (IsClosed(hKey)) continue;
                    ++cOpenLeft;
                    ADD_FAILURE() << OperationNames()[i] << " pick " << uPick << " left a key open";
                    ::RegCloseKey(hKey);
                }
                if (kvtest::LiveDriverObjects() != 0) {
                    ADD_FAILURE() << OperationNames()[i] << " pick " << uPick << " left a driver object alive";
                }
            }
        }
    }
    EXPECT_EQ(0u, cOpenLeft);
    EXPECT_GT(tracking.Opened(), size_t{cCalls}) << "the operations went through the tracked store";
    ExpectNoFindings(&findings);
}
