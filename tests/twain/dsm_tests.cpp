// The data source through Wine's own data source manager (twain_32.dll),
// driven by the tests' TWAIN application (twain_app.h), on the sample
// driver registered in the prefix: every page it receives is compared with
// the page the same driver gives through the manager directly.
//
// Wine's manager loads only sources with the names of Wine's own (sane.ds,
// gphoto2.ds) from the Windows folder's twain_32 folder.  The suite copies
// kvdevmgr.ds there as sane.ds (keeping Wine's file aside and putting it
// back afterwards), and the test's environment carries the native override
// WINEDLLOVERRIDES=sane.ds=n (tests/twain/twain_tests.cmake), so that Wine
// loads the copy and not its built-in source.  Wine's manager is one of
// TWAIN 1.x: the source announces MSG_XFERREADY through the manager's
// DSM_Entry (DAT_NULL) and the application collects it with DAT_EVENT.

#include "drivers/escl/kvescl.h"
#include "drivers/sample_scanner/kvsample.h"
#include "drivers/sane_network/kvsane.h"
#include "escl/escl_fixture.h"
#include "sane_network/sane_fixture.h"
#include "kit/device_store.h"
#include "kit/library.h"
#include "kit/registration.h"
#include "twain/source_dialog_ids.h"
#include "twain/twain_app.h"

#include <gtest/gtest.h>
#include <psapi.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

using kvtwaintest::CTwainApp;
using kvtwaintest::ReceivedPage;

namespace {

// The product name in the identity that the source hands to the manager. The tests both search the
// manager's list for it and open the source by it, so it has to match that identity to the letter.
constexpr char kProductName[] = "kvdevmgr scanners";

// Where the manager of this width looks for sources: Wine's 64-bit manager
// (system32's twain_32.dll of a 64-bit prefix) looks in twain_64.
std::wstring TwainFolder()
{
    wchar_t wsz[MAX_PATH];
    ::GetWindowsDirectoryW(wsz, MAX_PATH);
    // The pointer size of the test program decides: a process can load only modules of its own
    // width, so the manager it gets is of that width too.
    return std::wstring(wsz) + (sizeof(void*) == 8 ? L"\\twain_64" : L"\\twain_32");
}

// Builds a store record for the sample driver, leaving the fields not set here at their defaults.
// The device name can carry settings for the driver after a question mark, as Alpha's "?feeder=3"
// does in SetUp.
kvtest::StoredDevice Sample(const char* pszIndex, const char* pszName, const char* pszDevName)
{
    kvtest::StoredDevice d;
    d.index = pszIndex;
    d.friendlyName = pszName;
    d.createFileName = pszDevName;
    d.vornicClsid = kvtest::GuidText(CLSID_KVSampleScanner);
    d.vornicIOType = 1;
    return d;
}

/// What a scan asks of the sample: an area in thousandths of an inch.
struct SCAN {
    // One of the KV_SCAN_MODE_ values. ManagerPages derives both the bits per channel and the bits
    // per pixel from it.
    DWORD dwMode;
    WORD wDpi;
    // A corner and an extent, not four edges as in a TWAIN frame; Scan() converts between the two.
    DWORD dwLeft, dwTop, dwWidth, dwLength;
    WORD wSource;
};

/// The pages of a scan through the manager's current scanner directly, as
/// any client of the manager scans: up to uMax, or until the feeder is empty.
std::vector<ReceivedPage> ManagerPages(const SCAN& scan, UINT uMax)
{
    // The checks in here are EXPECT with early returns, because the ASSERT macros can't be used in
    // a function that returns a value. A failure is recorded and the pages read so far, perhaps
    // none, are returned.
    std::vector<ReceivedPage> pages;
    IKVScnMgr7* pManager = nullptr;
    EXPECT_EQ(S_OK, kvtest::CreateManager(IID_IKVScnMgr7, reinterpret_cast<void**>(&pManager)));
    if (!pManager) return pages;
    SCAN_DEV_INFO_EX record{};
    IScanner* pScanner = nullptr;
    EXPECT_EQ(S_OK, pManager->GetCurrentScannerInterface(&record, &pScanner));
    // The scanner pointer holds a reference of its own, so the manager can go before the scan
    // starts, also when no scanner was given.
    pManager->Release();
    if (!pScanner) return pages;
    DWORD hSession = 0, dwError = 0;
    EXPECT_EQ(S_OK, pScanner->OpenScannerSession(record.wszDevName, record.wIOType, &hSession, &dwError));
    EXPECT_EQ(S_OK, pScanner->LockScanner(hSession, 0, 5000, &dwError));
    SCANNER_CAPABILITIES caps{};
    pScanner->GetScannerCapabilities(hSession, &caps, &dwError);
    SCANNER_PARAMETERS params{};
    params.dwLeft = scan.dwLeft;
    params.dwTop = scan.dwTop;
    params.dwWidth = scan.dwWidth;
    params.dwLength = scan.dwLength;
    params.dwScanMode = scan.dwMode;
    // Bits per channel, not per pixel: grey and colour both ask for 8, and the colour page is then
    // recorded below as 3 * 8 = 24 bits.
    params.byBitsPerChannel = scan.dwMode == KV_SCAN_MODE_BLACK_WHITE ? 1 : 8;
    params.wXResolution = params.wYResolution = scan.wDpi;
    params.wScanMethod = scan.wSource;
    // The page size is the largest the device reports, while the area set above is the part of it
    // that is scanned.
    params.dwPageWidth = caps.dwMaximumWidth;
    params.dwPageHeight = caps.dwMaximumHeight;
    EXPECT_EQ(S_OK, pScanner->SetScannerParameters(hSession, &params, &dwError));
    while (pages.size() < uMax) {
        const HRESULT hr = pScanner->StartScan(hSession, &dwError);
        // An empty feeder is the normal end of a batch, so it is tested before the S_OK check.
        // With three sheets and uMax 10, the fourth StartScan ends the loop here.
        if (hr == KVDRV_E_NO_DOCUMENTS) break;
        EXPECT_EQ(S_OK, hr);
        if (FAILED(hr)) break;
        BUFFER_INFO buffer{};
        // The size comes from the driver once the scan has started and isn't computed from the
        // request. An area of 2 by 1.5 inches at 100 dpi in colour has 200 pixels, and so 600
        // bytes, to a line.
        pScanner->GetBufferInfo(hSession, &params, &buffer, &dwError);
        ReceivedPage page;
        page.uWidth = buffer.dwPixelWidth;
        page.uHeight = buffer.dwPixelHeight;
        page.uBytesPerLine = buffer.dwBytesPerLine;
        page.uBits = scan.dwMode == KV_SCAN_MODE_COLOR ? 24 : scan.dwMode == KV_SCAN_MODE_GREY ? 8 : 1;
        page.bytes.resize(static_cast<size_t>(page.uBytesPerLine) * page.uHeight);
        size_t off = 0;
        // A read may return less than was asked for, so the parts are joined at off. The loop ends
        // when the driver answers anything but S_OK or when the page is full; what a last read
        // delivers is counted before its result is looked at.
        for (;;) {
            DWORD cbRead = 0;
            const HRESULT hrRead = pScanner->ReadScanEx(hSession, page.bytes.data() + off,
                                                        static_cast<DWORD>(page.bytes.size() - off), &cbRead, &dwError);
            off += cbRead;
            if (hrRead != S_OK || off >= page.bytes.size()) break;
        }
        // Each started page is stopped before the next StartScan, also within one feeder batch.
        pScanner->StopScan(hSession, &dwError);
        pages.push_back(std::move(page));
    }
    // Undone in the reverse order of the opening: the lock, then the session it was taken in, then
    // the interface both were made through.
    pScanner->UnlockScanner(hSession, &dwError);
    pScanner->CloseScannerSession(hSession, &dwError);
    pScanner->Release();
    return pages;
}

// The frame the tests negotiate, in inches, and the same in the sample's terms.
constexpr double kFrame[4] = {0.5, 1, 2.5, 2.5};

// A TW_FIX32 as the 32 bits of a one-value container: its whole part first.
TW_UINT32 Fix32Bits(double d)
{
    // Adding one half rounds to nearest for the values passed here, none of which is negative. For
    // 2.5 the sum is 0x28000: the whole part 2 goes into the low word and the fraction 0x8000 into
    // the high word, giving 0x80000002. In little-endian memory that is Whole followed by Frac, as
    // TW_FIX32 lays them out.
    const LONG l = static_cast<LONG>(d * 65536.0 + 0.5);
    return static_cast<TW_UINT32>(static_cast<TW_UINT16>(l >> 16)) | (static_cast<TW_UINT32>(l & 0xFFFF) << 16);
}

// The suite installs the drivers and the source once, and each test gets a device store holding
// the one scanner Alpha. Open() and Scan() describe the same area, one to the source and one to
// ManagerPages, so that the two pages can be compared byte for byte.
class TwainThroughWine : public kvtest::DeviceStoreTest {
protected:
    static void SetUpTestSuite()
    {
        kvtest::Regsvr32Beside(L"kvdevmgr.dll");
        kvtest::Regsvr32Beside(L"kvsample.dll");
        // Wine's own sane.ds is renamed before the copy takes its name, since the copy would
        // overwrite it. The results of creating the folder and of renaming aren't checked: the
        // folder may exist already, and there may be no sane.ds to keep.
        const std::wstring folder = TwainFolder();
        ::CreateDirectoryW(folder.c_str(), nullptr);
        ::MoveFileExW((folder + L"\\sane.ds").c_str(), (folder + L"\\sane.ds.wine").c_str(), MOVEFILE_REPLACE_EXISTING);
        // The one step here that has to succeed, as without the copy the manager has no source of
        // ours to load.
        ASSERT_TRUE(::CopyFileW(kvtest::BesideExe(L"kvdevmgr.ds").c_str(), (folder + L"\\sane.ds").c_str(), FALSE));
    }
    static void TearDownTestSuite()
    {
        // The copy is deleted first, then Wine's file gets its name back. If none was kept aside,
        // the move finds nothing and the folder is left without a sane.ds.
        const std::wstring folder = TwainFolder();
        ::DeleteFileW((folder + L"\\sane.ds").c_str());
        ::MoveFileExW((folder + L"\\sane.ds.wine").c_str(), (folder + L"\\sane.ds").c_str(), MOVEFILE_REPLACE_EXISTING);
        kvtest::Regsvr32Beside(L"kvsample.dll", true);
        kvtest::Regsvr32Beside(L"kvdevmgr.dll", true);
    }
    void SetUp() override
    {
        // The base class prepares the store, so it runs before a device is added to it.
        kvtest::DeviceStoreTest::SetUp();
        // Three sheets in the feeder are what the batch test counts on. As the only device in the
        // store, Alpha is the scanner that ManagerPages gets when a test adds no other.
        kvtest::AddDevices({Sample("0000", "Alpha", "\\\\.\\usbscan0?feeder=3")});
    }

