#include "Session/SessionFiles.h"
#include "Support/MessagePump.h"

#include "SessionFixture.h"

namespace
{
class SessionLifecycle : public ko::test::SessionTest
{
protected:
    /** Writes a session of `channels` channels in its own folder and returns the file. */
    juce::File makeSession (const juce::String& name, int channels)
    {
        makeChannels (channels);
        const auto file = sessionFile (name);
        EXPECT_TRUE (sessions().writeRackToFile (file, true));
        return file;
    }

    juce::StringArray storedRecents()
    {
        return juce::StringArray::fromLines (properties.getUserSettings()->getValue ("recentSessions"));
    }
};

TEST_F (SessionLifecycle, AutosaveTickWritesOnlyANamedModifiedRackOutsideLiveModeAndLoads)
{
    const auto file = makeSession ("Show", 2);
    sessions().setAutoSaveEnabled (true);
    sessions().startTimer (20); // the real periods are 30 s and more

    // Untitled: nothing is ever written.
    sessions().markDirty();
    ko::test::pumpMessagesFor (200);
    EXPECT_TRUE (sessions().dirtySinceAutosave);

    ASSERT_TRUE (sessions().openSession (file.getParentDirectory()));
    EXPECT_EQ (sessions().getSessionName(), "Show");
    const auto autosave = sessions().getAutosaveFile();
    EXPECT_EQ (autosave, file.getSiblingFile ("Show AutoSave.kosn"));

    // Clean: nothing to write.
    ko::test::pumpMessagesFor (150);
    EXPECT_FALSE (autosave.exists());

    sessions().markDirty();

    engine->performanceMode.setMode (ko::PerformanceMode::Live);
    ko::test::pumpMessagesFor (200);
    EXPECT_FALSE (autosave.exists()) << "no autosave during a show";
    engine->performanceMode.setMode (ko::PerformanceMode::Config);

    rack().pluginsLoading = 1;
    ko::test::pumpMessagesFor (200);
    EXPECT_FALSE (autosave.exists()) << "no autosave while a plugin loads";
    EXPECT_FALSE (log.contains ("refusing to save")) << "autosave does not even try";
    rack().pluginsLoading = 0;

    ASSERT_TRUE (ko::test::pumpUntil ([&] { return autosave.existsAsFile(); }, 5000));
    EXPECT_TRUE (log.contains ("[AutoSave] Session auto-saved to " + autosave.getFullPathName()));
    EXPECT_FALSE (sessions().dirtySinceAutosave);
    EXPECT_TRUE (sessions().dirty) << "an autosave is not a save";
    EXPECT_TRUE (sessions().hasAutosave());
    EXPECT_FALSE (file.getSiblingFile ("Untitled AutoSave.kosn").exists());
    EXPECT_FALSE (ko::SessionFiles::getBackupFile (autosave, 1).exists()) << "autosave keeps no backups";

    // Switched off: the next tick stops the timer.
    sessions().autoSaveEnabled = false;
    ASSERT_TRUE (ko::test::pumpUntil ([&] { return ! sessions().isTimerRunning(); }, 2000));
}

TEST_F (SessionLifecycle, OpenAndSaveKeepRecentsAndTheLastOpenMarker)
{
    EXPECT_EQ (ko::SessionManager::readLastOpenSessionMarker(), juce::File());

    const auto show = makeSession ("Show", 2);
    rack().clearAllChannels();

    // A folder without a session file.
    const auto emptyFolder = home.root().getChildFile ("Nothing");
    ASSERT_TRUE (emptyFolder.createDirectory());
    EXPECT_FALSE (sessions().openSession (emptyFolder));
    EXPECT_TRUE (log.contains ("SessionManager: cannot open '" + emptyFolder.getChildFile ("session.kosn").getFullPathName()
                               + "' - not found"));

    ASSERT_TRUE (sessions().openSession (show));
    EXPECT_EQ (rack().channels.size(), 2);
    EXPECT_EQ (sessions().currentFile, show);
    EXPECT_EQ (ko::SessionManager::readLastOpenSessionMarker(), show);
    EXPECT_TRUE (log.contains ("Session opened: " + show.getFullPathName()));

    ASSERT_TRUE (sessions().openSession (show));
    EXPECT_EQ (storedRecents(), juce::StringArray (show.getFullPathName())) << "opened twice, listed once";

    // A file that does not parse never reaches the rack: the open session stays as it was.
    const auto broken = home.root().getChildFile ("Broken").getChildFile ("session.kosn");
    ASSERT_TRUE (broken.create().wasOk() && broken.replaceWithText ("<Session><Rack>"));
    EXPECT_FALSE (sessions().openSession (broken));
    EXPECT_EQ (sessions().currentFile, show);
    EXPECT_FALSE (sessions().dirty);
    EXPECT_EQ (rack().channels.size(), 2);
    EXPECT_EQ (storedRecents(), juce::StringArray (show.getFullPathName()));

    sessions().markDirty();
    rack().addChannel (ko::RackChannel::mono);
    ASSERT_TRUE (sessions().saveSession());
    EXPECT_FALSE (sessions().dirty);
    EXPECT_TRUE (ko::SessionFiles::getBackupFile (show, 1).existsAsFile());

    // The device note of an opened session goes to the audio-setup reminder.
    const auto gig = sessionFile ("Gig");
    ASSERT_TRUE (gig.create().wasOk()
                 && gig.replaceWithText ("<Session schemaVersion=\"2\"><Rack schemaVersion=\"1\"/>"
                                         "<DeviceInfo driver=\"Dummy\" sampleRate=\"44100\" bufferSize=\"64\"/></Session>"));
    juce::String reminded;
    sessions().onSessionDeviceInfo = [&] (const juce::XmlElement& note) { reminded = note.getStringAttribute ("driver"); };
    ASSERT_TRUE (sessions().openSession (gig));
    EXPECT_EQ (reminded, "Dummy");
    sessions().onSessionDeviceInfo = nullptr;

    // Thirteen sessions: the oldest leaves the list.
    juce::StringArray paths;
    for (int i = 0; i < 13; ++i)
    {
        const auto file = makeSession ("S" + juce::String (i), 0);
        ASSERT_TRUE (sessions().openSession (file));
        paths.insert (0, file.getFullPathName());
    }
    EXPECT_EQ (storedRecents(), juce::StringArray (paths.begin(), 12));

    // A deleted session drops out of what the menu shows, not out of the setting.
    ASSERT_TRUE (juce::File (paths[1]).deleteFile());
    const auto shown = sessions().getRecentSessionPaths();
    EXPECT_EQ (shown.size(), 11);
    EXPECT_FALSE (shown.contains (paths[1]));
    EXPECT_TRUE (storedRecents().contains (paths[1]));
    sessions().removeFromRecents (juce::File (paths[1]));
    EXPECT_FALSE (storedRecents().contains (paths[1]));

    // The marker follows the open session, is deleted when none is open, and a marker
    // naming a deleted session reads back as none.
    EXPECT_EQ (ko::SessionManager::readLastOpenSessionMarker().getFullPathName(), paths[0]);
    ASSERT_TRUE (juce::File (paths[0]).deleteFile());
    EXPECT_EQ (ko::SessionManager::readLastOpenSessionMarker(), juce::File());
    sessions().currentFile = juce::File();
    sessions().writeLastOpenSessionMarker();
    EXPECT_FALSE (home.logFolder().getChildFile ("last-open-session.txt").exists());
}

TEST_F (SessionLifecycle, ASessionThatDoesNotOpenIsNeverWrittenOverNorOfferedAgain)
{
    const auto show = makeSession ("Show", 2);
    ASSERT_TRUE (sessions().openSession (show));

    // Another file fails: the session open before stays, and its save lands on its own file.
    const auto broken = sessionFile ("Broken");
    ASSERT_TRUE (broken.create().wasOk() && broken.replaceWithText ("<Session><Rack>"));
    EXPECT_FALSE (sessions().openSession (broken));
    EXPECT_EQ (sessions().currentFile, show);
    EXPECT_EQ (ko::SessionManager::readLastOpenSessionMarker(), show);
    rack().addChannel (ko::RackChannel::mono);
    ASSERT_TRUE (sessions().saveSession());
    EXPECT_EQ (broken.loadFileAsString(), "<Session><Rack>");

    // The open session's own file was damaged meanwhile and is opened again: the session
    // becomes untitled, so neither a save nor an autosave can replace the damaged file.
    ASSERT_TRUE (show.replaceWithText ("<Session><Rack>"));
    EXPECT_FALSE (sessions().openSession (show));
    EXPECT_EQ (sessions().currentFile, juce::File());
    EXPECT_TRUE (sessions().dirty);
    EXPECT_EQ (rack().channels.size(), 3) << "the rack the user had is kept";
    EXPECT_FALSE (sessions().saveSession());
    sessions().autoSaveEnabled = true;
    sessions().timerCallback();
    sessions().autoSaveEnabled = false;
    EXPECT_EQ (show.loadFileAsString(), "<Session><Rack>");
    EXPECT_FALSE (show.getSiblingFile ("Show AutoSave.kosn").exists());
    EXPECT_FALSE (home.logFolder().getChildFile ("last-open-session.txt").exists()) << "no session is open";

    // A start reopens the session the marker names and it fails (here: nested 200,000
    // deep): the failure names the file, and the next start is not offered it again.
    const auto deep = sessionFile ("Deep");
    ASSERT_TRUE (deep.create().wasOk() && deep.replaceWithText (juce::String::repeatedString ("<Rack>", 200000)));
    home.logFolder().getChildFile ("last-open-session.txt").replaceWithText (deep.getFullPathName());
    EXPECT_FALSE (sessions().openSession (ko::SessionManager::readLastOpenSessionMarker()));
    EXPECT_TRUE (log.contains ("SessionManager: failed to parse XML from " + deep.getFullPathName()
                               + " - is nested deeper than 256 levels"));
    EXPECT_EQ (ko::SessionManager::readLastOpenSessionMarker(), juce::File());

    // Nor is a marker naming something that is not a session file ever read.
    home.logFolder().getChildFile ("last-open-session.txt").replaceWithText ("/dev/zero");
    EXPECT_EQ (ko::SessionManager::readLastOpenSessionMarker(), juce::File());
    EXPECT_TRUE (log.contains ("SessionManager: last-open marker names '/dev/zero', not a regular file - ignored"));
}

TEST_F (SessionLifecycle, AnAutosaveThatDoesNotLoadIsSetAsideBeforeTheNextAutosaveReplacesIt)
{
    const auto gig = makeSession ("Gig", 2);
    ASSERT_TRUE (sessions().openSession (gig));
    const auto autosave = sessions().getAutosaveFile();
    ASSERT_TRUE (autosave.replaceWithText ("<Session><Rack><Channel"));

    EXPECT_FALSE (sessions().loadRackFromFile (autosave));
    const auto aside = autosave.getSiblingFile ("Gig AutoSave.kosn.bad");
    EXPECT_EQ (aside.loadFileAsString(), "<Session><Rack><Channel");
    EXPECT_TRUE (log.contains ("SessionManager: autosave '" + autosave.getFullPathName()
                               + "' did not load - set aside as Gig AutoSave.kosn.bad"));

    sessions().autoSaveEnabled = true;
    sessions().dirtySinceAutosave = true;
    sessions().timerCallback();
    sessions().autoSaveEnabled = false;
    EXPECT_TRUE (sessions().loadRackFromFile (autosave));
    EXPECT_EQ (aside.loadFileAsString(), "<Session><Rack><Channel") << "the next autosave left the copy alone";

    // The session file itself is never moved: a failed open leaves it where it is, with
    // one copy kept aside however often it is tried.
    ASSERT_TRUE (gig.replaceWithText ("junk"));
    EXPECT_FALSE (sessions().openSession (gig));
    EXPECT_FALSE (sessions().openSession (gig));
    EXPECT_EQ (gig.loadFileAsString(), "junk");
    EXPECT_EQ (gig.getSiblingFile ("session.kosn.bad").loadFileAsString(), "junk");
    EXPECT_FALSE (gig.getSiblingFile ("session.kosn.bad2").exists());
}

TEST_F (SessionLifecycle, APathHoldingALineBreakNeverSplitsTheRecentsList)
{
    const auto show = makeSession ("Show", 1);
    ASSERT_TRUE (sessions().openSession (show));

    const auto late = makeSession ("Late\nShow", 2);
    ASSERT_TRUE (sessions().openSession (late));
    EXPECT_EQ (sessions().currentFile, late);
    EXPECT_EQ (storedRecents(), juce::StringArray (show.getFullPathName()));
    EXPECT_EQ (sessions().getRecentSessionPaths(), juce::StringArray (show.getFullPathName()));
    EXPECT_TRUE (log.contains ("SessionManager: '" + late.getFullPathName().replace ("\n", "\\n")
                               + "' not added to the recent sessions - its path holds a line break"));

    // Everything else about the session works as usual.
    ASSERT_TRUE (sessions().saveSession());
    EXPECT_EQ (ko::SessionManager::readLastOpenSessionMarker(), late);
}

TEST_F (SessionLifecycle, SettingsFallBackToTheirDefaults)
{
    sessions().setAutoSaveEnabled (true);
    sessions().setAutoSaveIntervalSec (45);
    EXPECT_EQ (sessions().autoSaveIntervalSec, 60) << "only 30, 60 and 120 are accepted";
    sessions().setAutoSaveIntervalSec (30);
    EXPECT_EQ (sessions().getTimerInterval(), 30000);

    properties.getUserSettings()->setValue ("autoSaveIntervalSec", 45);
    ko::SessionManager reread (*engine, properties);
    EXPECT_TRUE (reread.autoSaveEnabled);
    EXPECT_EQ (reread.autoSaveIntervalSec, 60);
    EXPECT_EQ (reread.getTimerInterval(), 60000);

    const auto chosen = home.root().getChildFile ("Gigs");
    sessions().setSessionsParent (chosen);
    EXPECT_EQ (sessions().getSessionsParent(), chosen);
    EXPECT_TRUE (chosen.isDirectory());

    sessions().setSessionsParent ({});
    EXPECT_FALSE (properties.getUserSettings()->containsKey ("sessionsFolder"));
    EXPECT_EQ (sessions().getSessionsParent(), home.desktop().getChildFile ("KO Stagebay Sessions"));
    EXPECT_TRUE (home.desktop().getChildFile ("KO Stagebay Sessions").isDirectory());
}
} // namespace
