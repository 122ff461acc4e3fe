// kvscan's SANE commands as a user runs them: discover on SANE's daemon,
// add through SetupAPI into the device class store, the device then used
// through the manager and kvscan like any other, and remove.

#include "base/com_ptr.h"
#include "drivers/sane_network/credential_store.h"
#include "drivers/sane_network/kvsane.h"
#include "kvdevmgr.h"
#include "kvscan/json_value.h"
#include "kvscan/kvscan_process.h"
#include "sane_network/script_daemon.h"
#include "sane_network/sane_fixture.h"
#include "kit/device_store.h"
#include "kit/library.h"
#include "kit/process.h"

#include <devguid.h>
#include <gtest/gtest.h>
#include <setupapi.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvtest::Describe;
using kvtest::Json;
using kvtest::JsonValue;
using kvtest::KvscanRun;
using kvtest::RunKvscan;
using kvtest::RunKvscanWithInput;
using kvtest::Wide;

std::wstring HostPort(const char* pszDaemon) { return L"127.0.0.1:" + std::to_wstring(kvtest::DaemonPort(pszDaemon)); }

// A daemon whose name does not resolve, and is refused before any name
// server is asked: a label of 64 bytes is longer than a name's label may be,
// so the resolver cannot make a query of it (nothing leaves the machine).
const std::wstring kUnresolvableDaemon = std::wstring(64, L'n') + L".example:6566";

// Keeps ASCII and turns each other UTF-16 unit into one '?', so "café" becomes "caf?". The result
// is exact only for ASCII arguments such as host names, ports and instance indexes, which is what
// the expected messages and stored names are built from.
std::string Utf8Arg(const std::wstring& arg)
{
    std::string out;
    for (const wchar_t ch : arg) out += ch < 0x80 ? static_cast<char>(ch) : '?';
    return out;
}

// UTF-8 of Latin-1 bytes.
std::string Utf8OfLatin1(const std::string& latin1)
{
    std::string out;
    for (const char ch : latin1) {
        // The cast comes before the comparison because a plain char may be signed: 0xE9 would then
        // be negative and pass as ASCII.
        const unsigned char u = static_cast<unsigned char>(ch);
        if (u < 0x80) {
            out += ch;
        } else {
            // A Latin-1 byte has the same value as its Unicode code point, so two UTF-8 bytes are
            // enough for anything from 0x80 to 0xFF. For 0xE9 the top two bits give 0xC0 | 3 =
            // 0xC3 and the low six give 0x80 | 0x29 = 0xA9.
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// Converts into no buffer, which only counts the characters. With MB_ERR_INVALID_CHARS the count
// is 0 for a malformed sequence. Empty text is accepted up front because the API fails on a length
// of zero.
bool IsValidUtf8(const std::string& text)
{
    return text.empty() || ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                                 nullptr, 0) > 0;
}

// The first control character of text other than a line end, as "\xNN"; empty when none.
std::string FirstControl(const std::string& text)
{
    for (const char ch : text) {
        const unsigned char u = static_cast<unsigned char>(ch);
        // A tab and a carriage return count as controls here; only '\n' is let through. Bytes from
        // 0x80 up pass, since they may belong to a UTF-8 sequence, and IsValidUtf8 is the check
        // for those.
        if ((u < 0x20 && ch != '\n') || u == 0x7F) {
            char sz[8];
            snprintf(sz, sizeof(sz), "\\x%02x", u);
            return sz;
        }
    }
    return {};
}

std::wstring WideOfUtf8(const std::string& text)
{
    // The first call measures and the second fills a string of exactly that size. The length is
    // passed explicitly, so no terminator is counted. Empty text measures 0 and gives an empty
    // string. Unlike IsValidUtf8, this does not ask for malformed bytes to be an error.
    const int cch = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(cch > 0 ? cch : 0), L'\0');
    if (cch > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), cch);
    return out;
}

// A value of an instance key, read as UTF-16.
std::wstring InstanceValue(const std::wstring& index, const wchar_t* pszSubKey, const wchar_t* pszName)
{
    std::wstring path = L"System\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\" + index;
    if (pszSubKey) path += std::wstring(L"\\") + pszSubKey;
    wchar_t wsz[1024] = {};
    // One character is held back from the size, so the zeroed buffer still ends in a terminator.
    // The result of the read is not looked at: a value that does not exist leaves the buffer empty
    // and comes back as an empty string.
    DWORD cb = sizeof(wsz) - sizeof(wchar_t);
    ::RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), pszName, RRF_RT_REG_SZ, nullptr, wsz, &cb);
    return wsz;
}

// Whether SetupAPI has a device element of the imaging class whose driver
// key is the instance key index.
bool HasDeviceElement(const std::wstring& index)
{
    // Without DIGCF_PRESENT the set also holds elements whose device is not present, so an element
    // counts as soon as it is registered.
    HDEVINFO hSet = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_IMAGE, nullptr, nullptr, 0);
    if (hSet == INVALID_HANDLE_VALUE) return false;
    bool bFound = false;
    // SetupAPI rejects the structure unless its first member holds its size, hence the
    // initializer.
    SP_DEVINFO_DATA data{sizeof(data)};
    // Ends at the first match, at the end of the set or after 1000 elements, whichever comes
    // first.
    for (DWORD i = 0; i < 1000 && !bFound && ::SetupDiEnumDeviceInfo(hSet, i, &data); ++i) {
        wchar_t wsz[128] = {};
        if (::SetupDiGetDeviceRegistryPropertyW(hSet, &data, SPDRP_DRIVER, nullptr, reinterpret_cast<BYTE*>(wsz),
                                                sizeof(wsz) - 2, nullptr)) {
            // The driver property reads "{class GUID}\NNNN". Only the part after the last
            // backslash is compared, so "{6BDD1FC6-...}\0042" matches index "0042". A value
            // without a backslash matches nothing.
            const wchar_t* p = wcsrchr(wsz, L'\\');
            bFound = p && index == p + 1;
        }
    }
    ::SetupDiDestroyDeviceInfoList(hSet);
    return bFound;
}

