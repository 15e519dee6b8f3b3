/*
 * Exercises ValidityGate::evaluate(), which reads a RunRecord and writes a verdict into it: a list
 * of coded reasons with severities and texts, a status and a gate version. The tests start from
 * cleanRun(), change the few fields one rule looks at, evaluate and compare the codes with
 * codesOf(). Most go through evaluated(), which fixes the order of those steps. Because the
 * starting record raises no reason, whatever appears afterwards comes from the change. The tables
 * cover rules that fire, inputs just short of firing, and the resulting status.
 */
#include "Bench/Records/RunRecord.h"
#include "Bench/Records/ValidityGate.h"
#include "RecordKeyLookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace ko
{
namespace
{
using Mutate = std::function<void (RunRecord&)>;

// Builds one sample of the environment. A frequency or temperature of zero leaves its list empty,
// which the gate treats as not sampled; the unknown-frequency and unknown-temperature cases use
// this.
EnvSampler::Tick tick (float mhz, float tempK, std::vector<EnvSampler::ForeignProcess> foreign = {})
{
    EnvSampler::Tick t;
    t.valid = true;
    if (mhz > 0.0f)
        t.effectiveMhz = { mhz };
    if (tempK > 0.0f)
        t.zoneTempK = { tempK };
    t.foreignProcesses = std::move (foreign);
    return t;
}

/** A run that no rule objects to: per-block CPU time, a subtracted floor, an exact
    timebase, a sampled and confined environment in band, and the same configuration at both
    ends of the window. */
RunRecord cleanRun()
{
    RunRecord r;
    // A left-over verdict is planted on purpose. evaluate() has to overwrite all three fields, and
    // without them the tests could not tell a replaced verdict from one that was appended to.
    r.gateVersion = 0;
    r.verdictStatus = "stale";
    r.verdictReasons.push_back ({ "ring_torn", "error", "left over from an earlier evaluation" });

    r.probe.blocksObserved = 1000;
    r.cpuFacts.mode = ThreadCpuClock::perBlock;
    r.calibSubtracted = true;
    r.calibApplicable = true;
    // At 1 GHz a tick is one nanosecond, so tick counts in the cases below divide by 1000 to give
    // microseconds.
    r.tscFacts.tscHz = 1.0e9;
    // Source 0 additionally needs the invariant flag, as the two counter cases below show. Source
    // 1 passes without it.
    r.tscFacts.wallSource = 1;
    r.xruns = 0;
    r.overBudgetBlocks = 0;

    r.envStatic.available = true;
    r.envWindow.available = true;
    r.envWindow.confined = true;
    r.envWindow.ticks = { tick (2500.0f, 310.0f) };

    // These keys feed several rules. The sample rate and buffer size give the budget, 256 / 48000
    // s = 5333.333 us, and the core is compared with the one the floor was measured on.
    r.cfgStart = { { "cfg.sample_rate", "48000" },    { "cfg.buffer_samples", "256" },
                   { "cfg.device.name", "Dummy" },    { "cfg.device.type", "JACK" },
                   { "cfg.session.channels", "8" },   { "cfg.plugins_loaded", "4" },
                   { "cfg.audio_thread_core", "3" } };
    // Rules about changes during the window compare the two captures, so these must start out
    // equal. A case that edits one map is then either testing such a rule or touching a key that
    // none of them compares.
    r.cfgEnd = r.cfgStart;
    return r;
}

// Keeps the order of the reasons, because the tests compare whole lists and that order is part of
// the gate's result. std::string lets GoogleTest print the codes on a mismatch.
std::vector<std::string> codesOf (const RunRecord& r)
{
    std::vector<std::string> codes;
    for (const auto& reason : r.verdictReasons)
        codes.push_back (reason.code.toStdString());
    return codes;
}

// Builds a fresh clean record for each call, so cases cannot affect one another. The mutation has
// to run before evaluate(), since the verdict reflects the record as it stands at that moment.
// Left out, the limits are the gate's defaults.
RunRecord evaluated (const Mutate& mutate, const ValidityGate::Thresholds& limits = {})
{
    auto r = cleanRun();
    mutate (r);
    ValidityGate::evaluate (r, limits);
    return r;
}

TEST (ValidityGate, CleanRunHasNoReasonsAndReplacesEarlierVerdict)
{
    // The empty mutation shows that the baseline is quiet. The three checks together prove that
    // the planted ring_torn reason, the stale status and version 0 were all replaced.
    const auto r = evaluated ([] (RunRecord&) {});
    EXPECT_TRUE (r.verdictReasons.empty()) << ::testing::PrintToString (codesOf (r));
    EXPECT_EQ (r.verdictStatus, "ok");
    EXPECT_EQ (r.gateVersion, 1);
}

TEST (ValidityGate, VocabularyHoldsEachCodeOnceWithItsSeverity)
{
    std::set<std::string> codes;
    std::map<std::string, int> perSeverity;
    for (const auto& row : ValidityGate::vocabulary())
    {
        EXPECT_TRUE (codes.insert (row.code).second) << row.code;
        ++perSeverity[row.severity];
    }
    // The counts add up to 51 codes. Adding a code or moving one to another severity changes this
    // map, and a severity outside these three would show up as an extra entry.
    EXPECT_EQ (perSeverity, (std::map<std::string, int> { { "error", 17 }, { "warn", 23 }, { "info", 11 } }));
}

// Each rule fired on its own from the clean run: the codes that result (in list order) and
// the exact text of the rule's own reason.
struct Trigger
{
    const char* name;
    Mutate mutate;
    // The complete expected list and not just the rule's own code, since one change can satisfy
    // several rules.
    std::vector<std::string> codes;
    const char* detail; // of the reason this rule adds
};

TEST (ValidityGate, EveryRuleFiresWithItsText)
{
    // Many texts quote the limit next to the measured value, so changing a default threshold
    // breaks them even where the rule still fires.
    const std::vector<Trigger> cases {
        { "ring dropped", [] (RunRecord& r) { r.probe.ringDropped = 5; }, { "ring_dropped" },
          "the ring dropped 5 block records; the distribution has a hole and its percentiles are not the run's" },
        { "ring torn", [] (RunRecord& r) { r.probe.ringTorn = 2; }, { "ring_torn" },
          "2 records failed seqlock validation; a torn wall/cpu pair yields an unbounded fake stall" },
        { "zero cpu delta", [] (RunRecord& r) { r.probe.cpuZeroDeltaRate = 0.0125; }, { "cpu_zero_delta" },
          "cpu delta was zero for 1.25% of blocks (limit 1.00%); the counter is not advancing per callback" },
        { "negative stall",
          [] (RunRecord& r)
          {
              r.probe.stallNegativeRate = 0.03;
              r.probe.stallNegativeP01 = -1.5;
          },
          { "instrument_floor_stale" },
          "stall was negative for 3.00% of blocks (limit 2.00%, p01 -1.500 us); the subtracted floor no longer "
          "describes this machine" },
        { "no floor subtracted", [] (RunRecord& r) { r.calibSubtracted = false; }, { "calib_missing" },
          "no instrument floor was subtracted; absolute microseconds from this run are not comparable with any "
          "calibrated run" },
        { "probe sequence",
          [] (RunRecord& r)
          {
              r.calib.probeSequenceId = "seqA";
              r.probeSequenceId = "seqB";
          },
          { "calib_probe_sequence_mismatch" },
          "calibration measured sequence 'seqA' but this run executed 'seqB'; the floor was measured from a "
          "different instruction schedule" },
        { "calibration core", [] (RunRecord& r) { r.calib.measuredOnCore = 2; }, { "calib_core_mismatch" },
          "floor measured on core 2 but the audio thread ran on core 3" },
        { "calibration config",
          [] (RunRecord& r)
          {
              // Sequence and core mismatches have rules of their own, so this text leaves them out
              // and names the other two in their original order.
              r.calibApplicable = false;
              r.calibMismatches = { "probe_sequence_id_mismatch", "calibration_incomplete",
                                    "audio_thread_core_mismatch", "buffer_samples_mismatch" };
          },
          { "calib_config_mismatch" },
          "calibration does not match this run: calibration_incomplete, buffer_samples_mismatch" },
        { "sampler overlap", [] (RunRecord& r) { r.envWindow.audioCoreOverlap = 2; }, { "sampler_on_audio_core" },
          "the environment sampler shared 2 logical processor(s) with the audio thread; the observer was inside the "
          "observed" },
        { "device name", [] (RunRecord& r) { r.cfgEnd["cfg.device.name"] = "Other"; }, { "device_changed_mid_window" },
          "the audio device changed during the window (start 'Dummy', end 'Other')" },
        { "device type", [] (RunRecord& r) { r.cfgEnd["cfg.device.type"] = "ALSA"; }, { "device_changed_mid_window" },
          "the audio device changed during the window (start 'Dummy', end 'Dummy')" },
        { "device drift class", [] (RunRecord& r) { r.drift.changedClasses = { "device_changed" }; },
          { "device_changed_mid_window" }, "the audio device changed during the window (start 'Dummy', end 'Dummy')" },
        { "rate stored without prefix",
          [] (RunRecord& r)
          {
              // The prefixed key is removed from both captures so that the rate has to be found
              // under its bare name. The bare values must still be compared, and both ends appear
              // in the text.
              for (auto* map : { &r.cfgStart, &r.cfgEnd })
                  map->erase ("cfg.sample_rate");
              r.cfgStart["sample_rate"] = "48000";
              r.cfgEnd["sample_rate"] = "44100";
          },
          { "rate_or_buffer_changed_mid_window" },
          "sample rate or buffer size changed during the window (start 48000 Hz / 256 smp, end 44100 Hz / 256 smp)" },
        { "buffer drift class", [] (RunRecord& r) { r.drift.changedClasses = { "buffer_changed", "xruns" }; },
          { "rate_or_buffer_changed_mid_window" },
          "sample rate or buffer size changed during the window (start 48000 Hz / 256 smp, end 48000 Hz / 256 smp)" },
        { "plugin count", [] (RunRecord& r) { r.cfgEnd["cfg.plugins_loaded"] = "5"; },
          { "session_changed_mid_window" },
          "channel or plugin count changed during the window (start 8 ch / 4 plugins, end 8 ch / 5 plugins)" },
        { "device lost at the end", [] (RunRecord& r) { r.cfgEnd["cfg.device.lost"] = "1"; },
          { "device_lost_during_window" },
          "the audio device was reported lost; the dummy driver may have driven processBlock, in which case the "
          "timings describe no hardware at all" },
        { "no blocks", [] (RunRecord& r) { r.probe.blocksObserved = 0; }, { "blocks_observed_zero" },
          "no block records were collected; there is nothing in this run to interpret" },
        { "no tick rate", [] (RunRecord& r) { r.tscFacts.tscHz = 0.0; }, { "timebase_calibration_failed" },
          "the tick rate could not be established; every microsecond in this run is derived from an unknown "
          "constant" },
        { "counter not invariant",
          [] (RunRecord& r)
          {
              // Without the invariant flag source 0 is not accepted as a timebase. The note from
              // the clock facts becomes the reason's text word for word.
              r.tscFacts.wallSource = 0;
              r.tscFacts.note = "counter rate varies";
          },
          { "timebase_calibration_failed" }, "counter rate varies" },
        { "frequency below band", [] (RunRecord& r) { r.envWindow.ticks = { tick (2399.9f, 310.0f) }; },
          { "env_freq_out_of_band" }, "mean effective 2399.9 MHz outside expected base band 2400.0-2700.0 MHz" },
        { "frequency not sampled", [] (RunRecord& r) { r.envWindow.ticks = { tick (0.0f, 310.0f) }; },
          { "env_freq_unknown" },
          "effective frequency was not sampled; a clocked-down window cannot be distinguished from a slow one" },
        { "power throttle",
          [] (RunRecord& r)
          {
              // The slow tick pulls the mean to (2500 + 2300) / 2 = 2400 MHz, which is still on
              // the band's edge, so the frequency rule stays out of the result.
              r.envStatic.regBaseMhz = 2500;
              auto slow = tick (2300.0f, 310.0f);
              // One throttled tick of two gives 50.0% of the window. This reason is reported as
              // power, so the thermal share is 0.0%.
              slow.throttleReasons = { 2 };
              r.envWindow.ticks = { tick (2500.0f, 310.0f), slow };
          },
          { "power_throttle_present" },
          "throttling inferred for 50.0% of the window (thermal 0.0%); cause power" },
        { "thermal drift", [] (RunRecord& r) { r.envWindow.ticks = { tick (2500.0f, 300.0f), tick (2500.0f, 309.0f) }; },
          { "thermal_drift" },
          "zone temperature moved 9.0 C during the window (limit 8.0 C); the start and the end of this run are not "
          "the same machine" },
        { "no temperature, polling off", [] (RunRecord& r) { r.envWindow.ticks = { tick (2500.0f, 0.0f) }; },
          { "thermal_unknown" },
          "thermal polling was off (it forces ACPI _TMP evaluation and perturbs the measurement); drift is unknown, "
          "not zero" },
        { "no temperature, polling on",
          [] (RunRecord& r)
          {
              // An empty temperature list and enabled polling are two separate findings. The
              // polling flag also selects the wording of the first.
              r.envWindow.ticks = { tick (2500.0f, 0.0f) };
              r.samplerThermalPolling = true;
          },
          { "thermal_unknown", "thermal_polling_on" },
          "thermal polling was on but no zone reported a temperature; drift is unknown" },
        { "one heavy process, ties keep the first listed",
          [] (RunRecord& r) { r.envWindow.ticks = { tick (2500.0f, 310.0f, { { "zeta", 7.0f }, { "alpha", 7.0f } }) }; },
          { "bg_load_high" }, "alpha used 7.0% of one core during the window (limit 5.0%)" },
        { "heavy total",
          [] (RunRecord& r)
          {
              // Six processes at 5.0% each reach a total of 30%, over the limit of 25%. None
              // exceeds the 5% limit for a single process, so the text describes the total.
              std::vector<EnvSampler::ForeignProcess> six;
              for (auto name : { "a", "b", "c", "d", "e", "f" })
                  six.push_back ({ name, 5.0f });
              r.envWindow.ticks = { tick (2500.0f, 310.0f, six) };
          },
          { "bg_load_high" }, "total foreign background load 30.0% of one core (limit 25.0%)" },
        { "foreign load not sampled", [] (RunRecord& r) { r.samplerForeignProcesses = false; }, { "bg_unknown" },
          "foreign process load was not sampled; a busy machine cannot be distinguished from an idle one" },
        { "preferences",
          [] (RunRecord& r)
          {
              // Preference and runtime flag disagree for affinity, 1 against 0, and for the pool,
              // 0 against 1. One reason lists the disagreeing settings together.
              r.cfgStart["cfg.affinity.pref"] = "1";
              r.cfgStart["cfg.affinity.effective_flag"] = "0";
              r.cfgStart["cfg.worker.pool_enabled_pref"] = "0";
              r.cfgStart["cfg.worker.pool_enabled_flag"] = "1";
              // The leading space disappears when the value is read as an integer, so this pair
              // agrees and is not listed.
              r.cfgStart["cfg.reserve_ui_core.pref"] = " 1";
              r.cfgStart["cfg.reserve_ui_core.flag"] = "1";
              r.cfgStart["cfg.priority.pref"] = "1";
              // 0x20 is the normal priority class on Windows, which does not satisfy a preference
              // for high.
              r.cfgStart["cfg.priority.effective"] = "0x00000020";
          },
          { "prefs_do_not_match_runtime" },
          "preference and effective runtime state differ for: affinity, worker_pool, priority" },
        { "forced mask", [] (RunRecord& r) { r.cfgStart["cfg.rcs.forced_mask_env"] = "0x3"; },
          { "rcs_forced_mask_env" },
          "KO_FORCE_HOST_CORE_MASK is set to '0x3'; the reservation this run reports is forced, not "
          "kernel-allocated" },
        { "reservation not initialised here", [] (RunRecord& r) { r.cfgStart["cfg.rcs.initialise_ran"] = "0"; },
          { "rcs_state_unknown_in_child" },
          "the reserved-CPU-set path did not run in this process, so its reported state is inherited, not observed" },
        { "dirty session", [] (RunRecord& r) { r.cfgStart["cfg.session.dirty"] = "1"; }, { "session_dirty" },
          "the session had unsaved changes; the file on disk is not what was measured" },
        { "pending loads", [] (RunRecord& r) { r.cfgStart["cfg.async_loads_pending_at_start"] = "2"; },
          { "async_loads_pending" }, "2 asynchronous plugin load(s) were still pending at window start" },
        { "signal rate",
          [] (RunRecord& r)
          {
              r.signal.loaded = true;
              r.signal.sampleRate = 44100.0;
          },
          { "signal_sr_mismatch" },
          "reference signal is 44100 Hz but the device ran at 48000 Hz; it was injected raw, so the spectrum is "
          "shifted" },
        { "wrap with click detection",
          [] (RunRecord& r)
          {
              // Wrapping and click detection each have a reason of their own, and the pair has a
              // third. All three are expected, with the combined one first.
              r.signalWrapCount = 3;
              r.cfgStart["cfg.click_detect"] = "1";
          },
          { "signal_wrap_with_click_detect", "click_detect_on", "signal_wrapped" },
          "the reference signal wrapped 3 time(s) with click detection on; the wrap discontinuity is itself a "
          "click" },
        { "xruns", [] (RunRecord& r) { r.xruns = 2; }, { "xruns_during_window" },
          "2 xrun(s) occurred during the window" },
        { "over budget, budget from the configuration", [] (RunRecord& r) { r.overBudgetBlocks = 7; },
          { "over_budget_blocks" }, "7 block(s) exceeded the 5333.333 us budget" },
        { "over budget, no budget",
          [] (RunRecord& r)
          {
              // The rule depends on the block count and not on the budget. With the buffer size
              // gone from both captures no budget can be derived, and the text shows -1.000.
              r.overBudgetBlocks = 1;
              r.cfgStart.erase ("cfg.buffer_samples");
              r.cfgEnd.erase ("cfg.buffer_samples");
          },
          { "over_budget_blocks" }, "1 block(s) exceeded the -1.000 us budget" },
        { "noisy timebase", [] (RunRecord& r) { r.tscFacts.residualPpm = 150.0; }, { "timebase_calibration_noisy" },
          "tick-rate calibration residual 150.0 ppm (limit 100 ppm); absolute microseconds carry that scale error" },
        { "thread time divergence", [] (RunRecord& r) { r.threadTimesDivergencePct = 7.5; },
          { "getthreadtimes_divergence" },
          "whole-run GetThreadTimes differs from the summed per-block CPU by 7.50% (limit 5%); the two accountings "
          "of the same thread do not agree" },
        { "effect below resolution",
          [] (RunRecord& r)
          {
              // The resolution is the spread of the measured floor: 3000 - 1000 ticks at 1 GHz is
              // 2.000 us, and the claimed 1.5 us falls below it.
              r.calib.floorMeasured = true;
              r.calib.tscHz = 1.0e9;
              r.calib.floorWallP50 = 1000;
              r.calib.floorWallP99 = 3000;
              r.abaClaimedEffectUs = 1.5;
          },
          { "effect_below_instrument_resolution" },
          "claimed effect 1.500 us is below the instrument resolution 2.000 us" },
        { "A-B-A open",
          [] (RunRecord& r)
          {
              r.abaOutcome = "open";
              r.abaMetric = "wall_p99";
              r.abaDriftPct = 3.5;
              r.abaNoisePct = 1.25;
          },
          { "aba_did_not_close" },
          "A/B/A did not close on wall_p99: drift 3.50% against within-config noise 1.25%; the machine moved under "
          "the experiment" },
        { "calibration sources differ", [] (RunRecord& r) { r.calibSourceMismatch = true; },
          { "calib_source_mismatch" },
          "the control groups of this protocol subtracted different calibration runs; their corrected values are not "
          "on one scale" },
        { "sampler unconfined, zero reservation mask",
          [] (RunRecord& r)
          {
              // A mask written as sixteen zeros has to count as no reservation, so it is judged by
              // its value and not by being present.
              r.envWindow.confined = false;
              r.cfgStart["cfg.rcs.kernel_allocated_mask"] = "0x0000000000000000";
          },
          { "sampler_not_confined" },
          "the environment sampler could not be confined away from the audio cores and no reservation is live" },
        { "allocation tail",
          [] (RunRecord& r)
          {
              // 301 is above 3 x 100. The tail counts as suspect together with a change of channel
              // count, so the 9 below is part of the trigger and brings its own session reason
              // along.
              auto& wall = r.probe.series[ProbeAggregator::wallUs];
              wall.available = true;
              wall.p99 = 100.0;
              wall.p999 = 301.0;
              r.cfgEnd["cfg.session.channels"] = "9";
          },
          { "session_changed_mid_window", "alloc_suspect_tail" },
          "wall p999 301.000 us exceeds 3x p99 100.000 us while the channel count changed; suspect an audio-thread "
          "allocation" },
        { "diagnostics", [] (RunRecord& r) { r.cfgStart["cfg.diagnostics_active"] = "1"; },
          { "diagnostics_instrumentation_on" },
          "diagnostics instrumentation was active; it changes the workload, so this run is only comparable with "
          "other runs that had it on" },
        { "cpu metering", [] (RunRecord& r) { r.cfgStart["cfg.cpu_metering_active"] = "1"; }, { "cpu_metering_on" },
          "per-channel CPU metering was active during the window" },
        { "thermal polling", [] (RunRecord& r) { r.samplerThermalPolling = true; }, { "thermal_polling_on" },
          "thermal polling was on; it forces ACPI _TMP evaluation and can cost an EC transaction or an SMI per tick" },
        { "migration", [] (RunRecord& r) { r.probe.migrationRate = 0.005; }, { "core_migration_present" },
          "the audio thread migrated between cores for 0.50% of blocks; own_us mixes two cores' behaviour" },
        { "join over off-cpu",
          [] (RunRecord& r)
          {
              auto& join = r.probe.series[ProbeAggregator::joinUs];
              auto& offcpu = r.probe.series[ProbeAggregator::offcpuUs];
              join.available = offcpu.available = true;
              join.p99 = 60.0;
              offcpu.p99 = 100.0;
          },
          { "stall_contaminated_by_join" }, "join_us.p99 60.0 > 0.50 x offcpu_us.p99 100.0; stall is a lower bound" },
        { "interactive host", [] (RunRecord& r) { r.processKind = "interactive_host"; }, { "interactive_host_run" },
          "run started from the interactive host; a run with a UI attached is a different experiment" },
        { "warm-up", [] (RunRecord& r) { r.warmup = true; }, { "warmup_run" },
          "warm-up repetition; written and kept, because a ramp that looks nothing like steady state is itself "
          "evidence" },
        { "A-B-A unknown", [] (RunRecord& r) { r.abaOutcome = "unknown"; }, { "aba_closure_unknown" },
          "fewer than two repetitions per control group, so within-config spread is undefined and closure is "
          "neither pass nor fail" },
        { "wrap without click detection", [] (RunRecord& r) { r.signalWrapCount = 1; }, { "signal_wrapped" },
          "the reference signal wrapped 1 time(s) during the window" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto r = evaluated (c.mutate);
        // The lists must match exactly and in order. A mismatch ends the whole test, so later
        // cases do not run, and front() below can count on at least one reason.
        ASSERT_EQ (codesOf (r), c.codes);
        // Looks through the whole list, because the rule's own reason need not be the first: in
        // the allocation tail case it comes second.
        EXPECT_TRUE (std::any_of (r.verdictReasons.begin(), r.verdictReasons.end(),
                                  [&] (const VerdictReason& v) { return v.detail == c.detail; }))
            << "expected: " << c.detail << "\nfirst: " << r.verdictReasons.front().detail;
    }
}

// Inputs just short of a rule, or missing the half a rule needs: nothing fires.
TEST (ValidityGate, NoRuleFiresShortOfItsCondition)
{
    const std::vector<std::pair<const char*, Mutate>> cases {
        { "rates exactly at their limits",
          [] (RunRecord& r)
          {
              // Each value equals its limit, so these four rules compare with greater-than. An
              // inclusive comparison would fail here.
              r.probe.cpuZeroDeltaRate = 0.01;
              r.probe.stallNegativeRate = 0.02;
              r.tscFacts.residualPpm = 100.0;
              r.threadTimesDivergencePct = 5.0;
          } },
        { "calibration run subtracts nothing", [] (RunRecord& r)
          {
              // A run that measures the floor has none to subtract yet, so the calibration flag
              // suppresses calib_missing.
              r.isCalibrationRun = true;
              r.calibSubtracted = false;
          } },
        { "one side of the probe sequence unknown", [] (RunRecord& r) { r.probeSequenceId = "seqB"; } },
        { "audio thread core not captured",
          [] (RunRecord& r)
          {
              // The floor's core is known but the run's is not, and an unknown side is no
              // mismatch.
              r.calib.measuredOnCore = 2;
              r.cfgStart.erase ("cfg.audio_thread_core");
          } },
        { "only sequence and core mismatches",
          [] (RunRecord& r)
          {
              // After the two mismatches with their own rules are set aside nothing is left to
              // report, so no reason with an empty list appears. Their own rules stay quiet
              // because the fields they compare are not set here.
              r.calibApplicable = false;
              r.calibMismatches = { "probe_sequence_id_mismatch", "audio_thread_core_mismatch" };
          } },
        { "key missing from the end capture",
          [] (RunRecord& r)
          {
              // A key present at one end alone is treated as unknown and not as a change.
              r.cfgEnd.erase ("cfg.device.name");
              r.cfgEnd.erase ("cfg.sample_rate");
              r.cfgEnd.erase ("cfg.session.channels");
          } },
        { "invariant counter",
          [] (RunRecord& r)
          {
              r.tscFacts.wallSource = 0;
              r.tscFacts.invariant = true;
          } },
        { "frequency on the band edges",
          [] (RunRecord& r) { r.envWindow.ticks = { tick (2400.0f, 310.0f), tick (2700.0f, 310.0f) }; } },
        { "frequency in a moved band", [] (RunRecord& r) { r.envWindow.ticks = { tick (2000.0f, 310.0f) }; } },
        { "foreign load at its limits",
          [] (RunRecord& r)
          {
              // Five times 5.0% is exactly the total limit of 25%, and each process sits exactly
              // at the single limit.
              std::vector<EnvSampler::ForeignProcess> five;
              for (auto name : { "a", "b", "c", "d", "e" })
                  five.push_back ({ name, 5.0f });
              r.envWindow.ticks = { tick (2500.0f, 310.0f, five) };
          } },
        { "preferences equal as integers or unknown",
          [] (RunRecord& r)
          {
              // The text after the digit is ignored, so "1 (on)" equals 1. The blank pool flag
              // counts as unknown, and 128 is the high priority class in decimal.
              r.cfgStart["cfg.affinity.pref"] = "1";
              r.cfgStart["cfg.affinity.effective_flag"] = "1 (on)";
              r.cfgStart["cfg.worker.pool_enabled_pref"] = "1";
              r.cfgStart["cfg.worker.pool_enabled_flag"] = " ";
              r.cfgStart["cfg.priority.pref"] = "1";
              r.cfgStart["cfg.priority.effective"] = "128";
          } },
        { "blank or satisfied reservation keys",
          [] (RunRecord& r)
          {
              r.cfgStart["cfg.rcs.forced_mask_env"] = "  ";
              r.cfgStart["cfg.rcs.initialise_ran"] = "1";
          } },
        { "signal rate within half a hertz",
          [] (RunRecord& r)
          {
              r.signal.loaded = true;
              r.signal.sampleRate = 48000.4;
          } },
        { "no A-B-A effect claimed",
          [] (RunRecord& r)
          {
              // The same 2 us resolution as in the firing case, but without a claimed effect there
              // is nothing to compare with it.
              r.calib.floorMeasured = true;
              r.calib.tscHz = 1.0e9;
              r.calib.floorWallP50 = 1000;
              r.calib.floorWallP99 = 3000;
          } },
        { "unconfined sampler with a live reservation",
          [] (RunRecord& r)
          {
              r.envWindow.confined = false;
              r.cfgStart["cfg.rcs.kernel_allocated_mask"] = "0x0000000000000003";
          } },
        { "tail exactly three times p99",
          [] (RunRecord& r)
          {
              // p999 is exactly 3 x 100 and the channel count stays the same, so neither half of
              // the rule is met.
              auto& wall = r.probe.series[ProbeAggregator::wallUs];
              wall.available = true;
              wall.p99 = 100.0;
              wall.p999 = 300.0;
          } },
        { "join at half of off-cpu",
          [] (RunRecord& r)
          {
              auto& join = r.probe.series[ProbeAggregator::joinUs];
              auto& offcpu = r.probe.series[ProbeAggregator::offcpuUs];
              join.available = offcpu.available = true;
              join.p99 = 50.0;
              offcpu.p99 = 100.0;
          } },
        { "process kind of the headless bench", [] (RunRecord& r) { r.processKind = "headless_bench"; } },
    };

    ValidityGate::Thresholds movedBand;
    // 2000 MHz is outside the default band and inside this one, which proves that the limits
    // passed in are used.
    movedBand.freqBandLowMhz = 1900.0;
    movedBand.freqBandHighMhz = 2100.0;

    for (const auto& [name, mutate] : cases)
    {
        SCOPED_TRACE (name);
        // The band is picked by the case's name. Renaming the case without changing this line
        // would judge 2000 MHz by the default band and fail.
        const bool moved = juce::String (name) == "frequency in a moved band";
        const auto r = evaluated (mutate, moved ? movedBand : ValidityGate::Thresholds {});
        EXPECT_TRUE (r.verdictReasons.empty()) << ::testing::PrintToString (codesOf (r));
        EXPECT_EQ (r.verdictStatus, "ok");
    }
}

TEST (ValidityGate, TimerModeComesFromCalibrationElseFromTheCpuClock)
{
    // A mode named by the calibration wins, and an empty one falls back to the CPU clock's mode. A
    // null detail skips the text check.
    struct Case
    {
        const char* calibMode;
        int cpuMode;
        const char* reason;
        std::vector<std::string> codes;
        const char* detail;
    };
    // Mode 7 gives the same reason as off. Where the calibration says per_block, the clock being
    // off raises nothing, even with a reason recorded.
    const std::vector<Case> cases {
        { "", ThreadCpuClock::windowed, "", { "windowed_cpu_mode" },
          "thread CPU time was aggregated over K blocks with the gap term applied; per-block own_us is a windowed "
          "estimate" },
        { "", ThreadCpuClock::off, "", { "cpu_mode_off" },
          "per-block thread CPU time is unavailable (no reason recorded); own_us and stall_us are not published" },
        { "", 7, "no_thread_clock", { "cpu_mode_off" },
          "per-block thread CPU time is unavailable (no_thread_clock); own_us and stall_us are not published" },
        { "per_block", ThreadCpuClock::off, "ignored", {}, "" },
        { "windowed", ThreadCpuClock::perBlock, "", { "windowed_cpu_mode" }, nullptr },
        { "off", ThreadCpuClock::perBlock, "", { "cpu_mode_off" }, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.calibMode) + "/" + std::to_string (c.cpuMode));
        const auto r = evaluated (
            [&] (RunRecord& rec)
            {
                rec.calib.timerMode = c.calibMode;
                rec.cpuFacts.mode = c.cpuMode;
                rec.cpuFacts.reason = c.reason;
            });
        ASSERT_EQ (codesOf (r), c.codes);
        if (c.detail != nullptr && ! c.codes.empty())
        {
            EXPECT_EQ (r.verdictReasons.front().detail, juce::String (c.detail));
        }
    }
}

// The run this platform produces today: no thread CPU clock, a stub environment sampler,
// plus a handful of other findings. Reasons come out in rule order, the severities from the
// vocabulary, the same list on a second evaluation, and the record renders them.
TEST (ValidityGate, ReasonsFollowRuleOrderAndRepeatIdentically)
{
    // Built by hand and not through evaluated(), because the same record has to be evaluated
    // twice.
    auto r = cleanRun();
    r.probe.ringDropped = 3;
    r.cpuFacts.mode = ThreadCpuClock::off;
    r.cpuFacts.reason = "thread_cpu_clock_unavailable";
    r.calibSubtracted = false;
    r.cfgEnd["cfg.device.lost"] = "1";
    // Assigning empty values drops the ticks, the availability and the confinement set by
    // cleanRun(). That accounts for the unknown frequency, temperature and load and for the
    // unconfined sampler in the list below.
    r.envStatic = {};
    r.envWindow = {};
    r.envWindow.unavailableReason = "platform:stub";
    r.signalWrapCount = 3;
    r.cfgStart["cfg.click_detect"] = "1";
    r.xruns = 2;
    r.warmup = true;
    r.abaOutcome = "unknown";

    ValidityGate::evaluate (r, {});
    // The sequence follows the gate's rules and not the order of the assignments above. The three
    // reasons caused by wrapping with click detection, for example, end up apart from one another.
    const std::vector<std::string> expected { "ring_dropped",
                                              "cpu_mode_off",
                                              "calib_missing",
                                              "device_lost_during_window",
                                              "env_freq_unknown",
                                              "thermal_unknown",
                                              "bg_unknown",
                                              "signal_wrap_with_click_detect",
                                              "xruns_during_window",
                                              "sampler_not_confined",
                                              "click_detect_on",
                                              "warmup_run",
                                              "aba_closure_unknown",
                                              "signal_wrapped" };
    ASSERT_EQ (codesOf (r), expected);
    EXPECT_EQ (r.verdictStatus, "invalid");

    for (const auto& reason : r.verdictReasons)
    {
        // Stays false when the code is missing from the vocabulary as well as when its severity
        // differs, so one check covers both.
        bool found = false;
        for (const auto& row : ValidityGate::vocabulary())
            if (reason.code == row.code)
                found = (reason.severity == row.severity);
        EXPECT_TRUE (found) << reason.code;
    }

    // A copy is needed, since the next call rewrites the list inside the record. A gate that
    // appended would give 28 reasons instead of 14.
    const auto first = r.verdictReasons;
    ValidityGate::evaluate (r, {});
    ASSERT_EQ (r.verdictReasons.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i)
    {
        EXPECT_EQ (r.verdictReasons[i].code, first[i].code);
        EXPECT_EQ (r.verdictReasons[i].severity, first[i].severity);
        EXPECT_EQ (r.verdictReasons[i].detail, first[i].detail);
    }

    const auto kv = r.toKeyValues();
    // Reasons are numbered from 01 with two digits, in list order. Number 02 is cpu_mode_off,
    // whose error severity is enough to make the run invalid.
    EXPECT_EQ (test::at (kv, "verdict.reason_count"), "14");
    EXPECT_EQ (test::at (kv, "verdict.reason.01.code"), "ring_dropped");
    EXPECT_EQ (test::at (kv, "verdict.reason.02.severity"), "error");
    EXPECT_EQ (test::at (kv, "verdict.reason.14.code"), "signal_wrapped");
    EXPECT_EQ (test::at (kv, "verdict.status"), "invalid");
    EXPECT_EQ (test::at (kv, "verdict.gate_version"), "1");
}

TEST (ValidityGate, StatusIsSetByTheWorstSeverity)
{
    // An info reason alone leaves the status at ok, so ok does not mean an empty list.
    EXPECT_EQ (evaluated ([] (RunRecord& r) { r.warmup = true; }).verdictStatus, "ok");
    EXPECT_EQ (evaluated ([] (RunRecord& r)
                          {
                              r.xruns = 1;
                              r.warmup = true;
                          }).verdictStatus, "suspect");
    EXPECT_EQ (evaluated ([] (RunRecord& r)
                          {
                              r.xruns = 1;
                              r.probe.ringTorn = 1;
                          }).verdictStatus, "invalid");
}

// Wall, own and off-CPU come from integer ticks converted one by one, so their residual is
// rounding noise; a run with a working thread clock must not be invalid for it.
TEST (ValidityGate, DecompositionResidualToleratesOneTick)
{
    struct Case
    {
        double tscHz;
        double residualUs;
        bool fires;
    };
    // At 24 MHz one tick is 1 / 24 = 0.0417 us, so 0.04 passes and 0.05 does not. The same
    // residuals would both fire at 1 GHz, where a tick is 0.001 us.
    const std::vector<Case> cases {
        { 1.0e9, 2.0e-13, false }, // double rounding of a 1 ns tick conversion
        { 1.0e9, 0.001, false },   // exactly one tick
        { 1.0e9, 0.002, true },
        { 24.0e6, 0.04, false },   // a coarser clock's tick is 41.7 ns
        { 24.0e6, 0.05, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.tscHz) + " Hz, " + std::to_string (c.residualUs) + " us");
        const auto r = evaluated (
            [&] (RunRecord& rec)
            {
                rec.tscFacts.tscHz = c.tscHz;
                rec.probe.decompositionResidualP99 = c.residualUs;
            });
        EXPECT_EQ (codesOf (r), c.fires ? std::vector<std::string> { "decomposition_residual" }
                                        : std::vector<std::string> {});
    }

    // The clean run's tick is 0.001 us, so 0.0126 fires. The text rounds it to three decimals,
    // 0.013.
    const auto r = evaluated ([] (RunRecord& rec) { rec.probe.decompositionResidualP99 = 0.0126; });
    EXPECT_EQ (r.verdictReasons.front().detail,
               "p99(|wall - own - offcpu|) = 0.013 us; it must be identically zero, so the three series do not "
               "describe one block");
}

// A "high" preference is stored as 1 with realtime folded into it, so a process running in
// the realtime class got what it asked for.
TEST (ValidityGate, RealtimePriorityCountsAsHigh)
{
    struct Case
    {
        const char* pref;
        const char* effective;
        bool mismatch;
    };
    // On Windows 0x80 is the high class, 0x100 the realtime class and 0x20 the normal one. Hex and
    // decimal spellings of the same value must agree, such as 0x00000100 and 256. A preference of
    // 0 matches normal but not realtime.
    const std::vector<Case> cases {
        { "1", "0x00000100", false }, { "1", "256", false }, { "1", "0x80", false },
        { "0", "0x00000100", true },  { "1", "0x00000020", true }, { "0", "0x00000020", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.pref) + " / " + c.effective);
        const auto r = evaluated (
            [&] (RunRecord& rec)
            {
                // Setting the start capture alone is enough for this rule, and none of the change
                // rules looks at these keys, so no second reason appears.
                rec.cfgStart["cfg.priority.pref"] = c.pref;
                rec.cfgStart["cfg.priority.effective"] = c.effective;
            });
        EXPECT_EQ (codesOf (r), c.mismatch ? std::vector<std::string> { "prefs_do_not_match_runtime" }
                                           : std::vector<std::string> {});
    }
}
} // namespace
} // namespace ko
