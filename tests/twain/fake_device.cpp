#include "twain/fake_device.h"

#include <algorithm>
#include <cstring>

namespace kvtwaintest {

using kvtwain::ColourMode;
using kvtwain::DeviceStatus;
using kvtwain::PaperSource;

BYTE PatternByte(UINT uPage, UINT y, UINT i) { return static_cast<BYTE>(i * 7 + y * 13 + uPage * 31); }

kvtwain::PageShape ShapeOf(const kvtwain::ScanSettings& s)
{
    kvtwain::PageShape shape;
    shape.mode = s.mode;
    shape.uXDpi = s.uXDpi;
    shape.uYDpi = s.uYDpi;
    shape.uWidth = std::max<UINT>(1, s.uWidth * s.uXDpi / 1000);
    shape.uHeight = std::max<UINT>(1, s.uHeight * s.uYDpi / 1000);
    shape.uBytesPerLine = s.mode == ColourMode::Colour ? shape.uWidth * 3 : s.mode == ColourMode::Grey ? shape.uWidth : (shape.uWidth + 7) / 8;
    return shape;
}

std::vector<BYTE> PatternPage(UINT uPage, const kvtwain::PageShape& shape)
{
    std::vector<BYTE> page(static_cast<size_t>(shape.uBytesPerLine) * shape.uHeight);
    for (UINT y = 0; y < shape.uHeight; ++y)
        for (UINT i = 0; i < shape.uBytesPerLine; ++i) page[static_cast<size_t>(y) * shape.uBytesPerLine + i] = PatternByte(uPage, y, i);
    return page;
}

namespace {

class CFakeDevice final : public kvtwain::IScanDevice {
public:
    CFakeDevice(const FakeScript& script, FakeLog* pLog) : m_script(script), m_pLog(pLog), m_uSheets(script.uSheets) {}

    DeviceStatus Open(kvtwain::DeviceDescription* p) override
    {
        ++m_pLog->uOpened;
        if (m_script.openStatus != DeviceStatus::Ok) return m_script.openStatus;
        *p = m_script.description;
        return DeviceStatus::Ok;
    }
    void Close() override { ++m_pLog->uClosed; }
    DeviceStatus StartPage(const kvtwain::ScanSettings& settings, kvtwain::PageShape* pShape) override
    {
        m_pLog->started.push_back(settings);
        if (settings.source == PaperSource::Duplex && m_bBackPending) {
            m_bBackPending = false;  // the back of the sheet taken last
        } else if (settings.source != PaperSource::Flatbed) {
            if (m_uSheets == 0) return DeviceStatus::NoDocuments;
            --m_uSheets;
            m_bBackPending = settings.source == PaperSource::Duplex;
        }
        ++m_uPage;
        if (m_uPage == m_script.uFaultPage) return m_script.fault;
        m_shape = ShapeOf(settings);
        *pShape = m_shape;
        m_page = PatternPage(m_uPage, m_shape);
        const long lLines = std::max(0L, static_cast<long>(m_shape.uHeight) + m_script.iExtraLines);
        m_page.resize(static_cast<size_t>(lLines) * m_shape.uBytesPerLine, BYTE{0x5A});
        m_off = 0;
        return DeviceStatus::Ok;
    }
    DeviceStatus ReadPage(BYTE* pb, size_t cb, size_t* pcbRead) override
    {
        *pcbRead = 0;
        if (m_uPage == m_script.uReadFaultPage && m_off > 0) return m_script.fault;
        // Odd sizes, so that the source cannot count on whole lines.
        const size_t cbNow = std::min({cb, m_page.size() - m_off, size_t{1000}});
        std::memcpy(pb, m_page.data() + m_off, cbNow);
        m_off += cbNow;
        *pcbRead = cbNow;
        return DeviceStatus::Ok;
    }
    void EndPage() override { ++m_pLog->uEnded; }

private:
    FakeScript m_script;
    FakeLog* m_pLog;
    UINT m_uSheets;
    bool m_bBackPending = false;
    UINT m_uPage = 0;
    kvtwain::PageShape m_shape;
    std::vector<BYTE> m_page;
    size_t m_off = 0;
};

}  // namespace

std::unique_ptr<kvtwain::IScanDevice> CreateFakeDevice(const FakeScript& script, FakeLog* pLog)
{
    return std::make_unique<CFakeDevice>(script, pLog);
}

kvtwain::DeviceDescription TypicalDevice()
{
    kvtwain::DeviceDescription d;
    d.name = L"Fake";
    d.bBlackWhite = d.bGrey = d.bColour = true;
    d.bFlatbed = d.bFeeder = d.bDuplex = true;
    d.resolutions = {75, 150, 200, 300, 600};
    d.uMaxWidth = 8500;
    d.uMaxHeight = 11700;
    d.uMinWidth = d.uMinHeight = 100;
    d.bBrightness = d.bContrast = true;
    d.iBrightnessMin = d.iContrastMin = -100;
    d.iBrightnessMax = d.iContrastMax = 100;
    return d;
}

}  // namespace kvtwaintest
