// kvscan.exe as a user runs it: a process on the private prefix's store,
// with the library and the sample driver registered through regsvr32.

#include "kvscan/json_value.h"
#include "kvscan/kvscan_process.h"
#include "drivers/sample_scanner/kvsample.h"
#include "support/device_store.h"
#include "support/library.h"
#include "support/registry.h"
#include "support/test_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

namespace {

using kvtest::JsonValue;
using kvtest::KvscanRun;
using kvtest::RunKvscan;
using kvtest::StoredDevice;

const std::string kSample = kvtest::GuidText(CLSID_KVSampleScanner);
const std::string kCompanion = "{5C0E7A52-9F3B-4D61-8A1E-2B7C4D9E6F10}";

StoredDevice Present(const char* pszIndex, const char* pszName, const char* pszModel, const char* pszDevName)
{
    StoredDevice d;
    d.index = pszIndex;
    d.friendlyName = pszName;
    d.createFileName = pszDevName;
    d.vornicClsid = kSample;
    d.vornicIOType = 1;
    if (pszModel) d.modelString = pszModel;
    return d;
}

StoredDevice Absent(const char* pszIndex, const char* pszName, const char* pszModel)
{
    StoredDevice d = Present(pszIndex, pszName, pszModel, "");
    d.createFileName.reset();
    return d;
}

std::wstring StoreDump() { return kvtest::DumpTree(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Class"); }

std::wstring SettingsDump()
{
    return kvtest::DumpTree(HKEY_CURRENT_USER, L"Software\\Korvane\\Brimline\\kvdevmgr");
}

// The document of a --json run; fails the test when it is not valid JSON.
JsonValue Json(const KvscanRun& run)
{
    JsonValue value;
    std::string error;
    EXPECT_TRUE(kvtest::ParseJson(run.out, &value, &error)) << error << "\n" << run.out;
    EXPECT_EQ(JsonValue::Object, value.kind) << run.out;
    return value;
}

std::string Describe(const KvscanRun& run)
{
    return "exit " + std::to_string(run.dwExitCode) + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Utf8FromAnsi(const std::string& ansi)
{
    wchar_t wsz[512] = {};
    ::MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, wsz, 512);
    char sz[1024] = {};
    ::WideCharToMultiByte(CP_UTF8, 0, wsz, -1, sz, sizeof(sz), nullptr, nullptr);
    return sz;
}

std::string ReadWholeFile(const std::wstring& path)
{
    std::string bytes;
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return bytes;
    char buf[65536];
    DWORD cb = 0;
    while (::ReadFile(h, buf, sizeof(buf), &cb, nullptr) && cb) bytes.append(buf, cb);
    ::CloseHandle(h);
    return bytes;
}

class Kvscan : public kvtest::DeviceStoreTest {
protected:
    static void SetUpTestSuite()
    {
        kvtest::Regsvr32Beside(L"kvdevmgr.dll");
        kvtest::Regsvr32Beside(L"kvsample.dll");
    }
    static void TearDownTestSuite()
    {
        kvtest::Regsvr32Beside(L"kvsample.dll", true);
        kvtest::Regsvr32Beside(L"kvdevmgr.dll", true);
    }
};

}  // namespace

TEST_F(Kvscan, ListShowsPresentScannersAndAllWithTheirPresence)
{
    StoredDevice network = Present("0002", "Net", "N-1", "\\\\.\\net0");
    network.vornicIOType = 5;
    network.networkDeviceId = "net:192.0.2.7";
    StoredDevice parallel = Present("0003", "Par", "P-1", "LPT1");
    parallel.vornicIOType = 2;
    kvtest::AddDevices({Present("0000", "Alpha", "A-1", "\\\\.\\usbscan0"), Absent("0001", "Gone", "G-1"), network,
                        parallel});

    const KvscanRun present = RunKvscan({L"list"});
    ASSERT_EQ(0u, present.dwExitCode) << Describe(present);
    EXPECT_TRUE(Contains(present.out, "INDEX")) << present.out;
    for (const char* psz : {"0000", "Alpha", "A-1", "0002", "network", "0003", "parallel"})
        EXPECT_TRUE(Contains(present.out, psz)) << psz << "\n" << present.out;
    EXPECT_FALSE(Contains(present.out, "Gone")) << present.out;

    const JsonValue all = Json(RunKvscan({L"list", L"--all", L"--json"}));
    EXPECT_EQ("list", all["command"].text);
    EXPECT_TRUE(all["ok"].b);
    const JsonValue& scanners = all["scanners"];
    ASSERT_EQ(4u, scanners.items.size()) << all["scanners"].items.size();
    struct {
        const char* pszIndex;
        const char* pszName;
        int ioType;
        const char* pszIOType;
        bool bPresent;
    } expected[] = {{"0000", "Alpha", 1, "USB", true},
                    {"0001", "Gone", 1, "USB", false},
                    {"0002", "Net", 5, "network", true},
                    {"0003", "Par", 2, "parallel", true}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].pszIndex);
        EXPECT_EQ(expected[i].pszIndex, scanners[i]["index"].text);
        EXPECT_EQ(expected[i].pszName, scanners[i]["friendlyName"].text);
        EXPECT_EQ(expected[i].ioType, scanners[i]["ioType"].number);
        EXPECT_EQ(expected[i].pszIOType, scanners[i]["ioTypeName"].text);
        EXPECT_EQ(expected[i].bPresent, scanners[i]["present"].b);
        EXPECT_EQ(kSample, scanners[i]["driverClass"].text);
    }
    EXPECT_EQ("net:192.0.2.7", scanners[2]["deviceName"].text) << "a network device is named by its identifier";
}

