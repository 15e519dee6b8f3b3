// What handing a block's channel tasks to the real-time worker pool costs,
// next to running the same tasks one after another on the calling thread.
// The tasks are tiny on purpose: the ratio pool/serial then shows the
// dispatch-and-join overhead the pool has to earn back with real channel work.
// Absolute times on shared machines are noise; read the ratios.

#include "LightRack.h"

#include "Platform/HostClock.h"
#include "Platform/ThreadPriority.h"
#include "Tuning/RealtimeWorkerPool.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

namespace
{
// A few hundred dependent floating-point operations.
void tinyWork (float* slot)
{
    auto x = *slot;
    for (int i = 0; i < 256; ++i)
        x = x * 0.999f + 0.001f;
    *slot = x;
}

// The rack's own placement on this machine: its worker cores (and so its worker count),
// and the calling thread as its audio thread, real-time on the audio core (both fall
// back quietly where refused).
ko::RealtimeWorkerPool& pool()
{
    static const auto placement = ko::benchrack::rackPlacement();
    static const bool audioThreadSetUp = []
    {
        ko::benchrack::actAsAudioThread (placement.audioCore);
        return true;
    }();
    benchmark::DoNotOptimize (audioThreadSetUp);

    static ko::RealtimeWorkerPool instance (placement.workerCores);
    return instance;
}

// Arguments: number of tasks, worker spin iterations (0 = workers sleep
// between blocks, the normal setting).
void DispatchVersusSerial (benchmark::State& state)
{
    const auto numTasks = (int) state.range (0);
    auto& workers = pool();
    workers.setWorkerSpin ((int) state.range (1));

    // Each task writes its own cache line.
    constexpr int floatsPerLine = 16;
    std::vector<float> slots ((size_t) (numTasks * floatsPerLine), 1.0f);
    std::vector<ko::RealtimeWorkerPool::Task> tasks;
    for (int i = 0; i < numTasks; ++i)
        tasks.push_back ([&slots, i] { tinyWork (&slots[(size_t) (i * floatsPerLine)]); });

    std::uint64_t serialNanos = 0, poolNanos = 0;
    std::vector<std::uint64_t> dispatches;
    dispatches.reserve (1 << 16);

    for (auto _ : state)
    {
        const auto start = ko::platform::nowNanos();
        for (auto& task : tasks)
            task();
        const auto serialEnd = ko::platform::nowNanos();
        workers.dispatchAndWait (tasks, 0);
        const auto poolEnd = ko::platform::nowNanos();

        serialNanos += serialEnd - start;
        poolNanos += poolEnd - serialEnd;
        if (dispatches.size() < dispatches.capacity())
            dispatches.push_back (poolEnd - serialEnd);
        benchmark::DoNotOptimize (slots.data());
    }

    const auto iterations = (double) std::max<benchmark::IterationCount> (1, state.iterations());
    state.counters["workers"] = workers.getNumWorkers();
    state.counters["serial_ns"] = (double) serialNanos / iterations;
    state.counters["pool_ns"] = (double) poolNanos / iterations;
    state.counters["pool/serial"] = serialNanos > 0 ? (double) poolNanos / (double) serialNanos : 0.0;
    ko::benchrack::Percentiles (std::move (dispatches)).report (state, "pool");

    workers.setWorkerSpin (0);
}

BENCHMARK (DispatchVersusSerial)
    ->ArgNames ({ "tasks", "spin" })
    ->ArgsProduct ({ { 2, 4, 8, 16, 32, 48 }, { 0, 2000 } })
    ->UseRealTime();
} // namespace

