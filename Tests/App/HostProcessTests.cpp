#include <gtest/gtest.h>

#include "App/AudioRestart.h"
#include "App/DesktopEntryReader.h"
#include "Engine/AudioEngine.h"
#include "Foundation/SettingsOptions.h"
#include "Platform/JackServerProbe.h"
#include "Support/HostProcessTest.h"
#include "Support/JackServer.h"
#include "Support/WaitFor.h"
#include "Support/PluginPaths.h"
#include "Support/Subprocess.h"
#include "Support/XDesktop.h"

#include <X11/keysym.h>

#include <csignal>
#include <filesystem>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using ko::test::XDesktop;

using HostProcess = ko::test::HostProcessTest;

const juce::String welcomeTitle = "Welcome to Corradine Stagebay";
const juce::String couldNotOpenTitle = "Could not open session";

/** Settings of a host that reopens the last session at start and whose catalogue knows
    the plugins. */
void writeSettings (const juce::Array<juce::PluginDescription>& plugins)
{
    juce::PropertiesFile settings (ko::settingsOptions());
    juce::KnownPluginList known;
    for (const auto& plugin : plugins)
        known.addType (plugin);
    settings.setValue ("knownPlugins", known.createXml().get());
    settings.setValue ("openLastSessionOnStartup", true);
    ASSERT_TRUE (settings.save());
}

/** The lines of a process's output in which a plugin says it was deleted while in use. */
juce::String deletedWhileActiveLines (const juce::String& output)
{
    juce::StringArray found;
    for (const auto& line : juce::StringArray::fromLines (output))
        if (line.contains ("still active") || line.containsIgnoreCase ("deleted while active"))
            found.add (line);
    return found.joinIntoString ("\n");
}
} // namespace

TEST_F (HostProcess, ReleaseCpuReservationEndsAtOnceWithoutALog)
{
    ko::test::Subprocess host;
    ASSERT_TRUE (startHost (host, { "--release-cpu-reservation" }));
    EXPECT_EQ (host.waitForExit (10000), std::optional<int> (0));
    EXPECT_FALSE (appLog().exists());
}

TEST_F (HostProcess, NormalStartLogsAndQuitsCleanly)
{
    XDesktop screen;
    ASSERT_TRUE (screen.isOpen());
    ko::test::Subprocess host;
    ASSERT_TRUE (startHost (host));
    ASSERT_TRUE (waitUntilRunning()) << logText() << host.output();

    const auto log = logText();
    EXPECT_TRUE (log.contains (juce::String::repeatedString ("*", 58)));
    EXPECT_TRUE (log.contains ("Corradine Stagebay log\n(this file lives on your Desktop in 'KO Stagebay Logs/'.)"));
    EXPECT_TRUE (log.contains ("Log started: "));
    EXPECT_TRUE (log.contains ("--- initialise() entered ---"));
    EXPECT_TRUE (log.contains ("KOStagebay starting up - version 1.1.1  [build ")) << "the toolbar's version";
    EXPECT_TRUE (log.contains ("[Warmup] Touched "));
    EXPECT_TRUE (log.contains ("MainWindow constructed OK"));
    EXPECT_TRUE (home.logFolder().getChildFile ("startup-marker.txt").loadFileAsString().startsWith (
        "initialise() reached at "));
    // What the live-use preparation did, not what another system would have done.
    EXPECT_FALSE (log.contains ("App Nap / idle sleep / display sleep blocked"));
    EXPECT_TRUE (log.contains ("[Priority] X screen saver and display blanking suspended")
                 || log.contains ("[Priority] screen saver and display blanking NOT suspended"));
    // A first run has no settings file, and that is no damage.
    EXPECT_FALSE (log.contains ("[Settings]"));
    // Every normal run starts at the welcome panel.
    EXPECT_NE (screen.waitForWindow (welcomeTitle, host.pid(), 10000), (::Window) None) << screen.titlesOf (host.pid());

    // An interrupt quits through the normal shutdown.
    host.sendSignal (SIGINT);
    EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0)) << host.output();
    EXPECT_TRUE (home.settingsFile().existsAsFile());
    EXPECT_TRUE (logText().trimEnd().endsWith ("KOStagebay shutting down"));
}

