#pragma once

#include "Bench/EnvSampler.h"
#include "Bench/InstrumentCalibration.h"
#include "Bench/ProbeAggregator.h"
#include "Bench/Records/ConfigSnapshot.h"
#include "Bench/Records/RunRecord.h"
#include "Bench/Records/ValidityGate.h"
#include "Bench/ReferenceSignal.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace ko
{
class AudioEngine;
class RackEngine;

/** One measured phase of the headless bench's protocol: its run record, the reference
    signal the rack plays during the measurement, the probe aggregator and the two
    configuration captures. Created and armed by the phase runner, its window opened and
    collected by the bench driver, sealed into one run file, then destroyed; destruction
    takes the run's hooks out of the rack before anything is freed.

    Message thread only. The audio thread sees the run only through the rack's hooks and
    the reference signal. The state is public: the bench driver's window start and
    collection fill it directly. */
class MeasurementRun
{
public:
    /** Judges the record (sets its verdict) just before it is sealed. */
    using Gate = std::function<void (RunRecord&)>;

    struct Options
    {
        juce::File benchRoot;
        juce::String label;
        juce::String note;
        int measureSeconds = 60;
        int settleSeconds = 3;
        juce::File signalFile;
        std::int64_t signalStartFrame = 0;
        int signalSampleRatePolicy = 0; // 0 refuse, 1 play at the device rate without resampling
        bool diagInstrumentation = false;
        bool click = false;
        juce::String chainMode { "session" };
        int envPeriodMs = 1000;
        bool envThermal = false;
        bool envForeign = true;
        bool envSampling = true;
        InstrumentCalibration::Record calibration;
        bool calibrationRun = false;
        /** The validity gate's limits for this run. */
        ValidityGate::Thresholds gateThresholds;
        /** Replaces the validity gate when set (tests watch the seal through it). */
        Gate gate;
        juce::String protocolId;
        juce::String protocol;
        juce::String phaseId;
        juce::String phaseRole;
        juce::String variantKey, variantValue;
        juce::String prevControlRunId;
        int phaseIndex = 1, phaseTotal = 1;
        bool warmup = false;
        juce::String harness { "headless_bench" };
        juce::String benchDirSource;
        juce::String calibrationSource { "none" };
        bool cpuTime = true;
        bool applyCalibration = true;
    };

    struct SealResult
    {
        bool ok = false;
        juce::String file;
        juce::String error;
    };

    static constexpr int drainWaitMs = 250;

    MeasurementRun (AudioEngine& engine, Options options);
    /** The same on a bare rack (tests, and anything that has no audio engine). */
    MeasurementRun (RackEngine& rack, Options options);
    ~MeasurementRun();

    /** Checks the device and the signal, loads the signal, installs it in the rack,
        creates the aggregator and fills the static record fields and the run id. False
        with `error` set when the run cannot be measured; an armed run answers true. */
    bool arm (juce::String& error);

    /** The calibration folder for a calibration run, else the runs folder. */
    juce::File targetDirectory() const;

    void fillStaticRecordFields();

    /** Overwrites the keys the run itself decides in a captured configuration map. */
    void injectRunOwnedConfigKeys (std::map<juce::String, juce::String>& cfg) const;

    /** Runs the gate and writes the run file (once; a second call is refused). */
    SealResult sealAndWrite();

    /** The signal file a "signalfile" value names: "/..." or "~/..." as it stands, any
        other value below the bench root, where it must stay inside Bench/Signals. A value
        with a ".." step is refused. A default File with `why` set when refused. */
    static juce::File resolveSignalFile (const juce::File& benchRoot, const juce::String& value, juce::String& why);

    /** The seriesCapacity arm gives the aggregator: 1.25 x the expected blocks, within
        16000 and 4000000. */
    static std::uint64_t seriesCapacityFor (double sampleRate, int blockSize, int measureSeconds);

    /** Reference signals given up on a drain timeout: kept, never freed, for the rest of
        the process. */
    static int abandonedSignalCount();

    RackEngine& rack;
    Options options;
    RunRecord record;
    std::unique_ptr<ProbeAggregator> aggregator;
    std::unique_ptr<EnvSampler::WindowResult> environmentWindow { std::make_unique<EnvSampler::WindowResult>() };
    /** Samples the machine while the window is open (started at window start, stopped at collection). */
    std::unique_ptr<EnvSampler> environmentSampler;
    std::unique_ptr<ReferenceSignal> reference;
    ConfigSnapshot::Capture startCapture, endCapture;
    ProbeAggregator::Options aggregatorOptions;
    bool armed = false;
    bool windowOpen = false;
    bool collected = false;
    bool sealed = false;
    bool referenceInstalled = false;
    bool calibrationArmed = false;
    bool detached = false;
    int xrunsAtStart = -1;
    double sampleRate = 0.0;
    int blockSize = 0;
    std::uint64_t audioCoresMask = 0;

private:
    void detach();

    JUCE_DECLARE_NON_COPYABLE (MeasurementRun)
};

} // namespace ko
