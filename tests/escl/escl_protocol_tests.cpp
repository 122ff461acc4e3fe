// The eSCL driver's pieces without a scanner: device names, the
// capabilities and status XML, the scan settings it writes, pages decoded
// from images made here, whole and as they arrive, and the HTTP client's
// connections to a small server of the test's own on loopback.

#include "drivers/escl/kvescl.h"
#include "escl/escl_fixture.h"
#include "protocols/escl/device_url.h"
#include "protocols/escl/escl_xml.h"
#include "protocols/escl/http_client.h"
#include "protocols/escl/page_decoder.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(EsclDeviceUrl, ParsesTheDocumentedForms)
{
    // An IPv6 host is stored without its brackets and Text() puts them back. The path excludes a
    // closing slash and is empty when only "/" was given, so a resource name can be appended
    // directly.
    const struct {
        LPCWSTR pszName;
        bool bHttps;
        LPCWSTR pszHost;
        WORD wPort;
        LPCWSTR pszPath;
        LPCWSTR pszText;
    } cases[] = {
        {L"http://127.0.0.1:8080/eSCL", false, L"127.0.0.1", 8080, L"/eSCL", L"http://127.0.0.1:8080/eSCL"},
        {L"http://scanner.local/eSCL/", false, L"scanner.local", 80, L"/eSCL", L"http://scanner.local:80/eSCL"},
        {L"HTTPS://Printer-3/", true, L"Printer-3", 443, L"", L"https://Printer-3:443"},
        {L"https://[::1]:9443/scan/eSCL", true, L"::1", 9443, L"/scan/eSCL", L"https://[::1]:9443/scan/eSCL"},
        {L"http://[fe80::1]", false, L"fe80::1", 80, L"", L"http://[fe80::1]:80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pszName);
        escl::DEVICE_URL url;
        ASSERT_EQ(S_OK, escl::ParseDeviceUrl(c.pszName, &url));
        EXPECT_EQ(c.bHttps, url.bHttps);
        EXPECT_EQ(std::wstring(c.pszHost), url.host);
        EXPECT_EQ(c.wPort, url.wPort);
        EXPECT_EQ(std::wstring(c.pszPath), url.path);
        EXPECT_EQ(std::wstring(c.pszText), url.Text());
    }
}

TEST(EsclDeviceUrl, RefusesEverythingElse)
{
    // Each name breaks one rule: another scheme, no host, a port outside 1 to 65535 or with
    // letters after it, brackets that are open, empty or hold no IPv6 address, user information, a
    // query, a fragment, a space, an empty path segment, a backslash. The result is E_INVALIDARG
    // for each, so a caller can tell a bad name from a scanner out of reach.
    const LPCWSTR names[] = {
        L"",
        L"sane://127.0.0.1/test:0",
        L"ftp://host/eSCL",
        L"http://",
        L"http://:80/eSCL",
        L"http://host:0/eSCL",
        L"http://host:65536/eSCL",
        L"http://host:80x/eSCL",
        L"http://[::1/eSCL",
        L"http://[]/eSCL",
        L"http://[host]/eSCL",
        L"http://user@host/eSCL",
        L"http://host/eSCL?x=1",
        L"http://host/eSCL#frag",
        L"http://host/e SCL",
        L"http://host//elsewhere",
        L"http://host\\eSCL",
    };
    for (LPCWSTR pszName : names) {
        escl::DEVICE_URL url;
        EXPECT_EQ(E_INVALIDARG, escl::ParseDeviceUrl(pszName, &url)) << pszName;
    }
    // 312 plain characters: nothing but the length can be the reason for the refusal.
    const std::wstring longPath = L"http://host/" + std::wstring(300, L'a');
    escl::DEVICE_URL url;
    EXPECT_EQ(E_INVALIDARG, escl::ParseDeviceUrl(longPath.c_str(), &url));
}

// Shared by two tests, and its oddities are deliberate: spaces around the model, a format in upper
// case, a format with a quote in it, a range for X only, a resolution of 300 x 600, and a Duplex
// option without duplex capabilities. The NUL test inserts its bytes before "Office" and the first
// "2550", so both texts have to stay.
const char kCapabilities[] =
    "<?xml version='1.0'?>"
    "<scan:ScannerCapabilities xmlns:scan='http://schemas.hp.com/imaging/escl/2011/05/03' "
    "xmlns:pwg='http://www.pwg.org/schemas/2010/12/sm'>"
    "<pwg:MakeAndModel> Office MFP 9000 </pwg:MakeAndModel>"
    "<scan:Platen><scan:PlatenInputCaps>"
    "<scan:MinWidth>1</scan:MinWidth><scan:MaxWidth>2550</scan:MaxWidth>"
    "<scan:MinHeight>1</scan:MinHeight><scan:MaxHeight>3300</scan:MaxHeight>"
    "<scan:SettingProfiles><scan:SettingProfile>"
    "<scan:ColorModes><scan:ColorMode>RGB24</scan:ColorMode><scan:ColorMode>BlackAndWhite1</scan:ColorMode>"
    "</scan:ColorModes>"
    "<scan:DocumentFormats><pwg:DocumentFormat>image/JPEG</pwg:DocumentFormat>"
    "<pwg:DocumentFormat>application/pdf</pwg:DocumentFormat>"
    "<pwg:DocumentFormat>image/png\"/&gt;</pwg:DocumentFormat></scan:DocumentFormats>"
    "<scan:SupportedResolutions><scan:ResolutionRange>"
    "<scan:XResolutionRange><scan:Min>50</scan:Min><scan:Max>1200</scan:Max><scan:Step>50</scan:Step>"
    "</scan:XResolutionRange>"
    "</scan:ResolutionRange></scan:SupportedResolutions>"
    "</scan:SettingProfile></scan:SettingProfiles></scan:PlatenInputCaps></scan:Platen>"
    "<scan:Adf><scan:AdfSimplexInputCaps>"
    "<scan:MaxWidth>2550</scan:MaxWidth><scan:MaxHeight>4200</scan:MaxHeight>"
    "<scan:SettingProfiles><scan:SettingProfile>"
    "<scan:ColorModes><scan:ColorMode>Grayscale8</scan:ColorMode></scan:ColorModes>"
    "<scan:DocumentFormats><pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat></scan:DocumentFormats>"
    "<scan:SupportedResolutions><scan:DiscreteResolutions>"
    "<scan:DiscreteResolution><scan:XResolution>200</scan:XResolution><scan:YResolution>200</scan:YResolution>"
    "</scan:DiscreteResolution>"
    "<scan:DiscreteResolution><scan:XResolution>300</scan:XResolution><scan:YResolution>600</scan:YResolution>"
    "</scan:DiscreteResolution>"
    "</scan:DiscreteResolutions></scan:SupportedResolutions>"
    "</scan:SettingProfile></scan:SettingProfiles></scan:AdfSimplexInputCaps>"
    "<scan:AdfOptions><scan:AdfOption>Duplex</scan:AdfOption></scan:AdfOptions>"
    "</scan:Adf></scan:ScannerCapabilities>";

TEST(EsclXml, ReadsSourcesModesResolutionsAndFormats)
{
    escl::CAPABILITIES caps;
    ASSERT_EQ(S_OK, escl::ParseCapabilities(kCapabilities, &caps));
    // The spaces around the name in the XML are trimmed.
    EXPECT_EQ("Office MFP 9000", caps.makeAndModel);
    ASSERT_TRUE(caps.platen.bPresent);
    EXPECT_EQ(2550u, caps.platen.dwMaxWidth);
    EXPECT_EQ(3300u, caps.platen.dwMaxHeight);
    EXPECT_EQ(DWORD{escl::COLOR_MODE_RGB24 | escl::COLOR_MODE_BW1}, caps.platen.dwColorModes);
    EXPECT_EQ(std::vector<std::string>({"image/jpeg", "application/pdf"}), caps.platen.formats)
        << "formats are lower case; one with characters no MIME type has is dropped";
    // The range 50 to 1200 in steps of 50 includes both ends: 50 is its first value and 1200 = 50
    // + 23 * 50 its last.
    EXPECT_TRUE(caps.platen.Offers(50, 50));
    EXPECT_TRUE(caps.platen.Offers(1200, 1200));
    EXPECT_FALSE(caps.platen.Offers(75, 75)) << "between the range's steps";
    EXPECT_FALSE(caps.platen.Offers(100, 200)) << "a range of X alone gives equal X and Y";
    EXPECT_EQ(1200, caps.platen.MaxResolution());
    EXPECT_EQ(50, caps.platen.MinResolution());

    ASSERT_TRUE(caps.feeder.bPresent);
    EXPECT_EQ(4200u, caps.feeder.dwMaxHeight);
    EXPECT_EQ(DWORD{escl::COLOR_MODE_GREY8}, caps.feeder.dwColorModes);
    // Discrete resolutions are matched as pairs: 300 x 600 is listed, so 300 x 300 is not offered
    // although 300 occurs in it.
    EXPECT_TRUE(caps.feeder.Offers(300, 600));
    EXPECT_FALSE(caps.feeder.Offers(300, 300));
    EXPECT_EQ(200, caps.feeder.MinResolution());
    EXPECT_TRUE(caps.feederDuplex.bPresent) << "the feeder lists Duplex: its simplex caps serve both sides";
}

// Capabilities of a platen whose SupportedResolutions hold resolutions.
std::string PlatenResolving(const std::string& resolutions)
{
    // The namespaces are bound to 's' and 'p', unlike the full ones above. Parsing has to succeed
    // all the same, so these documents also hold the parser to not depending on the namespace's
    // text.
    return "<scan:ScannerCapabilities xmlns:scan='s' xmlns:pwg='p'><scan:Platen><scan:PlatenInputCaps>"
           "<scan:MaxWidth>2550</scan:MaxWidth><scan:MaxHeight>3300</scan:MaxHeight>"
           "<scan:SettingProfiles><scan:SettingProfile>"
           "<scan:ColorModes><scan:ColorMode>RGB24</scan:ColorMode></scan:ColorModes>"
           "<scan:DocumentFormats><pwg:DocumentFormat>image/png</pwg:DocumentFormat></scan:DocumentFormats>"
           "<scan:SupportedResolutions>" +
           resolutions +
           "</scan:SupportedResolutions></scan:SettingProfile></scan:SettingProfiles>"
           "</scan:PlatenInputCaps></scan:Platen></scan:ScannerCapabilities>";
}

// The numbers go in unchecked and in the order given, so a test can write an inverted range or one
// that begins at 0.
std::string XRange(int nMin, int nMax, int nStep)
{
    return "<scan:ResolutionRange><scan:XResolutionRange><scan:Min>" + std::to_string(nMin) + "</scan:Min><scan:Max>" +
           std::to_string(nMax) + "</scan:Max><scan:Step>" + std::to_string(nStep) +
           "</scan:Step></scan:XResolutionRange></scan:ResolutionRange>";
}

// Lists nFirst, nFirst + nStep and so on with equal X and Y. A step of 0 repeats the same
// resolution nCount times.
std::string Discrete(int nFirst, int nCount, int nStep)
{
    std::string list = "<scan:DiscreteResolutions>";
    for (int i = 0; i < nCount; ++i) {
        const std::string r = std::to_string(nFirst + i * nStep);
        list += "<scan:DiscreteResolution><scan:XResolution>" + r + "</scan:XResolution><scan:YResolution>" + r +
                "</scan:YResolution></scan:DiscreteResolution>";
    }
    return list + "</scan:DiscreteResolutions>";
}

// Ranges count their steps from the device's minimum (one of 0 starts at
// its first step), inverted ones are turned round, and a long discrete list
// keeps its smallest and largest.
TEST(EsclXml, ResolutionsKeepTheDevicesStepsAndEnds)
{
    // A resolution of 0 is none, so 0 to 600 in steps of 300 leaves 300 and 600. The range 600 to
    // 75 is read as 75 to 600 and takes 150 but not 700. Of 5000 listed values 64 are kept, 1 and
    // 5000 among them. In the last case three zeros go, and 150 and 300 remain from a second list
    // element.
    const struct {
        const char* pszCase;
        std::string resolutions;
        WORD wMin, wMax;
        size_t cListed;        // discrete resolutions kept
        WORD wOffered, wNotOffered;
    } cases[] = {
        {"a range from 0", XRange(0, 600, 300), 300, 600, 0, 300, 301},
        {"a range from 0 in steps of 25", XRange(0, 600, 25), 25, 600, 0, 75, 1},
        {"an inverted range", XRange(600, 75, 75), 75, 600, 0, 150, 700},
        {"a range of one", XRange(300, 300, 1), 300, 300, 0, 300, 299},
        {"five thousand listed", Discrete(1, 5000, 1), 1, 5000, 64, 5000, 5001},
        {"a single 65535", Discrete(65535, 1, 1), 65535, 65535, 1, 65535, 1},
        {"a list with 0 and repeats", Discrete(0, 3, 0) + Discrete(150, 2, 150), 150, 300, 2, 150, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        escl::CAPABILITIES caps;
        ASSERT_EQ(S_OK, escl::ParseCapabilities(PlatenResolving(c.resolutions), &caps));
        EXPECT_EQ(c.wMin, caps.platen.MinResolution());
        EXPECT_EQ(c.wMax, caps.platen.MaxResolution());
        // Only discrete entries are counted here; a range is not spread out into the list, so its
        // cases expect 0.
        EXPECT_EQ(c.cListed, caps.platen.resolutions.size());
        EXPECT_TRUE(caps.platen.Offers(c.wOffered, c.wOffered));
        EXPECT_FALSE(caps.platen.Offers(c.wNotOffered, c.wNotOffered));
        EXPECT_EQ(c.wOffered, caps.platen.Nearest(c.wOffered)) << "an offered value is its own nearest";
    }
    // A range with no value above 0 offers nothing: the platen is unusable.
    escl::CAPABILITIES caps;
    // The refusal is the same as for any unusable capabilities: a platen with no resolution left
    // does not count as a source, and the document has no other.
    EXPECT_EQ(KVESCL_E_PROTOCOL, escl::ParseCapabilities(PlatenResolving(XRange(0, 0, 1)), &caps));
}

// Opens cDepth elements inside the root and closes them all again, so the result is well formed at
// any depth.
std::string Nested(int cDepth)
{
    std::string xml = "<ScannerCapabilities>";
    for (int i = 0; i < cDepth; ++i) xml += "<a>";
    for (int i = 0; i < cDepth; ++i) xml += "</a>";
    return xml + "</ScannerCapabilities>";
}

TEST(EsclXml, RefusesWhatIsNotWellFormedOrHasNoSource)
{
    // The documents range from broken syntax to valid XML that describes no usable source, and all
    // end in one code. The size case puts kEsclMaxXmlBytes spaces between the tags, so the tags
    // alone carry it over the bound.
    const struct {
        const char* pszCase;
        std::string xml;
    } cases[] = {
        {"not XML", "<scan:ScannerCapabilities><unclosed"},
        {"empty", ""},
        // The system's reader stops the process on a document that ends
        // right after its declaration, or right after "<?xml".
        {"only the declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"},
        {"the declaration's name only", "<?xml"},
        {"no source", "<ScannerCapabilities><MakeAndModel>x</MakeAndModel></ScannerCapabilities>"},
        {"a source without modes",
         "<ScannerCapabilities><Platen><PlatenInputCaps><MaxWidth>10</MaxWidth><MaxHeight>10</MaxHeight>"
         "</PlatenInputCaps></Platen></ScannerCapabilities>"},
        {"entities through a DTD",
         "<?xml version='1.0'?><!DOCTYPE a [<!ENTITY x 'xxxxxxxxxx'><!ENTITY y '&x;&x;&x;&x;&x;&x;'>]>"
         "<ScannerCapabilities><MakeAndModel>&y;</MakeAndModel></ScannerCapabilities>"},
        {"too deep", Nested(100)},
        {"beyond the size bound", "<ScannerCapabilities>" + std::string(kEsclMaxXmlBytes, ' ') + "</ScannerCapabilities>"},
    };
    // Each case starts with fresh capabilities, so nothing read from an earlier document can
    // affect the result.
    for (const auto& c : cases) {
        escl::CAPABILITIES caps;
        EXPECT_EQ(KVESCL_E_PROTOCOL, escl::ParseCapabilities(c.xml, &caps)) << c.pszCase;
    }
}

// Adjustments are ranges wherever the capabilities put them; a range that
// is no range, or a number that is none, is not offered; intents are the
// device's words.
TEST(EsclXml, ReadsAdjustmentsAndIntents)
{
    // The adjustments stand beside the platen, directly under the root, and are found there.
    // Contrast has a normal value of 400 beyond its maximum of 100 and no step, sharpen runs from
    // 5 to 5, and threshold has a minimum that is no number.
    const std::string xml =
        "<scan:ScannerCapabilities xmlns:scan='s' xmlns:pwg='p'>"
        "<scan:Platen><scan:PlatenInputCaps><scan:MaxWidth>2550</scan:MaxWidth><scan:MaxHeight>3507</scan:MaxHeight>"
        "<scan:SettingProfiles><scan:SettingProfile><scan:ColorModes><scan:ColorMode>RGB24</scan:ColorMode>"
        "</scan:ColorModes><scan:DocumentFormats><pwg:DocumentFormat>image/png</pwg:DocumentFormat>"
        "</scan:DocumentFormats><scan:SupportedResolutions><scan:DiscreteResolutions><scan:DiscreteResolution>"
        "<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution></scan:DiscreteResolution>"
        "</scan:DiscreteResolutions></scan:SupportedResolutions></scan:SettingProfile></scan:SettingProfiles>"
        "<scan:SupportedIntents><scan:Intent>Document</scan:Intent><scan:Intent>Photo</scan:Intent>"
        "<scan:Intent>Bad Word</scan:Intent><scan:Intent>Photo</scan:Intent></scan:SupportedIntents>"
        "</scan:PlatenInputCaps></scan:Platen>"
        "<scan:BrightnessSupport><scan:Min>-50</scan:Min><scan:Max>50</scan:Max><scan:Normal>0</scan:Normal>"
        "<scan:Step>5</scan:Step></scan:BrightnessSupport>"
        "<scan:ContrastSupport><scan:Min>0</scan:Min><scan:Max>100</scan:Max><scan:Normal>400</scan:Normal>"
        "</scan:ContrastSupport>"
        "<scan:SharpenSupport><scan:Min>5</scan:Min><scan:Max>5</scan:Max></scan:SharpenSupport>"
        "<scan:ThresholdSupport><scan:Min>x</scan:Min></scan:ThresholdSupport>"
        "</scan:ScannerCapabilities>";
    escl::CAPABILITIES caps;
    ASSERT_EQ(S_OK, escl::ParseCapabilities(xml, &caps));
    // The intent with a space in it is dropped and the repeated Photo is kept once; the device's
    // order remains.
    EXPECT_EQ(std::vector<std::string>({"Document", "Photo"}), caps.platen.intents);
    const escl::ADJUSTMENT_CAPS& brightness = caps.adjustments[escl::ADJUST_BRIGHTNESS];
    EXPECT_TRUE(brightness.bOffered);
    EXPECT_EQ(-50, brightness.lMin);
    EXPECT_EQ(50, brightness.lMax);
    EXPECT_EQ(0, brightness.lNormal);
    EXPECT_EQ(5, brightness.lStep);
    EXPECT_TRUE(caps.adjustments[escl::ADJUST_CONTRAST].bOffered);
    EXPECT_EQ(100, caps.adjustments[escl::ADJUST_CONTRAST].lNormal) << "a normal value beyond the range is its end";
    // A range that names no step counts in ones.
    EXPECT_EQ(1, caps.adjustments[escl::ADJUST_CONTRAST].lStep);
    EXPECT_FALSE(caps.adjustments[escl::ADJUST_SHARPEN].bOffered) << "an empty range";
    EXPECT_FALSE(caps.adjustments[escl::ADJUST_THRESHOLD].bOffered) << "no number";
    EXPECT_FALSE(caps.adjustments[escl::ADJUST_GAMMA].bOffered) << "not advertised";
}

// The system's XML reader, given a NUL inside a text, hands out empty text
// nodes without end and never reaches the end of the input: the walk ends
// such a document itself, in bounded time.  Each parse runs on a thread of
// its own so that one that does not end fails the test instead of hanging it.
TEST(EsclXml, ReadingEndsOnADocumentTheReaderCannotGetPast)
{
    // Made with the count constructor, since a string built from a literal would end at its first
    // NUL. Inserting it and joining it with + keep the three bytes.
    const std::string nul(3, '\0');
    const struct {
        const char* pszCase;
        bool bStatus;
        std::string xml;
    } cases[] = {
        {"capabilities, a NUL in the model", false,
         std::string(kCapabilities).replace(std::string(kCapabilities).find("Office"), 0, nul)},
        {"capabilities, a NUL in a number", false,
         std::string(kCapabilities).replace(std::string(kCapabilities).find("2550"), 0, nul)},
        {"status, a NUL in the state", true,
         "<scan:ScannerStatus xmlns:scan='s' xmlns:pwg='p'><pwg:State>Id" + nul + "le</pwg:State></scan:ScannerStatus>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        // The text is shared with the thread and not referred to: if the parse never ends, the
        // thread outlives this test, and a reference into the table would dangle.
        auto pXml = std::make_shared<std::string>(c.xml);
        const bool bStatus = c.bStatus;
        // A packaged_task and not std::async, whose future waits for its thread when destroyed and
        // would bring back the hang this test has to avoid.
        std::packaged_task<HRESULT()> parse([pXml, bStatus] {
            escl::CAPABILITIES caps;
            escl::STATUS status;
            return bStatus ? escl::ParseStatus(*pXml, &status) : escl::ParseCapabilities(*pXml, &caps);
        });
        std::future<HRESULT> result = parse.get_future();
        // Detached because a join would wait for a parse that may never end. The result comes back
        // through the future alone.
        std::thread(std::move(parse)).detach();
        // Stops the test before get(), which would block for as long as the parse runs.
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10))) << "the parse did not end";
        EXPECT_EQ(KVESCL_E_PROTOCOL, result.get());
    }
}

