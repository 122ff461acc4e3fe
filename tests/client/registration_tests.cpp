// Self-registration as an installer sees it: regsvr32 in a child process,
// then the registry, ProgIDs and CoCreateInstance; failures through the
// exports themselves, where their status can be read.

#include "base/chkey.h"
#include "kit/library.h"
#include "kit/registration.h"
#include "kit/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Runs the library's registration and unregistration and compares what they leave in the registry
// with fixed expectations. The Registration fixture clears the entries around each test, so a test
// starts from nothing, registers through regsvr32 in a child process or through an export called
// directly, then reads the keys back as single values or as a dump of a subtree. The order under
// test is marshaling code, then script, then type library; the failure tests stop one step and
// check which entries of the others remain. A last test compares the script resource with its
// source.
const std::wstring kClassKey = L"CLSID\\" + kvtest::Braced(CLSID_KVScnMgr);
// The version part is kept apart in kTypeLibVersionKey, so that tests can ask for the whole type
// library key or for the path stored under version, language and platform.
const std::wstring kTypeLibKey = L"TypeLib\\" + kvtest::Braced(LIBID_KVDEVMGRLib);
// Version 1.0, language-neutral, for the platform this build is for.
const std::wstring kTypeLibVersionKey = sizeof(void*) == 8 ? L"\\1.0\\0\\win64" : L"\\1.0\\0\\win32";
// The proxy class is registered under the IID of IScannerClassFactory, so one GUID names both a
// key under Interface and this key under CLSID. Removing one does not imply that the other is
// gone.
const std::wstring kMarshalingClassKey = L"CLSID\\" + kvtest::Braced(IID_IScannerClassFactory);

// The marshaling and unregistration tests walk this table. An interface that gains marshaling code
// has to be added by hand, or neither test looks at it.
const IID* const kProxiedInterfaces[] = {&IID_IScanner,   &IID_IScannerClassFactory, &IID_IKVScnMgr,
                                          &IID_IKVScnMgr2, &IID_IKVScnMgr3,           &IID_IKVScnMgr4,
                                          &IID_IKVScnMgr5, &IID_IKVScnMgr6,           &IID_IKVScnMgr7,
                                          &IID_IKVMXMgr};

std::wstring InterfaceKey(REFIID riid) { return L"Interface\\" + kvtest::Braced(riid); }

bool Exists(const std::wstring& path) { return kvtest::KeyExists(HKEY_CLASSES_ROOT, path); }

// A missing value comes back as the text "<absent>", so a comparison with an expected path or GUID
// fails with a readable message and cannot pass by accident. A null name reads the key's default
// value.
std::wstring String(const std::wstring& path, LPCWSTR pszName = nullptr)
{
    std::wstring value;
    return kvtest::ReadString(HKEY_CLASSES_ROOT, path, pszName, &value) ? value : L"<absent>";
}

// The dump DumpTree gives for lines written in any order.
std::wstring Sorted(std::vector<std::wstring> lines)
{
    // Plain wstring order has to match the order in which DumpTree emits its lines, because the
    // results are compared as whole strings.
    std::sort(lines.begin(), lines.end());
    std::wstring text;
    for (const std::wstring& line : lines) text += line + L"\n";
    return text;
}

// Each key gives a line with its path relative to the dumped key, "." being that key itself, and
// each value gives "path|name=type:data", with "@" for the default value and 1 for REG_SZ. Because
// the whole dump is compared, an extra key or value fails a test just as a missing one does.
std::wstring ExpectedClassTree(const std::wstring& dllPath)
{
    return Sorted({
        L".",
        L".|@=1:KVScnMgr Class",
        L"InprocServer32",
        L"InprocServer32|@=1:" + dllPath,
        L"InprocServer32|ThreadingModel=1:Both",
        L"ProgID",
        L"ProgID|@=1:Kvdevmgr.KVScnMgr.1",
        L"TypeLib",
        L"TypeLib|@=1:{3E6B1F3A-D266-4491-B45B-17C1AE0C51E6}",
        L"VersionIndependentProgID",
        L"VersionIndependentProgID|@=1:Kvdevmgr.KVScnMgr",
    });
}

