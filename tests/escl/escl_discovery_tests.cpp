// Finding eSCL scanners by DNS-SD through the platform's seam, with the
// records a network would give handed in: nothing is sent.

#include "drivers/escl/client/escl_discovery.h"
#include "drivers/escl/client/escl_installer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

/// \brief The network, as records per service type.
class CRecordedBrowser : public kvescl::IDnsSdBrowser {
public:
    HRESULT hr = S_OK;
    std::map<std::wstring, std::vector<kvescl::DNSSD_INSTANCE>> records;
    std::vector<std::wstring> browsed;
    DWORD dwLastBrowseMs = 0;

    HRESULT Browse(LPCWSTR pszServiceType, DWORD dwBrowseMs, std::vector<kvescl::DNSSD_INSTANCE>* pInstances) noexcept override
    {
        browsed.push_back(pszServiceType);
        dwLastBrowseMs = dwBrowseMs;
        *pInstances = records[pszServiceType];
        return hr;
    }
};

kvescl::DNSSD_INSTANCE Instance(const wchar_t* pszName, const wchar_t* pszIp4, const wchar_t* pszIp6,
                                const wchar_t* pszHost, WORD wPort,
                                std::vector<std::pair<std::wstring, std::wstring>> txt)
{
    kvescl::DNSSD_INSTANCE instance;
    instance.instanceName = pszName;
    instance.ip4 = pszIp4;
    instance.ip6 = pszIp6;
    instance.hostName = pszHost;
    instance.wPort = wPort;
    instance.txt = std::move(txt);
    return instance;
}

}  // namespace

// Each scanner's URL is the address, the SRV port and the TXT record's base
// path, as kvscan add URL takes it; what cannot be one is left out.
TEST(EsclDiscovery, ListsEachScannerByTheUrlAddTakes)
{
    CRecordedBrowser network;
    const auto office = Instance(L"Office._uscan._tcp.local", L"192.0.2.7", L"fd00:0:0:0:0:0:0:7", L"office.local",
                                 8080, {{L"txtvers", L"1"}, {L"ty", L"Kv Office 1"}, {L"rs", L"eSCL"}});
    network.records[L"_uscan._tcp.local"] = {
        office,
        office,  // the same scanner seen on another interface
        Instance(L"Lab._uscan._tcp.local", L"", L"fd00:0:0:0:0:0:0:8", L"lab.local", 80, {{L"RS", L"/scan/"}}),
        Instance(L"Desk._uscan._tcp.local", L"", L"fe80:0:0:0:0:0:0:1", L"desk.local.", 80, {{L"ty", L"Desk"}}),
        Instance(L"Plain._uscan._tcp.local", L"192.0.2.9", L"", L"", 80, {{L"rs", L""}}),
        Instance(L"Spaced._uscan._tcp.local", L"192.0.2.10", L"", L"", 80, {{L"rs", L"a b"}}),
        Instance(L"Portless._uscan._tcp.local", L"192.0.2.11", L"", L"", 0, {}),
        Instance(L"Nowhere._uscan._tcp.local", L"", L"", L"", 80, {}),
    };
    network.records[L"_uscans._tcp.local"] = {
        Instance(L"Office._uscans._tcp.local", L"192.0.2.7", L"", L"office.local", 443, {{L"rs", L"eSCL"}, {L"ty", L"Kv Office 1"}}),
    };
    CScopedSeam<kvescl::IDnsSdBrowser> seam(kvescl::DnsSdBrowser(), network);

    std::vector<kvescl::DISCOVERED_SCANNER> scanners;
    ASSERT_EQ(S_OK, kvescl::DiscoverScanners(1234, &scanners));
    EXPECT_EQ(std::vector<std::wstring>({L"_uscan._tcp.local", L"_uscans._tcp.local"}), network.browsed);
    EXPECT_EQ(1234u, network.dwLastBrowseMs);

    const struct {
        const char* pszName;
        const char* pszModel;
        const char* pszUrl;
        bool bHttps;
    } expected[] = {
        {"Desk", "Desk", "http://desk.local:80/eSCL", false},  // a link-local address needs an interface: the name
        {"Lab", "", "http://[fd00:0:0:0:0:0:0:8]:80/scan", false},
        {"Office", "Kv Office 1", "http://192.0.2.7:8080/eSCL", false},
        {"Office", "Kv Office 1", "https://192.0.2.7:443/eSCL", true},
        {"Plain", "", "http://192.0.2.9:80", false},
    };
    ASSERT_EQ(std::size(expected), scanners.size());
    for (size_t i = 0; i < scanners.size(); ++i) {
        SCOPED_TRACE(expected[i].pszUrl);
        EXPECT_EQ(expected[i].pszName, Narrow(scanners[i].name));
        EXPECT_EQ(expected[i].pszModel, Narrow(scanners[i].model));
        EXPECT_EQ(expected[i].pszUrl, Narrow(scanners[i].url));
        EXPECT_EQ(expected[i].bHttps, scanners[i].bHttps);
        // add takes it, and installs it under the same text.
        kvescl::SCANNER_INFO info;
        ASSERT_EQ(S_OK, kvescl::ParseScannerUrl(scanners[i].url, &info));
        EXPECT_EQ(scanners[i].url, info.deviceName);
    }
}

// A platform without browsing, or a browse that fails, is the answer: no list.
TEST(EsclDiscovery, APlatformThatCannotBrowseSaysSo)
{
    for (const HRESULT hr : {kvescl::E_DNSSD_NOT_OFFERED, HRESULT_FROM_WIN32(ERROR_TIMEOUT)}) {
        CRecordedBrowser network;
        network.hr = hr;
        network.records[L"_uscan._tcp.local"] = {Instance(L"A._uscan._tcp.local", L"192.0.2.7", L"", L"", 80, {})};
        CScopedSeam<kvescl::IDnsSdBrowser> seam(kvescl::DnsSdBrowser(), network);
        std::vector<kvescl::DISCOVERED_SCANNER> scanners(1);
        EXPECT_EQ(hr, kvescl::DiscoverScanners(10, &scanners));
        EXPECT_TRUE(scanners.empty());
    }
}
