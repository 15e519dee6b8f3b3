// The rules that judge a finished run. They run in a fixed order and each adds at most one
// reason, so a run file's reasons read the same way every time; the severity always comes
// from the vocabulary, never from the rule.

#include "Bench/Records/ValidityGate.h"

#include "Bench/ProbeAggregator.h"
#include "Bench/Records/ConfigSnapshot.h"
#include "Bench/Records/RunRecord.h"
#include "Foundation/TextNumbers.h"

#include <climits>
#include <cmath>

namespace ko
{
namespace
{
using Map = RunRecord::KeyValues;

// The single source of severities: add looks a code up here and copies the severity of its row. An
// error makes the run invalid, a warn makes it suspect and an info leaves the status alone. Adding
// a code means adding a row and raising vocabularySize with it. The order of reasons comes from
// Rules::run and not from this table.
const std::array<ValidityGate::VocabularyEntry, ValidityGate::vocabularySize> kVocabulary { {
    { "ring_dropped", "error" },
    { "ring_torn", "error" },
    { "cpu_mode_off", "error" },
    { "cpu_zero_delta", "error" },
    { "instrument_floor_stale", "error" },
    { "calib_missing", "error" },
    { "calib_probe_sequence_mismatch", "error" },
    { "calib_core_mismatch", "error" },
    { "calib_config_mismatch", "error" },
    { "decomposition_residual", "error" },
    { "sampler_on_audio_core", "error" },
    { "device_changed_mid_window", "error" },
    { "rate_or_buffer_changed_mid_window", "error" },
    { "session_changed_mid_window", "error" },
    { "device_lost_during_window", "error" },
    { "blocks_observed_zero", "error" },
    { "timebase_calibration_failed", "error" },

    { "env_freq_out_of_band", "warn" },
    { "env_freq_unknown", "warn" },
    { "power_throttle_present", "warn" },
    { "thermal_drift", "warn" },
    { "thermal_unknown", "warn" },
    { "bg_load_high", "warn" },
    { "bg_unknown", "warn" },
    { "prefs_do_not_match_runtime", "warn" },
    { "rcs_forced_mask_env", "warn" },
    { "rcs_state_unknown_in_child", "warn" },
    { "session_dirty", "warn" },
    { "async_loads_pending", "warn" },
    { "signal_sr_mismatch", "warn" },
    { "signal_wrap_with_click_detect", "warn" },
    { "xruns_during_window", "warn" },
    { "over_budget_blocks", "warn" },
    { "timebase_calibration_noisy", "warn" },
    { "getthreadtimes_divergence", "warn" },
    { "effect_below_instrument_resolution", "warn" },
    { "aba_did_not_close", "warn" },
    { "calib_source_mismatch", "warn" },
    { "sampler_not_confined", "warn" },
    { "alloc_suspect_tail", "warn" },

    { "diagnostics_instrumentation_on", "info" },
    { "cpu_metering_on", "info" },
    { "click_detect_on", "info" },
    { "thermal_polling_on", "info" },
    { "core_migration_present", "info" },
    { "stall_contaminated_by_join", "info" },
    { "interactive_host_run", "info" },
    { "warmup_run", "info" },
    { "windowed_cpu_mode", "info" },
    { "aba_closure_unknown", "info" },
    { "signal_wrapped", "info" },
} };

/** Looks `key` up exactly, then without its "cfg." prefix (a map filled by hand may hold
    a key bare). */
bool cfgFind (const Map& map, const juce::String& key, juce::String& out)
{
    // The exact key wins over the bare one when a map holds both, and out is written only on a
    // hit, so a caller's default survives a miss.
    auto it = map.find (key);
    if (it == map.end() && key.startsWith ("cfg."))
        it = map.find (key.substring (4));
    if (it == map.end())
        return false;
    out = it->second;
    return true;
}

// A missing key reads as empty text, the same as a key stored with no value; callers that must
// tell the two apart use cfgFind.
juce::String cfgText (const Map& map, const juce::String& key)
{
    juce::String text;
    cfgFind (map, key, text);
    return text;
}

/** The leading decimal integer as the C library reads it: leading blanks and a sign
    allowed, digits up to the first other character, none at all reading 0. Clamped to int
    instead of overflowing. */
int cfgInt (const Map& map, const juce::String& key, int fallback)
{
    juce::String text;
    // Blank text counts as missing and gives the fallback, while text without leading digits gives
    // 0: with fallback -1, a blank core reads -1 but "none" reads 0.
    if (! cfgFind (map, key, text) || text.trim().isEmpty())
        return fallback;
    return leadingInteger (text);
}

/** True only when both maps hold the key and the texts differ: a key that one capture
    lacks says nothing about a change. */
bool cfgChanged (const Map& start, const Map& end, const juce::String& key)
{
    // Plain text comparison: "48000" and "48000.0" count as a change, so both captures have to
    // format a value alike.
    juce::String a, b;
    return cfgFind (start, key, a) && cfgFind (end, key, b) && a != b;
}

// Stricter than cfgFind: text made of blanks counts as absent. out may still hold those blanks
// when the answer is false.
bool cfgFoundNonEmpty (const Map& map, const juce::String& key, juce::String& out)
{
    return cfgFind (map, key, out) && out.trim().isNotEmpty();
}

juce::String fixed (double value, int decimals)
{
    return juce::String (value, decimals);
}

// Takes a fraction, not a percentage: 0.0125 comes out as "1.25".
juce::String pct (double fraction)
{
    return fixed (fraction * 100.0, 2);
}

juce::String count (std::int64_t n)
{
    return juce::String (n);
}

// Holds one evaluation of one record. It keeps references to the record, the limits and both
// configuration maps, so these must outlive run(), while deriveEnv() is taken once as a snapshot
// at construction. The rules read the record and append to verdictReasons through add.
class Rules
{
public:
    Rules (RunRecord& r, const ValidityGate::Thresholds& t)
        : rec (r), lim (t), start (r.cfgStart), end (r.cfgEnd), env (r.deriveEnv())
    {
    }

