#pragma once
// A scripted scanner behind the data source's seam: a platen and a feeder of
// a given number of sheets, pages of a known pattern, and faults at a chosen
// page.

#include "twain/scan_device.h"

#include <memory>
#include <vector>

namespace kvtwaintest {

struct FakeScript {
    kvtwain::DeviceDescription description;
    UINT uSheets = 3;                                   ///< in the feeder
    UINT uFaultPage = 0;                                ///< 1-based page whose start fails (0: none)
    kvtwain::DeviceStatus fault = kvtwain::DeviceStatus::Ok;
    UINT uReadFaultPage = 0;                            ///< page whose read fails
    kvtwain::DeviceStatus openStatus = kvtwain::DeviceStatus::Ok;
    int iExtraLines = 0;                                ///< lines each page has beyond its shape (negative: fewer)
};

/// What the device saw, shared with the test after the source owns the device.
struct FakeLog {
    std::vector<kvtwain::ScanSettings> started;
    UINT uEnded = 0;
    UINT uOpened = 0, uClosed = 0;
};

/// The byte at offset i of a line y of page n in the shape: the pattern every
/// page of the fake device carries.
BYTE PatternByte(UINT uPage, UINT y, UINT i);
/// A page of the pattern in the device's own form.
std::vector<BYTE> PatternPage(UINT uPage, const kvtwain::PageShape& shape);
kvtwain::PageShape ShapeOf(const kvtwain::ScanSettings& settings);

std::unique_ptr<kvtwain::IScanDevice> CreateFakeDevice(const FakeScript& script, FakeLog* pLog);
/// A flatbed and a feeder with duplex, the three modes, 75..600 dpi in a
/// list, brightness and contrast.
kvtwain::DeviceDescription TypicalDevice();

}  // namespace kvtwaintest
