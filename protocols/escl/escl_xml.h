#pragma once
// The scanner's XML: capabilities and status read with XmlLite, scan
// settings written.  Everything read is bounded and checked.

#include <windows.h>

#include <string>
#include <vector>

namespace escl {

/// Colour modes of a source (bits).
enum ESCL_COLOR_MODE : DWORD {
    COLOR_MODE_GREY8 = 0x1,   // Grayscale8
    COLOR_MODE_RGB24 = 0x2,   // RGB24
    COLOR_MODE_BW1 = 0x4,     // BlackAndWhite1
    COLOR_MODE_GREY16 = 0x8,  // Grayscale16
    COLOR_MODE_RGB48 = 0x10,  // RGB48
};
/// The ColorMode of a bit, "" for none.
LPCSTR ColorModeName(DWORD dwColorMode) noexcept;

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
    std::vector<std::string> intents;                // SupportedIntents: "Document", "Photo", ...

    bool Offers(WORD wX, WORD wY) const noexcept;
    /// The resolutions across as one list: the range when there is one
    /// (xRange.wMax > 0), else the discrete ones in the device's order.
    std::vector<LONG> DiscreteX() const;
    /// The offered resolution across nearest to w (0 when none is offered).
    WORD Nearest(WORD w) const noexcept;
    /// The resolution down that goes with wX across.
    WORD YFor(WORD wX) const noexcept;
    WORD MaxResolution() const noexcept;
    WORD MinResolution() const noexcept;
};

/// The image adjustments a device may offer, each as a range of whole numbers.
enum ESCL_ADJUSTMENT : DWORD {
    ADJUST_BRIGHTNESS,
    ADJUST_CONTRAST,
    ADJUST_SHARPEN,
    ADJUST_THRESHOLD,
    ADJUST_GAMMA,
    ADJUST_COMPRESSION,
    ADJUST_COUNT
};
/// The element of ScanSettings that carries an adjustment ("Brightness");
/// its capability is that name followed by "Support" ("CompressionFactor"
/// for the compression).
LPCSTR AdjustmentElement(DWORD dwAdjustment) noexcept;

/// \brief One adjustment as the device offers it (xxxSupport: Min, Max, Normal, Step).
struct ADJUSTMENT_CAPS {
    bool bOffered = false;
    LONG lMin = 0, lMax = 0, lNormal = 0, lStep = 1;
};

/// \brief The parts of ScannerCapabilities the driver uses.
struct CAPABILITIES {
    ADJUSTMENT_CAPS adjustments[ADJUST_COUNT];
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
/// What a status says of a feeder's batch that has ended: KVDRV_E_JAMMED
/// (the paper jammed, was not picked or was picked twice, or a duplex page
/// was too short or long), KVDRV_E_COVER_OPEN (the feeder's hatch),
/// KVESCL_E_DEVICE_STOPPED (State Stopped or Down), else S_OK.
HRESULT BatchStatus(const STATUS& status) noexcept;

/// \brief One scan job's settings; sizes in 300ths of an inch.
struct SCAN_SETTINGS {
    LPCSTR pszSource = "Platen";  // "Platen" or "Feeder"
    bool bDuplex = false;
    LPCSTR pszColorMode = "RGB24";
    WORD wXResolution = 0, wYResolution = 0;
    DWORD dwX = 0, dwY = 0, dwWidth = 0, dwHeight = 0;
    std::string format;
    std::string intent;                  // empty: not sent
    bool abAdjust[ADJUST_COUNT] = {};    // which adjustments are sent
    LONG alAdjust[ADJUST_COUNT] = {};
};
std::string ScanSettingsXml(const SCAN_SETTINGS& settings);

}  // namespace escl