    // probeRules has to come before informationRules because it sets timerMode, which the windowed
    // rule reads near the end. Moving a call also moves its reasons in the record.
    void run()
    {
        probeRules();
        calibrationRules();
        integrityRules();
        windowChangeRules();
        timebaseRule();
        environmentRules();
        configurationRules();
        signalAndWindowRules();
        comparisonRules();
        informationRules();
    }

private:
    // Appends one reason with the severity of its vocabulary row. A code with no row leaves the
    // reasons unchanged, so a new rule needs its row in kVocabulary to have any effect.
    void add (const char* code, const juce::String& detail)
    {
        for (const auto& row : kVocabulary)
        {
            // Wrapping row.code in a juce::String makes this a comparison of text; two bare char
            // pointers would compare addresses.
            if (juce::String (row.code) == code)
            {
                rec.verdictReasons.push_back ({ row.code, row.severity, detail });
                return;
            }
        }
    }

    // The drift classes are consulted beside the two captures, so a change can be reported even
    // when the start and end texts agree or one of them lacks the key.
    bool hasClass (const char* token) const { return rec.drift.changedClasses.contains (token); }

    const ProbeAggregator::MetricSeries& series (int index) const
    {
        return rec.probe.series[(size_t) index];
    }

    // Rules 1-5: the probe's own account of the window.
    void probeRules()
    {
        const auto& p = rec.probe;
        if (p.ringDropped != 0)
            add ("ring_dropped",
                 "the ring dropped " + count ((std::int64_t) p.ringDropped)
                     + " block records; the distribution has a hole and its percentiles are not the run's");
        if (p.ringTorn != 0)
            add ("ring_torn",
                 count ((std::int64_t) p.ringTorn)
                     + " records failed seqlock validation; a torn wall/cpu pair yields an unbounded fake stall");

        timerMode = rec.timerModeText();
        if (timerMode == "off")
        {
            const auto reason = rec.cpuFacts.reason.isNotEmpty() ? rec.cpuFacts.reason : "no reason recorded";
            add ("cpu_mode_off",
                 "per-block thread CPU time is unavailable (" + reason + "); own_us and stall_us are not published");
        }

        // Rates are fractions and the comparison is strict, so a rate equal to its limit passes;
        // pct turns both numbers into percent for the text.
        if (p.cpuZeroDeltaRate > lim.zeroCpuDeltaRateLimit)
            add ("cpu_zero_delta",
                 "cpu delta was zero for " + pct (p.cpuZeroDeltaRate) + "% of blocks (limit "
                     + pct (lim.zeroCpuDeltaRateLimit) + "%); the counter is not advancing per callback");

        // A share of negative stalls up to the limit is accepted. Above it the detail also gives
        // the first percentile, which shows how far below zero the values reach.
        if (p.stallNegativeRate > lim.negativeStallRateLimit)
            add ("instrument_floor_stale",
                 "stall was negative for " + pct (p.stallNegativeRate) + "% of blocks (limit "
                     + pct (lim.negativeStallRateLimit) + "%, p01 " + fixed (p.stallNegativeP01, 3)
                     + " us); the subtracted floor no longer describes this machine");
    }

