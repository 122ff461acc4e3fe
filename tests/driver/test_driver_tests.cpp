// The test scanner driver through the real COM runtime: what a class is
// configured to do is what its objects do, and every call is in the log.

#include "base/com_ptr.h"
#include "base/status.h"
#include "kit/registration.h"
#include "kit/test_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

using Sequence = std::vector<std::string>;

// The value combines the in-process server (1), in-process handler (2), local server (4) and
// remote server (0x10) contexts, so the runtime may look beyond the in-process DLL when that one
// refuses.
constexpr DWORD kClsctxAll = 0x17;

// Brings a model number to the 16 bytes of the capability record: "KV-100" gains ten NULs, while a
// 16-character model comes back unchanged and so without a terminator.
std::string Padded(std::string model)
{
    model.resize(16, '\0');
    return model;
}

// Takes the whole field by its size instead of stopping at the first NUL, so a comparison with
// Padded() also covers the padding, and a model that fills the field is not read past its end.
std::string ModelBytes(const SCANNER_CAPABILITIES& caps)
{
    return std::string(reinterpret_cast<const char*>(caps.byModelNumber), sizeof(caps.byModelNumber));
}

// The model-number query and the category probe, made the way the library
// makes them: nothing more on a session once a step has failed.
HRESULT QueryModel(REFCLSID clsid, const wchar_t* pszDevName, DWORD dwIOType, SCANNER_CAPABILITIES* pCaps)
{
    // The smart pointer gives the object back on every early return below. That is why the failing
    // rows of the model query test still end in "Release" once an object was created.
    CComPtr<IScanner> pScanner;
    KV_RETURN_IF_FAILED(::CoCreateInstance(clsid, nullptr, kClsctxAll, IID_IScanner, pScanner.put_void()));
    DWORD hSession = 0;
    DWORD dwError = 0;
    KV_RETURN_IF_FAILED(pScanner->OpenScannerSession(const_cast<LPWSTR>(pszDevName), dwIOType, &hSession, &dwError));
    // A failed lock returns without closing the session, and a failed capability query returns
    // without unlocking either. The expected logs depend on this: after the failing call they show
    // nothing but "Release".
    KV_RETURN_IF_FAILED(pScanner->LockScanner(hSession, 0, 5000, &dwError));
    KV_RETURN_IF_FAILED(pScanner->GetScannerCapabilities(hSession, pCaps, &dwError));
    // The capabilities are already in hand here, so a failure of the clean-up calls is reported as
    // a test failure and does not change the returned status.
    EXPECT_EQ(S_OK, pScanner->UnlockScanner(hSession, &dwError));
    EXPECT_EQ(S_OK, pScanner->CloseScannerSession(hSession, &dwError));
    return S_OK;
}

// A driver object for a client: the class's own factory first, the plain
// creation only when no such class object can be had.
HRESULT GetDriverObject(REFCLSID clsid, const wchar_t* pszModel, CComPtr<IScanner>* ppScanner)
{
    // The factory lives only inside this function, so its hold on the class object has ended by
    // the time the caller looks at the counters.
    CComPtr<IScannerClassFactory> pFactory;
    // Once the scanner factory is obtained, the result of CreateScanner is final. The
    // "CreateScanner fails" row relies on this: E_OUTOFMEMORY is returned and no plain creation
    // follows in the log.
    if (SUCCEEDED(::CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IScannerClassFactory,
                                     pFactory.put_void())))
        return pFactory->CreateScanner(const_cast<LPWSTR>(pszModel), ppScanner->put());
    // The runtime asks for the class object afresh, this time as IClassFactory, which is why the
    // fallback rows show two ClassObject entries. The model number plays no part on this path.
    return ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner, ppScanner->put_void());
}

// Wraps each test in a leak check on the driver's live counters. Driver objects must be down to
// zero at the end, while class objects are compared with a baseline, because the runtime itself
// may still hold some from earlier work.
class TestDriver : public testing::Test {
protected:
    void SetUp() override { m_lClassObjectsBefore = kvtest::LiveClassObjects(); }
    // Runs after the test body has returned, so the smart pointers local to the body have already
    // released their objects. A raw pointer that was not released shows up here.
    void TearDown() override
    {
        EXPECT_EQ(0, kvtest::LiveDriverObjects()) << "a driver object was not released";
        EXPECT_EQ(m_lClassObjectsBefore, kvtest::LiveClassObjects()) << "a class object was not released";
    }
    // Taken anew before each test. A test after which the runtime legitimately keeps class objects
    // has to move this baseline itself, as the apartment test does at its end.
    LONG m_lClassObjectsBefore = 0;
};

}  // namespace

