#pragma once
// A WS-Scan device: its name, its metadata (WS-Transfer Get), and its scan
// service's operations as SOAP 1.2 messages with WS-Addressing headers.
// Everything read is bounded and checked; faults are mapped to kvwsd.h's
// statuses.

#include "protocols/wsd/soap_transport.h"
#include "protocols/wsd/soap_xml.h"

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace wsd {

/// \brief An http URL: host, port, path.
struct ENDPOINT {
    std::wstring host;  // without brackets
    WORD wPort = 80;
    std::wstring path;  // begins with '/'

    /// "http://HOST:PORT/PATH".
    std::wstring Text() const;
};

/// Parses "http://HOST[:PORT]/PATH"; E_INVALIDARG for anything else.
HRESULT ParseEndpoint(const std::wstring& url, ENDPOINT* pEndpoint) noexcept;
/// Parses a device name, "wsd:" and the metadata endpoint (kvwsd.h).
HRESULT ParseDeviceName(LPCWSTR pszName, ENDPOINT* pEndpoint) noexcept;
/// The device name of a metadata endpoint.
std::wstring DeviceName(const ENDPOINT& endpoint);

/// \brief What the device's metadata says.
struct DEVICE_METADATA {
    std::wstring friendlyName;
    std::wstring manufacturer;
    std::wstring modelName;
    std::wstring serialNumber;
    std::wstring scanService;  // the scan service's address
};

/// Colour modes of a source (bits).
enum WSD_COLOR : DWORD {
    WSD_COLOR_GREY8 = 0x1,  // Grayscale8
    WSD_COLOR_RGB24 = 0x2,  // RGB24
};

/// \brief One source (platen, feeder front, feeder back); sizes in
/// thousandths of an inch.
struct SOURCE_CAPS {
    bool bPresent = false;
    DWORD dwMinWidth = 0, dwMinHeight = 0, dwMaxWidth = 0, dwMaxHeight = 0;
    DWORD dwColorModes = 0;
    std::vector<WORD> xResolutions;  // in the device's order
    std::vector<WORD> yResolutions;
    WORD wOpticalX = 0, wOpticalY = 0;

    bool Offers(WORD wX, WORD wY) const noexcept;
};

/// \brief The parts of ScannerDescription and ScannerConfiguration the driver uses.
struct SCANNER_CAPS {
    std::wstring name;               // ScannerName
    std::vector<std::string> formats;  // FormatValue: "png", "jfif", "dib", ...
    SOURCE_CAPS platen;
    SOURCE_CAPS feeder;              // ADFFront
    SOURCE_CAPS feederBack;          // ADFBack
    bool bDuplex = false;            // ADFSupportsDuplex
};

/// \brief ScannerStatus.
struct SCANNER_STATE {
    std::string state;                 // "Idle", "Processing", "Stopped"
    std::vector<std::string> reasons;  // ScannerStateReason values
};

/// \brief A scan ticket; sizes in thousandths of an inch.
struct SCAN_TICKET {
    LPCSTR pszSource = "Platen";  // "Platen", "ADF", "ADFDuplex"
    LPCSTR pszFormat = "png";
    LPCSTR pszColor = "RGB24";   // "RGB24", "Grayscale8"
    WORD wXResolution = 300, wYResolution = 300;
    DWORD dwX = 0, dwY = 0, dwWidth = 0, dwHeight = 0;
    DWORD dwImages = 1;          // ImagesToTransfer: 1 on the platen, 0 (all) from the feeder
};

/// \brief A job the device made.
struct SCAN_JOB {
    DWORD dwId = 0;
    std::wstring token;
    DWORD dwPixelsPerLine = 0, dwLines = 0, dwBytesPerLine = 0;  // what the device says it will send
};

/// \brief A SOAP fault as the device sent it.
struct SOAP_FAULT {
    std::wstring code;     // "Sender", "Receiver" (local names)
    std::wstring subcode;  // "ClientErrorNoImagesAvailable", ...
    std::wstring reason;
};

/// The status a fault's subcode means (KVWSD_E_FAULT when none of its own).
HRESULT StatusOfFault(const SOAP_FAULT& fault) noexcept;

/// Message builders and readers, apart from the wire so that tests and
/// the soak feed them.
using BODY_WRITER = std::function<void(CXmlBuilder&)>;
/// An envelope to pszTo with the action, a message ID and the body written.
HRESULT Envelope(LPCWSTR pszTo, LPCWSTR pszAction, const BODY_WRITER& body, std::string* pXml) noexcept;
/// A scan ticket as the body of a request (ValidateScanTicket, CreateScanJob).
void WriteTicket(CXmlBuilder& xml, const SCAN_TICKET& ticket);
/// Reads a reply envelope: its body's first element, which must be
/// pszElement in pszNs, or a fault (*pFault filled, its status returned).
HRESULT ReadReply(const std::string& xml, LPCWSTR pszElement, LPCWSTR pszNs, XML_NODE* pEnvelope,
                  const XML_NODE** ppElement, SOAP_FAULT* pFault) noexcept;
HRESULT ReadMetadata(const XML_NODE& metadata, DEVICE_METADATA* pMetadata) noexcept;
HRESULT ReadScannerElements(const XML_NODE& response, SCANNER_CAPS* pCaps, SCANNER_STATE* pState) noexcept;
HRESULT ReadJob(const XML_NODE& response, SCAN_JOB* pJob) noexcept;
/// The image of a RetrieveImage reply: its multipart body (boundary and
/// start from contentType) read, the envelope checked, the part its
/// xop:Include names copied out.
HRESULT ReadImageReply(const std::string& body, const std::string& contentType, std::string* pImage,
                       SOAP_FAULT* pFault) noexcept;

/// \brief The device's metadata endpoint and scan service.  Not thread-safe.
class CScanClient {
public:
    HRESULT Open(const ENDPOINT& metadataEndpoint) noexcept;
    void Close() noexcept;

    /// WS-Transfer Get of the metadata; takes the scan service's address
    /// from it (which must be on the endpoint's host and port).
    HRESULT GetMetadata(DEVICE_METADATA* pMetadata) noexcept;
    /// Uses this address for the scan service (one GetMetadata found).
    HRESULT UseScanService(const std::wstring& address) noexcept;

    HRESULT GetCapabilities(SCANNER_CAPS* pCaps) noexcept;
    HRESULT GetStatus(SCANNER_STATE* pState) noexcept;
    HRESULT ValidateTicket(const SCAN_TICKET& ticket, bool* pbValid) noexcept;
    HRESULT CreateJob(const SCAN_TICKET& ticket, SCAN_JOB* pJob) noexcept;
    /// The next image of the job, at most cbMax bytes; KVWSD_E_NO_DOCUMENTS
    /// when the device has no more.
    HRESULT RetrieveImage(const SCAN_JOB& job, DWORD cbMax, std::string* pImage) noexcept;
    HRESULT CancelJob(const SCAN_JOB& job) noexcept;
    /// JobState of the job ("Pending", "Processing", "Completed", "Aborted", "Canceled").
    HRESULT GetJobState(const SCAN_JOB& job, std::wstring* pState) noexcept;

    /// The fault of the last call that failed with one (empty otherwise).
    const SOAP_FAULT& LastFault() const noexcept { return m_fault; }

private:
    HRESULT Exchange(const std::wstring& path, LPCWSTR pszTo, LPCWSTR pszAction, LPCWSTR pszReply,
                     LPCWSTR pszReplyNs, const BODY_WRITER& body, DWORD cbMax, XML_NODE* pEnvelope, const XML_NODE** ppReply);

    ENDPOINT m_metadata;
    ENDPOINT m_service;
    CSoapTransport m_transport;
    SOAP_FAULT m_fault;
};

}  // namespace wsd
