/*
 * Checks the flat key and value form of a run record. The tests fill in a record, call
 * toKeyValues() and look up single keys with at(). A default record already yields 271 keys in
 * eleven groups, and a fact that is unknown keeps its key with an empty value. The key set grows
 * only through configuration entries and verdict reasons. Several values come from other parts of
 * the record, such as the environment summary, the clock facts and the calibration results, so the
 * tests also fix which source wins.
 */
#include "Bench/FixedHistogram.h"
#include "Bench/Records/RunRecord.h"
#include "RecordKeyLookup.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace ko
{
namespace
{
using KeyValues = RunRecord::KeyValues;

using test::at;

// Replaces each digit with "d", so "2026-01-02" becomes "dddd-dd-dd" and a launch time that
// differs with each process can be checked for its layout.
juce::String digitShape (const juce::String& text)
{
    juce::String shape;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        shape << (juce::CharacterFunctions::isDigit (*p) ? juce::juce_wchar ('d') : *p);
    return shape;
}

// Counts keys by the part before the first dot. A key without a dot would be counted under its
// whole name and so show up as an unexpected group.
std::map<std::string, int> groupCounts (const KeyValues& kv)
{
    std::map<std::string, int> counts;
    for (const auto& [k, v] : kv)
        ++counts[k.upToFirstOccurrenceOf (".", false, false).toStdString()];
    return counts;
}

TEST (RunRecordKeys, DefaultRecordRendersTheFixedKeysOfEveryGroup)
{
    const RunRecord record;
    const auto kv = record.toKeyValues();

    // Adding or removing a fixed key changes this total, one group count below, and the totals in
    // the tests for sorting, verdict reasons and the available environment.
    EXPECT_EQ (kv.size(), 271u);
    const std::map<std::string, int> expected { { "build", 8 },   { "calib", 32 },  { "cfg", 1 },       { "env", 53 },
                                                { "hist", 15 },   { "metric", 96 }, { "protocol", 11 }, { "run", 18 },
                                                { "signal", 12 }, { "timer", 17 },  { "verdict", 8 } };
    EXPECT_EQ (groupCounts (kv), expected);

    // This character set holds for the fixed keys. Names taken from the configuration may go
    // beyond it, as the next test shows.
    for (const auto& [k, v] : kv)
        EXPECT_TRUE (k.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789._")) << k;

    // An empty value means the fact is not known, while "0" is a real count or flag: metric.xruns
    // is empty on a fresh record, but metric.core_class.blocks_p is "0".
    const struct
    {
        const char* key;
        const char* value;
    } defaults[] = {
        { "verdict.status", "ok" },
        { "verdict.gate_version", "1" },
        { "verdict.reason_count", "0" },
        { "calib.source", "none" },
        { "signal.fan_mode", "copy_to_all" },
        { "signal.playback_mode", "native" },
        { "protocol.phase_index", "01" },
        { "protocol.phase_total", "01" },
        { "metric.budget_us", "" },
        { "metric.xruns", "" },
        { "metric.ring.capacity", "" },
        { "metric.blocks_expected", "" },
        { "metric.getthreadtimes_whole_run_ms", "" },
        { "metric.core_class.blocks_p", "0" },
        { "run.machine_cores_p", "" },
        { "run.machine_cores_e", "" },
        { "cfg.process_kind", "" },
        { "calib.instrument.resolution_us", "0.000" },
        { "calib.measured_on_core", "" },
        { "calib.floor_cpu_ticks_p50", "" },
        { "calib.t6.outcome", "" },
        { "calib.model", "tick_level_two_constant" },
        { "timer.wall_source", "juce_hires" },
        { "timer.wake_source", "juce_hires" },
        { "timer.core_id_source", "unavailable(aux_decode_failed)" },
        { "timer.qpc_hz", "" },
        { "timer.cpu_ticks_hz", "" },
        { "timer.mode", "off" },
        { "timer.num_processor_groups", "1" },
        { "env.sampler.affinity_mask", "0x0000000000000000" },
        { "env.sampler.period_ms", "1000" },
        { "env.sampler.toolhelp", "1" },
        { "hist.wall_us.edges_id", "dur_us_v1" },
        { "hist.stall_us.edges_id", "stall_us_v1" },
        { "hist.wake_us.edges_id", "wake_us_v1" },
        { "signal.file_sample_rate", "" },
        { "signal.wrapped", "0" },
    };
    for (const auto& d : defaults)
        EXPECT_EQ (at (kv, d.key), d.value) << d.key;

    // The hash depends on the machine, so only its form is checked. The length check is needed
    // too, because containsOnly is also true for an empty string.
    EXPECT_TRUE (at (kv, "run.host_name_hash").containsOnly ("0123456789abcdef"));
    EXPECT_EQ (at (kv, "run.host_name_hash").length(), 8);
    EXPECT_EQ (digitShape (at (kv, "run.process_launch_instant")), "dddd-dd-ddTdd:dd:ddZ");
    EXPECT_EQ (at (kv, "build.version"), "?"); // no application object in a test
    EXPECT_NE (at (kv, "build.exe"), "");
}

TEST (RunRecordKeys, RenderingIsByteSortedAndRepeatable)
{
    RunRecord record;
    // These names separate byte order from other orders: "Z" sorts before all lower-case letters,
    // "z" before "zeta", and the accented name, whose first byte is above the ASCII range, comes
    // last within its group.
    record.cfgStart = { { juce::CharPointer_UTF8 ("cfg.\xc3\xa9t\xc3\xa9"), "u" },
                        { "cfg.Zeta", "upper" },
                        { "cfg.zeta", "lower" },
                        { "cfg.z", "short" } };
    const auto kv = record.toKeyValues();

    // Starting from the empty string lets the first key pass. The comparison is strict, so it
    // would catch a repeated key as well as a wrong order.
    std::string previous;
    for (const auto& [k, v] : kv)
    {
        const auto bytes = k.toStdString();
        EXPECT_LT (previous, bytes);
        previous = bytes;
    }
    // The four configuration names come on top of the 271 fixed keys; cfg.process_kind is already
    // among those.
    EXPECT_EQ (kv.size(), 275u);
    EXPECT_EQ (record.toKeyValues(), kv);

    // Two records of one process carry one launch instant.
    EXPECT_EQ (at (RunRecord().toKeyValues(), "run.process_launch_instant"), at (kv, "run.process_launch_instant"));
}

TEST (RunRecordKeys, ConfigurationEntriesMergeUnderTheCfgPrefix)
{
    // The prefix is added unless the name already starts with "cfg." in lower case, so "CFG.x"
    // becomes "cfg.CFG.x". When both spellings exist, key order decides: "cfg.x" comes before "x",
    // so the plain entry overwrites it, but "a" comes before "cfg.a", so there the prefixed entry
    // wins. The record's processKind fills cfg.process_kind only if the configuration has no entry
    // for it.
    const struct
    {
        KeyValues cfg;
        juce::String processKind;
        std::map<juce::String, juce::String> expect;
    } cases[] = {
        { { { "sample_rate", "48000" } },
          "headless_bench",
          { { "cfg.sample_rate", "48000" }, { "cfg.process_kind", "headless_bench" } } },
        { { { "cfg.sample_rate", "44100" } }, "", { { "cfg.sample_rate", "44100" }, { "cfg.process_kind", "" } } },
        { { { "CFG.x", "1" } }, "", { { "cfg.CFG.x", "1" } } },
        // Both spellings land on one key; the later entry in key order wins.
        { { { "x", "plain" }, { "cfg.x", "prefixed" } }, "", { { "cfg.x", "plain" } } },
        { { { "a", "plain" }, { "cfg.a", "prefixed" } }, "", { { "cfg.a", "prefixed" } } },
        { { { "process_kind", "captured" } }, "headless_bench", { { "cfg.process_kind", "captured" } } },
        { { { "cfg.process_kind", "captured" } }, "headless_bench", { { "cfg.process_kind", "captured" } } },
    };

    for (const auto& c : cases)
    {
        RunRecord record;
        record.cfgStart = c.cfg;
        record.processKind = c.processKind;
        const auto kv = record.toKeyValues();
        for (const auto& [k, v] : c.expect)
            EXPECT_EQ (at (kv, k), v) << k;
    }

    // Only the configuration captured at the start is published under "cfg."; entries from the end
    // leave no such key.
    RunRecord withEnd;
    withEnd.cfgEnd = { { "end_only", "1" } };
    EXPECT_EQ (withEnd.toKeyValues().count ("cfg.end_only"), 0u);
}

TEST (RunRecordKeys, VerdictReasonsAndAbaResult)
{
    // The counts cover no reasons, two-digit numbers, and one number that outgrows the two-digit
    // form.
    for (const int n : { 0, 12, 100 })
    {
        RunRecord record;
        for (int i = 0; i < n; ++i)
            record.verdictReasons.push_back (
                { "code" + juce::String (i + 1), "warn", "detail " + juce::String (i + 1) });
        const auto kv = record.toKeyValues();

        // Each reason adds a code, a severity and a detail key, so 100 reasons give 271 + 300 =
        // 571 keys.
        EXPECT_EQ (kv.size(), 271u + 3u * (size_t) n);
        EXPECT_EQ (at (kv, "verdict.reason_count"), juce::String (n));
        // Numbering starts at 01, so there is no entry 00 whether or not there are reasons.
        EXPECT_EQ (kv.count ("verdict.reason.00.code"), 0u);
        if (n >= 12)
        {
            EXPECT_EQ (at (kv, "verdict.reason.01.code"), "code1");
            EXPECT_EQ (at (kv, "verdict.reason.01.severity"), "warn");
            EXPECT_EQ (at (kv, "verdict.reason.12.detail"), "detail 12");
        }
        if (n == 100)
        {
            // The number grows to three digits and is not cut. In byte order this key falls
            // between those of reasons 10 and 11, so key order is not reason order here.
            EXPECT_EQ (at (kv, "verdict.reason.100.code"), "code100");
        }
    }

    RunRecord record;
    EXPECT_EQ (at (record.toKeyValues(), "verdict.aba.drift_pct"), "");
    EXPECT_EQ (at (record.toKeyValues(), "verdict.aba.noise_pct"), "");
    // The outcome decides whether the two percentages are published. Once it is set, the drift,
    // which was never assigned, is written as its stored -1 instead of being left empty.
    record.abaOutcome = "closed";
    record.abaNoisePct = 2.25;
    const auto kv = record.toKeyValues();
    EXPECT_EQ (at (kv, "verdict.aba.drift_pct"), "-1.000");
    EXPECT_EQ (at (kv, "verdict.aba.noise_pct"), "2.250");
    EXPECT_EQ (at (kv, "verdict.aba.outcome"), "closed");
}

TEST (RunRecordKeys, PhaseGroupIsThePartBeforeTheFirstDot)
{
    // Only the first dot counts, so "T6.ON.R02" belongs to "T6". A phase without a dot has no
    // group; its whole name is not used as one.
    const struct
    {
        const char* phase;
        const char* group;
    } cases[] = { { "A1.R03", "A1" }, { "T6.ON.R02", "T6" }, { "W01", "" }, { ".R01", "" }, { "", "" } };
    for (const auto& c : cases)
    {
        RunRecord record;
        record.phase = c.phase;
        EXPECT_EQ (at (record.toKeyValues(), "protocol.phase_group"), c.group) << c.phase;
    }
}

TEST (RunRecordKeys, CalibrationKeysFollowTheTestsThatRan)
{
    RunRecord record;
    // A reference into the record, so each later change is seen by the next toKeyValues() call.
    // The map in kv is a separate result and has to be rendered again.
    auto& c = record.calib;
    c.resolutionUs = -1.0;
    c.floorWallP50 = 100; // numbers without a T2 result are not published
    auto kv = record.toKeyValues();
    // The keys must be present with empty values even though a floor number is stored, because no
    // test is marked as having run.
    for (const auto* key :
         { "calib.floor_wall_ticks_p50", "calib.floor_cpu_ticks_max", "calib.derived.stall_floor_ticks",
           "calib.t2.blocks", "calib.t2.pairs_per_block", "calib.t2.samples", "calib.instrument.resolution_us",
           "calib.t1.cpu_over_wall_median", "calib.t3.dpc_excluded" })
        EXPECT_EQ (at (kv, key), "") << key;

    // Each test has its own flag: floorMeasured opens the T2 keys, t1Measured and t6Measured open
    // theirs. T3 is left unmarked, so its key stays empty further down.
    c.valid = true;
    c.floorMeasured = true;
    c.floorWallP50 = 120;
    c.floorWallP99 = 168;
    c.floorCpuP50 = 48;
    c.floorCpuP99 = 72;
    c.t2Blocks = 500;
    c.t2Samples = 4000;
    c.pairsPerBlock = 8;
    c.tscHz = 24000000.0;
    c.t1Measured = true;
    c.t1RatioMedian = 0.98765;
    c.t6Measured = true;
    c.t6Outcome = "below_noise";
    c.t6StallDeltaP99Us = 1.5;
    c.measuredOnCore = 3;
    kv = record.toKeyValues();

    EXPECT_EQ (at (kv, "calib.floor_wall_ticks_p99"), "168");
    // This percentile was never assigned. Now that the floor counts as measured, it is written as
    // its stored 0 and no longer left empty.
    EXPECT_EQ (at (kv, "calib.floor_cpu_ticks_p95"), "0");
    EXPECT_EQ (at (kv, "calib.derived.stall_floor_ticks"), "72");
    EXPECT_EQ (at (kv, "calib.instrument.resolution_us"), "2.000"); // 48 ticks at 24 MHz
    EXPECT_EQ (at (kv, "calib.t2.samples"), "4000");
    EXPECT_EQ (at (kv, "calib.t2.pairs_per_block"), "8");
    // Four decimals with halves rounded up: 0.98765 becomes 0.9877.
    EXPECT_EQ (at (kv, "calib.t1.cpu_over_wall_median"), "0.9877");
    EXPECT_EQ (at (kv, "calib.t1.cpu_over_wall_stdev"), "0.0000");
    EXPECT_EQ (at (kv, "calib.t3.dpc_excluded"), "");
    EXPECT_EQ (at (kv, "calib.t6.outcome"), "below_noise");
    EXPECT_EQ (at (kv, "calib.t6.stall_delta_p99_us"), "1.500");
    EXPECT_EQ (at (kv, "calib.t6.pairs"), "0");
    EXPECT_EQ (at (kv, "calib.measured_on_core"), "3");
    // A valid calibration without a named source is reported as "referenced"; a default record
    // says "none".
    EXPECT_EQ (at (kv, "calib.source"), "referenced");

    // A source named on the record replaces the derived one.
    record.calibSource = "in_process";
    EXPECT_EQ (at (record.toKeyValues(), "calib.source"), "in_process");

    // A T2 result without a tick rate falls back to the stored resolution.
    c.tscHz = 0.0;
    c.resolutionUs = 0.25;
    EXPECT_EQ (at (record.toKeyValues(), "calib.instrument.resolution_us"), "0.250");
}

TEST (RunRecordKeys, TimerKeysFromTheClockFacts)
{
    RunRecord record;
    // Source code 0 selects the time stamp counter names; a default record reports "juce_hires"
    // and an unavailable core id instead.
    record.tscFacts.wallSource = 0;
    record.tscFacts.coreIdSource = 0;
    record.tscFacts.qpcHz = 10000000;
    record.tscFacts.tscHz = 1.0e9;
    // A negative residual means there is none, so its key stays empty although the calibrated rate
    // is published.
    record.tscFacts.residualPpm = -1.0;
    record.cpuFacts.mode = ThreadCpuClock::windowed;
    // Measured and supported are separate facts: the ratio is published because it was measured,
    // while the supported flag still reads "0".
    record.cpuFacts.partialQuantumMeasured = true;
    record.cpuFacts.ratioMedian = 0.5;
    record.cpuTicksHz = 1.0e9;
    auto kv = record.toKeyValues();

    EXPECT_EQ (at (kv, "timer.wall_source"), "rdtscp_tsc");
    EXPECT_EQ (at (kv, "timer.core_id_source"), "rdtscp_aux_validated");
    EXPECT_EQ (at (kv, "timer.qpc_hz"), "10000000");
    EXPECT_EQ (at (kv, "timer.tsc_hz_calibrated"), "1000000000");
    EXPECT_EQ (at (kv, "timer.tsc_hz_calib_residual_ppm"), "");
    EXPECT_EQ (at (kv, "timer.cpu_ticks_hz"), "1000000000");
    EXPECT_EQ (at (kv, "timer.cpu_partial_quantum_ratio_median"), "0.5000");
    EXPECT_EQ (at (kv, "timer.cpu_partial_quantum_supported"), "0");
    EXPECT_EQ (at (kv, "timer.dpc_excluded_from_cpu"), "");
    EXPECT_EQ (at (kv, "timer.mode"), "windowed");
    // This flag is derived from the timer mode, so it must change whenever timer.mode does.
    EXPECT_EQ (at (kv, "metric.stall_us.windowed"), "1");

    // The calibration's timer mode wins over the clock's.
    record.calib.timerMode = "per_block";
    kv = record.toKeyValues();
    EXPECT_EQ (at (kv, "timer.mode"), "per_block");
    EXPECT_EQ (at (kv, "metric.stall_us.windowed"), "0");
    // The comparison is case-sensitive, so this spelling does not count as windowed.
    record.calib.timerMode = "Windowed";
    EXPECT_EQ (at (record.toKeyValues(), "metric.stall_us.windowed"), "0");
}

TEST (RunRecordKeys, UnavailableEnvironmentWritesEveryGroupEmpty)
{
    RunRecord record;
    record.envStatic.implementation = "stub";
    record.envStatic.note = "not sampled here";
    // The window's reason is the one published, although the static note is filled in as well.
    record.envWindow.unavailableReason = "platform:stub";
    auto kv = record.toKeyValues();

    EXPECT_EQ (at (kv, "env.available"), "0");
    EXPECT_EQ (at (kv, "env.unavailable_reason"), "platform:stub");
    EXPECT_EQ (at (kv, "env.impl"), "stub");
    // Counts stay "0" when nothing was sampled; the measured groups checked below are left empty.
    EXPECT_EQ (at (kv, "env.sampler.ticks_total"), "0");
    EXPECT_EQ (at (kv, "env.samples"), "0");
    // Thermal data has a reason of its own, which depends on the polling switch: off gives the
    // "disabled" text, and on without any zones gives "no_zones".
    EXPECT_EQ (at (kv, "env.thermal.unavailable_reason"), "unavailable(disabled:perturbs)");
    // Sweeps whole groups by prefix, so a key added to one of them is covered too. "env.core"
    // takes in both env.core_max_index and env.cores_avg_busy_pct.
    for (const auto& [k, v] : kv)
        if (k.startsWith ("env.bg.") || k.startsWith ("env.freq.") || k.startsWith ("env.throttle.")
            || k.startsWith ("env.sampler.cost_us.") || k.startsWith ("env.sampler.tick_wall_us.")
            || k.startsWith ("env.temp_c_") || k.startsWith ("env.core") || k.startsWith ("env.dpc_")
            || k == "env.host_cpu_pct_of_machine")
        {
            EXPECT_EQ (v, "") << k;
        }

    record.samplerThermalPolling = true;
    EXPECT_EQ (at (record.toKeyValues(), "env.thermal.unavailable_reason"), "unavailable(no_zones)");
}

TEST (RunRecordKeys, AvailableEnvironmentPublishesItsGroups)
{
    RunRecord record;
    record.envStatic.available = true;
    record.envStatic.regBaseMhz = 3000;
    record.envWindow.available = true;
    record.envWindow.affinityMask = 0xf0;
    record.envWindow.thermalEvents = { "a", "b" };
    // Both ticks are alike except for the wall time, which is 100 and then 200, so the averages
    // equal the values of a single tick.
    for (int i = 0; i < 2; ++i)
    {
        EnvSampler::Tick t;
        t.valid = true;
        t.effectiveMhz = { 2000.0f, 2100.0f };
        t.coreBusyPct = { 10.0f, 60.0f };
        t.hostCpuPct = 4.0f;
        t.zoneTempK = { 300.0f };
        t.foreignProcesses = { { "beta", 12.5f }, { "alpha", 12.5f } };
        t.wallUs = 100.0 * (i + 1);
        record.envWindow.ticks.push_back (t);
    }
    const auto kv = record.toKeyValues();

    EXPECT_EQ (at (kv, "env.available"), "1");
    EXPECT_EQ (at (kv, "env.unavailable_reason"), "");
    EXPECT_EQ (at (kv, "env.samples"), "2");
    EXPECT_EQ (at (kv, "env.freq.effective_mhz_mean"), "2050.0");
    EXPECT_EQ (at (kv, "env.freq.effective_mhz_min"), "2000.0");
    EXPECT_EQ (at (kv, "env.core_max_index"), "1");
    EXPECT_EQ (at (kv, "env.cores_avg_busy_pct"), "35.000");
    // Both loads are 12.5, so the name decides and "alpha" comes first although it is stored
    // second. The unused third rank keeps its keys with empty values.
    EXPECT_EQ (at (kv, "env.bg.top01.name"), "alpha");
    EXPECT_EQ (at (kv, "env.bg.top02.name"), "beta");
    EXPECT_EQ (at (kv, "env.bg.top02.pct_one_core"), "12.500");
    EXPECT_EQ (at (kv, "env.bg.top03.name"), "");
    EXPECT_EQ (at (kv, "env.bg.top03.pct_one_core"), "");
    EXPECT_EQ (at (kv, "env.bg.total_load_pct"), "25.000");
    // The ticks carry no DPC readings, so both the value and the core index are empty; the -1 for
    // "no core" is not written out.
    EXPECT_EQ (at (kv, "env.dpc_max_pct"), "");
    EXPECT_EQ (at (kv, "env.dpc_max_core_index"), "");
    EXPECT_EQ (at (kv, "env.temp_c_mean"), "26.9"); // 300 K, float-stored
    EXPECT_EQ (at (kv, "env.thermal.unavailable_reason"), "");
    // The cores run at 2000 and 2100 MHz against a base of 3000, so both ticks are slow and the
    // share is 100 %. No tick gives a reason, hence the unattributed cause.
    EXPECT_EQ (at (kv, "env.throttle.cause"), "unattributed_silicon");
    EXPECT_EQ (at (kv, "env.throttle.power_pct_time"), "100.000");
    EXPECT_EQ (at (kv, "env.sampler.tick_wall_us.max"), "200.000");
    EXPECT_EQ (at (kv, "env.sampler.cost_us.thermal.mean"), ""); // thermal polling off
    EXPECT_EQ (at (kv, "env.sampler.cost_us.ntqsi.mean"), "0.000");
    // The mask is padded to sixteen hex digits, the full width of 64 bits.
    EXPECT_EQ (at (kv, "env.sampler.affinity_mask"), "0x00000000000000f0");
    EXPECT_EQ (at (kv, "env.thermal_events.count"), "2");
    EXPECT_EQ (at (kv, "env.cpu.reg_base_mhz"), "3000");
    // The total equals that of a default record: measured data fills existing keys and adds none,
    // and the two thermal events appear as a count without keys of their own.
    EXPECT_EQ (kv.size(), 271u);
}
} // namespace
} // namespace ko