// A quit by signal while the welcome panel is open: the panel (whose device chooser listens
// to the engine's device manager) is closed before the engine goes, not by JUCE's cleanup
// after it. Under the sanitizers the old order was a use after free.
TEST_F (HostProcess, ASignalAtTheWelcomePanelClosesItBeforeTheEngine)
{
    XDesktop screen;
    ASSERT_TRUE (screen.isOpen());
    for (const int signal : { SIGINT, SIGTERM })
    {
        SCOPED_TRACE (signal == SIGINT ? "SIGINT" : "SIGTERM");
        appLog().deleteFile();

        ko::test::Subprocess host;
        ASSERT_TRUE (startHost (host));
        ASSERT_TRUE (waitUntilRunning()) << logText() << host.output();
        ASSERT_NE (screen.waitForWindow (welcomeTitle, host.pid(), 10000), (::Window) None)
            << screen.titlesOf (host.pid());

        host.sendSignal (signal);
        EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0)) << host.output();
        EXPECT_TRUE (logText().trimEnd().endsWith ("KOStagebay shutting down")) << logText();
        EXPECT_FALSE (host.output().contains ("Sanitizer")) << host.output();
    }
}

TEST_F (HostProcess, CrashIsRecordedAndReportedByTheNextStart)
{
    {
        ko::test::Subprocess host;
        ASSERT_TRUE (startHost (host));
        ASSERT_TRUE (waitUntilRunning()) << host.output();
        host.sendSignal (SIGSEGV);
        ASSERT_TRUE (host.waitForExit (15000).has_value());
    }

    const auto crashLog = home.logFolder().getChildFile ("crash.log");
    ASSERT_TRUE (crashLog.existsAsFile());
    EXPECT_TRUE (crashLog.loadFileAsString().startsWith ("Crashed at "));
    EXPECT_TRUE (logText().contains ("==== FATAL CRASH at "));
    EXPECT_TRUE (logText().contains ("Backtrace:\n"));

    ko::test::Subprocess next;
    ASSERT_TRUE (startHost (next));
    ASSERT_TRUE (waitForLog ("Previous run ended with a crash:\nCrashed at ")) << next.output();
    ASSERT_TRUE (waitUntilRunning());
    EXPECT_FALSE (crashLog.exists());
    // No session was open, so there is nothing to offer for recovery.
    EXPECT_FALSE (logText().contains ("Crash-recovery candidate: "));

    next.sendSignal (SIGINT);
    EXPECT_EQ (next.waitForExit (15000), std::optional<int> (0));
}

TEST_F (HostProcess, CrashWithASessionOpenNamesTheRecoveryCandidate)
{
    const auto session = home.desktop().getChildFile ("Show").getChildFile ("session.kosn");
    ASSERT_TRUE (session.create().wasOk());
    home.logFolder().createDirectory();
    home.logFolder().getChildFile ("last-open-session.txt").replaceWithText (session.getFullPathName());
    home.logFolder().getChildFile ("crash.log").replaceWithText ("Crashed at yesterday");

    ko::test::Subprocess host;
    ASSERT_TRUE (startHost (host));
    ASSERT_TRUE (waitUntilRunning()) << host.output();
    EXPECT_TRUE (logText().contains ("Crash-recovery candidate: " + session.getFullPathName()));
    // The marker goes before the question, so a session that crashes on open is not
    // offered again and again.
    EXPECT_TRUE (ko::test::waitFor ([&] { return ! home.logFolder().getChildFile ("last-open-session.txt").exists(); },
                                    10000));

    host.sendSignal (SIGINT);
    EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0));
}

