// kvscan's SANE commands as a user runs them: discover on SANE's daemon,
// add through SetupAPI into the device class store, the device then used
// through the manager and kvscan like any other, and remove.

#include "base/com_ptr.h"
#include "drivers/sane_network/credential_store.h"
#include "drivers/sane_network/kvsane.h"
#include "kvdevmgr.h"
#include "kvscan/json_value.h"
#include "kvscan/kvscan_process.h"
#include "sane_network/sane_fixture.h"
#include "kit/device_store.h"
#include "kit/library.h"
#include "kit/process.h"

#include <devguid.h>
#include <gtest/gtest.h>
#include <setupapi.h>

#include <string>

namespace {

using kvtest::Describe;
using kvtest::Json;
using kvtest::JsonValue;
using kvtest::KvscanRun;
using kvtest::RunKvscan;
using kvtest::RunKvscanWithInput;
using kvtest::Wide;

std::wstring HostPort(const char* pszDaemon) { return L"127.0.0.1:" + std::to_wstring(kvtest::DaemonPort(pszDaemon)); }

// Whether SetupAPI has a device element of the imaging class whose driver
// key is the instance key index.
bool HasDeviceElement(const std::wstring& index)
{
    HDEVINFO hSet = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_IMAGE, nullptr, nullptr, 0);
    if (hSet == INVALID_HANDLE_VALUE) return false;
    bool bFound = false;
    SP_DEVINFO_DATA data{sizeof(data)};
    for (DWORD i = 0; i < 1000 && !bFound && ::SetupDiEnumDeviceInfo(hSet, i, &data); ++i) {
        wchar_t wsz[128] = {};
        if (::SetupDiGetDeviceRegistryPropertyW(hSet, &data, SPDRP_DRIVER, nullptr, reinterpret_cast<BYTE*>(wsz),
                                                sizeof(wsz) - 2, nullptr)) {
            const wchar_t* p = wcsrchr(wsz, L'\\');
            bFound = p && index == p + 1;
        }
    }
    ::SetupDiDestroyDeviceInfoList(hSet);
    return bFound;
}

CComPtr<IKVScnMgr7> CreateManager()
{
    CLSID clsid;
    CComPtr<IKVScnMgr7> p;
    EXPECT_EQ(S_OK, ::CLSIDFromProgID(L"Kvdevmgr.KVScnMgr", &clsid));
    EXPECT_EQ(S_OK, ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7, p.put_void()));
    return p;
}

// Takes out the device elements kvscan add makes (enumerator KVSANE), which
// the store's reset between cases leaves behind.
void RemoveAddedElements()
{
    HDEVINFO hSet = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_IMAGE, nullptr, nullptr, 0);
    if (hSet == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA data{sizeof(data)};
    for (DWORD i = 0; i < 1000 && ::SetupDiEnumDeviceInfo(hSet, i, &data);) {
        wchar_t wszId[256] = {};
        if (::SetupDiGetDeviceInstanceIdW(hSet, &data, wszId, ARRAYSIZE(wszId), nullptr) &&
            _wcsnicmp(wszId, L"ROOT\\KVSANE\\", 12) == 0 && ::SetupDiRemoveDevice(hSet, &data))
            continue;
        ++i;
    }
    ::SetupDiDestroyDeviceInfoList(hSet);
}

class SaneKvscan : public kvtest::DeviceStoreTest {
protected:
    void SetUp() override
    {
        kvtest::DeviceStoreTest::SetUp();
        RemoveAddedElements();
    }
    void TearDown() override
    {
        RemoveAddedElements();
        kvtest::DeviceStoreTest::TearDown();
    }
    static void SetUpTestSuite()
    {
        kvtest::Regsvr32Beside(L"kvdevmgr.dll");
        kvtest::Regsvr32Beside(L"kvsane.dll");
    }
    static void TearDownTestSuite()
    {
        kvtest::Regsvr32Beside(L"kvsane.dll", true);
        kvtest::Regsvr32Beside(L"kvdevmgr.dll", true);
    }
};

TEST_F(SaneKvscan, DiscoverListsTheDaemonsDevices)
{
    const KvscanRun run = RunKvscan({L"discover", HostPort("pattern"), L"--json"});
    ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
    const JsonValue doc = Json(run);
    ASSERT_EQ(2u, doc["devices"].items.size());
    const JsonValue& first = doc["devices"][0];
    EXPECT_EQ("test:0", first["name"].text);
    EXPECT_EQ("Noname", first["vendor"].text);
    EXPECT_EQ("frontend-tester", first["model"].text);
    EXPECT_EQ("virtual device", first["type"].text);
    EXPECT_EQ("sane://127.0.0.1:" + std::to_string(kvtest::DaemonPort("pattern")) + "/test:0", first["deviceName"].text);

    const KvscanRun text = RunKvscan({L"discover", HostPort("pattern")});
    ASSERT_EQ(0u, text.dwExitCode) << Describe(text);
    EXPECT_NE(std::string::npos, text.out.find("test:1  Noname  frontend-tester  virtual device")) << text.out;

    const KvscanRun closed = RunKvscan({L"discover", HostPort("closed")});
    EXPECT_EQ(3u, closed.dwExitCode) << Describe(closed);
    EXPECT_NE(std::string::npos, closed.err.find("no SANE daemon answers there")) << closed.err;
    for (const std::wstring& bad : {std::wstring(L"127.0.0.1:0"), std::wstring(L"::1"), std::wstring(L"[::1"), std::wstring()}) {
        std::vector<std::wstring> args{L"discover"};
        if (!bad.empty()) args.push_back(bad);
        EXPECT_EQ(2u, RunKvscan(args).dwExitCode) << "discover " << std::string(bad.begin(), bad.end());
    }
}