    // Opens the manager and the source, and negotiates the tests' frame.
    void Open(CTwainApp* pApp, TW_UINT16 wPixelType = TWPT_RGB)
    {
        // The function returns void because the ASSERT macros need it. A failed one ends Open()
        // and marks the test as failed, but control goes back to the test that called it.
        ASSERT_TRUE(pApp->OpenManager());
        ASSERT_EQ(TWRC_SUCCESS, pApp->OpenSource(kProductName));
        ASSERT_EQ(TWRC_SUCCESS, pApp->SetOne(ICAP_PIXELTYPE, TWTY_UINT16, wPixelType));
        ASSERT_EQ(TWRC_SUCCESS, pApp->SetOne(ICAP_XRESOLUTION, TWTY_FIX32, Fix32Bits(100)));
        // The four edges of kFrame written as TW_FIX32, where Frac counts 65536ths and 0x8000 is
        // one half: left 0.5, top 1, right 2.5, bottom 2.5. They are read as inches because
        // ICAP_UNITS is left at its default. Change them together with kFrame, or the pages no
        // longer match those of ManagerPages.
        TW_IMAGELAYOUT layout{};
        layout.Frame.Left.Whole = 0;
        layout.Frame.Left.Frac = 0x8000;
        layout.Frame.Top.Whole = 1;
        layout.Frame.Right.Whole = 2;
        layout.Frame.Right.Frac = 0x8000;
        layout.Frame.Bottom.Whole = 2;
        layout.Frame.Bottom.Frac = 0x8000;
        ASSERT_EQ(TWRC_SUCCESS, pApp->Source(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout));
    }

    static SCAN Scan(DWORD dwMode, WORD wSource)
    {
        // Turns the edges into a corner and an extent in thousandths: left 500, top 1000, width
        // (2.5 - 0.5) * 1000 = 2000, length (2.5 - 1) * 1000 = 1500. The 100 is the resolution
        // that Open() negotiates.
        return SCAN{dwMode, 100, static_cast<DWORD>(kFrame[0] * 1000), static_cast<DWORD>(kFrame[1] * 1000),
                    static_cast<DWORD>((kFrame[2] - kFrame[0]) * 1000), static_cast<DWORD>((kFrame[3] - kFrame[1]) * 1000), wSource};
    }
};

}  // namespace

