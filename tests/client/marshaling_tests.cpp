// The manager across apartments, through the registered proxy/stub code: an
// object of a single-threaded apartment called from the multithreaded one,
// and the reverse.  Each call runs once directly and once through a proxy;
// both must give the expected status and outputs.

#include "kit/apartment.h"
#include "kit/library.h"
#include "kit/device_store.h"
#include "kit/registration.h"
#include "kit/test_driver.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

/// \brief What one call gave back: its status and a text form of its outputs.
struct CCallResult {
    // No row of the call table expects this status, so a result that was never filled in cannot
    // pass.
    HRESULT hr = E_UNEXPECTED;
    std::string outputs;
};

// Null becomes (null) without quotes and an empty text becomes a pair of quotes, so the two stay
// distinct in the expected outputs.
std::string Narrow(const wchar_t* psz)
{
    if (psz == nullptr) return "(null)";
    std::string text;
    // Characters from 0x80 up become a question mark, so texts that differ only in such characters
    // render alike.
    for (; *psz; ++psz) text.push_back(*psz < 0x80 ? static_cast<char>(*psz) : '?');
    return "\"" + text + "\"";
}

// A record the caller fills before an [in, out] call, so that what comes back
// shows whether it crossed intact.
SCAN_DEV_INFO_EX SentinelRecord()
{
    SCAN_DEV_INFO_EX info{};
    wcscpy(info.wszFriendlyName, L"sentinel");
    wcscpy(info.wszDevIndex, L"0007");
    // Rendered in decimal, this is the 90 in kSentinel.
    info.wIOType = 0x5A;
    return info;
}

// The record of device 0000 as a client holds it.
SCAN_DEV_INFO_EX FirstDevice()
{
    SCAN_DEV_INFO_EX info{};
    // Lower case on purpose of the comparison: the store has "Marshal A", and the calls given this
    // record must still find the device.
    wcscpy(info.wszFriendlyName, L"marshal a");
    wcscpy(info.wszDevIndex, L"0000");
    wcscpy(info.wszModelNumber, L"M-A");
    return info;
}

// Gives five fields of the record as one text. The class identifier is left out, so a wrong one
// goes unnoticed here; the counted array test compares whole records byte by byte.
std::string Render(const SCAN_DEV_INFO_EX& info)
{
    return "{" + Narrow(info.wszFriendlyName) + "," + Narrow(info.wszDevIndex) + "," + std::to_string(info.wIOType) +
           "," + Narrow(info.wszModelNumber) + "," + Narrow(info.wszDevName) + "}";
}

// Takes ownership of the string: the text is copied before the free, and the caller's pointer is
// dangling afterwards. Null is allowed, since it renders as (null) and CoTaskMemFree ignores it.
std::string RenderTaskString(LPWSTR psz)
{
    const std::string text = Narrow(psz);
    ::CoTaskMemFree(psz);
    return text;
}

/// \brief One manager call, with what it answers directly and through a proxy.
struct CCall {
    const char* pszCall;
    // The statuses are kept apart because a null record is refused with a different code by the
    // proxy. The outputs have one expected text, as they must not depend on the route.
    HRESULT hrDirect;
    HRESULT hrProxied;
    std::string expectedOutputs;
    std::function<CCallResult(IKVScnMgr7*)> call;
};

// The proxy reports the refusal as a Win32 error wrapped in an HRESULT, 1780 giving 0x800706F4,
// where the object itself answers E_POINTER.
const HRESULT kNullRefRefused = HRESULT_FROM_WIN32(RPC_X_NULL_REF_POINTER);
// These texts repeat the devices stored by Marshaling::SetUp as Render prints them, so the two
// places have to change together.
const std::string kRecordA = "{\"Marshal A\",\"0000\",1,\"M-A\",\"\\\\.\\usbscan0\"}";
const std::string kRecordB = "{\"Marshal B\",\"0001\",1,\"M-B\",\"\\\\.\\usbscan1\"}";
const std::string kSentinel = "{\"sentinel\",\"0007\",90,\"\",\"\"}";

