// kvscan.exe as a user runs it: a process on the private prefix's store,
// with the library and the sample driver registered through regsvr32.

#include "base/chkey.h"
#include "base/com_ptr.h"
#include "kvscan/json_value.h"
#include "kvscan/kvscan_process.h"
#include "drivers/sample_scanner/kvsample.h"
#include "kvdevmgr.h"
#include "kit/device_store.h"
#include "kit/library.h"
#include "kit/registry.h"
#include "kit/test_driver.h"

#include <gtest/gtest.h>
#include <wincodec.h>

#include <array>
#include <cstring>
#include <iterator>

namespace {

using kvtest::Describe;
using kvtest::Json;
using kvtest::JsonValue;
using kvtest::KvscanRun;
using kvtest::RunKvscan;
using kvtest::RunKvscanWithStdError;
using kvtest::StoredDevice;

// The class identifier is turned into text once and serves two ends: the records below store it as
// their driver class, and the list test expects it back as driverClass. Both comparisons are by
// exact text, so braces and letter case have to be the ones kvscan prints.
const std::string kSample = kvtest::GuidText(CLSID_KVSampleScanner);
// A made-up class identifier for the companion-class tests. They store it in marnixClsid and look
// for the same characters in kvscan's output, so any change has to keep the braces and the
// upper-case digits.
const std::string kCompanion = "{5C0E7A52-9F3B-4D61-8A1E-2B7C4D9E6F10}";

// Builds the plain good record from which most tests start: the sample driver, interface type 1
// (listed as USB) and a device file name, which is what makes a scanner count as present. Tests
// then overwrite or reset single fields, so that a run differs from the good case in one known
// way.
StoredDevice Present(const char* pszIndex, const char* pszName, const char* pszModel, const char* pszDevName)
{
    StoredDevice d;
    d.index = pszIndex;
    d.friendlyName = pszName;
    d.createFileName = pszDevName;
    d.vornicClsid = kSample;
    d.vornicIOType = 1;
    // Null means "store no model". The test is needed because a std::string must not be built from
    // a null pointer; the field then keeps its unset default, which the driver tests in doctor
    // use.
    if (pszModel) d.modelString = pszModel;
    return d;
}

// An installed scanner that is not plugged in. The empty device name handed to Present is a
// placeholder: the reset below takes the value away altogether, and doctor gives that as the
// reason, "not present (no CreateFileName)".
StoredDevice Absent(const char* pszIndex, const char* pszName, const char* pszModel)
{
    StoredDevice d = Present(pszIndex, pszName, pszModel, "");
    d.createFileName.reset();
    return d;
}

// A textual snapshot of the device class tree. Tests take it before and after a run and compare
// the two strings, which proves that a command wrote nothing without naming the values it might
// have touched.
std::wstring StoreDump() { return kvtest::DumpTree(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Class"); }

// The same kind of snapshot for the user's own settings, where the chosen scanner is kept.
// Commands that are refused or cancelled must leave this text identical.
std::wstring SettingsDump()
{
    return kvtest::DumpTree(HKEY_CURRENT_USER, L"Software\\Korvane\\Brimline\\kvdevmgr");
}

// The search is by exact case and exact spacing, so fragments that include column padding also
// check the layout. An empty part would match any text; expected fragments must therefore not be
// empty.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Utf8Arg(const std::wstring& arg)
{
    // The length of -1 makes the conversion include the terminator, so the buffer can be returned
    // as a C string. The UTF-8 form with its terminator has to fit in 1024 bytes, which the short
    // arguments and paths used here do.
    char sz[1024] = {};
    ::WideCharToMultiByte(CP_UTF8, 0, arg.c_str(), -1, sz, sizeof(sz), nullptr, nullptr);
    return sz;
}

// Makes a readable label for SCOPED_TRACE, so that a failure inside a table loop names its command
// line. Arguments are not quoted and each is followed by a space: an empty argument shows as two
// spaces in a row.
std::string Joined(const std::vector<std::wstring>& args)
{
    std::string text;
    for (const std::wstring& a : args) text += Utf8Arg(a) + " ";
    return text;
}

// The verdict of one instance key in a doctor document; null when it has none.
const JsonValue* KeyVerdict(const JsonValue& doc, const char* pszKey)
{
    // The pointer returned refers to an element inside the document, so callers keep the document
    // in a named variable for as long as they use it. Null is a normal answer here; callers assert
    // on it before they dereference.
    for (const JsonValue& k : doc["keys"].items)
        if (k["key"].text == pszKey) return &k;
    return nullptr;
}

// Computes the expected UTF-8 for a text stored in the system's ANSI code page. The way leads
// through UTF-16 because Windows has no direct conversion. With code page 1252, for example, the
// byte E9 becomes U+00E9 and then C3 A9; using CP_ACP keeps the expectation right under other code
// pages too.
std::string Utf8FromAnsi(const std::string& ansi)
{
    wchar_t wsz[512] = {};
    ::MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, wsz, 512);
    char sz[1024] = {};
    ::WideCharToMultiByte(CP_UTF8, 0, wsz, -1, sz, sizeof(sz), nullptr, nullptr);
    return sz;
}

std::string ReadWholeFile(const std::wstring& path) { return kvtest::ReadFileBytes(path); }

// Adds nothing to the shared process fixture; it exists so that the tests below form one suite
// called Kvscan.
class Kvscan : public kvtest::KvscanProcessTest {};

}  // namespace

// Puts one scanner of each kind in the store: USB, absent, network and parallel. The plain list
// must leave out the absent one, while --all shows it in its place and marks it as not present.
TEST_F(Kvscan, ListShowsPresentScannersAndAllWithTheirPresence)
{
    StoredDevice network = Present("0002", "Net", "N-1", "\\\\.\\net0");
    network.vornicIOType = 5;
    // For interface type 5 this identifier is the name that has to be reported, not the device
    // file name "\\.\net0" given above. The doctor test shows that a network record without it is
    // not listed at all.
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
    // An ASSERT and not an EXPECT, because the loop below indexes four elements and must not run
    // on a shorter array.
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
    // Rows are compared by position, so the loop also checks the order: ascending index, with the
    // absent scanner 0001 between its present neighbours and not moved to the end.
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].pszIndex);
        // One side is a std::string, so gtest compares the characters. With two char pointers
        // EXPECT_EQ would compare addresses.
        EXPECT_EQ(expected[i].pszIndex, scanners[i]["index"].text);
        EXPECT_EQ(expected[i].pszName, scanners[i]["friendlyName"].text);
        EXPECT_EQ(expected[i].ioType, scanners[i]["ioType"].number);
        EXPECT_EQ(expected[i].pszIOType, scanners[i]["ioTypeName"].text);
        EXPECT_EQ(expected[i].bPresent, scanners[i]["present"].b);
        EXPECT_EQ(kSample, scanners[i]["driverClass"].text);
    }
    EXPECT_EQ("net:192.0.2.7", scanners[2]["deviceName"].text) << "a network device is named by its identifier";
}

TEST_F(Kvscan, AnEmptyStoreListsNothingAndHasNoCurrentScanner)
{
    // With an empty store both forms of the command must give the same answer: a sentence on
    // standard output, nothing on standard error, and exit code 0, since having no scanner is not
    // a failure of list.
    for (const std::vector<std::wstring>& args : std::vector<std::vector<std::wstring>>{{L"list"}, {L"list", L"--all"}}) {
        const KvscanRun text = RunKvscan(args);
        EXPECT_EQ(0u, text.dwExitCode) << Describe(text);
        EXPECT_EQ("No scanner is installed or present.\n", text.out);
        EXPECT_TRUE(text.err.empty()) << text.err;
    }
    const JsonValue list = Json(RunKvscan({L"list", L"--json"}));
    EXPECT_TRUE(list["ok"].b);
    // The kind is checked as well as the emptiness, so that a script can loop over "scanners"
    // without first testing for null.
    EXPECT_EQ(JsonValue::Array, list["scanners"].kind);
    EXPECT_TRUE(list["scanners"].items.empty());

    // With one absent scanner the sentence has to change: none is present, but one is installed,
    // and the text points to --all. The store is emptied again afterwards because the next part
    // needs it empty.
    kvtest::AddDevices({Absent("0000", "Away", "W-1")});
    const KvscanRun onlyAbsent = RunKvscan({L"list"});
    EXPECT_EQ(0u, onlyAbsent.dwExitCode) << Describe(onlyAbsent);
    EXPECT_TRUE(Contains(onlyAbsent.out, "No scanner is present; 1 installed (kvscan list --all).")) << onlyAbsent.out;
    kvtest::ResetDeviceStore();

    const KvscanRun json = RunKvscan({L"current", L"--json"});
    // Unlike list, current needs a scanner to answer with, so the same empty store gives exit code
    // 1 and an error document that names the manager call and its status.
    EXPECT_EQ(1u, json.dwExitCode) << Describe(json);
    const JsonValue doc = Json(json);
    EXPECT_FALSE(doc["ok"].b);
    EXPECT_EQ("status", doc["error"]["kind"].text);
    EXPECT_EQ("GetCurrentScanner2", doc["error"]["during"].text);
    EXPECT_EQ("0x80040001", doc["error"]["status"]["code"].text);
    // The status is printed as an unsigned number: 0x80040001 is 2147483648 + 262144 + 1 =
    // 2147745793. Read as a signed HRESULT it would be -2147221503, which scripts would find hard
    // to match with the hexadecimal text.
    EXPECT_EQ(2147745793.0, doc["error"]["status"]["value"].number) << "the status as a number too";
    EXPECT_EQ("KVSCN_E_NO_DEVICE", doc["error"]["status"]["name"].text);
    EXPECT_EQ("no scanner is present (0x80040001)", doc["error"]["message"].text);
}

TEST_F(Kvscan, UseMakesANamedScannerCurrent)
{
    kvtest::AddDevices({Present("0000", "First", "F-1", "\\\\.\\usbscan0"),
                        Present("0001", "Second", "S-1", "\\\\.\\usbscan1"), Absent("0002", "Away", "W-1")});

    // Asking for the current scanner with no choice stored also stores the scanner found, as a
    // later test checks in detail. The use command below therefore replaces an existing choice and
    // does not just fill an empty setting.
    EXPECT_EQ("First", Json(RunKvscan({L"current", L"--json"}))["scanner"]["friendlyName"].text)
        << "with no choice stored, the first present scanner";

    // The name is given in lower case on purpose: the lookup ignores case, but what is written to
    // the settings must be the device's own spelling, "Second".
    const KvscanRun use = RunKvscan({L"use", L"second"});
    ASSERT_EQ(0u, use.dwExitCode) << Describe(use);
    EXPECT_TRUE(Contains(use.out, "Second")) << use.out;
    std::string stored;
    ASSERT_TRUE(kvtest::ReadSetting("FriendlyName", &stored));
    EXPECT_EQ("Second", stored) << "the device's own spelling is stored";
    EXPECT_EQ("0001", Json(RunKvscan({L"current", L"--json"}))["scanner"]["index"].text);

    // One name that no record has and one whose scanner is installed but absent. The two refusals
    // end in different codes, 0x80040001 and 0x80040002, which is why the fragment looked for in
    // the error text stops before the last digit.
    for (const wchar_t* pszName : {L"Nobody", L"Away"}) {
        SCOPED_TRACE(testing::Message() << "use " << pszName);
        // Taken anew for each name, after the earlier successful choice of "Second", so the
        // comparison shows that a refusal keeps the existing choice and does not fall back to the
        // first scanner.
        const std::wstring before = SettingsDump();
        const KvscanRun run = RunKvscan({L"use", pszName});
        EXPECT_EQ(1u, run.dwExitCode) << Describe(run);
        EXPECT_TRUE(Contains(run.err, "(0x8004000")) << run.err;
        EXPECT_EQ(before, SettingsDump()) << "a refused choice changes nothing";
    }
}

