// The SANE protocol layer without COM, against SANE's own daemon on
// loopback (sane_scripted_tests.cpp has what a daemon must not send).

#include "drivers/sane_network/credential_store.h"
#include "drivers/sane_network/kvsane.h"
#include "protocols/sane/device_name.h"
#include "protocols/sane/sane_client.h"
#include "sane_network/sane_fixture.h"

#include <gtest/gtest.h>
#include <winsock2.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace sane;

const TIMEOUTS kTimeouts{2000, 10000};

// The index of the option named pszName; a failure naming it when there is none.
::testing::AssertionResult HasOption(const std::vector<OPTION>& options, const char* pszName, int* pIndex)
{
    for (size_t i = 0; i < options.size(); ++i) {
        if (options[i].name != pszName) continue;
        *pIndex = static_cast<int>(i);
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the device has no option \"" << pszName << "\"";
}

class DaemonTest : public ::testing::Test {
protected:
    // Connects m_client to a daemon, opens test:0 and reads its options.
    HRESULT OpenDevice(const char* pszDaemon, std::vector<OPTION>* pOptions)
    {
        HRESULT hr = m_client.Connect("127.0.0.1", kvtest::DaemonPort(pszDaemon), "kvtest");
        if (SUCCEEDED(hr)) hr = m_client.Open("test:0");
        if (SUCCEEDED(hr)) hr = m_client.GetOptions(pOptions);
        return hr;
    }

    std::unique_ptr<IConnector> m_pConnector = CreateWinsockConnector(kTimeouts);
    CClient m_client{m_pConnector.get(), nullptr};
};

TEST_F(DaemonTest, InitListsTheTestDevices)
{
    CClient client(m_pConnector.get(), nullptr);
    ASSERT_EQ(S_OK, client.Connect("127.0.0.1", kvtest::DaemonPort("pattern"), "kvtest"));
    EXPECT_EQ(1u, client.DaemonVersion() >> 24);
    std::vector<DEVICE> devices;
    ASSERT_EQ(S_OK, client.GetDevices(&devices));
    ASSERT_EQ(2u, devices.size());
    EXPECT_EQ("test:0", devices[0].name);
    EXPECT_EQ("test:1", devices[1].name);
    EXPECT_EQ("Noname", devices[0].vendor);
    EXPECT_EQ("frontend-tester", devices[0].model);
    EXPECT_EQ("virtual device", devices[0].type);
}

TEST_F(DaemonTest, OptionDescriptorsDecodeEveryConstraintKind)
{
    std::vector<OPTION> options;
    ASSERT_EQ(S_OK, OpenDevice("pattern", &options));
    int iMode = 0, iDepth = 0, iResolution = 0, iBrX = 0;
    ASSERT_TRUE(HasOption(options, "mode", &iMode));
    ASSERT_TRUE(HasOption(options, "depth", &iDepth));
    ASSERT_TRUE(HasOption(options, "resolution", &iResolution));
    ASSERT_TRUE(HasOption(options, "br-x", &iBrX));
    EXPECT_EQ(CONSTRAINT_STRING_LIST, options[iMode].constraintType);
    EXPECT_EQ((std::vector<std::string>{"Gray", "Color"}), options[iMode].strings);
    EXPECT_EQ(CONSTRAINT_WORD_LIST, options[iDepth].constraintType);
    EXPECT_EQ((std::vector<int32_t>{1, 8, 16}), options[iDepth].words);
    EXPECT_EQ(TYPE_FIXED, options[iResolution].type);
    EXPECT_EQ(UNIT_DPI, options[iResolution].unit);
    EXPECT_EQ(1 << 16, options[iResolution].range.min);
    EXPECT_EQ(1200 << 16, options[iResolution].range.max);
    EXPECT_EQ(UNIT_MM, options[iBrX].unit);
    EXPECT_EQ(200 << 16, options[iBrX].range.max);
    // Option 0 is the count of options, group entries have no name.
    EXPECT_EQ("", options[0].name);
    EXPECT_EQ(TYPE_INT, options[0].type);
}

TEST_F(DaemonTest, InexactValuesComeBackAsTheDaemonMadeThem)
{
    std::vector<OPTION> options;
    ASSERT_EQ(S_OK, OpenDevice("pattern", &options));
    int iTlX = 0;
    ASSERT_TRUE(HasOption(options, "tl-x", &iTlX));
    std::vector<int32_t> words{ToFixed(10.3)};
    int32_t lInfo = 0;
    ASSERT_EQ(S_OK, m_client.ControlOption(iTlX, ACTION_SET_VALUE, options[iTlX], &words, nullptr, &lInfo));
    EXPECT_TRUE(lInfo & INFO_INEXACT);
    EXPECT_EQ(std::vector<int32_t>{10 << 16}, words);
    words = {0};
    ASSERT_EQ(S_OK, m_client.ControlOption(iTlX, ACTION_GET_VALUE, options[iTlX], &words, nullptr, &lInfo));
    EXPECT_EQ(std::vector<int32_t>{10 << 16}, words);
}

TEST_F(DaemonTest, RefusedValuesLeaveTheSessionUsable)
{
    std::vector<OPTION> options;
    ASSERT_EQ(S_OK, OpenDevice("pattern", &options));
    int32_t lInfo = 0;
    std::string mode = "Bogus";
    int iMode = 0, iResolution = 0;
    ASSERT_TRUE(HasOption(options, "mode", &iMode));
    ASSERT_TRUE(HasOption(options, "resolution", &iResolution));
    EXPECT_EQ(KVSANE_E_OPTION_REFUSED, m_client.ControlOption(iMode, ACTION_SET_VALUE, options[iMode], nullptr, &mode, &lInfo));
    // A number outside its range is not refused but made the nearest one.
    std::vector<int32_t> words{5000 << 16};
    EXPECT_EQ(S_OK, m_client.ControlOption(iResolution, ACTION_SET_VALUE, options[iResolution], &words, nullptr, &lInfo));
    EXPECT_TRUE(lInfo & INFO_INEXACT);
    EXPECT_EQ(std::vector<int32_t>{1200 << 16}, words);
    // A value too long for the option's area is refused before it is sent.
    std::string longMode(64, 'x');
    EXPECT_EQ(E_INVALIDARG, m_client.ControlOption(iMode, ACTION_SET_VALUE, options[iMode], nullptr, &longMode, &lInfo));
    PARAMETERS params;
    EXPECT_EQ(S_OK, m_client.GetParameters(&params));
    EXPECT_EQ(FRAME_GRAY, params.format);
}

// The daemon sends the descriptors in pieces, each after the one before it
// is acknowledged: a reader that delays its acknowledgements waits 40 ms or
// more for every fetch after a mode change, where the fetch itself takes
// about a millisecond.
// Long replies (the descriptors after a mode change) come in pieces that the
// daemon holds back until the one before is acknowledged; a control
// connection whose receive buffer holds at most two of them has each read
// acknowledged at once instead of after the delayed-acknowledgement timer
// (tools/sane-bench.sh shows the time it takes).  What is checked here is
// that cause: the buffer the control connection is made with.
TEST_F(DaemonTest, TheControlConnectionHasASmallReceiveBuffer)
{
    struct {
        CHANNEL channel;
        bool bSmall;
    } cases[] = {{CHANNEL::Control, true}, {CHANNEL::Data, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel == CHANNEL::Control ? "control" : "data");
        std::unique_ptr<ITransport> pTransport;
        ASSERT_EQ(S_OK, m_pConnector->Connect("127.0.0.1", kvtest::DaemonPort("pattern"), c.channel, &pTransport));
        int cb = 0;
        ASSERT_EQ(S_OK, pTransport->ReceiveBuffer(&cb));
        // The system may round what it was given up, never beyond twice it.
        if (c.bSmall) {
            EXPECT_GE(cb, kControlReceiveBuffer);
            EXPECT_LE(cb, 2 * kControlReceiveBuffer);
        } else {
            EXPECT_GT(cb, 2 * kControlReceiveBuffer);
        }
    }
}

TEST_F(DaemonTest, ScanDataIsScanimagesPage)
{
    kvtest::PNM_PAGE reference;
    ASSERT_TRUE(kvtest::ReadReference("grey100", &reference));
    std::vector<OPTION> options;
    ASSERT_EQ(S_OK, OpenDevice("pattern", &options));
    int32_t lInfo = 0;
    for (const auto& set : {std::make_pair("resolution", 100), std::make_pair("tl-x", 0), std::make_pair("tl-y", 0),
                            std::make_pair("br-x", 80), std::make_pair("br-y", 100)}) {
        int i = 0;
        ASSERT_TRUE(HasOption(options, set.first, &i));
        std::vector<int32_t> words{set.second << 16};
        ASSERT_EQ(S_OK, m_client.ControlOption(i, ACTION_SET_VALUE, options[i], &words, nullptr, &lInfo)) << set.first;
    }
    std::unique_ptr<CDataStream> pStream;
    uint32_t dwByteOrder = 0;
    ASSERT_EQ(S_OK, m_client.Start(&pStream, &dwByteOrder));
    EXPECT_TRUE(dwByteOrder == kLittleEndian || dwByteOrder == kBigEndian);
    std::vector<BYTE> page(reference.data.size() + 16);
    size_t cbPage = 0;
    HRESULT hr = S_OK;
    for (int i = 0; i < 100000 && hr == S_OK; ++i) {
        size_t cbGot = 0;
        hr = pStream->Read(page.data() + cbPage, page.size() - cbPage, &cbGot);
        cbPage += cbGot;
    }
    EXPECT_EQ(S_FALSE, hr);
    page.resize(cbPage);
    EXPECT_TRUE(page == reference.data) << cbPage << " bytes against " << reference.data.size();
    EXPECT_EQ(S_OK, m_client.Cancel());
    EXPECT_EQ(S_OK, m_client.Close());
}

TEST_F(DaemonTest, UnknownDeviceIsRefusedByName)
{
    CClient client(m_pConnector.get(), nullptr);
    ASSERT_EQ(S_OK, client.Connect("127.0.0.1", kvtest::DaemonPort("black"), "kvtest"));
    EXPECT_EQ(KVSANE_E_UNKNOWN_DEVICE, client.Open("test:9"));
    EXPECT_FALSE(client.IsOpen());
    EXPECT_EQ(S_OK, client.Open("test:1"));
}

TEST_F(DaemonTest, NoDaemonIsUnreachableAtOnce)
{
    CClient client(m_pConnector.get(), nullptr);
    const ULONGLONG ullStart = ::GetTickCount64();
    EXPECT_EQ(KVSANE_E_DAEMON_UNREACHABLE, client.Connect("127.0.0.1", kvtest::DaemonPort("closed"), "kvtest"));
    EXPECT_LT(::GetTickCount64() - ullStart, 3000u);
    std::vector<DEVICE> devices;
    EXPECT_EQ(KVSANE_E_CONNECTION_LOST, client.GetDevices(&devices));
}

// A peer that accepts and never answers, as a cut network looks: each call
// ends within the reply timeout.  The test is its own server on loopback.
TEST(SilentPeer, RepliesAreAwaitedOnlyTheReplyTimeout)
{
    WSADATA wsa;
    ASSERT_EQ(0, ::WSAStartup(MAKEWORD(2, 2), &wsa));
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int cbAddress = sizeof(address);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, ::listen(listener, 4));
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &cbAddress));
    const auto pConnector = CreateWinsockConnector({2000, 500});
    CClient client(pConnector.get(), nullptr);
    const ULONGLONG ullStart = ::GetTickCount64();
    EXPECT_EQ(KVSANE_E_CONNECTION_LOST, client.Connect("127.0.0.1", ntohs(address.sin_port), "kvtest"));
    const ULONGLONG ullWaited = ::GetTickCount64() - ullStart;
    EXPECT_GE(ullWaited, 400u);
    EXPECT_LT(ullWaited, 3000u);
    ::closesocket(listener);
    ::WSACleanup();
}

