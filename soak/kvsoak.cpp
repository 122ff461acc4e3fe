// kvsoak.exe: the library under sizes and durations beyond the test suite's,
// through the registered DLL as clients use it.  tools/soak.sh builds it and
// runs it once per width, each in a private prefix; it is not a test.
//
//   kvsoak run [--stores N] [--first-seed S] [--leak-calls N] [--leak-jobs N]
//              [--seconds N] [--threads N] [--call-bound S] [--hang S]
//              [--stages stores,leak,threads,protocol,escl,wsd] [--wsd-inputs N]
//              [--utf8-stores N] [--sane-port P] [--protocol-inputs N]
//              [--escl-inputs N] [--escl-leak-rounds N]
//   kvsoak replay SEED [--utf8] one malformed store, every finding in full
//   kvsoak replay-protocol SEED [--sane-port P]
//                               one mutated daemon reply, every finding in full
//   kvsoak replay-escl SEED     one lying eSCL scanner, every finding in full
//   kvsoak replay-wsd SEED      one lying WSD reply, every finding in full
//
// The protocol stage records a session with the SANE daemon on port P of
// 127.0.0.1 (its device test:0) into kvsoak-sane-recording.bin, then plays
// it back mutated, one input per seed; without --sane-port it is left out
// (a replay without it uses the recording already there).
//
// The eSCL stage runs the eSCL driver (kvescl.dll beside the program)
// against a scanner on 127.0.0.1 inside each child whose replies the seed
// changed (soak/escl_fuzz.h), then the same inputs round after round in a
// leak loop.
//
// Each stage runs in child processes (the same program, "child-..."), so a
// crash or a hang is counted and the run goes on.  The table goes to
// standard output, progress and findings to standard error; the exit code is
// 0 when every figure holds with no fault.

#include "kit/known_stores.h"
#include "kit/operations.h"
#include "kit/store_generator.h"
#include "soak/child.h"
#include "soak/escl_fuzz.h"
#include "soak/wsd_fuzz.h"
#include "soak/protocol_fuzz.h"
#include "soak/stages.h"
#include "kit/device_store.h"
#include "kit/registry.h"

#include <gtest/gtest.h>
#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kvsoak;

// The same program, declaring the UTF-8 code page as its process code page.
constexpr wchar_t kUtf8Sibling[] = L"kvsoak-utf8.exe";
// The session with a SANE daemon that the protocol stage mutates.
constexpr wchar_t kSaneRecording[] = L"kvsoak-sane-recording.bin";

// Settings of a run, with the defaults of a plain "run". ParseRun overwrites them from switches;
// the replay modes of wmain instead set one count to 1, switch the other stages off and set
// bReplay.
struct Options {
    unsigned cStores = 10000;
    unsigned cUtf8Stores = 1000;
    // Leaves out the pass under the ordinary code page, so that a replay with --utf8 runs its seed
    // in the UTF-8 sibling alone.
    bool bUtf8Only = false;
    unsigned uFirstSeed = 1;
    unsigned cLeakCalls = 100000;
    unsigned cLeakJobs = 4;
    ThreadOptions threads;
    unsigned cHangSeconds = 60;
    bool bStores = true, bLeak = true, bThreads = true, bProtocol = true, bEscl = true, bWsd = true;
    bool bReplay = false;
    // Zero means that no new session is recorded. A "run" then leaves the protocol stage out,
    // while a replay plays the recording file that is already there.
    unsigned short uSanePort = 0;
    unsigned cProtocolInputs = 100000;
    unsigned uFirstProtocolSeed = 1;
    unsigned cEsclInputs = 10000;
    unsigned uFirstEsclSeed = 1;
    // No switch sets this one. With the defaults the eSCL leak loop runs 40 inputs 25 times over,
    // which makes 1000 sessions in one child.
    unsigned cEsclLeakInputs = 40;
    unsigned cEsclLeakRounds = 25;
    unsigned cWsdInputs = 100000;
    unsigned uFirstWsdSeed = 1;
};

/// \brief The figures: one row each, summed over the children that report it.
class CTable {
public:
    // Rows are matched by the exact text of the figure and keep the order in which they were first
    // added. Counts and faults add up, but a detail that is not empty replaces the earlier one:
    // adding (10, 1, "a") and then (5, 0, "") leaves 15, 1, "a".
    void Add(const std::string& figure, unsigned long long cCount, unsigned long long cFaults,
             const std::string& detail = std::string())
    {
        for (Row& row : m_rows) {
            if (row.figure != figure) continue;
            row.cCount += cCount;
            row.cFaults += cFaults;
            if (!detail.empty()) row.detail = detail;
            return;
        }
        m_rows.push_back({figure, cCount, cFaults, detail});
    }
    // This sum decides the exit code. It is no count of distinct events: a seed that crashes adds
    // a fault to its stage's first row and another to the row of crashes.
    unsigned long long Faults() const
    {
        unsigned long long c = 0;
        for (const Row& row : m_rows) c += row.cFaults;
        return c;
    }
    void Print(const char* pszTitle) const
    {
        std::printf("\n%s\n", pszTitle);
        std::printf("%-70s %12s %7s  %s\n", "figure", "count", "faults", "detail");
        for (const Row& row : m_rows)
            std::printf("%-70s %12llu %7llu  %s\n", row.figure.c_str(), row.cCount, row.cFaults, row.detail.c_str());
        std::printf("%-70s %12s %7llu\n", "all figures", "", Faults());
    }

private:
    struct Row {
        std::string figure;
        unsigned long long cCount;
        unsigned long long cFaults;
        std::string detail;
    };
    std::vector<Row> m_rows;
};

// Splits a child's line at its tabs and keeps empty fields, so "row<TAB>x<TAB><TAB>3" gives four
// fields with the third empty. An empty line still gives one empty field, which is why callers may
// read f[0] without a check, though they must test the size before any later field.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// Text without leading digits gives 0 and reading stops at the first character that is no digit,
// so a damaged field counts as nothing and is not reported.
unsigned long long Number(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }

/// \brief What a run collects besides the table: findings to show, seeds to replay.
struct Report {
    CTable table;
    // Sets, so a seed that fails in several ways is counted and offered for replay once. The
    // stages keep theirs apart because the same number makes a different input in each of them.
    std::set<unsigned> faultSeeds;
    std::set<unsigned> utf8FaultSeeds;  // seeds of the pass under the UTF-8 code page
    std::set<unsigned> protocolFaultSeeds;
    std::set<unsigned> esclFaultSeeds;
    std::set<unsigned> wsdFaultSeeds;
    // Set for the length of a store pass and cleared at its end. It also becomes part of the kind,
    // so the same fault under the two code pages makes two kinds.
    std::string contextPrefix;          // before the context of each finding
    std::vector<std::string> findings;  // the first ones
    unsigned long long cFindings = 0;
    // Set for a replay: children are asked to describe their inputs, and the limit on findings
    // shown on standard error falls away.
    bool bVerbose = false;
    // Something the run depends on failed, such as a child that did not start. The stages not yet
    // begun are skipped, and Run turns the flag into a fault of its own so that the exit code
    // cannot be 0.
    bool bFatal = false;

