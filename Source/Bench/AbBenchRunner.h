#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include "Tuning/SystemCpuSampler.h"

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

    AbBenchRunner (juce::AudioDeviceManager& deviceManager, RackEngine& rack);
    ~AbBenchRunner() override;

    /** Empty on success, else the (translated) refusal; on refusal nothing changes. */
    juce::String start (const Options& options, std::function<void (const juce::String&)> onProgress,
                        std::function<void (bool, const juce::String&)> onDone);

    /** Stops a running run, restores the tuning and reports the cancel. */
    void cancel();

    bool isRunning() const noexcept { return running; }

    /** "spin -> 0" and so on; empty for a value that is no knob. */
    static juce::String knobLabel (int knob);

    /** The knob a spec word names ("spin0" ... "wakeselon", ignoring case); 0 for none. */
    static int knobFromWord (const juce::String& word);

private:
    void timerCallback() override;

    juce::AudioDeviceManager& deviceManager;
    RackEngine& rack;
    bool running = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AbBenchRunner)
};
} // namespace ko
