// kvdevmgr.dll as a client sees it: class objects, interfaces, identity,
// reference counts and unloading, all through the exports.

#include "kit/library.h"
#include "kit/registry.h"

#include <gtest/gtest.h>
#include <cguid.h>

#include <thread>
#include <vector>

namespace {

// Drives the library's exports and its class factory directly, without the registry, and checks
// the COM rules on the way from class object to manager object and back to an unloadable library.
// Ref holds one reference and gives it back at the end of its scope, which the unload tests use to
// time their checks. The Server fixture supplies the loaded library and the lock helpers. Objects,
// class objects held by clients and server locks each keep DllCanUnloadNow at S_FALSE, so tests
// must give back what they take.
template <class T>
struct Ref {
    T* p = nullptr;
    ~Ref()
    {
        if (p) p->Release();
    }
    // Hands out the raw slot without releasing what it holds, so it is meant for a Ref that is
    // still empty; a second use would lose the first reference.
    void** out() { return reinterpret_cast<void**>(&p); }
};

class Server : public testing::Test {
protected:
    void SetUp() override
    {
        kvtest::DeleteSettingsKey();
        m_lib = &kvtest::LoadKvdevmgr();
        ASSERT_NE(nullptr, m_lib->DllGetClassObject);
    }
    // LockServer through a class object of its own, released at once.
    void LockServer(BOOL fLock)
    {
        IClassFactory* pFactory = nullptr;
        ASSERT_EQ(S_OK, m_lib->DllGetClassObject(CLSID_KVScnMgr, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)));
        EXPECT_EQ(S_OK, pFactory->LockServer(fLock));
        pFactory->Release();
    }
    // A lock holds the library after its class object is gone, until it is given back.
    void ExpectALockHoldsTheLibrary()
    {
        LockServer(TRUE);
        EXPECT_EQ(S_FALSE, m_lib->DllCanUnloadNow()) << "while the server is locked";
        LockServer(FALSE);
        EXPECT_EQ(S_OK, m_lib->DllCanUnloadNow()) << "once the lock is given back";
    }
    const kvtest::Library* m_lib = nullptr;
};

}  // namespace

TEST_F(Server, QueryInterfaceAnswersTheTableAndNothingElse)
{
    Ref<IUnknown> identity;
    ASSERT_EQ(S_OK, kvtest::CreateManager(IID_IUnknown, identity.out()));

    const IID* first[] = {&IID_IKVScnMgr,  &IID_IKVScnMgr2, &IID_IKVScnMgr3, &IID_IKVScnMgr4,
                          &IID_IKVScnMgr5, &IID_IKVScnMgr6, &IID_IKVScnMgr7};
    for (const IID* piid : first) {
        Ref<IUnknown> p;
        ASSERT_EQ(S_OK, identity.p->QueryInterface(*piid, p.out()));
        // The test relies on one interface pointer serving the whole chain from IKVScnMgr to
        // IKVScnMgr7, so equal addresses are expected, not just the same object.
        EXPECT_EQ(identity.p, p.p) << "the manager chain is served by the first pointer";
    }

    Ref<IKVMXMgr> mx;
    ASSERT_EQ(S_OK, identity.p->QueryInterface(IID_IKVMXMgr, mx.out()));
    // The casts to void* compare the raw addresses: IKVMXMgr has its own pointer within the
    // object. The query back to IUnknown must still give the first pointer, since COM decides by
    // it whether two interfaces belong to one object.
    EXPECT_NE(static_cast<void*>(identity.p), static_cast<void*>(mx.p));
    Ref<IUnknown> back;
    ASSERT_EQ(S_OK, mx.p->QueryInterface(IID_IUnknown, back.out()));
    EXPECT_EQ(identity.p, back.p) << "identity through IKVMXMgr";
    Ref<IKVScnMgr7> seven;
    EXPECT_EQ(S_OK, mx.p->QueryInterface(IID_IKVScnMgr7, seven.out()));

    const IID* refused[] = {&IID_IScanner, &IID_IScannerClassFactory, &IID_IClassFactory, &IID_IDispatch,
                            &IID_IMarshal};
    for (const IID* piid : refused) {
        // The pointer starts with a value that is not null, so the check for nullptr shows that
        // the refusing call cleared it.
        void* pv = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(E_NOINTERFACE, identity.p->QueryInterface(*piid, &pv));
        EXPECT_EQ(nullptr, pv);
        pv = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(E_NOINTERFACE, mx.p->QueryInterface(*piid, &pv));
        EXPECT_EQ(nullptr, pv);
    }
    EXPECT_EQ(E_POINTER, identity.p->QueryInterface(IID_IUnknown, nullptr));
}

