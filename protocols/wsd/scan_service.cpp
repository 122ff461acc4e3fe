/*
 * Talks to a network scanner in SOAP over HTTP: it builds the request envelopes, posts them, and
 * turns the XML or multipart replies into plain structures and status codes. CScanClient must be
 * opened first; GetMetadata then finds the scan service's address, and the later requests go to
 * that service's path. CreateJob yields the id and token that RetrieveImage sends back. Except for
 * images, requests pass through Exchange, which joins Envelope, the transport and ReadReply. The
 * fault of the latest exchange stays in m_fault, and a non-empty code there is the sign that the
 * device answered with a fault. The free Read functions work on parsed XML alone and need no
 * connection.
 */
#include "protocols/wsd/scan_service.h"

#include "base/status.h"
#include "drivers/wsd/kvwsd.h"
#include "protocols/wsd/mime_multipart.h"

#include <objbase.h>

#include <algorithm>
#include <cwctype>

namespace wsd {

namespace {

// The WS-Addressing anonymous address asks for the answer on the same HTTP connection, which is
// where Post waits for it.
constexpr wchar_t kAnonymous[] = L"http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
constexpr wchar_t kTransferGet[] = L"http://schemas.xmlsoap.org/ws/2004/09/transfer/Get";
constexpr wchar_t kScanServiceType[] = L"ScannerServiceType";
// Caps each list copied from a reply (resolutions per axis, formats, state reasons). Entries past
// the cap are dropped without an error.
constexpr size_t kMaxListed = 64;

// Judges hosts written without brackets. A ':' is not accepted, so an IPv6 address has to come in
// brackets and takes the other branch of ParseEndpoint.
bool IsHostChar(wchar_t c) noexcept
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
           c == L'.' || c == L'_';
}

// Spaces, control characters and non-ASCII text fail, and so do '?' and '#', so an address with a
// query or a fragment is refused, not shortened.
bool IsPathChar(wchar_t c) noexcept
{
    return c > L' ' && c < 0x7F && c != L'?' && c != L'#' && c != L'\\' && c != L'"' && c != L'<' && c != L'>';
}

// Characters outside printable ASCII are dropped, not replaced, so the result can be shorter than
// the text or empty.
std::string Narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
    return out;
}

// Converts char by char with no decoding, which is right for ASCII values such as the format,
// source and colour names of a ticket.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The local part of a qualified name ("wscn:ClientErrorNoImagesAvailable").
std::wstring LocalPart(const std::wstring& qname)
{
    // Text without a colon is returned whole, so prefixed and unprefixed names compare alike.
    const size_t colon = qname.rfind(L':');
    return colon == std::wstring::npos ? qname : qname.substr(colon + 1);
}

// A decimal number 0..dwMax; false for anything else.
bool Number(const XML_NODE* pNode, DWORD dwMax, DWORD* pdw)
{
    // A null node is an ordinary failure, so callers can pass the result of Child straight in. On
    // failure *pdw is left as it was, and callers rely on that to keep their defaults.
    if (pNode == nullptr) return false;
    const std::wstring s = pNode->Trimmed();
    // Nine digits are at most 999999999, which fits a DWORD, so the sum below cannot overflow
    // before it is compared with dwMax. Leading zeros count towards the nine.
    if (s.empty() || s.size() > 9) return false;
    DWORD dw = 0;
    for (wchar_t c : s) {
        if (c < L'0' || c > L'9') return false;
        dw = dw * 10 + static_cast<DWORD>(c - L'0');
    }
    if (dw > dwMax) return false;
    *pdw = dw;
    return true;
}

// Makes a new urn:uuid name for each envelope, in lower case and without the braces that
// StringFromGUID2 writes.
std::wstring MessageId()
{
    GUID guid = {};
    // The fixed id lets the request go out even when no GUID can be made.
    if (FAILED(::CoCreateGuid(&guid))) return L"urn:uuid:00000000-0000-0000-0000-000000000000";
    // The text form is 38 characters with its braces, 39 with the terminator, so 40 are enough.
    // Taking 36 characters from index 1 drops both braces.
    wchar_t sz[40] = {};
    ::StringFromGUID2(guid, sz, 40);
    std::wstring id(sz);
    id = id.substr(1, 36);
    std::transform(id.begin(), id.end(), id.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return L"urn:uuid:" + id;
}

// The two dimensions are read independently: if only Height is malformed, Width is still stored
// and the height keeps the caller's value.
void ReadSize(const XML_NODE* pSize, DWORD* pdwWidth, DWORD* pdwHeight)
{
    if (pSize == nullptr) return;
    Number(pSize->Child(L"Width"), 1000000, pdwWidth);
    Number(pSize->Child(L"Height"), 1000000, pdwHeight);
}

// Keeps the device's order and skips zeros, duplicates and malformed numbers. For example 300, 0,
// 300, 600 becomes 300, 600. The 65535 limit makes the narrowing to WORD lossless.
void ReadResolutions(const XML_NODE* pList, LPCWSTR pszItem, std::vector<WORD>* pValues)
{
    if (pList == nullptr) return;
    for (const XML_NODE& item : pList->children) {
        DWORD dw = 0;
        if (item.name == pszItem && Number(&item, 65535, &dw) && dw > 0 && pValues->size() < kMaxListed &&
            std::find(pValues->begin(), pValues->end(), static_cast<WORD>(dw)) == pValues->end())
            pValues->push_back(static_cast<WORD>(dw));
    }
}

// A source's capabilities: the elements PREFIXColor, PREFIXMinimumSize,
// PREFIXMaximumSize, PREFIXOpticalResolution and PREFIXResolutions.
void ReadSource(const XML_NODE* pSource, const std::wstring& prefix, SOURCE_CAPS* pCaps)
{
    // A source the device does not list leaves pCaps untouched, bPresent included.
    if (pSource == nullptr) return;
    const XML_NODE* pColor = pSource->Child((prefix + L"Color").c_str());
    if (pColor)
        for (const XML_NODE& entry : pColor->children) {
            // Modes are gathered as flags, so entries may come in any order or repeat. Modes other
            // than the two below are ignored, and a source offering neither ends up not present.
            if (entry.name != L"ColorEntry") continue;
            const std::wstring mode = entry.Trimmed();
            if (mode == L"RGB24") pCaps->dwColorModes |= WSD_COLOR_RGB24;
            if (mode == L"Grayscale8") pCaps->dwColorModes |= WSD_COLOR_GREY8;
        }
    ReadSize(pSource->Child((prefix + L"MinimumSize").c_str()), &pCaps->dwMinWidth, &pCaps->dwMinHeight);
    ReadSize(pSource->Child((prefix + L"MaximumSize").c_str()), &pCaps->dwMaxWidth, &pCaps->dwMaxHeight);
    DWORD dwX = 0, dwY = 0;
    ReadSize(pSource->Child((prefix + L"OpticalResolution").c_str()), &dwX, &dwY);
    // ReadSize lets through values up to 1000000, so they are clamped before the cast. Without
    // that, 70000 would wrap to 4464.
    pCaps->wOpticalX = static_cast<WORD>(std::min<DWORD>(dwX, 65535));
    pCaps->wOpticalY = static_cast<WORD>(std::min<DWORD>(dwY, 65535));
    if (const XML_NODE* pRes = pSource->Child((prefix + L"Resolutions").c_str())) {
        ReadResolutions(pRes->Child(L"Widths"), L"Width", &pCaps->xResolutions);
        ReadResolutions(pRes->Child(L"Heights"), L"Height", &pCaps->yResolutions);
    }
    // A source is usable with a mode, a resolution and a size.
    pCaps->bPresent = pCaps->dwColorModes != 0 && !pCaps->xResolutions.empty() && !pCaps->yResolutions.empty() &&
                      pCaps->dwMaxWidth > 0 && pCaps->dwMaxHeight > 0;
}

// Shorthand for a decimal element in the scan namespace, the form of the numbers in tickets and
// job requests.
void Text(CXmlBuilder& xml, LPCWSTR pszName, DWORD dw) { xml.Element(L"wscn", pszName, kNsScan, std::to_wstring(dw)); }

}  // namespace

