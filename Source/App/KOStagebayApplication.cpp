#include "App/KOStagebayApplication.h"

#include "App/AudioRestart.h"
#include "App/GestureLogger.h"
#include "App/MeasureChildFiles.h"
#include "App/ScanBenchResultFile.h"
#include "App/ScannerChildEntry.h"
#include "App/TerminationSignal.h"
#include "App/WindowsGestureHandler.h"
#include "Bench/HeadlessBench.h"
#include "Engine/AudioEngine.h"
#include "Foundation/AppLog.h"
#include "Foundation/BoundedInput.h"
#include "Foundation/CrashRecorder.h"
#include "Foundation/DiagnosticsPaths.h"
#include "Foundation/Localization.h"
#include "Foundation/SehGuard.h"
#include "Foundation/SettingsOptions.h"
#include "Foundation/StartupOnBoot.h"
#include "Platform/InstanceDoorbell.h"
#include "Platform/JackCalls.h"
#include "Platform/ParentWatch.h"
#include "Platform/ProcessActivity.h"
#include "Platform/RenameSyncWatch.h"
#include "Platform/WindowEvents.h"
#include "Scanning/LocalPluginServer.h"
#include "Scanning/PluginScannerWorker.h"
#include "Session/SessionManager.h"
#include "Tuning/LiveHardening.h"
#include "Tuning/MemoryLocking.h"
#include "Tuning/SystemTuning.h"
#include "UI/Main/AudioNotice.h"
#include "UI/Main/MainComponent.h"
#include "UI/Main/MainWindow.h"
#include "UI/Main/QuitKey.h"
#include "UI/Main/UiScale.h"
#include "UI/Plugins/PluginUsageStats.h"
#include "UI/Settings/ChannelRoutingVisibility.h"
#include "UI/Settings/MeterDisplay.h"

#include <cstdlib>
#include <iostream>

namespace ko
{
namespace
{
    bool activityToken = false;

    constexpr const char* buildStamp = "  [build " __DATE__ " " __TIME__ "]";

    // When the scan-bench scan started (millisecond counter).
    juce::uint32 scanBenchStartMs = 0;