// Raw pointers are used because the test makes each Release itself. The count goes 1 on creation,
// 2 after AddRef, 3 after the query, 4 after AddRef through the other interface, and then 3, 2, 1,
// 0.
TEST_F(Server, AddRefAndReleaseReturnTheNewCount)
{
    IKVScnMgr* p = nullptr;
    ASSERT_EQ(S_OK, kvtest::CreateManager(IID_IKVScnMgr, reinterpret_cast<void**>(&p)));
    EXPECT_EQ(2u, p->AddRef());
    IKVMXMgr* mx = nullptr;
    ASSERT_EQ(S_OK, p->QueryInterface(IID_IKVMXMgr, reinterpret_cast<void**>(&mx)));
    EXPECT_EQ(4u, mx->AddRef()) << "one count for the whole object";
    EXPECT_EQ(3u, mx->Release());
    EXPECT_EQ(2u, mx->Release());
    EXPECT_EQ(1u, p->Release());
    EXPECT_EQ(0u, p->Release());
}

TEST_F(Server, ClassObjectRequestsAnswerAsDocumented)
{
    EXPECT_EQ(E_POINTER, m_lib->DllGetClassObject(CLSID_KVScnMgr, IID_IClassFactory, nullptr));
    // With both arguments bad, E_POINTER must win over CLASS_E_CLASSNOTAVAILABLE, so the output
    // pointer is tested before the class identifier.
    EXPECT_EQ(E_POINTER, m_lib->DllGetClassObject(GUID_NULL, IID_IClassFactory, nullptr));

    void* pv = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, m_lib->DllGetClassObject(GUID_NULL, IID_IClassFactory, &pv));
    EXPECT_EQ(nullptr, pv);

    Ref<IClassFactory> first, second;
    ASSERT_EQ(S_OK, m_lib->DllGetClassObject(CLSID_KVScnMgr, IID_IClassFactory, first.out()));
    ASSERT_EQ(S_OK, m_lib->DllGetClassObject(CLSID_KVScnMgr, IID_IUnknown, second.out()));
    EXPECT_EQ(static_cast<IUnknown*>(first.p), static_cast<IUnknown*>(second.p)) << "one cached class object";

    // The marshaling class identifier is that of the first interface in byte order.
    Ref<IPSFactoryBuffer> ps;
    EXPECT_EQ(S_OK, m_lib->DllGetClassObject(IID_IScannerClassFactory, IID_IPSFactoryBuffer, ps.out()));
    EXPECT_NE(nullptr, ps.p);
}

TEST_F(Server, CreateInstanceRefusesAggregationAndBadArguments)
{
    Ref<IClassFactory> factory;
    ASSERT_EQ(S_OK, m_lib->DllGetClassObject(CLSID_KVScnMgr, IID_IClassFactory, factory.out()));
    Ref<IUnknown> outer;
    ASSERT_EQ(S_OK, factory.p->CreateInstance(nullptr, IID_IUnknown, outer.out()));

    // IID_IUnknown is included because it is the one interface COM lets an aggregating caller ask
    // for. Its refusal shows that the class rejects aggregation as such and not the requested
    // interface.
    for (const IID* piid : {&IID_IUnknown, &IID_IKVScnMgr7}) {
        void* pv = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(CLASS_E_NOAGGREGATION, factory.p->CreateInstance(outer.p, *piid, &pv));
        EXPECT_EQ(nullptr, pv);
    }
    EXPECT_EQ(E_POINTER, factory.p->CreateInstance(nullptr, IID_IUnknown, nullptr));
    void* pv = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(E_NOINTERFACE, factory.p->CreateInstance(nullptr, IID_IScanner, &pv));
    EXPECT_EQ(nullptr, pv);
}

TEST_F(Server, CanUnloadOnlyWhenNothingIsOutstanding)
{
    ASSERT_NE(nullptr, m_lib->DllCanUnloadNow);
    // Sets the baseline: only from S_OK does a later S_FALSE show that the object just created is
    // what holds the library.
    EXPECT_EQ(S_OK, m_lib->DllCanUnloadNow());
    {
        Ref<IKVScnMgr> mgr;
        ASSERT_EQ(S_OK, kvtest::CreateManager(IID_IKVScnMgr, mgr.out()));
        EXPECT_EQ(S_FALSE, m_lib->DllCanUnloadNow()) << "while a manager object lives";
    }
    EXPECT_EQ(S_OK, m_lib->DllCanUnloadNow());

    {
        Ref<IClassFactory> factory;
        ASSERT_EQ(S_OK, m_lib->DllGetClassObject(CLSID_KVScnMgr, IID_IClassFactory, factory.out()));
        EXPECT_EQ(S_FALSE, m_lib->DllCanUnloadNow()) << "while a client holds the class object";
    }
    EXPECT_EQ(S_OK, m_lib->DllCanUnloadNow());
    ASSERT_NO_FATAL_FAILURE(ExpectALockHoldsTheLibrary());
}

