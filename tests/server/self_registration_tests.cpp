// The steps of self-registration that do not need the library's own file:
// module paths and their replacements, the type library's paths.

#include "base/chkey.h"
#include "base/com_ptr.h"
#include "kvdevmgr.h"
#include "server/self_registration.h"
#include "kit/registration.h"
#include "kit/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

// A null module handle stands for the executable that started the process. The returned length
// leaves out the terminator, so the string holds just the path.
std::wstring ExePath()
{
    wchar_t szPath[MAX_PATH];
    const DWORD cch = ::GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    return std::wstring(szPath, cch);
}

using kvtest::Braced;

// The dump DumpTree gives for lines written in any order.
std::wstring Sorted(std::vector<std::wstring> lines)
{
    // The order of the arguments does not matter: callers may list keys and values as they like,
    // and comparing with a dump depends only on the content.
    std::sort(lines.begin(), lines.end());
    std::wstring text;
    for (const std::wstring& line : lines) text += line + L"\n";
    return text;
}

// Looks a name up and answers a marker when it is missing. The marker keeps a missing name apart
// from a name whose value is empty, which the checks of AppId and of the failed call below rely
// on.
std::wstring Replacement(const CRegReplacements& replacements, const std::wstring& name)
{
    const std::wstring* pValue = replacements.Find(name.data(), name.size());
    return pValue ? *pValue : L"<absent>";
}

}  // namespace

TEST(ModulePath, IsTheFullPathOrTheSystemError)
{
    // The failing call further down gets the same string, but only its status is checked there,
    // not what it leaves in the string.
    std::wstring path;
    ASSERT_EQ(S_OK, GetModulePathW(::GetModuleHandleW(nullptr), &path));
    EXPECT_EQ(ExePath(), path);

    // Not a module of this process.
    HINSTANCE hBogus = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(0x1230000));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), GetModulePathW(hBogus, &path));
}

// The same path is expected under two names. For the executable the first carries quotes, as in
// "C:\dir\app.exe" with the quotes included, while the raw one never does. For a library both are
// the bare path.
TEST(ModuleReplacements, QuotedOnlyForTheExecutable)
{
    wchar_t szKernel[MAX_PATH];
    HMODULE hKernel = ::GetModuleHandleW(L"kernel32.dll");
    ASSERT_NE(nullptr, hKernel);
    // The buffer is filled while the arguments are evaluated, so it holds the path before the
    // constructor body copies from it, whichever argument comes first.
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
        // Made anew for each row, so that no value of the row before can satisfy a check.
        CRegReplacements replacements;
        ASSERT_EQ(S_OK, AddModuleReplacements(c.hInstance, &replacements));
        EXPECT_EQ(c.module, Replacement(replacements, L"module"));
        EXPECT_EQ(c.raw, Replacement(replacements, L"MODULE_RAW"));
        // An empty value is expected here, not the marker: the name has to be defined even though
        // nothing is put in its place.
        EXPECT_EQ(L"", Replacement(replacements, L"AppId"));
    }
    CRegReplacements replacements;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND),
              AddModuleReplacements(reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(0x1230000)), &replacements));
    // A module whose path cannot be read must not leave a half-made entry behind, so the lookup
    // has to give the marker.
    EXPECT_EQ(L"<absent>", Replacement(replacements, L"Module"));
}

TEST(ModuleReplacements, AScriptWritesAQuotedPathIntact)
{
    // The replacement doubles the quote; the script string takes it back.
    CRegReplacements replacements;
    // The value is added in the form a script string needs: the single quote is already doubled.
    // Between the quotes of the script, Kv''s is read back as Kv's, while the double quotes around
    // files pass through as they are.
    ASSERT_EQ(S_OK, replacements.Add(L"Module", L"C:\\Kv''s \"files\"\\kvdevmgr.dll"));
    const char kScript[] = "HKCR { Server = s '%MODULE%' }";
    CRegScript script;
    // The length leaves out the terminator that the array carries. The script spells the name
    // %MODULE% and the replacement was added as Module, so the lookup has to ignore case.
    ASSERT_EQ(S_OK, script.Parse(kScript, sizeof(kScript) - 1, replacements));
    // Stops the test when the count is wrong, because the next line indexes the first key.
    ASSERT_EQ(1u, script.Keys().size());
    EXPECT_EQ(L"C:\\Kv's \"files\"\\kvdevmgr.dll", script.Keys()[0].strData);
}

