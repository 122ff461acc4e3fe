// kvscan add URL as a user runs it on the eSCL test scanner: the scanner is
// installed through SetupAPI with the eSCL driver, its pages through the
// manager are sane-airscan's, and an HTTPS scanner's certificate is kept.

#include "base/com_ptr.h"
#include "drivers/escl/kvescl.h"
#include "protocols/escl/certificate_pins.h"
#include "escl/escl_fixture.h"
#include "kvdevmgr.h"
#include "kvscanopt.h"
#include "kvscan/json_value.h"
#include "kvscan/kvscan_process.h"
#include "sane_network/sane_fixture.h"
#include "kit/device_store.h"
#include "kit/library.h"

#include <devguid.h>
#include <gtest/gtest.h>
#include <setupapi.h>

#include <algorithm>
#include <map>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kvtest::Describe;
using kvtest::Json;
using kvtest::JsonValue;
using kvtest::KvscanRun;
using kvtest::RunKvscan;

// Takes out the device elements kvscan add URL makes (enumerator KVESCL),
// which the store's reset between cases leaves behind.
void RemoveAddedElements()
{
    HDEVINFO hSet = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_IMAGE, nullptr, nullptr, 0);
    if (hSet == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA data{sizeof(data)};
    for (DWORD i = 0; i < 1000 && ::SetupDiEnumDeviceInfo(hSet, i, &data);) {
        wchar_t wszId[256] = {};
        if (::SetupDiGetDeviceInstanceIdW(hSet, &data, wszId, ARRAYSIZE(wszId), nullptr) &&
            _wcsnicmp(wszId, L"ROOT\\KVESCL\\", 12) == 0 && ::SetupDiRemoveDevice(hSet, &data))
            continue;
        ++i;
    }
    ::SetupDiDestroyDeviceInfoList(hSet);
}

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A fingerprint as kvscan shows it: upper-case pairs joined by colons.
std::string Colons(const std::wstring& hex)
{
    std::string text;
    for (size_t i = 0; i < hex.size(); ++i) {
        if (i && i % 2 == 0) text += ':';
        text += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    }
    return text;
}

// kvscan add URL, then the manager's current scanner set to the added
// device: its record as the manager keeps it.
void AddAsCurrent(const std::wstring& url, CComPtr<IKVScnMgr7>* ppManager)
{
    const KvscanRun add = RunKvscan({L"add", url, L"--json"});
    ASSERT_EQ(0u, add.dwExitCode) << Describe(add);
    CLSID clsid;
    ASSERT_EQ(S_OK, ::CLSIDFromProgID(L"Kvdevmgr.KVScnMgr", &clsid));
    ASSERT_EQ(S_OK, ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7, ppManager->put_void()));
    SCAN_DEV_INFO_EX record{};
    ASSERT_EQ(S_OK, (*ppManager)->GetScannerByFriendlyName2(const_cast<LPWSTR>(L"Kv Test Scanner"), &record));
    ASSERT_EQ(url, record.wszDevName);
    ASSERT_EQ(S_OK, (*ppManager)->SetCurrentScanner2(&record));
}

// One page through the manager's driver object for its current scanner, on
// the settings sane-airscan sent for the reference page, in one read.
void ScanThroughManager(IKVScnMgr7* pManager, const char* pszReference, BUFFER_INFO* pBuffer, std::vector<BYTE>* pPage)
{
    SCAN_DEV_INFO_EX current{};
    CComPtr<IScanner> pScanner;
    ASSERT_EQ(S_OK, pManager->GetCurrentScannerInterface(&current, pScanner.put()));
    DWORD hSession = 0, dwError = 0;
    ASSERT_EQ(S_OK, pScanner->OpenScannerSession(current.wszDevName, current.wIOType, &hSession, &dwError));
    ASSERT_EQ(S_OK, pScanner->LockScanner(hSession, 0, 5000, &dwError));
    SCANNER_PARAMETERS params = kvtest::AirscanRequest(pszReference);
    ASSERT_EQ(S_OK, pScanner->GetBufferInfo(hSession, &params, pBuffer, &dwError));
    ASSERT_EQ(S_OK, pScanner->StartScan(hSession, &dwError));
    pPage->assign(size_t{pBuffer->dwBytesPerLine} * pBuffer->dwPixelHeight, 0);
    DWORD cbRead = 0;
    ASSERT_EQ(S_OK, pScanner->ReadScanEx(hSession, pPage->data(), static_cast<DWORD>(pPage->size()), &cbRead, &dwError));
    EXPECT_EQ(pPage->size(), cbRead);
    EXPECT_EQ(S_FALSE, pScanner->ReadScanEx(hSession, pPage->data(), 1, &cbRead, &dwError));
    EXPECT_EQ(S_OK, pScanner->CloseScannerSession(hSession, &dwError));
}

