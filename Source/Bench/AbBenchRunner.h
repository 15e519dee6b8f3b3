#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include "Tuning/SystemCpuSampler.h"

#include <array>
#include <functional>
#include <vector>

namespace ko
{
class RackEngine;

/** Compares one knob of the real-time worker pool on a running rack: phases A (the tuning
    found at start) and B (that tuning with the one knob changed) alternate, each a 3 s settle
    and a measurement window of the rack's benchmark figures. At the end the tuning found at
    start is restored, every phase is appended to "bench_ab.csv" in the log folder and a
    report with a verdict per metric is handed to the done callback. A change of device,
    rate, buffer or session aborts the run and restores the tuning. Message thread only. */
class AbBenchRunner : private juce::Timer
{
public:
    enum Knob : int
    {
        spin0 = 1,
        spin500 = 2,
        spin2000 = 3,
        capOff = 4,
        cap1 = 5,
        lptOff = 6,
        joinOn = 7,
        stickyOn = 8,
        wakeSelectiveOn = 9
    };

    struct Options
    {
        int knob = spin0;
        int pairs = 3;
        int seconds = 30;
    };

    struct PhaseResult
    {
        bool isB = false;
        juce::uint64 blocks = 0;
        double meanPct = 0, p50Pct = 0, p95Pct = 0, p99Pct = 0, maxPct = 0, jitterPct = 0;
        juce::uint64 overDeadline = 0;
        juce::uint32 clicks = 0;
        int xruns = 0;
        juce::uint64 stalls = 0;
        juce::uint32 lateArrivals = 0;
        float worstLateMs = 0.0f;
        SystemCpuSampler::Result system;
    };

    /** The tuning a run saves at start and puts back on every way out. The early cap is
        kept per touched worker (0 = no cap), so two workers with different caps each get
        their own back. */
    struct Tuning
    {
        int workerSpin = 0;
        std::array<int, 2> earlyCap { 0, 0 };
        bool lpt = true;
        int joinSpin = 0;
        bool sticky = false;
        bool wakeSelective = false;
    };

    /** How long a phase lasts: the settle before each window, and the milliseconds one
        second of the chosen window length takes. A test shortens both; the figures written
        (seconds column, countdown) still speak of the chosen seconds. */
    struct PhaseLengths
    {
        int settleMs = 3000;
        int msPerWindowSecond = 1000;
    };

    AbBenchRunner (juce::AudioDeviceManager& deviceManager, RackEngine& rack);
    ~AbBenchRunner() override;

    /** Empty on success, else the (translated) refusal; on refusal nothing changes. */
    juce::String start (const Options& options, std::function<void (const juce::String&)> onProgress,
                        std::function<void (bool, const juce::String&)> onDone);

    /** Stops a running run, restores the tuning and reports the cancel. */
    void cancel();

    bool isRunning() const noexcept { return running; }

    /** 0 idle, 1 settling, 2 measuring. */
    int getPhaseState() const noexcept { return phaseState; }

    /** The options of the current (or last) run, as clamped by start. */
    const Options& getOptions() const noexcept { return options; }

    /** Whether the last finished run's rows reached "bench_ab.csv". */
    bool wasCsvWritten() const noexcept { return csvWritten; }

    /** "spin -> 0" and so on; empty for a value that is no knob. */
    static juce::String knobLabel (int knob);

    /** The knob a bench spec file names ("spin0" ... "wakeselon", ignoring case); 0 for none. */
    static int knobFromWord (const juce::String& word);

    /** The middle value of the list, the mean of the two middle values for an even count,
        0 for an empty list. */
    static double median (std::vector<double> values);

    /** The tuning of the pool and the rack right now (first two workers' caps, 0 = none). */
    static Tuning readTuning (const RackEngine& rack);

    /** "bench_ab.csv" in the log folder. */
    static juce::File csvFile();

    PhaseLengths phaseLengths;

private:
    void timerCallback() override;
    void beginMeasureWindow();
    bool collectPhase();
    void applyConfig (bool isB);
    void writeTuning (const Tuning& tuning);
    void finishRun();
    void abort (const juce::String& reason);
    void stopAndRestore();
    bool appendCsv() const;
    juce::String buildReport() const;
    juce::String signalName() const;
    juce::String rowPrefix() const;
    int countLoadedPlugins() const;
    juce::int64 nowMs() const;

    juce::AudioDeviceManager& deviceManager;
    RackEngine& rack;
    int phaseState = 0;
    bool running = false;
    Options options;
    std::function<void (const juce::String&)> onProgress;
    std::function<void (bool, const juce::String&)> onDone;
    Tuning baseline;
    int phaseIndex = 0;
    juce::int64 deadline = 0;
    juce::String lastStatus;
    double sampleRate = 0.0;
    int bufferSize = 0;
    juce::AudioIODevice* device = nullptr;
    juce::String deviceName;
    int channels = 0;
    int plugins = 0;
    int xrunsAtWindowStart = 0;
    juce::uint64 stallsAtWindowStart = 0;
    SystemCpuSampler cpuSampler;
    std::vector<PhaseResult> results;
    juce::String startStamp;
    bool csvWritten = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AbBenchRunner)
};

/** One row of the A/B report: a metric's name, how it is read from a phase, and whether it
    counts events (whole numbers are then shown without decimals). */
struct AbMetric
{
    const char* name;
    double (*get) (const AbBenchRunner::PhaseResult&);
    bool isCount;

    /** The report row: name, A and B medians, delta, noise and the verdict, ending in LF. */
    juce::String reportRow (const std::vector<AbBenchRunner::PhaseResult>& results) const;
};

extern const std::array<AbMetric, 12> kMetrics;
extern const std::array<AbMetric, 4> kSysMetrics;
} // namespace ko