TEST(EsclXml, ReadsTheFeedersState)
{
    // The two states come back as the device's own words, not mapped to codes.
    escl::STATUS status;
    ASSERT_EQ(S_OK, escl::ParseStatus("<scan:ScannerStatus xmlns:scan='s' xmlns:pwg='p'><pwg:State>Idle</pwg:State>"
                                      "<scan:AdfState>ScannerAdfEmpty</scan:AdfState></scan:ScannerStatus>",
                                      &status));
    EXPECT_EQ("Idle", status.state);
    EXPECT_EQ("ScannerAdfEmpty", status.adfState);
}

TEST(EsclXml, ScanSettingsCarryTheRegionSourceModeAndFormat)
{
    // Only the fields set here are meant to reach the XML. The values 12, 34, 567 and 890 all
    // differ, so an offset or size written into the wrong element is noticed.
    escl::SCAN_SETTINGS s;
    s.pszSource = "Feeder";
    s.pszColorMode = "Grayscale8";
    s.wXResolution = s.wYResolution = 150;
    s.dwX = 12;
    s.dwY = 34;
    s.dwWidth = 567;
    s.dwHeight = 890;
    s.format = "image/png";
    const std::string xml = escl::ScanSettingsXml(s);
    for (const char* psz :
         {"<pwg:XOffset>12</pwg:XOffset>", "<pwg:YOffset>34</pwg:YOffset>", "<pwg:Width>567</pwg:Width>",
          "<pwg:Height>890</pwg:Height>", "<pwg:InputSource>Feeder</pwg:InputSource>",
          "<scan:ColorMode>Grayscale8</scan:ColorMode>", "<scan:XResolution>150</scan:XResolution>",
          "<scan:YResolution>150</scan:YResolution>", "<pwg:DocumentFormat>image/png</pwg:DocumentFormat>",
          "escl:ThreeHundredthsOfInches"})
        EXPECT_NE(std::string::npos, xml.find(psz)) << psz << " in " << xml;
    // Elements for duplex, intent and adjustments are left out when not chosen, which leaves those
    // choices to the device.
    EXPECT_EQ(std::string::npos, xml.find("Duplex"));
    EXPECT_EQ(std::string::npos, xml.find("Intent")) << "no intent chosen";
    EXPECT_EQ(std::string::npos, xml.find("Brightness")) << "no adjustment chosen";

    s.intent = "Photo";
    // The flag in abAdjust decides whether an adjustment is sent and alAdjust holds its value. The
    // two are separate because 0 and negative numbers such as -20 are real values.
    s.abAdjust[escl::ADJUST_BRIGHTNESS] = true;
    s.alAdjust[escl::ADJUST_BRIGHTNESS] = -20;
    s.abAdjust[escl::ADJUST_COMPRESSION] = true;
    s.alAdjust[escl::ADJUST_COMPRESSION] = 40;
    s.alAdjust[escl::ADJUST_SHARPEN] = 3;  // not chosen: not sent
    const std::string adjusted = escl::ScanSettingsXml(s);
    for (const char* psz : {"<scan:Intent>Photo</scan:Intent>", "<scan:Brightness>-20</scan:Brightness>",
                            "<scan:CompressionFactor>40</scan:CompressionFactor>"})
        EXPECT_NE(std::string::npos, adjusted.find(psz)) << psz << " in " << adjusted;
    // Its value was set to 3 but its flag was not, and the flag alone counts.
    EXPECT_EQ(std::string::npos, adjusted.find("Sharpen")) << adjusted;
}