TEST_F(Kvscan, AnEmptyStoreIsNoDevice)
{
    const KvscanRun text = RunKvscan({L"list"});
    EXPECT_EQ(1u, text.dwExitCode) << Describe(text);
    EXPECT_TRUE(Contains(text.err, "no scanner is present (0x80040001)")) << text.err;
    EXPECT_TRUE(text.out.empty()) << text.out;

    const KvscanRun json = RunKvscan({L"current", L"--json"});
    EXPECT_EQ(1u, json.dwExitCode) << Describe(json);
    const JsonValue doc = Json(json);
    EXPECT_FALSE(doc["ok"].b);
    EXPECT_EQ("0x80040001", doc["error"]["code"].text);
    EXPECT_EQ("KVSCN_E_NO_DEVICE", doc["error"]["name"].text);
    EXPECT_EQ("no scanner is present", doc["error"]["message"].text);
}

TEST_F(Kvscan, UseMakesANamedScannerCurrent)
{
    kvtest::AddDevices({Present("0000", "First", "F-1", "\\\\.\\usbscan0"),
                        Present("0001", "Second", "S-1", "\\\\.\\usbscan1"), Absent("0002", "Away", "W-1")});

    EXPECT_EQ("First", Json(RunKvscan({L"current", L"--json"}))["scanner"]["friendlyName"].text)
        << "with no choice stored, the first present scanner";

    const KvscanRun use = RunKvscan({L"use", L"second"});
    ASSERT_EQ(0u, use.dwExitCode) << Describe(use);
    EXPECT_TRUE(Contains(use.out, "Second")) << use.out;
    std::string stored;
    ASSERT_TRUE(kvtest::ReadSetting("FriendlyName", &stored));
    EXPECT_EQ("Second", stored) << "the device's own spelling is stored";
    EXPECT_EQ("0001", Json(RunKvscan({L"current", L"--json"}))["scanner"]["index"].text);

    struct {
        const wchar_t* pszName;
        DWORD dwExit;
    } refused[] = {{L"Nobody", 1}, {L"Away", 1}};
    for (const auto& c : refused) {
        SCOPED_TRACE(testing::Message() << "use " << c.pszName);
        const std::wstring before = SettingsDump();
        const KvscanRun run = RunKvscan({L"use", c.pszName});
        EXPECT_EQ(c.dwExit, run.dwExitCode) << Describe(run);
        EXPECT_TRUE(Contains(run.err, "(0x8004000")) << run.err;
        EXPECT_EQ(before, SettingsDump()) << "a refused choice changes nothing";
    }
}

