/*
 * Registers scripted scanner driver classes that are served by kvtestdrv.dll, and reads back the
 * calls the DLL logged. RegisterDriver writes a class's COM registration and its behaviour values
 * to the registry. DriverCalls copies the DLL's log and keeps the entries of one class, and
 * DriverSequence turns them into short texts for comparison. The log is shared by all classes in
 * the process, so a DriverScope clears it once its classes are registered and removes the classes
 * when it ends.
 */
#include "kit/test_driver.h"

#include "base/chkey.h"
#include "base/com_ptr.h"
#include "kit/library.h"

#include <comcat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

// The pointers stay null when the DLL or an export is not found, so users test them before
// calling.
struct TestDriverLibrary {
    HMODULE hModule = nullptr;
    PFN_KVTESTDRV_READ_LOG pfnReadLog = nullptr;
    PFN_KVTESTDRV_CLEAR_LOG pfnClearLog = nullptr;
    PFN_KVTESTDRV_LIVE_OBJECTS pfnLiveScanners = nullptr;
    PFN_KVTESTDRV_LIVE_OBJECTS pfnLiveClassObjects = nullptr;
};

std::wstring TestDriverPath() { return kvtest::BesideExe(L"kvtestdrv.dll"); }

template <class PFN>
PFN Export(HMODULE hModule, const char* pszName)
{
    // Nothing checks the signature: PFN must match the export's real type.
    return reinterpret_cast<PFN>(reinterpret_cast<void*>(::GetProcAddress(hModule, pszName)));
}

// Loaded by the very path the classes are registered with, so the COM runtime's
// load is this same module and its log is the one read here.  Never freed:
// the runtime unloading the DLL between tests would drop the log.
const TestDriverLibrary& TestDriver()
{
    // Runs once per process, so a failed load is remembered and not tried again.
    static const TestDriverLibrary lib = [] {
        TestDriverLibrary l;
        l.hModule = ::LoadLibraryW(TestDriverPath().c_str());
        if (l.hModule) {
            l.pfnReadLog = Export<PFN_KVTESTDRV_READ_LOG>(l.hModule, "KvTestDrvReadLog");
            l.pfnClearLog = Export<PFN_KVTESTDRV_CLEAR_LOG>(l.hModule, "KvTestDrvClearLog");
            l.pfnLiveScanners = Export<PFN_KVTESTDRV_LIVE_OBJECTS>(l.hModule, "KvTestDrvLiveScanners");
            l.pfnLiveClassObjects = Export<PFN_KVTESTDRV_LIVE_OBJECTS>(l.hModule, "KvTestDrvLiveClassObjects");
        }
        return l;
    }();
    // The check stands outside the initialiser, so after a failed load each call reports it, in
    // whichever test is running.
    EXPECT_NE(nullptr, lib.pfnReadLog) << "kvtestdrv.dll did not load beside the test program";
    return lib;
}

std::wstring ClassKeyPath(REFCLSID clsid)
{
    // 38 characters of braced text and the terminator.
    wchar_t wszClsid[39];
    ::StringFromGUID2(clsid, wszClsid, 39);
    return std::wstring(L"CLSID\\") + wszClsid;
}

std::string Narrow(const wchar_t* psz)
{
    // With -1 as length the count includes the terminator, so 0 means failure and 1 an empty text;
    // both give an empty string. "KV" gives 3 and a string of size 2, and the second call's zero
    // lands on the string's own terminator.
    const int cb = ::WideCharToMultiByte(CP_UTF8, 0, psz, -1, nullptr, 0, nullptr, nullptr);
    if (cb <= 1) return {};
    std::string s(static_cast<size_t>(cb - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, psz, -1, s.data(), cb, nullptr, nullptr);
    return s;
}

std::string InterfaceName(REFIID iid)
{
    const struct {
        const IID* piid;
        const char* pszName;
    } names[] = {
        {&IID_IUnknown, "IUnknown"},       {&IID_IClassFactory, "IClassFactory"},
        {&IID_IScanner, "IScanner"},       {&IID_IScannerClassFactory, "IScannerClassFactory"},
        {&IID_IMarshal, "IMarshal"},       {&IID_IStdMarshalInfo, "IStdMarshalInfo"},
        {&IID_IExternalConnection, "IExternalConnection"},
    };
    for (const auto& n : names) {
        if (*n.piid == iid) return n.pszName;
    }
    // Interfaces outside the table appear as their braced GUID.
    wchar_t wsz[39];
    ::StringFromGUID2(iid, wsz, 39);
    return Narrow(wsz);
}

void SetDword(HKEY hKey, const char* pszName, DWORD dw)
{
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegSetValueExA(hKey, pszName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dw), sizeof(dw)))
        << pszName;
}