std::wstring ENDPOINT::Text() const
{
    const bool bV6 = host.find(L':') != std::wstring::npos;
    return L"http://" + (bV6 ? L"[" + host + L"]" : host) + L":" + std::to_wstring(wPort) + path;
}

HRESULT ParseEndpoint(const std::wstring& url, ENDPOINT* pEndpoint) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(pEndpoint == nullptr, E_POINTER);
        // The scheme may be in any case, but https fails here because its fifth character is not
        // the colon.
        KV_RETURN_HR_IF(::_wcsnicmp(url.c_str(), L"http://", 7) != 0, E_INVALIDARG);
        ENDPOINT endpoint;
        size_t pos = 7;
        if (pos < url.size() && url[pos] == L'[') {
            const size_t close = url.find(L']', pos);
            // A missing ']' and an empty pair of brackets are both refused.
            KV_RETURN_HR_IF(close == std::wstring::npos || close == pos + 1, E_INVALIDARG);
            endpoint.host = url.substr(pos + 1, close - pos - 1);
            KV_RETURN_HR_IF(!std::all_of(endpoint.host.begin(), endpoint.host.end(),
                                         [](wchar_t c) { return std::iswxdigit(c) || c == L':' || c == L'.'; }),
                            E_INVALIDARG);
            // What follows the bracket must be ':', '/' or the end. Anything else becomes the
            // start of the path and fails the check for a leading '/'.
            pos = close + 1;
        } else {
            // Without brackets the first ':' or '/' ends the host; with neither, the host is the
            // rest of the address.
            const size_t end = url.find_first_of(L":/", pos);
            endpoint.host = url.substr(pos, end == std::wstring::npos ? std::wstring::npos : end - pos);
            KV_RETURN_HR_IF(endpoint.host.empty() || endpoint.host.size() > 253 ||
                                !std::all_of(endpoint.host.begin(), endpoint.host.end(), IsHostChar),
                            E_INVALIDARG);
            pos = end == std::wstring::npos ? url.size() : end;
        }
        if (pos < url.size() && url[pos] == L':') {
            DWORD dwPort = 0;
            size_t digits = 0;
            // Stopping after six digits keeps dwPort below 1000000, so it cannot overflow. A
            // seventh digit is left for the path check to refuse: 0000080 reads as port 8 with a
            // stray 0 after it.
            for (++pos; pos < url.size() && url[pos] >= L'0' && url[pos] <= L'9' && digits < 6; ++pos, ++digits)
                dwPort = dwPort * 10 + (url[pos] - L'0');
            // A colon with no digits after it is an error. An address without a colon skips this
            // block and keeps the port that ENDPOINT starts with.
            KV_RETURN_HR_IF(digits == 0 || dwPort == 0 || dwPort > 65535, E_INVALIDARG);
            endpoint.wPort = static_cast<WORD>(dwPort);
        }
        // An address that ends after the host or port gets the root path, so path is never empty
        // and path[0] below can be read.
        endpoint.path = pos < url.size() ? url.substr(pos) : L"/";
        KV_RETURN_HR_IF(endpoint.path[0] != L'/' || endpoint.path.size() > 256 ||
                            !std::all_of(endpoint.path.begin(), endpoint.path.end(), IsPathChar),
                        E_INVALIDARG);
        *pEndpoint = std::move(endpoint);
        return S_OK;
    });
}

