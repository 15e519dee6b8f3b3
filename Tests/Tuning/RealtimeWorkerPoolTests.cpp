#include "Tuning/RealtimeWorkerPool.h"

#include "Support/AllocationTrap.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"
#include "Support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <dirent.h>
#include <random>
#include <sched.h>
#include <sys/resource.h>
#include <iterator>
#include <set>
#include <thread>

namespace ko
{
namespace
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool underSanitizer = true;
#elif defined(__has_feature)
 #if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool underSanitizer = true;
 #else
constexpr bool underSanitizer = false;
 #endif
#else
constexpr bool underSanitizer = false;
#endif

// The ids of this process's threads.
std::set<int> threadsOfThisProcess()
{
    std::set<int> ids;
    if (auto* dir = ::opendir ("/proc/self/task"))
    {
        while (const auto* entry = ::readdir (dir))
            if (entry->d_name[0] != '.')
                ids.insert (std::atoi (entry->d_name));
        ::closedir (dir);
    }
    return ids;
}

// The threads in `now` that were not in `before`: those started in between, whatever
// else (a thread from before, still ending) came and went meanwhile.
std::set<int> startedSince (const std::set<int>& before, const std::set<int>& now)
{
    std::set<int> started;
    std::set_difference (now.begin(), now.end(), before.begin(), before.end(), std::inserter (started, started.end()));
    return started;
}

// Worker cores 1..n: pinning fails quietly where a core does not exist.
std::vector<int> coresForWorkers (int n)
{
    std::vector<int> cores;
    for (int i = 0; i < n; ++i)
        cores.push_back (1 + i);
    return cores;
}

void spinFor (std::chrono::microseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end)
    {
    }
}

// Every task counts its runs and remembers which thread ran it.
struct CountingTasks
{
    explicit CountingTasks (int n) : runs ((size_t) n), workerIndex ((size_t) n)
    {
        for (int i = 0; i < n; ++i)
            tasks.push_back ([this, i]
            {
                runs[(size_t) i].fetch_add (1);
                workerIndex[(size_t) i].store (tlsWorkerIndex);
            });
    }

    std::vector<std::atomic<int>> runs;
    std::vector<std::atomic<int>> workerIndex;
    std::vector<RealtimeWorkerPool::Task> tasks;
};

class PoolModes : public ::testing::TestWithParam<bool>
{
};

TEST_P (PoolModes, SevenTasksOnThreeWorkersRunExactlyOnce)
{
    RealtimeWorkerPool pool (coresForWorkers (3));
    ASSERT_EQ (pool.getNumWorkers(), 3);
    pool.setSticky (GetParam());

    for (int round = 0; round < 200; ++round)
    {
        CountingTasks counting (7);
        pool.dispatchAndWait (counting.tasks, 0);

        for (int i = 0; i < 7; ++i)
            ASSERT_EQ (counting.runs[(size_t) i].load(), 1) << "task " << i << " in round " << round;
    }
}

TEST_P (PoolModes, OneTaskRunsOnceAndEmptyFunctionsCountAsDone)
{
    RealtimeWorkerPool pool (coresForWorkers (3));
    pool.setSticky (GetParam());

    CountingTasks one (1);
    pool.dispatchAndWait (one.tasks, 0);
    EXPECT_EQ (one.runs[0].load(), 1);

    std::vector<RealtimeWorkerPool::Task> withEmpty (5);
    std::atomic<int> ran { 0 };
    withEmpty[2] = [&] { ran.fetch_add (1); };
    pool.dispatchAndWait (withEmpty, 0);
    EXPECT_EQ (ran.load(), 1);

    pool.dispatchAndWait ({}, 0); // returns at once
}

INSTANTIATE_TEST_SUITE_P (SharedAndSticky, PoolModes, ::testing::Values (false, true),
                          [] (const ::testing::TestParamInfo<bool>& info) { return info.param ? "Sticky" : "Shared"; });

