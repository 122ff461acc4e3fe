#pragma once
// The seam between the TWAIN layer and a scanner: what the data source needs
// of a device, in its own plain terms (no COM).  The manager-backed device
// (manager_device.h) fills it from the manager's current scanner; the tests
// fill it with a scripted device.

#include <windows.h>

#include <string>
#include <vector>

namespace kvtwain {

/// How a device call ended, in the terms TWAIN reports.
enum class DeviceStatus {
    Ok,
    NoDocuments,  ///< the feeder is empty: the batch is complete
    Jammed,
    CoverOpen,
    Offline,  ///< the device or its connection is gone
    Failed,
};

enum class ColourMode { BlackWhite, Grey, Colour };
enum class PaperSource { Flatbed, Feeder, Duplex };

/// What the device offers.  Lengths are in thousandths of an inch.
struct DeviceDescription {
    std::wstring name;
    bool bBlackWhite = false, bGrey = false, bColour = false;
    bool bFlatbed = false, bFeeder = false, bDuplex = false;
    /// The resolutions it takes (dpi, ascending); with bResolutionRange, every
    /// whole dpi from the first to the second.
    std::vector<UINT> resolutions;
    bool bResolutionRange = false;
    UINT uMaxWidth = 0, uMaxHeight = 0;
    UINT uMinWidth = 0, uMinHeight = 0;
    /// Brightness and contrast in percent, where the device has them.
    bool bBrightness = false, bContrast = false;
    int iBrightnessMin = 0, iBrightnessMax = 0, iContrastMin = 0, iContrastMax = 0;
};

/// What the next page is scanned with.
struct ScanSettings {
    ColourMode mode = ColourMode::Colour;
    UINT uXDpi = 0, uYDpi = 0;
    UINT uLeft = 0, uTop = 0, uWidth = 0, uHeight = 0;
    PaperSource source = PaperSource::Flatbed;
    bool bBrightness = false, bContrast = false;
    int iBrightness = 0, iContrast = 0;
};

/// A started page as the device reports it.  Lines run top to bottom with no
/// padding: colour R G B bytes, grey one byte (0 black), black and white one
/// bit a pixel, most significant first, a set bit black.
struct PageShape {
    ColourMode mode = ColourMode::Colour;
    UINT uWidth = 0, uHeight = 0, uBytesPerLine = 0;
    UINT uXDpi = 0, uYDpi = 0;
};

class IScanDevice {
public:
    virtual ~IScanDevice() = default;
    /// Opens the device and describes it.
    virtual DeviceStatus Open(DeviceDescription* pDescription) = 0;
    virtual void Close() = 0;
    /// Starts the next page (from the feeder: takes the next sheet).
    virtual DeviceStatus StartPage(const ScanSettings& settings, PageShape* pShape) = 0;
    /// Reads up to cb bytes of the started page; *pcbRead 0 with Ok: its end.
    virtual DeviceStatus ReadPage(BYTE* pb, size_t cb, size_t* pcbRead) = 0;
    /// Ends the started page, read or not.
    virtual void EndPage() = 0;
};

}  // namespace kvtwain
