#pragma once
// What the daemons fixture (sane_daemons.sh) left for the tests: the ports
// of its daemons and scanimage's pages.

#include <windows.h>

#include <string>
#include <vector>

namespace kvtest {

/// The fixture directory as a Windows path (KV_SANE_FIXTURE, a Unix path,
/// through Wine's drive Z:), with a trailing separator.
std::string FixtureDir();
/// The port of a daemon named in daemons.txt; 0 (and a test failure) when absent.
unsigned short DaemonPort(const char* pszName);
/// "sane://127.0.0.1:PORT/DEVICE" of a daemon's device.
std::wstring DeviceName(const char* pszDaemon, const char* pszDevice = "test:0");
/// Creates FILE in the fixture directory (the signal to kill the slow daemon).
bool TouchFixtureFile(const char* pszFile);

/// \brief A PNM page as scanimage wrote it.
struct PNM_PAGE {
    char kind = 0;        // '4' bitmap, '5' grey, '6' colour
    DWORD dwWidth = 0;
    DWORD dwHeight = 0;
    DWORD dwMaxValue = 0;  // 1 for bitmaps
    std::vector<BYTE> data;
};
/// Reads ref/NAME.pnm; false (and a test failure) when it cannot.
bool ReadReference(const char* pszName, PNM_PAGE* pPage);

}  // namespace kvtest