    // Rules 6-9: whether the subtracted floor belongs to this run.
    void calibrationRules()
    {
        // A calibration run is exempt: it is where a floor comes from, so it has none to subtract.
        if (! rec.isCalibrationRun && ! rec.calibSubtracted)
            add ("calib_missing",
                 "no instrument floor was subtracted; absolute microseconds from this run are not comparable with "
                 "any calibrated run");

        const auto& calibSeq = rec.calib.probeSequenceId;
        // Both ids have to be known; an empty one on either side means there is nothing to
        // compare, not a mismatch.
        if (calibSeq.isNotEmpty() && rec.probeSequenceId.isNotEmpty() && calibSeq != rec.probeSequenceId)
            add ("calib_probe_sequence_mismatch",
                 "calibration measured sequence '" + calibSeq + "' but this run executed '" + rec.probeSequenceId
                     + "'; the floor was measured from a different instruction schedule");

        const auto calibCore = (int) rec.calib.measuredOnCore;
        // -1 stands for an unknown core and 0 is a real one, hence the >= 0 tests on both sides. A
        // floor from core 2 against a run on core 5 fires; a floor core of -1 against 5 does not.
        const auto runCore = cfgInt (start, "cfg.audio_thread_core", -1);
        if (calibCore >= 0 && runCore >= 0 && calibCore != runCore)
            add ("calib_core_mismatch",
                 "floor measured on core " + juce::String (calibCore) + " but the audio thread ran on core "
                     + juce::String (runCore));

        // calibApplicable can be false for causes the two rules above already cover, so only the
        // remaining tokens are listed, and when none remain no reason is added. The filter matches
        // substrings: a token with "core" anywhere in it is left out here.
        if (! rec.calibApplicable)
        {
            // Sequence and core mismatches have rules of their own above.
            juce::StringArray others;
            for (const auto& token : rec.calibMismatches)
                if (! token.contains ("probe_sequence") && ! token.contains ("core"))
                    others.add (token);
            if (! others.isEmpty())
                add ("calib_config_mismatch", "calibration does not match this run: " + others.joinIntoString (", "));
        }
    }

