#pragma once
// kvwsd.dll, the driver for network scanners that speak WS-Scan (SOAP over
// HTTP, found by WS-Discovery): what a client needs to know to drive it.
// It keeps the eSCL driver's conventions (kvescl.h) for SCANNER_PARAMETERS,
// BUFFER_INFO, the page's layout and the feeder wherever WS-Scan allows.

#include <windows.h>

/// Class identifier of the driver; "kvscan add" stores it as the device's
/// "VornicCLSID".
// {48CE42FD-0C0A-4C86-9028-57B8C984602D}
inline constexpr CLSID CLSID_KVWsdScanner = {
    0x48CE42FD, 0x0C0A, 0x4C86, {0x90, 0x28, 0x57, 0xB8, 0xC9, 0x84, 0x60, 0x2D}};

// ---------------------------------------------------------------------------
// Device names (OpenScannerSession's pszDevName, the store's "NetworkDeviceID")
//
//   wsd:http://HOST[:PORT]/PATH
//
//   the marker "wsd:" followed by the device's metadata endpoint, the
//   address a WS-Transfer Get of the device's metadata goes to (what
//   WS-Discovery's XAddrs names; often port 5357 and a path of the device's
//   own).  HOST, PORT and PATH are as in an eSCL device name (kvescl.h):
//   a host name, an IPv4 address or an IPv6 address in brackets; PORT
//   1..65535, 80 when absent; PATH at most 255 characters, no '?', '#',
//   spaces or control characters.  The marker keeps these names apart from
//   the eSCL driver's, which are bare URLs: the same device may be added
//   through both.  Only plain HTTP is spoken (a device's WS-Scan service
//   over HTTPS is not reached).
//
// A session asks the metadata endpoint for the device's metadata once
// (Get), takes the address of its scan service from it (the hosted service
// of type ScannerServiceType; it must be on the same host and port), and
// then reads the service's ScannerDescription and ScannerConfiguration
// (GetScannerElements); OpenScannerSession fails when any of them cannot
// be read.
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// SCANNER_CAPABILITIES, SCANNER_PARAMETERS and BUFFER_INFO are the eSCL
// driver's (kvescl.h), read from ScannerConfiguration: the sizes are the
// platen's (else the feeder's) PlatenMinimumSize / PlatenMaximumSize in
// thousandths of an inch as they are, the resolutions its listed Widths
// (wOpticalResolution its OpticalResolution), the modes KVWSD_MODE_* for
// its ColorEntry values RGB24 and Grayscale8, wPaperPath kvscanopt.h's
// KVSRC_PATH_* for Platen, ADF and ADFSupportsDuplex; byModelNumber the
// metadata's ModelName cut at 15 bytes (or the model number the object was
// made with).  SCANNER_PARAMETERS' area is sent as the ticket's ScanRegion
// in thousandths of an inch as given; the resolution must be one listed
// across and down.  BUFFER_INFO: pixels are thousandths * resolution /
// 1000, halves rounded up.
//
// Scanning: StartScan on the platen makes one job (ImagesToTransfer 1) and
// retrieves its image.  On a feeder the first StartScan makes one job for
// the batch (ImagesToTransfer 0); every StartScan retrieves the job's next
// image; when the device has none left (ClientErrorNoImagesAvailable, or
// the job is gone after at least one image) StartScan fails with
// KVDRV_E_NO_DOCUMENTS and the batch has ended.  New parameters, StopScan,
// ResetScanner and CloseScannerSession send CancelJob for a batch still
// open.  A device that is not accepting jobs is asked again once a second
// for kWsdBusyRetryMs.  The image (PNG preferred, else TIFF, DIB or JPEG as
// the device lists them) is decoded by the system's imaging component at
// its own size: after StartScan, GetBufferInfo with the record the scan
// started with reports the page as the device sent it (a device that
// rounds its pixel count otherwise gives a page of its own width and
// height), with dwReserved[KVBUF_BITS_PER_SAMPLE], [KVBUF_X_RESOLUTION] and
// [KVBUF_Y_RESOLUTION] filled; before it, the page the settings promise.
// A record changes only the fields that differ from the record before it:
// an option set stays set until the client changes it.
//
// Device options (IScannerOptions): source ("Flatbed", "ADF", "ADF
// Duplex", the sources the device has), mode ("Color", "Gray"),
// resolution (the source's listed resolutions, a word list), tl-x, tl-y,
// br-x, br-y (fixed, mm, 0..the source's maximum; the nearest thousandth
// of an inch is taken, KVOPT_INFO_INEXACT), in the groups "Scan mode" and
// "Geometry"; they follow the eSCL driver's rules for sets, reloads and
// busy sessions.  Lamp: always on.  Gamma tables: E_NOTIMPL.
//
// Faults: a device's SOAP fault is named in the error info (GetErrorInfo):
// its subcode and reason.
// ---------------------------------------------------------------------------

