/*
 * Checks the life cycle that CComObject and the cached class factory give a COM class: creation,
 * reference counts, module locks and destruction. A small probe class copies what it sees in its
 * destructor to a log in the fixture, since the object is gone by the time a test can look. The
 * fixture attaches the log before a test, detaches it afterwards and checks that the module lock
 * count is back at its starting value.
 */
#include "base/com_object.h"
#include "base/com_ptr.h"

#include <gtest/gtest.h>

namespace {

// The two counts mean something only once bDestroyed is true.
struct DestructionLog {
    bool bDestroyed = false;
    LONG lRefCount = 0;
    LONG lModuleLocks = 0;
};

// Leaves the IUnknown methods to CComObject<CProbe>, so it cannot be instantiated by itself. Its
// settings are static because CreateInstance builds the object and offers no way to pass them in.
class CProbe : public CComObjectRootMT, public IPersist {
public:
    static inline DestructionLog* s_pLog = nullptr;
    static inline HRESULT s_hrFinalConstruct = S_OK;

    HRESULT FinalConstruct() noexcept { return s_hrFinalConstruct; }
    // Both accepted ids yield the same pointer, which keeps the object's COM identity stable. The
    // output is cleared before the id is checked, so a refusal leaves null and adds no reference.
    HRESULT InternalQueryInterface(REFIID riid, void** ppv) noexcept
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IPersist) return E_NOINTERFACE;
        *ppv = static_cast<IPersist*>(this);
        InternalAddRef();
        return S_OK;
    }
    STDMETHODIMP GetClassID(CLSID* pclsid) override
    {
        *pclsid = GUID_NULL;
        return S_OK;
    }
    ~CProbe()
    {
        if (!s_pLog) return;
        s_pLog->bDestroyed = true;
        // The count lives in a base class, which is destroyed after this body, so it can still be
        // read here.
        s_pLog->lRefCount = m_dwRef;
        s_pLog->lModuleLocks = Module().GetLockCount();
    }
};

class ObjectWrapper : public testing::Test {
protected:
    void SetUp() override
    {
        CProbe::s_pLog = &m_log;
        CProbe::s_hrFinalConstruct = S_OK;
        // Tests compare against this baseline and so do not depend on the module starting at zero
        // locks.
        m_lLocksBefore = Module().GetLockCount();
    }
    void TearDown() override
    {
        CProbe::s_pLog = nullptr;
        EXPECT_EQ(m_lLocksBefore, Module().GetLockCount()) << "a module lock leaked";
    }
    DestructionLog m_log;
    LONG m_lLocksBefore = 0;
};

}  // namespace

TEST_F(ObjectWrapper, CountsReferencesAndDestroysInOrder)
{
    IPersist* p = nullptr;
    ASSERT_EQ(S_OK, CComObject<CProbe>::CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void**>(&p)));
    EXPECT_EQ(m_lLocksBefore + 1, Module().GetLockCount()) << "a live object holds one module lock";
    EXPECT_EQ(2u, p->AddRef());
    EXPECT_EQ(1u, p->Release());
    EXPECT_FALSE(m_log.bDestroyed);
    EXPECT_EQ(0u, p->Release());
    ASSERT_TRUE(m_log.bDestroyed);
    // The value is -(LONG_MAX / 2). An AddRef and Release pair made during destruction then stays
    // far from 0 and cannot start a second destruction.
    EXPECT_EQ(-1073741823, m_log.lRefCount) << "count is parked before the object is taken apart";
    EXPECT_EQ(m_lLocksBefore, m_log.lModuleLocks) << "module lock given back before the members go";
}

TEST_F(ObjectWrapper, CreatorRefusesAggregationAndNullOut)
{
    void* pv = reinterpret_cast<void*>(0x1);
    CComPtr<IUnknown> pOuter;
    ASSERT_EQ(S_OK, CComObject<CProbe>::CreateInstance(nullptr, IID_IUnknown, pOuter.put_void()));
    // Makes bDestroyed speak for the refused calls alone; pOuter stays alive until the test ends.
    m_log = {};

    for (REFIID riid : {IID_IUnknown, IID_IPersist}) {
        // A non-null start value proves that the refused call itself cleared the output.
        pv = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(CLASS_E_NOAGGREGATION, CComObject<CProbe>::CreateInstance(pOuter.get(), riid, &pv));
        EXPECT_EQ(nullptr, pv);
    }
    EXPECT_EQ(E_POINTER, CComObject<CProbe>::CreateInstance(nullptr, IID_IUnknown, nullptr));
    EXPECT_FALSE(m_log.bDestroyed) << "nothing was created";
}

TEST_F(ObjectWrapper, FailedCreationDestroysTheObject)
{
    // The first row fails in FinalConstruct, the third only when the interface is asked for. In
    // the second, S_FALSE lets creation go on and the caller gets the S_OK of the interface query.
    struct {
        HRESULT hrFinalConstruct;
        const IID* piid;
        HRESULT hrExpected;
    } cases[] = {
        {E_ACCESSDENIED, &IID_IUnknown, E_ACCESSDENIED},
        {S_FALSE, &IID_IPersist, S_OK},  // a success status of the final step counts as success
        {S_OK, &IID_IClassFactory, E_NOINTERFACE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.hrFinalConstruct);
        // Needed on each pass, because the object of a successful row is destroyed when p leaves
        // scope and marks the log.
        m_log = {};
        CProbe::s_hrFinalConstruct = c.hrFinalConstruct;
        CComPtr<IUnknown> p;
        EXPECT_EQ(c.hrExpected, CComObject<CProbe>::CreateInstance(nullptr, *c.piid, p.put_void()));
        EXPECT_EQ(FAILED(c.hrExpected), m_log.bDestroyed);
        EXPECT_EQ(FAILED(c.hrExpected), p.get() == nullptr);
    }
}

TEST_F(ObjectWrapper, ClassFactoryHoldsAModuleLockOnlyForClients)
{
    IUnknown* pCache = nullptr;
    ASSERT_EQ(S_OK, CreateCachedClassFactory(&CComObject<CProbe>::CreateInstance, IID_IUnknown,
                                             reinterpret_cast<void**>(&pCache)));
    EXPECT_EQ(m_lLocksBefore, Module().GetLockCount()) << "the cache's own reference takes no lock";

    IClassFactory* pFactory = nullptr;
    ASSERT_EQ(S_OK, pCache->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&pFactory)));
    EXPECT_EQ(m_lLocksBefore + 1, Module().GetLockCount()) << "a client's hold takes one";

    EXPECT_EQ(S_OK, pFactory->LockServer(TRUE));
    EXPECT_EQ(m_lLocksBefore + 2, Module().GetLockCount());
    EXPECT_EQ(S_OK, pFactory->LockServer(FALSE));

    CComPtr<IPersist> pObject;
    EXPECT_EQ(S_OK, pFactory->CreateInstance(nullptr, IID_IPersist, pObject.put_void()));
    // One lock belongs to the client's hold on the factory and one to the new object; the
    // LockServer lock is already returned.
    EXPECT_EQ(m_lLocksBefore + 2, Module().GetLockCount());
    pObject.reset();

    // The cache's reference remains, so the count is 1 and the factory lives on, yet the client's
    // module lock is given back.
    EXPECT_EQ(1u, pFactory->Release());
    EXPECT_EQ(m_lLocksBefore, Module().GetLockCount());
    EXPECT_EQ(0u, pCache->Release());
}