// Finds the class through its ProgID, so the manager has to be registered. The checks are EXPECTs,
// as a function that returns a value cannot use ASSERT. A failure therefore returns a null
// pointer, and callers test it before use.
CComPtr<IKVScnMgr7> CreateManager()
{
    CLSID clsid;
    CComPtr<IKVScnMgr7> p;
    EXPECT_EQ(S_OK, ::CLSIDFromProgID(L"Kvdevmgr.KVScnMgr", &clsid));
    EXPECT_EQ(S_OK, ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7, p.put_void()));
    return p;
}

// The enumerator of the device elements a case makes as another installer would.
const wchar_t kOtherEnumerator[] = L"OTHERDEV";

// Takes out the device elements kvscan add makes (enumerator KVSANE), and
// the ones a case made as another installer, which the store's reset between
// cases leaves behind.
void RemoveAddedElements()
{
    HDEVINFO hSet = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_IMAGE, nullptr, nullptr, 0);
    if (hSet == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA data{sizeof(data)};
    // The trailing backslash keeps out enumerators whose names merely begin with this one.
    const std::wstring other = std::wstring(L"ROOT\\") + kOtherEnumerator + L"\\";
    // The loop header does not advance i. After a removal the same position is read again, since
    // another element may now stand there.
    for (DWORD i = 0; i < 1000 && ::SetupDiEnumDeviceInfo(hSet, i, &data);) {
        wchar_t wszId[256] = {};
        // The 12 is the length of "ROOT\KVSANE\". Case is ignored in both comparisons. Removal is
        // the last condition, so an element that matches but cannot be removed falls through to
        // the increment and the loop still ends.
        if (::SetupDiGetDeviceInstanceIdW(hSet, &data, wszId, ARRAYSIZE(wszId), nullptr) &&
            (_wcsnicmp(wszId, L"ROOT\\KVSANE\\", 12) == 0 || _wcsnicmp(wszId, other.c_str(), other.size()) == 0) &&
            ::SetupDiRemoveDevice(hSet, &data))
            continue;
        ++i;
    }
    ::SetupDiDestroyDeviceInfoList(hSet);
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, (L"System\\CurrentControlSet\\Enum\\ROOT\\" + std::wstring(kOtherEnumerator)).c_str());
}

// A web server on loopback as a scanner's web port is one: each connection
// on a thread of its own, a request answered once its line ends with CR LF,
// and a client that sends bytes without one (SANE's INIT never holds CR LF)
// waited for as long as it stays.  It serves for a minute at the most.
class CHttpLikeServer {
public:
    CHttpLikeServer()
    {
        WSADATA wsa;
        m_bStarted = ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
        m_listener = kvtest::CScriptDaemon::Listen(&m_port);
        m_acceptor = std::thread([this] { Accept(); });
    }
    ~CHttpLikeServer()
    {
        m_bStopping = true;
        m_acceptor.join();
        for (std::thread& served : m_served) served.join();
        ::closesocket(m_listener);
        if (m_bStarted) ::WSACleanup();
    }
    CHttpLikeServer(const CHttpLikeServer&) = delete;
    CHttpLikeServer& operator=(const CHttpLikeServer&) = delete;

    /// 0 when it could not start.
    unsigned short Port() const { return m_port; }
    std::wstring HostPort() const { return L"127.0.0.1:" + std::to_wstring(m_port); }
    /// The connections it took, and the requests it answered.
    int Connections() const { return m_cConnections; }
    int Answered() const { return m_cAnswered; }

private:
    bool Stopping() const { return m_bStopping || std::chrono::steady_clock::now() >= m_end; }
    bool WaitReadable(SOCKET s) const
    {
        return kvtest::CScriptDaemon::WaitReadable(s, [this] { return Stopping(); });
    }
    void Accept()
    {
        while (m_port != 0 && WaitReadable(m_listener)) {
            const SOCKET s = ::accept(m_listener, nullptr, nullptr);
            if (s == INVALID_SOCKET) return;
            ++m_cConnections;
            m_served.emplace_back([this, s] {
                Serve(s);
                ::closesocket(s);
            });
        }
    }
    void Serve(SOCKET s)
    {
        std::string received;
        while (received.find("\r\n") == std::string::npos && received.size() < 65536 && WaitReadable(s)) {
            char ab[512];
            const int cb = ::recv(s, ab, sizeof(ab), 0);
            if (cb <= 0) return;
            received.append(ab, static_cast<size_t>(cb));
        }
        if (received.find("\r\n") == std::string::npos) return;
        static const char kReply[] = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";
        if (::send(s, kReply, sizeof(kReply) - 1, 0) == static_cast<int>(sizeof(kReply) - 1)) ++m_cAnswered;
    }

    const std::chrono::steady_clock::time_point m_end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    bool m_bStarted = false;
    SOCKET m_listener = INVALID_SOCKET;
    unsigned short m_port = 0;
    std::atomic<bool> m_bStopping{false};
    std::atomic<int> m_cConnections{0};
    std::atomic<int> m_cAnswered{0};
    std::thread m_acceptor;
    std::vector<std::thread> m_served;  // the acceptor's until it is joined
};

class SaneKvscan : public kvtest::KvscanProcessTest {
protected:
    void SetUp() override
    {
        kvtest::KvscanProcessTest::SetUp();
        // Elements are cleared before each case as well as after it, so that what an interrupted
        // run left behind cannot make an add look like a duplicate or satisfy HasDeviceElement.
        RemoveAddedElements();
    }
    void TearDown() override
    {
        RemoveAddedElements();
        kvtest::KvscanProcessTest::TearDown();
    }
    // The driver is registered once for the whole suite, so a case that unregisters it must
    // register it again before it ends.
    static void SetUpTestSuite() { Register(L"kvsane.dll"); }
    static void TearDownTestSuite() { Unregister(L"kvsane.dll"); }
};