// Takes the form DeviceName writes: wsd: in any case, then an http address. Null arguments are
// refused before the prefix is compared, since the comparison reads pszName.
HRESULT ParseDeviceName(LPCWSTR pszName, ENDPOINT* pEndpoint) noexcept
{
    KV_RETURN_HR_IF(pszName == nullptr || pEndpoint == nullptr, E_INVALIDARG);
    KV_RETURN_HR_IF(::_wcsnicmp(pszName, L"wsd:", 4) != 0, E_INVALIDARG);
    return GuardBoundary([&]() -> HRESULT { return ParseEndpoint(pszName + 4, pEndpoint); });
}

std::wstring DeviceName(const ENDPOINT& endpoint) { return L"wsd:" + endpoint.Text(); }

// The axes are looked up separately, because the device lists widths and heights apart. With 300
// and 600 in both lists, 300 by 600 is offered too. A source that is not present offers nothing.
bool SOURCE_CAPS::Offers(WORD wX, WORD wY) const noexcept
{
    return bPresent && std::find(xResolutions.begin(), xResolutions.end(), wX) != xResolutions.end() &&
           std::find(yResolutions.begin(), yResolutions.end(), wY) != yResolutions.end();
}

// Chooses the status from the subcode alone; the fault's code and reason play no part. The subcode
// must already be without its prefix, as ReadReply stores it, and is compared with regard to case.
HRESULT StatusOfFault(const SOAP_FAULT& fault) noexcept
{
    static const struct {
        LPCWSTR pszSubcode;
        HRESULT hr;
    } kFaults[] = {
        {L"ClientErrorNoImagesAvailable", KVWSD_E_NO_DOCUMENTS},
        {L"ClientErrorJobIdNotFound", KVWSD_E_JOB_GONE},
        {L"ClientErrorInvalidJobToken", KVWSD_E_JOB_GONE},
        {L"ClientErrorJobCancelled", KVWSD_E_JOB_GONE},
        {L"ServerErrorNotAcceptingJobs", KVWSD_E_DEVICE_BUSY},
        {L"ServerErrorTemporaryError", KVWSD_E_DEVICE_BUSY},
        {L"InvalidArgs", KVWSD_E_TICKET_REFUSED},
        {L"ClientErrorFormatNotSupported", KVWSD_E_TICKET_REFUSED},
        {L"ClientErrorInvalidScanTicket", KVWSD_E_TICKET_REFUSED},
    };
    for (const auto& f : kFaults)
        if (fault.subcode == f.pszSubcode) return f.hr;
    // A fault with no subcode, or one not in the table, still fails, with the general fault
    // status.
    return KVWSD_E_FAULT;
}

// Wraps what the body writer produces in a SOAP envelope with its addressing headers. The writer
// runs between the start and end of Body and must end every element it starts, or the End calls
// after it would close the wrong ones.
HRESULT Envelope(LPCWSTR pszTo, LPCWSTR pszAction, const BODY_WRITER& body, std::string* pXml) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        CXmlBuilder xml;
        xml.Start(L"soap", L"Envelope", kNsSoap);
        xml.Declare(L"wsa", kNsAddressing);
        // Declared at the root because the prefix is also used inside text, as in the requested
        // name wscn:ScannerStatus, where it has to resolve for the reader.
        xml.Declare(L"wscn", kNsScan);
        xml.Start(L"soap", L"Header", kNsSoap);
        xml.Element(L"wsa", L"To", kNsAddressing, pszTo);
        xml.Element(L"wsa", L"Action", kNsAddressing, pszAction);
        xml.Element(L"wsa", L"MessageID", kNsAddressing, MessageId());
        xml.Start(L"wsa", L"ReplyTo", kNsAddressing);
        xml.Element(L"wsa", L"Address", kNsAddressing, kAnonymous);
        xml.End();
        xml.End();
        xml.Start(L"soap", L"Body", kNsSoap);
        // GetMetadata passes an empty writer, which leaves Body empty.
        if (body) body(xml);
        xml.End();
        xml.End();
        return xml.Finish(pXml);
    });
}

// ValidateTicket and CreateJob both write their ticket here, so the ticket that was checked and
// the one that is submitted have the same form. The format, source and colour pointers must not be
// null, since strings are built from them.
void WriteTicket(CXmlBuilder& xml, const SCAN_TICKET& ticket)
{
    xml.Start(L"wscn", L"ScanTicket", kNsScan);
    xml.Start(L"wscn", L"JobDescription", kNsScan);
    xml.Element(L"wscn", L"JobName", kNsScan, L"kvdevmgr scan");
    xml.Element(L"wscn", L"JobOriginatingUserName", kNsScan, L"kvdevmgr");
    xml.End();
    xml.Start(L"wscn", L"DocumentParameters", kNsScan);
    xml.Element(L"wscn", L"Format", kNsScan, Widen(ticket.pszFormat));
    Text(xml, L"ImagesToTransfer", ticket.dwImages);
    xml.Element(L"wscn", L"InputSource", kNsScan, Widen(ticket.pszSource));
    xml.Start(L"wscn", L"MediaSides", kNsScan);
    // Only this exact source name asks for both sides; any other source gets a front side alone.
    const bool bDuplex = std::string(ticket.pszSource) == "ADFDuplex";
    for (LPCWSTR pszSide : {L"MediaFront", L"MediaBack"}) {
        // The character at index 5 tells the names apart: F in MediaFront, B in MediaBack. A
        // one-sided ticket stops before the back is started, so no element is left open.
        if (!bDuplex && pszSide[5] == L'B') break;
        xml.Start(L"wscn", pszSide, kNsScan);
        xml.Start(L"wscn", L"ScanRegion", kNsScan);
        // Both sides of a duplex ticket get the same region, colour and resolution, since the
        // ticket holds one set of values.
        Text(xml, L"ScanRegionXOffset", ticket.dwX);
        Text(xml, L"ScanRegionYOffset", ticket.dwY);
        Text(xml, L"ScanRegionWidth", ticket.dwWidth);
        Text(xml, L"ScanRegionHeight", ticket.dwHeight);
        xml.End();
        xml.Element(L"wscn", L"ColorProcessing", kNsScan, Widen(ticket.pszColor));
        xml.Start(L"wscn", L"Resolution", kNsScan);
        Text(xml, L"Width", ticket.wXResolution);
        Text(xml, L"Height", ticket.wYResolution);
        xml.End();
        xml.End();
    }
    // These close MediaSides, DocumentParameters and ScanTicket, innermost first.
    xml.End();
    xml.End();
    xml.End();
}