    // Findings of one kind: where, which operation, what was wrong.
    struct Kind {
        // The count and the example may come from different lines of a child: "kind" brings the
        // number, "finding" the text. Whichever arrives first creates the entry.
        unsigned long long cCount = 0;
        std::string example;
    };
    std::map<std::string, Kind> kinds;

    // The kind: the context without its seed, and the key (the operation
    // and the message).
    std::string KindKey(const std::string& context, const std::string& key) const
    {
        // Trailing digits and spaces are cut so that seeds fall together: with the prefix "utf-8
        // ", the context "seed 4711" becomes "utf-8 seed", and the key is added after " | ". The
        // cast is needed because isdigit is undefined for negative char values.
        std::string where = contextPrefix + context;
        while (!where.empty() && (std::isdigit(static_cast<unsigned char>(where.back())) || where.back() == ' '))
            where.pop_back();
        return where + " | " + key;
    }
    /// A finding a child wrote in full (bCounted: the child counts its kind
    /// apart, on a "kind" line) or one of the parent's own.
    void Finding(const std::string& context, const std::string& key, const std::string& text, bool bCounted = false)
    {
        const std::string line = contextPrefix + context + ": " + text;
        if (findings.size() < 30) findings.push_back(line);
        // The kind is looked up with the same context and key that KindCount uses; a different
        // spelling in either would split one kind into two entries, one without a count and one
        // without an example.
        Kind& kind = kinds[KindKey(context, key)];
        if (kind.example.empty()) kind.example = line;
        // Counting here as well would count a child's finding twice, since the child's "kind" line
        // already includes it.
        if (!bCounted) {
            ++kind.cCount;
            ++cFindings;
        }
        // Limits standard error to 500 findings over the whole run. Findings past the limit still
        // count and can still become the example of their kind.
        if (bVerbose || ++cShown <= 500) std::fprintf(stderr, "  finding %s\n", line.c_str());
    }
    // Adds a child's own total for a kind, which may be larger than the number of findings it
    // wrote in full.
    void KindCount(const std::string& context, const std::string& key, unsigned long long c)
    {
        kinds[KindKey(context, key)].cCount += c;
        cFindings += c;
    }
    unsigned long long cShown = 0;
    /// Lines every child may write: rows, findings, fatal errors.
    bool Common(const std::vector<std::string>& f)
    {
        // Tries the line types that mean the same in every stage, after the stage has looked for
        // its own. A line that is unknown or has too few fields gives false; the stages here
        // ignore that result, so such a line is dropped without ending the run. The detail of a
        // row is optional.
        if (f[0] == "row" && f.size() >= 4) {
            table.Add(f[1], Number(f[2]), Number(f[3]), f.size() > 4 ? f[4] : std::string());
        } else if (f[0] == "finding" && f.size() >= 4) {
            Finding(f[1], f[2], f[3], true);
        } else if (f[0] == "kind" && f.size() >= 4) {
            KindCount(f[1], f[2], Number(f[3]));
        } else if (f[0] == "fatal") {
            std::fprintf(stderr, "soak: %s\n", f.size() > 1 ? f[1].c_str() : "fatal error in a child");
            bFatal = true;
        } else if (f[0] == "crash" && f.size() >= 2) {
            // Of one kind: the exception and where, not the thread.
            Finding("crash", f[1].substr(0, f[1].find(" (")), f[1]);
        } else {
            return false;
        }
        return true;
    }
};

// The unsigned subtraction stays right when the tick count wraps after about 49.7 days: from
// 0xFFFFFC18 to 1000 it gives 2000 ms, hence 2 seconds. The result is rounded down.
DWORD Elapsed(DWORD dwStart) { return (::GetTickCount() - dwStart) / 1000; }

// The helpers that write stores and register drivers are the tests' own:
// they report a failure to the test framework.  With no test running, the
// framework hands it to its listeners only: this one turns it into a fatal
// line to the parent (in a child) or a message and a fatal run (in the parent).
std::atomic<bool> g_bHelperFailed{false};

// Turns a failed assertion of a shared helper into a message and a flag. Helpers therefore return
// as usual after a failure, and the caller has to ask HelperFailed before it relies on what they
// should have done.
class CHelperFailures : public testing::EmptyTestEventListener {
public:
    explicit CHelperFailures(bool bChild) : m_bChild(bChild) {}
    void OnTestPartResult(const testing::TestPartResult& result) override
    {
        if (!result.failed()) return;
        std::string message = result.message();
        // A child speaks to its parent in lines split at tabs. A line break inside the message
        // would end the "fatal" line early, and a tab would cut the text into fields of which the
        // parent prints just the first.
        for (char& ch : message)
            if (ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
        // The framework gives no file name when the place of the failure is unknown, and a null
        // pointer must not reach %s.
        const char* pszFile = result.file_name() ? result.file_name() : "?";
        if (m_bChild) Emit("fatal\t%s:%d %s", pszFile, result.line_number(), message.c_str());
        else std::fprintf(stderr, "soak: %s:%d %s\n", pszFile, result.line_number(), message.c_str());
        // Never reset, so one failure makes every later HelperFailed answer true. It is atomic
        // because a helper may fail on any thread.
        g_bHelperFailed = true;
    }

private:
    bool m_bChild;
};

// Release hands the default printer back to the caller, hence the delete, while Append takes
// ownership of the new listener. The printer has to go because it writes to standard output, where
// the parent prints its table.
void ListenToHelpers(bool bChild)
{
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new CHelperFailures(bChild));
}

/// Whether a helper of the parent failed (the run is then fatal).
bool HelperFailed(Report* pReport)
{
    // Copies the flag into the report and answers for both causes, so it is also true when a child
    // reported "fatal" or could not be started.
    if (g_bHelperFailed) pReport->bFatal = true;
    return pReport->bFatal;
}

