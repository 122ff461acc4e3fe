/*
 * Runs the scanner driver from kvescl.dll against an HTTP server on loopback whose replies a seed
 * damages, and checks what the driver's calls answer. RunInput expands a seed into a PLAN and its
 * MUTATIONs, hands a CScript made from them to the CServer thread, then runs Session on the
 * calling thread. The driver's requests reach CServer, which asks the script for a REPLY and sends
 * its bytes. Both threads touch the script, so it is installed and withdrawn under the server's
 * lock. RunEsclFuzz reports findings by seed; RunEsclLeak repeats one set of seeds and compares
 * handles and memory.
 */
#include "soak/escl_fuzz.h"

#include "base/com_ptr.h"
#include "drivers/escl/kvescl.h"
#include "kvdevmgr.h"
#include "soak/child.h"
#include "soak/stages.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <objbase.h>
#include <shlwapi.h>
#include <wincodec.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kvsoak {
namespace {

// ---------------------------------------------------------------------------
// What the good scanner answers
// ---------------------------------------------------------------------------

constexpr char kNsScan[] = "http://schemas.hp.com/imaging/escl/2011/05/03";
constexpr char kNsPwg[] = "http://www.pwg.org/schemas/2010/12/sm";

// The page every session asks for: 1000 thousandths square at 75 dpi.
constexpr WORD kDpi = 75;
constexpr DWORD kPageThousandths = 1000;
// Has to agree with kPageThousandths and kDpi: 1000 thousandths of an inch at 75 dpi are 75
// pixels. The pages are encoded at this size and Session compares the driver's buffer with it, so
// changing one of the three alone makes even undamaged inputs report faults.
constexpr DWORD kPagePixels = 75;  // 300 300ths at 75 dpi

// The request a reply answers.
enum class TARGET { Capabilities, Status, Job, Page, PageAfterLast, Delete, Other, Count };
// Indexed by the numeric value of TARGET, so the order must follow the enum, with one name for
// each value before Count.
constexpr const char* kTargetNames[] = {"capabilities", "status", "job", "page", "end of batch", "delete", "other"};

// The session the seed chose.
struct PLAN {
    WORD wSource = KVESCL_SOURCE_PLATEN;
    bool bGrey = true;
    // Plan leaves at least one of the two set. With both offered the pages are served as PNG, so
    // JPEG pages come only from plans without PNG.
    bool bPng = true, bJpeg = false;  // the formats offered
    bool bReadScan = false;           // ReadScan instead of ReadScanEx
    // Also the size of the caller's buffer before its guard bytes; Plan picks from 1 byte up to 1
    // MiB, so a page may take thousands of reads or fit into one.
    DWORD cbChunk = 4096;             // what each read asks for
};

// The inner text goes in as it is, without escaping, which is what lets calls nest: the result of
// one Element is the content of the next.
std::string Element(const char* pszName, const std::string& inner) { return std::string("<") + pszName + ">" + inner + "</" + pszName + ">"; }

// The same capabilities serve the platen and both feeder modes. The page Session asks for, 300
// units of 1/300 inch each way, lies between the minimum of 16 and the maxima of 2550 and 3507,
// and both colour modes a plan can choose are listed. An edit that breaks this makes the undamaged
// inputs fail.
std::string InputCaps(const PLAN& plan)
{
    std::string formats;
    if (plan.bPng) formats += Element("pwg:DocumentFormat", "image/png");
    if (plan.bJpeg) formats += Element("pwg:DocumentFormat", "image/jpeg");
    if (plan.bPng) formats += Element("scan:DocumentFormatExt", "image/png");
    if (plan.bJpeg) formats += Element("scan:DocumentFormatExt", "image/jpeg");
    std::string resolutions;
    // kDpi has to stay in this list, because Session asks for that resolution whatever the seed.
    for (int r : {75, 150, 300})
        resolutions += Element("scan:DiscreteResolution", Element("scan:XResolution", std::to_string(r)) +
                                                              Element("scan:YResolution", std::to_string(r)));
    return Element("scan:MinWidth", "16") + Element("scan:MaxWidth", "2550") + Element("scan:MinHeight", "16") +
           Element("scan:MaxHeight", "3507") + Element("scan:MaxScanRegions", "1") +
           Element("scan:SettingProfiles",
                   Element("scan:SettingProfile",
                           Element("scan:ColorModes", Element("scan:ColorMode", "RGB24") + Element("scan:ColorMode", "Grayscale8")) +
                               Element("scan:DocumentFormats", formats) +
                               Element("scan:SupportedResolutions", Element("scan:DiscreteResolutions", resolutions))));
}

std::string CapabilitiesXml(const PLAN& plan)
{
    const std::string caps = InputCaps(plan);
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><scan:ScannerCapabilities xmlns:scan=\"") + kNsScan +
           "\" xmlns:pwg=\"" + kNsPwg + "\">" + Element("pwg:Version", "2.63") + Element("pwg:MakeAndModel", "Kv Fuzz Scanner") +
           Element("pwg:SerialNumber", "KVF1") + Element("scan:Platen", Element("scan:PlatenInputCaps", caps)) +
           Element("scan:Adf", Element("scan:AdfSimplexInputCaps", caps) + Element("scan:AdfDuplexInputCaps", caps) +
                                   Element("scan:AdfOptions", Element("scan:AdfOption", "Duplex"))) +
           "</scan:ScannerCapabilities>";
}

// Idle with a loaded feeder, whichever source the plan uses: kCallBoundMs counts on no session
// having to wait for a busy device.
std::string StatusXml()
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><scan:ScannerStatus xmlns:scan=\"") + kNsScan +
           "\" xmlns:pwg=\"" + kNsPwg + "\">" + Element("pwg:Version", "2.63") + Element("pwg:State", "Idle") +
           Element("scan:AdfState", "ScannerAdfLoaded") + "</scan:ScannerStatus>";
}

// The page, encoded by the system's imaging component.
std::string EncodePage(bool bGrey, bool bJpeg, UINT uWidth, UINT uHeight)
{
    // COM must already be initialised on the calling thread. Every failure in this function comes
    // back as an empty string, which IMAGES::Make takes as a reason not to start at all.
    CComPtr<IWICImagingFactory> pFactory;
    if (FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  pFactory.put_void())))
        return std::string();
    // Rows are packed without padding: 75 pixels take 75 bytes in grey and 225 in colour.
    // WritePixels is given the same stride, so the two must change together.
    const UINT cbStride = bGrey ? uWidth : uWidth * 3;
    std::vector<BYTE> pixels(static_cast<size_t>(cbStride) * uHeight);
    for (UINT y = 0; y < uHeight; ++y)
        for (UINT x = 0; x < cbStride; ++x) pixels[static_cast<size_t>(y) * cbStride + x] = static_cast<BYTE>(x * 3 + y * 5);
    CComPtr<IStream> pStream;
    pStream.reset(::SHCreateMemStream(nullptr, 0));
    CComPtr<IWICBitmapEncoder> pEncoder;
    CComPtr<IWICBitmapFrameEncode> pFrame;
    WICPixelFormatGUID format = bGrey ? GUID_WICPixelFormat8bppGray : GUID_WICPixelFormat24bppBGR;
    // The chain stops at the first failure, so no step runs on an encoder or frame that was not
    // made. The order is the one the imaging component requires: size and pixel format before the
    // pixels, and the frame's Commit before the encoder's, which finishes the file in the stream.
    if (!pStream || FAILED(pFactory->CreateEncoder(bJpeg ? GUID_ContainerFormatJpeg : GUID_ContainerFormatPng, nullptr,
                                                   pEncoder.put())) ||
        FAILED(pEncoder->Initialize(pStream.get(), WICBitmapEncoderNoCache)) ||
        FAILED(pEncoder->CreateNewFrame(pFrame.put(), nullptr)) || FAILED(pFrame->Initialize(nullptr)) ||
        FAILED(pFrame->SetSize(uWidth, uHeight)) || FAILED(pFrame->SetPixelFormat(&format)) ||
        FAILED(pFrame->WritePixels(uHeight, cbStride, static_cast<UINT>(pixels.size()), pixels.data())) ||
        FAILED(pFrame->Commit()) || FAILED(pEncoder->Commit()))
        return std::string();
    STATSTG stat{};
    // Pages above 64 MiB are refused before the string is allocated; the bound also keeps the cast
    // of the size to ULONG below exact.
    if (FAILED(pStream->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize.QuadPart > (64u << 20)) return std::string();
    std::string bytes(static_cast<size_t>(stat.cbSize.QuadPart), '\0');
    LARGE_INTEGER zero{};
    ULONG cbRead = 0;
    // Encoding leaves the stream's position behind the written bytes, so it goes back to the start
    // first. A read that returns fewer bytes than Stat announced counts as a failure.
    if (FAILED(pStream->Seek(zero, STREAM_SEEK_SET, nullptr)) ||
        FAILED(pStream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &cbRead)) || cbRead != bytes.size())
        return std::string();
    return bytes;
}

/// \brief The four pages every input starts from, made once per process.
struct IMAGES {
    // Good indexes this with the plan's bGrey first and "not PNG" second, so page[1][0] is the
    // grey PNG. The strings are not changed after Make; each reply works on a copy.
    std::string page[2][2];  // [grey][jpeg]
    bool Make()
    {
        for (int g = 0; g < 2; ++g)
            for (int j = 0; j < 2; ++j)
                if ((page[g][j] = EncodePage(g != 0, j != 0, kPagePixels, kPagePixels)).empty()) return false;
        return true;
    }
};

