// The SANE protocol layer against scripted replies: what a daemon must not
// send, authorization, image data records, and the device names.

#include "base/chkey.h"
#include "drivers/sane_network/credential_store.h"
#include "drivers/sane_network/kvsane.h"
#include "protocols/sane/device_name.h"
#include "protocols/sane/sane_client.h"
#include "sane_network/script_daemon.h"
#include "sane_network/script_peer.h"

#include <gtest/gtest.h>

#include <wincrypt.h>

#include <algorithm>
#include <functional>

namespace {

using namespace sane;
using kvtest::CBytes;
using kvtest::CScriptConnector;

// The eight bytes of an accepted INIT: a good status, then one more word. The server tests at the
// end also use it as the reply of a real SANE daemon.
CBytes InitReply() { return CBytes().Word(STATUS_GOOD).Word(0x01010003); }

// A client connected to a daemon that answers INIT, then replies.
struct ScriptedClient {
    // Tests script just the replies that follow INIT. Connecting happens in the constructor, so
    // the INIT reply is already consumed when a test makes its first call.
    explicit ScriptedClient(const CBytes& replies, ICredentials* pCredentials = nullptr)
        : client(&connector, pCredentials)
    {
        // INIT's reply and the test's replies go in as one script because they arrive on the same
        // control connection. A test that needs a data connection adds a second script afterwards.
        connector.Add(InitReply().Append(replies));
        // The user name "u" matters later: it is the name the authorization test expects when no
        // credentials are stored.
        hrConnect = client.Connect("host", 1, "u");
    }
    // Keep connector declared before client. Members are built in declaration order and destroyed
    // in reverse, so the client's pointer to the connector stays valid for the client's whole
    // life.
    CScriptConnector connector;
    CClient client;
    // A constructor cannot use ASSERT_EQ, which returns from the function it stands in. The result
    // is kept here for the test to assert.
    HRESULT hrConnect = E_FAIL;
};

// Searches the whole byte stream from offset 0, so INIT and earlier calls are searched along with
// the call under test.
bool Contains(const std::vector<BYTE>& data, const CBytes& part) { return kvtest::CountAfter(data, 0, part) > 0; }

// A device list reply is a status, a count, then that many entries. An entry starts with 0 when a
// device follows and 1 when it is null, and the null that ends the list is counted too: one device
// gives a count of 2. A count of 0 is accepted as an empty list without any null.
TEST(ScriptedDaemon, DeviceListsOutOfBoundsAreRefused)
{
    // The two rows beyond a bound stop right after the oversized number. Their KVSANE_E_PROTOCOL
    // therefore shows that the number is refused before anything it announces is read; reading on
    // would meet the end of the script and give KVSANE_E_CONNECTION_LOST, as the reply cut short
    // does.
    struct {
        const char* pszCase;
        CBytes reply;
        HRESULT hr;
        size_t cDevices;  // of a good list: each named a, vendor b, model c, type d
    } cases[] = {
        {"a good list", CBytes().Word(0).Word(2).Word(0).String("a").String("b").String("c").String("d").Word(1), S_OK, 1},
        {"an empty list", CBytes().Word(0).Word(0), S_OK, 0},
        {"a count beyond the bound", CBytes().Word(0).Word(0x7FFFFFFF), KVSANE_E_PROTOCOL, 0},
        {"a string beyond the bound", CBytes().Word(0).Word(2).Word(0).Word(5000), KVSANE_E_PROTOCOL, 0},
        {"a string without its NUL", CBytes().Word(0).Word(2).Word(0).Word(2).Raw("ab"), KVSANE_E_PROTOCOL, 0},
        {"a NUL inside a string", CBytes().Word(0).Word(2).Word(0).Word(3).Raw(std::string("a\0b", 3)), KVSANE_E_PROTOCOL, 0},
        {"a null entry before the end", CBytes().Word(0).Word(3).Word(1).Word(1), KVSANE_E_PROTOCOL, 0},
        {"no terminating null", CBytes().Word(0).Word(1).Word(0).String("a").String("b").String("c").String("d"),
         KVSANE_E_PROTOCOL, 0},
        {"a reply cut short", CBytes().Word(0).Word(2).Word(0).String("a"), KVSANE_E_CONNECTION_LOST, 0},
        {"a failed status", CBytes().Word(STATUS_NO_MEM).Word(0), KVSANE_E_SANE(STATUS_NO_MEM), 0},
        {"a status SANE does not have", CBytes().Word(0x80000000).Word(0), KVSANE_E_PROTOCOL, 0},
    };
    for (auto& c : cases) {
        ScriptedClient s(c.reply);
        ASSERT_EQ(S_OK, s.hrConnect) << c.pszCase;
        std::vector<DEVICE> devices;
        EXPECT_EQ(c.hr, s.client.GetDevices(&devices)) << c.pszCase;
        // The refused cases expect 0 devices, so entries read before the error must not reach the
        // caller. ASSERT also names the case before the loop below looks at the fields.
        ASSERT_EQ(c.cDevices, devices.size()) << c.pszCase;
        for (const DEVICE& device : devices) {
            EXPECT_EQ("a", device.name) << c.pszCase;
            EXPECT_EQ("b", device.vendor) << c.pszCase;
            EXPECT_EQ("c", device.model) << c.pszCase;
            EXPECT_EQ("d", device.type) << c.pszCase;
        }
        // A broken stream stays broken: no call reads from it again.
        if (c.hr == KVSANE_E_PROTOCOL) {
            // The script holds no second whole reply, so a client that did read again would not
            // report KVSANE_E_PROTOCOL here. The repeated code comes from the failure it
            // remembers.
            EXPECT_EQ(KVSANE_E_PROTOCOL, s.client.GetDevices(&devices)) << c.pszCase;
        }
    }
}

TEST(ScriptedDaemon, OptionDescriptorsOutOfBoundsAreRefused)
{
    // Appends one descriptor up to and including its constraint type; the row then adds the
    // constraint's own data. The lambda's deduced return type drops the reference that Word
    // returns, so the row gets a copy and not a reference to the dead local b.
    auto descriptor = [](CBytes b, int32_t constraint) {
        return b.Word(0).String("opt").String("t").String("d").Word(TYPE_INT).Word(UNIT_NONE).Word(4).Word(CAP_SOFT_SELECT).Word(
            static_cast<uint32_t>(constraint));
    };
    // This reply has no status word and starts with the option count. A word list carries two
    // counts: 3 words follow, the first of them says 2 values, then come 5 and 7. The second row
    // says 5 values in the same 3 words and is refused. A string list must end in a null entry,
    // and the range row has a minimum of 10 above its maximum of 5.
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
        // OPEN: handle 7, no resource; then the descriptors.
        ScriptedClient s(CBytes().Word(STATUS_GOOD).Word(7).Word(0).Append(c.reply));
        ASSERT_EQ(S_OK, s.hrConnect);
        ASSERT_EQ(S_OK, s.client.Open("dev"));
        std::vector<OPTION> options;
        EXPECT_EQ(c.hr, s.client.GetOptions(&options)) << c.pszCase;
        // The word list is the one good row. Its leading count is checked and dropped, so 2, 5, 7
        // on the wire becomes {5, 7}.
        if (c.hr == S_OK) {
            ASSERT_EQ(1u, options.size());
            EXPECT_EQ((std::vector<int32_t>{5, 7}), options[0].words);
        }
    }
}

