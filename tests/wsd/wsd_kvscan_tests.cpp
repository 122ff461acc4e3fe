// kvscan add --wsd as a user runs it on the WS-Scan test scanner: the device
// is installed through SetupAPI with the WSD driver, named from its
// metadata, and its pages through the manager are sane-airscan's; discover
// --wsd finds devices through the seam, and says plainly where the system
// cannot probe.

#include "base/com_ptr.h"
#include "drivers/wsd/client/wsd_discovery.h"
#include "drivers/wsd/kvwsd.h"
#include "kvdevmgr.h"
#include "kvscanopt.h"
#include "kvscan/json_value.h"
#include "kvscan/kvscan_process.h"
#include "sane_network/sane_fixture.h"
#include "kit/device_store.h"
#include "kit/library.h"

#include <objbase.h>
#include <wsdbase.h>
#include <wsddisco.h>

#include <devguid.h>
#include <gtest/gtest.h>
#include <setupapi.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kvtest::Describe;
using kvtest::Json;
using kvtest::JsonValue;
using kvtest::KvscanRun;
using kvtest::RunKvscan;

std::wstring Url(const char* pszBase = "/wsd", const char* pszScanner = "wsd")
{
    const std::string text = "http://127.0.0.1:" + std::to_string(kvtest::DaemonPort(pszScanner)) + pszBase;
    return std::wstring(text.begin(), text.end());
}

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Takes out the device elements kvscan add makes (enumerator KVWSD).
void RemoveAddedElements()
{
    HDEVINFO hSet = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_IMAGE, nullptr, nullptr, 0);
    if (hSet == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA data{sizeof(data)};
    for (DWORD i = 0; i < 1000 && ::SetupDiEnumDeviceInfo(hSet, i, &data);) {
        wchar_t wszId[256] = {};
        if (::SetupDiGetDeviceInstanceIdW(hSet, &data, wszId, ARRAYSIZE(wszId), nullptr) &&
            _wcsnicmp(wszId, L"ROOT\\KVWSD\\", 11) == 0 && ::SetupDiRemoveDevice(hSet, &data))
            continue;
        ++i;
    }
    ::SetupDiDestroyDeviceInfoList(hSet);
}

class WsdKvscan : public kvtest::KvscanProcessTest {
protected:
    void SetUp() override
    {
        kvtest::KvscanProcessTest::SetUp();
        RemoveAddedElements();
    }
    void TearDown() override
    {
        RemoveAddedElements();
        kvtest::KvscanProcessTest::TearDown();
    }
    static void SetUpTestSuite() { Register(L"kvwsd.dll"); }
    static void TearDownTestSuite() { Unregister(L"kvwsd.dll"); }
};

