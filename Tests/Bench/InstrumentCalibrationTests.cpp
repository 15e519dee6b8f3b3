/*
 * Checks how raw timing samples become a calibration record, how stall deltas and priority names
 * are derived, and how a record is read back from a run file. The fixture tests follow one path:
 * arm() sizes the buffers and picks the first stage, fill() or block ticks put samples into the
 * shared state, and finish() evaluates them and leaves the stage at 0. Arming also clears the
 * sample counts, so samples must go in after it and before finish(). Evaluation can also rewrite
 * the published clock facts, which outlive a test, so the fixture puts them back. The synthetic
 * cases use a 24 MHz tick rate, where 24 ticks are 1 us.
 */
#include "Bench/InstrumentCalibration.h"

#include "Probe/ThreadCpuClock.h"
#include "Support/AllocationTrap.h"

#include <gtest/gtest.h>

#include <functional>
#include <pthread.h>
#include <sched.h>

namespace ko
{
namespace
{
using IC = InstrumentCalibration;

// Arms the shared test state the way a calibration window does, with the thread CPU clock
// available or not, and restores the published clock facts afterwards.
class CalibrationTest : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture object for each test, so this copy is taken before the test
    // body can edit the facts.
    ThreadCpuClock::Facts savedFacts = ThreadCpuClock::facts();

    void TearDown() override
    {
        // editFacts() gives access to the published facts themselves, so one assignment undoes the
        // edits of the test body as well as those made by finish().
        ThreadCpuClock::editFacts() = savedFacts;
        // A test may stop at a failed ASSERT before it reaches finish(); storing 0 here keeps a
        // half-run stage from leaking into the next test.
        IC::state().stage.store (0);
    }

    // Level 1 arms T1 and T2, and level 2 adds T3; without a clock T1 and T3 are skipped at either
    // level. A failed ASSERT in here returns from this helper only, so the calling test carries
    // on.
    static void arm (bool clock, int level = 1, bool cpuSampledPerBlock = true)
    {
        IC::ArmRequest request;
        request.blockSize = 256;
        request.sampleRate = 48000.0;
        request.calibrationLevel = level;
        request.cpuClockAvailable = clock;
        request.cpuClockReason = "no clock here";
        // Must agree with the tscHz that finish() puts in the record, because tick counts taken
        // under one are converted with the other.
        request.tickRate = 24.0e6;
        request.cpuSampledPerBlock = cpuSampledPerBlock;
        ASSERT_TRUE (IC::armTests (request).isEmpty());
    }

    // Writes n samples into a test's buffers from a function of the sample index and
    // publishes the count.
    static void fill (std::uint32_t* wall, std::uint32_t* cpu, std::atomic<std::uint32_t>& count, std::uint32_t n,
                      const std::function<std::pair<std::uint32_t, std::uint32_t> (std::uint32_t)>& sample)
    {
        // There is no bounds check: n must not exceed the capacity set by arming. The T1 buffers
        // are null when T1 was skipped, so they may be filled only after arming with a clock.
        for (std::uint32_t i = 0; i < n; ++i)
        {
            const auto [w, c] = sample (i);
            wall[i] = w;
            cpu[i] = c;
        }
        // The count is stored after the samples and with release order, so a reader that loads it
        // with acquire order also sees the samples it covers.
        count.store (n, std::memory_order_release);
    }