    // Rules 10-11.
    void integrityRules()
    {
        // The three series come from integer ticks converted one by one, so their residual
        // is rounding, not disagreement; anything within one tick is that rounding.
        const auto tickUs = rec.tscFacts.tscHz > 0.0 ? 1000000.0 / rec.tscFacts.tscHz : 0.0;
        // At 2,500,000,000 Hz one tick is 0.0004 us, so a residual of 0.0003 passes and 0.001
        // fires. Without a tick rate tickUs is 0 and any positive residual fires.
        const auto residual = rec.probe.decompositionResidualP99;
        if (residual > tickUs)
            add ("decomposition_residual",
                 "p99(|wall - own - offcpu|) = " + fixed (residual, 3)
                     + " us; it must be identically zero, so the three series do not describe one block");

        if (rec.envWindow.audioCoreOverlap > 0)
            add ("sampler_on_audio_core",
                 "the environment sampler shared " + count ((std::int64_t) rec.envWindow.audioCoreOverlap)
                     + " logical processor(s) with the audio thread; the observer was inside the observed");
    }

    // Rules 12-16.
    void windowChangeRules()
    {
        // The detail quotes device names only; if both read the same, it was the device type or
        // the drift class that fired.
        if (cfgChanged (start, end, "cfg.device.name") || cfgChanged (start, end, "cfg.device.type")
            || hasClass ("device_changed"))
            add ("device_changed_mid_window",
                 "the audio device changed during the window (start '" + cfgText (start, "cfg.device.name")
                     + "', end '" + cfgText (end, "cfg.device.name") + "')");

        // Rate and buffer size share one code, so the detail prints both pairs and the reader can
        // find the one that moved. A key missing from a capture prints as nothing.
        if (cfgChanged (start, end, "cfg.sample_rate") || cfgChanged (start, end, "cfg.buffer_samples")
            || hasClass ("rate_changed") || hasClass ("buffer_changed"))
            add ("rate_or_buffer_changed_mid_window",
                 "sample rate or buffer size changed during the window (start " + cfgText (start, "cfg.sample_rate")
                     + " Hz / " + cfgText (start, "cfg.buffer_samples") + " smp, end "
                     + cfgText (end, "cfg.sample_rate") + " Hz / " + cfgText (end, "cfg.buffer_samples")
                     + " smp)");

        if (cfgChanged (start, end, "cfg.session.channels") || cfgChanged (start, end, "cfg.plugins_loaded")
            || hasClass ("session_changed"))
            add ("session_changed_mid_window",
                 "channel or plugin count changed during the window (start "
                     + cfgText (start, "cfg.session.channels") + " ch / " + cfgText (start, "cfg.plugins_loaded")
                     + " plugins, end " + cfgText (end, "cfg.session.channels") + " ch / "
                     + cfgText (end, "cfg.plugins_loaded") + " plugins)");

        // Either capture is enough; unlike the change rules, this one does not need the key in
        // both maps.
        if (cfgInt (start, "cfg.device.lost", 0) == 1 || cfgInt (end, "cfg.device.lost", 0) == 1)
            add ("device_lost_during_window",
                 "the audio device was reported lost; the dummy driver may have driven processBlock, in which case "
                 "the timings describe no hardware at all");

        if (rec.probe.blocksObserved == 0)
            add ("blocks_observed_zero", "no block records were collected; there is nothing in this run to interpret");
    }

    // Rule 17.
    void timebaseRule()
    {
        const auto& t = rec.tscFacts;
        // A tick rate of zero or less always fails. With wallSource 0 a positive rate also needs
        // the invariant flag; other sources are accepted on the rate alone. The recorded note,
        // when there is one, replaces the general text.
        if (t.tscHz <= 0.0 || (t.wallSource == 0 && ! t.invariant))
            add ("timebase_calibration_failed",
                 t.note.isNotEmpty() ? t.note
                                     : juce::String ("the tick rate could not be established; every microsecond in "
                                                     "this run is derived from an unknown constant"));
    }

