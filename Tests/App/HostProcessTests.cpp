#include <gtest/gtest.h>

#include "App/DesktopEntryReader.h"
#include "Support/HomeTest.h"
#include "Support/JackServer.h"
#include "Support/WaitFor.h"
#include "Support/PluginPaths.h"
#include "Support/Subprocess.h"

#include <csignal>
#include <filesystem>
#include <thread>

namespace
{
using namespace std::chrono_literals;

// Runs the real executable in the test's own HOME and watches what it writes.
class HostProcess : public ko::test::HomeTest
{
protected:
    juce::File appLog() const { return home.logFolder().getChildFile ("app.log"); }
    juce::String logText() const { return appLog().loadFileAsString(); }

    bool startHost (ko::test::Subprocess& host, std::vector<std::string> arguments = {})
    {
        arguments.insert (arguments.begin(), ko::test::hostExecutable().getFullPathName().toStdString());
        return host.start (arguments, home.environment());
    }

    bool waitForLog (const juce::String& text, int timeoutMs = 30000) const
    {
        for (int waited = 0; waited < timeoutMs; waited += 50)
        {
            if (logText().contains (text))
                return true;
            std::this_thread::sleep_for (50ms);
        }
        return false;
    }

    static juce::String findWindow (const juce::String& title)
    {
        ko::test::Subprocess search;
        if (! search.start ({ "xdotool", "search", "--name", title.toStdString() }))
            return {};
        search.waitForExit (5000);
        return search.output().trim().upToFirstOccurrenceOf ("\n", false, false).trim();
    }

    // Answers an alert of the running host the way a person at the keyboard would: the
    // key is pressed again until the alert has gone (a window can be found before it
    // takes keys).
    static bool pressKeyInWindow (const juce::String& title, const juce::String& key)
    {
        bool pressed = false;
        for (int attempt = 0; attempt < 60; ++attempt)
        {
            const auto window = findWindow (title);
            if (window.isEmpty())
            {
                if (pressed)
                    return true;
            }
            else
            {
                ko::test::Subprocess press;
                pressed = press.start ({ "xdotool", "key", "--window", window.toStdString(), key.toStdString() })
                          && press.waitForExit (5000) == std::optional<int> (0);
            }
            std::this_thread::sleep_for (500ms);
        }
        return false;
    }

    // A session that crashed the previous run, as the next start finds it.
    juce::File prepareCrashedSession()
    {
        const auto session = home.desktop().getChildFile ("Show").getChildFile ("session.kosn");
        session.getParentDirectory().createDirectory();
        session.replaceWithText ("<Rack/>");
        home.logFolder().createDirectory();
        home.logFolder().getChildFile ("last-open-session.txt").replaceWithText (session.getFullPathName());
        home.logFolder().getChildFile ("crash.log").replaceWithText ("Crashed at yesterday");
        return session;
    }

    // A started host has reached its message loop once its last start-up line is out.
    bool waitUntilRunning() const { return waitForLog ("Start action: "); }
};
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
    ko::test::Subprocess host;
    ASSERT_TRUE (startHost (host));
    ASSERT_TRUE (waitUntilRunning()) << logText() << host.output();

    const auto log = logText();
    EXPECT_TRUE (log.contains (juce::String::repeatedString ("*", 58)));
    EXPECT_TRUE (log.contains ("Corradine Stagebay log\n(this file lives on your Desktop in 'KO Stagebay Logs/'.)"));
    EXPECT_TRUE (log.contains ("Log started: "));
    EXPECT_TRUE (log.contains ("--- initialise() entered ---"));
    EXPECT_TRUE (log.contains ("KOStagebay starting up - version "));
    EXPECT_TRUE (log.contains ("[Warmup] (Mac) Touched "));
    EXPECT_TRUE (log.contains ("MainWindow constructed OK"));
    EXPECT_TRUE (home.logFolder().getChildFile ("startup-marker.txt").loadFileAsString().startsWith (
        "initialise() reached at "));