// The table is built anew by RunCalls and by ExpectCalls, which pair results with rows by
// position. The order of the rows must therefore be the same on each build.
std::vector<CCall> ManagerCalls()
{
    return {
        {"GetCurrentScanner2", S_OK, S_OK, kRecordA,
         [](IKVScnMgr7* p) {
             // If the output did not come back, the text would be kSentinel and not kRecordA.
             SCAN_DEV_INFO_EX info = SentinelRecord();
             const HRESULT hr = p->GetCurrentScanner2(&info);
             return CCallResult{hr, Render(info)};
         }},
        {"GetScannerByIndex with an empty index", E_INVALIDARG, E_INVALIDARG, kSentinel,
         [](IKVScnMgr7* p) {
             // The call fails, yet the sentinel must come back whole: the record travels to the
             // object and back even when the object does not fill it.
             SCAN_DEV_INFO_EX info = SentinelRecord();
             // A local array gives the method the writable string that its LPWSTR parameter asks
             // for, without a cast.
             wchar_t szIndex[] = L"";
             const HRESULT hr = p->GetScannerByIndex(szIndex, &info);
             return CCallResult{hr, Render(info)};
         }},
        {"GetScannerByIndex", S_OK, S_OK, kRecordB,
         [](IKVScnMgr7* p) {
             SCAN_DEV_INFO_EX info = SentinelRecord();
             wchar_t szIndex[] = L"0001";
             const HRESULT hr = p->GetScannerByIndex(szIndex, &info);
             return CCallResult{hr, Render(info)};
         }},
        // A null [in, out] record is the object's to refuse only when called
        // directly: the proxy refuses a null reference pointer itself.
        {"GetScannerByIndex with a null record", E_POINTER, kNullRefRefused, "",
         [](IKVScnMgr7* p) {
             wchar_t szIndex[] = L"0001";
             return CCallResult{p->GetScannerByIndex(szIndex, nullptr), ""};
         }},
        // Input strings may be null: the object answers for itself.
        {"GetScannerByIndex with a null index", E_INVALIDARG, E_INVALIDARG, kSentinel,
         [](IKVScnMgr7* p) {
             SCAN_DEV_INFO_EX info = SentinelRecord();
             const HRESULT hr = p->GetScannerByIndex(nullptr, &info);
             return CCallResult{hr, Render(info)};
         }},
        {"SetCurrentScanner2", S_OK, S_OK, "",
         [](IKVScnMgr7* p) {
             // The list runs twice on the same manager, so this has to select device 0000 again.
             // With another device, GetCurrentScanner2 at the top of the second run would no
             // longer give kRecordA.
             SCAN_DEV_INFO_EX info = FirstDevice();
             return CCallResult{p->SetCurrentScanner2(&info), ""};
         }},
        {"GetContextIDByIndex", S_OK, S_OK, "\"SN-A\"",
         [](IKVScnMgr7* p) {
             wchar_t szIndex[] = L"0000";
             // Starts as null so that a call which returns no string renders as (null) and leaves
             // nothing to free.
             LPWSTR pszContext = nullptr;
             const HRESULT hr = p->GetContextIDByIndex(szIndex, &pszContext);
             return CCallResult{hr, RenderTaskString(pszContext)};
         }},
        {"GetContextIDByFriendlyName of an empty identifier", S_OK, S_OK, "\"\"",
         [](IKVScnMgr7* p) {
             // Device 0001 is stored without a context identifier. The answer must arrive as an
             // allocated empty string, not as null.
             wchar_t szName[] = L"Marshal B";
             LPWSTR pszContext = nullptr;
             const HRESULT hr = p->GetContextIDByFriendlyName(szName, &pszContext);
             return CCallResult{hr, RenderTaskString(pszContext)};
         }},
        {"GetContextIDBySymbolicLink of nothing", KVSCN_E_NO_DEVICE, KVSCN_E_NO_DEVICE, "(null)",
         [](IKVScnMgr7* p) {
             wchar_t szName[] = L"\\\\.\\nothing";
             LPWSTR pszContext = nullptr;
             const HRESULT hr = p->GetContextIDBySymbolicLink(szName, &pszContext);
             return CCallResult{hr, RenderTaskString(pszContext)};
         }},
        {"GetExactModelString", S_OK, S_OK, "\"Exact A\"",
         [](IKVScnMgr7* p) {
             SCAN_DEV_INFO_EX info = FirstDevice();
             LPWSTR pszModel = nullptr;
             const HRESULT hr = p->GetExactModelString(&info, &pszModel);
             return CCallResult{hr, RenderTaskString(pszModel)};
         }},
        {"GetDeviceDataString", S_OK, S_OK, "\"M-A\"",
         [](IKVScnMgr7* p) {
             SCAN_DEV_INFO_EX info = FirstDevice();
             char szName[] = "ModelString";
             LPWSTR psz = nullptr;
             const HRESULT hr = p->GetDeviceDataString(&info, szName, &psz);
             return CCallResult{hr, RenderTaskString(psz)};
         }},
        {"GetDeviceDataNum", S_OK, S_OK, "42",
         [](IKVScnMgr7* p) {
             SCAN_DEV_INFO_EX info = FirstDevice();
             // SetUp stores this value as a raw REG_DWORD whose first byte is 0x2A, least
             // significant byte first, hence the expected 42.
             char szName[] = "Value";
             DWORD dw = 0;
             const HRESULT hr = p->GetDeviceDataNum(&info, szName, &dw);
             return CCallResult{hr, std::to_string(dw)};
         }},
        {"GetPexoCLSID", KVSCN_E_DATA_INCOMPLETE, KVSCN_E_DATA_INCOMPLETE, "0",
         [](IKVScnMgr7* p) {
             SCAN_DEV_INFO_EX info = FirstDevice();
             GUID clsid;
             // With this fill, the expected Data1 of 0 shows that the call cleared the identifier
             // although it reports incomplete data.
             memset(&clsid, 0xCC, sizeof(clsid));
             const HRESULT hr = p->GetPexoCLSID(&info, &clsid);
             return CCallResult{hr, std::to_string(clsid.Data1)};
         }},
        {"GetScannerBySN", S_OK, S_OK, kRecordA + ",1",
         [](IKVScnMgr7* p) {
             SCAN_DEV_INFO_EX info = SentinelRecord();
             wchar_t szSerial[] = L"SN-A";
             BYTE byPresent = 0xCC;
             const HRESULT hr = p->GetScannerBySN(szSerial, &info, &byPresent);
             // std::to_string promotes the BYTE to an integer, so 1 prints as the digit and not as
             // a control character.
             return CCallResult{hr, Render(info) + "," + std::to_string(byPresent)};
         }},
        {"EnumerateScanners2", S_OK, S_OK, "2," + kRecordA + kRecordB,
         [](IKVScnMgr7* p) {
             WORD wCount = 0;
             SCAN_DEV_INFO_EX* pInfo = nullptr;
             const HRESULT hr = p->EnumerateScanners2(TRUE, &wCount, &pInfo);
             std::string outputs = std::to_string(wCount) + ",";
             // The records follow one another without a separator after the count, as in "2," +
             // kRecordA + kRecordB. A null array leaves just the count.
             for (WORD i = 0; pInfo && i < wCount; ++i) outputs += Render(pInfo[i]);
             ::CoTaskMemFree(pInfo);
             return CCallResult{hr, outputs};
         }},
        {"GetScannerInterfaceByIndex", S_OK, S_OK, kRecordA + ",scanner answers",
         [](IKVScnMgr7* p) {
             SCAN_DEV_INFO_EX info = SentinelRecord();
             wchar_t szIndex[] = L"0000";
             IScanner* pScanner = nullptr;
             const HRESULT hr = p->GetScannerInterfaceByIndex(szIndex, &info, &pScanner);
             std::string outputs = Render(info) + ",";
             if (pScanner) {
                 DWORD hSession = 0, dwError = 0;
                 // A pointer that is not null does not prove that the interface crossed; opening a
                 // session makes a real call on it. The device name and the I/O type come from the
                 // record the same call returned.
                 outputs += SUCCEEDED(pScanner->OpenScannerSession(info.wszDevName, info.wIOType, &hSession,
                                                                   &dwError))
                                ? "scanner answers"
                                : "scanner refuses";
                 pScanner->CloseScannerSession(hSession, &dwError);
                 pScanner->Release();
             } else {
                 outputs += "(null)";
             }
             return CCallResult{hr, outputs};
         }},
        {"IKVScnMgr::GetCurrentScanner", S_OK, S_OK, "\"Marshal A\"",
         [](IKVScnMgr7* p) {
             IKVScnMgr* pFirst = nullptr;
             // When p is a proxy, this query yields a proxy for the other interface, so that
             // interface's marshaling is tested as well.
             HRESULT hr = p->QueryInterface(IID_IKVScnMgr, reinterpret_cast<void**>(&pFirst));
             // The text matches no expected output, so a missing interface shows up in the outputs
             // as well as in the status.
             if (FAILED(hr)) return CCallResult{hr, "no IKVScnMgr"};
             SCAN_DEV_INFO info{};
             hr = pFirst->GetCurrentScanner(&info);
             pFirst->Release();
             return CCallResult{hr, Narrow(info.wszFriendlyName)};
         }},
        {"IKVMXMgr::EnumMXDevices", S_OK, S_OK, "1,\"Marshal A\",305419896",
         [](IKVScnMgr7* p) {
             IKVMXMgr* pMx = nullptr;
             HRESULT hr = p->QueryInterface(IID_IKVMXMgr, reinterpret_cast<void**>(&pMx));
             if (FAILED(hr)) return CCallResult{hr, "no IKVMXMgr"};
             WORD wCount = 0;
             KVMX_DEV_INFO* pInfo = nullptr;
             hr = pMx->EnumMXDevices(TRUE, &wCount, &pInfo);
             // The array is a task allocation owned by the caller, so it is still readable after
             // the interface is released.
             pMx->Release();
             std::string outputs = std::to_string(wCount) + ",";
             // The number is Data1 of the companion class stored for device 0000: 0x12345678 is
             // 305419896. Device 0001 has no companion class, which is why the expected count is
             // 1.
             if (pInfo) outputs += Narrow(pInfo[0].wszFriendlyName) + "," + std::to_string(pInfo[0].clsidMarnix.Data1);
             ::CoTaskMemFree(pInfo);
             return CCallResult{hr, outputs};
         }},
    };
}

