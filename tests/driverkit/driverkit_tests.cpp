// The driver kit's own pieces, through the drivers built on it: the module
// lock and LockServer, the class object, the driver object's IUnknown and the
// session table.  Each case loads a private copy of a driver DLL and calls its
// exports directly, so that only the case's own calls count.

#include "base/com_ptr.h"
#include "drivers/sample_scanner/kvsample.h"
#include "drivers/sane_network/kvsane.h"
#include "kvdevmgr.h"
#include "kit/library.h"
#include "kit/test_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the class objects hand out when a case poisons an out-pointer first.
void* const kPoison = reinterpret_cast<void*>(static_cast<UINT_PTR>(0xBAADF00D));

/// \brief A driver DLL loaded from a copy of its own, and its two exports.
class CDriverCopy {
public:
    // A file of another name is loaded as a module of its own with its own globals, so its counts
    // start at zero whatever the original DLL is doing. Each step that fails leaves the export
    // pointers null, and Loaded() then reports false.
    CDriverCopy(const wchar_t* pszDll, const wchar_t* pszCopy) : m_copy(kvtest::BesideExe(pszCopy))
    {
        // The last argument lets the copy overwrite a file left behind by an earlier run.
        if (!::CopyFileW(kvtest::BesideExe(pszDll).c_str(), m_copy.c_str(), FALSE)) {
            ADD_FAILURE() << "cannot copy the driver: " << ::GetLastError();
            return;
        }
        m_hModule = ::LoadLibraryW(m_copy.c_str());
        EXPECT_NE(nullptr, m_hModule) << ::GetLastError();
        if (!m_hModule) return;
        // GetProcAddress returns an untyped function pointer, so the signature and calling
        // convention written here must match the export exactly. The compiler cannot check them.
        m_pfnGetClassObject = reinterpret_cast<HRESULT(WINAPI*)(REFCLSID, REFIID, void**)>(
            reinterpret_cast<void*>(::GetProcAddress(m_hModule, "DllGetClassObject")));
        m_pfnCanUnloadNow = reinterpret_cast<HRESULT(WINAPI*)()>(
            reinterpret_cast<void*>(::GetProcAddress(m_hModule, "DllCanUnloadNow")));
        EXPECT_TRUE(m_pfnGetClassObject && m_pfnCanUnloadNow);
    }
    // The module is freed before its file is deleted, since Windows refuses to delete a DLL that
    // is still mapped. Interface pointers into the DLL must be gone by then, so a test declares
    // its CDriverCopy before them.
    ~CDriverCopy()
    {
        if (m_hModule) ::FreeLibrary(m_hModule);
        ::DeleteFileW(m_copy.c_str());
    }
    // A second owner would free the module and delete the file twice.
    CDriverCopy(const CDriverCopy&) = delete;
    CDriverCopy& operator=(const CDriverCopy&) = delete;

    // Must be checked before the two calls below, which go through the export pointers without a
    // test for null.
    bool Loaded() const { return m_pfnGetClassObject && m_pfnCanUnloadNow; }
    HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) const
    {
        return m_pfnGetClassObject(rclsid, riid, ppv);
    }
    HRESULT CanUnloadNow() const { return m_pfnCanUnloadNow(); }

private:
    std::wstring m_copy;
    HMODULE m_hModule = nullptr;
    HRESULT(WINAPI* m_pfnGetClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT(WINAPI* m_pfnCanUnloadNow)() = nullptr;
};

// One driver under test: the DLL beside the test program, the name its private copy gets, and the
// class it serves.
struct DRIVER_ROW {
    const wchar_t* pszDll;
    const wchar_t* pszCopy;
    CLSID clsid;
};

// The drivers whose class object is the kit's.
const DRIVER_ROW kKitClassObjects[] = {
    {L"kvsample.dll", L"kvsample_kit_test.dll", CLSID_KVSampleScanner},
    {L"kvsane.dll", L"kvsane_kit_test.dll", CLSID_KVSaneNetworkScanner},
};

// The test driver's class needs a DriverScope to give it a behaviour, unlike the two classes in
// the table above.
const CLSID kTestDriverClass = kvtest::DriverClsid(230);

// Narrows the DLL name character by character for the trace output, which is enough for the plain
// ASCII names used here.
std::string Name(const DRIVER_ROW& row) { return std::string(row.pszDll, row.pszDll + wcslen(row.pszDll)); }

