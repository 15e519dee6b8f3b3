/*
 * Pins the exact text a RunRecord renders for its timing figures and histogram descriptions. Each
 * test fills a record in memory, mostly through series() and fillStats(), calls toKeyValues() and
 * compares the resulting strings, so nothing is measured. The map is a snapshot: a change made to
 * the record afterwards shows after another call. A missing key and an empty value mean different
 * things here. A key is absent when a series does not offer that figure, and blank when the figure
 * is offered but its inputs are unavailable.
 */
#include "Bench/Crc32.h"
#include "Bench/FixedHistogram.h"
#include "Bench/Records/RunRecord.h"
#include "RecordKeyLookup.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace ko
{
namespace
{
using KeyValues = RunRecord::KeyValues;

using test::at;

// Returns a reference into the record itself, so assigning through it edits what toKeyValues()
// will later read. The index comes from the ProbeAggregator enumerators and is not checked here.
ProbeAggregator::MetricSeries& series (RunRecord& r, int index)
{
    return r.probe.series[(size_t) index];
}

// Stores the same numbers whether or not the series is available. An unavailable series therefore
// still holds figures, and a blank in the output proves that the flag was consulted and not that
// the data was empty.
void fillStats (ProbeAggregator::MetricSeries& s, bool available)
{
    s.available = available;
    s.unavailableReason = available ? "" : "cpu_clock_off";
    // These whole numbers below ten each render as five characters, for example 5.0 as 5.000,
    // which the length check in the first test relies on.
    s.min = 1.0;
    s.max = 9.0;
    s.mean = 5.0;
    s.stdev = 2.0;
    s.p50 = 4.0;
    s.p90 = 7.0;
    s.p95 = 8.0;
    // Four decimals here show the rounding to three, giving 1234.568, and the zero in p999 shows
    // that a real zero prints as 0.000 and is not taken for missing.
    s.p99 = 1234.5678;
    s.p999 = 0.0;
}

TEST (RunRecordMetricKeys, EachSeriesPublishesItsStatisticsOnlyWhileAvailable)
{
    // Which statistics each series publishes; a series not in a column has no such key.
    const struct
    {
        const char* word;
        int index;
        const char* stats;
    } columns[] = {
        { "wall_us", ProbeAggregator::wallUs, "min max mean p50 p95 p99 p999 p_source" },
        { "own_us", ProbeAggregator::ownUs, "min max mean stdev p50 p90 p95 p99 p999 p_source" },
        { "offcpu_us", ProbeAggregator::offcpuUs, "max mean p50 p95 p99 p999" },
        { "join_us", ProbeAggregator::joinUs, "min max mean p50 p95 p99 p999 p_source" },
        { "stall_us", ProbeAggregator::stallUs, "min max mean p50 p95 p99 p999 p_source" },
        { "wake_us", ProbeAggregator::wakeUs, "min max mean p50 p95 p99 p_source" },
        { "tail_us", ProbeAggregator::tailUs, "max mean p99" },
        { "own_us_raw", ProbeAggregator::ownUsRaw, "p50 p99" },
        { "stall_us_raw", ProbeAggregator::stallUsRaw, "p50 p99" },
    };
    const juce::StringArray all
        = juce::StringArray::fromTokens ("min max mean stdev p50 p90 p95 p99 p999 p_source", false);

    for (const bool available : { true, false })
    {
        RunRecord record;
        for (const auto& c : columns)
            fillStats (series (record, c.index), available);
        // wall_us_raw publishes nothing; give it numbers that would show.
        fillStats (series (record, ProbeAggregator::wallUsRaw), true);
        const auto kv = record.toKeyValues();
        // The total is the same in both passes, so availability blanks values without removing
        // keys. It also catches stray keys that the table does not look for, such as any from
        // wall_us_raw. Adding or removing a key in the record means updating this number.
        EXPECT_EQ (kv.size(), 271u);

        for (const auto& c : columns)
        {
            const auto published = juce::StringArray::fromTokens (c.stats, false);
            for (const auto& stat : all)
            {
                const auto key = juce::String ("metric.") + c.word + "." + stat;
                if (! published.contains (stat))
                {
                    EXPECT_EQ (kv.count (key), 0u) << key;
                    continue;
                }
                const auto value = at (kv, key);
                if (! available)
                    EXPECT_EQ (value, "") << key;
                else if (stat == "p99")
                    EXPECT_EQ (value, "1234.568") << key;
                else if (stat == "p999")
                    EXPECT_EQ (value, "0.000") << key;
                else if (stat == "p_source")
                    EXPECT_EQ (value, "exact_order_statistic") << key;
                else
                    EXPECT_TRUE (value.length() == 5 && value.endsWith (".000")) << key << " = " << value;
            }
        }

        EXPECT_EQ (at (kv, "metric.own_us.available"), available ? "1" : "0");
        EXPECT_EQ (at (kv, "metric.own_us.unavailable_reason"), available ? "" : "cpu_clock_off");
        EXPECT_EQ (at (kv, "metric.stall_us.unavailable_reason"), available ? "" : "cpu_clock_off");
        EXPECT_EQ (at (kv, "metric.own_us.scope"), available ? "audio_thread_oncpu" : "");
        EXPECT_EQ (at (kv, "metric.stall_us.model"), available ? "offcpu_minus_join_wall_lower_bound" : "");
        // This text is expected in both passes, unlike the scope and model above, which go blank
        // with their series.
        EXPECT_EQ (at (kv, "metric.own_us.excludes"), "post_probe_instrumentation_and_click_detector");
    }
}

TEST (RunRecordMetricKeys, ScalarFiguresAndStallRates)
{
    RunRecord record;
    auto& p = record.probe;
    p.blocksObserved = 9000;
    p.blocksByCategory[(size_t) BlockCategory::lock_failed] = 3;
    p.blocksByCategory[(size_t) BlockCategory::zero_samples] = 1;
    p.ringHighWater = 17;
    // Rates print with four decimals, so 0.00005 becomes 0.0001, while microsecond figures print
    // with three.
    p.migrationRate = 0.00005;
    p.stallNegativeRate = 0.0125;
    p.stallNegativeP01 = -0.4;
    p.wakeRelatchCount = 2;
    record.ringCapacity = 65536;
    record.xruns = 0;
    record.blocksExpected = 9001;
    record.budgetUs = 5333.3333;
    auto kv = record.toKeyValues();

    EXPECT_EQ (at (kv, "metric.blocks_observed"), "9000");
    EXPECT_EQ (at (kv, "metric.blocks_skipped.lock_failed"), "3");
    EXPECT_EQ (at (kv, "metric.blocks_skipped.zero_samples"), "1");
    EXPECT_EQ (at (kv, "metric.blocks_skipped.no_work"), "0");
    EXPECT_EQ (at (kv, "metric.ring.high_water"), "17");
    EXPECT_EQ (at (kv, "metric.ring.capacity"), "65536");
    EXPECT_EQ (at (kv, "metric.xruns"), "0");
    EXPECT_EQ (at (kv, "metric.blocks_expected"), "9001");
    EXPECT_EQ (at (kv, "metric.budget_us"), "5333.333");
    EXPECT_EQ (at (kv, "metric.migration_rate"), "0.0001");
    EXPECT_EQ (at (kv, "metric.wake_us.relatch_count"), "2");
    // The stall figures follow the stall series.
    EXPECT_EQ (at (kv, "metric.stall_us.negative_rate"), "");
    series (record, ProbeAggregator::stallUs).available = true;
    kv = record.toKeyValues();
    EXPECT_EQ (at (kv, "metric.stall_us.negative_rate"), "0.0125");
    EXPECT_EQ (at (kv, "metric.stall_us.negative_p01"), "-0.400");
}

TEST (RunRecordMetricKeys, CorrectedOwnTimeIntervalNeedsFloorRateAndOwnSeries)
{
    // At 24 MHz the floor of 48 and 72 ticks is 2 and 3 us. The interval subtracts the larger
    // floor for its low end and the smaller for its high end, so a raw p50 of 10 gives 7 to 8. The
    // systematic error is half the floor's spread, 0.5 us.
    auto make = []
    {
        RunRecord r;
        r.cpuTicksHz = 24000000.0;
        r.calib.floorMeasured = true;
        r.calib.floorCpuP50 = 48;
        r.calib.floorCpuP99 = 72;
        series (r, ProbeAggregator::ownUs).available = true;
        auto& raw = series (r, ProbeAggregator::ownUsRaw);
        raw.available = true;
        raw.p50 = 10.0;
        raw.p99 = 20.0;
        return r;
    };
    // Same order as the five expectations in each case. The last key needs no raw series, so it
    // survives the raw series being off.
    const char* const keys[] = { "metric.own_us.p50_lo", "metric.own_us.p50_hi", "metric.own_us.p99_lo",
                                 "metric.own_us.p99_hi", "metric.own_us.sys_err_us" };

    const struct
    {
        const char* name;
        std::function<void (RunRecord&)> change;
        std::array<const char*, 5> expect;
    } cases[] = {
        { "complete", [] (RunRecord&) {}, { "7.000", "8.000", "17.000", "18.000", "0.500" } },
        { "calibration rate when the record has none",
          [] (RunRecord& r)
          {
              // With 48 MHz from the calibration the same ticks are 1 and 1.5 us, which halves the
              // error to 0.25.
              r.cpuTicksHz = -1.0;
              r.calib.tscHz = 48000000.0;
          },
          { "8.500", "9.000", "18.500", "19.000", "0.250" } },
        { "no floor", [] (RunRecord& r) { r.calib.floorMeasured = false; }, { "", "", "", "", "" } },
        { "no rate", [] (RunRecord& r) { r.cpuTicksHz = -1.0; }, { "", "", "", "", "" } },
        { "own series off",
          [] (RunRecord& r) { series (r, ProbeAggregator::ownUs).available = false; },
          { "", "", "", "", "" } },
        { "raw series off",
          [] (RunRecord& r) { series (r, ProbeAggregator::ownUsRaw).available = false; },
          { "", "", "", "", "0.500" } },
        { "floor p99 below p50", [] (RunRecord& r) { r.calib.floorCpuP99 = 40; }, { "", "", "", "", "" } },
    };

    for (const auto& c : cases)
    {
        auto record = make();
        c.change (record);
        const auto kv = record.toKeyValues();
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ (at (kv, keys[i]), c.expect[i]) << c.name << ": " << keys[i];
    }
}

TEST (RunRecordMetricKeys, HistogramKeysAlwaysDescribeTheSeriesLadder)
{
    const struct
    {
        const char* word;
        int index;
        FixedHistogram::Ladder ladder;
    } cases[] = {
        { "wall_us", ProbeAggregator::wallUs, FixedHistogram::Ladder::dur_us_v1 },
        { "own_us", ProbeAggregator::ownUs, FixedHistogram::Ladder::dur_us_v1 },
        { "join_us", ProbeAggregator::joinUs, FixedHistogram::Ladder::dur_us_v1 },
        { "stall_us", ProbeAggregator::stallUs, FixedHistogram::Ladder::stall_us_v1 },
        { "wake_us", ProbeAggregator::wakeUs, FixedHistogram::Ladder::wake_us_v1 },
    };

    RunRecord never; // histograms never reset
    RunRecord wrong; // every histogram reset to a ladder of its own choosing
    // Each histogram gets a ladder other than the one its keys must name, which shows that the
    // keys follow the series and not the histogram's own state.
    for (const auto& c : cases)
        series (wrong, c.index)
            .hist.reset (c.ladder == FixedHistogram::Ladder::dur_us_v1 ? FixedHistogram::Ladder::wake_us_v1
                                                                       : FixedHistogram::Ladder::dur_us_v1);

    for (const auto* record : { &never, &wrong })
    {
        const auto kv = record->toKeyValues();
        for (const auto& c : cases)
        {
            const auto prefix = juce::String ("hist.") + c.word;
            EXPECT_EQ (at (kv, prefix + ".bins"), juce::String (FixedHistogram::binCount (c.ladder))) << prefix;
            EXPECT_EQ (at (kv, prefix + ".edges_id"), FixedHistogram::ladderId (c.ladder)) << prefix;
            EXPECT_EQ (at (kv, prefix + ".edges_hash"), bench::hex8 (FixedHistogram::edgesHashFor (c.ladder)))
                << prefix;
        }
        EXPECT_EQ (kv.count ("hist.offcpu_us.bins"), 0u);
    }
}
} // namespace
} // namespace ko
