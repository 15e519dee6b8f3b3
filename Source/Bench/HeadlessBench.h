#pragma once

#include "Bench/AbBenchRunner.h"
#include "Bench/BenchSpec.h"
#include "Bench/InstrumentCalibration.h"
#include "Bench/PhasePlan.h"
#include "Bench/ProtocolRunner.h"
#include "Bench/Records/ValidityGate.h"
#include "Bench/RunsCsv.h"
#include "Tuning/SystemCpuSampler.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace ko
{
class AudioEngine;
class MeasurementRun;
class RackEngine;

/** The developer bench without a user interface. Built by the application in bench mode
    with the spec file named on the command line; begin() reads the spec, opens its
    session and ticks every 250 ms: it waits until the device streams and the rack has
    finished loading, then measures equal passes into "bench_runs.csv" (runs mode),
    hands one worker-pool knob to the A/B runner (ab mode) or runs the phases of a
    measurement protocol, each sealed into a run file under the bench root (protocol
    mode, prepared in begin() before the device wait). Every way out goes through
    finish(), which writes the done marker into the log folder and posts the completion
    function, after which the application quits. Message thread only. */
class HeadlessBench : private juce::Timer
{
public:
    using PassRecord = RunsCsv::Pass;

    enum State : int
    {
        waitingForDevice = 0,
        settling = 1,
        measuring = 2,
        calibrating = 3,
        abRunning = 4,
        finished = 5
    };

    static constexpr const char* defaultMarkerName = "bench_done.marker";

    HeadlessBench (AudioEngine& engine, const juce::String& specPath, std::function<void()> onDone);
    ~HeadlessBench() override;

    void begin();

    /** Ends the bench with text heading the done marker. Only the first call counts. */
    void finish (const juce::String& text);

    State getState() const noexcept { return state; }

    /** The done marker's text for the given outcome (CR LF after every line). */
    juce::String markerText (const juce::String& outcome) const;

    /** The protocol keys of a spec as read, with their defaults and clamps; what they must
        hold is checked when the protocol is prepared. */
    struct ProtocolSettings
    {
        juce::String protocol { "single" }; ///< trimmed, lower-cased
        juce::String benchdir;              ///< quotes removed, trimmed
        int repetitions = 5;
        int warmup = 1;
        int calibrate = 0;
        juce::String calibrun;
        juce::String chain { "session" }; ///< trimmed, lower-cased
        int deviceWaitMs = 300000;
        bool cpuTime = true;
        juce::String note;
        juce::String abaMetric { "own_raw_p99" }; ///< trimmed, lower-cased
        juce::String signalFile { "Bench/Signals/pink-v1.wav" };
        std::int64_t signalStart = 0;
        juce::String signalSrPolicy { "refuse" }; ///< trimmed, lower-cased
        int envPeriodMs = 1000;
        bool envThermal = false;
        bool envForeign = true;
        juce::String freqbandText; ///< trimmed; empty when absent
        bool freqbandOk = true;    ///< false: the text did not give a usable band
        double freqLowMhz = 2400.0, freqHighMhz = 2700.0;
        juce::String phaseId, role, prevControlRunId, protocolId;
        int phaseIndex = -1, phaseTotal = -1;
    };

    static ProtocolSettings readProtocolSettings (const juce::StringPairArray& table);

    /** Codes of every reason a calibration record does not apply to a run, in the order
        they are tested; empty when it applies. `liveMmcss` < 0: unknown, take the record's. */
    static juce::StringArray calibrationMismatches (const InstrumentCalibration::Record& record,
                                                    const juce::String& runProbeSequenceId,
                                                    int audioThreadCore,
                                                    int blockSize,
                                                    double sampleRate,
                                                    const juce::String& runCpuMode,
                                                    int liveMmcss);

private:
    void timerCallback() override;
    void startAbMode();
    void openRunsWindow();
    void collectPassAndAdvance();
    RunsCsv::Context rowContext() const;
    void writeMarker (const juce::String& text) const;
    juce::uint64 processedBlocks() const;

    bool prepareMeasurementPath (const juce::StringPairArray& table, juce::String& error);
    bool emptyRack (juce::String& error);
    bool resolveCalibrationRecord (juce::String& error);
    void buildPhasePlan();
    void startNextPhase();
    void finishPhaseAndAdvance();
    void collectRun (MeasurementRun& r);
    void openProtocolWindow (MeasurementRun& r);
    juce::String armCalibrationTests (MeasurementRun& r);
    void evaluateCalibrationTest (InstrumentCalibration::Record& record) const;
    void evaluateAba (MeasurementRun& r);
    void protocolTick (juce::int64 now);
    static void restartBenchmarkRecording (RackEngine& rack);

    AudioEngine& engine;
    juce::String specPath;
    std::function<void()> onDone;

    BenchSpec::Settings spec;
    juce::String specText;
    juce::File outFile;

    State state = waitingForDevice;
    juce::int64 deadlineMs = 0;
    juce::int64 deviceDeadlineMs = 0;
    juce::int64 pluginDeadlineMs = 0;
    int passIndex = 0;
    juce::uint64 blockCountSnapshot = 0;
    int xrunBaseline = 0;
    SystemCpuSampler cpuSampler;
    std::vector<PassRecord> passRecords;
    std::unique_ptr<AbBenchRunner> abRunner;
    juce::String abReport;
    int deviceWaitMs = 30000;

    // Protocol mode.
    bool protocolStarted = false; ///< the marker takes the protocol form from here on
    ProtocolSettings proto;
    juce::File benchRoot;
    juce::String benchDirSource { "unresolved" };
    int signalSrPolicy = 0;
    juce::File signalFile;
    ValidityGate::Thresholds gateThresholds;
    InstrumentCalibration::Record calibrationRecord;
    juce::String calibrationSource { "none" };
    std::vector<PhasePlan::Planned> phasePlan;
    int phaseIndex = 0;
    std::unique_ptr<MeasurementRun> run;
    std::vector<std::pair<juce::String, juce::String>> runsWritten;
    juce::StringArray a1RunIds;
    std::vector<double> t6On, t6Off;
    std::vector<double> abaA1Primary, abaA2Primary, abaA1Stall, abaA2Stall;
    ProtocolRunner::AbaResult abaResult;
    bool abaEvaluated = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HeadlessBench)
};
} // namespace ko