TEST(ScriptedDaemon, OneReplyHasOneByteBudget)
{
    // Every string of every descriptor at its own bound: each field is
    // allowed, the whole list of 1,024 is not.
    const std::string longest(kMaxString - 1, 'x');
    struct {
        const char* pszCase;
        uint32_t cOptions;
        HRESULT hr;
    } cases[] = {
        {"100 options of long strings", 100, S_OK},
        {"1,024 options of long strings", kMaxOptions, KVSANE_E_PROTOCOL},
    };
    for (const auto& c : cases) {
        CBytes reply;
        reply.Word(STATUS_GOOD).Word(7).Word(0).Word(c.cOptions);
        // An option here takes nine words, which is 36 bytes, and three strings of kMaxString
        // bytes. The values of kMaxString and kMaxReply must let 100 of these fit the budget and
        // 1,024 exceed it, so a change to either constant can upset this test.
        for (uint32_t i = 0; i < c.cOptions; ++i)
            reply.Word(0).String(longest).String(longest).String(longest).Word(TYPE_BOOL).Word(UNIT_NONE).Word(4).Word(
                CAP_SOFT_SELECT).Word(CONSTRAINT_NONE);
        ScriptedClient s(reply);
        ASSERT_EQ(S_OK, s.hrConnect) << c.pszCase;
        ASSERT_EQ(S_OK, s.client.Open("dev")) << c.pszCase;
        // Taken after Open so that the bytes of the INIT and OPEN replies are not charged to the
        // option list.
        const size_t cbBefore = s.connector.m_cbGiven;
        std::vector<OPTION> options;
        EXPECT_EQ(c.hr, s.client.GetOptions(&options)) << c.pszCase;
        // Going over the budget must give an empty list, not the descriptors that were read before
        // it ran out.
        EXPECT_EQ(c.hr == S_OK ? c.cOptions : 0u, options.size()) << c.pszCase;
        // The reader stops at the budget: what it took of the reply is the
        // budget and at most one buffer more.
        EXPECT_LE(s.connector.m_cbGiven - cbBefore, size_t{kMaxReply} + 16384) << c.pszCase;
        // The rest of the long reply is still unread at this point. A later call that went on
        // reading would take descriptor bytes for its own reply, so the client has to refuse it.
        if (FAILED(c.hr)) {
            std::vector<DEVICE> devices;
            EXPECT_EQ(KVSANE_E_PROTOCOL, s.client.GetDevices(&devices)) << c.pszCase;
        }
    }
}