/// \brief One reply before it is put on the wire.
struct REPLY {
    std::string statusLine = "HTTP/1.1 200 OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool bChunked = false;   // the body in chunks of cbChunk
    // Must not be 0: the loop in Wire advances by this amount and would not end. MutateHttp picks
    // 1 to 5000.
    size_t cbChunk = 4096;
    // Has no effect on a chunked reply, since Wire handles chunks first and returns.
    bool bNoLength = false;  // neither a length nor chunks: the body ends with the connection
    // An empty string means "not set", so a reply of no bytes at all cannot be expressed here. The
    // pause and the trickle still apply to these bytes, as their offsets count from the first byte
    // of whatever Wire returns.
    std::string wire;        // when set: sent as it is, instead of the fields
    // Ignored when dwTrickleMs is set too: CServer::Answer looks at the trickle first.
    DWORD dwStallMs = 0;     // a pause in the middle of the reply
    size_t ichStall = 0;
    // A slow device: from ichTrickle on, cbTrickle bytes every dwTrickleMs,
    // for dwTrickleForMs at most (then the rest at once).
    DWORD dwTrickleMs = 0;
    size_t ichTrickle = 0;
    // Has to be at least 1, or Trickle would send nothing until its time is up.
    size_t cbTrickle = 1;
    DWORD dwTrickleForMs = 0;

    void Header(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }
    // Builds the bytes from the fields each time it is called and changes nothing, so a mutation
    // can call it to learn the current length or to take a copy to damage. A later change to the
    // fields still shows in the next call, unless wire has been set by then.
    std::string Wire() const
    {
        if (!wire.empty()) return wire;
        std::string out = statusLine + "\r\n";
        for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
        // A Content-Length or Transfer-Encoding already among the headers, in any letter case,
        // keeps Wire from adding its own. That is how a lying length from MutateHttp goes out
        // without a true one beside it.
        const bool bLengthGiven = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
            return _stricmp(h.first.c_str(), "Content-Length") == 0 || _stricmp(h.first.c_str(), "Transfer-Encoding") == 0;
        });
        if (bChunked) {
            if (!bLengthGiven) out += "Transfer-Encoding: chunked\r\n";
            out += "\r\n";
            char sz[32];
            // A body of 10 bytes with cbChunk 4 goes out as chunks of 4, 4 and 2 bytes, each
            // headed by its size in hexadecimal. An empty body skips the loop and consists of the
            // closing zero chunk alone.
            for (size_t ich = 0; ich < body.size(); ich += cbChunk) {
                const size_t cb = std::min(cbChunk, body.size() - ich);
                std::snprintf(sz, sizeof(sz), "%zx\r\n", cb);
                out += sz + body.substr(ich, cb) + "\r\n";
            }
            return out + "0\r\n\r\n";
        }
        if (!bLengthGiven && !bNoLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return out + "\r\n" + body;
    }
};

// A null pszType leaves the Content-Type line out, as the job and delete replies do. "Connection:
// close" says what CServer does anyway: it answers one request on a connection and then ends it.
REPLY Reply(const char* pszStatus, const char* pszType, std::string body)
{
    REPLY reply;
    reply.statusLine = std::string("HTTP/1.1 ") + pszStatus;
    if (pszType) reply.Header("Content-Type", pszType);
    reply.Header("Connection", "close");
    reply.body = std::move(body);
    return reply;
}

// ---------------------------------------------------------------------------
// The changes a seed makes
// ---------------------------------------------------------------------------

using RNG = std::mt19937;

// Takes no number from the generator when c is 0, and answers 0 then. A caller that uses the
// result as an index must therefore rule out an empty container first; one that uses it as a
// length to cut to need not.
size_t Pick(RNG& rng, size_t c) { return c == 0 ? 0 : rng() % c; }

// The positions of every start tag in xml.
std::vector<size_t> StartTags(const std::string& xml)
{
    // End tags, declarations, document types and comments are passed over by the character behind
    // '<'. The offsets hold only until the text is edited, which is why MutateXml makes one edit
    // from them.
    std::vector<size_t> tags;
    for (size_t ich = xml.find('<'); ich != std::string::npos; ich = xml.find('<', ich + 1))
        if (ich + 1 < xml.size() && xml[ich + 1] != '/' && xml[ich + 1] != '?' && xml[ich + 1] != '!') tags.push_back(ich);
    return tags;
}

// The whole element that starts at ich (its start tag to its end tag); false
// when it cannot be found.
bool ElementAt(const std::string& xml, size_t ich, size_t* pichEnd)
{
    const size_t ichName = ich + 1;
    const size_t ichNameEnd = xml.find_first_of(" >/", ichName);
    if (ichNameEnd == std::string::npos) return false;
    // The '>' at the end of the search text keeps names apart that begin alike: the end of
    // scan:DiscreteResolution is not found in that of scan:DiscreteResolutions. Nesting is not
    // counted, so for an element inside another of the same name the first end tag is taken for
    // both.
    const std::string close = "</" + xml.substr(ichName, ichNameEnd - ichName) + ">";
    const size_t ichClose = xml.find(close, ichNameEnd);
    if (ichClose == std::string::npos) return false;
    *pichEnd = ichClose + close.size();
    return true;
}

// The text nodes: the spans between '>' and the next '<' that are not empty.
std::vector<std::pair<size_t, size_t>> Texts(const std::string& xml)
{
    // Each pair is an offset and a length, not an end: "<a>75</a>" gives 3 and 2. Text behind the
    // last tag is left out, since no '<' follows it.
    std::vector<std::pair<size_t, size_t>> texts;
    for (size_t ich = xml.find('>'); ich != std::string::npos; ich = xml.find('>', ich + 1)) {
        const size_t ichEnd = xml.find('<', ich + 1);
        if (ichEnd == std::string::npos) break;
        if (ichEnd > ich + 1) texts.emplace_back(ich + 1, ichEnd - ich - 1);
    }
    return texts;
}

// Values that break number parsers and bounds.
constexpr const char* kBadNumbers[] = {"-1", "0", "00000000000000000075", "4294967296", "4294967371", "65536", "65611",
                                       "1e3", "0x4B", "7 5", "", " ", "NaN", "+75", "75.0", "999999999", "1000001",
                                       "\xEF\xBC\x97\xEF\xBC\x95", "&#55;&#53;", "<![CDATA[75]]>", "18446744073709551691"};

