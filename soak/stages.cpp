/*
 * Runs the scanner manager object under three kinds of load and reports through Emit() as
 * tab-separated lines. RunStores() writes one generated registry store per seed and tries the
 * operations on it. RunLeakLoop() repeats one operation and compares blocks, keys, handles and
 * memory before and after. RunThreads() calls managers from several COM apartments while a writer
 * changes the store and a watchdog looks for calls that do not return. In each of them the store
 * is in place before the manager is created, and interface pointers are released before COM is
 * closed on the normal way out. Wrong answers collect in Findings, and an "end" line marks a run
 * that got through.
 */
#include "soak/stages.h"

#include "base/com_ptr.h"
#include "base/unique_any.h"
#include "kit/known_stores.h"
#include "kit/malloc_spy.h"
#include "kit/operations.h"
#include "kit/store_generator.h"
#include "soak/child.h"
#include "soak/key_count.h"
#include "kit/device_store.h"
#include "kit/registry.h"
#include "kit/test_driver.h"

#include <objbase.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kvsoak {

namespace {

using namespace kvrobust;

HRESULT CreateManager(IKVScnMgr7** ppMgr)
{
    return ::CoCreateInstance(CLSID_KVScnMgr, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7,
                              reinterpret_cast<void**>(ppMgr));
}

// The first findings in full, then the count of every kind of them.
void EmitFindings(const std::string& context, Findings* pFindings)
{
    // Fetched before Take(), so that the totals do not depend on what taking the findings does to
    // the set.
    const std::map<std::string, size_t> counts = pFindings->CountsByKey();
    for (const Findings::Kept& finding : pFindings->Take())
        Emit("finding\t%s\t%s\t%s", context.c_str(), finding.key.c_str(), finding.text.c_str());
    for (const auto& [key, c] : counts) Emit("kind\t%s\t%s\t%zu", context.c_str(), key.c_str(), c);
}

std::string KindCounts(Findings* pFindings)
{
    char sz[160];
    std::snprintf(sz, sizeof(sz), "status %zu, unterminated %zu, written on failure %zu, wrong %zu",
                  pFindings->Count(FindingKind::Status), pFindings->Count(FindingKind::Unterminated),
                  pFindings->Count(FindingKind::WrittenOnFailure), pFindings->Count(FindingKind::WrongAnswer));
    return sz;
}

}  // namespace

size_t CommittedBytes()
{
    size_t cb = 0;
    MEMORY_BASIC_INFORMATION mbi;
    // Steps from region to region: one at 0x10000 of 0x2000 bytes leads to 0x12000. The walk ends
    // when VirtualQuery() no longer fills the structure, which happens above the user address
    // space.
    for (const BYTE* p = nullptr; ::VirtualQuery(p, &mbi, sizeof(mbi)) == sizeof(mbi);
         p = static_cast<const BYTE*>(mbi.BaseAddress) + mbi.RegionSize) {
        // Private committed memory only. Mapped files and loaded images are left out, so the code
        // of a library loaded during a run does not look like growth.
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) cb += mbi.RegionSize;
        // Without progress the next query would ask for the same address again.
        if (mbi.RegionSize == 0) break;
    }
    return cb;
}

// Counts the entries of the system-wide handle table that belong to this process. 0 means that the
// table could not be read, which RunLeakLoop() counts as a fault.
DWORD HandleCount()
{
    // Laid over the buffer the system fills, so the order, widths and natural alignment of the
    // fields must stay as they are.
    struct Entry {
        ULONG ulProcessId;
        BYTE byObjectType;
        BYTE byFlags;
        USHORT usHandle;
        PVOID pObject;
        ULONG ulAccess;
    };
    struct Table {
        ULONG cHandles;
        // The first of cHandles entries that follow one another in the buffer.
        Entry entries[1];
    };
    constexpr ULONG kSystemHandleInformation = 16;
    constexpr NTSTATUS kLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
    std::vector<BYTE> buffer(1 << 20);
    for (;;) {
        ULONG cb = 0;
        const NTSTATUS status = ::NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(kSystemHandleInformation),
                                                           buffer.data(), static_cast<ULONG>(buffer.size()), &cb);
        // The size needed changes as processes open handles, so the call is simply tried again
        // with twice the room, from 1 MiB up to 64 MiB. If even that is too small, the status
        // falls through to the test below and the answer is 0.
        if (status == kLengthMismatch && buffer.size() < (64u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status < 0) return 0;
        const Table* pTable = reinterpret_cast<const Table*>(buffer.data());
        const ULONG ulSelf = ::GetCurrentProcessId();
        DWORD c = 0;
        for (ULONG i = 0; i < pTable->cHandles; ++i) c += pTable->entries[i].ulProcessId == ulSelf;
        return c;
    }
}

