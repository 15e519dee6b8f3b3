#pragma once

#include "Bench/AbBenchRunner.h"
#include "Bench/BenchSpec.h"
#include "Bench/RunsCsv.h"
#include "Tuning/SystemCpuSampler.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <vector>

namespace ko
{
class AudioEngine;

/** The developer bench without a user interface. Built by the application in bench mode
    with the spec file named on the command line; begin() reads the spec, opens its
    session and ticks every 250 ms: it waits until the device streams and the rack has
    finished loading, then measures equal passes into "bench_runs.csv" (runs mode) or
    hands one worker-pool knob to the A/B runner (ab mode). Every way out goes through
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

private:
    void timerCallback() override;
    void startAbMode();
    void openRunsWindow();
    void collectPassAndAdvance();
    RunsCsv::Context rowContext() const;
    void writeMarker (const juce::String& text) const;
    juce::uint64 processedBlocks() const;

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

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HeadlessBench)
};
} // namespace ko