TEST_F(SaneKvscan, AddedDeviceWorksThroughTheManagerAndIsRemoved)
{
    const KvscanRun add = RunKvscan({L"add", HostPort("pattern"), L"test:0", L"--json"});
    ASSERT_EQ(0u, add.dwExitCode) << Describe(add);
    const JsonValue doc = Json(add);
    const std::wstring index = Wide(doc["index"].text);
    const std::string deviceName = "sane://127.0.0.1:" + std::to_string(kvtest::DaemonPort("pattern")) + "/test:0";
    EXPECT_EQ("Noname frontend-tester", doc["friendlyName"].text);
    EXPECT_EQ(deviceName, doc["deviceName"].text);
    EXPECT_TRUE(HasDeviceElement(index));

    // The manager lists it, finds it by name and by index, and makes it current.
    const CComPtr<IKVScnMgr7> pManager = CreateManager();
    ASSERT_TRUE(pManager);
    SCAN_DEV_INFO_EX record{};
    ASSERT_EQ(S_OK, pManager->GetScannerByFriendlyName2(const_cast<LPWSTR>(L"Noname frontend-tester"), &record));
    EXPECT_EQ(Wide(deviceName), record.wszDevName);
    EXPECT_EQ(5, record.wIOType);
    EXPECT_TRUE(record.clsidVornic == CLSID_KVSaneNetworkScanner);
    EXPECT_STREQ(L"frontend-tester", record.wszModelNumber);
    EXPECT_EQ(index, record.wszDevIndex);
    SCAN_DEV_INFO_EX byIndex{};
    EXPECT_EQ(S_OK, pManager->GetScannerByIndex(const_cast<LPWSTR>(index.c_str()), &byIndex));
    EXPECT_EQ(S_OK, pManager->SetCurrentScanner2(&record));
    SCAN_DEV_INFO_EX current{};
    CComPtr<IScanner> pScanner;
    ASSERT_EQ(S_OK, pManager->GetCurrentScannerInterface(&current, pScanner.put()));
    EXPECT_EQ(index, current.wszDevIndex);
    DWORD hSession = 0, dwError = 0;
    EXPECT_EQ(S_OK, pScanner->OpenScannerSession(current.wszDevName, current.wIOType, &hSession, &dwError));
    EXPECT_EQ(S_OK, pScanner->LockScanner(hSession, 0, 5000, &dwError));
    SCANNER_CAPABILITIES caps{};
    EXPECT_EQ(S_OK, pScanner->GetScannerCapabilities(hSession, &caps, &dwError));
    EXPECT_STREQ("frontend-tester", reinterpret_cast<const char*>(caps.byModelNumber));
    EXPECT_EQ(S_OK, pScanner->CloseScannerSession(hSession, &dwError));
    pScanner.reset();

    // kvscan's own commands on it: current, show, open, scan.
    const KvscanRun cur = RunKvscan({L"current", L"--json"});
    ASSERT_EQ(0u, cur.dwExitCode) << Describe(cur);
    EXPECT_NE(std::string::npos, cur.out.find(deviceName)) << cur.out;
    EXPECT_EQ(0u, RunKvscan({L"show", index}).dwExitCode);
    EXPECT_EQ(0u, RunKvscan({L"open", L"--current"}).dwExitCode);
    const std::wstring page = kvtest::BesideExe(L"sane_kvscan_page.bmp");
    const KvscanRun scan = RunKvscan({L"scan", L"--name", L"Noname frontend-tester", L"-o", page, L"--dpi", L"50", L"--json"});
    ASSERT_EQ(0u, scan.dwExitCode) << Describe(scan);
    EXPECT_EQ(393, Json(scan)["width"].number);  // the whole 200 mm at 50 dpi
    ::DeleteFileW(page.c_str());

    // A second add of the same device, or under the same name, is refused.
    const KvscanRun again = RunKvscan({L"add", HostPort("pattern"), L"test:0", L"--name", L"Another"});
    EXPECT_EQ(3u, again.dwExitCode) << Describe(again);
    EXPECT_EQ(3u, RunKvscan({L"add", HostPort("pattern"), L"test:1", L"--name", L"Noname frontend-tester"}).dwExitCode);

    const KvscanRun remove = RunKvscan({L"remove", index});
    ASSERT_EQ(0u, remove.dwExitCode) << Describe(remove);
    EXPECT_FALSE(HasDeviceElement(index));
    EXPECT_EQ(KVSCN_E_NO_DEVICE_KEY, pManager->GetScannerByIndex(const_cast<LPWSTR>(index.c_str()), &byIndex));
    EXPECT_EQ(KVSCN_E_NO_DEVICE, pManager->GetScannerByFriendlyName2(const_cast<LPWSTR>(L"Noname frontend-tester"), &record));
}