// Ends in one of three ways: the expected element, a fault turned into a status by StatusOfFault,
// or a parse or protocol error. *ppElement points into *pEnvelope, so the caller must keep the
// envelope alive and unchanged while using it.
HRESULT ReadReply(const std::string& xml, LPCWSTR pszElement, LPCWSTR pszNs, XML_NODE* pEnvelope,
                  const XML_NODE** ppElement, SOAP_FAULT* pFault) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(pEnvelope == nullptr || ppElement == nullptr || pFault == nullptr, E_POINTER);
        *ppElement = nullptr;
        *pFault = SOAP_FAULT();
        KV_RETURN_IF_FAILED(ParseXml(xml, pEnvelope));
        KV_RETURN_HR_IF(pEnvelope->name != L"Envelope" || pEnvelope->ns != kNsSoap, KVWSD_E_PROTOCOL);
        const XML_NODE* pBody = pEnvelope->Child(L"Body", kNsSoap);
        // Only the first child of Body is looked at, so an empty Body cannot be an answer.
        KV_RETURN_HR_IF(pBody == nullptr || pBody->children.empty(), KVWSD_E_PROTOCOL);
        const XML_NODE& first = pBody->children.front();
        // The fault is tested before the expected name, so a fault is reported as such whichever
        // reply the caller waits for.
        if (first.name == L"Fault" && first.ns == kNsSoap) {
            if (const XML_NODE* pCode = first.Child(L"Code", kNsSoap)) {
                // Prefixes are the device's own choice, so just the local part is kept:
                // soap:Sender becomes Sender.
                if (const XML_NODE* pValue = pCode->Child(L"Value", kNsSoap)) pFault->code = LocalPart(pValue->Trimmed());
                if (const XML_NODE* pSub = pCode->Child(L"Subcode", kNsSoap))
                    if (const XML_NODE* pValue = pSub->Child(L"Value", kNsSoap))
                        pFault->subcode = LocalPart(pValue->Trimmed());
            }
            // The reason is text for people and may be missing; it is cut to 256 characters.
            if (const XML_NODE* pReason = first.Child(L"Reason", kNsSoap))
                if (const XML_NODE* pText = pReason->Child(L"Text", kNsSoap)) pFault->reason = pText->Trimmed().substr(0, 256);
            // Callers take a non-empty code as the sign of a fault, so a fault without one is
            // reported as a broken reply.
            KV_RETURN_HR_IF(pFault->code.empty(), KVWSD_E_PROTOCOL);
            return StatusOfFault(*pFault);
        }
        // The namespace must match as well as the name; an element of the same name from elsewhere
        // is not the reply.
        KV_RETURN_HR_IF(first.name != pszElement || first.ns != pszNs, KVWSD_E_PROTOCOL);
        *ppElement = &first;
        return S_OK;
    });
}

// Gathers model, device and hosted service data from the metadata sections, in whatever order they
// come. Names and serial number may be missing, but the scan service's address may not. The result
// is moved out at the end, so a failure leaves *pMetadata empty.
HRESULT ReadMetadata(const XML_NODE& metadata, DEVICE_METADATA* pMetadata) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(pMetadata == nullptr, E_POINTER);
        *pMetadata = DEVICE_METADATA();
        DEVICE_METADATA out;
        for (const XML_NODE& section : metadata.children) {
            if (section.name != L"MetadataSection" || section.ns != kNsMex) continue;
            for (const XML_NODE& item : section.children) {
                if (item.ns != kNsDevProfile) continue;
                if (item.name == L"ThisModel") {
                    if (const XML_NODE* p = item.Child(L"Manufacturer", kNsDevProfile)) out.manufacturer = p->Trimmed();
                    if (const XML_NODE* p = item.Child(L"ModelName", kNsDevProfile)) out.modelName = p->Trimmed();
                } else if (item.name == L"ThisDevice") {
                    if (const XML_NODE* p = item.Child(L"FriendlyName", kNsDevProfile)) out.friendlyName = p->Trimmed();
                    if (const XML_NODE* p = item.Child(L"SerialNumber", kNsDevProfile)) out.serialNumber = p->Trimmed();
                } else if (item.name == L"Relationship") {
                    for (const XML_NODE& hosted : item.children) {
                        // The first scan service with an address wins; once it is stored, further
                        // hosted entries are skipped.
                        if (hosted.name != L"Hosted" || !out.scanService.empty()) continue;
                        const XML_NODE* pTypes = hosted.Child(L"Types", kNsDevProfile);
                        if (pTypes == nullptr) continue;
                        // Types is a list of qualified names; the scan service's is ScannerServiceType.
                        const std::wstring types = L" " + pTypes->Trimmed() + L" ";
                        bool bScan = false;
                        // The spaces added at both ends keep pos - 1 and the index after the name
                        // inside the string. The neighbours are checked so that
                        // wscn:ScannerServiceType counts while ScannerServiceTypeEx and
                        // MyScannerServiceType do not.
                        for (size_t pos = 0; (pos = types.find(kScanServiceType, pos)) != std::wstring::npos; ++pos) {
                            const wchar_t before = types[pos - 1];
                            const wchar_t after = types[pos + wcslen(kScanServiceType)];
                            if ((before == L' ' || before == L':') && (after == L' ' || after == L'\t')) bScan = true;
                        }
                        const XML_NODE* pReference = hosted.Child(L"EndpointReference", kNsAddressing);
                        const XML_NODE* pAddress = pReference ? pReference->Child(L"Address", kNsAddressing) : nullptr;
                        // Both the type and an address are needed. An empty address leaves
                        // scanService empty, so a later entry can still supply it.
                        if (bScan && pAddress) out.scanService = pAddress->Trimmed();
                    }
                }
            }
        }
        KV_RETURN_HR_IF(out.scanService.empty(), KVWSD_E_PROTOCOL);
        *pMetadata = std::move(out);
        return S_OK;
    });
}