TEST_F(WsdKvscan, AddedDeviceGivesAirscansPagesThroughTheManager)
{
    const KvscanRun add = RunKvscan({L"add", L"--wsd", Url(), L"--json"});
    ASSERT_EQ(0u, add.dwExitCode) << Describe(add);
    const JsonValue doc = Json(add);
    EXPECT_EQ("Kv Wsd Test", doc["friendlyName"].text) << "named by its metadata's FriendlyName";
    EXPECT_EQ("wsd:" + Narrow(Url()), doc["deviceName"].text);
    EXPECT_EQ("Kv Wsd Scanner", doc["modelNumber"].text);

    CLSID clsid;
    CComPtr<IKVScnMgr7> pManager;
    ASSERT_EQ(S_OK, ::CLSIDFromProgID(L"Kvdevmgr.KVScnMgr", &clsid));
    ASSERT_EQ(S_OK, ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7, pManager.put_void()));
    SCAN_DEV_INFO_EX record{};
    ASSERT_EQ(S_OK, pManager->GetScannerByFriendlyName2(const_cast<LPWSTR>(L"Kv Wsd Test"), &record));
    EXPECT_EQ(L"wsd:" + Url(), record.wszDevName);
    EXPECT_TRUE(record.clsidVornic == CLSID_KVWsdScanner);
    ASSERT_EQ(S_OK, pManager->SetCurrentScanner2(&record));

    // The manager's driver object, on the area the fixture asked airscan for.
    const struct {
        const char* pszRef;
        DWORD dwMode;
        WORD wRes;
    } cases[] = {{"colour100", KVWSD_MODE_COLOR, 100},
                 {"grey100", KVWSD_MODE_GREY, 100},
                 {"colour300area", KVWSD_MODE_COLOR, 300},
                 {"grey300area", KVWSD_MODE_GREY, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszRef);
        std::ifstream in(kvtest::FixtureDir() + "ref/" + c.pszRef + ".area");
        SCANNER_PARAMETERS params{};
        in >> params.dwLeft >> params.dwTop >> params.dwWidth >> params.dwLength;
        params.dwScanMode = c.dwMode;
        params.wXResolution = params.wYResolution = c.wRes;
        params.wScanMethod = KVWSD_SOURCE_PLATEN;
        SCAN_DEV_INFO_EX current{};
        CComPtr<IScanner> pScanner;
        ASSERT_EQ(S_OK, pManager->GetCurrentScannerInterface(&current, pScanner.put()));
        DWORD hSession = 0, dwError = 0;
        ASSERT_EQ(S_OK, pScanner->OpenScannerSession(current.wszDevName, current.wIOType, &hSession, &dwError));
        ASSERT_EQ(S_OK, pScanner->LockScanner(hSession, 0, 5000, &dwError));
        BUFFER_INFO buffer{};
        ASSERT_EQ(S_OK, pScanner->GetBufferInfo(hSession, &params, &buffer, &dwError));
        ASSERT_EQ(S_OK, pScanner->StartScan(hSession, &dwError));
        std::vector<BYTE> page(size_t{buffer.dwBytesPerLine} * buffer.dwPixelHeight);
        DWORD cbRead = 0;
        ASSERT_EQ(S_OK, pScanner->ReadScanEx(hSession, page.data(), static_cast<DWORD>(page.size()), &cbRead, &dwError));
        EXPECT_EQ(page.size(), cbRead);
        EXPECT_EQ(S_OK, pScanner->CloseScannerSession(hSession, &dwError));
        kvtest::PNM_PAGE reference;
        ASSERT_TRUE(kvtest::ReadReference(c.pszRef, &reference));
        EXPECT_EQ(reference.dwWidth, buffer.dwPixelWidth);
        EXPECT_TRUE(page == reference.data) << page.size() << " bytes against " << reference.data.size();
    }

    // The feeder's batch through the same driver object: one job, its pages
    // airscan's, then the shared "no documents" status.
    {
        std::ifstream in(kvtest::FixtureDir() + "ref/feeder.area");
        SCANNER_PARAMETERS params{};
        in >> params.dwLeft >> params.dwTop >> params.dwWidth >> params.dwLength;
        params.dwScanMode = KVWSD_MODE_COLOR;
        params.wXResolution = params.wYResolution = 75;
        params.wScanMethod = KVWSD_SOURCE_FEEDER;
        SCAN_DEV_INFO_EX current{};
        CComPtr<IScanner> pScanner;
        ASSERT_EQ(S_OK, pManager->GetCurrentScannerInterface(&current, pScanner.put()));
        DWORD hSession = 0, dwError = 0;
        ASSERT_EQ(S_OK, pScanner->OpenScannerSession(current.wszDevName, current.wIOType, &hSession, &dwError));
        ASSERT_EQ(S_OK, pScanner->LockScanner(hSession, 0, 5000, &dwError));
        BUFFER_INFO buffer{};
        ASSERT_EQ(S_OK, pScanner->GetBufferInfo(hSession, &params, &buffer, &dwError));
        for (int i = 1; i <= 3; ++i) {
            SCOPED_TRACE(testing::Message() << "feeder page " << i);
            ASSERT_EQ(S_OK, pScanner->StartScan(hSession, &dwError));
            std::vector<BYTE> page(size_t{buffer.dwBytesPerLine} * buffer.dwPixelHeight);
            DWORD cbRead = 0;
            ASSERT_EQ(S_OK, pScanner->ReadScanEx(hSession, page.data(), static_cast<DWORD>(page.size()), &cbRead, &dwError));
            EXPECT_EQ(page.size(), cbRead);
            kvtest::PNM_PAGE reference;
            ASSERT_TRUE(kvtest::ReadReference(("feeder-" + std::to_string(i)).c_str(), &reference));
            EXPECT_TRUE(page == reference.data) << page.size() << " bytes against " << reference.data.size();
        }
        EXPECT_EQ(KVDRV_E_NO_DOCUMENTS, pScanner->StartScan(hSession, &dwError));
        EXPECT_EQ(S_OK, pScanner->CloseScannerSession(hSession, &dwError));
    }

    // The same device again is the one installed.
    const KvscanRun again = RunKvscan({L"add", L"wsd:" + Url(), L"--json"});
    ASSERT_EQ(0u, again.dwExitCode) << Describe(again);
    EXPECT_TRUE(Json(again)["alreadyInstalled"].b);
    EXPECT_EQ(doc["index"].text, Json(again)["index"].text);
}