    // A scan-bench run still scanning after this long is given up.
    constexpr int scanBenchWatchdogMs = 30 * 60 * 1000;
} // namespace

KOStagebayApplication::KOStagebayApplication() = default;
KOStagebayApplication::~KOStagebayApplication() = default;

const juce::String KOStagebayApplication::getApplicationName() { return "Corradine Stagebay"; }
const juce::String KOStagebayApplication::getApplicationVersion() { return JUCE_APPLICATION_VERSION_STRING; }

bool KOStagebayApplication::moreThanOneInstanceAllowed()
{
    return ProcessMode::allowsMoreThanOneInstance (getCommandLineParameters());
}

void KOStagebayApplication::initialise (const juce::String& commandLine)
{
    initialiseCalled = true;

    if (! enterProcessMode (commandLine))
        return;

    TerminationSignal::install();

    openSettings();
    openLog();
    reportSettingsProblem();

    if (! mode.measureChildMode)
        wls::kickStart (properties);

    AppLog::writeStartupMarker (DiagnosticsPaths::getLogDirectory());
    prepareProcessForLiveUse();

    // An existing entry is written again so that it names this executable after the
    // application was moved or updated.
    if (StartupOnBoot::isEnabled())
        StartupOnBoot::setEnabled (true);

    warmUpMemory();
    installCrashHandler();
    SehGuard::installProcessFaultHandlers();

    // Before the look-and-feel and the windows, which build their texts through it.
    Localization::installLanguage (Localization::getLanguage (properties));
    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
    juce::Logger::writeToLog ("KOStagebay starting up - version " + getApplicationVersion() + buildStamp);

    PluginUsageStats::get().load (properties);

    const auto forcedMask = juce::SystemStats::getEnvironmentVariable ("KO_FORCE_HOST_CORE_MASK", {}).trim();
    const auto mask = forcedMask.isEmpty() ? std::uint64_t { 0 } : SystemTuning::parseHostCoreMask (forcedMask);
    if (forcedMask.isNotEmpty())
        juce::Logger::writeToLog ("[RCS][TEST] KO_FORCE_HOST_CORE_MASK=0x" + juce::String::toHexString ((juce::int64) mask)
                                  + " -> confinamiento FORZADO sin reserva real (solo mide el coste de cores)");
    SystemTuning::reservedHostCoreMaskFlag().store (mask, std::memory_order_release);

    if (! buildEngine())
        return;

    UiScale::apply (properties);
    loadProcessWideState();
    if (! mode.measureChildMode && ! mode.scanBenchMode)
        applyHardening();

    if (! buildMainWindow())
    {
        // Nothing to show and nothing to quit from: end instead of running unseen.
        setApplicationReturnValue (1);
        quit();
        return;
    }

    // A start that holds the single-instance lock is the one later starts bring forward.
    if (! mode.isHeadless() && ! moreThanOneInstanceAllowed())
    {
        doorbell = std::make_unique<platform::InstanceDoorbell>();
        if (! doorbell->listen ([this] (const juce::String& commandLine) { anotherInstanceStarted (commandLine); }))
            juce::Logger::writeToLog ("[WARN] later starts of the host cannot reach this one: no local socket for them");
    }

    dispatchMode();
}

bool KOStagebayApplication::enterProcessMode (const juce::String& commandLine)
{
    // Background-element status (no Dock icon) has no equivalent here; nothing to do.
    scannerWorker = std::make_unique<PluginScannerWorker>();
    if (scannerWorker->connect (commandLine))
    {
        installWorkerFatalSignalExit();
        installParentDeathWatchOnce();
        return false;
    }
    scannerWorker.reset();

    if (commandLine.contains ("--release-cpu-reservation"))
    {
        juce::MessageManager::getInstance()->stopDispatchLoop();
        return false;
    }

    mode = ProcessMode::parse (commandLine);

    if (mode.measureChildMode)
    {
        // The pool id becomes part of file names: refuse anything that could steer a path.
        if (! mode.measureChildPoolIdValid)
        {
            juce::Logger::writeToLog ("[MeasureChild] refusing pool id '" + mode.measureChildPoolId
                                      + "': only letters, digits, '_' and '-' (1 to 32) are accepted");
            setApplicationReturnValue (2);
            juce::MessageManager::getInstance()->stopDispatchLoop();
            return false;
        }

        gSettingsWritesSuppressed.store (true, std::memory_order_release);
        gDeadmanSuffix = mode.measureChildPoolId;
    }

    return true;
}

bool KOStagebayApplication::buildEngine()
{
    juce::String failure;
    try
    {
        engine = std::make_unique<AudioEngine> (properties, ! mode.measureChildMode && ! mode.scanBenchMode);
        juce::Logger::writeToLog (mode.measureChildMode ? "AudioEngine constructed OK (measure-child, device-less)"
                                  : mode.scanBenchMode  ? "AudioEngine constructed OK (scan-bench, device-less)"
                                                        : "AudioEngine constructed OK");
        return true;
    }
    catch (const std::exception& e)
    {
        failure = e.what();
    }
    catch (...)
    {
        failure = "unknown exception";
    }

    juce::Logger::writeToLog ("AudioEngine FAILED: " + failure);

    // Without an engine there is nothing to run. A headless process would otherwise wait
    // for a quit that never comes; the user is told and the host ends with an error.
    if (mode.isHeadless())
    {
        setApplicationReturnValue (2);
        juce::MessageManager::getInstance()->stopDispatchLoop();
        return false;
    }

    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::WarningIcon)
                                      .withTitle (TRANS ("Corradine Stagebay - audio engine failed"))
                                      .withMessage (TRANS ("The audio engine could not be started:") + "\n" + failure)
                                      .withButton (TRANS ("Quit")),
                                  [] (int) {
                                      if (auto* app = juce::JUCEApplicationBase::getInstance())
                                          app->setApplicationReturnValue (1);
                                      juce::JUCEApplicationBase::quit();
                                  });
    return false;
}