// Makes one change to the document, chosen by the generator. When the document has nothing the
// chosen change could work on, the function returns early with the text and *pWhat untouched, and
// CScript::Answer adds nothing to its summary. The order and number of draws is part of what a
// seed means: adding or moving one alters the inputs that known seeds reproduce.
void MutateXml(RNG& rng, std::string* pXml, std::string* pWhat)
{
    std::string& xml = *pXml;
    const std::vector<size_t> tags = StartTags(xml);
    const std::vector<std::pair<size_t, size_t>> texts = Texts(xml);
    char sz[128];
    switch (rng() % 12) {
    case 0: {  // deep nesting, below a random element
        const size_t cDepth = std::vector<size_t>{20, 200, 5000, 100000}[Pick(rng, 4)];
        // If the tag has no '>' any more, find answers npos and the addition wraps to 0, so the
        // nested elements go to the front of the document. The min at the insertion keeps the
        // offset inside the string in any case.
        const size_t ich = tags.empty() ? 0 : xml.find('>', tags[Pick(rng, tags.size())]) + 1;
        std::string open, close;
        for (size_t i = 0; i < cDepth; ++i) open += "<scan:Adf>";
        for (size_t i = 0; i < cDepth; ++i) close += "</scan:Adf>";
        // One level costs 10 bytes to open and 11 to close, so the deepest choice, 100000 levels,
        // adds about 2.1 MB to the reply.
        xml.insert(std::min(ich, xml.size()), open + close);
        std::snprintf(sz, sizeof(sz), "%zu elements nested at %zu", cDepth, ich);
        break;
    }
    case 1: {  // a huge value
        if (texts.empty()) return;
        const auto [ich, cch] = texts[Pick(rng, texts.size())];
        const size_t cbHuge = std::vector<size_t>{300, 1025, 70000, 1100000}[Pick(rng, 4)];
        xml.replace(ich, cch, std::string(cbHuge, rng() % 2 ? '9' : 'x'));
        std::snprintf(sz, sizeof(sz), "a value of %zu bytes at %zu", cbHuge, ich);
        break;
    }
    case 2: {  // a bad number or text
        if (texts.empty()) return;
        const auto [ich, cch] = texts[Pick(rng, texts.size())];
        const char* pszValue = kBadNumbers[Pick(rng, std::size(kBadNumbers))];
        xml.replace(ich, cch, pszValue);
        std::snprintf(sz, sizeof(sz), "the value at %zu made \"%.40s\"", ich, pszValue);
        break;
    }
    case 3: {  // an element taken out
        if (tags.empty()) return;
        const size_t ich = tags[Pick(rng, tags.size())];
        size_t ichEnd = 0;
        if (!ElementAt(xml, ich, &ichEnd)) return;
        // Described before the erase, because afterwards the same offset holds whatever followed
        // the element.
        std::snprintf(sz, sizeof(sz), "element %.40s taken out", xml.substr(ich, xml.find('>', ich) - ich + 1).c_str());
        xml.erase(ich, ichEnd - ich);
        break;
    }
    case 4: {  // an element repeated many times
        if (tags.empty()) return;
        const size_t ich = tags[Pick(rng, tags.size())];
        size_t ichEnd = 0;
        if (!ElementAt(xml, ich, &ichEnd)) return;
        const std::string element = xml.substr(ich, ichEnd - ich);
        // The second operand holds the added text below 2,000,000 bytes: an element of 999 bytes
        // is copied at most 2000 times even when 5000 was drawn. The + 1 is there so that the
        // divisor cannot be 0.
        const size_t cCopies = std::min<size_t>(std::vector<size_t>{2, 70, 5000}[Pick(rng, 3)], 2000000 / (element.size() + 1));
        std::string copies;
        for (size_t i = 0; i < cCopies; ++i) copies += element;
        xml.insert(ichEnd, copies);
        std::snprintf(sz, sizeof(sz), "%zu more copies of %.40s", cCopies, element.c_str());
        break;
    }
    case 5: {  // wrong or missing namespaces
        // Plain text replacements over the whole document. "xmlns:scan=" does not contain "scan:",
        // so changing "scan:" leaves the declarations alone: made "x:", the elements use a prefix
        // nobody declared; made "pwg:", they move into the other namespace, which is declared.
        static const std::pair<const char*, const char*> kChanges[] = {
            {kNsScan, "http://example.invalid/escl"},
            {"xmlns:scan=", "xmlns:scam="},
            {"xmlns:pwg=", "xmlns:pwgx="},
            {"scan:", "pwg:"},
            {"pwg:", ""},
            {"scan:", "x:"},
        };
        const auto& change = kChanges[Pick(rng, std::size(kChanges))];
        // The search goes on behind the inserted text, not behind its first character, so a
        // replacement is not searched again. With an empty replacement it resumes at the same
        // offset, where the following text has moved up.
        for (size_t ich = xml.find(change.first); ich != std::string::npos;
             ich = xml.find(change.first, ich + std::strlen(change.second)))
            xml.replace(ich, std::strlen(change.first), change.second);
        std::snprintf(sz, sizeof(sz), "every \"%s\" made \"%s\"", change.first, change.second);
        break;
    }
    case 6: {  // entity tricks
        // In the first entry each entity holds ten of the one before: a is 10 characters, b 100, c
        // 1000, so a single reference to d stands for 10,000. The others name external entities or
        // an external subset, on loopback or as a local file.
        static const char* const kDoctypes[] = {
            "<!DOCTYPE a [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
            "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>",
            "<!DOCTYPE a [<!ENTITY e SYSTEM \"http://127.0.0.1:9/e\">]>",
            "<!DOCTYPE a SYSTEM \"file:///c:/windows/win.ini\">",
            "<!DOCTYPE a [<!ENTITY % p SYSTEM \"http://127.0.0.1:9/p\"> %p;]>",
        };
        static const char* const kReferences[] = {"&d;", "&e;", "&undefined;", "&#0;", "&#x110000;", "&#xD800;",
                                                  "&amp;amp;", "&lt;scan:ColorMode&gt;", "&#60;a&#62;", "&"};
        const size_t ichDecl = xml.find("?>");
        // The document type goes in right behind the XML declaration and before the root element,
        // the place XML gives it. The draw comes first in the condition, so it is taken even when
        // the declaration is gone.
        if (rng() % 2 && ichDecl != std::string::npos) {
            const char* psz = kDoctypes[Pick(rng, std::size(kDoctypes))];
            xml.insert(ichDecl + 2, psz);
            std::snprintf(sz, sizeof(sz), "a document type: %.60s", psz);
        }
        else
            sz[0] = '\0';
        // The texts as they are now, after the document type went in.
        const std::vector<std::pair<size_t, size_t>> now = Texts(xml);
        // Done with or without a document type. "&d;" and "&e;" are therefore sometimes defined by
        // what was just inserted and sometimes references to nothing.
        if (!now.empty()) {
            const auto [ich, cch] = now[Pick(rng, now.size())];
            const char* psz = kReferences[Pick(rng, std::size(kReferences))];
            xml.replace(ich, cch, psz);
            std::snprintf(sz + std::strlen(sz), sizeof(sz) - std::strlen(sz), "; a text made %s", psz);
        }
        break;
    }
    case 7: {  // another encoding than declared, or none at all
        static const char* const kDeclarations[] = {"<?xml version=\"1.0\" encoding=\"UTF-16\"?>",
                                                    "<?xml version=\"1.0\" encoding=\"x-unknown\"?>",
                                                    "<?xml version=\"9.9\"?>", "\xEF\xBB\xBF\xEF\xBB\xBF", "\xFF\xFE", ""};
        const size_t ichDecl = xml.find("?>");
        if (ichDecl == std::string::npos) return;
        const char* psz = kDeclarations[Pick(rng, std::size(kDeclarations))];
        // Replaces everything up to and including "?>"; the bytes after it stay in the encoding
        // they had, so a declaration naming another one is untrue.
        xml.replace(0, ichDecl + 2, psz);
        std::snprintf(sz, sizeof(sz), "the declaration made \"%.40s\"", psz);
        break;
    }
    case 8: {  // bytes that are not UTF-8, or NULs, in a text
        if (texts.empty()) return;
        const auto [ich, cch] = texts[Pick(rng, texts.size())];
        static const char* const kBytes[] = {"\xC0\xAF", "\xFF", "\x80\x80", "\xED\xA0\x80", "\x01\x02", "\x1B[0m"};
        // NULs are made by count and not listed in kBytes, because a string built from a const
        // char* ends at its first NUL.
        std::string bytes = rng() % 3 == 0 ? std::string(1 + rng() % 8, '\0') : kBytes[Pick(rng, std::size(kBytes))];
        // The offset runs from 0 to cch inclusive, so the bytes can land before, inside or
        // directly after the text.
        xml.insert(ich + Pick(rng, cch + 1), bytes);
        std::snprintf(sz, sizeof(sz), "%zu odd bytes in the text at %zu", bytes.size(), ich);
        break;
    }
    case 9: {  // cut short
        // At least one byte of a document that is not empty is lost, since Pick stays below the
        // size; 0 leaves an empty body.
        const size_t ich = Pick(rng, xml.size());
        xml.resize(ich);
        std::snprintf(sz, sizeof(sz), "the XML cut at %zu", ich);
        break;
    }
    case 10: {  // a tag left open, closed twice or misnamed
        if (tags.empty()) return;
        const size_t ich = tags[Pick(rng, tags.size())];
        const size_t ichEnd = xml.find('>', ich);
        if (ichEnd == std::string::npos) return;
        switch (rng() % 3) {
        case 0:
            xml.insert(ichEnd + 1, "<scan:Unclosed>");
            std::snprintf(sz, sizeof(sz), "an element left open at %zu", ichEnd + 1);
            break;
        case 1:
            xml.insert(ichEnd + 1, "</scan:Platen>");
            std::snprintf(sz, sizeof(sz), "an end tag with no start at %zu", ichEnd + 1);
            break;
        default:
            // Only the start tag changes: "<scan:Platen>" becomes "<xscan:Platen>" while its end
            // tag keeps the old name.
            xml.insert(ich + 1, "x");
            std::snprintf(sz, sizeof(sz), "a start tag misnamed at %zu", ich);
            break;
        }
        break;
    }
    default: {  // a few bytes changed
        if (xml.empty()) return;
        const unsigned c = 1 + rng() % 8;
        // The same position may be drawn twice, and a drawn byte may equal the old one, so c
        // counts writes and is an upper bound for changed bytes.
        for (unsigned i = 0; i < c; ++i) xml[Pick(rng, xml.size())] = static_cast<char>(rng());
        std::snprintf(sz, sizeof(sz), "%u bytes of the XML changed", c);
        break;
    }
    }
    *pWhat = sz;
}

