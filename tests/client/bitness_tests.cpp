// The 32-bit and the 64-bit library side by side in one 64-bit prefix: the
// same device class store, the same per-user current scanner.

#include "base/chkey.h"
#include "kit/device_store.h"
#include "kit/library.h"
#include "kit/process.h"
#include "kit/registration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The probe program of a build: this build's, or the 32-bit build's beside it.
std::wstring Probe(bool bThirtyTwo)
{
    // Both paths are relative to the test program's own directory, so the two build trees must
    // keep their places next to each other.
    return kvtest::BesideExe(bThirtyTwo ? L"..\\..\\win32\\bin\\mode_probe.exe" : L"mode_probe.exe");
}

DWORD RunProbe(bool bThirtyTwo, const std::wstring& args)
{
    // The program path is quoted here because it may contain spaces; args goes through as it is,
    // so callers quote device names themselves.
    return kvtest::RunProcess(L"\"" + Probe(bThirtyTwo) + L"\" " + args);
}

class Bitness : public kvtest::DeviceStoreTest {};

}  // namespace

// A process can load only a library of its own width, so the calls are made by probe programs in
// child processes, and exit code 0 means that the probe found what it was told to expect.
TEST_F(Bitness, BothLibrariesShareTheDevicesAndTheCurrentScanner)
{
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(Probe(true).c_str()))
        << "the 32-bit build belongs beside this one (cmake --build --preset win32)";
    const std::string driver = "{5C0A7E11-0064-4000-8000-000000000064}";
    kvtest::AddDevice({.index = "0000", .friendlyName = "Shared", .createFileName = "\\\\.\\usbscan0",
                       .vornicClsid = driver, .modelString = "64"});
    for (bool bThirtyTwo : {true, false}) {
        SCOPED_TRACE(bThirtyTwo ? "32-bit" : "64-bit");
        EXPECT_EQ(0u, RunProbe(bThirtyTwo, L"list \"Shared\"")) << "both see the same devices";
    }
    // Added after the list runs, so that those see the store while "Shared" is the one device this
    // test has put there.
    kvtest::AddDevice({.index = "0001", .friendlyName = "Second", .createFileName = "\\\\.\\usbscan1",
                       .vornicClsid = driver, .modelString = "64"});
    // The name changes from row to row, so a reader that still sees the choice of the row before
    // fails. Each width also stores both names once.
    const struct {
        bool bWriterThirtyTwo;
        const wchar_t* pszName;
    } cases[] = {{true, L"Second"}, {false, L"Shared"}, {false, L"Second"}, {true, L"Shared"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bWriterThirtyTwo ? "stored by the 32-bit library" : "stored by the 64-bit library");
        // A failed write ends the test, because the other width's answer would then say nothing
        // about sharing.
        ASSERT_EQ(0u, RunProbe(c.bWriterThirtyTwo, std::wstring(L"use \"") + c.pszName + L"\""));
        EXPECT_EQ(0u, RunProbe(!c.bWriterThirtyTwo, std::wstring(L"current \"") + c.pszName + L"\""));
    }
}

namespace {

// regsvr32 of one width on one width's library, in a child process; its exit code.
DWORD Regsvr32(bool bThirtyTwo, const std::wstring& switches)
{
    wchar_t szWindows[MAX_PATH];
    ::GetWindowsDirectoryW(szWindows, MAX_PATH);
    // Seen from a 64-bit process, system32 holds the 64-bit programs and syswow64 the 32-bit ones.
    // regsvr32 loads the library into its own process, so the two widths must match.
    const std::wstring exe = std::wstring(szWindows) + (bThirtyTwo ? L"\\syswow64" : L"\\system32") + L"\\regsvr32.exe";
    const std::wstring dll = kvtest::BesideExe(bThirtyTwo ? L"..\\..\\win32\\bin\\kvdevmgr.dll" : L"kvdevmgr.dll");
    return kvtest::RunProcess(L"\"" + exe + L"\" " + switches + L" \"" + dll + L"\"");
}

// The default value of HKCR\Interface\{iid}\<entry> in one registry view.
std::wstring InterfaceEntry(REGSAM samView, REFIID riid, const wchar_t* pszEntry)
{
    const std::wstring path = L"Interface\\" + kvtest::Braced(riid) + L"\\" + pszEntry;
    // The buffer takes 128 bytes and a braced identifier with its terminator needs 78. A longer
    // value makes the query fail and is reported as "<no value>".
    wchar_t sz[64] = L"";
    DWORD cb = sizeof(sz);
    CHKEY hKey;
    // samView picks the 32-bit or the 64-bit view whatever the width of this process. The markers
    // returned on failure cannot equal a braced identifier, so the caller's comparison fails and
    // shows which step went wrong.
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE | samView, hKey.put()) != ERROR_SUCCESS)
        return L"<absent>";
    if (::RegQueryValueExW(hKey.get(), nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(sz), &cb) != ERROR_SUCCESS)
        return L"<no value>";
    return sz;
}

}  // namespace

TEST(BitnessRegistration, EachWidthsRegistrationLeavesTheOthersMarshalingInPlace)
{
    ASSERT_NE(INVALID_FILE_ATTRIBUTES,
              ::GetFileAttributesW(kvtest::BesideExe(L"..\\..\\win32\\bin\\kvdevmgr.dll").c_str()))
        << "the 32-bit build belongs beside this one (cmake --build --preset win32)";
    const IID* const interfaces[] = {&IID_IScanner,   &IID_IScannerClassFactory, &IID_IKVScnMgr,  &IID_IKVScnMgr2,
                                     &IID_IKVScnMgr3, &IID_IKVScnMgr4,           &IID_IKVScnMgr5, &IID_IKVScnMgr6,
                                     &IID_IKVScnMgr7, &IID_IKVMXMgr};
    // One proxy/stub class is expected to marshal all the listed interfaces, and its class
    // identifier has the same value as IID_IScannerClassFactory.
    const std::wstring marshalingClass = kvtest::Braced(IID_IScannerClassFactory);
    // The type library's registration of either width writes the automation
    // interface IKVMXMgr into both views, over the other width's entry.
    for (const std::vector<bool>& order : {std::vector<bool>{true, false}, std::vector<bool>{false, true}}) {
        SCOPED_TRACE(order[0] ? "32-bit first" : "64-bit first");
        // Without /s, regsvr32 shows a message box and the child process would wait for someone to
        // close it.
        for (bool bThirtyTwo : order) ASSERT_EQ(0u, Regsvr32(bThirtyTwo, L"/s"));
        for (REGSAM samView : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
            SCOPED_TRACE(samView == KEY_WOW64_32KEY ? "32-bit view" : "64-bit view");
            for (const IID* piid : interfaces) {
                SCOPED_TRACE(testing::PrintToString(kvtest::Braced(*piid)));
                EXPECT_EQ(marshalingClass, InterfaceEntry(samView, *piid, L"ProxyStubClsid32"));
            }
            EXPECT_EQ(marshalingClass, InterfaceEntry(samView, IID_IKVMXMgr, L"ProxyStubClsid"));
        }
        // Taking both registrations away lets the second order begin without entries from the
        // first. EXPECT is used so that the second width is still unregistered when the first one
        // fails.
        for (bool bThirtyTwo : order) EXPECT_EQ(0u, Regsvr32(bThirtyTwo, L"/u /s"));
    }
}
