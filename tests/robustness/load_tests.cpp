// Eight threads calling every operation at once, on one manager object and on
// several, while another thread adds and deletes instance keys and rewrites
// the current scanner: no crash, no deadlock, only valid answers.

#include "kit/known_stores.h"
#include "robustness/robustness_test.h"
#include "kit/manager_test.h"
#include "kit/test_driver.h"

#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kvrobust;

constexpr unsigned kWorkers = 8;
constexpr DWORD kRunMs = 2000;
// Far beyond any call, even one that waits for a driver: past it, a thread
// is taken to be deadlocked.
constexpr DWORD kDeadlockMs = 30000;
class Load : public RobustnessTest {
protected:
    /// Runs the workers on the objects (worker n on object n % size) while
    /// the store changes; fails on any finding or a thread that does not end.
    void Run(const std::vector<IKVScnMgr7*>& managers)
    {
        OperationInputs inputs;
        AnswerRules rules;
        LoadInputs(kStableLoadDevices + kChurnLoadDevices, &inputs, &rules);
        AddListedRecords(managers[0], &inputs);

        Findings findings;
        std::atomic<bool> bStop{false};
        std::atomic<unsigned> cCalls{0}, cChanges{0}, cFinished{0};
        std::vector<std::thread> threads;
        for (unsigned n = 0; n < kWorkers; ++n) {
            threads.emplace_back([&, n] {
                ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                std::mt19937 rng(100 + n);
                IKVScnMgr7* pMgr = managers[n % managers.size()];
                while (!bStop.load()) {
                    RunOperation(pMgr, rng() % OperationNames().size(), rng(), inputs, rules, &findings);
                    ++cCalls;
                }
                ::CoUninitialize();
                ++cFinished;
            });
        }
        threads.emplace_back([&] {
            std::mt19937 rng(7);
            for (; !bStop.load(); ++cChanges) ChangeLoadStore(rng, false);
            ++cFinished;
        });
        ::Sleep(kRunMs);
        bStop = true;
        const DWORD dwStart = ::GetTickCount();
        while (cFinished.load() < threads.size() && ::GetTickCount() - dwStart < kDeadlockMs) ::Sleep(10);
        if (cFinished.load() < threads.size()) {
            // A deadlocked thread cannot be joined; end the program with a
            // verdict rather than hang the test run.
            std::fprintf(stderr, "load: %u of %zu threads still running after %lu ms: deadlock\n",
                         static_cast<unsigned>(threads.size() - cFinished.load()), threads.size(), kDeadlockMs);
            std::fflush(stderr);
            ::TerminateProcess(::GetCurrentProcess(), 3);
        }
        for (std::thread& t : threads) t.join();

        std::printf("load: %u calls on %zu object(s) while the store changed %u times\n", cCalls.load(),
                    managers.size(), cChanges.load());
        EXPECT_GT(cCalls.load(), kWorkers * 10) << "the workers made progress";
        EXPECT_GT(cChanges.load(), 10u) << "the store changed while they ran";
        ExpectNoFindings(&findings);
        EXPECT_EQ(0, kvtest::LiveDriverObjects()) << "a driver object was not released";
    }

    void SetUp() override
    {
        RobustnessTest::SetUp();
        for (unsigned i = 0; i < kStableLoadDevices; ++i) kvtest::AddDevice(LoadDevice(i));
    }
};

}  // namespace

TEST_F(Load, EightThreadsOnOneManagerObject)
{
    CComPtr<IKVScnMgr7> pMgr = NewManager();
    ASSERT_TRUE(pMgr);
    Run({pMgr.get()});
}

TEST_F(Load, EightThreadsOnThreeManagerObjects)
{
    CComPtr<IKVScnMgr7> p1 = NewManager(), p2 = NewManager(), p3 = NewManager();
    ASSERT_TRUE(p1 && p2 && p3);
    Run({p1.get(), p2.get(), p3.get()});
}