TEST_F(SaneKvscan, DiscoverListsTheDaemonsDevices)
{
    const KvscanRun run = RunKvscan({L"discover", HostPort("pattern"), L"--json"});
    ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
    const JsonValue doc = Json(run);
    ASSERT_EQ(2u, doc["devices"].items.size());
    const JsonValue& first = doc["devices"][0];
    EXPECT_EQ("test:0", first["name"].text);
    EXPECT_EQ("Noname", first["vendor"].text);
    EXPECT_EQ("frontend-tester", first["model"].text);
    EXPECT_EQ("virtual device", first["type"].text);
    EXPECT_EQ("sane://127.0.0.1:" + std::to_string(kvtest::DaemonPort("pattern")) + "/test:0", first["deviceName"].text);

    const KvscanRun text = RunKvscan({L"discover", HostPort("pattern")});
    ASSERT_EQ(0u, text.dwExitCode) << Describe(text);
    EXPECT_NE(std::string::npos, text.out.find("test:1  Noname  frontend-tester  virtual device")) << text.out;

    // A daemon that is not running and one whose name does not resolve are told apart.
    const struct {
        // Each row holds the text its error must contain and the text of the other row, which it
        // must not contain. A single catch-all message would fail both.
        std::wstring daemon;
        const char* pszSays;
        const char* pszNot;
    } unserved[] = {{HostPort("closed"), "no SANE daemon answers there", "no such host"},
                    {kUnresolvableDaemon, "no such host", "no SANE daemon answers"}};
    for (const auto& u : unserved) {
        const std::string daemon = Utf8Arg(u.daemon);
        SCOPED_TRACE(daemon);
        const KvscanRun run = RunKvscan({L"discover", u.daemon});
        EXPECT_EQ(3u, run.dwExitCode) << Describe(run);
        EXPECT_NE(std::string::npos, run.err.find("the daemon at " + daemon + " ")) << run.err;
        EXPECT_NE(std::string::npos, run.err.find(u.pszSays)) << run.err;
        EXPECT_EQ(std::string::npos, run.err.find(u.pszNot)) << run.err;
    }
    // Port zero, an IPv6 address without brackets, an unclosed bracket and no argument at all are
    // usage errors. They end with 2, whereas a well-formed address that cannot be served ends with
    // 3. The empty entry stands for leaving the argument out.
    for (const std::wstring& bad : {std::wstring(L"127.0.0.1:0"), std::wstring(L"::1"), std::wstring(L"[::1"), std::wstring()}) {
        std::vector<std::wstring> args{L"discover"};
        if (!bad.empty()) args.push_back(bad);
        EXPECT_EQ(2u, RunKvscan(args).dwExitCode) << "discover " << std::string(bad.begin(), bad.end());
    }
}

TEST_F(SaneKvscan, DiscoverTellsAWebServerFromADaemonAtOnce)
{
    CHttpLikeServer server;
    ASSERT_NE(0, server.Port());
    const std::string hostPort = Utf8Arg(server.HostPort());
    const auto started = std::chrono::steady_clock::now();
    const KvscanRun text = RunKvscan({L"discover", server.HostPort()});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(3u, text.dwExitCode) << Describe(text);
    // The daemon's reply is waited for 30 s; the web server is known in seconds.
    EXPECT_LT(took.count(), 10000) << Describe(text);
    EXPECT_NE(std::string::npos, text.err.find("kvscan discover: the server at " + hostPort +
                                               " is not a SANE daemon; it answered like an HTTP server: for an eSCL "
                                               "scanner use kvscan add URL\n"))
        << text.err;
    EXPECT_NE(std::string::npos, text.err.find("  ListDaemonDevices answered KVSANE_E_NOT_SANE 0x80040389")) << text.err;
    EXPECT_EQ(std::string::npos, text.err.find("did not answer in time")) << text.err;
    EXPECT_GE(server.Answered(), 1);

    const KvscanRun json = RunKvscan({L"discover", server.HostPort(), L"--json"});
    EXPECT_EQ(3u, json.dwExitCode) << Describe(json);
    const JsonValue error = Json(json)["error"];
    EXPECT_EQ("ListDaemonDevices", error["during"].text);
    EXPECT_EQ("KVSANE_E_NOT_SANE", error["status"]["name"].text) << json.out;
    EXPECT_EQ(hostPort, error["details"]["daemon"].text);
    EXPECT_NE(std::string::npos, error["message"].text.find("the server at " + hostPort + " is not a SANE daemon"));
}

TEST_F(SaneKvscan, DiscoverWaitsForADaemonSlowToAnswer)
{
    // A daemon that looks up the client's name before it answers INIT: the
    // probe of the port finds no web server there, and the reply is waited for.
    const kvtest::CScriptDaemon::PEER listing = kvtest::DeviceListPeer({{"slow:0", "Slow", "S-1", "virtual device"}});
    kvtest::CScriptDaemon daemon([listing](kvtest::CScriptDaemon& d, SOCKET s) {
        const auto answerAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
        while (std::chrono::steady_clock::now() < answerAt && !d.Stopping())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        listing(d, s);
    });
    ASSERT_NE(0, daemon.Port());
    const KvscanRun run = RunKvscan({L"discover", daemon.HostPort(), L"--json"});
    ASSERT_EQ(0u, run.dwExitCode) << Describe(run);
    const JsonValue doc = Json(run);
    ASSERT_EQ(1u, doc["devices"].items.size()) << run.out;
    EXPECT_EQ("slow:0", doc["devices"][0]["name"].text);
}