void KOStagebayApplication::openSettings()
{
    auto options = settingsOptions (mode.scanBenchMode);

    // A measure child reads the host's settings and never writes them: a save from its
    // stale copy would undo whatever the running host changed meanwhile.
    if (mode.measureChildMode)
        options.doNotSave = true;

    // Before JUCE opens the file: it would drop a file it cannot parse, and the first
    // save would write a nearly empty one over the user's catalogue, lists and device.
    // A measure child leaves the host's file where it is.
    settingsFile = options.getDefaultFile();
    settingsCheck = SettingsFileCheck::prepare (options, ! mode.measureChildMode);
    properties.setStorageParameters (options);

    if (! settingsCheck.damaged())
    {
        if (auto* settings = properties.getUserSettings(); settings != nullptr && ! settings->isValidFile())
        {
            // Passed the checks but JUCE's reader refused it all the same: keep a copy
            // before the next save replaces it.
            settingsCheck.problem = "was refused by the settings reader";
            settingsCheck.setAsideAs = mode.measureChildMode ? juce::File() : BoundedInput::setAside (settingsFile, false);
            if (settingsCheck.setAsideAs == juce::File())
            {
                settingsCheck.inMemoryOnly = true;
                properties.closeFiles();
                SettingsFileCheck::useNoFile (options);
                properties.setStorageParameters (options);
            }
        }
    }

    // JUCE syncs each new settings file before renaming it into place; its folder is
    // synced here, so that the rename lasts too.
    if (! options.doNotSave && ! settingsCheck.inMemoryOnly)
        settingsSync = std::make_unique<platform::RenameSyncWatch> (settingsFile);

    if (mode.scanBenchMode)
    {
        // The bench logs beside its own settings file; the folder may not exist before the
        // first save, and a missing base would send the log to the Desktop.
        const auto settingsFolder = settingsFile.getParentDirectory();
        settingsFolder.createDirectory();
        DiagnosticsPaths::setLogBaseDirectory (settingsFolder);
        return;
    }

    if (auto* settings = properties.getUserSettings())
    {
        const auto sessionsFolder = settings->getValue ("sessionsFolder");
        if (sessionsFolder.isNotEmpty() && juce::File::isAbsolutePath (sessionsFolder)
            && juce::File (sessionsFolder).isDirectory())
            DiagnosticsPaths::setLogBaseDirectory (juce::File (sessionsFolder));
    }
}

void KOStagebayApplication::openLog()
{
    // Without a log file the current logger stays unset and every line goes to standard error.
    fileLogger = AppLog::open (DiagnosticsPaths::getLogDirectory());
    juce::Logger::setCurrentLogger (fileLogger.get());
    juce::Logger::writeToLog ("--- initialise() entered ---");
}

void KOStagebayApplication::reportSettingsProblem()
{
    if (! settingsCheck.damaged())
        return;

    juce::Logger::writeToLog ("[Settings] the settings file " + settingsFile.getFullPathName() + " " + settingsCheck.problem
                              + (settingsCheck.inMemoryOnly
                                     ? juce::String (": left where it is; this run starts from default settings and saves none")
                                     : ": set aside as " + settingsCheck.setAsideAs.getFullPathName()
                                           + "; this run starts from default settings"));
}

void KOStagebayApplication::showSettingsNotice (std::function<void()> afterwards)
{
    if (! settingsCheck.damaged())
    {
        if (afterwards)
            afterwards();
        return;
    }

    const auto message =
        settingsCheck.inMemoryOnly
            ? TRANS ("Your settings file could not be read, so Corradine Stagebay started with default settings. "
                     "The file could not be set aside and is left untouched: changes made in this run will not be saved.")
                  + "\n\n" + settingsFile.getFullPathName()
            : TRANS ("Your settings file could not be read, so Corradine Stagebay started with default settings. "
                     "The damaged file was kept as:")
                  + "\n\n" + settingsCheck.setAsideAs.getFullPathName();

    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::WarningIcon)
                                      .withTitle (TRANS ("Settings could not be read"))
                                      .withMessage (message)
                                      .withButton (TRANS ("OK")),
                                  [afterwards = std::move (afterwards)] (int) {
                                      if (afterwards)
                                          afterwards();
                                  });
}

void KOStagebayApplication::prepareProcessForLiveUse()
{
    if (! activityToken)
    {
        const auto activity = platform::beginLiveActivity ("KO Stagebay: live audio host running");
        activityToken = activity.held;
        juce::Logger::writeToLog ("[Priority] " + activity.description);
    }

    if (platform::isLowPowerModeOn())
        juce::Logger::writeToLog ("[Priority] WARNING: the low-power platform profile is ON (CPU throttled) - choose "
                                  "'balanced' or 'performance' in the power settings for live use");
}