// The stores of cStores seeds, in children of this program or, under the
// UTF-8 code page, of its sibling that declares that code page.
void RunStorePass(const Options& options, unsigned cStoresOfPass, bool bUtf8, Report* pReport)
{
    // Stores per child. A larger batch starts fewer processes; a crash costs one extra start
    // whatever the size, because the pass resumes right after the seed that failed.
    constexpr unsigned kBatch = 250;
    const DWORD dwStart = ::GetTickCount();
    // One past the last seed: the first seed 1 with 10000 stores gives 10001, and the table shows
    // 1..10000.
    const unsigned uEnd = options.uFirstSeed + cStoresOfPass;
    // Both passes use the same seed numbers, but a fault of one may not show in the other, and a
    // replay needs to know which code page to use.
    std::set<unsigned>& seeds = bUtf8 ? pReport->utf8FaultSeeds : pReport->faultSeeds;
    const size_t cFaultSeedsBefore = seeds.size();
    pReport->contextPrefix = bUtf8 ? "utf-8 " : "";
    unsigned long long cCalls = 0, cStatus = 0, cUnterminated = 0, cWritten = 0, cWrong = 0, cListed = 0,
                       cDriversLeft = 0;
    unsigned cStores = 0, cChildren = 0, cCrashes = 0, cHangs = 0, cOtherCodePage = 0;
    std::set<unsigned> codePages;
    unsigned uNext = options.uFirstSeed;
    while (uNext < uEnd && !pReport->bFatal) {
        // Counted from wherever the last child stopped. After a crash at seed 100 the next child
        // gets 101..350, not the rest of the first batch, and the last child gets what is left.
        const unsigned cBatch = std::min(kBatch, uEnd - uNext);
        // What this one child has said so far. bBegun is true between a "seed" line and its
        // "store" line, which is how a crash inside a store is told from one between two stores.
        unsigned uCurrent = 0;
        bool bBegun = false, bEnded = false;
        unsigned uLastDone = 0, cDone = 0;
        bool bAnyDone = false;
        unsigned uCodePage = 0;
        auto onLine = [&](const std::string& line) {
            const std::vector<std::string> f = Fields(line);
            if (f[0] == "codepage" && f.size() >= 2) {
                uCodePage = static_cast<unsigned>(Number(f[1]));
            } else if (f[0] == "seed" && f.size() >= 2) {
                uCurrent = static_cast<unsigned>(Number(f[1]));
                bBegun = true;
            } else if (f[0] == "store" && f.size() >= 9) {
                const unsigned uSeed = static_cast<unsigned>(Number(f[1]));
                // The fields after the seed and the calls are statuses, unterminated strings,
                // outputs written, wrong answers, stores listed and driver objects left. The
                // listed figure is no fault and is kept out of the sum that marks the seed.
                const unsigned long long s = Number(f[3]), u = Number(f[4]), w = Number(f[5]), a = Number(f[6]),
                                         d = Number(f[8]);
                cCalls += Number(f[2]);
                cStatus += s;
                cUnterminated += u;
                cWritten += w;
                cWrong += a;
                cListed += Number(f[7]);
                // Adds 0 or 1: the table counts stores that left driver objects alive, not the
                // objects.
                cDriversLeft += d != 0;
                if (s + u + w + a + d) seeds.insert(uSeed);
                ++cStores;
                // The store is finished. From here until the next "seed" line, the death of the
                // child is not charged to this seed.
                bBegun = false;
                uLastDone = uSeed;
                bAnyDone = true;
                ++cDone;
            } else if (f[0] == "end") {
                bEnded = true;
            } else if (f[0] == "describe" && f.size() >= 2) {
                std::fprintf(stderr, "  store of seed %u: %s\n", uCurrent, f[1].c_str());
            } else {
                pReport->Common(f);
            }
        };
        const std::wstring describe = pReport->bVerbose ? L" describe" : L"";
        // The child gets its first seed and its count, and "describe" in a replay. A null program
        // name means this same program; the UTF-8 pass names the sibling instead. The time limit
        // is passed in milliseconds.
        const DWORD dwExit = RunChild(L"child-stores " + std::to_wstring(uNext) + L" " + std::to_wstring(cBatch) + describe,
                                      options.cHangSeconds * 1000, onLine, bUtf8 ? kUtf8Sibling : nullptr);
        // Nothing was run, so uNext would not move and the loop would try the same start for ever;
        // the pass ends here instead. The rows below are still added for what was done before.
        if (dwExit == kNotStarted) {
            std::fprintf(stderr, "soak: no child process for the stores\n");
            pReport->bFatal = true;
            break;
        }
        ++cChildren;
        // Zero means that the child never named its code page. In the UTF-8 pass such a child
        // counts as one not under that code page, so a sibling that dies before its first line is
        // a fault here as well as a crash.
        if (uCodePage) codePages.insert(uCodePage);
        // The pass under the UTF-8 code page is only that when its children say so.
        cOtherCodePage += bUtf8 && uCodePage != CP_UTF8;
        const bool bHang = dwExit == kKilledByWatchdog;
        char sz[160];
        std::snprintf(sz, sizeof(sz), "%s (exit code 0x%08lX)", bHang ? "no answer: hang" : "the process ended: crash",
                      static_cast<unsigned long>(dwExit));
        // Both signs are needed: a child that exits with 0 but never wrote "end" stopped early and
        // is handled as a crash.
        if (dwExit == 0 && bEnded) {
            uNext += cBatch;
        } else if (cDone == cBatch && !bBegun) {
            // Every store reported: the child failed on its way out, no seed's fault.
            (bHang ? cHangs : cCrashes) += 1;
            // No seed is marked, as none can be blamed. The seed range goes into the text and not
            // into the key, so all crashes of this sort form one kind. The batch counts as done
            // and is not run again.
            pReport->Finding("teardown", bHang ? "hang after the last store" : "crash after the last store",
                             "seeds " + std::to_string(uNext) + ".." + std::to_string(uNext + cBatch - 1) +
                                 " all reported, then " + sz);
            uNext += cBatch;
        } else {
            (bHang ? cHangs : cCrashes) += 1;
            // Picks the seed to blame. For a child given 1..250: "seed 40" without its store gives
            // 40; death after store 40 was reported and before the next "seed" line gives 41;
            // death before any store gives 1, the first of the batch.
            const unsigned uAt = bBegun ? uCurrent : (bAnyDone ? uLastDone + 1 : uNext);
            seeds.insert(uAt);
            pReport->Finding("seed " + std::to_string(uAt), bHang ? "hang" : "crash", sz);
            // The failing seed is skipped and not tried again, so every child moves the pass
            // forward by at least one seed. A failed store is in the faulty seeds but not in
            // cStores, which counts reported stores.
            uNext = uAt + 1;
        }
        std::fprintf(stderr, "stores%s: %u of %u done, %llu calls, %zu seeds with faults, %lu s\n",
                     bUtf8 ? " (UTF-8)" : "", cStores, cStoresOfPass, cCalls, seeds.size() - cFaultSeedsBefore,
                     static_cast<unsigned long>(Elapsed(dwStart)));
    }
    CTable& t = pReport->table;
    char szSeeds[96];
    std::snprintf(szSeeds, sizeof(szSeeds), "seeds %u..%u, %lu s", options.uFirstSeed, uEnd - 1,
                  static_cast<unsigned long>(Elapsed(dwStart)));
    // The size before the pass is taken off, so the row holds the seeds this pass added to the
    // set. They include seeds that crashed or hung, which the rows of single checks below do not
    // show.
    t.Add(bUtf8 ? "malformed stores under the UTF-8 code page (faulty stores)"
                : "malformed stores, every operation with every argument (faulty stores)",
          cStores, seeds.size() - cFaultSeedsBefore, szSeeds);
    const std::string sub = bUtf8 ? "  utf-8: " : "  ";
    // A fault figure of 0 marks a row that is there for information, to show how much work the
    // other rows rest on.
    t.Add(sub + "stores whose devices were listed", cListed, 0);
    t.Add(sub + "calls", cCalls, 0);
    t.Add(sub + "statuses outside the operation's documented set", cCalls, cStatus);
    t.Add(sub + "strings unterminated in their fields", cCalls, cUnterminated);
    t.Add(sub + "outputs written or objects handed out on failure", cCalls, cWritten);
    t.Add(sub + "other wrong answers (short arrays, keys listed twice or left out)", cCalls, cWrong);
    t.Add(sub + "stores that left driver objects alive", cStores, cDriversLeft);
    // The code pages the children named, in ascending order: 1252 and 65001 give "code page 1252,
    // 65001". It stays empty when no child named one.
    std::string pages;
    for (const unsigned u : codePages) pages += (pages.empty() ? "code page " : ", ") + std::to_string(u);
    t.Add(sub + (bUtf8 ? "child processes not under the UTF-8 code page (65001)" : "child processes"), cChildren,
          cOtherCodePage, pages);
    t.Add(sub + "crashes (child processes started)", cChildren, cCrashes);
    char szHang[64];
    std::snprintf(szHang, sizeof(szHang), "no answer within %u s", options.cHangSeconds);
    t.Add(sub + "hangs", cStores, cHangs, szHang);
    // Later stages use the same Finding and KindKey, and would otherwise file their findings under
    // "utf-8".
    pReport->contextPrefix.clear();
}