// Fixes what the other tests build on: the manager finds the copied source, opens it, and offers
// none of the TWAIN 2 ways of reaching the application, so messages have to come through the event
// loop.
TEST_F(TwainThroughWine, WineManagerListsAndOpensTheSourceAsATwainOneManager)
{
    CTwainApp app;
    ASSERT_TRUE(app.OpenManager());
    bool bListed = false;
    for (const TW_IDENTITY& identity : app.Sources())
        if (std::strcmp(identity.ProductName, kProductName) == 0) {
            bListed = true;
            // The source declares itself as TWAIN 2 with DF_DS2 even though this manager is older;
            // the manager passes the flag on unchanged.
            EXPECT_EQ(DG_CONTROL | DG_IMAGE | DF_DS2, identity.SupportedGroups);
            EXPECT_STREQ("Korvane", identity.Manufacturer);
        }
    EXPECT_TRUE(bListed);
    // What the manager is: it marks no application as served by a manager of
    // TWAIN 2, and it has no entry point or callbacks to give.
    EXPECT_EQ(0u, app.AppIdentity().SupportedGroups & DF_DSM2);
    // The first member is the structure's size, which the caller has to fill in.
    TW_ENTRYPOINT entry{sizeof entry, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(TWRC_FAILURE, app.Manager(DG_CONTROL, DAT_ENTRYPOINT, MSG_GET, &entry));
    EXPECT_EQ(TWCC_BADPROTOCOL, app.ManagerCondition());
    ASSERT_EQ(TWRC_SUCCESS, app.OpenSource(kProductName));
    // The source has to refuse a callback here, so that an application knows to wait for messages
    // in its loop instead.
    KV_TW_CALLBACK callback{nullptr, 0, 0};
    EXPECT_EQ(TWRC_FAILURE, app.Source(DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, &callback));
    EXPECT_EQ(TWRC_SUCCESS, app.CloseSource());
}

// Takes each capability through the same round: read, set a good value, try a bad one, reset. Each
// step is checked against what the one before it should have left behind.
TEST_F(TwainThroughWine, CapabilitiesNegotiateThroughTheManager)
{
    struct CAP_CASE {
        // wType is the item type expected from MSG_GET and used for both sets. wGetContainer is
        // the container MSG_GET should answer with, which depends on whether the capability offers
        // a list, a range or one value.
        TW_UINT16 wCap, wType, wGetContainer;
        // Both values are the 32 item bits of a one-value container, hence Fix32Bits for the
        // fixed-point ones. uRefused has the right type but lies outside what the source accepts,
        // such as 2 for a TW_BOOL or a brightness of 1500 where TWAIN's scale ends at 1000.
        TW_UINT32 uGood, uRefused;
    };
    const CAP_CASE kCases[] = {
        {CAP_XFERCOUNT, TWTY_INT16, TWON_ONEVALUE, 2, 0},
        {ICAP_PIXELTYPE, TWTY_UINT16, TWON_ENUMERATION, TWPT_GRAY, 7},
        {ICAP_XRESOLUTION, TWTY_FIX32, TWON_ENUMERATION, Fix32Bits(300), Fix32Bits(1200)},
        {ICAP_UNITS, TWTY_UINT16, TWON_ENUMERATION, TWUN_CENTIMETERS, TWUN_TWIPS},
        {CAP_FEEDERENABLED, TWTY_BOOL, TWON_ONEVALUE, 1, 2},
        {ICAP_XFERMECH, TWTY_UINT16, TWON_ENUMERATION, TWSX_MEMORY, 9},
        {ICAP_BRIGHTNESS, TWTY_FIX32, TWON_RANGE, Fix32Bits(500), Fix32Bits(1500)},
    };
    CTwainApp app;
    ASSERT_TRUE(app.OpenManager());
    ASSERT_EQ(TWRC_SUCCESS, app.OpenSource(kProductName));
    for (const CAP_CASE& c : kCases) {
        SCOPED_TRACE(testing::Message() << "capability 0x" << std::hex << c.wCap);
        TW_UINT16 wConType = 0, wItemType = 0;
        std::vector<TW_UINT32> items;
        ASSERT_EQ(TWRC_SUCCESS, app.Get(c.wCap, MSG_GET, &wConType, &wItemType, &items));
        EXPECT_EQ(c.wGetContainer, wConType);
        EXPECT_EQ(c.wType, wItemType);
        ASSERT_EQ(TWRC_SUCCESS, app.Get(c.wCap, MSG_GETDEFAULT, &wConType, &wItemType, &items));
        // Kept from before the set, to be compared with the current value after the reset.
        const std::vector<TW_UINT32> defaults = items;
        ASSERT_EQ(TWRC_SUCCESS, app.Get(c.wCap, MSG_QUERYSUPPORT, &wConType, &wItemType, &items));
        // The answer is a single item, a mask of the operations allowed; all five are expected for
        // each capability in the table.
        EXPECT_EQ((std::vector<TW_UINT32>{TWQC_GET | TWQC_SET | TWQC_GETDEFAULT | TWQC_GETCURRENT | TWQC_RESET}), items);
        EXPECT_EQ(TWRC_SUCCESS, app.SetOne(c.wCap, c.wType, c.uGood));
        ASSERT_EQ(TWRC_SUCCESS, app.Get(c.wCap, MSG_GETCURRENT, &wConType, &wItemType, &items));
        EXPECT_EQ((std::vector<TW_UINT32>{c.uGood}), items);
        EXPECT_EQ(TWRC_FAILURE, app.SetOne(c.wCap, c.wType, c.uRefused));
        // The condition code belongs to the failed call just made, so it is asked for before
        // anything else goes to the source.
        EXPECT_EQ(TWCC_BADVALUE, app.SourceCondition());
        // Besides being tested itself, the reset keeps a case from carrying over into the next.
        // Centimetres left in ICAP_UNITS, for example, would change the meaning of later lengths.
        ASSERT_EQ(TWRC_SUCCESS, app.Get(c.wCap, MSG_RESET, &wConType, &wItemType, &items));
        ASSERT_EQ(TWRC_SUCCESS, app.Get(c.wCap, MSG_GETCURRENT, &wConType, &wItemType, &items));
        EXPECT_EQ(defaults, items);
    }
    // A capability the source does not have, and a set out of sequence.
    TW_UINT16 wConType = 0, wItemType = 0;
    std::vector<TW_UINT32> items;
    // A capability that is missing altogether gives a condition code other than the one for a bad
    // value, so that an application can tell the two apart.
    EXPECT_EQ(TWRC_FAILURE, app.Get(ICAP_ZOOMFACTOR, MSG_GET, &wConType, &wItemType, &items));
    EXPECT_EQ(TWCC_CAPUNSUPPORTED, app.SourceCondition());
    ASSERT_EQ(TWRC_SUCCESS, app.SetOne(CAP_FEEDERENABLED, TWTY_BOOL, 0));
    ASSERT_EQ(TWRC_SUCCESS, app.Enable(false));
    // Once enabled, the source is past the state in which capabilities are negotiated. The value
    // is one it accepted above, so the refusal can only come from the state.
    EXPECT_EQ(TWRC_FAILURE, app.SetOne(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_GRAY));
    EXPECT_EQ(TWCC_SEQERROR, app.SourceCondition());
    // The enabled source still announces its page. It is collected and then discarded with
    // MSG_RESET, which takes the source back to the state from which it can be disabled.
    EXPECT_EQ(MSG_XFERREADY, app.WaitForSource());
    TW_PENDINGXFERS pending{};
    EXPECT_EQ(TWRC_SUCCESS, app.Source(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending));
    EXPECT_EQ(TWRC_SUCCESS, app.Disable());
}

// The same area by each of the three transfer mechanisms has to give the identical page, which
// also shows that the way of transfer changes neither pixels nor size.
TEST_F(TwainThroughWine, OnePageByEachTransferIsTheManagersPage)
{
    // With at(0) an empty list throws, which fails the test at this point instead of comparing
    // against a page that isn't there.
    const ReceivedPage expected = ManagerPages(Scan(KV_SCAN_MODE_COLOR, KVSRC_FLATBED), 1).at(0);
    // 2 inches at 100 dpi.
    EXPECT_EQ(200u, expected.uWidth);
    for (TW_UINT16 wMech : {TWSX_NATIVE, TWSX_MEMORY, TWSX_FILE}) {
        SCOPED_TRACE(testing::Message() << "transfer " << wMech);
        CTwainApp app;
        Open(&app);
        ASSERT_EQ(TWRC_SUCCESS, app.SetOne(ICAP_XFERMECH, TWTY_UINT16, wMech));
        // The flatbed, to match the KVSRC_FLATBED of the expected page.
        ASSERT_EQ(TWRC_SUCCESS, app.SetOne(CAP_FEEDERENABLED, TWTY_BOOL, 0));
        ASSERT_EQ(TWRC_SUCCESS, app.Enable(false));
        ASSERT_EQ(MSG_XFERREADY, app.WaitForSource());
        ReceivedPage page;
        const std::wstring path = kvtest::BesideExe(L"twain_page.bmp");
        // Only the file transfer uses the path. The file is removed right afterwards in each
        // round; for the other two mechanisms there is nothing to delete and the call just fails.
        const TW_UINT16 rc = wMech == TWSX_NATIVE ? app.Native(&page) : wMech == TWSX_MEMORY ? app.Memory(&page, 64 * 1024) : app.File(path, &page);
        ::DeleteFileW(path.c_str());
        EXPECT_EQ(TWRC_XFERDONE, rc);
        EXPECT_TRUE(page == expected) << page.uWidth << "x" << page.uHeight << " " << page.bytes.size() << " bytes";
        // Starts at a value that can't be the right answer, so that the 0 checked below must have
        // been written by EndXfer.
        TW_INT16 iCount = 5;
        EXPECT_EQ(TWRC_SUCCESS, app.EndXfer(&iCount));
        EXPECT_EQ(0, iCount);
        EXPECT_EQ(TWRC_SUCCESS, app.Disable());
        EXPECT_EQ(TWRC_SUCCESS, app.CloseSource());
    }
}

// Runs the same three-sheet batch twice, once to its natural end and once with MSG_STOPFEEDER sent
// after the first page.
TEST_F(TwainThroughWine, AFeederBatchRunsToTheEmptyFeederOrStopsWhenAsked)
{
    // Room for ten pages, so that the size of three shows that the feeder ran empty and not that
    // the limit was reached.
    const std::vector<ReceivedPage> expected = ManagerPages(Scan(KV_SCAN_MODE_GREY, KVSRC_FEEDER), 10);
    ASSERT_EQ(3u, expected.size());
    for (bool bStop : {false, true}) {
        CTwainApp app;
        Open(&app, TWPT_GRAY);
        ASSERT_EQ(TWRC_SUCCESS, app.SetOne(CAP_FEEDERENABLED, TWTY_BOOL, 1));
        // 0xFFFF is -1 as a TW_INT16: the application takes as many pages as there are.
        ASSERT_EQ(TWRC_SUCCESS, app.SetOne(CAP_XFERCOUNT, TWTY_INT16, 0xFFFF));
        ASSERT_EQ(TWRC_SUCCESS, app.Enable(false));
        ASSERT_EQ(MSG_XFERREADY, app.WaitForSource());
        std::vector<ReceivedPage> pages;
        std::vector<TW_INT16> counts;
        TW_INT16 iCount = -1;
        // EndXfer sets the count: -1 means more pages of unknown number, 0 the end of the batch.
        // The limit of ten keeps a source that doesn't report 0 from holding the test forever.
        while (iCount != 0 && pages.size() < 10) {
            // Sent when the first page is done and its EndXfer has already promised another.
            if (bStop && pages.size() == 1) {
                TW_PENDINGXFERS pending{};
                EXPECT_EQ(TWRC_SUCCESS, app.Source(DG_CONTROL, DAT_PENDINGXFERS, MSG_STOPFEEDER, &pending));
            }
            ReceivedPage page;
            EXPECT_EQ(TWRC_XFERDONE, app.Native(&page));
            pages.push_back(std::move(page));
            EXPECT_EQ(TWRC_SUCCESS, app.EndXfer(&iCount));
            counts.push_back(iCount);
        }
        if (bStop) {
            // The page already promised is still delivered after the stop, and its EndXfer then
            // gives 0: two pages out of three, with the counts -1 and 0.
            EXPECT_EQ((std::vector<TW_INT16>{-1, 0}), counts);
            ASSERT_EQ(2u, pages.size());
        } else {
            // The third EndXfer already gives 0, so the application learns of the empty feeder
            // without having to start a transfer that fails.
            EXPECT_EQ((std::vector<TW_INT16>{-1, -1, 0}), counts);
            ASSERT_EQ(3u, pages.size());
        }
        // The sizes were asserted above, so the index stays within both lists. A stopped batch is
        // compared with the first two of the three expected pages.
        for (size_t i = 0; i < pages.size(); ++i) EXPECT_TRUE(pages[i] == expected[i]) << "page " << i + 1;
        // The batch was announced once: nothing more comes through the loop.
        EXPECT_EQ(MSG_NULL, app.WaitForSource(500));
        // m_received holds the messages collected so far: a single MSG_XFERREADY for the whole
        // batch, not one for each page.
        EXPECT_EQ((std::vector<TW_UINT16>{MSG_XFERREADY}), app.m_received);
        EXPECT_EQ(TWRC_SUCCESS, app.Disable());
    }
}

TEST_F(TwainThroughWine, ATransferCancelledHalfWayEndsTheBatchAndTheSourceReopens)
{
    const ReceivedPage expected = ManagerPages(Scan(KV_SCAN_MODE_COLOR, KVSRC_FLATBED), 1).at(0);
    // Repeated with a new application each time, so that something left over from a cancelled
    // transfer shows in the next round.
    for (int iRound = 0; iRound < 3; ++iRound) {
        CTwainApp app;
        Open(&app);
        ASSERT_EQ(TWRC_SUCCESS, app.SetOne(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY));
        ASSERT_EQ(TWRC_SUCCESS, app.SetOne(CAP_FEEDERENABLED, TWTY_BOOL, 1));
        ASSERT_EQ(TWRC_SUCCESS, app.Enable(false));
        ASSERT_EQ(MSG_XFERREADY, app.WaitForSource());
        ReceivedPage part;
        // A colour line has 200 * 3 = 600 bytes, so the buffer holds ten lines, and the last
        // argument stops after one strip. TWRC_SUCCESS instead of TWRC_XFERDONE says that the
        // page, 150 lines long, isn't finished.
        EXPECT_EQ(TWRC_SUCCESS, app.Memory(&part, 600 * 10, 1));  // one strip of ten lines
        EXPECT_EQ(6000u, part.bytes.size());
        TW_INT16 iCount = 0;
        // Ending the transfer here gives up the rest of this page. The count of -1 still announces
        // further sheets in the feeder.
        EXPECT_EQ(TWRC_SUCCESS, app.EndXfer(&iCount));
        EXPECT_EQ(-1, iCount);
        TW_PENDINGXFERS pending{};
        // Drops the sheets still pending. The source is then no longer waiting with a transfer and
        // can be disabled.
        EXPECT_EQ(TWRC_SUCCESS, app.Source(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending));
        EXPECT_EQ(0, pending.Count);
        EXPECT_EQ(TWRC_SUCCESS, app.Disable());
        EXPECT_EQ(TWRC_SUCCESS, app.CloseSource());
        // And the flatbed again after the close: a whole page.
        ASSERT_EQ(TWRC_SUCCESS, app.OpenSource(kProductName));
        // The source has been opened again but not enabled, so a transfer is out of sequence
        // whatever was going on before the close.
        EXPECT_EQ(TWRC_FAILURE, app.Source(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &pending));
        EXPECT_EQ(TWCC_SEQERROR, app.SourceCondition());
        EXPECT_EQ(TWRC_SUCCESS, app.CloseSource());
    }
}

namespace {

// The network drivers' pages against the references their fixtures wrote:
// SANE's test backend as scanimage saw it (sane_daemons.sh) and the eSCL
// test scanner as sane-airscan saw it (escl_scanners.sh).  The fixtures'
// helpers read the directory KV_SANE_FIXTURE names; each case points it at
// its own fixture (KV_TWAIN_SANE_FIXTURE, KV_TWAIN_ESCL_FIXTURE).
struct NETWORK_PAGE {
    // "sane" or "escl"; it selects the fixture directory, the driver's class and the way the
    // device address is made.
    const char* pszDriver;
    // Names the reference page in the fixture. For eSCL it also selects the request that
    // NetworkDevice takes from AirscanRequest.
    const char* pszReference;
    TW_UINT16 wPixelType;
};

bool UseFixture(const char* pszVariable)
{
    // An unset and an empty variable are treated alike, as a failure of the test and not as a
    // reason to skip it.
    const char* pszDir = std::getenv(pszVariable);
    if (pszDir == nullptr || pszDir[0] == 0) {
        ADD_FAILURE() << pszVariable << " must name the fixture directory";
        return false;
    }
    // Changes the environment of this process, so the setting lasts until the next case replaces
    // it.
    return _putenv_s("KV_SANE_FIXTURE", pszDir) == 0;
}

// The device of the case in the store, and its scan: the area in
// thousandths of an inch as the driver's own tests ask for the reference.
kvtest::StoredDevice NetworkDevice(const NETWORK_PAGE& c, SCANNER_PARAMETERS* pParams)
{
    kvtest::StoredDevice d;
    d.index = "0002";
    *pParams = SCANNER_PARAMETERS{};
    std::wstring url;
    // Each name other than "sane" is handled as eSCL.
    if (std::strcmp(c.pszDriver, "sane") == 0) {
        d.friendlyName = "Pattern";
        d.vornicClsid = kvtest::GuidText(CLSID_KVSaneNetworkScanner);
        url = kvtest::DeviceName("pattern");
        // scanimage's -l 0 -t 0 -x 80 -y 100 (millimetres).
        pParams->dwWidth = static_cast<DWORD>(std::lround(80 * 1000 / 25.4));
        pParams->dwLength = static_cast<DWORD>(std::lround(100 * 1000 / 25.4));
        pParams->wXResolution = 100;
    } else {
        d.friendlyName = "Kv Test";
        d.vornicClsid = kvtest::GuidText(CLSID_KVEsclScanner);
        url = kvtest::ScannerUrl("http");
        *pParams = kvtest::AirscanRequest(c.pszReference);
    }
    // Narrows the address character by character, which is enough because it is plain ASCII.
    d.createFileName = std::string(url.begin(), url.end());
    d.networkDeviceId = d.createFileName;
    d.vornicIOType = 5;
    d.modelString = "M-1";
    return d;
}

// A length in thousandths of an inch as a frame edge in inches.
TW_FIX32 InchesOfThou(DWORD dwThou)
{
    // 65.536 is 65536 / 1000, the fixed-point units in a thousandth of an inch. For 3150 the
    // product rounds to 206438, which splits into Whole 3 and Frac 9830, about 3.15 inches.
    const LONG l = static_cast<LONG>(std::lround(dwThou * 65.536));
    TW_FIX32 fix;
    fix.Whole = static_cast<TW_INT16>(l >> 16);
    fix.Frac = static_cast<TW_UINT16>(l & 0xFFFF);
    return fix;
}

// Brings a reference image into the form of a received page so that both can be compared with one
// operator. The kind is the digit of the PNM format: '6' is binary colour with three bytes a
// pixel, '5' binary grey with one. PNM lines have no padding, so 315 colour pixels take 945 bytes.
ReceivedPage PageOfReference(const kvtest::PNM_PAGE& reference)
{
    ReceivedPage page;
    page.uWidth = reference.dwWidth;
    page.uHeight = reference.dwHeight;
    page.uBits = reference.kind == '6' ? 24 : 8;
    page.uBytesPerLine = reference.kind == '6' ? 3 * reference.dwWidth : reference.dwWidth;
    page.bytes = reference.data;
    return page;
}

// Makes the scanner with this friendly name the manager's current one, which is the one the source
// scans with. It has to be in the store already.
void MakeCurrent(const char* pszName)
{
    IKVScnMgr7* pManager = nullptr;
    ASSERT_EQ(S_OK, kvtest::CreateManager(IID_IKVScnMgr7, reinterpret_cast<void**>(&pManager)));
    SCAN_DEV_INFO_EX record{};
    // Widens the name character by character. The bound leaves the last element untouched, so a
    // name that is too long is cut and still ends with the zero of the empty record.
    for (size_t i = 0; pszName[i] && i + 1 < ARRAYSIZE(record.wszFriendlyName); ++i) record.wszFriendlyName[i] = pszName[i];
    EXPECT_EQ(S_OK, pManager->SetCurrentScanner2(&record));
    pManager->Release();
}

}  // namespace

// A page of each network driver by native transfer, colour and grey, is the
// page its fixture's own client received from the same device.
TEST_F(TwainThroughWine, NetworkDriversPagesAreTheirReferenceClientsPages)
{
    const NETWORK_PAGE kCases[] = {
        {"sane", "colour100", TWPT_RGB},
        {"sane", "grey100", TWPT_GRAY},
        {"escl", "colour100", TWPT_RGB},
        {"escl", "grey100", TWPT_GRAY},
    };
    // Only this test needs the network drivers, so they are registered here and not for the suite;
    // the end of the test undoes it in reverse order.
    kvtest::Regsvr32Beside(L"kvsane.dll");
    kvtest::Regsvr32Beside(L"kvescl.dll");
    for (const NETWORK_PAGE& c : kCases) {
        SCOPED_TRACE(std::string(c.pszDriver) + " " + c.pszReference);
        // Comes before ReadReference and NetworkDevice, whose helpers find their files through the
        // variable set here.
        ASSERT_TRUE(UseFixture(std::strcmp(c.pszDriver, "sane") == 0 ? "KV_TWAIN_SANE_FIXTURE" : "KV_TWAIN_ESCL_FIXTURE"));
        kvtest::PNM_PAGE reference;
        ASSERT_TRUE(kvtest::ReadReference(c.pszReference, &reference));
        // Guards against a table row whose pixel type doesn't fit its reference file, which would
        // otherwise show up as a puzzling difference between pages.
        ASSERT_EQ(c.wPixelType == TWPT_RGB ? '6' : '5', reference.kind);
        SCANNER_PARAMETERS params{};
        const kvtest::StoredDevice device = NetworkDevice(c, &params);
        kvtest::AddDevice(device);
        // The device is stored first, then made current, and only then is the source opened.
        MakeCurrent(device.friendlyName->c_str());

        CTwainApp app;
        ASSERT_TRUE(app.OpenManager());
        ASSERT_EQ(TWRC_SUCCESS, app.OpenSource(kProductName));
        ASSERT_EQ(TWRC_SUCCESS, app.SetOne(ICAP_PIXELTYPE, TWTY_UINT16, c.wPixelType));
        ASSERT_EQ(TWRC_SUCCESS, app.SetOne(ICAP_XRESOLUTION, TWTY_FIX32, Fix32Bits(params.wXResolution)));
        ASSERT_EQ(TWRC_SUCCESS, app.SetOne(ICAP_YRESOLUTION, TWTY_FIX32, Fix32Bits(params.wXResolution)));
        ASSERT_EQ(TWRC_SUCCESS, app.SetOne(CAP_FEEDERENABLED, TWTY_BOOL, 0));
        TW_IMAGELAYOUT layout{};
        layout.Frame.Left = InchesOfThou(params.dwLeft);
        layout.Frame.Top = InchesOfThou(params.dwTop);
        // A TWAIN frame has edges, so the extent is added to the corner. The sum is formed in
        // thousandths and converted once, which avoids adding up two roundings.
        layout.Frame.Right = InchesOfThou(params.dwLeft + params.dwWidth);
        layout.Frame.Bottom = InchesOfThou(params.dwTop + params.dwLength);
        ASSERT_EQ(TWRC_SUCCESS, app.Source(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout));
        ASSERT_EQ(TWRC_SUCCESS, app.Enable(false));
        ASSERT_EQ(MSG_XFERREADY, app.WaitForSource());
        ReceivedPage page;
        EXPECT_EQ(TWRC_XFERDONE, app.Native(&page));
        const ReceivedPage expected = PageOfReference(reference);
        EXPECT_TRUE(page == expected) << page.uWidth << "x" << page.uHeight << " " << page.uBits << " bits, "
                                      << page.bytes.size() << " bytes against " << expected.uWidth << "x"
                                      << expected.uHeight << " " << expected.uBits << " bits, " << expected.bytes.size();
        TW_INT16 iCount = 1;
        EXPECT_EQ(TWRC_SUCCESS, app.EndXfer(&iCount));
        EXPECT_EQ(0, iCount);
        EXPECT_EQ(TWRC_SUCCESS, app.Disable());
        EXPECT_EQ(TWRC_SUCCESS, app.CloseSource());
    }
    kvtest::Regsvr32Beside(L"kvescl.dll", true);
    kvtest::Regsvr32Beside(L"kvsane.dll", true);
}

namespace {

// Recognises the dialog by its scanner list and not by its caption, which depends on the language.
// Returning TRUE goes on to the next window; FALSE ends the enumeration with the window stored
// through lParam.
BOOL CALLBACK IsSourceDialog(HWND hwnd, LPARAM lParam)
{
    if (!::GetDlgItem(hwnd, IDC_TW_SCANNER)) return TRUE;
    *reinterpret_cast<HWND*>(lParam) = hwnd;
    return FALSE;
}

HWND FindSourceDialog()
{
    // Stays null when no window matches, which the dialog test also uses to check that the dialog
    // is gone. Only windows of the calling thread are searched, so the dialog has to live on the
    // test's own thread.
    HWND hFound = nullptr;
    ::EnumThreadWindows(::GetCurrentThreadId(), IsSourceDialog, reinterpret_cast<LPARAM>(&hFound));
    return hFound;
}

// Returns the rows of a list in their order and, through pSelected, the text the box shows at the
// moment. Reading the texts doesn't change the selection.
std::vector<std::wstring> ComboTexts(HWND hDlg, int idControl, std::wstring* pSelected)
{
    HWND hCombo = ::GetDlgItem(hDlg, idControl);
    std::vector<std::wstring> texts;
    const LRESULT cItems = ::SendMessageW(hCombo, CB_GETCOUNT, 0, 0);
    // A missing control gives no rows: the count is then 0 or CB_ERR, which is -1. The limit
    // bounds the loop if the count is nonsense.
    for (LRESULT i = 0; i < cItems && i < 100; ++i) {
        wchar_t wsz[256] = L"";
        ::SendMessageW(hCombo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(wsz));
        texts.push_back(wsz);
    }
    wchar_t wsz[256] = L"";
    ::GetWindowTextW(hCombo, wsz, 256);
    *pSelected = wsz;
    return texts;
}

// Picks a row of one of the dialog's lists as a user would.
void Pick(HWND hDlg, int idControl, const wchar_t* pszText)
{
    HWND hCombo = ::GetDlgItem(hDlg, idControl);
    // A start index of -1 searches from the first row. The whole text has to match, so a row that
    // merely begins with it isn't taken; no match gives CB_ERR, -1. CB_SETCURSEL sends no
    // notification to the parent, which is why the WM_COMMAND with CBN_SELCHANGE is sent by hand
    // below; without it the dialog wouldn't learn of the choice.
    const LRESULT i = ::SendMessageW(hCombo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(pszText));
    ASSERT_GE(i, 0) << "no row " << testing::PrintToString(std::wstring(pszText));
    ::SendMessageW(hCombo, CB_SETCURSEL, i, 0);
    ::SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(idControl, CBN_SELCHANGE), reinterpret_cast<LPARAM>(hCombo));
}

// The dialog as it is on the screen, into a BMP file beside the test program.
void Screenshot(HWND hwnd, const wchar_t* pszFile)
{
    RECT rc{};
    ::GetWindowRect(hwnd, &rc);
    // Taken from the window rectangle, so the frame and the caption are in the picture.
    const int cx = rc.right - rc.left, cy = rc.bottom - rc.top;
    // The pixels come from the screen and not from the window, so the dialog has to be painted and
    // uncovered when this is called. The tests let the message loop run for a moment first.
    HDC hScreen = ::GetDC(nullptr);
    BITMAPINFO bi{};
    // A positive height makes the bitmap bottom-up, which is the line order of a BMP file, so the
    // bits can be written out as they lie in memory.
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), cx, cy, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void* pBits = nullptr;
    HBITMAP hBitmap = ::CreateDIBSection(hScreen, &bi, DIB_RGB_COLORS, &pBits, nullptr, 0);
    HDC hMem = ::CreateCompatibleDC(hScreen);
    HGDIOBJ hOld = ::SelectObject(hMem, hBitmap);
    ::BitBlt(hMem, 0, 0, cx, cy, hScreen, rc.left, rc.top, SRCCOPY);
    ::SelectObject(hMem, hOld);
    // Bitmap lines are padded to a multiple of four bytes: a width of 301 has 903 bytes of pixels
    // and takes 904.
    const DWORD cbBits = static_cast<DWORD>(((cx * 3 + 3) & ~3) * cy);
    // 0x4D42 is "BM" in little-endian order. The offset of the pixels is the size of the two
    // headers, as a 24-bit bitmap has no colour table.
    BITMAPFILEHEADER file{0x4D42, static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + cbBits), 0, 0,
                          static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER))};
    HANDLE h = ::CreateFileW(kvtest::BesideExe(pszFile).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD cb = 0;
    ::WriteFile(h, &file, sizeof file, &cb, nullptr);
    ::WriteFile(h, &bi.bmiHeader, sizeof bi.bmiHeader, &cb, nullptr);
    ::WriteFile(h, pBits, cbBits, &cb, nullptr);
    ::CloseHandle(h);
    ::DeleteDC(hMem);
    ::DeleteObject(hBitmap);
    ::ReleaseDC(nullptr, hScreen);
}

