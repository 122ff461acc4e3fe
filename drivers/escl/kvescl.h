#pragma once
// kvescl.dll, the driver for network scanners that speak eSCL themselves
// (HTTP and XML, no host and no vendor driver): what a client needs to know
// to drive it.  The driver contract leaves the meaning of SCANNER_PARAMETERS
// and BUFFER_INFO to each driver; this driver keeps the SANE network
// driver's conventions (kvsane.h) wherever eSCL allows.

#include <windows.h>

/// Class identifier of the driver; "kvscan add URL" stores it as the
/// device's "VornicCLSID".
// {8E4A1C57-3B6D-4F29-A0E8-5D7C2B9F1E36}
inline constexpr CLSID CLSID_KVEsclScanner = {
    0x8E4A1C57, 0x3B6D, 0x4F29, {0xA0, 0xE8, 0x5D, 0x7C, 0x2B, 0x9F, 0x1E, 0x36}};

// ---------------------------------------------------------------------------
// Device names (OpenScannerSession's pszDevName, the store's "NetworkDeviceID")
//
//   http://HOST[:PORT]/PATH      https://HOST[:PORT]/PATH
//
//   HOST     a host name or IPv4 address, or an IPv6 address in brackets
//            ("http://[::1]:8080/eSCL"); compared without regard to case
//   PORT     1..65535; 80 for http, 443 for https when absent
//   PATH     the scanner's base path as it announces it (often "eSCL"),
//            without a trailing '/'; at most 255 characters, no '?', '#',
//            spaces or control characters; may be empty
//
// Requests go to BASE/ScannerCapabilities, BASE/ScannerStatus and
// BASE/ScanJobs.  A session holds the parsed capabilities; it opens with
// one GET of the capabilities (OpenScannerSession fails when they cannot be
// read) and holds no connection between calls that the system does not
// keep alive for it.
//
// HTTPS: scanners have certificates of their own making.  The driver
// accepts one certificate per device: the one whose SHA-256 fingerprint
// (of its DER encoding, 64 lower-case hexadecimal digits) is kept below
// HKEY_CURRENT_USER\kEsclSettingsKey\HOST:PORT as "CertificateSha256"
// ("kvscan add URL" writes it).  Any other certificate, or none kept, fails
// the call with KVESCL_E_CERTIFICATE_CHANGED / KVESCL_E_CERTIFICATE_UNKNOWN
// before the reply is used; the error info (GetErrorInfo) then names the
// kept and the offered fingerprint.
//
// Redirects: the driver follows none.  A redirect to the same scheme, host
// and port is followed (at most kEsclMaxRedirects times); one elsewhere
// fails with KVESCL_E_REDIRECT.
//
// Locks: LockScanner takes a lock per device (a named mutex of the
// session, as the SANE driver does), waiting up to dwTimeout milliseconds.
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// SCANNER_CAPABILITIES as the driver fills it, from ScannerCapabilities:
//   byModelNumber            the device's MakeAndModel, cut at 15 bytes
//                            (or the model number the object was made with)
//   wOpticalResolution,      the largest resolution offered (discrete
//   wMaximumX/YResolution    resolutions, or the top of a range)
//   wMinimumResolution       the smallest
//   dwMaximumWidth/Height    MaxWidth/MaxHeight of the source (300ths of an
//                            inch) in thousandths of an inch, rounded down
//   dwMinimumWidth/Height    MinWidth/MinHeight likewise (at least 1)
//   dwScanModesSupported     KVESCL_MODE_* for the colour modes offered:
//                            RGB24 or RGB48 colour, Grayscale8 or
//                            Grayscale16 grey, BlackAndWhite1 black and white
//   byColorBitsPerChannel,   the depths of each mode, 8 before 16 (RGB24 8,
//   byGreyBitsPerChannel     RGB48 16; Grayscale8 8, Grayscale16 16), grey's
//                            list ending in 1 when black and white is
//                            offered (the SANE driver's lists)
//   wPaperPath               KVESCL_SOURCE_BIT_* for the sources the device
//                            has (platen, feeder, duplex feeder)
//   every other field        zero
// The sizes and modes are the platen's, or the feeder's when the device has
// no platen.
//
// SCANNER_PARAMETERS as the driver reads it:
//   dwLeft, dwTop        top-left corner of the area, thousandths of an inch
//                        from the corner of the source's area; sent as the
//                        ScanRegion's XOffset/YOffset in 300ths (rounded)
//   dwWidth, dwLength    size of the area likewise (Width/Height, at least 1)
//   wXResolution,        dots per inch: XResolution/YResolution; both must
//   wYResolution         be a pair the device offers
//   dwScanMode           one of the KVESCL_MODE_* values
//   byBitsPerChannel     0 (the mode's own: 1 for black and white, else 8
//                        where offered), or a depth the capabilities list
//                        for the mode (16 for RGB48 and Grayscale16)
//   wScanMethod          the source, the values every driver reads
//                        (kvscanopt.h's KVSRC_*): KVESCL_SOURCE_PLATEN (1),
//                        KVESCL_SOURCE_FEEDER (2), KVESCL_SOURCE_FEEDER_DUPLEX
//                        (3); 0 keeps the session's source (the platen at first)
//   every other field    ignored
// Values the device does not offer fail with KVESCL_E_NOT_OFFERED (mode,
// resolution, source) or E_INVALIDARG (an area beyond the source's).
// SetScannerParameters and GetBufferInfo take the fields that changed since
// the record before (the first record whole): what the device options set
// since stays for the fields a record repeats, so that a client may set the
// record, then options, then ask GetBufferInfo with the same record for the
// page the scan will have.  ResetScanner forgets the record.
//
// BUFFER_INFO as the driver fills it:
//   dwPixelWidth         Width * resolution / 300, halves rounded up
//   dwPixelHeight        Height likewise
//   dwBytesPerLine       3 * dwPixelWidth (colour) or dwPixelWidth (grey),
//                        twice that at 16 bits; (dwPixelWidth + 7) / 8 in
//                        black and white; no pad bytes
//   dwReserved[0]        bits per sample of the page (1, 8 or 16)
//   other dwReserved     zero
//
// The page is dwBytesPerLine * dwPixelHeight bytes, lines top to bottom,
// pixels left to right: colour as R, G, B samples; grey as one sample, 0
// black; black and white as bits, most significant first, a set bit black;
// 16-bit samples least significant byte first (the SANE driver's page).
// The device's image (PNG preferred, else JPEG, else another format it
// offers that the system's imaging component decodes, in any pixel format
// it reads) is converted to that form: 16-bit samples into an 8-bit page
// keep their high byte, grey into black and white is black below half.  An
// image larger than promised is cut, a smaller one filled with white; the
// driver holds only the image's own lines (memory grows with the image, not
// with the page promised: a page of 480 MB from a one-pixel image holds
// one line).
//
// Scanning: StartScan on the platen makes one scan job and fetches its page.
// On a feeder, the first StartScan makes one job for the whole batch (after
// the device's status says the feeder is loaded); every StartScan fetches the
// job's next page; when the device has no more, StartScan fails with
// KVESCL_E_NO_DOCUMENT and the batch has ended, unless the device's status,
// read once more, says why it stopped: the paper jammed (ScannerAdfJam,
// ...Mispick, ...MultipickDetected, ...DuplexPageTooShort/TooLong:
// KVDRV_E_JAMMED), the feeder's hatch is open (ScannerAdfHatchOpen:
// KVDRV_E_COVER_OPEN) or the device stopped (State Stopped or Down:
// KVESCL_E_DEVICE_STOPPED); the pages before it were whole.  StartScan
// fetches the whole page: it ends once the page has gone kEsclPageStallMs
// without a byte (KVESCL_E_CONNECTION_LOST), never while the page keeps
// coming (short of kEsclPageBoundMs); a session's interrupt (StopScan from
// another thread) ends it at the page's next bytes (KVESCL_E_CANCELLED).  New parameters, StopScan,
// ResetScanner and CloseScannerSession cancel (DELETE) a job that has pages
// left.  ReadScanEx hands out the page and answers S_FALSE with no bytes at
// its end; ReadScan does the same and zeroes what it could not fill.
//
// Device options: the driver object answers QueryInterface for
// IScannerOptions (kvscanopt.h).  A session's options come from the
// device's ScannerCapabilities; each holds the session's choice for the
// next scan job, which StartScan posts as its ScanSettings:
//
//   name             type    unit  constraint: values             ScanSettings
//   source           string        "Flatbed", "ADF", "ADF Duplex"   pwg:InputSource,
//                                  (the sources the device has)     scan:Duplex
//   mode             string        "Color" (RGB24, RGB48), "Gray"   scan:ColorMode
//                                  (Grayscale8, Grayscale16),
//                                  "Lineart" (BlackAndWhite1) as
//                                  the source offers
//   resolution       int     dpi   the source's discrete resolutions scan:XResolution,
//                                  (word list), or its range        scan:YResolution
//                                  (steps from the device's Min; a
//                                  Min of 0 starts at its first
//                                  step, a Min above Max is taken
//                                  the right way round); of more
//                                  than 64 discrete ones, the
//                                  smallest, the largest and 62
//                                  spread evenly between them
//   depth            int     bit   8, 16: the depths the source     scan:ColorMode
//                                  offers for the mode; only when
//                                  some source offers 16 bits,
//                                  inactive in black and white
//   intent           string        the source's SupportedIntents    scan:Intent
//                                  (Document, TextAndGraphic, Photo,
//                                  Preview, ...); "Document" at first
//                                  when offered, else the first;
//                                  only when some source lists them,
//                                  inactive on a source without
//   document-format  string        the source's image formats (MIME pwg:DocumentFormat,
//                                  types), at first PNG, else JPEG, scan:DocumentFormatExt
//                                  else the first
//   tl-x, tl-y,      fixed   mm    0..the source's MaxWidth /       pwg:ScanRegion in
//   br-x, br-y                     MaxHeight; the area's corners    300ths of an inch
//   brightness,      int           the device's xxxSupport range    scan:Brightness,
//   contrast,                      (Min..Max in steps of Step),     scan:Contrast, ...,
//   sharpen,                       its Normal at first; each only   scan:CompressionFactor
//   threshold,                     when advertised (Brightness-,
//   gamma,                         Contrast-, Sharpen-, Threshold-,
//   compression                    Gamma-, CompressionFactorSupport);
//                                  gamma and compression advanced
//
// with three groups ("Scan mode", "Geometry", "Enhancement", the last only
// with an adjustment).  An advertised adjustment is always sent, at its
// Normal until set.  Strings match without regard to case
// (KVOPT_INFO_INEXACT when the spelling differs).  A value outside the
// constraint fails with KVOPT_E_OUT_OF_RANGE and changes nothing; a range
// value between steps is taken at the nearest step, a corner at the
// nearest 300th of an inch (both KVOPT_INFO_INEXACT, the value written
// back).  resolution, mode, depth and the corners answer
// KVOPT_INFO_RELOAD_PARAMS when they change the page (mode also
// KVOPT_INFO_RELOAD_OPTIONS where there is a depth option); source answers KVOPT_INFO_RELOAD_OPTIONS |
// KVOPT_INFO_RELOAD_PARAMS and takes the new source's nearest values for
// what it lacks (mode, resolution, format, intent; an area beyond it
// becomes its whole area).  A corner below or right of its opposite is
// allowed while setting; GetBufferInfo and StartScan then fail with
// E_INVALIDARG.  While a scan runs (StartScan to StopScan, or a feeder's
// batch) sets answer KVOPT_E_BUSY.  No option is automatic and none is a
// button (KVOPT_E_NO_AUTOMATIC, KVOPT_E_WRONG_TYPE).
//
// Lamp: GetLampStatus answers 1, LampOn and LampOff succeed and do nothing.
// Gamma tables: not offered (SetGammaTable answers E_NOTIMPL).
// ---------------------------------------------------------------------------

