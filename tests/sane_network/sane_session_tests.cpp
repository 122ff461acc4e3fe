// One driver session on a scripted daemon: what no daemon on this machine
// sends (16-bit samples most significant byte first, split anywhere across
// records; colour in three frames).

#include "drivers/sane_network/kvsane.h"
#include "protocols/sane/sane_types.h"
#include "drivers/sane_network/sane_session.h"
#include "sane_network/script_peer.h"

#include <kvdevmgr/driverkit/scanner_driver.h>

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

// The replies of a device opened and set to 16 bits at 100 dpi in the mode
// (its mode, depth and resolution taken), to go on with what the case needs.
CBytes Device16Bit(const char* pszMode = "Gray")
{
    CBytes control = OpenedDevice();
    SetReply(control, TYPE_STRING, pszMode);
    SetReply(control, TYPE_INT, "16");
    SetReply(control, TYPE_INT, "100");
    return control;
}

// One session through the scripted connector: control goes to the first
// connection, each of data to the next in turn.  Open opens it on the
// scripted daemon's device.  The session goes first, closed while the
// connector is still in place.
struct ScriptedSession {
    explicit ScriptedSession(const CBytes& control, const std::vector<CBytes>& data = {})
        : seam(SaneConnectorSeam(), connector)
    {
        connector.Add(control);
        for (const CBytes& d : data) connector.Add(d);
    }
    HRESULT Open(const wchar_t* pszName = L"sane://scripted/dev") { return session.Open(pszName); }

    CScriptConnector connector;
    CScopedSeam<IConnector> seam;
    CSaneSession session{"model"};
};

// A whole record, as the driver kit gives the first one, and the page it gives.
HRESULT Apply(CSaneSession& session, const SCANNER_PARAMETERS& params, BUFFER_INFO* pBuffer)
{
    KV_RETURN_IF_FAILED(session.Apply(params, kvdriver::KVREC_ALL));
    return pBuffer ? session.Page(pBuffer) : S_OK;
}

// Reads the page to its end, cbRead bytes a call (at most 100 calls);
// returns the last answer of Read.
HRESULT ReadPage(CSaneSession& session, size_t cbRead, std::string* pPage)
{
    std::vector<BYTE> buffer(cbRead);
    HRESULT hr = S_OK;
    for (int i = 0; i < 100 && hr == S_OK; ++i) {
        DWORD cb = 0;
        hr = session.Read(buffer.data(), static_cast<DWORD>(buffer.size()), &cb);
        pPage->append(reinterpret_cast<const char*>(buffer.data()), cb);
    }
    return hr;
}

TEST(SaneSession, BigEndianSamplesComeOutLeastSignificantByteFirst)
{
    CBytes control = Device16Bit();
    Parameters(control, FRAME_GRAY, 8, 4, 2, 16);
    control.Word(STATUS_GOOD).Word(7000).Word(kBigEndian).Word(0);  // START
    Parameters(control, FRAME_GRAY, 8, 4, 2, 16);
    control.Word(0).Word(0);  // CANCEL, CLOSE
    // 16 bytes of 8 samples, the records splitting samples in two.
    ScriptedSession scripted(control, {CBytes().Word(3).Raw("\x01\x02\x03").Word(5).Raw("\x04\x05\x06\x07\x08").Word(0).Word(8).Raw(
                                           "\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10").Word(kEndOfData).Raw("\x05")});
    CSaneSession& session = scripted.session;
    ASSERT_EQ(S_OK, scripted.Open());
    BUFFER_INFO buffer{};
    ASSERT_EQ(S_OK, Apply(session, Grey16(), &buffer));
    EXPECT_EQ(4u, buffer.dwPixelWidth);
    EXPECT_EQ(2u, buffer.dwPixelHeight);
    EXPECT_EQ(8u, buffer.dwBytesPerLine);
    EXPECT_EQ(16u, buffer.dwReserved[0]);
    ASSERT_EQ(S_OK, session.Start());
    std::string page;
    EXPECT_EQ(S_FALSE, ReadPage(session, 3, &page));  // odd reads, so that a sample is also split between two calls
    EXPECT_EQ(std::string("\x02\x01\x04\x03\x06\x05\x08\x07\x0A\x09\x0C\x0B\x0E\x0D\x10\x0F"), page);
    EXPECT_EQ(S_OK, session.Stop());
}

