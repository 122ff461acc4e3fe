// Thousands of calls leave nothing behind: every task allocation the library
// hands out is one the caller frees, every registry key it opens is closed
// by the end of the call, every driver object is released.

#include "platform/device_store.h"
#include "robustness/robustness_test.h"
#include "support/manager_test.h"
#include "support/registry.h"
#include "support/test_driver.h"

#include <objbase.h>

#include <mutex>
#include <set>
#include <vector>

namespace {

using namespace kvrobust;

/// \brief Keeps the set of task-allocator blocks alive now.
class CCountingMallocSpy : public IMallocSpy {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = (riid == IID_IUnknown || riid == IID_IMallocSpy) ? static_cast<IMallocSpy*>(this) : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    // Lives for the whole test, on its stack.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T cbRequest) override { return cbRequest; }
    STDMETHODIMP_(void*) PostAlloc(void* pActual) override
    {
        Insert(pActual);
        return pActual;
    }
    STDMETHODIMP_(void*) PreFree(void* pRequest, BOOL) override
    {
        Erase(pRequest);
        return pRequest;
    }
    STDMETHODIMP_(void) PostFree(BOOL) override {}
    STDMETHODIMP_(SIZE_T) PreRealloc(void* pRequest, SIZE_T cbRequest, void** ppNewRequest, BOOL) override
    {
        Erase(pRequest);
        *ppNewRequest = pRequest;
        return cbRequest;
    }
    STDMETHODIMP_(void*) PostRealloc(void* pActual, BOOL) override
    {
        Insert(pActual);
        return pActual;
    }
    STDMETHODIMP_(void*) PreGetSize(void* pRequest, BOOL) override { return pRequest; }
    STDMETHODIMP_(SIZE_T) PostGetSize(SIZE_T cbActual, BOOL) override { return cbActual; }
    STDMETHODIMP_(void*) PreDidAlloc(void* pRequest, BOOL) override { return pRequest; }
    STDMETHODIMP_(int) PostDidAlloc(void*, BOOL, int fActual) override { return fActual; }
    STDMETHODIMP_(void) PreHeapMinimize() override {}
    STDMETHODIMP_(void) PostHeapMinimize() override {}

    size_t Live()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_live.size();
    }
    size_t Allocations()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_cAllocations;
    }

private:
    void Insert(void* p)
    {
        if (!p) return;
        std::lock_guard<std::mutex> guard(m_lock);
        m_live.insert(p);
        ++m_cAllocations;
    }
    void Erase(void* p)
    {
        if (!p) return;
        std::lock_guard<std::mutex> guard(m_lock);
        m_live.erase(p);
    }
    std::mutex m_lock;
    std::set<void*> m_live;
    size_t m_cAllocations = 0;
};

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

// A store whose devices take every path of the reader: a driver asked, one
// not present, one malformed, companions, and a current scanner.
OperationInputs WriteLeakStore()
{
    const GeneratorDrivers d = Drivers();
    kvtest::StoredDevice asked = kvtest::PresentDevice("0000", "Asked", d.answering, nullptr);
    asked.wendContextId = "USB\\SN0000";
    asked.marnixClsid = kvtest::GuidText(d.answering);
    asked.pexoClsid = kvtest::GuidText(d.answering);
    kvtest::StoredDevice known = kvtest::PresentDevice("0001", "Known", d.answering, "620");
    known.exactModelString = "KV-620 exact";
    known.marnixClsid = kvtest::GuidText(d.fullModel);
    kvtest::StoredDevice absent = kvtest::PresentDevice("0002", "Absent", d.answering, "630");
    absent.createFileName.reset();
    absent.wendDeviceId = "USB\\SN0002";
    kvtest::StoredDevice broken = kvtest::PresentDevice("0003", "Broken", d.answering, "640");
    broken.vornicClsid = "{not a class}";
    kvtest::StoredDevice closed = kvtest::PresentDevice("0004", "Closed", d.failingOpen, nullptr);
    kvtest::AddDevices({asked, known, absent, broken, closed});
    kvtest::WriteSetting("FriendlyName", "Known");
    kvtest::WriteSetting("CLSID", kvtest::GuidText(d.answering));

    OperationInputs inputs;
    inputs.friendlyNames = {L"Asked", L"known", L"Absent", L"Nobody"};
    inputs.indices = {L"0000", L"0001", L"0002", L"0003"};
    inputs.devNames = {L"\\\\.\\usbscan0000", L"\\\\.\\usbscan0001", L"\\\\.\\nothing"};
    inputs.serials = {L"SN0000", L"SN0002", L"SN9"};
    inputs.valueNames = {"ExactModelString", "ModelString", "Missing"};
    return inputs;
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
