// The steps of self-registration that do not need the library's own file:
// module paths and their replacements, the type library's paths.

#include "base/com_ptr.h"
#include "kvdevmgr.h"
#include "server/self_registration.h"
#include "support/registry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::wstring ExePath()
{
    wchar_t szPath[MAX_PATH];
    const DWORD cch = ::GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    return std::wstring(szPath, cch);
}

std::wstring Replacement(const CRegReplacements& replacements, const std::wstring& name)
{
    const std::wstring* pValue = replacements.Find(name.data(), name.size());
    return pValue ? *pValue : L"<absent>";
}

}  // namespace

TEST(ModulePath, IsTheFullPathOrTheSystemError)
{
    std::wstring path;
    ASSERT_EQ(S_OK, GetModulePathW(::GetModuleHandleW(nullptr), &path));
    EXPECT_EQ(ExePath(), path);

    // Not a module of this process.
    HINSTANCE hBogus = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(0x1230000));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), GetModulePathW(hBogus, &path));
}

TEST(ModuleReplacements, QuotedOnlyForTheExecutable)
{
    wchar_t szKernel[MAX_PATH];
    HMODULE hKernel = ::GetModuleHandleW(L"kernel32.dll");
    ASSERT_NE(nullptr, hKernel);
    const std::wstring kernel(szKernel, ::GetModuleFileNameW(hKernel, szKernel, MAX_PATH));
    const std::wstring exe = ExePath();
    struct {
        const char* pszCase;
        HINSTANCE hInstance;
        std::wstring module;
        std::wstring raw;
    } cases[] = {
        {"a library", hKernel, kernel, kernel},
        {"the process's executable", ::GetModuleHandleW(nullptr), L"\"" + exe + L"\"", exe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        CRegReplacements replacements;
        ASSERT_EQ(S_OK, AddModuleReplacements(c.hInstance, &replacements));
        EXPECT_EQ(c.module, Replacement(replacements, L"module"));
        EXPECT_EQ(c.raw, Replacement(replacements, L"MODULE_RAW"));
        EXPECT_EQ(L"", Replacement(replacements, L"AppId"));
    }
    CRegReplacements replacements;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND),
              AddModuleReplacements(reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(0x1230000)), &replacements));
    EXPECT_EQ(L"<absent>", Replacement(replacements, L"Module"));
}

TEST(ModuleReplacements, AScriptWritesAQuotedPathIntact)
{
    // The replacement doubles the quote; the script string takes it back.
    CRegReplacements replacements;
    ASSERT_EQ(S_OK, replacements.Add(L"Module", L"C:\\Kv''s \"files\"\\kvdevmgr.dll"));
    const char kScript[] = "HKCR { Server = s '%MODULE%' }";
    CRegScript script;
    ASSERT_EQ(S_OK, script.Parse(kScript, sizeof(kScript) - 1, replacements));
    ASSERT_EQ(1u, script.Keys().size());
    EXPECT_EQ(L"C:\\Kv's \"files\"\\kvdevmgr.dll", script.Keys()[0].strData);
}

TEST(TypeLibPaths, FallbackReplacesTheExtension)
{
    struct {
        const wchar_t* pszPath;
        const wchar_t* pszExpected;
    } cases[] = {
        {L"C:\\bin\\kvdevmgr.dll", L"C:\\bin\\kvdevmgr.tlb"},
        {L"C:\\bin.d\\kvdevmgr", L"C:\\bin.d\\kvdevmgr.tlb"},
        {L"C:/bin.d/kvdevmgr", L"C:/bin.d/kvdevmgr.tlb"},
        {L"C:\\bin\\kv.dev.mgr.dll", L"C:\\bin\\kv.dev.mgr.tlb"},
        {L"kvdevmgr.dll", L"kvdevmgr.tlb"},
        {L"C:name", L"C:name.tlb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.pszPath)));
        EXPECT_EQ(c.pszExpected, TypeLibFallbackPath(c.pszPath));
    }
}

TEST(TypeLibPaths, HelpDirectoryIsWhatPrecedesTheLastSeparator)
{
    struct {
        const wchar_t* pszHelpFile;
        bool bExpected;
        const wchar_t* pszExpected;
    } cases[] = {
        {nullptr, false, L""},
        {L"", false, L""},
        {L"C:\\help\\kvdevmgr.hlp", true, L"C:\\help"},
        {L"C:/help/sub/kvdevmgr.chm", true, L"C:/help/sub"},
        {L"C:\\help/mixed\\kv.hlp", true, L"C:\\help/mixed"},
        {L"C:kv.hlp", true, L"C"},
        {L"kv.hlp", true, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.pszHelpFile ? c.pszHelpFile : L"(null)")));
        std::wstring directory = L"untouched";
        EXPECT_EQ(c.bExpected, HelpDirectoryOf(c.pszHelpFile, &directory));
        EXPECT_EQ(c.pszExpected, directory);
    }
}

