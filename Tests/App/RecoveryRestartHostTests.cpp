#include <gtest/gtest.h>

#include "Support/HostProcessTest.h"
#include "Support/JackServer.h"
#include "Support/Subprocess.h"
#include "Support/WaitFor.h"
#include "Support/XDesktop.h"

#include <X11/keysym.h>
#include <csignal>

// The host starts itself again (a JACK call that never returns, injected) while it still
// asks whether to recover the session of a run that crashed: the question must outlive
// the restart, since the marker it came from is gone by then.
namespace
{
using RecoveryRestartHost = ko::test::HostProcessTest;

TEST_F (RecoveryRestartHost, AnUnansweredRecoveryQuestionIsAskedAgainAfterTheHostStartsItselfAgain)
{
    const juce::String question ("Recover previous session?");
    const auto marker = home.logFolder().getChildFile ("last-open-session.txt");

    for (const bool recover : { true, false })
    {
        SCOPED_TRACE (recover ? "Recover" : "Discard");
        // The log goes on across starts and images: each is read from where it began.
        const int logStart = logText().length();
        const auto thisRun = [&] { return logText().substring (logStart); };
        const auto afterRestart = [&]
        { return thisRun().fromFirstOccurrenceOf ("[AUDIO] Restart: starting ", false, false); };

        const auto session = prepareCrashedSession();
        ASSERT_TRUE (session.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Session schemaVersion=\"2\">"
                                              "<Rack><Channel type=\"stereo\" name=\"Vox\" firstInputCh=\"0\" "
                                              "firstOutputCh=\"0\"/></Rack></Session>"));

        // Opened before the host, so that the window manager's atoms exist for it.
        ko::test::XDesktop desktop;
        ASSERT_TRUE (desktop.isOpen());
        ko::test::JackServer jack;
        ASSERT_TRUE (jack.start (48000, 256)) << jack.log();
        auto environment = home.environment();
        environment.push_back ("KO_INJECT_STUCK_JACK_CALL=1");
        ko::test::Subprocess host;
        ASSERT_TRUE (host.start ({ ko::test::hostExecutable().getFullPathName().toStdString() }, environment));
        ASSERT_TRUE (ko::test::waitFor (
            [&] { return thisRun().contains ("RackEngine::prepareToPlay sr=48000 block=256"); }, 30000))
            << thisRun() << host.output();
        ASSERT_NE (desktop.waitForWindow (question, host.pid(), 30000), (::Window) None)
            << thisRun() << desktop.titlesOf (host.pid());

        // The device goes while the question is up; the stuck call makes the host start again.
        ASSERT_EQ (::kill (jack.pid(), SIGKILL), 0);
        jack.stop();
        ASSERT_TRUE (jack.startAgain()) << jack.log();
        ASSERT_TRUE (ko::test::waitFor ([&] { return afterRestart().contains ("Start action: normal start"); }, 90000))
            << thisRun() << host.output();

        // The new image (same process) asks again, about the same session.
        ASSERT_NE (desktop.waitForWindow (question, host.pid(), 30000), (::Window) None)
            << afterRestart() << desktop.titlesOf (host.pid());
        EXPECT_TRUE (afterRestart().contains ("Crash-recovery candidate: " + session.getFullPathName())) << afterRestart();
        ASSERT_TRUE (desktop.answer (question, host.pid(), recover ? XK_Return : XK_Escape))
            << afterRestart() << desktop.titlesOf (host.pid());

        if (recover)
        {
            EXPECT_TRUE (ko::test::waitFor (
                [&] { return afterRestart().contains ("Session opened: " + session.getFullPathName()); }, 30000))
                << afterRestart();
            // A successful open writes the marker again.
            EXPECT_TRUE (ko::test::waitFor ([&] { return marker.loadFileAsString() == session.getFullPathName(); },
                                            10000))
                << afterRestart();
        }
        else
        {
            // The run goes on at the welcome panel; by then a recovery would have opened the
            // session and written the marker again.
            EXPECT_NE (desktop.waitForWindow ("Welcome to Corradine Stagebay", host.pid(), 30000), (::Window) None)
                << afterRestart() << desktop.titlesOf (host.pid());
            EXPECT_FALSE (marker.exists()) << marker.loadFileAsString() << "\n" << afterRestart();
            EXPECT_FALSE (afterRestart().contains ("Session opened: ")) << afterRestart();
        }
        EXPECT_FALSE (home.logFolder().getChildFile ("audio-restart.xml").exists());

        ASSERT_TRUE (host.isRunning());
        host.sendSignal (SIGTERM);
        EXPECT_EQ (host.waitForExit (30000), std::optional<int> (0)) << host.output();
    }
}
} // namespace
