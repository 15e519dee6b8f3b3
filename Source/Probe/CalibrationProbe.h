#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace ko
{
/** The audio thread's side of instrument calibration: the test state the bench arms and
    evaluates (InstrumentCalibration, which builds on this class), and the two calls the
    rack makes at its probe anchors to fill it. It lives beside the block probe so that the
    rack, which only writes, does not depend on the bench, which reads. */
class CalibrationProbe
{
public:
    /** The shared audio-thread test state: armed on the message thread, filled on the
        audio thread, evaluated on the message thread. Each count is published with a
        release store after the samples it covers; the evaluation reads it with an acquire
        load first. Buffers are sized before `stage` leaves 0 and never resized while a
        test runs. */
    struct TestState
    {
        std::atomic<int> stage { 0 }; ///< 0 idle, 1 T1, 2 T2, 3 T3, 4 complete
        std::uint32_t* t1Wall = nullptr;
        std::uint32_t* t1Cpu = nullptr;
        std::uint32_t* t2Wall = nullptr;
        std::uint32_t* t2Cpu = nullptr;
        std::uint32_t* t3Wall = nullptr;
        std::uint32_t* t3Cpu = nullptr;
        std::uint32_t t1Capacity = 0, t2Capacity = 0, t3Capacity = 0;
        std::atomic<std::uint32_t> t1Count { 0 }, t2Count { 0 }, t3Count { 0 };
        std::atomic<std::uint32_t> t2CpuReadFailures { 0 };
        std::atomic<std::uint32_t> t2Blocks { 0 };
        std::int32_t pairsPerBlock = 0;
        bool t1Enabled = false, t2Enabled = false, t3Enabled = false;
        std::uint64_t span150Ticks = 0, span20Ticks = 0;
        std::atomic<std::int32_t> measuredCore { -1 };
        std::atomic<std::int32_t> efficiencyClass { -1 };
        std::atomic<std::int32_t> basePriority { -1 };
        std::atomic<std::int32_t> relativePriority { -1000 };
        std::atomic<bool> carriedFlag { false };
        std::array<std::atomic<std::int32_t>, 3> carriedCounts {};
        std::int64_t probeDropsAtArm = 0;
        std::atomic<std::uint64_t> carriedValue { 0 };
    };

    /** The process-wide test state. */
    static TestState& state();

    // Audio thread: the rack calls these at its probe anchors of every measured block.
    // Idle (stage 0 or 4) they cost one acquire load; running, they read the thread CPU
    // clock and the wall clock, store into the buffers sized at arming (never beyond their
    // capacity) and publish each count with a release store. No allocation, no lock.

    /** What the rack keeps on its stack between the two anchors of one block. */
    struct BlockSpan
    {
        bool active = false; ///< a test was running at the start anchor
        bool cpuOk = false;
        std::uint64_t cpuStart = 0;
    };

    /** At the probe's start anchor (right after it stamps the start). */
    static void audioThreadBegin (BlockSpan& span) noexcept;

    /** At the probe's end anchor, with the block's start and end ticks: T1 and T3 take
        the block's wall and thread-CPU ticks; T2 takes pairsPerBlock runs of the probe
        sequence with nothing inside. Advances the stage (skipping disabled tests) until
        it stores 4. */
    static void audioThreadTick (const BlockSpan& span, std::uint64_t startTicks, std::uint64_t endTicks) noexcept;
};
} // namespace ko