    static IC::Record finish()
    {
        // Starts from a fresh record, so what a test reads afterwards comes from the shared state
        // and the clock facts, not from an earlier evaluation.
        IC::Record r;
        r.tscHz = 24.0e6;
        IC::finishAudioThreadTests (r);
        return r;
    }
};

// Re-arms the same state three times without finishing in between. This shows that each arming
// replaces the previous note, enable flags and starting stage instead of adding to them.
TEST_F (CalibrationTest, ArmingSizesTheTestsForTheClockAndTheBlock)
{
    struct Pairs
    {
        int block;
        double rate;
        int pairs;
    };
    // The expected counts match 9 pairs per millisecond of block time: 256 frames at 48 kHz last
    // 5.33 ms and give 48, and 16 frames give 3. 2048 frames would give 384 and are capped at 64,
    // one frame would give less than 1 and is raised to 1, and an unknown block size or rate falls
    // back to 12.
    for (const auto& c : { Pairs { 256, 48000.0, 48 }, Pairs { 16, 48000.0, 3 }, Pairs { 2048, 48000.0, 64 },
                           Pairs { 1, 48000.0, 1 }, Pairs { 0, 48000.0, 12 }, Pairs { 256, 0.0, 12 } })
        EXPECT_EQ (IC::pairsPerBlockFor (c.block, c.rate), c.pairs) << c.block << " @ " << c.rate;

    arm (false, 2);
    // A reference to the shared state, so the checks below see the effect of each later arming
    // without fetching it again.
    auto& s = IC::state();
    EXPECT_EQ (IC::storage().armNote, "t1_t3_skipped(no_thread_cpu_clock:no clock here)");
    EXPECT_FALSE (s.t1Enabled);
    EXPECT_FALSE (s.t3Enabled);
    EXPECT_EQ (s.t1Wall, nullptr);
    // T2 needs no thread CPU clock, so it keeps its full capacity and becomes the first stage, 2,
    // when T1 is skipped.
    EXPECT_EQ (s.t2Capacity, IC::t2Samples);
    EXPECT_EQ (s.pairsPerBlock, 48);
    // 150 us at 24 MHz: 24,000,000 x 0.000150 = 3600 ticks.
    EXPECT_EQ (s.span150Ticks, 3600u);
    EXPECT_EQ (s.stage.load(), 2);

    arm (true, 2);
    EXPECT_TRUE (IC::storage().armNote.isEmpty());
    EXPECT_TRUE (s.t1Enabled && s.t3Enabled);
    EXPECT_EQ (s.t1Capacity, IC::t1Samples);
    EXPECT_EQ (s.stage.load(), 1);

    // The clock is available but the tick rate is left at its default, which counts as not
    // calibrated. That alone rules out T1, and the stage again starts at 2.
    IC::ArmRequest noRate;
    noRate.cpuClockAvailable = true;
    ASSERT_TRUE (IC::armTests (noRate).isEmpty());
    EXPECT_EQ (IC::storage().armNote, "t1_skipped(no_calibrated_tick_rate)");
    EXPECT_FALSE (s.t1Enabled);
    EXPECT_EQ (s.stage.load(), 2);
}

// T1 is judged by the ratio of CPU ticks to wall ticks. A steady ratio of 1 means per_block, a
// split between 0 and 1 means windowed, and a steady ratio that is merely close to 1 is ambiguous
// and turns the mode off.
TEST_F (CalibrationTest, ThreadClockGranularityIsClassified)
{
    struct Case
    {
        std::uint32_t lowCount; // samples with CPU 0 (ratio 0)
        std::uint32_t cpu;      // CPU ticks of the others, over 100 wall ticks
        const char* mode;
        double bimodality;
        const char* reason; // published with an ambiguous result
    };
    // In the second case 500 of the 10000 samples read 0, a share of 5 %, and the expected
    // bimodality is 0.1, twice that share. In the third each ratio is 97 / 100, so there is
    // neither spread nor bimodality, yet 0.97 is not accepted as per_block.
    const Case cases[] = {
        { 0, 100, "per_block", 0.0, "" },
        { 500, 100, "windowed", 0.1, "" },
        { 0, 97, "off", 0.0, "t1_ambiguous(median=0.9700,stdev=0.0000,bimodality=0.0000)" },
    };
    for (const auto& c : cases)
    {
        // Set again for each case, because an evaluation may publish the clock as unavailable and
        // the next case must not inherit that.
        ThreadCpuClock::editFacts().available = true;
        arm (true);
        auto& s = IC::state();
        fill (s.t1Wall, s.t1Cpu, s.t1Count, IC::t1Samples,
              [&c] (std::uint32_t i) { return std::pair<std::uint32_t, std::uint32_t> (100u, i < c.lowCount ? 0u : c.cpu); });
        // T2 gets its full number of samples so that it adds no reason of its own; otherwise the
        // check for empty reasons below would fail.
        fill (s.t2Wall, s.t2Cpu, s.t2Count, IC::t2Samples, [] (std::uint32_t) { return std::pair<std::uint32_t, std::uint32_t> (10u, 5u); });

        const auto r = finish();
        EXPECT_TRUE (r.t1Measured);
        EXPECT_EQ (r.timerMode, c.mode);
        EXPECT_EQ (r.t1PerBlock, juce::String (c.mode) == "per_block");
        EXPECT_NEAR (r.t1Bimodality, c.bimodality, 1e-12);
        // An ambiguous result is explained in the published clock facts, not in the record: the
        // record's reasons stay empty and it remains valid.
        EXPECT_EQ (ThreadCpuClock::facts().reason, c.reason);
        EXPECT_EQ (ThreadCpuClock::facts().source, *c.reason ? "unavailable" : ThreadCpuClock::sourceName);
        EXPECT_TRUE (r.reasons.isEmpty()) << r.reasons;
        EXPECT_TRUE (r.valid);
        EXPECT_EQ (s.stage.load(), 0);
    }
    // Arming resets the counts left by the last case, so both tests are seen as empty here. The
    // reasons are joined with "; " in test order, and T3 is not mentioned because level 1 does not
    // ask for it.
    arm (true);
    EXPECT_EQ (finish().reasons, "t1_incomplete(0/10000); t2_no_samples(the audio thread never reached the calibration tick - "
                                 "is RackEngine calling InstrumentCalibration::audioThreadTick, and is the session "
                                 "chain=no_plugins so processBlock reaches the anchors?)");
}

// The audio-thread side, driven block by block the way the rack drives it: each test fills
// to its capacity and no further, the stage walks 1, 2, 3, 4, and nothing allocates.
TEST_F (CalibrationTest, AudioThreadTicksFillEachTestToCapacityWithoutAllocating)
{
    // The audio thread of this test is bound to one core, as a pinned device thread is.
    cpu_set_t saved;
    ASSERT_EQ (::pthread_getaffinity_np (::pthread_self(), sizeof (saved), &saved), 0);
    // Finds the lowest core this thread may already use. Core 0 cannot be assumed, since the
    // process may have been started with a restricted set and binding to a core outside it would
    // fail.
    int core = 0;
    while (! CPU_ISSET (core, &saved))
        ++core;
    cpu_set_t one;
    CPU_ZERO (&one);
    CPU_SET (core, &one);
    ASSERT_EQ (::pthread_setaffinity_np (::pthread_self(), sizeof (one), &one), 0);

    ThreadCpuClock::editFacts().available = true;
    arm (true, 2, false);
    auto& s = IC::state();
    ASSERT_EQ (s.stage.load(), 1);
    const auto pairs = (std::uint32_t) s.pairsPerBlock;
    ASSERT_EQ (pairs, 48u);

    // Capacity is reserved before the trap is set, because a push_back that grew the vector inside
    // the loop would be counted as an allocation. At most three stages are pushed while the trap
    // is active; the fourth is added after it.
    std::vector<int> stages;
    stages.reserve (8);
    std::uint64_t blocks = 0;
    std::uint64_t t2BlocksSeen = 0;
    {
        ko::test::AllocationTrap trap;
        std::uint64_t now = 1000000;
        // The limit of 500000 blocks ends the loop if a stage never completes, so a stuck state
        // machine shows up as a failed check instead of a hang.
        for (int stage = s.stage.load(); stage != 4 && blocks < 500000; stage = s.stage.load())
        {
            // Records a stage only when it changes, which reduces thousands of blocks to the
            // sequence of transitions.
            if (stages.empty() || stages.back() != stage)
                stages.push_back (stage);
            IC::BlockSpan span;
            IC::audioThreadBegin (span);
            // The volatile variable keeps the compiler from removing the loop, so there is real
            // work between the begin and the tick.
            volatile double work = 0.0;
            for (int i = 0; i < 50; ++i)
                work = work + i;
            IC::audioThreadTick (span, now, now + 5000);
            // 256 frames at 48 kHz last 5,333,333 ns, so the block start times advance at the pace
            // of a real device.
            now += 5333333;
            ++blocks;
            // Uses the stage read before the tick, so the block that completes T2 and moves the
            // stage on is still counted as a T2 block.
            if (stage == 2)
                ++t2BlocksSeen;
        }
        EXPECT_EQ (trap.allocations(), 0u) << trap.describe();
    }
    stages.push_back (s.stage.load());
    EXPECT_EQ (stages, (std::vector<int> { 1, 2, 3, 4 }));
    EXPECT_EQ (s.t1Count.load(), IC::t1Samples);
    EXPECT_EQ (s.t2Count.load(), IC::t2Samples);
    EXPECT_EQ (s.t3Count.load(), IC::t3Samples);
    // The division is rounded up because a last, partly used block counts too. With 100800 samples
    // and 48 pairs per block it comes to exactly 2100.
    EXPECT_EQ (s.t2Blocks.load(), (IC::t2Samples + pairs - 1) / pairs);
    EXPECT_EQ (t2BlocksSeen, s.t2Blocks.load());
    EXPECT_EQ (s.t1Wall[0], 5000u) << "T1 takes the block's span from the probe's start and end";
    EXPECT_EQ (s.t3Wall[IC::t3Samples - 1], 5000u);
    ::pthread_setaffinity_np (::pthread_self(), sizeof (saved), &saved);

    // Complete: further blocks change nothing.
    IC::BlockSpan idle;
    // At stage 4 the begin call leaves the span inactive, and the tick that follows must not write
    // past the full T3 buffer.
    IC::audioThreadBegin (idle);
    EXPECT_FALSE (idle.active);
    IC::audioThreadTick (idle, 0, 1);
    EXPECT_EQ (s.t3Count.load(), IC::t3Samples);

    const auto r = finish();
    EXPECT_TRUE (r.floorMeasured);
    EXPECT_EQ (r.t2Samples, (std::int64_t) IC::t2Samples);
    // The floor comes from real clock reads here, so its size depends on the machine; what can be
    // required is that it is at least one tick.
    EXPECT_GE (r.floorWallP50, 1);
    EXPECT_GE (r.floorCpuP50, 1);
    // The thread's affinity was restored before finish() ran, so the core must have been noted
    // during the ticks and not looked up at evaluation.
    EXPECT_EQ (r.measuredOnCore, core);
    EXPECT_EQ (r.threadPriority, "normal");
    EXPECT_FALSE (r.mmcssActive);
    EXPECT_TRUE (r.t1Measured);
    EXPECT_TRUE (r.t3Answered);
    EXPECT_FALSE (r.reasons.contains ("t2_")) << r.reasons;
    EXPECT_TRUE (r.valid) << r.reasons;
    EXPECT_EQ (s.stage.load(), 0);
    // A thread free to move has no core of its own: none is recorded.
    if (CPU_COUNT (&saved) > 1)
    {
        // A single block is enough: the core is noted from the thread's affinity, not from the
        // number of samples.
        arm (true, 1, false);
        IC::BlockSpan span;
        IC::audioThreadBegin (span);
        IC::audioThreadTick (span, 0, 100);
        EXPECT_EQ (finish().measuredOnCore, -1);
    }
}

// Without per-block CPU readings in the rack, T1 describes the clock but the runs keep the
// published mode: a calibration file must match the runs that look it up later.
TEST_F (CalibrationTest, T1ModeIsNotAdoptedWhenTheRackTakesNoCpuReadings)
{
    // Publishes a mode and a reason of the test's own, so that the checks after finish() can tell
    // "left alone" from "set to the same default".
    auto& facts = ThreadCpuClock::editFacts();
    facts.available = true;
    facts.mode = ThreadCpuClock::off;
    facts.reason = "no per-block readings";
    arm (true, 1, false);
    auto& s = IC::state();
    // A ratio of 100 / 100 = 1 would be classified as per_block, which makes the refusal to adopt
    // it visible.
    fill (s.t1Wall, s.t1Cpu, s.t1Count, IC::t1Samples, [] (std::uint32_t) { return std::pair<std::uint32_t, std::uint32_t> (100u, 100u); });
    fill (s.t2Wall, s.t2Cpu, s.t2Count, IC::t2Samples, [] (std::uint32_t) { return std::pair<std::uint32_t, std::uint32_t> (10u, 5u); });

    const auto r = finish();
    EXPECT_TRUE (r.t1Measured);
    EXPECT_NEAR (r.t1RatioMedian, 1.0, 1e-12);
    EXPECT_EQ (r.timerMode, "off");
    EXPECT_EQ (r.reasons, "t1_mode_not_adopted(per_block: the rack takes no per-block thread cpu readings)");
    EXPECT_EQ (ThreadCpuClock::facts().mode, ThreadCpuClock::off);
    EXPECT_EQ (ThreadCpuClock::facts().reason, "no per-block readings");
    // The measurement itself is still published even though the mode and its reason are kept.
    EXPECT_TRUE (ThreadCpuClock::facts().partialQuantumMeasured);
    EXPECT_TRUE (r.valid);
}

// Works out the T2 floor from a run of about half the planned samples, which is reported as short
// but still gives a valid record. It then covers CPU reads that failed completely and in part.
TEST_F (CalibrationTest, FloorPercentilesResolutionAndShortRuns)
{
    arm (false);
    auto& s = IC::state();
    // 50 000 samples: wall 12 ticks for most, 36 for the top 1 %, 100 for the last.
    fill (s.t2Wall, s.t2Cpu, s.t2Count, 50000, [] (std::uint32_t i) {
        // Indices 0 to 49399 give 12, so the 99th percentile, near rank 49500, falls among the 36s
        // that follow. The single 100 can show up in the maximum but not in p99.
        const std::uint32_t wall = i == 49999 ? 100u : i >= 49400 ? 36u : 12u;
        return std::pair<std::uint32_t, std::uint32_t> (wall, 6u);
    });
    // 50000 samples at 48 pairs per block need 1042 blocks, the last one partly filled.
    s.t2Blocks.store (1042);
    // A relative priority of 15 is what gets the name time_critical; together with a base priority
    // of 20 the record reports MMCSS as active.
    s.relativePriority.store (15);
    s.basePriority.store (20);

    const auto r = finish();
    EXPECT_EQ (r.reasons, "t1_t3_skipped(no_thread_cpu_clock:no clock here); t2_short(50000/100800)");
    EXPECT_TRUE (r.floorMeasured);
    EXPECT_EQ (r.t2Samples, 50000);
    EXPECT_EQ (r.t2Blocks, 1042);
    EXPECT_EQ (r.floorWallP50, 12);
    EXPECT_EQ (r.floorWallP99, 36);
    EXPECT_EQ (r.floorWallMax, 100);
    EXPECT_EQ (r.floorCpuP50, 6);
    // The 24 ticks equal the gap between the median of 12 and the p99 of 36.
    EXPECT_DOUBLE_EQ (r.resolutionUs, 1.0); // 24 ticks at 24 MHz
    EXPECT_EQ (r.threadPriority, "time_critical");
    EXPECT_TRUE (r.mmcssActive);
    EXPECT_EQ (r.probeSequenceId, IC::probeSequenceIdText);
    EXPECT_EQ (r.pairsPerBlock, 48);
    EXPECT_TRUE (r.valid);

    // Every CPU read failed: no CPU floor.
    arm (false);
    fill (s.t2Wall, s.t2Cpu, s.t2Count, IC::t2Samples, [] (std::uint32_t) { return std::pair<std::uint32_t, std::uint32_t> (12u, 0u); });
    // As many failures as samples means no read succeeded, so the CPU floor is reported as
    // unavailable and its median stays 0.
    s.t2CpuReadFailures.store (IC::t2Samples);
    auto noCpu = finish();
    EXPECT_TRUE (noCpu.reasons.endsWith ("; t2_cpu_floor_unavailable(no thread cpu clock)"));
    EXPECT_EQ (noCpu.floorCpuP50, 0);

    // Evaluates the samples already in the buffers a second time, now with 3 failed reads.
    // finish() left the stage at 0, so it is set back to 2 first.
    s.t2CpuReadFailures.store (3);
    s.stage.store (2);
    noCpu = finish();
    EXPECT_TRUE (noCpu.reasons.endsWith ("; t2_cpu_partial(3 reads failed)"));
}

// T3 is compared with the T2 baseline. The stall p99 must rise by more than the detection floor to
// count as interference, and the CPU p99 then tells whether that time was charged to this thread.
TEST_F (CalibrationTest, InterferenceTestAgainstTheDetectionFloor)
{
    struct Case
    {
        std::uint32_t stallTicks; // T3 wall - CPU, over a T2 stall of 0
        std::uint32_t cpuTicks;   // T3 CPU, over a T2 CPU of 0
        bool observed, excluded;
        const char* note;
    };
    // 60 ticks are 2.5 us, under the floor, so nothing is observed. 240 ticks are 10 us, well
    // above it: with a CPU rise of 24 ticks, 1 us, the CPU counts as flat, while 120 ticks, 5 us,
    // count as a rise.
    const Case cases[] = {
        // 24 MHz: resolution 1 us, floor 3 us.
        { 60, 0, false, false, "no_interference_observed(stall p99 moved 2.500 us, below the 3.000 us detection floor); t3_dpc_excluded=0 here means UNANSWERED" },
        { 240, 24, true, true, "stall p99 rose while cpu p99 stayed flat: received DPC damage is visible to the stall meter" },
        { 240, 120, true, false, "stall p99 and cpu p99 rose together: the interference was accounted as this thread's own cpu time" },
    };
    for (const auto& c : cases)
    {
        ThreadCpuClock::editFacts().available = true;
        arm (true, 2);
        auto& s = IC::state();
        // T2: wall = CPU, p50 12 and p99 36 ticks.
        fill (s.t2Wall, s.t2Cpu, s.t2Count, IC::t2Samples, [] (std::uint32_t i) {
            // 2000 of the 100800 samples are just under 2 %, enough to put p99 at 36. Wall and CPU
            // are equal, so the baseline stall is 0 and the whole T3 stall counts as movement.
            const std::uint32_t t = i >= IC::t2Samples - 2000 ? 36u : 12u;
            return std::pair<std::uint32_t, std::uint32_t> (t, t);
        });
        // CPU floor p99 36 ticks = 1.5 us; T3 CPU is that plus the case's CPU rise.
        fill (s.t3Wall, s.t3Cpu, s.t3Count, 1000, [&c] (std::uint32_t) {
            const std::uint32_t cpu = 36u + c.cpuTicks;
            return std::pair<std::uint32_t, std::uint32_t> (cpu + c.stallTicks, cpu);
        });

        const auto r = finish();
        EXPECT_TRUE (r.t3Answered);
        EXPECT_DOUBLE_EQ (r.resolutionUs, 1.0);
        EXPECT_EQ (r.t3InterferenceObserved, c.observed);
        // "Excluded" may be true only when interference was observed; in the first case the false
        // value means that the question stayed open.
        EXPECT_EQ (r.t3DpcExcluded, c.excluded);
        EXPECT_EQ (r.t3Note, c.note);
        EXPECT_EQ (ThreadCpuClock::facts().dpcAnswered, c.observed);
        EXPECT_EQ (ThreadCpuClock::facts().dpcExcluded, c.excluded);
    }

    arm (true, 2); // no samples at all
    EXPECT_TRUE (finish().reasons.endsWith ("; t3_not_evaluated(no baseline or no samples)"));
}

// Deltas are taken pair by pair, first list minus second, up to the length of the shorter list.
// One record serves three calls, so each must replace the previous result.
TEST (InstrumentCalibration, StallDeltasOfTheSamplingPhases)
{
    IC::Record r;
    // Four pairs are too few for an outcome: the test counts as measured, but the outcome stays
    // "unknown" and the median 0.
    IC::evaluateT6 ({ 10, 11, 12, 13 }, { 1, 2, 3, 4, 5 }, 1.0, r);
    EXPECT_TRUE (r.t6Measured);
    EXPECT_EQ (r.t6Pairs, 4);
    EXPECT_EQ (r.t6Outcome, "unknown");
    EXPECT_EQ (r.t6StallDeltaMedianUs, 0.0);

    IC::evaluateT6 ({ 20, 21, 22, 23, 24 }, { 10, 10, 11, 10, 12 }, 1.0, r);
    EXPECT_EQ (r.t6Pairs, 5);
    EXPECT_EQ (r.t6Outcome, "measured");
    EXPECT_EQ (r.t6StallDeltaMedianUs, 11.0); // deltas 10, 11, 11, 12, 13
    EXPECT_EQ (r.t6StallDeltaP99Us, 13.0);
    // The expected 4.0 is not the range of the deltas, which is 13 - 10 = 3.
    EXPECT_EQ (r.t6StallDeltaSpreadUs, 4.0);

    // The deltas are 0, 10, -10, 10 and -5, whose median is 0, so the changes cancel out and do
    // not count as a measured shift.
    IC::evaluateT6 ({ 10, 20, 10, 20, 10 }, { 10, 10, 20, 10, 15 }, 1.0, r);
    EXPECT_EQ (r.t6Outcome, "below_noise");
}

// Values without a name of their own are printed as "raw:" and the number, so an unexpected
// priority stays readable. -1000 gives an empty name instead of a raw one.
TEST (InstrumentCalibration, PriorityNames)
{
    const std::pair<int, const char*> cases[] = { { -1000, "" }, { -15, "idle" }, { -2, "lowest" }, { -1, "below_normal" },
                                                  { 0, "normal" }, { 1, "above_normal" }, { 2, "highest" },
                                                  { 15, "time_critical" }, { 7, "raw:7" }, { -3, "raw:-3" } };
    for (const auto& [value, name] : cases)
        EXPECT_EQ (IC::priorityName (value), name);
}

TEST (InstrumentCalibration, RecordLoadsFromARunFileAndMustBeComplete)
{
    const auto dir = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("ko-calib-load", {}, false);
    ASSERT_TRUE (dir.createDirectory().wasOk());
    const auto file = dir.getChildFile ("c.run.txt");

    // The values are untidy on purpose: spaces around the sequence id are trimmed, "-7x" is read
    // as its leading number, "TRUE" matches without regard to case, "yes" does not count as true,
    // and an empty core becomes -1.
    const juce::String complete = "!kostagebay-bench-run\t1\n"
                                  "run.id\t20240101-120000-cal\n"
                                  "calib.probe_sequence_id\t seq1:entry+join+exit+tail \n"
                                  "calib.t2.samples\t100800\n"
                                  "calib.t2.blocks\t2100\n"
                                  "calib.floor_wall_ticks_p50\t150\n"
                                  "calib.floor_cpu_ticks_p99\t-7x\n"
                                  "timer.tsc_hz_calibrated\t1000000000.0\n"
                                  "timer.tsc_invariant\tTRUE\n"
                                  "calib.measured_mmcss_active\tyes\n"
                                  "timer.mode\tper_block\n"
                                  "calib.t1.cpu_over_wall_median\t0.998\n"
                                  "calib.t3.dpc_excluded\t1\n"
                                  "calib.t6.outcome\tbelow_noise\n"
                                  "cfg.sample_rate\t48000.000\n"
                                  "calib.measured_on_core\t\n"
                                  "[hist]\n"
                                  "calib.t6.pairs\t9\n"
                                  "!eof\n";
    ASSERT_TRUE (file.replaceWithText (complete));
    IC::Record r;
    EXPECT_TRUE (IC::loadFromRunFile (file, r));
    EXPECT_TRUE (r.valid);
    EXPECT_EQ (r.sourceRunId, "20240101-120000-cal");
    EXPECT_EQ (r.probeSequenceId, IC::probeSequenceIdText);
    EXPECT_EQ (r.t2Blocks, 2100);
    EXPECT_EQ (r.floorCpuP99, -7);
    EXPECT_TRUE (r.tscInvariant);
    EXPECT_FALSE (r.mmcssActive);
    EXPECT_TRUE (r.t1Measured && r.t1PerBlock);
    // No key says that T3 was answered; that follows from the exclusion result being in the file.
    EXPECT_TRUE (r.t3Answered && r.t3DpcExcluded);
    EXPECT_TRUE (r.t6Measured);
    EXPECT_EQ (r.t6Pairs, 0); // after the first block: not part of the header
    EXPECT_EQ (r.measuredOnCore, -1);
    EXPECT_EQ (r.sampleRate, 48000.0);
    EXPECT_TRUE (r.reasons.isEmpty());

    // Drops one required line and loads into the record that was just filled, so the false flags
    // below also show that the old values do not survive.
    ASSERT_TRUE (file.replaceWithText (complete.replace ("calib.t2.samples\t100800\n", "")));
    EXPECT_FALSE (IC::loadFromRunFile (file, r));
    EXPECT_FALSE (r.valid);
    EXPECT_FALSE (r.floorMeasured);
    EXPECT_EQ (r.reasons, "calibration_file_incomplete(c.run.txt)");

    // An unreadable file leaves the record as it was.
    r.sourceRunId = "kept";
    // Without the end marker the file counts as cut off, and the load fails before it touches the
    // record. An incomplete but properly ended file, as above, does reset it.
    ASSERT_TRUE (file.replaceWithText (complete.replace ("!eof\n", "")));
    EXPECT_FALSE (IC::loadFromRunFile (file, r));
    EXPECT_EQ (r.sourceRunId, "kept");

    dir.deleteRecursively();
}
} // namespace
} // namespace ko