class EsclKvscan : public kvtest::KvscanProcessTest {
protected:
    void SetUp() override
    {
        kvtest::KvscanProcessTest::SetUp();
        RemoveAddedElements();
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kEsclSettingsKey);
    }
    void TearDown() override
    {
        RemoveAddedElements();
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kEsclSettingsKey);
        kvtest::KvscanProcessTest::TearDown();
    }
    static void SetUpTestSuite() { Register(L"kvescl.dll"); }
    static void TearDownTestSuite() { Unregister(L"kvescl.dll"); }
};

TEST_F(EsclKvscan, AddedScannerGivesAirscansPagesThroughTheManager)
{
    const std::wstring url = kvtest::ScannerUrl("http");
    const KvscanRun add = RunKvscan({L"add", url, L"--json"});
    ASSERT_EQ(0u, add.dwExitCode) << Describe(add);
    const JsonValue doc = Json(add);
    EXPECT_EQ("Kv Test Scanner", doc["friendlyName"].text) << "named by its MakeAndModel";
    EXPECT_EQ(Narrow(url), doc["deviceName"].text);
    EXPECT_FALSE(doc["alreadyInstalled"].b);

    CLSID clsid;
    CComPtr<IKVScnMgr7> pManager;
    ASSERT_EQ(S_OK, ::CLSIDFromProgID(L"Kvdevmgr.KVScnMgr", &clsid));
    ASSERT_EQ(S_OK, ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7, pManager.put_void()));
    SCAN_DEV_INFO_EX record{};
    ASSERT_EQ(S_OK, pManager->GetScannerByFriendlyName2(const_cast<LPWSTR>(L"Kv Test Scanner"), &record));
    EXPECT_EQ(url, record.wszDevName);
    EXPECT_EQ(5, record.wIOType);
    EXPECT_TRUE(record.clsidVornic == CLSID_KVEsclScanner);
    EXPECT_STREQ(L"Kv Test Scanner", record.wszModelNumber);
    ASSERT_EQ(S_OK, pManager->SetCurrentScanner2(&record));

    // The manager's driver object, on the settings airscan sent.
    for (const char* pszReference : {"colour300area", "grey100"}) {
        SCOPED_TRACE(pszReference);
        BUFFER_INFO buffer{};
        std::vector<BYTE> page;
        ASSERT_NO_FATAL_FAILURE(ScanThroughManager(pManager.get(), pszReference, &buffer, &page));
        kvtest::PNM_PAGE reference;
        ASSERT_TRUE(kvtest::ReadReference(pszReference, &reference));
        EXPECT_EQ(reference.dwWidth, buffer.dwPixelWidth);
        EXPECT_TRUE(page == reference.data) << page.size() << " bytes against " << reference.data.size();
    }

    // kvscan's own scan of the whole platen.
    const std::wstring file = kvtest::BesideExe(L"escl_kvscan_page.png");
    const KvscanRun scan = RunKvscan({L"scan", L"--current", L"-o", file, L"--dpi", L"75", L"--mode", L"grey", L"--json"});
    ASSERT_EQ(0u, scan.dwExitCode) << Describe(scan);
    EXPECT_EQ(638, Json(scan)["width"].number);  // 2550 300ths at 75 dpi
    ::DeleteFileW(file.c_str());

    // The same URL again is the device already installed; under another
    // URL of the same name, refused.
    const KvscanRun again = RunKvscan({L"add", url, L"--json"});
    ASSERT_EQ(0u, again.dwExitCode) << Describe(again);
    EXPECT_TRUE(Json(again)["alreadyInstalled"].b);
    EXPECT_EQ(doc["index"].text, Json(again)["index"].text);
    EXPECT_EQ(3u, RunKvscan({L"add", kvtest::ScannerUrl("http", "/feeder10/eSCL")}).dwExitCode);
}

