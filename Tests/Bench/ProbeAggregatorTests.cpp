/*
 * Runs a ProbeAggregator against a real BlockProbe and checks what a collected window reports.
 * Each test arms the probe, starts a window, commits records with chosen tick counts, disarms the
 * probe and then calls stopAndCollect, while a background thread drains the ring. The fixture
 * resets the shared ThreadCpuClock facts around each test, because they decide whether the
 * CPU-based series exist. Two subclasses hook recordAccepted to watch or delay the drain, and a
 * separate test checks the statistics without a probe.
 */
#include "Bench/ProbeAggregator.h"
#include "Probe/ThreadCpuClock.h"
#include "Probe/TscClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace ko
{
namespace
{
using Probe = BlockProbe;
using Agg = ProbeAggregator;

// The defaults describe a measured block with no time spent, so a test names only the fields it
// cares about. Entry starts at 1 because RecordingAggregator counts a record number of 0 as out of
// range.
struct Block
{
    BlockCategory category = BlockCategory::measured;
    std::uint32_t wall = 0, cpu = 0, join = 0;
    std::int64_t wake = 0;
    std::uint16_t flags = 0;
    std::uint64_t entry = 1;
};

// The durations are written in as given and are not derived from the start and end ticks, so the
// expected microseconds can be worked out by hand. Only endTicks comes from the running clock.
void commit (Probe& probe, const Block& b)
{
    Probe::Scratch s {};
    s.entryTicks = b.entry;
    s.startTicks = b.entry;
    s.wallTicks = b.wall;
    s.cpuTicks = b.cpu;
    s.joinTicks = b.join;
    s.wakeLatenessTicks = b.wake;
    s.flags = b.flags;
    s.endTicks = Probe::nowTicks();
    probe.commit (s, b.category, 256);
}

// Ticks are nanoseconds: 1 tick = 0.001 us.
Agg::Options nanosecondOptions()
{
    Agg::Options o;
    o.periodMs = 5;
    o.seriesCapacity = 1000;
    o.ticksPerSecond = 1.0e9;
    return o;
}

struct ProbeAggregatorTest : ::testing::Test
{
    std::unique_ptr<Probe> probe = std::make_unique<Probe>();

    // The clock facts outlive a single test, so they are reset both here and in TearDown; a mode
    // left behind would change which series the next test finds available.
    void SetUp() override
    {
        TscClock::calibrate();
        ThreadCpuClock::editFacts() = {};
        probe->resetAndArm (48000.0, 256, 1.0e9);
    }

    void TearDown() override { ThreadCpuClock::editFacts() = {}; }

    static void setCpuClock (int mode, const juce::String& reason = {})
    {
        auto& f = ThreadCpuClock::editFacts();
        f.mode = mode;
        f.reason = reason;
    }
};

//==============================================================================
TEST_F (ProbeAggregatorTest, MeasuredRecordsBecomeSeriesHistogramsAndRates)
{
    // Set before the window starts, so that the own, offcpu and stall series are available for the
    // checks below.
    setCpuClock (ThreadCpuClock::perBlock);
    Agg agg (*probe);
    auto options = nanosecondOptions();
    // 100 ticks come off each wall reading and 50 off each own reading. The raw series keep the
    // uncorrected values: 10100 ticks give wall 10.0 us and raw wall 10.1 us.
    options.wallOverheadTicks = 100;
    options.ownOverheadTicks = 50;
    agg.startWindow (options);

    // A decomposed block: wall 10 us, own 5 us, 1 us joining the workers.
    commit (*probe, { BlockCategory::measured, 10100, 5050, 1000, -2000 });
    // A wall reading below the probe floor, and more own time than wall: negative stall.
    commit (*probe, { BlockCategory::measured, 50, 2050, 0, 3000 });
    // No CPU reading: wall group only.
    commit (*probe, { BlockCategory::measured, 2100, 0, 0, 0, Probe::cpuNotSampled });
    // Counted and relatched, but feeds no series.
    commit (*probe, { BlockCategory::no_work, 777, 777, 0, 0, Probe::wakeRelatched });
    probe->disarm();

    // Collected only after the disarm, so no further record can arrive while the totals are taken.
    const auto r = agg.stopAndCollect();
    const auto& s = r.series;

    EXPECT_TRUE (r.wallAvailable);
    EXPECT_EQ (r.blocksObserved, 4u);
    EXPECT_EQ (r.ringTorn, 0u);
    EXPECT_EQ (r.ringDropped, 0u);
    EXPECT_EQ (r.blocksByCategory[0], 3u);
    EXPECT_EQ (r.blocksByCategory[1], 1u);
    // Only measured blocks are counted here, so the no_work block is left out.
    EXPECT_EQ (r.coreClassBlocksUnknown, 3u);
    EXPECT_EQ (r.wakeRelatchCount, 1u);
    // One of the three measured blocks has no CPU reading.
    EXPECT_DOUBLE_EQ (r.cpuZeroDeltaRate, 1.0 / 3.0);
    EXPECT_DOUBLE_EQ (r.migrationRate, 0.0);
    // The rate is taken over the two blocks that have a stall value, not over all three measured
    // ones: one of them is negative.
    EXPECT_DOUBLE_EQ (r.stallNegativeRate, 0.5);
    EXPECT_NEAR (r.stallNegativeP01, -2.05, 1e-9);
    EXPECT_NEAR (r.decompositionResidualP99, 0.0, 1e-9);

    const char* names[] = { "wall_us", "own_us",  "offcpu_us",   "join_us",    "stall_us",
                            "wake_us", "tail_us", "wall_us_raw", "own_us_raw", "stall_us_raw" };
    for (int i = 0; i < Agg::numSeries; ++i)
    {
        EXPECT_EQ (s[(size_t) i].name, names[i]);
        EXPECT_TRUE (s[(size_t) i].available);
        EXPECT_TRUE (s[(size_t) i].unavailableReason.isEmpty());
    }

    // Samples come back sorted, so the values are listed in ascending order and not in the order
    // of the commits.
    struct Expect
    {
        int series;
        std::vector<double> ascending;
    };
    // First block: own is 5050 - 50 = 5.0 us, offcpu is 10.0 - 5.0 = 5.0 and stall is 5.0 - 1.0 of
    // joining = 4.0. Raw stall is 10.1 - 5.05 - 1.0 = 4.05. Second block: wall is 50 - 100 = -0.05
    // us and own is 2.0, so offcpu and stall are both -2.05. The negative results are kept and not
    // clamped to zero. The third block adds to wall, join and wake only, which is why those lists
    // hold three values and the others two.
    const Expect expected[] = {
        { Agg::wallUs, { -0.05, 2.0, 10.0 } }, { Agg::wallUsRaw, { 0.05, 2.1, 10.1 } },
        { Agg::joinUs, { 0.0, 0.0, 1.0 } },    { Agg::wakeUs, { -2.0, 0.0, 3.0 } },
        { Agg::ownUs, { 2.0, 5.0 } },          { Agg::ownUsRaw, { 2.05, 5.05 } },
        { Agg::offcpuUs, { -2.05, 5.0 } },     { Agg::stallUs, { -2.05, 4.0 } },
        { Agg::stallUsRaw, { -2.0, 4.05 } },
    };
    for (const auto& e : expected)
    {
        const auto& series = s[(size_t) e.series];
        SCOPED_TRACE (series.name);
        ASSERT_EQ (series.samples.size(), e.ascending.size());
        EXPECT_EQ (series.count, (double) e.ascending.size());
        for (size_t i = 0; i < e.ascending.size(); ++i)
            EXPECT_NEAR (series.samples[i], e.ascending[i], 1e-9);

        // Each sample is counted once in its ladder.
        std::uint64_t total = 0;
        for (auto c : series.hist.counts)
            total += c;
        EXPECT_EQ (total, e.ascending.size());
    }

    // Each measured block gives one tail sample; its values are not compared, since endTicks is
    // read from the running clock.
    EXPECT_EQ (s[Agg::tailUs].samples.size(), 3u);
    // The reading below the floor lands in the duration ladder's first bin.
    EXPECT_EQ (s[Agg::wallUs].hist.counts[0], 1u);
    EXPECT_EQ (s[Agg::wallUs].hist.counts[2], 1u);
    EXPECT_EQ (s[Agg::wallUs].hist.counts[10], 1u);
    EXPECT_EQ (s[Agg::stallUs].hist.ladder, FixedHistogram::Ladder::stall_us_v1);
    EXPECT_EQ (s[Agg::wakeUs].hist.ladder, FixedHistogram::Ladder::wake_us_v1);

    // Everything drained was handed back to the probe.
    EXPECT_EQ (probe->readTail(), probe->readHead());
}

TEST_F (ProbeAggregatorTest, OwnGroupFollowsTheThreadCpuClock)
{
    struct Case
    {
        int mode;
        juce::String clockReason;
        juce::String expectedReason;
        bool expectForcedOff;
    };
    // A reason set on the clock is passed on as it stands, and an empty one becomes
    // "cpu_mode_off". The mode value 17 is treated like off. Windowed mode gets a reason of its
    // own and is also switched off in the shared facts.
    const Case cases[] = {
        { ThreadCpuClock::off, "clock reason", "clock reason", false },
        { ThreadCpuClock::off, "", "cpu_mode_off", false },
        { 17, "", "cpu_mode_off", false },
        { ThreadCpuClock::windowed, "",
          "windowed_gap_cpu_term_unavailable(block_record_carries_no_absolute_cpu_endpoints)", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.mode);
        setCpuClock (c.mode, c.clockReason);
        // Each case starts from a freshly armed probe, because the previous pass disarmed it.
        probe->resetAndArm (48000.0, 256, 1.0e9);
        Agg agg (*probe);
        agg.startWindow (nanosecondOptions());
        commit (*probe, { BlockCategory::measured, 10000, 4000, 0, 0 });
        probe->disarm();
        const auto r = agg.stopAndCollect();

        // Losing the CPU clock takes away only the series that need CPU time; the wall series
        // still gets its sample, and the 4000 CPU ticks in the record go unused.
        EXPECT_TRUE (r.wallAvailable);
        EXPECT_EQ (r.series[Agg::wallUs].samples.size(), 1u);
        EXPECT_DOUBLE_EQ (r.cpuZeroDeltaRate, 0.0);
        for (int i : { Agg::ownUs, Agg::ownUsRaw, Agg::offcpuUs, Agg::stallUs, Agg::stallUsRaw })
        {
            const auto& series = r.series[(size_t) i];
            EXPECT_FALSE (series.available);
            EXPECT_EQ (series.unavailableReason, c.expectedReason);
            EXPECT_TRUE (series.samples.empty());
            EXPECT_EQ (series.count, 0.0);
        }

        if (c.expectForcedOff)
        {
            EXPECT_EQ (ThreadCpuClock::facts().mode, ThreadCpuClock::off);
            EXPECT_EQ (ThreadCpuClock::facts().reason, c.expectedReason);
        }
    }
}

TEST_F (ProbeAggregatorTest, WindowWithoutMeasuredBlocksAndASecondWindowStartFresh)
{
    Agg agg (*probe);
    agg.startWindow (nanosecondOptions());
    for (std::uint64_t k = 1; k <= 5; ++k)
        commit (*probe, { BlockCategory::measured, 1000, 0, 0, 0, 0, k });
    probe->disarm();
    EXPECT_EQ (agg.stopAndCollect().series[Agg::wallUs].samples.size(), 5u);

    // The same aggregator, the next window: nothing of the first one is left.
    probe->resetAndArm (48000.0, 256, 1.0e9);
    agg.startWindow (nanosecondOptions());
    commit (*probe, { BlockCategory::no_work });
    // A skipped block raises its category count without putting a record in the ring, so
    // blocksObserved below stays at 1.
    probe->countSkipped (BlockCategory::undersize);
    probe->disarm();
    const auto r = agg.stopAndCollect();

    EXPECT_EQ (r.blocksObserved, 1u);
    EXPECT_EQ (r.blocksByCategory[(size_t) BlockCategory::undersize], 1u);
    EXPECT_EQ (r.coreClassBlocksUnknown, 0u);
    for (const auto& s : r.series)
    {
        EXPECT_EQ (s.count, 0.0);
        EXPECT_EQ (s.max, 0.0);
        EXPECT_EQ (s.p999, 0.0);
    }
    // With no measured blocks there is nothing to divide by, and the rates are expected to be
    // plain zeros, not NaN.
    EXPECT_EQ (r.cpuZeroDeltaRate, 0.0);
    EXPECT_EQ (r.migrationRate, 0.0);
    EXPECT_EQ (r.stallNegativeRate, 0.0);
    EXPECT_EQ (r.decompositionResidualP99, 0.0);
}

//==============================================================================
TEST (ProbeAggregatorStatistics, NearestRankPercentilesAndPopulationMoments)
{
    struct Case
    {
        std::vector<double> samples; // unsorted
        double min, max, mean, stdev, p50, p90, p95, p99, p999;
    };

    std::vector<double> thousand;
    for (int i = 1000; i >= 1; --i)
        thousand.push_back (i);

    // The nearest rank is p * n rounded up. For {30, 10, 20}, p50 gives 1.5, so rank 2 and the
    // value 20, while p90 gives 2.7, so rank 3 and the value 30. The deviation divides by n and
    // not by n - 1: the eight-value case has squared distances adding up to 32, and the root of 32
    // / 8 is 2.
    const Case cases[] = {
        { { 7.5 }, 7.5, 7.5, 7.5, 0.0, 7.5, 7.5, 7.5, 7.5, 7.5 },
        { { 30, 10, 20 }, 10, 30, 20, std::sqrt (200.0 / 3.0), 20, 30, 30, 30, 30 },
        { { 9, 2, 4, 4, 5, 4, 7, 5 }, 2, 9, 5, 2, 4, 9, 9, 9, 9 },
        { thousand, 1, 1000, 500.5, std::sqrt ((1000.0 * 1000.0 - 1.0) / 12.0), 500, 900, 950, 990, 999 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.samples.size());
        Agg::MetricSeries s;
        s.available = true;
        s.samples = c.samples;
        Agg::finishSeries (s);

        EXPECT_TRUE (std::is_sorted (s.samples.begin(), s.samples.end()));
        EXPECT_EQ (s.count, (double) c.samples.size());
        EXPECT_DOUBLE_EQ (s.min, c.min);
        EXPECT_DOUBLE_EQ (s.max, c.max);
        EXPECT_DOUBLE_EQ (s.mean, c.mean);
        EXPECT_NEAR (s.stdev, c.stdev, 1e-9);
        EXPECT_DOUBLE_EQ (s.p50, c.p50);
        EXPECT_DOUBLE_EQ (s.p90, c.p90);
        EXPECT_DOUBLE_EQ (s.p95, c.p95);
        EXPECT_DOUBLE_EQ (s.p99, c.p99);
        EXPECT_DOUBLE_EQ (s.p999, c.p999);
    }

    // Ranks are kept within 1..n.
    EXPECT_EQ (Agg::nearestRank ({ 1, 2, 3 }, 0.0), 1.0);
    // 1.5 * 3 asks for rank 5, which is cut back to 3. An empty list has no rank at all and gives
    // 0.
    EXPECT_EQ (Agg::nearestRank ({ 1, 2, 3 }, 1.5), 3.0);
    EXPECT_EQ (Agg::nearestRank ({}, 0.5), 0.0);

    // An unavailable series drops whatever it holds and keeps zero statistics.
    Agg::MetricSeries off;
    off.samples = { 1, 2, 3 };
    Agg::finishSeries (off);
    EXPECT_TRUE (off.samples.empty());
    EXPECT_EQ (off.count, 0.0);
    EXPECT_EQ (off.p50, 0.0);
}

//==============================================================================
// Sees every record the drain accepts, in order.
class RecordingAggregator : public Agg
{
public:
    RecordingAggregator (Probe& p, std::uint64_t maxNumber)
        : Agg (p),
          seen (maxNumber + 1, 0)
    {
    }
    ~RecordingAggregator() override { stopAndCollect(); } // the thread must not outlive this class

    std::vector<std::uint8_t> seen; // by record number (entryTicks)
    std::uint64_t duplicates = 0, outOfRange = 0, outOfOrder = 0, lastNumber = 0;

private:
    void recordAccepted (const Probe::RecordData& r) override
    {
        const auto k = r.entryTicks;
        if (k == 0 || k >= seen.size())
        {
            ++outOfRange;
            return;
        }
        if (seen[k]++ != 0)
            ++duplicates;
        // Numbers may skip ahead where the ring dropped records, but they must rise strictly. A
        // repeat of the last number therefore counts as a duplicate and as out of order.
        if (k <= lastNumber)
            ++outOfOrder;
        lastNumber = k;
    }
};

TEST_F (ProbeAggregatorTest, FiveMillionNumberedRecordsWhileDrainingNoneTwiceNoneEmpty)
{
    constexpr std::uint64_t committed = 5000000;
    RecordingAggregator agg (*probe, committed);
    auto options = nanosecondOptions();
    options.seriesCapacity = 16000;
    agg.startWindow (options);

    std::uint64_t measuredCommitted = 0;
    for (std::uint64_t k = 1; k <= committed; ++k)
    {
        // Every 16th block is measured, so the series fill without taking gigabytes.
        const bool measured = k % 16 == 0;
        measuredCommitted += measured ? 1 : 0;
        // The record number doubles as the wall time, so each measured block has a different
        // duration and can be recognised in the sorted series. Five million fits easily in 32
        // bits.
        commit (*probe,
                { measured ? BlockCategory::measured : BlockCategory::no_work, static_cast<std::uint32_t> (k), 0, 0, 0,
                  Probe::cpuNotSampled, k });

        // Now and then let the drain catch up; in between the ring runs full and drops.
        if (k % 50000 == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    probe->disarm();
    const auto r = agg.stopAndCollect();

    std::uint64_t accepted = 0;
    for (auto s : agg.seen)
        accepted += s != 0 ? 1 : 0;

    EXPECT_EQ (agg.duplicates, 0u);
    EXPECT_EQ (agg.outOfRange, 0u); // no zeroed or foreign slot taken as a record
    EXPECT_EQ (agg.outOfOrder, 0u);
    EXPECT_EQ (r.ringTorn, 0u);
    EXPECT_EQ (r.blocksObserved, accepted);
    // Each committed record was either drained or counted as dropped; a gap here would mean a
    // silent loss.
    EXPECT_EQ (accepted + r.ringDropped, committed);
    // The category counts include the dropped records, unlike blocksObserved, so they add up to
    // everything committed.
    EXPECT_EQ (r.blocksByCategory[0] + r.blocksByCategory[1], committed);
    EXPECT_EQ (r.blocksByCategory[0], measuredCommitted);
    EXPECT_GT (accepted, static_cast<std::uint64_t> (Probe::ringSize)); // the ring wrapped
    EXPECT_LE (r.ringHighWater, Probe::ringSize - 1);

    // The wall series holds each accepted measured block once, numbered, never a zero.
    const auto& wall = r.series[Agg::wallUsRaw].samples;
    EXPECT_EQ (wall.size(), r.coreClassBlocksUnknown);
    // The series is sorted, so a block taken twice would show up as two equal neighbours.
    EXPECT_TRUE (std::adjacent_find (wall.begin(), wall.end()) == wall.end());
    ASSERT_FALSE (wall.empty());
    EXPECT_GT (wall.front(), 0.0);
}

//==============================================================================
// Holds the drain inside one record for longer than the stop's patience.
class SlowAggregator : public Agg
{
public:
    using Agg::Agg;
    // The drain thread calls recordAccepted, so it has to be stopped while this override and its
    // atomics still exist.
    ~SlowAggregator() override { stopAndCollect(); }

    std::atomic<bool> entered { false };
    std::atomic<int> hookCalls { 0 };

private:
    void recordAccepted (const Probe::RecordData&) override
    {
        if (hookCalls.fetch_add (1) == 0)
        {
            entered = true;
            std::this_thread::sleep_for (std::chrono::milliseconds (Agg::stopWaitMs + 700));
        }
    }
};

TEST_F (ProbeAggregatorTest, StopWaitsForADrainThatOutlastsItsPatienceInsteadOfKillingIt)
{
    SlowAggregator agg (*probe);
    agg.startWindow (nanosecondOptions());
    commit (*probe, { BlockCategory::measured, 4000 });

    // Without this wait the stop could come before the drain has picked up the first record, and
    // the delay would not be exercised.
    while (! agg.entered)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    // Committed while the drain is still held in the first record, so it can be read only after
    // that hook returns.
    commit (*probe, { BlockCategory::measured, 6000 });
    probe->disarm();
    const auto r = agg.stopAndCollect();

    // The drain that was held finished its record and went on; nothing was read twice.
    EXPECT_FALSE (agg.isThreadRunning());
    EXPECT_EQ (agg.hookCalls.load(), 2);
    EXPECT_EQ (r.blocksObserved, 2u);
    ASSERT_EQ (r.series[Agg::wallUs].samples.size(), 2u);
    EXPECT_DOUBLE_EQ (r.series[Agg::wallUs].samples[0], 4.0);
    EXPECT_DOUBLE_EQ (r.series[Agg::wallUs].samples[1], 6.0);
}

} // namespace
} // namespace ko