/// Scan modes: the bits of SCANNER_CAPABILITIES::dwScanModesSupported and
/// the values of SCANNER_PARAMETERS::dwScanMode (the SANE driver's values).
enum KVESCL_MODE : DWORD {
    KVESCL_MODE_BLACK_WHITE = 0x1,  // BlackAndWhite1
    KVESCL_MODE_GREY = 0x2,         // Grayscale8; Grayscale16 at 16 bits
    KVESCL_MODE_COLOR = 0x4,        // RGB24; RGB48 at 16 bits
};

/// Sources: SCANNER_PARAMETERS::wScanMethod.
enum KVESCL_SOURCE : WORD {
    KVESCL_SOURCE_DEFAULT = 0,        // KVSRC_DEFAULT
    KVESCL_SOURCE_PLATEN = 1,         // KVSRC_FLATBED
    KVESCL_SOURCE_FEEDER = 2,         // KVSRC_FEEDER
    KVESCL_SOURCE_FEEDER_DUPLEX = 3,  // KVSRC_DUPLEX
};
/// Sources the device has: bits of SCANNER_CAPABILITIES::wPaperPath
/// (kvscanopt.h's KVSRC_PATH_*).
enum KVESCL_SOURCE_BIT : WORD {
    KVESCL_SOURCE_BIT_PLATEN = 0x1,
    KVESCL_SOURCE_BIT_FEEDER = 0x2,
    KVESCL_SOURCE_BIT_FEEDER_DUPLEX = 0x4,
};