// Runs a table of malformed command lines against a store in which well-formed ones would find a
// scanner. Each must end with exit code 2 and a pointer to --help, and leave store and settings
// untouched.
TEST_F(Kvscan, WrongArgumentsAreUsageErrorsAndChangeNothing)
{
    kvtest::AddDevices({Present("0000", "First", "F-1", "\\\\.\\usbscan0"),
                        Present("0001", "Second", "S-1", "\\\\.\\usbscan1")});
    // The stored choice is the second scanner, under its exact name and class. A run that quietly
    // fell back to the default would store "First", and so show up in the settings comparison.
    kvtest::WriteSetting("FriendlyName", "Second");
    kvtest::WriteSetting("CLSID", kSample);
    // Each row breaks one rule: no command, an unknown command, a surplus or repeated argument, a
    // missing operand or option value, two ways of naming the scanner at once, an index of five
    // digits, an empty name, or a resolution, mode or file extension that is not accepted. An
    // output name without an extension is refused as well.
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
        {L"show", L"--name", L""},
        {L"open"},
        {L"open", L"0000", L"--current"},
        {L"open", L"--name", L"First", L"--serial", L"SN"},
        {L"open", L"First"},
        {L"scan", L"--current"},
        {L"scan", L"--current", L"-o", L"x.bmp", L"--dpi", L"fast"},
        {L"scan", L"--current", L"-o", L"x.bmp", L"--mode", L"sepia"},
        {L"scan", L"--current", L"-o", L"x.gif"},
        {L"scan", L"--current", L"-o", L"x"},
        {L"help", L"frobnicate"},
    };
    // Both snapshots are taken once, before the loop. If one case changes something, that case and
    // those after it fail, so look at the first failure reported.
    const std::wstring store = StoreDump(), settings = SettingsDump();
    for (const auto& args : cases) {
        SCOPED_TRACE("kvscan " + Joined(args));
        const KvscanRun run = RunKvscan(args);
        EXPECT_EQ(2u, run.dwExitCode) << Describe(run);
        EXPECT_TRUE(Contains(run.err, "kvscan --help")) << run.err;
        // In text mode the message goes to standard error alone, so that output piped to another
        // program stays empty when the arguments are wrong.
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_EQ(store, StoreDump());
        EXPECT_EQ(settings, SettingsDump());
    }

    // Usage errors have the one error shape, before or after the command word.
    struct {
        std::vector<std::wstring> args;
        const char* pszCommand;  // null: no command was recognised
    } jsonCases[] = {
        {{L"use", L"--json"}, "use"},
        {{L"--json", L"list", L"--bogus"}, "list"},
        {{L"--json", L"frobnicate"}, nullptr},
        {{L"--json"}, nullptr},
    };
    // With --json the error document goes to standard output, even when the option stands before a
    // command that turns out to be unknown or is not there. "command" is then null, since there is
    // no recognised word to report.
    for (const auto& c : jsonCases) {
        SCOPED_TRACE(c.pszCommand ? c.pszCommand : "(none)");
        const KvscanRun run = RunKvscan(c.args);
        EXPECT_EQ(2u, run.dwExitCode) << Describe(run);
        const JsonValue doc = Json(run);
        EXPECT_FALSE(doc["ok"].b);
        EXPECT_EQ("usage", doc["error"]["kind"].text);
        // A usage error comes from reading the arguments and not from a manager or driver call, so
        // there is no status code; the member is null and not a made-up number.
        EXPECT_EQ(JsonValue::Null, doc["error"]["status"].kind);
        EXPECT_FALSE(doc["error"]["message"].text.empty());
        if (c.pszCommand)
            EXPECT_EQ(c.pszCommand, doc["command"].text);
        else
            EXPECT_EQ(JsonValue::Null, doc["command"].kind);
    }

    // The four exit codes are part of the help text. Scripts rely on them, and the tests here
    // check 0, 1, 2 and 3 in actual runs, so text and behaviour have to change together.
    const KvscanRun help = RunKvscan({L"--help"});
    EXPECT_EQ(0u, help.dwExitCode);
    for (const char* psz : {"0  success", "1  no such device", "2  usage error", "3  any other failure"})
        EXPECT_TRUE(Contains(help.out, psz)) << psz;
}

TEST_F(Kvscan, ShowFindsADeviceByIndexNameOrSerialWithItsDetails)
{
    StoredDevice full = Present("0000", "Full", "F-600", "\\\\.\\usbscan0");
    // The serial number searched for below is "SN77", which is just a part of this context
    // identifier. The lookup by --serial must therefore match inside the text and not demand
    // equality.
    full.wendContextId = "CTX-SN77-X";
    full.exactModelString = "Full Flatbed 600";
    full.marnixClsid = kCompanion;
    StoredDevice absent = Absent("0001", "Resting", "R-1");
    absent.wendContextId = "CTX-SN88";
    // The third scanner has no context identifier, exact model or companion class; it supplies the
    // cases in which these details are null or are filled from another value.
    kvtest::AddDevices({full, absent, Present("0002", "Plain", "P-1", "\\\\.\\usbscan2")});

    // The last columns state what is shown when a value is not stored. The exact model falls back
    // to the model string, so 0001 shows "R-1" and 0002 shows "P-1". The absent scanner 0001 is
    // found both by serial and by index.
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
    // The rows are not const because --json is appended to each argument list in place.
    for (auto& c : cases) {
        c.args.push_back(L"--json");
        SCOPED_TRACE(c.pszIndex);
        const KvscanRun run = RunKvscan(c.args);
        ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
        const JsonValue doc = Json(run);
        EXPECT_EQ(c.pszIndex, doc["scanner"]["index"].text);
        EXPECT_EQ(c.bPresent, doc["scanner"]["present"].b);
        EXPECT_EQ(c.pszContext, doc["contextId"].text);
        // An empty expected text stands for "not stored". The text comparison above cannot tell
        // null from an empty string, since both read as "", so the kind is compared too: string
        // for "CTX-SN88", null for scanner 0002.
        EXPECT_EQ(*c.pszContext ? JsonValue::String : JsonValue::Null, doc["contextId"].kind) << "absent is null";
        EXPECT_EQ(c.pszExact, doc["exactModelString"].text);
        if (c.bCompanion)
            EXPECT_EQ(kCompanion, doc["companionClass"].text);
        else
            EXPECT_EQ(JsonValue::Null, doc["companionClass"].kind);
    }

    const KvscanRun text = RunKvscan({L"show", L"0000"});
    for (const char* psz : {"Full Flatbed 600", "CTX-SN77-X", kCompanion.c_str(), "Present:             yes"})
        EXPECT_TRUE(Contains(text.out, psz)) << psz << "\n" << text.out;

    // One failed lookup for each way of naming a scanner. All three must give exit code 1, "no
    // such device", and not 2, because the command lines themselves are well formed.
    for (const auto& args : std::vector<std::vector<std::wstring>>{
             {L"show", L"0099"}, {L"show", L"--name", L"Nobody"}, {L"show", L"--serial", L"NOSUCH"}}) {
        const KvscanRun run = RunKvscan(args);
        EXPECT_EQ(1u, run.dwExitCode) << Describe(run);
    }
}

TEST_F(Kvscan, DataReadsDeviceValuesAsTextOrNumber)
{
    StoredDevice d = Present("0000", "Alpha", "A-1", "\\\\.\\usbscan0");
    // The explicit length is needed because the bytes contain zeros, at which a plain C string
    // would end. Registry numbers are little-endian, so 2A 00 00 00 is 42.
    d.raw.push_back({true, "Speed", REG_DWORD, std::string("\x2A\0\0\0", 4)});
    d.raw.push_back({true, "Blob", REG_BINARY, std::string("\x01\xAB\0\xFF", 4)});
    // A 64-bit value, 0x8000000000000001. Even with --number it is expected back as eight bytes in
    // hexadecimal: the number form covers the 32-bit type.
    d.raw.push_back({true, "Wide", REG_QWORD, std::string("\x01\0\0\0\0\0\0\x80", 8)});
    kvtest::AddDevices({d, Absent("0001", "Away", "W-9")});

    // Without --number a DWORD is printed as its bytes, with it as a decimal number. The failures
    // are told apart by exit code: 3 when the value exists but is text and a number was asked for,
    // 1 when the value or the device does not exist. The absent scanner 0001 can still be read.
    struct {
        std::vector<std::wstring> args;
        DWORD dwExit;
        const char* pszOut;
    } cases[] = {
        {{L"data", L"0000", L"ModelString"}, 0, "A-1\n"},
        {{L"data", L"0001", L"ModelString"}, 0, "W-9\n"},
        {{L"data", L"--number", L"0000", L"Speed"}, 0, "42\n"},
        {{L"data", L"--number", L"0000", L"VornicIOType"}, 0, "1\n"},
        {{L"data", L"0000", L"Blob"}, 0, "01 AB 00 FF\n"},
        {{L"data", L"0000", L"Speed"}, 0, "2A 00 00 00\n"},
        {{L"data", L"--number", L"0000", L"Wide"}, 0, "01 00 00 00 00 00 00 80\n"},
        {{L"data", L"--number", L"0000", L"ModelString"}, 3, ""},
        {{L"data", L"0000", L"NoSuchValue"}, 1, ""},
        {{L"data", L"--number", L"0000", L"NoSuchValue"}, 1, ""},
        {{L"data", L"0099", L"ModelString"}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dwExit << " " << c.pszOut);
        const KvscanRun run = RunKvscan(c.args);
        EXPECT_EQ(c.dwExit, run.dwExitCode) << Describe(run);
        // The whole output is compared, line end included. For the failing rows this also means
        // that nothing may reach standard output.
        EXPECT_EQ(c.pszOut, run.out);
        if (c.dwExit) {
            EXPECT_FALSE(run.err.empty());
        }
        // The value name is the last argument in every row, so it identifies the rows whose value
        // does not exist. Those must say so, and not claim that the device is unknown.
        if (Contains(Utf8Arg(c.args.back()), "NoSuchValue")) {
            EXPECT_TRUE(Contains(run.err, "no such value")) << run.err;
        }
    }
    // The document writes the same bytes without separators, "01AB00FF" against "01 AB 00 FF" in
    // the text form, and gives their number separately. Size 4 confirms that the zero byte in the
    // middle did not end the value.
    const JsonValue blob = Json(RunKvscan({L"data", L"0000", L"Blob", L"--json"}));
    EXPECT_EQ("bytes", blob["type"].text);
    EXPECT_EQ("REG_BINARY", blob["registryType"].text);
    EXPECT_EQ("01AB00FF", blob["data"].text);
    EXPECT_EQ(4, blob["size"].number);
    const KvscanRun missing = RunKvscan({L"data", L"0000", L"NoSuchValue", L"--json"});
    EXPECT_EQ(1u, missing.dwExitCode);
    EXPECT_EQ("no such value", Json(missing)["error"]["message"].text);
    const JsonValue doc = Json(RunKvscan({L"data", L"--number", L"0000", L"Speed", L"--json"}));
    EXPECT_EQ("number", doc["type"].text);
    EXPECT_EQ(42, doc["data"].number);
}

TEST_F(Kvscan, JsonTextIsEscapedAndUtf8)
{
    // The name joins the three hard cases: a byte above 7F in the ANSI code page, quotation marks
    // and a backslash. The space after \xE9 matters, because a hexadecimal escape takes in every
    // hexadecimal digit that follows it.
    const std::string name = "Caf\xE9 \"Quoted\" back\\slash";
    kvtest::AddDevices({Present("0000", name.c_str(), "A-1", "\\\\.\\usbscan0")});
    const KvscanRun run = RunKvscan({L"list", L"--json"});
    ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
    // The raw output is searched before it is parsed, so that the escaping is checked by itself:
    // each quotation mark and each backslash must have a backslash before it. The comparison after
    // it shows that parsing gives back the original name in UTF-8.
    EXPECT_TRUE(Contains(run.out, "\\\"Quoted\\\" back\\\\slash")) << run.out;
    EXPECT_EQ(Utf8FromAnsi(name), Json(run)["scanners"][0]["friendlyName"].text);
}