// Reads one reply for either purpose: a null pCaps or pState means that part was not asked for and
// is not required. The structures are filled in place and lists are appended to, so callers pass
// fresh ones and move them out only on success.
HRESULT ReadScannerElements(const XML_NODE& response, SCANNER_CAPS* pCaps, SCANNER_STATE* pState) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        const XML_NODE* pElements = response.Child(L"ScannerElements", kNsScan);
        KV_RETURN_HR_IF(pElements == nullptr, KVWSD_E_PROTOCOL);
        bool bConfiguration = false, bStatus = false;
        for (const XML_NODE& data : pElements->children) {
            // An entry marked Valid="false" is passed over, so required data marked that way
            // counts as missing in the checks at the end.
            if (data.name != L"ElementData" || data.Attribute(L"Valid") == L"false") continue;
            if (const XML_NODE* pDescription = data.Child(L"ScannerDescription", kNsScan); pDescription && pCaps) {
                if (const XML_NODE* p = pDescription->Child(L"ScannerName", kNsScan)) pCaps->name = p->Trimmed().substr(0, 256);
            }
            if (const XML_NODE* pConfig = data.Child(L"ScannerConfiguration", kNsScan); pConfig && pCaps) {
                bConfiguration = true;
                if (const XML_NODE* pSettings = pConfig->Child(L"DeviceSettings", kNsScan))
                    if (const XML_NODE* pFormats = pSettings->Child(L"FormatsSupported", kNsScan))
                        for (const XML_NODE& f : pFormats->children)
                            if (f.name == L"FormatValue" && pCaps->formats.size() < kMaxListed)
                                pCaps->formats.push_back(Narrow(f.Trimmed()).substr(0, 64));
                ReadSource(pConfig->Child(L"Platen", kNsScan), L"Platen", &pCaps->platen);
                if (const XML_NODE* pAdf = pConfig->Child(L"ADF", kNsScan)) {
                    // Both sides of the feeder use the same element names, such as ADFColor and
                    // ADFResolutions, so the prefix is ADF for the back as well.
                    ReadSource(pAdf->Child(L"ADFFront", kNsScan), L"ADF", &pCaps->feeder);
                    ReadSource(pAdf->Child(L"ADFBack", kNsScan), L"ADF", &pCaps->feederBack);
                    const XML_NODE* pDuplex = pAdf->Child(L"ADFSupportsDuplex", kNsScan);
                    // A claim of duplex counts only when the front side is usable, since the
                    // feeder is then known to have a size, a mode and a resolution.
                    pCaps->bDuplex = pDuplex && (pDuplex->Trimmed() == L"true" || pDuplex->Trimmed() == L"1") &&
                                     pCaps->feeder.bPresent;
                    // A device may claim duplex without describing a usable back side; the back
                    // then takes the front's capabilities.
                    if (pCaps->bDuplex && !pCaps->feederBack.bPresent) pCaps->feederBack = pCaps->feeder;
                }
            }
            if (const XML_NODE* pStatus = data.Child(L"ScannerStatus", kNsScan); pStatus && pState) {
                bStatus = true;
                if (const XML_NODE* p = pStatus->Child(L"ScannerState", kNsScan)) pState->state = Narrow(p->Trimmed()).substr(0, 64);
                if (const XML_NODE* pReasons = pStatus->Child(L"ScannerStateReasons", kNsScan))
                    for (const XML_NODE& r : pReasons->children)
                        if (r.name == L"ScannerStateReason" && pState->reasons.size() < kMaxListed)
                            pState->reasons.push_back(Narrow(r.Trimmed()).substr(0, 64));
            }
        }
        if (pCaps) {
            // Without a configuration, or with neither a usable platen nor a usable feeder, there
            // is nothing to scan from, so the capabilities are refused as a whole. A missing
            // scanner name is no error.
            KV_RETURN_HR_IF(!bConfiguration, KVWSD_E_PROTOCOL);
            KV_RETURN_HR_IF(!pCaps->platen.bPresent && !pCaps->feeder.bPresent, KVWSD_E_PROTOCOL);
        }
        KV_RETURN_HR_IF(pState && !bStatus, KVWSD_E_PROTOCOL);
        return S_OK;
    });
}

// The id and token are required because later requests send them back; the image figures are
// optional. *pJob is written once everything required has been read.
HRESULT ReadJob(const XML_NODE& response, SCAN_JOB* pJob) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        SCAN_JOB job;
        // Zero is refused along with missing or malformed ids.
        KV_RETURN_HR_IF(!Number(response.Child(L"JobId", kNsScan), 0x7FFFFFFF, &job.dwId) || job.dwId == 0, KVWSD_E_PROTOCOL);
        const XML_NODE* pToken = response.Child(L"JobToken", kNsScan);
        // The token is sent back unchanged by RetrieveImage, so one that is empty or longer than
        // 1024 characters is refused here rather than cut.
        KV_RETURN_HR_IF(pToken == nullptr || pToken->Trimmed().empty() || pToken->Trimmed().size() > 1024, KVWSD_E_PROTOCOL);
        job.token = pToken->Trimmed();
        if (const XML_NODE* pInfo = response.Find(L"MediaFrontImageInfo", kNsScan)) {
            // A missing or malformed figure is not an error; the field keeps the value SCAN_JOB
            // starts with, and the caller has to allow for that.
            Number(pInfo->Child(L"PixelsPerLine", kNsScan), 1000000, &job.dwPixelsPerLine);
            Number(pInfo->Child(L"NumberOfLines", kNsScan), 1000000, &job.dwLines);
            // The limit is four times that of the pixels, which leaves room for four bytes a pixel
            // on the widest line.
            Number(pInfo->Child(L"BytesPerLine", kNsScan), 4000000, &job.dwBytesPerLine);
        }
        *pJob = std::move(job);
        return S_OK;
    });
}