TEST_F(SaneKvscan, AddedDeviceWorksThroughTheManagerAndIsRemoved)
{
    const KvscanRun add = RunKvscan({L"add", HostPort("pattern"), L"test:0", L"--json"});
    ASSERT_EQ(0u, add.dwExitCode) << Describe(add);
    const JsonValue doc = Json(add);
    const std::wstring index = Wide(doc["index"].text);
    const std::string deviceName = "sane://127.0.0.1:" + std::to_string(kvtest::DaemonPort("pattern")) + "/test:0";
    EXPECT_EQ("Noname frontend-tester", doc["friendlyName"].text);
    EXPECT_EQ(deviceName, doc["deviceName"].text);
    EXPECT_TRUE(HasDeviceElement(index));

    // The manager lists it, finds it by name and by index, and makes it current.
    const CComPtr<IKVScnMgr7> pManager = CreateManager();
    ASSERT_TRUE(pManager);
    SCAN_DEV_INFO_EX record{};
    ASSERT_EQ(S_OK, pManager->GetScannerByFriendlyName2(const_cast<LPWSTR>(L"Noname frontend-tester"), &record));
    EXPECT_EQ(Wide(deviceName), record.wszDevName);
    EXPECT_EQ(5, record.wIOType);
    EXPECT_TRUE(record.clsidVornic == CLSID_KVSaneNetworkScanner);
    EXPECT_STREQ(L"frontend-tester", record.wszModelNumber);
    EXPECT_EQ(index, record.wszDevIndex);
    SCAN_DEV_INFO_EX byIndex{};
    EXPECT_EQ(S_OK, pManager->GetScannerByIndex(const_cast<LPWSTR>(index.c_str()), &byIndex));
    EXPECT_EQ(S_OK, pManager->SetCurrentScanner2(&record));
    SCAN_DEV_INFO_EX current{};
    CComPtr<IScanner> pScanner;
    ASSERT_EQ(S_OK, pManager->GetCurrentScannerInterface(&current, pScanner.put()));
    EXPECT_EQ(index, current.wszDevIndex);
    DWORD hSession = 0, dwError = 0;
    EXPECT_EQ(S_OK, pScanner->OpenScannerSession(current.wszDevName, current.wIOType, &hSession, &dwError));
    EXPECT_EQ(S_OK, pScanner->LockScanner(hSession, 0, 5000, &dwError));
    SCANNER_CAPABILITIES caps{};
    EXPECT_EQ(S_OK, pScanner->GetScannerCapabilities(hSession, &caps, &dwError));
    EXPECT_STREQ("frontend-tester", reinterpret_cast<const char*>(caps.byModelNumber));
    EXPECT_EQ(S_OK, pScanner->CloseScannerSession(hSession, &dwError));
    pScanner.reset();

    // kvscan's own commands on it: current, show, open, scan.
    const KvscanRun cur = RunKvscan({L"current", L"--json"});
    ASSERT_EQ(0u, cur.dwExitCode) << Describe(cur);
    EXPECT_NE(std::string::npos, cur.out.find(deviceName)) << cur.out;
    EXPECT_EQ(0u, RunKvscan({L"show", index}).dwExitCode);
    EXPECT_EQ(0u, RunKvscan({L"open", L"--current"}).dwExitCode);
    const std::wstring page = kvtest::BesideExe(L"sane_kvscan_page.bmp");
    const KvscanRun scan = RunKvscan({L"scan", L"--name", L"Noname frontend-tester", L"-o", page, L"--dpi", L"50", L"--json"});
    ASSERT_EQ(0u, scan.dwExitCode) << Describe(scan);
    EXPECT_EQ(393, Json(scan)["width"].number);  // the whole 200 mm at 50 dpi
    ::DeleteFileW(page.c_str());

    // Its options as scan takes them, each description's lines as the
    // daemon broke them.
    const KvscanRun options = RunKvscan({L"options", L"--current"});
    ASSERT_EQ(0u, options.dwExitCode) << Describe(options);
    for (const char* pszPart : {"\n    --set test-picture=Solid black|Solid white|Color pattern|Grid [Color pattern]\n"
                                "        Select the kind of test picture. Available options:\n"
                                "        Solid black: fills the whole scan with black.\n",
                                "\n    --set mode=Gray|Color [", "\n    --set resolution=1..1200 dpi (in steps of 1) [", "\n    --set tl-x=0..200 mm"})
        EXPECT_NE(std::string::npos, options.out.find(pszPart)) << pszPart << " in " << options.out;
    EXPECT_EQ(std::string::npos, options.out.find("\\x0a")) << options.out;

    // A second add of the same device, or under the same name, is refused.
    const KvscanRun again = RunKvscan({L"add", HostPort("pattern"), L"test:0", L"--name", L"Another"});
    EXPECT_EQ(3u, again.dwExitCode) << Describe(again);
    const std::string indexText(index.begin(), index.end());
    EXPECT_NE(std::string::npos,
              again.err.find("a scanner for this device is already installed: " + indexText + " \"Noname frontend-tester\""))
        << again.err;
    const KvscanRun sameName = RunKvscan({L"add", HostPort("pattern"), L"test:1", L"--name", L"Noname frontend-tester"});
    EXPECT_EQ(3u, sameName.dwExitCode) << Describe(sameName);
    EXPECT_NE(std::string::npos, sameName.err.find("a scanner of that name is already installed: " + indexText)) << sameName.err;

    const KvscanRun remove = RunKvscan({L"remove", index});
    ASSERT_EQ(0u, remove.dwExitCode) << Describe(remove);
    EXPECT_FALSE(HasDeviceElement(index));
    EXPECT_EQ(KVSCN_E_NO_DEVICE_KEY, pManager->GetScannerByIndex(const_cast<LPWSTR>(index.c_str()), &byIndex));
    EXPECT_EQ(KVSCN_E_NO_DEVICE, pManager->GetScannerByFriendlyName2(const_cast<LPWSTR>(L"Noname frontend-tester"), &record));
}

TEST_F(SaneKvscan, AddNamesTheDeviceAndRefusesUnknownOnes)
{
    const KvscanRun named = RunKvscan({L"add", HostPort("white"), L"test:1", L"--name", L"Front desk"});
    ASSERT_EQ(0u, named.dwExitCode) << Describe(named);
    const KvscanRun list = RunKvscan({L"list", L"--json"});
    ASSERT_EQ(0u, list.dwExitCode) << Describe(list);
    // The quotes are part of the search, so the name has to be a whole JSON string and not a piece
    // of a longer one.
    EXPECT_NE(std::string::npos, list.out.find("\"Front desk\"")) << list.out;

    const KvscanRun unknown = RunKvscan({L"add", HostPort("white"), L"test:9"});
    EXPECT_EQ(1u, unknown.dwExitCode) << Describe(unknown);
    EXPECT_NE(std::string::npos, unknown.err.find("the daemon has no such device")) << unknown.err;
    // Looks through --all as well, so that a key left half made by the refused add would show even
    // if the plain list passed over it.
    const KvscanRun all = RunKvscan({L"list", L"--all", L"--json"});
    EXPECT_EQ(std::string::npos, all.out.find("test:9")) << all.out;
    // A missing device and an empty name are usage errors, 2, unlike the 1 for a device the daemon
    // does not list.
    EXPECT_EQ(2u, RunKvscan({L"add", HostPort("white")}).dwExitCode);
    EXPECT_EQ(2u, RunKvscan({L"add", HostPort("white"), L"test:1", L"--name", L""}).dwExitCode);
}