// Three scanners cover the selection: one present with a companion class, one present without, and
// one absent with. The plain command must return the first; --all adds the absent one but still
// leaves out 0001.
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

    // The store is rebuilt with just the scanner that has no companion class. An empty result is a
    // normal answer, with exit code 0, a sentence in text mode and an empty array in the document.
    kvtest::ResetDeviceStore();
    kvtest::AddDevices({Present("0001", "Single", "S-1", "\\\\.\\usbscan1")});
    const KvscanRun none = RunKvscan({L"companions"});
    EXPECT_EQ(0u, none.dwExitCode) << Describe(none);
    EXPECT_EQ("No scanner with a companion class is present.\n", none.out);
    const JsonValue empty = Json(RunKvscan({L"companions", L"--all", L"--json"}));
    EXPECT_EQ(JsonValue::Array, empty["devices"].kind);
    EXPECT_TRUE(empty["devices"].items.empty());
}

// Fills the store with one scanner in order and eight that each lack or break one thing, then
// checks that doctor gives the matching reason for every key, including the one key that is not a
// valid index.
TEST_F(Kvscan, DoctorSaysWhyEachMissingScannerIsMissing)
{
    const CLSID kSilent = kvtest::DriverClsid(1);
    // This driver is registered and can be created, but refuses to open a session. That separates
    // "the driver did not answer" from "the driver could not be created", which the unregistered
    // class below stands for. The scope object has a name, so it lives through both doctor runs.
    kvtest::DriverScope drivers({{kSilent, kvtest::DriverBehaviour("X").FailOpen(E_FAIL)}});
    const std::string kUnregistered = "{0E0E0E0E-1111-2222-3333-444444444444}";

    // From here each record starts as a good one and is damaged in a single place, so that no
    // second fault can hide the reason under test. Scanners 0005 and 0006 carry no model string,
    // and theirs are the two verdicts that come from the driver.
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
    // The key name has five digits where an index has four. Doctor must report it and not pass
    // over it in silence, since such a key would otherwise be installed and invisible.
    StoredDevice longName = Present("00008", "Long key", "M", "\\\\.\\usbscan8");
    kvtest::AddDevices({Present("0000", "Fine", "M", "\\\\.\\usbscan0"), Absent("0001", "Away", "M"), noClass, noName,
                        noData, unavailable, silent, network, longName});

    const std::wstring before = StoreDump();
    const KvscanRun run = RunKvscan({L"doctor", L"--json"});
    ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
    EXPECT_EQ(before, StoreDump()) << "doctor only reads";
    const JsonValue doc = Json(run);
    // The reason code is compared whole, as scripts depend on it; the reason text just has to
    // contain the given part, so its wording can grow without breaking the test.
    struct {
        const char* pszKey;
        const char* pszListed;
        const char* pszCode;    // the stable reason code
        const char* pszReason;  // a part of the reason's text
    } expected[] = {
        {"0000", "present", "present", "present"},
        {"0001", "installed", "installed-only", "not present (no CreateFileName)"},
        {"0002", "no", "no-driver-class", "no driver class (VornicCLSID missing or not a class identifier)"},
        {"0003", "no", "no-friendly-name", "no friendly name"},
        {"0004", "no", "no-device-data", "no DeviceData key"},
        {"0005", "no", "driver-unavailable", "the driver could not be created"},
        {"0006", "no", "driver-no-answer", "the driver did not answer"},
        {"0007", "no", "network-device-without-id", "network device (VornicIOType 5) without a usable NetworkDeviceID"},
        {"00008", "no", "not-a-device-index", "not a device index"},
    };
    const JsonValue& keys = doc["keys"];
    // The counts must agree exactly. The loop below finds keys by name and would not notice an
    // extra or doubled verdict.
    ASSERT_EQ(std::size(expected), keys.items.size()) << run.out;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.pszKey);
        const JsonValue* pKey = KeyVerdict(doc, e.pszKey);
        ASSERT_NE(nullptr, pKey);
        EXPECT_EQ(e.pszListed, (*pKey)["listed"].text);
        EXPECT_EQ(e.pszCode, (*pKey)["reason"].text);
        EXPECT_TRUE(Contains((*pKey)["reasonText"].text, e.pszReason)) << (*pKey)["reasonText"].text;
    }
    // The three totals partition the keys: 1 present + 1 installed only + 7 not listed = the 9
    // records added. A new record in the table changes one of them and the text summary checked at
    // the end.
    EXPECT_EQ(1, doc["summary"]["present"].number);
    EXPECT_EQ(1, doc["summary"]["installedOnly"].number);
    EXPECT_EQ(7, doc["summary"]["notListed"].number);
    // The pointer can be followed without another test, because the loop above asserted a verdict
    // for every key in the table, 0005 among them.
    const JsonValue& unavailableKey = *KeyVerdict(doc, "0005");
    // The reason says what stopped the listing, and the note says what lies behind it. The driver
    // could not be created because its class is not registered, and the note has to name that
    // class.
    ASSERT_EQ(1u, unavailableKey["notes"].items.size());
    EXPECT_EQ("driver-not-registered", unavailableKey["notes"][0]["code"].text);
    EXPECT_TRUE(Contains(unavailableKey["notes"][0]["message"].text, kUnregistered + " is not registered"))
        << "names the unregistered driver class";

    const KvscanRun text = RunKvscan({L"doctor"});
    EXPECT_TRUE(Contains(text.out, "not listed: no friendly name")) << text.out;
    EXPECT_TRUE(Contains(text.out, "not listed: no DeviceData key")) << text.out;
    EXPECT_TRUE(Contains(text.out, "1 present, 1 installed only, 7 not listed")) << text.out;
}

TEST_F(Kvscan, OpenReportsTheDriversCapabilities)
{
    // The model string is unusual on purpose. When it comes back as the driver's model number, it
    // has travelled from the store through the manager into the driver and out again in the
    // capabilities.
    kvtest::AddDevices({Present("0000", "Alpha", "KVS-777", "\\\\.\\usbscan0")});
    const KvscanRun run = RunKvscan({L"open", L"--name", L"Alpha", L"--json"});
    ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
    const JsonValue doc = Json(run);
    EXPECT_EQ("KVS-777", doc["capabilities"]["modelNumber"].text) << "the driver was created for the record's model";
    EXPECT_EQ(kSampleMaximumResolution, doc["capabilities"]["maximumXResolution"].number);
    // Numbers in the parsed document are doubles, so the constant from the driver's header is
    // converted before it is compared.
    EXPECT_EQ(static_cast<double>(kSamplePlatenWidth), doc["capabilities"]["maximumWidth"].number);

    const KvscanRun current = RunKvscan({L"open", L"--current"});
    EXPECT_EQ(0u, current.dwExitCode) << Describe(current);
    EXPECT_TRUE(Contains(current.out, "model number         KVS-777")) << current.out;
    EXPECT_TRUE(Contains(current.out, "scan modes           colour, grey, black and white\n")) << current.out;
    EXPECT_TRUE(Contains(current.out, "grey depths          1 and 8 bits per channel\n")) << current.out;

    // Index, name in another case, and current scanner must all lead to the same record. No choice
    // was stored, so --current settles on the one scanner that is present.
    for (const std::vector<std::wstring>& args : std::vector<std::vector<std::wstring>>{
             {L"open", L"0000"}, {L"open", L"--name", L"alpha"}, {L"open", L"--current"}}) {
        SCOPED_TRACE(Joined(args));
        std::vector<std::wstring> json = args;
        json.push_back(L"--json");
        const KvscanRun named = RunKvscan(json);
        ASSERT_EQ(0u, named.dwExitCode) << Describe(named);
        EXPECT_EQ("0000", Json(named)["scanner"]["index"].text);
    }
}