// A small image made with the system's own encoder.
std::string Encode(REFGUID container, REFGUID format, UINT uWidth, UINT uHeight, const std::vector<BYTE>& pixels,
                   UINT cbStride)
{
    // All pointers start as null, so the releases at the end fit whichever step of the chain
    // failed. Any failure gives an empty string. The calling thread needs COM initialised; that is
    // not done here.
    IWICImagingFactory* pFactory = nullptr;
    IStream* pStream = nullptr;
    IWICBitmapEncoder* pEncoder = nullptr;
    IWICBitmapFrameEncode* pFrame = nullptr;
    std::string out;
    if (SUCCEEDED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                     reinterpret_cast<void**>(&pFactory))) &&
        SUCCEEDED(::CreateStreamOnHGlobal(nullptr, TRUE, &pStream)) &&
        SUCCEEDED(pFactory->CreateEncoder(container, nullptr, &pEncoder)) &&
        SUCCEEDED(pEncoder->Initialize(pStream, WICBitmapEncoderNoCache)) &&
        SUCCEEDED(pEncoder->CreateNewFrame(&pFrame, nullptr)) && SUCCEEDED(pFrame->Initialize(nullptr)) &&
        SUCCEEDED(pFrame->SetSize(uWidth, uHeight))) {
        // SetPixelFormat writes back the format the encoder settled on, hence a copy. If it is not
        // the one asked for, the pixels would be read in a wrong layout, so the comparison below
        // gives up instead.
        WICPixelFormatGUID pf = format;
        if (SUCCEEDED(pFrame->SetPixelFormat(&pf)) && pf == format &&
            SUCCEEDED(pFrame->WritePixels(uHeight, cbStride, static_cast<UINT>(pixels.size()),
                                          const_cast<BYTE*>(pixels.data()))) &&
            SUCCEEDED(pFrame->Commit()) && SUCCEEDED(pEncoder->Commit())) {
            HGLOBAL hGlobal = nullptr;
            // The memory belongs to the stream, which frees it when released, so the bytes are
            // copied out before that. GlobalSize tells the size of the block, which may be a
            // little more than what was written.
            if (SUCCEEDED(::GetHGlobalFromStream(pStream, &hGlobal))) {
                const void* pv = ::GlobalLock(hGlobal);
                out.assign(static_cast<const char*>(pv), ::GlobalSize(hGlobal));
                ::GlobalUnlock(hGlobal);
            }
        }
    }
    if (pFrame) pFrame->Release();
    if (pEncoder) pEncoder->Release();
    if (pStream) pStream->Release();
    if (pFactory) pFactory->Release();
    return out;
}