// Goes from the multipart body to its root envelope, from there to the Include reference, and by
// that to the part with the image. A fault is recognised both as a plain envelope and as the root
// part, and is left in *pFault with its status returned.
HRESULT ReadImageReply(const std::string& body, const std::string& contentType, std::string* pImage,
                       SOAP_FAULT* pFault) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(pImage == nullptr || pFault == nullptr, E_POINTER);
        // Cleared before body is read, so pImage must not be the string passed as body.
        pImage->clear();
        *pFault = SOAP_FAULT();
        // Without a ';' find gives npos, and substr then takes the whole value.
        const std::string type = contentType.substr(0, contentType.find(';'));
        XML_NODE envelope;
        const XML_NODE* pResponse = nullptr;
        // A fault comes as a plain envelope.
        if (::_strnicmp(type.c_str(), "multipart/related", 17) != 0) {
            // A fault leaves here with its own status. A well-formed response gets past this line
            // and is then refused, because the image can only arrive as a separate part.
            KV_RETURN_IF_FAILED(ReadReply(body, L"RetrieveImageResponse", kNsScan, &envelope, &pResponse, pFault));
            return KVWSD_E_PROTOCOL;  // an image reply without the image
        }
        std::vector<MIME_PART> parts;
        KV_RETURN_IF_FAILED(ParseMultipart(body, ContentTypeParameter(contentType, "boundary"), &parts));
        std::string start = ContentTypeParameter(contentType, "start");
        // ParseMultipart stores ids without angle brackets, so start must lose them too or it
        // would match no part.
        if (start.size() >= 2 && start.front() == '<' && start.back() == '>') start = start.substr(1, start.size() - 2);
        // When no start is given, the first part is the root, as multipart/related defines it.
        const auto root = start.empty() ? parts.begin()
                                        : std::find_if(parts.begin(), parts.end(),
                                                       [&](const MIME_PART& p) { return p.contentId == start; });
        // The whole body may be as large as an image, so the envelope is held to the XML limit
        // before it is copied and parsed.
        KV_RETURN_HR_IF(root == parts.end() || root->cbBody > kWsdMaxXmlBytes, KVWSD_E_PROTOCOL);
        KV_RETURN_IF_FAILED(ReadReply(body.substr(root->ibBody, root->cbBody), L"RetrieveImageResponse", kNsScan,
                                      &envelope, &pResponse, pFault));
        const XML_NODE* pData = pResponse->Child(L"ScanData", kNsScan);
        // The image is not in ScanData itself; an Include element there names the part that holds
        // it.
        const XML_NODE* pInclude = pData ? pData->Find(L"Include") : nullptr;
        KV_RETURN_HR_IF(pInclude == nullptr, KVWSD_E_PROTOCOL);
        std::string href = Narrow(pInclude->Attribute(L"href"));
        KV_RETURN_HR_IF(::_strnicmp(href.c_str(), "cid:", 4) != 0, KVWSD_E_PROTOCOL);
        // A cid URL is the Content-ID with '%' escapes.
        std::string cid;
        // Starts at 4, past "cid:". A '%' with two hex digits after it becomes one character, so
        // cid:img%401 looks for img@1. Any other '%' is kept as it stands, and the digit checks
        // make sure stoi gets something it can convert.
        for (size_t i = 4; i < href.size(); ++i) {
            if (href[i] == '%' && i + 2 < href.size() && std::isxdigit(static_cast<unsigned char>(href[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(href[i + 2]))) {
                cid += static_cast<char>(std::stoi(href.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                cid += href[i];
            }
        }
        const auto image = std::find_if(parts.begin(), parts.end(), [&](const MIME_PART& p) { return p.contentId == cid; });
        // A reference back to the envelope's own part, or to an empty one, is not an image.
        KV_RETURN_HR_IF(image == parts.end() || image == root || image->cbBody == 0, KVWSD_E_PROTOCOL);
        pImage->assign(body, image->ibBody, image->cbBody);
        return S_OK;
    });
}

// Until GetMetadata or UseScanService has succeeded, the service endpoint is the metadata
// endpoint, so scan requests would go to the metadata path.
HRESULT CScanClient::Open(const ENDPOINT& metadataEndpoint) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        m_metadata = metadataEndpoint;
        m_service = metadataEndpoint;
        m_fault = SOAP_FAULT();
        return m_transport.Open(m_metadata.host, m_metadata.wPort);
    });
}

void CScanClient::Close() noexcept { m_transport.Close(); }

// Sends one request and reads its XML reply. It has no guard of its own and is not noexcept, so it
// is to be called from inside a caller's GuardBoundary. *ppReply points into *pEnvelope, which the
// caller therefore owns and keeps.
HRESULT CScanClient::Exchange(const std::wstring& path, LPCWSTR pszTo, LPCWSTR pszAction, LPCWSTR pszReply,
                              LPCWSTR pszReplyNs, const BODY_WRITER& body, DWORD cbMax, XML_NODE* pEnvelope,
                              const XML_NODE** ppReply)
{
    // Cleared first, so that a failure in building or posting the request does not leave an
    // earlier fault looking like this one's.
    m_fault = SOAP_FAULT();
    std::string message;
    KV_RETURN_IF_FAILED(Envelope(pszTo, pszAction, body, &message));
    HTTP_REPLY reply;
    KV_RETURN_IF_FAILED(m_transport.Post(path, message, cbMax, kWsdXmlTimeoutMs, &reply));
    // A fault may come with any status (400, 500, 503): its envelope says
    // what went wrong; any other reply than 200 without one is the status's.
    const HRESULT hr = ReadReply(reply.body, pszReply, pszReplyNs, pEnvelope, ppReply, &m_fault);
    // The order decides the result. A 503 with a ServerErrorNotAcceptingJobs fault gives
    // KVWSD_E_DEVICE_BUSY, a 503 with a page that is no envelope gives KVWSD_E_HTTP_STATUS, and a
    // 200 with a broken envelope gives ReadReply's own error.
    if (!m_fault.code.empty()) return hr;
    KV_RETURN_HR_IF(reply.dwStatus != 200, KVWSD_E_HTTP_STATUS);
    return hr;
}