TEST_F (HostProcess, MeasureChildRefusesAPoolIdThatCouldSteerAPath)
{
    ko::test::Subprocess host;
    ASSERT_TRUE (startHost (host, { "KOStagebayMeasureChild:pool../../etc" }));
    EXPECT_EQ (host.waitForExit (15000), std::optional<int> (2));
    EXPECT_TRUE (host.output().contains ("refusing pool id"));
}

TEST_F (HostProcess, ScanBenchKeepsItsOwnSettingsAndLogFolder)
{
    ko::test::Subprocess host;
    ASSERT_TRUE (startHost (host, { "KOStagebayScanBench" }));
    EXPECT_EQ (host.waitForExit (90000), std::optional<int> (0)) << host.output();

    const auto benchFolder = home.root().getChildFile (".config/Corradine/KOStagebay-ScanBench");
    const auto benchLogs = benchFolder.getChildFile ("KO Stagebay Logs");
    EXPECT_TRUE (benchLogs.getChildFile ("app.log").loadFileAsString().contains ("Start action: scan-bench run"))
        << host.output();
    // Without a path on the command line the result lands beside the bench's log.
    EXPECT_TRUE (benchLogs.getChildFile ("scan-bench-result.txt").loadFileAsString().startsWith (
        "=== KO Stagebay scan-bench ("));
    EXPECT_TRUE (benchFolder.getChildFile ("KOStagebay-ScanBench.settings").existsAsFile());
    EXPECT_FALSE (home.settingsFile().exists());
    EXPECT_FALSE (appLog().exists());
}

TEST_F (HostProcess, OpensTheJackDeviceAndKeepsItsStateAcrossRuns)
{
    ko::test::JackServer jack;
    ko::test::Subprocess host;
    ASSERT_NO_FATAL_FAILURE (startHostOnJack (jack, host));

    const auto log = logText();
    EXPECT_TRUE (log.contains ("AudioEngine: available device type: JACK"));
    EXPECT_TRUE (log.contains ("AudioEngine constructed OK"));
    EXPECT_TRUE (log.contains ("[Diag] device start (FIRST)"));
    EXPECT_TRUE (log.contains ("AudioEngine: active device '"));

    host.sendSignal (SIGINT);
    EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0)) << host.output() << logText();

    const auto settings = juce::parseXML (home.settingsFile());
    ASSERT_NE (settings, nullptr);
    const auto* entry = settings->getChildByAttribute ("name", "audioDeviceState");
    ASSERT_NE (entry, nullptr) << settings->toString();
    EXPECT_TRUE (entry->toString().contains ("DEVICESETUP"));
    EXPECT_TRUE (entry->toString().contains ("JACK"));
}

TEST_F (HostProcess, NormalStartRewritesTheLoginEntryAndWatchesTouchGestures)
{
    // The host as it might be installed: in a folder whose name needs every kind of quoting.
    const auto installed = home.root().getChildFile ("Stage $HOME `x` \\ \"live\" 100%").getChildFile ("KOStagebay");
    ASSERT_TRUE (installed.getParentDirectory().createDirectory());
    std::error_code error;
    std::filesystem::create_hard_link (ko::test::hostExecutable().getFullPathName().toStdString(),
                                       installed.getFullPathName().toStdString(), error);
    if (error)
        std::filesystem::copy_file (ko::test::hostExecutable().getFullPathName().toStdString(),
                                    installed.getFullPathName().toStdString());

    // An entry left by an earlier install at another place.
    const auto entry = home.root().getChildFile (".config/autostart/com.corradine.kostagebay.desktop");
    ASSERT_TRUE (entry.create().wasOk());
    ASSERT_TRUE (entry.replaceWithText ("[Desktop Entry]\nType=Application\nExec=\"/old/place/KOStagebay\"\n"));

    ko::test::Subprocess host;
    ASSERT_TRUE (host.start ({ installed.getFullPathName().toStdString() }, home.environment()));
    ASSERT_TRUE (waitForLog ("WindowsGestureHandler installed on the main window's X11 window"))
        << logText() << host.output();

    EXPECT_EQ (ko::test::execArgumentsOf (entry.loadFileAsString()).joinIntoString ("\n"), installed.getFullPathName())
        << entry.loadFileAsString();

    const auto log = logText();
    EXPECT_TRUE (log.contains ("[WavesWLS] not applicable here (no Waves local server installed)"));
    // The kick-start comes before the live-use preparation, the gesture logger after the start action.
    EXPECT_LT (log.indexOf ("[WavesWLS]"), log.indexOf ("[Priority] "));
    EXPECT_LT (log.indexOf ("Start action: "), log.indexOf ("WindowsGestureHandler installed"));

    host.sendSignal (SIGINT);
    EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0)) << host.output();
    EXPECT_TRUE (entry.existsAsFile());
}