TEST_F(Kvscan, WrongArgumentsAreUsageErrorsAndChangeNothing)
{
    kvtest::AddDevices({Present("0000", "First", "F-1", "\\\\.\\usbscan0"),
                        Present("0001", "Second", "S-1", "\\\\.\\usbscan1")});
    kvtest::WriteSetting("FriendlyName", "Second");
    kvtest::WriteSetting("CLSID", kSample);
    const std::vector<std::vector<std::wstring>> cases = {
        {},
        {L"frobnicate"},
        {L"list", L"extra"},
        {L"list", L"--bogus"},
        {L"list", L"--all", L"--all"},
        {L"use"},
        {L"use", L"First", L"Second"},
        {L"show"},
        {L"show", L"0000", L"--name", L"First"},
        {L"show", L"--serial"},
        {L"data", L"0000"},
        {L"data", L"00000", L"ModelString"},
        {L"open"},
        {L"open", L"First", L"--current"},
        {L"scan", L"--current"},
        {L"scan", L"--current", L"-o", L"x.bmp", L"--dpi", L"fast"},
        {L"scan", L"--current", L"-o", L"x.bmp", L"--mode", L"sepia"},
    };
    const std::wstring store = StoreDump(), settings = SettingsDump();
    for (const auto& args : cases) {
        std::string name;
        for (const auto& a : args) name += std::string(a.begin(), a.end()) + " ";
        SCOPED_TRACE("kvscan " + name);
        const KvscanRun run = RunKvscan(args);
        EXPECT_EQ(2u, run.dwExitCode) << Describe(run);
        EXPECT_TRUE(Contains(run.err, "kvscan --help")) << run.err;
        EXPECT_EQ(store, StoreDump());
        EXPECT_EQ(settings, SettingsDump());
    }

    const KvscanRun json = RunKvscan({L"use", L"--json"});
    EXPECT_EQ(2u, json.dwExitCode) << Describe(json);
    const JsonValue doc = Json(json);
    EXPECT_FALSE(doc["ok"].b);
    EXPECT_EQ("usage", doc["error"]["code"].text);

    const KvscanRun help = RunKvscan({L"--help"});
    EXPECT_EQ(0u, help.dwExitCode);
    for (const char* psz : {"0  success", "1  no such device", "2  usage error", "3  any other failure"})
        EXPECT_TRUE(Contains(help.out, psz)) << psz;
}

