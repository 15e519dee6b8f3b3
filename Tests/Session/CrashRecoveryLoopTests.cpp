#include <gtest/gtest.h>

#include "Catalogue/DeadmanRecovery.h"
#include "Foundation/SettingsOptions.h"
#include "Support/HomeTest.h"
#include "Support/PluginPaths.h"
#include "Support/Subprocess.h"
#include "Support/WaitFor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include "Support/XDesktop.h"

#include <X11/keysym.h>

#include <csignal>
#include <sys/stat.h>
#include <cstdlib>
#include <thread>

namespace
{
using namespace std::chrono_literals;
const juce::String recoverTitle = "Recover previous session?";

// The real executable, started three times in one home, with a session whose plugin
// crashes the host while it is created.
class CrashRecoveryLoop : public ko::test::HomeTest
{
protected:
    juce::File appLog() const { return home.logFolder().getChildFile ("app.log"); }

    /** The log of the latest start (every start appends to the same file); empty until
        that start has written its first line. */
    juce::String runLog() const
    {
        const juce::String marker ("--- initialise() entered ---");
        auto text = appLog().loadFileAsString();

        for (int run = 0; run < runs; ++run)
        {
            const auto at = text.indexOf (marker);

            if (at < 0)
                return {};

            text = text.substring (at + marker.length());
        }

        return text;
    }

    bool waitForRunLog (const juce::String& text, int timeoutMs = 30000) const
    {
        return ko::test::waitFor ([&] { return runLog().contains (text); }, timeoutMs);
    }

    bool startHost (ko::test::Subprocess& host)
    {
        ++runs;
        return host.start ({ ko::test::hostExecutable().getFullPathName().toStdString() }, home.environment());
    }

    int runs = 0;

    // The plugin as a scan once described it. JUCE makes an instance to describe a VST3
    // plugin, so the fixture's crash is switched off for the scan only.
    static juce::PluginDescription describeCrasher()
    {
        ::setenv ("KO_FIXTURE_CRASH_ON_LOAD", "off", 1);
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, ko::test::fixturePlugin ("KOFixtureCrashOnLoad").getFullPathName());
        ::unsetenv ("KO_FIXTURE_CRASH_ON_LOAD");
        return found.size() == 1 ? *found.getFirst() : juce::PluginDescription();
    }

    // A catalogue that knows the plugin, and a host that reopens the last session at start.
    void writeSettings (const juce::PluginDescription& crasher)
    {
        juce::PropertiesFile settings (ko::settingsOptions());
        juce::KnownPluginList known;
        known.addType (crasher);
        const auto xml = known.createXml();
        settings.setValue ("knownPlugins", xml.get());
        settings.setValue ("openLastSessionOnStartup", true);
        ASSERT_TRUE (settings.save());
    }

    // One stereo channel with the plugin in its first slot; the marker names the session.
    juce::File writeSession (const juce::PluginDescription& crasher)
    {
        juce::XmlElement document ("Session");
        document.setAttribute ("schemaVersion", 2);
        auto* channel = document.createNewChildElement ("Rack")->createNewChildElement ("Channel");
        channel->setAttribute ("name", "Vox");
        channel->setAttribute ("type", "stereo");
        auto* slot = channel->createNewChildElement ("Slot");
        slot->setAttribute ("index", 0);
        slot->addChildElement (crasher.createXml().release());

        const auto session = home.desktop().getChildFile ("Show").getChildFile ("session.kosn");
        session.getParentDirectory().createDirectory();
        EXPECT_TRUE (document.writeTo (session));
        home.logFolder().createDirectory();
        home.logFolder().getChildFile ("last-open-session.txt").replaceWithText (session.getFullPathName());
        return session;
    }
};
} // namespace