TEST_F (HostProcess, HeadlessModesWithNothingToRunEndByThemselvesWithAnError)
{
    // A measure child shares the host's log folder and leaves the host's crash record alone.
    home.logFolder().createDirectory();
    const auto hostRecord = home.logFolder().getChildFile ("crash.log");
    hostRecord.replaceWithText ("Crashed at yesterday");

    struct Case
    {
        std::string argument;
        const char* mode;
        const char* line;
    };
    // The measure child has no input file. (The bench's own outcomes are Tests/Bench's.)
    for (const auto& c : { Case { "KOStagebayMeasureChild:pool7", "measure-child",
                                  "[MeasureChild] no engine or no input file - abort" } })
    {
        SCOPED_TRACE (c.argument);
        ko::test::Subprocess host;
        ASSERT_TRUE (startHost (host, { c.argument }));
        EXPECT_EQ (host.waitForExit (30000), std::optional<int> (2)) << host.output();
        EXPECT_TRUE (logText().contains (c.line)) << logText();

        if (juce::String (c.mode) == "measure-child")
        {
            EXPECT_EQ (hostRecord.loadFileAsString(), "Crashed at yesterday");
            EXPECT_FALSE (logText().contains ("Previous run ended with a crash:"));
        }
    }
}

TEST_F (HostProcess, NormalStartWithoutAWindowEndsWithAnError)
{
    // No display to open a window on.
    ko::test::Subprocess headless;
    ASSERT_TRUE (headless.start ({ ko::test::hostExecutable().getFullPathName().toStdString() },
                                 [this] {
                                     auto environment = home.environment();
                                     environment.push_back ("DISPLAY");
                                     return environment;
                                 }()));
    EXPECT_EQ (headless.waitForExit (30000), std::optional<int> (1)) << headless.output();
    EXPECT_TRUE (logText().contains ("MainWindow FAILED: no display")) << logText();
    EXPECT_TRUE (headless.output().contains ("the main window could not be built"));
}

TEST_F (HostProcess, TerminationSignalQuitsThroughTheNormalShutdown)
{
    ko::test::JackServer jack;
    ko::test::Subprocess host;
    ASSERT_NO_FATAL_FAILURE (startHostOnJack (jack, host));

    // What a system shutdown sends.
    host.sendSignal (SIGTERM);
    EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0)) << host.output();
    EXPECT_TRUE (logText().trimEnd().endsWith ("KOStagebay shutting down")) << logText();

    const auto settings = juce::parseXML (home.settingsFile());
    ASSERT_NE (settings, nullptr);
    const auto* entry = settings->getChildByAttribute ("name", "audioDeviceState");
    ASSERT_NE (entry, nullptr) << settings->toString();
    EXPECT_TRUE (entry->toString().contains ("DEVICESETUP"));
}