// Lets the driver fail at opening, at locking and at reading the capabilities in turn. Each run
// must end with exit code 3 and name the failing step, so that a user can tell a refused session
// from a locked scanner.
TEST_F(Kvscan, DriverFailuresNameTheStepAndTheDriversCode)
{
    const CLSID kDriver = kvtest::DriverClsid(2);
    // The expected codes follow from the failures set up in each row. HRESULT_FROM_WIN32 of
    // ERROR_TIMEOUT, for instance, puts 1460 (0x5B4) below 0x80070000, which gives 0x800705B4.
    // Sentences may stop early where the rest of the wording is not under test.
    struct {
        const char* pszCase;
        kvtest::DriverBehaviour behaviour;
        const char* pszStep;
        const char* pszCode;
        const char* pszSentence;  // what was tried, with which scanner, and why
        const char* pszDetail;    // the call and its status
    } cases[] = {
        {"open refused", kvtest::DriverBehaviour("T").FailOpen(E_ACCESSDENIED), "OpenScannerSession", "0x80070005",
         "kvscan open: could not open the scanner \"Tester\" (index 0000): access is denied (0x80070005)\n",
         "\n  OpenScannerSession answered E_ACCESSDENIED 0x80070005\n"},
        {"lock refused", kvtest::DriverBehaviour("T").FailLock(HRESULT_FROM_WIN32(ERROR_TIMEOUT)), "LockScanner",
         "0x800705B4", "kvscan open: could not lock the scanner \"Tester\" (index 0000): the scanner is locked by",
         "\n  LockScanner answered ERROR_TIMEOUT 0x800705B4\n"},
        {"capabilities refused", kvtest::DriverBehaviour("T").FailCapabilities(E_FAIL), "GetScannerCapabilities",
         "0x80004005", "kvscan open: could not read the capabilities of the scanner \"Tester\" (index 0000): ",
         "\n  GetScannerCapabilities answered E_FAIL 0x80004005\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        // Each case adds a device at index 0000 again, so the store has to be emptied first. The
        // driver scope is also made inside the loop, because the behaviour of the one class
        // differs from row to row.
        kvtest::ResetDeviceStore();
        kvtest::DriverScope drivers({{kDriver, c.behaviour}});
        StoredDevice d = Present("0000", "Tester", "T-1", "\\\\.\\usbscan0");
        d.vornicClsid = kvtest::GuidText(kDriver);
        kvtest::AddDevice(d);
        const KvscanRun run = RunKvscan({L"open", L"--name", L"Tester", L"--json"});
        EXPECT_EQ(3u, run.dwExitCode) << Describe(run);
        const JsonValue doc = Json(run);
        EXPECT_EQ(c.pszStep, doc["error"]["during"].text);
        EXPECT_EQ(c.pszCode, doc["error"]["status"]["code"].text);
        // Compares two members of the same document: the general status and the driver's own code
        // must agree, so the manager's layer has not replaced the driver's answer by one of its
        // own.
        EXPECT_EQ(doc["error"]["status"]["value"].number, doc["error"]["details"]["driverErrorCode"].number)
            << "the driver's own error code, as a number";
        EXPECT_EQ("0000", doc["error"]["details"]["scanner"]["index"].text);
        const KvscanRun text = RunKvscan({L"open", L"0000"});
        EXPECT_TRUE(Contains(text.err, c.pszSentence)) << text.err;
        EXPECT_TRUE(Contains(text.err, c.pszDetail)) << text.err;
        // The table holds the console form of the sentence, while the document leaves out the
        // command prefix. Skipping the 13 characters of "kvscan open: " and dropping a final line
        // end turns one into the other, so the wording is written down once.
        std::string sentence = c.pszSentence + strlen("kvscan open: ");
        if (sentence.back() == '\n') sentence.pop_back();
        EXPECT_TRUE(Contains(doc["error"]["message"].text, sentence)) << doc["error"]["message"].text;
    }
}

// Checks the headers of the written bitmap against the page size and against the real length of
// the file, once for each scan mode.
TEST_F(Kvscan, ScanWritesAValidBmpOfThePage)
{
    StoredDevice alpha = Present("0000", "Alpha", "KVS-777", "\\\\.\\usbscan0");
    // The scan below picks its scanner by serial, and that search looks in the context identifier;
    // without this line it would find nothing.
    alpha.wendContextId = "CTX-SN42";
    kvtest::AddDevices({alpha});
    const std::wstring path = kvtest::BesideExe(L"kvscan_test_page.bmp");
    // The sizes are those of a page of 8.5 by 11 inches with fractions cut: 50 dpi gives 425 x
    // 550, and 75 dpi gives 637 (from 637.5) x 825. Grey needs a palette of 256 entries, black and
    // white one of 2, and 24-bit colour none.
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
        // An earlier file of that name is deleted before each scan, so the bytes checked below can
        // come from this run alone.
        SCOPED_TRACE(testing::Message() << c.pszMode << " " << c.pszDpi);
        ::DeleteFileW(path.c_str());
        const KvscanRun run = RunKvscan(
            {L"scan", L"--serial", L"SN42", L"-o", path, L"--mode", c.pszMode, L"--dpi", c.pszDpi, L"--json"});
        ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
        const JsonValue doc = Json(run);
        EXPECT_EQ(Utf8Arg(c.pszMode), doc["mode"].text);
        EXPECT_EQ(c.lWidth, doc["width"].number);
        EXPECT_EQ(c.lHeight, doc["height"].number);

        const std::string bytes = ReadWholeFile(path);
        ASSERT_GE(bytes.size(), sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER));
        BITMAPFILEHEADER fh;
        BITMAPINFOHEADER ih;
        // The headers are copied out because the second begins at offset 14 of the buffer, where
        // its 32-bit fields would not be aligned for direct access.
        memcpy(&fh, bytes.data(), sizeof(fh));
        memcpy(&ih, bytes.data() + sizeof(fh), sizeof(ih));
        // Bitmap rows are rounded up to whole bytes and then to a multiple of four. Colour: 425 x
        // 24 bits = 1275 bytes, padded to 1276. Grey: 510, padded to 512. Black and white: 637
        // bits take 80 bytes, already a multiple of four.
        const DWORD dwStride = ((c.lWidth * c.wBits + 7) / 8 + 3) & ~3u;
        EXPECT_EQ(0x4D42, fh.bfType);
        // The header is true to the file: its size counts the palette.
        EXPECT_EQ(bytes.size(), fh.bfSize);
        // The pixels start after both headers and the palette, at four bytes an entry: 14 + 40 +
        // 256 x 4 = 1078 for grey, 62 for black and white, 54 for colour.
        EXPECT_EQ(sizeof(fh) + sizeof(ih) + c.dwPalette * 4, fh.bfOffBits);
        EXPECT_EQ(c.lWidth, ih.biWidth);
        // The height must be positive, which in this format means that the rows are stored from
        // the bottom up; a negative value would stand for a top-down image.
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
    // Nothing is in the store yet, and no choice can be made. The number in the reported call is
    // its argument, 0 for plain select and 1 with --always, and neither form may open a window
    // that would block the test.
    EXPECT_EQ(1u, run.dwExitCode) << Describe(run);
    const JsonValue doc = Json(run);
    EXPECT_FALSE(doc["ok"].b) << run.out;
    EXPECT_EQ("DlgGetScanner2(0)", doc["error"]["during"].text);
    EXPECT_EQ("0x80040001", doc["error"]["status"]["code"].text);
    const KvscanRun text = RunKvscan({L"select", L"--always"});
    EXPECT_EQ(1u, text.dwExitCode) << Describe(text);
    EXPECT_TRUE(Contains(text.err, "kvscan select: DlgGetScanner2(1): no scanner is present (0x80040001)")) << text.err;

    // One present scanner: chosen without a dialog, and made current.
    kvtest::AddDevices({Absent("0000", "Away", "W-1"), Present("0001", "Only", "O-1", "\\\\.\\usbscan1")});
    // Just one of the two scanners is present, so there is nothing to ask. The absent one must not
    // count as an alternative, or this run would wait for an answer in a dialog.
    const KvscanRun one = RunKvscan({L"select", L"--json"});
    ASSERT_EQ(0u, one.dwExitCode) << Describe(one);
    EXPECT_EQ("0001", Json(one)["scanner"]["index"].text);
    EXPECT_TRUE(Json(one)["chosen"].b);
    // Selecting also stores the choice, which is read back from the settings here and not taken
    // from what kvscan says.
    std::string stored;
    ASSERT_TRUE(kvtest::ReadSetting("FriendlyName", &stored));
    EXPECT_EQ("Only", stored);
}

