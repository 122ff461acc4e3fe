// kvscan scan and kvscan options on the sample driver: option forms, the
// feeder's batches, the device's own options, and the output checked first.

#include "kvscan/json_value.h"
#include "kvscan/kvscan_process.h"
#include "drivers/sample_scanner/kvsample.h"
#include "kit/device_store.h"
#include "kit/library.h"
#include "kit/test_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kvtest::Describe;
using kvtest::Json;
using kvtest::JsonValue;
using kvtest::KvscanRun;
using kvtest::ReadFileBytes;
using kvtest::RunKvscan;
using kvtest::StoredDevice;

// Runs kvscan.exe as a child process on stored devices of the sample driver, and judges it by its
// exit code, its two outputs and the files it leaves. Each test stores its devices first, then
// runs kvscan with an argument list and reads the JSON document or the plain text through the
// small helpers here. Output goes to fixed names beside the test program, so where a file's
// absence is the answer, no earlier run may have left one there. Exit code 2 goes with refused
// arguments, 3 with a failed output check or a scan that did not start.
StoredDevice Sample(const char* pszIndex, const char* pszName, const char* pszDevName)
{
    StoredDevice d;
    d.index = pszIndex;
    d.friendlyName = pszName;
    d.createFileName = pszDevName;
    // The class is the sample driver's, which the fixture registers for the whole suite; a device
    // naming an unregistered class could not be scanned.
    d.vornicClsid = kvtest::GuidText(CLSID_KVSampleScanner);
    d.vornicIOType = 1;
    return d;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Utf8Text(const std::wstring& text)
{
    // The -1 below has the terminator converted too, so a text must fit 1024 bytes of UTF-8 with
    // it.
    char sz[1024] = {};
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, sz, sizeof(sz), nullptr, nullptr);
    return sz;
}

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// page1.pnm ... as the test names them, beside the test program.
std::wstring Numbered(const wchar_t* pszStem, int n)
{
    return kvtest::BesideExe((std::wstring(pszStem) + std::to_wstring(n) + L".pnm").c_str());
}

void DeleteNumbered(const wchar_t* pszStem)
{
    // Goes past the longest batch, ten pages: the test also looks for the file after the last one,
    // up to number 11, and a stale one there would look like a page too many.
    for (int n = 1; n <= 12; ++n) ::DeleteFileW(Numbered(pszStem, n).c_str());
}

// The option of that name in the "options" array of a kvscan options document, or null when none
// has it. The pointer leads into doc, which must outlive it.
const JsonValue* FindOption(const JsonValue& doc, const char* pszName)
{
    for (const JsonValue& o : doc["options"].items)
        if (o["name"].text == pszName) return &o;
    return nullptr;
}

// Adds nothing but the suite's name. The inherited suite set-up registers kvdevmgr.dll and then
// kvsample.dll once, before the first test.
class KvscanScan : public kvtest::KvscanProcessTest {};

}  // namespace