    // An interrupt quits through the normal shutdown.
    host.sendSignal (SIGINT);
    EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0)) << host.output();
    EXPECT_TRUE (home.settingsFile().existsAsFile());
    EXPECT_TRUE (logText().trimEnd().endsWith ("KOStagebay shutting down"));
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

    const auto benchFolder = home.root().getChildFile (".config/Corradine/KOStagebay-ScanBench");
    const auto benchLog = benchFolder.getChildFile ("KO Stagebay Logs").getChildFile ("app.log");
    bool started = false;
    for (int waited = 0; waited < 30000 && ! started; waited += 50)
    {
        started = benchLog.loadFileAsString().contains ("Start action: ");
        std::this_thread::sleep_for (50ms);
    }
    ASSERT_TRUE (started) << host.output();

    host.sendSignal (SIGINT);
    EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0));
    EXPECT_TRUE (benchFolder.getChildFile ("KOStagebay-ScanBench.settings").existsAsFile());
    EXPECT_FALSE (home.settingsFile().exists());
    EXPECT_FALSE (appLog().exists());
}

TEST_F (HostProcess, OpensTheJackDeviceAndKeepsItsStateAcrossRuns)
{
    ko::test::JackServer jack;
    ASSERT_TRUE (jack.start (48000, 256)) << jack.log();

    ko::test::Subprocess host;
    ASSERT_TRUE (startHost (host));
    ASSERT_TRUE (waitForLog ("RackEngine::prepareToPlay sr=48000 block=256")) << logText() << host.output();
    ASSERT_TRUE (waitUntilRunning());

    const auto log = logText();
    EXPECT_TRUE (log.contains ("AudioEngine: available device type: JACK"));
    EXPECT_TRUE (log.contains ("AudioEngine constructed OK"));
    EXPECT_TRUE (log.contains ("[Diag] device start (FIRST)"));
    EXPECT_TRUE (log.contains ("AudioEngine: active device '"));

    host.sendSignal (SIGINT);
    EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0)) << host.output();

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
    ASSERT_TRUE (waitForLog ("WindowsGestureHandler installed on main window HWND")) << logText() << host.output();

    EXPECT_EQ (ko::test::execArgumentsOf (entry.loadFileAsString()).joinIntoString ("\n"), installed.getFullPathName())
        << entry.loadFileAsString();

    const auto log = logText();
    EXPECT_TRUE (log.contains (
        "[WavesWLS] not applicable on this Mac (no Waves LaunchAgent, no WavesLocalServer bundle)"));
    // The kick-start comes before the live-use preparation, the gesture logger after the start action.
    EXPECT_LT (log.indexOf ("[WavesWLS]"), log.indexOf ("[Priority] NSProcessInfo activity"));
    EXPECT_LT (log.indexOf ("Start action: "), log.indexOf ("WindowsGestureHandler installed"));

    host.sendSignal (SIGINT);
    EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0)) << host.output();
    EXPECT_TRUE (entry.existsAsFile());
}

TEST_F (HostProcess, MeasureChildLeavesTheHostsCrashRecordAlone)
{
    home.logFolder().createDirectory();
    const auto hostRecord = home.logFolder().getChildFile ("crash.log");
    hostRecord.replaceWithText ("Crashed at yesterday");

    ko::test::Subprocess child;
    ASSERT_TRUE (startHost (child, { "KOStagebayMeasureChild:pool7" }));
    ASSERT_TRUE (waitUntilRunning()) << child.output();
    child.sendSignal (SIGSEGV);
    ASSERT_TRUE (child.waitForExit (15000).has_value());

    EXPECT_EQ (hostRecord.loadFileAsString(), "Crashed at yesterday");
    EXPECT_FALSE (logText().contains ("Previous run ended with a crash:"));
    EXPECT_TRUE (home.logFolder().getChildFile ("crash-measure-child-7.log").loadFileAsString().startsWith ("Crashed at "));
}

TEST_F (HostProcess, RecoverReopensTheCrashedSessionAndDiscardDoesNot)
{
    const auto marker = home.logFolder().getChildFile ("last-open-session.txt");

    for (const bool recover : { true, false })
    {
        SCOPED_TRACE (recover ? "Recover" : "Discard");
        const auto session = prepareCrashedSession();

        ko::test::Subprocess host;
        ASSERT_TRUE (startHost (host));
        ASSERT_TRUE (waitUntilRunning()) << host.output();
        ASSERT_TRUE (pressKeyInWindow ("Recover previous session?", recover ? "Return" : "Escape"));

        if (recover)
        {
            // A successful open writes the marker again.
            EXPECT_TRUE (ko::test::waitFor ([&] { return marker.loadFileAsString() == session.getFullPathName(); },
                                            10000));
        }
        else
        {
            std::this_thread::sleep_for (1s);
            EXPECT_FALSE (marker.exists());
        }

        host.sendSignal (SIGINT);
        EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0)) << host.output();
    }
}