TEST_F(Kvscan, ShowFindsADeviceByIndexNameOrSerialWithItsDetails)
{
    StoredDevice full = Present("0000", "Full", "F-600", "\\\\.\\usbscan0");
    full.wendContextId = "CTX-SN77-X";
    full.exactModelString = "Full Flatbed 600";
    full.marnixClsid = kCompanion;
    StoredDevice absent = Absent("0001", "Resting", "R-1");
    absent.wendContextId = "CTX-SN88";
    kvtest::AddDevices({full, absent, Present("0002", "Plain", "P-1", "\\\\.\\usbscan2")});

    struct {
        std::vector<std::wstring> args;
        const char* pszIndex;
        bool bPresent;
        const char* pszContext;
        const char* pszExact;
        bool bCompanion;
    } cases[] = {
        {{L"show", L"0000"}, "0000", true, "CTX-SN77-X", "Full Flatbed 600", true},
        {{L"show", L"--name", L"FULL"}, "0000", true, "CTX-SN77-X", "Full Flatbed 600", true},
        {{L"show", L"--serial", L"SN77"}, "0000", true, "CTX-SN77-X", "Full Flatbed 600", true},
        {{L"show", L"--serial", L"SN88"}, "0001", false, "CTX-SN88", "R-1", false},
        {{L"show", L"0001"}, "0001", false, "CTX-SN88", "R-1", false},
        {{L"show", L"0002"}, "0002", true, "", "P-1", false},
    };
    for (auto& c : cases) {
        c.args.push_back(L"--json");
        SCOPED_TRACE(c.pszIndex);
        const KvscanRun run = RunKvscan(c.args);
        ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
        const JsonValue doc = Json(run);
        EXPECT_EQ(c.pszIndex, doc["scanner"]["index"].text);
        EXPECT_EQ(c.bPresent, doc["scanner"]["present"].b);
        EXPECT_EQ(c.pszContext, doc["contextId"].text);
        EXPECT_EQ(c.pszExact, doc["exactModelString"].text);
        if (c.bCompanion)
            EXPECT_EQ(kCompanion, doc["companionClass"].text);
        else
            EXPECT_EQ(JsonValue::Null, doc["companionClass"].kind);
    }

    const KvscanRun text = RunKvscan({L"show", L"0000"});
    for (const char* psz : {"Full Flatbed 600", "CTX-SN77-X", kCompanion.c_str(), "Present:             yes"})
        EXPECT_TRUE(Contains(text.out, psz)) << psz << "\n" << text.out;

    for (const auto& args : std::vector<std::vector<std::wstring>>{
             {L"show", L"0099"}, {L"show", L"--name", L"Nobody"}, {L"show", L"--serial", L"NOSUCH"}}) {
        const KvscanRun run = RunKvscan(args);
        EXPECT_EQ(1u, run.dwExitCode) << Describe(run);
    }
}

TEST_F(Kvscan, DataReadsDeviceValuesAsTextOrNumber)
{
    StoredDevice d = Present("0000", "Alpha", "A-1", "\\\\.\\usbscan0");
    d.raw.push_back({true, "Speed", REG_DWORD, std::string("\x2A\0\0\0", 4)});
    kvtest::AddDevices({d, Absent("0001", "Away", "W-9")});

    struct {
        std::vector<std::wstring> args;
        DWORD dwExit;
        const char* pszOut;
    } cases[] = {
        {{L"data", L"0000", L"ModelString"}, 0, "A-1\n"},
        {{L"data", L"0001", L"ModelString"}, 0, "W-9\n"},
        {{L"data", L"--number", L"0000", L"Speed"}, 0, "42\n"},
        {{L"data", L"--number", L"0000", L"VornicIOType"}, 0, "1\n"},
        {{L"data", L"0000", L"NoSuchValue"}, 3, ""},
        {{L"data", L"--number", L"0000", L"NoSuchValue"}, 3, ""},
        {{L"data", L"0099", L"ModelString"}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dwExit << " " << c.pszOut);
        const KvscanRun run = RunKvscan(c.args);
        EXPECT_EQ(c.dwExit, run.dwExitCode) << Describe(run);
        EXPECT_EQ(c.pszOut, run.out);
        if (c.dwExit) {
            EXPECT_TRUE(Contains(run.err, "(0x")) << run.err;
        }
    }
    const JsonValue doc = Json(RunKvscan({L"data", L"--number", L"0000", L"Speed", L"--json"}));
    EXPECT_EQ("number", doc["type"].text);
    EXPECT_EQ(42, doc["data"].number);
}

TEST_F(Kvscan, JsonTextIsEscapedAndUtf8)
{
    const std::string name = "Caf\xE9 \"Quoted\" back\\slash";
    kvtest::AddDevices({Present("0000", name.c_str(), "A-1", "\\\\.\\usbscan0")});
    const KvscanRun run = RunKvscan({L"list", L"--json"});
    ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
    EXPECT_TRUE(Contains(run.out, "\\\"Quoted\\\" back\\\\slash")) << run.out;
    EXPECT_EQ(Utf8FromAnsi(name), Json(run)["scanners"][0]["friendlyName"].text);
}