    // Rules 18-21: where a family of readings is missing, "unknown" replaces the range check.
    void environmentRules()
    {
        if (env.freqAvailable)
        {
            // Both band edges are inclusive: a mean exactly at the low or high limit passes.
            if (env.freqMeanMhz < lim.freqBandLowMhz || env.freqMeanMhz > lim.freqBandHighMhz)
                add ("env_freq_out_of_band",
                     "mean effective " + fixed (env.freqMeanMhz, 1) + " MHz outside expected base band "
                         + fixed (lim.freqBandLowMhz, 1) + "-" + fixed (lim.freqBandHighMhz, 1) + " MHz");
        }
        else
        {
            add ("env_freq_unknown",
                 "effective frequency was not sampled; a clocked-down window cannot be distinguished from a slow one");
        }

        // The vocabulary has no "unknown" code for throttling, so missing throttle data stays
        // silent here, in contrast to frequency, temperature and background load.
        if (env.throttleAvailable && env.throttleInferred)
            add ("power_throttle_present",
                 "throttling inferred for " + fixed (env.throttlePowerPctTime, 1) + "% of the window (thermal "
                     + fixed (env.throttleThermalPctTime, 1) + "%); cause "
                     + (env.throttleCause.isNotEmpty() ? env.throttleCause : juce::String ("unknown")));

        if (env.tempAvailable)
        {
            if (env.tempDriftC > lim.thermalDriftLimitC)
                add ("thermal_drift",
                     "zone temperature moved " + fixed (env.tempDriftC, 1) + " C during the window (limit "
                         + fixed (lim.thermalDriftLimitC, 1)
                         + " C); the start and the end of this run are not the same machine");
        }
        else if (rec.samplerThermalPolling)
        {
            // Two details share this code so that the run file tells a machine whose zones gave no
            // reading from a run that did not poll them.
            add ("thermal_unknown", "thermal polling was on but no zone reported a temperature; drift is unknown");
        }
        else
        {
            add ("thermal_unknown", "thermal polling was off (it forces ACPI _TMP evaluation and perturbs the "
                                    "measurement); drift is unknown, not zero");
        }

        if (env.bgAvailable)
        {
            juce::String heaviest;
            double heaviestLoad = 0.0;
            // Names and loads are parallel lists; the shorter length bounds the loop, so an entry
            // without its partner is ignored.
            const auto n = juce::jmin ((size_t) env.bgTopNames.size(), env.bgTopLoadsPct.size());
            for (size_t i = 0; i < n; ++i)
            {
                // The strict comparison keeps the first of equal loads, and starting from 0.0
                // leaves heaviest empty when no listed process used anything.
                if (env.bgTopLoadsPct[i] > heaviestLoad)
                {
                    heaviestLoad = env.bgTopLoadsPct[i];
                    heaviest = env.bgTopNames[(int) i];
                }
            }

            // The single process is checked first and the total only when that passes, because a
            // second bg_load_high would break the limit of one reason per rule. With limits of 5%
            // and 10%, for example, a heaviest process at 3% passes and a total of 12% then fires.
            if (heaviestLoad > lim.bgProcessLimitPct)
                add ("bg_load_high", heaviest + " used " + fixed (heaviestLoad, 1)
                                         + "% of one core during the window (limit "
                                         + fixed (lim.bgProcessLimitPct, 1) + "%)");
            else if (env.bgTotalLoadPct > lim.bgTotalLimitPct)
                add ("bg_load_high", "total foreign background load " + fixed (env.bgTotalLoadPct, 1)
                                         + "% of one core (limit " + fixed (lim.bgTotalLimitPct, 1) + "%)");
        }
        else
        {
            add ("bg_unknown",
                 "foreign process load was not sampled; a busy machine cannot be distinguished from an idle one");
        }
    }