// Runs on the calling thread, so it must be called in the apartment to which pMgr belongs.
std::vector<CCallResult> RunCalls(IKVScnMgr7* pMgr)
{
    std::vector<CCallResult> results;
    for (const CCall& c : ManagerCalls()) results.push_back(c.call(pMgr));
    return results;
}

void ExpectCalls(const std::vector<CCallResult>& direct, const std::vector<CCallResult>& proxied)
{
    const std::vector<CCall> calls = ManagerCalls();
    // The sizes are asserted first because the loop indexes all three vectors with one counter.
    ASSERT_EQ(calls.size(), direct.size());
    ASSERT_EQ(calls.size(), proxied.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].pszCall);
        EXPECT_EQ(calls[i].hrDirect, direct[i].hr) << "directly";
        EXPECT_EQ(calls[i].hrProxied, proxied[i].hr) << "through the proxy";
        EXPECT_EQ(calls[i].expectedOutputs, direct[i].outputs) << "directly";
        EXPECT_EQ(calls[i].expectedOutputs, proxied[i].outputs) << "through the proxy";
    }
}

// A manager object created in a single-threaded apartment of its own and
// read there when bDirect, then marshaled into this apartment and read
// through its proxy; the readings are appended to *pReadings, the proxy's last.
template <typename T>
void ReadInAnApartmentAndThroughAProxy(const std::function<T(IKVScnMgr7*)>& read, bool bDirect,
                                       std::vector<T>* pReadings)
{
    // Declared first so that the apartment outlives the object created in it; the last step below
    // still needs this thread to release that object.
    kvtest::CApartmentThread sta(COINIT_APARTMENTTHREADED);
    IKVScnMgr7* pObject = nullptr;
    IStream* pStream = nullptr;
    // The statuses are carried out of the lambda and asserted on the test thread, because a fatal
    // assertion inside the lambda would leave only the lambda.
    HRESULT hrCreate = E_UNEXPECTED, hrMarshal = E_UNEXPECTED;
    sta.Run([&] {
        hrCreate = ::CoCreateInstance(CLSID_KVScnMgr, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7,
                                      reinterpret_cast<void**>(&pObject));
        if (FAILED(hrCreate)) return;
        if (bDirect) pReadings->push_back(read(pObject));
        // The raw pointer may not be used for calls from another apartment. The stream carries a
        // marshaled reference from which the test thread builds its proxy.
        hrMarshal = ::CoMarshalInterThreadInterfaceInStream(IID_IKVScnMgr7, pObject, &pStream);
    });
    ASSERT_EQ(S_OK, hrCreate);
    ASSERT_EQ(S_OK, hrMarshal);
    EXPECT_FALSE(kvtest::IsProxy(pObject)) << "ThreadingModel Both: created in the single-threaded apartment itself";

    IKVScnMgr7* pProxy = nullptr;
    // This call also releases the stream, so pStream needs no release of its own.
    ASSERT_EQ(S_OK, ::CoGetInterfaceAndReleaseStream(pStream, IID_IKVScnMgr7, reinterpret_cast<void**>(&pProxy)));
    EXPECT_NE(static_cast<void*>(pObject), static_cast<void*>(pProxy));
    ASSERT_TRUE(kvtest::IsProxy(pProxy));
    // Made from the test thread and not through sta.Run: a call into a single-threaded apartment
    // is dispatched on that apartment's own thread, which must be free to take it.
    pReadings->push_back(read(pProxy));
    pProxy->Release();
    // The direct reference belongs to the apartment that created the object, so it is given back
    // there, after the proxy is gone.
    sta.Run([&] { pObject->Release(); });
}