// A feeder whose batch ends in a paper jam: kvscan keeps the pages scanned
// before it and exits 3, as for any driver's jam; a feeder that empties
// exits 0.
TEST_F(EsclKvscan, AJamEndsTheBatchKeepingItsPages)
{
    const struct {
        const char* pszBase;
        DWORD dwExitCode;
        int cPages;
    } batches[] = {{"/jam/eSCL", 3, 2}, {"/feeder10/eSCL", 0, 10}};
    for (const auto& b : batches) {
        SCOPED_TRACE(b.pszBase);
        RemoveAddedElements();
        const KvscanRun add = RunKvscan({L"add", kvtest::ScannerUrl("http", b.pszBase), L"--json"});
        ASSERT_EQ(0u, add.dwExitCode) << Describe(add);
        const std::wstring file = kvtest::BesideExe(L"escl_kvscan_batch.pdf");
        ::DeleteFileW(file.c_str());
        const KvscanRun scan = RunKvscan({L"scan", L"--current", L"-o", file, L"--batch", L"--source", L"feeder",
                                          L"--dpi", L"75", L"--mode", L"grey", L"-x", L"20", L"-y", L"20", L"--json"});
        EXPECT_EQ(b.dwExitCode, scan.dwExitCode) << Describe(scan);
        const JsonValue doc = Json(scan);
        const JsonValue& pages = b.dwExitCode == 0 ? doc["pages"] : doc["error"]["details"]["pages"];
        EXPECT_EQ(b.cPages, pages.number) << scan.out;
        if (b.dwExitCode != 0) {
            EXPECT_EQ(static_cast<double>(static_cast<DWORD>(KVDRV_E_JAMMED)),
                      doc["error"]["details"]["driverErrorCode"].number) << scan.out;
        }
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(file.c_str())) << "the pages are kept";
        ::DeleteFileW(file.c_str());
        ASSERT_EQ(0u, RunKvscan({L"remove", L"--name", L"Kv Test Scanner"}).dwExitCode);
    }
}