TEST_F(SaneKvscan, AddNamesTheDeviceAndRefusesUnknownOnes)
{
    const KvscanRun named = RunKvscan({L"add", HostPort("white"), L"test:1", L"--name", L"Front desk"});
    ASSERT_EQ(0u, named.dwExitCode) << Describe(named);
    const KvscanRun list = RunKvscan({L"list", L"--json"});
    ASSERT_EQ(0u, list.dwExitCode) << Describe(list);
    EXPECT_NE(std::string::npos, list.out.find("\"Front desk\"")) << list.out;

    const KvscanRun unknown = RunKvscan({L"add", HostPort("white"), L"test:9"});
    EXPECT_EQ(3u, unknown.dwExitCode) << Describe(unknown);
    EXPECT_NE(std::string::npos, unknown.err.find("the daemon has no such device")) << unknown.err;
    const KvscanRun all = RunKvscan({L"list", L"--all", L"--json"});
    EXPECT_EQ(std::string::npos, all.out.find("test:9")) << all.out;
    EXPECT_EQ(2u, RunKvscan({L"add", HostPort("white")}).dwExitCode);
    EXPECT_EQ(2u, RunKvscan({L"add", HostPort("white"), L"test:1", L"--name", L""}).dwExitCode);
}

TEST_F(SaneKvscan, LoginKeepsThePasswordThatADaemonAsksFor)
{
    // The daemon's users file names the backend: without credentials the
    // device cannot be opened, with the ones login keeps it can.
    const std::wstring daemon = HostPort("auth");
    const std::string hostPort(daemon.begin(), daemon.end());
    ASSERT_EQ(S_OK, sane::DeleteCredentials(hostPort));
    ASSERT_EQ(0u, RunKvscan({L"add", daemon, L"test:0", L"--name", L"Guarded"}).dwExitCode);
    const KvscanRun refused = RunKvscan({L"open", L"--name", L"Guarded"});
    EXPECT_EQ(3u, refused.dwExitCode) << Describe(refused);
    EXPECT_NE(std::string::npos, refused.err.find("the daemon refused access (see kvscan login)")) << refused.err;

    // No line on standard input is no password: nothing is stored.
    std::string user, password;
    const KvscanRun noInput = RunKvscanWithInput({L"login", daemon, L"kvuser"}, "");
    EXPECT_EQ(2u, noInput.dwExitCode) << Describe(noInput);
    EXPECT_NE(std::string::npos, noInput.err.find("no password")) << noInput.err;
    EXPECT_FALSE(sane::LoadCredentials(hostPort, &user, nullptr));

    const KvscanRun login = RunKvscanWithInput({L"login", daemon, L"kvuser"}, "s3cret\r\n");
    ASSERT_EQ(0u, login.dwExitCode) << Describe(login);
    ASSERT_TRUE(sane::LoadCredentials(hostPort, &user, &password));
    EXPECT_EQ("kvuser", user);
    EXPECT_EQ("s3cret", password);
    const KvscanRun opened = RunKvscan({L"open", L"--name", L"Guarded"});
    EXPECT_EQ(0u, opened.dwExitCode) << Describe(opened);

    EXPECT_EQ(0u, RunKvscan({L"login", daemon, L"--forget"}).dwExitCode);
    EXPECT_FALSE(sane::LoadCredentials(hostPort, &user, &password));
    EXPECT_EQ(2u, RunKvscan({L"login", daemon}).dwExitCode);
}

TEST_F(SaneKvscan, RemoveTakesOutOnlyWhatAddMade)
{
    kvtest::StoredDevice other;
    other.index = "0042";
    other.friendlyName = "Installed elsewhere";
    other.createFileName = "\\\\.\\usbscan0";
    other.vornicClsid = kvtest::GuidText(CLSID_KVSaneNetworkScanner);
    other.modelString = "M-1";
    kvtest::AddDevice(other);
    const KvscanRun run = RunKvscan({L"remove", L"0042"});
    EXPECT_EQ(3u, run.dwExitCode) << Describe(run);
    EXPECT_NE(std::string::npos, run.err.find("kvscan add did not make it")) << run.err;
    const CComPtr<IKVScnMgr7> pManager = CreateManager();
    ASSERT_TRUE(pManager);
    SCAN_DEV_INFO_EX record{};
    EXPECT_EQ(S_OK, pManager->GetScannerByIndex(const_cast<LPWSTR>(L"0042"), &record));
    EXPECT_EQ(1u, RunKvscan({L"remove", L"0043"}).dwExitCode);
    for (const wchar_t* psz : {L"abc", L"12345", L"..\\0042"}) EXPECT_EQ(2u, RunKvscan({L"remove", psz}).dwExitCode) << psz;
}

}  // namespace