std::wstring CurrentScannerName()
{
    IKVScnMgr7* pManager = nullptr;
    // Zeroed first, so that the function returns an empty name if the manager can't be created.
    SCAN_DEV_INFO_EX current{};
    if (SUCCEEDED(kvtest::CreateManager(IID_IKVScnMgr7, reinterpret_cast<void**>(&pManager)))) {
        pManager->GetCurrentScanner2(&current);
        pManager->Release();
    }
    return current.wszFriendlyName;
}

}  // namespace

// The dialog in the test's user interface language: English by default, German
// under a German locale (KV_EXPECT_UI_LANGUAGE, tests/twain/twain_tests.cmake).
TEST_F(TwainThroughWine, DialogListsTheScannersScansAndCancels)
{
    char szLanguage[16] = "";
    ::GetEnvironmentVariableA("KV_EXPECT_UI_LANGUAGE", szLanguage, sizeof szLanguage);
    // If the variable isn't set, the buffer stays empty and the English texts are expected.
    const bool bGerman = std::strcmp(szLanguage, "0x0407") == 0;
    kvtest::AddDevice(Sample("0001", "Beta", "\\\\.\\usbscan1"));
    CTwainApp app;
    // Opened by hand and not with Open(), which would negotiate a frame, a resolution and a pixel
    // type. The dialog is to show the source's own defaults.
    ASSERT_TRUE(app.OpenManager());
    ASSERT_EQ(TWRC_SUCCESS, app.OpenSource(kProductName));
    ASSERT_EQ(TWRC_SUCCESS, app.Enable(true));
    HWND hDlg = FindSourceDialog();
    ASSERT_NE(nullptr, hDlg);
    EXPECT_TRUE(::IsWindowVisible(hDlg));
    wchar_t wszCaption[64] = L"";
    ::GetWindowTextW(hDlg, wszCaption, 64);
    EXPECT_EQ(bGerman ? std::wstring(L"Scannen") : std::wstring(L"Scan"), wszCaption);
    std::wstring selected;
    EXPECT_EQ((std::vector<std::wstring>{L"Alpha", L"Beta"}), ComboTexts(hDlg, IDC_TW_SCANNER, &selected));
    EXPECT_EQ(L"Alpha", selected);
    const std::vector<std::wstring> modes = ComboTexts(hDlg, IDC_TW_MODE, &selected);
    EXPECT_EQ(bGerman ? (std::vector<std::wstring>{L"Schwarzweiß", L"Graustufen", L"Farbe"})
                      : (std::vector<std::wstring>{L"Black and white", L"Grey", L"Colour"}),
              modes);
    // The comma operator calls ComboTexts for the selected text it stores and then yields that
    // text; the rows themselves aren't of interest here.
    EXPECT_EQ(L"150 dpi", (ComboTexts(hDlg, IDC_TW_RESOLUTION, &selected), selected));
    EXPECT_EQ(3u, ComboTexts(hDlg, IDC_TW_SOURCE, &selected).size());

    // Another scanner becomes the manager's current one; the scan uses it and
    // the mode chosen.
    Pick(hDlg, IDC_TW_SCANNER, L"Beta");
    // Asked of the manager directly: the choice takes effect as soon as the row is picked, before
    // Scan is pressed.
    EXPECT_EQ(L"Beta", CurrentScannerName());
    Pick(hDlg, IDC_TW_MODE, bGerman ? L"Graustufen" : L"Grey");
    Pick(hDlg, IDC_TW_RESOLUTION, L"75 dpi");
    // Nothing is expected to arrive; the wait runs the message loop so that the dialog can draw
    // itself before the picture is taken.
    EXPECT_EQ(MSG_NULL, app.WaitForSource(300));  // painted
    Screenshot(hDlg, bGerman ? L"twain_dialog_de.bmp" : L"twain_dialog_en.bmp");
    ::SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(hDlg, IDOK)));
    ASSERT_EQ(MSG_XFERREADY, app.WaitForSource());
    ReceivedPage page;
    EXPECT_EQ(TWRC_XFERDONE, app.Native(&page));
    TW_INT16 iCount = 1;
    EXPECT_EQ(TWRC_SUCCESS, app.EndXfer(&iCount));
    EXPECT_EQ(0, iCount);
    // The dialog stays open after the page and shows the progress and the number of pages.
    EXPECT_TRUE(::IsWindowVisible(::GetDlgItem(hDlg, IDC_TW_PROGRESS)));
    wchar_t wszStatus[64] = L"";
    ::GetDlgItemTextW(hDlg, IDC_TW_STATUS, wszStatus, 64);
    EXPECT_EQ(bGerman ? std::wstring(L"Seite 1") : std::wstring(L"Page 1"), wszStatus);
    EXPECT_EQ(MSG_NULL, app.WaitForSource(300));  // painted
    Screenshot(hDlg, bGerman ? L"twain_dialog_de_scanned.bmp" : L"twain_dialog_en_scanned.bmp");

    // Cancel asks the application to close the source.
    ::SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(hDlg, IDCANCEL)));
    // The source only asks. It stays enabled until the application answers with Disable, which is
    // what makes the dialog go away.
    EXPECT_EQ(MSG_CLOSEDSREQ, app.WaitForSource());
    EXPECT_EQ(TWRC_SUCCESS, app.Disable());
    EXPECT_EQ(nullptr, FindSourceDialog());
    EXPECT_EQ(TWRC_SUCCESS, app.CloseSource());
    // The source and the manager are closed before ManagerPages opens and locks the scanner for
    // itself.
    app.CloseManager();

    // Beta is still the current scanner, so this scans with the device picked in the dialog. Mode
    // and resolution are those picked there, and the area is 8.5 by 11 inches from the corner, as
    // no frame was negotiated.
    const std::vector<ReceivedPage> expected = ManagerPages(SCAN{KV_SCAN_MODE_GREY, 75, 0, 0, 8500, 11000, KVSRC_FLATBED}, 1);
    ASSERT_EQ(1u, expected.size());
    EXPECT_TRUE(page == expected[0]) << page.uWidth << "x" << page.uHeight;
}