class Registration : public testing::Test {
protected:
    void SetUp() override
    {
        // Entries left by a run that was interrupted before TearDown would otherwise satisfy the
        // checks of a test whose own registration wrote nothing.
        kvtest::DeleteRegistration();
        m_lib = &kvtest::LoadKvdevmgr();
        // A fatal failure in SetUp keeps the test body from running, so the tests may call both
        // exports without checking them again.
        ASSERT_NE(nullptr, m_lib->DllRegisterServer);
        ASSERT_NE(nullptr, m_lib->DllUnregisterServer);
        m_dllPath = kvtest::BesideExe(L"kvdevmgr.dll");
    }
    void TearDown() override { kvtest::DeleteRegistration(); }

    const kvtest::Library* m_lib = nullptr;
    std::wstring m_dllPath;
};

}  // namespace

TEST_F(Registration, Regsvr32WritesTheClassAndBothProgIDs)
{
    ASSERT_EQ(0u, kvtest::RunRegsvr32(L"/s", m_dllPath));

    EXPECT_EQ(ExpectedClassTree(m_dllPath), kvtest::DumpTree(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_EQ(Sorted({L".", L".|@=1:KVScnMgr Class", L"CLSID", L"CLSID|@=1:{0BAB7B0A-53A5-484C-AD1A-0E7082FB7F46}"}),
              kvtest::DumpTree(HKEY_CLASSES_ROOT, L"Kvdevmgr.KVScnMgr.1"));
    EXPECT_EQ(Sorted({L".", L".|@=1:KVScnMgr Class", L"CLSID", L"CLSID|@=1:{0BAB7B0A-53A5-484C-AD1A-0E7082FB7F46}",
                      L"CurVer", L"CurVer|@=1:Kvdevmgr.KVScnMgr.1"}),
              kvtest::DumpTree(HKEY_CLASSES_ROOT, L"Kvdevmgr.KVScnMgr"));

    // Both names must lead to the same class: the versioned one directly through its CLSID subkey,
    // the other with the CLSID and CurVer entries checked above.
    for (LPCWSTR pszProgID : {L"Kvdevmgr.KVScnMgr.1", L"Kvdevmgr.KVScnMgr"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(pszProgID)));
        CLSID clsid = GUID_NULL;
        ASSERT_EQ(S_OK, ::CLSIDFromProgID(pszProgID, &clsid));
        EXPECT_TRUE(IsEqualGUID(CLSID_KVScnMgr, clsid));
    }
    // The way back from the class reads its ProgID entry, so the versioned name is expected and
    // not the version-independent one. The string is allocated by COM and freed by the caller.
    LPOLESTR pszProgID = nullptr;
    ASSERT_EQ(S_OK, ::ProgIDFromCLSID(CLSID_KVScnMgr, &pszProgID));
    EXPECT_STREQ(L"Kvdevmgr.KVScnMgr.1", pszProgID);
    ::CoTaskMemFree(pszProgID);
}

TEST_F(Registration, TheProgIDCreatesTheManagerFromThisLibrary)
{
    ASSERT_EQ(0u, kvtest::RunRegsvr32(L"/s", m_dllPath));
    CLSID clsid = GUID_NULL;
    ASSERT_EQ(S_OK, ::CLSIDFromProgID(L"Kvdevmgr.KVScnMgr", &clsid));
    IKVScnMgr7* pMgr = nullptr;
    ASSERT_EQ(S_OK, ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7,
                                       reinterpret_cast<void**>(&pMgr)));
    IKVMXMgr* pMx = nullptr;
    EXPECT_EQ(S_OK, pMgr->QueryInterface(IID_IKVMXMgr, reinterpret_cast<void**>(&pMx)));
    if (pMx) pMx->Release();

    // ThreadingModel Both: created right in this multithreaded apartment,
    // by the library the test loaded, not through a proxy.
    HMODULE hOwner = nullptr;
    // The first word of a COM object is its vtable pointer, and the vtable lies in the image of
    // the module that implements the object. Looking up that address therefore names the owner; a
    // proxy's vtable would lie in another module. The flag for an unchanged reference count means
    // hOwner needs no FreeLibrary.
    ASSERT_TRUE(::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                     *reinterpret_cast<LPCWSTR*>(pMgr), &hOwner));
    EXPECT_EQ(m_lib->hModule, hOwner);
    pMgr->Release();
}