// The page is what the daemon says it is, whatever the record asked (an
// option may have changed it since), but only a page of a kind a client can
// be given: grey of 1, 8 or 16 bits, colour of 8 or 16.
TEST(SaneSession, FramesNoClientCanTakeAreRefused)
{
    struct {
        const char* pszCase;
        int32_t format, depth;
        HRESULT hr;
    } cases[] = {
        {"colour in frames of one bit", FRAME_RED, 1, KVSANE_E_FRAME_UNSUPPORTED},
        {"colour of one bit", FRAME_RGB, 1, KVSANE_E_FRAME_UNSUPPORTED},
        {"grey of four bits", FRAME_GRAY, 4, KVSANE_E_FRAME_UNSUPPORTED},
        {"a frame of no known format", 7, 8, KVSANE_E_FRAME_UNSUPPORTED},
    };
    for (const auto& c : cases) {
        CBytes control = Device16Bit();
        Parameters(control, c.format, 8, 4, 2, c.depth);
        control.Word(0);  // CLOSE
        ScriptedSession scripted(control);
        ASSERT_EQ(S_OK, scripted.Open()) << c.pszCase;
        BUFFER_INFO buffer{};
        EXPECT_EQ(c.hr, Apply(scripted.session, Grey16(), &buffer)) << c.pszCase;
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_READY), scripted.session.Start()) << c.pszCase;
    }
}

// Lines too short for their pixels: an estimate before the start may be
// rough, but the page scanned must add up, and StartScan refuses it.
TEST(SaneSession, APageWhoseLinesCannotHoldTheirPixelsIsRefusedAtTheStart)
{
    CBytes control = Device16Bit();
    Parameters(control, FRAME_GRAY, 7, 4, 2, 16);  // the estimate
    kvtest::StartReply(control, 7000);
    Parameters(control, FRAME_GRAY, 7, 4, 2, 16);  // the page
    control.Word(0).Word(0);                       // CANCEL, CLOSE
    ScriptedSession scripted(control, {kvtest::DataThen(std::string(14, '\0'), STATUS_EOF)});
    ASSERT_EQ(S_OK, scripted.Open());
    BUFFER_INFO buffer{};
    EXPECT_EQ(S_OK, Apply(scripted.session, Grey16(), &buffer));
    EXPECT_EQ(KVSANE_E_PROTOCOL, scripted.session.Start());
    EXPECT_EQ(SESSION_STATE::Failed, scripted.session.State());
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
        CBytes control = device;
        SetReply(control, TYPE_STRING, "Gray");
        if (c.cAccepted > 1) SetReply(control, TYPE_FIXED, std::to_string(100 << 16));
        control.Word(0);  // CLOSE
        ScriptedSession scripted(control);
        ASSERT_EQ(S_OK, scripted.Open()) << c.pszCase;
        const std::vector<BYTE>& sent = scripted.connector.m_sent;
        SCANNER_PARAMETERS params{};
        params.dwScanMode = KVSANE_MODE_GREY;
        params.wXResolution = params.wYResolution = c.wResolution;
        params.dwLeft = c.dwLeft;
        params.dwWidth = params.dwLength = 1000;
        const size_t cbBefore = sent.size();
        EXPECT_EQ(E_INVALIDARG, Apply(scripted.session, params, nullptr)) << c.pszCase;
        // Only the values before it went to the daemon: one CONTROL_OPTION each.
        EXPECT_EQ(static_cast<size_t>(c.cAccepted), kvtest::CountAfter(sent, cbBefore, CBytes().Word(RPC_CONTROL_OPTION).Word(1)))
            << c.pszCase;
    }
}

// The scan area's range in thousandths of an inch, held at the largest
// area the parameters take instead of wrapping round a DWORD.
TEST(SaneSession, ScanAreaCapabilitiesDoNotWrap)
{
    struct {
        const char* pszCase;
        int32_t type;
        int32_t lMax;   // of br-x, in the option's type
        DWORD dwWidth;  // thousandths of an inch
    } cases[] = {
        {"254 mm in fixed point", TYPE_FIXED, 254 << 16, 10000},
        {"an integer of 0x7fffffff mm", TYPE_INT, 0x7FFFFFFF, 0x7FFFFFF},
        {"the largest fixed-point length", TYPE_FIXED, 0x7FFFFFFF, 1290078},
    };
    for (const auto& c : cases) {
        CBytes control = Opened(2);
        Descriptor(control, "br-x", c.type, UNIT_MM, 4, CONSTRAINT_RANGE).Word(0).Word(0).Word(static_cast<uint32_t>(c.lMax)).Word(0);
        control.Word(0);  // CLOSE
        ScriptedSession scripted(control);
        ASSERT_EQ(S_OK, scripted.Open()) << c.pszCase;
        SCANNER_CAPABILITIES caps{};
        ASSERT_EQ(S_OK, scripted.session.Capabilities(&caps)) << c.pszCase;
        EXPECT_EQ(c.dwWidth, caps.dwMaximumWidth) << c.pszCase;
    }
}

