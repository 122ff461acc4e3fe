#pragma once
// kvsane.dll, the driver for scanners served by a SANE network daemon
// (saned): what a client needs to know to drive it.  The driver contract
// leaves the meaning of SCANNER_PARAMETERS and BUFFER_INFO to each driver;
// this driver keeps the sample driver's conventions wherever SANE allows.

#include <kvdevmgr/store_schema.h>

#include <windows.h>

/// Class identifier of the driver; "kvscan add" stores it as the device's
/// "VornicCLSID".
// {5C0B7E32-9A41-4D0E-8F3B-6A2D9E1C4B70}
inline constexpr CLSID CLSID_KVSaneNetworkScanner = {
    0x5C0B7E32, 0x9A41, 0x4D0E, {0x8F, 0x3B, 0x6A, 0x2D, 0x9E, 0x1C, 0x4B, 0x70}};

// ---------------------------------------------------------------------------
// Device names (OpenScannerSession's pszDevName, the store's "NetworkDeviceID")
//
//   sane://HOST[:PORT]/DEVICE
//
//   HOST     a host name or IPv4 address, or an IPv6 address in brackets
//            ("sane://[::1]:6566/test:0")
//   PORT     the daemon's TCP port, 1..65535; 6566 when absent
//   DEVICE   the SANE device name as the daemon lists it ("test:0",
//            "net-backend:192.0.2.7"); everything after the first '/' after
//            the host, 1..255 bytes once decoded.  The whole name is
//            printable ASCII (0x20..0x7E): each byte of the SANE name
//            outside it, and every '%', is written %XX (two hexadecimal
//            digits, either case), so "café:0" in UTF-8 is "caf%C3%A9:0" and
//            in Latin-1 "caf%E9:0"; kvscan add writes names in this form.
//            A name with any other character (one a code page conversion
//            may have changed on its way) or a '%' that starts no triplet
//            fails with E_INVALIDARG: the driver never opens a device under
//            a name that may not be the one stored.
//
// The I/O type passed with the name is not looked at.  Two names denote the
// same device (and share its lock) when host (without regard to case), port
// and device name are equal.
//
// A session is one control connection to the daemon: OpenScannerSession
// connects (kSaneConnectTimeoutMs), initialises the protocol (version 1.0.3),
// opens the device, answers the daemon's authorization requests, and reads
// the option descriptors; CloseScannerSession closes the device and ends the
// connection.  Every reply is awaited at most kSaneReplyTimeoutMs as a whole,
// however slowly its bytes come.
//
// Locks: LockScanner takes a lock per device name shared by every process of
// this machine's session (a named mutex), waiting up to dwTimeout
// milliseconds; the daemon's own exclusive open is the second line.  A lock
// is given back by UnlockScanner, CloseScannerSession, the end of the driver
// object, or the end of the process.
//
// Authorization: when the daemon asks for a resource, the driver answers
// with the user name and password of the driver's per-user settings for the
// daemon (kSaneSettingsKey\HOST:PORT, values "User" and "Password", the
// password sealed for the user with CryptProtectData; "kvscan login" writes
// them).  It answers the MD5 form whenever the daemon offers it, the plain
// form otherwise; without stored credentials it answers the user name it
// gave in INIT and an empty password, and the daemon refuses.  The name in
// INIT is the stored user's, else the Windows user's; none (a null string)
// when that cannot be sent unchanged.
//
// Credentials travel as Latin-1, SANE's character set, each fewer than
// kSaneMaxUserName / kSaneMaxPassword bytes (SANE's sizes, the NUL
// included).  The driver never sends credentials altered: what does not fit
// is refused when it would be stored, and stored credentials that do not
// fit (or cannot be unsealed) give up the authorization without sending
// anything: the call fails with KVSANE_E_ACCESS_DENIED.
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// SCANNER_PARAMETERS as the driver reads it
//
//   dwLeft, dwTop        top-left corner of the area, thousandths of an inch
//                        from the corner of the device's scan area; set as
//                        SANE's "tl-x"/"tl-y" in millimetres
//   dwWidth, dwLength    size of the area, thousandths of an inch: "br-x" is
//                        tl-x + width, "br-y" tl-y + length (at least 1)
//   wXResolution,        dots per inch, SANE's "resolution" (both must be
//   wYResolution         equal unless the device has "y-resolution")
//   dwScanMode           one of the KVSANE_MODE_* values
//   byBitsPerChannel     0 (8 for colour and grey, 1 for black and white),
//                        or a depth the capabilities list for the mode
//   wScanMethod          the source (kvscanopt.h): KVSRC_DEFAULT (0) keeps
//                        the session's current one (the device's default,
//                        or what the "source" option was set to through
//                        IScannerOptions); KVSRC_FLATBED, KVSRC_FEEDER,
//                        KVSRC_DUPLEX set SANE's "source" to the first of
//                        its values that names that kind ("Flatbed",
//                        "ADF"/"... Feeder", "... Duplex"); a kind the
//                        device lacks fails with KVSANE_E_NOT_OFFERED (a
//                        device without "source" is a flatbed)
//   every other field    ignored
//
// A resolution or scan area beyond what the device's option can carry (SANE's
// fixed point holds values up to 32767) fails with E_INVALIDARG; the value
// is not sent.  The daemon may round what it is given (SANE's "inexact" answer); the
// driver then reads the options back, and the page is what the daemon
// reports, not what was asked.  A value the daemon refuses fails
// SetScannerParameters with KVSANE_E_OPTION_REFUSED.  GetBufferInfo applies
// its parameters like SetScannerParameters and answers the daemon's page.
// Only what changed goes to the daemon: an option already holding the value
// it was last set to (and not changed since, by the daemon's own account)
// is not sent again.
//
// From the feeder, a client calls StartScan once per page and reads it;
// StartScan answers SANE's "no documents", KVSANE_E_SANE(7) (the value of
// kvscanopt.h's KVDRV_E_NO_DOCUMENTS), when the feeder is empty.
//
// BUFFER_INFO as the driver fills it:
//
//   dwPixelWidth         SANE's pixels_per_line
//   dwPixelHeight        SANE's lines; 0 when the device does not know the
//                        length before the end of the page (hand scanners):
//                        read until ReadScanEx answers S_FALSE
//   dwBytesPerLine       SANE's bytes_per_line (three times a frame's for
//                        colour that comes in three frames); a line may end
//                        in bytes beyond its pixels (a device that loses
//                        pixels at the end of each line): they are part of
//                        the line, as scanimage writes them
//   dwReserved[0]        bits per sample of the page (1, 8 or 16)
//   other dwReserved     zero
//
// Before StartScan, GetBufferInfo answers the daemon's estimate of the page,
// which a device may make only roughly.  The page is exact once the scan
// has started: GetBufferInfo called after StartScan, with the parameters the
// scan started with, answers the page being scanned without asking the
// daemon again (other parameters while a page is read fail with
// HRESULT_FROM_WIN32(ERROR_BUSY)); size the page from that answer.
//
// The page is dwBytesPerLine * dwPixelHeight bytes, lines top to bottom,
// pixels left to right: colour as R, G, B samples; grey as one sample, 0
// black; black and white as bits, most significant first, a set bit black.
// 16-bit samples come least significant byte first, whatever the daemon's
// byte order.  Devices that send colour as three frames (one of red, one of
// green, one of blue, in any order) deliver the same interleaved page; its
// first bytes come once the last frame has arrived.  A page the daemon ends
// early (SANE's end of file before the last line) ends there.
//
// Reading: ReadScanEx hands out the page in order and answers S_FALSE with
// no bytes once it has ended.  It fills its buffer unless the page ends
// first or kSaneReplyTimeoutMs (the read bound, see kSaneReadTimeoutValue)
// passes: it then answers S_OK with what has come, which may be nothing
// while the page still makes progress.  ReadScan waits for a full buffer
// or the end of the page and zeroes what it could not fill.  A page of
// known length is read to the daemon's end marker before its last bytes go
// out, so that the read handing out the last line already answers a
// failure the device reports after it; a page ended by a failure is never a
// success, whatever has been read of it.
//
// How a scan ends (the status of ReadScanEx, and of every later read):
//   S_FALSE                    the page is complete
//   KVSANE_E_JAMMED            paper jammed
//   KVSANE_E_NO_DOCUMENTS      no document (a feeder that is empty)
//   KVSANE_E_COVER_OPEN        the cover is open
//   KVSANE_E_IO_ERROR          the device failed
//   KVSANE_E_NO_MEMORY         the device or daemon ran out of memory
//   KVSANE_E_CANCELLED         StopScan from another thread, or the device's own cancel
//   KVSANE_E_DEVICE_BUSY       the device is busy
//   KVSANE_E_ACCESS_DENIED     the daemon refused access
//   KVSANE_E_SANE(s)           any other SANE status s (1 unsupported, 4 invalid)
//   KVSANE_E_PROTOCOL          a status SANE does not have, a record beyond the
//                              bound, or more data than the page announced
//   KVSANE_E_CONNECTION_LOST   the daemon went away, or the page went the read
//                              bound without a whole line of data (a stream
//                              of empty records, a byte now and then, nothing)
// StartScan answers the same statuses when the device refuses to start.
//
// Several pages (a document feeder): call StartScan for each page once the
// one before it has ended (S_FALSE), without StopScan in between, and read
// it; StartScan answers KVSANE_E_NO_DOCUMENTS when the feeder is empty.
// StopScan ends the scan or the batch (SANE's cancel); a cancel the daemon
// leaves unanswered after a complete page does not fail it.  New parameters
// after a page end the batch first.  StopScan may be called from another
// thread while a read waits for the daemon: the read returns within a
// second with KVSANE_E_CANCELLED and StopScan then cancels the scan; so
// does CloseScannerSession.
//
// Device options: the driver object answers QueryInterface for
// IScannerOptions (kvscanopt.h): the options of an open session are SANE's
// options by their index (0 is the count), with SANE's names, types, units,
// sizes, capabilities and constraints; texts read as UTF-8 (Latin-1 where
// they are not valid UTF-8), strings set sent as UTF-8.  A value outside the
// option's constraint fails with KVOPT_E_OUT_OF_RANGE before it is sent;
// one the daemon refuses fails with KVOPT_E_REFUSED; while a page is read,
// sets fail with KVOPT_E_BUSY.  A set answered KVOPT_INFO_RELOAD_PARAMS needs
// GetBufferInfo (or SetScannerParameters) again before StartScan.
//
// Lamp: SANE does not control lamps: GetLampStatus answers 1, LampOn and
// LampOff succeed and do nothing.  Gamma tables: not offered
// (wGammaTableSize 0; SetGammaTable answers E_NOTIMPL).
// ---------------------------------------------------------------------------

