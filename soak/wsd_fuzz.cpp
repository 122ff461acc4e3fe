/*
 * Feeds damaged scanner replies to the WSD readers and reports each rule a reader breaks. For each
 * seed, one generator picks a kind of well-formed reply and then one to four mutations of it, so
 * the same seed gives the same input again. The result goes either to the multipart readers or to
 * ReadReply and the reader for that element. Refusing an input is fine as long as the status is a
 * documented one; what counts as a finding is an odd status, output that contradicts the status, a
 * passed bound or a slow input. Nothing is shared between inputs, so a single seed can be run
 * alone.
 */
#include "soak/wsd_fuzz.h"

#include "drivers/wsd/kvwsd.h"
#include "protocols/wsd/mime_multipart.h"
#include "protocols/wsd/scan_service.h"
#include "soak/child.h"

#include <windows.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace kvsoak {

namespace {

// Binds the prefixes soap, wsa, wscn, mex and wsdp for every body, so a body may use these without
// declaring them. Any other prefix has to be declared in the body itself, as the image reply does
// with xop.
const char kEnvelopeHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
    "xmlns:wscn=\"http://schemas.microsoft.com/windows/2006/08/wdp/scan\" "
    "xmlns:mex=\"http://schemas.xmlsoap.org/ws/2004/09/mex\" xmlns:wsdp=\"http://schemas.xmlsoap.org/ws/2006/02/devprof\">"
    "<soap:Header><wsa:Action>urn:reply</wsa:Action><wsa:RelatesTo>urn:uuid:1</wsa:RelatesTo></soap:Header><soap:Body>";
const char kEnvelopeTail[] = "</soap:Body></soap:Envelope>";

std::string Envelope(const std::string& body) { return kEnvelopeHead + body + kEnvelopeTail; }

// Builds the settings of one paper source, with the prefix leading the outer element names: "ADF"
// gives ADFOpticalResolution, ADFResolutions, ADFColor and so on. The inner names, such as Width
// and ColorEntry, stay the same for both sources.
std::string Source(const char* pszPrefix)
{
    const std::string p(pszPrefix);
    return "<wscn:" + p + "OpticalResolution><wscn:Width>600</wscn:Width><wscn:Height>600</wscn:Height></wscn:" + p +
           "OpticalResolution><wscn:" + p + "Resolutions><wscn:Widths><wscn:Width>75</wscn:Width><wscn:Width>300"
           "</wscn:Width></wscn:Widths><wscn:Heights><wscn:Height>75</wscn:Height><wscn:Height>300</wscn:Height>"
           "</wscn:Heights></wscn:" + p + "Resolutions><wscn:" + p + "Color><wscn:ColorEntry>RGB24</wscn:ColorEntry>"
           "<wscn:ColorEntry>Grayscale8</wscn:ColorEntry></wscn:" + p + "Color><wscn:" + p + "MinimumSize><wscn:Width>"
           "50</wscn:Width><wscn:Height>50</wscn:Height></wscn:" + p + "MinimumSize><wscn:" + p + "MaximumSize><wscn:"
           "Width>8500</wscn:Width><wscn:Height>11690</wscn:Height></wscn:" + p + "MaximumSize>";
}

/// \brief One kind of reply and the reader that takes it.
enum REPLY_KIND { REPLY_METADATA, REPLY_ELEMENTS, REPLY_JOB, REPLY_IMAGE, REPLY_FAULT, REPLY_KINDS };

// Gives a reply that is well formed before mutation, together with its content type. The SOAP type
// is set first and only the image case replaces it, so the two outputs always belong together.
std::string GoodReply(REPLY_KIND kind, std::string* pContentType)
{
    *pContentType = "application/soap+xml";
    switch (kind) {
    case REPLY_METADATA:
        return Envelope(
            "<mex:Metadata><mex:MetadataSection Dialect=\"d\"><wsdp:ThisModel><wsdp:Manufacturer>Kv</wsdp:Manufacturer>"
            "<wsdp:ModelName>Kv Wsd Scanner</wsdp:ModelName></wsdp:ThisModel></mex:MetadataSection><mex:MetadataSection>"
            "<wsdp:ThisDevice><wsdp:FriendlyName>Kv</wsdp:FriendlyName></wsdp:ThisDevice></mex:MetadataSection>"
            "<mex:MetadataSection><wsdp:Relationship Type=\"host\"><wsdp:Hosted><wsa:EndpointReference><wsa:Address>"
            "http://127.0.0.1:5357/wsd/scan</wsa:Address></wsa:EndpointReference><wsdp:Types>wscn:ScannerServiceType"
            "</wsdp:Types></wsdp:Hosted></wsdp:Relationship></mex:MetadataSection></mex:Metadata>");
    case REPLY_ELEMENTS:
        return Envelope("<wscn:GetScannerElementsResponse><wscn:ScannerElements><wscn:ElementData Name=\"wscn:"
                        "ScannerConfiguration\" Valid=\"true\"><wscn:ScannerConfiguration><wscn:DeviceSettings><wscn:"
                        "FormatsSupported><wscn:FormatValue>png</wscn:FormatValue></wscn:FormatsSupported></wscn:"
                        "DeviceSettings><wscn:Platen>" + Source("Platen") + "</wscn:Platen><wscn:ADF><wscn:"
                        "ADFSupportsDuplex>true</wscn:ADFSupportsDuplex><wscn:ADFFront>" + Source("ADF") +
                        "</wscn:ADFFront></wscn:ADF></wscn:ScannerConfiguration></wscn:ElementData><wscn:ElementData "
                        "Name=\"wscn:ScannerStatus\" Valid=\"true\"><wscn:ScannerStatus><wscn:ScannerState>Idle</wscn:"
                        "ScannerState></wscn:ScannerStatus></wscn:ElementData></wscn:ScannerElements></wscn:"
                        "GetScannerElementsResponse>");
    case REPLY_JOB:
        // The figures agree with each other: 850 pixels of three bytes each make the 2550 bytes
        // per line.
        return Envelope("<wscn:CreateScanJobResponse><wscn:JobId>7</wscn:JobId><wscn:JobToken>token-7</wscn:JobToken>"
                        "<wscn:ImageInformation><wscn:MediaFrontImageInfo><wscn:PixelsPerLine>850</wscn:PixelsPerLine>"
                        "<wscn:NumberOfLines>1169</wscn:NumberOfLines><wscn:BytesPerLine>2550</wscn:BytesPerLine></wscn:"
                        "MediaFrontImageInfo></wscn:ImageInformation></wscn:CreateScanJobResponse>");
    case REPLY_IMAGE: {
        *pContentType = "multipart/related; type=\"application/xop+xml\"; boundary=\"kvb\"; start=\"<root@kv>\"";
        // The href cid:img@kv names the second part by its Content-ID, <img@kv>, and start in the
        // content type names the first, <root@kv>. These names and the boundary kvb must stay in
        // step, or the unmutated reply would already be broken.
        const std::string soap = Envelope("<wscn:RetrieveImageResponse><wscn:ScanData><xop:Include xmlns:xop=\"http:"
                                          "//www.w3.org/2004/08/xop/include\" href=\"cid:img@kv\"/></wscn:ScanData>"
                                          "</wscn:RetrieveImageResponse>");
        // The PNG signature is followed by 600 filler bytes rather than a real picture. Steps of 7
        // modulo 256 (0, 7, 14, ... 252, 3, ...) pass through every byte value, so the body holds
        // NUL, CR and LF, yet they can never spell the boundary.
        std::string image = "\x89PNG\r\n\x1a\n";
        for (int i = 0; i < 600; ++i) image += static_cast<char>(i * 7);
        return "--kvb\r\nContent-Type: application/xop+xml\r\nContent-ID: <root@kv>\r\n\r\n" + soap +
               "\r\n--kvb\r\nContent-Type: application/binary\r\nContent-ID: <img@kv>\r\n\r\n" + image + "\r\n--kvb--\r\n";
    }
    // REPLY_FAULT comes here: a well-formed envelope that carries a fault in place of the expected
    // element.
    default:
        return Envelope("<soap:Fault><soap:Code><soap:Value>soap:Sender</soap:Value><soap:Subcode><soap:Value>"
                        "wscn:ClientErrorNoImagesAvailable</soap:Value></soap:Subcode></soap:Code><soap:Reason>"
                        "<soap:Text>none</soap:Text></soap:Reason></soap:Fault>");
    }
}

// Changes the reply as the seed says; describes each change.
void Mutate(std::mt19937& rng, std::string* pReply, std::string* pContentType, std::string* pDescription)
{
    std::string& b = *pReply;
    // The order of the draws is part of what a seed means. Adding a draw, a case or an entry to
    // one of the tables below gives old seeds different inputs.
    const unsigned cMutations = 1 + rng() % 4;
    // A cut at 0 or a removal can empty the reply. The loop then stops, because the modulo below
    // would divide by zero; the readers still get the empty reply.
    for (unsigned m = 0; m < cMutations && !b.empty(); ++m) {
        const size_t ich = rng() % b.size();
        char sz[96];
        switch (rng() % 9) {
        case 0:
            b[ich] = static_cast<char>(b[ich] ^ (1u << (rng() % 8)));
            std::snprintf(sz, sizeof(sz), "bit flipped at %zu", ich);
            break;
        case 1:
            b.resize(ich);
            std::snprintf(sz, sizeof(sz), "cut at %zu", ich);
            break;
        case 2: {
            // Since ich is below the size, at least one byte remains from there on, and the
            // minimum keeps the range inside the reply.
            const size_t cb = std::min<size_t>(1 + rng() % 64, b.size() - ich);
            b.erase(ich, cb);
            std::snprintf(sz, sizeof(sz), "%zu bytes taken out at %zu", cb, ich);
            break;
        }
        case 3: {
            const size_t cb = std::min<size_t>(1 + rng() % 4096, b.size() - ich);
            const unsigned cTimes = 1 + rng() % 64;
            // The piece is copied out first because each insertion shifts the reply. The copies go
            // in front of the original, so 3 times leaves four in a row; the most one mutation
            // adds is 64 times 4096 bytes, or 262144.
            const std::string piece = b.substr(ich, cb);
            for (unsigned k = 0; k < cTimes; ++k) b.insert(ich, piece);
            std::snprintf(sz, sizeof(sz), "%zu bytes repeated %u times at %zu", cb, cTimes, ich);
            break;
        }
        case 4: {
            // The elements are balanced and wscn is bound by the envelope, so between two elements
            // of the body this tests depth alone, up to 100 levels.
            const unsigned cDepth = 1 + rng() % 100;
            std::string nest;
            for (unsigned k = 0; k < cDepth; ++k) nest += "<wscn:x>";
            for (unsigned k = 0; k < cDepth; ++k) nest += "</wscn:x>";
            b.insert(ich, nest);
            std::snprintf(sz, sizeof(sz), "%u nested elements at %zu", cDepth, ich);
            break;
        }
        case 5: {
            static const char* const kPieces[] = {"<!DOCTYPE a [<!ENTITY e \"x\">]>", "&e;", "\r\n--kvb\r\n",
                                                  "\r\n--kvb--\r\n", "\r\n\r\n", "<![CDATA[", "\xEF\xBB\xBF", "\0",
                                                  "<wscn:JobId>99999999999</wscn:JobId>", "cid:", "%zz"};
            const char* psz = kPieces[rng() % std::size(kPieces)];
            // The entry "\0" reads as an empty C string and would insert nothing, so it is turned
            // into a string of one NUL byte.
            b.insert(ich, psz[0] ? std::string(psz) : std::string(1, '\0'));
            std::snprintf(sz, sizeof(sz), "piece %u put in at %zu", static_cast<unsigned>(psz[0]), ich);
            break;
        }
        case 6: {
            // One run is at most a quarter of kWsdMaxXmlBytes, so it takes several of these
            // mutations on one input to bring the reply up to that size.
            const size_t cb = 1 + rng() % (kWsdMaxXmlBytes / 4);
            b.insert(ich, std::string(cb, static_cast<char>('a' + rng() % 26)));
            std::snprintf(sz, sizeof(sz), "%zu letters put in at %zu", cb, ich);
            break;
        }
        case 7: {
            // Only the image readers are given the content type. For the other kinds this mutation
            // leaves the input as it was.
            static const char* const kTypes[] = {"multipart/related; boundary=kvb", "multipart/related; boundary=\"\"",
                                                 "multipart/related; boundary=\"kvb", "text/xml",
                                                 "multipart/related; boundary=kvb; start=\"<none>\""};
            *pContentType = kTypes[rng() % std::size(kTypes)];
            std::snprintf(sz, sizeof(sz), "content type %s", pContentType->c_str());
            break;
        }
        default:
            b[ich] = static_cast<char>(rng());
            std::snprintf(sz, sizeof(sz), "byte set at %zu", ich);
            break;
        }
        *pDescription += std::string(pDescription->empty() ? "" : "; ") + sz;
    }
}

bool Documented(HRESULT hr) noexcept
{
    // The match is exact, so a success code other than S_OK is reported just like an unlisted
    // failure.
    static const HRESULT kStatuses[] = {S_OK,           KVWSD_E_PROTOCOL,    KVWSD_E_FAULT,         KVWSD_E_NO_DOCUMENTS,
                                        KVWSD_E_JOB_GONE, KVWSD_E_DEVICE_BUSY, KVWSD_E_TICKET_REFUSED};
    return std::find(std::begin(kStatuses), std::end(kStatuses), hr) != std::end(kStatuses);
}

}  // namespace