void RunStoreStage(const Options& options, Report* pReport)
{
    // Both passes start at the same first seed, so the stores of the second are also among those
    // of the first when that one has at least as many. A count of 0 leaves the UTF-8 pass out.
    if (!options.bUtf8Only) RunStorePass(options, options.cStores, false, pReport);
    if (options.cUtf8Stores) RunStorePass(options, options.cUtf8Stores, true, pReport);
}

void RunLeakStage(const Options& options, Report* pReport)
{
    const DWORD dwStart = ::GetTickCount();
    // One store for every loop; the loops only read it, several at once.
    kvtest::ResetDeviceStore();
    kvtest::DeleteSettingsKey();
    kvrobust::WriteLeakStore();
    // Without the store the loops would measure nothing useful, so the stage ends before any child
    // is started.
    if (HelperFailed(pReport)) return;
    std::vector<size_t> operations;
    for (size_t i = 0; i < kvrobust::OperationNames().size(); ++i) {
        operations.push_back(i);
        // Empty rows added in advance fix the order of the table. The children finish in any
        // order, and Add then finds the row by its name.
        pReport->table.Add(std::string("leak loop: ") + kvrobust::OperationNames()[i], 0, 0);
    }
    // Guards the report and the three counters below, which the worker threads and their onLine
    // callbacks change.
    std::mutex lock;
    std::atomic<size_t> next{0};
    unsigned cChildren = 0, cCrashes = 0, cHangs = 0;
    // The work of one thread: it takes the next index until none is left. The atomic increment
    // gives each operation to exactly one thread, so a slow loop holds up its own thread and not
    // the others.
    auto loops = [&] {
        for (size_t k; (k = next++) < operations.size();) {
            const size_t i = operations[k];
            const std::string name = kvrobust::OperationNames()[i];
            bool bEnded = false;
            auto onLine = [&](const std::string& line) {
                const std::vector<std::string> f = Fields(line);
                std::lock_guard<std::mutex> guard(lock);
                if (f[0] == "end") bEnded = true;
                else pReport->Common(f);
            };
            const DWORD dwExit = RunChild(L"child-leak " + std::to_wstring(i) + L" " + std::to_wstring(options.cLeakCalls),
                                          options.cHangSeconds * 1000, onLine);
            // Taken after RunChild has returned, not around it: onLine locks the same mutex while
            // the child runs, and a std::mutex cannot be locked twice by one thread.
            std::lock_guard<std::mutex> guard(lock);
            if (dwExit == kNotStarted) {
                std::fprintf(stderr, "soak: no child process for the leak loop of %s\n", name.c_str());
                // The remaining operations are still tried, since this loop does not look at
                // bFatal; the stages after this one are skipped.
                pReport->bFatal = true;
                continue;
            }
            ++cChildren;
            if (dwExit != 0 || !bEnded) {
                const bool bHang = dwExit == kKilledByWatchdog;
                (bHang ? cHangs : cCrashes) += 1;
                // Adds a fault to the operation's own row besides the row of crashes or hangs, so
                // the table shows which loop failed. The count of 0 leaves the calls already there
                // as they are.
                pReport->table.Add("leak loop: " + name, 0, 1, bHang ? "hang" : "crash");
                char sz[96];
                std::snprintf(sz, sizeof(sz), "%s (exit code 0x%08lX)",
                              bHang ? "no answer: hang" : "the process ended: crash", static_cast<unsigned long>(dwExit));
                pReport->Finding("leak " + name, bHang ? "hang" : "crash", sz);
            }
            std::fprintf(stderr, "leak: %s done, %lu s\n", name.c_str(), static_cast<unsigned long>(Elapsed(dwStart)));
        }
    };
    std::vector<std::thread> threads;
    for (unsigned n = 0; n < options.cLeakJobs; ++n) threads.emplace_back(loops);
    // After the joins no other thread uses the report or the counters, so the rows below are added
    // without the lock.
    for (std::thread& t : threads) t.join();
    char sz[64];
    std::snprintf(sz, sizeof(sz), "%u at once, %lu s", options.cLeakJobs, static_cast<unsigned long>(Elapsed(dwStart)));
    pReport->table.Add("leak loops: crashes (child processes started)", cChildren, cCrashes, sz);
    pReport->table.Add("leak loops: hangs", cChildren, cHangs);
}