TEST_F (CrashRecoveryLoop, APluginThatCrashesTheHostWhileCreatedIsRefusedByTheRecoveredSessionAndNotOfferedAgain)
{
    const auto crasher = describeCrasher();
    ASSERT_EQ (crasher.name, "KOFixtureCrashOnLoad");
    writeSettings (crasher);
    const auto session = writeSession (crasher);
    const auto deadman = home.logFolder().getChildFile ("probe-deadman-0.txt");
    const auto missingLine = "slot 1 is missing 'KOFixtureCrashOnLoad' - Plugin 'KOFixtureCrashOnLoad' not loaded - ";
    ko::test::XDesktop screen;
    ASSERT_TRUE (screen.isOpen());

    // First start: the session opens and the host dies creating the plugin, its identity on disk.
    {
        ko::test::Subprocess host;
        ASSERT_TRUE (startHost (host));
        const auto status = host.waitForExit (60000);
        ASSERT_TRUE (status.has_value()) << runLog();
        EXPECT_NE (*status, 0);
    }
    EXPECT_TRUE (runLog().contains ("Session opened: " + session.getFullPathName())) << runLog();
    EXPECT_TRUE (home.logFolder().getChildFile ("crash.log").existsAsFile());
    EXPECT_EQ (ko::DeadmanRecovery::readIdentifier (deadman), crasher.createIdentifierString());

    // Second start: the crasher is known before anything loads, recovery is offered, and
    // the recovered session opens with the plugin's slot missing.
    {
        ko::test::Subprocess host;
        ASSERT_TRUE (startHost (host));
        ASSERT_TRUE (waitForRunLog ("Start action: ")) << runLog() << host.output();
        EXPECT_TRUE (runLog().contains ("RECOVERY: the host crashed while creating 'KOFixtureCrashOnLoad' ("
                                        + crasher.createIdentifierString() + ") for a slot last run"))
            << runLog();
        EXPECT_TRUE (runLog().contains ("Crash-recovery candidate: " + session.getFullPathName()));
        EXPECT_FALSE (deadman.exists());

        ASSERT_TRUE (screen.answerOnceShown (recoverTitle, host.pid(), XK_Return)) << screen.titlesOf (host.pid());
        ASSERT_TRUE (waitForRunLog (missingLine)) << runLog();
        EXPECT_TRUE (runLog().contains ("RackChannel: load refused - 'KOFixtureCrashOnLoad': "));
        EXPECT_TRUE (runLog().contains ("Session opened: " + session.getFullPathName()));
        EXPECT_TRUE (host.isRunning());

        host.sendSignal (SIGINT);
        EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0)) << host.output();
    }
    EXPECT_FALSE (deadman.exists());

    // Third start: the last run ended cleanly, so nothing is offered for recovery; the
    // session reopened at start refuses the plugin again instead of crashing.
    {
        ko::test::Subprocess host;
        ASSERT_TRUE (startHost (host));
        ASSERT_TRUE (waitForRunLog (missingLine)) << runLog() << host.output();
        EXPECT_FALSE (runLog().contains ("Crash-recovery candidate: "));
        EXPECT_FALSE (runLog().contains ("Previous run ended with a crash"));
        EXPECT_EQ (screen.findWindow (recoverTitle, host.pid()), (::Window) None);
        EXPECT_TRUE (host.isRunning());

        host.sendSignal (SIGINT);
        EXPECT_EQ (host.waitForExit (15000), std::optional<int> (0)) << host.output();
    }
    EXPECT_FALSE (home.logFolder().getChildFile ("crash.log").exists());
}

namespace
{
// Whatever lies under a mark's name is read bounded: a pipe left there would block the
// start for good, and a huge file would be read whole.
TEST (DeadmanMark, SomethingThatIsNotAMarkIsIgnoredWithoutBlocking)
{
    const juce::TemporaryFile folderFile;
    const auto folder = folderFile.getFile();
    ASSERT_TRUE (folder.createDirectory());

    const auto pipe = folder.getChildFile ("pipe.deadman");
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    EXPECT_EQ (ko::DeadmanRecovery::readIdentifier (pipe), juce::String());

    const auto huge = folder.getChildFile ("huge.deadman");
    huge.replaceWithText ("VST3-Huge-1234\n" + juce::String::repeatedString ("x", 1 << 20));
    EXPECT_EQ (ko::DeadmanRecovery::readIdentifier (huge), juce::String());

    const auto mark = folder.getChildFile ("1.deadman");
    mark.replaceWithText ("VST3-Comp-abcd\nloading ZamComp\n");
    EXPECT_EQ (ko::DeadmanRecovery::readIdentifier (mark), "VST3-Comp-abcd");

    folder.deleteRecursively();
}
} // namespace