class Marshaling : public kvtest::DeviceStoreTest {
protected:
    void SetUp() override
    {
        DeviceStoreTest::SetUp();
        // Clears leftovers of an earlier run, so that the tests work with what regsvr32 writes
        // next.
        kvtest::DeleteRegistration();
        kvtest::LoadKvdevmgr();
        // The exit code 0 means that registration succeeded. On any other code the assertion ends
        // SetUp, and the test body does not run.
        ASSERT_EQ(0u, kvtest::RunRegsvr32(L"/s", kvtest::BesideExe(L"kvdevmgr.dll")));
        const std::string driver = kvtest::GuidText(kvtest::DriverClsid(1));
        // Device 0001 lacks a context identifier and a companion class, which gives the empty
        // identifier and the single companion in the call table. The raw value states its length
        // of 4 because a string built from the literal alone would stop at the first zero byte.
        kvtest::AddDevices({
            {.index = "0000", .friendlyName = "Marshal A", .createFileName = "\\\\.\\usbscan0",
             .vornicClsid = driver, .modelString = "M-A", .wendContextId = "SN-A", .exactModelString = "Exact A",
             .marnixClsid = "{12345678-0000-4000-8000-000000000001}",
             .raw = {{true, "Value", REG_DWORD, std::string("\x2A\0\0\0", 4)}}},
            {.index = "0001", .friendlyName = "Marshal B", .createFileName = "\\\\.\\usbscan1",
             .vornicClsid = driver, .modelString = "M-B"},
        });
    }
    void TearDown() override
    {
        kvtest::DeleteRegistration();
        DeviceStoreTest::TearDown();
        // Checked last, when the test has released its pointers: a count above zero means that a
        // scanner reference was leaked on one of the routes.
        EXPECT_EQ(0, kvtest::LiveDriverObjects());
    }
    // As a member it exists before SetUp and until after TearDown. Class 1 serves both stored
    // devices; class 5 is marked Apartment for the test that needs a driver outside the
    // multithreaded apartment.
    kvtest::DriverScope m_drivers{{{kvtest::DriverClsid(1), kvtest::DriverBehaviour("M-A")},
                                   {kvtest::DriverClsid(5), kvtest::DriverBehaviour("APT-5").ThreadingModel("Apartment")}}};
};

}  // namespace