// Returns 0 whether or not there were findings; they are told only through the emitted lines. With
// cInputs 0 it emits just the end line.
int RunWsdFuzz(unsigned uFirst, unsigned cInputs, bool bDescribe)
{
    constexpr DWORD kBoundMs = 5000;
    for (unsigned u = uFirst; u < uFirst + cInputs; ++u) {
        // Emitted before any reader runs, so that an input that crashes or hangs a reader has
        // already been named.
        Emit("seed\t%u", u);
        std::mt19937 rng(u);
        const REPLY_KIND kind = static_cast<REPLY_KIND>(rng() % REPLY_KINDS);
        std::string contentType;
        std::string reply = GoodReply(kind, &contentType);
        std::string description;
        Mutate(rng, &reply, &contentType, &description);
        if (bDescribe) Emit("describe\tkind %d: %s", static_cast<int>(kind), description.c_str());
        std::vector<std::string> faults;
        unsigned cCalls = 0;
        // One clock covers all the reader calls of the input. The unsigned difference taken later
        // stays right when the tick count wraps, but it is only looked at once the readers have
        // returned.
        const DWORD dwStart = ::GetTickCount();
        HRESULT hr = S_OK;
        wsd::XML_NODE envelope;
        const wsd::XML_NODE* pElement = nullptr;
        wsd::SOAP_FAULT fault;
        // Indexed by REPLY_KIND, so the order must follow the enum. The fault kind lands on
        // CancelJobResponse and is read as the answer to a cancelled job.
        static const LPCWSTR kElements[] = {L"Metadata", L"GetScannerElementsResponse", L"CreateScanJobResponse",
                                            L"RetrieveImageResponse", L"CancelJobResponse"};
        if (kind == REPLY_IMAGE) {
            // Starts non-empty so that a failing reader that forgets to clear its output is
            // noticed.
            std::string image = "left";
            ++cCalls;
            hr = wsd::ReadImageReply(reply, contentType, &image, &fault);
            if (FAILED(hr) && !image.empty()) faults.push_back("ReadImageReply left an image on failure");
            if (image.size() > reply.size()) faults.push_back("ReadImageReply gave more than the reply held");
            std::vector<wsd::MIME_PART> parts;
            ++cCalls;
            // Runs the splitter directly as well, with the boundary from the possibly mutated
            // content type. Its status is kept apart so that hr still holds that of ReadImageReply
            // for the checks at the end.
            const HRESULT hrParts = wsd::ParseMultipart(reply, wsd::ContentTypeParameter(contentType, "boundary"), &parts);
            if (!Documented(hrParts)) faults.push_back("ParseMultipart answered outside its statuses");
            // Parts are checked even when the call failed. Subtracting avoids a sum that could
            // wrap: with 100 bytes, a part at 10 whose length is close to the largest size_t would
            // pass a test of 10 plus length, but not one against 90.
            for (const wsd::MIME_PART& p : parts)
                if (p.ibBody > reply.size() || p.cbBody > reply.size() - p.ibBody)
                    faults.push_back("ParseMultipart placed a part outside the reply");
            if (parts.size() > wsd::kMimeMaxParts) faults.push_back("ParseMultipart passed its part bound");
        } else {
            ++cCalls;
            // Status and element must agree: success comes with an element, failure with a null
            // pointer. The second reader runs only when both are there, and its status then
            // replaces this one in hr.
            hr = wsd::ReadReply(reply, kElements[kind], kind == REPLY_METADATA ? wsd::kNsMex : wsd::kNsScan, &envelope,
                                &pElement, &fault);
            if (SUCCEEDED(hr) && pElement == nullptr) faults.push_back("ReadReply succeeded without the element");
            if (FAILED(hr) && pElement != nullptr) faults.push_back("ReadReply failed with an element");
            if (SUCCEEDED(hr) && pElement) {
                ++cCalls;
                if (kind == REPLY_METADATA) {
                    wsd::DEVICE_METADATA metadata;
                    hr = wsd::ReadMetadata(*pElement, &metadata);
                    if (FAILED(hr) && !metadata.scanService.empty()) faults.push_back("ReadMetadata left a service");
                } else if (kind == REPLY_ELEMENTS) {
                    wsd::SCANNER_CAPS caps;
                    wsd::SCANNER_STATE state;
                    hr = wsd::ReadScannerElements(*pElement, &caps, &state);
                    // The bounds hold whatever the status, so they are checked on failure too.
                    if (caps.formats.size() > 64 || caps.platen.xResolutions.size() > 64 || caps.name.size() > 256)
                        faults.push_back("ReadScannerElements passed a list bound");
                } else if (kind == REPLY_JOB) {
                    wsd::SCAN_JOB job;
                    hr = wsd::ReadJob(*pElement, &job);
                    if (SUCCEEDED(hr) && (job.dwId == 0 || job.token.empty() || job.token.size() > 1024))
                        faults.push_back("ReadJob took a job without an id or token");
                }
            }
        }
        if (!Documented(hr)) {
            char sz[96];
            std::snprintf(sz, sizeof(sz), "a reader answered 0x%08lX, outside its statuses", static_cast<unsigned long>(hr));
            faults.push_back(sz);
        }
        if (::GetTickCount() - dwStart > kBoundMs) faults.push_back("a reader took longer than its bound");
        for (const std::string& f : faults) {
            // The third field is the bare fault text, equal for every input that shows the fault;
            // the fourth adds the mutations that led to it.
            Emit("finding\twsd input %u\t%s\t%s (%s)", u, f.c_str(), f.c_str(), description.c_str());
            Emit("kind\twsd input %u\t%s\t1", u, f.c_str());
        }
        // The last field is 1 when the final reader accepted the input and 0 when it refused it;
        // neither is a fault by itself.
        Emit("wsd\t%u\t%u\t%zu\t%d", u, cCalls, faults.size(), SUCCEEDED(hr) ? 1 : 0);
    }
    Emit("end");
    return 0;
}

}  // namespace kvsoak