TEST_F(Registration, TypeLibraryIsRegisteredForTheMachine)
{
    ASSERT_EQ(0u, kvtest::RunRegsvr32(L"/s", m_dllPath));
    EXPECT_EQ(m_dllPath, String(kTypeLibKey + kTypeLibVersionKey));
    EXPECT_EQ(L"kvdevmgr 1.0 Type Library", String(kTypeLibKey + L"\\1.0"));
    // HKEY_CLASSES_ROOT is a merged view of the machine's and the user's classes, so the reads
    // above cannot tell where an entry lies. This line and the next look into the two hives
    // directly.
    EXPECT_TRUE(kvtest::KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\" + kTypeLibKey + kTypeLibVersionKey));
    EXPECT_FALSE(kvtest::KeyExists(HKEY_CURRENT_USER, L"Software\\Classes\\" + kTypeLibKey)) << "never per user";

    BSTR bstrPath = nullptr;
    ASSERT_EQ(S_OK, ::QueryPathOfRegTypeLib(LIBID_KVDEVMGRLib, 1, 0, 0, &bstrPath));
    EXPECT_EQ(m_dllPath, std::wstring(bstrPath));
    ::SysFreeString(bstrPath);
}

TEST_F(Registration, MarshalingCodeIsRegisteredForEveryInterface)
{
    const std::wstring marshalingClass = kvtest::Braced(IID_IScannerClassFactory);
    struct {
        const char* pszCase;
        std::function<HRESULT()> registration;
    } cases[] = {
        {"regsvr32", [&] { return static_cast<HRESULT>(kvtest::RunRegsvr32(L"/s", m_dllPath)); }},
        {"DllRegisterServer", [&] { return m_lib->DllRegisterServer(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        // SetUp cleans only once per test. Without this the second case could pass on the entries
        // the first one wrote.
        kvtest::DeleteRegistration();
        ASSERT_EQ(S_OK, c.registration());
        for (const IID* piid : kProxiedInterfaces) {
            SCOPED_TRACE(testing::PrintToString(kvtest::Braced(*piid)));
            EXPECT_EQ(marshalingClass, String(InterfaceKey(*piid) + L"\\ProxyStubClsid32"));
            // The 16-bit entry is written only by the type library's step,
            // and then names the library's proxy class too.
            if (Exists(InterfaceKey(*piid) + L"\\ProxyStubClsid")) {
                EXPECT_EQ(marshalingClass, String(InterfaceKey(*piid) + L"\\ProxyStubClsid"));
            }
            CLSID clsid = GUID_NULL;
            // The registry checks above show what was written; this asks COM itself, which has to
            // resolve the IID to the same class before it can marshal the interface.
            EXPECT_EQ(S_OK, ::CoGetPSClsid(*piid, &clsid));
            EXPECT_EQ(marshalingClass, kvtest::Braced(clsid)) << "what the COM runtime marshals the interface with";
        }
        EXPECT_EQ(m_dllPath, String(kMarshalingClassKey + L"\\InprocServer32"));
        // IKVMXMgr stays an automation interface of the type library.
        EXPECT_EQ(kvtest::Braced(LIBID_KVDEVMGRLib), String(InterfaceKey(IID_IKVMXMgr) + L"\\TypeLib"));
    }
}

TEST_F(Registration, RegisteringAgainLeavesOneCleanClassKey)
{
    ASSERT_EQ(0u, kvtest::RunRegsvr32(L"/s", m_dllPath));
    const std::wstring first = kvtest::DumpTree(HKEY_CLASSES_ROOT, kClassKey);
    {
        CHKEY hStray;
        // Two levels are created in one call so that getting rid of them takes the deletion of a
        // whole subtree, not of a single empty key.
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CLASSES_ROOT, (kClassKey + L"\\Stray\\Deeper").c_str(), 0,
                                                   nullptr, 0, KEY_WRITE, nullptr, hStray.put(), nullptr));
    }
    // The size is in bytes and includes the terminator: "x" and its null are two wide characters
    // of 2 bytes, which makes 4.
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(HKEY_CLASSES_ROOT, kClassKey.c_str(), L"StrayValue", REG_SZ, L"x", 4));
    // Proves that the stray key and value show up in the dump. If they did not, the comparison
    // after the second registration would hold even when nothing had been cleaned.
    ASSERT_NE(first, kvtest::DumpTree(HKEY_CLASSES_ROOT, kClassKey));

    ASSERT_EQ(0u, kvtest::RunRegsvr32(L"/s", m_dllPath));
    EXPECT_EQ(first, kvtest::DumpTree(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_EQ(ExpectedClassTree(m_dllPath), first);
}

TEST_F(Registration, UnregisteringRemovesEverythingButTheClassRoot)
{
    ASSERT_EQ(0u, kvtest::RunRegsvr32(L"/s", m_dllPath));
    ASSERT_TRUE(Exists(kClassKey));
    ASSERT_EQ(0u, kvtest::RunRegsvr32(L"/u /s", m_dllPath));

    std::vector<std::wstring> gone = {L"Kvdevmgr.KVScnMgr.1", L"Kvdevmgr.KVScnMgr", kClassKey, kTypeLibKey,
                                      kMarshalingClassKey, InterfaceKey(IID_IKVMXMgr)};
    // The proxied interfaces are taken from the shared table, so an interface added there is
    // checked for removal as well.
    for (const IID* piid : kProxiedInterfaces) gone.push_back(InterfaceKey(*piid));
    for (const std::wstring& key : gone) {
        SCOPED_TRACE(testing::PrintToString(key));
        EXPECT_FALSE(Exists(key));
    }
    // These three roots are shared by other software's classes, interfaces and type libraries, so
    // unregistration may empty its own keys below them but must leave the roots.
    EXPECT_TRUE(Exists(L"CLSID")) << "NoRemove";
    EXPECT_TRUE(Exists(L"Interface"));
    EXPECT_TRUE(Exists(L"TypeLib"));
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(CO_E_CLASSSTRING, ::CLSIDFromProgID(L"Kvdevmgr.KVScnMgr", &clsid));
}

TEST_F(Registration, FolderNamesAreWrittenIntact)
{
    struct {
        const char* pszCase;
        std::wstring folderName;
        bool bChosenForTheCodePage;  // the case means what it says in code page 1252 only
    } cases[] = {
        {"Cyrillic, outside the code page", L"\u041A\u0438\u0440\u0438\u043B\u043B\u0438\u0446\u0430", true},
        {"accented letters of the code page", L"Caf\u00E9 \u00C5ngstr\u00F6m", true},
        {"plain", L"plain folder", false},
        {"a single quote, which the script doubles", L"kv'quote folder", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        // On another code page the case would no longer test what its name says, so it is reported
        // as a failure instead of passing quietly. The loop goes on, and the cases without this
        // condition still run.
        if (c.bChosenForTheCodePage && ::GetACP() != 1252u) {
            ADD_FAILURE() << "the case is chosen for code page 1252, not " << ::GetACP();
            continue;
        }
        kvtest::DeleteRegistration();
        const std::wstring folder = kvtest::BesideExe(c.folderName.c_str());
        const std::wstring copy = folder + L"\\kvdevmgr.dll";
        ::CreateDirectoryW(folder.c_str(), nullptr);
        // The library registers the path it was loaded from, so a copy inside the folder is what
        // brings the folder's name into the registry.
        ASSERT_TRUE(::CopyFileW(m_dllPath.c_str(), copy.c_str(), FALSE));

        EXPECT_EQ(0u, kvtest::RunRegsvr32(L"/s", copy));
        EXPECT_EQ(copy, String(kClassKey + L"\\InprocServer32"));
        // The full dump also shows that quoting left no trace: for the folder kv'quote the path
        // must come back with one quote, although the script text carries two.
        EXPECT_EQ(ExpectedClassTree(copy), kvtest::DumpTree(HKEY_CLASSES_ROOT, kClassKey));
        EXPECT_EQ(copy, String(kTypeLibKey + kTypeLibVersionKey));
        EXPECT_EQ(copy, String(kMarshalingClassKey + L"\\InprocServer32"));
        // The same copy is unregistered before it is deleted, since regsvr32 has to load it once
        // more. The file can be deleted afterwards because only the child processes had it loaded.
        EXPECT_EQ(0u, kvtest::RunRegsvr32(L"/u /s", copy));
        EXPECT_FALSE(Exists(kClassKey));
        EXPECT_FALSE(Exists(kTypeLibKey));

        EXPECT_TRUE(::DeleteFileW(copy.c_str()));
        EXPECT_TRUE(::RemoveDirectoryW(folder.c_str()));
    }
}

TEST_F(Registration, UnregisteringNothingAnswersTheTypeLibraryStep)
{
    // The expected status is obtained from the system call itself and not written as a constant.
    // DllUnregisterServer must then return the same one, which shows that absent keys did not stop
    // its earlier steps and that the last step's result is passed on.
    const HRESULT hrTypeLib = ::UnRegisterTypeLib(LIBID_KVDEVMGRLib, 1, 0, 0, SYS_WIN32);
    ASSERT_TRUE(FAILED(hrTypeLib)) << "nothing was registered";
    EXPECT_EQ(hrTypeLib, m_lib->DllUnregisterServer());
    EXPECT_FALSE(Exists(kClassKey));
    EXPECT_FALSE(Exists(L"Kvdevmgr.KVScnMgr"));
    EXPECT_TRUE(Exists(L"CLSID"));
}

TEST_F(Registration, AFailedScriptLeavesOnlyTheMarshalingCode)
{
    // A ProgID key that exists already and cannot be opened for writing.
    kvtest::MakeReadOnly(HKEY_CLASSES_ROOT, L"Kvdevmgr.KVScnMgr");
    // The script writes the versioned ProgID first and then meets the read-only key, so there is
    // something to roll back. The marshaling code was registered before the script and is not part
    // of the rollback; the type library would come after it and is not reached.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), m_lib->DllRegisterServer());
    ::RegDeleteTreeW(HKEY_CLASSES_ROOT, L"Kvdevmgr.KVScnMgr");
    EXPECT_EQ(m_dllPath, String(kMarshalingClassKey + L"\\InprocServer32"));
    EXPECT_FALSE(Exists(L"Kvdevmgr.KVScnMgr.1")) << "the script took back what it wrote";
    EXPECT_FALSE(Exists(kClassKey));
    EXPECT_FALSE(Exists(kTypeLibKey));
}

namespace {

/// \brief A copy of the library whose type library resource cannot be loaded
/// (its signature is overwritten), loaded into the test process under a name
/// of its own.
class CCopyWithoutTypeLib {
public:
    CCopyWithoutTypeLib()
        : m_path(kvtest::BesideExe(L"kvdevmgr_notlb.dll")), m_tlbPath(kvtest::BesideExe(L"kvdevmgr_notlb.tlb"))
    {
        ::DeleteFileW(m_tlbPath.c_str());
        std::vector<char> image;
        if (FILE* pFile = _wfopen(kvtest::BesideExe(L"kvdevmgr.dll").c_str(), L"rb")) {
            // The character is held in an int so that a byte of 0xFF stays distinct from EOF; in a
            // char the copy could end at the first such byte.
            for (int ch; (ch = fgetc(pFile)) != EOF;) image.push_back(static_cast<char>(ch));
            fclose(pFile);
        }
        int cSignatures = 0;
        // Adding 4 on the left keeps the bound right for an image shorter than four bytes, where
        // size() - 4 would wrap around to a huge unsigned number.
        for (size_t i = 0; i + 4 <= image.size(); ++i) {
            if (memcmp(&image[i], "MSFT", 4) == 0) {
                // The replacement has the same length, so offsets and sizes in the image stay as
                // they were and the library still loads as code.
                memcpy(&image[i], "XXXX", 4);
                ++cSignatures;
            }
        }
        // A second match would mean that other bytes than the type library's signature were
        // overwritten, and no match that the copy still has a loadable one.
        EXPECT_EQ(1, cSignatures) << "one type library in the image";
        if (FILE* pFile = _wfopen(m_path.c_str(), L"wb")) {
            EXPECT_EQ(image.size(), fwrite(image.data(), 1, image.size(), pFile));
            fclose(pFile);
        }
        // Under its own file name the copy becomes a module of its own beside kvdevmgr.dll, so it
        // registers its own path and looks for its own .tlb.
        m_hModule = ::LoadLibraryW(m_path.c_str());
        EXPECT_NE(nullptr, m_hModule);
        DllRegisterServer = reinterpret_cast<HRESULT(WINAPI*)()>(
            reinterpret_cast<void*>(::GetProcAddress(m_hModule, "DllRegisterServer")));
        DllUnregisterServer = reinterpret_cast<HRESULT(WINAPI*)()>(
            reinterpret_cast<void*>(::GetProcAddress(m_hModule, "DllUnregisterServer")));
    }
    ~CCopyWithoutTypeLib()
    {
        // The module must be released first, because Windows does not delete the file of a loaded
        // image.
        if (m_hModule) ::FreeLibrary(m_hModule);
        ::DeleteFileW(m_path.c_str());
        ::DeleteFileW(m_tlbPath.c_str());
    }
    const std::wstring& Path() const { return m_path; }
    const std::wstring& TlbPath() const { return m_tlbPath; }

    // Both pointers lead into the loaded copy and are valid only while this object lives.
    HRESULT(WINAPI* DllRegisterServer)() = nullptr;
    HRESULT(WINAPI* DllUnregisterServer)() = nullptr;

private:
    std::wstring m_path;
    std::wstring m_tlbPath;
    HMODULE m_hModule = nullptr;
};

}  // namespace

TEST_F(Registration, TypeLibraryComesFromTheTlbBesideALibraryWithoutOne)
{
    CCopyWithoutTypeLib copy;
    ASSERT_NE(nullptr, copy.DllRegisterServer);
    ITypeLib* pTypeLib = nullptr;
    ASSERT_TRUE(FAILED(::LoadTypeLib(copy.Path().c_str(), &pTypeLib))) << "the copy carries no type library";
    // The .tlb does not exist yet, and the status of that failed load is kept. The export has to
    // return this one, from the second path it tries, rather than the status of loading the
    // library's own resource.
    const HRESULT hrNoTlb = ::LoadTypeLib(copy.TlbPath().c_str(), &pTypeLib);
    ASSERT_TRUE(FAILED(hrNoTlb));

    // Neither path loads: the class entries stay, the type library is not registered.
    EXPECT_EQ(hrNoTlb, copy.DllRegisterServer());
    EXPECT_EQ(copy.Path(), String(kClassKey + L"\\InprocServer32"));
    EXPECT_EQ(copy.Path(), String(kMarshalingClassKey + L"\\InprocServer32"));
    EXPECT_FALSE(Exists(kTypeLibKey));
    EXPECT_EQ(hrNoTlb, copy.DllUnregisterServer()) << "unregistration loads it the same way";
    EXPECT_FALSE(Exists(kClassKey));

    // With a .tlb in place the same exports succeed without reloading the copy, so the file is
    // looked for on each call. The registered type library path is then the .tlb, not the DLL.
    ASSERT_TRUE(::CopyFileW(kvtest::BesideExe(L"kvdevmgr_fallback.tlb").c_str(), copy.TlbPath().c_str(), FALSE));
    EXPECT_EQ(S_OK, copy.DllRegisterServer());
    EXPECT_EQ(copy.TlbPath(), String(kTypeLibKey + kTypeLibVersionKey));
    EXPECT_EQ(S_OK, copy.DllUnregisterServer());
    EXPECT_FALSE(Exists(kTypeLibKey));
    EXPECT_FALSE(Exists(kClassKey));
}

TEST_F(Registration, RegistersThroughTheExportsAsThroughRegsvr32)
{
    ASSERT_EQ(S_OK, m_lib->DllRegisterServer());
    EXPECT_EQ(ExpectedClassTree(m_dllPath), kvtest::DumpTree(HKEY_CLASSES_ROOT, kClassKey));
    ASSERT_EQ(S_OK, m_lib->DllUnregisterServer());
    EXPECT_FALSE(Exists(kClassKey));
    EXPECT_FALSE(Exists(kTypeLibKey));
}

TEST_F(Registration, APathBeyondMaxPathIsRefusedAfterTheMarshalingCode)
{
    // Folders deep enough that the library's path cannot fit into MAX_PATH.
    std::vector<std::wstring> folders;
    std::wstring folder = L"\\\\?\\" + kvtest::BesideExe(L"");
    folder.pop_back();
    // The 4 makes up for the prefix, so the folder alone has at least MAX_PATH characters without
    // it. Each round adds 41 characters: from 24, six rounds give 270, which passes the limit of
    // 264. The changing letter gives each level a different name.
    for (wchar_t ch = L'a'; folder.size() < MAX_PATH + 4; ++ch) {
        folder += L"\\" + std::wstring(40, ch);
        // A folder left by an interrupted run is accepted, and it is listed for removal like a new
        // one.
        ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
        folders.push_back(folder);
    }
    const std::wstring copy = folder + L"\\kvdevmgr_deep.dll";
    ASSERT_TRUE(::CopyFileW(m_dllPath.c_str(), copy.c_str(), FALSE));
    HMODULE hModule = ::LoadLibraryW(copy.c_str());
    ASSERT_NE(nullptr, hModule);
    auto pfnRegister = reinterpret_cast<HRESULT(WINAPI*)()>(
        reinterpret_cast<void*>(::GetProcAddress(hModule, "DllRegisterServer")));
    ASSERT_NE(nullptr, pfnRegister);

    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), pfnRegister());
    // Spells out the number a caller sees: error 122 is 0x7A, under the Win32 facility's 0x8007
    // prefix.
    EXPECT_EQ(static_cast<HRESULT>(0x8007007A), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_TRUE(Exists(kMarshalingClassKey)) << "the marshaling step came first and stays";
    EXPECT_FALSE(Exists(kClassKey));
    EXPECT_FALSE(Exists(L"Kvdevmgr.KVScnMgr.1"));
    EXPECT_FALSE(Exists(kTypeLibKey));

    ::FreeLibrary(hModule);
    EXPECT_TRUE(::DeleteFileW(copy.c_str()));
    // The folders are nested and a directory must be empty to be removed, so they go from the
    // deepest outwards.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) EXPECT_TRUE(::RemoveDirectoryW(it->c_str()));
}

TEST_F(Registration, AFailedUnregistrationScriptStopsBeforeTheTypeLibrary)
{
    ASSERT_EQ(S_OK, m_lib->DllRegisterServer());
    // The versioned ProgID stands first in the script and is therefore the last to be taken out,
    // so the refusal comes after other entries are gone. Unlike a failed registration, a failed
    // unregistration restores nothing.
    kvtest::MakeReadOnly(HKEY_CLASSES_ROOT, L"Kvdevmgr.KVScnMgr.1");
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), m_lib->DllUnregisterServer());
    EXPECT_FALSE(Exists(kMarshalingClassKey)) << "the marshaling step ran first";
    EXPECT_FALSE(Exists(kClassKey)) << "the script is taken out from its end: the class key went first";
    EXPECT_TRUE(Exists(L"Kvdevmgr.KVScnMgr.1"));
    EXPECT_TRUE(Exists(kTypeLibKey + kTypeLibVersionKey)) << "the type library step never ran";
}

TEST(RegistryScript, TheLibraryCarriesTheScriptByteForByte)
{
    // The build puts the script's source beside the test program.
    std::vector<char> source;
    if (FILE* pFile = _wfopen(kvtest::BesideExe(L"kvdevmgr.rgs").c_str(), L"rb")) {
        for (int ch; (ch = fgetc(pFile)) != EOF;) source.push_back(static_cast<char>(ch));
        fclose(pFile);
    }
    ASSERT_FALSE(source.empty());

    // Mapped as data, the library's code does not run; only its resources are read.
    HMODULE hModule = ::LoadLibraryExW(kvtest::BesideExe(L"kvdevmgr.dll").c_str(), nullptr,
                                       LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(nullptr, hModule);
    HRSRC hResource = ::FindResourceW(hModule, MAKEINTRESOURCEW(101), L"REGISTRY");
    ASSERT_NE(nullptr, hResource) << "resource type is the string REGISTRY, id 101";
    const DWORD cb = ::SizeofResource(hModule, hResource);
    const char* pch = static_cast<const char*>(::LockResource(::LoadResource(hModule, hResource)));
    ASSERT_NE(nullptr, pch);
    // The bytes are copied out because pch points into the mapped library and is no longer valid
    // after FreeLibrary.
    const std::vector<char> carried(pch, pch + cb);
    ::FreeLibrary(hModule);
    EXPECT_EQ(source, carried);

    // CR LF line ends and TAB indentation throughout.
    const std::string text(carried.begin(), carried.end());
    // Searching backwards from position 0 can match only at the start, so 0 means the text begins
    // with this prefix and any other text gives npos.
    EXPECT_EQ(0u, text.rfind("HKCR\r\n{\r\n\tKvdevmgr.KVScnMgr.1 = s 'KVScnMgr Class'\r\n", 0));
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) ADD_FAILURE() << "bare LF at " << i;
        if (text[i] == ' ' && (i == 0 || text[i - 1] == '\n')) ADD_FAILURE() << "space indentation at " << i;
    }
    EXPECT_EQ("}\r\n", text.substr(text.size() - 3));
}