TEST_F(Marshaling, SingleThreadedObjectCalledFromTheMultithreadedApartment)
{
    std::vector<std::vector<CCallResult>> readings;
    // A fatal failure inside the helper returns only from the helper, so the macro is needed to
    // stop the test before it uses incomplete readings.
    ASSERT_NO_FATAL_FAILURE(ReadInAnApartmentAndThroughAProxy<std::vector<CCallResult>>(RunCalls, true, &readings));
    ASSERT_EQ(2u, readings.size());
    ExpectCalls(readings[0], readings[1]);
}

TEST_F(Marshaling, MultithreadedObjectCalledFromASingleThreadedApartment)
{
    IKVScnMgr7* pObject = nullptr;
    ASSERT_EQ(S_OK, ::CoCreateInstance(CLSID_KVScnMgr, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7,
                                       reinterpret_cast<void**>(&pObject)));
    // The test thread is in the multithreaded apartment, where the object was just created, so
    // these calls reach it without a proxy.
    const std::vector<CCallResult> direct = RunCalls(pObject);

    // The table hands interfaces between apartments by cookie, and its own pointer can be used in
    // the other apartment without being marshaled.
    IGlobalInterfaceTable* pTable = nullptr;
    ASSERT_EQ(S_OK, ::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&pTable)));
    DWORD dwCookie = 0;
    ASSERT_EQ(S_OK, pTable->RegisterInterfaceInGlobal(pObject, IID_IKVScnMgr7, &dwCookie));

    kvtest::CApartmentThread sta(COINIT_APARTMENTTHREADED);
    HRESULT hrGet = E_UNEXPECTED;
    bool bDistinct = false, bProxy = false;
    std::vector<CCallResult> proxied;
    // The proxy belongs to this single-threaded apartment, so it is obtained, called and released
    // inside the same lambda. Only plain results leave it, and they are checked on the test
    // thread.
    sta.Run([&] {
        IKVScnMgr7* pProxy = nullptr;
        hrGet = pTable->GetInterfaceFromGlobal(dwCookie, IID_IKVScnMgr7, reinterpret_cast<void**>(&pProxy));
        if (FAILED(hrGet)) return;
        bDistinct = static_cast<void*>(pProxy) != static_cast<void*>(pObject);
        bProxy = kvtest::IsProxy(pProxy);
        proxied = RunCalls(pProxy);
        pProxy->Release();
    });
    ASSERT_EQ(S_OK, hrGet);
    EXPECT_TRUE(bDistinct);
    EXPECT_TRUE(bProxy);
    ExpectCalls(direct, proxied);

    // The table holds its own reference to the object until the cookie is revoked, so releasing
    // pObject alone would not end its life.
    EXPECT_EQ(S_OK, pTable->RevokeInterfaceFromGlobal(dwCookie));
    pTable->Release();
    pObject->Release();
}