// PNG: the IHDR fields at fixed places; the chunks' CRCs are put right
// again where the change is meant to get past them.
uint32_t Crc32(const BYTE* pb, size_t cb)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < cb; ++i) {
        crc ^= pb[i];
        // One bit per step, without a table. 0u - (crc & 1) is all ones when the lowest bit is set
        // and 0 otherwise, so the polynomial is applied exactly when a one is shifted out.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void PutBig32(std::string* p, size_t ich, uint32_t dw)
{
    // Most significant byte first, as PNG stores numbers: 75 is written as 00 00 00 4B. Bytes that
    // would fall behind the end are dropped, so an image an earlier change cut short can be passed
    // in.
    for (int k = 0; k < 4 && ich + k < p->size(); ++k) (*p)[ich + k] = static_cast<char>(dw >> (24 - 8 * k));
}

void FixIhdrCrc(std::string* pPng)
{
    if (pPng->size() < 33) return;
    // A PNG starts with an 8-byte signature and a 4-byte length, so the IHDR type is at 12 and its
    // 13 bytes of data at 16. The checksum covers type and data, 17 bytes, and stands right behind
    // them at 12 + 17 = 29; with its 4 bytes that makes the 33 required above.
    PutBig32(pPng, 29, Crc32(reinterpret_cast<const BYTE*>(pPng->data()) + 12, 17));
}

constexpr uint32_t kLyingSizes[] = {0, 1, 74, 76, 150, 1000, 30000, 65535, 65536, 0x7FFFFFFF, 0xFFFFFFFF};

// Makes one change to an encoded page and describes it in *pWhat. bJpeg has to match the bytes,
// because the header changes find their fields by the layout of that format. The image may already
// be shortened by an earlier change to the same reply.
void MutateImage(RNG& rng, bool bJpeg, std::string* pImage, std::string* pWhat)
{
    std::string& image = *pImage;
    char sz[128];
    // Both sizes are drawn before the case is chosen, also for cases that do not use them. Moving
    // the draws into the first case would shift the numbers the other cases get and so change what
    // existing seeds produce.
    const uint32_t dwWidth = kLyingSizes[Pick(rng, std::size(kLyingSizes))];
    const uint32_t dwHeight = rng() % 2 ? kPagePixels : kLyingSizes[Pick(rng, std::size(kLyingSizes))];
    switch (rng() % 6) {
    case 0:
    case 1:  // the header lies about the size
        if (!bJpeg) {
            PutBig32(&image, 16, dwWidth);
            PutBig32(&image, 20, dwHeight);
            // Three times in four the checksum is made to fit the false size, so a reader that
            // verifies it still meets the size; in the rest the checksum is left as it was.
            if (rng() % 4) FixIhdrCrc(&image);
        } else {
            // The frame header: FFC0/FFC2, length, precision, height, width.
            size_t ich = 2;
            // Walks the JPEG segments from behind the two-byte start marker. The condition keeps
            // offsets up to ich + 8 inside the image, and the walk ends at the first byte that is
            // not FF, leaving the image as it is when no frame header was met.
            while (ich + 9 < image.size() && static_cast<BYTE>(image[ich]) == 0xFF) {
                const BYTE marker = static_cast<BYTE>(image[ich + 1]);
                if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
                    // These fields are 16 bits wide, so only the low half of a drawn size is
                    // stored: 65536 becomes 0 and 0xFFFFFFFF becomes 65535.
                    image[ich + 5] = static_cast<char>((dwHeight >> 8) & 0xFF);
                    image[ich + 6] = static_cast<char>(dwHeight & 0xFF);
                    image[ich + 7] = static_cast<char>((dwWidth >> 8) & 0xFF);
                    image[ich + 8] = static_cast<char>(dwWidth & 0xFF);
                    break;
                }
                // A segment's length counts its own two bytes but not the marker's, hence the 2: a
                // segment at offset 2 with length 16 is followed by one at 20. Even a length of 0
                // moves the walk on, so it ends.
                ich += 2 + ((static_cast<BYTE>(image[ich + 2]) << 8) | static_cast<BYTE>(image[ich + 3]));
            }
        }
        std::snprintf(sz, sizeof(sz), "the image says it is %ux%u", dwWidth, dwHeight);
        break;
    case 2: {  // other sample layouts in the header
        if (!bJpeg) {
            static const BYTE kForms[][2] = {{16, 2}, {16, 0}, {1, 0}, {8, 3}, {8, 6}, {16, 6}, {8, 4}, {3, 2}, {8, 7}};
            const BYTE* pForm = kForms[Pick(rng, std::size(kForms))];
            // Offsets 24, 25 and 28 are depth, colour type and interlace within IHDR. The checksum
            // is put right each time here, so that the layout and not the checksum is what a
            // reader stumbles over.
            if (image.size() > 28) {
                image[24] = static_cast<char>(pForm[0]);
                image[25] = static_cast<char>(pForm[1]);
                image[28] = static_cast<char>(rng() % 3);  // interlace
                FixIhdrCrc(&image);
            }
            std::snprintf(sz, sizeof(sz), "the PNG header says depth %u colour type %u", pForm[0], pForm[1]);
        } else {
            // The component count or the sampling factors of the frame.
            size_t ich = 2;
            while (ich + 12 < image.size() && static_cast<BYTE>(image[ich]) == 0xFF) {
                const BYTE marker = static_cast<BYTE>(image[ich + 1]);
                if (marker == 0xC0 || marker == 0xC2) {
                    // From the marker on, the frame header holds length, precision, height and
                    // width, then the component count at 9 and the first component's sampling
                    // factors at 11. The loop's bound of 12 keeps both inside the image.
                    if (rng() % 2) image[ich + 9] = static_cast<char>(rng() % 6);
                    else image[ich + 11] = static_cast<char>(rng());
                    break;
                }
                ich += 2 + ((static_cast<BYTE>(image[ich + 2]) << 8) | static_cast<BYTE>(image[ich + 3]));
            }
            std::snprintf(sz, sizeof(sz), "the JPEG frame's components changed");
        }
        break;
    }
    case 3: {  // cut short
        const size_t ich = Pick(rng, image.size());
        image.resize(ich);
        std::snprintf(sz, sizeof(sz), "the image cut at %zu", ich);
        break;
    }
    case 4: {  // bytes changed in the middle
        const unsigned c = 1 + rng() % 16;
        for (unsigned i = 0; i < c && !image.empty(); ++i) image[Pick(rng, image.size())] = static_cast<char>(rng());
        std::snprintf(sz, sizeof(sz), "%u bytes of the image changed", c);
        break;
    }
    default: {  // another format, or none
        static const char* const kOthers[] = {"GIF89a\x01\x00\x01\x00", "BM", "II*\x00", "\x00\x00\x00\x0CjP  ",
                                              "<html>not an image</html>", ""};
        const char* psz = kOthers[Pick(rng, std::size(kOthers))];
        image = std::string(psz, std::strlen(psz) + (rng() % 2 ? 0 : 64));
        std::snprintf(sz, sizeof(sz), "the image replaced by %zu other bytes", image.size());
        break;
    }
    }
    *pWhat = sz;
}

// The job's Location: the driver takes its path only, whatever host it names.
void MutateLocation(RNG& rng, REPLY* pReply, std::string* pWhat)
{
    // TargetOf knows job 7 alone. If the driver follows a Location that leads to other paths, such
    // as job 8, its page requests count as Other and are answered with 404. "LONG" is a marker
    // that is replaced below, not a value that is sent.
    static const char* const kLocations[] = {
        "", "/", "//", "/eSCL/ScanJobs/7/", "/eSCL/ScanJobs/7///", "/eSCL/ScanJobs/7?x=1", "/eSCL/ScanJobs/7#f",
        "ScanJobs/7", "http://127.0.0.2/eSCL/ScanJobs/7", "http://127.0.0.1", "http://127.0.0.1/", "http://[::1",
        "http://127.0.0.1:99999/eSCL/ScanJobs/7", "https://127.0.0.1/eSCL/ScanJobs/7", "ftp://127.0.0.1/x",
        "/eSCL/ScanJobs/\xC3\xA9", "/eSCL/Scan Jobs/7", "/eSCL/ScanJobs/8", "LONG", "/eSCL/ScanJobs/7\t"};
    std::string location = kLocations[Pick(rng, std::size(kLocations))];
    // The prefix has 15 characters, so the whole path is 1035 to 1042 characters long.
    if (location == "LONG") location = "/eSCL/ScanJobs/" + std::string(1020 + rng() % 8, '7');
    for (auto& header : pReply->headers)
        if (header.first == "Location") header.second = location;
    *pWhat = "Location \"" + location.substr(0, 60) + "\"";
}