TEST_F(SaneKvscan, LoginKeepsThePasswordThatADaemonAsksFor)
{
    // The daemon's users file names the backend: without credentials the
    // device cannot be opened, with the ones login keeps it can.
    const std::wstring daemon = HostPort("auth");
    const std::string hostPort(daemon.begin(), daemon.end());
    // Credentials are kept per host and port. Ones left from another run would let the first open
    // succeed, and that open has to be refused.
    ASSERT_EQ(S_OK, sane::DeleteCredentials(hostPort));
    // Adding works without credentials even on this daemon; it is opening the device that needs
    // them.
    ASSERT_EQ(0u, RunKvscan({L"add", daemon, L"test:0", L"--name", L"Guarded"}).dwExitCode);
    const KvscanRun refused = RunKvscan({L"open", L"--name", L"Guarded"});
    EXPECT_EQ(3u, refused.dwExitCode) << Describe(refused);
    EXPECT_NE(std::string::npos, refused.err.find("the daemon refused access (see kvscan login)")) << refused.err;

    // No line on standard input is no password: nothing is stored.
    std::string user, password;
    const KvscanRun noInput = RunKvscanWithInput({L"login", daemon, L"kvuser"}, "");
    EXPECT_EQ(2u, noInput.dwExitCode) << Describe(noInput);
    EXPECT_NE(std::string::npos, noInput.err.find("no password")) << noInput.err;
    EXPECT_FALSE(sane::LoadCredentials(hostPort, &user, nullptr));

    // A wrong password is tried on the daemon and not kept.
    const KvscanRun wrong = RunKvscanWithInput({L"login", daemon, L"kvuser", L"--json"}, "guess\r\n");
    EXPECT_EQ(3u, wrong.dwExitCode) << Describe(wrong);
    // With --json a failure is reported as a JSON document too, with the status under its symbolic
    // name.
    EXPECT_EQ("KVSANE_E_ACCESS_DENIED", Json(wrong)["error"]["status"]["name"].text);
    EXPECT_FALSE(sane::LoadCredentials(hostPort, &user, nullptr));

    // The line ending is not part of the password: the line is sent with "\r\n" and "s3cret" is
    // what must be stored.
    const KvscanRun login = RunKvscanWithInput({L"login", daemon, L"kvuser"}, "s3cret\r\n");
    ASSERT_EQ(0u, login.dwExitCode) << Describe(login);
    EXPECT_NE(std::string::npos, login.out.find("the daemon accepted them")) << login.out;
    ASSERT_TRUE(sane::LoadCredentials(hostPort, &user, &password));
    EXPECT_EQ("kvuser", user);
    EXPECT_EQ("s3cret", password);
    const KvscanRun opened = RunKvscan({L"open", L"--name", L"Guarded"});
    EXPECT_EQ(0u, opened.dwExitCode) << Describe(opened);

    EXPECT_EQ(0u, RunKvscan({L"login", daemon, L"--forget"}).dwExitCode);
    // Forgetting is checked in the store itself, and then through a second --forget, which finds
    // nothing and ends with 1.
    EXPECT_FALSE(sane::LoadCredentials(hostPort, &user, &password));
    const KvscanRun nothing = RunKvscan({L"login", daemon, L"--forget"});
    EXPECT_EQ(1u, nothing.dwExitCode) << Describe(nothing);
    EXPECT_NE(std::string::npos, nothing.err.find("no credentials are stored for this daemon")) << nothing.err;
    // With neither a user nor --forget there is nothing to do, which is a usage error.
    EXPECT_EQ(2u, RunKvscan({L"login", daemon}).dwExitCode);
}

TEST_F(SaneKvscan, RemoveTakesOutOnlyWhatAddMade)
{
    kvtest::StoredDevice other;
    other.index = "0042";
    other.friendlyName = "Installed elsewhere";
    other.createFileName = "\\\\.\\usbscan0";
    // The key names the same driver class that an added device has. The refusal therefore cannot
    // come from the driver and must rest on who made the key.
    other.vornicClsid = kvtest::GuidText(CLSID_KVSaneNetworkScanner);
    other.modelString = "M-1";
    kvtest::AddDevice(other);
    const KvscanRun run = RunKvscan({L"remove", L"0042"});
    EXPECT_EQ(3u, run.dwExitCode) << Describe(run);
    EXPECT_NE(std::string::npos, run.err.find("kvscan add did not make it")) << run.err;
    const CComPtr<IKVScnMgr7> pManager = CreateManager();
    ASSERT_TRUE(pManager);
    SCAN_DEV_INFO_EX record{};
    // A refused remove must leave the key as it was, so the manager still finds it.
    EXPECT_EQ(S_OK, pManager->GetScannerByIndex(const_cast<LPWSTR>(L"0042"), &record));
    EXPECT_EQ(1u, RunKvscan({L"remove", L"0043"}).dwExitCode);
    // Letters, five digits and a relative path are not indexes and end with 2. The well-formed
    // 0043, which has no key, ends with 1.
    for (const wchar_t* psz : {L"abc", L"12345", L"..\\0042"}) EXPECT_EQ(2u, RunKvscan({L"remove", psz}).dwExitCode) << psz;
}

// A daemon whose names carry terminal controls and Latin-1 bytes.
const kvtest::LISTED_DEVICE kHostile{"caf\xE9:0", "Evil\x1b]0;pwned\x07", "M\x1b[2J\rX\b\x7f", "virtual\tdevice"};