/// How long a connection may take to be made.
inline constexpr DWORD kEsclConnectTimeoutMs = 5000;
/// How long an XML reply (capabilities, status) may take as a whole.
inline constexpr DWORD kEsclXmlTimeoutMs = 10000;
/// How long a page may go without a byte, from its request to its last
/// byte (the SANE driver's bound on a page without a line): a device that
/// stops sending ends the page with KVESCL_E_CONNECTION_LOST; one that keeps
/// sending, however slowly, is never cut short of kEsclPageBoundMs.  The
/// environment variable KVESCL_PAGE_STALL_MS (100 up to this value) makes
/// it shorter, for tests.
inline constexpr DWORD kEsclPageStallMs = 30000;
/// How long a page may take as a whole, from its request to its last byte:
/// two hours, far beyond the slowest real scan (a 1200 dpi colour page of a
/// slow device takes minutes); only a device that sends a byte now and then
/// for ever meets it.
inline constexpr DWORD kEsclPageBoundMs = 2 * 60 * 60 * 1000;
/// The largest XML reply the driver reads.
inline constexpr DWORD kEsclMaxXmlBytes = 1024 * 1024;
/// The largest image the driver reads: twice the page it promised, plus this.
inline constexpr DWORD kEsclImageSlackBytes = 1024 * 1024;
/// How long a busy device (503) is asked again, once a second.
inline constexpr DWORD kEsclBusyRetryMs = 10000;
/// Redirects to the same scheme, host and port followed per request.
inline constexpr DWORD kEsclMaxRedirects = 3;
/// Below HKEY_CURRENT_USER: the driver's per-user settings.
inline constexpr wchar_t kEsclSettingsKey[] = L"Software\\Kvdevmgr\\eSCL";