    // Rules 22-26: the configuration the window ran under.
    void configurationRules()
    {
        juce::StringArray differing;
        const auto checkPreference = [&] (const char* prefKey, const char* effectiveKey, const char* label)
        {
            // Both keys must hold text, otherwise the comparison is skipped. Values are compared
            // as integers, so "1" and " 1" agree; the fallbacks -1 and -2 are out of reach here
            // because blank text was ruled out first.
            juce::String p, e;
            if (cfgFoundNonEmpty (start, prefKey, p) && cfgFoundNonEmpty (start, effectiveKey, e)
                && cfgInt (start, prefKey, -1) != cfgInt (start, effectiveKey, -2))
                differing.add (label);
        };
        checkPreference ("cfg.affinity.pref", "cfg.affinity.effective_flag", "affinity");
        checkPreference ("cfg.worker.pool_enabled_pref", "cfg.worker.pool_enabled_flag", "worker_pool");
        checkPreference ("cfg.reserve_ui_core.pref", "cfg.reserve_ui_core.flag", "reserve_ui_core");

        // The shared comparison counts the realtime class as high: a "high" preference
        // running realtime is what was asked for, not a mismatch.
        juce::String priorityPref, priorityEffective;
        if (cfgFoundNonEmpty (start, "cfg.priority.pref", priorityPref)
            && cfgFoundNonEmpty (start, "cfg.priority.effective", priorityEffective)
            && ConfigSnapshot::priorityMismatch (priorityPref, priorityEffective))
            differing.add ("priority");

        if (! differing.isEmpty())
            add ("prefs_do_not_match_runtime",
                 "preference and effective runtime state differ for: " + differing.joinIntoString (", "));

        juce::String forcedMask;
        if (cfgFoundNonEmpty (start, "cfg.rcs.forced_mask_env", forcedMask))
            add ("rcs_forced_mask_env", "KO_FORCE_HOST_CORE_MASK is set to '" + forcedMask
                                            + "'; the reservation this run reports is forced, not kernel-allocated");

        juce::String initialiseRan;
        // An absent key stays silent, which is why the non-empty test comes first: cfgInt alone
        // would return its fallback 0 and fire.
        if (cfgFoundNonEmpty (start, "cfg.rcs.initialise_ran", initialiseRan)
            && cfgInt (start, "cfg.rcs.initialise_ran", 0) != 1)
            add ("rcs_state_unknown_in_child",
                 "the reserved-CPU-set path did not run in this process, so its reported state is inherited, not "
                 "observed");

        if (cfgInt (start, "cfg.session.dirty", 0) == 1)
            add ("session_dirty", "the session had unsaved changes; the file on disk is not what was measured");

        const auto pending = cfgInt (start, "cfg.async_loads_pending_at_start", 0);
        if (pending > 0)
            add ("async_loads_pending",
                 juce::String (pending) + " asynchronous plugin load(s) were still pending at window start");
    }

    // Rules 27-32.
    void signalAndWindowRules()
    {
        // A missing or unreadable rate reads 0 and switches the rule off. The half hertz of slack
        // tolerates small rounding differences: 44100 against 48000 fires, 44099.9 against 44100
        // does not.
        const auto deviceRate = cfgText (start, "cfg.sample_rate").trim().getDoubleValue();
        const auto fileRate = rec.signal.sampleRate;
        if (rec.signal.loaded && fileRate > 0.0 && deviceRate > 0.0 && std::abs (fileRate - deviceRate) > 0.5)
            add ("signal_sr_mismatch", "reference signal is " + fixed (fileRate, 0) + " Hz but the device ran at "
                                           + fixed (deviceRate, 0)
                                           + " Hz; it was injected raw, so the spectrum is shifted");

        // Independent of signal_wrapped: with click detection on, one wrap yields both this
        // warning and that information entry.
        const auto wraps = (std::int64_t) rec.signalWrapCount;
        if (wraps != 0 && cfgInt (start, "cfg.click_detect", 0) == 1)
            add ("signal_wrap_with_click_detect",
                 "the reference signal wrapped " + count (wraps)
                     + " time(s) with click detection on; the wrap discontinuity is itself a click");

        if (rec.xruns > 0)
            add ("xruns_during_window", count (rec.xruns) + " xrun(s) occurred during the window");

        if (rec.overBudgetBlocks > 0)
            add ("over_budget_blocks", count (rec.overBudgetBlocks) + " block(s) exceeded the "
                                           + fixed (rec.effectiveBudgetUs(), 3) + " us budget");

        // The test uses the constant but the detail spells out 100 ppm, and the next rule spells
        // out 5%; changing either limit means changing its text as well.
        if (rec.tscFacts.residualPpm > ValidityGate::timebaseResidualLimitPpm)
            add ("timebase_calibration_noisy",
                 "tick-rate calibration residual " + fixed (rec.tscFacts.residualPpm, 1)
                     + " ppm (limit 100 ppm); absolute microseconds carry that scale error");

        if (rec.threadTimesDivergencePct > ValidityGate::threadTimesDivergenceLimitPct)
            add ("getthreadtimes_divergence",
                 "whole-run GetThreadTimes differs from the summed per-block CPU by "
                     + fixed (rec.threadTimesDivergencePct, 2)
                     + "% (limit 5%); the two accountings of the same thread do not agree");
    }