void MutateHttp(RNG& rng, const std::string& path, REPLY* pReply, std::string* pWhat)
{
    REPLY& r = *pReply;
    char sz[160];
    // A slow device and a flood of header lines are rarer than the rest:
    // each may cost its request's whole bound.
    unsigned uCase = rng() % 10;
    // Case 9, the pause, is drawn one time in ten; a third of those become case 10 or 11. The
    // trickle and the flood thus come up about once in 60 HTTP changes each, against once in ten
    // for cases 0 to 8.
    if (uCase == 9 && rng() % 3 == 0) uCase = 10 + rng() % 2;
    switch (uCase) {
    case 0: {  // a bad status line
        static const char* const kLines[] = {"HTTP/1.1 abc OK", "HTTP/9.9 200 OK", "HTTP/1.1 2000 OK", "HTTP/1.1 -200 OK",
                                             "HTTP/1.1 200", "garbage", "", "HTTP/1.1 100 Continue", "HTTP/1.0 200 OK",
                                             "HTTP/1.1 99999999999 OK", "ICY 200 OK", "HTTP/1.1 200 OK\rX"};
        r.statusLine = kLines[Pick(rng, std::size(kLines))];
        std::snprintf(sz, sizeof(sz), "status line \"%s\"", r.statusLine.c_str());
        break;
    }
    case 1: {  // another status
        static const int kStatuses[] = {100, 199, 201, 202, 204, 206, 304, 400, 401, 403, 404, 405, 409, 410, 413, 500, 501, 599, 600};
        const int i = kStatuses[Pick(rng, std::size(kStatuses))];
        r.statusLine = "HTTP/1.1 " + std::to_string(i) + " Other";
        std::snprintf(sz, sizeof(sz), "status %d", i);
        break;
    }
    case 2: {  // a redirect
        static const char* const kWhere[] = {"SAME", "/eSCL/elsewhere", "http://127.0.0.1:1/eSCL/ScannerCapabilities",
                                             "https://127.0.0.1/eSCL", "//127.0.0.2/eSCL", "http://127.0.0.2/eSCL",
                                             "", "relative/path", "/a b", "/x\r\nX-Injected: 1", "javascript:x"};
        const int aCodes[] = {301, 302, 303, 307, 308, 300, 399};
        const std::string where = kWhere[Pick(rng, std::size(kWhere))];
        const int iCode = aCodes[Pick(rng, std::size(aCodes))];
        r.statusLine = "HTTP/1.1 " + std::to_string(iCode) + " Moved";
        // "SAME" sends the client back to the path it just asked for, which makes a loop if this
        // change applies to every reply. The empty entry stands for a Location of 3000 slashes,
        // not for an empty one.
        r.Header("Location", where == "SAME" ? path : where == "" ? std::string(3000, '/') : where);
        std::snprintf(sz, sizeof(sz), "redirect %d to \"%.50s\"", iCode, where.c_str());
        break;
    }
    case 3: {  // the length lies
        static const char* const kLengths[] = {"-1", "abc", "4294967295", "18446744073709551615", "0", "1", "99999999", "",
                                               "1048577", "0x10"};
        std::string value = kLengths[Pick(rng, std::size(kLengths))];
        // Half the time the length claims 1 to 1000 bytes more than there are. Otherwise, in half
        // of the remaining cases, it claims fewer, if there is a body; what is left keeps the
        // value from the table.
        if (rng() % 2) value = std::to_string(r.body.size() + 1 + rng() % 1000);
        else if (rng() % 2 && !r.body.empty()) value = std::to_string(rng() % r.body.size());
        r.Header("Content-Length", value);
        // One time in four a second, true Content-Length follows the first, so that the two can
        // contradict each other.
        if (rng() % 4 == 0) r.Header("Content-Length", std::to_string(r.body.size()));
        std::snprintf(sz, sizeof(sz), "Content-Length: %s for %zu bytes", value.c_str(), r.body.size());
        break;
    }
    case 4: {  // chunks in odd sizes, or chunks that lie
        r.bChunked = true;
        r.cbChunk = 1 + rng() % 5000;
        std::string wire = r.Wire();
        const size_t ichBody = wire.find("\r\n\r\n");
        switch (rng() % 4) {
        case 0:
            std::snprintf(sz, sizeof(sz), "chunked in %zu-byte pieces", r.cbChunk);
            break;
        case 1: {  // a size that is not hexadecimal, or enormous
            static const char* const kSizes[] = {"zz", "-1", "FFFFFFFFFFFFFFFF", "7FFFFFFF", "", "1;ext=\"x\"", "100000000"};
            const char* psz = kSizes[Pick(rng, std::size(kSizes))];
            // The first size line starts behind the blank line that ends the headers and runs to
            // the next line break. Only that line is exchanged; the chunk's data and the later
            // chunks stay, so the size no longer describes them.
            if (ichBody != std::string::npos) wire.replace(ichBody + 4, wire.find("\r\n", ichBody + 4) - ichBody - 4, psz);
            r.wire = wire;
            std::snprintf(sz, sizeof(sz), "the first chunk's size made \"%s\"", psz);
            break;
        }
        case 2:  // no last chunk
            wire.resize(wire.size() - 5);
            r.wire = wire;
            std::snprintf(sz, sizeof(sz), "chunked without the last chunk");
            break;
        default: {  // chunks and a length at once
            r.Header("Content-Length", std::to_string(r.body.size() / 2));
            r.wire = r.Wire();
            std::snprintf(sz, sizeof(sz), "chunked with a Content-Length too");
            break;
        }
        }
        break;
    }
    case 5: {  // cut anywhere, headers or body
        std::string wire = r.Wire();
        const size_t ich = Pick(rng, wire.size());
        wire.resize(ich);
        // A cut at 0 must not leave wire empty: Wire would take that as "not set" and build the
        // whole reply from the fields. A single NUL byte is sent instead.
        r.wire = wire.empty() ? std::string(1, '\0') : wire;
        std::snprintf(sz, sizeof(sz), "the reply cut at %zu of its bytes", ich);
        break;
    }
    case 6: {  // headers that are too long, too many or malformed
        switch (rng() % 5) {
        case 0:
            r.Header("X-Long", std::string(70000, 'h'));
            std::snprintf(sz, sizeof(sz), "a header of 70000 bytes");
            break;
        case 1:
            for (int i = 0; i < 5000; ++i) r.Header("X-Many-" + std::to_string(i), "v");
            std::snprintf(sz, sizeof(sz), "5000 headers");
            break;
        case 2:
            r.headers.insert(r.headers.begin(), {"No colon here", ""});
            std::snprintf(sz, sizeof(sz), "a header without a colon");
            break;
        case 3:
            // The lengths are given explicitly, as a string taken up to its terminator would lose
            // the NUL: "X-Nul" and its NUL are 6 bytes, the value is 3.
            r.Header(std::string("X-Nul\0", 6), std::string("a\0b", 3));
            std::snprintf(sz, sizeof(sz), "NULs in a header");
            break;
        default:
            r.Header("Location", std::string(9000, 'L'));
            std::snprintf(sz, sizeof(sz), "a Location of 9000 bytes");
            break;
        }
        break;
    }
    case 7: {  // another content type
        static const char* const kTypes[] = {"text/html", "image/png", "image/jpeg", "application/octet-stream", "",
                                             "text/xml; charset=utf-16", "image/png; q=\"", "\x01\x02"};
        for (auto& header : r.headers)
            if (header.first == "Content-Type") header.second = kTypes[Pick(rng, std::size(kTypes))];
        std::snprintf(sz, sizeof(sz), "another content type");
        break;
    }
    case 8: {  // no length at all: the body ends with the connection, or is empty
        r.bNoLength = true;
        if (rng() % 2) r.body.clear();
        std::snprintf(sz, sizeof(sz), "no length given, %zu bytes", r.body.size());
        break;
    }
    case 10: {  // a slow device: a few bytes at a time, in time or past the request's bound
        r.ichTrickle = Pick(rng, r.Wire().size());
        r.cbTrickle = 1 + rng() % 64;
        r.dwTrickleMs = 5 + rng() % 46;
        r.dwTrickleForMs = 200 + rng() % 1800;
        // Past the bound only for the capabilities, which one call reads once
        // (a page's bound is minutes long; status and jobs may be asked
        // twice in one call).
        const bool bPastBound = path.find("ScannerCapabilities") != std::string::npos && rng() % 3 == 0;
        // One byte every 100 ms lasts 2 s longer than the driver's own bound for this request.
        // That has to stay below the 5 s kCallBoundMs adds to the same bound, or a driver that
        // merely sat out the trickle could be reported as too slow.
        if (bPastBound) {
            r.cbTrickle = 1;
            r.dwTrickleMs = 100;
            r.dwTrickleForMs = kEsclXmlTimeoutMs + 2000;
        }
        std::snprintf(sz, sizeof(sz), "from byte %zu on, %zu bytes every %lu ms for %lu ms", r.ichTrickle, r.cbTrickle,
                      static_cast<unsigned long>(r.dwTrickleMs), static_cast<unsigned long>(r.dwTrickleForMs));
        break;
    }
    case 11: {  // a flood of header lines: 80 KB to 8 MB of them
        const size_t cLines = 3000 + rng() % 300000;
        for (size_t i = 0; i < cLines; ++i) r.Header("X-Flood-Header-Line", "abcd");
        std::snprintf(sz, sizeof(sz), "%zu header lines of 27 bytes", cLines);
        break;
    }
    default: {  // a pause, then the rest (never longer than the soak's bound)
        r.dwStallMs = 100 + rng() % 1400;
        r.ichStall = Pick(rng, r.Wire().size());
        std::snprintf(sz, sizeof(sz), "a pause of %lu ms at %zu", static_cast<unsigned long>(r.dwStallMs), r.ichStall);
        break;
    }
    }
    *pWhat = sz;
}

/// \brief One change the seed made: to which reply, at which level.
struct MUTATION {
    TARGET target;
    unsigned uOccurrence;  // the first reply of the target is 0
    int iLevel;            // 0 content (XML or image), 1 HTTP
    // Each change gets a generator of its own from this number, so what one change draws does not
    // shift the draws of the next.
    unsigned uSeed;        // of the change itself
    bool bEvery;           // every reply of the target, not one
};

/// \brief The replies of one input: the good scanner's, changed as planned.
class CScript {
public:
    /// bDescribe: each change is written as it is made, before the driver meets it.
    CScript(const PLAN& plan, const IMAGES& images, std::vector<MUTATION> mutations, bool bDescribe)
        : m_plan(plan), m_images(images), m_mutations(std::move(mutations)), m_bDescribe(bDescribe)
    {
    }

    // Called on the server's thread, once per request: it advances the counters that decide which
    // page is next, so asking twice for one request would skip a page. A mutation acts on the
    // reply as the ones before it left it; an image cut short by one, for example, may then be
    // sent with a false length by the next.
    REPLY Answer(const std::string& method, const std::string& path)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const TARGET target = TargetOf(method, path);
        const unsigned uOccurrence = m_occurrences[static_cast<int>(target)]++;
        REPLY reply = Good(target);
        for (const MUTATION& m : m_mutations) {
            // Occurrences are counted per target from 0, so a change with uOccurrence 1 on Page
            // waits for the second page. A change whose reply is never asked for has no effect and
            // does not appear in the description.
            if (m.target != target || (!m.bEvery && m.uOccurrence != uOccurrence)) continue;
            RNG rng(m.uSeed);
            std::string what;
            // Level 0 needs content to work on: XML for capabilities and status, the image for a
            // page, the Location for a job. Whatever fits none of these is changed at HTTP level.
            if (m.iLevel == 0 && (target == TARGET::Capabilities || target == TARGET::Status)) MutateXml(rng, &reply.body, &what);
            else if (m.iLevel == 0 && target == TARGET::Page) MutateImage(rng, !PagePng(), &reply.body, &what);
            else if (m.iLevel == 0 && target == TARGET::Job) MutateLocation(rng, &reply, &what);
            else MutateHttp(rng, path, &reply, &what);
            // The report is one line a change: no control characters.
            for (char& c : what)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
            if (m_bDescribe) Emit("describe\t%s %s %s: %s", method.c_str(), path.c_str(), kTargetNames[static_cast<int>(target)], what.c_str());
            // The limit is tested before the text is added, so the summary can pass 4000
            // characters by one last entry. It bounds what repeated requests under bEvery could
            // pile up.
            if (m_described.size() < 4000 && !what.empty())
                m_described += std::string(m_described.empty() ? "" : "; ") + kTargetNames[static_cast<int>(target)] + ": " + what;
        }
        return reply;
    }
    std::string Described()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_described;
    }

private:
    bool PagePng() const { return m_plan.bPng; }  // the driver prefers PNG

    // Matches method and path exactly; a query string, another job number or other letter case
    // gives Other. It is not const because a NextDocument request uses up a page.
    TARGET TargetOf(const std::string& method, const std::string& path)
    {
        if (method == "GET" && path == "/eSCL/ScannerCapabilities") return TARGET::Capabilities;
        if (method == "GET" && path == "/eSCL/ScannerStatus") return TARGET::Status;
        if (method == "POST" && path == "/eSCL/ScanJobs") return TARGET::Job;
        if (method == "GET" && path == "/eSCL/ScanJobs/7/NextDocument") {
            // Two sheets in the feeder, so 2 pages simplex and 4 duplex, and 1 on the platen.
            // RunInput works out the same numbers to judge the undamaged sessions; the two have to
            // stay in step.
            const unsigned cPages = m_plan.wSource == KVESCL_SOURCE_PLATEN ? 1 : m_plan.wSource == KVESCL_SOURCE_FEEDER ? 2 : 4;
            // The page counts as served even if its reply is damaged afterwards, so a driver that
            // asks again after a failure gets the next page, or the end of the batch.
            return m_cPagesServed++ < cPages ? TARGET::Page : TARGET::PageAfterLast;
        }
        if (method == "DELETE" && path == "/eSCL/ScanJobs/7") return TARGET::Delete;
        return TARGET::Other;
    }

    REPLY Good(TARGET target) const
    {
        switch (target) {
        case TARGET::Capabilities:
            return Reply("200 OK", "text/xml", CapabilitiesXml(m_plan));
        case TARGET::Status:
            return Reply("200 OK", "text/xml", StatusXml());
        case TARGET::Job: {
            REPLY reply = Reply("201 Created", nullptr, std::string());
            reply.Header("Location", m_cJobsMade % 2 ? "/eSCL/ScanJobs/7" : "http://127.0.0.1/eSCL/ScanJobs/7");
            return reply;
        }
        case TARGET::Page:
            return Reply("200 OK", PagePng() ? "image/png" : "image/jpeg", m_images.page[m_plan.bGrey][!PagePng()]);
        case TARGET::Delete:
            return Reply("200 OK", nullptr, std::string());
        default:
            // Also the answer to PageAfterLast: a 404 to NextDocument is how the batch ends, and
            // RunInput expects an undamaged feeder session to turn it into KVESCL_E_NO_DOCUMENT.
            return Reply("404 Not Found", "text/plain", "not here");
        }
    }

    const PLAN m_plan;
    // A reference, so the IMAGES must outlive the script; in RunInput they belong to the RIG,
    // which does.
    const IMAGES& m_images;
    const std::vector<MUTATION> m_mutations;
    const bool m_bDescribe;
    // Guards the counters and m_described: Answer runs on the server's thread while Described is
    // called from the thread that runs the session.
    std::mutex m_lock;
    unsigned m_occurrences[static_cast<int>(TARGET::Count)] = {};
    unsigned m_cPagesServed = 0;
    unsigned m_cJobsMade = 1;
    std::string m_described;
};