// A name that may have changed on its way (a character outside ASCII) is
// never opened; the encoded form opens the device by its own bytes.
TEST(SaneSession, DeviceNamesOutsideAsciiOpenOnlyInTheirEncodedForm)
{
    struct {
        const wchar_t* pszName;
        HRESULT hr;
        const char* pszOpened;  // the OPEN the daemon gets, if any
    } cases[] = {
        {L"sane://scripted/caf%C3%A9:0", S_OK, "caf\xC3\xA9:0"},
        {L"sane://scripted/caf%E9:0", S_OK, "caf\xE9:0"},
        {L"sane://scripted/caf\u00E9:0", E_INVALIDARG, nullptr},
        {L"sane://scripted/caf\u30A8:0", E_INVALIDARG, nullptr},
        {L"sane://scripted/caf%:0", E_INVALIDARG, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(&c - cases));
        ScriptedSession scripted(Opened(1).Word(0));  // ... and CLOSE
        EXPECT_EQ(c.hr, scripted.Open(c.pszName));
        scripted.session.Close();
        const std::vector<BYTE>& sent = scripted.connector.m_sent;
        if (c.pszOpened == nullptr) {
            EXPECT_TRUE(sent.empty());
        } else {
            EXPECT_EQ(1u, kvtest::CountAfter(sent, 0, CBytes().Word(RPC_OPEN).String(c.pszOpened)));
        }
    }
}

// The same parameters twice (SetScannerParameters, then GetBufferInfo) send
// each option once; a changed value sends that option alone.
TEST(SaneSession, OnlyWhatChangedGoesToTheDaemon)
{
    CBytes control = Device16Bit();
    Parameters(control, FRAME_GRAY, 8, 4, 2, 16);
    Parameters(control, FRAME_GRAY, 8, 4, 2, 16);  // the same again: parameters only
    SetReply(control, TYPE_INT, "200");
    Parameters(control, FRAME_GRAY, 16, 8, 4, 16);
    control.Word(0);  // CLOSE
    ScriptedSession scripted(control);
    CSaneSession& session = scripted.session;
    const std::vector<BYTE>& sent = scripted.connector.m_sent;
    ASSERT_EQ(S_OK, scripted.Open());
    const CBytes set = CBytes().Word(RPC_CONTROL_OPTION).Word(1);
    struct {
        const char* pszCase;
        WORD wResolution;
        size_t cSets;
        DWORD dwWidth;  // of the page the daemon answers
    } steps[] = {
        {"the first parameters", 100, 3, 4},
        {"the same parameters", 100, 0, 4},
        {"another resolution", 200, 1, 8},
    };
    for (const auto& step : steps) {
        SCANNER_PARAMETERS params = Grey16();
        params.wXResolution = params.wYResolution = step.wResolution;
        const size_t cbBefore = sent.size();
        BUFFER_INFO buffer{};
        ASSERT_EQ(S_OK, Apply(session, params, &buffer)) << step.pszCase;
        EXPECT_EQ(step.cSets, kvtest::CountAfter(sent, cbBefore, set)) << step.pszCase;
        EXPECT_EQ(step.dwWidth, buffer.dwPixelWidth) << step.pszCase;
    }
}