TEST_F(SaneKvscan, NamesFromADaemonReachNoTerminalRawAndJsonStaysUtf8)
{
    kvtest::CScriptDaemon daemon(kvtest::DeviceListPeer({kHostile}));
    ASSERT_NE(0, daemon.Port());
    // The device name carries the daemon's byte percent-encoded, %E9, and not the two UTF-8 bytes
    // %C3%A9. The driver can so recover exactly the name the daemon listed.
    const std::string deviceName = "sane://127.0.0.1:" + std::to_string(daemon.Port()) + "/caf%E9:0";

    const KvscanRun discover = RunKvscan({L"discover", daemon.HostPort(), L"--json"});
    ASSERT_EQ(0u, discover.dwExitCode) << Describe(discover);
    EXPECT_TRUE(IsValidUtf8(discover.out)) << discover.out;
    const JsonValue listed = Json(discover)["devices"][0];
    // JSON keeps the names whole: once parsed, the control characters are there again and the
    // Latin-1 bytes have become UTF-8. Only the text output, checked below, shows controls as
    // visible escapes.
    EXPECT_EQ(Utf8OfLatin1(kHostile.name), listed["name"].text);
    EXPECT_EQ(Utf8OfLatin1(kHostile.vendor), listed["vendor"].text);
    EXPECT_EQ(deviceName, listed["deviceName"].text);

    // The argument is the Unicode form of the name, so add has to match U+00E9 on its command line
    // against the single byte 0xE9 in the daemon's list.
    const KvscanRun add = RunKvscan({L"add", daemon.HostPort(), WideOfUtf8(Utf8OfLatin1(kHostile.name)), L"--json"});
    ASSERT_EQ(0u, add.dwExitCode) << Describe(add);
    EXPECT_TRUE(IsValidUtf8(add.out)) << add.out;
    EXPECT_EQ(deviceName, Json(add)["deviceName"].text);
    const std::wstring index = Wide(Json(add)["index"].text);

    // Every text command that prints the names; add's own text last.
    const std::vector<std::vector<std::wstring>> commands = {
        {L"discover", daemon.HostPort()}, {L"list", L"--all"}, {L"show", index}, {L"doctor"}};
    std::vector<KvscanRun> runs;
    for (const auto& args : commands) runs.push_back(RunKvscan(args));
    // The device has to go before the second add, which would otherwise be refused as already
    // installed and print none of the text under test.
    ASSERT_EQ(0u, RunKvscan({L"remove", index}).dwExitCode);
    runs.push_back(RunKvscan({L"add", daemon.HostPort(), WideOfUtf8(Utf8OfLatin1(kHostile.name))}));
    for (size_t i = 0; i < runs.size(); ++i) {
        // runs holds one entry more than commands: the last one, add, has no row there and is
        // named by hand.
        SCOPED_TRACE(i < commands.size() ? Utf8Arg(commands[i][0]) : std::string("add"));
        EXPECT_EQ(0u, runs[i].dwExitCode) << Describe(runs[i]);
        EXPECT_EQ("", FirstControl(runs[i].out)) << runs[i].out;
        EXPECT_EQ("", FirstControl(runs[i].err)) << runs[i].err;
        EXPECT_TRUE(IsValidUtf8(runs[i].out)) << runs[i].out;
        // The escape must appear as four visible characters, \x1b, with the rest of the name
        // intact. Output that simply dropped the controls would pass the checks above but fail
        // here.
        EXPECT_NE(std::string::npos, runs[i].out.find("Evil\\x1b]0;pwned\\x07")) << runs[i].out;
    }
}

TEST_F(SaneKvscan, ADeviceNameReadsAlikeUnderEveryCodePage)
{
    // Under a double-byte code page "caf\xE9" has no narrow form: a stored
    // name with the byte itself would reach the driver as another one.
    kvtest::CScriptDaemon daemon(
        kvtest::DeviceListPeer({{"cafe:0", "Plain", "P-1", "virtual device"}, {"caf\xE9:0", "Accent", "A-1", "virtual device"}}));
    ASSERT_NE(0, daemon.Port());
    // The daemon also lists "cafe:0", the name a lossy conversion of the accent could end in. The
    // device asked for and the one stored must both be the accented one.
    const KvscanRun add = RunKvscan({L"add", daemon.HostPort(), L"caf\u00e9:0", L"--name", L"Cafe accent", L"--json"});
    ASSERT_EQ(0u, add.dwExitCode) << Describe(add);
    const std::wstring index = Wide(Json(add)["index"].text);
    const std::wstring stored = L"sane://127.0.0.1:" + std::to_wstring(daemon.Port()) + L"/caf%E9:0";
    // The name is stored twice, in the instance key and in its DeviceData subkey. Both must be the
    // percent-encoded form, which is plain ASCII and so the same under any code page.
    EXPECT_EQ(stored, InstanceValue(index, nullptr, L"CreateFileName"));
    EXPECT_EQ(stored, InstanceValue(index, L"DeviceData", L"NetworkDeviceID"));

    const KvscanRun open = RunKvscan({L"open", L"--name", L"Cafe accent"});
    EXPECT_NE(0u, open.dwExitCode) << Describe(open);  // this daemon opens nothing
    const std::vector<std::string> opened = daemon.Notes();  // the names OPEN carried
    ASSERT_FALSE(opened.empty()) << Describe(open);
    // The raw byte and its percent-encoded form are both accepted. "cafe:0" or a name with a
    // replacement character is not.
    for (const std::string& name : opened) EXPECT_TRUE(name == "caf\xE9:0" || name == "caf%E9:0") << name;
}

