// The 32-bit and the 64-bit library side by side in one 64-bit prefix: the
// same device class store, the same per-user current scanner.

#include "support/device_store.h"
#include "support/library.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The probe program of a build: this build's, or the 32-bit build's beside it.
std::wstring Probe(bool bThirtyTwo)
{
    return kvtest::BesideExe(bThirtyTwo ? L"..\\..\\win32\\bin\\mode_probe.exe" : L"mode_probe.exe");
}

DWORD RunProbe(bool bThirtyTwo, const std::wstring& args)
{
    std::wstring cmd = L"\"" + Probe(bThirtyTwo) + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 1000;
    ::WaitForSingleObject(pi.hProcess, 60000);
    DWORD dwExit = 1000;
    ::GetExitCodeProcess(pi.hProcess, &dwExit);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return dwExit;
}

class Bitness : public kvtest::DeviceStoreTest {};

}  // namespace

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
    kvtest::AddDevice({.index = "0001", .friendlyName = "Second", .createFileName = "\\\\.\\usbscan1",
                       .vornicClsid = driver, .modelString = "64"});
    const struct {
        bool bWriterThirtyTwo;
        const wchar_t* pszName;
    } cases[] = {{true, L"Second"}, {false, L"Shared"}, {false, L"Second"}, {true, L"Shared"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bWriterThirtyTwo ? "stored by the 32-bit library" : "stored by the 64-bit library");
        ASSERT_EQ(0u, RunProbe(c.bWriterThirtyTwo, std::wstring(L"use \"") + c.pszName + L"\""));
        EXPECT_EQ(0u, RunProbe(!c.bWriterThirtyTwo, std::wstring(L"current \"") + c.pszName + L"\""));
    }
}