TEST_F(Kvscan, CompanionsListsDevicesWithACompanionClass)
{
    StoredDevice with = Present("0000", "Paired", "C-1", "\\\\.\\usbscan0");
    with.marnixClsid = kCompanion;
    StoredDevice away = Absent("0002", "Paired away", "C-2");
    away.marnixClsid = kCompanion;
    kvtest::AddDevices({with, Present("0001", "Single", "S-1", "\\\\.\\usbscan1"), away});

    const JsonValue present = Json(RunKvscan({L"companions", L"--json"}));
    ASSERT_EQ(1u, present["devices"].items.size());
    EXPECT_EQ("0000", present["devices"][0]["index"].text);
    EXPECT_EQ(kCompanion, present["devices"][0]["companionClass"].text);
    const JsonValue all = Json(RunKvscan({L"companions", L"--all", L"--json"}));
    ASSERT_EQ(2u, all["devices"].items.size());
    EXPECT_EQ("0002", all["devices"][1]["index"].text);
    EXPECT_TRUE(Contains(RunKvscan({L"companions"}).out, kCompanion));
}

TEST_F(Kvscan, DoctorSaysWhyEachMissingScannerIsMissing)
{
    const CLSID kSilent = kvtest::DriverClsid(1);
    kvtest::DriverScope drivers({{kSilent, kvtest::DriverBehaviour("X").FailOpen(E_FAIL)}});
    const std::string kUnregistered = "{0E0E0E0E-1111-2222-3333-444444444444}";

    StoredDevice noClass = Present("0002", "No class", "M", "\\\\.\\usbscan2");
    noClass.vornicClsid = "not-a-guid";
    StoredDevice noName = Present("0003", "", "M", "\\\\.\\usbscan3");
    noName.friendlyName.reset();
    StoredDevice noData = Present("0004", "No data", "M", "\\\\.\\usbscan4");
    noData.bDeviceData = false;
    StoredDevice unavailable = Present("0005", "Unavailable", nullptr, "\\\\.\\usbscan5");
    unavailable.vornicClsid = kUnregistered;
    StoredDevice silent = Present("0006", "Silent", nullptr, "\\\\.\\usbscan6");
    silent.vornicClsid = kvtest::GuidText(kSilent);
    StoredDevice network = Present("0007", "Net", "M", "\\\\.\\net0");
    network.vornicIOType = 5;
    StoredDevice longName = Present("00008", "Long key", "M", "\\\\.\\usbscan8");
    kvtest::AddDevices({Present("0000", "Fine", "M", "\\\\.\\usbscan0"), Absent("0001", "Away", "M"), noClass, noName,
                        noData, unavailable, silent, network, longName});

    const std::wstring before = StoreDump();
    const KvscanRun run = RunKvscan({L"doctor", L"--json"});
    ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
    EXPECT_EQ(before, StoreDump()) << "doctor only reads";
    const JsonValue doc = Json(run);
    struct {
        const char* pszKey;
        const char* pszListed;
        const char* pszReason;  // a part of the reason
    } expected[] = {
        {"0000", "present", "present"},
        {"0001", "installed", "not present (no CreateFileName)"},
        {"0002", "no", "no driver class (VornicCLSID missing or not a class identifier)"},
        {"0003", "no", "no friendly name"},
        {"0004", "no", "no DeviceData key"},
        {"0005", "no", "the driver could not be created"},
        {"0006", "no", "the driver did not answer"},
        {"0007", "no", "network device (VornicIOType 5) without a usable NetworkDeviceID"},
        {"00008", "no", "not a device index"},
    };
    const JsonValue& keys = doc["keys"];
    ASSERT_EQ(std::size(expected), keys.items.size()) << run.out;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.pszKey);
        const JsonValue* pKey = nullptr;
        for (const JsonValue& k : keys.items)
            if (k["key"].text == e.pszKey) pKey = &k;
        ASSERT_NE(nullptr, pKey);
        EXPECT_EQ(e.pszListed, (*pKey)["listed"].text);
        EXPECT_TRUE(Contains((*pKey)["reason"].text, e.pszReason)) << (*pKey)["reason"].text;
    }
    EXPECT_EQ(1, doc["summary"]["present"].number);
    EXPECT_EQ(1, doc["summary"]["installedOnly"].number);
    EXPECT_EQ(7, doc["summary"]["notListed"].number);
    for (const JsonValue& k : keys.items) {
        if (k["key"].text == "0005") {
            ASSERT_EQ(1u, k["notes"].items.size());
            EXPECT_TRUE(Contains(k["notes"][0].text, "is not registered")) << "names the unregistered driver class";
        }
    }

    const KvscanRun text = RunKvscan({L"doctor"});
    EXPECT_TRUE(Contains(text.out, "not listed: no friendly name")) << text.out;
    EXPECT_TRUE(Contains(text.out, "not listed: no DeviceData key")) << text.out;
    EXPECT_TRUE(Contains(text.out, "1 present, 1 installed only, 7 not listed")) << text.out;
}