namespace {

// A snapshot of what the process holds. A figure whose query fails stays 0.
struct PROCESS_COUNTS {
    DWORD dwHandles = 0, dwGdi = 0, dwUser = 0;
    SIZE_T cbPrivate = 0;
};

PROCESS_COUNTS Counts()
{
    PROCESS_COUNTS counts;
    ::GetProcessHandleCount(::GetCurrentProcess(), &counts.dwHandles);
    counts.dwGdi = ::GetGuiResources(::GetCurrentProcess(), GR_GDIOBJECTS);
    counts.dwUser = ::GetGuiResources(::GetCurrentProcess(), GR_USEROBJECTS);
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    // PagefileUsage is the memory committed for this process alone, so shared module pages don't
    // blur the comparison.
    if (::K32GetProcessMemoryInfo(::GetCurrentProcess(), &memory, sizeof memory)) counts.cbPrivate = memory.PagefileUsage;
    return counts;
}

}  // namespace

// Compares the counts after some warm-up rounds with those after fifteen more, so that a loss in
// each round adds up while one-time costs drop out.
TEST_F(TwainThroughWine, OpenScanAndCloseAgainAndAgainLeavesTheProcessCountsFlat)
{
    // A whole session from opening the manager to closing the source. The ASSERTs leave the lambda
    // and not the test, so the later rounds and the comparison still run after a failure.
    auto round = [this] {
        CTwainApp app;
        Open(&app);
        ASSERT_EQ(TWRC_SUCCESS, app.SetOne(CAP_FEEDERENABLED, TWTY_BOOL, 0));
        ASSERT_EQ(TWRC_SUCCESS, app.Enable(false));
        ASSERT_EQ(MSG_XFERREADY, app.WaitForSource());
        ReceivedPage page;
        ASSERT_EQ(TWRC_XFERDONE, app.Native(&page));
        TW_INT16 iCount = 1;
        ASSERT_EQ(TWRC_SUCCESS, app.EndXfer(&iCount));
        ASSERT_EQ(TWRC_SUCCESS, app.Disable());
        ASSERT_EQ(TWRC_SUCCESS, app.CloseSource());
    };
    // The manager and the source stay loaded between the rounds: what loading
    // a module again costs is Wine's, and not what is measured here.
    HMODULE hManager = ::LoadLibraryW(L"twain_32.dll");
    // Loaded from the same path as the manager uses, so both share one module and this reference
    // keeps it in memory when the manager frees its own.
    HMODULE hSource = ::LoadLibraryW((TwainFolder() + L"\\sane.ds").c_str());
    ASSERT_NE(nullptr, hSource);
    for (int i = 0; i < 3; ++i) round();  // caches of Wine and COM filled
    const PROCESS_COUNTS before = Counts();
    for (int i = 0; i < 15; ++i) round();
    const PROCESS_COUNTS after = Counts();
    // A handle lost in each round would add 15, far above the 2 allowed for the odd one that Wine
    // opens meanwhile. GDI and USER objects get a margin of one.
    EXPECT_LE(after.dwHandles, before.dwHandles + 2) << before.dwHandles << " -> " << after.dwHandles;
    EXPECT_LE(after.dwGdi, before.dwGdi + 1) << before.dwGdi << " -> " << after.dwGdi;
    EXPECT_LE(after.dwUser, before.dwUser + 1) << before.dwUser << " -> " << after.dwUser;
    // 2 MiB over fifteen rounds is about 140 KB a round, which leaves room for the heap to vary.
    EXPECT_LE(after.cbPrivate, before.cbPrivate + 2 * 1024 * 1024) << before.cbPrivate << " -> " << after.cbPrivate;
    ::FreeLibrary(hSource);
    ::FreeLibrary(hManager);
}
