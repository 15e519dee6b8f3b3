#include "Probe/CalibrationProbe.h"

#include "Platform/ThreadPriority.h"
#include "Probe/BlockProbe.h"
#include "Probe/ThreadCpuClock.h"

#include <algorithm>
#include <limits>
#include <pthread.h>
#include <sched.h>

namespace ko
{
CalibrationProbe::TestState& CalibrationProbe::state()
{
    static TestState instance;
    return instance;
}

namespace
{
std::uint32_t clamp32 (std::uint64_t ticks) noexcept
{
    return (std::uint32_t) std::min<std::uint64_t> (ticks, std::numeric_limits<std::uint32_t>::max());
}

// The audio thread's scheduling, on the scale the record keeps: a real-time policy is the
// boosted band (16-31, "time_critical"), anything else the normal band (8, "normal").
void noteScheduling (CalibrationProbe::TestState& s) noexcept
{
    int policy = 0;
    sched_param param {};
    if (::pthread_getschedparam (::pthread_self(), &policy, &param) != 0)
        return;
    const bool realtime = policy == SCHED_FIFO || policy == SCHED_RR;
    const auto base = realtime ? 16 + std::clamp (param.sched_priority, 1, 99) * 15 / 99 : 8;
    s.basePriority.store (base, std::memory_order_relaxed);
    s.relativePriority.store (realtime ? 15 : 0, std::memory_order_relaxed);

    // A thread the scheduler may move has no core of its own: the core is recorded only
    // for a thread bound to one (the carried flag says which it was).
    cpu_set_t set;
    CPU_ZERO (&set);
    const bool bound = ::pthread_getaffinity_np (::pthread_self(), sizeof (set), &set) == 0 && CPU_COUNT (&set) == 1;
    s.carriedFlag.store (bound, std::memory_order_relaxed);
}

// Appends one sample of the block span to T1 or T3; true when the test is now full.
bool appendBlockSample (std::uint32_t* wall, std::uint32_t* cpu, std::uint32_t capacity,
                        std::atomic<std::uint32_t>& count, std::uint64_t wallTicks, std::uint64_t cpuTicks) noexcept
{
    const auto n = count.load (std::memory_order_relaxed);
    if (wall == nullptr || cpu == nullptr || n >= capacity)
        return true;
    wall[n] = clamp32 (wallTicks);
    cpu[n] = clamp32 (cpuTicks);
    count.store (n + 1, std::memory_order_release);
    return n + 1 >= capacity;
}
} // namespace

void CalibrationProbe::audioThreadBegin (BlockSpan& span) noexcept
{
    const auto stage = state().stage.load (std::memory_order_acquire);
    span.active = stage >= 1 && stage <= 3;
    if (span.active)
        span.cpuOk = ThreadCpuClock::readThreadNanos (span.cpuStart);
}

void CalibrationProbe::audioThreadTick (const BlockSpan& span, std::uint64_t startTicks, std::uint64_t endTicks) noexcept
{
    if (! span.active)
        return;

    auto& s = state();
    const auto stage = s.stage.load (std::memory_order_acquire);
    if (stage < 1 || stage > 3)
        return;

    std::uint64_t cpuEnd = 0;
    const bool cpuOk = span.cpuOk && ThreadCpuClock::readThreadNanos (cpuEnd) && cpuEnd >= span.cpuStart;
    const auto blockWall = endTicks >= startTicks ? endTicks - startTicks : 0;
    const auto blockCpu = cpuOk ? cpuEnd - span.cpuStart : 0;

    if (s.relativePriority.load (std::memory_order_relaxed) == -1000)
        noteScheduling (s);
    if (s.carriedFlag.load (std::memory_order_relaxed))
        s.measuredCore.store (platform::currentCpu(), std::memory_order_relaxed);

    const auto after = [&s] (int finished)
    {
        // The next enabled test; T2 always runs.
        int next = finished + 1;
        if (next == 3 && ! s.t3Enabled)
            next = 4;
        // Only from the stage this tick saw: an evaluation that returned the state to idle
        // meanwhile is not undone.
        int expected = finished;
        s.stage.compare_exchange_strong (expected, next, std::memory_order_acq_rel, std::memory_order_acquire);
    };

    if (stage == 1)
    {
        if (appendBlockSample (s.t1Wall, s.t1Cpu, s.t1Capacity, s.t1Count, blockWall, blockCpu))
            after (1);
        return;
    }

    if (stage == 3)
    {
        if (appendBlockSample (s.t3Wall, s.t3Cpu, s.t3Capacity, s.t3Count, blockWall, blockCpu))
            after (3);
        return;
    }

    // T2: runs of the probe sequence with nothing between its stamps. The wall sample is
    // the span a measured block's wall time covers (start to end, the join pair inside);
    // the CPU sample is what the thread clock sees across the whole sequence.
    auto n = s.t2Count.load (std::memory_order_relaxed);
    if (s.t2Wall == nullptr || s.t2Cpu == nullptr || n >= s.t2Capacity)
    {
        after (2);
        return;
    }
    const auto pairs = (std::uint32_t) std::max (1, s.pairsPerBlock);
    std::uint32_t failures = 0;
    for (std::uint32_t i = 0; i < pairs && n < s.t2Capacity; ++i, ++n)
    {
        std::uint64_t c0 = 0, c1 = 0;
        BlockProbe::Scratch probe {};
        const bool ok0 = ThreadCpuClock::readThreadNanos (c0);
        probe.entryTicks = BlockProbe::nowTicks();
        BlockProbe::markStart (probe);
        BlockProbe::markJoinIn (probe);
        BlockProbe::markJoinOut (probe);
        BlockProbe::markEnd (probe);
        [[maybe_unused]] volatile std::uint64_t tail = BlockProbe::nowTicks();
        const bool ok1 = ThreadCpuClock::readThreadNanos (c1);

        s.t2Wall[n] = clamp32 (probe.endTicks >= probe.startTicks ? probe.endTicks - probe.startTicks : 0);
        if (ok0 && ok1 && c1 >= c0)
        {
            s.t2Cpu[n] = clamp32 (c1 - c0);
        }
        else
        {
            s.t2Cpu[n] = 0;
            ++failures;
        }
    }
    if (failures > 0)
        s.t2CpuReadFailures.fetch_add (failures, std::memory_order_relaxed);
    s.t2Blocks.fetch_add (1, std::memory_order_relaxed);
    s.t2Count.store (n, std::memory_order_release);
    if (n >= s.t2Capacity)
        after (2);
}
} // namespace ko