TEST_F (HostProcess, QuitEndsTheProcessWhileAJackCallDoesNotReturn)
{
    ko::test::JackServer jack;
    ko::test::Subprocess host;
    ASSERT_NO_FATAL_FAILURE (startHostOnJack (jack, host));

    // A stopped server answers no request: the lost device's client cannot be closed, and
    // the call that closes it does not return while the server stays stopped.
    const int server = jack.pid();
    ASSERT_EQ (::kill (server, SIGSTOP), 0);
    ASSERT_TRUE (waitForLog (" in this process - no new JACK call until it does; ", 20000)) << logText();

    // The message thread still answers: the termination request is taken up, the
    // settings are saved, and the process ends without waiting for the library.
    host.sendSignal (SIGTERM);
    const auto status = host.waitForExit (20000);
    ::kill (server, SIGCONT);

    EXPECT_EQ (status, std::optional<int> (0)) << host.output();
    EXPECT_TRUE (logText().contains ("SIGTERM received: quitting through the normal shutdown")) << logText();
    EXPECT_TRUE (logText().trimEnd().endsWith (
        "KOStagebay: the audio library has not returned from a call - the process ends without waiting for it"))
        << logText();
    const auto settings = juce::parseXML (home.settingsFile());
    ASSERT_NE (settings, nullptr);
    EXPECT_NE (settings->getChildByAttribute ("name", "audioDeviceState"), nullptr) << settings->toString();
}

TEST_F (HostProcess, ASecondStartSaysTheHostRunsAndBringsItsWindowForward)
{
    ko::test::Subprocess first;
    ASSERT_TRUE (startHost (first));
    ASSERT_TRUE (waitUntilRunning()) << logText() << first.output();

    ko::test::Subprocess second;
    ASSERT_TRUE (startHost (second));
    EXPECT_EQ (second.waitForExit (15000), std::optional<int> (0)) << second.output();
    EXPECT_TRUE (second.output().contains ("KO Stagebay is already running: its window is brought to the front."))
        << second.output();
    EXPECT_FALSE (second.output().contains ("shutting down")) << second.output();
    EXPECT_TRUE (waitForLog ("Another start of the host: the main window is brought to the front", 10000)) << logText();

    first.sendSignal (SIGTERM);
    EXPECT_EQ (first.waitForExit (15000), std::optional<int> (0)) << first.output();
}

TEST_F (HostProcess, DamagedSettingsFileIsSetAsideAndTheUserIsTold)
{
    // A user's file cut short by a crash while it was written.
    const juce::String full = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n"
                              "  <VALUE name=\"recentSessions\" val=\"/home/me/Show/gig.kosn\"/>\n"
                              "  <VALUE name=\"koPerformanceMode\" val=\"1\"/>\n</PROPERTIES>\n";
    const auto damaged = full.substring (0, full.indexOf ("koPerformanceMode"));
    ASSERT_TRUE (home.settingsFile().create().wasOk());
    ASSERT_TRUE (home.settingsFile().replaceWithText (damaged, false, false, "\n"));
    const auto kept = home.settingsFile().getSiblingFile ("KOStagebay.settings.bad");

    XDesktop screen;
    ASSERT_TRUE (screen.isOpen());
    ko::test::Subprocess host;
    ASSERT_TRUE (startHost (host));
    ASSERT_TRUE (waitUntilRunning()) << host.output();
    EXPECT_TRUE (logText().contains ("[Settings] the settings file " + home.settingsFile().getFullPathName()
                                     + " is not valid XML"))
        << logText();
    EXPECT_TRUE (logText().contains ("set aside as " + kept.getFullPathName()));

    // The notice is an alert the user dismisses; the host runs on meanwhile.
    EXPECT_TRUE (screen.answerOnceShown ("Settings could not be read", host.pid(), XK_Return))
        << screen.titlesOf (host.pid());

    host.sendSignal (SIGINT);
    EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0)) << host.output();

    // The saves of the run wrote a new file; the user's bytes are where the log said.
    EXPECT_EQ (kept.loadFileAsString(), damaged);
    const auto written = juce::parseXML (home.settingsFile());
    ASSERT_NE (written, nullptr);
    EXPECT_TRUE (written->hasTagName ("PROPERTIES"));
}