TEST_F(Server, UnmatchedServerUnlocksGiveBackNothing)
{
    ASSERT_NE(nullptr, m_lib->DllCanUnloadNow);
    ASSERT_EQ(S_OK, m_lib->DllCanUnloadNow());
    for (size_t cBeforeAnyLock : {1u, 3u}) {
        SCOPED_TRACE(testing::Message() << cBeforeAnyLock << " unlocks before any lock");
        IClassFactory* pFactory = nullptr;
        ASSERT_EQ(S_OK, m_lib->DllGetClassObject(CLSID_KVScnMgr, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)));
        // Unlocks that no lock came before, and one more than the locks taken.
        for (size_t i = 0; i < cBeforeAnyLock; ++i) EXPECT_EQ(S_OK, pFactory->LockServer(FALSE));
        EXPECT_EQ(S_OK, pFactory->LockServer(TRUE));
        EXPECT_EQ(S_OK, pFactory->LockServer(FALSE));
        EXPECT_EQ(S_OK, pFactory->LockServer(FALSE));

        // As many objects as unlocks went unmatched: each must hold the library.
        std::vector<Ref<IKVScnMgr>> objects(cBeforeAnyLock + 1);
        // The elements are visited by reference, because a copied Ref would release the same
        // object a second time.
        for (Ref<IKVScnMgr>& object : objects) {
            ASSERT_EQ(S_OK, pFactory->CreateInstance(nullptr, IID_IKVScnMgr, object.out()));
        }
        // The class object also holds the library, so it has to go before the loop; otherwise
        // S_FALSE would prove nothing about the manager objects.
        pFactory->Release();
        for (Ref<IKVScnMgr>& object : objects) {
            EXPECT_EQ(S_FALSE, m_lib->DllCanUnloadNow()) << "a manager object lives";
            object.p->Release();
            // Cleared so that the Ref's destructor does not release the object again.
            object.p = nullptr;
        }
        EXPECT_EQ(S_OK, m_lib->DllCanUnloadNow());

        // A lock taken afterwards still holds the library until it is given back.
        ASSERT_NO_FATAL_FAILURE(ExpectALockHoldsTheLibrary());
    }
}

TEST(ServerFirstRequest, ConcurrentFirstRequestsGetOneClassObject)
{
    // A fresh copy of the library, so that these are its very first requests.
    const std::wstring copy = kvtest::BesideExe(L"kvdevmgr_first_request.dll");
    // Under another file name the copy loads as a separate module with its own global state,
    // untouched by requests made to kvdevmgr.dll in other tests.
    ASSERT_TRUE(::CopyFileW(kvtest::BesideExe(L"kvdevmgr.dll").c_str(), copy.c_str(), FALSE));
    HMODULE hModule = ::LoadLibraryW(copy.c_str());
    ASSERT_NE(nullptr, hModule);
    auto pfnGetClassObject = reinterpret_cast<HRESULT(WINAPI*)(REFCLSID, REFIID, void**)>(
        reinterpret_cast<void*>(::GetProcAddress(hModule, "DllGetClassObject")));
    ASSERT_NE(nullptr, pfnGetClassObject);

    constexpr int kThreads = 8;
    // The vector has its full size before the threads start, so the slot addresses stay fixed and
    // each thread writes only its own without a lock.
    std::vector<IUnknown*> results(kThreads, nullptr);
    // A manual-reset event lets the waiting threads go together, which makes their first requests
    // overlap. An auto-reset event would let a single thread through.
    HANDLE hStart = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value, as the loop changes i while earlier threads are still
        // waiting.
        threads.emplace_back([&, i] {
            ::WaitForSingleObject(hStart, INFINITE);
            pfnGetClassObject(CLSID_KVScnMgr, IID_IUnknown, reinterpret_cast<void**>(&results[i]));
        });
    }
    ::SetEvent(hStart);
    // The results may be read only after the joins, when each thread has finished writing its
    // slot.
    for (auto& t : threads) t.join();
    ::CloseHandle(hStart);
    for (IUnknown* p : results) {
        EXPECT_NE(nullptr, p);
        EXPECT_EQ(results[0], p);
    }
    // The eight pointers are equal, but each successful request added its own reference, so each
    // slot is released once.
    for (IUnknown* p : results)
        if (p) p->Release();
}