TEST_F(KvscanScan, OptionsTakeTheirValueAfterThemOrAfterAnEqualsSign)
{
    kvtest::AddDevices({Sample("0000", "Alpha", "\\\\.\\usbscan0")});
    const std::wstring path = kvtest::BesideExe(L"kvscan_forms.pnm");
    const std::wstring pathArg = L"--output-file=" + path;
    // Both spellings of a value are accepted, also mixed in one command line. A --dpi value is
    // held to the range 50 to 600, not to the steps of the device's resolution option: 60 is taken
    // although that option lists only 50, 75, 100 and so on, while 0 and 601 fall just outside.
    struct {
        std::vector<std::wstring> args;
        DWORD dwExit;
        const char* pszPart;  // in the JSON document's text, or the error's message
    } cases[] = {
        {{L"--dpi=75", pathArg.c_str(), L"--mode=grey"}, 0, "\"dpi\":75"},
        {{L"--dpi", L"60", L"-o", path, L"--mode", L"bw"}, 0, "\"dpi\":60"},
        {{L"--dpi=", L"-o", path}, 2, "--dpi takes a resolution in dots per inch"},
        {{L"--quiet=yes", L"-o", path}, 2, "option --quiet takes no value"},
        {{L"--dpi=75", L"--dpi=100", L"-o", path}, 2, "option --dpi given twice"},
        // A resolution the scanner cannot take is answered with its range.
        {{L"--dpi", L"0", L"-o", path}, 2, "--dpi 0 is outside the scanner's range, 50 to 600 dpi"},
        {{L"--dpi=601", L"-o", path}, 2, "--dpi 601 is outside the scanner's range, 50 to 600 dpi"},
    };
    for (const auto& c : cases) {
        std::vector<std::wstring> args = {L"scan", L"0000", L"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.pszPart);
        ::DeleteFileW(path.c_str());
        const KvscanRun run = RunKvscan(args);
        EXPECT_EQ(c.dwExit, run.dwExitCode) << Describe(run);
        // With --json an error is part of the document on standard output too, so one search
        // serves the successes and the refusals.
        EXPECT_TRUE(Contains(run.out, c.pszPart)) << run.out;
        // Works both ways: a success must leave the file and a refusal must not. The deletion
        // before the run makes the answer this run's own.
        EXPECT_EQ(c.dwExit == 0, Exists(path));
    }
    ::DeleteFileW(path.c_str());
}

TEST_F(KvscanScan, AFeederBatchScansEveryPageUntilTheFeederIsEmpty)
{
    kvtest::AddDevices({Sample("0000", "Ten sheets", "\\\\.\\usbscan0"),
                        Sample("0001", "Four sheets", "\\\\.\\usbscan1?feeder=4"),
                        Sample("0002", "Empty feeder", "\\\\.\\usbscan2?feeder=0")});
    // The page count is the smaller of the sheets loaded and the limit given. Of four sheets,
    // --batch-count 3 takes three and leaves one, while a limit of 9 ends at four without an
    // error.
    struct {
        const wchar_t* pszIndex;
        std::vector<std::wstring> extra;
        int cPages;
    } cases[] = {
        {L"0000", {L"--batch"}, 10},
        {L"0001", {L"--batch"}, 4},
        {L"0001", {L"--batch-count", L"3"}, 3},
        {L"0001", {L"--batch", L"--batch-count=9"}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cPages << " pages from " << (c.pszIndex[3] == L'0' ? "ten" : "four"));
        // Needed before each row, since the ten pages of the first would otherwise still be there
        // when a later row expects nothing after page 4 or page 3.
        DeleteNumbered(L"kvscan_feeder");
        std::vector<std::wstring> args = {L"scan",        c.pszIndex, L"--source", L"feeder", L"--mode", L"grey",
                                          L"--dpi",       L"50",      L"-o",       kvtest::BesideExe(L"kvscan_feeder%d.pnm"),
                                          L"--json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const KvscanRun run = RunKvscan(args);
        ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
        EXPECT_EQ(c.cPages, Json(run)["pages"].number);
        // The files written, by their names.
        EXPECT_EQ(Utf8Text(Numbered(L"kvscan_feeder", 1)), Json(run)["firstFile"].text);
        EXPECT_EQ(Utf8Text(Numbered(L"kvscan_feeder", c.cPages)), Json(run)["lastFile"].text);
        // Numbered from 1, one file per page, nothing after the last; each
        // page carries its own number in its caption, so no two are alike.
        const std::string header = "P5\n# SANE data follows\n425 550\n255\n";
        // All pages are kept so that neighbours can be compared below; a writer that stored one
        // page's buffer again would pass the header and size checks.
        std::vector<std::string> pages;
        for (int n = 1; n <= c.cPages; ++n) {
            pages.push_back(ReadFileBytes(Numbered(L"kvscan_feeder", n)));
            EXPECT_EQ(0u, pages.back().find(header)) << "page " << n;
            // Grey takes one byte a pixel, and 425 by 550 pixels at 50 dpi is a sheet of 8.5 by 11
            // inches. The header has 35 bytes, so each file must have 35 + 233750 = 233785, with
            // no padding at the line ends.
            EXPECT_EQ(header.size() + 425 * 550, pages.back().size()) << "page " << n;
        }
        EXPECT_FALSE(Exists(Numbered(L"kvscan_feeder", c.cPages + 1)));
        for (size_t n = 1; n < pages.size(); ++n) EXPECT_NE(pages[n - 1], pages[n]) << "pages " << n << " and " << n + 1;
    }
    const KvscanRun text = RunKvscan({L"scan", L"0001", L"--source", L"feeder", L"--batch", L"--quiet", L"-o",
                                      kvtest::BesideExe(L"kvscan_feeder%d.pnm")});
    ASSERT_EQ(0u, text.dwExitCode) << Describe(text);
    // The same batch without --json: even with --quiet the text names the first and last file
    // written, not the pattern with %d.
    EXPECT_TRUE(Contains(text.out, "  written to " + Utf8Text(Numbered(L"kvscan_feeder", 1)) + " to " +
                                       Utf8Text(Numbered(L"kvscan_feeder", 4)) + " (PNM, "))
        << text.out;
    DeleteNumbered(L"kvscan_feeder");

    // All pages into one PDF: a page object for each, in the page tree of
    // the last page's update.
    const std::wstring pdf = kvtest::BesideExe(L"kvscan_feeder.pdf");
    const KvscanRun batch = RunKvscan({L"scan", L"0001", L"--source", L"feeder", L"--batch", L"-o", pdf, L"--json"});
    ASSERT_EQ(0u, batch.dwExitCode) << Describe(batch);
    const std::string bytes = ReadFileBytes(pdf);
    ::DeleteFileW(pdf.c_str());
    EXPECT_EQ(0u, bytes.find("%PDF-1.5\n"));
    // Page n has object number 3n, so four pages give 3, 6, 9 and 12. Searching for the complete
    // list with its count rules out a tree that stops at an earlier page.
    EXPECT_TRUE(Contains(bytes, "/Type /Pages /Kids [3 0 R 6 0 R 9 0 R 12 0 R] /Count 4 >>")) << bytes.substr(0, 200);
    // The end marker is six bytes long, so its last occurrence must start six bytes before the
    // end: nothing may follow it.
    EXPECT_EQ(bytes.size() - 6, bytes.rfind("%%EOF\n"));

    // A feeder empty from the start is no batch at all.
    const KvscanRun empty = RunKvscan({L"scan", L"0002", L"--source", L"feeder", L"--batch", L"-o", pdf});
    // An empty feeder counts as an error here, although running out after at least one page ends a
    // batch with exit code 0. Without --json the message goes to standard error.
    EXPECT_EQ(3u, empty.dwExitCode) << Describe(empty);
    EXPECT_TRUE(Contains(empty.err, "StartScan")) << empty.err;
    // The PDF of the batch before was deleted once it was read, so a file found here could only
    // come from this run.
    EXPECT_FALSE(Exists(pdf));

    // One page only goes into one file; a batch needs a file that takes pages.
    const KvscanRun one = RunKvscan({L"scan", L"0001", L"--batch", L"-o", kvtest::BesideExe(L"kvscan_feeder.png")});
    EXPECT_EQ(2u, one.dwExitCode) << Describe(one);
    EXPECT_TRUE(Contains(one.err, "a batch goes into one .pdf, .tif or .tiff file")) << one.err;
    EXPECT_FALSE(Exists(kvtest::BesideExe(L"kvscan_feeder.png")));
}

TEST_F(KvscanScan, TheOutputFolderIsCheckedBeforeTheScannerIsOpened)
{
    kvtest::AddDevices({Sample("0000", "Alpha", "\\\\.\\usbscan0")});
    const std::wstring missing = kvtest::BesideExe(L"kvscan_no_such_folder\\page.pdf");
    // An ordinary empty file, which the next path then uses as if it were a folder.
    const std::wstring file = kvtest::BesideExe(L"kvscan_a_file");
    ::CloseHandle(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    const std::wstring underFile = file + L"\\page%d.pnm";
    // A folder by the file's name, a name the system refuses: each found
    // before the scan, the file named.
    const std::wstring folder = kvtest::BesideExe(L"kvscan_a_folder.png");
    ::CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring refusedName = kvtest::BesideExe(L"kvscan_page<1>.png");
    // The codes are Win32 errors in HRESULT form and tell the cases apart: nothing at the parent's
    // path, a parent that is a file, and a target that is itself a folder. For the name with angle
    // brackets, which Windows does not allow in file names, the row ends at the colon and leaves
    // the system's reason open.
    const struct {
        std::wstring path;
        std::string why;
    } cases[] = {
        {missing, "its folder does not exist (0x80070002)"},
        {underFile, "its folder is not a folder (0x8007010B)"},
        {folder, Utf8Text(folder) + " is a folder (0x80070005)"},
        {refusedName, Utf8Text(refusedName) + " cannot be made: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The scanner named does not exist: had it been looked up first, the
        // answer would be "no such device" (exit 1).
        const KvscanRun run = RunKvscan({L"scan", L"--name", L"Nobody", L"-o", c.path, L"--json"});
        EXPECT_EQ(3u, run.dwExitCode) << Describe(run);
        const JsonValue doc = Json(run);
        // Exit code 3 also stands for a scan that fails to start, so the step named in the
        // document is what shows that the folder check gave this answer.
        EXPECT_EQ("checking the output folder", doc["error"]["during"].text) << run.out;
        EXPECT_TRUE(Contains(doc["error"]["message"].text, "cannot be written: " + c.why)) << run.out;
        EXPECT_TRUE(Contains(doc["error"]["message"].text, "nothing was scanned")) << run.out;
    }
    ::DeleteFileW(file.c_str());
    ::RemoveDirectoryW(folder.c_str());
    EXPECT_FALSE(Exists(refusedName));
}

TEST_F(KvscanScan, OptionsListsTheDevicesOwnOptionsAndScanSetsThem)
{
    kvtest::AddDevices({Sample("0000", "Alpha", "\\\\.\\usbscan0")});
    const KvscanRun json = RunKvscan({L"options", L"0000", L"--json"});
    ASSERT_EQ(0u, json.dwExitCode) << Describe(json);
    const JsonValue doc = Json(json);
    // What the options must look like before any is set. The threshold is expected inactive, yet
    // still settable: the two flags are separate, and the refusals below depend on it.
    struct {
        const char* pszName;
        const char* pszType;
        const char* pszUnit;
        bool bActive;
        const char* pszConstraint;  // its kind, or "" for none
    } expected[] = {
        {"mode", "string", "none", true, "stringList"},
        {"source", "string", "none", true, "stringList"},
        {"resolution", "int", "dpi", true, "wordList"},
        {"brightness", "fixed", "percent", true, "range"},
        {"threshold", "int", "none", false, "range"},
        {"gamma-table", "int", "none", true, "range"},
        {"load-feeder", "button", "none", true, ""},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.pszName);
        // The assertion ends the test when an option is absent, so the lookups after the loop may
        // use FindOption's result without testing it for null again.
        const JsonValue* pOption = FindOption(doc, e.pszName);
        ASSERT_NE(nullptr, pOption) << json.out;
        EXPECT_EQ(e.pszType, (*pOption)["type"].text);
        EXPECT_EQ(e.pszUnit, (*pOption)["unit"].text);
        EXPECT_EQ(e.bActive, (*pOption)["active"].b);
        EXPECT_TRUE((*pOption)["settable"].b);
        // The button has no constraint, and its kind then reads as an empty text, which matches
        // the "" of its row.
        EXPECT_EQ(e.pszConstraint, (*pOption)["constraint"]["kind"].text);
        EXPECT_FALSE((*pOption)["title"].text.empty());
    }
    const JsonValue& resolution = *FindOption(doc, "resolution");
    EXPECT_EQ(kSampleDefaultResolution, resolution["value"].number);
    ASSERT_EQ(8u, resolution["constraint"]["values"].items.size());
    EXPECT_EQ(600, resolution["constraint"]["values"].items.back().number);
    EXPECT_EQ(256, (*FindOption(doc, "gamma-table"))["count"].number);
    EXPECT_EQ(256u, (*FindOption(doc, "gamma-table"))["value"].items.size());
    EXPECT_EQ(JsonValue::Null, (*FindOption(doc, "threshold"))["value"].kind) << "an inactive option has no value";

    const KvscanRun text = RunKvscan({L"options", L"0000"});
    ASSERT_EQ(0u, text.dwExitCode) << Describe(text);
    // The bracketed 150 is the current value. It is written out here, while the JSON check above
    // uses kSampleDefaultResolution, so a new default in the driver needs this text changed as
    // well.
    EXPECT_TRUE(Contains(text.out, "    --set resolution=50|75|100|150|200|300|400|600 dpi [150]")) << text.out;
    EXPECT_TRUE(Contains(text.out, "    --set threshold=1..255")) << text.out;
    EXPECT_TRUE(Contains(text.out, "[inactive]")) << text.out;
    // Stops at the opening bracket, which leaves the default mode unchecked.
    EXPECT_TRUE(Contains(text.out, "    --set mode=Color|Gray|Lineart [")) << text.out;

    // --set: values the device takes change the page; any other is refused
    // before the scan, with what the option takes.
    const std::wstring plain = kvtest::BesideExe(L"kvscan_set_plain.pnm");
    const std::wstring bright = kvtest::BesideExe(L"kvscan_set_bright.pnm");
    ASSERT_EQ(0u, RunKvscan({L"scan", L"0000", L"--mode", L"grey", L"-o", plain, L"--quiet"}).dwExitCode);
    // One good setting and one bad: brightness=40 is within its range, but the table gets two
    // values instead of 256. The whole run must be refused, not carried out with the good half.
    const KvscanRun set = RunKvscan({L"scan", L"0000", L"--mode", L"grey", L"-o", bright, L"--set", L"brightness=40",
                                     L"--set=gamma-table=0,255", L"--quiet"});
    EXPECT_EQ(2u, set.dwExitCode) << "two values for a table of 256: " << Describe(set);
    EXPECT_TRUE(Contains(set.err, "--set gamma-table takes 256 values")) << set.err;
    const KvscanRun good =
        RunKvscan({L"scan", L"0000", L"--mode", L"grey", L"-o", bright, L"--set", L"brightness=40", L"--quiet"});
    ASSERT_EQ(0u, good.dwExitCode) << Describe(good);
    const std::string plainBytes = ReadFileBytes(plain), brightBytes = ReadFileBytes(bright);
    // Brightness changes pixel values and not the page's dimensions, so equal sizes with different
    // bytes show that the setting reached the scan and altered nothing else about the page's form.
    EXPECT_EQ(plainBytes.size(), brightBytes.size());
    EXPECT_NE(plainBytes, brightBytes);
    ::DeleteFileW(plain.c_str());
    ::DeleteFileW(bright.c_str());

    // Each row breaks a different rule. 150 is a number but above 100, and "bright" is no number,
    // yet both get the same message. 123 lies between 50 and 600 but is not in the list. 10 would
    // fit the threshold's 1..255 and is refused only because the option is inactive. The last two
    // name an unknown option and give a value to a button.
    struct {
        const wchar_t* pszSetting;
        const char* pszMessage;
    } refusals[] = {
        {L"brightness=150", "--set brightness takes numbers, -100..100%"},
        {L"brightness=bright", "--set brightness takes numbers, -100..100%"},
        {L"resolution=123", "--set resolution takes whole numbers, 50|75|100|150|200|300|400|600dpi"},
        {L"threshold=10", "--set threshold: the option is inactive in these settings"},
        {L"no-such-option=1", "the device has no option called \"no-such-option\""},
        {L"load-feeder=1", "--set load-feeder takes no value: it is a button"},
    };
    const std::wstring refused = kvtest::BesideExe(L"kvscan_set_refused.pnm");
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.pszMessage);
        const KvscanRun run = RunKvscan({L"scan", L"0000", L"-o", refused, L"--set", r.pszSetting});
        EXPECT_EQ(2u, run.dwExitCode) << Describe(run);
        EXPECT_TRUE(Contains(run.err, r.pszMessage)) << run.err;
        EXPECT_TRUE(Contains(run.err, "nothing was scanned")) << run.err;
        // All rows share one path, and none may create it, so nothing is deleted between them.
        EXPECT_FALSE(Exists(refused));
    }
}