void KOStagebayApplication::warmUpMemory()
{
    MemoryLocking::warmupAllProcessModules();

    // Pre-touch the heap so the first large allocations of the show find resident pages.
    constexpr std::size_t heapBytes = 64 * 1024 * 1024;
    if (auto* block = static_cast<volatile char*> (std::malloc (heapBytes)))
    {
        for (std::size_t offset = 0; offset < heapBytes; offset += 4096)
            block[offset] = 1;
        std::free ((void*) block);
    }
    juce::Logger::writeToLog ("[MemoryLocking] Heap pre-touched: " + juce::String (64) + " MB");
}

void KOStagebayApplication::installCrashHandler()
{
    const auto logFolder = DiagnosticsPaths::getLogDirectory();

    // A measure child shares the host's log folder: it keeps a crash record of its own
    // and never consumes the host's, which the next host start needs for recovery.
    if (mode.measureChildMode)
    {
        const auto suffix = mode.measureChildPoolId.isEmpty() ? juce::String() : "-" + mode.measureChildPoolId;
        CrashRecorder::install (logFolder, "crash-measure-child" + suffix + ".log");
        return;
    }

    CrashRecorder::install (logFolder);

    if (const auto record = CrashRecorder::takePreviousCrashRecord (logFolder))
    {
        juce::Logger::writeToLog ("Previous run ended with a crash:\n" + *record);
        crashRecoveryCandidate = SessionManager::readLastOpenSessionMarker();
        if (crashRecoveryCandidate != juce::File())
            juce::Logger::writeToLog ("Crash-recovery candidate: " + crashRecoveryCandidate.getFullPathName());
    }
}

void KOStagebayApplication::loadProcessWideState()
{
    auto* settings = properties.getUserSettings();
    if (settings == nullptr)
        return;

    MeterDisplay::pluginAvgFlag() = settings->getBoolValue ("showPluginAvgMeter", false);
    MeterDisplay::pluginPeakFlag() = settings->getBoolValue ("showPluginPeakMeter", false);
    MeterDisplay::channelAvgFlag() = settings->getBoolValue ("showChannelAvgMeter", false);
    MeterDisplay::channelPeakFlag() = settings->getBoolValue ("showChannelPeakMeter", false);

    ChannelRoutingVisibility::hiddenInputsMask() =
        ChannelRoutingVisibility::parseMask (settings->getValue ("routingHiddenInputs", "0"));
    ChannelRoutingVisibility::hiddenOutputsMask() =
        ChannelRoutingVisibility::parseMask (settings->getValue ("routingHiddenOutputs", "0"));
}

void KOStagebayApplication::applyHardening()
{
    auto& hardening = LiveHardening::get();
    hardening.settings = &properties;

    // A run that ended without shutting down may have left applications stopped.
    hardening.restorePauseProcesses();
    hardening.powerPlanApplied = false;
    hardening.schedulingApplied = false;
    hardening.pauseApplied = false;

    auto* settings = properties.getUserSettings();
    if (settings == nullptr)
        return;

    // Power plan and scheduling class have no further effect on this platform.
    hardening.powerPlanApplied = settings->getBoolValue ("hardenPowerPlan", false);
    hardening.schedulingApplied = settings->getBoolValue ("hardenMmcss", false);

    if (settings->getBoolValue ("hardenPauseProcesses", false))
    {
        hardening.applyPauseProcesses();
        hardening.pauseApplied = true;
    }
}