/// Scan modes: the bits of SCANNER_CAPABILITIES::dwScanModesSupported and
/// the values of SCANNER_PARAMETERS::dwScanMode, the SDK's (store_schema.h).
enum KVSANE_MODE : DWORD {
    KVSANE_MODE_BLACK_WHITE = KV_SCAN_MODE_BLACK_WHITE,  // SANE "Lineart", or "Gray" at depth 1
    KVSANE_MODE_GREY = KV_SCAN_MODE_GREY,                // SANE "Gray"
    KVSANE_MODE_COLOR = KV_SCAN_MODE_COLOR,              // SANE "Color"
};

// SCANNER_CAPABILITIES as the driver fills it, from the option descriptors:
//   byModelNumber            SANE's model text, cut at 15 bytes
//   wOpticalResolution,      the largest resolution of "resolution"
//   wMaximumX/YResolution
//   wMinimumResolution       the smallest
//   dwMaximumWidth/Height    the range of "br-x"/"br-y" in thousandths of an
//                            inch (rounded down, and at most 0x7FFFFFF, the
//                            largest the parameters take)
//   dwMinimumWidth/Height    one step of the range, at least 1
//   dwScanModesSupported     KVSANE_MODE_* for the modes the device offers
//   wPaperPath               KVSRC_PATH_* (kvscanopt.h) for each kind of
//                            source the values of "source" name;
//                            KVSRC_PATH_FLATBED without a "source" option
//   byColorBitsPerChannel,   the depths "depth" offers (8 when the device has
//   byGreyBitsPerChannel     no "depth"), grey's list ending in 1 when black
//                            and white is offered
//   every other field        zero