// Thousands of dispatches of uneven tasks, with the switches flipping under
// them from another thread: no task may be lost, run twice, or run through
// another dispatch's task list.
// Each task holds its thread until every thread of the pool holds one: the dispatch only
// completes in time if the dispatch woke every sleeping worker, and each worker woken
// passes the wake on, so this fails if any worker is left asleep.
TEST_P (PoolModes, EverySleepingWorkerIsWokenForEachDispatch)
{
    // Every task spins at once, the workers at real-time priority: up to five workers, as
    // many as the cores this process may run on (not the machine's) hold beside the calling
    // thread and one core to spare. On a core of its own a spinning worker cannot starve
    // the calling thread until the kernel's real-time throttling lets it run again.
    cpu_set_t allowed;
    CPU_ZERO (&allowed);
    const auto usable = ::sched_getaffinity (0, sizeof (allowed), &allowed) == 0 ? CPU_COUNT (&allowed) : 0;
    const auto numWorkers = std::min (5, usable - 2);
    if (numWorkers < 2)
        GTEST_SKIP() << "needs four usable cores: two workers, the calling thread and one to spare";

    RealtimeWorkerPool pool (coresForWorkers (numWorkers));
    pool.setSticky (GetParam());

    for (int round = 0; round < 10; ++round)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (5)); // every worker asleep

        std::atomic<int> arrived { 0 }, timedOut { 0 };
        std::vector<RealtimeWorkerPool::Task> tasks;

        for (int i = 0; i < numWorkers + 1; ++i)
            tasks.push_back ([&]
            {
                arrived.fetch_add (1);
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (2);

                while (arrived.load() < numWorkers + 1)
                    if (std::chrono::steady_clock::now() > deadline)
                    {
                        timedOut.fetch_add (1);
                        return;
                    }
            });

        pool.dispatchAndWait (tasks, 0);
        ASSERT_EQ (timedOut.load(), 0) << "round " << round << ": a task waited 2 s for a worker that was not woken";
    }
}

