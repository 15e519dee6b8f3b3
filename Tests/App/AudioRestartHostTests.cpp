#include <gtest/gtest.h>

#include "Foundation/SettingsOptions.h"
#include "Support/HostProcessTest.h"
#include "Support/JackServer.h"
#include "Support/Subprocess.h"
#include "Support/WaitFor.h"
#include "Support/XDesktop.h"

#include <X11/keysym.h>

#include <chrono>
#include <csignal>

// A host whose JACK call never returns (injected) while the server answers: the start
// again onto the open session, where it cannot be made or cannot bring everything back.
namespace
{
const juce::String welcomeTitle = "Welcome to Corradine Stagebay";
const juce::String couldNotOpenTitle = "Could not open session";

class AudioRestartHost : public ko::test::HostProcessTest
{
protected:
    /** Starts the host on the session "Show" with a JACK call that never returns, and
        takes the server away and back once the host plays. */
    void startAndLoseTheServer (std::vector<std::string> extraEnvironment)
    {
        ASSERT_TRUE (screen.isOpen());
        {
            juce::PropertiesFile settings (ko::settingsOptions());
            settings.setValue ("openLastSessionOnStartup", true);
            ASSERT_TRUE (settings.save());
        }
        ASSERT_TRUE (session.create().wasOk());
        ASSERT_TRUE (
            session.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Session schemaVersion=\"2\">"
                                     "<Rack><Channel type=\"stereo\" name=\"Vox\" firstInputCh=\"0\" "
                                     "firstOutputCh=\"0\"/></Rack></Session>"));
        home.logFolder().createDirectory();
        home.logFolder().getChildFile ("last-open-session.txt").replaceWithText (session.getFullPathName());

        ASSERT_TRUE (jack.start (48000, 256)) << jack.log();
        auto environment = home.environment();
        environment.push_back ("KO_INJECT_STUCK_JACK_CALL=1");
        environment.insert (environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        ASSERT_TRUE (host.start ({ ko::test::hostExecutable().getFullPathName().toStdString() }, environment));
        ASSERT_TRUE (waitForLog ("Session opened: " + session.getFullPathName())) << logText() << host.output();
        ASSERT_TRUE (waitForLog ("RackEngine::prepareToPlay sr=48000 block=256")) << logText();
        ASSERT_NE (screen.waitForWindow (welcomeTitle, host.pid(), 20000), (::Window) None)
            << screen.titlesOf (host.pid());

        if (beforeTheLoss)
            beforeTheLoss();
        ASSERT_EQ (::kill (jack.pid(), SIGKILL), 0);
        jack.stop();
        ASSERT_TRUE (jack.startAgain()) << jack.log();
        ASSERT_TRUE (waitForLog ("while the JACK server answers other clients - the call will not return", 60000))
            << logText();
    }

    int count (const juce::String& text) const
    {
        const auto log = logText();
        int found = 0;
        for (int at = log.indexOf (text); at >= 0; at = log.indexOf (at + 1, text))
            ++found;
        return found;
    }

    const juce::File session = home.desktop().getChildFile ("Show").getChildFile ("session.kosn");
    std::function<void()> beforeTheLoss;
    // Its windows are the host's: the new image the host starts again as keeps its pid.
    ko::test::XDesktop screen;
    ko::test::JackServer jack;
    ko::test::Subprocess host;
};
} // namespace