TEST_F(SaneKvscan, AddMakesAFriendlyNameTheManagerReadsAndSeesEveryKeyItMade)
{
    // 4,095 characters of vendor and model, the vendor all Latin-1 letters
    // of two UTF-8 bytes each.
    const std::string vendor(2000, '\xE9'), model(2094, 'M');
    kvtest::CScriptDaemon daemon(kvtest::DeviceListPeer({{"long:0", vendor, model, "virtual device"}}));
    ASSERT_NE(0, daemon.Port());
    const KvscanRun add = RunKvscan({L"add", daemon.HostPort(), L"long:0", L"--json"});
    ASSERT_EQ(0u, add.dwExitCode) << Describe(add);
    const std::string friendly = Json(add)["friendlyName"].text;
    EXPECT_EQ(258u, friendly.size());  // 129 letters: 258 bytes, within 259
    // The name is cut between letters, never inside one: a 130th letter would need 260 bytes. The
    // model no longer fits at all.
    EXPECT_EQ(Utf8OfLatin1(vendor.substr(0, 129)), friendly);
    const std::wstring index = Wide(Json(add)["index"].text);

    const CComPtr<IKVScnMgr7> pManager = CreateManager();
    ASSERT_TRUE(pManager);
    SCAN_DEV_INFO_EX record{};
    ASSERT_EQ(S_OK, pManager->GetScannerByIndex(const_cast<LPWSTR>(index.c_str()), &record));
    EXPECT_EQ(WideOfUtf8(friendly), record.wszFriendlyName);
    const KvscanRun doctor = RunKvscan({L"doctor", L"--json"});
    EXPECT_EQ(std::string::npos, doctor.out.find("no-friendly-name")) << doctor.out;

    // A key add made that the manager does not list (its driver class is
    // gone) still counts: a second add is refused, under any name.
    const std::wstring data = L"System\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\" + index +
                              L"\\DeviceData";
    // Without this value the manager cannot tell which driver serves the key and stops returning
    // it, as the next line confirms. The key itself and its device name stay in the registry.
    ASSERT_EQ(ERROR_SUCCESS, ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, data.c_str(), L"VornicCLSID"));
    ASSERT_NE(S_OK, pManager->GetScannerByIndex(const_cast<LPWSTR>(index.c_str()), &record));
    // The first pass gives no --name, so add makes its own; the second gives an unused one. Both
    // must be refused because of the device alone. The cast gives the list a single element type.
    for (const wchar_t* pszName : {static_cast<const wchar_t*>(nullptr), L"Another name"}) {
        std::vector<std::wstring> args{L"add", daemon.HostPort(), L"long:0"};
        if (pszName) args.insert(args.end(), {L"--name", pszName});
        const KvscanRun again = RunKvscan(args);
        EXPECT_EQ(3u, again.dwExitCode) << Describe(again);
        EXPECT_NE(std::string::npos, again.err.find("already installed: " + Utf8Arg(index))) << again.err;
    }
    const KvscanRun all = RunKvscan({L"list", L"--all", L"--json"});
    EXPECT_EQ(0u, all.dwExitCode) << Describe(all);

    // A name given that does not fit is refused before anything is done.
    EXPECT_EQ(2u, RunKvscan({L"add", daemon.HostPort(), L"long:0", L"--name", std::wstring(130, L'\u00e9')}).dwExitCode);
}

TEST_F(SaneKvscan, RemoveTakesOutOnlyTheDeviceElementAddCreated)
{
    const KvscanRun add = RunKvscan({L"add", HostPort("white"), L"test:0", L"--name", L"Added", L"--json"});
    ASSERT_EQ(0u, add.dwExitCode) << Describe(add);
    const std::wstring index = Wide(Json(add)["index"].text);

    // Another installer's element whose driver key names the same key.
    HDEVINFO hSet = ::SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_IMAGE, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hSet);
    SP_DEVINFO_DATA data{sizeof(data)};
    // DICD_GENERATE_ID makes a unique instance ID from the enumerator's name. The element exists
    // only in this set until SetupDiRegisterDeviceInfo writes it to the registry, where kvscan can
    // see it.
    ASSERT_TRUE(::SetupDiCreateDeviceInfoW(hSet, kOtherEnumerator, &GUID_DEVCLASS_IMAGE, L"Other", nullptr, DICD_GENERATE_ID, &data));
    ASSERT_TRUE(::SetupDiRegisterDeviceInfo(hSet, &data, 0, nullptr, nullptr, nullptr));
    wchar_t wszId[256] = {};
    // The ID is read while the set is still open. It is needed later to write the Driver value and
    // to look the element up again after the remove.
    ASSERT_TRUE(::SetupDiGetDeviceInstanceIdW(hSet, &data, wszId, ARRAYSIZE(wszId), nullptr));
    ::SetupDiDestroyDeviceInfoList(hSet);
    const std::wstring driver = L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\" + index;
    // The size is in bytes and counts the terminator. With a four-digit index the text has 38 + 1
    // + 4 = 43 characters, so 88 bytes are written.
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, (L"System\\CurrentControlSet\\Enum\\" + std::wstring(wszId)).c_str(),
                                               L"Driver", REG_SZ, driver.c_str(),
                                               static_cast<DWORD>((driver.size() + 1) * sizeof(wchar_t))));
    ASSERT_TRUE(HasDeviceElement(index));

    // The device was added as "Added" and is removed as "added", so names are matched without
    // regard to case.
    const KvscanRun remove = RunKvscan({L"remove", L"--name", L"added"});
    ASSERT_EQ(0u, remove.dwExitCode) << Describe(remove);
    hSet = ::SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_IMAGE, nullptr);
    SP_DEVINFO_DATA other{sizeof(other)};
    // Opens the element by its own instance ID, which add's element cannot satisfy even though
    // both name the same driver key.
    EXPECT_TRUE(::SetupDiOpenDeviceInfoW(hSet, wszId, nullptr, 0, &other)) << "the other installer's element is gone";
    ::SetupDiDestroyDeviceInfoList(hSet);
    EXPECT_EQ(1u, RunKvscan({L"remove", L"--name", L"added"}).dwExitCode);
    // An index and a name together are a usage error, even though neither would find anything by
    // now.
    EXPECT_EQ(2u, RunKvscan({L"remove", L"0001", L"--name", L"added"}).dwExitCode);
}