namespace {

// Carries the question and the answer through the single LPARAM of EnumWindows: the process to
// look for goes in, and the window found comes out, staying null when there is none.
struct FIND_DIALOG {
    DWORD dwProcessId;
    HWND hDlg;
};

// Called for each top-level window. TRUE goes on to the next one; FALSE ends the enumeration at
// the first match, so the handle stored is not overwritten by a later window.
BOOL CALLBACK FindDialogOf(HWND hWnd, LPARAM lParam)
{
    auto* pFind = reinterpret_cast<FIND_DIALOG*>(lParam);
    DWORD dwProcessId = 0;
    ::GetWindowThreadProcessId(hWnd, &dwProcessId);
    // Sixteen characters are plenty: a longer class name is cut to fifteen and can then not be
    // equal to the six characters compared below.
    char szClass[16] = {};
    ::GetClassNameA(hWnd, szClass, sizeof(szClass));
    // "#32770" is the class Windows gives to dialog boxes. The visibility test matters as well,
    // because a dialog exists before it is shown and the test must not act on it that early.
    if (dwProcessId != pFind->dwProcessId || !::IsWindowVisible(hWnd) || strcmp(szClass, "#32770") != 0) return TRUE;
    pFind->hDlg = hWnd;
    return FALSE;
}

// The selection dialog kvscan shows, once it is on the screen; null after 10 s.
HWND WaitForDialogOf(DWORD dwProcessId)
{
    // 200 rounds with 50 ms between them make up the ten seconds. The search record is made anew
    // in each round, so the answer belongs to that round.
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
    // Without a display the dialog could not appear and the wait would run out, so the test is
    // skipped and not failed.
    if (::GetEnvironmentVariableA("DISPLAY", szDisplay, sizeof(szDisplay)) == 0)
        GTEST_SKIP() << "no X display: the dialog cannot show (tools/test.sh provides one)";
    // Two present scanners are needed for a real choice. The test picks the second one, "Right",
    // since a result of "Left" could also come from falling back to the first scanner.
    kvtest::AddDevices({Present("0000", "Left", "L-1", "\\\\.\\usbscan0"),
                        Present("0001", "Right", "R-1", "\\\\.\\usbscan1")});
    // The number has to agree with the control's identifier in the dialog resource; otherwise
    // GetDlgItem finds no list and the selection stays where it was.
    const int kListId = 201;  // the scanner list of the selection dialog
    bool bShown = false;
    // The callback acts for the person: it gets the process number, waits for that process's
    // dialog, and selects and confirms. If no dialog appears, bShown stays false and the assertion
    // after the run reports it.
    const KvscanRun run = RunKvscan({L"select", L"--always", L"--json"}, [&](DWORD dwProcessId) {
        const HWND hDlg = WaitForDialogOf(dwProcessId);
        if (hDlg == nullptr) return;
        bShown = true;
        const HWND hList = ::GetDlgItem(hDlg, kListId);
        // The selection is sent, with a limit of five seconds, so it has taken effect before OK is
        // pressed. OK is then posted, which returns at once and does not tie the callback to the
        // closing of the dialog.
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

    // Cancel is the person's choice: said as such, exit 1, and nothing is changed.
    const std::wstring settings = SettingsDump();
    // Both output forms are cancelled against the settings stored by the choice above, so the
    // comparison shows that "Right" stays the current scanner.
    for (const bool bJson : {false, true}) {
        std::vector<std::wstring> args{L"select", L"--always"};
        if (bJson) args.push_back(L"--json");
        const KvscanRun cancelled = RunKvscan(args, [&](DWORD dwProcessId) {
            if (const HWND hDlg = WaitForDialogOf(dwProcessId)) ::PostMessageA(hDlg, WM_COMMAND, IDCANCEL, 0);
        });
        EXPECT_EQ(1u, cancelled.dwExitCode) << Describe(cancelled);
        // Exit code 1 here is an answer and not an error, so standard error stays empty and the
        // sentence goes to standard output.
        EXPECT_TRUE(cancelled.err.empty()) << cancelled.err;
        if (bJson) {
            const JsonValue doc = Json(cancelled);
            // Has tells a member that is there and false from one that is not there; the check of
            // the value alone would not show that "chosen" is always written.
            EXPECT_TRUE(doc.Has("chosen"));
            EXPECT_FALSE(doc["chosen"].b);
            EXPECT_EQ(JsonValue::Null, doc["scanner"].kind);
        } else {
            EXPECT_EQ("No scanner was chosen.\n", cancelled.out);
        }
        EXPECT_EQ(settings, SettingsDump());
    }
}

// Runs failed lookups for several commands and ways of naming a scanner. The message has to say
// which scanner was asked for, and whether it is unknown or merely not plugged in.
TEST_F(Kvscan, LookupsSayWhichScannerWasNotFoundOrIsNotPresent)
{
    StoredDevice away = Absent("0001", "Away", "W-1");
    away.wendContextId = "CTX-SN55";
    kvtest::AddDevices({Present("0000", "Alpha", "A-1", "\\\\.\\usbscan0"), away});
    // The second row asks for "away" and is answered with "Away": for a scanner that is installed
    // the message uses the stored name, with index, interface and model. For an unknown one it
    // repeats the user's own text.
    struct {
        std::vector<std::wstring> args;
        const char* pszSentence;
        bool bInstalled;
    } cases[] = {
        {{L"use", L"Nobody"}, "no present scanner has the name \"Nobody\" (0x80040001)", false},
        {{L"use", L"away"}, "the scanner Away (index 0001, USB, model W-1) is installed but not present", true},
        {{L"show", L"--name", L"nope"}, "no present scanner has the name \"nope\" (0x80040001)", false},
        {{L"open", L"--name", L"nope"}, "no present scanner has the name \"nope\" (0x80040001)", false},
        {{L"open", L"--name", L"Away"}, "is installed but not present", true},
        {{L"open", L"0001"}, "is installed but not present", true},
        {{L"open", L"0099"}, "no present scanner has the index \"0099\"", false},
        {{L"open", L"--serial", L"SN55"}, "is installed but not present (0x80040002)", true},
        {{L"scan", L"--name", L"nope", L"-o", L"x.png"}, "no present scanner has the name \"nope\"", false},
    };
    // The sentence says which scanner; the manager's call is the detail.
    const KvscanRun detailed = RunKvscan({L"open", L"--name", L"nope"});
    EXPECT_TRUE(Contains(detailed.err, "kvscan open: no present scanner has the name \"nope\" (0x80040001)\n  "
                                       "GetScannerInterfaceByFriendlyName(\"nope\") answered KVSCN_E_NO_DEVICE 0x80040001\n"))
        << detailed.err;
    for (const auto& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        const KvscanRun text = RunKvscan(c.args);
        EXPECT_EQ(1u, text.dwExitCode) << Describe(text);
        EXPECT_TRUE(Contains(text.err, c.pszSentence)) << text.err;
        // Scanner Alpha is present throughout, so the manager's general sentence for this status
        // would be untrue here. It must have been replaced by the one that names the scanner.
        EXPECT_FALSE(Contains(text.err, "no scanner is present")) << text.err;
        std::vector<std::wstring> json = c.args;
        json.push_back(L"--json");
        const JsonValue doc = Json(RunKvscan(json));
        EXPECT_TRUE(Contains(doc["error"]["message"].text, c.pszSentence)) << doc["error"]["message"].text;
        // The flag gives scripts the same distinction without their having to read the sentence:
        // true for "Away" by name, index or serial, false for names and indexes no record has.
        EXPECT_EQ(c.bInstalled, doc["error"]["details"]["installed"].b);
    }
}

TEST_F(Kvscan, HelpPerCommandVersionAndOptionsOnEitherSideOfTheCommand)
{
    kvtest::AddDevices({Present("0000", "Alpha", "A-1", "\\\\.\\usbscan0")});
    // General help is reached by three spellings, and help for one command from either side of the
    // command word. The fragments are chosen to occur in the help asked for, and the loop also
    // demands the list of exit codes in each of them.
    struct {
        std::vector<std::wstring> args;
        const char* pszPart;
    } helps[] = {
        {{L"--help"}, "  doctor "},
        {{L"/?"}, "  doctor "},
        {{L"help"}, "  scan INDEX"},
        {{L"help", L"list"}, "Usage: kvscan list [--all]"},
        {{L"list", L"--help"}, "Usage: kvscan list [--all]"},
        {{L"--help", L"current"}, "says when it was rewritten"},
        {{L"scan", L"-h"}, ".pdf, .tif or .tiff, .png, .jpg or .jpeg, .bmp, .pnm"},
        {{L"scan", L"--help"}, "kvscan scan 0003 --source feeder --batch --dpi 300 --mode grey -o letters.pdf"},
    };
    for (const auto& c : helps) {
        SCOPED_TRACE(Joined(c.args));
        const KvscanRun run = RunKvscan(c.args);
        EXPECT_EQ(0u, run.dwExitCode) << Describe(run);
        EXPECT_TRUE(Contains(run.out, c.pszPart)) << run.out;
        EXPECT_TRUE(Contains(run.out, "2  usage error")) << run.out;
    }
    EXPECT_FALSE(Contains(RunKvscan({L"help", L"list"}).out, "Usage: kvscan show")) << "one command's help only";

    // The raw output is kept as the reference, and two other orders of the same words must give
    // exactly the same characters. The check for emptiness is needed, since three failed runs with
    // no output would also be equal.
    const std::string after = RunKvscan({L"list", L"--all", L"--json"}).out;
    EXPECT_FALSE(after.empty());
    EXPECT_EQ(after, RunKvscan({L"--json", L"list", L"--all"}).out);
    EXPECT_EQ(after, RunKvscan({L"--all", L"--json", L"list"}).out);
    EXPECT_EQ("0000", Json(RunKvscan({L"--name", L"alpha", L"show", L"--json"}))["scanner"]["index"].text)
        << "an option's value before the command is not taken for the command";

    // kvscan's version, and the manager's file and version resource as the test reads them itself.
    const std::wstring dll = kvtest::BesideExe(L"kvdevmgr.dll");
    DWORD dwHandle = 0;
    // The size call returns 0 on failure, which makes the vector empty and is caught by the
    // assertion on the next line before the data is read.
    std::vector<BYTE> info(::GetFileVersionInfoSizeW(dll.c_str(), &dwHandle));
    ASSERT_FALSE(info.empty());
    ASSERT_TRUE(::GetFileVersionInfoW(dll.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
    VS_FIXEDFILEINFO* pFixed = nullptr;
    UINT cb = 0;
    // The root block "\\" yields the fixed part of the version resource. The pointer leads into
    // the info buffer and is valid as long as that is, so the buffer must not be resized before
    // the last use.
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&pFixed), &cb));
    const std::string fileVersion = std::to_string(HIWORD(pFixed->dwFileVersionMS)) + "." +
                                    std::to_string(LOWORD(pFixed->dwFileVersionMS)) + "." +
                                    std::to_string(HIWORD(pFixed->dwFileVersionLS)) + "." +
                                    std::to_string(LOWORD(pFixed->dwFileVersionLS));
    const KvscanRun version = RunKvscan({L"--version"});
    EXPECT_EQ(0u, version.dwExitCode) << Describe(version);
    // KV_VERSION is a string literal that joins with its neighbours at compile time, so the test
    // and kvscan have to be built with the same definition.
    EXPECT_TRUE(Contains(version.out, "kvscan " KV_VERSION " (")) << version.out;
    EXPECT_TRUE(Contains(version.out, "kvdevmgr.dll, version " + fileVersion)) << version.out;
    const JsonValue doc = Json(RunKvscan({L"--version", L"--json"}));
    EXPECT_EQ(KV_VERSION, doc["kvscanVersion"].text);
    // The width is taken from the test's own pointer size, 32 or 64. This holds because both
    // programs are built for the same width.
    EXPECT_EQ(static_cast<double>(sizeof(void*) * 8), doc["bits"].number);
    EXPECT_TRUE(doc["manager"]["registered"].b);
    EXPECT_EQ(fileVersion, doc["manager"]["fileVersion"].text);
    EXPECT_TRUE(Contains(doc["manager"]["path"].text, "kvdevmgr.dll")) << doc["manager"]["path"].text;
}

TEST_F(Kvscan, CurrentSaysWhenItRewroteTheStoredChoice)
{
    kvtest::AddDevices({Present("0000", "First", "F-1", "\\\\.\\usbscan0"),
                        Present("0001", "Second", "S-1", "\\\\.\\usbscan1"), Absent("0002", "Gone", "G-1")});
    // The four rows cover the states of the stored choice. The rule is that the setting is left
    // alone when name and class already agree exactly with the scanner found; "SECOND" finds the
    // right scanner but is still rewritten with the device's own spelling.
    struct {
        const char* pszCase;
        const char* pszStored;  // null: no choice stored
        const char* pszCurrent;
        bool bRewritten;
        const char* pszSentence;  // null: none
    } cases[] = {
        {"nothing stored", nullptr, "First", true, "No choice was stored; this scanner is stored as the current one now."},
        {"stored device not present", "Gone", "First", true,
         "The stored choice \"Gone\" could not be found among the present scanners; it was replaced by this one."},
        {"stored device present", "Second", "Second", false, nullptr},
        {"stored in another spelling", "SECOND", "Second", true,
         "The stored choice \"SECOND\" was rewritten with this scanner's own name and driver class."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        for (const bool bJson : {false, true}) {
            // Running current changes the very setting under test, so each run starts from a
            // deleted key. Without this the second output form would see a choice already repaired
            // and report no rewrite.
            kvtest::DeleteSettingsKey();
            if (c.pszStored) {
                kvtest::WriteSetting("FriendlyName", c.pszStored);
                kvtest::WriteSetting("CLSID", kSample);
            }
            const KvscanRun run = RunKvscan(bJson ? std::vector<std::wstring>{L"current", L"--json"}
                                                  : std::vector<std::wstring>{L"current"});
            ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
            if (bJson) {
                const JsonValue doc = Json(run);
                EXPECT_EQ(c.pszCurrent, doc["scanner"]["friendlyName"].text);
                EXPECT_EQ(c.bRewritten, doc["storedChoice"]["rewritten"].b);
                // "before" is null when nothing was stored, and otherwise keeps the user's old
                // text, such as "SECOND" or "Gone". "after" has to match the setting as it is read
                // back from the registry below.
                if (c.pszStored)
                    EXPECT_EQ(c.pszStored, doc["storedChoice"]["before"]["friendlyName"].text);
                else
                    EXPECT_EQ(JsonValue::Null, doc["storedChoice"]["before"].kind);
                EXPECT_EQ(c.pszCurrent, doc["storedChoice"]["after"]["friendlyName"].text);
            } else {
                EXPECT_TRUE(Contains(run.out, std::string("Friendly name:       ") + c.pszCurrent)) << run.out;
                if (c.pszSentence)
                    EXPECT_TRUE(Contains(run.out, c.pszSentence)) << run.out;
                else
                    EXPECT_FALSE(Contains(run.out, "stored")) << run.out;
            }
            std::string stored;
            ASSERT_TRUE(kvtest::ReadSetting("FriendlyName", &stored));
            EXPECT_EQ(c.pszCurrent, stored);
        }
    }
}

namespace {

// Writes a class's InprocServer32 in one registry view of HKLM\Software\Classes.
void RegisterServerInView(const std::string& clsid, const std::wstring& path, REGSAM samView)
{
    const std::string key = "Software\\Classes\\CLSID\\" + clsid + "\\InprocServer32";
    CHKEY hKey;
    // A samView of 0 opens the view of the process's own width; the KEY_WOW64 flags pick one by
    // name. An ASSERT here leaves just this helper and not the calling test, which runs on and
    // fails at its own checks.
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                               KEY_SET_VALUE | samView, nullptr, hKey.put(), nullptr));
    // The null value name addresses the key's default value, where COM looks for the server's
    // path. The size is in bytes and includes the terminator, hence the added one before the
    // multiplication.
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(hKey.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                              static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))));
}

void UnregisterInView(const std::string& clsid, REGSAM samView)
{
    const std::string key = "Software\\Classes\\CLSID\\" + clsid;
    ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, (key + "\\InprocServer32").c_str());
    ::RegDeleteKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), samView, 0);
}

}  // namespace

TEST_F(Kvscan, DoctorNamesDriverRegistrationProblems)
{
    // The two classes stand for two faults: one is registered with a file that does not exist, the
    // other is registered where a program of this width does not look.
    const std::string kMissingFile = "{0E0E0E0E-1111-2222-3333-555555555555}";
    const std::string kOtherWidth = "{0E0E0E0E-1111-2222-3333-666666666666}";
    RegisterServerInView(kMissingFile, L"C:\\nowhere\\kvnosuch.dll", 0);
    BOOL bWow64 = FALSE;
    ::IsWow64Process(::GetCurrentProcess(), &bWow64);
    // A second registry view exists for a 64-bit program and for a 32-bit one running on a 64-bit
    // system. A 32-bit system has a single view; the second registration is then left out and
    // another note is expected further down.
    const bool bOtherView = sizeof(void*) == 8 || bWow64;
    // Picks the view of the opposite width: a 64-bit test writes to the 32-bit view, a 32-bit test
    // to the 64-bit one.
    const REGSAM samOther = sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    if (bOtherView) RegisterServerInView(kOtherWidth, L"C:\\windows\\system32\\kvother.dll", samOther);

    StoredDevice missingFile = Present("0000", "Missing file", nullptr, "\\\\.\\usbscan0");
    missingFile.vornicClsid = kMissingFile;
    StoredDevice otherWidth = Present("0001", "Other width", "O-1", "\\\\.\\usbscan1");
    otherWidth.vornicClsid = kOtherWidth;
    kvtest::AddDevices({missingFile, otherWidth});
    const JsonValue doc = Json(RunKvscan({L"doctor", L"--json"}));
    // The clean-up calls stand before the first ASSERT, since a failing ASSERT returns from the
    // test and would skip them. The document is already in memory and needs the registrations no
    // longer.
    UnregisterInView(kMissingFile, 0);
    if (bOtherView) UnregisterInView(kOtherWidth, samOther);

    const JsonValue* pMissing = KeyVerdict(doc, "0000");
    ASSERT_NE(nullptr, pMissing);
    ASSERT_EQ(1u, (*pMissing)["notes"].items.size());
    // A registration that points nowhere must be told apart from no registration at all, because
    // the remedy differs; the message therefore gives the path it found.
    EXPECT_EQ("driver-file-missing", (*pMissing)["notes"][0]["code"].text);
    EXPECT_TRUE(Contains((*pMissing)["notes"][0]["message"].text, "kvnosuch.dll, which does not exist"));
    const JsonValue* pOther = KeyVerdict(doc, "0001");
    ASSERT_NE(nullptr, pOther);
    ASSERT_EQ(1u, (*pOther)["notes"].items.size());
    if (!bOtherView) {
        EXPECT_EQ("driver-not-registered", (*pOther)["notes"][0]["code"].text) << "a 32-bit system has one view";
        return;
    }
    EXPECT_EQ("driver-other-width-only", (*pOther)["notes"][0]["code"].text);
    // The message names the view in which the class was found, the opposite of the test's own
    // width: a 64-bit build expects "32-bit" here.
    EXPECT_TRUE(Contains((*pOther)["notes"][0]["message"].text,
                         "registered only in the " + std::to_string(sizeof(void*) == 8 ? 32 : 64) + "-bit registry view"))
        << (*pOther)["notes"][0]["message"].text;
}