// Marks a case whose status is the runtime's to choose, as long as it fails.
constexpr HRESULT kAnyRuntimeFailure = static_cast<HRESULT>(0x8FFFFFFF);

// Makes each step of QueryModel fail in turn and compares three things per row: the returned
// status, the exact call log and the bytes left in the caller's record.
TEST_F(TestDriver, ModelQueryStopsAtTheConfiguredFailure)
{
    // This is the log text of an open that succeeded. A row whose open fails appends the status,
    // giving the same text followed by " -> 0x80004005".
    const std::string kOpen = R"(Open(\\.\usbscan0,1))";
    const struct {
        const char* pszName;
        kvtest::DriverBehaviour behaviour;
        const wchar_t* pszDevName;
        DWORD dwIOType;
        HRESULT hr;
        // Entries are compared in order and in full, so an additional call breaks a row just as a
        // missing one does. Failed calls carry their status as a suffix, successful ones have
        // none.
        Sequence expected;
    } cases[] = {
        {"answers", kvtest::DriverBehaviour("KV-100"), LR"(\\.\usbscan0)", 1, S_OK,
         {"ClassObject(IClassFactory)", "CreateInstance(IScanner)", kOpen, "Lock(0,5000)", "Capabilities", "Unlock",
          "Close", "Release"}},
        {"model fills all 16 bytes", kvtest::DriverBehaviour("ABCDEFGHIJKLMNOP"), LR"(\\.\usbscan0)", 1, S_OK,
         {"ClassObject(IClassFactory)", "CreateInstance(IScanner)", kOpen, "Lock(0,5000)", "Capabilities", "Unlock",
          "Close", "Release"}},
        {"category probe", kvtest::DriverBehaviour("KV-7"), nullptr, 2, S_OK,
         {"ClassObject(IClassFactory)", "CreateInstance(IScanner)", "Open(null,2)", "Lock(0,5000)", "Capabilities",
          "Unlock", "Close", "Release"}},
        // CLSCTX_ALL goes on to the out-of-process contexts after the in-process
        // server refused; what the runtime then reports depends on what it finds
        // there (no class, or a surrogate that cannot hand the interface out).
        {"class object refused", kvtest::DriverBehaviour("KV-100").FailClassObject(E_OUTOFMEMORY), LR"(\\.\usbscan0)",
         1, kAnyRuntimeFailure, {"ClassObject(IClassFactory) -> 0x8007000E"}},
        {"open fails", kvtest::DriverBehaviour("KV-100").FailOpen(E_FAIL), LR"(\\.\usbscan0)", 1, E_FAIL,
         {"ClassObject(IClassFactory)", "CreateInstance(IScanner)", kOpen + " -> 0x80004005", "Release"}},
        {"lock fails", kvtest::DriverBehaviour("KV-100").FailLock(E_ACCESSDENIED), LR"(\\.\usbscan0)", 1,
         E_ACCESSDENIED,
         {"ClassObject(IClassFactory)", "CreateInstance(IScanner)", kOpen, "Lock(0,5000) -> 0x80070005",
          "Release"}},
        {"capabilities fail", kvtest::DriverBehaviour("KV-100").FailCapabilities(E_UNEXPECTED), LR"(\\.\usbscan0)",
         1, E_UNEXPECTED,
         {"ClassObject(IClassFactory)", "CreateInstance(IScanner)", kOpen, "Lock(0,5000)",
          "Capabilities -> 0x8000FFFF", "Release"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const CLSID clsid = kvtest::DriverClsid(1);
        // The rows share one CLSID, and the scope is rebuilt for each of them. Its lifetime must
        // cover both the query and the reading of the log below.
        kvtest::DriverScope scope({{clsid, c.behaviour}});
        SCANNER_CAPABILITIES caps;
        // A recognisable fill makes it visible whether the driver wrote to the record: on a
        // failing row the model bytes must still be 0xCC afterwards.
        std::memset(&caps, 0xCC, sizeof(caps));

        const HRESULT hr = QueryModel(clsid, c.pszDevName, c.dwIOType, &caps);
        // The marker has its severity bit set, so SUCCEEDED(c.hr) is false for it and the checks
        // below treat the row like any other failure. Only the exact status is left open.
        if (c.hr == kAnyRuntimeFailure) {
            EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        } else {
            EXPECT_EQ(c.hr, hr);
        }
        // The log is read after QueryModel has returned and its smart pointer has gone, otherwise
        // the closing "Release" would not be in it yet.
        EXPECT_EQ(c.expected, kvtest::DriverSequence(clsid));
        const std::string untouched(16, '\xCC');
        // The success side compares all 16 bytes, padding included. The failure side proves that
        // no partial answer was written.
        EXPECT_EQ(SUCCEEDED(c.hr) ? Padded(c.behaviour.model) : untouched, ModelBytes(caps));
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ(600, caps.wOpticalResolution) << "the rest of the record is filled too";
        }
        EXPECT_EQ(0, kvtest::LiveDriverObjects());
    }
}

// Covers the choice made in GetDriverObject: the scanner factory is used when the class offers it,
// the plain creation is used when it cannot be had, and a failing scanner factory is not papered
// over by the fallback.
TEST_F(TestDriver, DriverObjectComesFromTheScannerFactoryWhenOffered)
{
    const struct {
        const char* pszName;
        kvtest::DriverBehaviour behaviour;
        HRESULT hr;
        // The refusal of IScannerClassFactory is itself an entry, 0x80004002 for a missing
        // interface or 0x80040111 for a class that is not available. The second lookup then
        // follows as a separate entry.
        Sequence expected;
    } cases[] = {
        {"factory offered", kvtest::DriverBehaviour("KV-100"), S_OK,
         {"ClassObject(IScannerClassFactory)", "CreateScanner(KV-100)", "Release"}},
        {"IClassFactory only", kvtest::DriverBehaviour("KV-100").WithoutScannerFactory(), S_OK,
         {"ClassObject(IScannerClassFactory) -> 0x80004002", "ClassObject(IClassFactory)",
          "CreateInstance(IScanner)", "Release"}},
        {"CreateScanner fails", kvtest::DriverBehaviour("KV-100").FailCreateScanner(E_OUTOFMEMORY), E_OUTOFMEMORY,
         {"ClassObject(IScannerClassFactory)", "CreateScanner(KV-100) -> 0x8007000E"}},
        {"no class object at all", kvtest::DriverBehaviour("KV-100").FailClassObject(CLASS_E_CLASSNOTAVAILABLE),
         CLASS_E_CLASSNOTAVAILABLE,
         {"ClassObject(IScannerClassFactory) -> 0x80040111", "ClassObject(IClassFactory) -> 0x80040111"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const CLSID clsid = kvtest::DriverClsid(2);
        kvtest::DriverScope scope({{clsid, c.behaviour}});
        {
            // The pointer sits in a block of its own so that the object is released, and the
            // release logged, before the sequence is compared.
            CComPtr<IScanner> pScanner;
            EXPECT_EQ(c.hr, GetDriverObject(clsid, L"KV-100", &pScanner));
            EXPECT_EQ(SUCCEEDED(c.hr), static_cast<bool>(pScanner));
            // Counted while the pointer is still held: one object on success, and none on failure,
            // so a creation that fails must not leave a half-made object behind.
            EXPECT_EQ(SUCCEEDED(c.hr) ? 1 : 0, kvtest::LiveDriverObjects());
            EXPECT_EQ(m_lClassObjectsBefore, kvtest::LiveClassObjects()) << "the class object is gone already";
        }
        EXPECT_EQ(c.expected, kvtest::DriverSequence(clsid));
    }
}

// Looks at the single log records instead of their text form: the model passed, the object's
// serial number and who made the call.
TEST_F(TestDriver, CreationRecordsTheOriginAndTheModelNumberPassed)
{
    const CLSID clsid = kvtest::DriverClsid(3);
    kvtest::DriverScope scope({{clsid, kvtest::DriverBehaviour("KV-100")}});
    CComPtr<IScannerClassFactory> pFactory;
    ASSERT_EQ(S_OK, ::CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IScannerClassFactory,
                                       pFactory.put_void()));
    CComPtr<IScanner> pNamed;
    CComPtr<IScanner> pUnnamed;
    ASSERT_EQ(S_OK, pFactory->CreateScanner(const_cast<LPWSTR>(L"ABCDEFGHIJKLMNOP"), pNamed.put()));
    // Null is a legal model number here and must be logged as absent. The check on calls[2] below
    // depends on it.
    ASSERT_EQ(S_OK, pFactory->CreateScanner(nullptr, pUnnamed.put()));
    EXPECT_EQ(2, kvtest::LiveDriverObjects());
    // Both objects came from the one factory held in pFactory, so a single class object is added
    // to the baseline.
    EXPECT_EQ(m_lClassObjectsBefore + 1, kvtest::LiveClassObjects());
    // The order of these resets fixes the order of the last two records. Giving back the factory
    // adds no record, so the releases of the named and the unnamed object become calls[3] and
    // calls[4].
    pFactory.reset();
    pNamed.reset();
    pUnnamed.reset();

    const std::vector<kvtest::DriverCall> calls = kvtest::DriverCalls(clsid);
    // One class object request, two creations and two releases. The assertion must stop the test
    // on another count, since the lines below index the vector directly.
    ASSERT_EQ(5u, calls.size());
    EXPECT_EQ(KVTESTDRV_CREATE_SCANNER, calls[1].method);
    // With value_or, a missing text turns into a plain mismatch against "null" instead of an
    // access to an empty optional.
    EXPECT_EQ("ABCDEFGHIJKLMNOP", calls[1].text.value_or("null"));
    EXPECT_EQ(KVTESTDRV_CREATE_SCANNER, calls[2].method);
    EXPECT_FALSE(calls[2].text.has_value()) << "a null model number is told apart from an empty one";
    EXPECT_NE(0u, calls[1].ulObject);
    EXPECT_NE(calls[1].ulObject, calls[2].ulObject) << "each object has its own serial";
    EXPECT_EQ(calls[1].ulObject, calls[3].ulObject) << "the release is the first object's";
    EXPECT_EQ(calls[2].ulObject, calls[4].ulObject);
    EXPECT_EQ("driver_tests.exe", calls[1].caller);
    EXPECT_FALSE(calls[1].bSystemCaller);
    // The first record was made through CoGetClassObject, so its caller is the runtime, while
    // calls[1] comes straight from the test program through the interface pointer.
    EXPECT_TRUE(calls[0].bSystemCaller) << "DllGetClassObject is called by the COM runtime";
}

// Uses raw pointers, because a smart pointer would add reference calls of its own and the log must
// match the calls written here one for one.
TEST_F(TestDriver, ReferenceCountingAfterHandOutIsLogged)
{
    const CLSID clsid = kvtest::DriverClsid(4);
    kvtest::DriverScope scope({{clsid, kvtest::DriverBehaviour("KV-100")}});
    IScanner* pScanner = nullptr;
    ASSERT_EQ(S_OK, ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                                       reinterpret_cast<void**>(&pScanner)));
    IUnknown* pUnknown = nullptr;
    EXPECT_EQ(S_OK, pScanner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnknown)));
    // Starts from a value that is not null, so the null found afterwards proves that the failed
    // query cleared the out-pointer.
    void* pv = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(E_NOINTERFACE, pScanner->QueryInterface(IID_IClassFactory, &pv));
    EXPECT_EQ(nullptr, pv);
    // The count is 1 after creation, 2 after the successful query and still 2 after the refused
    // one, so this call returns 3. The three releases that follow return 2, 1 and 0.
    EXPECT_EQ(3u, pScanner->AddRef());
    EXPECT_EQ(1, kvtest::LiveDriverObjects());
    EXPECT_EQ(2u, pUnknown->Release());
    EXPECT_EQ(1u, pScanner->Release());
    EXPECT_EQ(0u, pScanner->Release());

    EXPECT_EQ((Sequence{"ClassObject(IClassFactory)", "CreateInstance(IScanner)", "QueryInterface(IUnknown)",
                        "QueryInterface(IClassFactory) -> 0x80004002", "AddRef", "Release", "Release", "Release"}),
              kvtest::DriverSequence(clsid));
    std::vector<ULONG> counts;
    for (const kvtest::DriverCall& c : kvtest::DriverCalls(clsid)) {
        // The class object request carries no object serial and is skipped, which leaves seven
        // counts for the eight log entries.
        if (c.ulObject) counts.push_back(c.ulRefCount);
    }
    // The leading 0 is the value found in the creation record. The second 2 belongs to the refused
    // query, which leaves the count as it was.
    EXPECT_EQ((std::vector<ULONG>{0, 2, 2, 3, 2, 1, 0}), counts) << "creation, then the count after each call";
}

