// kvbench: the manager's operations on stores of 10, 100 and 1000 devices,
// each timed against its baseline in the same run, and EnumerateScanners2
// from 1, 2, 4 and 8 threads on one manager object.
//
//   kvbench.exe [results.tsv]     (default bench-results.tsv in the current folder)
//
// A results file from an earlier run is compared against and then replaced.

#include "base/com_ptr.h"
#include "bench/baseline.h"
#include "bench/bench_store.h"
#include "manager/current_scanner.h"
#include "manager/kvscnmgr.h"
#include "platform/device_store.h"
#include "kit/device_store.h"
#include "kit/library.h"

#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The summary picks out the sizes 100 and 1000 by value, so both must stay in this list for the
// ratio and growth checks to have rows to test.
constexpr unsigned kStoreSizes[] = {10, 100, 1000};
// The first entry is the base of the "vs 1" column and so must stay 1.
constexpr unsigned kThreadCounts[] = {1, 2, 4, 8};
constexpr unsigned kThreadStoreSize = 100;
constexpr double kThreadSeconds = 1.5;
// Repetitions: as many as fit this budget per side, within the bounds.
constexpr double kBudgetSeconds = 0.8;
constexpr int kMinReps = 7;
constexpr int kMaxReps = 41;

// Seconds from the performance counter. The frequency is fixed while the system runs, so it is
// read once.
double Now()
{
    static const double s_dFreq = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    ::QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / s_dFreq;
}

// Takes a copy, so sorting leaves the caller's samples in order. With an even count the upper of
// the two middle values is returned: index 2 of 4.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

/// \brief Counts, and times, every call the library makes to the device class store.
class CCountingStore : public CRegistryDeviceClassStore {
public:
    // Like the overrides below, this calls the base class by its qualified name, so the real
    // registry work is still done and the result is passed on unchanged.
    LSTATUS OpenClassKey(REGSAM sam, HKEY* phKey) override
    {
        return Timed(kOpenClass, [&] { return CRegistryDeviceClassStore::OpenClassKey(sam, phKey); });
    }
    LSTATUS OpenSubKey(HKEY hParent, LPCSTR pszName, HKEY* phKey) override
    {
        return Timed(kOpen, [&] { return CRegistryDeviceClassStore::OpenSubKey(hParent, pszName, phKey); });
    }
    LSTATUS QueryValue(HKEY hKey, LPCSTR pszName, BYTE* pData, DWORD* pcb) override
    {
        return Timed(kValue, [&] { return CRegistryDeviceClassStore::QueryValue(hKey, pszName, pData, pcb); });
    }
    LSTATUS QuerySubKeyCount(HKEY hKey, DWORD* pc) override
    {
        return Timed(kCount, [&] { return CRegistryDeviceClassStore::QuerySubKeyCount(hKey, pc); });
    }
    LSTATUS EnumSubKey(HKEY hKey, DWORD i, char* psz, DWORD* pcch) override
    {
        return Timed(kEnum, [&] { return CRegistryDeviceClassStore::EnumSubKey(hKey, i, psz, pcch); });
    }
    // One counter serves the whole program, so it has to be cleared before each operation that is
    // counted.
    void Reset()
    {
        for (auto& c : m_aCalls) c = 0;
        for (auto& t : m_adSeconds) t = 0;
    }
    // Closes equal opens: every key is held by a CHKEY.
    unsigned Total() const
    {
        return 2 * (m_aCalls[kOpenClass] + m_aCalls[kOpen]) + m_aCalls[kValue] + m_aCalls[kCount] + m_aCalls[kEnum];
    }
    /// Calls and milliseconds spent in them, by kind (closes not seen).
    std::string Breakdown() const
    {
        // The order must follow the enum below, whose values index this table as well as both
        // arrays.
        static const char* const s_apszKinds[] = {"class", "open", "value", "subkey count", "enum"};
        std::string s;
        for (int i = 0; i < kKinds; ++i) {
            char sz[64];
            std::snprintf(sz, sizeof(sz), "%s%s %u (%.1f ms)", i ? ", " : "", s_apszKinds[i], m_aCalls[i],
                          m_adSeconds[i] * 1e3);
            s += sz;
        }
        return s;
    }

private:
    // kKinds comes last so that its value is the number of kinds and sizes the arrays.
    enum { kOpenClass, kOpen, kValue, kCount, kEnum, kKinds };
    template <class F>
    LSTATUS Timed(int kind, F f)
    {
        // Failed calls are counted and timed too, such as the enumeration call that finds no more
        // keys.
        const double t0 = Now();
        const LSTATUS l = f();
        m_adSeconds[kind] += Now() - t0;
        ++m_aCalls[kind];
        return l;
    }
    unsigned m_aCalls[kKinds] = {};
    double m_adSeconds[kKinds] = {};
};