TEST(ScriptedDaemon, AnInitReplyCutShortIsALostConnection)
{
    // How much arrived before the close decides the result. With no byte at all it is reported as
    // a refusal of access, while two or four of the eight bytes mean that the connection was lost.
    struct {
        const char* pszCase;
        CBytes reply;
        HRESULT hr;
    } cases[] = {
        {"closed without a reply (the host is not allowed)", CBytes(), KVSANE_E_ACCESS_DENIED},
        {"closed after two bytes", CBytes().Raw(std::string(2, '\0')), KVSANE_E_CONNECTION_LOST},
        {"closed after the status", CBytes().Word(STATUS_GOOD), KVSANE_E_CONNECTION_LOST},
        {"a refusal answered", CBytes().Word(STATUS_ACCESS_DENIED).Word(0x01010003), KVSANE_E_ACCESS_DENIED},
        {"a whole reply", CBytes().Word(STATUS_GOOD).Word(0x01010003), S_OK},
    };
    for (const auto& c : cases) {
        // ScriptedClient cannot be used here, since it puts a good INIT reply in front of the
        // script.
        CScriptConnector connector;
        connector.Add(c.reply);
        CClient client(&connector, nullptr);
        EXPECT_EQ(c.hr, client.Connect("host", 1, "u")) << c.pszCase;
    }
}

// A string value is its text and a NUL, all inside the option's area.
TEST(ScriptedDaemon, StringValuesEndInsideTheirArea)
{
    // Filled in by hand instead of read with GetOptions: ControlOption takes the descriptor from
    // its caller, and the size of 6 is the area that the replies below fill.
    OPTION option;
    option.name = "mode";
    option.type = TYPE_STRING;
    option.size = 6;
    // The rows with NULs pass their length to std::string, because a plain literal would end at
    // the first NUL. "Gray" uses four of the six bytes and the value stops at its first NUL;
    // "Colour" fills all six and leaves no room for one.
    struct {
        const char* pszCase;
        std::string area;  // the value's bytes in the reply
        HRESULT hr;
        const char* pszText;
    } cases[] = {
        {"text and NUL", std::string("Gray\0\0", 6), S_OK, "Gray"},
        {"an empty text", std::string(6, '\0'), S_OK, ""},
        {"the whole area without a NUL", "Colour", KVSANE_E_PROTOCOL, ""},
    };
    for (const auto& c : cases) {
        CBytes reply;
        reply.Word(STATUS_GOOD).Word(7).Word(0);  // OPEN
        // Status, info, type and size come first, then the length of the value and its bytes. The
        // last word is an empty resource, meaning that no authorization is asked for.
        reply.Word(STATUS_GOOD).Word(0).Word(TYPE_STRING).Word(6).Word(static_cast<uint32_t>(c.area.size())).Raw(c.area).Word(0);
        ScriptedClient s(reply);
        ASSERT_EQ(S_OK, s.hrConnect) << c.pszCase;
        ASSERT_EQ(S_OK, s.client.Open("dev")) << c.pszCase;
        std::string text;
        int32_t lInfo = 0;
        EXPECT_EQ(c.hr, s.client.ControlOption(1, ACTION_GET_VALUE, option, nullptr, &text, &lInfo)) << c.pszCase;
        EXPECT_EQ(c.pszText, text) << c.pszCase;
        // Text without its NUL is treated as a broken stream, not just as a bad value, so the
        // client must be unusable afterwards.
        EXPECT_EQ(FAILED(c.hr), s.client.IsBroken()) << c.pszCase;
    }
}

// Stands in for a credential store: it gives one fixed pair, or the result the test chose, and
// remembers which resource it was asked about.
class CFixedCredentials final : public ICredentials {
public:
    explicit CFixedCredentials(HRESULT hrFind = S_OK) : m_hrFind(hrFind) {}
    // The resource is recorded before the result is looked at, so a test can check it even when no
    // credentials are given.
    HRESULT Find(const std::string& resource, std::string* pUser, std::string* pPassword) override
    {
        m_resource = resource;
        // Compared with S_OK and not tested with FAILED, because S_FALSE, which means that nothing
        // is stored, is a success code. The outputs are left untouched in that case.
        if (m_hrFind != S_OK) return m_hrFind;
        *pUser = "kvuser";
        *pPassword = "plain-secret";
        return S_OK;
    }
    HRESULT m_hrFind;
    std::string m_resource;
};

