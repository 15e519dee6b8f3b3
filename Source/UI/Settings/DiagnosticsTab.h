#pragma once

#include "Bench/AbBenchRunner.h"
#include "Tuning/ForeignProcessMonitor.h"
#include "UI/Settings/BenchmarkReport.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ko
{
class RackEngine;

/** The settings window's "Diagnostics" page: live timing figures of the device, the audio
    thread, every channel, plugin and worker and of the foreign processes that steal CPU,
    plus the measuring and tuning controls (benchmark window, CSV report, test signal,
    click detection, worker-pool knobs, background tamer).

    The figures are rebuilt every 250 ms while the page is showing; a label is touched only
    when its text changes. The benchmark ends on the timer even while the page is hidden.
    Destroying the page switches the rack's test signal, click detection and benchmark
    recording off, so closing the settings window never leaves a test tone playing.

    Message thread only. The members the figures and the report use are public so a test
    can drive them through the same handlers a click reaches. */
class DiagnosticsTab : public juce::Component, private juce::Timer
{
public:
    DiagnosticsTab (juce::AudioDeviceManager& deviceManager, RackEngine& rack);
    ~DiagnosticsTab() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;

    /** Rebuilds every live figure. */
    void refresh();

    /** Ends the benchmark window and appends its row. */
    void finishBenchmarkRun();

    /** Appends one row to "benchmarks.csv" in the log folder; "benchmark60s" reports the
        benchmark window's distribution, anything else the current totals. */
    void appendReportRow (const juce::String& source);

    /** The "Run A/B" click: cancels a running A/B run, else starts one with the three combo
        boxes' choices (refused while the 60 s benchmark runs). */
    void onAbStartClicked();

    //==============================================================================
    // Handlers of the controls (what a click or a combo change runs).
    void onBenchmarkClicked();
    void onTamerToggled();
    void onOpenLogFolderClicked();
    void onResetXrunsClicked();
    void onResetCpuPeaksClicked();
    void onTestSignalChanged();
    void onClickDetectToggled();
    void onLptToggled();
    void onWorkerCapChanged();

    //==============================================================================
    /** How long the benchmark window lasts. */
    juce::uint32 benchmarkDurationMs = 60000;

    /** The millisecond counter the benchmark window is timed with (the 32-bit counter,
        which wraps after about 49 days: every comparison is made on the elapsed time). */
    std::function<juce::uint32()> millisecondClock = [] { return juce::Time::getMillisecondCounter(); };

    /** Opens a folder in the file manager; the platform's desktop opener by default. */
    std::function<bool (const juce::File&)> revealFolder;

    bool isBenchmarkRunning() const noexcept { return benchmarkRunning; }

    /** Seconds left in the running benchmark window (0 when none runs). */
    juce::uint32 benchmarkSecondsLeft() const;

    juce::AudioDeviceManager& deviceManager;
    RackEngine& rack;

    juce::Viewport viewport;
    juce::Component content;

    juce::Label title, deviceLine, audioThreadLine, xrunLine, buildLine, channelHeading, channelList, headroomLabel,
        bottomNote, workersHeading, workersList, foreignHeading, foreignList;
    juce::ToggleButton tamerToggle;
    juce::Label timingHeading, timingText;
    BlockTimingSparkline sparkline;
    juce::Label topPluginsHeading, topPluginsList;
    juce::TextButton openLogFolderButton, resetXrunsButton, resetCpuPeaksButton;
    juce::Label overDeadlineLine, benchmarkStatus;
    juce::TextButton exportReportButton, benchmarkButton;
    juce::Label testSignalCaption;
    juce::ComboBox testSignalCombo;
    juce::ToggleButton clickDetectToggle;
    juce::Label tuningHeading;
    juce::ToggleButton lptToggle;
    juce::Label workerCapCaption;
    juce::ComboBox workerCapCombo;
    juce::Label abHeading, abChangeCaption;
    juce::ComboBox abChangeCombo, abPairsCombo, abSecondsCombo;
    juce::TextButton abRunButton;
    juce::Label abStatus, abReport;

    /** The A/B bench of the worker-pool knobs; made with the tab, destroyed first. */
    std::unique_ptr<AbBenchRunner> abRunner;

    int xrunBaseline = -1;

    static constexpr juce::uint32 backgroundColour = 0xFF1E1E2E;
    static constexpr juce::uint32 headingColour = 0xFFFFFFFF;
    static constexpr juce::uint32 bodyColour = 0xFFD3D3D3;
    static constexpr juce::uint32 overDeadlineColour = 0xFF9ADFFF;

private:
    /** Sets the label's text and colour only when the text differs from `cached`. Returns
        true when it changed. */
    static bool setIfChanged (juce::Label& label, juce::String& cached, const juce::String& text, juce::Colour colour);

    void buildLabels();
    void buildButtons();
    void buildTuningControls();
    void buildAbControls();

    /** The controls an A/B run keeps still, so the load stays the same throughout. */
    std::array<juce::Component*, 9> abLockedControls();
    void onAbFinished (bool ok, const juce::String& text);

    // refresh() in steps, top to bottom of the page.
    juce::AudioIODevice* openDevice() const;
    void refreshDeviceLines();
    void refreshCounters();
    double refreshTiming();
    void refreshSparkline (double budgetMs);
    void refreshTopPlugins();
    void refreshChannels (double budgetMs);
    void refreshWorkers();
    void refreshForeign();

    int layoutLines (const juce::Label&) const;
    int workerCapComboIdFromPool() const;
    juce::String workerCapColumn() const;

    ForeignProcessMonitor foreignMonitor;
    int foreignRefreshCounter = 0;
    std::vector<std::uint64_t> previousBusyTicks;
    std::uint64_t busyReadingTicks = 0;

    std::array<float, BlockTimingSparkline::capacity> sparkScratch {};

    bool benchmarkRunning = false;
    juce::uint32 benchmarkStartMs = 0;
    int xrunsAtBenchmarkStart = 0;

    int laidOutChannelLines = -1, laidOutWorkerLines = -1;

    juce::String cachedDevice, cachedAudioThread, cachedXrun, cachedOverDeadline, cachedBenchmarkStatus, cachedTiming,
        cachedTopPlugins, cachedChannels, cachedHeadroom, cachedWorkers, cachedForeign;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DiagnosticsTab)
};
} // namespace ko