// Sends a WS-Transfer Get to the metadata path and adopts the scan service it finds. The caller
// receives the metadata only if that address was accepted; otherwise *pMetadata stays empty and
// m_service is unchanged.
HRESULT CScanClient::GetMetadata(DEVICE_METADATA* pMetadata) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(pMetadata == nullptr, E_POINTER);
        *pMetadata = DEVICE_METADATA();
        XML_NODE envelope;
        const XML_NODE* pReply = nullptr;
        KV_RETURN_IF_FAILED(Exchange(m_metadata.path, m_metadata.Text().c_str(), kTransferGet, L"Metadata", kNsMex,
                                     BODY_WRITER(), kWsdMaxXmlBytes, &envelope, &pReply));
        DEVICE_METADATA metadata;
        KV_RETURN_IF_FAILED(ReadMetadata(*pReply, &metadata));
        KV_RETURN_IF_FAILED(UseScanService(metadata.scanService));
        *pMetadata = std::move(metadata);
        return S_OK;
    });
}

// Needs Open first, since the address is judged against m_metadata. Hosts are compared as text
// without regard to case, so a name and an IP address do not match even when they mean the same
// device.
HRESULT CScanClient::UseScanService(const std::wstring& address) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        ENDPOINT service;
        // The address comes from the device, so one that cannot be parsed is reported as a
        // protocol error, not as a bad argument.
        KV_RETURN_HR_IF(FAILED(ParseEndpoint(address, &service)), KVWSD_E_PROTOCOL);
        // The service is reached on the connection the device's name gives:
        // an address elsewhere would send scans to a host nobody chose.
        KV_RETURN_HR_IF(service.wPort != m_metadata.wPort || ::lstrcmpiW(service.host.c_str(), m_metadata.host.c_str()) != 0,
                        KVWSD_E_PROTOCOL);
        // Host and port were just found equal, so in effect this changes the path, and the open
        // transport can go on being used.
        m_service = std::move(service);
        return S_OK;
    });
}

// Asks for the description and the configuration in one request. The configuration must be in the
// reply; the description only supplies the name.
HRESULT CScanClient::GetCapabilities(SCANNER_CAPS* pCaps) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(pCaps == nullptr, E_POINTER);
        *pCaps = SCANNER_CAPS();
        XML_NODE envelope;
        const XML_NODE* pReply = nullptr;
        // Actions of the scan service are its namespace followed by the operation's name.
        const std::wstring action = std::wstring(kNsScan) + L"/GetScannerElements";
        KV_RETURN_IF_FAILED(Exchange(m_service.path, m_service.Text().c_str(), action.c_str(),
                                     L"GetScannerElementsResponse", kNsScan,
                                     [](CXmlBuilder& xml) {
                                         xml.Start(L"wscn", L"GetScannerElementsRequest", kNsScan);
                                         xml.Start(L"wscn", L"RequestedElements", kNsScan);
                                         xml.Element(L"wscn", L"Name", kNsScan, L"wscn:ScannerDescription");
                                         xml.Element(L"wscn", L"Name", kNsScan, L"wscn:ScannerConfiguration");
                                         xml.End();
                                         xml.End();
                                     },
                                     kWsdMaxXmlBytes, &envelope, &pReply));
        SCANNER_CAPS caps;
        KV_RETURN_IF_FAILED(ReadScannerElements(*pReply, &caps, nullptr));
        *pCaps = std::move(caps);
        return S_OK;
    });
}

// Uses the same operation as GetCapabilities but names only the status. Passing a null pCaps keeps
// ReadScannerElements from demanding a configuration that was not requested.
HRESULT CScanClient::GetStatus(SCANNER_STATE* pState) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(pState == nullptr, E_POINTER);
        *pState = SCANNER_STATE();
        XML_NODE envelope;
        const XML_NODE* pReply = nullptr;
        const std::wstring action = std::wstring(kNsScan) + L"/GetScannerElements";
        KV_RETURN_IF_FAILED(Exchange(m_service.path, m_service.Text().c_str(), action.c_str(),
                                     L"GetScannerElementsResponse", kNsScan,
                                     [](CXmlBuilder& xml) {
                                         xml.Start(L"wscn", L"GetScannerElementsRequest", kNsScan);
                                         xml.Start(L"wscn", L"RequestedElements", kNsScan);
                                         xml.Element(L"wscn", L"Name", kNsScan, L"wscn:ScannerStatus");
                                         xml.End();
                                         xml.End();
                                     },
                                     kWsdMaxXmlBytes, &envelope, &pReply));
        SCANNER_STATE state;
        KV_RETURN_IF_FAILED(ReadScannerElements(*pReply, nullptr, &state));
        *pState = std::move(state);
        return S_OK;
    });
}