TEST_F(Marshaling, NothingCrossesWithoutTheRegistration)
{
    // SetUp has just registered the library, and this takes the registration away again for the
    // one test that needs it missing.
    kvtest::DeleteRegistration();
    IKVScnMgr7* pObject = nullptr;
    // The manager comes from the test kit here and not from CoCreateInstance, which would need the
    // class registration that was just deleted.
    ASSERT_EQ(S_OK, kvtest::CreateManager(IID_IKVScnMgr7, reinterpret_cast<void**>(&pObject)));
    for (const IID* piid : {&IID_IKVScnMgr7, &IID_IKVScnMgr2}) {
        SCOPED_TRACE(testing::PrintToString(kvtest::Braced(*piid)));
        IStream* pStream = nullptr;
        // The failure is expected while marshaling, before any proxy exists: COM has to look up
        // the proxy/stub class of the interface to write the stream.
        EXPECT_TRUE(FAILED(::CoMarshalInterThreadInterfaceInStream(*piid, pObject, &pStream)))
            << "the proxy/stub code is found through the registration only";
        if (pStream) pStream->Release();
    }
    pObject->Release();
}

TEST_F(Marshaling, ApartmentDriverReachedFromTheMultithreadedApartmentThroughTheScannerProxy)
{
    // The test thread is in the multithreaded apartment: the runtime creates
    // the class in a host apartment and hands back a proxy built from the
    // library's IScanner marshaling code.
    IScanner* pScanner = nullptr;
    ASSERT_EQ(S_OK, ::CoCreateInstance(kvtest::DriverClsid(5), nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                                       reinterpret_cast<void**>(&pScanner)));
    EXPECT_TRUE(kvtest::IsProxy(pScanner));
    wchar_t szDevName[] = L"\\\\.\\usbscan5";
    DWORD hSession = 0, dwError = 0;
    ASSERT_EQ(S_OK, pScanner->OpenScannerSession(szDevName, 1, &hSession, &dwError));
    EXPECT_EQ(S_OK, pScanner->LockScanner(hSession, 0, 5000, &dwError));
    SCANNER_CAPABILITIES caps;
    // The fill makes sure that the model number and its terminator both came from the driver and
    // were not zeros already in place.
    memset(&caps, 0xCC, sizeof(caps));
    ASSERT_EQ(S_OK, pScanner->GetScannerCapabilities(hSession, &caps, &dwError));
    EXPECT_STREQ("APT-5", reinterpret_cast<const char*>(caps.byModelNumber)) << "the record crossed intact";
    BYTE buffer[64];
    DWORD dwRead = 0;
    // Any success code is accepted, since this checks that the call crosses and that the count
    // stays within the 64 bytes offered, not what was read.
    EXPECT_TRUE(SUCCEEDED(pScanner->ReadScanEx(hSession, buffer, sizeof(buffer), &dwRead, &dwError)));
    EXPECT_LE(dwRead, sizeof(buffer));
    pScanner->UnlockScanner(hSession, &dwError);
    pScanner->CloseScannerSession(hSession, &dwError);
    pScanner->Release();
    // The driver keeps its own record of the calls it received, which shows the arguments as they
    // arrived on the far side of the proxy.
    const std::vector<std::string> calls = kvtest::DriverSequence(kvtest::DriverClsid(5));
    ASSERT_GE(calls.size(), 3u);
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), R"(Open(\\.\usbscan5,1))"))
        << "the device name arrived intact";
}

