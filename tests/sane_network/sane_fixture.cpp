/*
 * Gives the gtest tests access to a fixture directory named by an environment variable. Its path
 * feeds the daemon port lookup, the file writer and the reference page reader, and the looked-up
 * port goes into the device name. ADD_FAILURE marks the test failed without stopping it, so
 * callers still receive a fallback value.
 */
#include "sane_network/sane_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kvtest {

std::string FixtureDir()
{
    const char* psz = std::getenv("KV_SANE_FIXTURE");
    if (psz == nullptr || psz[0] != '/') {
        ADD_FAILURE() << "KV_SANE_FIXTURE must name the daemons fixture directory";
        return std::string();
    }
    // An absolute path moves onto drive Z: and gains a trailing slash, so /tmp/fx becomes
    // Z:/tmp/fx/ and callers append bare file names.
    return std::string("Z:") + psz + "/";
}

unsigned short DaemonPort(const char* pszName)
{
    std::ifstream in(FixtureDir() + "daemons.txt");
    std::string name;
    unsigned port = 0;
    // Reads pairs of name and port; the first match wins.
    while (in >> name >> port)
        if (name == pszName) return static_cast<unsigned short>(port);
    ADD_FAILURE() << "no daemon " << pszName << " in daemons.txt";
    return 0;
}

std::wstring DeviceName(const char* pszDaemon, const char* pszDevice)
{
    const std::string text = "sane://127.0.0.1:" + std::to_string(DaemonPort(pszDaemon)) + "/" + pszDevice;
    return std::wstring(text.begin(), text.end());
}

bool TouchFixtureFile(const char* pszFile)
{
    std::ofstream out(FixtureDir() + pszFile);
    out << "now\n";
    return static_cast<bool>(out);
}

bool ReadReference(const char* pszName, PNM_PAGE* pPage)
{
    std::ifstream in(FixtureDir() + "ref/" + pszName + ".pnm", std::ios::binary);
    std::string magic;
    in >> magic;
    if (!in || magic.size() != 2 || magic[0] != 'P' || (magic[1] != '4' && magic[1] != '5' && magic[1] != '6')) {
        ADD_FAILURE() << "no PNM page " << pszName;
        return false;
    }
    pPage->kind = magic[1];
    // Header words, with comments, then one white-space byte before the samples.
    DWORD adw[3] = {0, 0, 1};
    // P4 headers carry no maximum value, so adw[2] keeps its preset 1.
    const int cWords = pPage->kind == '4' ? 2 : 3;
    for (int i = 0; i < cWords; ++i) {
        in >> std::ws;
        while (in.peek() == '#') {
            std::string comment;
            std::getline(in, comment);
            in >> std::ws;
        }
        in >> adw[i];
    }
    // Drops exactly one byte, because binary samples may themselves begin with a white-space
    // value.
    in.get();
    pPage->dwWidth = adw[0];
    pPage->dwHeight = adw[1];
    pPage->dwMaxValue = adw[2];
    pPage->data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return in.eof() || in.good();
}

}  // namespace kvtest