namespace {

// A key name as text: printable ASCII as it is, anything else escaped.
std::string Escaped(const std::wstring& name)
{
    std::string s;
    // No increment here: a long run is passed over in one step, a short one a character at a time.
    for (size_t i = 0; i < name.size();) {
        const wchar_t ch = name[i];
        size_t cRun = 1;
        while (i + cRun < name.size() && name[i + cRun] == ch) ++cRun;
        char sz[32];
        // The backslash is escaped too, so that one in a name cannot be mistaken for the start of
        // an escape.
        if (ch >= 0x20 && ch < 0x7F && ch != '\\')
            std::snprintf(sz, sizeof(sz), "%c", static_cast<char>(ch));
        else
            std::snprintf(sz, sizeof(sz), "\\u%04X", static_cast<unsigned>(ch));
        // Only runs of four or more are shortened: "aaa" stays as it is, "aaaaa" becomes "a x5 ".
        // This keeps names of many equal characters readable in one line.
        if (cRun > 3) {
            s += sz + std::string(" x") + std::to_string(cRun) + " ";
            i += cRun;
        } else {
            s += sz;
            ++i;
        }
    }
    return s;
}

std::wstring Widened(const std::string& bytes)
{
    std::wstring w;
    for (const char ch : bytes) w += static_cast<wchar_t>(static_cast<unsigned char>(ch));
    return w;
}

}  // namespace

int RunStores(unsigned uFirst, unsigned cStores, bool bDescribe)
{
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // The code page the narrow registry calls of the stores ran under.
    Emit("codepage\t%u", ::GetACP());
    // The difference is compared, not the sum, so a range that passes the largest unsigned value
    // still works: from 0xFFFFFFFE, four stores are 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1.
    for (unsigned uSeed = uFirst; uSeed - uFirst < cStores; ++uSeed) {
        Emit("seed\t%u", uSeed);
        kvtest::ClearDriverLog();
        GeneratorOptions generatorOptions;
        generatorOptions.bWideKeyNames = true;
        const GeneratedStore store = GenerateStore(uSeed, Drivers(), generatorOptions);
        // Before the manager is created, so that whatever it reads from the registry, at creation
        // or later, is this store.
        WriteStore(store);
        if (bDescribe) {
            for (const kvtest::StoredDevice& d : store.devices)
                Emit("describe\tkey \"%s\" (bytes), %zu values", Escaped(Widened(d.index)).c_str(), d.raw.size());
            for (const WideDevice& d : store.wideDevices)
                Emit("describe\tkey \"%s\" (UTF-16, %zu characters), well-formed \"%s\"", Escaped(d.keyName).c_str(),
                     d.keyName.size(), d.device.friendlyName.value_or("").c_str());
        }
        CComPtr<IKVScnMgr7> pMgr;
        const HRESULT hr = CreateManager(pMgr.put());
        if (FAILED(hr)) {
            Emit("fatal\tno manager object from the registered library: 0x%08lX", static_cast<unsigned long>(hr));
            return 4;
        }
        // A copy, because the listed records are added to it while store.inputs keeps the original
        // count for the loop below.
        OperationInputs inputs = store.inputs;
        AddListedRecords(pMgr.get(), &inputs);
        // Whether any of the malformed devices made it into the listing.
        bool bListed = false;
        // Starts behind the generated records, so only those that came from the manager's listing
        // are looked at.
        for (size_t i = store.inputs.records.size(); i < inputs.records.size(); ++i)
            bListed |= std::wcsncmp(inputs.records[i].wszFriendlyName, L"Scanner ", 8) == 0;
        AnswerRules rules;
        rules.bDistinctIndices = true;
        rules.requiredFriendlyNames = store.requiredFriendlyNames;
        Findings findings;
        const unsigned cCalls = RunEveryOperation(pMgr.get(), inputs, rules, &findings);
        // Released before the driver objects are counted: what is still alive afterwards is not
        // held by this manager.
        pMgr.reset();
        const LONG cDrivers = kvtest::LiveDriverObjects();
        Emit("store\t%u\t%u\t%zu\t%zu\t%zu\t%zu\t%d\t%ld", uSeed, cCalls, findings.Count(FindingKind::Status),
             findings.Count(FindingKind::Unterminated), findings.Count(FindingKind::WrittenOnFailure),
             findings.Count(FindingKind::WrongAnswer), bListed ? 1 : 0, static_cast<long>(cDrivers));
        EmitFindings("seed " + std::to_string(uSeed), &findings);
    }
    Emit("end");
    ::CoUninitialize();
    return 0;
}

