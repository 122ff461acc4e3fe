// The SANE protocol layer without COM: against SANE's own daemon on
// loopback, and against scripted replies for what a daemon must not send.

#include "drivers/sane_network/credential_store.h"
#include "drivers/sane_network/kvsane.h"
#include "drivers/sane_network/protocol/device_name.h"
#include "drivers/sane_network/protocol/sane_client.h"
#include "sane_network/sane_fixture.h"
#include "sane_network/script_peer.h"

#include <gtest/gtest.h>
#include <winsock2.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace sane;

const TIMEOUTS kTimeouts{2000, 10000};

int FindOption(const std::vector<OPTION>& options, const char* pszName)
{
    for (size_t i = 0; i < options.size(); ++i)
        if (options[i].name == pszName) return static_cast<int>(i);
    return -1;
}

class DaemonTest : public ::testing::Test {
protected:
    std::unique_ptr<IConnector> m_pConnector = CreateWinsockConnector(kTimeouts);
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
    CClient client(m_pConnector.get(), nullptr);
    ASSERT_EQ(S_OK, client.Connect("127.0.0.1", kvtest::DaemonPort("pattern"), "kvtest"));
    ASSERT_EQ(S_OK, client.Open("test:0"));
    std::vector<OPTION> options;
    ASSERT_EQ(S_OK, client.GetOptions(&options));
    const int iMode = FindOption(options, "mode");
    const int iDepth = FindOption(options, "depth");
    const int iResolution = FindOption(options, "resolution");
    const int iBrX = FindOption(options, "br-x");
    ASSERT_GE(iMode, 0);
    ASSERT_GE(iDepth, 0);
    ASSERT_GE(iResolution, 0);
    ASSERT_GE(iBrX, 0);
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
    CClient client(m_pConnector.get(), nullptr);
    ASSERT_EQ(S_OK, client.Connect("127.0.0.1", kvtest::DaemonPort("pattern"), "kvtest"));
    ASSERT_EQ(S_OK, client.Open("test:0"));
    std::vector<OPTION> options;
    ASSERT_EQ(S_OK, client.GetOptions(&options));
    const int iTlX = FindOption(options, "tl-x");
    std::vector<int32_t> words{ToFixed(10.3)};
    int32_t lInfo = 0;
    ASSERT_EQ(S_OK, client.ControlOption(iTlX, ACTION_SET_VALUE, options[iTlX], &words, nullptr, &lInfo));
    EXPECT_TRUE(lInfo & INFO_INEXACT);
    EXPECT_EQ(std::vector<int32_t>{10 << 16}, words);
    words = {0};
    ASSERT_EQ(S_OK, client.ControlOption(iTlX, ACTION_GET_VALUE, options[iTlX], &words, nullptr, &lInfo));
    EXPECT_EQ(std::vector<int32_t>{10 << 16}, words);
}

TEST_F(DaemonTest, RefusedValuesLeaveTheSessionUsable)
{
    CClient client(m_pConnector.get(), nullptr);
    ASSERT_EQ(S_OK, client.Connect("127.0.0.1", kvtest::DaemonPort("pattern"), "kvtest"));
    ASSERT_EQ(S_OK, client.Open("test:0"));
    std::vector<OPTION> options;
    ASSERT_EQ(S_OK, client.GetOptions(&options));
    int32_t lInfo = 0;
    std::string mode = "Bogus";
    const int iMode = FindOption(options, "mode");
    EXPECT_EQ(KVSANE_E_OPTION_REFUSED, client.ControlOption(iMode, ACTION_SET_VALUE, options[iMode], nullptr, &mode, &lInfo));
    // A number outside its range is not refused but made the nearest one.
    const int iResolution = FindOption(options, "resolution");
    std::vector<int32_t> words{5000 << 16};
    EXPECT_EQ(S_OK, client.ControlOption(iResolution, ACTION_SET_VALUE, options[iResolution], &words, nullptr, &lInfo));
    EXPECT_TRUE(lInfo & INFO_INEXACT);
    EXPECT_EQ(std::vector<int32_t>{1200 << 16}, words);
    // A value too long for the option's area is refused before it is sent.
    std::string longMode(64, 'x');
    EXPECT_EQ(E_INVALIDARG, client.ControlOption(iMode, ACTION_SET_VALUE, options[iMode], nullptr, &longMode, &lInfo));
    PARAMETERS params;
    EXPECT_EQ(S_OK, client.GetParameters(&params));
    EXPECT_EQ(FRAME_GRAY, params.format);
}