TEST(TypeLibPaths, LoadsFromTheTlbBesideAFileWithoutOne)
{
    // This program carries no type library; the build puts one beside it
    // under its own name with the extension ".tlb".
    const std::wstring exe = ExePath();
    const std::wstring tlb = TypeLibFallbackPath(exe);
    const std::wstring moved = tlb + L".moved";

    CComPtr<ITypeLib> typeLib;
    std::wstring path;
    ASSERT_EQ(S_OK, LoadModuleTypeLib(::GetModuleHandleW(nullptr), typeLib.put(), &path));
    EXPECT_EQ(tlb, path);
    TLIBATTR* pAttr = nullptr;
    ASSERT_EQ(S_OK, typeLib->GetLibAttr(&pAttr));
    EXPECT_TRUE(IsEqualGUID(LIBID_KVDEVMGRLib, pAttr->guid));
    typeLib->ReleaseTLibAttr(pAttr);
    typeLib.reset();

    ASSERT_TRUE(::MoveFileExW(tlb.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING));
    CComPtr<ITypeLib> direct;
    const HRESULT hrDirect = ::LoadTypeLib(tlb.c_str(), direct.put());
    path = L"untouched";
    const HRESULT hr = LoadModuleTypeLib(::GetModuleHandleW(nullptr), typeLib.put(), &path);
    ASSERT_TRUE(::MoveFileExW(moved.c_str(), tlb.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_TRUE(FAILED(hrDirect));
    EXPECT_EQ(hrDirect, hr) << "the status of the second attempt";
    EXPECT_EQ(nullptr, typeLib.get());
    EXPECT_EQ(L"untouched", path);
}

TEST(UpdateRegistry, AModuleWithoutTheScriptAnswersTheLoadersError)
{
    // This program carries no resources at all.
    HINSTANCE hExe = ::GetModuleHandleW(nullptr);
    ::SetLastError(ERROR_SUCCESS);
    ASSERT_EQ(nullptr, ::FindResourceW(hExe, MAKEINTRESOURCEW(kRegistryScriptId), L"REGISTRY"));
    const HRESULT hrExpected = HRESULT_FROM_WIN32(::GetLastError());
    EXPECT_TRUE(FAILED(hrExpected));
    EXPECT_EQ(hrExpected, UpdateRegistryFromResource(hExe, kRegistryScriptId, true, HKEY_CURRENT_USER));
}

TEST(ReclaimAutomationInterfaces, GivesBackOnlyTheAutomationInterfacesOfTheTable)
{
    const wchar_t kScratch[] = L"Software\\KvReclaimTest";
    CComPtr<ITypeLib> typeLib;
    std::wstring path;
    ASSERT_EQ(S_OK, LoadModuleTypeLib(::GetModuleHandleW(nullptr), typeLib.put(), &path));
    const GUID kProxyClass = {0x0A0B0C0D, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};
    const std::wstring proxyClass = L"1:{0A0B0C0D-1111-4222-8333-444444444444}";
    const std::wstring mx = L"Interface\\{96BACC8A-50D7-4853-B0BB-7CB1ACB1C1DC}";
    struct {
        const char* pszCase;
        std::vector<IID> interfaces;
        std::wstring tree;  // below the scratch key, after an entry of the type library's step was there
    } cases[] = {
        // IKVMXMgr is the type library's one automation interface; IKVScnMgr7 is not one.
        {"an automation interface of the table", {IID_IKVScnMgr7, IID_IKVMXMgr},
         L".\nInterface\n" + mx + L"\n" + mx + L"\\NumMethods\n" + mx + L"\\NumMethods|@=1:4\n" + mx +
             L"\\ProxyStubClsid\n" + mx + L"\\ProxyStubClsid32\n" + mx + L"\\ProxyStubClsid32|@=" + proxyClass +
             L"\n" + mx + L"\\ProxyStubClsid|@=" + proxyClass + L"\n" + mx + L"|@=1:IKVMXMgr\n"},
        {"no automation interface in the table", {IID_IKVScnMgr7, IID_IScanner},
         L".\nInterface\n" + mx + L"\n" + mx + L"\\NumMethods\n" + mx + L"\\NumMethods|@=1:4\n" + mx +
             L"\\ProxyStubClsid32\n" + mx + L"\\ProxyStubClsid32|@=1:{00020424-0000-0000-C000-000000000046}\n" + mx +
             L"|@=1:IKVMXMgr\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kScratch);
        HKEY hRoot = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, kScratch, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                   &hRoot, nullptr));
        const std::wstring written = L"{00020424-0000-0000-C000-000000000046}";
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(hRoot, mx.c_str(), nullptr, REG_SZ, L"IKVMXMgr", 18));
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(hRoot, (mx + L"\\NumMethods").c_str(), nullptr, REG_SZ, L"4", 4));
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(hRoot, (mx + L"\\ProxyStubClsid32").c_str(), nullptr, REG_SZ,
                                                   written.c_str(), static_cast<DWORD>((written.size() + 1) * 2)));

        EXPECT_EQ(S_OK, ReclaimAutomationInterfaces(typeLib.get(), PROXY_STUB_TABLE{kProxyClass, c.interfaces}, hRoot));
        EXPECT_EQ(c.tree, kvtest::DumpTree(HKEY_CURRENT_USER, kScratch));
        ::RegCloseKey(hRoot);
    }
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kScratch);
    EXPECT_EQ(E_POINTER, ReclaimAutomationInterfaces(nullptr, PROXY_STUB_TABLE{kProxyClass, {}}, HKEY_CURRENT_USER));
}