/// Port of a daemon when the name gives none.
inline constexpr WORD kSaneDefaultPort = 6566;
/// How long a connection to the daemon may take to be made.
inline constexpr DWORD kSaneConnectTimeoutMs = 5000;
/// How long the driver waits for any reply, from its request to its last
/// byte; and the read bound of a scan:
/// how long a page may go without a whole line of image data, and how long
/// one ReadScanEx waits at most.
inline constexpr DWORD kSaneReplyTimeoutMs = 30000;
/// SANE's sizes of a user name and a password, the NUL included: each is at
/// most 127 characters of Latin-1.
inline constexpr size_t kSaneMaxUserName = 128;
inline constexpr size_t kSaneMaxPassword = 128;
/// Below HKEY_CURRENT_USER: the driver's per-user settings.
inline constexpr wchar_t kSaneSettingsKey[] = L"Software\\Kvdevmgr\\SANE network";
/// A REG_DWORD in a daemon's settings (kSaneSettingsKey\HOST:PORT): the
/// read bound of its scans in milliseconds, instead of kSaneReplyTimeoutMs
/// (for a device that is slow between lines, or a test that cannot wait);
/// held between kSaneMinReadTimeoutMs and kSaneMaxReadTimeoutMs.
inline constexpr wchar_t kSaneReadTimeoutValue[] = L"ReadTimeoutMs";
inline constexpr DWORD kSaneMinReadTimeoutMs = 100;
inline constexpr DWORD kSaneMaxReadTimeoutMs = 600000;