// The new image cannot be started: nothing of the attempt stays on disk for a later start,
// the user is told and what to do, the host tries again every 10 s while the band keeps
// saying that it could not, and it still quits cleanly.
TEST_F (AudioRestartHost, AStartAgainThatFailsIsToldCleanedUpAndTriedAgain)
{
    ASSERT_NO_FATAL_FAILURE (startAndLoseTheServer ({ "KO_INJECT_RESTART_EXEC_FAILURE=1" }));

    const juce::String failed ("[AUDIO] Restart: the host could not be started again (");
    const juce::String starting ("[AUDIO] Restart: starting ");
    ASSERT_TRUE (waitForLog (failed, 30000)) << logText();
    EXPECT_FALSE (home.logFolder().getChildFile ("audio-restart.xml").exists());
    EXPECT_FALSE (home.logFolder().getChildFile ("audio-restart-session.kosn").exists());
    const juce::String couldNot ("[AUDIO] Notice: Audio is stopped, and Corradine Stagebay could not start again to "
                                 "bring it back. Save the session, then quit Corradine Stagebay and start it again.");
    ASSERT_TRUE (waitForLog (couldNot, 10000)) << logText();

    // Tried again twice. When each try starts is seen as its line comes; the next try
    // starts no sooner than 10 s after the last one failed (less what the watching misses).
    auto lastFailureSeen = std::chrono::steady_clock::now();
    for (int tries = 2; tries <= 3; ++tries)
    {
        const int failures = count (failed);
        ASSERT_TRUE (ko::test::waitFor ([&] { return count (starting) >= failures + 1; }, 60000)) << logText();
        EXPECT_GE (std::chrono::steady_clock::now() - lastFailureSeen, std::chrono::milliseconds (9000)) << tries;
        ASSERT_TRUE (ko::test::waitFor ([&] { return count (failed) >= failures + 1; }, 30000)) << logText();
        lastFailureSeen = std::chrono::steady_clock::now();
    }
    EXPECT_FALSE (home.logFolder().getChildFile ("audio-restart.xml").exists());
    EXPECT_FALSE (home.logFolder().getChildFile ("audio-restart-session.kosn").exists());

    // The band said it could not start again once, and said nothing else since.
    const auto log = logText();
    EXPECT_EQ (count (couldNot), 1) << log;
    EXPECT_EQ (log.fromFirstOccurrenceOf (couldNot, false, false).indexOf ("[AUDIO] Notice"), -1) << log;

    ASSERT_TRUE (host.isRunning());
    host.sendSignal (SIGTERM);
    EXPECT_EQ (host.waitForExit (30000), std::optional<int> (0)) << host.output();
}

// The session's file went while the host played, and the rack as it played could not be
// kept: the new image says so as the Open flow does, and starts at the welcome panel rather
// than on an empty rack said to be the open session.
TEST_F (AudioRestartHost, ASessionThatCannotComeBackIsToldAsTheOpenFlowTellsIt)
{
    // A folder under the state's name, not empty: the rack as it plays cannot be written there.
    const auto state = home.logFolder().getChildFile ("audio-restart-session.kosn");
    beforeTheLoss = [this, state]
    {
        ASSERT_TRUE (state.getChildFile ("in the way").create().wasOk());
        ASSERT_TRUE (session.deleteFile());
    };
    ASSERT_NO_FATAL_FAILURE (startAndLoseTheServer ({}));

    ASSERT_TRUE (waitForLog ("[AUDIO] Restart: starting ", 20000)) << logText();
    ASSERT_NE (screen.waitForWindow (couldNotOpenTitle, host.pid(), 60000), (::Window) None)
        << logText() << host.output();
    EXPECT_TRUE (waitForLog ("[AUDIO] Restart: told on screen: Corradine Stagebay started again because a call "
                             "into the JACK library no longer returned. The session Show could not be opened again.",
                             10000))
        << logText();
    EXPECT_FALSE (logText().contains ("reopened as it was")) << logText();
    EXPECT_EQ (screen.findWindow (welcomeTitle, host.pid()), (::Window) None) << "the panel waits for the notice";

    ASSERT_TRUE (screen.answerOnceShown (couldNotOpenTitle, host.pid(), XK_Return)) << screen.titlesOf (host.pid());
    EXPECT_NE (screen.waitForWindow (welcomeTitle, host.pid(), 15000), (::Window) None) << screen.titlesOf (host.pid());
    EXPECT_FALSE (home.logFolder().getChildFile ("audio-restart.xml").exists());

    host.sendSignal (SIGTERM);
    EXPECT_EQ (host.waitForExit (30000), std::optional<int> (0)) << host.output();
}