TEST_F(DaemonTest, JammedReadEndsWithTheDaemonsStatus)
{
    std::vector<OPTION> options;
    ASSERT_EQ(S_OK, OpenDevice("jammed", &options));
    std::unique_ptr<CDataStream> pStream;
    uint32_t dwByteOrder = 0;
    ASSERT_EQ(S_OK, m_client.Start(&pStream, &dwByteOrder));
    std::vector<BYTE> buffer(65536);
    HRESULT hr = S_OK;
    for (int i = 0; i < 10000 && hr == S_OK; ++i) {
        size_t cbGot = 0;
        hr = pStream->Read(buffer.data(), buffer.size(), &cbGot);
    }
    EXPECT_EQ(KVSANE_E_SANE(STATUS_JAMMED), hr);
}

// Authorization against the daemon's users file: the MD5 form, with the
// credentials the driver's per-user settings hold.
TEST_F(DaemonTest, Md5AuthorizationWithStoredCredentials)
{
    const std::string hostPort = FormatHostPort("127.0.0.1", kvtest::DaemonPort("auth"));
    CStoredCredentials credentials(hostPort);
    struct {
        const wchar_t* pszPassword;
        HRESULT hrOpen;
    } cases[] = {{L"s3cret", S_OK}, {L"wrong", KVSANE_E_ACCESS_DENIED}, {nullptr, KVSANE_E_ACCESS_DENIED}};
    for (const auto& c : cases) {
        ASSERT_EQ(S_OK, DeleteCredentials(hostPort));
        if (c.pszPassword) {
            ASSERT_EQ(S_OK, StoreCredentials(hostPort, L"kvuser", c.pszPassword));
        }
        CClient client(m_pConnector.get(), &credentials);
        ASSERT_EQ(S_OK, client.Connect("127.0.0.1", kvtest::DaemonPort("auth"), "kvuser"));
        EXPECT_EQ(c.hrOpen, client.Open("test:0")) << (c.pszPassword ? "with a password" : "without credentials");
    }
    // The password is kept sealed: neither its narrow nor its wide text is in the value.
    ASSERT_EQ(S_OK, StoreCredentials(hostPort, L"kvuser", L"s3cret"));
    HKEY hKey = nullptr;
    const std::wstring path = std::wstring(kSaneSettingsKey) + L"\\" + FromLatin1(hostPort);
    ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &hKey));
    BYTE ab[4096];
    DWORD cb = sizeof(ab), dwType = 0;
    ASSERT_EQ(ERROR_SUCCESS, ::RegQueryValueExW(hKey, L"Password", nullptr, &dwType, ab, &cb));
    ::RegCloseKey(hKey);
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), dwType);
    const std::string stored(reinterpret_cast<const char*>(ab), cb);
    EXPECT_EQ(std::string::npos, stored.find("s3cret"));
    EXPECT_EQ(std::string::npos, stored.find(std::string("s\0" "3\0c\0r\0e\0t", 11)));
    EXPECT_EQ(S_OK, DeleteCredentials(hostPort));
}

}  // namespace