// ---------------------------------------------------------------------------
// Statuses (returned and, as the driver error code, in *pdwErrorCode)
// ---------------------------------------------------------------------------

/// A SANE status code s (1..127) the daemon answered: 0x80040300 + s, e.g.
/// 0x80040306 paper jammed, 0x80040307 no document, 0x8004030B access denied.
inline constexpr HRESULT KVSANE_E_SANE(DWORD dwSaneStatus)
{
    return static_cast<HRESULT>(0x80040300u + (dwSaneStatus & 0x7F));
}
/// The statuses a scan ends with, by name (each a KVSANE_E_SANE value):
/// the scan was stopped (StopScan from another thread, or the device's own
/// cancel button), paper jammed, the feeder is empty, the cover is open, the
/// device failed, the device ran out of memory.
inline constexpr HRESULT KVSANE_E_CANCELLED = KVSANE_E_SANE(2);
inline constexpr HRESULT KVSANE_E_JAMMED = KVSANE_E_SANE(6);
inline constexpr HRESULT KVSANE_E_NO_DOCUMENTS = KVSANE_E_SANE(7);
inline constexpr HRESULT KVSANE_E_COVER_OPEN = KVSANE_E_SANE(8);
inline constexpr HRESULT KVSANE_E_IO_ERROR = KVSANE_E_SANE(9);
inline constexpr HRESULT KVSANE_E_NO_MEMORY = KVSANE_E_SANE(10);
/// The daemon could not be reached: nothing listens, the host is unknown, or
/// the connection took longer than kSaneConnectTimeoutMs.
inline constexpr HRESULT KVSANE_E_DAEMON_UNREACHABLE = static_cast<HRESULT>(0x80040380);
/// The daemon closed the connection, it broke, a reply took longer than
/// kSaneReplyTimeoutMs, or a page went the read bound without a line; the
/// session can only be closed.
inline constexpr HRESULT KVSANE_E_CONNECTION_LOST = static_cast<HRESULT>(0x80040381);
/// The daemon sent what the protocol does not allow (a length, count or
/// string out of bounds, a reply of the wrong shape).
inline constexpr HRESULT KVSANE_E_PROTOCOL = static_cast<HRESULT>(0x80040382);
/// The daemon refused access (host not allowed, or authorization failed).
inline constexpr HRESULT KVSANE_E_ACCESS_DENIED = static_cast<HRESULT>(0x80040383);
/// The daemon has no device of that name.
inline constexpr HRESULT KVSANE_E_UNKNOWN_DEVICE = static_cast<HRESULT>(0x80040384);
/// Another client has the device open on the daemon, or the device is busy.
inline constexpr HRESULT KVSANE_E_DEVICE_BUSY = static_cast<HRESULT>(0x80040385);
/// The daemon refused an option value (SetScannerParameters, GetBufferInfo).
inline constexpr HRESULT KVSANE_E_OPTION_REFUSED = static_cast<HRESULT>(0x80040386);
/// The device sends its page in a form the driver does not hand out (a
/// format or depth other than the mode's).
inline constexpr HRESULT KVSANE_E_FRAME_UNSUPPORTED = static_cast<HRESULT>(0x80040387);
/// The device lacks an option the parameters need (a mode, a depth, "resolution").
inline constexpr HRESULT KVSANE_E_NOT_OFFERED = static_cast<HRESULT>(0x80040388);
/// What answers there is no SANE daemon: the first words of its reply to
/// INIT cannot be SANE's (an HTTP server's "HTTP/1.1 400", a TLS alert).
/// Told at once, as soon as those words come.
inline constexpr HRESULT KVSANE_E_NOT_SANE = static_cast<HRESULT>(0x80040389);
