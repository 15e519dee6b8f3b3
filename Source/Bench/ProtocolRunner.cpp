/*
 * Maps metric names to probe series and judges whether two groups of control runs agree. One
 * lookup, sourceOf(), serves both the field name and the value, so a reported key and its number
 * come from the same choice. evaluateAba() passes the primary and the stall values through judge()
 * separately, then copies one of the two verdicts into the headline. The functions share no state,
 * and the caller collects the values of each run.
 */
#include "ProtocolRunner.h"

#include "Bench/Crc32.h"

#include <algorithm>
#include <cmath>

namespace ko
{
namespace
{
juce::String normalised (const juce::String& metric)
{
    return metric.trim().toLowerCase();
}

struct MetricSource
{
    const char* field;
    int series;
    bool median;
};

// The flag selects p50 instead of p99 and has to agree with the suffix of the field name. Unknown
// names, including an empty one, fall through to the last entry.
MetricSource sourceOf (const juce::String& metric)
{
    const auto m = normalised (metric);
    if (m == "own_raw_p50")
        return { "metric.own_us_raw.p50", ProbeAggregator::ownUsRaw, true };
    if (m == "stall_raw_p99")
        return { "metric.stall_us_raw.p99", ProbeAggregator::stallUsRaw, false };
    if (m == "wall_p99")
        return { "metric.wall_us_raw.p99", ProbeAggregator::wallUsRaw, false };
    return { "metric.own_us_raw.p99", ProbeAggregator::ownUsRaw, false };
}

// Nearest rank: for an even count the lower of the two middle values, so the median is
// always one of the measured runs.
double medianOf (std::vector<double> values)
{
    // Sorts its own copy, so the caller keeps its values in run order. The list must not be empty;
    // judge() makes sure of that by asking for two values in each group.
    std::sort (values.begin(), values.end());
    const auto n = static_cast<long long> (values.size());
    // Four values give rank 2, so {3, 1, 4, 2} yields 2 rather than 2.5.
    auto rank = static_cast<long long> (std::ceil (static_cast<double> (n) * 0.5));
    rank = std::clamp (rank, 1LL, n);
    return values[static_cast<size_t> (rank - 1)];
}

double rangeOf (const std::vector<double>& values)
{
    const auto [lo, hi] = std::minmax_element (values.begin(), values.end());
    return *hi - *lo;
}

void judge (ProtocolRunner::AbaMetricResult& r, const std::vector<double>& a1, const std::vector<double>& a2, double k)
{
    // A single value has no spread to compare the drift with, so each group needs two. Otherwise
    // the outcome is "unknown" with closed set, and callers must read `valid` or `outcome` to tell
    // it from a real closure.
    r.valid = a1.size() >= 2 && a2.size() >= 2;
    if (! r.valid)
    {
        r.outcome = "unknown";
        r.closed = true;
        r.driftPct = 0.0;
        r.noisePct = 0.0;
        r.absDrift = -1.0;
        return;
    }

    const auto m1 = medianOf (a1);
    const auto m2 = medianOf (a2);
    // The wider of the two groups sets the tolerance.
    const auto noise = std::max (rangeOf (a1), rangeOf (a2));
    const auto drift = m2 - m1;

    // Percentages are relative to the A1 median and stay 0 when that is not positive. The verdict
    // below uses the absolute values and does not depend on them.
    r.driftPct = m1 > 0.0 ? drift / m1 * 100.0 : 0.0;
    r.noisePct = m1 > 0.0 ? noise / m1 * 100.0 : 0.0;
    // With A1 {100, 104, 102} and A2 {105, 107, 106} the medians are 102 and 106, the drift 4 and
    // the noise 4: closed for k = 1, open for k = 0.5. When neither group has any spread, only a
    // drift of exactly 0 closes.
    r.closed = std::abs (drift) <= k * noise;
    r.outcome = r.closed ? "closed" : "open";
    r.absDrift = std::abs (m2 - m1);
}
} // namespace

juce::String ProtocolRunner::mintProtocolId (const juce::String& label, juce::Time t)
{
    const auto stamp = t.formatted ("%Y%m%d-%H%M");
    // The stamp stops at the minute, so the milliseconds in the hashed text are what set apart
    // protocols with the same label started within one minute.
    const auto text = label + "\n@" + juce::String (t.toMilliseconds());
    return stamp + "-" + bench::hex8 (bench::crc32 (text));
}

juce::String ProtocolRunner::abaMetricFieldName (const juce::String& metric)
{
    return sourceOf (metric).field;
}

bool ProtocolRunner::abaMetricValue (const ProbeAggregator::Result& probe, const juce::String& metric, double& out)
{
    out = 0.0;
    const auto source = sourceOf (metric);
    const auto& series = probe.series[static_cast<size_t> (source.series)];
    // The count is filled in when a series is finished, so this needs the result of
    // stopAndCollect().
    if (! series.available || series.count <= 0.0)
        return false;

    out = source.median ? series.p50 : series.p99;
    return std::isfinite (out);
}

ProtocolRunner::AbaResult ProtocolRunner::evaluateAba (const std::vector<double>& a1Primary,
                                                       const std::vector<double>& a2Primary,
                                                       const std::vector<double>& a1Stall,
                                                       const std::vector<double>& a2Stall,
                                                       const juce::String& metric,
                                                       double k)
{
    const auto m = normalised (metric);
    const bool stallPreferred = m == "stall_raw_p99";
    // When the stall metric is chosen it already has its own slot, so the primary slot is labelled
    // as the own-time p99. The caller must then pass own-time p99 values as the primary lists.
    const auto primaryMetric = stallPreferred ? juce::String ("own_raw_p99") : m;

    AbaResult result;
    result.primary.field = abaMetricFieldName (primaryMetric);
    result.stall.field = abaMetricFieldName ("stall_raw_p99");
    judge (result.primary, a1Primary, a2Primary, k);
    judge (result.stall, a1Stall, a2Stall, k);

    // An open result anywhere decides the protocol; the chosen metric wins ties.
    const auto& preferred = stallPreferred ? result.stall : result.primary;
    const auto& other = stallPreferred ? result.primary : result.stall;
    // "unknown" does not count as open: if the preferred metric is unknown and the other is
    // closed, the headline is unknown.
    if (preferred.outcome == "open")
        result.headline = preferred;
    else if (other.outcome == "open")
        result.headline = other;
    else
        result.headline = preferred;
    return result;
}
} // namespace ko