// Returns a null pointer after recording a failure. Used as a temporary, the class object is
// released at the end of the full statement, and several checks of CanUnloadNow count on that.
CComPtr<IClassFactory> ClassObject(const CDriverCopy& dll, REFCLSID clsid)
{
    CComPtr<IClassFactory> pFactory;
    EXPECT_EQ(S_OK, dll.GetClassObject(clsid, IID_IClassFactory, pFactory.put_void()));
    return pFactory;
}

// COM requires every query for IUnknown on one object to give the same pointer, so two interfaces
// belong to one object exactly when these results are equal. The caller gets a reference of its
// own.
CComPtr<IUnknown> Identity(IUnknown* p)
{
    CComPtr<IUnknown> pUnknown;
    EXPECT_EQ(S_OK, p->QueryInterface(IID_IUnknown, pUnknown.put_void()));
    return pUnknown;
}

}  // namespace

// Live objects, class-object holds and server locks keep the DLL loaded; a
// server unlock without its lock gives back nothing, so never a live
// object's lock.  The test driver has a class object of its own, but the
// kit's module lock.
TEST(DriverKitModule, UnmatchedServerUnlocksLeaveLiveObjectsHeld)
{
    // Declared outside the loop so that the test driver's configuration outlives each DLL copy and
    // the objects made from it.
    kvtest::DriverScope drivers({{kTestDriverClass, kvtest::DriverBehaviour("KIT-1")}});
    std::vector<DRIVER_ROW> rows(std::begin(kKitClassObjects), std::end(kKitClassObjects));
    // Joins the list only for this test, which concerns the shared module lock. The class object
    // tests below keep to the drivers that use the kit's class object.
    rows.push_back({L"kvtestdrv.dll", L"kvtestdrv_kit_test.dll", kTestDriverClass});
    for (const DRIVER_ROW& row : rows) {
        SCOPED_TRACE(Name(row));
        CDriverCopy dll(row.pszDll, row.pszCopy);
        ASSERT_TRUE(dll.Loaded());
        EXPECT_EQ(S_OK, dll.CanUnloadNow()) << "nothing is held yet";
        {
            // The nested blocks take the holds away one at a time: first the class object, then
            // the driver object, and last the server lock.
            CComPtr<IScanner> pScanner;
            {
                CComPtr<IClassFactory> pFactory = ClassObject(dll, row.clsid);
                ASSERT_TRUE(pFactory);
                EXPECT_EQ(S_FALSE, dll.CanUnloadNow()) << "while a client holds the class object";
                ASSERT_EQ(S_OK, pFactory->CreateInstance(nullptr, IID_IScanner, pScanner.put_void()));
                // Called while the new driver object is alive. If this unlock lowered the shared
                // count, the check after the block would find the DLL free to unload with an
                // object still in it.
                EXPECT_EQ(S_OK, pFactory->LockServer(FALSE)) << "no server lock was taken";
            }
            EXPECT_EQ(S_FALSE, dll.CanUnloadNow()) << "a driver object lives";
            // The class object is a temporary, so after this line the server lock is the only hold
            // added.
            EXPECT_EQ(S_OK, ClassObject(dll, row.clsid)->LockServer(TRUE));
        }
        // The scanner pointer has gone with its block, which leaves the server lock alone to keep
        // the DLL in place.
        EXPECT_EQ(S_FALSE, dll.CanUnloadNow()) << "the server is locked";
        // This unlock has a matching lock and must take effect, so the refusal of unmatched
        // unlocks cannot simply be a LockServer(FALSE) that does nothing.
        EXPECT_EQ(S_OK, ClassObject(dll, row.clsid)->LockServer(FALSE));
        EXPECT_EQ(S_OK, dll.CanUnloadNow()) << "everything was given back";
    }
}

