#pragma once
// The scanner's XML: capabilities and status read with XmlLite, scan
// settings written.  Everything read is bounded and checked.

#include <windows.h>

#include <string>
#include <vector>

namespace escl {

/// Colour modes of a source (bits).
enum ESCL_COLOR_MODE : DWORD {
    COLOR_MODE_GREY8 = 0x1,  // Grayscale8
    COLOR_MODE_RGB24 = 0x2,  // RGB24
};

/// \brief What one source (platen, feeder side) offers; sizes in 300ths of an inch.
struct INPUT_CAPS {
    bool bPresent = false;
    DWORD dwMinWidth = 0, dwMaxWidth = 0, dwMinHeight = 0, dwMaxHeight = 0;
    DWORD dwColorModes = 0;
    std::vector<std::pair<WORD, WORD>> resolutions;  // discrete X, Y pairs
    struct RANGE {
        WORD wMin = 0, wMax = 0, wStep = 1;
    } xRange, yRange;                                // when offered as ranges (wMax 0: none)
    std::vector<std::string> formats;                // MIME types

    bool Offers(WORD wX, WORD wY) const noexcept;
    WORD MaxResolution() const noexcept;
    WORD MinResolution() const noexcept;
};

/// \brief The parts of ScannerCapabilities the driver uses.
struct CAPABILITIES {
    std::string makeAndModel;
    std::string serialNumber;
    INPUT_CAPS platen;
    INPUT_CAPS feeder;         // AdfSimplexInputCaps
    INPUT_CAPS feederDuplex;   // AdfDuplexInputCaps, or the simplex caps when the
                               // feeder only says it can do both sides
};

/// \brief The parts of ScannerStatus the driver uses.
struct STATUS {
    std::string state;     // "Idle", "Processing", ...
    std::string adfState;  // "ScannerAdfLoaded", "ScannerAdfEmpty", ... (empty: none)
};

/// KVESCL_E_PROTOCOL when the XML is not well formed, too deep, or names no source.
HRESULT ParseCapabilities(const std::string& xml, CAPABILITIES* pCaps) noexcept;
HRESULT ParseStatus(const std::string& xml, STATUS* pStatus) noexcept;

/// \brief One scan job's settings; sizes in 300ths of an inch.
struct SCAN_SETTINGS {
    LPCSTR pszSource = "Platen";  // "Platen" or "Feeder"
    bool bDuplex = false;
    LPCSTR pszColorMode = "RGB24";
    WORD wXResolution = 0, wYResolution = 0;
    DWORD dwX = 0, dwY = 0, dwWidth = 0, dwHeight = 0;
    std::string format;
};
std::string ScanSettingsXml(const SCAN_SETTINGS& settings);

}  // namespace escl
