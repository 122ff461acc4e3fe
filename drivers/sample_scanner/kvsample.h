#pragma once
// kvsample.dll, the sample virtual scanner: what a client needs to know to
// drive it.  A driver written from this sample keeps the same conventions or
// documents its own in the same place: the driver contract leaves the
// meaning of SCANNER_PARAMETERS and BUFFER_INFO to each driver.

#include <kvdevmgr/store_schema.h>
#include <kvscanopt.h>
#include <windows.h>

/// Class identifier of the sample driver; installers store it as the
/// device's "VornicCLSID".
// {86124F1E-324E-4CA2-BE52-CB4618658F8C}
inline constexpr CLSID CLSID_KVSampleScanner = {
    0x86124F1E, 0x324E, 0x4CA2, {0xBE, 0x52, 0xCB, 0x46, 0x18, 0x65, 0x8F, 0x8C}};

/// Model number reported when the driver object was created without one
/// (IClassFactory::CreateInstance, or CreateScanner with an empty number).
inline constexpr char kSampleDefaultModel[] = "KVS-600";

// ---------------------------------------------------------------------------
// SCANNER_PARAMETERS as the sample reads it
//
//   dwLeft, dwTop        top-left corner of the area, in thousandths of an
//                        inch from the platen's top-left corner
//   dwWidth, dwLength    size of the area, thousandths of an inch; at least
//                        kSampleMinimumSize, and the area lies on the platen
//   wXResolution,        dots per inch, kSampleMinimumResolution to
//   wYResolution         kSampleMaximumResolution
//   dwScanMode           one of the KVSAMPLE_MODE_* values
//   byBitsPerChannel     0 (the mode's own depth) or exactly the mode's depth
//   dwBWThreshold        black-and-white only: a grey level 1..255 below which
//                        a pixel is black; 0 means 128
//   wScanMethod          the source (kvscanopt.h): KVSRC_FLATBED, KVSRC_FEEDER,
//                        KVSRC_DUPLEX, or KVSRC_DEFAULT (0) to keep the
//                        session's source (the flatbed, or what the "source"
//                        option chose); any other value is E_INVALIDARG
//   every other field    ignored
//
// Mode, resolution (wXResolution), threshold and a non-zero wScanMethod are
// also device options: SetScannerParameters sets them from the record, and
// options set afterwards change them for the scans that follow.  While a page
// is being scanned GetBufferInfo reports that page, whatever record it is
// given: read it there after changing options.
//
// SCANNER_CAPABILITIES::wPaperPath: KVSRC_PATH_FLATBED | KVSRC_PATH_FEEDER |
// KVSRC_PATH_DUPLEX, the sources the device has.
//
// The simulated feeder.  A session starts with kSampleFeederSheets sheets in
// it, or N when its device name holds "feeder=N" (any case, N up to
// kSampleMaximumFeederSheets), e.g. "\\.\usbscan0?feeder=3".  From the
// feeder each StartScan takes a page (in duplex a sheet gives two: its front,
// then its back) and its caption ends in "PAGE n", the page's number in the
// batch; when none is left StartScan answers KVDRV_E_NO_DOCUMENTS (also as the
// driver error code) and the feeder stays empty.  Setting "feeder-sheets",
// pressing "load-feeder" or choosing another source through the "source"
// option loads it again and numbers from 1.  The flatbed never runs out.
//
// The device options (IScannerOptions, on the same object; kvscanopt.h):
//
//   mode           string  "Color", "Gray", "Lineart" (KVSAMPLE_MODE_*)
//   source         string  "Flatbed", "ADF", "ADF Duplex" (KVSRC_*)
//   resolution     int     dpi, one of 50 75 100 150 200 300 400 600
//   brightness     fixed   percent, -100..100 in whole steps (rounded); automatic: 0
//   threshold      int     1..255, active in "Lineart" only
//   gamma-table    int[256] 0..255, every channel (reads the red one), advanced
//   feeder-sheets  int     0..kSampleMaximumFeederSheets: loads that many sheets, advanced
//   load-feeder    button  loads feeder-sheets sheets again, advanced
//
// Strings match without regard to case (KVOPT_INFO_INEXACT when the spelling
// differs); a value outside the constraint is KVOPT_E_OUT_OF_RANGE; while a
// scan runs (StartScan to StopScan) sets answer KVOPT_E_BUSY.
//
// BUFFER_INFO as the sample fills it (GetBufferInfo):
//
//   dwPixelWidth         dwWidth * wXResolution / 1000 (at least 1)
//   dwPixelHeight        dwLength * wYResolution / 1000 (at least 1)
//   dwBytesPerLine       bytes of one line, with no padding:
//                        colour 3 * width, grey width, black and white
//                        (width + 7) / 8
//   dwReserved           zero
//
// The page is dwBytesPerLine * dwPixelHeight bytes, lines top to bottom,
// pixels left to right: colour as R, G, B bytes; grey as one byte, 0 black;
// black and white as bits, most significant first, a set bit black.
// ---------------------------------------------------------------------------

/// Scan modes: the bits of SCANNER_CAPABILITIES::dwScanModesSupported and
/// the values of SCANNER_PARAMETERS::dwScanMode, the SDK's (store_schema.h).
enum KVSAMPLE_MODE : DWORD {
    KVSAMPLE_MODE_BLACK_WHITE = KV_SCAN_MODE_BLACK_WHITE,  // 1 bit per pixel
    KVSAMPLE_MODE_GREY = KV_SCAN_MODE_GREY,                // 8 bits per pixel
    KVSAMPLE_MODE_COLOR = KV_SCAN_MODE_COLOR,              // 24 bits per pixel, R G B
};

/// The platen: 8.5 by 11 inches, in thousandths of an inch.
inline constexpr DWORD kSamplePlatenWidth = 8500;
inline constexpr DWORD kSamplePlatenHeight = 11000;
inline constexpr DWORD kSampleMinimumSize = 100;
inline constexpr WORD kSampleMinimumResolution = 50;
inline constexpr WORD kSampleMaximumResolution = 600;
/// Resolution of a session before anything set it.
inline constexpr WORD kSampleDefaultResolution = 150;

/// Sheets in the simulated feeder of a new session whose device name has no
/// "feeder=N", and the most it holds.
inline constexpr DWORD kSampleFeederSheets = 10;
inline constexpr DWORD kSampleMaximumFeederSheets = 1000;