std::string BaselineBreakdown(const BASELINE_COUNTS& c)
{
    char sz[160];
    std::snprintf(sz, sizeof(sz), "open %u, value %u, subkey count %u, enum %u, write %u", c.cOpen, c.cQueryValue,
                  c.cQueryInfo, c.cEnum, c.cWrite);
    return sz;
}

/// One benchmarked operation: the manager's call and its baseline; each
/// returns false when it did not produce the expected answer.
struct OPERATION {
    const char* pszName;
    // The manager is a parameter so that one definition can run on the shipped object for timing
    // and on the linked-in one for counting.
    std::function<bool(IKVScnMgr7*)> library;
    std::function<bool()> baseline;
};

// The times are medians over many repetitions, while the call counts and breakdowns come from one
// extra call on each side.
struct RESULT {
    std::string section;  // "store" or "store-driver"
    unsigned cKeys;
    std::string operation;
    double dLibraryUs;
    double dBaselineUs;
    unsigned cLibraryCalls;
    unsigned cBaselineCalls;
    std::string libraryBreakdown;
    std::string baselineBreakdown;
};

// The lambdas keep their own copy of store but only the handle value of hSettings, so the key must
// stay open until the last operation has run.
std::vector<OPERATION> Operations(const BENCH_STORE& store, HKEY hSettings)
{
    // Subtracts the indices ending in 5, which have no device name. For 10 devices (10 + 4) / 10 =
    // 1 leaves 9; for 5 it takes off 0, and for 6, which includes 0005, it takes off 1.
    const unsigned cPresent = store.cDevices - (store.cDevices + 4) / 10;
    std::vector<OPERATION> ops;
    ops.push_back({"EnumerateScanners2(present)",
                   [=](IKVScnMgr7* p) {
                       WORD w = 0;
                       SCAN_DEV_INFO_EX* pa = nullptr;
                       // A wrong count fails the answer as much as an error does, so a fast but
                       // incomplete list cannot pass unnoticed. The array belongs to the caller
                       // and is freed on either outcome.
                       const bool b = p->EnumerateScanners2(TRUE, &w, &pa) == S_OK && w == cPresent;
                       ::CoTaskMemFree(pa);
                       return b;
                   },
                   [=] {
                       std::vector<SCAN_DEV_INFO_EX> v;
                       return BaselineEnumerate(true, &v) == cPresent;
                   }});
    ops.push_back({"EnumerateScanners2(all)",
                   [=](IKVScnMgr7* p) {
                       WORD w = 0;
                       SCAN_DEV_INFO_EX* pa = nullptr;
                       const bool b = p->EnumerateScanners2(FALSE, &w, &pa) == S_OK && w == store.cDevices;
                       ::CoTaskMemFree(pa);
                       return b;
                   },
                   [=] {
                       std::vector<SCAN_DEV_INFO_EX> v;
                       return BaselineEnumerate(false, &v) == store.cDevices;
                   }});
    // Searching for the last device is the longest walk for the baseline. At the sizes used its
    // index ends in 9, so it is present and has a stored model in both sections.
    ops.push_back({"GetScannerByFriendlyName2(last)",
                   [=](IKVScnMgr7* p) {
                       SCAN_DEV_INFO_EX r{};
                       return p->GetScannerByFriendlyName2(const_cast<LPWSTR>(store.lastFriendlyName.c_str()), &r) ==
                                  S_OK &&
                              store.lastFriendlyName == r.wszFriendlyName;
                   },
                   [=] {
                       SCAN_DEV_INFO_EX r{};
                       return BaselineFindByFriendlyName(store.lastFriendlyName, &r);
                   }});
    ops.push_back({"GetContextIDBySymbolicLink(last)",
                   [=](IKVScnMgr7* p) {
                       LPWSTR psz = nullptr;
                       const bool b =
                           p->GetContextIDBySymbolicLink(const_cast<LPWSTR>(store.lastDevName.c_str()), &psz) == S_OK &&
                           psz && psz[0];
                       ::CoTaskMemFree(psz);
                       return b;
                   },
                   [=] {
                       std::wstring ctx;
                       return BaselineContextIDBySymbolicLink(store.lastDevName, &ctx) && !ctx.empty();
                   }});
    ops.push_back({"GetCurrentScanner2(last stored)",
                   [=](IKVScnMgr7* p) {
                       SCAN_DEV_INFO_EX r{};
                       return p->GetCurrentScanner2(&r) == S_OK && store.lastFriendlyName == r.wszFriendlyName;
                   },
                   [=] {
                       SCAN_DEV_INFO_EX r{};
                       return BaselineCurrentScanner(hSettings, &r);
                   }});
    ops.push_back({"EnumMXDevices(present)",
                   [=](IKVScnMgr7* p) {
                       CComPtr<IKVMXMgr> pMX;
                       // The companion interface is queried inside the timed call, so its cost
                       // counts on the library's side.
                       if (FAILED(p->QueryInterface(IID_IKVMXMgr, pMX.put_void()))) return false;
                       WORD w = 0;
                       KVMX_DEV_INFO* pa = nullptr;
                       const bool b = pMX->EnumMXDevices(TRUE, &w, &pa) == S_OK && w == cPresent;
                       ::CoTaskMemFree(pa);
                       return b;
                   },
                   [=] {
                       std::vector<KVMX_DEV_INFO> v;
                       return BaselineEnumCompanions(true, &v) == cPresent;
                   }});
    ops.push_back({"GetDeviceDataString(last)",
                   [=](IKVScnMgr7* p) {
                       // Only the index is filled in, as the baseline too is given nothing more
                       // than that. Five units hold four digits and the terminator.
                       SCAN_DEV_INFO_EX r{};
                       ::MultiByteToWideChar(CP_ACP, 0, store.lastIndex.c_str(), -1, r.wszDevIndex, 5);
                       char szName[] = "ExactModelString";
                       LPWSTR psz = nullptr;
                       const bool b = p->GetDeviceDataString(&r, szName, &psz) == S_OK && psz && psz[0];
                       ::CoTaskMemFree(psz);
                       return b;
                   },
                   [=] {
                       std::wstring v;
                       return BaselineDeviceDataString(store.lastIndex.c_str(), "ExactModelString", &v);
                   }});
    return ops;
}

