#include "Tuning/RealtimeWorkerPool.h"

#include "Platform/HostClock.h"
#include "Platform/ThreadPriority.h"
#include "Tuning/CpuTopology.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
 #include <immintrin.h>
#endif

namespace ko
{

thread_local int tlsWorkerIndex = -1;

namespace
{
// The claim word: dispatch generation (32 bits) | task total (16) | next index (16).
constexpr int totalShift = 16;
constexpr int generationShift = 32;
constexpr std::uint64_t fieldMask = 0xFFFF;
constexpr std::size_t maxClaimableTasks = 0xFFFF;

constexpr std::uint64_t stallSliceNanos = (std::uint64_t) RealtimeWorkerPool::stallThresholdMs * 1000000u;

static_assert (sizeof (std::atomic<std::uint32_t>) == sizeof (std::uint32_t)
                   && std::atomic<std::uint32_t>::is_always_lock_free,
               "futex words must be plain 32-bit atomics");

std::uint32_t* futexAddress (std::atomic<std::uint32_t>& word) noexcept
{
    return reinterpret_cast<std::uint32_t*> (&word);
}

// Sleeps while the word still holds the expected value; returns at a wake, on
// a time-out, on a signal or spuriously. Callers re-check their condition.
void futexWait (std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* timeout) noexcept
{
    ::syscall (SYS_futex, futexAddress (word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void futexWakeAll (std::atomic<std::uint32_t>& word) noexcept
{
    ::syscall (SYS_futex, futexAddress (word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

inline void spinWaitHint() noexcept
{
   #if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
   #elif defined(__aarch64__) || defined(__arm__)
    asm volatile ("yield");
   #endif
}

timespec nanosToTimespec (std::uint64_t nanos) noexcept
{
    timespec ts {};
    ts.tv_sec = (time_t) (nanos / 1000000000u);
    ts.tv_nsec = (long) (nanos % 1000000000u);
    return ts;
}
} // namespace

//==============================================================================
struct alignas (64) RealtimeWorkerPool::Worker
{
    Worker (RealtimeWorkerPool& owner, int coreToUse, int workerIndex)
        : pool (owner), core (coreToUse), index (workerIndex)
    {
    }

    RealtimeWorkerPool& pool;
    const int core;
    const int index;
    std::thread thread;
    std::atomic<bool> stop { false };
    std::atomic<int> taskCap { noTaskCap };
    // The dispatch (its claim-word generation) this worker last took a task of, and how
    // many it took of it. This worker's thread only.
    std::uint32_t tallyGeneration = 0;
    int tallyTasks = 0;
    alignas (64) std::atomic<std::uint64_t> busyTicks { 0 };
};

//==============================================================================
// Writes the stall lines on the message thread. The audio thread only raises the
// pool's stall count; each tick logs the stalls counted since the last one, in order.
class RealtimeWorkerPool::StallLog : private juce::Timer
{
public:
    explicit StallLog (const std::atomic<std::uint64_t>& count) : stalls (count) { startTimer (intervalMs); }

    ~StallLog() override
    {
        stopTimer();

        // Stalls counted since the last tick still get their line.
        if (juce::MessageManager::existsAndIsCurrentThread())
            timerCallback();
    }

private:
    static constexpr int intervalMs = 100;

    void timerCallback() override
    {
        const auto counted = stalls.load (std::memory_order_relaxed);

        while (logged < counted)
        {
            ++logged;
            juce::Logger::writeToLog ("[WorkerPool] BARRIER STALL #" + juce::String ((juce::uint64) logged)
                                      + " - a worker task exceeded " + juce::String (stallThresholdMs)
                                      + " ms inside processBlock; the audio callback is blocked until it completes. "
                                        "If this recurs, a plugin is stalling/hanging on the audio thread.");
        }
    }

    const std::atomic<std::uint64_t>& stalls;
    std::uint64_t logged = 0;
};

//==============================================================================
RealtimeWorkerPool::RealtimeWorkerPool (const std::vector<int>& cores)
{
    workers.reserve (cores.size());

    try
    {
        for (size_t i = 0; i < cores.size(); ++i)
        {
            workers.push_back (std::make_unique<Worker> (*this, cores[i], (int) i));
            auto& worker = *workers.back();
            worker.thread = std::thread ([this, &worker] { workerMain (worker); });
        }
    }
    catch (const std::exception& error) // std::system_error from std::thread, std::bad_alloc
    {
        // Started workers must not be left behind unjoinable: stop them all and
        // run serially. The rack sees getNumWorkers() == 0.
        const auto wanted = cores.size();
        const auto created = workers.empty() ? 0 : workers.size() - 1;
        stopAndJoinAll();
        juce::Logger::writeToLog ("[WorkerPool] could not start worker thread " + juce::String ((int) created + 1) + " of "
                                  + juce::String ((int) wanted) + " (" + juce::String (error.what())
                                  + ") -> 0 workers, dispatches run serially");
        return;
    }

    if (workers.empty())
    {
        juce::Logger::writeToLog ("[WorkerPool] construido SIN cores -> 0 workers");
        return;
    }

    if (workers.size() >= 6)
    {
        if (CpuTopology::hasHybridTopology())
        {
            setEarlyTaskCap (1);
            juce::Logger::writeToLog ("[WorkerPool] early cap=1 en workers 0-1 (CPU hibrida)");
        }
        else
        {
            juce::Logger::writeToLog ("[WorkerPool] early cap OFF (CPU homogenea; medido: gana apagarlo)");
        }
    }

    {
        std::unique_lock<std::mutex> lock (wakeMutex);
        startedCondition.wait (lock, [this] { return startedWorkers.load (std::memory_order_acquire) >= (int) workers.size(); });
    }

    strideWorkers.store ((int) workers.size(), std::memory_order_relaxed);

    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        stallLog = std::make_unique<StallLog> (stallCount);

    const std::vector<Task> warmUp (workers.size());
    dispatchAndWait (warmUp);
}

RealtimeWorkerPool::~RealtimeWorkerPool()
{
    stallLog.reset();
    stopAndJoinAll();
}

void RealtimeWorkerPool::stopAndJoinAll()
{
    shutdown.store (true, std::memory_order_seq_cst);
    wakeGeneration.fetch_add (1, std::memory_order_seq_cst);
    futexWakeAll (wakeGeneration);

    for (auto it = workers.rbegin(); it != workers.rend(); ++it)
    {
        auto& worker = **it;
        worker.stop.store (true, std::memory_order_seq_cst);

        if (worker.thread.joinable())
            worker.thread.join();
    }

    workers.clear();
    strideWorkers.store (0, std::memory_order_relaxed);

    // Release the stored workgroup.
    const std::lock_guard<std::mutex> lock (wakeMutex);
    workgroup = {};
}

//==============================================================================
void RealtimeWorkerPool::workerMain (Worker& worker)
{
    platform::enableFlushToZero();
    platform::requestRealtimeScheduling (workerRealtimePriority);
    platform::pinCurrentThreadToCpu (worker.core);
    tlsWorkerIndex = worker.index;

    {
        const std::lock_guard<std::mutex> lock (wakeMutex);
        startedWorkers.fetch_add (1, std::memory_order_acq_rel);
    }
    startedCondition.notify_all();

    if (worker.stop.load (std::memory_order_acquire))
        return;

    std::uint32_t lastWakeSeen = 0;
    std::uint64_t lastWorkgroupSeen = 0;
    int previousPassRan = 1; // the first pass through the loop may spin
    platform::WorkgroupToken token;

    const auto mustEnd = [&]
    {
        return shutdown.load (std::memory_order_acquire) || worker.stop.load (std::memory_order_acquire);
    };

    for (;;)
    {
        if (shutdown.load (std::memory_order_acquire))
            break;

        bool generationMoved = false;
        const auto spin = workerSpin.load (std::memory_order_relaxed);

        if (previousPassRan >= 1 && spin >= 1)
        {
            for (int i = 0; i < spin; ++i)
            {
                if (wakeGeneration.load (std::memory_order_acquire) != lastWakeSeen)
                {
                    generationMoved = true;
                    break;
                }

                if (mustEnd())
                    break;

                spinWaitHint();
            }
        }

        if (! generationMoved)
        {
            // Announce the sleep before the last look at the generation: either
            // the dispatcher sees a sleeper and wakes, or this look sees its
            // new generation (both sides use sequentially consistent order).
            sleepingWorkers.fetch_add (1, std::memory_order_seq_cst);

            if (wakeGeneration.load (std::memory_order_seq_cst) == lastWakeSeen && ! mustEnd())
                futexWait (wakeGeneration, lastWakeSeen, nullptr);

            sleepingWorkers.fetch_sub (1, std::memory_order_seq_cst);
        }

        if (mustEnd())
            break;

        lastWakeSeen = wakeGeneration.load (std::memory_order_acquire);
        rejoinWorkgroupIfChanged (lastWorkgroupSeen, token);

        const bool measure = telemetry.load (std::memory_order_relaxed);
        const auto passStart = measure ? platform::nowNanos() : 0;

        const auto ran = dispatchIsSticky.load (std::memory_order_acquire)
                             ? runAvailableTasksSticky (worker.index)
                             : runSharedPass (&worker);

        if (measure)
            worker.busyTicks.fetch_add (platform::nowNanos() - passStart, std::memory_order_relaxed);

        previousPassRan = ran;

        if (worker.stop.load (std::memory_order_acquire))
            break;
    }

    token.reset();
}

void RealtimeWorkerPool::rejoinWorkgroupIfChanged (std::uint64_t& lastGenerationSeen, platform::WorkgroupToken& token)
{
    const auto generation = workgroupGeneration.load (std::memory_order_acquire);
    if (generation == lastGenerationSeen)
        return;

    platform::AudioWorkgroup copy;
    {
        const std::lock_guard<std::mutex> lock (wakeMutex);
        copy = workgroup;
    }

    token.reset();

    if (copy.isValid())
        copy.join (token); // a failed join leaves the worker outside the group

    lastGenerationSeen = generation;
    workgroupRejoins.fetch_add (1, std::memory_order_relaxed);
}

//==============================================================================
int RealtimeWorkerPool::runSharedPass (Worker* worker)
{
    int ran = 0;

    for (;;)
    {
        auto word = claimWord.load (std::memory_order_acquire);
        std::uint32_t index = 0, total = 0;

        for (;;)
        {
            index = (std::uint32_t) (word & fieldMask);
            total = (std::uint32_t) ((word >> totalShift) & fieldMask);

            if (index >= total)
                return ran;

            // A worker's cap counts the tasks it takes of one dispatch, over all its passes,
            // and is read after the word that opened the dispatch. A worker still in a pass
            // begun for an earlier dispatch (the warm-up one, right after the pool was
            // built) that finds this one open then keeps to its cap here and in its next
            // pass, and a cap set before the dispatch holds for it.
            const auto generation = (std::uint32_t) (word >> generationShift);
            int takenOfThisDispatch = 0;

            if (worker != nullptr)
            {
                takenOfThisDispatch = generation == worker->tallyGeneration ? worker->tallyTasks : 0;

                if (takenOfThisDispatch >= worker->taskCap.load (std::memory_order_relaxed))
                    return ran;
            }

            // Succeeds only if the whole word (dispatch, total and index) is
            // still what was read: the claim belongs to the dispatch in progress.
            if (claimWord.compare_exchange_weak (word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            {
                if (worker != nullptr)
                {
                    worker->tallyGeneration = generation;
                    worker->tallyTasks = takenOfThisDispatch + 1;
                }
                break;
            }
        }

        runClaimedTask (index, total);
        ++ran;
    }
}

int RealtimeWorkerPool::runAvailableTasksSticky (int workerIndex)
{
    const auto generation = dispatchGeneration.load (std::memory_order_acquire);

    if (job.load (std::memory_order_acquire) == nullptr)
        return 0;

    // What was read here may already belong to a later dispatch; the slot
    // compare-exchange below only succeeds for tasks of `generation` while
    // that dispatch is in progress, and then these reads were of it.
    const auto total = taskTotal.load (std::memory_order_acquire);
    const auto limit = (int) std::min<std::uint32_t> (total, (std::uint32_t) maxStickyTasks);
    const auto numWorkers = strideWorkers.load (std::memory_order_relaxed);
    const auto freeValue = generation * 2;

    int ran = 0;

    const auto tryRun = [&] (int i)
    {
        auto expected = freeValue;

        if (stickySlots[i].load (std::memory_order_relaxed) != expected)
            return;

        if (stickySlots[i].compare_exchange_strong (expected, freeValue + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
        {
            runClaimedTask ((std::uint32_t) i, total);
            ++ran;
        }
    };

    if (workerIndex >= 0 && numWorkers > 0 && workerIndex < limit)
        for (int i = workerIndex; i < limit; i += numWorkers)
            tryRun (i);

    for (int i = 0; i < limit; ++i)
        tryRun (i);

    return ran;
}

void RealtimeWorkerPool::runClaimedTask (std::uint32_t index, std::uint32_t total)
{
    // The dispatch cannot end before this claimed task is done, so the job is
    // still the one the claim belongs to.
    const auto* tasks = job.load (std::memory_order_acquire);
    const auto& task = (*tasks)[index];

    if (task)
        task();

    completeOneTask (total);
}

void RealtimeWorkerPool::completeOneTask (std::uint32_t total)
{
    if (doneTasks.fetch_add (1, std::memory_order_seq_cst) + 1 == total
        && joinerWaiting.load (std::memory_order_seq_cst) != 0)
        futexWakeAll (doneTasks);
}

//==============================================================================
void RealtimeWorkerPool::dispatchAndWait (const std::vector<Task>& tasks, int /*unused*/)
{
    if (tasks.empty())
        return;

    if (workers.empty() || tasks.size() > maxClaimableTasks)
    {
        runSerially (tasks);
        return;
    }

    const auto total = (std::uint32_t) tasks.size();
    const bool stickyDispatch = sticky.load (std::memory_order_relaxed) && total <= (std::uint32_t) maxStickyTasks;
    const auto generation = dispatchGeneration.load (std::memory_order_relaxed) + 1; // only this thread writes it

    // Everything a claimer needs is in place, and the completion count is
    // reset, before the claim word opens the dispatch: no task of it can
    // complete against an old count.
    doneTasks.store (0, std::memory_order_relaxed);
    taskTotal.store (total, std::memory_order_relaxed);
    job.store (&tasks, std::memory_order_relaxed);
    dispatchIsSticky.store (stickyDispatch, std::memory_order_relaxed);

    if (stickyDispatch)
        for (std::uint32_t i = 0; i < total; ++i)
            stickySlots[i].store (generation * 2, std::memory_order_relaxed);

    dispatchGeneration.store (generation, std::memory_order_release);

    // In a sticky dispatch the shared counter offers nothing, so a worker that
    // still reads the previous mode claims nothing instead of a task twice.
    const auto claimTotal = stickyDispatch ? 0u : total;
    claimWord.store (((std::uint64_t) (std::uint32_t) generation << generationShift) | ((std::uint64_t) claimTotal << totalShift),
                     std::memory_order_release);

    wakeGeneration.fetch_add (1, std::memory_order_seq_cst);

    if (sleepingWorkers.load (std::memory_order_seq_cst) != 0)
        futexWakeAll (wakeGeneration);

    if (stickyDispatch)
        runAvailableTasksSticky (tlsWorkerIndex);
    else
        runSharedPass (nullptr);

    waitForCompletion (total);
    job.store (nullptr, std::memory_order_release);
}

void RealtimeWorkerPool::waitForCompletion (std::uint32_t total)
{
    const auto spin = joinSpin.load (std::memory_order_relaxed);

    for (int i = 0; i < spin && doneTasks.load (std::memory_order_acquire) < total; ++i)
        spinWaitHint();

    if (doneTasks.load (std::memory_order_acquire) == total)
        return;

    const auto waitStart = platform::nowNanos();
    bool stallReported = false;

    joinerWaiting.store (1, std::memory_order_seq_cst);

    for (;;)
    {
        const auto done = doneTasks.load (std::memory_order_seq_cst);
        if (done == total)
            break;

        const auto elapsed = platform::nowNanos() - waitStart;

        if (! stallReported && elapsed >= stallSliceNanos)
        {
            stallReported = true;
            stallCount.fetch_add (1, std::memory_order_relaxed);
        }

        const auto timeout = nanosToTimespec (stallSliceNanos - elapsed % stallSliceNanos);
        futexWait (doneTasks, done, &timeout);
    }

    joinerWaiting.store (0, std::memory_order_seq_cst);
}

void RealtimeWorkerPool::runSerially (const std::vector<Task>& tasks)
{
    for (const auto& task : tasks)
        if (task)
            task();
}

//==============================================================================
int RealtimeWorkerPool::currentProcessorNumber()
{
    return platform::currentCpu();
}

void RealtimeWorkerPool::setWorkgroup (const platform::AudioWorkgroup& newWorkgroup)
{
    const auto copy = newWorkgroup;

    {
        const std::lock_guard<std::mutex> lock (wakeMutex);
        workgroup = copy;
    }

    workgroupGeneration.fetch_add (1, std::memory_order_release);
}

void RealtimeWorkerPool::setWorkerSpin (int iterations)
{
    workerSpin.store (std::max (0, iterations), std::memory_order_relaxed);
}

void RealtimeWorkerPool::setJoinSpin (int iterations)
{
    joinSpin.store (std::max (0, iterations), std::memory_order_relaxed);
}

void RealtimeWorkerPool::setEarlyTaskCap (int cap)
{
    const auto value = cap > 0 ? cap : noTaskCap;

    for (size_t i = 0; i < std::min<size_t> (2, workers.size()); ++i)
        workers[i]->taskCap.store (value, std::memory_order_relaxed);
}

void RealtimeWorkerPool::setWorkerTaskCap (int workerIndex, int cap)
{
    if (workerIndex >= 0 && workerIndex < (int) workers.size())
        workers[(size_t) workerIndex]->taskCap.store (cap > 0 ? cap : noTaskCap, std::memory_order_relaxed);
}

void RealtimeWorkerPool::setSticky (bool shouldBeSticky)
{
    sticky.store (shouldBeSticky, std::memory_order_relaxed);
}

void RealtimeWorkerPool::setWakeSelective (bool shouldWakeSelectively)
{
    wakeSelective.store (shouldWakeSelectively, std::memory_order_relaxed);
}

void RealtimeWorkerPool::setTelemetry (bool shouldMeasure)
{
    telemetry.store (shouldMeasure, std::memory_order_relaxed);
}

int RealtimeWorkerPool::getWorkerTaskCap (int workerIndex) const noexcept
{
    if (workerIndex < 0 || workerIndex >= (int) workers.size())
        return 0;
    return workers[(size_t) workerIndex]->taskCap.load (std::memory_order_relaxed);
}

int RealtimeWorkerPool::getWorkerCore (int workerIndex) const noexcept
{
    if (workerIndex < 0 || workerIndex >= (int) workers.size())
        return -1;
    return workers[(size_t) workerIndex]->core;
}

std::uint64_t RealtimeWorkerPool::getWorkerBusyTicks (int workerIndex) const noexcept
{
    if (workerIndex < 0 || workerIndex >= (int) workers.size())
        return 0;
    return workers[(size_t) workerIndex]->busyTicks.load (std::memory_order_relaxed);
}

} // namespace ko
