#pragma once
// The sample's device options and its simulated document feeder: the settings
// of one session, what IScannerOptions shows of them, and how a scan from the
// feeder takes its pages.

#include "kvsample.h"

#include <kvscanopt.h>

#include <windows.h>

struct SAMPLE_SESSION_STATE;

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

/// Takes the settings a record holds (SetScannerParameters has accepted it).
void ApplySampleRecord(SAMPLE_SETTINGS& settings, const SCANNER_PARAMETERS& params) noexcept;

/// Checks a record's source field: E_INVALIDARG for a value that is no KVSRC_*.
HRESULT CheckSampleSource(const SCANNER_PARAMETERS& params) noexcept;

/// StartScan's part: from the flatbed always S_OK; from the feeder the next
/// page (front, then back in duplex), or KVDRV_E_NO_DOCUMENTS when it is
/// empty.  *pdwPage is the page's number in the batch (from 1), 0 for the
/// flatbed.
HRESULT FeedSamplePage(SAMPLE_SETTINGS& settings, DWORD* pdwPage) noexcept;

/// \brief IScannerOptions on one session, under the session table's lock.
///
/// Every call answers as kvscanopt.h describes; the option table is the same
/// for every session, only values and activity differ.
namespace sample_options {

DWORD Count() noexcept;
HRESULT Describe(const SAMPLE_SESSION_STATE& s, DWORD dwOption, KVOPT_DESCRIPTOR* pDescriptor) noexcept;
HRESULT Texts(DWORD dwOption, LPCWSTR* ppszName, LPCWSTR* ppszTitle, LPCWSTR* ppszDescription) noexcept;
HRESULT Find(LPCWSTR pszName, DWORD* pdwOption) noexcept;
HRESULT WordList(DWORD dwOption, DWORD cMaxWords, LONG* plWords, DWORD* pcWords) noexcept;
HRESULT ListString(DWORD dwOption, DWORD dwEntry, LPCWSTR* ppszEntry) noexcept;
HRESULT GetValue(const SAMPLE_SESSION_STATE& s, DWORD dwOption, DWORD cMaxValues, LONG* plValues,
                 DWORD* pcValues) noexcept;
HRESULT GetString(const SAMPLE_SESSION_STATE& s, DWORD dwOption, LPCWSTR* ppszValue) noexcept;
HRESULT SetValue(SAMPLE_SESSION_STATE& s, DWORD dwOption, DWORD cValues, LONG* plValues, DWORD* pdwInfo) noexcept;
HRESULT SetString(SAMPLE_SESSION_STATE& s, DWORD dwOption, LPCWSTR pszValue, DWORD* pdwInfo) noexcept;
HRESULT Press(SAMPLE_SESSION_STATE& s, DWORD dwOption, DWORD* pdwInfo) noexcept;
HRESULT SetAutomatic(SAMPLE_SESSION_STATE& s, DWORD dwOption, DWORD* pdwInfo) noexcept;

}  // namespace sample_options