// Known credentials are sent as they are; none known, the INIT user name
// with an empty password; credentials kept that cannot be sent as they are,
// nothing at all.
TEST(ScriptedDaemon, AuthorizationAnswersWhatIsKnownAndNothingAltered)
{
    // The difference between S_FALSE and a failure is what counts: S_FALSE still lets the client
    // answer with "u" and an empty password, while a failure ends the call without an answer.
    struct {
        const char* pszCase;
        HRESULT hrFind;
        HRESULT hrOpen;
        const char* pszUser;  // of the AUTHORIZE sent; null: none sent
        const char* pszPassword;
    } cases[] = {
        {"stored credentials", S_OK, S_OK, "kvuser", "plain-secret"},
        {"none stored", S_FALSE, S_OK, "u", ""},
        {"stored but not sendable", KVSANE_E_ACCESS_DENIED, KVSANE_E_ACCESS_DENIED, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        CBytes script;
        script.Word(STATUS_GOOD).Word(0).String("backend");  // OPEN asks for "backend"
        script.Word(0);                                       // AUTHORIZE's reply
        script.Word(STATUS_GOOD).Word(5).Word(0);             // OPEN goes on: handle 5
        CFixedCredentials credentials(c.hrFind);
        ScriptedClient s(script, &credentials);
        ASSERT_EQ(S_OK, s.hrConnect) << c.pszCase;
        EXPECT_EQ(c.hrOpen, s.client.Open("dev")) << c.pszCase;
        if (c.pszUser) {
            EXPECT_TRUE(Contains(s.connector.m_sent,
                                 CBytes().Word(RPC_AUTHORIZE).String("backend").String(c.pszUser).String(c.pszPassword)))
                << c.pszCase;
        } else {
            // Searching for the procedure number alone catches an AUTHORIZE with whatever
            // resource, user or password it might carry.
            EXPECT_FALSE(Contains(s.connector.m_sent, CBytes().Word(RPC_AUTHORIZE))) << c.pszCase;
            // The daemon still waits for an answer: the connection is given up.
            std::vector<DEVICE> devices;
            EXPECT_EQ(KVSANE_E_CONNECTION_LOST, s.client.GetDevices(&devices)) << c.pszCase;
        }
    }
}

TEST(ScriptedDaemon, PlainAuthorizationAnswersThePasswordAndTheCallGoesOn)
{
    CBytes script;
    script.Word(STATUS_GOOD).Word(0).String("backend");  // OPEN asks for "backend"
    script.Word(0);                                       // AUTHORIZE's reply
    script.Word(STATUS_GOOD).Word(5).Word(0);             // OPEN goes on: handle 5
    CFixedCredentials credentials;
    ScriptedClient s(script, &credentials);
    ASSERT_EQ(S_OK, s.hrConnect);
    // S_OK comes from the second OPEN reply in the script. The client has to go back to reading
    // OPEN's reply once AUTHORIZE has been answered.
    ASSERT_EQ(S_OK, s.client.Open("dev"));
    EXPECT_EQ("backend", credentials.m_resource);
    EXPECT_TRUE(Contains(s.connector.m_sent,
                         CBytes().Word(RPC_AUTHORIZE).String("backend").String("kvuser").String("plain-secret")));
}

TEST(ScriptedDaemon, Md5AuthorizationNeverSendsThePassword)
{
    CBytes script;
    script.Word(STATUS_GOOD).Word(0).String("backend$MD5$salt");  // OPEN asks, with a challenge
    script.Word(0);                                                // AUTHORIZE's reply
    script.Word(STATUS_GOOD).Word(5).Word(0);                      // OPEN goes on
    CFixedCredentials credentials;
    ScriptedClient s(script, &credentials);
    ASSERT_EQ(S_OK, s.hrConnect);
    ASSERT_EQ(S_OK, s.client.Open("dev"));
    // The store is asked for "backend", the part before the challenge, but the AUTHORIZE below
    // must carry the resource back whole, including $MD5$salt.
    EXPECT_EQ("backend", credentials.m_resource);
    std::string answer;
    // The expected answer comes from the same function the client can use, so this test is about
    // how the answer is sent. The digest itself is pinned by the next test.
    ASSERT_EQ(S_OK, Md5Answer("plain-secret", "salt", &answer));
    EXPECT_TRUE(Contains(s.connector.m_sent,
                         CBytes().Word(RPC_AUTHORIZE).String("backend$MD5$salt").String("kvuser").String(answer)));
    // Raw adds neither a length nor a NUL, so the password's bytes are found wherever they might
    // stand, even inside a longer string.
    EXPECT_FALSE(Contains(s.connector.m_sent, CBytes().Raw("plain-secret")));
}

TEST(ScriptedDaemon, Md5AnswerIsTheDigestOfChallengeAndPassword)
{
    std::string answer;
    ASSERT_EQ(S_OK, Md5Answer("", "", &answer));
    EXPECT_EQ("$MD5$d41d8cd98f00b204e9800998ecf8427e", answer);
    // The password comes first in the arguments but last in the digest: password "c" and challenge
    // "ab" hash as "abc". The other order would hash "cab" and give a different answer.
    ASSERT_EQ(S_OK, Md5Answer("c", "ab", &answer));  // "abc"
    EXPECT_EQ("$MD5$900150983cd24fb0d6963f7d28e17f72", answer);
}

// A daemon that asks again and again: the client answers a bounded number
// of rounds, and then, since the daemon still waits for an answer, the
// connection is given up: the next call fails at once, without sending.
TEST(ScriptedDaemon, AuthorizationRoundsAreBoundedAndGivingUpBreaksTheConnection)
{
    // Declared before the table because the CONTROL_OPTION entry captures it by reference and uses
    // it when the loop runs.
    const OPTION option = [] {
        OPTION o;
        o.name = "opt";
        o.type = TYPE_INT;
        o.size = 4;
        return o;
    }();
    struct {
        const char* pszCase;
        bool bOnOpenDevice;                         // the call needs an open device
        // Must return the script itself, not a copy: the loop chains the resource onto the result,
        // and on a copy that resource would be missing from the script.
        std::function<CBytes&(CBytes&)> oneReply;  // the call's reply, before its resource
        std::function<HRESULT(CClient&)> call;
    } cases[] = {
        {"OPEN", false, [](CBytes& b) -> CBytes& { return b.Word(STATUS_GOOD).Word(0); },
         [](CClient& client) { return client.Open("dev"); }},
        {"CONTROL_OPTION", true, [](CBytes& b) -> CBytes& { return b.Word(STATUS_GOOD).Word(0).Word(TYPE_INT).Word(4).Word(1).Word(3); },
         [&option](CClient& client) {
             std::vector<int32_t> words{3};
             int32_t lInfo = 0;
             return client.ControlOption(1, ACTION_SET_VALUE, option, &words, nullptr, &lInfo);
         }},
        {"START", true, [](CBytes& b) -> CBytes& { return b.Word(STATUS_GOOD).Word(4000).Word(kLittleEndian); },
         [](CClient& client) {
             std::unique_ptr<CDataStream> pStream;
             uint32_t dwOrder = 0;
             return client.Start(&pStream, &dwOrder);
         }},
    };
    for (const auto& c : cases) {
        CBytes script;
        if (c.bOnOpenDevice) script.Word(STATUS_GOOD).Word(1).Word(0);  // OPEN: handle 1
        // A round is the call's reply with a resource, then AUTHORIZE's own reply. The ten rounds
        // must stay above kMaxAuthorizations, or the call would end because the script ran out and
        // not at the client's bound.
        for (int i = 0; i < 10; ++i) c.oneReply(script).String("again$MD5$salt").Word(0);
        CFixedCredentials credentials;
        ScriptedClient s(script, &credentials);
        ASSERT_EQ(S_OK, s.hrConnect) << c.pszCase;
        if (c.bOnOpenDevice) {
            ASSERT_EQ(S_OK, s.client.Open("dev")) << c.pszCase;
        }
        // Marks where the call under test starts, so that nothing sent for INIT and OPEN is
        // counted.
        const size_t cbBefore = s.connector.m_sent.size();
        EXPECT_EQ(KVSANE_E_ACCESS_DENIED, c.call(s.client)) << c.pszCase;
        EXPECT_EQ("again", credentials.m_resource) << c.pszCase;
        // The request and one AUTHORIZE a round.
        EXPECT_EQ(static_cast<size_t>(kMaxAuthorizations),
                  kvtest::CountAfter(s.connector.m_sent, cbBefore, CBytes().Word(RPC_AUTHORIZE).String("again$MD5$salt")))
            << c.pszCase;
        const size_t cbAfter = s.connector.m_sent.size();
        std::vector<DEVICE> devices;
        EXPECT_EQ(KVSANE_E_CONNECTION_LOST, s.client.GetDevices(&devices)) << c.pszCase;
        EXPECT_EQ(cbAfter, s.connector.m_sent.size()) << c.pszCase << ": nothing more is sent";
        // In two of the cases a device had been opened before. Giving up the connection has to
        // drop that handle as well.
        EXPECT_FALSE(s.client.IsOpen()) << c.pszCase;
    }
}

TEST(ScriptedDaemon, DataRecordsEndMarkerAndStatus)
{
    // A record is a length word and its bytes; the end marker stands in place of a length and is
    // followed by a single status byte. An empty record does not end the data: 3 + 0 + 2 gives the
    // 5 bytes of the first row. The byte 0x05 is the normal end and gives S_FALSE, while 0x06 is
    // reported as a jam.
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
        CBytes control;
        control.Word(STATUS_GOOD).Word(1).Word(0);                           // OPEN
        control.Word(STATUS_GOOD).Word(4000).Word(kLittleEndian).Word(0);  // START: port 4000
        ScriptedClient s(control);
        // Feeds the data connection that Start opens, apart from the control replies above.
        s.connector.Add(c.data);
        ASSERT_EQ(S_OK, s.hrConnect);
        ASSERT_EQ(S_OK, s.client.Open("dev"));
        std::unique_ptr<CDataStream> pStream;
        uint32_t dwOrder = 0;
        ASSERT_EQ(S_OK, s.client.Start(&pStream, &dwOrder)) << c.pszCase;
        std::string got;
        HRESULT hr = S_OK;
        // The limit of 100 keeps a Read that never ends from hanging the test. The longest row has
        // 5 bytes and needs far fewer rounds.
        for (int i = 0; i < 100 && hr == S_OK; ++i) {
            // Four bytes do not match the record sizes, so the caller's buffer and the record
            // limits fall in different places.
            char ab[4];
            size_t cb = 0;
            hr = pStream->Read(ab, sizeof(ab), &cb);
            // Appended before hr is looked at, so bytes delivered along with the final result
            // still count. The cut record shows it matters: 3 of its 10 announced bytes must
            // arrive before the loss is reported.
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

// A daemon of the test's own on loopback that answers at once what comes
// before the slow part, then a byte every dwEveryMs until the test is over
// (at most cbSlow bytes).
kvtest::CScriptDaemon::PEER Trickling(CBytes fast, CBytes slow, DWORD dwEveryMs)
{
    // The byte strings are captured by copy because the returned function outlives this call and
    // its parameters. After the last byte it stays here in silence until the daemon is stopping,
    // so a client that expects more has to end the wait itself.
    return [fast, slow, dwEveryMs](kvtest::CScriptDaemon& daemon, SOCKET s) {
        if (!kvtest::CScriptDaemon::SendAll(s, fast.Data())) return;
        for (BYTE b : slow.Data()) {
            // Stopping is checked before each byte so that End need not wait for a long trickle. A
            // send that fails, as when the client has hung up, ends it too.
            if (daemon.Stopping() || ::send(s, reinterpret_cast<const char*>(&b), 1, 0) != 1) return;
            ::Sleep(dwEveryMs);
        }
        while (!daemon.Stopping()) ::Sleep(20);
    };
}

// Each read of a reply is bounded by the transport; the reply as a whole by
// the client: a daemon whose bytes come a tenth of a second apart is given
// up at the reply bound, whichever reply it is (INIT's eight bytes come
// slower, so that they too outlast the bound).
TEST(TricklingDaemon, EveryReplyEndsWithinItsBound)
{
    constexpr DWORD kReplyMs = 1500;
    constexpr DWORD kMarginMs = 1000;
    const CBytes open = CBytes().Word(STATUS_GOOD).Word(7).Word(0);
    // One descriptor is 82 bytes on the wire, so 40 of them and the count make 3,284 bytes. At a
    // tenth of a second each that is over five minutes, far beyond the bound.
    CBytes descriptors;
    descriptors.Word(40);
    for (int i = 0; i < 40; ++i)
        descriptors.Word(0).String("option").String("An option").String("What it does, at some length").Word(TYPE_INT).Word(
            UNIT_NONE).Word(4).Word(CAP_SOFT_SELECT).Word(CONSTRAINT_NONE);
    CBytes devices = CBytes().Word(0).Word(2).Word(0).String("test:0").String("Noname").String("frontend-tester").String(
        "virtual device").Word(1);
    // The slow part must last longer than kReplyMs. INIT's last byte comes after seven gaps: 2.1 s
    // at 300 ms, but 0.7 s at 100 ms, which would be within the 1.5 s bound. The device list is 77
    // bytes and takes about 7.6 s.
    const struct {
        const char* pszCase;
        CBytes fast;  // answered at once
        CBytes slow;  // then a byte every dwEveryMs
        DWORD dwEveryMs;
        int iCall;    // 0 INIT, 1 the device list, 2 the option descriptors
    } cases[] = {
        {"INIT's reply", CBytes(), InitReply(), 300, 0},
        {"the device list", InitReply(), devices, 100, 1},
        {"the option descriptors", InitReply().Append(open), descriptors, 100, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        kvtest::CScriptDaemon daemon(Trickling(c.fast, c.slow, c.dwEveryMs));
        ASSERT_NE(0, daemon.Port());
        // Both transport times are well above the 300 ms between bytes, so no single read runs out
        // of time and it is the client's own bound that ends the call.
        const auto pConnector = CreateWinsockConnector({2000, 1000});
        CClient client(pConnector.get(), nullptr, kReplyMs);
        const ULONGLONG ullStart = ::GetTickCount64();
        HRESULT hr = client.Connect("127.0.0.1", daemon.Port(), "kvtest");
        // Moved forward before each later call, so that the time measured belongs to the last call
        // made and not to INIT or OPEN.
        ULONGLONG ullCallStart = ullStart;
        if (c.iCall >= 1 && hr == S_OK) {
            ullCallStart = ::GetTickCount64();
            std::vector<DEVICE> list;
            hr = c.iCall == 1 ? client.GetDevices(&list) : client.Open("test:0");
        }
        if (c.iCall == 2 && hr == S_OK) {
            ullCallStart = ::GetTickCount64();
            std::vector<OPTION> options;
            hr = client.GetOptions(&options);
        }
        // Read before End, so that the time the daemon takes to stop is not counted.
        const ULONGLONG ullTook = ::GetTickCount64() - ullCallStart;
        daemon.End();
        EXPECT_EQ(KVSANE_E_CONNECTION_LOST, hr);
        EXPECT_LT(ullTook, ULONGLONG{kReplyMs + kMarginMs});
        // The 100 ms of tolerance allows for the coarse steps in which GetTickCount64 advances.
        EXPECT_GE(ullTook + 100, ULONGLONG{kReplyMs}) << "given up before its bound";
        EXPECT_TRUE(client.IsBroken() || !client.IsOpen());
    }
}

// What answers INIT in words no SANE daemon sends is told at once, however
// long that server would keep the connection open.
TEST(TricklingDaemon, AServerThatIsNoSaneDaemonIsToldAtOnce)
{
    // The TLS alert has seven bytes, one short of INIT's eight, so a client that waited for the
    // whole reply would sit until its bound; it has to judge by the bytes it already has. The last
    // row makes sure that a genuine refusal is not mistaken for a foreign server.
    const struct {
        const char* pszCase;
        CBytes reply;
        HRESULT hr;
    } cases[] = {
        {"an HTTP server's refusal", CBytes().Raw("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"), KVSANE_E_NOT_SANE},
        {"an HTTP server's status line alone", CBytes().Raw("HTTP/1.0 408"), KVSANE_E_NOT_SANE},
        {"a TLS alert", CBytes().Raw(std::string("\x15\x03\x01\x00\x02\x02\x28", 7)), KVSANE_E_NOT_SANE},
        {"a SANE daemon", InitReply(), S_OK},
        {"a SANE daemon refusing access", CBytes().Word(STATUS_ACCESS_DENIED).Word(0x01010003), KVSANE_E_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        kvtest::CScriptDaemon daemon(Trickling(c.reply, CBytes(), 100));
        ASSERT_NE(0, daemon.Port());
        // Ten seconds here and in the client, against the one second allowed below: a client that
        // waits for more bytes misses the limit clearly.
        const auto pConnector = CreateWinsockConnector({2000, 10000});
        CClient client(pConnector.get(), nullptr, 10000);
        const ULONGLONG ullStart = ::GetTickCount64();
        EXPECT_EQ(c.hr, client.Connect("127.0.0.1", daemon.Port(), "kvtest"));
        EXPECT_LT(::GetTickCount64() - ullStart, 1000u);
        daemon.End();
    }
}

TEST(DeviceNames, TheDocumentedForms)
{
    // A missing port means 6566, but a port that is written must be from 1 to 65535 and not empty.
    // Brackets are required around an IPv6 address and refused around an IPv4 one. The device is
    // what follows the first slash after the host, further slashes included. %XX is decoded in the
    // device part, while the host keeps its %25 as written.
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
        // The device part: printable ASCII, every other byte as %XX.
        {"sane://host/caf%C3%A9:0", true, "host", 6566, "caf\xC3\xA9:0"},
        {"sane://host/caf%e9:0", true, "host", 6566, "caf\xE9:0"},
        {"sane://host/100%25%3F?", true, "host", 6566, "100%??"},
        {"sane://host/caf\xE9:0", false},
        {"sane://host/a%4", false},
        {"sane://host/a%zz", false},
        {"sane://host/a%00b", false},
        {"sane://host/a\tb", false},
    };
    for (const auto& c : cases) {
        DEVICE_NAME name;
        EXPECT_EQ(c.bValid, ParseDeviceName(c.pszText, &name)) << c.pszText;
        // The refused rows leave pszHost and pszDevice null, and a null pointer must not be
        // compared with a std::string.
        if (!c.bValid) continue;
        EXPECT_EQ(c.pszHost, name.host) << c.pszText;
        EXPECT_EQ(c.port, name.port) << c.pszText;
        EXPECT_EQ(c.pszDevice, name.device) << c.pszText;
    }
    DEVICE_NAME name;
    // Formatting gives one spelling for a daemon: the host in lower case, the port written out
    // even when it is the default, and brackets put back around IPv6.
    ASSERT_TRUE(ParseDeviceName("sane://ScanHost/test:0", &name));
    EXPECT_EQ("sane://scanhost:6566/test:0", FormatDeviceName(name));
    ASSERT_TRUE(ParseDeviceName("sane://[::1]/test:0", &name));
    EXPECT_EQ("sane://[::1]:6566/test:0", FormatDeviceName(name));
    // What the formatting writes reads back as the same SANE name.
    const std::string bytes = "caf\xE9 \xC3\xA9?%/:0";
    const std::string text = FormatDeviceName({"h", 1, bytes});
    EXPECT_EQ("sane://h:1/caf%E9 %C3%A9?%25/:0", text);
    ASSERT_TRUE(ParseDeviceName(text, &name));
    EXPECT_EQ(bytes, name.device);
    std::string host;
    unsigned short port = 0;
    EXPECT_TRUE(ParseHostPort("[::1]:99", &host, &port));
    EXPECT_EQ("::1", host);
    EXPECT_EQ(99, port);
}

}  // namespace

namespace {

// The tests below write to the current user's real settings, so they need a name no real daemon
// has; .invalid is reserved and does not resolve. Both tests share this entry and must not run at
// the same time under one account.
const std::string kScratchDaemon = "credentials.test.invalid:1";

TEST(StoredCredentials, OnlyWhatCanBeSentUnchangedIsStored)
{
    struct {
        const char* pszCase;
        std::wstring user, password;
        HRESULT hr;
    } cases[] = {
        {"a plain pair", L"kvuser", L"s3cret", S_OK},
        {"Latin-1 beyond ASCII", L"j\u00F6rg", L"caf\u00E9", S_OK},
        {"127 characters each", std::wstring(127, L'u'), std::wstring(127, L'p'), S_OK},
        {"a user of 128 characters", std::wstring(128, L'u'), L"p", E_INVALIDARG},
        {"a user of 300 characters", std::wstring(300, L'u'), L"p", E_INVALIDARG},
        {"a password of 5000 characters", L"u", std::wstring(5000, L'p'), E_INVALIDARG},
        {"a euro sign in the password", L"u", L"pr\u20ACis", E_INVALIDARG},
        {"a user outside Latin-1", L"\u5C71\u7530", L"p", E_INVALIDARG},
    };
    for (const auto& c : cases) {
        // Clears what the previous case or an aborted run left behind. Deleting must return S_OK
        // even when nothing is stored, which is the situation after each refused row.
        ASSERT_EQ(S_OK, DeleteCredentials(kScratchDaemon)) << c.pszCase;
        EXPECT_EQ(c.hr, StoreCredentials(kScratchDaemon, c.user, c.password)) << c.pszCase;
        std::string user, password;
        const HRESULT hrRead = ReadCredentials(kScratchDaemon, &user, &password);
        if (c.hr == S_OK) {
            EXPECT_EQ(S_OK, hrRead) << c.pszCase;
            EXPECT_EQ(ToLatin1(c.user), user) << c.pszCase;
            EXPECT_EQ(ToLatin1(c.password), password) << c.pszCase;
        } else {
            // With the entry deleted beforehand, S_FALSE shows that the refused call left no
            // half-written pair, such as a user without a password.
            EXPECT_EQ(S_FALSE, hrRead) << c.pszCase;  // nothing was stored
        }
    }
    ASSERT_EQ(S_OK, DeleteCredentials(kScratchDaemon));
}

// Credentials an earlier version kept beyond SANE's sizes are never sent,
// cut or otherwise.
TEST(StoredCredentials, KeptCredentialsThatCannotBeSentAreRefused)
{
    struct {
        const char* pszCase;
        std::wstring user;
        std::string password;  // the sealed bytes
    } cases[] = {
        {"a password of 200 bytes", L"kvuser", std::string(200, 'p')},
        {"a user of 200 characters", std::wstring(200, L'u'), "p"},
        {"a NUL in the password", L"kvuser", std::string("a\0b", 3)},
    };
    // Values are written straight to the registry here, since StoreCredentials would refuse them.
    // The path and the value names below must match what ReadCredentials looks for.
    const std::wstring path = std::wstring(kSaneSettingsKey) + L"\\" + FromLatin1(kScratchDaemon);
    for (const auto& c : cases) {
        ASSERT_EQ(S_OK, DeleteCredentials(kScratchDaemon)) << c.pszCase;
        // A copy, because DATA_BLOB wants a pointer to writable bytes and the table row is const.
        std::string secret = c.password;
        DATA_BLOB in{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(secret.data())};
        DATA_BLOB sealed{};
        // Sealed for the current user, so that reading fails over the contents and not over the
        // unsealing. Forbidding UI makes an unattended run fail instead of waiting at a prompt.
        ASSERT_TRUE(::CryptProtectData(&in, L"test", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &sealed));
        {
            // The inner scope closes the key before ReadCredentials opens it.
            CHKEY hKey;
            ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                                       nullptr, hKey.put(), nullptr));
            // The size is in bytes and includes the terminating NUL: "kvuser" takes (6 + 1) * 2 =
            // 14.
            EXPECT_EQ(ERROR_SUCCESS, ::RegSetValueExW(hKey.get(), L"User", 0, REG_SZ,
                                                      reinterpret_cast<const BYTE*>(c.user.c_str()),
                                                      static_cast<DWORD>((c.user.size() + 1) * sizeof(wchar_t))));
            EXPECT_EQ(ERROR_SUCCESS, ::RegSetValueExW(hKey.get(), L"Password", 0, REG_BINARY, sealed.pbData, sealed.cbData));
        }
        ::LocalFree(sealed.pbData);

        std::string user, password;
        // Must be a failure and not S_FALSE. The client would take S_FALSE for nothing stored and
        // go on to send the INIT user name with an empty password.
        EXPECT_EQ(KVSANE_E_ACCESS_DENIED, ReadCredentials(kScratchDaemon, &user, &password)) << c.pszCase;
        EXPECT_TRUE(user.empty() && password.empty()) << c.pszCase;
        // The same refusal has to come through the interface the client uses, since a failing Find
        // is what keeps it from sending an AUTHORIZE.
        CStoredCredentials credentials(kScratchDaemon);
        EXPECT_TRUE(FAILED(credentials.Find("backend", &user, &password))) << c.pszCase;
    }
    ASSERT_EQ(S_OK, DeleteCredentials(kScratchDaemon));
}

}  // namespace