// Asks for the class object by a foreign class, by an interface it lacks and by each interface it
// has, and checks that the successful answers all lead to one object.
TEST(DriverKitClassObject, AnswersForItsClassAndItsInterfacesOnly)
{
    for (const DRIVER_ROW& row : kKitClassObjects) {
        SCOPED_TRACE(Name(row));
        CDriverCopy dll(row.pszDll, row.pszCopy);
        ASSERT_TRUE(dll.Loaded());
        const struct {
            const char* pszCase;
            const CLSID* pclsid;
            const IID* piid;
            HRESULT hr;
        } cases[] = {
            {"another class", &CLSID_KVScnMgr, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
            {"a driver object's interface", &row.clsid, &IID_IScanner, E_NOINTERFACE},
            {"IUnknown", &row.clsid, &IID_IUnknown, S_OK},
            {"IClassFactory", &row.clsid, &IID_IClassFactory, S_OK},
            {"IScannerClassFactory", &row.clsid, &IID_IScannerClassFactory, S_OK},
        };
        // Keeps the first identity alive through the remaining cases. Without that hold the object
        // could be destroyed in between, and equal addresses would prove nothing.
        CComPtr<IUnknown> pFirst;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.pszCase);
            // The poison value shows whether the out-pointer was written: a refusal has to replace
            // it with null.
            void* pv = kPoison;
            EXPECT_EQ(c.hr, dll.GetClassObject(*c.pclsid, *c.piid, &pv));
            if (FAILED(c.hr)) {
                EXPECT_EQ(nullptr, pv);
                continue;
            }
            ASSERT_NE(nullptr, pv);
            auto* pUnknown = static_cast<IUnknown*>(pv);
            CComPtr<IUnknown> pIdentity = Identity(pUnknown);
            // Identity() has taken its own reference, so the one that came with the class object
            // is given back here. Leaving it out would make the final CanUnloadNow check fail.
            pUnknown->Release();
            if (pFirst)
                EXPECT_EQ(pFirst.get(), pIdentity.get()) << "one class object";
            else
                pFirst = std::move(pIdentity);
        }
        // Ends the last hold of the loop before the DLL is asked whether it can be unloaded.
        pFirst.reset();
        EXPECT_EQ(E_POINTER, dll.GetClassObject(row.clsid, IID_IClassFactory, nullptr));
        EXPECT_EQ(S_OK, dll.CanUnloadNow()) << "every hold was given back";
    }
}

// Checks the creation arguments that must be refused, each with its own status and a cleared
// out-pointer, and that neither refused nor successful creations leave a hold behind.
TEST(DriverKitClassObject, CreationRefusesAggregationAndModelsItCannotCarry)
{
    for (const DRIVER_ROW& row : kKitClassObjects) {
        SCOPED_TRACE(Name(row));
        CDriverCopy dll(row.pszDll, row.pszCopy);
        ASSERT_TRUE(dll.Loaded());
        {
            // The block ends both factory pointers before the unload check that follows it.
            CComPtr<IScannerClassFactory> pFactory;
            ASSERT_EQ(S_OK, dll.GetClassObject(row.clsid, IID_IScannerClassFactory, pFactory.put_void()));
            CComPtr<IClassFactory> pClassFactory;
            // The same class object is reached through its other interface, so both creation
            // methods are exercised on one object.
            ASSERT_EQ(S_OK, pFactory->QueryInterface(IID_IClassFactory, pClassFactory.put_void()));

            for (const IID* piid : {&IID_IScanner, &IID_IUnknown}) {
                void* pv = kPoison;
                // Any outer object that is not null asks for aggregation, and the factory serves
                // as one here. IUnknown is included because it is the interface aggregation would
                // normally ask for, and it must be refused as well.
                EXPECT_EQ(CLASS_E_NOAGGREGATION, pClassFactory->CreateInstance(pFactory.get(), *piid, &pv));
                EXPECT_EQ(nullptr, pv);
            }
            void* pv = kPoison;
            EXPECT_EQ(E_NOINTERFACE, pClassFactory->CreateInstance(nullptr, IID_IClassFactory, &pv))
                << "a driver object is no class object";
            EXPECT_EQ(nullptr, pv);
            // With no out-pointer there is nothing to clear, so the null must be noticed before
            // anything is written through it.
            EXPECT_EQ(E_POINTER, pClassFactory->CreateInstance(nullptr, IID_IScanner, nullptr));

            // The ANSI form of the model number must fit 63 bytes.
            const struct {
                // The letter M takes one byte in the ANSI code page, so the lengths 63 and 64 lie
                // on either side of the limit. The empty string is accepted as a model.
                std::wstring model;
                HRESULT hr;
            } models[] = {
                {std::wstring(63, L'M'), S_OK},
                {std::wstring(64, L'M'), E_INVALIDARG},
                {L"", S_OK},
            };
            for (const auto& m : models) {
                SCOPED_TRACE(m.model.size());
                IScanner* pScanner = static_cast<IScanner*>(kPoison);
                EXPECT_EQ(m.hr, pFactory->CreateScanner(const_cast<LPWSTR>(m.model.c_str()), &pScanner));
                if (SUCCEEDED(m.hr)) {
                    // The assertion stops the test before the release would go through a null
                    // pointer.
                    ASSERT_NE(nullptr, pScanner);
                    pScanner->Release();
                } else {
                    EXPECT_EQ(nullptr, pScanner);
                }
            }
            EXPECT_EQ(E_POINTER, pFactory->CreateScanner(const_cast<LPWSTR>(L"M"), nullptr));
        }
        EXPECT_EQ(S_OK, dll.CanUnloadNow()) << "no object was left behind";
    }
}