// Only a dot after the last separator starts an extension. In C:\bin.d\kvdevmgr the one dot
// belongs to the directory, so .tlb is appended; cutting there would give C:\bin.tlb. In
// kv.dev.mgr.dll just the last part, .dll, is replaced. Both kinds of slash count.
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

// A colon counts as a separator too, so C:kv.hlp gives C. A name with no separator succeeds with
// an empty directory, while a null or empty name answers false.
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
        // Starts with a text no row expects, so the rows that answer false also prove that the
        // output is cleared and not just left alone.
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
    // The file is renamed within its own directory for the second half of the test and brought
    // back afterwards.
    const std::wstring moved = tlb + L".moved";

    CComPtr<ITypeLib> typeLib;
    std::wstring path;
    ASSERT_EQ(S_OK, LoadModuleTypeLib(::GetModuleHandleW(nullptr), typeLib.put(), &path));
    EXPECT_EQ(tlb, path);
    TLIBATTR* pAttr = nullptr;
    ASSERT_EQ(S_OK, typeLib->GetLibAttr(&pAttr));
    EXPECT_TRUE(IsEqualGUID(LIBID_KVDEVMGRLib, pAttr->guid));
    // The attributes belong to the type library and go back through it, so this has to come before
    // the reset.
    typeLib->ReleaseTLibAttr(pAttr);
    typeLib.reset();

    ASSERT_TRUE(::MoveFileExW(tlb.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING));
    CComPtr<ITypeLib> direct;
    // Loading the missing file directly supplies the expected status, so the test does not fix a
    // particular error code.
    const HRESULT hrDirect = ::LoadTypeLib(tlb.c_str(), direct.put());
    path = L"untouched";
    const HRESULT hr = LoadModuleTypeLib(::GetModuleHandleW(nullptr), typeLib.put(), &path);
    // The file goes back before any result is checked. A failed check earlier on could leave the
    // test with the file still renamed, and later runs would not find it.
    ASSERT_TRUE(::MoveFileExW(moved.c_str(), tlb.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_TRUE(FAILED(hrDirect));
    EXPECT_EQ(hrDirect, hr) << "the status of the second attempt";
    EXPECT_EQ(nullptr, typeLib.get());
    // A failed load must leave the path as the caller had it.
    EXPECT_EQ(L"untouched", path);
}

TEST(UpdateRegistry, AModuleWithoutTheScriptAnswersTheLoadersError)
{
    // This program carries no resources at all.
    HINSTANCE hExe = ::GetModuleHandleW(nullptr);
    ::SetLastError(ERROR_SUCCESS);
    ASSERT_EQ(nullptr, ::FindResourceW(hExe, MAKEINTRESOURCEW(kRegistryScriptId), L"REGISTRY"));
    const HRESULT hrExpected = HRESULT_FROM_WIN32(::GetLastError());
    // Guards the comparison below: had the last error stayed ERROR_SUCCESS, the expected value
    // would be S_OK and the test would prove nothing.
    EXPECT_TRUE(FAILED(hrExpected));
    EXPECT_EQ(hrExpected, UpdateRegistryFromResource(hExe, kRegistryScriptId, true, HKEY_CURRENT_USER));
}

TEST(ReclaimProxyStubEntries, GivesBackEveryEntryOfTheTableThatExists)
{
    const wchar_t kScratch[] = L"Software\\KvReclaimTest";
    const GUID kProxyClass = {0x0A0B0C0D, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};
    const std::wstring proxyClass = L"{0A0B0C0D-1111-4222-8333-444444444444}";
    const std::wstring automation = L"{00020424-0000-0000-C000-000000000046}";
    const std::wstring libid = Braced(LIBID_KVDEVMGRLib);
    const std::wstring mx = L"Interface\\" + Braced(IID_IKVMXMgr);
    const std::wstring seven = L"Interface\\" + Braced(IID_IKVScnMgr7);
    const std::wstring other = L"Interface\\{5C0A7E11-0099-4000-8000-000000000099}";
    // What the proxy registration and then RegisterTypeLib leave: IKVMXMgr,
    // an automation interface of the proxy code, names the automation
    // marshaler in both entries; IKVScnMgr7, of the proxy code only, has the
    // proxy registration's one entry; another library's automation interface
    // has both.
    const std::vector<std::pair<std::wstring, std::wstring>> seeded = {
        {mx, L"IKVMXMgr"},
        {mx + L"\\NumMethods", L"4"},
        {mx + L"\\ProxyStubClsid", automation},
        {mx + L"\\ProxyStubClsid32", automation},
        {mx + L"\\TypeLib", libid},
        {seven, L"IKVScnMgr7"},
        {seven + L"\\NumMethods", L"40"},
        {seven + L"\\ProxyStubClsid32", proxyClass},
        {other, L"IOther"},
        {other + L"\\ProxyStubClsid", automation},
        {other + L"\\ProxyStubClsid32", automation},
    };
    // Builds the expected dump from the seeded values. Each key gives a line for itself and one
    // for its default value, where 1 is the type REG_SZ. Only the two class entries of IKVMXMgr
    // take the given class; all else stays as seeded.
    auto tree = [&](const std::wstring& mxClass) {
        std::vector<std::wstring> lines = {L".", L"Interface"};
        for (const auto& [key, value] : seeded) {
            const bool bMxEntry = key == mx + L"\\ProxyStubClsid" || key == mx + L"\\ProxyStubClsid32";
            lines.push_back(key);
            lines.push_back(key + L"|@=1:" + (bMxEntry ? mxClass : value));
        }
        lines.push_back(mx + L"\\TypeLib|Version=1:1.0");
        return Sorted(lines);
    };
    // With the table, both IKVMXMgr entries change from the automation class to the proxy class.
    // IKVScnMgr7 must not gain a second entry, and the other library's interface, not in the
    // table, keeps its class. The empty table changes nothing.
    struct {
        const char* pszCase;
        std::vector<IID> interfaces;
        std::wstring tree;
    } cases[] = {
        {"the proxy code's interfaces", {IID_IKVScnMgr7, IID_IKVMXMgr}, tree(proxyClass)},
        {"an empty table", {}, tree(automation)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kScratch);
        CHKEY hRoot;
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, kScratch, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                   hRoot.put(), nullptr));
        for (const auto& [key, value] : seeded) {
            // RegSetKeyValueW creates the subkey when it is missing, so no key has to be made
            // first. The size is in bytes and includes the terminator.
            ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(hRoot.get(), key.c_str(), nullptr, REG_SZ, value.c_str(),
                                                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))));
        }
        // The 8 bytes are the three characters of 1.0 and the terminator, two bytes each.
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(hRoot.get(), (mx + L"\\TypeLib").c_str(), L"Version", REG_SZ,
                                                   L"1.0", 8));

        EXPECT_EQ(S_OK, ReclaimProxyStubEntries(PROXY_STUB_TABLE{kProxyClass, c.interfaces}, hRoot.get()));
        EXPECT_EQ(c.tree, kvtest::DumpTree(HKEY_CURRENT_USER, kScratch));
    }

    // An entry of this view that cannot be written fails the step.
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kScratch);
    const std::wstring scratch = kScratch;
    // The tree has just been deleted, so the open that follows counts on this call to leave the
    // key in place.
    kvtest::MakeReadOnly(HKEY_CURRENT_USER, scratch + L"\\" + mx + L"\\ProxyStubClsid32");
    CHKEY hRoot;
    ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_CURRENT_USER, kScratch, 0, KEY_READ, hRoot.put()));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
              ReclaimProxyStubEntries(PROXY_STUB_TABLE{kProxyClass, {IID_IKVMXMgr}}, hRoot.get()));
    // Closed first, since a deleted registry key lingers until its last handle is closed.
    hRoot.reset();
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kScratch);
}
