/*
 * Checks the two clocks behind the benchmark figures: the wall tick with its published rate, and
 * the CPU time of a single thread. Each clock keeps one set of facts for the whole process, so
 * these tests depend on what ran before them: the defaults must be read before anything
 * calibrates, and the thread clock's fixture clears its facts around each test. The choice of rate
 * is tested on plain numbers passed to evaluate, while the last test and part of the calibration
 * test run against real time.
 */
#include "Platform/HostClock.h"
#include "Probe/ThreadCpuClock.h"
#include "Probe/TscClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ko
{
namespace
{

// Runs first in this file: the published copy is process-wide.
TEST (TscClock, PublishedFactsBeforeCalibrationAreTheDefaults)
{
    // A rate of 0.0 goes together with exact being false, so code that turns ticks into time has
    // to look at exact before it divides by the rate.
    const auto& f = TscClock::facts();
    EXPECT_FALSE (f.exact);
    EXPECT_EQ (f.wallSource, 1);
    EXPECT_EQ (f.coreIdSource, 1);
    EXPECT_EQ (f.numProcessorGroups, 1);
    EXPECT_EQ (f.tscHz, 0.0);
    EXPECT_TRUE (f.method.isEmpty());
    EXPECT_TRUE (f.serialisation.isEmpty());
}

TEST (TscClock, CalibrateEstablishesTheNanosecondRateAndPublishesIt)
{
    const auto f = TscClock::calibrate();

    EXPECT_TRUE (f.exact);
    EXPECT_EQ (f.tscHz, 1.0e9);
    // The published rate and the platform's own tick rate must be identical, not merely close; one
    // tick is one nanosecond.
    EXPECT_EQ (f.tscHz, static_cast<double> (platform::ticksPerSecond()));
    EXPECT_EQ (f.residualPpm, 0.0);
    EXPECT_EQ (f.method, TscClock::methodExact);
    EXPECT_EQ (f.serialisation, "clock_gettime(CLOCK_MONOTONIC)");
    EXPECT_TRUE (f.note.isEmpty());
    EXPECT_EQ (f.wallSource, 1);
    EXPECT_FALSE (f.invariant);
    EXPECT_EQ (f.qpcHz, 0);

    // Calibrate returns its result and also publishes it; readers that call facts() later must see
    // the same values.
    EXPECT_EQ (TscClock::facts().tscHz, f.tscHz);
    EXPECT_EQ (TscClock::facts().method, f.method);

    // The rate is what the wall tick really does: a 100 ms sleep lasts about 1e8 ticks.
    const auto t0 = platform::nowNanos();
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    // The lower bound is exact because sleep_for does not return early, and the upper one is wide
    // for a loaded machine. A rate wrong by a factor of ten still fails: the sleep would come out
    // as at least 1.0 s or as about 0.01 s.
    const auto seconds = static_cast<double> (platform::nowNanos() - t0) / f.tscHz;
    EXPECT_GE (seconds, 0.1);
    EXPECT_LT (seconds, 1.0);
}

TEST (TscClock, TimebaseDecision)
{
    struct Case
    {
        bool ok;
        std::uint64_t numerator, denominator;
        double counterHz;
        bool exact;
        double tscHz;
        const char* note;
    };

    // The fraction is nanoseconds per tick, so the rate is 1e9 * denominator / numerator: 125/3
    // gives 24 MHz, and 1000/101 gives 101 MHz. Against a 100 MHz counter that is 1 % off and
    // accepted; against 99 MHz it is about 2 % off and rejected. A numerator of 0 is treated like
    // a failed call, since no rate can be worked out from it.
    const Case cases[] = {
        { true, 125, 3, 24.0e6, true, 24.0e6, "" },
        { true, 1000, 101, 1.0e8, true, 1.01e8, "" }, // exactly 1 % apart: still agrees
        { true, 1000, 101, 0.99e8, false, 0.0,
          "clock_getres(CLOCK_MONOTONIC) (101000000.0 Hz) disagrees with ko::platform::ticksPerSecond() "
          "(99000000.0 Hz): the wall tick domain is not CLOCK_MONOTONIC nanoseconds on this build, "
          "so no microsecond conversion is published" },
        { true, 1, 1, 0.0, false, 0.0,
          "clock_getres(CLOCK_MONOTONIC) (1000000000.0 Hz) disagrees with ko::platform::ticksPerSecond() "
          "(0.0 Hz): the wall tick domain is not CLOCK_MONOTONIC nanoseconds on this build, "
          "so no microsecond conversion is published" },
        { false, 1, 1, 1.0e9, false, 0.0, "clock_getres(CLOCK_MONOTONIC) failed; the wall tick rate is unknown" },
        { true, 0, 1, 1.0e9, false, 0.0, "clock_getres(CLOCK_MONOTONIC) failed; the wall tick rate is unknown" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.numerator) + "/" + juce::String (c.denominator) + " vs " + juce::String (c.counterHz));
        const auto f = TscClock::evaluate (c.ok, c.numerator, c.denominator, c.counterHz);
        EXPECT_EQ (f.exact, c.exact);
        EXPECT_DOUBLE_EQ (f.tscHz, c.tscHz);
        // A rejected timebase names no method and has a rate of 0.0, so a doubtful rate never gets
        // out next to its note.
        EXPECT_EQ (f.method, c.exact ? juce::String (TscClock::methodExact) : juce::String ("none"));
        EXPECT_EQ (f.note, juce::String (c.note));
        EXPECT_EQ (f.residualPpm, 0.0);
        EXPECT_EQ (f.serialisation, "clock_gettime(CLOCK_MONOTONIC)");
    }
}

//==============================================================================
struct ThreadCpuClockTest : ::testing::Test
{
    // The tests below write to the process-wide facts. Clearing them before and after keeps a test
    // from seeing leftovers and from passing its own edits on.
    void SetUp() override { ThreadCpuClock::editFacts() = {}; }
    void TearDown() override { ThreadCpuClock::editFacts() = {}; }
};

TEST_F (ThreadCpuClockTest, ProbeReportsTheLinuxClockOffUntilAModeIsAccepted)
{
    const auto f = ThreadCpuClock::probe();
    // Available and off are not a contradiction: the probe found a clock it can read, but no mode
    // has been accepted for it yet, and the reason text says why.
    EXPECT_TRUE (f.available);
    EXPECT_EQ (f.mode, ThreadCpuClock::off);
    EXPECT_EQ (f.source, "unavailable");
    EXPECT_TRUE (f.reason.isNotEmpty());
    EXPECT_EQ (ThreadCpuClock::facts().reason, f.reason);
}

TEST_F (ThreadCpuClockTest, SecondProbeResetsCalibrationResultsAndCalibrateLeavesThemAlone)
{
    ThreadCpuClock::probe();
    // This is a reference to the published facts themselves, so the edits show up in facts() at
    // once. They stand in for the results of a calibration.
    auto& edited = ThreadCpuClock::editFacts();
    edited.mode = ThreadCpuClock::perBlock;
    edited.partialQuantumMeasured = edited.partialQuantumPerBlock = true;
    edited.ratioMedian = 0.98;
    edited.dpcAnswered = edited.dpcExcluded = true;
    edited.source = ThreadCpuClock::sourceName;
    edited.reason = {};

    // The two clocks keep separate facts, so calibrating the wall tick must not wipe what was
    // found out about the thread clock.
    TscClock::calibrate();
    EXPECT_EQ (ThreadCpuClock::facts().mode, ThreadCpuClock::perBlock);
    EXPECT_EQ (ThreadCpuClock::facts().ratioMedian, 0.98);

    // A new probe starts from nothing: results of an earlier calibration must not survive it, or a
    // mode could stay on without having been accepted again.
    const auto f = ThreadCpuClock::probe();
    EXPECT_EQ (f.mode, ThreadCpuClock::off);
    EXPECT_FALSE (f.partialQuantumMeasured || f.partialQuantumPerBlock || f.dpcAnswered || f.dpcExcluded);
    EXPECT_EQ (f.ratioMedian, 0.0);
    EXPECT_EQ (f.source, "unavailable");
}

TEST_F (ThreadCpuClockTest, ForceOffKeepsAnEarlierReason)
{
    const auto probed = ThreadCpuClock::probe();
    ThreadCpuClock::editFacts().mode = ThreadCpuClock::perBlock;
    // An empty reason keeps the one already there. Further down, with the facts cleared and
    // nothing to keep, a fixed text is filled in, so an off clock always has some reason. A reason
    // that is given is taken as it stands.
    ThreadCpuClock::forceOff ("");
    EXPECT_EQ (ThreadCpuClock::facts().reason, probed.reason);
    EXPECT_EQ (ThreadCpuClock::facts().mode, ThreadCpuClock::off);

    ThreadCpuClock::editFacts() = {};
    ThreadCpuClock::forceOff ("");
    EXPECT_EQ (ThreadCpuClock::facts().reason, "forced off without a stated reason");
    EXPECT_EQ (ThreadCpuClock::facts().source, "unavailable");
    EXPECT_FALSE (ThreadCpuClock::facts().available);

    ThreadCpuClock::editFacts() = {};
    ThreadCpuClock::forceOff ("cpu_timer_disabled_by_spec(cputime=0)");
    EXPECT_EQ (ThreadCpuClock::facts().reason, "cpu_timer_disabled_by_spec(cputime=0)");
}

// The suite name differs from the fixture's on purpose of gtest's rule that one suite cannot mix
// TEST with TEST_F. Numbers outside the known modes, negative ones included, read as off.
TEST (ThreadCpuClock, ModeNames)
{
    EXPECT_EQ (ThreadCpuClock::modeName (0), "per_block");
    EXPECT_EQ (ThreadCpuClock::modeName (1), "windowed");
    EXPECT_EQ (ThreadCpuClock::modeName (2), "off");
    EXPECT_EQ (ThreadCpuClock::modeName (-1), "off");
    EXPECT_EQ (ThreadCpuClock::modeName (7), "off");
}

TEST (ThreadCpuClock, AdvancesWhileTheThreadBurnsCpuAndNotWhileItSleeps)
{
    std::uint64_t c0 = 0, c1 = 0, c2 = 0;

    ASSERT_TRUE (ThreadCpuClock::readThreadNanos (c0));

    // Burn until the thread's own clock shows 20 ms of CPU; a loaded machine only makes
    // that take longer in wall time. A clock that never advances runs into the limit.
    const auto w0 = platform::nowNanos();
    // Volatile forces each addition to be carried out; otherwise the compiler could drop the loop
    // and no CPU time would be used.
    volatile std::uint64_t sink = 0;
    do
    {
        for (int i = 0; i < 100000; ++i)
            sink = sink + 1;
        ASSERT_TRUE (ThreadCpuClock::readThreadNanos (c1));
    } while (c1 - c0 < 20'000'000u && platform::nowNanos() - w0 < 10'000'000'000u);

    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    ASSERT_TRUE (ThreadCpuClock::readThreadNanos (c2));

    EXPECT_GE (c1 - c0, 20'000'000u);
    // A clock that counted wall time would gain about 100 ms over the sleep. The 5 ms allowed
    // cover the work of going to sleep and waking up.
    EXPECT_LT (c2 - c1, 5'000'000u);
}

} // namespace
} // namespace ko
