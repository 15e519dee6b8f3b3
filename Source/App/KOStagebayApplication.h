#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Catalogue/PluginScanManager.h"
#include "Foundation/ProcessMode.h"
#include "Foundation/SettingsFileCheck.h"
#include "UI/Main/KOLookAndFeel.h"

namespace ko::platform
{
class InstanceDoorbell;
class RenameSyncWatch;
} // namespace ko::platform

namespace ko
{
class AudioEngine;
class GestureLogger;
class HeadlessBench;
class MainWindow;
class PluginScannerWorker;
class WindowsGestureHandler;

/** The application object: settles the process mode, opens the settings and the log,
    prepares the process for live use, builds the audio side and the main window, and
    takes them apart again in order. */
class KOStagebayApplication : public juce::JUCEApplication,
                              private juce::Timer
{
public:
    /** Logs the touch gestures of the main window (normal mode only). */
    using GestureLogger = ko::GestureLogger;

    KOStagebayApplication();
    ~KOStagebayApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    /** The scan-bench run: one full scan of the configured folders, its result written to
        the mode's result file, then the process quits with the ScanBenchResultFile status.
        Waits while another scan runs. Message thread. */
    void runScanBench();

    /** The measure-child run: measures, inside this process, the plugins named in the
        child's input file and appends one result line per plugin to its output file, then
        quits with 0 (batch finished), 2 (no engine or no input file) or 3 (no identifier
        names a catalogued plugin). Message thread. */
    void runMeasureChildSpike();

private:
    bool enterProcessMode (const juce::String& commandLine);
    bool buildEngine();
    void openSettings();
    void openLog();
    void reportSettingsProblem();
    /** Tells the user about a damaged settings file, then runs afterwards (at once when
        there is nothing to tell). */
    void showSettingsNotice (std::function<void()> afterwards);
    void prepareProcessForLiveUse();
    void warmUpMemory();
    void installCrashHandler();
    void loadProcessWideState();
    void applyHardening();
    /** False when the run needed a window and none could be built. */
    bool buildMainWindow();
    void dispatchMode();
    void startNormally();
    /** Asks whether to reopen the session of a run that crashed, then goes on at the
        welcome panel. */
    void askToRecover (const juce::File& candidate);
    void startHeadlessBench();
    void finishScanBench (const PluginScanManager::ScanProgress& progress);
    void attachGestureLogger();
    void closeModalWindows();
    /** The scan bench's watchdog: the scan did not end in time. */
    void timerCallback() override;
    /** A second normal start: says so and rings the running host, which comes to the front. */
    void handOverToRunningHost();
    /** The end of shutdown: when a libjack call has not returned, the process ends here
        instead of waiting for it at exit. */
    void endUnlessTheAudioLibraryHolds();

    ProcessMode mode;
    SettingsFileCheck::Outcome settingsCheck;
    juce::File settingsFile;
    juce::ApplicationProperties properties;
    std::unique_ptr<platform::RenameSyncWatch> settingsSync;
    KOLookAndFeel lookAndFeel;
    std::unique_ptr<juce::FileLogger> fileLogger;
    std::unique_ptr<PluginScannerWorker> scannerWorker;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<HeadlessBench> headlessBench;
    juce::File crashRecoveryCandidate;
    /** The session the recovery question is up for; empty when none is. */
    juce::File unansweredRecoveryCandidate;
    std::unique_ptr<GestureLogger> gestureLogger;
    std::unique_ptr<WindowsGestureHandler> gestureHandler;
    std::unique_ptr<platform::InstanceDoorbell> doorbell;
    bool initialiseCalled = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KOStagebayApplication)
};
} // namespace ko