// iOperation indexes OperationNames() and must be below its size; it is not checked here.
int RunLeakLoop(size_t iOperation, unsigned cCalls)
{
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const std::string name = OperationNames()[iOperation];
    // The parent wrote the store; loops of several operations run at once on it.
    OperationInputs inputs = LeakStoreInputs();
    CComPtr<IKVScnMgr7> pMgr;
    HRESULT hr = CreateManager(pMgr.put());
    if (FAILED(hr)) {
        Emit("fatal\tno manager object from the registered library: 0x%08lX", static_cast<unsigned long>(hr));
        return 4;
    }
    // Kept loaded for the whole loop, its key functions counted.
    const HMODULE hLibrary = ::LoadLibraryW(L"kvdevmgr.dll");
    // The extra reference from LoadLibraryW() is never given back, so the library stays in place
    // while its key functions are counted.
    if (!hLibrary || !CountKeysOf(hLibrary)) {
        Emit("fatal\tthe library's registry imports cannot be counted");
        return 4;
    }
    AddListedRecords(pMgr.get(), &inputs);

    // Registered after the manager and the inputs exist, so their blocks are not part of its
    // count. It lives on the stack and is revoked before the function ends.
    CCountingMallocSpy spy;
    hr = ::CoRegisterMallocSpy(&spy);
    if (FAILED(hr)) {
        Emit("fatal\tno malloc spy: 0x%08lX", static_cast<unsigned long>(hr));
        return 4;
    }
    // The spy sees the task allocator at all.
    bool bSpySees = false;
    {
        const size_t cLive = spy.Live();
        void* pv = ::CoTaskMemAlloc(16);
        // One allocation must raise the live count by exactly one, and freeing it must bring the
        // count back. A spy that sees nothing would otherwise report 0 blocks before and after and
        // pass for a run without leaks.
        bSpySees = pv && spy.Live() == cLive + 1;
        ::CoTaskMemFree(pv);
        bSpySees &= spy.Live() == cLive;
    }
    Findings findings;
    const AnswerRules rules;
    // A first round: the runtime and the heap keep some blocks for good.
    const unsigned cWarmUp = cCalls < 2000 ? cCalls / 2 + 1 : 1000;
    // Runs on from the warm-up into the measured loop, so the measured calls continue with further
    // picks instead of starting over.
    unsigned uPick = 0;
    // The test driver logs every call it receives: the log is emptied as
    // the loop goes (its capacity reached in the first round), so that only
    // what the library keeps shows.
    constexpr unsigned kLogRound = 500;
    // An operation that in the first round handed out no task memory and
    // reached no driver runs a tenth of the calls: what it can leave behind
    // (keys, handles, memory of its own) shows in fewer.
    const size_t cAllocationsFirst = spy.Allocations();
    const GeneratorDrivers drivers = Drivers();
    bool bDriverReached = false;
    auto clearDriverLog = [&] {
        // Asked before the log is cleared, since clearing removes the only evidence that a driver
        // was called. The result is kept across rounds.
        for (const CLSID& clsid : {drivers.answering, drivers.failingOpen, drivers.fullModel})
            bDriverReached |= !kvtest::DriverCalls(clsid).empty();
        kvtest::ClearDriverLog();
    };
    // Drops the calls made while the records were listed; they would count as if the operation
    // itself had reached a driver.
    kvtest::ClearDriverLog();
    for (unsigned i = 0; i < cWarmUp; ++i) {
        RunOperation(pMgr.get(), iOperation, uPick++, inputs, rules, &findings);
        if (i % kLogRound == 0) clearDriverLog();
    }
    // Picks up the rest: with 1000 rounds the loop cleared at 0 and 500, so calls 501 to 999 are
    // still in the log.
    clearDriverLog();
    // 100,000 calls become 10,000, and the lower bound keeps at least one. The row below reports
    // the reduced number.
    if (spy.Allocations() == cAllocationsFirst && !bDriverReached) cCalls = std::max(cCalls / 10, 1u);
    // The starting values are taken here, after the log is empty, and in the same order as at the
    // end. HandleCount() needs a buffer of 1 MiB or more itself; running it before
    // CommittedBytes() both times lets whatever the heap keeps of it show on both sides.
    const size_t cBlocksBefore = spy.Live(), cAllocationsBefore = spy.Allocations();
    const size_t cKeysBefore = OpenKeys(), cKeysOpenedBefore = KeysOpened();
    const DWORD cHandlesBefore = HandleCount();
    const size_t cbBefore = CommittedBytes();
    DWORD dwAlive = ::GetTickCount();
    for (unsigned i = 0; i < cCalls; ++i) {
        RunOperation(pMgr.get(), iOperation, uPick++, inputs, rules, &findings);
        // Clears directly, as the question whether a driver was reached is settled by now.
        if (i % kLogRound == 0) kvtest::ClearDriverLog();
        // The unsigned difference stays right when the tick count wraps to 0. The line shows
        // progress during operations that take long.
        if (::GetTickCount() - dwAlive > 2000) {
            Emit("alive\t%u", i);
            dwAlive = ::GetTickCount();
        }
    }
    // Empties the log once more, so that its entries are not taken for memory the library kept.
    kvtest::ClearDriverLog();
    const size_t cBlocksAfter = spy.Live(), cAllocations = spy.Allocations() - cAllocationsBefore;
    const size_t cKeysAfter = OpenKeys(), cKeysOpened = KeysOpened() - cKeysOpenedBefore;
    const DWORD cHandlesAfter = HandleCount();
    const size_t cbAfter = CommittedBytes();
    // Read while the manager is still alive, so a driver object it holds on to between calls
    // counts as well.
    const LONG cDrivers = kvtest::LiveDriverObjects();
    ::CoRevokeMallocSpy();

    // A leak of one handle, or of a dozen bytes, per thousand calls shows
    // above these margins over a run of 100,000 calls.
    constexpr DWORD kHandleMargin = 32;
    // One handle lost per 1,000 calls makes 100 over 100,000, well above 32. For memory, 1 MiB
    // over the same run is about 10.5 bytes a call.
    constexpr size_t kCommittedMargin = 1u << 20;
    // A counter that does not work is a fault too: every operation opens
    // keys, and a handle count of 0 is the count's failure.
    const bool bKeysCounted = cKeysOpened != 0, bHandlesCounted = cHandlesBefore != 0 && cHandlesAfter != 0;
    unsigned cFaults = 0;
    // Each measurement adds at most one fault. Task blocks and keys have no margin: a single one
    // more than before is a leak, while fewer is accepted.
    cFaults += !bSpySees || cBlocksAfter > cBlocksBefore;
    cFaults += !bKeysCounted || cKeysAfter > cKeysBefore;
    // The margin is added on the right instead of subtracting the counts, which are unsigned and
    // would wrap when the number has gone down. From 210 handles, 242 pass and 243 do not.
    cFaults += !bHandlesCounted || cHandlesAfter > cHandlesBefore + kHandleMargin;
    cFaults += cbAfter > cbBefore + kCommittedMargin;
    cFaults += cDrivers != 0;
    cFaults += static_cast<unsigned>(findings.Count());
    char szDetail[640];
    std::snprintf(szDetail, sizeof(szDetail),
                  "task blocks %zu->%zu (%zu allocated)%s; keys open %zu->%zu (%zu opened)%s; handles %lu->%lu%s; "
                  "committed %zu->%zu KiB; driver objects %ld; wrong outputs %zu",
                  cBlocksBefore, cBlocksAfter, cAllocations, bSpySees ? "" : ", the spy does not see allocations",
                  cKeysBefore, cKeysAfter, cKeysOpened, bKeysCounted ? "" : ", no key opens counted",
                  static_cast<unsigned long>(cHandlesBefore), static_cast<unsigned long>(cHandlesAfter),
                  bHandlesCounted ? "" : ", handles not counted", cbBefore / 1024, cbAfter / 1024,
                  static_cast<long>(cDrivers), findings.Count());
    Emit("row\tleak loop: %s\t%u\t%u\t%s", name.c_str(), cCalls, cFaults, szDetail);
    EmitFindings("leak " + name, &findings);
    // Released by hand, because the destructor would run only after COM has been closed for this
    // thread.
    pMgr.reset();
    Emit("end");
    ::CoUninitialize();
    return 0;
}

