// The headless bench's protocol mode: preparing the protocol from the spec, then one
// measurement run per planned phase, each window opened, collected, judged and sealed
// into its own run file.

#include "Bench/HeadlessBench.h"
#include "Foundation/TextNumbers.h"

#include "Bench/BenchPaths.h"
#include "Bench/BenchText.h"
#include "Bench/FixedHistogram.h"
#include "Bench/MeasurementRun.h"
#include "Engine/AudioEngine.h"
#include "Probe/ThreadCpuClock.h"
#include "Probe/TscClock.h"
#include "Session/SessionManager.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ko
{
namespace
{
// Reads JUCE's millisecond counter, not the wall clock, so changing the system time does not move
// a deadline. The cast drops the fraction of a millisecond. Wall-clock time is used in this mode
// for the timestamps in the run record and for minting the protocol id.
juce::int64 nowMs() { return (juce::int64) juce::Time::getMillisecondCounterHiRes(); }

// Takes off at most one quote character at each end, of either kind and without asking that they
// match, then trims again. A value of "D:/bench " in double quotes becomes D:/bench, with the
// inner blank gone too.
juce::String unquoted (const juce::String& value)
{
    auto text = value.trim();
    if (text.startsWithChar ('"') || text.startsWithChar ('\''))
        text = text.substring (1);
    if (text.endsWithChar ('"') || text.endsWithChar ('\''))
        text = text.dropLastCharacters (1);
    return text.trim();
}

// strtoll stops at the first character that is not part of the number and gives 0 when there is
// none, so a malformed value reads as 0 or as its leading digits instead of failing.
std::int64_t atoll64 (const juce::String& value)
{
    return std::strtoll (value.toRawUTF8(), nullptr, 10);
}

// The run's side of the cpu_mode_mismatch test: openProtocolWindow passes this text to
// calibrationMismatches, which compares it with the record's timerMode. Changing a word here makes
// existing records stop matching.
juce::String cpuModeText (int mode)
{
    return mode == 0 ? "per_block" : mode == 1 ? "windowed" : "off";
}

// Returns -1 when no device is open, which is kept apart from a true count of 0. A negative count
// from the device is raised to 0, so -1 keeps that one meaning; collectRun relies on it.
int deviceXruns (AudioEngine& engine)
{
    if (auto* device = engine.deviceManager.getCurrentAudioDevice())
        return std::max (0, device->getXRunCount());
    return -1;
}

// The accepted values of the abametric key. The length 4 is written out at both places where
// prepareMeasurementPath builds a StringArray from this array, so a change in the number of
// entries must be made there as well.
const char* const abaMetrics[] = { "own_raw_p50", "own_raw_p99", "stall_raw_p99", "wall_p99" };
} // namespace

// Numbers outside their range are clamped without a message. Words are only normalised here;
// prepareMeasurementPath refuses the unknown ones, so this function needs no error path.
HeadlessBench::ProtocolSettings HeadlessBench::readProtocolSettings (const juce::StringPairArray& table)
{
    const auto get = [&table] (const char* key, const char* fallback) { return BenchSpec::get (table, key, fallback); };
    // The fallback is text and goes through the same conversion and clamp as a value from the
    // spec.
    const auto integer = [&get] (const char* key, const char* fallback, int low, int high)
    { return std::clamp (BenchSpec::toInt (get (key, fallback)), low, high); };
    const auto word = [&get] (const char* key, const char* fallback) { return get (key, fallback).trim().toLowerCase(); };

    ProtocolSettings s;
    s.protocol = word ("protocol", "single");
    s.benchdir = unquoted (get ("benchdir", ""));
    // Without a repetitions key the value of passes is used, and without that 5. The clamp applies
    // to whichever was found, so passes=60 gives 40 repetitions.
    s.repetitions = integer ("repetitions", get ("passes", "5").toRawUTF8(), 1, 40);
    s.warmup = integer ("warmup", "1", 0, 5);
    s.calibrate = integer ("calibrate", "0", 0, 2);
    s.calibrun = get ("calibrun", "").trim();
    s.chain = word ("chain", "session");
    s.deviceWaitMs = integer ("devicewaitms", "300000", 5000, 1800000);
    s.cpuTime = BenchSpec::toInt (get ("cputime", "1")) != 0;
    s.note = get ("note", "");
    s.abaMetric = word ("abametric", "own_raw_p99");
    s.signalFile = unquoted (get ("signalfile", "Bench/Signals/pink-v1.wav"));
    // A negative start frame becomes 0; openProtocolWindow applies the same floor again before
    // handing the frame to the reference signal.
    s.signalStart = std::max<std::int64_t> (0, atoll64 (get ("signalstart", "0")));
    s.signalSrPolicy = word ("signalsrpolicy", "refuse");
    s.envPeriodMs = integer ("envperiodms", "1000", 250, 10000);
    s.envThermal = BenchSpec::toInt (get ("envthermal", "0")) != 0;
    s.envForeign = BenchSpec::toInt (get ("envforeign", "1")) != 0;

    if (BenchSpec::has (table, "freqband"))
    {
        // The low edge is the text before the first dash and the high edge the text after the last
        // one: 2400-2700 gives 2400 and 2700. Reversed, equal or non-positive edges, or a missing
        // dash, clear freqbandOk and leave both default edges in place.
        s.freqbandText = get ("freqband", "").trim();
        const auto low = leadingDouble (s.freqbandText.upToFirstOccurrenceOf ("-", false, false));
        const auto high = leadingDouble (s.freqbandText.fromLastOccurrenceOf ("-", false, false));
        s.freqbandOk = s.freqbandText.contains ("-") && low > 0.0 && high > low;
        if (s.freqbandOk)
        {
            s.freqLowMhz = low;
            s.freqHighMhz = high;
        }
    }

    s.phaseId = get ("protocolphase", "").trim();
    s.role = word ("protocolrole", "");
    s.prevControlRunId = get ("prevcontrolrunid", "").trim();
    // -1 stands for an absent key, so a spec that names index 0 stays distinguishable from one
    // that names none. The two phase counters are passed on to PhasePlan without a clamp.
    s.phaseIndex = BenchSpec::has (table, "protocolphaseindex") ? BenchSpec::toInt (get ("protocolphaseindex", "")) : -1;
    s.phaseTotal = BenchSpec::has (table, "protocolphasetotal") ? BenchSpec::toInt (get ("protocolphasetotal", "")) : -1;
    s.protocolId = get ("protocolid", "").trim();
    return s;
}

// Checks and prepares in a fixed order, and the first failure returns false with its reason in
// error. Steps that change the process, such as emptying the rack, stand after the checks of the
// spec's words and files, so a misspelt key is refused while the rack is still untouched.
bool HeadlessBench::prepareMeasurementPath (const juce::StringPairArray& table, juce::String& error)
{
    proto = readProtocolSettings (table);

    if (! juce::StringArray ({ "single", "repeat", "aba", "calibration" }).contains (proto.protocol))
    {
        error = "unknown protocol=" + proto.protocol + " (single|repeat|aba|calibration)";
        return false;
    }

    const auto resolution = BenchPaths::resolveRoot (BenchPaths::processRootSources (proto.benchdir));
    if (! resolution.ok)
    {
        error = resolution.error;
        return false;
    }
    benchRoot = resolution.root;
    benchDirSource = resolution.rung;

    if (juce::String why; ! FixedHistogram::selfTest (why))
    {
        error = "histogram ladder self-test failed (" + why + ")";
        return false;
    }

    {
        // The schema files accompany the run files and are not needed to measure, so a failure in
        // this block is only logged and preparation goes on. The first file that cannot be written
        // ends the loop.
        const auto schemas = BenchPaths::getSchemasDir (benchRoot);
        schemas.createDirectory();
        juce::String why;
        if (FixedHistogram::selfTest (why))
        {
            for (auto ladder : { FixedHistogram::Ladder::dur_us_v1, FixedHistogram::Ladder::stall_us_v1,
                                 FixedHistogram::Ladder::wake_us_v1 })
            {
                if (! FixedHistogram::writeSchemaFile (ladder, schemas))
                {
                    why = "failed to write schema file for " + FixedHistogram::ladderId (ladder) + " into "
                          + schemas.getFullPathName();
                    break;
                }
            }
        }
        if (why.isNotEmpty())
            juce::Logger::writeToLog ("[HeadlessBench] schema write failed: " + why);
    }

    if (proto.chain != "session" && proto.chain != "no_plugins")
    {
        error = "unknown chain=" + proto.chain + " (session|no_plugins)";
        return false;
    }

    // The instrument tests time the probe sequence around an empty chain: with plugins in
    // the blocks their T1 and T3 samples would measure the plugins, not the instruments.
    if ((proto.protocol == "calibration" || proto.calibrate >= 1) && proto.chain != "no_plugins")
    {
        error = "calibration needs chain=no_plugins (protocol=" + proto.protocol + " calibrate="
                + juce::String (proto.calibrate) + " chain=" + proto.chain + ")";
        return false;
    }

    if (! juce::StringArray (abaMetrics, 4).contains (proto.abaMetric))
    {
        error = "unknown abametric=" + proto.abaMetric + " (" + juce::StringArray (abaMetrics, 4).joinIntoString ("|") + ")";
        return false;
    }

    if (proto.signalSrPolicy != "refuse" && proto.signalSrPolicy != "raw")
    {
        error = "unknown signalsrpolicy=" + proto.signalSrPolicy + " (refuse|raw)";
        return false;
    }
    // MeasurementRun takes the policy as a number: 1 for raw, 0 for refuse. The check above leaves
    // no third word that could end up as 0 here.
    signalSrPolicy = proto.signalSrPolicy == "raw" ? 1 : 0;

    {
        // Two failures are told apart: a path the resolver rejects, with its reason in why, and a
        // path it accepts but where no file exists.
        juce::String why;
        signalFile = MeasurementRun::resolveSignalFile (benchRoot, proto.signalFile, why);
        if (why.isNotEmpty())
        {
            error = "reference signal refused (" + why + ")";
            return false;
        }
        if (signalFile == juce::File() || ! signalFile.existsAsFile())
        {
            error = "reference signal missing (" + signalFile.getFullPathName() + ")";
            return false;
        }
    }

    if (! proto.freqbandOk)
        juce::Logger::writeToLog ("[HeadlessBench] freqband=" + proto.freqbandText + " did not parse; keeping the default band");
    // Starts from the default thresholds and replaces only the frequency band. After a bad
    // freqband the two edges still hold 2400 and 2700, so the gate keeps a usable band.
    gateThresholds = {};
    gateThresholds.freqBandLowMhz = proto.freqLowMhz;
    gateThresholds.freqBandHighMhz = proto.freqHighMhz;

    // An id from the spec is kept as it is; otherwise one is minted from the spec text and the
    // current time. Every phase copies it into its options, which ties the run files of one
    // protocol together.
    if (proto.protocolId.isEmpty())
        proto.protocolId = ProtocolRunner::mintProtocolId (specText, juce::Time::getCurrentTime());

    if (proto.chain == "no_plugins" && ! emptyRack (error))
        return false;

    // The tick rate measured here is read back later through TscClock::facts(), when the probe is
    // armed and when the calibration tests are, so this must come before the first phase.
    const auto tsc = TscClock::calibrate();
    ThreadCpuClock::probe();
    juce::Logger::writeToLog ("[HeadlessBench] timebase: " + (tsc.method.isEmpty() ? juce::String ("none") : tsc.method)
             + " tsc_hz=" + juce::String (tsc.tscHz, 1) + " residual_ppm=" + juce::String (tsc.residualPpm, 2)
             + " invariant=" + (tsc.invariant ? "1" : "0") + " cpu_mode=" + cpuModeText (ThreadCpuClock::facts().mode));

    // Stands after the probe of the clock and before the calibration record is looked up, because
    // that lookup sends the clock's current mode as part of the setup to match.
    if (! proto.cpuTime)
        ThreadCpuClock::forceOff ("cpu_timer_disabled_by_spec(cputime=0)");

    if (! resolveCalibrationRecord (error))
        return false;

    buildPhasePlan();

    juce::Logger::writeToLog ("[HeadlessBench] protocol=" + proto.protocol + " id=" + proto.protocolId + " phases="
             + juce::String ((int) phasePlan.size()) + " benchdir=" + benchRoot.getFullPathName() + " (" + benchDirSource
             + ")");
    return true;
}

// Empties the slots but keeps the channels, since a rack with no channels would produce no probe
// samples at all. For the same reason a session without channels is an error and not an already
// empty rack.
bool HeadlessBench::emptyRack (juce::String& error)
{
    auto& rack = engine.rackEngine;
    if (rack.channels.isEmpty())
    {
        error = "chain=no_plugins requested but the session has zero channels; processBlock returns before the probe "
                "anchors and would record no samples";
        return false;
    }

    // Only this process stops autosaving: the user's setting on disk stays as it was, so
    // a bench run never changes how the next ordinary start behaves.
    engine.sessionManager.autoSaveEnabled = false;
    // Autosaving is stopped before the first slot is cleared, which keeps a later autosave from
    // storing the emptied rack over the user's session.
    engine.sessionManager.stopTimer();

    int cleared = 0;
    for (auto* channel : rack.channels)
    {
        for (int slot = 0; slot < RackChannel::numSlots; ++slot)
        {
            // A nodeId of 0 marks an empty slot. Skipping those keeps the logged count to slots
            // that really held something.
            if (channel->slots[(size_t) slot].nodeId != 0)
            {
                channel->clearSlot (slot);
                ++cleared;
            }
        }
    }

    juce::Logger::writeToLog ("[HeadlessBench] chain=no_plugins: " + juce::String (rack.channels.size()) + " channels kept, "
             + juce::String (cleared) + " slots cleared");
    return true;
}

// Describes the present setup and lets BenchPaths choose a record for it. This only selects the
// record: openProtocolWindow tests it again against the values of each run and decides there
// whether anything is subtracted.
bool HeadlessBench::resolveCalibrationRecord (juce::String& error)
{
    BenchPaths::CalibrationRequest request;
    request.calibrate = proto.calibrate;
    request.protocol = proto.protocol;
    request.calibrun = proto.calibrun;
    request.root = benchRoot;
    request.setup.bufferSamples = engine.rackEngine.blockSize.load (std::memory_order_acquire);
    request.setup.sampleRate = engine.rackEngine.sampleRate.load (std::memory_order_acquire);
    request.setup.audioThreadCore = engine.rackEngine.audioCore;
    request.setup.cpuMode = ThreadCpuClock::modeName (ThreadCpuClock::facts().mode);

    const auto choice = BenchPaths::resolveCalibration (request);
    if (! choice.ok)
    {
        error = choice.error;
        return false;
    }

    calibrationRecord = choice.record;
    calibrationSource = choice.source;
    if (choice.logLine.isNotEmpty())
        juce::Logger::writeToLog (choice.logLine);
    return true;
}

void HeadlessBench::buildPhasePlan()
{
    PhasePlan::Settings settings;
    settings.protocol = proto.protocol;
    settings.repetitions = proto.repetitions;
    settings.warmup = proto.warmup;
    settings.calibrate = proto.calibrate;
    settings.phaseId = proto.phaseId;
    settings.role = proto.role;
    settings.phaseIndex = proto.phaseIndex;
    settings.phaseTotal = proto.phaseTotal;
    phasePlan = PhasePlan::build (settings);
    phaseIndex = 0;
}

// Starts the phase at phaseIndex, or ends the bench with OK once the index has reached the end of
// the plan; an empty plan therefore also ends with OK. It only arms the run and starts the settle
// time. The window itself is opened by protocolTick.
void HeadlessBench::startNextPhase()
{
    if (phaseIndex >= (int) phasePlan.size())
    {
        finish ("OK");
        return;
    }

    const auto& phase = phasePlan[(size_t) phaseIndex];

    MeasurementRun::Options o;
    o.benchRoot = benchRoot;
    o.label = spec.label;
    o.note = proto.note;
    o.measureSeconds = spec.secs;
    o.settleSeconds = spec.settle;
    o.signalFile = signalFile;
    o.signalStartFrame = proto.signalStart;
    o.signalSampleRatePolicy = signalSrPolicy;
    o.diagInstrumentation = spec.diagInstrumentation;
    o.click = spec.click;
    o.chainMode = proto.chain;
    o.envPeriodMs = proto.envPeriodMs;
    o.envThermal = proto.envThermal;
    o.envForeign = proto.envForeign;
    o.envSampling = true;
    o.calibration = calibrationRecord;
    // Set for the calibration phase and for both kinds of test phase. openProtocolWindow never
    // subtracts a correction from such a run, so the instruments are not measured with their own
    // cost already removed.
    o.calibrationRun = phase.calibration || phase.calibrationTest != 0;
    o.gateThresholds = gateThresholds;
    o.protocolId = proto.protocolId;
    o.protocol = proto.protocol;
    o.phaseId = phase.id;
    o.phaseRole = phase.role;
    o.variantKey = phase.variantKey;
    o.variantValue = phase.variantValue;
    o.phaseIndex = phase.index;
    o.phaseTotal = phase.total;
    o.warmup = phase.warmup;
    o.harness = "headless_bench";
    o.benchDirSource = benchDirSource;
    o.calibrationSource = calibrationSource;
    o.cpuTime = proto.cpuTime;

    // Links a closing control run to the opening one of the same repetition by the number after
    // the last R of the phase id: an id ending in R2 takes a1RunIds[1]. A missing or out-of-range
    // number leaves the link unset.
    if (phase.group == "A2")
    {
        const auto repetition = phase.id.fromLastOccurrenceOf ("R", false, false).getIntValue();
        if (repetition >= 1 && repetition <= a1RunIds.size())
            o.prevControlRunId = a1RunIds[repetition - 1];
    }
    // An id from the spec comes last on purpose: it replaces the A1 link found above and applies
    // to every phase, whatever its group.
    if (proto.prevControlRunId.isNotEmpty())
        o.prevControlRunId = proto.prevControlRunId;

    // Test 2 is the half of the comparison that runs without the environment sampler. Its stall
    // figure goes into t6Off, that of test 1 into t6On, and evaluateT6 compares the two lists.
    if (phase.calibrationTest == 2)
    {
        o.envSampling = false;
        o.envThermal = false;
        o.envForeign = false;
    }

    // The old run is destroyed before the new one is built. Assignment alone would construct the
    // new MeasurementRun while the old one still existed, and both work on the same engine.
    run.reset();
    run = std::make_unique<MeasurementRun> (engine, std::move (o));

    juce::String error;
    if (! run->arm (error))
    {
        run.reset();
        finish ("ERROR: " + error);
        return;
    }

    juce::Logger::writeToLog ("[HeadlessBench] phase " + phase.id + " (" + juce::String (phaseIndex + 1) + "/"
             + juce::String ((int) phasePlan.size()) + ")  id=" + run->record.runId);
    state = settling;
    // Settle time is in seconds, so 5 gives a deadline 5000 ms ahead. It is tested only on timer
    // ticks, so the window opens at the first tick at or after the deadline.
    deadlineMs = nowMs() + spec.settle * 1000;
}

void HeadlessBench::restartBenchmarkRecording (RackEngine& rack)
{
    // The audio thread adds to these only while recording is on, so they are cleared first.
    rack.histogramEnabled.store (false, std::memory_order_release);
    for (auto& bucket : rack.loadHistogram)
        bucket.store (0, std::memory_order_relaxed);
    rack.histogramTotal.store (0, std::memory_order_relaxed);
    rack.discontinuities.store (0, std::memory_order_relaxed);
    rack.worstDelta.store (0.0f, std::memory_order_relaxed);
    rack.blocksTimed.store (0, std::memory_order_relaxed);
    rack.overruns.store (0, std::memory_order_relaxed);
    rack.nearOverruns.store (0, std::memory_order_relaxed);
    rack.lateCallbacks.store (0, std::memory_order_relaxed);
    rack.maxLateMs.store (0.0f, std::memory_order_relaxed);
    // The release store comes last so that a thread reading the flag with acquire also sees the
    // zeroes, which are written with relaxed order.
    rack.histogramEnabled.store (true, std::memory_order_release);
}

juce::StringArray HeadlessBench::calibrationMismatches (const InstrumentCalibration::Record& c,
                                                        const juce::String& runProbeSequenceId,
                                                        int audioThreadCore,
                                                        int blockSize,
                                                        double sampleRate,
                                                        const juce::String& runCpuMode,
                                                        int liveMmcss)
{
    juce::StringArray reasons;
    // An incomplete record is reported with this single reason, because comparing its remaining
    // fields would say nothing useful.
    if (! c.valid || ! c.floorMeasured)
    {
        reasons.add ("calibration_incomplete");
        return reasons;
    }
    // Most tests are skipped when either side is unknown, but this one looks only at the run's id:
    // a record without an id still counts as a mismatch once the run has one.
    if (runProbeSequenceId.isNotEmpty() && runProbeSequenceId != c.probeSequenceId)
        reasons.add ("probe_sequence_id_mismatch");
    if (audioThreadCore >= 0 && c.measuredOnCore >= 0 && audioThreadCore != c.measuredOnCore)
        reasons.add ("audio_thread_core_mismatch");
    if (blockSize > 0 && c.bufferSamples > 0 && blockSize != c.bufferSamples)
        reasons.add ("buffer_samples_mismatch");
    // Rates may differ by up to half a hertz, so 48000 matches 48000.4 while 44100 against 48000
    // is a mismatch.
    if (sampleRate > 0.0 && c.sampleRate > 0.0 && std::abs (sampleRate - c.sampleRate) > 0.5)
        reasons.add ("sample_rate_mismatch");
    if (c.timerMode.isNotEmpty() && c.timerMode != runCpuMode)
        reasons.add ("cpu_mode_mismatch");
    // An unknown live state takes the record's own value, which makes the comparison below equal
    // and adds no reason.
    const bool live = liveMmcss < 0 ? c.mmcssActive : liveMmcss != 0;
    if (live != c.mmcssActive)
        reasons.add ("mmcss_active_mismatch");
    return reasons;
}

// Opens the window of an armed run: snapshot, calibration decision, cleared counters, restarted
// signal, sampler, and the probe last. A run that is not armed or already has an open window is
// left alone without an error.
void HeadlessBench::openProtocolWindow (MeasurementRun& r)
{
    if (! r.armed || r.windowOpen)
        return;

    auto& rack = engine.rackEngine;
    r.xrunsAtStart = deviceXruns (engine);

    // One reading serves both timestamps, so the local and UTC forms name the same instant. The
    // offset is stored in minutes: two hours ahead of UTC is 7200 s, hence 120.
    const juce::Time startTime (juce::Time::currentTimeMillis());
    r.record.startedLocal = bench::nowIso8601Local (startTime);
    r.record.startedUtc = bench::nowIso8601Utc (startTime);
    r.record.tzOffsetMin = startTime.getUTCOffsetSeconds() / 60;

    // Must come before the calibration decision, which takes the live MMCSS state from this
    // capture. It is also the base that collectRun compares the end capture with to find drift.
    ConfigSnapshot::capture (engine, r.startCapture, true);

    int liveMmcss = -1;
    {
        // A missing or empty value leaves -1, unknown. Any other text outside the four accepted
        // words counts as inactive, not as unknown.
        const auto found = r.startCapture.values.find ("cfg.registry.audio_thread_mmcss_pro_audio.live");
        if (found != r.startCapture.values.end() && found->second.isNotEmpty())
        {
            const auto v = found->second.trim().toLowerCase();
            liveMmcss = (v == "1" || v == "true" || v == "on" || v == "yes") ? 1 : 0;
        }
    }

    const auto& calib = r.options.calibration;
    const auto cpuMode = cpuModeText (r.record.cpuFacts.mode);
    r.record.calibMismatches = calibrationMismatches (calib, r.record.probeSequenceId, rack.audioCore, r.blockSize,
                                                      r.sampleRate, cpuMode, liveMmcss);
    r.record.calibApplicable = r.record.calibMismatches.isEmpty();

    // A correction needs a positive wall floor. It is applied only if the run asks for it, is not
    // itself a calibration and matches the record in every test above; otherwise the record states
    // that nothing was subtracted, with source none.
    const bool hasCorrection = calib.valid && calib.floorMeasured && calib.floorWallP50 > 0;
    const bool applied = r.options.applyCalibration && ! r.options.calibrationRun && hasCorrection
                         && r.record.calibApplicable;
    r.record.calibSubtracted = applied;
    r.record.calibSource = applied ? (r.options.calibrationSource.isNotEmpty() ? r.options.calibrationSource
                                                                                : juce::String ("referenced"))
                                   : juce::String ("none");
    r.aggregatorOptions.wallOverheadTicks = applied ? (std::uint64_t) calib.floorWallP50 : 0;
    // The CPU floor may be absent while the wall floor is valid. With a wall floor of 120 ticks
    // and a CPU floor of -1, the aggregator gets overheads of 120 and 0; without the maximum, the
    // cast would turn -1 into a huge unsigned number.
    r.aggregatorOptions.ownOverheadTicks = applied ? (std::uint64_t) std::max<std::int64_t> (0, calib.floorCpuP50) : 0;

    restartBenchmarkRecording (rack);

    if (r.reference != nullptr && r.referenceInstalled)
    {
        r.reference->startFrame = std::max<std::int64_t> (0, r.options.signalStartFrame);
        r.reference->wrapCount.store (0, std::memory_order_relaxed);
        // Raising the generation is the signal to start over, so it comes after the start frame
        // and wrap count. With release order, a reader that acquires the new generation also sees
        // those two values.
        r.reference->generation.fetch_add (1, std::memory_order_release);
    }

    // The environment sampler stays off the audio thread's core and the reserved cores.
    {
        EnvSampler::Settings env;
        env.periodMs = r.options.envPeriodMs;
        env.thermal = r.options.envThermal;
        env.foreign = r.options.envForeign;
        env.sampling = r.options.envSampling;
        env.audioCoresMask = r.audioCoresMask;
        // Core 3 adds the bit of value 8 to the mask. The range test is needed because the mask
        // has 64 bits and shifting by 64 or more, or by a negative number, is undefined.
        if (rack.audioCore >= 0 && rack.audioCore < 64)
            env.audioCoresMask |= std::uint64_t { 1 } << rack.audioCore;
        r.environmentSampler = std::make_unique<EnvSampler>();
        r.environmentSampler->start (env);
    }

    // Armed after the configuration capture and the sampler's start, so the blocks processed
    // during those steps are not part of the recorded samples.
    rack.probe.resetAndArm (r.sampleRate, r.blockSize, TscClock::facts().tscHz);
    if (r.aggregator != nullptr)
        r.aggregator->startWindow (r.aggregatorOptions);
    r.windowOpen = true;
}

// Called right after openProtocolWindow, since the tests need the probe already running. An empty
// return means success; any text ends the bench in protocolTick.
juce::String HeadlessBench::armCalibrationTests (MeasurementRun& r)
{
    if (! r.windowOpen || r.collected)
        return "calibration tests must be armed inside an open measurement window";

    const auto& cpu = ThreadCpuClock::facts();
    InstrumentCalibration::ArmRequest request;
    request.blockSize = r.blockSize;
    request.sampleRate = r.sampleRate;
    request.calibrationLevel = proto.calibrate;
    request.cpuClockAvailable = cpu.available;
    request.cpuClockReason = cpu.reason;
    request.tickRate = TscClock::facts().tscHz;
    request.probeDropped = (std::int64_t) engine.rackEngine.probe.getDropped();
    // The rack stamps wall ticks only; the thread CPU clock is read by the tests alone.
    request.cpuSampledPerBlock = false;

    const auto failure = InstrumentCalibration::armTests (request);
    if (failure.isNotEmpty())
        return "calibration could not be armed (" + failure + ")";

    // Set only once arming has succeeded. protocolTick and finishPhaseAndAdvance both ask for this
    // flag before they treat the test results as belonging to the run.
    r.calibrationArmed = true;
    return {};
}

// Closes the window and copies everything it produced into the record, without judging it.
// finishPhaseAndAdvance adds the calibration and A/B/A results afterwards and then seals the
// record.
void HeadlessBench::collectRun (MeasurementRun& r)
{
    auto& rack = engine.rackEngine;
    auto& rec = r.record;

    ConfigSnapshot::capture (engine, r.endCapture, false);
    rec.drift = ConfigSnapshot::computeDrift (r.startCapture, r.endCapture);

    // The probe is disarmed before the aggregator stops, so no new samples are started while the
    // last ones are being gathered.
    rack.probe.disarm();
    if (r.aggregator != nullptr)
        rec.probe = r.aggregator->stopAndCollect();

    if (r.environmentSampler != nullptr)
        *r.environmentWindow = r.environmentSampler->stop();
    rec.envWindow = *r.environmentWindow;

    // Recording is turned off before the figures are read, so that later blocks do not add to the
    // counters of this window.
    rack.histogramEnabled.store (false, std::memory_order_release);
    const auto figures = rack.collectBenchmark();
    rec.overBudgetBlocks = (std::int64_t) figures.overDeadline;

    const auto xrunsNow = deviceXruns (engine);
    // The device's count runs on across windows, so the run gets the difference: 3 at the start
    // and 5 at the end give 2. If either reading is unknown the result is -1, and a counter that
    // was reset in between gives 0 instead of a negative number.
    rec.xruns = (r.xrunsAtStart < 0 || xrunsNow < 0) ? -1 : std::max (0, xrunsNow - r.xrunsAtStart);

    // Blocks per second times the window length: 48000 Hz with 256-sample blocks gives 187.5 per
    // second, so 1875 over 10 s. An unknown block size gives 0 and avoids the division.
    rec.blocksExpected = r.blockSize > 0 ? (std::int64_t) std::llround (r.sampleRate / r.blockSize * spec.secs) : 0;

    if (r.reference != nullptr)
    {
        rec.signalAdoptedStartFrame = r.reference->adoptedStartFrame.load (std::memory_order_acquire);
        rec.signalWrapCount = (std::uint32_t) std::max (0, r.reference->wrapCount.load (std::memory_order_acquire));
    }
    rec.cpuFacts = ThreadCpuClock::facts();

    rec.cfgStart = r.startCapture.values;
    rec.cfgEnd = r.endCapture.values;
    // The keys the run adds go into the record's copies only, after the drift was computed from
    // the plain captures, so they cannot show up as drift.
    r.injectRunOwnedConfigKeys (rec.cfgStart);
    r.injectRunOwnedConfigKeys (rec.cfgEnd);

    r.collected = true;
}

void HeadlessBench::evaluateCalibrationTest (InstrumentCalibration::Record& record) const
{
    InstrumentCalibration::evaluateT6 (t6On, t6Off, gateThresholds.abaClosureFactor, record);
}

// Compares the lists of opening and closing control values and writes the headline into r, the
// last closing control run. It has to happen before that run is sealed, or its file would lack the
// result.
void HeadlessBench::evaluateAba (MeasurementRun& r)
{
    abaResult = ProtocolRunner::evaluateAba (abaA1Primary, abaA2Primary, abaA1Stall, abaA2Stall, proto.abaMetric,
                                             gateThresholds.abaClosureFactor);
    abaEvaluated = true;

    const auto& h = abaResult.headline;
    r.record.abaMetric = h.field;
    r.record.abaOutcome = h.outcome.isEmpty() ? juce::String ("unknown") : h.outcome;
    r.record.abaNoiseSource = "within_config_range";
    // Without a valid headline both percentages are stored as 0, so a reader must look at the
    // outcome before taking 0 as no drift.
    r.record.abaDriftPct = h.valid ? h.driftPct : 0.0;
    r.record.abaNoisePct = h.valid ? h.noisePct : 0.0;
}

void HeadlessBench::finishPhaseAndAdvance()
{
    if (run == nullptr)
    {
        finish ("ERROR: internal - no run to collect");
        return;
    }

    // Copied, not referenced, so it stays usable whatever happens to the plan or the index further
    // down.
    const auto phase = phasePlan[(size_t) phaseIndex];
    auto& r = *run;

    if (r.windowOpen && ! r.collected)
        collectRun (r);

    if (phase.calibration)
    {
        // Runs for completed tests and for tests cut off by the deadline alike. The fields filled
        // in here are among those calibrationMismatches later compares when another run refers to
        // this record.
        if (r.calibrationArmed)
        {
            auto& c = r.record.calib;
            InstrumentCalibration::finishAudioThreadTests (c);
            c.sampleRate = r.sampleRate;
            c.bufferSamples = r.blockSize;
            c.sourceRunId = r.record.runId;
            c.probeSequenceId = r.record.probeSequenceId;
            r.calibrationArmed = false;
        }

        // Uses the stall values gathered by earlier phases, so the test phases have to precede the
        // calibration phase in the plan. If either list is empty the comparison is left out.
        if (proto.calibrate == 2 && ! t6On.empty() && ! t6Off.empty())
            evaluateCalibrationTest (r.record.calib);

        // With no blocks observed there is nothing to calibrate from, so the bench ends here and
        // no run file is sealed for this phase.
        if (r.record.probe.blocksObserved == 0)
        {
            run.reset();
            finish ("ERROR: calibration collected 0 blocks (chain=session with empty rack?)");
            return;
        }
    }

    if (phase.calibrationTest == 1 || phase.calibrationTest == 2)
    {
        const auto& stall = r.record.probe.series[(size_t) ProbeAggregator::stallUs];
        // Phases without stall samples add nothing, since a placeholder value would distort the on
        // and off lists.
        if (stall.available && stall.count > 0.0)
            (phase.calibrationTest == 1 ? t6On : t6Off).push_back (stall.p99);
    }

    if (proto.protocol == "aba" && (phase.group == "A1" || phase.group == "A2") && ! phase.warmup)
    {
        // Stall values are always gathered in their own pair of lists below. When stall is also
        // the chosen metric, the primary lists take own_raw_p99 instead, so the evaluation still
        // receives two different series.
        const auto primaryMetric = proto.abaMetric == "stall_raw_p99" ? juce::String ("own_raw_p99") : proto.abaMetric;
        const bool first = phase.group == "A1";
        double value = 0.0;
        if (ProtocolRunner::abaMetricValue (r.record.probe, primaryMetric, value))
            (first ? abaA1Primary : abaA2Primary).push_back (value);
        if (ProtocolRunner::abaMetricValue (r.record.probe, "stall_raw_p99", value))
            (first ? abaA1Stall : abaA2Stall).push_back (value);

        if (! first)
        {
            // The evaluation waits for the last closing control phase. In a plan A1, B, A2, A2 the
            // phase at index 2 still finds one after it; at index 3 the search starts at the end,
            // finds none, and evaluateAba runs.
            const auto later = std::any_of (phasePlan.begin() + phaseIndex + 1, phasePlan.end(),
                                            [] (const auto& p) { return p.group == "A2"; });
            if (! later)
                evaluateAba (r);
        }
    }

    // Everything that belongs in the run file must be in the record by now, including the
    // calibration and A/B/A results set above.
    const auto sealed = r.sealAndWrite();
    if (! sealed.ok)
    {
        run.reset();
        finish ("ERROR: run file not written (" + sealed.error + ")");
        return;
    }

    runsWritten.emplace_back (r.record.runId, r.record.verdictStatus);
    juce::Logger::writeToLog ("[HeadlessBench] sealed " + r.record.runId + "  verdict=" + r.record.verdictStatus
             + "  blocks=" + juce::String ((juce::int64) r.record.probe.blocksObserved));

    // Added only after the file was written, so the ids handed to later A2 phases name sealed
    // runs.
    if (phase.group == "A1")
        a1RunIds.add (r.record.runId);

    // The reference r is invalid from here on. startNextPhase only arms the next run and returns
    // to the timer, so a long plan does not nest these calls.
    run.reset();
    ++phaseIndex;
    startNextPhase();
}

// Driven by the timer with the current time. Each phase goes from settling to measuring or
// calibrating, and finishPhaseAndAdvance brings it back to settling with the next run or ends the
// bench.
void HeadlessBench::protocolTick (juce::int64 now)
{
    switch (state)
    {
        case settling:
        {
            if (now < deadlineMs)
                return;
            if (run == nullptr)
            {
                finish ("ERROR: internal - no armed run at window start");
                return;
            }
            openProtocolWindow (*run);

            // Opening a window takes time (the configuration capture alone reads a good part
            // of /proc and /sys): the window is timed from a reading taken once it is open.
            if (phasePlan[(size_t) phaseIndex].calibration)
            {
                const auto failure = armCalibrationTests (*run);
                if (failure.isNotEmpty())
                {
                    finish ("ERROR: " + failure);
                    return;
                }
                state = calibrating;
                // The tests end by reaching their last stage, not by time, so the deadline is only
                // a limit: the window plus two minutes. With 60 s this is 180 s after arming.
                deadlineMs = nowMs() + spec.secs * 1000 + 120000;
                return;
            }
            state = measuring;
            deadlineMs = nowMs() + spec.secs * 1000;
            return;
        }

        case measuring:
            if (now >= deadlineMs)
                finishPhaseAndAdvance();
            return;

        case calibrating:
        {
            auto& tests = InstrumentCalibration::state();
            const auto stage = tests.stage.load (std::memory_order_acquire);
            // Tested before the deadline, so tests that complete in the very tick in which the
            // time runs out are not logged as expired.
            if (run != nullptr && run->calibrationArmed && stage == 4)
            {
                finishPhaseAndAdvance();
                return;
            }
            if (now < deadlineMs)
                return;

            juce::String progress;
            switch (stage)
            {
                case 0: progress = "calibration idle"; break;
                case 1:
                    progress = "T1 partial-quantum " + juce::String (tests.t1Count.load()) + "/"
                               + juce::String (tests.t1Capacity);
                    break;
                case 2:
                    progress = "T2 floor " + juce::String (tests.t2Count.load()) + "/" + juce::String (tests.t2Capacity)
                               + " samples";
                    break;
                case 3:
                    progress = "T3 dpc-visibility " + juce::String (tests.t3Count.load()) + "/"
                               + juce::String (tests.t3Capacity) + " samples (provoke interference NOW)";
                    break;
                case 4: progress = "calibration complete"; break;
                default: progress = "calibration unknown"; break;
            }
            juce::Logger::writeToLog ("[HeadlessBench] calibration window expired before the audio-thread tests completed (" + progress
                     + ")");
            // An expired calibration is still collected and sealed, with whatever samples the
            // tests reached, and the protocol goes on to its next phase.
            finishPhaseAndAdvance();
            return;
        }

        // No protocol run is active in these states, so a tick has nothing to do. They are listed
        // without a default label, which lets the compiler warn when a new state is added but not
        // handled.
        case waitingForDevice:
        case abRunning:
        case finished:
            return;
    }
}
} // namespace ko
