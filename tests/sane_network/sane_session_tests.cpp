// One driver session on a scripted daemon: what no daemon on this machine
// sends (16-bit samples most significant byte first, split anywhere across
// records; colour in three frames).

#include "drivers/sane_network/kvsane.h"
#include "drivers/sane_network/protocol/sane_types.h"
#include "drivers/sane_network/sane_session.h"
#include "sane_network/script_peer.h"

#include <gtest/gtest.h>

namespace {

using kvtest::CBytes;
using kvtest::CScriptConnector;
using namespace sane;

using kvtest::Descriptor;
using kvtest::Opened;
using kvtest::OpenedDevice;
using kvtest::SetReply;

CBytes& Parameters(CBytes& b, int32_t format, int32_t bytesPerLine, int32_t pixels, int32_t lines, int32_t depth)
{
    return kvtest::ParametersReply(b, format, bytesPerLine, pixels, lines, depth);
}

SCANNER_PARAMETERS Grey16()
{
    SCANNER_PARAMETERS p{};
    p.dwScanMode = KVSANE_MODE_GREY;
    p.byBitsPerChannel = 16;
    p.wXResolution = p.wYResolution = 100;
    p.dwWidth = p.dwLength = 1000;
    return p;
}

TEST(SaneSession, BigEndianSamplesComeOutLeastSignificantByteFirst)
{
    CScriptConnector connector;
    CBytes control = OpenedDevice();
    SetReply(control, TYPE_STRING, "Gray");
    SetReply(control, TYPE_INT, "16");
    SetReply(control, TYPE_INT, "100");
    Parameters(control, FRAME_GRAY, 8, 4, 2, 16);
    control.Word(STATUS_GOOD).Word(7000).Word(kBigEndian).Word(0);  // START
    Parameters(control, FRAME_GRAY, 8, 4, 2, 16);
    control.Word(0).Word(0);  // CANCEL, CLOSE
    connector.Add(control);
    // 16 bytes of 8 samples, the records splitting samples in two.
    connector.Add(CBytes().Word(3).Raw("\x01\x02\x03").Word(5).Raw("\x04\x05\x06\x07\x08").Word(0).Word(8).Raw(
        "\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10").Word(kEndOfData).Raw("\x05"));
    CScopedSeam<IConnector> seam(SaneConnectorSeam(), connector);

    CSaneSession session("model");
    ASSERT_EQ(S_OK, session.Open(L"sane://scripted/dev"));
    BUFFER_INFO buffer{};
    ASSERT_EQ(S_OK, session.Apply(Grey16(), &buffer));
    EXPECT_EQ(4u, buffer.dwPixelWidth);
    EXPECT_EQ(2u, buffer.dwPixelHeight);
    EXPECT_EQ(8u, buffer.dwBytesPerLine);
    EXPECT_EQ(16u, buffer.dwReserved[0]);
    ASSERT_EQ(S_OK, session.Start());
    std::string page;
    HRESULT hr = S_OK;
    for (int i = 0; i < 100 && hr == S_OK; ++i) {
        BYTE ab[3];  // odd reads, so that a sample is also split between two calls
        DWORD cb = 0;
        hr = session.Read(ab, sizeof(ab), &cb);
        page.append(reinterpret_cast<const char*>(ab), cb);
    }
    EXPECT_EQ(S_FALSE, hr);
    EXPECT_EQ(std::string("\x02\x01\x04\x03\x06\x05\x08\x07\x0A\x09\x0C\x0B\x0E\x0D\x10\x0F"), page);
    EXPECT_EQ(S_OK, session.Stop());
    session.Close();
}

TEST(SaneSession, ThreeFrameColourAndAWrongDepthAreRefused)
{
    struct {
        const char* pszCase;
        int32_t format, depth;
        HRESULT hr;
    } cases[] = {
        {"the red frame of three", FRAME_RED, 8, KVSANE_E_FRAME_UNSUPPORTED},
        {"eight bits where sixteen were asked", FRAME_GRAY, 8, KVSANE_E_FRAME_UNSUPPORTED},
    };
    for (const auto& c : cases) {
        CScriptConnector connector;
        CBytes control = OpenedDevice();
        SetReply(control, TYPE_STRING, "Gray");
        SetReply(control, TYPE_INT, "16");
        SetReply(control, TYPE_INT, "100");
        Parameters(control, c.format, 8, 4, 2, c.depth);
        control.Word(0);  // CLOSE
        connector.Add(control);
        CScopedSeam<IConnector> seam(SaneConnectorSeam(), connector);
        CSaneSession session("model");
        ASSERT_EQ(S_OK, session.Open(L"sane://scripted/dev")) << c.pszCase;
        BUFFER_INFO buffer{};
        EXPECT_EQ(c.hr, session.Apply(Grey16(), &buffer)) << c.pszCase;
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_READY), session.Start()) << c.pszCase;
        session.Close();
    }
}