bool KOStagebayApplication::buildMainWindow()
{
    juce::String failure;
    try
    {
        // JUCE cannot make a window without a display connection. A headless run needs
        // none: its window is only ever off-screen.
        if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
        {
            if (mode.isHeadless())
            {
                juce::Logger::writeToLog ("MainWindow not built: no display (headless mode)");
                return true;
            }
            throw std::runtime_error ("no display to open a window on (is DISPLAY set?)");
        }

        auto window = std::make_unique<MainWindow> (getApplicationName(), &properties);
        window->setContentOwned (new MainComponent (*engine), true);

        if (mode.isHeadless())
            window->setBounds (-32000, -32000, 400, 300);
        else
            window->centreFitted (1280, 720);

        window->setVisible (true);
        mainWindow = std::move (window);
        QuitKey::install();
        platform::startWakingForQueuedWindowEvents();
        juce::Logger::writeToLog ("MainWindow constructed OK");
        return true;
    }
    catch (const std::exception& e)
    {
        failure = e.what();
    }
    catch (...)
    {
        failure = "unknown exception";
    }

    juce::Logger::writeToLog ("MainWindow FAILED: " + failure);
    // The log may be on a Desktop nobody can see right now.
    std::cerr << "KOStagebay: the main window could not be built: " << failure << std::endl;
    return false;
}

void KOStagebayApplication::dispatchMode()
{
    if ((mode.measureChildMode || mode.benchMode) && mainWindow != nullptr)
    {
        mainWindow->setBounds (-32000, -32000, 400, 300);
        mainWindow->setAlwaysOnTop (false);
    }

    switch (mode.startAction())
    {
        case ProcessMode::StartAction::measureChild:
            juce::Logger::writeToLog ("Start action: measure-child run");
            juce::MessageManager::callAsync ([this] { runMeasureChildSpike(); });
            return;

        case ProcessMode::StartAction::scanBench:
            juce::Logger::writeToLog ("Start action: scan-bench run");
            juce::MessageManager::callAsync ([this] { runScanBench(); });
            return;

        case ProcessMode::StartAction::bench:
            juce::Logger::writeToLog ("Start action: headless bench");
            juce::MessageManager::callAsync ([this] { startHeadlessBench(); });
            return;

        case ProcessMode::StartAction::normal:
            break;
    }

    if (mainWindow == nullptr)
        return;

    juce::Logger::writeToLog ("Start action: normal start");
    AudioRestart::install (*engine, properties,
                           [this] (const juce::String& text)
                           {
                               if (mainWindow != nullptr && mainWindow->getContentComponent() != nullptr)
                                   AudioNotice::show (*mainWindow->getContentComponent(), text);
                           },
                           [this] { return unansweredRecoveryCandidate; });
    // Once the main window is up, so that the notice opens in front of it.
    // The welcome panel waits until the notice has been read: both are modal.
    juce::MessageManager::callAsync ([this] { showSettingsNotice ([this] { startNormally(); }); });

    if (! mode.isHeadless() && mainWindow != nullptr)
        attachGestureLogger();
}