TEST_F(Kvscan, OpenReportsTheDriversCapabilities)
{
    kvtest::AddDevices({Present("0000", "Alpha", "KVS-777", "\\\\.\\usbscan0")});
    const KvscanRun run = RunKvscan({L"open", L"Alpha", L"--json"});
    ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
    const JsonValue doc = Json(run);
    EXPECT_EQ("KVS-777", doc["capabilities"]["modelNumber"].text) << "the driver was created for the record's model";
    EXPECT_EQ(kSampleMaximumResolution, doc["capabilities"]["maximumXResolution"].number);
    EXPECT_EQ(static_cast<double>(kSamplePlatenWidth), doc["capabilities"]["maximumWidth"].number);

    const KvscanRun current = RunKvscan({L"open", L"--current"});
    EXPECT_EQ(0u, current.dwExitCode) << Describe(current);
    EXPECT_TRUE(Contains(current.out, "model number         KVS-777")) << current.out;

    const KvscanRun nobody = RunKvscan({L"open", L"Nobody"});
    EXPECT_EQ(1u, nobody.dwExitCode) << Describe(nobody);
    EXPECT_TRUE(Contains(nobody.err, "no scanner is present (0x80040001)")) << nobody.err;
}

TEST_F(Kvscan, DriverFailuresNameTheStepAndTheDriversCode)
{
    const CLSID kDriver = kvtest::DriverClsid(2);
    struct {
        const char* pszCase;
        kvtest::DriverBehaviour behaviour;
        const char* pszStep;
        const char* pszCode;
    } cases[] = {
        {"open refused", kvtest::DriverBehaviour("T").FailOpen(E_ACCESSDENIED), "OpenScannerSession", "0x80070005"},
        {"lock refused", kvtest::DriverBehaviour("T").FailLock(HRESULT_FROM_WIN32(ERROR_TIMEOUT)), "LockScanner",
         "0x800705B4"},
        {"capabilities refused", kvtest::DriverBehaviour("T").FailCapabilities(E_FAIL), "GetScannerCapabilities",
         "0x80004005"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        kvtest::ResetDeviceStore();
        kvtest::DriverScope drivers({{kDriver, c.behaviour}});
        StoredDevice d = Present("0000", "Tester", "T-1", "\\\\.\\usbscan0");
        d.vornicClsid = kvtest::GuidText(kDriver);
        kvtest::AddDevice(d);
        const KvscanRun run = RunKvscan({L"open", L"Tester", L"--json"});
        EXPECT_EQ(3u, run.dwExitCode) << Describe(run);
        const JsonValue doc = Json(run);
        EXPECT_EQ(c.pszStep, doc["during"].text);
        EXPECT_EQ(c.pszCode, doc["error"]["code"].text);
        EXPECT_EQ(c.pszCode, doc["details"]["driverErrorCode"].text) << "the driver's own error code";
        EXPECT_EQ("0000", doc["details"]["scanner"]["index"].text);
        const KvscanRun text = RunKvscan({L"open", L"Tester"});
        EXPECT_TRUE(Contains(text.err, std::string("kvscan open: ") + c.pszStep + ": ")) << text.err;
        EXPECT_TRUE(Contains(text.err, std::string("(") + c.pszCode + ")")) << text.err;
    }
}

TEST_F(Kvscan, ScanWritesAValidBmpOfThePage)
{
    kvtest::AddDevices({Present("0000", "Alpha", "KVS-777", "\\\\.\\usbscan0")});
    const std::wstring path = kvtest::BesideExe(L"kvscan_test_page.bmp");
    struct {
        const wchar_t* pszMode;
        const wchar_t* pszDpi;
        LONG lWidth, lHeight;
        WORD wBits;
        DWORD dwPalette;
    } cases[] = {
        {L"colour", L"50", 425, 550, 24, 0},
        {L"grey", L"60", 510, 660, 8, 256},
        {L"bw", L"75", 637, 825, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pszMode << " " << c.pszDpi);
        ::DeleteFileW(path.c_str());
        const KvscanRun run =
            RunKvscan({L"scan", L"--current", L"-o", path, L"--mode", c.pszMode, L"--dpi", c.pszDpi, L"--json"});
        ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
        const JsonValue doc = Json(run);
        EXPECT_EQ(c.lWidth, doc["width"].number);
        EXPECT_EQ(c.lHeight, doc["height"].number);

        const std::string bytes = ReadWholeFile(path);
        ASSERT_GE(bytes.size(), sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER));
        BITMAPFILEHEADER fh;
        BITMAPINFOHEADER ih;
        memcpy(&fh, bytes.data(), sizeof(fh));
        memcpy(&ih, bytes.data() + sizeof(fh), sizeof(ih));
        const DWORD dwStride = ((c.lWidth * c.wBits + 7) / 8 + 3) & ~3u;
        EXPECT_EQ(0x4D42, fh.bfType);
        EXPECT_EQ(bytes.size(), fh.bfSize);
        EXPECT_EQ(sizeof(fh) + sizeof(ih) + c.dwPalette * 4, fh.bfOffBits);
        EXPECT_EQ(c.lWidth, ih.biWidth);
        EXPECT_EQ(c.lHeight, ih.biHeight);
        EXPECT_EQ(c.wBits, ih.biBitCount);
        EXPECT_EQ(dwStride * c.lHeight, ih.biSizeImage);
        EXPECT_EQ(fh.bfOffBits + ih.biSizeImage, bytes.size());
        EXPECT_EQ(doc["fileBytes"].number, static_cast<double>(bytes.size()));
    }
    ::DeleteFileW(path.c_str());
}

