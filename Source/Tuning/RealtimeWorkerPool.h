#pragma once

#include "Platform/AudioWorkgroup.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ko
{

/** The index of the pool worker running on this thread; -1 on every other
    thread (the audio thread included). Diagnostics only. */
extern thread_local int tlsWorkerIndex;

/** Runs the per-channel tasks of one audio block in parallel: the calling
    (audio) thread and a set of real-time worker threads share the tasks of a
    dispatch, and dispatchAndWait returns when every task has run exactly once.

    Workers ask for SCHED_FIFO scheduling and are pinned to their core; both
    fall back quietly when the system refuses. A dispatch that is held for more
    than 100 ms counts as a stall: the dispatching thread only counts it (an
    atomic), and a timer of the pool writes one log line per stall on the
    message thread, so that a block that is already late neither allocates nor
    takes the message queue's lock. Destroy a pool on the message thread when a
    message manager exists (the timer's callback runs there).

    Every claim is tied to its dispatch, so a worker that wakes late, after the
    dispatch it was woken for has ended, can only ever take a task of the
    dispatch in progress, through that dispatch's task list.

    If a worker thread cannot be created, the constructor stops and joins the
    workers already started and the pool runs with no workers: getNumWorkers()
    is then 0 and every dispatch runs on the calling thread. The caller may test
    that and process serially itself. */
class alignas (64) RealtimeWorkerPool
{
public:
    using Task = std::function<void()>;

    /** One worker per entry, in order; entry i is the CPU worker i is pinned to.
        Returns when every worker has started and one warm-up dispatch has run.
        With six or more workers on a hybrid CPU, workers 0 and 1 get a task
        cap of 1. */
    explicit RealtimeWorkerPool (const std::vector<int>& cores);

    /** Wakes and joins every worker. A worker running a task finishes it first. */
    ~RealtimeWorkerPool();

    RealtimeWorkerPool (const RealtimeWorkerPool&) = delete;
    RealtimeWorkerPool& operator= (const RealtimeWorkerPool&) = delete;

    /** Runs every task exactly once, on the workers and the calling thread, and
        returns when all have finished. An empty function counts as a task that
        finishes at once. The vector must stay alive and unchanged until the call
        returns. One dispatch at a time (the audio thread). Allocates nothing
        and takes no lock, stalls included. */
    void dispatchAndWait (const std::vector<Task>& tasks, int unused = 0);

    /** One sticky claiming pass for a thread (worker index, -1 for the
        dispatching thread): first the tasks of the worker's own stride, then a
        sweep over all. Returns the number of tasks run. Only the first
        maxStickyTasks tasks of a dispatch are claimable this way; a sticky
        dispatch of more tasks runs through the shared counter instead. */
    int runAvailableTasksSticky (int workerIndex);

    /** The CPU the calling thread runs on; -1 when unknown. */
    static int currentProcessorNumber();

    /** Hands over the audio device's workgroup; every worker leaves its old one
        and joins this one at its next wake, before it claims anything. */
    void setWorkgroup (const platform::AudioWorkgroup& workgroup);

    //==============================================================================
    // Switches: any thread, any time; they take effect at the next pass or dispatch.

    void setWorkerSpin (int iterations);   // negative stored as 0
    void setJoinSpin (int iterations);     // negative stored as 0
    void setEarlyTaskCap (int cap);        // workers 0 and 1; <= 0 removes the cap
    /** One worker's cap; <= 0 removes it. */
    void setWorkerTaskCap (int workerIndex, int cap);
    void setSticky (bool shouldBeSticky);
    void setWakeSelective (bool shouldWakeSelectively); // stored and reported only
    void setTelemetry (bool shouldMeasure);

    int getWorkerSpin() const noexcept { return workerSpin.load (std::memory_order_relaxed); }
    int getJoinSpin() const noexcept { return joinSpin.load (std::memory_order_relaxed); }
    /** The task cap of worker i (2147483647 = none); 0 for an index out of range. */
    int getWorkerTaskCap (int workerIndex) const noexcept;
    bool isSticky() const noexcept { return sticky.load (std::memory_order_relaxed); }
    bool isWakeSelective() const noexcept { return wakeSelective.load (std::memory_order_relaxed); }
    bool isTelemetryOn() const noexcept { return telemetry.load (std::memory_order_relaxed); }

    //==============================================================================
    // Readers for diagnostics and the bench.

    int getNumWorkers() const noexcept { return (int) workers.size(); }
    /** The CPU worker i was planned for; -1 for an index out of range. */
    int getWorkerCore (int workerIndex) const noexcept;
    /** Nanoseconds worker i spent in claiming passes while telemetry was on. */
    std::uint64_t getWorkerBusyTicks (int workerIndex) const noexcept;
    /** Dispatches since construction that waited longer than stallThresholdMs. */
    std::uint64_t getStallCount() const noexcept { return stallCount.load (std::memory_order_relaxed); }
    /** Hand-overs of a workgroup since construction. */
    std::uint64_t getWorkgroupGeneration() const noexcept { return workgroupGeneration.load (std::memory_order_acquire); }
    /** Times any worker re-joined a handed-over workgroup (a worker counts once
        per hand-over it saw). */
    std::uint64_t getWorkgroupRejoinCount() const noexcept { return workgroupRejoins.load (std::memory_order_relaxed); }

    static constexpr int stallThresholdMs = 100;
    static constexpr int maxStickyTasks = 128;
    static constexpr int noTaskCap = 2147483647;
    /** The SCHED_FIFO priority workers ask for: modest, enough to run ahead
        of every normally scheduled thread. */
    static constexpr int workerRealtimePriority = 20;

private:
    struct Worker;
    struct Claim;
    class StallLog;

    void workerMain (Worker& worker);
    /** Claims and runs tasks of the dispatch in progress until none is left, or until
        the worker has taken as many of that dispatch as its cap allows; a null worker
        (the dispatching thread) has no cap. Returns the number of tasks run. */
    int runSharedPass (Worker* worker);
    void runClaimedTask (std::uint32_t index, std::uint32_t total);
    void completeOneTask (std::uint32_t total);
    void wakeWorkers();
    void waitForCompletion (std::uint32_t total);
    void rejoinWorkgroupIfChanged (std::uint64_t& lastGenerationSeen, platform::WorkgroupToken& token);
    void runSerially (const std::vector<Task>& tasks);
    void stopAndJoinAll();

    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<int> strideWorkers { 0 }; // the worker count, once all have started

    // The dispatch in progress. The claim word packs the dispatch generation
    // (high 32 bits), the task total (16 bits) and the next task index (low 16
    // bits); a claim is a compare-exchange on the whole word, so it can only
    // succeed for the dispatch whose state the claimer read.
    alignas (64) std::atomic<const std::vector<Task>*> job { nullptr };
    alignas (64) std::atomic<std::uint64_t> claimWord { 0 };
    alignas (64) std::atomic<std::uint32_t> doneTasks { 0 };
    alignas (64) std::atomic<std::uint32_t> taskTotal { 0 };
    std::atomic<std::uint32_t> joinerWaiting { 0 };
    std::atomic<std::uint64_t> dispatchGeneration { 0 };
    std::atomic<bool> dispatchIsSticky { false };

    // Sticky claiming: slot i holds 2g while task i of dispatch g is free and
    // 2g + 1 once taken, so a stale claimer can never take a task of another
    // dispatch.
    std::atomic<std::uint64_t> stickySlots[maxStickyTasks] {};

    alignas (64) std::atomic<std::uint32_t> wakeGeneration { 0 };
    std::atomic<std::uint32_t> sleepingWorkers { 0 };

    std::atomic<std::uint64_t> stallCount { 0 };
    std::unique_ptr<StallLog> stallLog; // null without a message manager

    std::mutex wakeMutex;                // guards the workgroup and the start wait
    std::condition_variable startedCondition;
    std::atomic<int> startedWorkers { 0 };
    std::atomic<bool> shutdown { false };

    platform::AudioWorkgroup workgroup;
    std::atomic<std::uint64_t> workgroupGeneration { 0 };
    std::atomic<std::uint64_t> workgroupRejoins { 0 };

    std::atomic<int> workerSpin { 0 };
    std::atomic<int> joinSpin { 0 };
    std::atomic<bool> sticky { false };
    std::atomic<bool> wakeSelective { true };
    std::atomic<bool> telemetry { false };
};

} // namespace ko