TEST_F(WsdKvscan, AddRefusesWhatIsNoWsdDevice)
{
    const struct {
        std::vector<std::wstring> args;
        DWORD dwExit;
    } cases[] = {
        {{L"add", L"--wsd", L"https://127.0.0.1/wsd"}, 2},
        {{L"add", L"--wsd", L"wsd:"}, 2},
        {{L"add", L"--wsd", Url(), L"--name", L""}, 2},
        {{L"add", L"--wsd", Url("/wsd", "closed")}, 3},
        {{L"add", L"--wsd", Url("/badxml/wsd")}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.args[2]));
        const KvscanRun run = RunKvscan(c.args);
        EXPECT_EQ(c.dwExit, run.dwExitCode) << Describe(run);
    }
}

/// \brief The network, as the XAddrs of the devices that answer.
class CRecordedProber : public kvwsd::IWsdProber {
public:
    HRESULT hr = S_OK;
    std::vector<std::vector<std::wstring>> devices;
    HRESULT Probe(DWORD, std::vector<std::vector<std::wstring>>* pDevices) noexcept override
    {
        *pDevices = devices;
        return hr;
    }
};

// Each device that answers is asked for its metadata at its first http://
// address (IPv4 first); what cannot be one, does not answer or is listed
// already is left out.
TEST(WsdDiscovery, ListsEachDeviceByTheNameAddTakes)
{
    CRecordedProber network;
    network.devices = {
        {L"http://[fd00::7]:5357/x " + Url()},           // IPv6 first in the list: IPv4 taken
        {Url()},                                          // the same device on another interface
        {L"https://127.0.0.1/wsd"},                       // no address the driver takes
        {Url("/wsd", "closed")},                          // does not answer
        {L"not a url", Url("/feeder10/wsd")},
        {},
    };
    CScopedSeam<kvwsd::IWsdProber> seam(kvwsd::WsdProber(), network);
    std::vector<kvwsd::DISCOVERED_SCANNER> scanners;
    ASSERT_EQ(S_OK, kvwsd::DiscoverScanners(100, &scanners));
    ASSERT_EQ(2u, scanners.size());
    EXPECT_EQ(L"wsd:" + Url(), scanners[0].deviceName);
    EXPECT_EQ(L"Kv Wsd Test", scanners[0].name);
    EXPECT_EQ(L"Kv Wsd Scanner", scanners[0].model);
    EXPECT_EQ(L"wsd:" + Url("/feeder10/wsd"), scanners[1].deviceName);

    network.hr = kvwsd::E_WSD_DISCOVERY_NOT_OFFERED;
    EXPECT_EQ(kvwsd::E_WSD_DISCOVERY_NOT_OFFERED, kvwsd::DiscoverScanners(100, &scanners));
    EXPECT_TRUE(scanners.empty());
}

// Where the system has no WS-Discovery client (Wine's wsdapi), one sentence
// says so and nothing is sent.  Where it has one the test does not run: it
// would probe the network.  Making a provider sends nothing.
TEST_F(WsdKvscan, DiscoverSaysPlainlyWhereTheSystemCannotProbe)
{
    bool bProbes = false;
    if (HMODULE hWsd = ::LoadLibraryW(L"wsdapi.dll")) {
        using CREATE = HRESULT(WINAPI*)(IWSDXMLContext*, IWSDiscoveryProvider**);
        const auto pCreate = reinterpret_cast<CREATE>(reinterpret_cast<void*>(::GetProcAddress(hWsd, "WSDCreateDiscoveryProvider")));
        IWSDiscoveryProvider* pProvider = nullptr;
        bProbes = pCreate && SUCCEEDED(pCreate(nullptr, &pProvider)) && pProvider;
        if (pProvider) pProvider->Release();
        ::FreeLibrary(hWsd);
    }
    if (bProbes) GTEST_SKIP() << "this system has a WS-Discovery client: kvscan discover would ask the network";

    const KvscanRun text = RunKvscan({L"discover", L"--wsd"});
    EXPECT_EQ(3u, text.dwExitCode) << Describe(text);
    EXPECT_NE(std::string::npos, text.err.find("this system offers no WS-Discovery client")) << text.err;
    EXPECT_NE(std::string::npos, text.err.find("kvscan add --wsd URL")) << text.err;
    EXPECT_EQ(2u, RunKvscan({L"discover", L"--wsd", L"127.0.0.1"}).dwExitCode) << "a HOST with --wsd";
}

}  // namespace