TEST_F(Kvscan, SelectReportsTheDialogsStatus)
{
    // No scanner: the dialog has nothing to offer and no window opens.
    const KvscanRun run = RunKvscan({L"select", L"--json"});
    EXPECT_EQ(1u, run.dwExitCode) << Describe(run);
    const JsonValue doc = Json(run);
    EXPECT_FALSE(doc["ok"].b) << run.out;
    EXPECT_EQ("DlgGetScanner2(0)", doc["during"].text);
    EXPECT_EQ("0x80040001", doc["error"]["code"].text);
    const KvscanRun text = RunKvscan({L"select", L"--always"});
    EXPECT_EQ(1u, text.dwExitCode) << Describe(text);
    EXPECT_TRUE(Contains(text.err, "kvscan select: DlgGetScanner2(1): no scanner is present (0x80040001)")) << text.err;

    // One present scanner: chosen without a dialog, and made current.
    kvtest::AddDevices({Absent("0000", "Away", "W-1"), Present("0001", "Only", "O-1", "\\\\.\\usbscan1")});
    const KvscanRun one = RunKvscan({L"select", L"--json"});
    ASSERT_EQ(0u, one.dwExitCode) << Describe(one);
    EXPECT_EQ("0001", Json(one)["scanner"]["index"].text);
    std::string stored;
    ASSERT_TRUE(kvtest::ReadSetting("FriendlyName", &stored));
    EXPECT_EQ("Only", stored);
}

