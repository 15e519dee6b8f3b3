/*
 * Flattens a RunRecord into its key/value map. toKeyValues creates one Writer over a local map and
 * passes it through one function per key group, each of which copies fields, applies a value form
 * and blanks what was not measured. Most values come from the record, but some are asked of the
 * running process and machine during rendering: executable name, application version, core count,
 * memory and, as fallbacks, CPU model and kernel. A record therefore describes the measured
 * machine only if it is rendered there.
 */
#include "Bench/BenchText.h"
#include "Bench/Crc32.h"
#include "Bench/Records/RunRecord.h"
#include "Bench/Records/RunRecordBuildFacts.h"
#include "Bench/Records/RunRecordKeyWriter.h"

#include <juce_events/juce_events.h>

#include <sys/utsname.h>

namespace ko
{
using recordkeys::Writer;

namespace
{
// Published word for word as calib.residual_note. The text names the key
// calib.instrument.resolution_us, so renaming that key means changing this too.
const char* const residualNote
    = "Floor measured with the identical probe sequence on the audio thread at the same buffer/rate/core; it is "
      "NOT measured under the same cache/TLB state as a loaded chain. Corrected percentiles are published as an "
      "interval [lo,hi]; the uncorrectable width is calib.instrument.resolution_us.";

void writeBuildKeys (Writer& w)
{
    const auto facts = recordbuild::facts();
    w.text ("build.arch", facts.arch);
    w.text ("build.config", facts.config);
    w.text ("build.date", facts.date);
    w.text ("build.exe", juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileName());
    w.text ("build.fp_model", facts.fpModel);
    w.text ("build.pgo", facts.pgo);
    w.text ("build.toolchain", facts.toolchain);
    // There is no instance when the process runs without a JUCE application object; the version
    // then reads "?".
    auto* app = juce::JUCEApplicationBase::getInstance();
    w.text ("build.version", app != nullptr ? app->getApplicationVersion() : juce::String ("?"));
}

// Each calibration part has its own flag: floorMeasured for the floor and t2 figures, others for
// t1, t3 and t6. A calibration that completed only some parts publishes those and leaves the rest
// empty.
void writeCalibKeys (const RunRecord& r, Writer& w)
{
    const auto& c = r.calib;
    const bool t2 = c.floorMeasured;

    // Difference of the two medians, not the median of per-pair differences: a wall median of 120
    // ticks and a CPU median of 90 give 30.
    w.integerIf (t2, "calib.derived.stall_floor_ticks", c.floorWallP50 - c.floorCpuP50);
    w.integerIf (t2, "calib.floor_cpu_ticks_max", c.floorCpuMax);
    w.integerIf (t2, "calib.floor_cpu_ticks_p50", c.floorCpuP50);
    w.integerIf (t2, "calib.floor_cpu_ticks_p95", c.floorCpuP95);
    w.integerIf (t2, "calib.floor_cpu_ticks_p99", c.floorCpuP99);
    w.integerIf (t2, "calib.floor_wall_ticks_max", c.floorWallMax);
    w.integerIf (t2, "calib.floor_wall_ticks_p50", c.floorWallP50);
    w.integerIf (t2, "calib.floor_wall_ticks_p95", c.floorWallP95);
    w.integerIf (t2, "calib.floor_wall_ticks_p99", c.floorWallP99);

    // The spread between the wall floor's median and its 99th percentile, converted from ticks to
    // microseconds: 90 ticks at 3 GHz give 0.030. The rate test keeps the division from meeting
    // zero; without a floor or a rate, the stored resolution is used, or empty text if it is
    // negative.
    if (t2 && c.tscHz > 0.0)
        w.num ("calib.instrument.resolution_us", (double) (c.floorWallP99 - c.floorWallP50) * 1000000.0 / c.tscHz, 3);
    else
        w.numOpt ("calib.instrument.resolution_us", c.resolutionUs);

    w.flag ("calib.is_calibration_run", r.isCalibrationRun);
    w.intOpt ("calib.measured_core_efficiency_class", c.coreEfficiencyClass);
    w.flag ("calib.measured_mmcss_active", c.mmcssActive);
    w.intOpt ("calib.measured_on_core", c.measuredOnCore);
    w.text ("calib.measured_thread_priority", c.threadPriority);
    w.text ("calib.model", "tick_level_two_constant");
    w.text ("calib.probe_sequence_id", c.probeSequenceId);
    w.text ("calib.residual_note", residualNote);
    // A source set on the record wins. Otherwise the text follows from whether the calibration is
    // valid.
    w.text ("calib.source",
            r.calibSource.isNotEmpty() ? r.calibSource : juce::String (c.valid ? "referenced" : "none"));
    w.text ("calib.source_run_id", c.sourceRunId);
    w.flag ("calib.subtracted", r.calibSubtracted);
    w.numIf (c.t1Measured, "calib.t1.cpu_over_wall_median", c.t1RatioMedian, 4);
    w.numIf (c.t1Measured, "calib.t1.cpu_over_wall_stdev", c.t1RatioStdev, 4);
    w.countIf (t2, "calib.t2.blocks", (std::uint64_t) c.t2Blocks);
    w.integerIf (t2, "calib.t2.pairs_per_block", c.pairsPerBlock);
    w.countIf (t2, "calib.t2.samples", (std::uint64_t) c.t2Samples);
    w.flagIf (c.t3Answered, "calib.t3.dpc_excluded", c.t3DpcExcluded);
    w.textIf (c.t6Measured, "calib.t6.outcome", c.t6Outcome);
    w.integerIf (c.t6Measured, "calib.t6.pairs", c.t6Pairs);
    w.numIf (c.t6Measured, "calib.t6.stall_delta_median_us", c.t6StallDeltaMedianUs, 3);
    w.numIf (c.t6Measured, "calib.t6.stall_delta_p99_us", c.t6StallDeltaP99Us, 3);
    w.numIf (c.t6Measured, "calib.t6.stall_delta_spread_us", c.t6StallDeltaSpreadUs, 3);
}

void writeCfgKeys (const RunRecord& r, Writer& w)
{
    // Two entries that differ only by the "cfg." prefix end up under the same key, and the one
    // visited later stays.
    for (const auto& [k, v] : r.cfgStart)
        w.text (RunRecord::cfgKeyFor (k), v);
    // Runs after the loop so that a process kind in the configuration takes precedence over the
    // record's own field. find is used because indexing the map would insert the key and hide its
    // absence.
    if (w.out.find ("cfg.process_kind") == w.out.end())
        w.text ("cfg.process_kind", r.processKind);
}

// Writes the mean and p99 of one sampler source; "pdh" becomes env.sampler.cost_us.pdh.mean and
// .p99. Both the whole summary and this source must be available, otherwise both keys are empty.
void writeCost (Writer& w, const char* source, bool summaryAvailable, const RunRecord::EnvDerived::Cost& cost)
{
    const auto prefix = juce::String ("env.sampler.cost_us.") + source;
    const bool present = summaryAvailable && cost.available;
    w.numIf (present, prefix + ".mean", cost.meanUs, 3);
    w.numIf (present, prefix + ".p99", cost.p99Us, 3);
}

void writeEnvKeys (const RunRecord& r, Writer& w)
{
    // Derived once and reused for the whole group, so the flags and the values they guard come
    // from the same summary.
    const auto env = r.deriveEnv();
    const auto& win = r.envWindow;

    w.flag ("env.available", env.available);
    // Three slots are written however many processes were found. With two names, top01 and top02
    // are filled and both top03 keys are empty.
    for (int i = 0; i < 3; ++i)
    {
        const auto prefix = "env.bg.top" + recordform::ord2 (i + 1);
        const bool present = env.bgAvailable && i < env.bgTopNames.size();
        // The conditional arguments are needed because they are evaluated before the writer looks
        // at present; a bare index into the load vector would read past its end for an unused
        // slot. Only the name count is checked, so the loads must stay parallel to the names.
        w.textIf (present, prefix + ".name", present ? env.bgTopNames[i] : juce::String());
        w.numIf (present, prefix + ".pct_one_core", present ? env.bgTopLoadsPct[(size_t) i] : 0.0, 3);
    }
    w.numIf (env.bgAvailable, "env.bg.total_load_pct", env.bgTotalLoadPct, 3);
    w.numIf (env.coresAvailable, "env.core_max_busy_pct", env.coreMaxBusyPct, 3);
    // Passing -1 makes intOpt write the empty text, so an unavailable index cannot be mistaken for
    // core 0.
    w.intOpt ("env.core_max_index", env.coresAvailable ? env.coreMaxIndex : -1);
    w.numIf (env.coresAvailable, "env.cores_avg_busy_pct", env.coresAvgBusyPct, 3);
    w.intOpt ("env.cpu.reg_base_mhz", r.envStatic.regBaseMhz);
    w.intOpt ("env.dpc_max_core_index", env.dpcAvailable ? env.dpcMaxCoreIndex : -1);
    w.numIf (env.dpcAvailable, "env.dpc_max_pct", env.dpcMaxPct, 3);
    w.numIf (env.freqAvailable, "env.freq.effective_mhz_max", env.freqMaxMhz, 1);
    w.numIf (env.freqAvailable, "env.freq.effective_mhz_mean", env.freqMeanMhz, 1);
    w.numIf (env.freqAvailable, "env.freq.effective_mhz_min", env.freqMinMhz, 1);
    w.numIf (env.freqAvailable, "env.freq.pct_processor_performance_mean", env.perfPctMean, 3);
    w.text ("env.gpu.interrupt_signature", r.envStatic.gpuInterruptSignature);
    w.text ("env.gpu.interrupt_status", r.envStatic.gpuInterruptStatus);
    w.numIf (env.hostCpuAvailable, "env.host_cpu_pct_of_machine", env.hostCpuPctOfMachine, 3);
    w.text ("env.impl", r.envStatic.implementation);
    w.text ("env.power.active_scheme_guid", r.envStatic.powerSchemeGuid);
    w.text ("env.sampler.affinity_mask", bench::fmtMask (win.affinityMask));
    w.flag ("env.sampler.confined", win.confined);
    writeCost (w, "ntqsi", env.available, env.ntqsiCost);
    writeCost (w, "pdh", env.available, env.pdhCost);
    writeCost (w, "thermal", env.available, env.thermalCost);
    writeCost (w, "toolhelp", env.available, env.toolhelpCost);
    w.integer ("env.sampler.overlaps_audio_cores", win.audioCoreOverlap);
    w.integer ("env.sampler.period_ms", r.samplerPeriodMs);
    w.text ("env.sampler.priority", win.priority);
    w.flag ("env.sampler.thermal_polling", r.samplerThermalPolling);
    // Tick durations need both the summary and their own flag, the same double condition writeCost
    // applies.
    const bool wall = env.available && env.tickWallAvailable;
    w.numIf (wall, "env.sampler.tick_wall_us.max", env.tickWallMaxUs, 3);
    w.numIf (wall, "env.sampler.tick_wall_us.mean", env.tickWallMeanUs, 3);
    w.numIf (wall, "env.sampler.tick_wall_us.p99", env.tickWallP99Us, 3);
    w.count ("env.sampler.ticks_missed", win.ticksMissed);
    w.integer ("env.sampler.ticks_total", env.validTicks);
    w.flag ("env.sampler.toolhelp", r.samplerForeignProcesses);
    w.integer ("env.samples", env.validTicks);
    w.numIf (env.tempAvailable, "env.temp_c_max", env.tempMaxC, 1);
    w.numIf (env.tempAvailable, "env.temp_c_mean", env.tempMeanC, 1);
    // The reason is empty once temperatures exist. Without them, the polling switch decides
    // whether the text says that no zones answered or that polling was disabled.
    w.text ("env.thermal.unavailable_reason",
            env.tempAvailable
                ? juce::String()
                : juce::String (r.samplerThermalPolling ? "unavailable(no_zones)" : "unavailable(disabled:perturbs)"));
    w.integer ("env.thermal_events.count", win.thermalEvents.size());
    w.textIf (env.throttleAvailable, "env.throttle.cause", env.throttleCause);
    w.flagIf (env.throttleAvailable, "env.throttle.inferred", env.throttleInferred);
    w.numIf (env.throttleAvailable, "env.throttle.power_pct_time", env.throttlePowerPctTime, 3);
    w.numIf (env.throttleAvailable, "env.throttle.thermal_pct_time", env.throttleThermalPctTime, 3);
    w.text ("env.unavailable_reason", env.unavailableReason);
}

void writeProtocolKeys (const RunRecord& r, Writer& w)
{
    w.text ("protocol.id", r.protocolId);
    w.text ("protocol.kind", r.protocolKind);
    w.text ("protocol.phase", r.phase);
    // A phase "A.2" gives the group "A". A phase without a dot has no group and gives the empty
    // text rather than its own name.
    w.text ("protocol.phase_group",
            r.phase.containsChar ('.') ? r.phase.upToFirstOccurrenceOf (".", false, false) : juce::String());
    // Padding to two digits makes phase 2 ("02") sort before phase 10 as text.
    w.text ("protocol.phase_index", recordform::ord2 (r.phaseIndex));
    w.text ("protocol.phase_total", recordform::ord2 (r.phaseTotal));
    w.text ("protocol.prev_control_run_id", r.prevControlRunId);
    w.text ("protocol.role", r.role);
    w.text ("protocol.variant_key", r.variantKey);
    w.text ("protocol.variant_value", r.variantValue);
    w.flag ("protocol.warmup", r.warmup);
}

juce::String kernelText()
{
    utsname u {};
    // uname reports failure with a nonzero result; the bare system name then stands in for name
    // and release.
    if (uname (&u) != 0)
        return "Linux";
    return juce::String (u.sysname) + " " + juce::String (u.release);
}

void writeRunKeys (const RunRecord& r, Writer& w)
{
    const auto computer = juce::SystemStats::getComputerName();
    w.text ("run.bench_dir_source", r.benchDirSource);
    // Only a checksum of the computer name is written, so runs from one machine can be matched
    // without showing the name. An empty name is written as the value 0.
    w.text ("run.host_name_hash", bench::hex8 (computer.isEmpty() ? 0u : bench::crc32 (computer)));
    w.text ("run.id", r.runId);
    w.text ("run.label", r.label);
    // A machine name set on the record wins; the CPU model is the fallback, trimmed of surrounding
    // blanks. run.os below works the same way with the kernel text.
    w.text ("run.machine", r.machine.isNotEmpty() ? r.machine : juce::SystemStats::getCpuModel().trim());
    w.intOpt ("run.machine_cores_e", r.coresE);
    w.integer ("run.machine_cores_logical", juce::SystemStats::getNumCpus());
    w.intOpt ("run.machine_cores_p", r.coresP);
    // A negative memory size is raised to 0, so this key holds a plain non-negative number.
    w.integer ("run.machine_ram_mb", juce::jmax (0, juce::SystemStats::getMemorySizeInMegabytes()));
    w.text ("run.operator_note", r.operatorNote);
    w.text ("run.os", r.os.isNotEmpty() ? r.os : kernelText());
    // Shared by the records of one process, which lets a reader group runs from the same launch.
    w.text ("run.process_launch_instant", bench::nowIso8601Utc (juce::Time (RunRecord::processLaunchInstant())));
    w.integer ("run.settle_s", r.settleS);
    w.text ("run.started_local", r.startedLocal);
    w.text ("run.started_utc", r.startedUtc);
    w.text ("run.turbo_policy", r.turboPolicy);
    w.integer ("run.tz_offset_min", r.tzOffsetMin);
    w.integer ("run.window_s", r.windowS);
}

void writeSignalKeys (const RunRecord& r, Writer& w)
{
    w.integer ("signal.adopted_start_frame", r.signalAdoptedStartFrame);
    w.intOpt ("signal.channels", r.signal.channels);
    w.text ("signal.fan_mode", r.fanMode);
    w.text ("signal.file", r.signal.file);
    w.frequency ("signal.file_sample_rate", r.signal.sampleRate);
    w.integer ("signal.frames", r.signal.frames);
    w.text ("signal.name", r.signal.name);
    w.text ("signal.playback_mode", r.playbackMode);
    w.text ("signal.sha256", r.signal.sha256);
    w.integer ("signal.start_frame", r.signalStartFrame);
    w.count ("signal.wrap_count", r.signalWrapCount);
    // Derived from the count above, so the two keys cannot disagree: 0 wraps give "0", 3 give "1".
    w.flag ("signal.wrapped", r.signalWrapCount != 0);
}

// timerMode is handed in rather than worked out here, so timer.mode matches the mode given to the
// metric keys.
void writeTimerKeys (const RunRecord& r, Writer& w, const juce::String& timerMode)
{
    const auto& t = r.tscFacts;
    const auto& c = r.cpuFacts;
    // Source 0 is the time stamp counter and any other value reads as the JUCE timer. The same
    // text serves timer.wake_source and timer.wall_source.
    const juce::String wallSource (t.wallSource == 0 ? "rdtscp_tsc" : "juce_hires");

    w.text ("timer.core_id_source", t.coreIdSource == 0 ? "rdtscp_aux_validated" : "unavailable(aux_decode_failed)");
    w.numIf (c.partialQuantumMeasured, "timer.cpu_partial_quantum_ratio_median", c.ratioMedian, 4);
    w.flagIf (c.partialQuantumMeasured, "timer.cpu_partial_quantum_supported", c.partialQuantumPerBlock);
    w.text ("timer.cpu_source", c.source);
    w.frequency ("timer.cpu_ticks_hz", r.cpuTicksHz);
    w.flag ("timer.cpu_ticks_hz_assert_ok", r.cpuTicksHzAssertOk);
    w.flagIf (c.dpcAnswered, "timer.dpc_excluded_from_cpu", c.dpcExcluded);
    w.text ("timer.mode", timerMode);
    w.integer ("timer.num_processor_groups", t.numProcessorGroups);
    // A rate of 0 means unknown here and is written as empty text, not as "0".
    w.textIf (t.qpcHz != 0, "timer.qpc_hz", juce::String ((juce::uint64) t.qpcHz));
    w.text ("timer.serialisation", t.serialisation);
    w.numOpt ("timer.tsc_hz_calib_residual_ppm", t.residualPpm);
    w.frequency ("timer.tsc_hz_calibrated", t.tscHz);
    w.frequency ("timer.tsc_hz_cpuid_15h", t.tscHzCpuid15h);
    w.flag ("timer.tsc_invariant", t.invariant);
    w.text ("timer.wake_source", wallSource);
    w.text ("timer.wall_source", wallSource);
}

void writeVerdictKeys (const RunRecord& r, Writer& w)
{
    // An empty outcome means there is no A-B-A result. The drift and noise numbers are then
    // blanked, which keeps their -1 starting values out of the map; the text fields are written as
    // they stand.
    const bool aba = r.abaOutcome.isNotEmpty();
    w.numIf (aba, "verdict.aba.drift_pct", r.abaDriftPct, 3);
    w.text ("verdict.aba.metric", r.abaMetric);
    w.numIf (aba, "verdict.aba.noise_pct", r.abaNoisePct, 3);
    w.text ("verdict.aba.noise_source", r.abaNoiseSource);
    w.text ("verdict.aba.outcome", r.abaOutcome);
    w.integer ("verdict.gate_version", r.gateVersion);
    // Reasons are numbered from 01 in stored order, so two reasons give verdict.reason.01 and .02
    // with three keys each. Unlike the background slots, unused numbers get no keys; readers
    // should take the range from verdict.reason_count, which is written even when it is 0.
    for (size_t i = 0; i < r.verdictReasons.size(); ++i)
    {
        const auto prefix = "verdict.reason." + recordform::ord2 ((int) i + 1);
        const auto& reason = r.verdictReasons[i];
        w.text (prefix + ".code", reason.code);
        w.text (prefix + ".detail", reason.detail);
        w.text (prefix + ".severity", reason.severity);
    }
    w.integer ("verdict.reason_count", (std::int64_t) r.verdictReasons.size());
    w.text ("verdict.status", r.verdictStatus);
}
} // namespace

RunRecord::KeyValues RunRecord::toKeyValues() const
{
    KeyValues out;
    // Holds a reference to out, so the map must be declared first and stay in place until the last
    // group is written.
    Writer w { out };
    const auto timerMode = timerModeText();

    // The groups write under different key prefixes and the map sorts its keys, so the order of
    // these calls does not affect the result. A new group that reuses a prefix would change that,
    // since a later write replaces an earlier one.
    writeBuildKeys (w);
    writeCalibKeys (*this, w);
    writeCfgKeys (*this, w);
    writeEnvKeys (*this, w);
    recordkeys::writeMetricKeys (*this, w, timerMode);
    writeProtocolKeys (*this, w);
    writeRunKeys (*this, w);
    writeSignalKeys (*this, w);
    writeTimerKeys (*this, w, timerMode);
    writeVerdictKeys (*this, w);
    return out;
}

} // namespace ko