// ---------------------------------------------------------------------------
// The server on loopback
// ---------------------------------------------------------------------------

namespace close {
inline void Socket(SOCKET s) noexcept { ::closesocket(s); }
}  // namespace close

// Owns one socket and closes it on destruction or when Reset replaces it. It cannot be copied, so
// a socket is not closed twice through two owners.
class CSocket {
public:
    explicit CSocket(SOCKET s = INVALID_SOCKET) noexcept : m_s(s) {}
    ~CSocket() { Reset(); }
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;
    SOCKET Get() const noexcept { return m_s; }
    void Reset(SOCKET s = INVALID_SOCKET) noexcept
    {
        if (m_s != INVALID_SOCKET) close::Socket(m_s);
        m_s = s;
    }

private:
    SOCKET m_s;
};

/// \brief Answers each connection's request from the current script, then
/// closes the connection.  One connection at a time: the driver makes one
/// request at a time.
class CServer {
public:
    ~CServer() { Stop(); }

    bool Start()
    {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
        m_bWsa = true;
        m_listen.Reset(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        if (m_listen.Get() == INVALID_SOCKET) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int cb = sizeof(addr);
        // The port in addr is 0, so the system picks a free one and getsockname reads it back. The
        // thread starts after this, once the socket listens and m_port is set; a client that
        // connects before the first accept waits in the backlog.
        if (::bind(m_listen.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(m_listen.Get(), 16) != 0 || ::getsockname(m_listen.Get(), reinterpret_cast<sockaddr*>(&addr), &cb) != 0)
            return false;
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
        return true;
    }
    // The order matters: the flag ends the loop, the join waits for a reply still being sent, and
    // the socket the thread was using is closed after that. Calling it again does nothing, so the
    // destructor may follow an explicit Stop, and it cleans up after a Start that failed halfway.
    // m_bStop is not cleared, so a stopped server cannot be started again.
    void Stop()
    {
        m_bStop = true;
        if (m_thread.joinable()) m_thread.join();
        m_listen.Reset();
        if (m_bWsa) ::WSACleanup();
        m_bWsa = false;
    }
    unsigned short Port() const noexcept { return m_port; }
    // The server's thread holds the same lock for as long as it is inside the script's Answer.
    // When SetScript(nullptr) returns, no call into the old script is running or can begin, and
    // its owner may destroy it.
    void SetScript(CScript* pScript)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_pScript = pScript;
    }
    unsigned long long Requests() const noexcept { return m_cRequests; }

private:
    void Serve()
    {
        while (!m_bStop) {
            fd_set read;
            FD_ZERO(&read);
            FD_SET(m_listen.Get(), &read);
            // Wakes ten times a second without a connection, so that Stop is noticed within about
            // 100 ms.
            timeval tv = {0, 100000};
            if (::select(0, &read, nullptr, nullptr, &tv) <= 0) continue;
            CSocket connection(::accept(m_listen.Get(), nullptr, nullptr));
            if (connection.Get() == INVALID_SOCKET) continue;
            Answer(connection.Get());
        }
    }

    // The request's method and path; false when none came within its time.
    static bool ReadRequest(SOCKET s, std::string* pMethod, std::string* pPath)
    {
        DWORD dwTimeout = 5000;
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
        std::string head;
        char buffer[4096];
        size_t ichEnd;
        while ((ichEnd = head.find("\r\n\r\n")) == std::string::npos) {
            const int cb = ::recv(s, buffer, sizeof(buffer), 0);
            // The timeout applies to each recv and not to the whole request. The size is looked at
            // before the new bytes are added, so the head can reach 65536 bytes plus one buffer.
            if (cb <= 0 || head.size() > 65536) return false;
            head.append(buffer, static_cast<size_t>(cb));
        }
        const size_t ichSpace = head.find(' ');
        // Without a first space, npos + 1 wraps to 0 and this search starts at the front; the
        // check below still refuses the request because ichSpace itself is npos.
        const size_t ichPathEnd = head.find(' ', ichSpace + 1);
        if (ichSpace == std::string::npos || ichPathEnd == std::string::npos) return false;
        *pMethod = head.substr(0, ichSpace);
        *pPath = head.substr(ichSpace + 1, ichPathEnd - ichSpace - 1);
        // The body (scan settings): read and dropped.
        size_t cbBody = 0;
        // The leading line break ties the match to the start of a header line. Without such a
        // header cbBody stays 0 and no body is waited for.
        for (const char* pszName : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
            const size_t ich = head.find(pszName);
            if (ich != std::string::npos) cbBody = std::strtoul(head.c_str() + ich + std::strlen(pszName), nullptr, 10);
        }
        // recv may have delivered part of the body together with the head; those bytes, behind the
        // blank line, are counted first. A body announced as 1 MiB or more is not read here at
        // all.
        size_t cbHave = head.size() - ichEnd - 4;
        while (cbHave < cbBody && cbBody < (1u << 20)) {
            const int cb = ::recv(s, buffer, sizeof(buffer), 0);
            if (cb <= 0) break;
            cbHave += static_cast<size_t>(cb);
        }
        return true;
    }

    // False once the client has gone.
    static bool SendAll(SOCKET s, const char* pb, size_t cb)
    {
        while (cb > 0) {
            // send may take fewer bytes than offered, hence the loop. Pieces of at most 1 MiB keep
            // the cast to int exact for the largest replies.
            const int cbSent = ::send(s, pb, static_cast<int>(std::min<size_t>(cb, 1 << 20)), 0);
            if (cbSent <= 0) return false;
            pb += cbSent;
            cb -= static_cast<size_t>(cbSent);
        }
        return true;
    }

    // The reply as a slow device sends it: bounded in time, and over as soon
    // as the client has gone.
    static void Trickle(SOCKET s, const std::string& wire, const REPLY& reply)
    {
        // Clamped because the offset was drawn from the reply as it was then; a later mutation may
        // have made it shorter.
        size_t ich = std::min(reply.ichTrickle, wire.size());
        if (!SendAll(s, wire.data(), ich)) return;
        const ULONGLONG ullEnd = ::GetTickCount64() + reply.dwTrickleForMs;
        while (ich < wire.size() && ::GetTickCount64() < ullEnd) {
            const size_t cb = std::min(reply.cbTrickle, wire.size() - ich);
            if (!SendAll(s, wire.data() + ich, cb)) return;
            ich += cb;
            ::Sleep(reply.dwTrickleMs);
        }
        // Whatever is left when the time is up goes out in one piece, so a slow reply is still a
        // complete one. With nothing left this sends nothing.
        SendAll(s, wire.data() + ich, wire.size() - ich);
    }

    // Handles one connection from request to close. A client that sends no readable request gets
    // no reply; the caller's CSocket closes the connection.
    void Answer(SOCKET s)
    {
        // A client that stops reading holds the server up this long at most,
        // not the inputs after it.
        DWORD dwSendTimeout = 3000;
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwSendTimeout), sizeof(dwSendTimeout));
        std::string method, path;
        if (!ReadRequest(s, &method, &path)) return;
        ++m_cRequests;
        REPLY reply;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Without a script, between two inputs, a late request gets a plain 404. The reply is
            // taken by value, so the slow sending below runs without the lock and does not touch
            // the script.
            reply = m_pScript ? m_pScript->Answer(method, path) : Reply("404 Not Found", nullptr, std::string());
        }
        const std::string wire = reply.Wire();
        const size_t ichStall = std::min(reply.ichStall, wire.size());
        if (reply.dwTrickleMs) {
            Trickle(s, wire, reply);
        } else if (!reply.dwStallMs) {
            SendAll(s, wire.data(), wire.size());
        } else if (SendAll(s, wire.data(), ichStall)) {
            ::Sleep(reply.dwStallMs);
            SendAll(s, wire.data() + ichStall, wire.size() - ichStall);
        }
        // The end of the reply is the end of the connection; what the client
        // still sends is read, so that it sees the close and no reset.
        ::shutdown(s, SD_SEND);
        DWORD dwTimeout = 500;
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
        char buffer[4096];
        // Bounded twice: at most 64 reads of 4096 bytes, 256 KiB, and half a second of silence
        // ends it sooner.
        for (int i = 0; i < 64 && ::recv(s, buffer, sizeof(buffer), 0) > 0; ++i) {
        }
    }

    CSocket m_listen;
    bool m_bWsa = false;
    unsigned short m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::mutex m_lock;
    // Not owned. Valid from SetScript until it is replaced, and used only under m_lock.
    CScript* m_pScript = nullptr;
    std::atomic<unsigned long long> m_cRequests{0};
};

// ---------------------------------------------------------------------------
// The driver's session on it
// ---------------------------------------------------------------------------