void KOStagebayApplication::startHeadlessBench()
{
    // The bench ends the run itself: its completion stops the message loop, and the
    // normal shutdown follows.
    headlessBench.reset();
    headlessBench = std::make_unique<HeadlessBench> (
        *engine, mode.benchSpecFile == juce::File() ? juce::String() : mode.benchSpecFile.getFullPathName(),
        [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    headlessBench->begin();
}

void KOStagebayApplication::attachGestureLogger()
{
    try
    {
        gestureLogger = std::make_unique<GestureLogger>();
        gestureHandler = std::make_unique<WindowsGestureHandler> (mainWindow->getContentComponent());
        gestureHandler->addListener (gestureLogger.get());
        juce::Logger::writeToLog ("WindowsGestureHandler installed on the main window's X11 window");
    }
    catch (const std::exception& e)
    {
        juce::Logger::writeToLog ("WindowsGestureHandler FAILED: " + juce::String (e.what()));
    }
    catch (...)
    {
        juce::Logger::writeToLog ("WindowsGestureHandler FAILED: unknown exception");
    }
}

void KOStagebayApplication::startNormally()
{
    auto* content = mainWindow != nullptr ? dynamic_cast<MainComponent*> (mainWindow->getContentComponent()) : nullptr;
    if (content == nullptr || engine == nullptr)
        return;

    // Started again because a JACK call no longer returned: the show goes on, without
    // the welcome panel. A restart whose note could not be taken up is told, and the
    // start goes on as any other.
    const auto resumed = AudioRestart::resumeAfterRestart (*engine);
    if (resumed || resumed.notTakenUp)
    {
        const auto text = AudioRestart::describe (resumed);
        juce::Logger::writeToLog ("[AUDIO] Restart: told on screen: " + text);
        AudioNotice::show (*content, text, resumed.rackAsItPlayed && resumed.sessionOpen ? 20000 : 60000);
    }
    if (resumed)
    {
        // The previous image was still asking about a crashed session: its marker is gone,
        // so only this question can still bring it back.
        if (resumed.recoveryCandidate != juce::File())
        {
            juce::Logger::writeToLog ("Crash-recovery candidate: " + resumed.recoveryCandidate.getFullPathName()
                                      + " (not answered before the restart)");
            askToRecover (resumed.recoveryCandidate);
            return;
        }

        // A session that did not open is told as the Open flow tells it, and the start
        // goes on as any start without a session: at the welcome panel.
        if (resumed.notOpened != juce::File())
            content->showCouldNotOpenSession (resumed.notOpened,
                                              [this]
                                              {
                                                  if (mainWindow != nullptr)
                                                      if (auto* main = dynamic_cast<MainComponent*> (
                                                              mainWindow->getContentComponent()))
                                                          main->showWelcomeDialog();
                                              });
        else if (! resumed.rackAsItPlayed && ! resumed.sessionOpen)
            content->showWelcomeDialog();
        return;
    }

    if (crashRecoveryCandidate == juce::File())
    {
        juce::File last;
        if (auto* settings = properties.getUserSettings())
            if (settings->getBoolValue ("openLastSessionOnStartup", false))
                last = SessionManager::readLastOpenSessionMarker();

        content->reopenSessionThenWelcome (last);
        return;
    }

    askToRecover (std::exchange (crashRecoveryCandidate, juce::File()));
}

void KOStagebayApplication::askToRecover (const juce::File& candidate)
{
    // The marker goes before the question: a session that crashes the host while it
    // opens is then not offered again at the next start.
    DiagnosticsPaths::getLogDirectory().getChildFile ("last-open-session.txt").deleteFile();

    // Until answered, a start again of this process (AudioRestart) asks again.
    unansweredRecoveryCandidate = candidate;
    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::WarningIcon)
                                      .withTitle (TRANS ("Recover previous session?"))
                                      .withMessage (TRANS ("The previous run ended unexpectedly. Would you like to "
                                                           "reopen the session that was active?")
                                                    + "\n\n" + candidate.getFullPathName())
                                      .withButton (TRANS ("Recover"))
                                      .withButton (TRANS ("Discard")),
                                  [this, candidate] (int result) {
                                      unansweredRecoveryCandidate = juce::File();
                                      // Either way the run starts at the welcome panel.
                                      if (mainWindow != nullptr)
                                          if (auto* main = dynamic_cast<MainComponent*> (mainWindow->getContentComponent()))
                                              main->reopenSessionThenWelcome (result == 1 ? candidate : juce::File());
                                  });
}

void KOStagebayApplication::runScanBench()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (engine == nullptr)
    {
        setApplicationReturnValue (ScanBenchResultFile::noEngine);
        juce::MessageManager::getInstance()->stopDispatchLoop();
        return;
    }

    if (mode.scanBenchResultFile == juce::File())
        mode.scanBenchResultFile = DiagnosticsPaths::getLogDirectory().getChildFile ("scan-bench-result.txt");

    auto& scanner = engine->scanManager;
    if (scanner.scannerThread != nullptr)
    {
        juce::Timer::callAfterDelay (500, [this] { runScanBench(); });
        return;
    }

    scanBenchStartMs = juce::Time::getMillisecondCounter();
    juce::Logger::writeToLog ("[ScanBench] starting full scan...");

    // The watchdog (timerCallback); a finished scan quits, and the quit stops it.
    startTimer (scanBenchWatchdogMs);

    scanner.scanAsync (scanner.getConfiguredSearchPaths(),
                       [this] (PluginScanManager::ScanProgress progress) { finishScanBench (progress); });
}

void KOStagebayApplication::timerCallback()
{
    stopTimer();
    juce::Logger::writeToLog ("[ScanBench] WATCHDOG: scan did not complete in 30 min");
    ScanBenchResultFile::appendWatchdogLine (mode.scanBenchResultFile);
    setApplicationReturnValue (ScanBenchResultFile::watchdogFired);
    juce::MessageManager::getInstance()->stopDispatchLoop();
}

