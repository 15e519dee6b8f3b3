#pragma once

#include "Bench/EnvSampler.h"
#include "Bench/InstrumentCalibration.h"
#include "Bench/ProbeAggregator.h"
#include "Bench/Records/ConfigSnapshot.h"
#include "Bench/Records/ValidityGate.h"
#include "Bench/ReferenceSignal.h"
#include "Probe/ThreadCpuClock.h"
#include "Probe/TscClock.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <vector>

namespace ko
{

/** The complete account of one measured window of the headless bench: identity, protocol
    phase, configuration, calibration, probe metrics, environment, reference signal, clock
    facts, A-B-A bookkeeping and verdict. A plain value filled in stages on the message
    thread (arm, window start, window end, gate) and rendered once into the flat, sorted
    key/value map that the run file stores.

    A number that may be unknown holds a negative sentinel until it is known; the rendering
    writes such a value as the empty text. Every key of the map is always written. */
struct RunRecord
{
    using KeyValues = std::map<juce::String, juce::String>;
    using CalibrationRecord = InstrumentCalibration::Record;
    using Drift = ConfigSnapshot::Drift;
    using SignalInfo = ReferenceSignal::Info;
    using VerdictReason = ko::VerdictReason;

    /** The environment summary derived from the sampler's records. A value is meaningful
        only when its group's flag is set. */
    struct EnvDerived
    {
        bool available = false;
        juce::String unavailableReason;
        std::int32_t validTicks = 0;

        bool freqAvailable = false;
        double freqMeanMhz = 0.0, freqMinMhz = 0.0, freqMaxMhz = 0.0;
        double perfPctMean = 0.0;

        bool coresAvailable = false;
        double coresAvgBusyPct = 0.0, coreMaxBusyPct = 0.0;
        std::int32_t coreMaxIndex = -1;

        bool dpcAvailable = false;
        double dpcMaxPct = 0.0;
        std::int32_t dpcMaxCoreIndex = -1;

        bool hostCpuAvailable = false;
        double hostCpuPctOfMachine = 0.0;

        bool bgAvailable = false;
        double bgTotalLoadPct = 0.0;
        juce::StringArray bgTopNames;      // heaviest first, at most three
        std::vector<double> bgTopLoadsPct; // parallel to bgTopNames

        bool tempAvailable = false;
        double tempMeanC = 0.0, tempMaxC = 0.0, tempDriftC = 0.0;

        bool throttleAvailable = false;
        bool throttleInferred = false;
        juce::String throttleCause; // "thermal", "power", "unattributed_silicon" or empty
        double throttlePowerPctTime = 0.0, throttleThermalPctTime = 0.0;

        struct Cost
        {
            bool available = false;
            double meanUs = 0.0, p99Us = 0.0;
        };
        Cost pdhCost, thermalCost, toolhelpCost, ntqsiCost;

        bool tickWallAvailable = false;
        double tickWallMeanUs = 0.0, tickWallP99Us = 0.0, tickWallMaxUs = 0.0;
    };

    // Identity and run shape
    juce::String runId;
    juce::String label;
    juce::String operatorNote;
    juce::String startedLocal;
    juce::String startedUtc;
    int tzOffsetMin = 0;
    int windowS = 0;
    int settleS = 0;
    juce::String processKind;
    juce::String benchDirSource;

    // Protocol phase
    juce::String protocolId;
    juce::String protocolKind;
    juce::String phase;
    int phaseIndex = 1;
    int phaseTotal = 1;
    juce::String role;
    juce::String variantKey;
    juce::String variantValue;
    juce::String prevControlRunId;
    bool warmup = false;

    // Configuration
    KeyValues cfgStart; // published, every entry as a "cfg." key
    KeyValues cfgEnd;   // read by the gate only
    Drift drift;

    // Instrument calibration
    CalibrationRecord calib;

    // Probe metrics
    ProbeAggregator::Result probe;

    // Environment
    EnvSampler::StaticInfo envStatic;
    EnvSampler::WindowResult envWindow;

    // Reference signal
    SignalInfo signal;
    std::int64_t signalStartFrame = 0;

    // Verdict
    juce::String verdictStatus { "ok" };
    std::vector<VerdictReason> verdictReasons;
    int gateVersion = 1;

    // Clocks
    TscClock::Facts tscFacts;
    ThreadCpuClock::Facts cpuFacts;
    double cpuTicksHz = -1.0;
    bool cpuTicksHzAssertOk = false;

    // Calibration bookkeeping of the run
    juce::String probeSequenceId;
    bool isCalibrationRun = false;
    bool calibSubtracted = false;
    juce::String calibSource;
    bool calibApplicable = false;
    juce::StringArray calibMismatches;
    bool calibSourceMismatch = false;

    // Window figures
    double budgetUs = -1.0;
    std::int64_t blocksExpected = -1;
    std::int64_t xruns = -1;
    std::int64_t overBudgetBlocks = -1;
    std::int64_t ringCapacity = -1;
    double threadTimesWholeRunMs = -1.0;
    double threadTimesDivergencePct = -1.0;
    std::int64_t signalAdoptedStartFrame = 0;
    std::uint32_t signalWrapCount = 0;
    juce::String fanMode { "copy_to_all" };
    juce::String playbackMode { "native" };

    // Sampler switches
    int samplerPeriodMs = 1000;
    bool samplerThermalPolling = false;
    bool samplerForeignProcesses = true;
    bool samplerEnabled = true;
    std::uint64_t audioCoresMask = 0;

    // A-B-A result
    juce::String abaMetric;
    juce::String abaNoiseSource;
    juce::String abaOutcome;
    double abaDriftPct = -1.0;
    double abaNoisePct = -1.0;
    double abaClaimedEffectUs = -1.0;

    // Machine
    juce::String machine;
    juce::String os;
    juce::String turboPolicy;
    int coresP = -1;
    int coresE = -1;

    /** The whole record as sorted key/value pairs. Never fails, never changes the record.
        Message thread only: it fills shared lazily built tables on first use. */
    KeyValues toKeyValues() const;

    /** The environment summary of the sampler records; the same each call. */
    EnvDerived deriveEnv() const;

    /** One block's budget in microseconds: the stored budget when above 0, else from
        "cfg.buffer_samples" and "cfg.sample_rate" of the start configuration; -1 when it
        cannot be formed. */
    double effectiveBudgetUs() const;

    /** "per_block", "windowed" or "off": the calibration's timer mode when it has one,
        else the thread CPU clock's mode. */
    juce::String timerModeText() const;

    /** The moment (ms since the epoch) the first record of this process asked for it; the
        same value for every later call. Any thread. */
    static juce::int64 processLaunchInstant();

    /** The key the rendering writes for configuration entry key k: k itself when it
        already begins with "cfg.", else "cfg." + k. */
    static juce::String cfgKeyFor (const juce::String& k);
};

} // namespace ko