// The daemon sends the descriptors in pieces, each after the one before it
// is acknowledged: a reader that delays its acknowledgements waits 40 ms or
// more for every fetch after a mode change, where the fetch itself takes
// about a millisecond.
TEST_F(DaemonTest, DescriptorsAfterAModeChangeComeWithoutWaiting)
{
    CClient client(m_pConnector.get(), nullptr);
    ASSERT_EQ(S_OK, client.Connect("127.0.0.1", kvtest::DaemonPort("pattern"), "kvtest"));
    ASSERT_EQ(S_OK, client.Open("test:0"));
    std::vector<OPTION> options;
    ASSERT_EQ(S_OK, client.GetOptions(&options));
    const size_t cOptions = options.size();
    const int iMode = FindOption(options, "mode");
    ASSERT_GE(iMode, 0);
    LARGE_INTEGER freq;
    ::QueryPerformanceFrequency(&freq);
    double dFastestMs = 1e9;
    for (int i = 0; i < 6; ++i) {
        std::string mode = i % 2 == 0 ? "Color" : "Gray";
        int32_t lInfo = 0;
        ASSERT_EQ(S_OK, client.ControlOption(iMode, ACTION_SET_VALUE, options[iMode], nullptr, &mode, &lInfo));
        ASSERT_TRUE(lInfo & INFO_RELOAD_OPTIONS) << mode;
        LARGE_INTEGER t0, t1;
        ::QueryPerformanceCounter(&t0);
        ASSERT_EQ(S_OK, client.GetOptions(&options));
        ::QueryPerformanceCounter(&t1);
        ASSERT_EQ(cOptions, options.size());
        dFastestMs = std::min(dFastestMs, 1000.0 * static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(freq.QuadPart));
    }
    EXPECT_LT(dFastestMs, 20.0);
}