namespace {

constexpr unsigned kHosts = 4;

// The values serve as indices into kApartmentNames and Shared::findings, and RunThreads() makes
// them from the thread number modulo kApartmentKinds. Order and count must agree in all of these
// places.
enum class Apartments : unsigned { MtaDirect, MtaToSta, StaToSta, StaToMta };
constexpr unsigned kApartmentKinds = 4;
const char* const kApartmentNames[kApartmentKinds] = {
    "threads: calls in the MTA, on the MTA object",
    "threads: calls from the MTA through proxies to STA objects",
    "threads: calls from STAs through proxies to objects of other STAs",
    "threads: calls from STAs through proxies to the MTA object",
};

// Written by its own thread and read by the watchdog at the same time, hence the atomics. They
// cannot be moved, so each Worker is allocated on its own and keeps its address.
struct Worker {
    Apartments kind = Apartments::MtaDirect;
    std::atomic<DWORD> dwCallStart{0};  // tick count when the call began, 0 between calls
    std::atomic<int> iOperation{-1};
    std::atomic<unsigned long long> cCalls{0};
};

// Options, inputs, rules, the table and the cookies are set before the workers start and only read
// by them; what changes later is atomic. Threads of one kind share one Findings, which therefore
// has to accept calls from several threads at once.
struct Shared {
    ThreadOptions options;
    OperationInputs inputs;
    AnswerRules rules;
    CComPtr<IGlobalInterfaceTable> pGit;
    DWORD dwMtaCookie = 0;
    DWORD dwHostCookies[kHosts] = {};
    std::atomic<bool> bStop{false};
    std::atomic<unsigned> cFinished{0};
    std::atomic<unsigned> cNotProxies{0}, cProxies{0}, cServerFaults{0}, cNoObject{0};
    std::atomic<unsigned long long> cChanges{0}, cClassDeletes{0}, cSettingsDeletes{0};
    Findings findings[kApartmentKinds];
    std::vector<std::unique_ptr<Worker>> workers;
};

// Handles what is waiting and returns at once when the queue is empty; it never blocks.
void PumpMessages()
{
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

void Work(Shared* pShared, Worker* pWorker, unsigned n)
{
    const bool bSta = pWorker->kind == Apartments::StaToSta || pWorker->kind == Apartments::StaToMta;
    ::CoInitializeEx(nullptr, bSta ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
    {
        // Spreads each kind over the hosts: threads 1, 5, 9 and 13 get hosts 0 to 3, and thread 17
        // begins again at 0.
        const DWORD dwCookie = pWorker->kind == Apartments::MtaToSta || pWorker->kind == Apartments::StaToSta
                                   ? pShared->dwHostCookies[(n / kApartmentKinds) % kHosts]
                                   : pShared->dwMtaCookie;
        // Lives in the inner block so that it is released while the thread's apartment still
        // exists.
        CComPtr<IKVScnMgr7> pMgr;
        // The table gives the object itself to a caller in the object's own apartment and a proxy
        // to one elsewhere.
        if (FAILED(pShared->pGit->GetInterfaceFromGlobal(dwCookie, IID_IKVScnMgr7, pMgr.put_void())) || !pMgr) {
            ++pShared->cNoObject;
        } else {
            // Only a proxy offers the client's security settings.
            CComPtr<IUnknown> pSecurity;
            const bool bProxy = SUCCEEDED(pMgr->QueryInterface(IID_IClientSecurity, pSecurity.put_void()));
            pSecurity.reset();
            // Wrong in either direction: a direct object where a proxy belongs means calls skip
            // the apartment's thread, and a proxy in the MTA case means the direct path is not
            // tested.
            if (bProxy != (pWorker->kind != Apartments::MtaDirect)) ++pShared->cNotProxies;
            if (bProxy) ++pShared->cProxies;
            Findings* pFindings = &pShared->findings[static_cast<unsigned>(pWorker->kind)];
            // A sequence of its own for each thread that can be repeated: seed 7 and thread 3 give
            // 7003. Up to 1000 threads, neighbouring seeds do not overlap.
            std::mt19937 rng(pShared->options.uSeed * 1000 + n);
            const size_t cOperations = OperationNames().size();
            while (!pShared->bStop.load()) {
                const size_t iOperation = rng() % cOperations;
                // Stored before the start time, so that a watchdog that sees a running call finds
                // its operation and not the previous one.
                pWorker->iOperation = static_cast<int>(iOperation);
                // Setting the lowest bit keeps a tick count of 0 from reading as "between calls".
                // The stored time can thus be 1 ms ahead of the clock, which the watchdog allows
                // for.
                pWorker->dwCallStart = ::GetTickCount() | 1;
                const HRESULT hr = RunOperation(pMgr.get(), iOperation, rng(), pShared->inputs, pShared->rules, pFindings);
                pWorker->dwCallStart = 0;
                ++pWorker->cCalls;
                // An exception in the callee, caught by the stub.
                if (hr == RPC_E_SERVERFAULT) ++pShared->cServerFaults;
                // A single-threaded apartment must handle its window messages, since COM uses them
                // to reach it.
                if (bSta) PumpMessages();
            }
        }
    }
    ::CoUninitialize();
    // The last step, so that RunThreads() can join without waiting on COM.
    ++pShared->cFinished;
}

/// An apartment that owns one manager object and serves calls to it.
struct Host {
    // Signalled once dwThreadId and hr are final; RunThreads() reads them only after waiting for
    // it, so they need no atomics.
    unique_handle hReady;
    DWORD dwThreadId = 0;
    HRESULT hr = E_FAIL;
    std::thread thread;
};

// Creates the manager in a single-threaded apartment, publishes it through the global table, then
// runs a message loop. Calls from other apartments arrive as messages on this thread and are
// carried out only while the loop runs.
void Serve(Shared* pShared, Host* pHost, unsigned i)
{
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    pHost->dwThreadId = ::GetCurrentThreadId();
    {
        CComPtr<IKVScnMgr7> pMgr;
        pHost->hr = CreateManager(pMgr.put());
        if (SUCCEEDED(pHost->hr))
            pHost->hr = pShared->pGit->RegisterInterfaceInGlobal(pMgr.get(), IID_IKVScnMgr7, &pShared->dwHostCookies[i]);
        MSG msg;
        ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue, before anyone posts
        ::SetEvent(pHost->hReady.get());
        // Ends at WM_QUIT, which gives 0, and on an error, which gives -1. RunThreads() posts the
        // message when no worker is left.
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        // Taken out of the table only if it got in, and on the thread that registered it, before
        // the manager is released.
        if (SUCCEEDED(pHost->hr)) pShared->pGit->RevokeInterfaceFromGlobal(pShared->dwHostCookies[i]);
    }
    ::CoUninitialize();
}

// Rewrites and deletes instance keys, deletes the class key (an installer
// then writes the devices again) and the settings key, rewrites the current
// scanner.
void Write(Shared* pShared)
{
    // The sequence of changes follows from the seed; how they fall between the workers' calls does
    // not.
    std::mt19937 rng(pShared->options.uSeed);
    while (!pShared->bStop.load()) {
        switch (ChangeLoadStore(rng, true)) {
        case LoadStoreChange::ClassKeyDeleted: ++pShared->cClassDeletes; break;
        case LoadStoreChange::SettingsKeyDeleted: ++pShared->cSettingsDeletes; break;
        case LoadStoreChange::Devices: break;
        }
        ++pShared->cChanges;
    }
    // The writer counts as finished too: RunThreads() waits for as many as it started, the workers
    // plus this one.
    ++pShared->cFinished;
}

// The counters are atomic, so the sum may be taken while the threads still run; it is then only a
// snapshot.
unsigned long long Calls(Shared* pShared, Apartments kind)
{
    unsigned long long c = 0;
    for (const auto& w : pShared->workers)
        if (w->kind == kind) c += w->cCalls.load();
    return c;
}

// Called at the normal end and also by the watchdog just before the process is ended, when threads
// may hang. It therefore reads the shared counts and does not wait for any worker.
void EmitRows(Shared* pShared, unsigned cDeadlocks)
{
    for (unsigned k = 0; k < kApartmentKinds; ++k) {
        Findings* pFindings = &pShared->findings[k];
        Emit("row\t%s\t%llu\t%zu\t%s", kApartmentNames[k], Calls(pShared, static_cast<Apartments>(k)),
             pFindings->Count(), KindCounts(pFindings).c_str());
    }
    // A thread that got no object at all is added to the faults, because it made no calls and
    // would otherwise go unnoticed.
    Emit("row\tthreads: proxies in use (callers given a direct object instead)\t%u\t%u\t", pShared->cProxies.load(),
         pShared->cNotProxies.load() + pShared->cNoObject.load());
    Emit("row\tthreads: exceptions in callees reported through proxies\t0\t%u\t", pShared->cServerFaults.load());
    Emit("row\tthreads: store changes by the writer\t%llu\t0\tclass key deleted %llu times, settings key %llu times",
         pShared->cChanges.load(), pShared->cClassDeletes.load(), pShared->cSettingsDeletes.load());
    char szBound[64];
    std::snprintf(szBound, sizeof(szBound), "no call may take longer than %u s", pShared->options.cCallBoundMs / 1000);
    Emit("row\tthreads: deadlocks\t0\t%u\t%s", cDeadlocks, szBound);
    for (unsigned k = 0; k < kApartmentKinds; ++k) EmitFindings(kApartmentNames[k], &pShared->findings[k]);
}

}  // namespace

int RunThreads(const ThreadOptions& options)
{
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto shared = std::make_unique<Shared>();
    Shared* pShared = shared.get();
    pShared->options = options;
    kvtest::ResetDeviceStore();
    kvtest::DeleteSettingsKey();
    for (unsigned i = 0; i < kStableLoadDevices; ++i) kvtest::AddDevice(LoadDevice(i));
    // The inputs also cover the churn devices, which are not added above, so lookups for devices
    // that are absent occur as well.
    LoadInputs(kStableLoadDevices + kChurnLoadDevices, &pShared->inputs, &pShared->rules);
    // Replaces the records, so it has to come before AddListedRecords() below, which adds the real
    // ones.
    pShared->inputs.records = JunkRecords();

    HRESULT hr = ::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IGlobalInterfaceTable, pShared->pGit.put_void());
    CComPtr<IKVScnMgr7> pMtaMgr;
    if (SUCCEEDED(hr)) hr = CreateManager(pMtaMgr.put());
    // Makes the MTA object available to the workers in single-threaded apartments, which may not
    // use the plain pointer.
    if (SUCCEEDED(hr)) hr = pShared->pGit->RegisterInterfaceInGlobal(pMtaMgr.get(), IID_IKVScnMgr7, &pShared->dwMtaCookie);
    if (FAILED(hr)) {
        Emit("fatal\tno manager object for the threads: 0x%08lX", static_cast<unsigned long>(hr));
        return 4;
    }
    AddListedRecords(pMtaMgr.get(), &pShared->inputs);

    Host hosts[kHosts];
    for (unsigned i = 0; i < kHosts; ++i) {
        // Manual reset and not signalled at first: once set it stays set.
        hosts[i].hReady.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        hosts[i].thread = std::thread(Serve, pShared, &hosts[i], i);
        ::WaitForSingleObject(hosts[i].hReady.get(), INFINITE);
        // Ending the process is the way out here, because hosts started earlier are still in their
        // loops, and destroying a std::thread that was not joined calls std::terminate().
        if (FAILED(hosts[i].hr)) {
            Emit("fatal\tno manager object in a single-threaded apartment: 0x%08lX",
                 static_cast<unsigned long>(hosts[i].hr));
            ::TerminateProcess(::GetCurrentProcess(), 4);
        }
    }

    std::vector<std::thread> threads;
    for (unsigned n = 0; n < options.cThreads; ++n) {
        auto worker = std::make_unique<Worker>();
        // The kinds take turns: six threads give 2, 2, 1 and 1.
        worker->kind = static_cast<Apartments>(n % kApartmentKinds);
        pShared->workers.push_back(std::move(worker));
    }
    // Started only when all the workers exist, so the vector no longer grows while threads are
    // running.
    for (unsigned n = 0; n < options.cThreads; ++n)
        threads.emplace_back(Work, pShared, pShared->workers[n].get(), n);
    threads.emplace_back(Write, pShared);

    // The watchdog: progress every two seconds; a call past the bound ends
    // the process with the verdict.
    auto deadlocked = [&]() -> bool {
        for (size_t n = 0; n < pShared->workers.size(); ++n) {
            Worker* w = pShared->workers[n].get();
            const DWORD dwStart = w->dwCallStart.load();
            const DWORD dwNow = ::GetTickCount();
            // Signed, because the start can lie 1 ms ahead: with a start of 1001 and a clock of
            // 1000 the difference is -1, which as an unsigned number would look like 49 days and a
            // deadlock.
            if (dwStart != 0 && static_cast<LONG>(dwNow - dwStart) > static_cast<LONG>(options.cCallBoundMs)) {
                const int iOperation = w->iOperation.load();
                Emit("finding\tthreads\tthread %zu (%s) has been in %s for %lu ms: deadlock", n,
                     kApartmentNames[static_cast<unsigned>(w->kind)], iOperation >= 0 ? OperationNames()[iOperation] : "?",
                     static_cast<unsigned long>(dwNow - dwStart));
                Emit("kind\tthreads\tthread: deadlock\t1");
                return true;
            }
        }
        return false;
    };
    const DWORD dwStart = ::GetTickCount();
    DWORD dwAlive = dwStart;
    while (::GetTickCount() - dwStart < options.cSeconds * 1000ull) {
        ::Sleep(200);
        if (deadlocked()) {
            // The rows go out first, since TerminateProcess() runs no further code of this
            // process. A normal return is not possible: a hanging thread could not be joined.
            EmitRows(pShared, 1);
            ::TerminateProcess(::GetCurrentProcess(), kDeadlockExit);
        }
        if (::GetTickCount() - dwAlive > 2000) {
            // The driver log is shared by all threads and would otherwise grow for the whole run.
            kvtest::ClearDriverLog();
            unsigned long long c = 0;
            for (const auto& w : pShared->workers) c += w->cCalls.load();
            Emit("alive\t%llu", c);
            dwAlive = ::GetTickCount();
        }
    }
    pShared->bStop = true;
    const DWORD dwStop = ::GetTickCount();
    // Waits on the counter instead of joining at once, because a join on a hanging thread would
    // never return and the watchdog would be silent.
    while (pShared->cFinished.load() < threads.size()) {
        ::Sleep(50);
        // The second test catches a thread that hangs outside a timed operation, such as the
        // writer, whose start time nobody records. With a bound of 30,000 ms it ends the wait
        // after 40 s.
        if (deadlocked() || ::GetTickCount() - dwStop > options.cCallBoundMs + 10000) {
            EmitRows(pShared, 1);
            ::TerminateProcess(::GetCurrentProcess(), kDeadlockExit);
        }
    }
    for (std::thread& t : threads) t.join();
    // Only now may the hosts stop: until the workers were joined, their proxies still needed the
    // host loops to answer calls and releases.
    for (Host& host : hosts) {
        ::PostThreadMessageW(host.dwThreadId, WM_QUIT, 0, 0);
        host.thread.join();
        host.hReady.reset();
    }
    pShared->pGit->RevokeInterfaceFromGlobal(pShared->dwMtaCookie);
    pMtaMgr.reset();
    // Counted after the last manager is gone, so nothing in this process has a reason to hold a
    // driver object any more.
    const LONG cDrivers = kvtest::LiveDriverObjects();
    EmitRows(pShared, 0);
    Emit("row\tthreads: driver objects alive at the end\t0\t%ld\t", static_cast<long>(cDrivers));
    Emit("end");
    // Released here because shared is destroyed only at the return, after COM has been closed.
    pShared->pGit.reset();
    ::CoUninitialize();
    return 0;
}

}  // namespace kvsoak