void RunThreadStage(const Options& options, Report* pReport)
{
    const DWORD dwStart = ::GetTickCount();
    unsigned cChildren = 0, cCrashes = 0, cHangs = 0;
    unsigned long long cLostCalls = 0;
    // Normally one child fills the whole time. When a child ends early, another is started for the
    // time that is left, so a crash in the first minute does not end the test.
    for (unsigned uRun = 0; !pReport->bFatal; ++uRun) {
        const DWORD dwElapsed = ::GetTickCount() - dwStart;
        // With 60 seconds, a child that dies after 20 leaves 40 for the next one. One that dies
        // after 56 is the last, because 56000 + 5000 is more than 60000: under five seconds are
        // not worth a start. The first run takes place however short the time is.
        if (dwElapsed + 5000 > options.threads.cSeconds * 1000ull && uRun > 0) break;
        // The subtraction cannot go below zero, because the check above has just made sure that at
        // least five seconds remain.
        const unsigned cSeconds =
            uRun == 0 ? options.threads.cSeconds : options.threads.cSeconds - dwElapsed / 1000;
        bool bEnded = false, bRows = false;
        unsigned long long cAlive = 0;
        // Each "alive" line replaces the figure before it, so what remains after a crash is the
        // last number of calls the child reported.
        auto onLine = [&](const std::string& line) {
            const std::vector<std::string> f = Fields(line);
            if (f[0] == "end") bEnded = true;
            else if (f[0] == "alive" && f.size() >= 2) cAlive = Number(f[1]);
            else if (f[0] == "row") bRows = true, pReport->Common(f);
            else pReport->Common(f);
        };
        wchar_t wsz[128];
        // Every restart gets another seed, so a child that died does not simply repeat the same
        // run. wmain reads these four numbers back in this order.
        std::swprintf(wsz, 128, L"child-threads %u %u %u %u", cSeconds, options.threads.cThreads,
                      options.threads.cCallBoundMs, options.threads.uSeed + uRun);
        // The limit lies 30 seconds above the bound of a single call, which leaves the child time
        // to notice a stuck call, write its rows and leave with kDeadlockExit before the parent
        // kills it.
        const DWORD dwExit = RunChild(wsz, options.threads.cCallBoundMs + 30000, onLine);
        if (dwExit == kNotStarted) {
            std::fprintf(stderr, "soak: no child process for the threads\n");
            pReport->bFatal = true;
            break;
        }
        ++cChildren;
        // The rows must have arrived too. A child that left with this code but without them is
        // treated below like any other that ended early.
        if (dwExit == kDeadlockExit && bRows) {
            // The child counted its deadlock itself.
        } else if (dwExit == kKilledByWatchdog) {
            ++cHangs;
            cLostCalls += cAlive;
            pReport->Finding("threads", "deadlock", "the process stopped answering: deadlock");
        } else if (dwExit != 0 || !bEnded) {
            ++cCrashes;
            cLostCalls += cAlive;
            char sz[96];
            std::snprintf(sz, sizeof(sz), "the process ended: crash (exit code 0x%08lX)", static_cast<unsigned long>(dwExit));
            pReport->Finding("threads", "crash", sz);
        }
    }
    char sz[96];
    std::snprintf(sz, sizeof(sz), "%u threads, %lu s", options.threads.cThreads,
                  static_cast<unsigned long>(Elapsed(dwStart)));
    pReport->table.Add("threads: crashes (child processes started)", cChildren, cCrashes, sz);
    pReport->table.Add("threads: processes that stopped answering", cChildren, cHangs);
    // Added just when a child died, so a run without crashes or hangs does not show this row.
    if (cLostCalls) pReport->table.Add("threads: calls made by processes that ended early", cLostCalls, 0);
}

// What the children of a fuzzing stage counted.
struct BATCH_TOTALS {
    // cFaults counts inputs that their child reported as faulty, while an input that crashed or
    // hung is in cCrashes or cHangs. cInputs holds both sorts.
    unsigned long long cCalls = 0, cFaults = 0;
    unsigned cInputs = 0, cChildren = 0, cCrashes = 0, cHangs = 0;
};

// Inputs uFirst..uFirst+cInputs-1 of a fuzzing stage, in child processes of
// cBatch inputs each ("CHILD FIRST COUNT [describe]").  A child says "seed N"
// before an input and "RESULT N CALLS FAULTY ..." after it (onResult gets
// those fields too).  A child that dies on an input is that input's crash or
// hang, and the rest of its batch goes on in a new child; one that dies
// after reporting every input is its teardown's fault.
void RunInputBatches(const Options& options, Report* pReport, const char* pszStage, const wchar_t* pszChild,
                     const char* pszResult, unsigned uFirst, unsigned cInputs, unsigned cBatchMax,
                     std::set<unsigned>& seeds, BATCH_TOTALS* pTotals,
                     const std::function<void(const std::vector<std::string>&)>& onResult)
{
    const DWORD dwStart = ::GetTickCount();
    const unsigned uEnd = uFirst + cInputs;
    BATCH_TOTALS& n = *pTotals;
    const std::string stage(pszStage);
    unsigned uNext = uFirst;
    while (uNext < uEnd && !pReport->bFatal) {
        const unsigned cBatch = std::min(cBatchMax, uEnd - uNext);
        // Starts at the first seed of the batch, so the name in a "describe" line is sensible even
        // before the first "seed" line.
        unsigned uCurrent = uNext, cDone = 0;
        bool bBegun = false, bEnded = false;
        auto onLine = [&](const std::string& line) {
            const std::vector<std::string> f = Fields(line);
            if (f[0] == "seed" && f.size() >= 2) {
                uCurrent = static_cast<unsigned>(Number(f[1]));
                bBegun = true;
            } else if (f[0] == pszResult && f.size() >= 4) {
                n.cCalls += Number(f[2]);
                // Any number but 0 marks the input, which counts as one faulty input however many
                // faults it had.
                if (Number(f[3])) {
                    ++n.cFaults;
                    seeds.insert(static_cast<unsigned>(Number(f[1])));
                }
                // May be empty, as in the protocol stage, and calling an empty std::function
                // throws. The callback gets lines of at least four fields and has to check for any
                // more it needs.
                if (onResult) onResult(f);
                ++n.cInputs;
                ++cDone;
                bBegun = false;
            } else if (f[0] == "describe" && f.size() >= 2) {
                std::fprintf(stderr, "  input of seed %u: %s\n", uCurrent, f[1].c_str());
            } else if (f[0] == "end") {
                bEnded = true;
            } else {
                pReport->Common(f);
            }
        };
        const std::wstring describe = pReport->bVerbose ? L" describe" : L"";
        const DWORD dwExit = RunChild(std::wstring(pszChild) + L" " + std::to_wstring(uNext) + L" " +
                                          std::to_wstring(cBatch) + describe,
                                      options.cHangSeconds * 1000, onLine);
        if (dwExit == kNotStarted) {
            std::fprintf(stderr, "soak: no child process for the %s inputs\n", pszStage);
            pReport->bFatal = true;
            break;
        }
        ++n.cChildren;
        // A clean batch goes straight on to the next; the progress line at the end of the loop is
        // written after a batch that failed.
        if (dwExit == 0 && bEnded) {
            uNext += cBatch;
            continue;
        }
        const bool bHang = dwExit == kKilledByWatchdog;
        (bHang ? n.cHangs : n.cCrashes) += 1;
        char sz[96];
        std::snprintf(sz, sizeof(sz), "%s (exit code 0x%08lX)", bHang ? "no answer: hang" : "the process ended: crash",
                      static_cast<unsigned long>(dwExit));
        // Nothing was in progress and every input was reported, so the fault lies in the child's
        // way out. The seeds are named in the text but not marked as faulty.
        if (cDone == cBatch && !bBegun) {
            pReport->Finding(stage + " teardown", bHang ? "hang after the last input" : "crash after the last input",
                             "seeds " + std::to_string(uNext) + ".." + std::to_string(uNext + cBatch - 1) +
                                 " all reported, then " + sz);
            uNext += cBatch;
        } else {
            // An input that was begun is blamed itself. Otherwise it is the first one not
            // reported, as inputs run in order of their seeds: a batch from 1001 with 17 done
            // gives 1018.
            const unsigned uAt = bBegun ? uCurrent : uNext + cDone;
            seeds.insert(uAt);
            pReport->Finding(stage + " input " + std::to_string(uAt), bHang ? "hang" : "crash", sz);
            // The child never reported this input, so it is counted here; without that, inputs
            // tried would fall short by one for each crash or hang.
            ++n.cInputs;
            uNext = uAt + 1;
        }
        std::fprintf(stderr, "%s: %u of %u inputs tried, %zu with faults, %lu s\n", pszStage, n.cInputs, cInputs,
                     seeds.size(), static_cast<unsigned long>(Elapsed(dwStart)));
    }
}