// Set by the first wrong answer, which is the only one reported. The run still finishes and writes
// its results, but the program then exits with 2.
bool g_bWrongAnswer = false;

// Returns seconds. The check of the answer is part of f and is therefore timed on both sides; only
// the message is outside.
template <class F>
double TimeOnce(F f, const char* pszWhat)
{
    const double t0 = Now();
    const bool bOk = f();
    const double t = Now() - t0;
    if (!bOk && !g_bWrongAnswer) {
        std::printf("!! %s did not produce the expected answer\n", pszWhat);
        g_bWrongAnswer = true;
    }
    return t;
}

RESULT Measure(const char* pszSection, const BENCH_STORE& store, const OPERATION& op, IKVScnMgr7* pMgr,
               IKVScnMgr7* pCountedMgr, CCountingStore* pCounter)
{
    // Warm-up of both sides, which also sizes the repetitions.
    const double dFirst = std::max(TimeOnce([&] { return op.library(pMgr); }, op.pszName),
                                   TimeOnce(op.baseline, op.pszName));
    // The slower side sets the count: a first call of 30 ms gives 0.8 / 0.03 = 26 repetitions, 1
    // ms would give 800 and is held to 41, and 250 ms would give 3 and is raised to 7. The lower
    // limit on dFirst avoids a division by zero.
    const int cReps = std::clamp(static_cast<int>(kBudgetSeconds / std::max(dFirst, 1e-6)), kMinReps, kMaxReps);
    std::vector<double> lib, base;
    // Interleaved, so that drift in the wineserver's speed hits both sides alike.
    for (int i = 0; i < cReps; ++i) {
        lib.push_back(TimeOnce([&] { return op.library(pMgr); }, op.pszName));
        base.push_back(TimeOnce(op.baseline, op.pszName));
    }

    // The medians are complete before the counting store is put in place, so its overhead is not
    // in the reported times.
    RESULT r{pszSection, store.cDevices, op.pszName, Median(lib) * 1e6, Median(base) * 1e6, 0, 0, {}, {}};
    {
        // The counted call must fall within this scope, with the counter cleared just before it.
        // Its answer is not checked here, as the timed runs have already checked the operation.
        CScopedSeam<IDeviceClassStore> seam(DeviceClassStoreSeam(), *pCounter);
        pCounter->Reset();
        op.library(pCountedMgr);
        r.cLibraryCalls = pCounter->Total();
        r.libraryBreakdown = pCounter->Breakdown();
    }
    // Clears what the timed repetitions added, leaving the tally of exactly one call.
    BaselineCounts() = {};
    op.baseline();
    r.cBaselineCalls = BaselineCounts().Total();
    r.baselineBreakdown = BaselineBreakdown(BaselineCounts());
    return r;
}