TEST(EsclPageDecoder, CutsLargerAndFillsSmallerImagesWithWhite)
{
    // A 4 x 3 BGR image whose pixel (x, y) is B = x, G = y, R = 10 * x + y.
    std::vector<BYTE> bgr(4 * 3 * 3);
    for (UINT y = 0; y < 3; ++y)
        for (UINT x = 0; x < 4; ++x) {
            // Rows of 4 pixels of 3 bytes with no padding: pixel (3, 2) begins at (2 * 4 + 3) * 3
            // = 33 and holds 3, 2, 32. Each position has its own values, so a shifted line or
            // column cannot go unnoticed.
            BYTE* pb = &bgr[(y * 4 + x) * 3];
            pb[0] = static_cast<BYTE>(x);
            pb[1] = static_cast<BYTE>(y);
            pb[2] = static_cast<BYTE>(10 * x + y);
        }
    const std::string png = Encode(GUID_ContainerFormatPng, GUID_WICPixelFormat24bppBGR, 4, 3, bgr, 12);
    ASSERT_FALSE(png.empty());

    // In turn the image's own size, one smaller in both directions and one larger in both. The
    // image is never scaled: it is cut at the right and bottom or filled there.
    const struct {
        DWORD dwWidth, dwHeight;
    } layouts[] = {{4, 3}, {2, 2}, {6, 5}};
    for (const auto& l : layouts) {
        SCOPED_TRACE(testing::Message() << l.dwWidth << " x " << l.dwHeight);
        escl::PAGE_LAYOUT layout{l.dwWidth, l.dwHeight, false};
        std::vector<BYTE> page;
        ASSERT_EQ(S_OK, escl::DecodePage(png, layout, &page));
        // The lines below the image are white and not held.
        const DWORD cLines = std::min<DWORD>(l.dwHeight, 3);
        // For the 6 x 5 layout only the image's 3 lines are stored; whoever reads the page has to
        // supply the 2 white ones below.
        ASSERT_EQ(size_t{layout.BytesPerLine()} * cLines, page.size());
        for (DWORD y = 0; y < cLines; ++y)
            for (DWORD x = 0; x < l.dwWidth; ++x) {
                // The decoded page is in RGB order while the image was made as BGR, so the first
                // byte is expected to be the red value 10 * x + y.
                const BYTE* pb = &page[y * layout.BytesPerLine() + 3 * x];
                // In the widest layout columns 4 and 5 lie outside the image and must be 255 in
                // all three samples.
                const bool bInside = x < 4 && y < 3;
                EXPECT_EQ(bInside ? 10 * x + y : 255u, pb[0]) << x << "," << y;
                EXPECT_EQ(bInside ? y : 255u, pb[1]) << x << "," << y;
                EXPECT_EQ(bInside ? x : 255u, pb[2]) << x << "," << y;
            }
    }
}

TEST(EsclPageDecoder, RefusesWhatDoesNotDecode)
{
    escl::PAGE_LAYOUT layout{10, 10, true};
    std::vector<BYTE> page;
    EXPECT_EQ(KVESCL_E_PROTOCOL, escl::DecodePage("", layout, &page));
    // A true PNG signature with nonsense behind it, so that the format is recognised and the
    // failure comes from decoding. The 16 bytes include the literal's closing NUL.
    EXPECT_EQ(KVESCL_E_PROTOCOL, escl::DecodePage(std::string("\x89PNG\r\n\x1a\n broken", 16), layout, &page));
    EXPECT_EQ(KVESCL_E_PROTOCOL, escl::DecodePage(std::string(1000, 'x'), layout, &page));
    // After a failure no partly decoded page may be left behind.
    EXPECT_TRUE(page.empty());
}