    // Rules 33-37.
    void comparisonRules()
    {
        const auto& c = rec.calib;
        const auto effect = rec.abaClaimedEffectUs;
        // Needs a measured floor, a tick rate, percentiles in order and a claimed effect of zero
        // or more; a negative effect is treated as no claim. The order test keeps the difference
        // below from going under zero.
        if (c.floorMeasured && c.tscHz > 0.0 && ! (c.floorWallP99 < c.floorWallP50) && effect >= 0.0)
        {
            // The spread of the floor from p50 to p99, in microseconds, serves as the smallest
            // effect the run can resolve. A spread of 3000 ticks at 3,000,000,000 Hz is 1 us, so a
            // claimed 0.4 us fires and a claimed 1 us does not.
            const auto resolution = (double) (c.floorWallP99 - c.floorWallP50) * 1000000.0 / c.tscHz;
            if (resolution > 0.0 && effect < resolution)
                add ("effect_below_instrument_resolution", "claimed effect " + fixed (effect, 3)
                                                               + " us is below the instrument resolution "
                                                               + fixed (resolution, 3) + " us");
        }

        // Only "open" fires here; "unknown" becomes an information entry further down, so one
        // outcome cannot produce both.
        if (rec.abaOutcome == "open")
            add ("aba_did_not_close", "A/B/A did not close on " + rec.abaMetric + ": drift "
                                          + fixed (rec.abaDriftPct, 2) + "% against within-config noise "
                                          + fixed (rec.abaNoisePct, 2)
                                          + "%; the machine moved under the experiment");

        if (rec.calibSourceMismatch)
            add ("calib_source_mismatch", "the control groups of this protocol subtracted different calibration "
                                          "runs; their corrected values are not on one scale");

        const auto mask = cfgText (start, "cfg.rcs.kernel_allocated_mask");
        // The mask is compared as text, so an empty reservation has to be written with exactly
        // sixteen zero digits. A missing key gives empty text and also counts as no reservation.
        const bool reservationLive = mask.isNotEmpty() && mask != "0x0000000000000000";
        if (! rec.envWindow.confined && ! reservationLive)
            add ("sampler_not_confined",
                 "the environment sampler could not be confined away from the audio cores and no reservation is live");

        const auto& wall = series (ProbeAggregator::wallUs);
        // A long tail alone is not enough: the channel count must also differ between the
        // captures, which is what points to an allocation. With a factor of 3, a p99 of 200 us
        // needs a p999 above 600 us. The detail spells the factor out as 3x, so both have to
        // change together.
        if (wall.available && wall.p99 > 0.0 && wall.p999 > ValidityGate::tailFactor * wall.p99
            && cfgChanged (start, end, "cfg.session.channels"))
            add ("alloc_suspect_tail", "wall p999 " + fixed (wall.p999, 3) + " us exceeds 3x p99 "
                                           + fixed (wall.p99, 3)
                                           + " us while the channel count changed; suspect an audio-thread allocation");
    }