// ---------------------------------------------------------------------------
// Statuses (returned and, as the driver error code, in *pdwErrorCode)
// ---------------------------------------------------------------------------

/// The feeder has no (more) documents: the SANE driver's "no document"
/// status, KVSANE_E_SANE(7).
inline constexpr HRESULT KVESCL_E_NO_DOCUMENT = static_cast<HRESULT>(0x80040307);
/// The device could not be reached (nothing listens, unknown host, no
/// connection within kEsclConnectTimeoutMs).
inline constexpr HRESULT KVESCL_E_UNREACHABLE = static_cast<HRESULT>(0x80040480);
/// The connection broke, or a reply did not come within its time.
inline constexpr HRESULT KVESCL_E_CONNECTION_LOST = static_cast<HRESULT>(0x80040481);
/// The device sent what eSCL does not allow: XML that is not well formed or
/// beyond kEsclMaxXmlBytes, capabilities without a source, an image that
/// does not decode or is larger than allowed, a job without a Location.
inline constexpr HRESULT KVESCL_E_PROTOCOL = static_cast<HRESULT>(0x80040482);
/// The device answered an HTTP status the operation does not expect.
inline constexpr HRESULT KVESCL_E_HTTP_STATUS = static_cast<HRESULT>(0x80040483);
/// The device stayed busy (503) for kEsclBusyRetryMs.
inline constexpr HRESULT KVESCL_E_DEVICE_BUSY = static_cast<HRESULT>(0x80040485);
/// The device refused the scan settings (409).
inline constexpr HRESULT KVESCL_E_SETTINGS_REFUSED = static_cast<HRESULT>(0x80040486);
/// The device lacks a mode, resolution or source the parameters need.
inline constexpr HRESULT KVESCL_E_NOT_OFFERED = static_cast<HRESULT>(0x80040488);
/// The device redirected a request to another scheme, host or port.
inline constexpr HRESULT KVESCL_E_REDIRECT = static_cast<HRESULT>(0x80040489);
/// The device offered a certificate other than the one kept for it.
inline constexpr HRESULT KVESCL_E_CERTIFICATE_CHANGED = static_cast<HRESULT>(0x8004048A);
/// No certificate is kept for the device (add it with kvscan first).
inline constexpr HRESULT KVESCL_E_CERTIFICATE_UNKNOWN = static_cast<HRESULT>(0x8004048B);
/// StopScan from another thread ended the page being fetched (the SANE
/// driver's cancel status, KVSANE_E_SANE(2)).
inline constexpr HRESULT KVESCL_E_CANCELLED = static_cast<HRESULT>(0x80040302);
/// The device no longer knows the scan job (404 before its first page).
inline constexpr HRESULT KVESCL_E_JOB_GONE = static_cast<HRESULT>(0x8004048C);
/// The device stopped (its State Stopped or Down) before the feeder was
/// empty: the batch is not complete.
inline constexpr HRESULT KVESCL_E_DEVICE_STOPPED = static_cast<HRESULT>(0x8004048D);