// Lines too short for their pixels: an estimate before the start may be
// rough, but the page scanned must add up, and StartScan refuses it.
TEST(SaneSession, APageWhoseLinesCannotHoldTheirPixelsIsRefusedAtTheStart)
{
    CScriptConnector connector;
    CBytes control = OpenedDevice();
    SetReply(control, TYPE_STRING, "Gray");
    SetReply(control, TYPE_INT, "16");
    SetReply(control, TYPE_INT, "100");
    Parameters(control, FRAME_GRAY, 7, 4, 2, 16);  // the estimate
    kvtest::StartReply(control, 7000);
    Parameters(control, FRAME_GRAY, 7, 4, 2, 16);  // the page
    control.Word(0).Word(0);                       // CANCEL, CLOSE
    connector.Add(control);
    connector.Add(kvtest::DataThen(std::string(14, '\0'), STATUS_EOF));
    CScopedSeam<IConnector> seam(SaneConnectorSeam(), connector);
    CSaneSession session("model");
    ASSERT_EQ(S_OK, session.Open(L"sane://scripted/dev"));
    BUFFER_INFO buffer{};
    EXPECT_EQ(S_OK, session.Apply(Grey16(), &buffer));
    EXPECT_EQ(KVSANE_E_PROTOCOL, session.Start());
    EXPECT_EQ(SESSION_STATE::Failed, session.State());
    session.Close();
}

// Values SANE's fixed point (16.16) cannot hold are refused before they
// are sent: a resolution of 32768 dpi or more, a scan area of 32768 mm or more.
TEST(SaneSession, ValuesBeyondTheFixedPointRangeAreRefused)
{
    CBytes device = Opened(4);
    Descriptor(device, "mode", TYPE_STRING, UNIT_NONE, 6, CONSTRAINT_STRING_LIST).Word(3).String("Gray").String("Color").Word(0);
    Descriptor(device, "resolution", TYPE_FIXED, UNIT_DPI, 4, CONSTRAINT_NONE);
    Descriptor(device, "tl-x", TYPE_FIXED, UNIT_MM, 4, CONSTRAINT_NONE);
    struct {
        const char* pszCase;
        WORD wResolution;
        DWORD dwLeft;    // thousandths of an inch
        int cAccepted;   // values the daemon takes before the one refused
    } cases[] = {
        {"a resolution of 40000 dpi", 40000, 0, 1},
        {"a resolution of 65535 dpi", 65535, 0, 1},
        {"a left edge 3.4 km in", 100, 0x7FFFFFF, 2},
        {"a left edge of 32768 mm", 100, 1290080, 2},
    };
    for (const auto& c : cases) {
        CScriptConnector connector;
        CBytes control = device;
        SetReply(control, TYPE_STRING, "Gray");
        if (c.cAccepted > 1) SetReply(control, TYPE_FIXED, std::to_string(100 << 16));
        control.Word(0);  // CLOSE
        connector.Add(control);
        CScopedSeam<IConnector> seam(SaneConnectorSeam(), connector);
        CSaneSession session("model");
        ASSERT_EQ(S_OK, session.Open(L"sane://scripted/dev")) << c.pszCase;
        SCANNER_PARAMETERS params{};
        params.dwScanMode = KVSANE_MODE_GREY;
        params.wXResolution = params.wYResolution = c.wResolution;
        params.dwLeft = c.dwLeft;
        params.dwWidth = params.dwLength = 1000;
        const size_t cbBefore = connector.m_sent.size();
        EXPECT_EQ(E_INVALIDARG, session.Apply(params, nullptr)) << c.pszCase;
        // Only the values before it went to the daemon: one CONTROL_OPTION each.
        EXPECT_EQ(static_cast<size_t>(c.cAccepted),
                  kvtest::CountAfter(connector.m_sent, cbBefore, CBytes().Word(RPC_CONTROL_OPTION).Word(1)))
            << c.pszCase;
        session.Close();
    }
}

}  // namespace

