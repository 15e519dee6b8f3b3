/*
 * Checks the static functions of ProtocolRunner that judge and name a protocol run. The first two
 * tests feed evaluateAba with control values from before and after the variant and check whether
 * the drift stays within the noise, and which of the two metrics makes the headline. The next two
 * check how a metric name selects a record key and a value from a probe result. The last one pins
 * down the format of the protocol id.
 */
#include "Bench/ProtocolRunner.h"

#include "Bench/Crc32.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ko
{
namespace
{
using List = std::vector<double>;

TEST (ProtocolRunner, AbaClosureOnOneMetric)
{
    struct Case
    {
        List a1, a2;
        const char* outcome;
        bool valid;
        double driftPct, noisePct, absDrift;
    };
    // The middle value of each list is compared, and the noise is the larger of the two spreads,
    // both given as a percentage of the first middle value. In the first row the middles are 100
    // and 101, so the drift is 1, and both spreads are 2: 1 <= 2 closes. In the sixth row the
    // lower middle of four values is 200 and the spread 300, which gives 150 percent. Fewer than
    // two values on either side give "unknown" with an absDrift of -1.
    const Case cases[] = {
        { { 100, 102 }, { 101, 103 }, "closed", true, 1.0, 2.0, 1.0 },
        { { 100, 100 }, { 105, 105 }, "open", true, 5.0, 0.0, 5.0 },
        { { 100, 100 }, { 100, 100 }, "closed", true, 0.0, 0.0, 0.0 },   // equality closes
        { { 100, 100, 100 }, { 100, 100, 101 }, "closed", true, 0.0, 1.0, 0.0 },
        { { 0, 0 }, { 0, 1 }, "closed", true, 0.0, 0.0, 0.0 },           // m1 = 0: no percentages
        { { 100, 200, 300, 400 }, { 200, 210 }, "closed", true, 0.0, 150.0, 0.0 }, // lower middle value
        { { 100 }, { 100, 200 }, "unknown", false, 0.0, 0.0, -1.0 },
        { {}, {}, "unknown", false, 0.0, 0.0, -1.0 },
    };
    for (const auto& c : cases)
    {
        const auto r = ProtocolRunner::evaluateAba (c.a1, c.a2, {}, {}, "own_raw_p99", 1.0).primary;
        EXPECT_EQ (r.outcome, c.outcome);
        EXPECT_EQ (r.valid, c.valid);
        // An unknown outcome also reads as closed, so code that needs a proven closure must look
        // at valid as well.
        EXPECT_EQ (r.closed, juce::String (c.outcome) != "open");
        EXPECT_DOUBLE_EQ (r.driftPct, c.driftPct);
        EXPECT_DOUBLE_EQ (r.noisePct, c.noisePct);
        EXPECT_DOUBLE_EQ (r.absDrift, c.absDrift);
        EXPECT_EQ (r.field, "metric.own_us_raw.p99");
    }
}

TEST (ProtocolRunner, HeadlineIsTheOpenResultElseThePreferredOne)
{
    const List closedA { 100, 102 }, closedB { 101, 103 };
    const List openA { 100, 100 }, openB { 105, 105 };

    // The stall metric is preferred but closed: the open primary result decides.
    auto r = ProtocolRunner::evaluateAba (openA, openB, closedA, closedB, " Stall_Raw_P99", 1.0);
    EXPECT_EQ (r.primary.field, "metric.own_us_raw.p99");
    EXPECT_EQ (r.stall.field, "metric.stall_us_raw.p99");
    EXPECT_EQ (r.headline.field, "metric.own_us_raw.p99");
    EXPECT_EQ (r.headline.outcome, "open");

    // Both open: the preferred (stall) one.
    r = ProtocolRunner::evaluateAba (openA, openB, openA, openB, "stall_raw_p99", 1.0);
    EXPECT_EQ (r.headline.field, "metric.stall_us_raw.p99");

    // Both unknown: the preferred one, unknown.
    r = ProtocolRunner::evaluateAba ({ 1 }, { 1 }, { 1 }, { 1 }, "wall_p99", 1.0);
    EXPECT_EQ (r.headline.field, "metric.wall_us_raw.p99");
    EXPECT_EQ (r.headline.outcome, "unknown");

    // The primary metric closed, the stall metric open: the stall result decides.
    r = ProtocolRunner::evaluateAba (closedA, closedB, openA, openB, "own_raw_p50", 1.0);
    EXPECT_EQ (r.headline.field, "metric.stall_us_raw.p99");
    EXPECT_DOUBLE_EQ (r.headline.absDrift, 5.0);

    // A larger factor closes what k = 1 leaves open.
    r = ProtocolRunner::evaluateAba ({ 100, 104 }, { 110, 110 }, {}, {}, "own_raw_p99", 3.0);
    EXPECT_EQ (r.primary.outcome, "closed");
}

TEST (ProtocolRunner, MetricNamesMapToRecordKeysAndSeries)
{
    ProbeAggregator::Result probe;
    auto fill = [&probe] (int index, double p50, double p99) {
        auto& s = probe.series[static_cast<size_t> (index)];
        s.available = true;
        s.count = 10;
        s.p50 = p50;
        s.p99 = p99;
    };
    fill (ProbeAggregator::ownUsRaw, 11, 12);
    fill (ProbeAggregator::stallUsRaw, 21, 22);
    fill (ProbeAggregator::wallUsRaw, 31, 32);
    // Filled with different numbers to catch a mix-up: "wall_p99" has to read the raw wall series
    // and give 32, not 42.
    fill (ProbeAggregator::wallUs, 41, 42);

    struct Case
    {
        const char* name;
        const char* field;
        double value;
    };
    // An unknown name such as "cpu" falls back to the raw own p99, for the key and the value
    // alike.
    const Case cases[] = {
        { "own_raw_p50", "metric.own_us_raw.p50", 11 },
        { "Own_Raw_P50 ", "metric.own_us_raw.p50", 11 },
        { "own_raw_p99", "metric.own_us_raw.p99", 12 },
        { "stall_raw_p99", "metric.stall_us_raw.p99", 22 },
        { "wall_p99", "metric.wall_us_raw.p99", 32 },
        { "cpu", "metric.own_us_raw.p99", 12 },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (ProtocolRunner::abaMetricFieldName (c.name), c.field) << c.name;
        double out = -1;
        EXPECT_TRUE (ProtocolRunner::abaMetricValue (probe, c.name, out)) << c.name;
        EXPECT_EQ (out, c.value) << c.name;
    }
}

TEST (ProtocolRunner, MetricValueIsMissingForAnUnavailableEmptyOrNonFiniteSeries)
{
    ProbeAggregator::Result probe;
    auto& own = probe.series[ProbeAggregator::ownUsRaw];
    double out = -1;

    own.p99 = 5; // not available
    EXPECT_FALSE (ProtocolRunner::abaMetricValue (probe, "own_raw_p99", out));
    // A refused value overwrites the caller's -1 with 0, and the stale p99 of 5 does not leak out.
    EXPECT_EQ (out, 0.0);

    own.available = true; // available, no samples
    EXPECT_FALSE (ProtocolRunner::abaMetricValue (probe, "own_raw_p99", out));
    EXPECT_EQ (out, 0.0);

    own.count = 3;
    own.p99 = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE (ProtocolRunner::abaMetricValue (probe, "own_raw_p99", out));
    // Here the NaN does reach the caller, so the return value has to be checked before out is
    // used.
    EXPECT_TRUE (std::isnan (out));
}

TEST (ProtocolRunner, ProtocolIdIsTheLocalMinuteAndTheHashOfLabelAndInstant)
{
    // Months count from 0 in juce::Time, so 2 is March and appears as 03 in the id. The final true
    // makes it local time.
    const juce::Time t (2024, 2, 9, 7, 5, 30, 250, true);
    const auto id = ProtocolRunner::mintProtocolId ("smoke", t);

    EXPECT_EQ (id, "20240309-0705-" + bench::hex8 (bench::crc32 ("smoke\n@" + juce::String (t.toMilliseconds()))));
    EXPECT_EQ (id, ProtocolRunner::mintProtocolId ("smoke", t));
    // One millisecond later the date and minute are the same, so only the hash keeps the two ids
    // apart.
    EXPECT_NE (id, ProtocolRunner::mintProtocolId ("smoke", t + juce::RelativeTime::milliseconds (1)));
    EXPECT_NE (id, ProtocolRunner::mintProtocolId ("smoke2", t));

    const auto empty = ProtocolRunner::mintProtocolId ({}, t);
    // Eight date digits, four time digits, eight hash digits and two dashes make 22, with or
    // without a label.
    EXPECT_EQ (empty.length(), 22);
    EXPECT_NE (empty.fromLastOccurrenceOf ("-", false, false), "00000000");
}
} // namespace
} // namespace ko