namespace {

struct FIND_DIALOG {
    DWORD dwProcessId;
    HWND hDlg;
};

BOOL CALLBACK FindDialogOf(HWND hWnd, LPARAM lParam)
{
    auto* pFind = reinterpret_cast<FIND_DIALOG*>(lParam);
    DWORD dwProcessId = 0;
    ::GetWindowThreadProcessId(hWnd, &dwProcessId);
    char szClass[16] = {};
    ::GetClassNameA(hWnd, szClass, sizeof(szClass));
    if (dwProcessId != pFind->dwProcessId || !::IsWindowVisible(hWnd) || strcmp(szClass, "#32770") != 0) return TRUE;
    pFind->hDlg = hWnd;
    return FALSE;
}

// The selection dialog kvscan shows, once it is on the screen; null after 10 s.
HWND WaitForDialogOf(DWORD dwProcessId)
{
    for (int i = 0; i < 200; ++i) {
        FIND_DIALOG find{dwProcessId, nullptr};
        ::EnumWindows(FindDialogOf, reinterpret_cast<LPARAM>(&find));
        if (find.hDlg) return find.hDlg;
        ::Sleep(50);
    }
    return nullptr;
}

}  // namespace

TEST_F(Kvscan, SelectAlwaysReportsWhatThePersonChoseInTheDialog)
{
    char szDisplay[256];
    if (::GetEnvironmentVariableA("DISPLAY", szDisplay, sizeof(szDisplay)) == 0)
        GTEST_SKIP() << "no X display: the dialog cannot show (tools/test.sh provides one)";
    kvtest::AddDevices({Present("0000", "Left", "L-1", "\\\\.\\usbscan0"),
                        Present("0001", "Right", "R-1", "\\\\.\\usbscan1")});
    const int kListId = 201;  // the scanner list of the selection dialog
    bool bShown = false;
    const KvscanRun run = RunKvscan({L"select", L"--always", L"--json"}, [&](DWORD dwProcessId) {
        const HWND hDlg = WaitForDialogOf(dwProcessId);
        if (hDlg == nullptr) return;
        bShown = true;
        const HWND hList = ::GetDlgItem(hDlg, kListId);
        DWORD_PTR dwResult = 0;
        ::SendMessageTimeoutA(hList, LB_SETCURSEL, 1, 0, SMTO_ABORTIFHUNG, 5000, &dwResult);
        ::PostMessageA(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(hDlg, IDOK)));
    });
    ASSERT_TRUE(bShown) << Describe(run);
    ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
    EXPECT_EQ("Right", Json(run)["scanner"]["friendlyName"].text);
    std::string stored;
    ASSERT_TRUE(kvtest::ReadSetting("FriendlyName", &stored));
    EXPECT_EQ("Right", stored) << "the choice is the current scanner now";

    const KvscanRun cancelled = RunKvscan({L"select", L"--always"}, [&](DWORD dwProcessId) {
        if (const HWND hDlg = WaitForDialogOf(dwProcessId)) ::PostMessageA(hDlg, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_EQ(3u, cancelled.dwExitCode) << Describe(cancelled);
    EXPECT_TRUE(Contains(cancelled.err, "kvscan select: DlgGetScanner2(1): the operation failed (0x80004005)"))
        << cancelled.err;
}