// Walks one session through the driver's methods in the order of a real scan, and checks that a
// handle from another object and a closed handle are both turned away.
TEST_F(TestDriver, SessionMethodsCheckTheSessionAndAnswer)
{
    const CLSID clsid = kvtest::DriverClsid(5);
    kvtest::DriverScope scope({{clsid, kvtest::DriverBehaviour("KV-100")}});
    CComPtr<IScanner> pFirst;
    CComPtr<IScanner> p;
    ASSERT_EQ(S_OK, ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner, pFirst.put_void()));
    ASSERT_EQ(S_OK, ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner, p.put_void()));
    DWORD hFirst = 0;
    DWORD h = 0;
    // Preset to a value that is not zero, so the check after the open shows that success writes 0
    // to it.
    DWORD dwError = 0xDEAD;
    // The first object is needed only for its handle, a real one that belongs to somebody else.
    ASSERT_EQ(S_OK, pFirst->OpenScannerSession(const_cast<LPWSTR>(L"dev"), 1, &hFirst, &dwError));
    ASSERT_EQ(S_OK, p->OpenScannerSession(const_cast<LPWSTR>(L"dev"), 1, &h, &dwError));
    EXPECT_EQ(0u, dwError);
    EXPECT_NE(0u, h);
    EXPECT_NE(hFirst, h) << "sessions of different objects differ";
    pFirst.reset();
    // Drops the creations, the opens and the first object's release, so the expected sequence can
    // begin with the refused lock.
    kvtest::ClearDriverLog();

    EXPECT_EQ(E_HANDLE, p->LockScanner(hFirst, 1, 10, &dwError)) << "another object's session";
    // The error out-parameter repeats the returned status on failure and goes back to 0 with the
    // next successful call.
    EXPECT_EQ(static_cast<DWORD>(E_HANDLE), dwError);
    EXPECT_EQ(S_OK, p->LockScanner(h, 1, 10, &dwError));
    EXPECT_EQ(0u, dwError);

    BYTE bLamp = 0xCC;
    SCANNER_PARAMETERS params = {};
    // Lengths count thousandths of an inch. At 300 dots per inch, 1000 gives 300 pixels across and
    // 2000 gives 600 lines, and at 8 bits per pixel a line takes 300 bytes.
    params.dwWidth = 1000;  // one inch
    params.dwLength = 2000;
    params.wXResolution = 300;
    params.wYResolution = 300;
    params.byBitsPerChannel = 8;
    BUFFER_INFO info = {};
    BYTE gamma[256] = {};
    BYTE buffer[64] = {};
    DWORD dwRead = 0;
    EXPECT_EQ(S_OK, p->InitializeScanner(h, &dwError));
    EXPECT_EQ(S_OK, p->ResetScanner(h, &dwError));
    EXPECT_EQ(S_OK, p->LampOn(h, &dwError));
    // Asked once with the lamp on and once with it off, so an answer that ignores the lamp's state
    // would fail one of the two checks.
    EXPECT_EQ(S_OK, p->GetLampStatus(h, &bLamp, &dwError));
    EXPECT_EQ(1, bLamp);
    EXPECT_EQ(S_OK, p->LampOff(h, &dwError));
    EXPECT_EQ(S_OK, p->GetLampStatus(h, &bLamp, &dwError));
    EXPECT_EQ(0, bLamp);
    EXPECT_EQ(S_OK, p->SetScannerParameters(h, &params, &dwError));
    EXPECT_EQ(S_OK, p->GetBufferInfo(h, &params, &info, &dwError));
    EXPECT_EQ(300u, info.dwPixelWidth);
    EXPECT_EQ(600u, info.dwPixelHeight);
    EXPECT_EQ(300u, info.dwBytesPerLine);
    EXPECT_EQ(S_OK, p->SetGammaTable(h, 256, gamma, gamma, gamma, &dwError));
    EXPECT_EQ(S_OK, p->StartScan(h, &dwError));
    // The two read calls fill one half of the buffer each. It starts out as zeros, so the check
    // for 0xFF over all 64 bytes shows that both calls delivered their 32 bytes.
    EXPECT_EQ(S_OK, p->ReadScan(h, buffer, 32, &dwError));
    EXPECT_EQ(S_OK, p->ReadScanEx(h, buffer + 32, 32, &dwRead, &dwError));
    EXPECT_EQ(32u, dwRead);
    EXPECT_TRUE(std::all_of(buffer, buffer + 64, [](BYTE b) { return b == 0xFF; })) << "a white page";
    EXPECT_EQ(S_OK, p->StopScan(h, &dwError));
    EXPECT_EQ(S_OK, p->UnlockScanner(h, &dwError));
    EXPECT_EQ(S_OK, p->CloseScannerSession(h, &dwError));
    EXPECT_EQ(E_HANDLE, p->UnlockScanner(h, &dwError)) << "a closed session";
    p.reset();

    char szBad[48];
    // Handle values are known only at run time, so the two refused entries are formatted here. The
    // longer text takes 44 characters and its terminator, which fits the 48 bytes; a longer one
    // would be cut and no longer match.
    std::snprintf(szBad, sizeof(szBad), "Lock(1,10)[session 0x%08lX] -> 0x80070006", static_cast<unsigned long>(hFirst));
    char szClosed[48];
    std::snprintf(szClosed, sizeof(szClosed), "Unlock[session 0x%08lX] -> 0x80070006", static_cast<unsigned long>(h));
    // A session is named in the text only where it was refused. The second "Unlock" entry differs
    // from the first in just that, plus its status.
    EXPECT_EQ((Sequence{szBad, "Lock(1,10)", "Initialize", "Reset", "LampOn", "GetLampStatus", "LampOff",
                        "GetLampStatus", "SetParameters", "GetBufferInfo", "SetGammaTable(256)", "StartScan",
                        "ReadScan(32)", "ReadScanEx(32)", "StopScan", "Unlock", "Close", szClosed, "Release"}),
              kvtest::DriverSequence(clsid));
}