// kvscan options and scan --set on an eSCL scanner as on any other: the
// scanner's own settings listed, set, refused, and arriving in its job.
TEST_F(EsclKvscan, OptionsAreListedAndScanSetsThemOnTheScanner)
{
    const std::wstring url = kvtest::ScannerUrl("http", "/optionskvscan/eSCL");
    const KvscanRun add = RunKvscan({L"add", url, L"--json"});
    ASSERT_EQ(0u, add.dwExitCode) << Describe(add);
    const std::string added = Json(add)["index"].text;
    const std::wstring index(added.begin(), added.end());

    // The manager's driver object for the scanner offers them.
    {
        CLSID clsid;
        CComPtr<IKVScnMgr7> pManager;
        ASSERT_EQ(S_OK, ::CLSIDFromProgID(L"Kvdevmgr.KVScnMgr", &clsid));
        ASSERT_EQ(S_OK, ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7, pManager.put_void()));
        SCAN_DEV_INFO_EX record{};
        CComPtr<IScanner> pScanner;
        ASSERT_EQ(S_OK, pManager->GetScannerInterfaceByIndex(const_cast<LPWSTR>(index.c_str()), &record, pScanner.put()));
        CComPtr<IScannerOptions> pOptions;
        ASSERT_EQ(S_OK, pScanner->QueryInterface(IID_IScannerOptions, pOptions.put_void()));
        DWORD hSession = 0, dwError = 0, dwOption = 0, dwInfo = 0;
        ASSERT_EQ(S_OK, pScanner->OpenScannerSession(record.wszDevName, record.wIOType, &hSession, &dwError));
        EXPECT_EQ(S_OK, pOptions->FindOption(hSession, L"intent", &dwOption));
        EXPECT_EQ(S_OK, pOptions->SetOptionString(hSession, dwOption, L"Preview", &dwInfo));
        EXPECT_EQ(S_OK, pScanner->CloseScannerSession(hSession, &dwError));
    }

    const KvscanRun json = RunKvscan({L"options", index, L"--json"});
    ASSERT_EQ(0u, json.dwExitCode) << Describe(json);
    const JsonValue doc = Json(json);
    std::string intents, brightness;
    for (const JsonValue& o : doc["options"].items) {
        if (o["name"].text == "intent")
            for (const JsonValue& v : o["constraint"]["values"].items) intents += v.text + " ";
        if (o["name"].text == "brightness")
            brightness = std::to_string(static_cast<int>(o["constraint"]["minimum"].number)) + ".." +
                         std::to_string(static_cast<int>(o["constraint"]["maximum"].number)) + " = " +
                         std::to_string(static_cast<int>(o["value"].number));
    }
    EXPECT_EQ("Document TextAndGraphic Photo Preview ", intents) << json.out;
    EXPECT_EQ("0..200 = 100", brightness) << json.out;
    const KvscanRun text = RunKvscan({L"options", index});
    ASSERT_EQ(0u, text.dwExitCode) << Describe(text);
    EXPECT_NE(std::string::npos, text.out.find("    --set intent=Document|TextAndGraphic|Photo|Preview [Document]"))
        << text.out;

    const std::string settingsBefore = kvtest::ReadFixtureFile("http.settings");
    const std::wstring file = kvtest::BesideExe(L"escl_kvscan_set.png");
    const KvscanRun refused = RunKvscan({L"scan", index, L"-o", file, L"--set", L"brightness=250"});
    EXPECT_EQ(2u, refused.dwExitCode) << Describe(refused);
    EXPECT_NE(std::string::npos, refused.err.find("nothing was scanned")) << refused.err;
    EXPECT_EQ(settingsBefore, kvtest::ReadFixtureFile("http.settings")) << "no job for a refused setting";

    const KvscanRun scan = RunKvscan({L"scan", index, L"-o", file, L"--dpi", L"75", L"--mode", L"grey", L"--set",
                                      L"intent=Photo", L"--set", L"brightness=120", L"--set", L"resolution=100",
                                      L"--set", L"document-format=image/jpeg", L"--json"});
    ASSERT_EQ(0u, scan.dwExitCode) << Describe(scan);
    EXPECT_EQ(850, Json(scan)["width"].number) << "the whole platen at the option's 100 dpi";
    EXPECT_EQ(100, Json(scan)["dpi"].number) << "written at the resolution the scanner scanned at";
    ::DeleteFileW(file.c_str());
    const std::string log = kvtest::ReadFixtureFile("http.settings");
    const size_t ichLast = log.rfind("/optionskvscan/eSCL ");
    ASSERT_NE(std::string::npos, ichLast) << log;
    const std::string posted = log.substr(ichLast);
    for (const char* psz : {"<scan:Intent>Photo</scan:Intent>", "<scan:Brightness>120</scan:Brightness>",
                            "<scan:XResolution>100</scan:XResolution>", "<scan:ColorMode>Grayscale8</scan:ColorMode>",
                            "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>"})
        EXPECT_NE(std::string::npos, posted.find(psz)) << psz << " in " << posted;

    // An option that makes the page other than kvscan's record asked for
    // (colour, unless told): the file is the page the scanner sends.
    const KvscanRun grey = RunKvscan({L"scan", index, L"-o", file, L"--dpi", L"75", L"--set", L"mode=Gray", L"--json"});
    ASSERT_EQ(0u, grey.dwExitCode) << Describe(grey);
    EXPECT_EQ("grey", Json(grey)["mode"].text);
    EXPECT_EQ(Json(grey)["width"].number, Json(grey)["bytesPerLine"].number) << grey.out;
    ::DeleteFileW(file.c_str());
}