// A ticket the device turns down in its reply gives S_OK with *pbValid false. If the device
// answers with a fault such as InvalidArgs instead, the call itself fails with
// KVWSD_E_TICKET_REFUSED, so callers have to check both.
HRESULT CScanClient::ValidateTicket(const SCAN_TICKET& ticket, bool* pbValid) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(pbValid == nullptr, E_POINTER);
        *pbValid = false;
        XML_NODE envelope;
        const XML_NODE* pReply = nullptr;
        const std::wstring action = std::wstring(kNsScan) + L"/ValidateScanTicket";
        KV_RETURN_IF_FAILED(Exchange(m_service.path, m_service.Text().c_str(), action.c_str(),
                                     L"ValidateScanTicketResponse", kNsScan,
                                     [&](CXmlBuilder& xml) {
                                         xml.Start(L"wscn", L"ValidateScanTicketRequest", kNsScan);
                                         WriteTicket(xml, ticket);
                                         xml.End();
                                     },
                                     kWsdMaxXmlBytes, &envelope, &pReply));
        const XML_NODE* pValid = pReply->Find(L"ValidTicket", kNsScan);
        // Without a verdict the reply is an error; it is not read as a refusal.
        KV_RETURN_HR_IF(pValid == nullptr, KVWSD_E_PROTOCOL);
        *pbValid = pValid->Trimmed() == L"true" || pValid->Trimmed() == L"1";
        return S_OK;
    });
}

// The caller keeps the returned job: RetrieveImage needs its id and token, CancelJob and
// GetJobState just the id. On failure *pJob is left reset.
HRESULT CScanClient::CreateJob(const SCAN_TICKET& ticket, SCAN_JOB* pJob) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(pJob == nullptr, E_POINTER);
        *pJob = SCAN_JOB();
        XML_NODE envelope;
        const XML_NODE* pReply = nullptr;
        const std::wstring action = std::wstring(kNsScan) + L"/CreateScanJob";
        KV_RETURN_IF_FAILED(Exchange(m_service.path, m_service.Text().c_str(), action.c_str(),
                                     L"CreateScanJobResponse", kNsScan,
                                     [&](CXmlBuilder& xml) {
                                         xml.Start(L"wscn", L"CreateScanJobRequest", kNsScan);
                                         WriteTicket(xml, ticket);
                                         xml.End();
                                     },
                                     kWsdMaxXmlBytes, &envelope, &pReply));
        return ReadJob(*pReply, pJob);
    });
}

// Follows the steps of Exchange but does not use it, because the reply may be multipart and has
// its own timeout and a size limit set by the caller.
HRESULT CScanClient::RetrieveImage(const SCAN_JOB& job, DWORD cbMax, std::string* pImage) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(pImage == nullptr, E_POINTER);
        pImage->clear();
        // Exchange does this for the other requests; here it has to be done by hand.
        m_fault = SOAP_FAULT();
        std::string message;
        const std::wstring action = std::wstring(kNsScan) + L"/RetrieveImage";
        KV_RETURN_IF_FAILED(Envelope(m_service.Text().c_str(), action.c_str(),
                                     [&](CXmlBuilder& xml) {
                                         xml.Start(L"wscn", L"RetrieveImageRequest", kNsScan);
                                         xml.Start(L"wscn", L"DocumentDescription", kNsScan);
                                         xml.Element(L"wscn", L"DocumentName", kNsScan, L"page");
                                         xml.End();
                                         Text(xml, L"JobId", job.dwId);
                                         xml.Element(L"wscn", L"JobToken", kNsScan, job.token);
                                         xml.End();
                                     },
                                     &message));
        HTTP_REPLY reply;
        KV_RETURN_IF_FAILED(m_transport.Post(m_service.path, message, cbMax, kWsdImageTimeoutMs, &reply));
        const HRESULT hr = ReadImageReply(reply.body, reply.contentType, pImage, &m_fault);
        // As in Exchange, a fault outranks the HTTP status. KVWSD_E_NO_DOCUMENTS, for instance,
        // reaches the caller even when the fault came with status 400 or 500.
        if (!m_fault.code.empty()) return hr;
        KV_RETURN_HR_IF(reply.dwStatus != 200, KVWSD_E_HTTP_STATUS);
        return hr;
    });
}

// Success means that the device sent the expected response element; nothing inside it is read, so
// the envelope is dropped on return.
HRESULT CScanClient::CancelJob(const SCAN_JOB& job) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        XML_NODE envelope;
        const XML_NODE* pReply = nullptr;
        const std::wstring action = std::wstring(kNsScan) + L"/CancelJob";
        return Exchange(m_service.path, m_service.Text().c_str(), action.c_str(), L"CancelJobResponse", kNsScan,
                        [&](CXmlBuilder& xml) {
                            xml.Start(L"wscn", L"CancelJobRequest", kNsScan);
                            Text(xml, L"JobId", job.dwId);
                            xml.End();
                        },
                        kWsdMaxXmlBytes, &envelope, &pReply);
    });
}

// Returns the state as the device words it, cut to 64 characters, and leaves the meaning to the
// caller. *pState is empty whenever the call fails.
HRESULT CScanClient::GetJobState(const SCAN_JOB& job, std::wstring* pState) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(pState == nullptr, E_POINTER);
        pState->clear();
        XML_NODE envelope;
        const XML_NODE* pReply = nullptr;
        const std::wstring action = std::wstring(kNsScan) + L"/GetJobElements";
        KV_RETURN_IF_FAILED(Exchange(m_service.path, m_service.Text().c_str(), action.c_str(),
                                     L"GetJobElementsResponse", kNsScan,
                                     [&](CXmlBuilder& xml) {
                                         xml.Start(L"wscn", L"GetJobElementsRequest", kNsScan);
                                         Text(xml, L"JobId", job.dwId);
                                         xml.Start(L"wscn", L"RequestedElements", kNsScan);
                                         xml.Element(L"wscn", L"Name", kNsScan, L"wscn:JobStatus");
                                         xml.End();
                                         xml.End();
                                     },
                                     kWsdMaxXmlBytes, &envelope, &pReply));
        // A reply that lacks the state, for example because the device left out the requested
        // element, is an error rather than an empty state.
        const XML_NODE* pJobState = pReply->Find(L"JobState", kNsScan);
        KV_RETURN_HR_IF(pJobState == nullptr, KVWSD_E_PROTOCOL);
        *pState = pJobState->Trimmed().substr(0, 64);
        return S_OK;
    });
}

}  // namespace wsd