TEST_F (HostProcess, RecoverReopensTheCrashedSessionAndDiscardDoesNot)
{
    const auto marker = home.logFolder().getChildFile ("last-open-session.txt");
    XDesktop screen;
    ASSERT_TRUE (screen.isOpen());

    for (const bool recover : { true, false })
    {
        SCOPED_TRACE (recover ? "Recover" : "Discard");
        // The log goes on across starts: each start is read from where it began.
        const int logStart = logText().length();
        const auto thisRun = [&] { return logText().substring (logStart); };
        const auto session = prepareCrashedSession();

        ko::test::Subprocess host;
        ASSERT_TRUE (startHost (host));
        ASSERT_TRUE (ko::test::waitFor ([&] { return thisRun().contains ("Crash-recovery candidate: "); }, 30000))
            << thisRun() << host.output();
        ASSERT_TRUE (screen.answerOnceShown ("Recover previous session?", host.pid(), recover ? XK_Return : XK_Escape))
            << screen.titlesOf (host.pid()) << "\n" << thisRun() << host.output();

        if (recover)
        {
            // A successful open writes the marker again.
            EXPECT_TRUE (ko::test::waitFor ([&] { return marker.loadFileAsString() == session.getFullPathName(); },
                                            10000))
                << thisRun();
        }
        else
        {
            // Either way the run goes on at the welcome panel; by then a recovery would
            // have opened the session and written the marker again.
            EXPECT_NE (screen.waitForWindow (welcomeTitle, host.pid(), 30000), (::Window) None) << thisRun();
            EXPECT_FALSE (marker.exists()) << marker.loadFileAsString() << "\n" << thisRun();
            EXPECT_FALSE (thisRun().contains ("Session opened: ")) << thisRun();
        }

        host.sendSignal (SIGINT);
        EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0)) << host.output();
    }
}

// The last session reopened at start does not open: the user is told (which file, why and
// where its copy is: the wording is the open flow's, Tests/UI) before the welcome panel,
// which would stand in front of the notice.
TEST_F (HostProcess, ADamagedLastSessionAtStartIsToldBeforeTheWelcomePanel)
{
    ASSERT_NO_FATAL_FAILURE (writeSettings ({}));
    const auto session = home.desktop().getChildFile ("Show").getChildFile ("session.kosn");
    ASSERT_TRUE (session.create().wasOk());
    ASSERT_TRUE (session.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Session schemaVersion=\"2\">"
                                          "<Rack><Channel type=\"stereo\" name=\"Vox\"/><Chan"));
    home.logFolder().createDirectory();
    home.logFolder().getChildFile ("last-open-session.txt").replaceWithText (session.getFullPathName());

    XDesktop screen;
    ASSERT_TRUE (screen.isOpen());
    ko::test::Subprocess host;
    ASSERT_TRUE (startHost (host));
    ASSERT_TRUE (waitUntilRunning()) << logText() << host.output();
    ASSERT_NE (screen.waitForWindow (couldNotOpenTitle, host.pid(), 20000), (::Window) None) << logText();
    EXPECT_TRUE (logText().contains ("SessionManager: '" + session.getFullPathName()
                                     + "' did not load - a copy is kept as session.kosn.bad"))
        << logText();
    EXPECT_EQ (session.getSiblingFile ("session.kosn.bad").loadFileAsString(), session.loadFileAsString());
    EXPECT_EQ (screen.findWindow (welcomeTitle, host.pid()), (::Window) None) << "the panel waits for the answer";

    ASSERT_TRUE (screen.answerOnceShown (couldNotOpenTitle, host.pid(), XK_Return)) << screen.titlesOf (host.pid());
    EXPECT_NE (screen.waitForWindow (welcomeTitle, host.pid(), 15000), (::Window) None) << screen.titlesOf (host.pid());

    host.sendSignal (SIGINT);
    EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0)) << host.output();
}