/// Sources: SCANNER_PARAMETERS::wScanMethod (kvscanopt.h's KVSRC_*).
enum KVWSD_SOURCE : WORD {
    KVWSD_SOURCE_DEFAULT = 0,
    KVWSD_SOURCE_PLATEN = 1,
    KVWSD_SOURCE_FEEDER = 2,
    KVWSD_SOURCE_FEEDER_DUPLEX = 3,
};

/// Scan modes: SCANNER_PARAMETERS::dwScanMode and the bits of
/// SCANNER_CAPABILITIES::dwScanModesSupported (the eSCL driver's values).
enum KVWSD_MODE : DWORD {
    KVWSD_MODE_GREY = 0x2,   // Grayscale8
    KVWSD_MODE_COLOR = 0x4,  // RGB24
};

/// How long a connection may take to be made.
inline constexpr DWORD kWsdConnectTimeoutMs = 5000;
/// How long a SOAP exchange without an image may take as a whole.
inline constexpr DWORD kWsdXmlTimeoutMs = 10000;
/// How long an image (RetrieveImage) may take, from the request to its last byte.
inline constexpr DWORD kWsdImageTimeoutMs = 120000;
/// The largest SOAP message the driver reads (an envelope, or the envelope
/// part of an image reply).
inline constexpr DWORD kWsdMaxXmlBytes = 1024 * 1024;
/// The largest image reply: twice the page it promised, plus this.
inline constexpr DWORD kWsdImageSlackBytes = 1024 * 1024;
/// How long a device that is not accepting jobs is asked again, once a second.
inline constexpr DWORD kWsdBusyRetryMs = 10000;

// ---------------------------------------------------------------------------
// Statuses (returned and, as the driver error code, in *pdwErrorCode)
// ---------------------------------------------------------------------------

/// The device could not be reached (nothing listens, no connection within
/// kWsdConnectTimeoutMs).
inline constexpr HRESULT KVWSD_E_UNREACHABLE = static_cast<HRESULT>(0x800404A0);
/// The connection broke, or a reply did not come within its time.
inline constexpr HRESULT KVWSD_E_CONNECTION_LOST = static_cast<HRESULT>(0x800404A1);
/// The device sent what WS-Scan does not allow: XML that is not well formed,
/// too deep or beyond kWsdMaxXmlBytes, a reply that is not the operation's,
/// metadata without a scan service, an image reply whose parts are cut or
/// malformed, an image that does not decode or is larger than allowed.
inline constexpr HRESULT KVWSD_E_PROTOCOL = static_cast<HRESULT>(0x800404A2);
/// The device answered an HTTP status without a SOAP fault.
inline constexpr HRESULT KVWSD_E_HTTP_STATUS = static_cast<HRESULT>(0x800404A3);
/// The device answered a SOAP fault the operation has no status of its own
/// for (its code and reason are in the error info).
inline constexpr HRESULT KVWSD_E_FAULT = static_cast<HRESULT>(0x800404A4);
/// The device was not accepting jobs (ServerErrorNotAcceptingJobs,
/// ServerErrorTemporaryError) for kWsdBusyRetryMs.
inline constexpr HRESULT KVWSD_E_DEVICE_BUSY = static_cast<HRESULT>(0x800404A5);
/// The device refused the scan ticket (InvalidArgs, ClientErrorFormatNotSupported, ...).
inline constexpr HRESULT KVWSD_E_TICKET_REFUSED = static_cast<HRESULT>(0x800404A6);
/// The device no longer knows the scan job (ClientErrorJobIdNotFound,
/// ClientErrorInvalidJobToken, ClientErrorJobCancelled).
inline constexpr HRESULT KVWSD_E_JOB_GONE = static_cast<HRESULT>(0x800404A7);
/// The device lacks a mode, resolution or source the parameters need.
inline constexpr HRESULT KVWSD_E_NOT_OFFERED = static_cast<HRESULT>(0x800404A8);
/// The device has no (more) images for the job (ClientErrorNoImagesAvailable):
/// kvscanopt.h's KVDRV_E_NO_DOCUMENTS, the same value.
inline constexpr HRESULT KVWSD_E_NO_DOCUMENTS = static_cast<HRESULT>(0x80040307);