namespace {

/// \brief The two counted arrays of one manager object: every record of
/// EnumerateScanners2 and EnumMXDevices, copied out of the task allocations.
struct CArrays {
    // Both statuses start as failures, so an enumeration that was never reached cannot pass for a
    // successful one.
    HRESULT hrScanners = E_UNEXPECTED;
    std::vector<SCAN_DEV_INFO_EX> scanners;
    HRESULT hrCompanions = E_UNEXPECTED;
    std::vector<KVMX_DEV_INFO> companions;
};

CArrays ReadArrays(IKVScnMgr7* pMgr)
{
    CArrays arrays;
    WORD wCount = 0;
    SCAN_DEV_INFO_EX* pScanners = nullptr;
    arrays.hrScanners = pMgr->EnumerateScanners2(TRUE, &wCount, &pScanners);
    // Copies the records into the vector so that the task allocation can be freed at once and the
    // result can outlive the manager.
    if (pScanners) arrays.scanners.assign(pScanners, pScanners + wCount);
    ::CoTaskMemFree(pScanners);

    IKVMXMgr* pMx = nullptr;
    // Holds the status of the query first and that of the enumeration later. If the query fails,
    // that status is returned with an empty companion list.
    arrays.hrCompanions = pMgr->QueryInterface(IID_IKVMXMgr, reinterpret_cast<void**>(&pMx));
    if (FAILED(arrays.hrCompanions)) return arrays;
    // Cleared so that the count of the scanners cannot be taken for the count of the companions.
    wCount = 0;
    KVMX_DEV_INFO* pCompanions = nullptr;
    arrays.hrCompanions = pMx->EnumMXDevices(TRUE, &wCount, &pCompanions);
    pMx->Release();
    if (pCompanions) arrays.companions.assign(pCompanions, pCompanions + wCount);
    ::CoTaskMemFree(pCompanions);
    return arrays;
}

std::string CompanionIndex(int i)
{
    // Four digits with leading zeros, so 7 gives "0007". Numbers above 9999 would take a fifth
    // digit and make the last group of CompanionClsid longer than the twelve digits a GUID allows.
    char sz[8];
    snprintf(sz, sizeof(sz), "%04d", i);
    return sz;
}

// Device i's companion class: its number in the last group, so that every
// record differs from every other one.
std::string CompanionClsid(int i) { return "{12345678-0000-4000-8000-00000000" + CompanionIndex(i) + "}"; }

// The records device i of the store below must give, padding included.
SCAN_DEV_INFO_EX ExpectedScanner(int i)
{
    const std::wstring index = kvtest::Wide(CompanionIndex(i));
    SCAN_DEV_INFO_EX info;
    // The records are compared with memcmp, so the padding must be zero as well, which
    // initialising the members alone would not guarantee.
    memset(&info, 0, sizeof(info));
    wcscpy(info.wszFriendlyName, (L"Companion " + index).c_str());
    wcscpy(info.wszDevName, (L"\\\\.\\usbscan" + index).c_str());
    info.wIOType = 1;
    info.clsidVornic = kvtest::DriverClsid(1);
    wcscpy(info.wszModelNumber, (L"M-" + index).c_str());
    wcscpy(info.wszDevIndex, index.c_str());
    return info;
}

KVMX_DEV_INFO ExpectedCompanion(int i)
{
    KVMX_DEV_INFO info;
    memset(&info, 0, sizeof(info));
    const SCAN_DEV_INFO_EX scanner = ExpectedScanner(i);
    // The companion record must begin with exactly the bytes of a scanner record. If a field came
    // in between, the copy below would no longer fill everything before clsidMarnix.
    static_assert(offsetof(KVMX_DEV_INFO, clsidMarnix) == sizeof(SCAN_DEV_INFO_EX));
    memcpy(&info, &scanner, sizeof(scanner));
    ::CLSIDFromString(kvtest::Wide(CompanionClsid(i)).c_str(), &info.clsidMarnix);
    return info;
}

// Gives the position of the first record that differs, or npos when the lists are equal. If one
// list is the beginning of the other, the shorter length is returned: three expected and two equal
// actual records give 2. For a large store a failure is thus one number.
template <typename T>
size_t FirstDifference(const std::vector<T>& expected, const std::vector<T>& actual)
{
    for (size_t i = 0; i < std::min(expected.size(), actual.size()); ++i) {
        if (memcmp(&expected[i], &actual[i], sizeof(T)) != 0) return i;
    }
    return expected.size() == actual.size() ? std::string::npos : std::min(expected.size(), actual.size());
}

}  // namespace