// discover --escl browses DNS-SD; where the system has no
// browsing (Wine's dnsapi), one sentence says so and nothing is sent.  On a
// system that can browse, the test does not run: it would send multicast.
TEST_F(EsclKvscan, DiscoverSaysPlainlyWhereTheSystemCannotBrowse)
{
    const HMODULE hDnsApi = ::LoadLibraryW(L"dnsapi.dll");
    const bool bBrowses = hDnsApi && ::GetProcAddress(hDnsApi, "DnsServiceBrowse") != nullptr;
    if (hDnsApi) ::FreeLibrary(hDnsApi);
    if (bBrowses) GTEST_SKIP() << "this system browses DNS-SD: kvscan discover would ask the network";

    const KvscanRun text = RunKvscan({L"discover", L"--escl"});
    EXPECT_EQ(3u, text.dwExitCode) << Describe(text);
    EXPECT_NE(std::string::npos, text.err.find("this system offers no DNS-SD browsing")) << text.err;
    EXPECT_NE(std::string::npos, text.err.find("kvscan add URL")) << text.err;
    const KvscanRun json = RunKvscan({L"discover", L"--escl", L"--json"});
    EXPECT_EQ(3u, json.dwExitCode) << Describe(json);
    const JsonValue doc = Json(json);
    EXPECT_FALSE(doc["ok"].b);
    EXPECT_EQ(3, doc["error"]["exitCode"].number);
    EXPECT_NE(std::string::npos, doc["error"]["message"].text.find("no DNS-SD browsing")) << json.out;
    EXPECT_EQ(2u, RunKvscan({L"discover", L"--escl", L"127.0.0.1"}).dwExitCode) << "a HOST with --escl";
}

// A scanner that offers only JPEG: the driver decodes its pages through the
// system's imaging component, sane-airscan through the system's libjpeg;
// the scanner sends both the same JPEG (escl_scanner.py: no chroma
// subsampling, so no upsampling differs).  The imaging component carries a
// libjpeg of its own whose colour conversion rounds a few samples the other
// way: a colour page may differ by 1 in at most one sample in a thousand
// (18 of 139,476 here); a grey page has no conversion and is the same.
TEST_F(EsclKvscan, JpegScannerGivesAirscansJpegPagesThroughTheManager)
{
    CComPtr<IKVScnMgr7> pManager;
    ASSERT_NO_FATAL_FAILURE(AddAsCurrent(kvtest::ScannerUrl("http", "/jpeg/eSCL"), &pManager));
    for (const char* pszReference : {"jpegcolour100", "jpeggrey300area"}) {
        SCOPED_TRACE(pszReference);
        const std::string logged = kvtest::ReadFixtureFile("ref/" + std::string(pszReference) + ".req");
        ASSERT_NE(std::string::npos, logged.find(" image/jpeg")) << "airscan asked for " << logged;
        BUFFER_INFO buffer{};
        std::vector<BYTE> page;
        const size_t cbLogBefore = kvtest::ReadFixtureFile("http.log").size();
        ASSERT_NO_FATAL_FAILURE(ScanThroughManager(pManager.get(), pszReference, &buffer, &page));
        const std::string asked = kvtest::ReadFixtureFile("http.log").substr(cbLogBefore);
        EXPECT_NE(std::string::npos, asked.find("/jpeg/eSCL Platen")) << asked;
        EXPECT_NE(std::string::npos, asked.find(" image/jpeg")) << asked;
        kvtest::PNM_PAGE reference;
        ASSERT_TRUE(kvtest::ReadReference(pszReference, &reference));
        EXPECT_EQ(reference.dwWidth, buffer.dwPixelWidth);
        EXPECT_EQ(reference.dwHeight, buffer.dwPixelHeight);
        ASSERT_EQ(reference.data.size(), page.size());
        size_t cDiffer = 0;
        int iMaxDifference = 0;
        for (size_t i = 0; i < page.size(); ++i) {
            const int iDifference = std::abs(int{page[i]} - int{reference.data[i]});
            cDiffer += iDifference != 0;
            iMaxDifference = std::max(iMaxDifference, iDifference);
        }
        const bool bGrey = reference.kind == '5';
        EXPECT_LE(iMaxDifference, bGrey ? 0 : 1) << cDiffer << " of " << page.size() << " samples differ";
        EXPECT_LE(cDiffer, bGrey ? 0 : page.size() / 1000) << "largest difference " << iMaxDifference;
    }
}

