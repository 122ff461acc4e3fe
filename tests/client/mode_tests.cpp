// The mode decision end to end: the same program run under the Windows
// versions that Wine can present to it (HKCU\Software\Wine\AppDefaults).

#include "kit/device_store.h"
#include "kit/library.h"
#include "kit/process.h"
#include "kit/test_driver.h"

#include <gtest/gtest.h>

namespace {

const char kAppDefaults[] = "Software\\Wine\\AppDefaults\\mode_probe.exe";

void SetVersion(const char* pszVersion)
{
    HKEY hKey = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExA(HKEY_CURRENT_USER, kAppDefaults, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                               &hKey, nullptr));
    ::RegSetValueExA(hKey, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(pszVersion),
                     static_cast<DWORD>(strlen(pszVersion) + 1));
    ::RegCloseKey(hKey);
}

DWORD RunModeProbe(const std::wstring& args = L"")
{
    return kvtest::RunProcess(L"\"" + kvtest::BesideExe(L"mode_probe.exe") + L"\" " + args);
}

}  // namespace

TEST(Mode, ChosenFromTheVersionTheProgramSees)
{
    constexpr DWORD kStore = 10, kProbing = 11;
    struct {
        const char* pszVersion;
        DWORD dwExpected;
    } cases[] = {
        {"win95", kProbing},  // consumer 4.0
        {"win98", kStore},    // consumer 4.10
        {"nt40", kProbing},   // NT 4.0
        {"win2k", kStore},    // NT 5.0
        {"winxp", kStore},
        {"win10", kStore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszVersion);
        SetVersion(c.pszVersion);
        EXPECT_EQ(c.dwExpected, RunModeProbe());
    }
    ::RegDeleteTreeA(HKEY_CURRENT_USER, kAppDefaults);
}

class ModeEndToEnd : public kvtest::DeviceStoreTest {};

TEST_F(ModeEndToEnd, ProbingModeListsTheAnsweringDriverInsteadOfTheStore)
{
    kvtest::DriverScope scope({{kvtest::DriverClsid(7), kvtest::DriverBehaviour("E2E"), true}});
    kvtest::AddDevice({.index = "0000",
                       .friendlyName = "Stored scanner",
                       .createFileName = "\\\\.\\usbscan0",
                       .vornicClsid = kvtest::GuidText(kvtest::DriverClsid(7)),
                       .modelString = "620"});
    struct {
        const char* pszVersion;
        const wchar_t* pszListed;
    } cases[] = {
        {"nt40", L"\"Korvane Brimline E2Ec\""},
        {"win10", L"\"Stored scanner\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszVersion);
        SetVersion(c.pszVersion);
        EXPECT_EQ(0u, RunModeProbe(std::wstring(L"list ") + c.pszListed));
    }
    ::RegDeleteTreeA(HKEY_CURRENT_USER, kAppDefaults);
    EXPECT_EQ(0, kvtest::LiveDriverObjects());
}

TEST_F(ModeEndToEnd, ProbingModeComparesNamesIgnoringTheCaseOfEveryLetter)
{
    SetVersion("nt40");
    struct {
        const char* pszModel;
        const wchar_t* pszRequested;
        DWORD dwExpected;  // 0 found, 12 not
    } cases[] = {
        {"STRASSE", L"korvane BRIMLINE strasseC", 0},       // A to Z in either case
        {"STRASSE", L"Korvane Brimline STRASSE", 12},        // the trailing "c" is part of the name
        {"STRASSE", L"Korvane Brimline STRA\x00DF" L"Ec", 12},  // sharp s is not "SS"
        {"ABC", L"Korvane Brimline ABCc", 0},
        {"ABC", L"Korvane Brimline AB\x00AD" L"Cc", 12},      // a soft hyphen is a character of its own
        {"\xC4X", L"Korvane Brimline \x00E4xc", 0},           // letters beyond A to Z fold too
        {"\xC6", L"Korvane Brimline AEc", 12},                // a ligature is not its two letters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.pszRequested)));
        kvtest::DriverScope scope({{kvtest::DriverClsid(8), kvtest::DriverBehaviour(c.pszModel), true}});
        EXPECT_EQ(c.dwExpected, RunModeProbe(std::wstring(L"find \"") + c.pszRequested + L"\""));
    }
    ::RegDeleteTreeA(HKEY_CURRENT_USER, kAppDefaults);
    EXPECT_EQ(0, kvtest::LiveDriverObjects());
}