void SetString(HKEY hKey, const wchar_t* pszName, const std::wstring& value)
{
    // The registry wants bytes, terminator included: L"Both" is 5 * 2 = 10.
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))));
}

// The key comes back through a parameter because ASSERT_EQ can only be used in a function
// returning void.
void CreateKey(const std::wstring& path, CHKEY* pKey)
{
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                               nullptr, pKey->put(), nullptr))
        << Narrow(path.c_str());
}

// Needs COM initialised on the calling thread. On failure it returns an empty pointer, which the
// callers assert on before use.
CComPtr<ICatRegister> CategoryRegistrar()
{
    CComPtr<ICatRegister> pRegister;
    const HRESULT hr = ::CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_ICatRegister, pRegister.put_void());
    EXPECT_EQ(S_OK, hr) << "component categories manager";
    return pRegister;
}

}  // namespace

namespace kvtest {

std::string DriverCall::ToString() const
{
    std::string s;
    switch (method) {
    case KVTESTDRV_GET_CLASS_OBJECT: s = "ClassObject(" + InterfaceName(iid) + ")"; break;
    case KVTESTDRV_CREATE_INSTANCE: s = "CreateInstance(" + InterfaceName(iid) + ")"; break;
    // A null text shows as "null", which keeps it apart from an empty one, shown as
    // "CreateScanner()".
    case KVTESTDRV_CREATE_SCANNER: s = "CreateScanner(" + text.value_or("null") + ")"; break;
    case KVTESTDRV_QUERY_INTERFACE: s = "QueryInterface(" + InterfaceName(iid) + ")"; break;
    case KVTESTDRV_ADDREF: s = "AddRef"; break;
    case KVTESTDRV_RELEASE: s = "Release"; break;
    case KVTESTDRV_OPEN: s = "Open(" + text.value_or("null") + "," + std::to_string(dwIOType) + ")"; break;
    case KVTESTDRV_CLOSE: s = "Close"; break;
    case KVTESTDRV_LOCK: s = "Lock(" + std::to_string(wLockType) + "," + std::to_string(dwTimeout) + ")"; break;
    case KVTESTDRV_UNLOCK: s = "Unlock"; break;
    case KVTESTDRV_GET_LAMP_STATUS: s = "GetLampStatus"; break;
    case KVTESTDRV_LAMP_ON: s = "LampOn"; break;
    case KVTESTDRV_LAMP_OFF: s = "LampOff"; break;
    case KVTESTDRV_CAPABILITIES: s = "Capabilities"; break;
    case KVTESTDRV_GET_BUFFER_INFO: s = "GetBufferInfo"; break;
    case KVTESTDRV_INITIALIZE: s = "Initialize"; break;
    case KVTESTDRV_RESET: s = "Reset"; break;
    case KVTESTDRV_SET_PARAMETERS: s = "SetParameters"; break;
    case KVTESTDRV_SET_GAMMA_TABLE: s = "SetGammaTable(" + std::to_string(dwBytes) + ")"; break;
    case KVTESTDRV_START_SCAN: s = "StartScan"; break;
    case KVTESTDRV_STOP_SCAN: s = "StopScan"; break;
    case KVTESTDRV_READ_SCAN: s = "ReadScan(" + std::to_string(dwBytes) + ")"; break;
    case KVTESTDRV_READ_SCAN_EX: s = "ReadScanEx(" + std::to_string(dwBytes) + ")"; break;
    }
    char sz[32];
    // Relies on the numeric order of KVTESTDRV_METHOD: values from KVTESTDRV_CLOSE upward count as
    // calls on a session. The handle is printed only when it was not a known one, so ordinary
    // sequences stay free of values that vary between runs.
    const bool bSessionMethod = method >= KVTESTDRV_CLOSE;
    if (bSessionMethod && !bKnownSession) {
        std::snprintf(sz, sizeof(sz), "[session 0x%08lX]", static_cast<unsigned long>(hSession));
        s += sz;
    }
    // AddRef and Release return counts, so their result is not read as an HRESULT. For other
    // methods a failure is appended, as in "Open(null,2) -> 0x80004005".
    const bool bCountsReturned = method == KVTESTDRV_ADDREF || method == KVTESTDRV_RELEASE;
    if (!bCountsReturned && FAILED(hr)) {
        std::snprintf(sz, sizeof(sz), " -> 0x%08lX", static_cast<unsigned long>(hr));
        s += sz;
    }
    return s;
}

CLSID DriverClsid(unsigned n)
{
    // {7E57D500-0000-4A11-8D1B-0000000000nn}
    CLSID clsid = {0x7E57D500, 0x0000, 0x4A11, {0x8D, 0x1B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
    // The low 16 bits of n fill the last two bytes: 0x51 gives 00 51 and 0x152 gives 01 52. Higher
    // bits are dropped, so numbers that differ only there give the same class.
    clsid.Data4[6] = static_cast<BYTE>(n >> 8);
    clsid.Data4[7] = static_cast<BYTE>(n);
    return clsid;
}

void RegisterDriver(REFCLSID clsid, const DriverBehaviour& behaviour)
{
    // Must come before the copy into byModel, which has no bound of its own; a failed assertion
    // returns here.
    ASSERT_LE(behaviour.model.size(), 16u) << "byModelNumber holds 16 bytes";
    TestDriver();
    // Starts from an empty class key, so optional values of an earlier registration, such as
    // ThreadingModel, do not survive.
    UnregisterDriver(clsid);

    const std::wstring classKey = ClassKeyPath(clsid);
    {
        CHKEY key;
        CreateKey(classKey, &key);
        SetString(key.get(), nullptr, L"kvtestdrv scanner driver");
    }
    {
        CHKEY key;
        CreateKey(classKey + L"\\InprocServer32", &key);
        SetString(key.get(), nullptr, TestDriverPath());
        // A null model leaves the value out, which COM treats differently from any named model:
        // the object then lives in the process's main single-threaded apartment.
        if (behaviour.pszThreadingModel) {
            const std::string& model = behaviour.pszThreadingModel;
            SetString(key.get(), L"ThreadingModel", std::wstring(model.begin(), model.end()));
        }
    }
    CHKEY key;
    // The empty wide literal joins the macro's narrow one at compile time and makes the whole
    // literal wide.
    CreateKey(classKey + L"\\" + L"" KVTESTDRV_BEHAVIOUR_KEY, &key);
    // A shorter model is padded with zeros: "KV-ROBUST" takes 9 bytes and leaves 7. All 16 are
    // stored, and a 16-character model leaves no terminator.
    BYTE byModel[16] = {};
    std::copy(behaviour.model.begin(), behaviour.model.end(), byModel);
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExA(key.get(), KVTESTDRV_VALUE_MODEL, 0, REG_BINARY, byModel, 16));
    // HRESULTs are stored by bit pattern, so E_FAIL becomes 0x80004005.
    SetDword(key.get(), KVTESTDRV_VALUE_CLASS_OBJECT, static_cast<DWORD>(behaviour.hrClassObject));
    SetDword(key.get(), KVTESTDRV_VALUE_SCANNER_FACTORY, behaviour.bScannerFactory ? 1 : 0);
    SetDword(key.get(), KVTESTDRV_VALUE_CREATE_SCANNER, static_cast<DWORD>(behaviour.hrCreateScanner));
    SetDword(key.get(), KVTESTDRV_VALUE_OPEN, static_cast<DWORD>(behaviour.hrOpen));
    SetDword(key.get(), KVTESTDRV_VALUE_LOCK, static_cast<DWORD>(behaviour.hrLock));
    SetDword(key.get(), KVTESTDRV_VALUE_CAPABILITIES, static_cast<DWORD>(behaviour.hrCapabilities));
    SetDword(key.get(), KVTESTDRV_VALUE_LOCK_DELAY, behaviour.dwLockDelayMs);
    SetDword(key.get(), KVTESTDRV_VALUE_CREATE_INSTANCE, static_cast<DWORD>(behaviour.hrCreateInstance));
    SetDword(key.get(), KVTESTDRV_VALUE_FAILURE_LEFTOVER, behaviour.dwFailureLeftover);
    SetDword(key.get(), KVTESTDRV_VALUE_NO_OBJECT, behaviour.bNoObject ? 1 : 0);
}

void UnregisterDriver(REFCLSID clsid)
{
    const LSTATUS l = ::RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKeyPath(clsid).c_str());
    // A missing key is accepted, so this also serves before a first registration and when
    // repeated.
    ASSERT_TRUE(l == ERROR_SUCCESS || l == ERROR_FILE_NOT_FOUND) << l;
}

void RegisterInScannerCategory(REFCLSID clsid)
{
    CComPtr<ICatRegister> pRegister = CategoryRegistrar();
    ASSERT_TRUE(pRegister);
    CATEGORYINFO info = {};
    info.catid = CATID_ScannerDrivers;
    info.lcid = 0x409;
    ::lstrcpynW(info.szDescription, L"Scanner drivers", ARRAYSIZE(info.szDescription));
    // The category itself is registered before the class is entered in it.
    ASSERT_EQ(S_OK, pRegister->RegisterCategories(1, &info));
    CATID catid = CATID_ScannerDrivers;
    ASSERT_EQ(S_OK, pRegister->RegisterClassImplCategories(clsid, 1, &catid));
}

void UnregisterFromScannerCategory(REFCLSID clsid)
{
    CComPtr<ICatRegister> pRegister = CategoryRegistrar();
    ASSERT_TRUE(pRegister);
    CATID catid = CATID_ScannerDrivers;
    // Withdraws only this class; the category stays registered.
    ASSERT_EQ(S_OK, pRegister->UnRegisterClassImplCategories(clsid, 1, &catid));
}

std::vector<DriverCall> DriverCalls(REFCLSID clsid)
{
    std::vector<DriverCall> calls;
    const TestDriverLibrary& lib = TestDriver();
    if (!lib.pfnReadLog) return calls;
    // The first call, without a buffer, gives the number of entries to make room for; the second
    // fills them, and its result sets the final length.
    std::vector<KVTESTDRV_CALL> raw(lib.pfnReadLog(nullptr, 0));
    raw.resize(lib.pfnReadLog(raw.data(), static_cast<ULONG>(raw.size())));
    for (const KVTESTDRV_CALL& r : raw) {
        // The log holds the calls of all classes; filtering keeps their order.
        if (r.clsid != clsid) continue;
        DriverCall c;
        c.method = static_cast<KVTESTDRV_METHOD>(r.ulMethod);
        c.ulObject = r.ulObject;
        c.hr = r.hrResult;
        c.ulRefCount = r.ulRefCount;
        c.dwThreadId = r.dwThreadId;
        c.caller = Narrow(r.wszCaller);
        c.bSystemCaller = r.bSystemCaller != FALSE;
        c.iid = r.iid;
        // A null text leaves the optional empty, which ToString shows as "null".
        if (!r.bNullText) c.text = Narrow(r.wszText);
        c.dwIOType = r.dwIOType;
        c.wLockType = r.wLockType;
        c.dwTimeout = r.dwTimeout;
        c.hSession = r.hSession;
        c.bKnownSession = r.bKnownSession != FALSE;
        c.dwBytes = r.dwBytes;
        calls.push_back(std::move(c));
    }
    return calls;
}

std::vector<std::string> DriverSequence(REFCLSID clsid)
{
    std::vector<std::string> sequence;
    for (const DriverCall& c : DriverCalls(clsid)) {
        // Reference counting and interface queries by system callers are left out, so a sequence
        // does not depend on how the COM runtime handles the object. Their other calls stay in.
        const bool bCounting = c.method == KVTESTDRV_QUERY_INTERFACE || c.method == KVTESTDRV_ADDREF ||
                               c.method == KVTESTDRV_RELEASE;
        if (bCounting && c.bSystemCaller) continue;
        sequence.push_back(c.ToString());
    }
    return sequence;
}

void ClearDriverLog()
{
    // Does nothing more when the DLL did not load; TestDriver has already recorded the failure.
    if (const auto pfn = TestDriver().pfnClearLog) pfn();
}

LONG LiveDriverObjects()
{
    const auto pfn = TestDriver().pfnLiveScanners;
    // Without the DLL the answer is -1, so a test expecting 0 live objects fails instead of
    // passing.
    return pfn ? pfn() : -1;
}

LONG LiveClassObjects()
{
    const auto pfn = TestDriver().pfnLiveClassObjects;
    return pfn ? pfn() : -1;
}

DriverScope::DriverScope(std::initializer_list<Entry> entries) : DriverScope(std::vector<Entry>(entries)) {}

DriverScope::DriverScope(std::vector<Entry> entries) : m_entries(std::move(entries))
{
    for (const Entry& e : m_entries) {
        RegisterDriver(e.clsid, e.behaviour);
        if (e.bInScannerCategory) RegisterInScannerCategory(e.clsid);
    }
    // Clearing comes after the registrations, so the scope starts with an empty log.
    ClearDriverLog();
}

DriverScope::~DriverScope()
{
    // The category membership needs no separate removal, because it is stored below the class key
    // deleted here.
    for (const Entry& e : m_entries) UnregisterDriver(e.clsid);
}

}  // namespace kvtest