TEST_F(EsclKvscan, AddShowsAndKeepsAnHttpsScannersCertificate)
{
    const std::wstring sha256 = kvtest::CertificateSha256("cert");
    const std::wstring otherSha256 = kvtest::CertificateSha256("other");
    const KvscanRun add = RunKvscan({L"add", kvtest::ScannerUrl("https"), L"--name", L"Office scanner"});
    ASSERT_EQ(0u, add.dwExitCode) << Describe(add);
    // Shown as OpenSSL shows it, before it is kept.
    EXPECT_NE(std::string::npos, add.err.find("offers the certificate SHA-256 " + Colons(sha256))) << add.err;
    EXPECT_NE(std::string::npos, add.out.find("certificate SHA-256 " + Colons(sha256))) << add.out;
    EXPECT_EQ(sha256, escl::LoadPinnedCertificate(kvtest::ScannerHostPort("https")));
    EXPECT_EQ(0u, RunKvscan({L"open", L"--name", L"Office scanner"}).dwExitCode);

    // The driver refuses a certificate other than the kept one, and its
    // error info, which names both, is shown and in the JSON.
    ASSERT_EQ(S_OK, escl::StorePinnedCertificate(kvtest::ScannerHostPort("https"), otherSha256));
    const KvscanRun changed = RunKvscan({L"open", L"--name", L"Office scanner"});
    EXPECT_EQ(3u, changed.dwExitCode) << Describe(changed);
    for (const std::string& part : {std::string("could not open the scanner \"Office scanner\" at 127.0.0.1:"),
                                    "kept SHA-256 " + Colons(otherSha256), "offered " + Colons(sha256)})
        EXPECT_NE(std::string::npos, changed.err.find(part)) << part << " in " << changed.err;
    const KvscanRun changedJson = RunKvscan({L"open", L"--name", L"Office scanner", L"--json"});
    EXPECT_NE(std::string::npos, Json(changedJson)["error"]["details"]["errorInfo"].text.find(Colons(sha256)))
        << changedJson.out;

    // add of a scanner whose certificate is not the kept one shows both and,
    // without a console to confirm at, keeps nothing unless the offered one
    // is named, in either form.
    ASSERT_EQ(S_OK, escl::StorePinnedCertificate(kvtest::ScannerHostPort("https-other"), sha256));
    const struct {
        const char* pszCase;
        std::vector<std::wstring> extra;
        DWORD dwExit;
        std::wstring kept;  // afterwards
    } cases[] = {
        {"no confirmation", {}, 3, sha256},
        {"another fingerprint named", {L"--accept-certificate", sha256}, 3, sha256},
        {"not a fingerprint", {L"--accept-certificate", L"A4:8B"}, 2, sha256},
        {"the offered one, with colons", {L"--accept-certificate", Wide(Colons(otherSha256))}, 0, otherSha256},
        {"the offered one, bare digits", {L"--accept-certificate", otherSha256}, 0, otherSha256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        ASSERT_EQ(S_OK, escl::StorePinnedCertificate(kvtest::ScannerHostPort("https-other"), sha256));
        std::vector<std::wstring> args = {L"add", kvtest::ScannerUrl("https-other")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const KvscanRun run = RunKvscan(args);
        EXPECT_EQ(c.dwExit, run.dwExitCode) << Describe(run);
        EXPECT_EQ(c.kept, escl::LoadPinnedCertificate(kvtest::ScannerHostPort("https-other")));
        if (c.extra.empty()) {
            for (const std::string& part : {"kept SHA-256 " + Colons(sha256), "offered " + Colons(otherSha256)})
                EXPECT_NE(std::string::npos, run.err.find(part)) << part << " in " << run.err;
        }
    }
    ASSERT_EQ(S_OK, escl::StorePinnedCertificate(kvtest::ScannerHostPort("https-other"), sha256));
    const KvscanRun refused = RunKvscan({L"add", kvtest::ScannerUrl("https-other"), L"--json"});
    EXPECT_EQ(3u, refused.dwExitCode) << Describe(refused);
    EXPECT_EQ(Narrow(sha256), Json(refused)["error"]["details"]["keptCertificateSha256"].text);
    EXPECT_EQ(Narrow(otherSha256), Json(refused)["error"]["details"]["offeredCertificateSha256"].text);
    EXPECT_EQ(2u, RunKvscan({L"add", kvtest::ScannerUrl("http"), L"--accept-certificate", sha256}).dwExitCode)
        << "a certificate for a scanner without one";
}

// list --check and doctor ask every eSCL scanner as they ask every SANE
// daemon, in the same kinds of answer: a stopped scanner is unreachable, not
// present and well.
TEST_F(EsclKvscan, DoctorAndListCheckAskEveryEsclScanner)
{
    ASSERT_EQ(S_OK, escl::StorePinnedCertificate(kvtest::ScannerHostPort("https"), kvtest::CertificateSha256("other")));
    const struct {
        const char* pszIndex;
        const char* pszName;
        std::wstring url;
        const char* pszCode;
    } scanners[] = {
        {"0060", "Ready", kvtest::ScannerUrl("http"), "reachable"},
        {"0061", "Stopped", kvtest::ScannerUrl("closed"), "unreachable"},
        {"0062", "Changed certificate", kvtest::ScannerUrl("https"), "certificate-changed"},
        {"0063", "Unknown host", L"http://" + std::wstring(64, L'n') + L".example:8080/eSCL", "no-such-host"},
    };
    std::map<std::string, std::string> expected;
    for (const auto& w : scanners) {
        kvtest::StoredDevice d;
        d.index = w.pszIndex;
        d.friendlyName = w.pszName;
        d.createFileName = Narrow(w.url);
        d.networkDeviceId = d.createFileName;
        d.vornicClsid = kvtest::GuidText(CLSID_KVEsclScanner);
        d.vornicIOType = 5;
        d.modelString = "M-1";
        kvtest::AddDevice(d);
        expected[w.pszName] = w.pszCode;
    }
    const KvscanRun doctor = RunKvscan({L"doctor", L"--json"});
    ASSERT_EQ(0u, doctor.dwExitCode) << Describe(doctor);
    std::map<std::string, std::string> found;
    const JsonValue doctorDoc = Json(doctor);
    for (const JsonValue& key : doctorDoc["keys"].items)
        if (key["network"].kind == JsonValue::Object) found[key["friendlyName"].text] = key["network"]["code"].text;
    EXPECT_EQ(expected, found) << doctor.out;

    const KvscanRun check = RunKvscan({L"list", L"--check", L"--json"});
    ASSERT_EQ(0u, check.dwExitCode) << Describe(check);
    found.clear();
    const JsonValue checkDoc = Json(check);
    for (const JsonValue& scanner : checkDoc["scanners"].items)
        found[scanner["friendlyName"].text] = scanner["check"]["code"].text;
    EXPECT_EQ(expected, found) << check.out;
    const KvscanRun text = RunKvscan({L"doctor"});
    EXPECT_NE(std::string::npos, text.out.find("network: no eSCL scanner answers at 127.0.0.1:")) << text.out;
}

TEST_F(EsclKvscan, AddRefusesBadAddressesAndAbsentScanners)
{
    for (const wchar_t* pszUrl : {L"http://", L"http://127.0.0.1:0/eSCL", L"https://[::1/eSCL", L"http://host/a b"})
        EXPECT_EQ(2u, RunKvscan({L"add", pszUrl}).dwExitCode) << Narrow(pszUrl);
    const KvscanRun closed = RunKvscan({L"add", kvtest::ScannerUrl("closed")});
    EXPECT_EQ(3u, closed.dwExitCode) << Describe(closed);
    EXPECT_NE(std::string::npos, closed.err.find("no scanner answers at that address")) << closed.err;
    const KvscanRun bad = RunKvscan({L"add", kvtest::ScannerUrl("http", "/badxml/eSCL")});
    EXPECT_EQ(3u, bad.dwExitCode) << Describe(bad);
    EXPECT_NE(std::string::npos, bad.err.find("eSCL does not allow")) << bad.err;
}

}  // namespace