// Mutated replies of a recorded SANE session through the protocol client, in
// children of batches of inputs.
void RunProtocolStage(const Options& options, Report* pReport)
{
    const DWORD dwStart = ::GetTickCount();
    // The parent records once, before any child starts, and the children then read the file by its
    // fixed name. When the recording fails the run is fatal, so an old file is not used by mistake
    // in place of the session asked for.
    if (options.uSanePort != 0 && !RecordSaneSession(options.uSanePort, kSaneRecording)) {
        pReport->bFatal = true;
        return;
    }
    const unsigned uEnd = options.uFirstProtocolSeed + options.cProtocolInputs;
    std::set<unsigned>& seeds = pReport->protocolFaultSeeds;
    BATCH_TOTALS n;
    RunInputBatches(options, pReport, "protocol", L"child-protocol", "input", options.uFirstProtocolSeed,
                    options.cProtocolInputs, 1000, seeds, &n, nullptr);
    const unsigned long long cCalls = n.cCalls, cFaults = n.cFaults;
    const unsigned cInputs = n.cInputs, cChildren = n.cChildren, cCrashes = n.cCrashes, cHangs = n.cHangs;
    CTable& t = pReport->table;
    char szSeeds[96];
    std::snprintf(szSeeds, sizeof(szSeeds), "seeds %u..%u, %lu s", options.uFirstProtocolSeed, uEnd - 1,
                  static_cast<unsigned long>(Elapsed(dwStart)));
    // seeds holds reported faults as well as crashes and hangs. Three inputs reported as faulty
    // and a fourth that crashed give 4 here, 3 in the row for broken bounds and 1 in the row of
    // crashes.
    t.Add("SANE protocol: mutated daemon replies, inputs tried (faulty inputs)", cInputs, seeds.size(), szSeeds);
    t.Add("  protocol: calls", cCalls, 0);
    t.Add("  protocol: inputs where a call broke a bound or a status, or read on", cInputs, cFaults);
    t.Add("  protocol: crashes (child processes started)", cChildren, cCrashes);
    t.Add("  protocol: hangs", cInputs, cHangs);
}

// The eSCL driver on lying replies from a scanner inside each child, in
// batches of inputs, then the leak loop in a child of its own.
void RunEsclStage(const Options& options, Report* pReport)
{
    const DWORD dwStart = ::GetTickCount();
    const unsigned uEnd = options.uFirstEsclSeed + options.cEsclInputs;
    std::set<unsigned>& seeds = pReport->esclFaultSeeds;
    unsigned long long cOpened = 0, cScanned = 0, cPages = 0;
    BATCH_TOTALS n;
    RunInputBatches(options, pReport, "escl", L"child-escl", "escl", options.uFirstEsclSeed, options.cEsclInputs, 250,
                    seeds, &n, [&](const std::vector<std::string>& f) {
                        // The general code asks for four fields, and the opened flag and the
                        // number of pages are the fifth and sixth. A shorter line still counts as
                        // an input but adds nothing to these three.
                        if (f.size() < 6) return;
                        cOpened += Number(f[4]) != 0;
                        // The first two count inputs and the third counts pages: inputs with 0, 1
                        // and 3 pages give two scanned inputs and four pages.
                        cScanned += Number(f[5]) != 0;
                        cPages += Number(f[5]);
                    });
    const unsigned long long cCalls = n.cCalls, cFaults = n.cFaults;
    const unsigned cInputs = n.cInputs, cChildren = n.cChildren, cCrashes = n.cCrashes, cHangs = n.cHangs;
    CTable& t = pReport->table;
    char szSeeds[96];
    std::snprintf(szSeeds, sizeof(szSeeds), "seeds %u..%u, %lu s", options.uFirstEsclSeed, uEnd - 1,
                  static_cast<unsigned long>(Elapsed(dwStart)));
    t.Add("eSCL driver: lying scanner replies (XML, HTTP, images), inputs tried (faulty inputs)", cInputs, seeds.size(),
          szSeeds);
    t.Add("  escl: calls", cCalls, 0);
    t.Add("  escl: inputs whose session opened (read capabilities)", cOpened, 0);
    t.Add("  escl: inputs that read at least one page to its end", cScanned, 0, std::to_string(cPages) + " pages");
    t.Add("  escl: inputs where a call answered outside its statuses or broke a bound", cInputs, cFaults);
    t.Add("  escl: crashes (child processes started)", cChildren, cCrashes);
    t.Add("  escl: hangs", cInputs, cHangs);
    // Rounds of 0 leave the leak loop out, which a replay relies on to run its single input and
    // nothing else.
    if (options.cEsclLeakRounds == 0 || pReport->bFatal) return;

    bool bEnded = false;
    auto onLine = [&](const std::string& line) {
        const std::vector<std::string> f = Fields(line);
        // The figures of "alive" lines are not used here. The result of the loop comes as a "row"
        // line, which Common puts into the table.
        if (f[0] == "end") bEnded = true;
        else if (f[0] != "alive") pReport->Common(f);
    };
    const DWORD dwExit = RunChild(L"child-escl-leak " + std::to_wstring(options.cEsclLeakInputs) + L" " +
                                      std::to_wstring(options.cEsclLeakRounds),
                                  options.cHangSeconds * 1000, onLine);
    if (dwExit == kNotStarted) {
        std::fprintf(stderr, "soak: no child process for the eSCL leak loop\n");
        pReport->bFatal = true;
    } else if (dwExit != 0 || !bEnded) {
        const bool bHang = dwExit == kKilledByWatchdog;
        // A child that failed may have written no row, so one is made here to let the table name
        // the loop that broke.
        t.Add("  escl: leak loop", 0, 1, bHang ? "hang" : "crash");
        char sz[96];
        std::snprintf(sz, sizeof(sz), "%s (exit code 0x%08lX)", bHang ? "no answer: hang" : "the process ended: crash",
                      static_cast<unsigned long>(dwExit));
        pReport->Finding("escl leak loop", bHang ? "hang" : "crash", sz);
    }
    std::fprintf(stderr, "escl: leak loop done, %lu s\n", static_cast<unsigned long>(Elapsed(dwStart)));
}

