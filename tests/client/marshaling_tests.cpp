// The manager across apartments, through the registered proxy/stub code: an
// object of a single-threaded apartment called from the multithreaded one,
// and the reverse.  Each call runs once directly and once through a proxy;
// both must give the expected status and outputs.

#include "support/library.h"
#include "support/registration.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

/// \brief A thread in an apartment of its own that runs jobs on request and
/// pumps messages between them, so that calls into its objects are served.
class CApartmentThread {
public:
    explicit CApartmentThread(DWORD dwCoInit)
        : m_dwCoInit(dwCoInit),
          m_hWork(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
          m_hDone(::CreateEventW(nullptr, FALSE, FALSE, nullptr))
    {
        m_hThread = ::CreateThread(nullptr, 0, &CApartmentThread::ThreadMain, this, 0, nullptr);
    }
    CApartmentThread(const CApartmentThread&) = delete;
    CApartmentThread& operator=(const CApartmentThread&) = delete;
    ~CApartmentThread()
    {
        Run(nullptr);
        ::WaitForSingleObject(m_hThread, INFINITE);
        ::CloseHandle(m_hThread);
        ::CloseHandle(m_hDone);
        ::CloseHandle(m_hWork);
    }

    /// Runs job on the thread and waits for it; a null job ends the thread.
    void Run(std::function<void()> job)
    {
        m_job = std::move(job);
        ::SetEvent(m_hWork);
        ::WaitForSingleObject(m_hDone, INFINITE);
    }

private:
    static DWORD WINAPI ThreadMain(void* pv)
    {
        auto* pThis = static_cast<CApartmentThread*>(pv);
        ::CoInitializeEx(nullptr, pThis->m_dwCoInit);
        for (bool bRunning = true; bRunning;) {
            const DWORD dw = ::MsgWaitForMultipleObjects(1, &pThis->m_hWork, FALSE, INFINITE, QS_ALLINPUT);
            if (dw == WAIT_OBJECT_0) {
                bRunning = static_cast<bool>(pThis->m_job);
                if (bRunning) pThis->m_job();
                // Objects made by the job are released before the apartment ends.
                pThis->m_job = nullptr;
                if (!bRunning) ::CoUninitialize();
                ::SetEvent(pThis->m_hDone);
                continue;
            }
            MSG msg;
            while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
        }
        return 0;
    }

    DWORD m_dwCoInit;
    HANDLE m_hWork;
    HANDLE m_hDone;
    HANDLE m_hThread = nullptr;
    std::function<void()> m_job;
};

/// \brief What one call gave back: its status and a text form of its outputs.
struct CCallResult {
    HRESULT hr = E_UNEXPECTED;
    std::string outputs;
};

std::string Narrow(const wchar_t* psz)
{
    if (psz == nullptr) return "(null)";
    std::string text;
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
    info.wIOType = 0x5A;
    return info;
}

std::string Render(const SCAN_DEV_INFO_EX& info)
{
    return "{" + Narrow(info.wszFriendlyName) + "," + Narrow(info.wszDevIndex) + "," + std::to_string(info.wIOType) +
           "}";
}

std::string RenderTaskString(LPWSTR psz)
{
    const std::string text = Narrow(psz);
    ::CoTaskMemFree(psz);
    return text;
}

/// \brief One manager call, with what it answers directly and through a proxy.
struct CCall {
    const char* pszCall;
    HRESULT hrDirect;
    HRESULT hrProxied;
    std::string expectedOutputs;
    std::function<CCallResult(IKVScnMgr7*)> call;
};

const HRESULT kNullRefRefused = HRESULT_FROM_WIN32(RPC_X_NULL_REF_POINTER);

std::vector<CCall> ManagerCalls()
{
    return {
        {"GetCurrentScanner2", E_NOTIMPL, E_NOTIMPL, "{\"sentinel\",\"0007\",90}",
         [](IKVScnMgr7* p) {
             SCAN_DEV_INFO_EX info = SentinelRecord();
             const HRESULT hr = p->GetCurrentScanner2(&info);
             return CCallResult{hr, Render(info)};
         }},
        {"GetScannerByIndex with an empty index", E_INVALIDARG, E_INVALIDARG, "{\"sentinel\",\"0007\",90}",
         [](IKVScnMgr7* p) {
             SCAN_DEV_INFO_EX info = SentinelRecord();
             wchar_t szIndex[] = L"";
             const HRESULT hr = p->GetScannerByIndex(szIndex, &info);
             return CCallResult{hr, Render(info)};
         }},
        {"GetScannerByIndex", E_NOTIMPL, E_NOTIMPL, "{\"sentinel\",\"0007\",90}",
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
        {"GetScannerByIndex with a null index", E_INVALIDARG, kNullRefRefused, "{\"sentinel\",\"0007\",90}",
         [](IKVScnMgr7* p) {
             SCAN_DEV_INFO_EX info = SentinelRecord();
             const HRESULT hr = p->GetScannerByIndex(nullptr, &info);
             return CCallResult{hr, Render(info)};
         }},
        {"SetCurrentScanner2", E_NOTIMPL, E_NOTIMPL, "",
         [](IKVScnMgr7* p) {
             SCAN_DEV_INFO_EX info = SentinelRecord();
             return CCallResult{p->SetCurrentScanner2(&info), ""};
         }},
        {"GetContextIDByIndex", E_NOTIMPL, E_NOTIMPL, "(null)",
         [](IKVScnMgr7* p) {
             wchar_t szIndex[] = L"0001";
             LPWSTR pszContext = nullptr;
             const HRESULT hr = p->GetContextIDByIndex(szIndex, &pszContext);
             return CCallResult{hr, RenderTaskString(pszContext)};
         }},
        {"GetExactModelString", E_NOTIMPL, E_NOTIMPL, "(null)",
         [](IKVScnMgr7* p) {
             SCAN_DEV_INFO_EX info = SentinelRecord();
             LPWSTR pszModel = nullptr;
             const HRESULT hr = p->GetExactModelString(&info, &pszModel);
             return CCallResult{hr, RenderTaskString(pszModel)};
         }},
        {"EnumerateScanners2", E_NOTIMPL, E_NOTIMPL, "0,(null)",
         [](IKVScnMgr7* p) {
             WORD wCount = 0;
             SCAN_DEV_INFO_EX* pInfo = nullptr;
             const HRESULT hr = p->EnumerateScanners2(TRUE, &wCount, &pInfo);
             const std::string outputs = std::to_string(wCount) + "," + (pInfo ? Render(*pInfo) : "(null)");
             ::CoTaskMemFree(pInfo);
             return CCallResult{hr, outputs};
         }},
        {"GetScannerInterfaceByIndex", E_NOTIMPL, E_NOTIMPL, "{\"sentinel\",\"0007\",90},(null)",
         [](IKVScnMgr7* p) {
             SCAN_DEV_INFO_EX info = SentinelRecord();
             wchar_t szIndex[] = L"0001";
             IScanner* pScanner = nullptr;
             const HRESULT hr = p->GetScannerInterfaceByIndex(szIndex, &info, &pScanner);
             const std::string outputs = Render(info) + "," + (pScanner ? "scanner" : "(null)");
             if (pScanner) pScanner->Release();
             return CCallResult{hr, outputs};
         }},
        {"GetDeviceDataNum", E_NOTIMPL, E_NOTIMPL, "0",
         [](IKVScnMgr7* p) {
             SCAN_DEV_INFO_EX info = SentinelRecord();
             char szName[] = "Value";
             DWORD dw = 0;
             const HRESULT hr = p->GetDeviceDataNum(&info, szName, &dw);
             return CCallResult{hr, std::to_string(dw)};
         }},
        {"IKVScnMgr::GetCurrentScanner", E_NOTIMPL, E_NOTIMPL, "",
         [](IKVScnMgr7* p) {
             IKVScnMgr* pFirst = nullptr;
             HRESULT hr = p->QueryInterface(IID_IKVScnMgr, reinterpret_cast<void**>(&pFirst));
             if (FAILED(hr)) return CCallResult{hr, "no IKVScnMgr"};
             SCAN_DEV_INFO info{};
             hr = pFirst->GetCurrentScanner(&info);
             pFirst->Release();
             return CCallResult{hr, ""};
         }},
        {"IKVMXMgr::EnumMXDevices", E_NOTIMPL, E_NOTIMPL, "0,(null)",
         [](IKVScnMgr7* p) {
             IKVMXMgr* pMx = nullptr;
             HRESULT hr = p->QueryInterface(IID_IKVMXMgr, reinterpret_cast<void**>(&pMx));
             if (FAILED(hr)) return CCallResult{hr, "no IKVMXMgr"};
             WORD wCount = 0;
             KVMX_DEV_INFO* pInfo = nullptr;
             hr = pMx->EnumMXDevices(TRUE, &wCount, &pInfo);
             pMx->Release();
             const std::string outputs = std::to_string(wCount) + "," + (pInfo ? "records" : "(null)");
             ::CoTaskMemFree(pInfo);
             return CCallResult{hr, outputs};
         }},
    };
}

std::vector<CCallResult> RunCalls(IKVScnMgr7* pMgr)
{
    std::vector<CCallResult> results;
    for (const CCall& c : ManagerCalls()) results.push_back(c.call(pMgr));
    return results;
}

void ExpectCalls(const std::vector<CCallResult>& direct, const std::vector<CCallResult>& proxied)
{
    const std::vector<CCall> calls = ManagerCalls();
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

// Whether p is a proxy: only the proxy manager answers IClientSecurity.
bool IsProxy(IUnknown* p)
{
    IClientSecurity* pSecurity = nullptr;
    if (FAILED(p->QueryInterface(IID_IClientSecurity, reinterpret_cast<void**>(&pSecurity)))) return false;
    pSecurity->Release();
    return true;
}

class Marshaling : public testing::Test {
protected:
    void SetUp() override
    {
        kvtest::DeleteRegistration();
        kvtest::LoadKvdevmgr();
        ASSERT_EQ(0u, kvtest::RunRegsvr32(L"/s", kvtest::BesideExe(L"kvdevmgr.dll")));
    }
    void TearDown() override { kvtest::DeleteRegistration(); }
};

}  // namespace

TEST_F(Marshaling, SingleThreadedObjectCalledFromTheMultithreadedApartment)
{
    CApartmentThread sta(COINIT_APARTMENTTHREADED);
    IKVScnMgr7* pObject = nullptr;
    IStream* pStream = nullptr;
    HRESULT hrCreate = E_UNEXPECTED, hrMarshal = E_UNEXPECTED;
    std::vector<CCallResult> direct;
    sta.Run([&] {
        hrCreate = ::CoCreateInstance(CLSID_KVScnMgr, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7,
                                      reinterpret_cast<void**>(&pObject));
        if (FAILED(hrCreate)) return;
        direct = RunCalls(pObject);
        hrMarshal = ::CoMarshalInterThreadInterfaceInStream(IID_IKVScnMgr7, pObject, &pStream);
    });
    ASSERT_EQ(S_OK, hrCreate);
    ASSERT_EQ(S_OK, hrMarshal);
    EXPECT_FALSE(IsProxy(pObject)) << "ThreadingModel Both: created in the single-threaded apartment itself";

    IKVScnMgr7* pProxy = nullptr;
    ASSERT_EQ(S_OK, ::CoGetInterfaceAndReleaseStream(pStream, IID_IKVScnMgr7, reinterpret_cast<void**>(&pProxy)));
    EXPECT_NE(static_cast<void*>(pObject), static_cast<void*>(pProxy));
    EXPECT_TRUE(IsProxy(pProxy));
    const std::vector<CCallResult> proxied = RunCalls(pProxy);
    ExpectCalls(direct, proxied);
    pProxy->Release();
    sta.Run([&] { pObject->Release(); });
}

TEST_F(Marshaling, MultithreadedObjectCalledFromASingleThreadedApartment)
{
    IKVScnMgr7* pObject = nullptr;
    ASSERT_EQ(S_OK, ::CoCreateInstance(CLSID_KVScnMgr, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7,
                                       reinterpret_cast<void**>(&pObject)));
    const std::vector<CCallResult> direct = RunCalls(pObject);

    IGlobalInterfaceTable* pTable = nullptr;
    ASSERT_EQ(S_OK, ::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&pTable)));
    DWORD dwCookie = 0;
    ASSERT_EQ(S_OK, pTable->RegisterInterfaceInGlobal(pObject, IID_IKVScnMgr7, &dwCookie));