// Measures one lock call without a delay and one with 300 ms, so a delay that is ignored and one
// that is applied regardless are both noticed.
TEST_F(TestDriver, LockTakesAsLongAsConfigured)
{
    const DWORD delays[] = {0, 300};
    for (const DWORD dwDelay : delays) {
        SCOPED_TRACE(dwDelay);
        const CLSID clsid = kvtest::DriverClsid(6);
        kvtest::DriverScope scope({{clsid, kvtest::DriverBehaviour("KV-100").LockDelay(dwDelay)}});
        CComPtr<IScanner> p;
        ASSERT_EQ(S_OK, ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner, p.put_void()));
        DWORD h = 0;
        DWORD dwError = 0;
        ASSERT_EQ(S_OK, p->OpenScannerSession(const_cast<LPWSTR>(L"dev"), 1, &h, &dwError));
        // Timed by the performance counter: the tick count moves in steps, and
        // under Wine it can lag behind a loaded wineserver.
        LARGE_INTEGER frequency, start, end;
        ::QueryPerformanceFrequency(&frequency);
        ::QueryPerformanceCounter(&start);
        EXPECT_EQ(S_OK, p->LockScanner(h, 0, 5000, &dwError));
        ::QueryPerformanceCounter(&end);
        // Multiplying before dividing keeps the milliseconds, which dividing by the frequency
        // first would throw away.
        const ULONGLONG ullElapsed = static_cast<ULONGLONG>((end.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart);
        // Up to 20 ms too early is accepted. The allowance is added to the elapsed time because
        // taking it from an unsigned delay of 0 would wrap round.
        EXPECT_GE(ullElapsed + 20, dwDelay);
        // With a delay of 300 the accepted range is 280 to 499 ms, and without a delay anything
        // below 200 ms passes.
        EXPECT_LT(ullElapsed, dwDelay + 200);
    }
}