// The WSD protocol library's readers on lying device replies, in batches of
// inputs, each batch in a child.
void RunWsdStage(const Options& options, Report* pReport)
{
    const DWORD dwStart = ::GetTickCount();
    const unsigned uEnd = options.uFirstWsdSeed + options.cWsdInputs;
    std::set<unsigned>& seeds = pReport->wsdFaultSeeds;
    unsigned long long cRead = 0;
    BATCH_TOTALS n;
    // The same batch loop as the other two fuzzing stages, here with 2000 inputs per child. The
    // fifth field of a "wsd" line tells whether a reader took the input; it is counted for
    // information and is no fault.
    RunInputBatches(options, pReport, "wsd", L"child-wsd", "wsd", options.uFirstWsdSeed, options.cWsdInputs, 2000, seeds,
                    &n, [&](const std::vector<std::string>& f) {
                        if (f.size() >= 5) cRead += Number(f[4]) != 0;
                    });
    CTable& t = pReport->table;
    char szSeeds[96];
    std::snprintf(szSeeds, sizeof(szSeeds), "seeds %u..%u, %lu s", options.uFirstWsdSeed, uEnd - 1,
                  static_cast<unsigned long>(Elapsed(dwStart)));
    t.Add("WSD protocol: lying device replies (XML, multipart), inputs tried (faulty inputs)", n.cInputs, seeds.size(),
          szSeeds);
    t.Add("  wsd: calls", n.cCalls, 0);
    t.Add("  wsd: inputs a reader took", cRead, 0);
    t.Add("  wsd: inputs where a reader answered outside its statuses or broke a bound", n.cInputs, n.cFaults);
    t.Add("  wsd: crashes (child processes started)", n.cChildren, n.cCrashes);
    t.Add("  wsd: hangs", n.cInputs, n.cHangs);
}

// Reads switches from argv[i] on. False means an unknown switch or a zero where a stage could not
// work, and wmain then prints the usage text. A switch given twice keeps its last value.
bool ParseRun(int argc, wchar_t** argv, int i, Options* pOptions)
{
    for (; i < argc; ++i) {
        const std::wstring arg = argv[i];
        // Moves i on to the value, so the loop does not take it for a switch. A missing value or
        // one that is no number gives 0: "--seconds" at the end of the line is refused by the
        // check below, while "--escl-inputs" there means no inputs.
        auto value = [&]() -> unsigned {
            if (i + 1 >= argc) return 0;
            return static_cast<unsigned>(std::wcstoul(argv[++i], nullptr, 10));
        };
        if (arg == L"--stores") pOptions->cStores = value();
        else if (arg == L"--utf8-stores") pOptions->cUtf8Stores = value();
        else if (arg == L"--first-seed") pOptions->uFirstSeed = value();
        else if (arg == L"--leak-calls") pOptions->cLeakCalls = value();
        else if (arg == L"--leak-jobs") pOptions->cLeakJobs = value();
        else if (arg == L"--seconds") pOptions->threads.cSeconds = value();
        else if (arg == L"--threads") pOptions->threads.cThreads = value();
        else if (arg == L"--call-bound") pOptions->threads.cCallBoundMs = value() * 1000;
        else if (arg == L"--hang") pOptions->cHangSeconds = value();
        else if (arg == L"--sane-port") pOptions->uSanePort = static_cast<unsigned short>(value());
        else if (arg == L"--protocol-inputs") pOptions->cProtocolInputs = value();
        else if (arg == L"--escl-inputs") pOptions->cEsclInputs = value();
        else if (arg == L"--escl-leak-rounds") pOptions->cEsclLeakRounds = value();
        else if (arg == L"--wsd-inputs") pOptions->cWsdInputs = value();
        else if (arg == L"--stages" && i + 1 < argc) {
            // A stage is on when its name occurs anywhere in the text, so the order and the
            // separator do not matter. Names not listed are switched off, and an unknown name is
            // passed over in silence.
            const std::wstring stages = argv[++i];
            pOptions->bStores = stages.find(L"stores") != std::wstring::npos;
            pOptions->bLeak = stages.find(L"leak") != std::wstring::npos;
            pOptions->bThreads = stages.find(L"threads") != std::wstring::npos;
            pOptions->bProtocol = stages.find(L"protocol") != std::wstring::npos;
            pOptions->bEscl = stages.find(L"escl") != std::wstring::npos;
            pOptions->bWsd = stages.find(L"wsd") != std::wstring::npos;
        } else {
            std::fwprintf(stderr, L"kvsoak: unknown option %ls\n", arg.c_str());
            return false;
        }
    }
    // Zero is allowed for the UTF-8 stores, the fuzzing inputs and the eSCL leak rounds, where it
    // leaves that work out.
    return pOptions->cStores > 0 && pOptions->cLeakCalls > 0 && pOptions->cLeakJobs > 0 && pOptions->threads.cSeconds > 0 &&
           pOptions->threads.cThreads > 0 && pOptions->threads.cCallBoundMs > 0 && pOptions->cHangSeconds > 0;
}

// pszSwitch is either empty or " --utf8" with its leading space. It selects the wording of the
// heading and is also pasted into the command, so that the command shown replays under the right
// code page.
void PrintSeeds(const std::set<unsigned>& seeds, const char* pszWidth, const char* pszSwitch)
{
    if (seeds.empty()) return;
    std::printf("\nstores with faults%s (%zu), replay one with: tools/soak.sh --width %s%s --replay SEED\n ",
                *pszSwitch ? " under the UTF-8 code page" : "", seeds.size(), pszWidth, pszSwitch);
    unsigned c = 0;
    for (unsigned uSeed : seeds) {
        // Shows the 100 lowest seeds, as a set is in ascending order. The heading still gives the
        // full number.
        if (++c > 100) {
            std::printf(" ...");
            break;
        }
        std::printf(" %u", uSeed);
    }
    std::printf("\n");
}