    CApartmentThread sta(COINIT_APARTMENTTHREADED);
    HRESULT hrGet = E_UNEXPECTED;
    bool bDistinct = false, bProxy = false;
    std::vector<CCallResult> proxied;
    sta.Run([&] {
        IKVScnMgr7* pProxy = nullptr;
        hrGet = pTable->GetInterfaceFromGlobal(dwCookie, IID_IKVScnMgr7, reinterpret_cast<void**>(&pProxy));
        if (FAILED(hrGet)) return;
        bDistinct = static_cast<void*>(pProxy) != static_cast<void*>(pObject);
        bProxy = IsProxy(pProxy);
        proxied = RunCalls(pProxy);
        pProxy->Release();
    });
    ASSERT_EQ(S_OK, hrGet);
    EXPECT_TRUE(bDistinct);
    EXPECT_TRUE(bProxy);
    ExpectCalls(direct, proxied);

    EXPECT_EQ(S_OK, pTable->RevokeInterfaceFromGlobal(dwCookie));
    pTable->Release();
    pObject->Release();
}

TEST_F(Marshaling, NothingCrossesWithoutTheRegistration)
{
    kvtest::DeleteRegistration();
    IKVScnMgr7* pObject = nullptr;
    ASSERT_EQ(S_OK, kvtest::CreateManager(IID_IKVScnMgr7, reinterpret_cast<void**>(&pObject)));
    for (const IID* piid : {&IID_IKVScnMgr7, &IID_IKVScnMgr2}) {
        SCOPED_TRACE(testing::PrintToString(kvtest::Braced(*piid)));
        IStream* pStream = nullptr;
        EXPECT_TRUE(FAILED(::CoMarshalInterThreadInterfaceInStream(*piid, pObject, &pStream)))
            << "the proxy/stub code is found through the registration only";
        if (pStream) pStream->Release();
    }
    pObject->Release();
}
