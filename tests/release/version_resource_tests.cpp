// Every shipped binary carries a version resource with the project's version,
// read back the way installers and "kvscan --version" read it.  The table of
// binaries is this test's own; the build's list of the binaries it marks for
// release (KV_RELEASE_FILES) must name the same ones.

#include "kit/library.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the version resources of the binaries beside the test program against the version the
// build passes in as macros. A table gives each binary's name, file type and whether it registers
// itself; one test compares its names with the build's release list, the other loads each file's
// version block and checks its fixed part and its strings. ReadVersionInfo yields the block, empty
// on failure, and StringValue looks strings up inside it, so the block has to outlive the pointers
// taken from it.
struct VersionCase {
    const wchar_t* pszFile;
    DWORD dwFileType;
    bool bSelfRegister;
};

// A binary newly marked for release needs a row here, or the comparison with KV_RELEASE_FILES
// fails.
const VersionCase kBinaries[] = {
    {L"kvdevmgr.dll", VFT_DLL, true},
    {L"kvscan.exe", VFT_APP, false},
    {L"kvsample.dll", VFT_DLL, false},
    {L"kvtestdrv.dll", VFT_DLL, false},
    {L"kvsane.dll", VFT_DLL, false},
    {L"kvescl.dll", VFT_DLL, false},
    {L"kvwsd.dll", VFT_DLL, false},
    {L"kvscanoptps.dll", VFT_DLL, true},
    {L"kvdevmgr.ds", VFT_DLL, false},
};

std::vector<BYTE> ReadVersionInfo(const std::wstring& path)
{
    DWORD dwHandle = 0;
    const DWORD cb = ::GetFileVersionInfoSizeW(path.c_str(), &dwHandle);
    std::vector<BYTE> data(cb);
    // A size of 0 means there is no resource to read, and the second call is then skipped. Both
    // failures come back as an empty vector.
    if (cb == 0 || !::GetFileVersionInfoW(path.c_str(), 0, cb, data.data())) data.clear();
    return data;
}

// A value of the US English, Unicode string table, or null when absent.
const wchar_t* StringValue(std::vector<BYTE>& data, const wchar_t* pszName)
{
    void* pv = nullptr;
    UINT cch = 0;
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + pszName;
    return ::VerQueryValueW(data.data(), query.c_str(), &pv, &cch) ? static_cast<const wchar_t*>(pv) : nullptr;
}

// Takes a copy, so the caller's list keeps its order. Duplicates stay, so a name listed twice on
// one side only is a mismatch.
std::vector<std::string> Sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

TEST(VersionResource, TheTableNamesEveryReleaseBinary)
{
    std::vector<std::string> marked;
    std::istringstream list(KV_RELEASE_FILES);
    // Splits at commas alone; a space beside a comma would stay in the name and fail the
    // comparison.
    for (std::string name; std::getline(list, name, ',');) marked.push_back(name);
    std::vector<std::string> table;
    for (const VersionCase& c : kBinaries) table.emplace_back(c.pszFile, c.pszFile + wcslen(c.pszFile));
    EXPECT_EQ(Sorted(table), Sorted(marked)) << "this test's table, then the binaries kv_release_binary marks";
}

TEST(VersionResource, EveryBinaryCarriesTheProjectVersion)
{
    const DWORD dwMS = MAKELONG(KV_VERSION_MINOR, KV_VERSION_MAJOR);
    const DWORD dwLS = MAKELONG(KV_VERSION_TWEAK, KV_VERSION_PATCH);
    // a.b.c.d, every part written out.
    const std::wstring text = std::to_wstring(KV_VERSION_MAJOR) + L"." + std::to_wstring(KV_VERSION_MINOR) + L"." +
                              std::to_wstring(KV_VERSION_PATCH) + L"." + std::to_wstring(KV_VERSION_TWEAK);
    for (const VersionCase& c : kBinaries) {
        SCOPED_TRACE(testing::Message() << "file " << std::string(c.pszFile, c.pszFile + wcslen(c.pszFile)));
        std::vector<BYTE> data = ReadVersionInfo(kvtest::BesideExe(c.pszFile));
        // An ASSERT leaves the whole test, so the binaries after a failing one are not looked at
        // in that run.
        ASSERT_FALSE(data.empty()) << "no version resource";

        VS_FIXEDFILEINFO* pFixed = nullptr;
        UINT cb = 0;
        ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&pFixed), &cb));
        ASSERT_EQ(sizeof(VS_FIXEDFILEINFO), cb);
        EXPECT_EQ(VS_FFI_SIGNATURE, pFixed->dwSignature);
        EXPECT_EQ(dwMS, pFixed->dwFileVersionMS);
        EXPECT_EQ(dwLS, pFixed->dwFileVersionLS);
        EXPECT_EQ(dwMS, pFixed->dwProductVersionMS);
        EXPECT_EQ(dwLS, pFixed->dwProductVersionLS);
        EXPECT_EQ(c.dwFileType, pFixed->dwFileType);

        const wchar_t* pszFileVersion = StringValue(data, L"FileVersion");
        ASSERT_NE(nullptr, pszFileVersion);
        // Compares characters, because text is a std::wstring. The original file name below has a
        // plain pointer on both sides and needs EXPECT_STREQ, as EXPECT_EQ would compare
        // addresses.
        EXPECT_EQ(text, pszFileVersion);
        const wchar_t* pszProductVersion = StringValue(data, L"ProductVersion");
        ASSERT_NE(nullptr, pszProductVersion);
        EXPECT_EQ(text, pszProductVersion);
        const wchar_t* pszOriginal = StringValue(data, L"OriginalFilename");
        ASSERT_NE(nullptr, pszOriginal);
        EXPECT_STREQ(c.pszFile, pszOriginal);
        const wchar_t* pszDescription = StringValue(data, L"FileDescription");
        ASSERT_NE(nullptr, pszDescription);
        EXPECT_NE(L'\0', pszDescription[0]);
        // Installers register a server that says so, and only such a one.
        EXPECT_EQ(c.bSelfRegister, StringValue(data, L"OLESelfRegister") != nullptr);
    }
}

}  // namespace
