#pragma once
// Page filters between the driver and the writers: each takes the pages of a
// scan as a writer does (begun, lines, ended) and hands on what it makes of
// them to the next writer.

#include "kvscan/pages/page_writer.h"

#include <memory>
#include <string>
#include <vector>

/// \brief What the filters do to a scan's pages.
struct FILTER_OPTIONS {
    bool bSkipBlank = false;
    double dBlankPercent = 0.1;  // dark coverage below which a page is blank
    std::wstring keepBlank;      // a folder the blank pages go to, as page-blank-N.png
    int nRotate = 0;             // 0, 90, 180 or 270, clockwise, every page
    bool bBackTurned = false;    // the back sides (even pages) of a duplex batch turned 180
    bool bInterleave = false;    // fronts, then backs last to first, merged front, back, ...
    bool bDeskew = false;        // pages fed at an angle straightened
};

/// \brief The lines of one page, whole, as a filter holds them.
struct HELD_PAGE {
    PAGE_SHAPE shape;  // dwBytesPerLine: the packed line of the shape
    std::vector<BYTE> pixels;
};

/// The dark coverage of a page in percent: the share of its pixels, within
/// a margin of 3% of each side, whose grey level (colour: the mean of its
/// channels; 16 bits: the high byte) is below 128, a set bit in black and
/// white.
double DarkCoverage(const HELD_PAGE& page);
/// The page turned clockwise by 90, 180 or 270 degrees.
HELD_PAGE TurnPage(const HELD_PAGE& page, int nDegrees);

/// The angle, in degrees anticlockwise, by which the lines of text on a page
/// are turned (up to 10 either way); 0 for a page with nothing to measure.
double SkewOfPage(const HELD_PAGE& page);
/// The page turned clockwise by dDegrees about its centre (lines of text
/// turned anticlockwise by dDegrees come out level), the same size; the
/// corners it uncovers are the paper's colour (the commonest light level).
HELD_PAGE StraightenPage(const HELD_PAGE& page, double dDegrees);

/// \brief A writer whose pages pass through filters before they reach the
/// next writer.
class CFilteredWriter : public CPageWriter {
public:
    /// The blank pages left out so far.
    virtual int BlankPages() const = 0;
};

/// The filters the options ask for in front of pNext: blank pages out, the
/// backs turned, every page turned, the order of a manual duplex job.
std::unique_ptr<CFilteredWriter> CreateFilteredWriter(const FILTER_OPTIONS& options,
                                                      std::unique_ptr<CPageWriter> pNext);