// A session of 24 zam plugins quit by a system shutdown: every plugin is released and
// deleted as its format expects, and none says otherwise on the way out.
TEST_F (HostProcess, QuittingASessionOfZamPluginsDeletesNoPluginWhileActive)
{
    juce::Array<juce::PluginDescription> zams;
    for (const auto* name : { "ZamComp", "ZamEQ2", "ZamGateX2", "ZamTube", "ZamCompX2", "ZaMaximX2" })
    {
        zams.add (ko::test::describeZam (name));
        ASSERT_EQ (zams.getLast().name, name);
    }
    ASSERT_NO_FATAL_FAILURE (writeSettings (zams));

    // Six stereo channels of four plugins each.
    constexpr int channels = 6, perChannel = 4;
    juce::XmlElement document ("Session");
    document.setAttribute ("schemaVersion", 2);
    auto* rack = document.createNewChildElement ("Rack");
    for (int c = 0; c < channels; ++c)
    {
        auto* channel = rack->createNewChildElement ("Channel");
        channel->setAttribute ("type", "stereo");
        channel->setAttribute ("name", "Zam " + juce::String (c + 1));
        for (int s = 0; s < perChannel; ++s)
        {
            auto* slot = channel->createNewChildElement ("Slot");
            slot->setAttribute ("index", s);
            slot->addChildElement (zams.getReference ((c + s) % zams.size()).createXml().release());
        }
    }
    const auto session = home.desktop().getChildFile ("Zams").getChildFile ("session.kosn");
    ASSERT_TRUE (session.getParentDirectory().createDirectory());
    ASSERT_TRUE (document.writeTo (session));
    home.logFolder().createDirectory();
    home.logFolder().getChildFile ("last-open-session.txt").replaceWithText (session.getFullPathName());

    ko::test::JackServer jack;
    ko::test::Subprocess host;
    ASSERT_NO_FATAL_FAILURE (startHostOnJack (jack, host));
    const auto loaded = [this]
    {
        const auto log = logText();
        int count = 0;
        for (int at = log.indexOf ("[F3-measure] loaded '"); at >= 0; at = log.indexOf (at + 1, "[F3-measure] loaded '"))
            ++count;
        return count;
    };
    ASSERT_TRUE (ko::test::waitFor ([&] { return loaded() == channels * perChannel; }, 120000))
        << loaded() << " loaded\n" << logText();

    host.sendSignal (SIGTERM);
    EXPECT_EQ (host.waitForExit (30000), std::optional<int> (0)) << host.output();
    EXPECT_TRUE (logText().trimEnd().endsWith ("KOStagebay shutting down")) << logText();
    EXPECT_EQ (deletedWhileActiveLines (host.output()), "");
}

// The probe child (the host's executable with the probe switch) answers for the JACK
// server the environment names: yes while it runs, no when it is frozen (the child is
// ended when its time is up) or gone.
TEST_F (HostProcess, TheJackProbeChildAnswersWhetherTheServerTakesAClient)
{
    using Probe = ko::platform::JackServerProbe;
    const auto host = ko::test::hostExecutable();
    ko::test::JackServer jack;
    ASSERT_TRUE (jack.start (48000, 256)) << jack.log();

    // The child's client is a JACK open as any other: a busy machine can make its server
    // refuse one that the next try takes.
    EXPECT_TRUE (jack.openWithRetries ([&host] { return Probe::ask (host, 20000) == Probe::Answer::answers; }));

    ASSERT_EQ (::kill (jack.pid(), SIGSTOP), 0);
    EXPECT_EQ (Probe::ask (host, 3000), Probe::Answer::noAnswer);
    ::kill (jack.pid(), SIGCONT);

    jack.stop();
    EXPECT_EQ (Probe::ask (host, 20000), Probe::Answer::noAnswer);
    EXPECT_EQ (Probe::ask (juce::File ("/nonexistent/KOStagebay"), 20000), Probe::Answer::notAsked);
}