// A 64 x 48 colour PNG with a pattern in every sample, large enough that
// its decoder reads it in many pieces.
std::string PatternPng(std::vector<BYTE>* pBgr)
{
    std::vector<BYTE>& bgr = *pBgr;
    bgr.resize(64 * 48 * 3);
    // Neighbouring samples differ and the pattern shifts every 32 bytes, which keeps the PNG from
    // compressing to almost nothing; the test that uses it needs more than 1000 bytes.
    for (size_t i = 0; i < bgr.size(); ++i) bgr[i] = static_cast<BYTE>((i * 7) ^ (i >> 5));
    return Encode(GUID_ContainerFormatPng, GUID_WICPixelFormat24bppBGR, 64, 48, bgr, 64 * 3);
}

TEST(EsclStreamedPage, DecodesWhatArrivesInPiecesAndTellsWhyItStopped)
{
    std::vector<BYTE> bgr;
    const std::string png = PatternPng(&bgr);
    // Fed in pieces of 97 bytes, this makes at least eleven calls, so the decoder does have to
    // wait for data.
    ASSERT_GT(png.size(), 1000u);
    const escl::PAGE_LAYOUT layout{64, 48, false};
    // The reference: the same bytes decoded in one go. Streaming must give the identical page.
    std::vector<BYTE> whole;
    ASSERT_EQ(S_OK, escl::DecodePage(png, layout, &whole));

    // The same half of a PNG ends in two ways: when the request reports a lost connection that
    // code is kept, and when the request succeeded the device sent too little, a protocol error.
    // The broken PNG keeps its first 40 bytes, which cover the signature and the 25-byte header
    // chunk, so it fails only in the data after them.
    const struct {
        const char* pszName;
        std::string body;  // what arrives of the promised png.size() bytes
        HRESULT hrFetch;   // how the request ended
        HRESULT hrExpected;
    } cases[] = {
        {"all of it", png, S_OK, S_OK},
        {"cut short by a lost connection", png.substr(0, png.size() / 2), KVESCL_E_CONNECTION_LOST,
         KVESCL_E_CONNECTION_LOST},
        {"cut short by the device", png.substr(0, png.size() / 2), S_OK, KVESCL_E_PROTOCOL},
        {"a broken PNG", png.substr(0, 40) + std::string(png.size() - 40, '\x55'), S_OK, KVESCL_E_PROTOCOL},
        {"not an image", std::string(png.size(), 'x'), S_OK, KVESCL_E_PROTOCOL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        escl::CStreamedPage streamed(layout);
        escl::RESPONSE head;
        head.dwStatus = 200;
        // Want has to come first, with the reply's head and promised length; it decides whether
        // the body is taken, and Took reports that decision later.
        ASSERT_TRUE(streamed.Want(head, static_cast<DWORD>(png.size())));
        ASSERT_TRUE(streamed.Took());
        // As the HTTP client hands it on: in small pieces, the request
        // ending with the first failure the sink gives back.
        HRESULT hrFetch = c.hrFetch;
        for (size_t at = 0; at < c.body.size(); at += 97) {
            const DWORD cb = static_cast<DWORD>(std::min<size_t>(97, c.body.size() - at));
            const HRESULT hr = streamed.Data(c.body.data() + at, cb);
            // E_ABORT only means that the decoder wants no more bytes. The loop then ends and
            // hands this code to Finish, as the HTTP client would.
            if (FAILED(hr)) {
                EXPECT_EQ(E_ABORT, hr);
                hrFetch = hr;
                break;
            }
        }
        std::vector<BYTE> page;
        // Finish must report why the decoding stopped and not the E_ABORT that followed from it: a
        // broken image gives KVESCL_E_PROTOCOL.
        EXPECT_EQ(c.hrExpected, streamed.Finish(hrFetch, &page));
        if (c.hrExpected == S_OK) {
            // Compared as a bool so that a failure does not print both pages.
            EXPECT_TRUE(page == whole);
        } else {
            EXPECT_TRUE(page.empty());
        }
    }
}

// A successful reply is taken: one of a known length decoded as it comes,
// one of unknown length held.
TEST(EsclStreamedPage, TakesOnlyASuccessfulReply)
{
    const escl::PAGE_LAYOUT layout{64, 48, false};
    const struct {
        // A length of 0 means that the reply named none, and such a reply is still taken. Of the
        // statuses tried only 200 is accepted, whatever the length of the others.
        DWORD dwStatus, cbLength;
        bool bTaken;
    } cases[] = {{200, 5000, true}, {200, 0, true}, {404, 5000, false}, {503, 100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dwStatus << " of " << c.cbLength << " bytes");
        escl::CStreamedPage streamed(layout);
        escl::RESPONSE head;
        head.dwStatus = c.dwStatus;
        EXPECT_EQ(c.bTaken, streamed.Want(head, c.cbLength));
        EXPECT_EQ(c.bTaken, streamed.Took());
        // Let go while its decoding waits for bytes that never come (a
        // request that ended by an exception): its end stops the decoding.
        if (c.bTaken) {
            // The eight bytes of the PNG signature start the decoding, which then waits for more.
            // Finish is not called, so the destructor at the end of this pass has to end the
            // waiting; if it did not, the test would hang here.
            EXPECT_EQ(S_OK, streamed.Data("\x89PNG\r\n\x1a\n", 8));
        }
    }
}

/// \brief An HTTP/1.1 server on a free port of 127.0.0.1 that keeps every
/// connection open as long as the client does, answers each request with a
/// short body, and counts the connections and keeps the requests' heads.
class CLoopbackHttp {
public:
    // Binds to port 0, which makes the system choose a free port, and getsockname then tells
    // which. If any step fails m_wPort stays 0 and Serve returns at once. The thread starts last,
    // when the socket and the port it reads are set.
    CLoopbackHttp()
    {
        WSADATA wsa;
        m_bStarted = ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
        m_listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int cb = sizeof(addr);
        if (m_listener != INVALID_SOCKET &&
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(m_listener, 8) == 0 &&
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &cb) == 0)
            m_wPort = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // The thread is joined before the listener is closed, because Serve waits on that socket and
    // would otherwise use a closed handle.
    ~CLoopbackHttp()
    {
        End();
        if (m_listener != INVALID_SOCKET) ::closesocket(m_listener);
        if (m_bStarted) ::WSACleanup();
    }
    // The thread holds this object's address, so the object must neither be copied nor moved.
    CLoopbackHttp(const CLoopbackHttp&) = delete;
    CLoopbackHttp& operator=(const CLoopbackHttp&) = delete;

    WORD Port() const { return m_wPort; }
    /// Ends the server (its thread joined); the counts are then complete.
    void End()
    {
        // Serve looks at the flag at least every 50 ms, between its waits. A second call finds
        // nothing to join, which lets the destructor call this again after a test has.
        m_bStopping = true;
        if (m_thread.joinable()) m_thread.join();
    }
    int Connections() const { return m_cConnections; }
    // Handed out without a lock while the server's thread appends to it, so read it only after
    // End().
    const std::vector<std::string>& Heads() const { return m_heads; }

private:
    // A connection with the bytes received on it that do not yet make a whole request.
    struct PEER {
        SOCKET s;
        std::string in;
    };

    void Serve()
    {
        std::vector<PEER> peers;
        // Bounded: 30 seconds at most, whatever the client does.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!m_bStopping && m_wPort != 0 && std::chrono::steady_clock::now() < end) {
            // select overwrites the set with the sockets that are ready, so it is filled again in
            // each round.
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(m_listener, &readable);
            for (const PEER& p : peers) FD_SET(p.s, &readable);
            timeval tv = {0, 50 * 1000};
            if (::select(0, &readable, nullptr, nullptr, &tv) <= 0) continue;
            // At most 16 clients, which with the listener stays below the 64 sockets an fd_set
            // holds by default on Windows.
            if (FD_ISSET(m_listener, &readable) && peers.size() < 16) {
                const SOCKET s = ::accept(m_listener, nullptr, nullptr);
                if (s != INVALID_SOCKET) {
                    peers.push_back({s, std::string()});
                    ++m_cConnections;
                }
            }
            // The iterator advances only for a peer that stays; erase already returns the next
            // one. A client accepted just above is not in this round's set and is served in the
            // next.
            for (auto it = peers.begin(); it != peers.end();) {
                // Answer is called only for a socket that select found readable, so its recv does
                // not block the other peers.
                if (!FD_ISSET(it->s, &readable) || Answer(&*it)) {
                    ++it;
                    continue;
                }
                ::closesocket(it->s);
                it = peers.erase(it);
            }
        }
        for (const PEER& p : peers) ::closesocket(p.s);
    }

    // Reads what came and answers each whole request in it; false once the
    // client has closed.
    bool Answer(PEER* pPeer)
    {
        char buffer[4096];
        const int n = ::recv(pPeer->s, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        pPeer->in.append(buffer, static_cast<size_t>(n));
        for (;;) {
            // One recv may bring part of a request or several at once. The loop answers those that
            // are complete and leaves the rest in the peer's buffer for the next call.
            const size_t cbHead = pPeer->in.find("\r\n\r\n");
            if (cbHead == std::string::npos) return true;
            std::string head = pPeer->in.substr(0, cbHead + 4);
            std::string lower = head;
            // Header names are case-insensitive, so the head is searched and stored in lower case;
            // tests must look for their headers in lower case too. The cast to unsigned char keeps
            // tolower from being given a negative value.
            for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            const size_t at = lower.find("content-length:");
            // 15 is the length of "content-length:", and strtoul skips the space after it. A
            // request without the header has no body.
            const size_t cbBody = at == std::string::npos ? 0 : strtoul(lower.c_str() + at + 15, nullptr, 10);
            // The body is not complete yet. Nothing has been removed from the buffer, so the same
            // head is found again when more arrives.
            if (pPeer->in.size() < head.size() + cbBody) return true;
            pPeer->in.erase(0, head.size() + cbBody);
            m_heads.push_back(lower);
            static const char kReply[] =
                "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 2\r\n\r\nok";
            // sizeof counts the literal's closing NUL, which must not go out as part of the reply.
            if (::send(pPeer->s, kReply, sizeof(kReply) - 1, 0) != sizeof(kReply) - 1) return false;
        }
    }

    bool m_bStarted = false;
    SOCKET m_listener = INVALID_SOCKET;
    WORD m_wPort = 0;
    std::atomic<bool> m_bStopping{false};
    std::atomic<int> m_cConnections{0};
    std::vector<std::string> m_heads;
    std::thread m_thread;
};

TEST(EsclHttpClient, GivesEveryPlainHttpRequestAConnectionOfItsOwn)
{
    // On a connection kept from an earlier exchange, a request whose body
    // WinHTTP sends apart from its head waits for the device's delayed
    // acknowledgement: over plain HTTP no connection is kept.
    CLoopbackHttp server;
    // Port 0 means that the server could not be set up; that is told here instead of as a failed
    // connection.
    ASSERT_NE(0, server.Port());
    escl::DEVICE_URL url;
    const std::wstring name = L"http://127.0.0.1:" + std::to_wstring(server.Port()) + L"/eSCL";
    ASSERT_EQ(S_OK, escl::ParseDeviceUrl(name.c_str(), &url));
    escl::CHttpClient http;
    // Over plain HTTP no certificate comes into play, so the empty pin does not matter.
    ASSERT_EQ(S_OK, http.Open(url, escl::TLS_TRUST::Pinned, std::wstring()));
    // A POST with a body between requests without one: the case in which a connection kept from
    // the request before would slow the client down.
    const struct {
        LPCWSTR pszMethod;
        const char* pszBody;
    } requests[] = {{L"GET", ""}, {L"POST", "<scan:ScanSettings/>"}, {L"GET", ""}, {L"DELETE", ""}};
    for (const auto& r : requests) {
        escl::RESPONSE response;
        ASSERT_EQ(S_OK, http.Request(r.pszMethod, L"/eSCL/ScannerStatus", r.pszBody, 1024, 5000, &response));
        EXPECT_EQ(200u, response.dwStatus);
        EXPECT_EQ("ok", response.body);
    }
    http.Close();
    // Joins the server's thread, after which the heads and the count can be read without a race.
    server.End();
    ASSERT_EQ(4u, server.Heads().size());
    // The server would have kept each connection open for more requests, so four connections for
    // four requests are the client's own doing.
    EXPECT_EQ(4, server.Connections());
    for (const std::string& head : server.Heads()) EXPECT_NE(std::string::npos, head.find("connection: close")) << head;
}


/// \brief A peer on a free port of 127.0.0.1 that takes one request and
/// answers it as its behaviour says, in its own time: bounded in count by
/// the behaviour, and in time by Stopping() once the test has its answer.
class CScriptedPeer {
public:
    using BEHAVIOUR = std::function<void(CScriptedPeer& peer, SOCKET s)>;
    // Sets the socket up as CLoopbackHttp does: on failure the port stays 0. The behaviour runs on
    // the peer's thread, so whatever it captures by reference has to live until End().
    explicit CScriptedPeer(BEHAVIOUR behaviour) : m_behaviour(std::move(behaviour))
    {
        WSADATA wsa;
        m_bStarted = ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
        m_listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int cb = sizeof(addr);
        if (m_listener != INVALID_SOCKET && ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::listen(m_listener, 4) == 0 && ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &cb) == 0)
            m_wPort = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // Waits for the behaviour to return, so a behaviour that sleeps or loops has to watch
    // Stopping() or be bounded in count.
    ~CScriptedPeer()
    {
        End();
        if (m_listener != INVALID_SOCKET) ::closesocket(m_listener);
        if (m_bStarted) ::WSACleanup();
    }
    CScriptedPeer(const CScriptedPeer&) = delete;
    CScriptedPeer& operator=(const CScriptedPeer&) = delete;

    WORD Port() const { return m_wPort; }
    // The scheme affects only the name. With "https" the same plain socket is addressed, and the
    // client begins a TLS handshake with a peer that answers as its script says.
    std::wstring Url(const wchar_t* pszScheme = L"http") const
    {
        return std::wstring(pszScheme) + L"://127.0.0.1:" + std::to_wstring(m_wPort) + L"/eSCL";
    }
    void End()
    {
        m_bStopping = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // True after End() or 30 seconds after construction, whichever comes first, so a peer ends
    // even if its test never gets that far.
    bool Stopping() const { return m_bStopping || std::chrono::steady_clock::now() >= m_end; }
    /// Bytes the behaviour got out before the client went.
    size_t Sent() const { return m_cbSent; }

    /// Sends text; false once the client has gone.
    bool Send(const std::string& text)
    {
        // send may take less than it is given, so the loop goes on from where it stopped. Bytes
        // are counted as they are accepted, and Sent() is therefore right even when the client
        // goes away in the middle.
        size_t ich = 0;
        while (ich < text.size()) {
            const int cb = ::send(m_s, text.data() + ich, static_cast<int>(std::min<size_t>(text.size() - ich, 65536)), 0);
            if (cb <= 0) return false;
            ich += static_cast<size_t>(cb);
            m_cbSent += static_cast<size_t>(cb);
        }
        return true;
    }
    /// Sends text a piece of cbPiece bytes every dwEveryMs, at most cPieces pieces.
    void Trickle(const std::string& text, size_t cbPiece, DWORD dwEveryMs, int cPieces)
    {
        // The position wraps round the text, so a text of one character is repeated without end. A
        // piece that begins near the end of the text is cut there; with pieces as long as the
        // text, each is a whole line or chunk.
        size_t ich = 0;
        for (int i = 0; i < cPieces && !Stopping(); ++i) {
            if (!Send(text.substr(ich % text.size(), cbPiece))) return;
            ich += cbPiece;
            ::Sleep(dwEveryMs);
        }
    }

private:
    void Serve()
    {
        if (m_wPort == 0) return;
        while (!Stopping()) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(m_listener, &readable);
            timeval tv = {0, 50 * 1000};
            if (::select(0, &readable, nullptr, nullptr, &tv) <= 0) continue;
            m_s = ::accept(m_listener, nullptr, nullptr);
            // accept failed, and the peer ends without having run its behaviour.
            if (m_s == INVALID_SOCKET) return;
            // Bounds each blocking send and recv below to 5 seconds, so that a client that stops
            // reading or writing cannot hold the thread and with it End().
            DWORD dwTimeout = 5000;
            ::setsockopt(m_s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
            ::setsockopt(m_s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
            // The request's head is read (a TLS client's hello is taken
            // whole as it comes); its body, if any, is left.
            std::string in;
            char buffer[4096];
            for (int i = 0; i < 64 && in.find("\r\n\r\n") == std::string::npos; ++i) {
                const int n = ::recv(m_s, buffer, sizeof(buffer), 0);
                if (n <= 0) break;
                in.append(buffer, static_cast<size_t>(n));
                // A TLS handshake record begins with 0x16. It has no blank line to wait for, so
                // without this the loop would go on until the receive timeout.
                if (static_cast<unsigned char>(in[0]) == 0x16) break;
            }
            m_behaviour(*this, m_s);
            ::shutdown(m_s, SD_SEND);
            // Takes in what the client still sends, such as a request body not read above. Closing
            // a socket with unread bytes resets the connection, and the client could lose the end
            // of the reply. At most 16 reads, which end early when the client closes.
            for (int i = 0; i < 16 && ::recv(m_s, buffer, sizeof(buffer), 0) > 0; ++i) {
            }
            ::closesocket(m_s);
            m_s = INVALID_SOCKET;
            // One connection only: after it the thread is done, and a client that tried again
            // would get no second answer.
            return;
        }
    }

    BEHAVIOUR m_behaviour;
    bool m_bStarted = false;
    SOCKET m_listener = INVALID_SOCKET;
    SOCKET m_s = INVALID_SOCKET;
    WORD m_wPort = 0;
    std::atomic<bool> m_bStopping{false};
    std::atomic<size_t> m_cbSent{0};
    // Set before the constructor's body starts the thread, and constant from then on, so
    // Stopping() reads it from both threads without a lock.
    const std::chrono::steady_clock::time_point m_end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::thread m_thread;
};

struct TIMED_REPLY {
    HRESULT hr;
    DWORD dwTookMs;
    escl::RESPONSE response;
};

// One request to the peer, timed.
TIMED_REPLY RequestFrom(CScriptedPeer& peer, LPCWSTR pszMethod, const std::string& body, DWORD dwBoundMs,
                        const wchar_t* pszScheme = L"http", DWORD cbMax = 1024 * 1024)
{
    // E_FAIL stays if the peer has no port, the name does not parse or the client does not open.
    // No case expects it, so a failed preparation cannot pass for a result.
    TIMED_REPLY reply{E_FAIL, 0, {}};
    escl::DEVICE_URL url;
    if (peer.Port() == 0 || FAILED(escl::ParseDeviceUrl(peer.Url(pszScheme).c_str(), &url))) return reply;
    escl::CHttpClient http;
    if (FAILED(http.Open(url, escl::TLS_TRUST::Any, std::wstring()))) return reply;
    // The clock starts after Open, so that the time measured is that of the request alone.
    const ULONGLONG ullStart = ::GetTickCount64();
    reply.hr = http.Request(pszMethod, L"/eSCL/ScannerCapabilities", body, cbMax, dwBoundMs, &reply.response);
    reply.dwTookMs = static_cast<DWORD>(::GetTickCount64() - ullStart);
    return reply;
}

// However slowly a device sends, and whatever, each request ends within its
// bound as a lost connection: every shape keeps each wait for a byte short,
// so only a bound on the whole request ends it.
TEST(EsclHttpClient, EveryRequestEndsWithinItsBoundHoweverSlowlyTheDeviceSends)
{
    // Each script would go on for at least 10 seconds, for instance 100 header lines at 200 ms or
    // 200 bytes at 100 ms, far beyond this bound. The margin leaves room for a slow machine: an
    // answer is due before 2500 ms.
    constexpr DWORD kBoundMs = 1500;
    constexpr DWORD kMarginMs = 1000;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";
    const struct {
        const char* pszCase;
        LPCWSTR pszMethod;
        const wchar_t* pszScheme;
        CScriptedPeer::BEHAVIOUR behaviour;
    } cases[] = {
        {"header lines, one every 200 ms", L"GET", L"http",
         [&](CScriptedPeer& p, SOCKET) {
             p.Send(head);
             p.Trickle("X-Slow: line\r\n", 14, 200, 100);
         }},
        {"the status line, a byte every 100 ms", L"GET", L"http",
         [](CScriptedPeer& p, SOCKET) { p.Trickle("HTTP/1.1 200 OK, slowly, with a reason that goes on", 1, 100, 200); }},
        {"an endless chunk-size line", L"GET", L"http",
         [&](CScriptedPeer& p, SOCKET) {
             // Zeros are valid digits of a chunk size, so the line stays well formed but never
             // ends.
             p.Send(head + "Transfer-Encoding: chunked\r\n\r\n");
             p.Trickle("0", 1, 100, 200);
         }},
        {"chunks of one byte, one every 100 ms", L"GET", L"http",
         [&](CScriptedPeer& p, SOCKET) {
             // Each chunk is complete and correct, so progress is real; only the total time can
             // end this request.
             p.Send(head + "Transfer-Encoding: chunked\r\n\r\n");
             p.Trickle("1\r\nx\r\n", 6, 100, 200);
         }},
        {"a body of known length, a byte every 100 ms", L"GET", L"http",
         [&](CScriptedPeer& p, SOCKET) {
             // At ten bytes a second the promised 1000 bytes would take 100 seconds.
             p.Send(head + "Content-Length: 1000\r\n\r\n");
             p.Trickle("<", 1, 100, 200);
         }},
        {"the job's POST, its reply's header lines slow", L"POST", L"http",
         [](CScriptedPeer& p, SOCKET) {
             p.Send("HTTP/1.1 201 Created\r\n");
             p.Trickle("X-Slow: line\r\n", 14, 200, 100);
         }},
        {"nothing after the request", L"GET", L"http", [](CScriptedPeer& p, SOCKET) {
             // Sleeps in short steps, so that End() is not kept waiting for the full 10 seconds.
             for (int i = 0; i < 200 && !p.Stopping(); ++i) ::Sleep(50);
         }},
        {"a TLS handshake, a byte every 100 ms", L"GET", L"https",
         [](CScriptedPeer& p, SOCKET) { p.Trickle(std::string("\x16\x03\x03\x40\x00\x02\x00\x3f\xfc\x03\x03", 11), 1, 100, 200); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        CScriptedPeer peer(c.behaviour);
        ASSERT_NE(0, peer.Port());
        const TIMED_REPLY reply = RequestFrom(peer, c.pszMethod, std::wcscmp(c.pszMethod, L"POST") == 0 ? "<scan:ScanSettings/>" : "",
                                              kBoundMs, c.pszScheme);
        // Ends the script at once, now that the client has its answer, and so keeps each case
        // close to its bound in time.
        peer.End();
        EXPECT_EQ(KVESCL_E_CONNECTION_LOST, reply.hr);
        EXPECT_LT(reply.dwTookMs, kBoundMs + kMarginMs);
        // An earlier end would mean that the request failed for another reason. The 100 ms allow
        // for the coarse steps of the tick count: 1400 ms is still accepted.
        EXPECT_GE(reply.dwTookMs + 100, kBoundMs) << "ended before its bound";
    }
}

// The real bound of an XML reply, once: a device whose header lines come
// one a second is given up at 10 seconds.
TEST(EsclHttpClient, AnXmlReplyIsGivenUpAtItsDocumentedBound)
{
    CScriptedPeer peer([](CScriptedPeer& p, SOCKET) {
        p.Send("HTTP/1.1 200 OK\r\n");
        // 20 lines, one a second, go on for about 20 seconds, so the client must give up while the
        // device is still sending.
        p.Trickle("X-Slow: line\r\n", 14, 1000, 20);
    });
    const TIMED_REPLY reply = RequestFrom(peer, L"GET", "", kEsclXmlTimeoutMs);
    peer.End();
    EXPECT_EQ(KVESCL_E_CONNECTION_LOST, reply.hr);
    EXPECT_LT(reply.dwTookMs, kEsclXmlTimeoutMs + 1000);
    EXPECT_GE(reply.dwTookMs + 100, kEsclXmlTimeoutMs);
}

// Header bytes have a bound of their own: a flood of header lines fails the
// request once past it, long before the request's time, and the client
// reads little beyond it.
TEST(EsclHttpClient, AHeadBeyondItsBoundFailsAtOnce)
{
    const std::string line = "X-Flood-Header-Line: abcd\r\n";  // 27 bytes
    // The first case leaves 200 bytes of the bound for the status line and the two real headers,
    // so it comes close to the limit without passing it. The second is 3000000 * 27 = 81 million
    // bytes.
    const struct {
        const char* pszCase;
        size_t cLines;
        HRESULT hr;
    } cases[] = {
        {"a head just within the bound", (escl::kHttpMaxHeadBytes - 200) / line.size(), S_OK},
        {"a head of 3 million lines", 3000000, KVESCL_E_PROTOCOL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        const size_t cLines = c.cLines;
        CScriptedPeer peer([&line, cLines](CScriptedPeer& p, SOCKET) {
            // A thousand lines, 27000 bytes, go out in one call; a call for each line would make
            // the flood slower than what the test has to measure.
            std::string block;
            for (int i = 0; i < 1000; ++i) block += line;
            if (!p.Send("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n")) return;
            size_t cSent = 0;
            // Whole blocks first, then the remaining lines singly, so that exactly cLines are
            // sent. A failed Send means that the client has gone, and the script ends.
            for (; cSent + 1000 <= cLines && !p.Stopping(); cSent += 1000)
                if (!p.Send(block)) return;
            for (; cSent < cLines; ++cSent)
                if (!p.Send(line)) return;
            p.Send("Content-Length: 2\r\n\r\nok");
        });
        // The request is given 10 seconds, yet must be over within 3: the failure has to come from
        // the bytes and not from the clock.
        const TIMED_REPLY reply = RequestFrom(peer, L"GET", "", 10000);
        peer.End();
        EXPECT_EQ(c.hr, reply.hr);
        EXPECT_LT(reply.dwTookMs, 3000u);
        if (c.hr == S_OK) {
            EXPECT_EQ("ok", reply.response.body);
        } else {
            // What the client took, and what the sockets between held.
            EXPECT_LT(peer.Sent(), size_t{16} * 1024 * 1024) << "the flood was read on";
        }
    }
}

// Interim replies before the final one are passed over; a body is held to
// the length its head gives.
TEST(EsclHttpClient, InterimRepliesArePassedOverAndTheBodyHeldToItsLength)
{
    // The peer closes its sending side after the text, so its end is visible to the client.
    // Without a length that end completes the body; with one, 4 bytes of a promised 50 are an
    // error. The chunk size "10" is hexadecimal, so 16 bytes are due and 4 come. A close inside
    // the head counts as a lost connection, not as a protocol error.
    const struct {
        const char* pszCase;
        std::string wire;
        HRESULT hr;
        const char* pszBody;
    } cases[] = {
        {"100 Continue, then the reply", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", S_OK, "ok"},
        {"100 with a header and 102, then the reply",
         "HTTP/1.1 100 Continue\r\nX-A: b\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
         S_OK, "abc"},
        {"the length as promised", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n<a/>\n", S_OK, "<a/>\n"},
        {"no length: the body ends with the connection", "HTTP/1.1 200 OK\r\n\r\n<a/>", S_OK, "<a/>"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n<a\r\n2;x=y\r\n/>\r\n0\r\n\r\n", S_OK, "<a/>"},
        {"a body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n<a/>", KVESCL_E_PROTOCOL, ""},
        {"a body longer than its length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n<a/><b/>", KVESCL_E_PROTOCOL, ""},
        {"two lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\n<a/>", KVESCL_E_PROTOCOL, ""},
        {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 4x\r\n\r\n<a/>", KVESCL_E_PROTOCOL, ""},
        {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n<a/>", KVESCL_E_PROTOCOL, ""},
        {"a status line that is not HTTP's", "SANE 200 OK\r\n\r\n", KVESCL_E_PROTOCOL, ""},
        {"101 Switching Protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", KVESCL_E_PROTOCOL, ""},
        {"closed in the head", "HTTP/1.1 200 OK\r\nContent-Le", KVESCL_E_CONNECTION_LOST, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        const std::string wire = c.wire;
        CScriptedPeer peer([wire](CScriptedPeer& p, SOCKET) { p.Send(wire); });
        const TIMED_REPLY reply = RequestFrom(peer, L"POST", "<scan:ScanSettings/>", 5000);
        peer.End();
        EXPECT_EQ(c.hr, reply.hr);
        // Well below the 5 seconds given: each outcome follows from the bytes or the close, not
        // from a timeout.
        EXPECT_LT(reply.dwTookMs, 2000u);
        if (c.hr == S_OK) {
            EXPECT_EQ(200u, reply.response.dwStatus);
            EXPECT_EQ(c.pszBody, reply.response.body);
        }
    }
}


// The certificate is looked at once the handshake is done, before any reply:
// a scanner that offers another certificate than the one kept fails at once,
// even one that never answers the request.
TEST(EsclHttpClient, TheCertificateIsCheckedBeforeAnyReply)
{
    // The fingerprints are taken from the fixture's own certificates, so no value is fixed here. A
    // SHA-256 in hexadecimal has 64 characters, and the checks below catch a file that could not
    // be read.
    const std::wstring kept = kvtest::CertificateSha256("cert");
    const std::wstring other = kvtest::CertificateSha256("other");
    ASSERT_EQ(64u, kept.size());
    ASSERT_EQ(64u, other.size());
    constexpr DWORD kBoundMs = 3000;
    // The scanner that never answers separates the two stages: with the kept certificate the
    // handshake passes and the request runs to its bound, while a different or missing pin must
    // fail long before. TLS_TRUST::Any takes whatever is offered, which is how a scanner's
    // certificate is first learned.
    const struct {
        const char* pszCase;
        const char* pszScanner;
        const char* pszBase;
        escl::TLS_TRUST trust;
        std::wstring pinned;
        HRESULT hr;
        std::wstring offered;
        bool bAtOnce;  // well before the bound
    } cases[] = {
        {"the kept certificate, a good scanner", "https", "/eSCL", escl::TLS_TRUST::Pinned, kept, S_OK, kept, true},
        {"the kept certificate, a scanner that never answers", "https", "/silent/eSCL", escl::TLS_TRUST::Pinned, kept,
         KVESCL_E_CONNECTION_LOST, kept, false},
        {"another certificate, a scanner that never answers", "https-other", "/silent/eSCL", escl::TLS_TRUST::Pinned, kept,
         KVESCL_E_CERTIFICATE_CHANGED, other, true},
        {"none kept, a scanner that never answers", "https", "/silent/eSCL", escl::TLS_TRUST::Pinned, L"",
         KVESCL_E_CERTIFICATE_UNKNOWN, kept, true},
        {"any certificate, when adding", "https-other", "/eSCL", escl::TLS_TRUST::Any, L"", S_OK, other, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        escl::DEVICE_URL url;
        ASSERT_EQ(S_OK, escl::ParseDeviceUrl(kvtest::ScannerUrl(c.pszScanner, c.pszBase).c_str(), &url));
        escl::CHttpClient http;
        ASSERT_EQ(S_OK, http.Open(url, c.trust, c.pinned));
        escl::RESPONSE response;
        const ULONGLONG ullStart = ::GetTickCount64();
        EXPECT_EQ(c.hr, http.Request(L"GET", url.path + L"/ScannerCapabilities", std::string(), kEsclMaxXmlBytes, kBoundMs,
                                     &response));
        const ULONGLONG ullTook = ::GetTickCount64() - ullStart;
        // The certificate the scanner showed is available after a refusal or a lost connection
        // too, so a caller can show or store it.
        EXPECT_EQ(c.offered, http.OfferedSha256());
        if (c.bAtOnce) {
            // Below 1500 ms: had the client waited for a reply before looking at the certificate,
            // the silent scanners would take the full 3000 ms.
            EXPECT_LT(ullTook, ULONGLONG{kBoundMs} / 2);
        } else {
            EXPECT_LT(ullTook, ULONGLONG{kBoundMs} + 1000);
        }
    }
}

}  // namespace

