// The WS-Scan protocol library: device names, envelopes written and read,
// faults, multipart bodies, and every operation against the project's test
// scanner (wsd_scanner.py, started by the fixture), including its
// misbehaving devices; pages compared with what sane-airscan scanned.

#include "base/status.h"
#include "drivers/wsd/kvwsd.h"
#include "kvscanopt.h"
#include "protocols/escl/page_decoder.h"
#include "protocols/wsd/mime_multipart.h"
#include "protocols/wsd/scan_service.h"
#include "protocols/wsd/soap_xml.h"
#include "sane_network/sane_fixture.h"

#include <gtest/gtest.h>

#include <objbase.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(WsdDeviceName, ParsesTheDocumentedForm)
{
    const struct {
        LPCWSTR pszName;
        LPCWSTR pszHost;
        WORD wPort;
        LPCWSTR pszPath;
    } cases[] = {
        {L"wsd:http://127.0.0.1:5357/abc-def", L"127.0.0.1", 5357, L"/abc-def"},
        {L"WSD:http://scanner.local/", L"scanner.local", 80, L"/"},
        {L"wsd:http://[fe80::1]:8080/d/e", L"fe80::1", 8080, L"/d/e"},
        {L"wsd:http://host", L"host", 80, L"/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pszName);
        wsd::ENDPOINT endpoint;
        ASSERT_EQ(S_OK, wsd::ParseDeviceName(c.pszName, &endpoint));
        EXPECT_EQ(std::wstring(c.pszHost), endpoint.host);
        EXPECT_EQ(c.wPort, endpoint.wPort);
        EXPECT_EQ(std::wstring(c.pszPath), endpoint.path);
        wsd::ENDPOINT again;
        ASSERT_EQ(S_OK, wsd::ParseDeviceName(wsd::DeviceName(endpoint).c_str(), &again));
        EXPECT_EQ(endpoint.Text(), again.Text());
    }
}

TEST(WsdDeviceName, RefusesEverythingElse)
{
    const LPCWSTR names[] = {
        L"http://127.0.0.1:5357/abc",  // an eSCL driver's name
        L"wsd:https://127.0.0.1/abc", L"wsd:", L"wsd:http://", L"wsd:http://:80/", L"wsd:http://h:0/",
        L"wsd:http://h:65536/", L"wsd:http://h:80x/", L"wsd:http://h/a b", L"wsd:http://h/a?b",
        L"wsd:http://h/a#b", L"wsd:http://[zz::1]/", L"wsd:http://[]/", L"wsd:http://ho st/", L"sane://h/dev",
    };
    for (LPCWSTR psz : names) {
        SCOPED_TRACE(testing::Message() << psz);
        wsd::ENDPOINT endpoint;
        EXPECT_EQ(E_INVALIDARG, wsd::ParseDeviceName(psz, &endpoint));
    }
    wsd::ENDPOINT endpoint;
    EXPECT_EQ(E_INVALIDARG, wsd::ParseDeviceName(nullptr, &endpoint));
}

TEST(WsdXml, EnvelopeCarriesTheAddressingHeadersAndTheTicket)
{
    wsd::SCAN_TICKET ticket;
    ticket.pszSource = "ADF";
    ticket.pszColor = "Grayscale8";
    ticket.wXResolution = ticket.wYResolution = 150;
    ticket.dwX = 100;
    ticket.dwY = 200;
    ticket.dwWidth = 3000;
    ticket.dwHeight = 4000;
    ticket.dwImages = 0;
    std::string xml;
    ASSERT_EQ(S_OK, wsd::Envelope(L"http://127.0.0.1:1/scan", L"urn:action",
                                  [&](wsd::CXmlBuilder& b) {
                                      b.Start(L"wscn", L"CreateScanJobRequest", wsd::kNsScan);
                                      wsd::WriteTicket(b, ticket);
                                      b.End();
                                  },
                                  &xml));
    wsd::XML_NODE root;
    ASSERT_EQ(S_OK, wsd::ParseXml(xml, &root)) << xml;
    EXPECT_EQ(L"Envelope", root.name);
    EXPECT_EQ(std::wstring(wsd::kNsSoap), root.ns);
    const wsd::XML_NODE* pHeader = root.Child(L"Header", wsd::kNsSoap);
    ASSERT_NE(nullptr, pHeader);
    ASSERT_NE(nullptr, pHeader->Child(L"To", wsd::kNsAddressing));
    EXPECT_EQ(L"http://127.0.0.1:1/scan", pHeader->Child(L"To", wsd::kNsAddressing)->text);
    ASSERT_NE(nullptr, pHeader->Child(L"Action", wsd::kNsAddressing));
    EXPECT_EQ(L"urn:action", pHeader->Child(L"Action", wsd::kNsAddressing)->text);
    const wsd::XML_NODE* pId = pHeader->Child(L"MessageID", wsd::kNsAddressing);
    ASSERT_NE(nullptr, pId);
    EXPECT_EQ(45u, pId->text.size()) << "urn:uuid: and 36 characters";
    const struct {
        LPCWSTR pszName;
        LPCWSTR pszText;
    } fields[] = {
        {L"InputSource", L"ADF"},      {L"ColorProcessing", L"Grayscale8"}, {L"ImagesToTransfer", L"0"},
        {L"ScanRegionXOffset", L"100"}, {L"ScanRegionYOffset", L"200"},     {L"ScanRegionWidth", L"3000"},
        {L"ScanRegionHeight", L"4000"}, {L"Format", L"png"},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(testing::Message() << f.pszName);
        const wsd::XML_NODE* p = root.Find(f.pszName, wsd::kNsScan);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(std::wstring(f.pszText), p->text);
    }
    const wsd::XML_NODE* pResolution = root.Find(L"Resolution", wsd::kNsScan);
    ASSERT_NE(nullptr, pResolution);
    EXPECT_EQ(L"150", pResolution->Child(L"Width", wsd::kNsScan)->text);
    EXPECT_EQ(nullptr, root.Find(L"MediaBack", wsd::kNsScan)) << "one side unless duplex";
}

TEST(WsdXml, RefusesWhatIsNotABoundedDocument)
{
    const std::string deep = std::string(100 * 3, 'x');
    std::string nested;
    for (int i = 0; i < 40; ++i) nested += "<a>";
    for (int i = 0; i < 40; ++i) nested += "</a>";
    std::string wide = "<a>";
    for (size_t i = 0; i < wsd::kXmlMaxNodes; ++i) wide += "<b/>";
    wide += "</a>";
    const struct {
        const char* pszCase;
        std::string xml;
    } cases[] = {
        {"empty", ""},
        {"not XML", "<soap:Envelope this is not XML"},
        {"unclosed", "<a><b></b>"},
        {"a DTD", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"},
        {"too deep", nested},
        {"too many nodes", wide},
        {"too large", "<a>" + std::string(kWsdMaxXmlBytes, 'a') + "</a>"},
        {"a text too long", "<a>" + std::string(wsd::kXmlMaxText + 1, 'a') + "</a>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        wsd::XML_NODE root;
        root.name = L"left";
        EXPECT_EQ(KVWSD_E_PROTOCOL, wsd::ParseXml(c.xml, &root));
        EXPECT_TRUE(root.name.empty()) << "a failed read leaves nothing";
    }
    wsd::XML_NODE root;
    EXPECT_EQ(S_OK, wsd::ParseXml("<a x='1'><b>t&amp;u</b>" + deep + "</a>", &root));
    EXPECT_EQ(L"1", root.Attribute(L"x"));
    EXPECT_EQ(L"t&u", root.Child(L"b")->text);
}

std::string FaultEnvelope(const char* pszSubcode)
{
    return std::string("<s:Envelope xmlns:s='http://www.w3.org/2003/05/soap-envelope' "
                       "xmlns:wscn='http://schemas.microsoft.com/windows/2006/08/wdp/scan'><s:Body><s:Fault>"
                       "<s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value>") +
           pszSubcode + "</s:Value></s:Subcode></s:Code><s:Reason><s:Text>why</s:Text></s:Reason></s:Fault></s:Body></s:Envelope>";
}

TEST(WsdFaults, EachSubcodeHasItsStatus)
{
    const struct {
        const char* pszSubcode;
        HRESULT hr;
    } cases[] = {
        {"wscn:ClientErrorNoImagesAvailable", KVDRV_E_NO_DOCUMENTS},
        {"wscn:ClientErrorJobIdNotFound", KVWSD_E_JOB_GONE},
        {"wscn:ClientErrorInvalidJobToken", KVWSD_E_JOB_GONE},
        {"wscn:ClientErrorJobCancelled", KVWSD_E_JOB_GONE},
        {"wscn:ServerErrorNotAcceptingJobs", KVWSD_E_DEVICE_BUSY},
        {"wprt:ServerErrorTemporaryError", KVWSD_E_DEVICE_BUSY},
        {"wscn:InvalidArgs", KVWSD_E_TICKET_REFUSED},
        {"wscn:ClientErrorFormatNotSupported", KVWSD_E_TICKET_REFUSED},
        {"wscn:ServerErrorInternalError", KVWSD_E_FAULT},
        {"wsa:ActionNotSupported", KVWSD_E_FAULT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszSubcode);
        wsd::XML_NODE envelope;
        const wsd::XML_NODE* pReply = nullptr;
        wsd::SOAP_FAULT fault;
        EXPECT_EQ(c.hr, wsd::ReadReply(FaultEnvelope(c.pszSubcode), L"AnyResponse", wsd::kNsScan, &envelope, &pReply,
                                       &fault));
        EXPECT_EQ(nullptr, pReply);
        EXPECT_EQ(L"Sender", fault.code);
        EXPECT_EQ(L"why", fault.reason);
        const std::string sub(c.pszSubcode);
        EXPECT_EQ(std::wstring(sub.begin() + sub.find(':') + 1, sub.end()), fault.subcode);
    }
}

TEST(WsdFaults, ARepliesOtherElementIsAProtocolError)
{
    const std::string reply = "<s:Envelope xmlns:s='http://www.w3.org/2003/05/soap-envelope' "
                              "xmlns:w='http://schemas.microsoft.com/windows/2006/08/wdp/scan'><s:Body>"
                              "<w:CancelJobResponse/></s:Body></s:Envelope>";
    wsd::XML_NODE envelope;
    const wsd::XML_NODE* pReply = nullptr;
    wsd::SOAP_FAULT fault;
    EXPECT_EQ(S_OK, wsd::ReadReply(reply, L"CancelJobResponse", wsd::kNsScan, &envelope, &pReply, &fault));
    EXPECT_NE(nullptr, pReply);
    EXPECT_EQ(KVWSD_E_PROTOCOL, wsd::ReadReply(reply, L"CreateScanJobResponse", wsd::kNsScan, &envelope, &pReply, &fault));
    EXPECT_EQ(KVWSD_E_PROTOCOL, wsd::ReadReply("<a/>", L"CancelJobResponse", wsd::kNsScan, &envelope, &pReply, &fault));
}

TEST(WsdMultipart, FindsThePartsAndRefusesCutOrUnboundedBodies)
{
    const std::string whole = "--b\r\nContent-ID: <root>\r\nContent-Type: application/xop+xml\r\n\r\n<x/>\r\n"
                              "--b\r\nContent-ID: <img>\r\n\r\nIMAGE\r\n-b\r\n\r\nbytes\r\n--b--\r\n";
    std::vector<wsd::MIME_PART> parts;
    ASSERT_EQ(S_OK, wsd::ParseMultipart(whole, "b", &parts));
    ASSERT_EQ(2u, parts.size());
    EXPECT_EQ("root", parts[0].contentId);
    EXPECT_EQ("application/xop+xml", parts[0].contentType);
    EXPECT_EQ("<x/>", whole.substr(parts[0].ibBody, parts[0].cbBody));
    EXPECT_EQ("img", parts[1].contentId);
    EXPECT_EQ("IMAGE\r\n-b\r\n\r\nbytes", whole.substr(parts[1].ibBody, parts[1].cbBody));

    std::string many;
    for (size_t i = 0; i <= wsd::kMimeMaxParts; ++i) many += "--b\r\n\r\nx\r\n";
    many += "--b--";
    const struct {
        const char* pszCase;
        std::string body;
        std::string boundary;
    } refused[] = {
        {"cut in the image", whole.substr(0, whole.size() - 20), "b"},
        {"no closing delimiter", whole.substr(0, whole.find("--b--")), "b"},
        {"another boundary", whole, "c"},
        {"no boundary", whole, ""},
        {"a boundary too long", whole, std::string(71, 'b')},
        {"headers without an end", "--b\r\nContent-ID: <x>" + std::string(5000, 'x'), "b"},
        {"headers too long", "--b\r\nX: " + std::string(5000, 'x') + "\r\n\r\nbody\r\n--b--", "b"},
        {"too many parts", many, "b"},
        {"nothing", "", "b"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.pszCase);
        EXPECT_EQ(KVWSD_E_PROTOCOL, wsd::ParseMultipart(c.body, c.boundary, &parts));
        EXPECT_TRUE(parts.empty());
    }
}

TEST(WsdMultipart, ContentTypeParameters)
{
    const std::string type = "multipart/related; type=\"application/xop+xml\"; Boundary=abc;start=\"<r@x>\"; "
                             "start-info=\"application/soap+xml\"";
    EXPECT_EQ("abc", wsd::ContentTypeParameter(type, "boundary"));
    EXPECT_EQ("<r@x>", wsd::ContentTypeParameter(type, "start"));
    EXPECT_EQ("application/xop+xml", wsd::ContentTypeParameter(type, "type"));
    EXPECT_EQ("", wsd::ContentTypeParameter(type, "charset"));
    EXPECT_EQ("", wsd::ContentTypeParameter("multipart/related; boundary=\"open", "boundary"));
}

// ---------------------------------------------------------------------------
// Against the test scanner
// ---------------------------------------------------------------------------

wsd::ENDPOINT Device(const char* pszBase, const char* pszScanner = "wsd")
{
    wsd::ENDPOINT endpoint;
    endpoint.host = L"127.0.0.1";
    endpoint.wPort = kvtest::DaemonPort(pszScanner);
    endpoint.path = std::wstring(pszBase, pszBase + strlen(pszBase));
    return endpoint;
}

// The client of a device, its metadata read and its scan service in use.
HRESULT Connect(const char* pszBase, wsd::CScanClient* pClient)
{
    KV_RETURN_IF_FAILED(pClient->Open(Device(pszBase)));
    wsd::DEVICE_METADATA metadata;
    return pClient->GetMetadata(&metadata);
}


wsd::SCAN_TICKET Ticket(LPCSTR pszSource, LPCSTR pszColor, WORD wRes, DWORD dwX, DWORD dwY, DWORD dwW, DWORD dwH)
{
    wsd::SCAN_TICKET t;
    t.pszSource = pszSource;
    t.pszColor = pszColor;
    t.wXResolution = t.wYResolution = wRes;
    t.dwX = dwX;
    t.dwY = dwY;
    t.dwWidth = dwW;
    t.dwHeight = dwH;
    t.dwImages = std::string(pszSource) == "Platen" ? 1 : 0;
    return t;
}

TEST(WsdScanner, MetadataNamesTheScanServiceAndItsConfiguration)
{
    wsd::CScanClient client;
    ASSERT_EQ(S_OK, client.Open(Device("/wsd")));
    wsd::DEVICE_METADATA metadata;
    ASSERT_EQ(S_OK, client.GetMetadata(&metadata));
    EXPECT_EQ(L"Kv Wsd Test", metadata.friendlyName);
    EXPECT_EQ(L"Kv", metadata.manufacturer);
    EXPECT_EQ(L"Kv Wsd Scanner", metadata.modelName);
    EXPECT_EQ(L"KVW0001", metadata.serialNumber);
    EXPECT_EQ(Device("/wsd/scan").Text(), metadata.scanService);
    wsd::SCANNER_CAPS caps;
    ASSERT_EQ(S_OK, client.GetCapabilities(&caps));
    EXPECT_EQ(L"Kv Wsd Test", caps.name);
    EXPECT_EQ(std::vector<std::string>{"png"}, caps.formats);
    for (const wsd::SOURCE_CAPS* p : {&caps.platen, &caps.feeder}) {
        EXPECT_TRUE(p->bPresent);
        EXPECT_EQ(8500u, p->dwMaxWidth);
        EXPECT_EQ(11690u, p->dwMaxHeight);
        EXPECT_EQ(50u, p->dwMinWidth);
        EXPECT_EQ(static_cast<DWORD>(wsd::WSD_COLOR_RGB24 | wsd::WSD_COLOR_GREY8), p->dwColorModes);
        EXPECT_EQ((std::vector<WORD>{75, 100, 150, 200, 300, 600}), p->xResolutions);
        EXPECT_EQ(600, p->wOpticalX);
    }
    EXPECT_FALSE(caps.bDuplex);
    EXPECT_FALSE(caps.feederBack.bPresent);
    wsd::SCANNER_STATE state;
    ASSERT_EQ(S_OK, client.GetStatus(&state));
    EXPECT_EQ("Idle", state.state);
}

TEST(WsdScanner, ServiceElsewhereIsRefused)
{
    wsd::CScanClient client;
    ASSERT_EQ(S_OK, client.Open(Device("/wsd")));
    for (LPCWSTR psz : {L"http://127.0.0.2:80/scan", L"http://127.0.0.1:1/scan", L"ftp://127.0.0.1/x", L""}) {
        SCOPED_TRACE(testing::Message() << psz);
        EXPECT_EQ(KVWSD_E_PROTOCOL, client.UseScanService(psz));
    }
}

TEST(WsdScanner, PlatenPageIsSaneAirscansPage)
{
    // The reference pages' areas (ref/NAME.area): airscan cut them from
    // the whole page, the device draws them as asked.
    const struct {
        const char* pszRef;
        LPCSTR pszColor;
        WORD wRes;
        DWORD dwX, dwY, dwW, dwH;
    } cases[] = {
        {"colour100", "RGB24", 100, 0, 0, 2000, 1500},
        {"grey300area", "Grayscale8", 300, 1000, 500, 1200, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszRef);
        wsd::CScanClient client;
        ASSERT_EQ(S_OK, Connect("/wsd", &client));
        wsd::SCAN_JOB job;
        ASSERT_EQ(S_OK, client.CreateJob(Ticket("Platen", c.pszColor, c.wRes, c.dwX, c.dwY, c.dwW, c.dwH), &job));
        EXPECT_EQ(c.dwW * c.wRes / 1000, job.dwPixelsPerLine);
        EXPECT_EQ(c.dwH * c.wRes / 1000, job.dwLines);
        std::string image;
        ASSERT_EQ(S_OK, client.RetrieveImage(job, 64 << 20, &image));
        kvtest::PNM_PAGE ref;
        ASSERT_TRUE(kvtest::ReadReference(c.pszRef, &ref));
        escl::PAGE_LAYOUT layout;
        layout.dwWidth = ref.dwWidth;
        layout.dwHeight = ref.dwHeight;
        layout.bGrey = ref.kind == '5';
        ASSERT_EQ(job.dwPixelsPerLine, ref.dwWidth);
        std::vector<BYTE> page;
        ASSERT_EQ(S_OK, escl::DecodePage(image, layout, &page));
        EXPECT_TRUE(page == ref.data) << "the device's page differs from sane-airscan's";
        EXPECT_EQ(KVWSD_E_JOB_GONE, client.RetrieveImage(job, 64 << 20, &image)) << "a platen job ends with its image";
    }
}

TEST(WsdScanner, FeederGivesItsPagesThenNoDocuments)
{
    const struct {
        const char* pszBase;
        int cPages;
    } cases[] = {{"/wsd", 3}, {"/feeder10/wsd", 10}, {"/empty/wsd", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszBase);
        wsd::CScanClient client;
        ASSERT_EQ(S_OK, Connect(c.pszBase, &client));
        wsd::SCAN_JOB job;
        ASSERT_EQ(S_OK, client.CreateJob(Ticket("ADF", "RGB24", 75, 0, 0, 1600, 1200), &job));
        std::string image;
        for (int i = 0; i < c.cPages; ++i) ASSERT_EQ(S_OK, client.RetrieveImage(job, 64 << 20, &image)) << i;
        EXPECT_EQ(KVDRV_E_NO_DOCUMENTS, client.RetrieveImage(job, 64 << 20, &image));
        EXPECT_EQ(L"ClientErrorNoImagesAvailable", client.LastFault().subcode);
        EXPECT_TRUE(image.empty());
    }
}

TEST(WsdScanner, CancelledJobIsGone)
{
    wsd::CScanClient client;
    ASSERT_EQ(S_OK, Connect("/wsd", &client));
    wsd::SCAN_JOB job;
    ASSERT_EQ(S_OK, client.CreateJob(Ticket("ADF", "RGB24", 75, 0, 0, 1600, 1200), &job));
    std::wstring state;
    ASSERT_EQ(S_OK, client.GetJobState(job, &state));
    EXPECT_EQ(L"Processing", state);
    EXPECT_EQ(S_OK, client.CancelJob(job));
    std::string image;
    EXPECT_EQ(KVWSD_E_JOB_GONE, client.RetrieveImage(job, 64 << 20, &image));
    EXPECT_EQ(KVWSD_E_JOB_GONE, client.CancelJob(job));
    EXPECT_EQ(KVWSD_E_JOB_GONE, client.GetJobState(job, &state));
    wsd::SCAN_JOB forged = job;
    ASSERT_EQ(S_OK, client.CreateJob(Ticket("ADF", "RGB24", 75, 0, 0, 1600, 1200), &job));
    forged.dwId = job.dwId;
    EXPECT_EQ(KVWSD_E_JOB_GONE, client.RetrieveImage(forged, 64 << 20, &image)) << "another job's token";
    EXPECT_EQ(L"ClientErrorInvalidJobToken", client.LastFault().subcode);
}

TEST(WsdScanner, MisbehavingDevicesGetTheirStatusInTime)
{
    const struct {
        const char* pszBase;
        const char* pszStep;  // "caps", "job", "image"
        HRESULT hr;
        int cSecondsAtMost;
    } cases[] = {
        {"/fault/wsd", "caps", KVWSD_E_FAULT, 5},
        {"/badxml/wsd", "caps", KVWSD_E_PROTOCOL, 5},
        {"/hugexml/wsd", "caps", KVWSD_E_PROTOCOL, 10},
        {"/deepxml/wsd", "caps", KVWSD_E_PROTOCOL, 5},
        {"/slow/wsd", "caps", KVWSD_E_CONNECTION_LOST, static_cast<int>(kWsdXmlTimeoutMs / 1000) + 3},
        {"/alwaysbusy/wsd", "job", KVWSD_E_DEVICE_BUSY, 5},
        {"/refuse/wsd", "job", KVWSD_E_TICKET_REFUSED, 5},
        {"/vanish/wsd", "image", KVWSD_E_JOB_GONE, 5},
        {"/cut/wsd", "image", KVWSD_E_PROTOCOL, 5},
        {"/nothing/wsd", "caps", KVWSD_E_HTTP_STATUS, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pszBase << " " << c.pszStep);
        const auto start = std::chrono::steady_clock::now();
        wsd::CScanClient client;
        ASSERT_EQ(S_OK, client.Open(Device(c.pszBase)));
        ASSERT_EQ(S_OK, client.UseScanService(Device(c.pszBase).Text() + L"/scan"));
        HRESULT hr = S_OK;
        const std::string step(c.pszStep);
        wsd::SCANNER_CAPS caps;
        hr = client.GetCapabilities(&caps);
        wsd::SCAN_JOB job;
        if (step != "caps" && SUCCEEDED(hr)) hr = client.CreateJob(Ticket("Platen", "RGB24", 100, 0, 0, 2000, 1500), &job);
        std::string image;
        if (step == "image" && SUCCEEDED(hr)) hr = client.RetrieveImage(job, 64 << 20, &image);
        EXPECT_EQ(c.hr, hr);
        EXPECT_TRUE(image.empty());
        EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(c.cSecondsAtMost));
    }
}

TEST(WsdScanner, BusyDeviceAcceptsOnceItIsFree)
{
    wsd::CScanClient client;
    ASSERT_EQ(S_OK, Connect("/busyprotocol/wsd", &client));
    wsd::SCAN_JOB job;
    const wsd::SCAN_TICKET ticket = Ticket("Platen", "RGB24", 100, 0, 0, 2000, 1500);
    EXPECT_EQ(KVWSD_E_DEVICE_BUSY, client.CreateJob(ticket, &job));
    EXPECT_EQ(L"ServerErrorNotAcceptingJobs", client.LastFault().subcode);
    EXPECT_EQ(KVWSD_E_DEVICE_BUSY, client.CreateJob(ticket, &job));
    EXPECT_EQ(S_OK, client.CreateJob(ticket, &job));
    EXPECT_TRUE(client.LastFault().subcode.empty());
}

TEST(WsdScanner, TicketsAreValidated)
{
    wsd::CScanClient client;
    ASSERT_EQ(S_OK, Connect("/wsd", &client));
    const struct {
        wsd::SCAN_TICKET ticket;
        bool bValid;
    } cases[] = {
        {Ticket("Platen", "RGB24", 300, 0, 0, 8500, 11690), true},
        {Ticket("Platen", "RGB24", 301, 0, 0, 8500, 11690), false},
        {Ticket("Platen", "RGB48", 300, 0, 0, 8500, 11690), false},
        {Ticket("Platen", "RGB24", 300, 100, 0, 8500, 11690), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ticket.wXResolution << " " << c.ticket.pszColor << " " << c.ticket.dwX);
        bool bValid = !c.bValid;
        ASSERT_EQ(S_OK, client.ValidateTicket(c.ticket, &bValid));
        EXPECT_EQ(c.bValid, bValid);
    }
}

TEST(WsdScanner, NothingListeningIsUnreachable)
{
    wsd::CScanClient client;
    ASSERT_EQ(S_OK, client.Open(Device("/wsd", "closed")));
    wsd::DEVICE_METADATA metadata;
    EXPECT_EQ(KVWSD_E_UNREACHABLE, client.GetMetadata(&metadata));
    EXPECT_TRUE(metadata.scanService.empty());
}

}  // namespace