TEST (RealtimeWorkerPool, RepeatedUnevenDispatchesNeverLoseOrDuplicateATask)
{
    RealtimeWorkerPool pool (coresForWorkers (4));
    ASSERT_EQ (pool.getNumWorkers(), 4);

    constexpr int dispatches = 4000;
    constexpr int maxTasks = 48;

    std::atomic<bool> finished { false };
    std::thread switcher ([&]
    {
        std::mt19937 random (7);
        while (! finished.load())
        {
            pool.setSticky ((random() & 1) != 0);
            pool.setWorkerSpin ((random() & 3) == 0 ? 2000 : 0);
            pool.setJoinSpin ((random() & 3) == 0 ? 2000 : 0);
            pool.setEarlyTaskCap ((int) (random() % 3));
            pool.setTelemetry ((random() & 1) != 0);
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
    });

    std::vector<std::atomic<int>> runs (maxTasks);
    std::atomic<int> currentDispatch { -1 };
    std::atomic<int> foreignRuns { 0 };
    std::mt19937 random (42);

    for (int d = 0; d < dispatches; ++d)
    {
        const auto count = 1 + (int) (random() % maxTasks);
        std::vector<int> lengths;
        for (int i = 0; i < count; ++i)
            lengths.push_back ((random() % 8) == 0 ? (int) (random() % 200) : (int) (random() % 5));

        std::vector<RealtimeWorkerPool::Task> tasks;
        for (int i = 0; i < count; ++i)
            tasks.push_back ([&, d, i, length = lengths[(size_t) i]]
            {
                if (currentDispatch.load() != d)
                    foreignRuns.fetch_add (1);
                runs[(size_t) i].fetch_add (1);
                spinFor (std::chrono::microseconds (length));
            });

        currentDispatch.store (d);
        pool.dispatchAndWait (tasks, 0);

        for (int i = 0; i < maxTasks; ++i)
        {
            const auto expected = i < count ? 1 : 0;
            ASSERT_EQ (runs[(size_t) i].exchange (0), expected) << "task " << i << " of " << count << " in dispatch " << d;
        }
        ASSERT_EQ (foreignRuns.load(), 0) << "dispatch " << d;
    }

    finished.store (true);
    switcher.join();

    // Nothing runs after the last dispatch returned.
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    for (auto& r : runs)
        EXPECT_EQ (r.load(), 0);
    EXPECT_EQ (pool.getStallCount(), 0u);
}

TEST (RealtimeWorkerPool, TasksAreSharedWithTheWorkers)
{
    RealtimeWorkerPool pool (coresForWorkers (3));

    // Tasks long enough that the dispatching thread cannot take all of them
    // before the workers wake.
    bool sawWorker = false;
    for (int attempt = 0; attempt < 50 && ! sawWorker; ++attempt)
    {
        CountingTasks counting (6);
        for (auto& task : counting.tasks)
            task = [inner = task] { inner(); spinFor (std::chrono::microseconds (2000)); };

        pool.dispatchAndWait (counting.tasks, 0);
        for (auto& index : counting.workerIndex)
            sawWorker = sawWorker || index.load() >= 0;
    }

    EXPECT_TRUE (sawWorker);
    EXPECT_EQ (tlsWorkerIndex, -1); // the dispatching thread is no worker
}

TEST (RealtimeWorkerPool, PoolWithoutCoresLogsAndRunsEverythingOnTheCaller)
{
    test::LogCapture log;
    RealtimeWorkerPool pool ({});

    EXPECT_EQ (pool.getNumWorkers(), 0);
    EXPECT_TRUE (log.contains ("[WorkerPool] construido SIN cores -> 0 workers"));

    const auto caller = std::this_thread::get_id();
    std::atomic<int> onCaller { 0 };
    std::vector<RealtimeWorkerPool::Task> tasks (5, [&] { onCaller += std::this_thread::get_id() == caller ? 1 : 0; });

    pool.dispatchAndWait (tasks, 0);
    EXPECT_EQ (onCaller.load(), 5);
}

// The audio thread dispatches while the message thread (this one) pumps, so
// the notice can reach the log. A block that is already late must not make it
// later: the stalled dispatch allocates nothing (it posts no message).
TEST (RealtimeWorkerPool, ATaskHeldOver100MsCountsOneStallPerDispatchAndLogsItOnce)
{
    test::LogCapture log;
    RealtimeWorkerPool pool (coresForWorkers (2));

    // The first task a worker takes sleeps 250 ms; the dispatching thread
    // itself never sleeps, so it is left waiting for the worker.
    std::atomic<bool> slowTaken { false };
    std::vector<RealtimeWorkerPool::Task> slow (8, [&]
    {
        if (tlsWorkerIndex >= 0 && ! slowTaken.exchange (true))
            std::this_thread::sleep_for (std::chrono::milliseconds (250));
        else
            spinFor (std::chrono::microseconds (2000));
    });

    std::atomic<int> finishedDispatches { 0 };
    std::atomic<long long> firstDispatchMs { 0 };
    std::atomic<std::uint64_t> allocatorCalls { 0 };

    std::thread audio ([&]
    {
        test::AllocationTrap trap;
        const auto start = std::chrono::steady_clock::now();
        pool.dispatchAndWait (slow, 0);
        firstDispatchMs = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
        ++finishedDispatches;
        slowTaken = false;
        pool.dispatchAndWait (slow, 0);
        allocatorCalls = trap.count();
        ++finishedDispatches;
    });

    ASSERT_TRUE (test::pumpUntil ([&] { return finishedDispatches.load() == 2; }, 10000));
    audio.join();

    EXPECT_GE (firstDispatchMs.load(), 250); // the dispatch waits for the task
    EXPECT_EQ (pool.getStallCount(), 2u);
    EXPECT_EQ (allocatorCalls.load(), 0u) << "the stalled dispatches called the allocator";

    const juce::String first ("[WorkerPool] BARRIER STALL #1 - a worker task exceeded 100 ms inside processBlock; the audio "
                              "callback is blocked until it completes. If this recurs, a plugin is stalling/hanging on the "
                              "audio thread.");

    ASSERT_TRUE (test::pumpUntil ([&] { return log.contains ("BARRIER STALL #2"); }, 5000));
    test::pumpMessagesFor (50);

    int ones = 0, twos = 0, all = 0;
    for (const auto& line : log.snapshot())
    {
        all += line.contains ("BARRIER STALL") ? 1 : 0;
        ones += line == first ? 1 : 0;
        twos += line.startsWith ("[WorkerPool] BARRIER STALL #2 - ") ? 1 : 0;
    }

    EXPECT_EQ (ones, 1);
    EXPECT_EQ (twos, 1);
    EXPECT_EQ (all, 2);
}

TEST (RealtimeWorkerPool, EarlyTaskCapLimitsWorkersZeroAndOne)
{
    RealtimeWorkerPool pool (coresForWorkers (3));

    pool.setWorkerSpin (-5);
    pool.setJoinSpin (-1);
    EXPECT_EQ (pool.getWorkerSpin(), 0);
    EXPECT_EQ (pool.getJoinSpin(), 0);

    pool.setEarlyTaskCap (1);
    EXPECT_EQ (pool.getWorkerTaskCap (0), 1);
    EXPECT_EQ (pool.getWorkerTaskCap (1), 1);
    EXPECT_EQ (pool.getWorkerTaskCap (2), RealtimeWorkerPool::noTaskCap);

    for (int round = 0; round < 100; ++round)
    {
        CountingTasks counting (8);
        for (auto& task : counting.tasks)
            task = [inner = task] { inner(); spinFor (std::chrono::microseconds (200)); };

        pool.dispatchAndWait (counting.tasks, 0);

        int byWorker0 = 0, byWorker1 = 0;
        for (size_t i = 0; i < 8; ++i)
        {
            ASSERT_EQ (counting.runs[i].load(), 1);
            byWorker0 += counting.workerIndex[i].load() == 0 ? 1 : 0;
            byWorker1 += counting.workerIndex[i].load() == 1 ? 1 : 0;
        }

        ASSERT_LE (byWorker0, 1) << "round " << round;
        ASSERT_LE (byWorker1, 1) << "round " << round;
    }

    pool.setEarlyTaskCap (0);
    EXPECT_EQ (pool.getWorkerTaskCap (0), RealtimeWorkerPool::noTaskCap);
    EXPECT_EQ (pool.getWorkerTaskCap (1), RealtimeWorkerPool::noTaskCap);
}

// The first dispatch after a pool is built comes while its workers may still be in the
// pass they began for the constructor's warm-up dispatch, with the cap and the wake they
// read then: the cap must hold there too, in many fresh pools, since the moment is short.
TEST (RealtimeWorkerPool, EarlyTaskCapHoldsOnTheFirstDispatchOfFreshPools)
{
    constexpr int pools = 400;
    int broken = 0;
    std::string firstBroken;

    for (int built = 0; built < pools; ++built)
    {
        RealtimeWorkerPool pool (coresForWorkers (3));
        pool.setEarlyTaskCap (1);

        CountingTasks counting (8);
        for (auto& task : counting.tasks)
            task = [inner = task] { inner(); spinFor (std::chrono::microseconds (100)); };

        pool.dispatchAndWait (counting.tasks, 0);

        int byWorker[3] {};
        for (size_t i = 0; i < 8; ++i)
        {
            ASSERT_EQ (counting.runs[i].load(), 1) << "pool " << built;
            const auto index = counting.workerIndex[i].load();
            if (index >= 0 && index < 3)
                ++byWorker[index];
        }

        if (byWorker[0] > 1 || byWorker[1] > 1)
        {
            if (broken++ == 0)
                firstBroken = "pool " + std::to_string (built) + ": worker 0 ran " + std::to_string (byWorker[0])
                            + " tasks, worker 1 ran " + std::to_string (byWorker[1]);
        }
    }

    EXPECT_EQ (broken, 0) << "the cap of 1 did not hold on the first dispatch of " << broken << " of " << pools
                          << " pools; the first: " << firstBroken;
}

TEST (RealtimeWorkerPool, EveryWorkerTakesAHandedOverWorkgroupAtItsNextWake)
{
    RealtimeWorkerPool pool (coresForWorkers (3));
    EXPECT_EQ (pool.getWorkgroupRejoinCount(), 0u);

    pool.setWorkgroup (platform::AudioWorkgroup());
    EXPECT_EQ (pool.getWorkgroupGeneration(), 1u);

    CountingTasks counting (3);
    pool.dispatchAndWait (counting.tasks, 0);
    EXPECT_TRUE (test::waitFor ([&] { return pool.getWorkgroupRejoinCount() == 3u; }));

    // One hand-over, one re-join per worker, however many wakes follow.
    for (int i = 0; i < 20; ++i)
        pool.dispatchAndWait (counting.tasks, 0);
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    EXPECT_EQ (pool.getWorkgroupRejoinCount(), 3u);
}

TEST (RealtimeWorkerPool, TelemetryCountsBusyTimeOnlyWhileOn)
{
    RealtimeWorkerPool pool (coresForWorkers (2));

    CountingTasks counting (8);
    for (auto& task : counting.tasks)
        task = [inner = task] { inner(); spinFor (std::chrono::microseconds (500)); };

    pool.dispatchAndWait (counting.tasks, 0);
    EXPECT_EQ (pool.getWorkerBusyTicks (0) + pool.getWorkerBusyTicks (1), 0u);

    pool.setTelemetry (true);
    for (int i = 0; i < 20; ++i)
        pool.dispatchAndWait (counting.tasks, 0);

    EXPECT_GT (pool.getWorkerBusyTicks (0) + pool.getWorkerBusyTicks (1), 0u);
    EXPECT_EQ (pool.getWorkerBusyTicks (5), 0u);
}

TEST (RealtimeWorkerPool, DestructionJoinsEveryThread)
{
    // Threads that outlive any pool start with the first one: JUCE's timer thread
    // (the stall log's timer) and, in a ThreadSanitizer build, the sanitizer's own
    // background thread. They are counted in before.
    {
        RealtimeWorkerPool first (coresForWorkers (1));
    }

    // Threads are told apart by id: on a busy machine a thread from before the test can
    // still be ending while the pool starts, so counts alone could mislead either way.
    const auto before = threadsOfThisProcess();

    for (const auto spin : { 0, 100000 })
    {
        std::set<int> workers;
        {
            RealtimeWorkerPool pool (coresForWorkers (5));
            pool.setWorkerSpin (spin);
            workers = startedSince (before, threadsOfThisProcess());
            EXPECT_EQ (workers.size(), 5u) << "worker spin " << spin;

            CountingTasks counting (10);
            pool.dispatchAndWait (counting.tasks, 0);
        }

        // A joined thread can still be listed for a moment: the kernel wakes the joiner
        // when the thread has let go of its memory, and only unlists it once the rest of
        // its exit has run. A thread the pool left behind stays listed.
        const auto workersListed = [&]
        {
            const auto now = threadsOfThisProcess();
            return std::count_if (workers.begin(), workers.end(), [&] (int worker) { return now.count (worker) != 0; });
        };
        test::waitFor ([&] { return workersListed() == 0; }, 10000);

        const auto now = threadsOfThisProcess();
        for (const auto worker : workers)
            EXPECT_EQ (now.count (worker), 0u) << "worker thread " << worker << " outlived its pool (spin " << spin << ")";
    }
}

TEST (RealtimeWorkerPool, CurrentProcessorNumberNamesAUsableCpu)
{
    const auto cpu = RealtimeWorkerPool::currentProcessorNumber();
    EXPECT_GE (cpu, 0);
    EXPECT_LT (cpu, CPU_SETSIZE);
}

// Limits this process's address space so that only about two more threads
// fit, then builds a pool of eight. Exits 0 when the pool came out serial,
// ran every task and left no thread behind.
[[noreturn]] void buildPoolUnderAddressLimit()
{
    const auto vmBytes = []
    {
        juce::StringArray lines;
        lines.addLines (juce::File ("/proc/self/status").loadFileAsString());
        for (const auto& line : lines)
            if (line.startsWith ("VmSize:"))
                return (rlim_t) line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue() * 1024;
        return (rlim_t) 0;
    };

    // What one more thread costs in address space.
    std::atomic<bool> release { false };
    const auto base = vmBytes();
    std::thread probe ([&] { while (! release.load()) std::this_thread::sleep_for (std::chrono::milliseconds (1)); });
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    const auto perThread = vmBytes() - base;
    release = true;
    probe.join();

    const auto threadsBefore = threadsOfThisProcess();
    rlimit limit {};
    limit.rlim_cur = limit.rlim_max = vmBytes() + perThread * 2 + perThread / 2;
    if (::setrlimit (RLIMIT_AS, &limit) != 0)
        std::_Exit (3);

    test::LogCapture log;
    RealtimeWorkerPool pool (coresForWorkers (8));

    std::atomic<int> ran { 0 };
    std::vector<RealtimeWorkerPool::Task> tasks (6, [&] { ++ran; });
    pool.dispatchAndWait (tasks, 0);

    if (pool.getNumWorkers() != 0)
        std::_Exit (4);
    if (ran.load() != 6)
        std::_Exit (5);
    // Joined threads may stay listed a moment (see DestructionJoinsEveryThread).
    if (! test::waitFor ([&] { return startedSince (threadsBefore, threadsOfThisProcess()).empty(); }, 10000))
        std::_Exit (6);
    // Some threads fitted (and had to be joined) before one did not.
    if (! log.contains ("[WorkerPool] could not start worker thread ") || log.contains ("worker thread 1 of 8"))
    {
        std::fprintf (stderr, "%s\n", log.snapshot().joinIntoString ("\n").toRawUTF8());
        std::_Exit (7);
    }
    std::_Exit (0);
}

// A worker thread that cannot be created: the ones already started are
// stopped and joined, and the pool runs serially.
TEST (RealtimeWorkerPoolDeathTest, AWorkerThatCannotBeCreatedLeavesASerialPoolAndNoThreads)
{
    if (underSanitizer)
        GTEST_SKIP() << "sanitizers reserve far more address space than a limit can leave";

    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT (buildPoolUnderAddressLimit(), ::testing::ExitedWithCode (0), "");
}

} // namespace
} // namespace ko