/// The statuses the driver documents (kvescl.h) and the standard ones for
/// memory, handles, arguments and the lock.
bool IsDocumented(HRESULT hr)
{
    // HRESULT is signed and failures are negative, so the range is compared as unsigned.
    const DWORD dw = static_cast<DWORD>(hr);
    return hr == S_OK || hr == S_FALSE || hr == E_OUTOFMEMORY || hr == E_HANDLE || hr == E_INVALIDARG || hr == E_POINTER ||
           hr == KVESCL_E_NO_DOCUMENT || (dw >= 0x80040480u && dw <= 0x8004048Du) ||
           hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT) || hr == HRESULT_FROM_WIN32(ERROR_NOT_LOCKED);
}

// No reply pauses longer than 1.5 s or trickles longer than 2 s, but for
// the capabilities trickled past their bound (which the driver must give
// up at kEsclXmlTimeoutMs), and no session meets a busy device, so a call
// that takes longer than this has waited for nothing.
constexpr DWORD kCallBoundMs = kEsclXmlTimeoutMs + 5000;

struct CHECKS {
    unsigned cCalls = 0;
    std::vector<std::string> faults;
    void Fault(const std::string& text)
    {
        // A fault in the read loop could repeat with each of thousands of reads, so an input keeps
        // its first 20. Counts taken from faults are therefore capped at 20 an input.
        if (faults.size() < 20) faults.push_back(text);
    }
};

/// The driver object of kvescl.dll beside this program, as the manager makes it.
class CDriver {
public:
    bool Load()
    {
        m_hModule = ::LoadLibraryW(L"kvescl.dll");
        if (!m_hModule) return false;
        using GET_CLASS_OBJECT = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
        const auto pGet = reinterpret_cast<GET_CLASS_OBJECT>(reinterpret_cast<void*>(::GetProcAddress(m_hModule, "DllGetClassObject")));
        // The factory comes straight from the library's DllGetClassObject, so the driver need not
        // be registered. Create may be called only after Load answered true, as it uses this
        // factory unchecked.
        return pGet && SUCCEEDED(pGet(CLSID_KVEsclScanner, IID_IClassFactory, m_pFactory.put_void()));
    }
    HRESULT Create(IScanner** pp) { return m_pFactory->CreateInstance(nullptr, IID_IScanner, reinterpret_cast<void**>(pp)); }

private:
    HMODULE m_hModule = nullptr;  // kept loaded for the process's life
    CComPtr<IClassFactory> m_pFactory;
};

/// \brief How far a session went.
struct OUTCOME {
    bool bOpened = false;
    unsigned cPages = 0;           // read to their end
    // Stays E_FAIL when no StartScan was reached. On the platen it is the status of the one start,
    // as Session stops after that page.
    HRESULT hrLastStart = E_FAIL;  // of the StartScan that ended the batch
};

// Plays one client: open, capabilities, lock, buffer, pages, stop, unlock, close. Once the session
// is open, a failing call does not end the function early; StopScan is skipped only if
// GetBufferInfo failed, and unlock and close are still made. This shows how the driver behaves
// after an error and keeps sessions from piling up in the leak loop.
void Session(CDriver* pDriver, unsigned short port, const PLAN& plan, CHECKS* pChecks, OUTCOME* pOutcome)
{
    CComPtr<IScanner> pScanner;
    if (FAILED(pDriver->Create(pScanner.put()))) {
        pChecks->Fault("no driver object");
        return;
    }
    auto check = [&](const char* pszCall, const std::function<HRESULT(DWORD*)>& call) {
        ++pChecks->cCalls;
        // A value no correct call leaves behind: if the driver does not write its error output,
        // the comparison below reports it.
        DWORD dwError = 0xCCCCCCCC;
        const DWORD dwStart = ::GetTickCount();
        const HRESULT hr = call(&dwError);
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 32 ms.
        const DWORD dwTook = ::GetTickCount() - dwStart;
        char sz[128];
        if (!IsDocumented(hr)) {
            std::snprintf(sz, sizeof(sz), "%s answered 0x%08lX, outside its statuses", pszCall, static_cast<unsigned long>(hr));
            pChecks->Fault(sz);
        }
        // On failure the error output has to repeat the status; on success, S_FALSE included, it
        // has to be 0.
        if (dwError != (FAILED(hr) ? static_cast<DWORD>(hr) : 0u)) {
            std::snprintf(sz, sizeof(sz), "%s answered 0x%08lX with error code 0x%08lX", pszCall, static_cast<unsigned long>(hr),
                          static_cast<unsigned long>(dwError));
            pChecks->Fault(sz);
        }
        if (dwTook > kCallBoundMs) {
            std::snprintf(sz, sizeof(sz), "%s took %lu ms", pszCall, static_cast<unsigned long>(dwTook));
            pChecks->Fault(sz);
        }
        return hr;
    };
    std::wstring url = L"http://127.0.0.1:" + std::to_wstring(port) + L"/eSCL";
    DWORD hSession = 0;
    if (FAILED(check("OpenScannerSession",
                     [&](DWORD* pdw) { return pScanner->OpenScannerSession(url.data(), 5, &hSession, pdw); })))
        return;
    pOutcome->bOpened = true;
    SCANNER_CAPABILITIES caps{};
    check("GetScannerCapabilities", [&](DWORD* pdw) { return pScanner->GetScannerCapabilities(hSession, &caps, pdw); });
    if (caps.byModelNumber[15] != 0) pChecks->Fault("the model number is not terminated");
    check("LockScanner", [&](DWORD* pdw) { return pScanner->LockScanner(hSession, 0, 5000, pdw); });
    SCANNER_PARAMETERS params{};
    params.dwScanMode = plan.bGrey ? KVESCL_MODE_GREY : KVESCL_MODE_COLOR;
    params.wXResolution = params.wYResolution = kDpi;
    params.wScanMethod = plan.wSource;
    params.dwWidth = params.dwLength = kPageThousandths;
    BUFFER_INFO buffer{};
    if (SUCCEEDED(check("GetBufferInfo", [&](DWORD* pdw) { return pScanner->GetBufferInfo(hSession, &params, &buffer, pdw); }))) {
        // For the page asked for this means 75 by 75 pixels with 75 bytes a line in grey and 225
        // in colour.
        if (buffer.dwPixelWidth != kPagePixels || buffer.dwPixelHeight != kPagePixels ||
            buffer.dwBytesPerLine != (plan.bGrey ? 1u : 3u) * kPagePixels)
            pChecks->Fault("the buffer is not the page asked for");
        // The 16 bytes behind the chunk keep the pattern 0xA5 unless a read writes past the length
        // it was given; they are looked at after each read.
        std::vector<BYTE> chunk(plan.cbChunk + 16, 0xA5);
        // 5625 bytes in grey, 16875 in colour. The first factor is widened so that the product of
        // two numbers from the driver is taken as size_t.
        const size_t cbPage = size_t{buffer.dwBytesPerLine} * buffer.dwPixelHeight;
        // Six starts are more than the four pages of a duplex batch, so an undamaged feeder
        // session reaches the StartScan that ends it, and a driver that never reports the end
        // cannot keep the loop going.
        for (int iPage = 0; iPage < 6; ++iPage) {
            pOutcome->hrLastStart = check("StartScan", [&](DWORD* pdw) { return pScanner->StartScan(hSession, pdw); });
            if (FAILED(pOutcome->hrLastStart)) break;
            size_t cbTotal = 0;
            HRESULT hr = S_OK;
            // The worst regular case is a colour page read byte by byte, 16875 reads and one for
            // the end, well within the bound, which stops a driver that goes on answering S_OK.
            for (int i = 0; i < 100000 && hr == S_OK; ++i) {
                DWORD cbRead = 0;
                if (plan.bReadScan) {
                    hr = check("ReadScan", [&](DWORD* pdw) { return pScanner->ReadScan(hSession, chunk.data(), plan.cbChunk, pdw); });
                    // ReadScan hands out no byte count, so it is worked out: a full chunk or what
                    // the page still lacks. A grey page of 5625 bytes in chunks of 4096 gives
                    // 4096, then 1529. The inner min keeps the difference from going below 0.
                    cbRead = hr == S_OK ? static_cast<DWORD>(std::min<size_t>(plan.cbChunk, cbPage - std::min(cbTotal, cbPage))) : 0;
                } else {
                    hr = check("ReadScanEx", [&](DWORD* pdw) {
                        return pScanner->ReadScanEx(hSession, chunk.data(), plan.cbChunk, &cbRead, pdw);
                    });
                    if (cbRead > plan.cbChunk) pChecks->Fault("a read beyond its buffer");
                    if (hr == S_OK && cbRead == 0) pChecks->Fault("a read of nothing that is not the end");
                    if (hr != S_OK && cbRead != 0) pChecks->Fault("bytes handed out with the end or a failure");
                }
                for (size_t k = plan.cbChunk; k < chunk.size(); ++k)
                    if (chunk[k] != 0xA5) {
                        pChecks->Fault("a read wrote beyond its buffer");
                        break;
                    }
                cbTotal += cbRead;
            }
            // S_FALSE marks the end of the page, and only then is its total judged; a page that
            // ended in a failure may be incomplete.
            if (hr == S_FALSE && cbTotal != cbPage) pChecks->Fault("a page of another size than its buffer's");
            if (FAILED(hr)) break;
            ++pOutcome->cPages;
            if (plan.wSource == KVESCL_SOURCE_PLATEN) break;
        }
        check("StopScan", [&](DWORD* pdw) { return pScanner->StopScan(hSession, pdw); });
    }
    check("UnlockScanner", [&](DWORD* pdw) { return pScanner->UnlockScanner(hSession, pdw); });
    check("CloseScannerSession", [&](DWORD* pdw) { return pScanner->CloseScannerSession(hSession, pdw); });
}