void KOStagebayApplication::runMeasureChildSpike()
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto logFolder = DiagnosticsPaths::getLogDirectory();
    const auto input = MeasureChildFiles::inputFile (logFolder, mode.measureChildPoolId);
    const auto output = MeasureChildFiles::outputFile (logFolder, mode.measureChildPoolId);

    const auto stopWith = [this] (int status)
    {
        setApplicationReturnValue (status);
        juce::MessageManager::getInstance()->stopDispatchLoop();
    };

    if (engine == nullptr || ! input.existsAsFile())
    {
        juce::Logger::writeToLog ("[MeasureChild] no engine or no input file - abort");
        stopWith (2);
        return;
    }

    const auto read = BoundedInput::readTextFile (input, MeasureChildFiles::maxInputBytes);
    if (! read.ok)
    {
        juce::Logger::writeToLog ("[MeasureChild] input file " + input.getFullPathName() + " " + read.error
                                  + " - abort");
        stopWith (2);
        return;
    }

    const auto request = MeasureChildFiles::parse (read.text);
    auto& scanner = engine->scanManager;
    const auto known = scanner.knownList.getTypes();

    juce::Array<juce::PluginDescription> selected;
    for (const auto& identifier : request.identifiers)
        for (const auto& d : known)
            if (d.createIdentifierString() == identifier)
            {
                selected.add (d);
                break;
            }

    // Emptied even when nothing matched: a reader must never take an earlier run's lines
    // for this run's.
    if (! output.replaceWithText ({}))
        juce::Logger::writeToLog ("[MeasureChild] could not empty " + output.getFullPathName());

    if (selected.isEmpty())
    {
        juce::Logger::writeToLog ("[MeasureChild] no matching descriptions - abort");
        stopWith (3);
        return;
    }

    juce::Logger::writeToLog ("[MeasureChild] measuring " + juce::String (selected.size()) + " plugin(s) in-host at "
                              + juce::String (request.sampleRate) + "/" + juce::String (request.blockSize));

    scanner.onLatencyMeasured = [output] (juce::String identifier, int samples)
    { MeasureChildFiles::appendResult (output, identifier, samples); };

    scanner.measureSelectedLatenciesAsync (
        selected, request.sampleRate, request.blockSize, [] (int, int, juce::String) {},
        [stopWith] (int ok, int failed)
        {
            juce::Logger::writeToLog ("[MeasureChild] chunk done ok=" + juce::String (ok)
                                      + " fail=" + juce::String (failed));
            stopWith (0);
        });
}

void KOStagebayApplication::finishScanBench (const PluginScanManager::ScanProgress& progress)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto elapsedMs = juce::Time::getMillisecondCounter() - scanBenchStartMs;
    const auto seconds = juce::String (elapsedMs / 1000);
    const auto file = mode.scanBenchResultFile;

    juce::String wavesStatus;
    juce::StringArray scanLog;
    if (engine != nullptr)
    {
        auto& scanner = engine->scanManager;
        {
            const std::lock_guard<std::mutex> lock (scanner.wavesStatusLock);
            wavesStatus = scanner.wavesStatusLine;
        }
        scanLog = scanner.getLogLines();
    }

    const auto text = ScanBenchResultFile::compose (getApplicationVersion(), progress, elapsedMs, wavesStatus, scanLog);
    if (const auto written = ScanBenchResultFile::replace (file, text); written.wasOk())
    {
        juce::Logger::writeToLog ("[ScanBench] done in " + seconds + " s -> " + file.getFullPathName());
        setApplicationReturnValue (ScanBenchResultFile::written);
    }
    else
    {
        // Whoever started the run reads the file, not the log: a status of 0 would send
        // them to a result that is not there, or to an old one.
        const auto line = "[ScanBench] done in " + seconds + " s, but the result file " + file.getFullPathName()
                        + " could not be written: " + written.getErrorMessage();
        juce::Logger::writeToLog (line);
        std::cerr << "KOStagebay: " << line << std::endl;
        setApplicationReturnValue (ScanBenchResultFile::notWritten);
    }

    juce::MessageManager::getInstance()->stopDispatchLoop();
}