TEST_F(DaemonTest, ScanDataIsScanimagesPage)
{
    kvtest::PNM_PAGE reference;
    ASSERT_TRUE(kvtest::ReadReference("grey100", &reference));
    CClient client(m_pConnector.get(), nullptr);
    ASSERT_EQ(S_OK, client.Connect("127.0.0.1", kvtest::DaemonPort("pattern"), "kvtest"));
    ASSERT_EQ(S_OK, client.Open("test:0"));
    std::vector<OPTION> options;
    ASSERT_EQ(S_OK, client.GetOptions(&options));
    int32_t lInfo = 0;
    for (const auto& set : {std::make_pair("resolution", 100), std::make_pair("tl-x", 0), std::make_pair("tl-y", 0),
                            std::make_pair("br-x", 80), std::make_pair("br-y", 100)}) {
        const int i = FindOption(options, set.first);
        std::vector<int32_t> words{set.second << 16};
        ASSERT_EQ(S_OK, client.ControlOption(i, ACTION_SET_VALUE, options[i], &words, nullptr, &lInfo)) << set.first;
    }
    std::unique_ptr<CDataStream> pStream;
    uint32_t dwByteOrder = 0;
    ASSERT_EQ(S_OK, client.Start(&pStream, &dwByteOrder));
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
    EXPECT_EQ(S_OK, client.Cancel());
    EXPECT_EQ(S_OK, client.Close());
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
    CClient client(m_pConnector.get(), nullptr);
    ASSERT_EQ(S_OK, client.Connect("127.0.0.1", kvtest::DaemonPort("jammed"), "kvtest"));
    ASSERT_EQ(S_OK, client.Open("test:0"));
    std::vector<OPTION> options;
    ASSERT_EQ(S_OK, client.GetOptions(&options));
    std::unique_ptr<CDataStream> pStream;
    uint32_t dwByteOrder = 0;
    ASSERT_EQ(S_OK, client.Start(&pStream, &dwByteOrder));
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

// ---------------------------------------------------------------------------
// Scripted daemons
// ---------------------------------------------------------------------------

using kvtest::CBytes;
using kvtest::CScriptConnector;

CBytes InitReply() { return CBytes().Word(STATUS_GOOD).Word(0x01010003); }

TEST(ScriptedDaemon, DeviceListsOutOfBoundsAreRefused)
{
    struct {
        const char* pszCase;
        CBytes reply;
        HRESULT hr;
    } cases[] = {
        {"a good list", CBytes().Word(0).Word(2).Word(0).String("a").String("b").String("c").String("d").Word(1), S_OK},
        {"an empty list", CBytes().Word(0).Word(0), S_OK},
        {"a count beyond the bound", CBytes().Word(0).Word(0x7FFFFFFF), KVSANE_E_PROTOCOL},
        {"a string beyond the bound", CBytes().Word(0).Word(2).Word(0).Word(5000), KVSANE_E_PROTOCOL},
        {"a string without its NUL", CBytes().Word(0).Word(2).Word(0).Word(2).Raw("ab"), KVSANE_E_PROTOCOL},
        {"a NUL inside a string", CBytes().Word(0).Word(2).Word(0).Word(3).Raw(std::string("a\0b", 3)), KVSANE_E_PROTOCOL},
        {"a null entry before the end", CBytes().Word(0).Word(3).Word(1).Word(1), KVSANE_E_PROTOCOL},
        {"no terminating null", CBytes().Word(0).Word(1).Word(0).String("a").String("b").String("c").String("d"), KVSANE_E_PROTOCOL},
        {"a reply cut short", CBytes().Word(0).Word(2).Word(0).String("a"), KVSANE_E_CONNECTION_LOST},
        {"a failed status", CBytes().Word(STATUS_NO_MEM).Word(0), KVSANE_E_SANE(STATUS_NO_MEM)},
    };
    for (auto& c : cases) {
        CScriptConnector connector;
        CBytes script = InitReply();
        script.Raw(std::string(c.reply.Data().begin(), c.reply.Data().end()));
        connector.Add(script);
        CClient client(&connector, nullptr);
        ASSERT_EQ(S_OK, client.Connect("host", 1, "u")) << c.pszCase;
        std::vector<DEVICE> devices;
        EXPECT_EQ(c.hr, client.GetDevices(&devices)) << c.pszCase;
        if (c.hr == S_OK) continue;
        EXPECT_TRUE(devices.empty()) << c.pszCase;
        // A broken stream stays broken: no call reads from it again.
        if (c.hr == KVSANE_E_PROTOCOL) {
            EXPECT_EQ(KVSANE_E_PROTOCOL, client.GetDevices(&devices)) << c.pszCase;
        }
    }
}

TEST(ScriptedDaemon, OptionDescriptorsOutOfBoundsAreRefused)
{
    auto descriptor = [](CBytes b, int32_t constraint) {
        return b.Word(0).String("opt").String("t").String("d").Word(TYPE_INT).Word(UNIT_NONE).Word(4).Word(CAP_SOFT_SELECT).Word(
            static_cast<uint32_t>(constraint));
    };
    struct {
        const char* pszCase;
        CBytes reply;
        HRESULT hr;
    } cases[] = {
        {"a word list", descriptor(CBytes().Word(1), CONSTRAINT_WORD_LIST).Word(3).Word(2).Word(5).Word(7), S_OK},
        {"a word list whose count disagrees", descriptor(CBytes().Word(1), CONSTRAINT_WORD_LIST).Word(3).Word(5).Word(5).Word(7),
         KVSANE_E_PROTOCOL},
        {"a string list without its null", descriptor(CBytes().Word(1), CONSTRAINT_STRING_LIST).Word(1).String("x"),
         KVSANE_E_PROTOCOL},
        {"a range below its minimum", descriptor(CBytes().Word(1), CONSTRAINT_RANGE).Word(0).Word(10).Word(5).Word(1),
         KVSANE_E_PROTOCOL},
        {"an unknown constraint", descriptor(CBytes().Word(1), 9), KVSANE_E_PROTOCOL},
        {"too many options", CBytes().Word(100000), KVSANE_E_PROTOCOL},
        {"a null descriptor", CBytes().Word(1).Word(1), KVSANE_E_PROTOCOL},
    };
    for (auto& c : cases) {
        CScriptConnector connector;
        CBytes script = InitReply();
        script.Word(STATUS_GOOD).Word(7).Word(0);  // OPEN: handle 7, no resource
        script.Raw(std::string(c.reply.Data().begin(), c.reply.Data().end()));
        connector.Add(script);
        CClient client(&connector, nullptr);
        ASSERT_EQ(S_OK, client.Connect("host", 1, "u"));
        ASSERT_EQ(S_OK, client.Open("dev"));
        std::vector<OPTION> options;
        EXPECT_EQ(c.hr, client.GetOptions(&options)) << c.pszCase;
        if (c.hr == S_OK) {
            EXPECT_EQ((std::vector<int32_t>{5, 7}), options[0].words);
        }
    }
}

class CFixedCredentials final : public ICredentials {
public:
    bool Find(const std::string& resource, std::string* pUser, std::string* pPassword) override
    {
        m_resource = resource;
        *pUser = "kvuser";
        *pPassword = "plain-secret";
        return true;
    }
    std::string m_resource;
};

TEST(ScriptedDaemon, PlainAuthorizationAnswersThePasswordAndTheCallGoesOn)
{
    CScriptConnector connector;
    CBytes script = InitReply();
    script.Word(STATUS_GOOD).Word(0).String("backend");  // OPEN asks for "backend"
    script.Word(0);                                       // AUTHORIZE's reply
    script.Word(STATUS_GOOD).Word(5).Word(0);             // OPEN goes on: handle 5
    connector.Add(script);
    CFixedCredentials credentials;
    CClient client(&connector, &credentials);
    ASSERT_EQ(S_OK, client.Connect("host", 1, "u"));
    ASSERT_EQ(S_OK, client.Open("dev"));
    EXPECT_EQ("backend", credentials.m_resource);
    const CBytes expected = CBytes().Word(RPC_AUTHORIZE).String("backend").String("kvuser").String("plain-secret");
    const auto& sent = connector.m_sent;
    EXPECT_NE(sent.end(), std::search(sent.begin(), sent.end(), expected.Data().begin(), expected.Data().end()));
}

TEST(ScriptedDaemon, Md5AnswerIsTheDigestOfChallengeAndPassword)
{
    std::string answer;
    ASSERT_EQ(S_OK, Md5Answer("", "", &answer));
    EXPECT_EQ("$MD5$d41d8cd98f00b204e9800998ecf8427e", answer);
    ASSERT_EQ(S_OK, Md5Answer("c", "ab", &answer));  // "abc"
    EXPECT_EQ("$MD5$900150983cd24fb0d6963f7d28e17f72", answer);
}

TEST(ScriptedDaemon, AuthorizationRoundsAreBounded)
{
    CScriptConnector connector;
    CBytes script = InitReply();
    for (int i = 0; i < 10; ++i) script.Word(STATUS_GOOD).Word(0).String("again$MD5$salt").Word(0);
    connector.Add(script);
    CFixedCredentials credentials;
    CClient client(&connector, &credentials);
    ASSERT_EQ(S_OK, client.Connect("host", 1, "u"));
    EXPECT_EQ(KVSANE_E_ACCESS_DENIED, client.Open("dev"));
    EXPECT_EQ("again", credentials.m_resource);
}

TEST(ScriptedDaemon, DataRecordsEndMarkerAndStatus)
{
    struct {
        const char* pszCase;
        CBytes data;
        size_t cbExpected;
        HRESULT hrEnd;
    } cases[] = {
        {"records and an empty one", CBytes().Word(3).Raw("abc").Word(0).Word(2).Raw("de").Word(kEndOfData).Raw("\x05"), 5,
         S_FALSE},
        {"a jam after the data", CBytes().Word(2).Raw("ab").Word(kEndOfData).Raw("\x06"), 2, KVSANE_E_SANE(STATUS_JAMMED)},
        {"a connection cut inside a record", CBytes().Word(10).Raw("abc"), 3, KVSANE_E_CONNECTION_LOST},
        {"no status after the end marker", CBytes().Word(1).Raw("a").Word(kEndOfData), 1, KVSANE_E_CONNECTION_LOST},
        {"a record beyond the bound", CBytes().Word(0x7FFFFFFF), 0, KVSANE_E_PROTOCOL},
    };
    for (auto& c : cases) {
        CScriptConnector connector;
        CBytes control = InitReply();
        control.Word(STATUS_GOOD).Word(1).Word(0);                           // OPEN
        control.Word(STATUS_GOOD).Word(4000).Word(kLittleEndian).Word(0);  // START: port 4000
        connector.Add(control);
        connector.Add(c.data);
        CClient client(&connector, nullptr);
        ASSERT_EQ(S_OK, client.Connect("host", 1, "u"));
        ASSERT_EQ(S_OK, client.Open("dev"));
        std::unique_ptr<CDataStream> pStream;
        uint32_t dwOrder = 0;
        ASSERT_EQ(S_OK, client.Start(&pStream, &dwOrder)) << c.pszCase;
        std::string got;
        HRESULT hr = S_OK;
        for (int i = 0; i < 100 && hr == S_OK; ++i) {
            char ab[4];
            size_t cb = 0;
            hr = pStream->Read(ab, sizeof(ab), &cb);
            got.append(ab, cb);
        }
        EXPECT_EQ(c.hrEnd, hr) << c.pszCase;
        EXPECT_EQ(c.cbExpected, got.size()) << c.pszCase;
        // The end is final: asking again answers the same at once.
        size_t cb = 0;
        char b;
        EXPECT_EQ(c.hrEnd, pStream->Read(&b, 1, &cb)) << c.pszCase;
    }
}

TEST(DeviceNames, TheDocumentedForms)
{
    struct {
        const char* pszText;
        bool bValid;
        const char* pszHost;
        unsigned short port;
        const char* pszDevice;
    } cases[] = {
        {"sane://127.0.0.1:16566/test:0", true, "127.0.0.1", 16566, "test:0"},
        {"sane://scanhost/net-backend:192.0.2.7", true, "scanhost", 6566, "net-backend:192.0.2.7"},
        {"sane://[::1]:7000/test:1", true, "::1", 7000, "test:1"},
        {"sane://[fe80::1%25]/dev/with/slashes", true, "fe80::1%25", 6566, "dev/with/slashes"},
        {"sane://host:0/test:0", false},
        {"sane://host:65536/test:0", false},
        {"sane://host:/test:0", false},
        {"sane://::1/test:0", false},
        {"sane://[127.0.0.1]/test:0", false},
        {"sane://host/", false},
        {"sane:///test:0", false},
        {"http://host/test:0", false},
        {"sane://host", false},
        {"sane://ho st/test:0", false},
    };
    for (const auto& c : cases) {
        DEVICE_NAME name;
        EXPECT_EQ(c.bValid, ParseDeviceName(c.pszText, &name)) << c.pszText;
        if (!c.bValid) continue;
        EXPECT_EQ(c.pszHost, name.host) << c.pszText;
        EXPECT_EQ(c.port, name.port) << c.pszText;
        EXPECT_EQ(c.pszDevice, name.device) << c.pszText;
    }
    DEVICE_NAME name;
    ASSERT_TRUE(ParseDeviceName("sane://ScanHost/test:0", &name));
    EXPECT_EQ("sane://scanhost:6566/test:0", FormatDeviceName(name));
    ASSERT_TRUE(ParseDeviceName("sane://[::1]/test:0", &name));
    EXPECT_EQ("sane://[::1]:6566/test:0", FormatDeviceName(name));
    std::string host;
    unsigned short port = 0;
    EXPECT_TRUE(ParseHostPort("[::1]:99", &host, &port));
    EXPECT_EQ("::1", host);
    EXPECT_EQ(99, port);
}

}  // namespace
