/*
 * Turns the probe results of a run record into named metric and histogram keys, handing many of
 * the values over with a flag that says whether they exist. writeMetricKeys drives it all: single
 * facts first, then the floor-corrected bounds for own time, then a walk over the published table,
 * which decides per series what statistics and histogram keys appear. Nothing is kept between
 * calls; the record goes in and the writer receives the output.
 */
#include "Bench/Crc32.h"
#include "Bench/Records/RunRecordKeyWriter.h"

namespace ko::recordkeys
{
namespace
{
using Series = ProbeAggregator::MetricSeries;

// One bit per statistic, so a table row can combine its set with | and drop a member with & ~.
// sSource selects the p_source text rather than a number.
enum Stat : unsigned
{
    sMin = 1u << 0,
    sMax = 1u << 1,
    sMean = 1u << 2,
    sStdev = 1u << 3,
    sP50 = 1u << 4,
    sP90 = 1u << 5,
    sP95 = 1u << 6,
    sP99 = 1u << 7,
    sP999 = 1u << 8,
    sSource = 1u << 9
};

// One row of the published table. index is a position in the probe's series array, and ladder
// matters only when hasHist is set; rows without a histogram leave it value-initialised and
// nothing reads it there.
struct Published
{
    const char* word;
    int index;
    unsigned stats;
    bool hasHist;
    FixedHistogram::Ladder ladder;
};

// Leaves out sStdev and sP90, which only the own_us row adds. Putting a bit in here adds a key to
// each row built from this set.
constexpr unsigned fullSet = sMin | sMax | sMean | sP50 | sP95 | sP99 | sP999 | sSource;

const Published published[] = {
    { "wall_us", ProbeAggregator::wallUs, fullSet, true, FixedHistogram::Ladder::dur_us_v1 },
    { "own_us", ProbeAggregator::ownUs, fullSet | sStdev | sP90, true, FixedHistogram::Ladder::dur_us_v1 },
    { "offcpu_us", ProbeAggregator::offcpuUs, sMax | sMean | sP50 | sP95 | sP99 | sP999, false, {} },
    { "join_us", ProbeAggregator::joinUs, fullSet, true, FixedHistogram::Ladder::dur_us_v1 },
    { "stall_us", ProbeAggregator::stallUs, fullSet, true, FixedHistogram::Ladder::stall_us_v1 },
    { "wake_us", ProbeAggregator::wakeUs, fullSet & ~sP999, true, FixedHistogram::Ladder::wake_us_v1 },
    { "tail_us", ProbeAggregator::tailUs, sMax | sMean | sP99, false, {} },
    { "own_us_raw", ProbeAggregator::ownUsRaw, sP50 | sP99, false, {} },
    { "stall_us_raw", ProbeAggregator::stallUsRaw, sP50 | sP99, false, {} },
};

void writeSeriesStats (Writer& w, const Published& p, const Series& s)
{
    const auto prefix = juce::String ("metric.") + p.word + ".";
    const struct
    {
        Stat stat;
        const char* name;
        double value;
    } stats[] = {
        { sMin, "min", s.min },       { sMax, "max", s.max }, { sMean, "mean", s.mean },
        { sStdev, "stdev", s.stdev }, { sP50, "p50", s.p50 }, { sP90, "p90", s.p90 },
        { sP95, "p95", s.p95 },       { sP99, "p99", s.p99 }, { sP999, "p999", s.p999 },
    };

    // Availability is passed as an argument instead of skipping the call, so the keys asked for
    // depend on the table row alone and not on what the run measured.
    for (const auto& st : stats)
        if ((p.stats & st.stat) != 0)
            w.numIf (s.available, prefix + st.name, st.value, 3);

    if ((p.stats & sSource) != 0)
        w.textIf (s.available, prefix + "p_source", "exact_order_statistic");
}

void writeHistKeys (Writer& w, const Published& p, const Series& s)
{
    const auto prefix = juce::String ("hist.") + p.word;
    // A histogram on another ladder (or never reset) stands for an empty one on the
    // published ladder: the bin count always describes that ladder.
    const bool own = s.hist.ladder == p.ladder && ! s.hist.counts.empty();
    // The series' own counts give the size of the vector itself, the fallback the size the ladder
    // declares. The hash and the id come from p.ladder in both cases, so the three keys describe
    // one ladder.
    const auto bins = own ? (std::int64_t) s.hist.counts.size() : (std::int64_t) FixedHistogram::binCount (p.ladder);
    w.integer (prefix + ".bins", bins);
    w.text (prefix + ".edges_hash", bench::hex8 (FixedHistogram::edgesHashFor (p.ladder)));
    w.text (prefix + ".edges_id", FixedHistogram::ladderId (p.ladder));
}

// Brackets own time by subtracting the instrument floor from the raw percentiles. Floors are in
// ticks and raw values in microseconds, so the floor is scaled first. Example: raw p50 100 us, h
// 2,000,000,000, floorCpuP50 2000 and floorCpuP99 6000 make floors of 1 us and 3 us, so p50_lo is
// 97, p50_hi is 99, and sys_err_us is half the spread, 1.
void writeCorrectedOwnTime (const RunRecord& r, Writer& w)
{
    const auto& own = r.probe.series[ProbeAggregator::ownUs];
    const auto& raw = r.probe.series[ProbeAggregator::ownUsRaw];
    const auto& c = r.calib;
    // The calibration's tick rate stands in when the record has no positive cpuTicksHz. If neither
    // is positive, h switches off every bound below.
    const double h = r.cpuTicksHz > 0.0 ? r.cpuTicksHz : c.tscHz;
    // The minus sign is built into the factor, so adding it times a floor subtracts that floor;
    // the larger p99 floor therefore yields the lower bound.
    const double usPerTick = h > 0.0 ? -1000000.0 / h : 0.0;

    for (const auto& [name, rawValue] : { std::pair<const char*, double> { "p50", raw.p50 }, { "p99", raw.p99 } })
    {
        // -1 marks a missing raw percentile, which the rv >= 0.0 test then turns into "not
        // computable".
        const double rv = raw.available ? rawValue : -1.0;
        const bool computable = h > 0.0 && rv >= 0.0 && c.floorMeasured && c.floorCpuP99 >= c.floorCpuP50;
        const bool present = computable && own.available;
        const auto prefix = juce::String ("metric.own_us.") + name;
        w.numIf (present, prefix + "_lo", rv + usPerTick * (double) c.floorCpuP99, 3);
        w.numIf (present, prefix + "_hi", rv + usPerTick * (double) c.floorCpuP50, 3);
    }

    const auto spread = c.floorCpuP99 - c.floorCpuP50;
    const double e = h > 0.0 ? 0.5 * (double) spread * 1000000.0 / h : -1.0;
    w.numIf (h > 0.0 && c.floorMeasured && spread >= 0 && own.available && e >= 0.0, "metric.own_us.sys_err_us", e, 3);
}
} // namespace

void writeMetricKeys (const RunRecord& r, Writer& w, const juce::String& timerMode)
{
    const auto& p = r.probe;
    const auto& own = p.series[ProbeAggregator::ownUs];
    const auto& stall = p.series[ProbeAggregator::stallUs];
    const auto& wake = p.series[ProbeAggregator::wakeUs];
    const auto byCategory = [&p] (BlockCategory c) { return p.blocksByCategory[(size_t) c]; };

    w.countOpt ("metric.blocks_expected", r.blocksExpected);
    w.count ("metric.blocks_observed", p.blocksObserved);
    w.count ("metric.blocks_skipped.lock_failed", byCategory (BlockCategory::lock_failed));
    w.count ("metric.blocks_skipped.no_work", byCategory (BlockCategory::no_work));
    w.count ("metric.blocks_skipped.undersize", byCategory (BlockCategory::undersize));
    w.count ("metric.blocks_skipped.zero_samples", byCategory (BlockCategory::zero_samples));
    w.numOpt ("metric.budget_us", r.effectiveBudgetUs());
    w.count ("metric.core_class.blocks_e", p.coreClassBlocksE);
    w.count ("metric.core_class.blocks_p", p.coreClassBlocksP);
    w.count ("metric.core_class.blocks_unknown", p.coreClassBlocksUnknown);
    w.num ("metric.cpu_zero_delta_rate", p.cpuZeroDeltaRate, 4);
    w.num ("metric.decomposition_residual_us.p99", p.decompositionResidualP99, 3);
    w.numOpt ("metric.getthreadtimes_divergence_pct", r.threadTimesDivergencePct);
    w.numOpt ("metric.getthreadtimes_whole_run_ms", r.threadTimesWholeRunMs);
    w.num ("metric.migration_rate", p.migrationRate, 4);
    w.countOpt ("metric.over_budget_blocks", r.overBudgetBlocks);
    w.countOpt ("metric.ring.capacity", r.ringCapacity);
    w.count ("metric.ring.dropped", p.ringDropped);
    w.count ("metric.ring.high_water", p.ringHighWater);
    w.count ("metric.ring.torn", p.ringTorn);
    w.countOpt ("metric.xruns", r.xruns);

    // Facts that describe a series are tied to its available flag and the reason text to the
    // opposite, so a run carries one or the other.
    w.flag ("metric.own_us.available", own.available);
    w.text ("metric.own_us.excludes", "post_probe_instrumentation_and_click_detector");
    w.textIf (own.available, "metric.own_us.p_correction_model", "median_offset_biased");
    w.textIf (own.available, "metric.own_us.raw_unit", "tsc_tick");
    w.textIf (own.available, "metric.own_us.scope", "audio_thread_oncpu");
    w.textIf (! own.available, "metric.own_us.unavailable_reason", own.unavailableReason);
    w.flag ("metric.stall_us.available", stall.available);
    w.textIf (stall.available, "metric.stall_us.includes", "interference_only_join_wall_subtracted");
    w.textIf (stall.available, "metric.stall_us.model", "offcpu_minus_join_wall_lower_bound");
    w.numIf (stall.available, "metric.stall_us.negative_p01", p.stallNegativeP01, 3);
    w.numIf (stall.available, "metric.stall_us.negative_rate", p.stallNegativeRate, 4);
    w.textIf (! stall.available, "metric.stall_us.unavailable_reason", stall.unavailableReason);
    w.flag ("metric.stall_us.windowed", timerMode == "windowed");
    w.flag ("metric.wake_us.available", wake.available);
    w.count ("metric.wake_us.relatch_count", p.wakeRelatchCount);
    w.textIf (! wake.available, "metric.wake_us.unavailable_reason", wake.unavailableReason);

    writeCorrectedOwnTime (r, w);

    for (const auto& pub : published)
    {
        const auto& s = p.series[(size_t) pub.index];
        writeSeriesStats (w, pub, s);
        if (pub.hasHist)
            writeHistKeys (w, pub, s);
    }
}
} // namespace ko::recordkeys
