/*
 * Records what a real SANE daemon sends during one scan session and later plays those bytes back,
 * damaged by seed, to the same client code. Session drives both runs with the same requests, so
 * the recorded replies match what the client asks for on playback. The connectors decide where
 * bytes come from: a recording connector copies them into a list of streams, and a playback
 * connector hands the streams out again, one per connection. The recording must therefore exist
 * before fuzzing starts. Each fuzz input copies it, mutates the copy from its number, runs the
 * session and emits the rule violations gathered in CHECKS.
 */
#include "soak/protocol_fuzz.h"

#include "drivers/sane_network/kvsane.h"
#include "protocols/sane/sane_client.h"
#include "soak/child.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

namespace kvsoak {
namespace {

using sane::CHANNEL;

// What one connection of the session received.
struct STREAM {
    CHANNEL channel;
    std::vector<BYTE> bytes;
    // A slow daemon: from byte ichSlow on, a piece every dwGapMs, for
    // kSlowForMs at most (then the rest as fast as it is asked for).
    size_t ichSlow = SIZE_MAX;
    DWORD dwGapMs = 0;
};

// How long a slow stream is slow at most, and the reply bound of the
// sessions played back (the daemon's replies are in memory: a reply takes
// more than that only when it is slow on purpose).
constexpr DWORD kSlowForMs = 2000;
constexpr DWORD kPlaybackReplyMs = 300;

// Hands out a stream's bytes in pieces of a size the seed chose; counts them.
class CPlayback final : public sane::ITransport {
public:
    CPlayback(STREAM stream, size_t cbPiece, size_t* pcbGiven)
        : m_bytes(std::move(stream.bytes)), m_cbPiece(cbPiece), m_pcbGiven(pcbGiven), m_ichSlow(stream.ichSlow),
          m_dwGapMs(stream.dwGapMs)
    {
    }
    // Requests are dropped: the next reply is simply the next bytes of the stream, whatever was
    // asked. Playback fits only while Session asks in the order used for the recording.
    HRESULT Send(const void*, size_t) noexcept override { return S_OK; }
    HRESULT Receive(void* pv, size_t cb, size_t* pcbGot) noexcept override
    {
        // With an infinite wait the sleep below is always the full gap, so this path never returns
        // the timeout.
        return ReceiveWithin(pv, cb, pcbGot, INFINITE, nullptr);
    }
    HRESULT ReceiveWithin(void* pv, size_t cb, size_t* pcbGot, DWORD dwWaitMs, const sane::CCancel*) noexcept override
    {
        *pcbGot = 0;
        size_t cbPiece = m_cbPiece;
        if (m_ich >= m_ichSlow && m_ich < m_bytes.size() && m_dwSlowMs < kSlowForMs) {
            // The next piece comes after the gap: a wait shorter than it sees nothing.
            const DWORD dwSleep = std::min(dwWaitMs, m_dwGapMs);
            ::Sleep(dwSleep);
            m_dwSlowMs += dwSleep;
            if (dwSleep < m_dwGapMs) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
            // Three bytes per gap stretch a reply beyond its bound: 30 bytes at 50 ms a piece take
            // 500 ms, against the 300 ms of kPlaybackReplyMs.
            cbPiece = std::min<size_t>(cbPiece, 3);
        }
        // The smallest of the caller's room, what is left and the piece size. m_ich never passes
        // the end, so the subtraction cannot wrap.
        const size_t cbGive = std::min({cb, m_bytes.size() - m_ich, cbPiece});
        memcpy(pv, m_bytes.data() + m_ich, cbGive);
        m_ich += cbGive;
        *m_pcbGiven += cbGive;
        *pcbGot = cbGive;
        // Nothing left is reported as S_FALSE with a count of 0, which stands for the peer having
        // closed the connection.
        return cbGive == 0 ? S_FALSE : S_OK;
    }

private:
    std::vector<BYTE> m_bytes;
    size_t m_ich = 0;
    // Must be at least 1: a size of 0 would make the first read look like the end of the stream.
    size_t m_cbPiece;
    // Points at the connector's counter, so the connector has to outlive its transports.
    size_t* m_pcbGiven;
    size_t m_ichSlow;
    DWORD m_dwGapMs;
    DWORD m_dwSlowMs = 0;  // slept so far
};

// Each connection gets the next stream of its channel.
class CPlaybackConnector final : public sane::IConnector {
public:
    CPlaybackConnector(std::vector<STREAM> streams, size_t cbPiece) : m_streams(std::move(streams)), m_cbPiece(cbPiece) {}
    HRESULT Connect(const std::string&, unsigned short, CHANNEL channel, std::unique_ptr<sane::ITransport>* pp) noexcept override
    {
        // The first stream left of that channel is moved out and erased, so no connection sees
        // bytes meant for another. The erase invalidates the iterator, which is why the function
        // returns straight after it.
        for (auto it = m_streams.begin(); it != m_streams.end(); ++it) {
            if (it->channel != channel) continue;
            pp->reset(new (std::nothrow) CPlayback(std::move(*it), m_cbPiece, &m_cbGiven));
            m_streams.erase(it);
            return *pp ? S_OK : E_OUTOFMEMORY;
        }
        // A client that connects more often than the recorded session did finds no stream left and
        // sees an unreachable daemon.
        return KVSANE_E_DAEMON_UNREACHABLE;
    }
    // Total over all connections of this connector, control and data together; Session watches it
    // to see whether a call read anything.
    size_t m_cbGiven = 0;

private:
    std::vector<STREAM> m_streams;
    size_t m_cbPiece;
};

// Keeps what a real connection received.
class CRecording final : public sane::ITransport {
public:
    CRecording(std::unique_ptr<sane::ITransport> p, std::vector<BYTE>* pBytes) : m_p(std::move(p)), m_pBytes(pBytes) {}
    HRESULT Send(const void* pv, size_t cb) noexcept override { return m_p->Send(pv, cb); }
    HRESULT Receive(void* pv, size_t cb, size_t* pcbGot) noexcept override
    {
        const HRESULT hr = m_p->Receive(pv, cb, pcbGot);
        const BYTE* pb = static_cast<const BYTE*>(pv);
        // Only the bytes actually delivered are kept, in order of arrival, so the boundaries
        // between reads are lost. Playback chooses its own piece size instead.
        if (SUCCEEDED(hr)) m_pBytes->insert(m_pBytes->end(), pb, pb + *pcbGot);
        return hr;
    }

private:
    std::unique_ptr<sane::ITransport> m_p;
    std::vector<BYTE>* m_pBytes;
};

// A deque: each connection keeps the address of its stream while others are added.
class CRecordingConnector final : public sane::IConnector {
public:
    explicit CRecordingConnector(std::deque<STREAM>* pStreams)
        : m_pReal(sane::CreateWinsockConnector({5000, 30000})), m_pStreams(pStreams)
    {
    }
    HRESULT Connect(const std::string& host, unsigned short port, CHANNEL channel,
                    std::unique_ptr<sane::ITransport>* pp) noexcept override
    {
        std::unique_ptr<sane::ITransport> pReal;
        const HRESULT hr = m_pReal->Connect(host, port, channel, &pReal);
        // A failed connection adds no stream, so the number of streams equals the number of
        // connections that succeeded.
        if (FAILED(hr)) return hr;
        m_pStreams->push_back({channel, {}});
        pp->reset(new CRecording(std::move(pReal), &m_pStreams->back().bytes));
        return S_OK;
    }

private:
    std::unique_ptr<sane::IConnector> m_pReal;
    std::deque<STREAM>* m_pStreams;
};

// What a call may answer: its own statuses, the driver's KVSANE_E_*, and
// the standard ones for memory, handles and arguments.
bool IsDocumented(HRESULT hr)
{
    // HRESULT is signed and failure codes are negative, so the range test needs the unsigned
    // value.
    const DWORD dw = static_cast<DWORD>(hr);
    return hr == S_OK || hr == S_FALSE || hr == E_OUTOFMEMORY || hr == E_HANDLE || hr == E_INVALIDARG ||
           hr == E_POINTER || (dw >= 0x80040301u && dw <= 0x80040389u);
}

// The checks of one session; what a call answered that it must not.
struct CHECKS {
    unsigned cCalls = 0;
    std::vector<std::string> faults;
    void Fault(const std::string& text)
    {
        // The cap keeps a session that fails on every option or every read from piling up
        // thousands of texts.
        if (faults.size() < 20) faults.push_back(text);
    }
};

// The session: the same requests whether it runs on a daemon or on a
// recording.  pcbGiven (playback only) shows a broken client reading on.
void Session(sane::IConnector* pConnector, const size_t* pcbGiven, DWORD dwReplyMs, CHECKS* pChecks)
{
    sane::CClient client(pConnector, nullptr, dwReplyMs);
    ULONGLONG ullCallStart = ::GetTickCount64();
    // A call reads one reply, or a few with authorization: each within the bound.
    const ULONGLONG ullCallBoundMs = 3ull * dwReplyMs + 1000;
    bool bBroken = false;
    size_t cbAtBreak = 0;
    // Wraps each client call: counts it, tests its status, tests that a broken client stayed off
    // the wire, and tests the time since the previous check ended. Work done between two checks is
    // charged to the later call. The status is passed through so the caller can decide whether to
    // go on.
    auto check = [&](const char* pszCall, HRESULT hr) {
        ++pChecks->cCalls;
        // A call that leaves the client broken has no successor that reads.
        const bool bWasBroken = bBroken;
        char sz[96];
        if (!IsDocumented(hr)) {
            std::snprintf(sz, sizeof(sz), "%s answered 0x%08lX, outside its statuses", pszCall, static_cast<unsigned long>(hr));
            pChecks->Fault(sz);
        }
        if (bWasBroken && pcbGiven && *pcbGiven != cbAtBreak) {
            std::snprintf(sz, sizeof(sz), "%s read from a broken connection", pszCall);
            pChecks->Fault(sz);
        }
        // The counter is stored once, after the call that broke the client, because that call may
        // rightly have read. If it stood at 120 then, any later call that leaves it at another
        // value is a fault.
        if (!bBroken && client.IsBroken()) {
            bBroken = true;
            cbAtBreak = pcbGiven ? *pcbGiven : 0;
        }
        const ULONGLONG ullNow = ::GetTickCount64();
        if (ullNow - ullCallStart > ullCallBoundMs) {
            std::snprintf(sz, sizeof(sz), "%s took %llu ms", pszCall, ullNow - ullCallStart);
            pChecks->Fault(sz);
        }
        ullCallStart = ullNow;
        return hr;
    };
    // Only a failed connect or open ends the session early. After other failures the calls go on,
    // which is what puts a broken client to the test.
    if (FAILED(check("connect", client.Connect("127.0.0.1", 6566, "kvsoak")))) return;
    std::vector<sane::DEVICE> devices;
    check("get devices", client.GetDevices(&devices));
    if (devices.size() > sane::kMaxDevices) pChecks->Fault("more devices than the bound");
    if (FAILED(check("open", client.Open("test:0")))) return;
    std::vector<sane::OPTION> options;
    check("get options", client.GetOptions(&options));
    auto checkOptions = [&] {
        if (options.size() > sane::kMaxOptions) pChecks->Fault("more options than the bound");
        for (const sane::OPTION& o : options)
            for (const std::string* p : {&o.name, &o.title, &o.desc})
                if (p->size() >= sane::kMaxString) pChecks->Fault("a text beyond the bound");
    };
    checkOptions();
    for (size_t i = 0; i < options.size(); ++i) {
        // The index in the list is the option number sent to the daemon, so the list must keep the
        // order of the reply.
        if (options[i].name != "mode" || options[i].type != sane::TYPE_STRING) continue;
        std::string mode = "Color";
        int32_t lInfo = 0;
        const sane::OPTION option = options[i];
        if (SUCCEEDED(check("set mode", client.ControlOption(static_cast<int32_t>(i), sane::ACTION_SET_VALUE, option, nullptr,
                                                              &mode, &lInfo))) &&
            mode.size() >= static_cast<size_t>(option.size))
            pChecks->Fault("a value longer than its option");
        check("get options again", client.GetOptions(&options));
        checkOptions();
        // The list was just replaced, so the loop must not go on with its old index.
        break;
    }
    // The values of the first few options of words.
    unsigned cValues = 0;
    const std::vector<sane::OPTION> current = options;
    for (size_t i = 0; i < current.size() && cValues < 8; ++i) {
        const sane::OPTION& o = current[i];
        // The size comes from a reply that may be damaged. The limit of 64 keeps the request to 16
        // words; a size of 6 gives 1 word, as the division rounds down.
        if (o.type > sane::TYPE_FIXED || !o.IsActive() || !(o.cap & sane::CAP_SOFT_DETECT) || o.size <= 0 || o.size > 64) continue;
        std::vector<int32_t> words(static_cast<size_t>(o.size / 4));
        int32_t lInfo = 0;
        if (SUCCEEDED(check("get value", client.ControlOption(static_cast<int32_t>(i), sane::ACTION_GET_VALUE, o, &words,
                                                               nullptr, &lInfo))) &&
            words.size() != static_cast<size_t>(o.size / 4))
            pChecks->Fault("a value of another length than its option");
        ++cValues;
    }
    sane::PARAMETERS params;
    check("get parameters", client.GetParameters(&params));
    std::unique_ptr<sane::CDataStream> pStream;
    uint32_t dwOrder = 0;
    if (SUCCEEDED(check("start", client.Start(&pStream, &dwOrder))) && pStream) {
        std::vector<BYTE> buffer(65536);
        HRESULT hr = S_OK;
        // Ends at S_FALSE, at an error or after 100000 reads, so a stream that never finishes
        // cannot hold up the session.
        for (int i = 0; i < 100000 && hr == S_OK; ++i) {
            size_t cb = 0;
            hr = pStream->Read(buffer.data(), buffer.size(), &cb);
            if (cb > buffer.size()) pChecks->Fault("a read beyond its buffer");
            // The end has to be told by S_FALSE; S_OK with no bytes would leave a caller looping
            // without progress.
            if (hr == S_OK && cb == 0) pChecks->Fault("a read of nothing that is not the end");
        }
        if (!IsDocumented(hr)) pChecks->Fault("the data stream ended outside its statuses");
        // The image data has no reply bound of its own here: a slow stream is slow for kSlowForMs at most.
        ullCallStart = ::GetTickCount64();
        check("cancel", client.Cancel());
    }
    check("close", client.Close());
    client.Exit();
}

// Reads a count of streams, then for each a channel word, a length and that many bytes. A missing
// or empty file fails at the first word. On false the output may already hold some streams, so the
// caller must not use it.
bool ReadRecording(const std::wstring& file, std::vector<STREAM>* pStreams)
{
    std::ifstream in(file.c_str(), std::ios::binary);
    const std::vector<BYTE> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t ich = 0;
    auto word = [&](uint32_t* pdw) {
        // Comparing with what is left, rather than adding to ich, cannot overflow, since ich never
        // exceeds the size.
        if (data.size() - ich < 4) return false;
        memcpy(pdw, data.data() + ich, 4);
        ich += 4;
        return true;
    };
    uint32_t cStreams = 0;
    if (!word(&cStreams) || cStreams > 16) return false;
    for (uint32_t i = 0; i < cStreams; ++i) {
        uint32_t dwChannel = 0, cb = 0;
        // The length is checked before the copy, so a truncated file is refused instead of read
        // past its end.
        if (!word(&dwChannel) || !word(&cb) || data.size() - ich < cb) return false;
        pStreams->push_back({dwChannel ? CHANNEL::Data : CHANNEL::Control,
                             std::vector<BYTE>(data.begin() + static_cast<std::ptrdiff_t>(ich),
                                               data.begin() + static_cast<std::ptrdiff_t>(ich + cb))});
        ich += cb;
    }
    return !pStreams->empty();
}

// The words that break bounds and counts most often.
constexpr uint32_t kInteresting[] = {0, 1, 2, 4, 0x7F, 0x80, 0xFF, 0x1000, 0x1001, 0x10000, 0x7FFFFFFF,
                                     0x80000000, 0xFFFFFFFE, 0xFFFFFFFF, sane::kMaxOptions + 1, sane::kMaxString + 1};

// Changes the streams as the seed says; describes each change.
void Mutate(unsigned uSeed, std::vector<STREAM>* pStreams, std::string* pDescription)
{
    std::mt19937 rng(uSeed);
    const unsigned cMutations = 1 + rng() % 4;
    for (unsigned m = 0; m < cMutations; ++m) {
        // Mostly the control replies; the image data now and then.
        size_t iStream = 0;
        // Stream 0 is the control connection, as the session opens it first. With two streams the
        // image data is chosen once in eight.
        if (pStreams->size() > 1 && rng() % 8 == 0) iStream = 1 + rng() % (pStreams->size() - 1);
        std::vector<BYTE>& b = (*pStreams)[iStream].bytes;
        // An earlier cut at 0 can have emptied the stream; the mutation is then skipped, as the
        // remainder by the size below would divide by zero.
        if (b.empty()) continue;
        const size_t ich = rng() % b.size();
        // A slow daemon is rare: its session waits out a reply bound.
        const unsigned op = rng() % 256 == 0 ? 7 : rng() % 7;
        char sz[96];
        switch (op) {
        case 7: {
            STREAM& stream = (*pStreams)[iStream];
            // If the same stream is slowed twice, the earlier start holds but the later gap of 5
            // to 100 ms replaces the first.
            stream.ichSlow = std::min(stream.ichSlow, ich);
            stream.dwGapMs = 5 + rng() % 96;
            std::snprintf(sz, sizeof(sz), "slow from %zu on, a piece every %lu ms", ich,
                          static_cast<unsigned long>(stream.dwGapMs));
            break;
        }
        case 0:
            b[ich] ^= static_cast<BYTE>(1u << (rng() % 8));
            std::snprintf(sz, sizeof(sz), "bit flipped at %zu", ich);
            break;
        case 1:
            b[ich] = static_cast<BYTE>(rng());
            std::snprintf(sz, sizeof(sz), "byte set at %zu", ich);
            break;
        case 2: {
            const size_t ichWord = ich & ~size_t{3};
            const uint32_t dw = kInteresting[rng() % std::size(kInteresting)];
            // SANE sends its words with the high byte first, so 0x1001 goes in as 00 00 10 01. The
            // offset is rounded down to a multiple of 4, from 10 to 8 for example, and a word at
            // the very end is written only as far as the stream reaches.
            for (size_t k = 0; k < 4 && ichWord + k < b.size(); ++k) b[ichWord + k] = static_cast<BYTE>(dw >> (24 - 8 * k));
            std::snprintf(sz, sizeof(sz), "word 0x%08X at %zu", dw, ichWord);
            break;
        }
        case 3:
            b.resize(ich);
            std::snprintf(sz, sizeof(sz), "cut at %zu", ich);
            break;
        case 4: {
            // Clipped to the end of the stream; since ich is below the size, at least one byte
            // goes.
            const size_t cb = std::min<size_t>(1 + rng() % 64, b.size() - ich);
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(ich), b.begin() + static_cast<std::ptrdiff_t>(ich + cb));
            std::snprintf(sz, sizeof(sz), "%zu bytes taken out at %zu", cb, ich);
            break;
        }
        case 5: {
            const size_t cb = std::min<size_t>(1 + rng() % 4096, b.size() - ich);
            // A vector may not insert a range of its own elements, hence the separate copy.
            const std::vector<BYTE> copy(b.begin() + static_cast<std::ptrdiff_t>(ich),
                                         b.begin() + static_cast<std::ptrdiff_t>(ich + cb));
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(ich), copy.begin(), copy.end());
            std::snprintf(sz, sizeof(sz), "%zu bytes doubled at %zu", cb, ich);
            break;
        }
        default: {
            const size_t cb = 1 + rng() % 16;
            for (size_t k = 0; k < cb; ++k) b.insert(b.begin() + static_cast<std::ptrdiff_t>(ich), static_cast<BYTE>(rng()));
            std::snprintf(sz, sizeof(sz), "%zu bytes put in at %zu", cb, ich);
            break;
        }
        }
        *pDescription += std::string(pDescription->empty() ? "" : "; ") + (iStream ? "data: " : "control: ") + sz;
    }
}

}  // namespace