// A JACK call of the host that never returns (injected, as one waiting for a lock that a
// cancelled libjack thread held) while the restarted server answers: the host says so,
// starts again in the same process onto the open session, without the welcome panel, and
// plays again.
TEST_F (HostProcess, AJackCallThatWillNotReturnRestartsTheHostOntoTheOpenSession)
{
    ASSERT_NO_FATAL_FAILURE (writeSettings ({}));
    const auto session = home.desktop().getChildFile ("Show").getChildFile ("session.kosn");
    ASSERT_TRUE (session.create().wasOk());
    ASSERT_TRUE (session.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Session schemaVersion=\"2\">"
                                          "<Rack><Channel type=\"stereo\" name=\"Vox\" firstInputCh=\"0\" "
                                          "firstOutputCh=\"0\"/></Rack></Session>"));
    home.logFolder().createDirectory();
    home.logFolder().getChildFile ("last-open-session.txt").replaceWithText (session.getFullPathName());

    ko::test::JackServer jack;
    ASSERT_TRUE (jack.start (48000, 256)) << jack.log();
    XDesktop screen;
    ASSERT_TRUE (screen.isOpen());
    ko::test::Subprocess host;
    auto environment = home.environment();
    environment.push_back ("KO_INJECT_STUCK_JACK_CALL=1");
    // The first two probe children cannot be started: that says nothing of the server.
    environment.push_back ("KO_INJECT_JACK_PROBE_NOT_RUN=2");
    ASSERT_TRUE (host.start ({ ko::test::hostExecutable().getFullPathName().toStdString() }, environment));
    ASSERT_TRUE (waitForLog ("Session opened: " + session.getFullPathName())) << logText() << host.output();
    ASSERT_TRUE (waitForLog ("RackEngine::prepareToPlay sr=48000 block=256")) << logText();
    ASSERT_NE (screen.waitForWindow (welcomeTitle, host.pid(), 20000), (::Window) None) << screen.titlesOf (host.pid());

    ASSERT_EQ (::kill (jack.pid(), SIGKILL), 0);
    jack.stop();
    ASSERT_TRUE (jack.startAgain()) << jack.log();

    ASSERT_TRUE (waitForLog ("in this process while the JACK server answers other clients - the call will not return",
                             60000))
        << logText();
    ASSERT_TRUE (waitForLog ("[AUDIO] Restart: starting ", 20000)) << logText();
    ASSERT_TRUE (waitForLog ("[AUDIO] Restart: session " + session.getFullPathName() + " reopened as it was", 60000))
        << logText() << host.output();
    EXPECT_FALSE (logText().contains ("the JACK server still does not answer")) << logText();
    EXPECT_FALSE (logText().contains ("does not answer other clients either")) << logText();
    EXPECT_FALSE (logText().contains ("[AUDIO] Notice: Audio is stopped: the JACK server does not answer.")) << logText();
    EXPECT_TRUE (logText().contains ("the JACK server could not be asked (the probe child could not be started or "
                                     "waited for, 1 time(s)) - asking again."))
        << logText();

    // The same process plays again, on a new client of the server.
    ASSERT_TRUE (host.isRunning());
    EXPECT_TRUE (ko::test::waitFor (
        [this]
        {
            const auto text = logText();
            return text.fromLastOccurrenceOf ("[AUDIO] Restart: starting ", false, false)
                .contains ("RackEngine::prepareToPlay sr=48000 block=256");
        },
        30000))
        << logText();
    std::this_thread::sleep_for (2s);
    EXPECT_EQ (screen.findWindow (welcomeTitle, host.pid()), (::Window) None) << "the show goes on without the panel";
    EXPECT_FALSE (home.logFolder().getChildFile ("audio-restart.xml").exists());
    EXPECT_FALSE (home.logFolder().getChildFile ("audio-restart-session.kosn").exists());

    host.sendSignal (SIGTERM);
    EXPECT_EQ (host.waitForExit (30000), std::optional<int> (0)) << host.output();
}