// The session and the changes of one seed.
void Plan(unsigned uSeed, PLAN* pPlan, std::vector<MUTATION>* pMutations)
{
    // Everything random about an input comes from this generator, so a seed number is enough to
    // repeat it. The draws before the early return below are made for undamaged inputs as well,
    // which still vary in source, mode, formats and chunk size.
    RNG rng(uSeed);
    const unsigned uSource = rng() % 10;
    // Half the inputs use the platen, three in ten the feeder and two in ten the feeder in duplex.
    pPlan->wSource = uSource < 5 ? KVESCL_SOURCE_PLATEN : uSource < 8 ? KVESCL_SOURCE_FEEDER : KVESCL_SOURCE_FEEDER_DUPLEX;
    pPlan->bGrey = rng() % 2 != 0;
    const unsigned uFormats = rng() % 3;
    // 0 offers PNG alone, 1 JPEG alone, 2 both, so there is always a format to ask for.
    pPlan->bPng = uFormats != 1;
    pPlan->bJpeg = uFormats != 0;
    pPlan->bReadScan = rng() % 8 == 0;
    pPlan->cbChunk = std::vector<DWORD>{1, 77, 4096, 65536, 1 << 20}[rng() % 5];
    // Every eighth input is left alone: the good scanner's session, which
    // must go through.
    if (uSeed % 8 == 0) return;
    const unsigned cMutations = 1 + rng() % 3;
    for (unsigned i = 0; i < cMutations; ++i) {
        MUTATION m{};
        const unsigned uTarget = rng() % 20;
        m.target = uTarget < 8    ? TARGET::Capabilities
                   : uTarget < 10 ? TARGET::Status
                   : uTarget < 13 ? TARGET::Job
                   : uTarget < 18 ? TARGET::Page
                   : uTarget < 19 ? TARGET::PageAfterLast
                                  : TARGET::Delete;
        // The reply after the last page and the one to DELETE have no content worth changing, so
        // they get HTTP changes; for them the && stops before the draw. The other targets get
        // either level with equal chance.
        m.iLevel = m.target != TARGET::PageAfterLast && m.target != TARGET::Delete && rng() % 2 ? 0 : 1;
        // The platen serves a single page, so a change aimed at a second one would not be met.
        m.uOccurrence = m.target == TARGET::Page && pPlan->wSource != KVESCL_SOURCE_PLATEN ? rng() % 2 : 0;
        m.bEvery = rng() % 16 == 0;
        m.uSeed = static_cast<unsigned>(rng());
        pMutations->push_back(m);
    }
}

/// \brief What a child needs for every input: COM, the images, the driver, the server.
struct RIG {
    // Members are destroyed in reverse order, so the server's thread has ended before the driver
    // and the images go.
    IMAGES images;
    CDriver driver;
    CServer server;
    // COM must be initialised first, as Make creates the imaging factory. A failure is told to the
    // parent as a "fatal" line; the callers then return 2 without running an input.
    bool Start()
    {
        if (!images.Make()) {
            Emit("fatal\tthe imaging component made no PNG or JPEG page");
            return false;
        }
        if (!driver.Load()) {
            Emit("fatal\tno eSCL driver object from kvescl.dll (%lu)", ::GetLastError());
            return false;
        }
        if (!server.Start()) {
            Emit("fatal\tno server on 127.0.0.1 (%d)", ::WSAGetLastError());
            return false;
        }
        return true;
    }
};

void RunInput(RIG* pRig, unsigned uSeed, CHECKS* pChecks, std::string* pDescribed, OUTCOME* pOutcome,
              bool bDescribe = false)
{
    PLAN plan;
    std::vector<MUTATION> mutations;
    Plan(uSeed, &plan, &mutations);
    if (bDescribe)
        Emit("describe\tsource %u, %s, formats%s%s, %s of %lu bytes", plan.wSource, plan.bGrey ? "grey" : "colour",
             plan.bPng ? " png" : "", plan.bJpeg ? " jpeg" : "", plan.bReadScan ? "ReadScan" : "ReadScanEx",
             static_cast<unsigned long>(plan.cbChunk));
    CScript script(plan, pRig->images, std::move(mutations), bDescribe);
    pRig->server.SetScript(&script);
    OUTCOME& outcome = *pOutcome;
    Session(&pRig->driver, pRig->server.Port(), plan, pChecks, &outcome);
    // Has to come before script leaves its scope: after this the server's thread can no longer
    // reach it.
    pRig->server.SetScript(nullptr);
    // The good scanner's session goes through its pages, a feeder's to the
    // end of its batch: else the inputs test nothing.
    const unsigned cPages = plan.wSource == KVESCL_SOURCE_PLATEN ? 1 : plan.wSource == KVESCL_SOURCE_FEEDER ? 2 : 4;
    // Seeds divisible by 8 carry no mutation, the same test as in Plan. The platen is exempt from
    // the check on the last start because Session does not start a second page there.
    if (uSeed % 8 == 0 &&
        (outcome.cPages != cPages || (plan.wSource != KVESCL_SOURCE_PLATEN && outcome.hrLastStart != KVESCL_E_NO_DOCUMENT))) {
        char sz[128];
        std::snprintf(sz, sizeof(sz), "the good scanner's session read %u of %u pages, then 0x%08lX", outcome.cPages, cPages,
                      static_cast<unsigned long>(outcome.hrLastStart));
        pChecks->Fault(sz);
    }
    if (pDescribed) *pDescribed = script.Described();
}

}  // namespace

// Runs the seeds from uFirst on, cInputs of them, and answers 2 when the rig did not start and 0
// otherwise, even with findings: those are told in the lines it emits.
int RunEsclFuzz(unsigned uFirst, unsigned cInputs, bool bDescribe)
{
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RIG rig;
    if (!rig.Start()) return 2;
    for (unsigned u = uFirst; u < uFirst + cInputs; ++u) {
        // Written before the input runs, so that when the driver crashes or hangs the last seed
        // line names the input to repeat.
        Emit("seed\t%u", u);
        CHECKS checks;
        std::string described;
        OUTCOME outcome;
        RunInput(&rig, u, &checks, &described, &outcome, bDescribe);
        if (bDescribe && described.empty()) Emit("describe\tthe good scanner's replies");
        for (const std::string& fault : checks.faults) {
            Emit("finding\tinput %u\t%s\t%s (%s)", u, fault.c_str(), fault.c_str(), described.c_str());
            Emit("kind\tinput %u\t%s\t1", u, fault.c_str());
        }
        // Fields in order: seed, calls made, faults kept, whether the session opened, pages read
        // to their end.
        Emit("escl\t%u\t%u\t%zu\t%d\t%u", u, checks.cCalls, checks.faults.size(), outcome.bOpened ? 1 : 0, outcome.cPages);
    }
    rig.server.Stop();
    Emit("end");
    return 0;
}

// Runs seeds 1 to cInputs again in each round, so every round does the same work and growth after
// the first is not explained by new inputs. It needs at least two rounds to compare anything; with
// one, both measurements follow the same round.
int RunEsclLeak(unsigned cInputs, unsigned cRounds)
{
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RIG rig;
    if (!rig.Start()) return 2;
    unsigned long long cCalls = 0, cFaults = 0;
    DWORD cHandlesBefore = 0;
    size_t cbBefore = 0;
    DWORD dwAlive = ::GetTickCount();
    for (unsigned uRound = 0; uRound < cRounds; ++uRound) {
        for (unsigned u = 1; u <= cInputs; ++u) {
            CHECKS checks;
            OUTCOME outcome;
            RunInput(&rig, u, &checks, nullptr, &outcome);
            cCalls += checks.cCalls;
            cFaults += checks.faults.size();
            // A sign of life at most every two seconds, looked at after each input: the parent's
            // watchdog ends a child that stays silent too long.
            if (::GetTickCount() - dwAlive > 2000) {
                Emit("alive\t%llu", cCalls);
                dwAlive = ::GetTickCount();
            }
        }
        // The first round fills the caches (WinHTTP, the imaging
        // component, the heap): the rest must leave nothing behind.
        if (uRound == 0) {
            cHandlesBefore = HandleCount();
            cbBefore = CommittedBytes();
        }
    }
    // Taken while the server still runs, as the first measurement was, so its thread and listening
    // socket count on both sides.
    const DWORD cHandlesAfter = HandleCount();
    const size_t cbAfter = CommittedBytes();
    // A handle or a few hundred bytes an input show above these margins
    // over the default rounds.
    constexpr DWORD kHandleMargin = 32;
    constexpr size_t kCommittedMargin = 2u << 20;
    // A count of 0 is taken as a failed measurement and, below, scored like a leak, so that a run
    // that could not measure does not pass. With no rounds at all the first count stays 0 and ends
    // up here too.
    const bool bCounted = cHandlesBefore != 0 && cHandlesAfter != 0;
    // Adds two yes-or-no results, so it ranges from 0 to 2. With 300 handles before, 332 after is
    // still accepted and 333 counts.
    const unsigned cLeaks = (!bCounted || cHandlesAfter > cHandlesBefore + kHandleMargin) + (cbAfter > cbBefore + kCommittedMargin);
    char szDetail[200];
    std::snprintf(szDetail, sizeof(szDetail), "%u inputs x %u rounds; handles %lu->%lu%s; committed %zu->%zu KiB", cInputs,
                  cRounds, static_cast<unsigned long>(cHandlesBefore), static_cast<unsigned long>(cHandlesAfter),
                  bCounted ? "" : ", handles not counted", cbBefore / 1024, cbAfter / 1024);
    Emit("row\t  escl: leak loop, handles and committed memory after its first round against its last\t%llu\t%u\t%s",
         static_cast<unsigned long long>(cInputs) * cRounds, cLeaks, szDetail);
    Emit("row\t  escl: leak loop, faults of its inputs (statuses, bounds)\t%llu\t%llu",
         static_cast<unsigned long long>(cInputs) * cRounds, cFaults);
    rig.server.Stop();
    // Written last, after the rows and the server's stop; a run that could not start its rig
    // returns without it.
    Emit("end");
    return 0;
}

}  // namespace kvsoak
