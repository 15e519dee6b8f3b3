#pragma once

#include <gtest/gtest.h>

#include "Support/HomeTest.h"
#include "Support/JackServer.h"
#include "Support/PluginPaths.h"
#include "Support/Subprocess.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ko::test
{
// Runs the real executable in the test's own HOME and watches what it writes.
class HostProcessTest : public HomeTest
{
protected:
    juce::File appLog() const { return home.logFolder().getChildFile ("app.log"); }
    juce::String logText() const { return appLog().loadFileAsString(); }

    bool startHost (Subprocess& host, std::vector<std::string> arguments = {})
    {
        arguments.insert (arguments.begin(), hostExecutable().getFullPathName().toStdString());
        return host.start (arguments, home.environment());
    }

    bool waitForLog (const juce::String& text, int timeoutMs = 30000) const
    {
        for (int waited = 0; waited < timeoutMs; waited += 50)
        {
            if (logText().contains (text))
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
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

    // A host started on a dummy JACK server of its own, running with the device open at
    // 48000 Hz and 256 samples. Fails the test (check HasFatalFailure) when it does not.
    void startHostOnJack (JackServer& jack, Subprocess& host)
    {
        ASSERT_TRUE (jack.start (48000, 256)) << jack.log();
        ASSERT_TRUE (startHost (host));
        ASSERT_TRUE (waitForLog ("RackEngine::prepareToPlay sr=48000 block=256")) << logText() << host.output();
        ASSERT_TRUE (waitUntilRunning());
    }
};
} // namespace ko::test