namespace {

SCANNER_PARAMETERS Colour16()
{
    SCANNER_PARAMETERS p = Grey16();
    p.dwScanMode = KVSANE_MODE_COLOR;
    return p;
}

// A page of 16-bit colour in three frames, most significant byte first:
// the parameters between frames name the colour of the frame to come.
TEST(SaneSession, ThreeFramesBecomeOnePageOfInterleavedSamples)
{
    struct {
        const char* pszCase;
        int32_t alOrder[3];  // the frames' colours as the daemon names them before each
        HRESULT hr;
    } cases[] = {
        {"red, green, blue", {FRAME_RED, FRAME_GREEN, FRAME_BLUE}, S_FALSE},
        {"blue, red, green", {FRAME_BLUE, FRAME_RED, FRAME_GREEN}, S_FALSE},
        {"one colour twice", {FRAME_RED, FRAME_RED, FRAME_BLUE}, KVSANE_E_PROTOCOL},
    };
    // Two pixels of one line; each frame's samples 0xC1 0xC2, 0xC3 0xC4 for colour C (R = 1, G = 2, B = 3).
    auto frame = [](int32_t lFormat) {
        const char c = static_cast<char>((lFormat - FRAME_RED + 1) << 4);
        return std::string{c, static_cast<char>(c | 1), static_cast<char>(c | 2), static_cast<char>(c | 3)};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        CScriptConnector connector;
        std::vector<CBytes> frames;
        CBytes control = OpenedDevice();
        SetReply(control, TYPE_STRING, "Color");
        SetReply(control, TYPE_INT, "16");
        SetReply(control, TYPE_INT, "100");
        for (int i = 0; i < 3; ++i) {
            // Before the frame (the first comes with the parameters applied), START, and after it.
            kvtest::ParametersReply(control, c.alOrder[i], 4, 2, 1, 16, i == 2);
            kvtest::StartReply(control, 7000, kBigEndian);
            kvtest::ParametersReply(control, c.alOrder[(i + 1) % 3], 4, 2, 1, 16, i == 1);  // a daemon that read ahead
            frames.push_back(kvtest::DataThen(frame(c.alOrder[i]), STATUS_EOF));
        }
        control.Word(0).Word(0);  // CANCEL, CLOSE
        connector.Add(control);
        for (const CBytes& data : frames) connector.Add(data);
        CScopedSeam<IConnector> seam(SaneConnectorSeam(), connector);
        CSaneSession session("model");
        ASSERT_EQ(S_OK, session.Open(L"sane://scripted/dev"));
        BUFFER_INFO buffer{};
        ASSERT_EQ(S_OK, session.Apply(Colour16(), &buffer));
        EXPECT_EQ(12u, buffer.dwBytesPerLine);
        ASSERT_EQ(S_OK, session.Start());
        std::string page;
        HRESULT hr = S_OK;
        for (int i = 0; i < 100 && hr == S_OK; ++i) {
            BYTE ab[5];
            DWORD cb = 0;
            hr = session.Read(ab, sizeof(ab), &cb);
            page.append(reinterpret_cast<const char*>(ab), cb);
        }
        EXPECT_EQ(c.hr, hr);
        if (c.hr == S_FALSE) {
            EXPECT_EQ(std::string("\x11\x10\x21\x20\x31\x30\x13\x12\x23\x22\x33\x32"), page);
            EXPECT_EQ(SESSION_STATE::Ended, session.State());
        } else {
            EXPECT_EQ(SESSION_STATE::Failed, session.State());
        }
        session.Close();
    }
}

}  // namespace