struct THREAD_RESULT {
    unsigned cThreads;
    double dCallsPerSecond;
};

// Counts calls that finish within a window opened only once all threads are running, so thread
// start-up is left out. The rate uses the measured length of the window because Sleep may overrun:
// 300 calls in 1.5 s give 200 per second.
THREAD_RESULT MeasureThreads(IKVScnMgr7* pMgr, unsigned cThreads)
{
    std::atomic<bool> bStop{false};
    std::atomic<unsigned> cCalls{0}, cFailed{0}, cReady{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < cThreads; ++i) {
        // Captures the locals by reference, which holds because every thread is joined before the
        // function returns.
        threads.emplace_back([&] {
            ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            ++cReady;
            while (!bStop.load()) {
                WORD w = 0;
                SCAN_DEV_INFO_EX* pa = nullptr;
                if (pMgr->EnumerateScanners2(TRUE, &w, &pa) != S_OK) ++cFailed;
                ::CoTaskMemFree(pa);
                ++cCalls;
            }
            ::CoUninitialize();
        });
    }
    while (cReady.load() < cThreads) ::Sleep(1);
    const unsigned cStart = cCalls.load();
    const double t0 = Now();
    ::Sleep(static_cast<DWORD>(kThreadSeconds * 1000));
    // Read before the threads are told to stop, so calls that finish while they wind down are not
    // counted.
    const unsigned cEnd = cCalls.load();
    const double t = Now() - t0;
    bStop = true;
    for (auto& th : threads) th.join();
    if (cFailed.load()) std::printf("!! %u calls failed with %u threads\n", cFailed.load(), cThreads);
    return {cThreads, (cEnd - cStart) / t};
}

using PreviousResults = std::map<std::string, double>;

// Rows read from the file and rows just measured must build the same key, for example
// "store|1000|EnumMXDevices(present)", or no comparison is shown.
std::string ResultKey(const std::string& section, unsigned cKeys, const std::string& op)
{
    return section + "|" + std::to_string(cKeys) + "|" + op;
}

// Uses only the first four columns; the fourth is microseconds for store rows and calls per second
// for thread rows. A missing file gives an empty map, a row with fewer columns is skipped, and a
// repeated key keeps its last value.
PreviousResults ReadPrevious(const std::string& path)
{
    PreviousResults previous;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream row(line);
        std::string section, keys, op, value;
        if (!std::getline(row, section, '\t') || !std::getline(row, keys, '\t') || !std::getline(row, op, '\t') ||
            !std::getline(row, value, '\t'))
            continue;
        previous[ResultKey(section, static_cast<unsigned>(std::stoul(keys)), op)] = std::stod(value);
    }
    return previous;
}