// Follows one driver object from creation to its last release, checking its identity, the
// interfaces it refuses and the count it returns at each step.
TEST(DriverKitScannerObject, OffersIScannerWithOneIdentity)
{
    for (const DRIVER_ROW& row : kKitClassObjects) {
        SCOPED_TRACE(Name(row));
        CDriverCopy dll(row.pszDll, row.pszCopy);
        ASSERT_TRUE(dll.Loaded());
        IScanner* pScanner = nullptr;
        // The class object used for the creation is released within this statement, so the scanner
        // is the DLL's only hold afterwards.
        ASSERT_EQ(S_OK, ClassObject(dll, row.clsid)->CreateInstance(nullptr, IID_IScanner,
                                                                    reinterpret_cast<void**>(&pScanner)));
        ASSERT_NE(nullptr, pScanner);
        // The object's IUnknown has to be the very pointer its IScanner converts to. The reference
        // taken for the comparison ends with the statement.
        EXPECT_EQ(static_cast<IUnknown*>(pScanner), Identity(pScanner).get());
        void* pv = kPoison;
        EXPECT_EQ(E_NOINTERFACE, pScanner->QueryInterface(IID_IClassFactory, &pv));
        EXPECT_EQ(nullptr, pv);
        EXPECT_EQ(E_POINTER, pScanner->QueryInterface(IID_IScanner, nullptr));
        // The creation reference makes one, so this returns 2 and the release after it 1. Another
        // number would mean that one of the queries above had left a reference behind.
        EXPECT_EQ(2u, pScanner->AddRef());
        EXPECT_EQ(1u, pScanner->Release());
        // One reference remains at this point, and the DLL must not offer to unload until the next
        // line has given it back.
        EXPECT_EQ(S_FALSE, dll.CanUnloadNow());
        EXPECT_EQ(0u, pScanner->Release());
        EXPECT_EQ(S_OK, dll.CanUnloadNow()) << "the last release destroyed the object";
    }
}

// The sample's sessions are the kit's session table: handles belong to the
// object that opened them, a closed one is gone, an object that goes away
// takes its own sessions with it and no other's.
TEST(DriverKitSessionTable, SessionsBelongToTheirObject)
{
    CDriverCopy dll(L"kvsample.dll", L"kvsample_kit_test.dll");
    ASSERT_TRUE(dll.Loaded());
    CComPtr<IClassFactory> pFactory = ClassObject(dll, CLSID_KVSampleScanner);
    ASSERT_TRUE(pFactory);
    CComPtr<IScanner> pKept;
    // Kept as a raw pointer because the moment of its last release is part of the test.
    IScanner* pGone = nullptr;
    ASSERT_EQ(S_OK, pFactory->CreateInstance(nullptr, IID_IScanner, pKept.put_void()));
    ASSERT_EQ(S_OK, pFactory->CreateInstance(nullptr, IID_IScanner, reinterpret_cast<void**>(&pGone)));

    DWORD dwError = 0;
    DWORD hKept = 0, hOther = 0, hGone = 0;
    // The name "kit0" is opened through both objects, so their sessions later compete for one
    // device. "kit1" gives the first object a second session.
    ASSERT_EQ(S_OK, pKept->OpenScannerSession(const_cast<LPWSTR>(L"kit0"), 1, &hKept, &dwError));
    ASSERT_EQ(S_OK, pKept->OpenScannerSession(const_cast<LPWSTR>(L"kit1"), 1, &hOther, &dwError));
    ASSERT_EQ(S_OK, pGone->OpenScannerSession(const_cast<LPWSTR>(L"kit0"), 1, &hGone, &dwError));
    // Three entries in the set mean that the handles differ across objects as well as within one,
    // and 0 is not handed out as a handle.
    const std::set<DWORD> distinct = {hKept, hOther, hGone};
    EXPECT_EQ(3u, distinct.size()) << "one handle per session";
    EXPECT_EQ(0u, distinct.count(0));

    EXPECT_EQ(E_HANDLE, pGone->InitializeScanner(hKept, &dwError)) << "a session of another object";
    EXPECT_EQ(static_cast<DWORD>(E_HANDLE), dwError);
    // The refused close must leave the session alone, which the successful call on its own object
    // right after it confirms.
    EXPECT_EQ(E_HANDLE, pGone->CloseScannerSession(hKept, &dwError));
    EXPECT_EQ(S_OK, pKept->InitializeScanner(hKept, &dwError)) << "still open for its own object";
    EXPECT_EQ(0u, dwError);

    EXPECT_EQ(S_OK, pKept->CloseScannerSession(hOther, &dwError));
    EXPECT_EQ(E_HANDLE, pKept->CloseScannerSession(hOther, &dwError)) << "closed once only";
    EXPECT_EQ(E_HANDLE, pKept->InitializeScanner(hOther, &dwError));
    // Closing one session must remove that entry only, so the object's remaining handle is tried
    // again.
    EXPECT_EQ(S_OK, pKept->InitializeScanner(hKept, &dwError)) << "the other session is untouched";

    // The object that goes away holds the device's lock: its session is
    // closed with it, and the lock given back.
    ASSERT_EQ(S_OK, pGone->LockScanner(hGone, 0, 0, &dwError));
    // Both sessions are on "kit0", so the lock taken through hGone stands in the way. With a wait
    // of 0 the attempt gives up at once with a timeout.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_TIMEOUT), pKept->LockScanner(hKept, 0, 0, &dwError));
    // This is the object's only reference, so the call destroys it with its session still open and
    // locked. The lock that failed just before now succeeds, which shows that the device was given
    // back.
    pGone->Release();
    EXPECT_EQ(S_OK, pKept->LockScanner(hKept, 0, 0, &dwError));
    // The departed object's handle does not pass to the object that remains.
    EXPECT_EQ(E_HANDLE, pKept->InitializeScanner(hGone, &dwError));
    EXPECT_EQ(S_OK, pKept->CloseScannerSession(hKept, &dwError));
}