    // Rules 38-48.
    void informationRules()
    {
        if (cfgInt (start, "cfg.diagnostics_active", 0) == 1)
            add ("diagnostics_instrumentation_on",
                 "diagnostics instrumentation was active; it changes the workload, so this run is only comparable "
                 "with other runs that had it on");

        if (cfgInt (start, "cfg.cpu_metering_active", 0) == 1)
            add ("cpu_metering_on", "per-channel CPU metering was active during the window");

        if (cfgInt (start, "cfg.click_detect", 0) == 1)
            add ("click_detect_on", "click detection was on; its O(channels x samples) scan is inside tail_us");

        if (rec.samplerThermalPolling)
            add ("thermal_polling_on",
                 "thermal polling was on; it forces ACPI _TMP evaluation and can cost an EC transaction or an SMI per "
                 "tick");

        if (rec.probe.migrationRate > lim.migrationRateLimit)
            add ("core_migration_present", "the audio thread migrated between cores for "
                                               + pct (rec.probe.migrationRate)
                                               + "% of blocks; own_us mixes two cores' behaviour");

        const auto& join = series (ProbeAggregator::joinUs);
        const auto& offcpu = series (ProbeAggregator::offcpuUs);
        // The offcpu.p99 > 0.0 test matters because a zero there would let any positive join time
        // fire. With a limit of 0.5, for example, a join p99 of 60 us against 100 us off-CPU fires
        // and 50 us does not.
        if (join.available && offcpu.available && offcpu.p99 > 0.0
            && join.p99 > offcpu.p99 * lim.joinOverOffcpuLimit)
            add ("stall_contaminated_by_join", "join_us.p99 " + fixed (join.p99, 1) + " > "
                                                   + fixed (lim.joinOverOffcpuLimit, 2) + " x offcpu_us.p99 "
                                                   + fixed (offcpu.p99, 1) + "; stall is a lower bound");

        if (rec.processKind == "interactive_host")
            add ("interactive_host_run",
                 "run started from the interactive host; a run with a UI attached is a different experiment");

        if (rec.warmup)
            add ("warmup_run", "warm-up repetition; written and kept, because a ramp that looks nothing like steady "
                               "state is itself evidence");

        if (timerMode == "windowed")
            add ("windowed_cpu_mode", "thread CPU time was aggregated over K blocks with the gap term applied; "
                                      "per-block own_us is a windowed estimate");

        if (rec.abaOutcome == "unknown")
            add ("aba_closure_unknown", "fewer than two repetitions per control group, so within-config spread is "
                                        "undefined and closure is neither pass nor fail");

        if (rec.signalWrapCount != 0)
            add ("signal_wrapped", "the reference signal wrapped " + count ((std::int64_t) rec.signalWrapCount)
                                       + " time(s) during the window");
    }

    RunRecord& rec;
    const ValidityGate::Thresholds& lim;
    const Map& start;
    const Map& end;
    const RunRecord::EnvDerived env;
    juce::String timerMode;
};
} // namespace

const std::array<ValidityGate::VocabularyEntry, ValidityGate::vocabularySize>& ValidityGate::vocabulary()
{
    return kVocabulary;
}

// The worst severity decides. The first error ends the search, while a warning is only remembered
// because an error may still follow; info entries or an empty list give "ok". Info, warn, error
// gives "invalid"; info, warn gives "suspect".
juce::String ValidityGate::statusFor (const std::vector<VerdictReason>& reasons)
{
    bool anyWarn = false;
    for (const auto& r : reasons)
    {
        if (r.severity == "error")
            return "invalid";
        anyWarn = anyWarn || r.severity == "warn";
    }
    return anyWarn ? "suspect" : "ok";
}

// Clears the old reasons first, so judging a record again replaces the earlier verdict instead of
// adding to it. The status is computed after run() because it is derived from the collected
// reasons. Whatever the rules read has to be filled in before this call.
void ValidityGate::evaluate (RunRecord& record, const Thresholds& limits)
{
    record.gateVersion = gateVersion;
    record.verdictReasons.clear();
    Rules (record, limits).run();
    record.verdictStatus = statusFor (record.verdictReasons);
}

} // namespace ko
