// Quitting a running host the way a person does: the window's close button, then an answer
// to the question about saving, given at the keyboard. Everything goes through the X server
// the host draws on, so the whole path is real: window manager message, application quit
// request, the asynchronous alert and its key shortcuts, and the shutdown.

#include <gtest/gtest.h>

#include "Platform/ProcessTable.h"
#include "Support/HostProcessTest.h"
#include "Support/Subprocess.h"
#include "Support/TestDisplay.h"
#include "Support/WaitFor.h"
#include "Support/XDesktop.h"

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;
using ko::test::XDesktop;

const juce::String mainWindowTitle = "Corradine Stagebay";
const juce::String welcomeTitle = "Welcome to Corradine Stagebay";
const juce::String quitQuestionTitle = "Save changes before quitting?";

// The host's children outlive it as orphans; this process takes them in (as the sub-reaper)
// so that after the host has ended each one it left behind, running or a zombie, shows up
// here as a child of ours.
class QuitPrompt : public ko::test::HostProcessTest
{
protected:
    void SetUp() override { ASSERT_EQ (::prctl (PR_SET_CHILD_SUBREAPER, 1), 0); }

    void TearDown() override
    {
        // Nothing the host left may outlive the test.
        for (const auto& child : children())
        {
            ::kill (child.pid, SIGKILL);
            ::waitpid (child.pid, nullptr, 0);
        }
        ::prctl (PR_SET_CHILD_SUBREAPER, 0);
    }

    // Every process whose parent is this one, but the X server of this program's display.
    static std::vector<ko::platform::ProcessInfo> children()
    {
        const auto display = ko::test::testDisplayProcesses();
        std::vector<ko::platform::ProcessInfo> found;
        for (const int pid : ko::platform::listAllPids())
            if (auto info = ko::platform::describe (pid); info && info->parentPid == (int) ::getpid()
                && std::find (display.begin(), display.end(), pid) == display.end())
                found.push_back (std::move (*info));
        return found;
    }

    // One line per child: pid, state and executable, for a failure message.
    static juce::String describe (const std::vector<ko::platform::ProcessInfo>& processes)
    {
        juce::StringArray lines;
        for (const auto& p : processes)
            lines.add (juce::String (p.pid) + " " + juce::String::charToString ((juce::juce_wchar) p.state) + " "
                       + p.executablePath);
        return lines.joinIntoString ("\n");
    }

    // The log reached the normal shutdown and recorded no crash after it: a thread still
    // running while exit tears down what it uses crashes there, after the shutdown line,
    // and the process can still end with status 0. (A slow settings save may log a line
    // of its own after the shutdown line.)
    bool shutDownCleanly() const
    {
        const auto text = logText();
        const auto at = text.indexOf ("KOStagebay shutting down");
        if (at < 0)
            return false;
        const auto after = text.substring (at);
        return ! after.contains ("FATAL CRASH") && ! after.contains ("std::terminate");
    }

    // A running host whose main window is on the screen and has been asked to close.
    void startAndClose (XDesktop& screen, ko::test::Subprocess& host)
    {
        ASSERT_TRUE (screen.isOpen()) << "no X display";
        ASSERT_TRUE (startHost (host));
        ASSERT_TRUE (waitUntilRunning()) << logText() << host.output();

        const auto mainWindow = screen.waitForWindow (mainWindowTitle, host.pid());
        ASSERT_NE (mainWindow, (::Window) None) << "no main window titled " << mainWindowTitle;
        ASSERT_TRUE (screen.offersCloseMessage (mainWindow));
        // Every normal start ends at the welcome panel: once it is up the start has run and
        // the close reaches a host a person could see, not one still putting its windows up.
        ASSERT_NE (screen.waitForWindow (welcomeTitle, host.pid()), (::Window) None)
            << "the start never reached the welcome panel:\n" << logText();
        screen.askToClose (mainWindow);
        ASSERT_NE (screen.waitForWindow (quitQuestionTitle, host.pid()), (::Window) None)
            << "closing the main window asked nothing; the host shows:\n"
            << screen.titlesOf (host.pid()) << "\n"
            << logText();
    }
};
} // namespace

TEST_F (QuitPrompt, DontSaveQuitsThroughTheNormalShutdownAndLeavesNoChild)
{
    XDesktop screen;
    ASSERT_TRUE (screen.isOpen());
    ko::test::Subprocess host;
    ASSERT_NO_FATAL_FAILURE (startAndClose (screen, host));

    // Three buttons: each answers to its first letter.
    ASSERT_TRUE (screen.answer (quitQuestionTitle, host.pid(), XK_d))
        << "the question took no answer; the host shows:\n" << screen.titlesOf (host.pid()) << "\n" << logText();
    EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0)) << host.output();
    EXPECT_TRUE (shutDownCleanly()) << logText();
    EXPECT_TRUE (home.settingsFile().existsAsFile());

    // The host has been reaped: any live child of ours now is one it left running. (A
    // child that had already ended is only waiting for us, its new parent, to collect it.)
    auto left = children();
    left.erase (std::remove_if (left.begin(), left.end(), [] (const auto& p) { return p.state == 'Z'; }), left.end());
    EXPECT_EQ (describe (left), "");
}

TEST_F (QuitPrompt, CancelKeepsTheHostRunning)
{
    XDesktop screen;
    ASSERT_TRUE (screen.isOpen());
    ko::test::Subprocess host;
    ASSERT_NO_FATAL_FAILURE (startAndClose (screen, host));

    ASSERT_TRUE (screen.answer (quitQuestionTitle, host.pid(), XK_Escape))
        << "the question took no answer; the host shows:\n" << screen.titlesOf (host.pid()) << "\n" << logText();
    std::this_thread::sleep_for (1s);
    EXPECT_TRUE (host.isRunning()) << host.output();
    EXPECT_NE (screen.findWindow (mainWindowTitle, host.pid()), (::Window) None);
    EXPECT_FALSE (logText().contains ("KOStagebay shutting down"));

    // The question comes back on the next close: cancelling left nothing half-done.
    screen.askToClose (screen.findWindow (mainWindowTitle, host.pid()));
    EXPECT_NE (screen.waitForWindow (quitQuestionTitle, host.pid()), (::Window) None);

    host.sendSignal (SIGINT);
    EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0)) << host.output();
    EXPECT_TRUE (shutDownCleanly()) << logText();
}