std::string Compared(const PreviousResults& previous, const std::string& key, double dNow, bool bHigherIsBetter)
{
    const auto it = previous.find(key);
    // Without an earlier value, or with one that cannot be divided by, nothing is added to the
    // row.
    if (it == previous.end() || it->second <= 0) return "";
    char sz[48];
    const double dChange = (dNow / it->second - 1) * 100;
    // Marks a change as worse beyond 10 percent in the bad direction: a time going from 200 to 230
    // is +15 and worse, while for calls per second it takes a drop, such as 200 to 170.
    std::snprintf(sz, sizeof(sz), "  was %.0f (%+.0f%%%s)", it->second, dChange,
                  (bHigherIsBetter ? dChange < -10 : dChange > 10) ? ", worse" : "");
    return sz;
}

}  // namespace

// Exits with 1 if no manager could be made, 2 if an operation gave a wrong answer, and 0
// otherwise. Missing the ratio or growth limits is only printed and does not change the exit code.
int main(int argc, char** argv)
{
    const std::string resultsPath = argc > 1 ? argv[1] : "bench-results.tsv";
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Must be read before the end of the run, where the same file is truncated and rewritten.
    const PreviousResults previous = ReadPrevious(resultsPath);
    if (!previous.empty()) std::printf("comparing with %s (%zu rows)\n", resultsPath.c_str(), previous.size());

    // The driver class has to exist before the "store-driver" section, in which devices without a
    // model are looked up through it.
    RegisterBenchDriver();
    std::vector<RESULT> results;
    std::vector<THREAD_RESULT> threadResults;
    CCountingStore counter;
    {
        for (const bool bModelless : {false, true}) {
            const char* pszSection = bModelless ? "store-driver" : "store";
            for (const unsigned cKeys : kStoreSizes) {
                // Each size and section starts from a rewritten store, and the manager objects are
                // created after it, so they do not outlive the store they were measured on.
                const BENCH_STORE store = PrepareStore(cKeys, bModelless);
                // The shipped library through its class object, and the same
                // code linked in, whose store calls can be counted.
                CComPtr<IKVScnMgr7> pMgr, pCounted;
                if (FAILED(kvtest::CreateManager(IID_IKVScnMgr7, pMgr.put_void())) ||
                    FAILED(CKVScnMgrObject::CreateInstance(nullptr, IID_IKVScnMgr7, pCounted.put_void()))) {
                    std::printf("!! no manager object\n");
                    return 1;
                }
                // Opened for reading and writing because the baseline writes the current scanner
                // pair back, and kept open across all operations so that opening it is not part of
                // the timing.
                HKEY hSettings = nullptr;
                ::RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &hSettings);
                for (const OPERATION& op : Operations(store, hSettings)) {
                    results.push_back(Measure(pszSection, store, op, pMgr.get(), pCounted.get(), &counter));
                    // Progress goes to standard error, so redirected output holds only the tables
                    // and messages.
                    std::fprintf(stderr, ".");
                }
                if (hSettings) ::RegCloseKey(hSettings);
            }
        }
        std::fprintf(stderr, "\n");

        // All devices that are present have a model here, so the threads measure enumeration
        // without driver calls.
        PrepareStore(kThreadStoreSize, false);
        CComPtr<IKVScnMgr7> pMgr;
        kvtest::CreateManager(IID_IKVScnMgr7, pMgr.put_void());
        for (const unsigned cThreads : kThreadCounts) threadResults.push_back(MeasureThreads(pMgr.get(), cThreads));
    }
    kvtest::ResetDeviceStore();
    UnregisterBenchDriver();

    // The table.
    std::printf("\n%-13s %5s  %-33s %11s %11s %6s  %-11s\n", "store", "keys", "operation", "library us", "baseline us",
                "ratio", "reg calls");
    bool bRatiosMet = true;
    for (const RESULT& r : results) {
        const double dRatio = r.dLibraryUs / r.dBaselineUs;
        // Only the largest store is judged; the ratios of the smaller ones are just shown.
        if (r.cKeys == 1000 && dRatio > 1.3) bRatiosMet = false;
        std::printf("%-13s %5u  %-33s %11.0f %11.0f %6.2f  %u/%u%s\n", r.section.c_str(), r.cKeys, r.operation.c_str(),
                    r.dLibraryUs, r.dBaselineUs, dRatio, r.cLibraryCalls, r.cBaselineCalls,
                    Compared(previous, ResultKey(r.section, r.cKeys, r.operation), r.dLibraryUs, false).c_str());
    }

    // The baseline's growth and the store calls' show how much of a high
    // time ratio is the platform's (or the run's noise) rather than the library's.
    std::printf("\ngrowth from 100 to 1000 keys (library time; at most 11), baseline time, library store calls:\n");
    bool bLinear = true;
    for (const RESULT& r : results) {
        if (r.cKeys != 1000) continue;
        // Finds the row of the same section and operation at 100 keys. Growing from 500 to 5200
        // microseconds is 10.4 and passes; 5600 is 11.2 and fails, so ten times the keys may cost
        // a little more than ten times the time.
        for (const RESULT& s : results) {
            if (s.cKeys != 100 || s.section != r.section || s.operation != r.operation) continue;
            const double dGrowth = r.dLibraryUs / s.dLibraryUs;
            if (dGrowth > 11) bLinear = false;
            std::printf("  %-13s %-33s %6.2f %6.2f %6.2f\n", r.section.c_str(), r.operation.c_str(), dGrowth,
                        r.dBaselineUs / s.dBaselineUs, static_cast<double>(r.cLibraryCalls) / s.cLibraryCalls);
        }
    }

    std::printf("\nstore calls of one call at 1000 keys (library | baseline):\n");
    for (const RESULT& r : results) {
        if (r.cKeys == 1000)
            std::printf("  %-13s %-33s %s | %s\n", r.section.c_str(), r.operation.c_str(), r.libraryBreakdown.c_str(),
                        r.baselineBreakdown.c_str());
    }

    std::printf("\nEnumerateScanners2(present) on one manager object, %u keys:\n", kThreadStoreSize);
    std::printf("  %7s %12s %9s\n", "threads", "calls/s", "vs 1");
    for (const THREAD_RESULT& t : threadResults) {
        std::printf("  %7u %12.1f %9.2f%s\n", t.cThreads, t.dCallsPerSecond,
                    t.dCallsPerSecond / threadResults[0].dCallsPerSecond,
                    Compared(previous, ResultKey("threads", t.cThreads, "EnumerateScanners2(present)"),
                             t.dCallsPerSecond, true)
                        .c_str());
    }

    std::printf("\nratio to baseline at 1000 keys within 1.3: %s\n", bRatiosMet ? "yes" : "NO");
    std::printf("1000 keys within 11 times the cost of 100:  %s\n", bLinear ? "yes" : "NO");

    std::ofstream out(resultsPath, std::ios::trunc);
    // ReadPrevious depends on the order of the first four columns, so new ones belong at the end.
    out << "# section\tkeys\toperation\tlibrary_us\tbaseline_us\tratio\tlibrary_calls\tbaseline_calls\n";
    for (const RESULT& r : results)
        out << r.section << '\t' << r.cKeys << '\t' << r.operation << '\t' << r.dLibraryUs << '\t' << r.dBaselineUs
            << '\t' << r.dLibraryUs / r.dBaselineUs << '\t' << r.cLibraryCalls << '\t' << r.cBaselineCalls << '\n';
    // Thread rows reuse the columns: the thread count stands under keys, calls per second under
    // library_us and the speed relative to one thread under ratio, with the rest left empty.
    for (const THREAD_RESULT& t : threadResults)
        out << "threads\t" << t.cThreads << "\tEnumerateScanners2(present)\t" << t.dCallsPerSecond << "\t\t"
            << t.dCallsPerSecond / threadResults[0].dCallsPerSecond << "\t\t\n";
    std::printf("results written to %s\n", resultsPath.c_str());
    ::CoUninitialize();
    return g_bWrongAnswer ? 2 : 0;
}