void KOStagebayApplication::anotherInstanceStarted (const juce::String&)
{
    if (mainWindow == nullptr)
        return;

    juce::Logger::writeToLog ("Another start of the host: the main window is brought to the front");

    mainWindow->setVisible (true);
    mainWindow->toFront (true);
    mainWindow->grabKeyboardFocus();
}

void KOStagebayApplication::systemRequestedQuit()
{
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();

    if (mainWindow != nullptr)
        if (auto* main = dynamic_cast<MainComponent*> (mainWindow->getContentComponent()))
        {
            main->requestQuit();
            return;
        }

    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::WarningIcon)
                                      .withTitle (TRANS ("Corradine Stagebay - Quit application?"))
                                      .withMessage (TRANS ("Are you sure you want to close Corradine Stagebay?\n"
                                                           "All audio processing will stop."))
                                      .withButton (TRANS ("Quit"))
                                      .withButton (TRANS ("Cancel")),
                                  [] (int result) {
                                      if (result == 1)
                                          juce::JUCEApplicationBase::quit();
                                  });
}

void KOStagebayApplication::closeModalWindows()
{
    // A quit by signal leaves the modal windows open (the welcome panel, alerts, dialogs,
    // file choosers). JUCE's modal manager would delete them at the very end, after the
    // engine, and some hold on to it: the welcome panel's device chooser listens to its
    // device manager. So they go now, before anything they use goes.
    //
    // The file choosers first, by their owners: JUCE's chooser keeps its dialog as a member
    // of itself yet gives it to the manager as a window to delete, which works only while
    // the chooser's own callback deletes the chooser first. Deleted by the manager, the
    // dialog would be freed as if it had its own allocation.
    if (mainWindow != nullptr)
        if (auto* main = dynamic_cast<MainComponent*> (mainWindow->getContentComponent()))
            main->closeFileChoosers();

    // Then the manager disposes of the rest as it would at the end: the windows it owns
    // are deleted, their callbacks dropped without running (a quit answers no question).
    juce::ModalComponentManager::deleteInstance();
}

void KOStagebayApplication::shutdown()
{
    if (! initialiseCalled)
    {
        handOverToRunningHost();
        return;
    }

    juce::Logger::writeToLog ("KOStagebay shutting down");
    TerminationSignal::stopWatching();

    auto& hardening = LiveHardening::get();
    hardening.powerPlanApplied = false;
    if (hardening.pauseApplied)
    {
        hardening.restorePauseProcesses();
        hardening.pauseApplied = false;
    }

    if (gestureHandler != nullptr)
    {
        if (gestureLogger != nullptr)
            gestureHandler->removeListener (gestureLogger.get());
        gestureHandler.reset();
    }
    gestureLogger.reset();

    stopTimer();
    closeModalWindows();
    mainWindow.reset();
    // The bench and its A/B runner hold on to the engine's rack and device manager.
    headlessBench.reset();
    engine.reset();

    if (auto* settings = properties.getUserSettings())
        settings->saveIfNeeded();

    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);

    if (activityToken)
    {
        platform::endLiveActivity();
        activityToken = false;
    }

    settingsSync.reset();
    doorbell.reset();
    endUnlessTheAudioLibraryHolds();
}

void KOStagebayApplication::handOverToRunningHost()
{
    // JUCE found the single-instance lock taken and never called initialise: this start
    // only hands its command line to the host that holds it.
    const bool heard = platform::InstanceDoorbell::ring (getCommandLineParameters());
    std::cerr << "KO Stagebay is already running: "
              << (heard ? "its window is brought to the front." : "its window could not be reached.") << std::endl;
}

void KOStagebayApplication::endUnlessTheAudioLibraryHolds()
{
    // Everything that could be saved is saved by now. A libjack call that has not returned
    // might hold the library's own clean-up at exit for as long as it does.
    const bool held = platform::JackCalls::anyCallPending();
    if (held)
        juce::Logger::writeToLog ("KOStagebay: the audio library has not returned from a call - "
                                  "the process ends without waiting for it");

    juce::Logger::setCurrentLogger (nullptr);
    fileLogger.reset();

    if (held)
        std::_Exit (getApplicationReturnValue());
}
} // namespace ko