// Sessions opened and closed on one object from several threads at once each
// get a handle of their own, and every one is closed exactly once.
TEST(DriverKitSessionTable, ThreadsOpeningAndClosingGetHandlesOfTheirOwn)
{
    CDriverCopy dll(L"kvsample.dll", L"kvsample_kit_test.dll");
    ASSERT_TRUE(dll.Loaded());
    CComPtr<IScanner> pScanner;
    ASSERT_EQ(S_OK, ClassObject(dll, CLSID_KVSampleScanner)->CreateInstance(nullptr, IID_IScanner,
                                                                             pScanner.put_void()));
    constexpr int kThreads = 4;
    constexpr int kSessions = 200;
    // Each thread appends only to its own list and counts in its own slot, so the lambda needs no
    // lock. Both vectors get their full size before the threads start and are not resized after
    // that.
    std::vector<std::vector<DWORD>> handles(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value, because the loop goes on changing t while the threads
        // run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSessions; ++i) {
                DWORD hSession = 0, dwError = 0;
                if (pScanner->OpenScannerSession(const_cast<LPWSTR>(L"kitload"), 1, &hSession, &dwError) != S_OK)
                    ++failures[t];
                // A handle is stored even if the open failed. It then appears as 0 and is caught
                // by the check for a zero handle as well.
                handles[t].push_back(hSession);
                // Every other session is closed at once, while the other threads open theirs.
                if (i % 2 && pScanner->CloseScannerSession(hSession, &dwError) != S_OK) ++failures[t];
            }
        });
    }
    // All threads must have ended before the lists are read and before the vectors they refer to
    // go out of scope.
    for (auto& thread : threads) thread.join();
    std::set<DWORD> distinct;
    for (const auto& list : handles) distinct.insert(list.begin(), list.end());
    // Counts the threads that saw at least one failure, not the failures themselves. Googletest
    // assertions are left to the main thread.
    EXPECT_EQ(0, std::count_if(failures.begin(), failures.end(), [](int n) { return n != 0; }));
    // Four threads with 200 sessions each must give 800 different values. Half of them were closed
    // along the way, so the handle of a closed session must not come back during the run either.
    EXPECT_EQ(static_cast<size_t>(kThreads * kSessions), distinct.size());
    EXPECT_EQ(0u, distinct.count(0));
    DWORD dwError = 0;
    for (const auto& list : handles) {
        for (size_t i = 0; i < list.size(); ++i) {
            // The threads closed the sessions with an odd index themselves, so closing those again
            // must fail. The even ones are still open and close once here, 100 of each kind per
            // thread.
            const HRESULT hrExpected = i % 2 ? E_HANDLE : S_OK;
            EXPECT_EQ(hrExpected, pScanner->CloseScannerSession(list[i], &dwError)) << "session " << i;
        }
    }
}