TEST_F(SaneKvscan, LoginRefusesCredentialsItCannotSendUnchanged)
{
    const std::wstring daemon = HostPort("auth");
    const std::string hostPort(daemon.begin(), daemon.end());
    ASSERT_EQ(S_OK, sane::DeleteCredentials(hostPort));
    const struct {
        const char* pszCase;
        std::wstring user;
        // The literal with \x1b is split in two because a hex escape takes in every hex digit
        // after it: in "\x1bcret" the c would become part of the number.
        std::string passwordLine;  // UTF-8
    } cases[] = {
        {"a user of 300 characters", std::wstring(300, L'u'), "s3cret\n"},
        {"a user with a colon", L"kv:user", "s3cret\n"},
        {"a user outside Latin-1", L"kv\u20acuser", "s3cret\n"},
        {"a password of 5,000 characters", L"kvuser", std::string(5000, 'p') + "\n"},
        {"a password with a euro sign", L"kvuser", "s3cr\xE2\x82\xAC" "t\n"},
        {"a password with a control character", L"kvuser", "s3\x1b" "cret\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        const KvscanRun run = RunKvscanWithInput({L"login", daemon, c.user}, c.passwordLine);
        // Exit code 2 shows that kvscan itself turned the credentials down; a refusal by the
        // daemon gives 3, as in the last check of this case.
        EXPECT_EQ(2u, run.dwExitCode) << Describe(run);
        std::string user;
        EXPECT_FALSE(sane::LoadCredentials(hostPort, &user, nullptr));
    }
    // The longest that fits is sent and kept as it is.
    const std::string longest(127, '\xE9');
    const KvscanRun fits = RunKvscanWithInput({L"login", daemon, L"kvuser"}, Utf8OfLatin1(longest) + "\n");
    EXPECT_EQ(3u, fits.dwExitCode) << Describe(fits);  // the daemon refuses it, which shows it was tried
    EXPECT_NE(std::string::npos, fits.err.find("the daemon refused them")) << fits.err;
}

TEST_F(SaneKvscan, DoctorAndListCheckAskEveryNetworkScannersDaemon)
{
    const std::wstring guarded = HostPort("auth");
    ASSERT_EQ(S_OK, sane::DeleteCredentials(std::string(guarded.begin(), guarded.end())));
    ASSERT_EQ(0u, RunKvscan({L"add", HostPort("white"), L"test:0", L"--name", L"Ready"}).dwExitCode);
    ASSERT_EQ(0u, RunKvscan({L"add", guarded, L"test:0", L"--name", L"Guarded"}).dwExitCode);
    // Keys no daemon can serve: a device the daemon does not have, a daemon that is not running.
    const struct {
        const char* pszIndex;
        const char* pszName;
        std::wstring daemon;
        const char* pszDevice;
    } written[] = {{"0050", "Gone device", HostPort("white"), "test:9"},
                   {"0051", "Stopped daemon", HostPort("closed"), "test:0"},
                   {"0052", "Unknown host", kUnresolvableDaemon, "test:0"}};
    for (const auto& w : written) {
        kvtest::StoredDevice d;
        d.index = w.pszIndex;
        d.friendlyName = w.pszName;
        d.createFileName = "sane://" + Utf8Arg(w.daemon) + "/" + w.pszDevice;
        d.networkDeviceId = d.createFileName;
        d.vornicClsid = kvtest::GuidText(CLSID_KVSaneNetworkScanner);
        d.vornicIOType = 5;
        d.modelString = "M-1";
        kvtest::AddDevice(d);
    }
    const std::map<std::string, std::string> expected = {{"Ready", "reachable"},
                                                         {"Guarded", "needs-credentials"},
                                                         {"Gone device", "unknown-device"},
                                                         {"Stopped daemon", "unreachable"},
                                                         {"Unknown host", "no-such-host"}};

    const KvscanRun doctor = RunKvscan({L"doctor", L"--json"});
    ASSERT_EQ(0u, doctor.dwExitCode) << Describe(doctor);
    std::map<std::string, std::string> found;
    const JsonValue doctorDoc = Json(doctor);
    for (const JsonValue& key : doctorDoc["keys"].items)
        if (key["network"].kind == JsonValue::Object) found[key["friendlyName"].text] = key["network"]["code"].text;
    EXPECT_EQ(expected, found) << doctor.out;

    const KvscanRun check = RunKvscan({L"list", L"--check", L"--json"});
    ASSERT_EQ(0u, check.dwExitCode) << Describe(check);
    found.clear();
    const JsonValue checkDoc = Json(check);
    for (const JsonValue& scanner : checkDoc["scanners"].items)
        found[scanner["friendlyName"].text] = scanner["check"]["code"].text;
    EXPECT_EQ(expected, found) << check.out;

    const KvscanRun text = RunKvscan({L"list", L"--check"});
    ASSERT_EQ(0u, text.dwExitCode) << Describe(text);
    EXPECT_NE(std::string::npos, text.out.find("CHECK")) << text.out;
    EXPECT_NE(std::string::npos, text.out.find("needs-credentials")) << text.out;
    const KvscanRun doctorText = RunKvscan({L"doctor"});
    EXPECT_NE(std::string::npos, doctorText.out.find("network: no SANE daemon answers at 127.0.0.1:")) << doctorText.out;
    EXPECT_NE(std::string::npos, doctorText.out.find("network: no such host: " + Utf8Arg(kUnresolvableDaemon) + " "))
        << doctorText.out;

    // A scan of one says what was tried and where; the call is a detail.
    const KvscanRun stopped = RunKvscan({L"scan", L"--name", L"Stopped daemon", L"-o", kvtest::BesideExe(L"stopped.png")});
    EXPECT_EQ(3u, stopped.dwExitCode) << Describe(stopped);
    EXPECT_NE(std::string::npos, stopped.err.find("kvscan scan: could not open the scanner \"Stopped daemon\" at " +
                                                  Utf8Arg(HostPort("closed")) + ": no SANE daemon answers there ("))
        << stopped.err;
    EXPECT_NE(std::string::npos, stopped.err.find("\n  OpenScannerSession answered KVSANE_E_DAEMON_UNREACHABLE 0x"))
        << stopped.err;
}

TEST_F(SaneKvscan, AddWarnsWhenTheSaneDriverIsNotRegistered)
{
    kvtest::Regsvr32Beside(L"kvsane.dll", true);
    const KvscanRun unserved = RunKvscan({L"add", HostPort("white"), L"test:0", L"--name", L"Unserved", L"--json"});
    // Registered again before anything is asserted: a failed ASSERT leaves the case at once and
    // would leave the later ones without a driver.
    kvtest::Regsvr32Beside(L"kvsane.dll");
    ASSERT_EQ(0u, unserved.dwExitCode) << Describe(unserved);
    // The kind is checked first, so that the false below is a JSON boolean that add really wrote.
    EXPECT_EQ(JsonValue::Bool, Json(unserved)["driverRegistered"].kind);
    EXPECT_FALSE(Json(unserved)["driverRegistered"].b);
    // A missing driver is only a warning: the device is still added and the exit code is 0. The
    // warning goes to standard error, which leaves the JSON on standard output readable.
    EXPECT_NE(std::string::npos, unserved.err.find("kvscan add: warning: the SANE network driver")) << unserved.err;

    const KvscanRun served = RunKvscan({L"add", HostPort("white"), L"test:1", L"--name", L"Served", L"--json"});
    ASSERT_EQ(0u, served.dwExitCode) << Describe(served);
    EXPECT_TRUE(Json(served)["driverRegistered"].b);
    // With the driver registered, add must print nothing at all on standard error.
    EXPECT_EQ("", served.err);
}

}  // namespace