TEST_F(Marshaling, CountedArraysCrossWithEveryRecord)
{
    // The small store gives two readings, direct and proxied; the large one is read through the
    // proxy alone.
    for (const int cDevices : {3, 2000}) {
        SCOPED_TRACE(testing::Message() << cDevices << " devices");
        // Removes the two devices from SetUp on the first pass and the three small ones on the
        // second, so that the store holds just the devices added below.
        kvtest::ResetDeviceStore();
        const std::string driver = kvtest::GuidText(kvtest::DriverClsid(1));
        CArrays expected{S_OK, {}, S_OK, {}};
        for (int i = 0; i < cDevices; ++i) {
            const std::string index = CompanionIndex(i);
            // The stored texts are built from the same index and class helpers as the expected
            // records, so device i and record i agree by position.
            kvtest::AddDevice({.index = index, .friendlyName = "Companion " + index,
                               .createFileName = "\\\\.\\usbscan" + index, .vornicClsid = driver,
                               .modelString = "M-" + index, .marnixClsid = CompanionClsid(i)});
            expected.scanners.push_back(ExpectedScanner(i));
            expected.companions.push_back(ExpectedCompanion(i));
        }

        // An object of a single-threaded apartment, called from this one; the
        // small store is also read directly, to show the expected records are
        // the object's own.
        std::vector<CArrays> readings;
        ASSERT_NO_FATAL_FAILURE(ReadInAnApartmentAndThroughAProxy<CArrays>(ReadArrays, cDevices <= 3, &readings));

        for (size_t i = 0; i < readings.size(); ++i) {
            // The helper appends the proxy's reading last, so the last position is the proxied one
            // whether there are two readings or one.
            SCOPED_TRACE(i + 1 == readings.size() ? "through the proxy" : "directly");
            const CArrays& actual = readings[i];
            EXPECT_EQ(S_OK, actual.hrScanners);
            EXPECT_EQ(S_OK, actual.hrCompanions);
            // The counts are checked apart from the contents, so a truncated array is reported
            // with both lengths and not only with the position where it ends.
            EXPECT_EQ(expected.scanners.size(), actual.scanners.size());
            EXPECT_EQ(expected.companions.size(), actual.companions.size());
            EXPECT_EQ(std::string::npos, FirstDifference(expected.scanners, actual.scanners))
                << "EnumerateScanners2: first record that differs";
            EXPECT_EQ(std::string::npos, FirstDifference(expected.companions, actual.companions))
                << "EnumMXDevices: first record that differs";
        }
    }
}