// The device's options on a scripted daemon: an automatic setting as the
// protocol carries it, a value the daemon refuses, and one after which the
// list must be read again.
TEST(SaneSession, OptionsSetAsTheDaemonAnswers)
{
    auto device = [](CBytes b) {
        b.Word(0).String("auto-bool").String("Auto").String("").Word(TYPE_BOOL).Word(UNIT_NONE).Word(4).Word(
            CAP_SOFT_SELECT | CAP_SOFT_DETECT | CAP_AUTOMATIC).Word(CONSTRAINT_NONE);
        return b.Word(0).String("level").String("Level").String("").Word(TYPE_INT).Word(UNIT_NONE).Word(4).Word(
            CAP_SOFT_SELECT | CAP_SOFT_DETECT).Word(CONSTRAINT_RANGE).Word(0).Word(0).Word(10).Word(0);
    };
    CScriptConnector connector;
    CBytes control = device(Opened(3));
    control.Word(STATUS_GOOD).Word(0).Word(TYPE_BOOL).Word(4).Word(1).Word(1).Word(0);           // SET_AUTO
    control.Word(STATUS_INVAL).Word(0).Word(TYPE_INT).Word(4).Word(1).Word(5).Word(0);           // 5 refused
    control.Word(STATUS_GOOD).Word(INFO_RELOAD_OPTIONS).Word(TYPE_INT).Word(4).Word(1).Word(7).Word(0);  // 7 taken
    Descriptor(control.Word(3), "", TYPE_INT, UNIT_NONE, 4, CONSTRAINT_NONE);                   // the list again
    control.Append(device(CBytes()));
    control.Word(0);  // CLOSE
    ScriptedSession scripted(control);
    CSaneSession& session = scripted.session;
    const std::vector<BYTE>& sent = scripted.connector.m_sent;
    ASSERT_EQ(S_OK, scripted.Open());

    DWORD dwInfo = 0;
    EXPECT_EQ(S_OK, session.SetAutomatic(1, &dwInfo));
    EXPECT_EQ(0u, dwInfo);
    // CONTROL_OPTION of option 1, action automatic, with a value area of its type.
    EXPECT_EQ(1u, kvtest::CountAfter(sent, 0, CBytes().Word(RPC_CONTROL_OPTION).Word(1).Word(1).Word(ACTION_SET_AUTO).Word(TYPE_BOOL)));
    std::vector<LONG> words{5};
    EXPECT_EQ(KVOPT_E_REFUSED, session.SetWords(2, &words, &dwInfo));
    EXPECT_EQ(0u, dwInfo);
    words = {7};
    EXPECT_EQ(S_OK, session.SetWords(2, &words, &dwInfo));
    EXPECT_EQ(static_cast<DWORD>(KVOPT_INFO_RELOAD_OPTIONS), dwInfo);
    // ... and the driver read the list again at once: its request went last.
    const std::vector<BYTE> reload = CBytes().Word(RPC_GET_OPTION_DESCRIPTORS).Word(1).Data();
    ASSERT_GE(sent.size(), reload.size());
    EXPECT_TRUE(std::equal(reload.begin(), reload.end(), sent.end() - static_cast<std::ptrdiff_t>(reload.size())));
    EXPECT_EQ(3u, session.OptionCount());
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
        std::vector<CBytes> frames;
        CBytes control = Device16Bit("Color");
        for (int i = 0; i < 3; ++i) {
            // Before the frame (the first comes with the parameters applied), START, and after it.
            kvtest::ParametersReply(control, c.alOrder[i], 4, 2, 1, 16, i == 2);
            kvtest::StartReply(control, 7000, kBigEndian);
            kvtest::ParametersReply(control, c.alOrder[(i + 1) % 3], 4, 2, 1, 16, i == 1);  // a daemon that read ahead
            frames.push_back(kvtest::DataThen(frame(c.alOrder[i]), STATUS_EOF));
        }
        control.Word(0).Word(0);  // CANCEL, CLOSE
        ScriptedSession scripted(control, frames);
        CSaneSession& session = scripted.session;
        ASSERT_EQ(S_OK, scripted.Open());
        BUFFER_INFO buffer{};
        ASSERT_EQ(S_OK, Apply(session, Colour16(), &buffer));
        EXPECT_EQ(12u, buffer.dwBytesPerLine);
        ASSERT_EQ(S_OK, session.Start());
        std::string page;
        EXPECT_EQ(c.hr, ReadPage(session, 5, &page));
        if (c.hr == S_FALSE) {
            EXPECT_EQ(std::string("\x11\x10\x21\x20\x31\x30\x13\x12\x23\x22\x33\x32"), page);
            EXPECT_EQ(SESSION_STATE::Ended, session.State());
        } else {
            EXPECT_EQ(SESSION_STATE::Failed, session.State());
        }
    }
}

}  // namespace