TEST_F(Kvscan, DoctorReadsTheStoreWhenTheManagerOrTheClassKeyIsMissing)
{
    // The manager, its file and version, and the stored choice.
    kvtest::AddDevices({Present("0000", "Fine", "M", "\\\\.\\usbscan0"), Absent("0001", "Away", "M")});
    // Name and class are stored exactly as the device has them, so doctor can show a choice that
    // is in order.
    kvtest::WriteSetting("FriendlyName", "Fine");
    kvtest::WriteSetting("CLSID", kSample);
    const KvscanRun text = RunKvscan({L"doctor"});
    EXPECT_TRUE(Contains(text.out, "kvdevmgr.dll, version ")) << text.out;
    EXPECT_TRUE(Contains(text.out, "Stored choice: \"Fine\", driver class " + kSample)) << text.out;
    const JsonValue registered = Json(RunKvscan({L"doctor", L"--json"}));
    EXPECT_EQ("registered", registered["manager"]["verdict"]["code"].text);
    EXPECT_TRUE(registered["manager"]["usable"].b);
    EXPECT_EQ("Fine", registered["storedChoice"]["friendlyName"].text);
    EXPECT_EQ("instance-keys", registered["store"]["code"].text);

    // Without the manager: said, and the store read all the same.
    kvtest::Regsvr32Beside(L"kvdevmgr.dll", true);
    // Both runs take place between unregistering and registering the manager, and the results are
    // checked after that. A failed check thus cannot leave the manager unregistered for the runs
    // that follow.
    const KvscanRun without = RunKvscan({L"doctor", L"--json"});
    const KvscanRun withoutText = RunKvscan({L"doctor"});
    kvtest::Regsvr32Beside(L"kvdevmgr.dll");
    EXPECT_EQ(0u, without.dwExitCode) << Describe(without);
    const JsonValue doc = Json(without);
    EXPECT_EQ("not-registered", doc["manager"]["verdict"]["code"].text);
    EXPECT_FALSE(doc["manager"]["usable"].b);
    ASSERT_NE(nullptr, KeyVerdict(doc, "0000"));
    // Without the manager doctor can still judge whether a record is complete, but not whether the
    // manager would list it. The reasons are therefore "complete" and "complete-not-present", and
    // the listing is "unknown" for a record that is otherwise "present".
    EXPECT_EQ("complete", (*KeyVerdict(doc, "0000"))["reason"].text);
    EXPECT_EQ("complete-not-present", (*KeyVerdict(doc, "0001"))["reason"].text);
    EXPECT_EQ("unknown", (*KeyVerdict(doc, "0000"))["listed"].text);
    EXPECT_TRUE(Contains(withoutText.out, "the manager " + kvtest::GuidText(CLSID_KVScnMgr) + " is not registered"))
        << withoutText.out;

    // An empty class key, and none at all.
    struct {
        const char* pszCase;
        bool bDeleteKey;
        const char* pszCode;
        const char* pszText;
    } stores[] = {
        {"empty", false, "class-key-empty", "no instance keys: no scanner is installed"},
        {"missing", true, "class-key-missing", "does not exist"},
    };
    for (const auto& c : stores) {
        SCOPED_TRACE(c.pszCase);
        kvtest::ResetDeviceStore();
        if (c.bDeleteKey) {
            ASSERT_EQ(ERROR_SUCCESS, ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, kvtest::kImageClassKeyPath));
        }
        const KvscanRun run = RunKvscan({L"doctor", L"--json"});
        EXPECT_EQ(0u, run.dwExitCode) << Describe(run);
        const JsonValue store = Json(run);
        EXPECT_EQ(c.pszCode, store["store"]["code"].text);
        EXPECT_TRUE(store["keys"].items.empty());
        EXPECT_TRUE(Contains(RunKvscan({L"doctor"}).out, c.pszText));
    }
}

TEST_F(Kvscan, DoctorAlignsItsTableByDisplayWidth)
{
    // "X" is a placeholder. The ANSI record could not hold the wide name under every code page, so
    // it is written over the value in UTF-16 below.
    kvtest::AddDevices({Present("0000", "Latin", "M", "\\\\.\\usbscan0"), Present("0001", "X", "M", "\\\\.\\usbscan1")});
    // A name in CJK characters, written as UTF-16: each takes two columns.
    CHKEY hKey;
    ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kvtest::kImageClassKeyPath) + "\\0001").c_str(),
                                             0, KEY_SET_VALUE, hKey.put()));
    // The array's size in bytes includes the terminator, as the registry call wants it for a text
    // value.
    const wchar_t wszName[] = L"\u6587\u66F8\u30B9\u30AD\u30E3\u30CA";  // six wide characters
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(hKey.get(), L"FriendlyName", 0, REG_SZ,
                                              reinterpret_cast<const BYTE*>(wszName), sizeof(wszName)));
    const KvscanRun run = RunKvscan({L"doctor"});
    ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
    // The verdict column starts after the widest name (12 columns) and two spaces.
    const std::string wide = "\xE6\x96\x87\xE6\x9B\xB8\xE3\x82\xB9\xE3\x82\xAD\xE3\x83\xA3\xE3\x83\x8A";
    // Six characters of two columns each make the widest name 12 columns, and two spaces follow.
    // "Latin" takes 5, so 9 spaces bring the verdict to the same column. The wide name is 18 bytes
    // in UTF-8, so padding by bytes or by characters would shift the table.
    EXPECT_TRUE(Contains(run.out, "  0000  Latin         present\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "  0001  " + wide + "  ")) << run.out;
    EXPECT_TRUE(Contains(run.out, "  KEY   NAME          VERDICT\n")) << run.out;
}

namespace {

// The signature has a separate length because it can hold a zero byte: "II*\0" would otherwise be
// read as three characters and lose its last one.
struct IMAGE_CASE {
    const wchar_t* pszFile;
    const wchar_t* pszMode;
    const wchar_t* pszDpi;
    const char* pszFormat;
    const char* pszSignature;
    size_t cbSignature;
};

}  // namespace

TEST_F(Kvscan, ScanWritesTheFormatTheExtensionNames)
{
    kvtest::AddDevices({Present("0000", "Alpha", "KVS-777", "\\\\.\\usbscan0")});
    // Covers both spellings of TIFF and JPEG and upper-case extensions, since the format is chosen
    // from the extension without regard to case. JPEG appears with colour and grey, the modes it
    // is offered for.
    const IMAGE_CASE cases[] = {
        {L"kvscan_test_page.png", L"colour", L"50", "PNG", "\x89PNG\r\n\x1A\n", 8},
        {L"kvscan_test_page.PNG", L"bw", L"50", "PNG", "\x89PNG\r\n\x1A\n", 8},
        {L"kvscan_test_page.tif", L"grey", L"50", "TIFF", "II*\0", 4},
        {L"kvscan_test_page.tiff", L"bw", L"50", "TIFF", "II*\0", 4},
        {L"kvscan_test_page.bmp", L"grey", L"50", "BMP", "BM", 2},
        {L"kvscan_test_page.jpg", L"colour", L"50", "JPEG", "\xFF\xD8\xFF", 3},
        {L"kvscan_test_page.JPEG", L"grey", L"50", "JPEG", "\xFF\xD8\xFF", 3},
    };
    for (const IMAGE_CASE& c : cases) {
        SCOPED_TRACE(Utf8Arg(c.pszFile) + " " + Utf8Arg(c.pszMode));
        const std::wstring path = kvtest::BesideExe(c.pszFile);
        ::DeleteFileW(path.c_str());
        const KvscanRun run = RunKvscan({L"scan", L"0000", L"-o", path, L"--mode", c.pszMode, L"--dpi", c.pszDpi,
                                         L"--json"});
        ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
        EXPECT_TRUE(run.err.empty()) << "no progress when standard error is not a console: " << run.err;
        const JsonValue doc = Json(run);
        EXPECT_EQ(c.pszFormat, doc["format"].text);
        const std::string bytes = ReadWholeFile(path);
        ::DeleteFileW(path.c_str());
        // Ensures that the reads below stay inside the buffer; the last one touches byte 23 of the
        // PNG header.
        ASSERT_GE(bytes.size(), 32u);
        EXPECT_EQ(std::string(c.pszSignature, c.cbSignature), bytes.substr(0, c.cbSignature));
        EXPECT_EQ(doc["fileBytes"].number, static_cast<double>(bytes.size()));
        if (std::string(c.pszFormat) == "PNG") {
            // IHDR: width and height, big-endian, after the signature and the chunk header.
            auto be32 = [&](size_t at) {
                // Each char is made a BYTE before it is widened, as a plain char may be signed and
                // would fill the upper bits. The width arrives as 00 00 01 A9, which is 256 + 169
                // = 425.
                return (DWORD(BYTE(bytes[at])) << 24) | (DWORD(BYTE(bytes[at + 1])) << 16) |
                       (DWORD(BYTE(bytes[at + 2])) << 8) | DWORD(BYTE(bytes[at + 3]));
            };
            // The width stands at offset 16: 8 bytes of signature, 4 of chunk length and 4 of
            // chunk type. The height follows at 20.
            EXPECT_EQ(425u, be32(16));
            EXPECT_EQ(550u, be32(20));
        }
    }

    // Refused before the scanner is asked, and no file is left.
    const std::wstring gif = kvtest::BesideExe(L"kvscan_test_page.gif");
    const KvscanRun refused = RunKvscan({L"scan", L"0000", L"-o", gif});
    // An unknown extension is an error in the arguments, so the exit code is 2 and the message
    // lists the formats that can be written.
    EXPECT_EQ(2u, refused.dwExitCode) << Describe(refused);
    EXPECT_TRUE(Contains(refused.err, "one of PDF (.pdf), TIFF (.tif, .tiff), PNG (.png), JPEG (.jpg, .jpeg; colour and "
                                      "grey), BMP (.bmp), PNM"))
        << refused.err;
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(gif.c_str()));

    // The values just outside the range, 49 and 601, catch a limit that is off by one. The range
    // is the scanner's own and becomes known once it is asked, yet the answer is still a usage
    // error, exit code 2, and no file may appear.
    for (const wchar_t* pszDpi : {L"49", L"601"}) {
        SCOPED_TRACE(Utf8Arg(pszDpi));
        const std::wstring path = kvtest::BesideExe(L"kvscan_test_page.png");
        const KvscanRun run = RunKvscan({L"scan", L"--current", L"-o", path, L"--dpi", pszDpi, L"--quiet"});
        EXPECT_EQ(2u, run.dwExitCode) << Describe(run);
        EXPECT_TRUE(Contains(run.err, "is outside the scanner's range, 50 to 600 dpi")) << run.err;
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(path.c_str()));
        const JsonValue doc = Json(RunKvscan({L"scan", L"--current", L"-o", path, L"--dpi", pszDpi, L"--json"}));
        EXPECT_EQ("usage", doc["error"]["kind"].text);
        EXPECT_EQ(50, doc["error"]["details"]["minimumResolution"].number);
        EXPECT_EQ(600, doc["error"]["details"]["maximumResolution"].number);
    }
}