bool RecordSaneSession(unsigned short port, const std::wstring& file)
{
    std::deque<STREAM> streams;
    {
        CRecordingConnector connector(&streams);
        sane::CClient client(&connector, nullptr);
        // The session, on the daemon; only its replies are kept.
        struct CPort final : public sane::IConnector {
            sane::IConnector* pInner;
            unsigned short port;
            HRESULT Connect(const std::string& host, unsigned short p, CHANNEL channel,
                            std::unique_ptr<sane::ITransport>* pp) noexcept override
            {
                return pInner->Connect(host, channel == CHANNEL::Control ? port : p, channel, pp);
            }
        } onPort;
        onPort.pInner = &connector;
        onPort.port = port;
        CHECKS checks;
        Session(&onPort, nullptr, kSaneReplyTimeoutMs, &checks);
        // The session must have gone through to its image data.
        if (!checks.faults.empty() || streams.size() != 2 || streams[1].bytes.empty()) {
            std::fprintf(stderr, "soak: the recorded session with the daemon on port %u did not go through%s%s\n", port,
                         checks.faults.empty() ? "" : ": ", checks.faults.empty() ? "" : checks.faults[0].c_str());
            return false;
        }
    }
    std::ofstream out(file.c_str(), std::ios::binary | std::ios::trunc);
    // Words are written in the machine's own byte order, just as ReadRecording copies them back.
    auto word = [&](uint32_t dw) { out.write(reinterpret_cast<const char*>(&dw), 4); };
    word(static_cast<uint32_t>(streams.size()));
    for (const STREAM& s : streams) {
        word(s.channel == CHANNEL::Data ? 1 : 0);
        word(static_cast<uint32_t>(s.bytes.size()));
        if (!s.bytes.empty())
            out.write(reinterpret_cast<const char*>(s.bytes.data()), static_cast<std::streamsize>(s.bytes.size()));
    }
    if (!out.good()) std::fprintf(stderr, "soak: the recorded session could not be written to %ls\n", file.c_str());
    return out.good();
}

