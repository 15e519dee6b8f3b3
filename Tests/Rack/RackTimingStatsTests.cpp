#include "RackFixture.h"

#include "Platform/HostClock.h"

#include <cmath>

using namespace ko;

class RackTimingStatsReadOut : public ko::test::RackFixture
{
protected:
    static constexpr std::uint64_t msTicks = 1000000; // one millisecond of nowNanos ticks

    void fillRing (const std::vector<std::uint64_t>& entries)
    {
        for (size_t i = 0; i < RackTimingStats::ringSize; ++i)
            rack->blockTicks[i] = i < entries.size() ? entries[i] : 0;
    }
};

TEST_F (RackTimingStatsReadOut, BlockTimePercentilesIgnoreEmptyEntries)
{
    // Nothing processed yet: only the budget of the prepared block.
    auto none = rack->getProcessBlockTimingStats();
    EXPECT_EQ (none.samples, 0u);
    EXPECT_EQ (none.p50Ms, 0.0);
    EXPECT_EQ (none.maxMs, 0.0);
    EXPECT_DOUBLE_EQ (none.budgetMs, 256.0 / 48.0);

    // Two entries: the median index is round(0.5) = 1, the larger one.
    fillRing ({ 3 * msTicks, 1 * msTicks });
    auto two = rack->getProcessBlockTimingStats();
    EXPECT_EQ (two.samples, 2u);
    EXPECT_DOUBLE_EQ (two.p50Ms, 3.0);
    EXPECT_DOUBLE_EQ (two.meanMs, 2.0);
    EXPECT_DOUBLE_EQ (two.stdDevMs, 1.0);

    // 824 timed blocks (1..824 ms) and 200 from an empty rack.
    std::vector<std::uint64_t> entries;

    for (std::uint64_t i = 0; i < RackTimingStats::ringSize; ++i)
        entries.push_back (i < 200 ? 0 : (i - 199) * msTicks);

    fillRing (entries);
    const auto full = rack->getProcessBlockTimingStats();
    EXPECT_EQ (full.samples, 824u);
    EXPECT_DOUBLE_EQ (full.p50Ms, 413.0); // index round(823 x 0.5) = 412
    EXPECT_DOUBLE_EQ (full.p95Ms, 783.0); // index round(781.85) = 782
    EXPECT_DOUBLE_EQ (full.p99Ms, 816.0); // index round(814.77) = 815
    EXPECT_DOUBLE_EQ (full.maxMs, 824.0);
    EXPECT_DOUBLE_EQ (full.meanMs, 412.5);

    // The phase rings stay empty while detailTimingEnabled is off: all of the median is "rest".
    EXPECT_EQ (full.prepareMedianMs, 0.0);
    EXPECT_EQ (full.processMedianMs, 0.0);
    EXPECT_DOUBLE_EQ (full.restMs, full.p50Ms);
}

TEST_F (RackTimingStatsReadOut, PhaseMediansAppearWithTimingDetail)
{
    ko::test::addStandInChannel (*rack, RackChannel::mono, 0, 0);
    rack->detailTimingEnabled = true;

    for (int b = 0; b < 5; ++b)
    {
        auto block = deviceBlock (256, 0.1f);
        process (block);
    }

    const auto stats = rack->getProcessBlockTimingStats();
    EXPECT_EQ (stats.samples, 5u);
    EXPECT_GT (stats.prepareMedianMs, 0.0);
    EXPECT_GT (stats.processMedianMs, 0.0);
    EXPECT_DOUBLE_EQ (stats.restMs, std::max (0.0, stats.p50Ms - stats.prepareMedianMs - stats.processMedianMs));
}

TEST_F (RackTimingStatsReadOut, BenchmarkLoadDistribution)
{
    // Empty histogram: the click figures still come through.
    rack->discontinuities = 4;
    rack->worstDelta = 0.75f;
    auto empty = rack->collectBenchmark();
    EXPECT_EQ (empty.blocks, 0u);
    EXPECT_EQ (empty.clicks, 4);
    EXPECT_FLOAT_EQ (empty.worstDelta, 0.75f);
    EXPECT_EQ (empty.meanPct, 0.0);

    // Everything in the last bucket.
    rack->loadHistogram[300] = 1000;
    auto saturated = rack->collectBenchmark();
    EXPECT_EQ (saturated.blocks, 1000u);
    EXPECT_EQ (saturated.p50Pct, 300.0);
    EXPECT_EQ (saturated.p95Pct, 300.0);
    EXPECT_EQ (saturated.p99Pct, 300.0);
    EXPECT_EQ (saturated.maxPct, 300.0);
    EXPECT_DOUBLE_EQ (saturated.meanPct, 300.5);
    EXPECT_DOUBLE_EQ (saturated.jitterPct, 0.0);
    EXPECT_EQ (saturated.overDeadline, 1000u);

    // 90 blocks at 10 %, 9 at 50 %, 1 at 120 %.
    rack->loadHistogram[300] = 0;
    rack->loadHistogram[10] = 90;
    rack->loadHistogram[50] = 9;
    rack->loadHistogram[120] = 1;
    auto mixed = rack->collectBenchmark();
    EXPECT_EQ (mixed.blocks, 100u);
    EXPECT_EQ (mixed.p50Pct, 10.0);
    EXPECT_EQ (mixed.p95Pct, 50.0);
    EXPECT_EQ (mixed.p99Pct, 50.0);
    EXPECT_EQ (mixed.maxPct, 120.0);
    EXPECT_DOUBLE_EQ (mixed.meanPct, (90 * 10.5 + 9 * 50.5 + 120.5) / 100.0);
    EXPECT_EQ (mixed.overDeadline, 1u);
}

// The device thread's own figures: load histogram while enabled, late callbacks, clicks.
TEST_F (RackTimingStatsReadOut, BlocksFeedHistogramLateCountAndClickDetector)
{
    ko::test::addStandInChannel (*rack, RackChannel::mono, 0, 0);
    rack->histogramEnabled = true;
    rack->discontinuityDetect = true;

    auto quiet = deviceBlock (256, 0.0f);
    process (quiet);

    // 256 samples at 48 kHz is 5.33 ms: a callback 20 ms later is late by about 14.7 ms.
    juce::Thread::sleep (20);
    auto step = deviceBlock (256, 0.8f); // a jump of 0.8 from the last block's 0
    process (step);

    EXPECT_EQ (rack->histogramTotal.load(), 2u);
    EXPECT_EQ (rack->collectBenchmark().blocks, 2u);
    EXPECT_EQ (rack->blocksTimed.load(), 2u);
    EXPECT_EQ (rack->lateCallbacks.load(), 1);
    EXPECT_GT (rack->maxLateMs.load(), 14.0f);
    EXPECT_EQ (rack->discontinuities.load(), 1); // output 0 only; the others stay 0
    EXPECT_FLOAT_EQ (rack->worstDelta.load(), 0.8f);
}