namespace {

// Returning TRUE marks the event as handled, so Windows does not go on to the default handler,
// which would end the test process.
BOOL WINAPI KeepRunning(DWORD) { return TRUE; }

/// \brief A console of the test's own, whose screen kvscan's standard error
/// writes to; it needs an X display under Wine.
class CTestConsole {
public:
    // A process can have one console at most, so the one it may have inherited is released first;
    // AllocConsole would fail otherwise. After a failure the object still exists, but IsOpen is
    // false and Error tells why.
    CTestConsole()
    {
        ::FreeConsole();
        // Wine starts a console host process for it, which under heavy load
        // fails now and then, as other process starts do: tried again.
        bool bAllocated = false;
        // The assignment inside the condition ends the loop at the first success, so the pause of
        // 200 ms comes after failed attempts alone, of which there are at most three.
        for (int i = 0; i < 3 && !(bAllocated = ::AllocConsole() != FALSE); ++i) ::Sleep(200);
        if (!bAllocated) {
            m_dwError = ::GetLastError();
            return;
        }
        // The test survives the Ctrl+C it sends (a handler, not the ignore
        // flag, which children would inherit).
        ::SetConsoleCtrlHandler(KeepRunning, TRUE);
        // The TRUE makes the handle inheritable, which is what lets it be passed to kvscan as its
        // standard error.
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        // "CONOUT$" opens the active screen of the console even when the test's own output is
        // redirected. Read access is needed as well, since Text reads the characters back.
        m_hScreen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                  OPEN_EXISTING, 0, nullptr);
        if (m_hScreen == INVALID_HANDLE_VALUE) m_dwError = ::GetLastError();
    }
    ~CTestConsole()
    {
        // The handle is closed while its console still exists. When the constructor gave up early
        // there is no handle, and the guard skips the call.
        if (m_hScreen != INVALID_HANDLE_VALUE) ::CloseHandle(m_hScreen);
        ::SetConsoleCtrlHandler(KeepRunning, FALSE);
        ::FreeConsole();
    }
    bool IsOpen() const { return m_hScreen != INVALID_HANDLE_VALUE; }
    DWORD Error() const { return m_dwError; }  // why it is not open
    HANDLE Screen() const { return m_hScreen; }

    /// The screen's text, one line per row, trailing blanks cut.
    std::string Text() const
    {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (!::GetConsoleScreenBufferInfo(m_hScreen, &info)) return {};
        std::string text;
        for (SHORT y = 0; y < info.dwSize.Y; ++y) {
            // The row is made as wide as the screen before the call, because the characters are
            // written straight into it; afterwards it is cut to the number that was read.
            std::string row(info.dwSize.X, ' ');
            DWORD cRead = 0;
            ::ReadConsoleOutputCharacterA(m_hScreen, row.data(), info.dwSize.X, COORD{0, y}, &cRead);
            row.resize(cRead);
            while (!row.empty() && row.back() == ' ') row.pop_back();
            // Rows without text are left out, so line numbers in the result do not correspond to
            // rows on the screen. The tests search for fragments and do not depend on positions.
            if (!row.empty()) text += row + "\n";
        }
        return text;
    }
    // Blanks the whole buffer and puts the cursor at the top, so that what Text returns after the
    // next run was written by that run. Without it the second bar case would find the percent sign
    // of the first.
    void Clear() const
    {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (!::GetConsoleScreenBufferInfo(m_hScreen, &info)) return;
        DWORD cWritten = 0;
        ::FillConsoleOutputCharacterA(m_hScreen, ' ', DWORD(info.dwSize.X) * info.dwSize.Y, COORD{0, 0}, &cWritten);
        ::SetConsoleCursorPosition(m_hScreen, COORD{0, 0});
    }

private:
    HANDLE m_hScreen = INVALID_HANDLE_VALUE;
    DWORD m_dwError = ERROR_SUCCESS;
};

}  // namespace

TEST_F(Kvscan, OnAConsoleScanShowsProgressStopsOnCtrlCAndTheCodePageIsRestored)
{
    char szDisplay[256];
    // Skipped and not failed, like the dialog test: without a display the console cannot be
    // opened.
    if (::GetEnvironmentVariableA("DISPLAY", szDisplay, sizeof(szDisplay)) == 0)
        GTEST_SKIP() << "no X display: Wine cannot open a console (tools/test.sh provides one)";
    kvtest::AddDevices({Present("0000", "Alpha", "KVS-777", "\\\\.\\usbscan0")});
    const CTestConsole console;
    ASSERT_TRUE(console.IsOpen()) << "error " << console.Error();
    // Any page other than UTF-8 will do; a test that started in UTF-8 could not tell a restored
    // page from one left behind.
    const UINT kOwnCodePage = 850;
    ASSERT_TRUE(::SetConsoleOutputCP(kOwnCodePage));
    const std::wstring path = kvtest::BesideExe(L"kvscan_console_page.png");

    // A bar with bytes and percent, unless silenced.
    struct {
        bool bQuiet;
        // The byte count follows from the defaults, 100 dpi in colour: 850 x 1100 pixels x 3 bytes
        // = 2805000.
        const char* pszBar;  // null: none
    } bars[] = {
        {false, "[##############################] 100%  2805000 of 2805000 bytes"},
        {true, nullptr},
    };
    for (const auto& c : bars) {
        SCOPED_TRACE(c.bQuiet ? "--quiet" : "progress");
        console.Clear();
        std::vector<std::wstring> args{L"scan", L"0000", L"-o", path, L"--json"};
        if (c.bQuiet) args.push_back(L"--quiet");
        // The screen handle takes the place of standard error, while standard output is still
        // captured. That is how the progress bar and the document can be checked separately.
        const KvscanRun run = RunKvscanWithStdError(args, console.Screen(), [](DWORD) {});
        ASSERT_EQ(0u, run.dwExitCode) << Describe(run) << console.Text();
        EXPECT_TRUE(Json(run)["ok"].b) << "the document on standard output is whole";
        if (c.pszBar)
            EXPECT_TRUE(Contains(console.Text(), c.pszBar)) << console.Text();
        else
            EXPECT_FALSE(Contains(console.Text(), "%")) << console.Text();
        EXPECT_EQ(kOwnCodePage, ::GetConsoleOutputCP()) << "the console's code page is put back";
    }
    ::DeleteFileW(path.c_str());

    // Ctrl+C during a long scan: stopped, reported, no file, code page back.
    // The scan is long but not endless: a run that ended before the key
    // arrived is tried again, a bounded number of times.
    bool bInterrupted = false;
    for (int attempt = 0; attempt < 3 && !bInterrupted; ++attempt) {
        console.Clear();
        // Zero is no valid code page, so the check below also fails if the callback did not get as
        // far as reading it.
        UINT uDuringRun = 0;
        const KvscanRun run = RunKvscanWithStdError(
            {L"scan", L"0000", L"-o", path, L"--dpi", L"600", L"--json"}, console.Screen(), [&](DWORD) {
                // Waits for the first percent sign, which shows that the scan is under way; Ctrl+C
                // before that would test something else. The wait is bounded by 2000 rounds with
                // pauses of 5 ms.
                for (int i = 0; i < 2000 && !Contains(console.Text(), "%"); ++i) ::Sleep(5);
                // The page is read before the event is sent, since kvscan puts the old one back as
                // it stops. The event goes to group 0, which is every process on this console,
                // including the test; its own handler keeps it alive.
                uDuringRun = ::GetConsoleOutputCP();
                ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
            });
        EXPECT_EQ(kOwnCodePage, ::GetConsoleOutputCP()) << "the console's code page is put back";
        if (run.dwExitCode == 0) {
            ::DeleteFileW(path.c_str());
            continue;  // the page was done first
        }
        // Set before the checks, so an interrupted run that fails one of them is not repeated and
        // the failure stands.
        bInterrupted = true;
        EXPECT_EQ(static_cast<UINT>(CP_UTF8), uDuringRun) << "UTF-8 while kvscan runs";
        EXPECT_EQ(3u, run.dwExitCode) << Describe(run);
        const JsonValue doc = Json(run);
        EXPECT_TRUE(Contains(doc["error"]["message"].text, "stopped by Ctrl+C")) << run.out;
        // The code is E_ABORT. The separate stopScanStatus of zero is S_OK, which shows that the
        // driver was asked to stop and agreed.
        EXPECT_EQ("0x80004004", doc["error"]["status"]["code"].text);
        EXPECT_EQ("0x00000000", doc["error"]["details"]["stopScanStatus"]["code"].text) << "the driver was told to stop";
        EXPECT_GT(doc["error"]["details"]["bytesRead"].number, 0);
        // A full page at 600 dpi is 5100 x 6600 pixels x 3 bytes = 100980000 bytes. The count must
        // lie strictly between zero and that, or the scan was not stopped in the middle.
        EXPECT_LT(doc["error"]["details"]["bytesRead"].number, 5100.0 * 6600 * 3);
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(path.c_str())) << "no file is written";
    }
    EXPECT_TRUE(bInterrupted) << "three 600 dpi scans each ended before Ctrl+C arrived";
    ::DeleteFileW(path.c_str());
}

namespace {

/// \brief A written image decoded again by the platform's imaging component,
/// as 32-bit B G R A pixels.
struct DECODED_IMAGE {
    UINT cx = 0, cy = 0;
    double dpiX = 0, dpiY = 0;
    std::vector<BYTE> pixels;
    // B, G, R of pixel (x, y).
    std::array<int, 3> At(UINT x, UINT y) const
    {
        // Rows follow each other without padding, four bytes a pixel. In an image 850 wide, pixel
        // (155, 210) begins at (210 x 850 + 155) x 4 = 714620. The position is not checked, so the
        // size has to be verified first.
        const BYTE* p = pixels.data() + (size_t{y} * cx + x) * 4;
        return {p[0], p[1], p[2]};
    }
};

// Opens the file, takes its first frame and converts it to one pixel layout. The first failing
// step's code is returned and the image is then incomplete, so callers must check the result
// before they read pixels. COM has to be initialised on the calling thread.
HRESULT DecodeImage(const std::wstring& path, DECODED_IMAGE* pImage)
{
    CComPtr<IWICImagingFactory> pFactory;
    HRESULT hr = ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                    pFactory.put_void());
    if (FAILED(hr)) return hr;
    CComPtr<IWICBitmapDecoder> pDecoder;
    hr = pFactory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                             pDecoder.put());
    if (FAILED(hr)) return hr;
    CComPtr<IWICBitmapFrameDecode> pFrame;
    if (FAILED(hr = pDecoder->GetFrame(0, pFrame.put()))) return hr;
    if (FAILED(hr = pFrame->GetSize(&pImage->cx, &pImage->cy))) return hr;
    if (FAILED(hr = pFrame->GetResolution(&pImage->dpiX, &pImage->dpiY))) return hr;
    CComPtr<IWICBitmapSource> pBgra;
    // The files hold 24-bit, 8-bit and 1-bit images. Converting them to the same 32-bit layout
    // lets one table of expected pixels serve all modes and formats.
    if (FAILED(hr = ::WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, pFrame.get(), pBgra.put()))) return hr;
    // Sized for rows of exactly cx x 4 bytes, the same stride that CopyPixels is given and At
    // relies on. A page of 850 x 1100 takes 3740000 bytes.
    pImage->pixels.resize(size_t{pImage->cx} * pImage->cy * 4);
    return pBgra->CopyPixels(nullptr, pImage->cx * 4, static_cast<UINT>(pImage->pixels.size()),
                             pImage->pixels.data());
}

}  // namespace