// Runs the chosen stages one after another and prints the results. HelperFailed stands before
// every stage, so once the run is fatal the rest are skipped, yet the drivers are still
// unregistered and the table of what was done is still printed.
int Run(const Options& options)
{
    // The parent's own pointer size names the width, both in the title and in the replay commands.
    const char* pszWidth = sizeof(void*) == 4 ? "win32" : "win64";
    Report report;
    report.bVerbose = options.bReplay;
    // Comes before the stages because a failed registration is caught by the HelperFailed check in
    // front of the first one.
    kvrobust::RegisterGeneratorDrivers();
    const DWORD dwStart = ::GetTickCount();
    if (options.bStores && !HelperFailed(&report)) RunStoreStage(options, &report);
    if (options.bLeak && !HelperFailed(&report)) RunLeakStage(options, &report);
    if (options.bThreads && !HelperFailed(&report)) RunThreadStage(options, &report);
    // The protocol stage needs a daemon to record from, or a recording to replay.
    if (options.bProtocol && (options.uSanePort != 0 || options.bReplay) && !HelperFailed(&report))
        RunProtocolStage(options, &report);
    if (options.bEscl && !HelperFailed(&report)) RunEsclStage(options, &report);
    if (options.bWsd && !HelperFailed(&report)) RunWsdStage(options, &report);
    kvrobust::UnregisterGeneratorDrivers();
    // The answer is not needed here; the call carries a failure while unregistering into bFatal
    // before the next line reads it.
    HelperFailed(&report);
    // Without this row a run that did nothing would have no faults and exit with 0.
    if (report.bFatal) report.table.Add("the soak could not run a stage", 0, 1);

    char szTitle[160];
    std::snprintf(szTitle, sizeof(szTitle), "kvdevmgr soak, %s library, %lu s", pszWidth,
                  static_cast<unsigned long>(Elapsed(dwStart)));
    report.table.Print(szTitle);
    if (!report.kinds.empty()) {
        std::printf("\nfindings by kind (%llu in all): count | where | operation | what, then the first one\n",
                    report.cFindings);
        // The map is sorted by its key, which begins with the place, so kinds from the same place
        // stand together.
        for (const auto& [key, kind] : report.kinds)
            std::printf("  %8llu | %s\n           first: %s\n", kind.cCount, key.c_str(), kind.example.c_str());
    }
    PrintSeeds(report.faultSeeds, pszWidth, "");
    PrintSeeds(report.utf8FaultSeeds, pszWidth, " --utf8");
    // The fuzzing stages each have a replay switch of their own, so their seeds are listed apart
    // from the stores, again with at most 100 shown.
    if (!report.protocolFaultSeeds.empty()) {
        std::printf("\nprotocol inputs with faults (%zu), replay one with: tools/soak.sh --width %s --replay-protocol SEED\n ",
                    report.protocolFaultSeeds.size(), pszWidth);
        unsigned c = 0;
        for (unsigned uSeed : report.protocolFaultSeeds) {
            if (++c > 100) {
                std::printf(" ...");
                break;
            }
            std::printf(" %u", uSeed);
        }
        std::printf("\n");
    }
    if (!report.esclFaultSeeds.empty()) {
        std::printf("\neSCL inputs with faults (%zu), replay one with: tools/soak.sh --width %s --replay-escl SEED\n ",
                    report.esclFaultSeeds.size(), pszWidth);
        unsigned c = 0;
        for (unsigned uSeed : report.esclFaultSeeds) {
            if (++c > 100) {
                std::printf(" ...");
                break;
            }
            std::printf(" %u", uSeed);
        }
        std::printf("\n");
    }
    if (!report.wsdFaultSeeds.empty()) {
        std::printf("\nWSD inputs with faults (%zu), replay one with: tools/soak.sh --width %s --replay-wsd SEED\n ",
                    report.wsdFaultSeeds.size(), pszWidth);
        unsigned c = 0;
        for (unsigned uSeed : report.wsdFaultSeeds) {
            if (++c > 100) {
                std::printf(" ...");
                break;
            }
            std::printf(" %u", uSeed);
        }
        std::printf("\n");
    }
    std::fflush(stdout);
    // 1 means that the soak ran and found faults or could not run a stage; wrong arguments give 2
    // from Usage, so a script can tell them apart.
    return report.table.Faults() == 0 ? 0 : 1;
}

int Usage()
{
    std::fprintf(stderr, "usage: kvsoak run [options] | kvsoak replay SEED (see tools/soak.sh)\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) return Usage();
    const std::wstring mode = argv[1];
    // A missing argument reads as 0, and so does one that is no number.
    auto arg = [&](int i) -> unsigned { return i < argc ? static_cast<unsigned>(std::wcstoul(argv[i], nullptr, 10)) : 0; };
    const bool bChild =
        mode == L"child-stores" || mode == L"child-leak" || mode == L"child-threads" || mode == L"child-protocol" ||
        mode == L"child-escl" || mode == L"child-escl-leak" || mode == L"child-wsd";
    // Comes before any helper can run, and needs to know the role first, since a child reports to
    // its parent and the parent to standard error.
    ListenToHelpers(bChild);
    // Children leave through one of these returns and never reach the COM initialisation below,
    // which belongs to the parent's modes.
    if (bChild) {
        CountCrashes();
        if (mode == L"child-stores") return RunStores(arg(2), arg(3), argc > 4 && std::wcscmp(argv[4], L"describe") == 0);
        // The remainder keeps the index inside the list of operations whatever number was given:
        // with 10 operations, 12 would run number 2.
        if (mode == L"child-leak") return RunLeakLoop(arg(2) % kvrobust::OperationNames().size(), arg(3));
        if (mode == L"child-protocol")
            return RunProtocolFuzz(kSaneRecording, arg(2), arg(3), argc > 4 && std::wcscmp(argv[4], L"describe") == 0);
        if (mode == L"child-escl") return RunEsclFuzz(arg(2), arg(3), argc > 4 && std::wcscmp(argv[4], L"describe") == 0);
        if (mode == L"child-escl-leak") return RunEsclLeak(arg(2), arg(3));
        if (mode == L"child-wsd") return RunWsdFuzz(arg(2), arg(3), argc > 4 && std::wcscmp(argv[4], L"describe") == 0);
        // The one child mode left is child-threads. The bound arrives in milliseconds here, though
        // the --call-bound switch takes seconds.
        ThreadOptions threads;
        threads.cSeconds = arg(2);
        threads.cThreads = arg(3);
        threads.cCallBoundMs = arg(4);
        threads.uSeed = arg(5);
        return RunThreads(threads);
    }
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Options options;
    int rc = 2;
    if (mode == L"run") {
        if (ParseRun(argc, argv, 2, &options)) rc = Run(options);
        else rc = Usage();
    } else if (mode == L"replay" && (argc == 3 || (argc == 4 && std::wcscmp(argv[3], L"--utf8") == 0))) {
        options.uFirstSeed = arg(2);
        options.cStores = 1;
        // With --utf8 the one store goes to the UTF-8 pass and bUtf8Only drops the ordinary one;
        // without it the count of 0 drops the UTF-8 pass.
        options.cUtf8Stores = argc == 4 ? 1 : 0;
        options.bUtf8Only = argc == 4;
        options.bLeak = options.bThreads = options.bProtocol = options.bEscl = options.bWsd = false;
        options.bReplay = true;
        rc = Run(options);
    } else if (mode == L"replay-protocol" && (argc == 3 || (argc == 5 && std::wcscmp(argv[3], L"--sane-port") == 0))) {
        options.uFirstProtocolSeed = arg(2);
        options.cProtocolInputs = 1;
        // With a port the session is recorded anew before the seed is played. A seed changes the
        // recorded replies, so it can be expected to give the same input just with the same
        // recording.
        options.uSanePort = static_cast<unsigned short>(argc == 5 ? arg(4) : 0);
        options.bStores = options.bLeak = options.bThreads = options.bEscl = options.bWsd = false;
        options.cUtf8Stores = 0;
        options.bReplay = true;
        rc = Run(options);
    } else if (mode == L"replay-escl" && argc == 3) {
        options.uFirstEsclSeed = arg(2);
        options.cEsclInputs = 1;
        // The leak loop would otherwise follow the single input, as it belongs to the same stage.
        options.cEsclLeakRounds = 0;
        options.bStores = options.bLeak = options.bThreads = options.bProtocol = options.bWsd = false;
        options.cUtf8Stores = 0;
        options.bReplay = true;
        rc = Run(options);
    } else if (mode == L"replay-wsd" && argc == 3) {
        options.uFirstWsdSeed = arg(2);
        // One input makes one batch, hence one child, started with "describe" because bReplay
        // makes the report verbose.
        options.cWsdInputs = 1;
        options.bStores = options.bLeak = options.bThreads = options.bProtocol = options.bEscl = false;
        options.cUtf8Stores = 0;
        options.bReplay = true;
        rc = Run(options);
    } else {
        rc = Usage();
    }
    ::CoUninitialize();
    return rc;
}