TEST_F(TestDriver, CategoryMembershipIsWhatTheRuntimeLists)
{
    const CLSID member = kvtest::DriverClsid(7);
    const CLSID outsider = kvtest::DriverClsid(8);
    // The third value of each entry says whether the class joins the scanner category. Both
    // classes are registered together, so the query has to tell them apart.
    kvtest::DriverScope scope({{member, kvtest::DriverBehaviour("KV-7"), true},
                               {outsider, kvtest::DriverBehaviour("KV-8"), false}});
    EXPECT_TRUE(kvtest::InScannerCategory(member));
    EXPECT_FALSE(kvtest::InScannerCategory(outsider));

    // Done while the scope is still alive: the answer must follow the category entry itself and
    // not the way the scope was set up.
    kvtest::UnregisterFromScannerCategory(member);
    EXPECT_FALSE(kvtest::InScannerCategory(member));
}

// Compares a class that can live in any apartment with an apartment-threaded one, by the thread
// that created the object and by the interfaces the returned pointer answers for. The calling
// thread must be in the multithreaded apartment for the two to differ.
TEST_F(TestDriver, ApartmentClassFromTheMtaIsHandedBackAsAProxy)
{
    const CLSID both = kvtest::DriverClsid(9);
    const CLSID apartment = kvtest::DriverClsid(10);
    kvtest::DriverScope scope({{both, kvtest::DriverBehaviour("KV-9")},
                               {apartment, kvtest::DriverBehaviour("KV-10").ThreadingModel("Apartment")}});
    const DWORD dwThisThread = ::GetCurrentThreadId();
    // Finds the thread of the first logged CreateInstance for a class, or 0 when there is none.
    const auto creationThread = [](REFCLSID clsid) {
        for (const kvtest::DriverCall& c : kvtest::DriverCalls(clsid)) {
            if (c.method == KVTESTDRV_CREATE_INSTANCE) return c.dwThreadId;
        }
        return DWORD{0};
    };
    {
        CComPtr<IUnknown> pDirect;
        CComPtr<IUnknown> pProxied;
        // IUnknown is requested because COM can marshal it without a registered proxy/stub, so the
        // creation across apartments is not held up by IScanner's registration.
        ASSERT_EQ(S_OK, ::CoCreateInstance(both, nullptr, kClsctxAll, IID_IUnknown, pDirect.put_void()));
        ASSERT_EQ(S_OK, ::CoCreateInstance(apartment, nullptr, kClsctxAll, IID_IUnknown, pProxied.put_void()));
        EXPECT_EQ(dwThisThread, creationThread(both)) << "a Both class lives in the caller's apartment";
        // Excludes the "not found" answer first, since 0 would also differ from this thread's id
        // and let the next check pass for nothing.
        EXPECT_NE(0u, creationThread(apartment));
        EXPECT_NE(dwThisThread, creationThread(apartment)) << "created in the runtime's host apartment";

        CComPtr<IUnknown> pSecurity;
        // The direct pointer reaches the driver's own QueryInterface, which does not know client
        // security. The proxy manager answers for the other pointer.
        EXPECT_EQ(E_NOINTERFACE, pDirect->QueryInterface(IID_IClientSecurity, pSecurity.put_void()));
        EXPECT_EQ(S_OK, pProxied->QueryInterface(IID_IClientSecurity, pSecurity.put_void()))
            << "only a proxy answers for client security";
    }

    // IScanner needs its proxy/stub registered to cross apartments; whichever
    // way the runtime answers, it answers the same every time and leaks nothing.
    CComPtr<IScanner> pScanner;
    // The status itself is left open. What is checked is that a second attempt, made after the
    // first pointer was given back, ends in the same way.
    const HRESULT hrFirst = ::CoCreateInstance(apartment, nullptr, kClsctxAll, IID_IScanner, pScanner.put_void());
    pScanner.reset();
    const HRESULT hrSecond = ::CoCreateInstance(apartment, nullptr, kClsctxAll, IID_IScanner, pScanner.put_void());
    pScanner.reset();
    EXPECT_EQ(hrFirst, hrSecond);
    // Wine's host apartment keeps the class object of each creation it served.
    m_lClassObjectsBefore = kvtest::LiveClassObjects();
    // This runs over the whole log of the apartment class, including the proxied IUnknown creation
    // and both IScanner attempts.
    for (const std::string& s : kvtest::DriverSequence(apartment))
        EXPECT_EQ(std::string::npos, s.find("AddRef")) << "the runtime's own counting is left out: " << s;
}