TEST_F(Kvscan, ScannedPagesDecodeToTheSamplesPixelsInEveryFormat)
{
    kvtest::AddDevices({Present("0000", "Alpha", "KVS-777", "\\\\.\\usbscan0")});
    // At 100 dpi, pixel (c, r) shows the page at (10c + 5, 10r + 5) thousandths
    // of an inch: the colour bars (100 pixels each from column 25) in row 210,
    // the grey ramp (50 pixels a step from column 25) in row 410; the grid
    // (every 100 pixels) shows the inverse of what lies beneath.
    struct {
        const char* pszWhat;
        UINT x, y;
        std::array<int, 3> colour, grey, bw;  // B, G, R as each mode scans it
    } pixels[] = {
        {"yellow bar", 155, 210, {0, 255, 255}, {225, 225, 225}, {255, 255, 255}},
        {"red bar", 555, 210, {0, 0, 255}, {76, 76, 76}, {0, 0, 0}},
        {"blue bar", 655, 210, {255, 0, 0}, {29, 29, 29}, {0, 0, 0}},
        {"first grey step", 45, 410, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}},
        {"eighth grey step", 395, 410, {136, 136, 136}, {136, 136, 136}, {255, 255, 255}},
        {"ninth grey step", 445, 410, {119, 119, 119}, {119, 119, 119}, {0, 0, 0}},
        {"grid line over the twelfth step", 600, 410, {187, 187, 187}, {187, 187, 187}, {255, 255, 255}},
    };
    // These three formats keep pixels exactly, which the comparison by equality needs. JPEG
    // changes values slightly and is checked by its signature in another test.
    const wchar_t* kFiles[] = {L"kvscan_pixels.png", L"kvscan_pixels.tif", L"kvscan_pixels.bmp"};
    const wchar_t* kModes[] = {L"colour", L"grey", L"bw"};
    for (const wchar_t* pszFile : kFiles) {
        for (size_t iMode = 0; iMode < std::size(kModes); ++iMode) {
            SCOPED_TRACE(Utf8Arg(pszFile) + " " + Utf8Arg(kModes[iMode]));
            const std::wstring path = kvtest::BesideExe(pszFile);
            const KvscanRun run = RunKvscan({L"scan", L"0000", L"-o", path, L"--mode", kModes[iMode], L"--quiet"});
            ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
            DECODED_IMAGE image;
            // The result is kept and the file deleted before the assertion, so a failed decode
            // leaves no file behind.
            const HRESULT hr = DecodeImage(path, &image);
            ::DeleteFileW(path.c_str());
            ASSERT_EQ(S_OK, hr);
            EXPECT_EQ(850u, image.cx);
            EXPECT_EQ(1100u, image.cy);
            // The tolerance allows for formats that store whole pixels per metre: 100 dpi becomes
            // 3937, which reads back as 99.9998.
            EXPECT_NEAR(100.0, image.dpiX, 0.5);
            EXPECT_NEAR(100.0, image.dpiY, 0.5);
            for (const auto& p : pixels) {
                SCOPED_TRACE(p.pszWhat);
                // The index follows the order of kModes: 0 colour, 1 grey, 2 black and white. The
                // two lists have to be changed together.
                EXPECT_EQ(iMode == 0 ? p.colour : iMode == 1 ? p.grey : p.bw, image.At(p.x, p.y));
            }
        }
    }
}

TEST_F(Kvscan, ScanRefusesADriverBufferThatCannotHoldThePage)
{
    // The test driver counts eight bits a pixel whatever the mode: its colour
    // lines are a third of what a colour line needs, its grey ones are right.
    const CLSID kDriver = kvtest::DriverClsid(3);
    kvtest::DriverScope drivers({{kDriver, kvtest::DriverBehaviour("T")}});
    StoredDevice d = Present("0000", "Tester", "T-1", "\\\\.\\usbscan0");
    d.vornicClsid = kvtest::GuidText(kDriver);
    kvtest::AddDevice(d);
    const std::wstring path = kvtest::BesideExe(L"kvscan_driver_page.png");
    ::DeleteFileW(path.c_str());

    // No mode is given, so this is a colour scan. At 50 dpi the driver announces 425 bytes for a
    // line of 425 pixels, but colour needs 3 x 425 = 1275. Going on would read past the line, so
    // kvscan has to refuse before it scans.
    const KvscanRun colour = RunKvscan({L"scan", L"0000", L"-o", path, L"--dpi", L"50", L"--json"});
    EXPECT_EQ(3u, colour.dwExitCode) << Describe(colour);
    const JsonValue doc = Json(colour);
    EXPECT_EQ("GetBufferInfo", doc["error"]["during"].text);
    // The code is E_UNEXPECTED: the driver's call succeeded, and it is the content of its answer
    // that kvscan rejects.
    EXPECT_EQ("0x8000FFFF", doc["error"]["status"]["code"].text);
    EXPECT_TRUE(Contains(doc["error"]["message"].text, "(425 x 700 pixels with 425 bytes per line): a line of colour "
                                                        "needs at least 1275 bytes; nothing was scanned"))
        << doc["error"]["message"].text;
    EXPECT_EQ(425, doc["error"]["details"]["bytesPerLine"].number);
    EXPECT_EQ("0000", doc["error"]["details"]["scanner"]["index"].text);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(path.c_str()));
    const KvscanRun text = RunKvscan({L"scan", L"0000", L"-o", path, L"--dpi", L"50"});
    EXPECT_EQ(3u, text.dwExitCode) << Describe(text);
    EXPECT_TRUE(Contains(text.err, "kvscan scan: GetBufferInfo: the driver's buffer does not fit the page")) << text.err;

    // The counterpart to the refusal: the same driver and the same 425 bytes are enough for grey,
    // at one byte a pixel. This shows that the check depends on the mode and does not reject the
    // driver as such.
    const KvscanRun grey = RunKvscan({L"scan", L"0000", L"-o", path, L"--dpi", L"50", L"--mode", L"grey", L"--json"});
    ASSERT_EQ(0u, grey.dwExitCode) << Describe(grey);
    EXPECT_EQ(425, Json(grey)["bytesPerLine"].number);
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(path.c_str()));
    ::DeleteFileW(path.c_str());
}

namespace {

// kvscan.exe runs under the UTF-8 code page for the life of the object: a
// manifest beside it declares the code page, read as each process starts.
class CUtf8CodePage {
public:
    // The file has to be beside the program before kvscan starts, so create the object ahead of
    // the runs it should affect. The test process itself keeps its own code page.
    CUtf8CodePage() : m_path(kvtest::BesideExe(L"kvscan.exe.manifest"))
    {
        static const char kManifest[] =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
            "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\r\n"
            "  <application xmlns=\"urn:schemas-microsoft-com:asm.v3\">\r\n"
            "    <windowsSettings>\r\n"
            "      <activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>\r\n"
            "    </windowsSettings>\r\n"
            "  </application>\r\n"
            "</assembly>\r\n";
        const HANDLE h = ::CreateFileW(m_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD cb = 0;
        EXPECT_NE(INVALID_HANDLE_VALUE, h);
        // One is taken off the size because the array ends in a zero byte, which must not become
        // part of the XML text.
        EXPECT_TRUE(::WriteFile(h, kManifest, sizeof(kManifest) - 1, &cb, nullptr));
        ::CloseHandle(h);
    }
    // Deleting the file returns later runs to the system's code page; a manifest left behind would
    // change what the other tests see.
    ~CUtf8CodePage() { ::DeleteFileW(m_path.c_str()); }
    // Copying is ruled out because the copy's destructor would delete the manifest while the
    // original object is still in use.
    CUtf8CodePage(const CUtf8CodePage&) = delete;
    CUtf8CodePage& operator=(const CUtf8CodePage&) = delete;

private:
    std::wstring m_path;
};

// Writes a text value in UTF-16 below an instance key (or its DeviceData key).
void WriteWideText(const char* pszIndex, bool bDeviceData, const wchar_t* pszName, const std::wstring& text)
{
    const std::string key = std::string(kvtest::kImageClassKeyPath) + "\\" + pszIndex + (bDeviceData ? "\\DeviceData" : "");
    CHKEY hKey;
    // The key is opened and not created, so the device has to be added to the store before this is
    // called.
    ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, hKey.put()));
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(hKey.get(), pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))));
}

}  // namespace

TEST_F(Kvscan, DataNamesTheValueInTheUtf8CodePage)
{
    kvtest::AddDevices({Present("0000", "Alpha", "KVS-777", "\\\\.\\usbscan0")});
    // A name no single-byte Western code page holds: found only by its UTF-8 form.
    WriteWideText("0000", true, L"\u03A9mega", L"\u03A9 text");
    const CUtf8CodePage utf8;
    // The plain name is the control: it shows that ordinary values are still found under this code
    // page. The second row needs the name to pass from the command line to the registry as UTF-8,
    // and the text to come back as CE A9 for the capital omega.
    struct {
        const wchar_t* pszValue;
        const char* pszData;
    } cases[] = {
        {L"ModelString", "KVS-777"},
        {L"\u03A9mega", "\xCE\xA9 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8Arg(c.pszValue));
        const KvscanRun run = RunKvscan({L"data", L"0000", c.pszValue, L"--json"});
        ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
        const JsonValue doc = Json(run);
        EXPECT_EQ("string", doc["type"].text);
        EXPECT_EQ(c.pszData, doc["data"].text);
    }
}

TEST_F(Kvscan, DoctorJudgesEachKeyByTheRulesTheManagerReadsItWith)
{
    // A driver class stored as bytes: the manager reads a value whatever its type.
    StoredDevice binaryClass = Present("0000", "Binary class", "M", "\\\\.\\usbscan0");
    // The ordinary text value is removed and the same characters are stored as binary data under
    // its name. The terminator is added by hand, since raw bytes are written as they are given.
    binaryClass.vornicClsid.reset();
    binaryClass.raw.push_back({true, "VornicCLSID", REG_BINARY, kSample + std::string(1, '\0')});
    kvtest::AddDevices({binaryClass, Present("0001", "Long name", "M", "\\\\.\\usbscan1")});
    // 130 characters of two bytes each in UTF-8: 261 narrow bytes with the
    // terminator, more than the store's value buffer holds, in 130 UTF-16 units.
    WriteWideText("0001", false, L"FriendlyName", std::wstring(130, L'\u00E9'));
    const CUtf8CodePage utf8;
    // The same two keys are judged with and without the manager, which is the point of the test:
    // doctor's own reading must reach the manager's conclusion. The class stored as bytes is
    // accepted both times, and the long name is refused both times. Just the listing becomes
    // "unknown" when the manager is gone.
    struct {
        bool bManager;
        const char* pszKey;
        const char* pszListed;
        const char* pszCode;
    } rows[] = {
        {true, "0000", "present", "present"},
        {true, "0001", "no", "no-friendly-name"},
        {false, "0000", "unknown", "complete"},
        {false, "0001", "unknown", "no-friendly-name"},
    };
    // Both documents are collected first and the manager is registered again before the first
    // assertion, so a failure in the loop does not leave it unregistered.
    const JsonValue withManager = Json(RunKvscan({L"doctor", L"--json"}));
    kvtest::Regsvr32Beside(L"kvdevmgr.dll", true);
    const JsonValue withoutManager = Json(RunKvscan({L"doctor", L"--json"}));
    kvtest::Regsvr32Beside(L"kvdevmgr.dll");
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.pszKey) + (r.bManager ? " with the manager" : " without the manager"));
        const JsonValue* pVerdict = KeyVerdict(r.bManager ? withManager : withoutManager, r.pszKey);
        ASSERT_NE(nullptr, pVerdict);
        EXPECT_EQ(r.pszListed, (*pVerdict)["listed"].text);
        EXPECT_EQ(r.pszCode, (*pVerdict)["reason"].text) << (*pVerdict)["reasonText"].text;
        // Notes are where doctor reports trouble with a driver's registration. None may appear
        // here, which confirms that the class stored as bytes was read as the sample driver's
        // identifier.
        EXPECT_TRUE((*pVerdict)["notes"].items.empty());
    }
}
