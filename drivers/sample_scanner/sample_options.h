#pragma once
// The sample's device options and its simulated document feeder: the settings
// of one session, what IScannerOptions shows of them, and how a scan from the
// feeder takes its pages.

#include "kvsample.h"

#include <kvscanopt.h>

#include <windows.h>

/// \brief The settings of one session beyond the page's area.
///
/// Mode, resolution and threshold are also fields of SCANNER_PARAMETERS:
/// SetScannerParameters sets them from its record, and options change them
/// afterwards (kvsample.h).  The feeder holds sheets; in duplex each sheet
/// gives two pages.
struct SAMPLE_SETTINGS {
    DWORD dwMode = KVSAMPLE_MODE_COLOR;
    WORD wResolution = kSampleDefaultResolution;  // dots per inch, across and down
    DWORD dwThreshold = 128;                       // 1..255
    WORD wSource = KVSRC_FLATBED;                  // KVSRC_FLATBED, _FEEDER or _DUPLEX
    LONG lBrightness = 0;                          // percent, 16 bits of fraction, -100..100
    DWORD dwFeederSheets = kSampleFeederSheets;    // what "load-feeder" loads
    DWORD dwSheetsLeft = kSampleFeederSheets;      // sheets still in the feeder
    bool bBackNext = false;                        // duplex: the back of the last sheet fed comes next
    DWORD dwPagesFed = 0;                          // pages taken from the feeder since it was loaded
    DWORD dwPage = 0;                              // the running scan's page of the batch; 0: the flatbed
};

/// Loads the feeder of a new session: the device name's "feeder=N" (0..
/// kSampleMaximumFeederSheets), else kSampleFeederSheets.
void InitSampleSettings(SAMPLE_SETTINGS& settings, LPCWSTR pszDevName) noexcept;

/// Checks a record's source field: E_INVALIDARG for a value that is no KVSRC_*.
HRESULT CheckSampleSource(const SCANNER_PARAMETERS& params) noexcept;

/// StartScan's part: from the flatbed always S_OK; from the feeder the next
/// page (front, then back in duplex), or KVDRV_E_NO_DOCUMENTS when it is
/// empty.  *pdwPage is the page's number in the batch (from 1), 0 for the
/// flatbed.
HRESULT FeedSamplePage(SAMPLE_SETTINGS& settings, DWORD* pdwPage) noexcept;