// Returns 2 when the recording cannot be read and 0 otherwise, even with findings: those are
// reported only through Emit. The same file and number repeat an input, so one finding can be
// rerun with uFirst set to it and cInputs at 1.
int RunProtocolFuzz(const std::wstring& file, unsigned uFirst, unsigned cInputs, bool bDescribe)
{
    std::vector<STREAM> recording;
    if (!ReadRecording(file, &recording)) {
        Emit("fatal\tno recorded session in %ls", file.c_str());
        return 2;
    }
    for (unsigned u = uFirst; u < uFirst + cInputs; ++u) {
        // Goes out before the input runs, so that a run which dies in the session has already
        // named its input.
        Emit("seed\t%u", u);
        // A fresh copy each time, as Mutate changes the streams and the connector uses them up.
        std::vector<STREAM> streams = recording;
        std::string description;
        Mutate(u, &streams, &description);
        if (bDescribe) Emit("describe\t%s", description.c_str());
        // Pieces of one size per input, 1 to 8 KiB: every way a reply may be split.
        const size_t cbPiece = (u % 4 == 0) ? 1 + u % 7 : 1 + (u * 2654435761u) % 8192;
        CPlaybackConnector connector(std::move(streams), cbPiece);
        CHECKS checks;
        Session(&connector, &connector.m_cbGiven, kPlaybackReplyMs, &checks);
        for (const std::string& fault : checks.faults) {
            Emit("finding\tinput %u\t%s\t%s (%s)", u, fault.c_str(), fault.c_str(), description.c_str());
            Emit("kind\tinput %u\t%s\t1", u, fault.c_str());
        }
        Emit("input\t%u\t%u\t%zu", u, checks.cCalls, checks.faults.size());
    }
    Emit("end");
    return 0;
}

}  // namespace kvsoak
