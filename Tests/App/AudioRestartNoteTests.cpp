#include <gtest/gtest.h>

#include "App/AudioRestart.h"
#include "Engine/AudioEngine.h"
#include "Foundation/SettingsOptions.h"
#include "Support/TempHome.h"

#include <unistd.h>

// What a start takes up of the note and the state the previous image of the process left
// for it, and what it tells. The engines here open no device.
namespace
{
class AudioRestartNote : public ::testing::Test
{
protected:
    void SetUp() override
    {
        properties.setStorageParameters (ko::settingsOptions());
        ASSERT_TRUE (session.getParentDirectory().createDirectory().wasOk());
    }

    /** An image that saved "Saved", then renamed it and added a channel without saving,
        and wrote its note. */
    ko::AudioRestart::Written writeNoteOfEditedSession (bool live = false)
    {
        ko::AudioEngine engine (properties, false);
        auto& rack = engine.rackEngine;
        rack.channels[rack.addChannel (ko::RackChannel::stereo)]->name = "Saved";
        EXPECT_TRUE (engine.sessionManager.writeRackToFile (session, false));
        engine.sessionManager.currentFile = session;

        rack.channels[0]->name = "Renamed, not saved";
        rack.channels[rack.addChannel (ko::RackChannel::mono)]->name = "Added, not saved";
        engine.sessionManager.markDirty();
        if (live)
        {
            engine.performanceMode.setMode (ko::PerformanceMode::Live);
            rack.channels[1]->graph->setLatencyReserveSamples (480);
        }
        return ko::AudioRestart::writeNote (engine, "a JACK call has not returned for 9 s");
    }

    juce::StringArray channelNames (ko::AudioEngine& engine) const
    {
        juce::StringArray names;
        for (auto* channel : engine.rackEngine.channels)
            names.add (channel->name);
        return names;
    }

    ko::test::TempHome home;
    juce::ApplicationProperties properties;
    const juce::File session = home.desktop().getChildFile ("Show").getChildFile ("session.kosn");
};
} // namespace

// The rack as it played, unsaved edits included, reopened under the session's own file,
// still marked modified; the file keeps what was saved; the device is tried until it opens.
TEST_F (AudioRestartNote, TheNextImageOpensTheSessionAsItWasAndTheFileStaysAsSaved)
{
    const auto written = writeNoteOfEditedSession();
    ASSERT_TRUE (written.note);
    ASSERT_TRUE (written.state);

    juce::XmlElement device ("DEVICESETUP");
    device.setAttribute ("deviceType", "JACK");
    device.setAttribute ("audioOutputDeviceName", "system");
    properties.getUserSettings()->setValue ("audioDeviceState", &device);

    ko::AudioEngine engine (properties, false);
    const auto resumed = ko::AudioRestart::resumeAfterRestart (engine);
    ASSERT_TRUE (resumed.restarted);
    EXPECT_TRUE (resumed.sessionOpen && resumed.rackAsItPlayed && resumed.hadUnsavedChanges);
    EXPECT_TRUE (engine.deviceLost) << "the device is tried until it opens";
    EXPECT_EQ (engine.savedSetup.outputDeviceName, "system");
    EXPECT_EQ (channelNames (engine), juce::StringArray ({ "Renamed, not saved", "Added, not saved" }));
    EXPECT_EQ (engine.sessionManager.currentFile, session);
    EXPECT_TRUE (engine.sessionManager.dirty);
    EXPECT_FALSE (session.loadFileAsString().contains ("not saved"));
    EXPECT_FALSE (engine.performanceMode.isLive());
    EXPECT_EQ (ko::AudioRestart::describe (resumed),
               "Corradine Stagebay started again because a call into the JACK library no longer returned. "
               "The session Show is open as it was, with its unsaved changes.");

    // Used once: a later start is a normal start.
    EXPECT_FALSE (ko::AudioRestart::noteFile().exists());
    EXPECT_FALSE (ko::AudioRestart::stateFile().exists());
    EXPECT_FALSE (ko::AudioRestart::resumeAfterRestart (engine));
}

// Notes that this process's previous image did not write, or that name files that are
// not its state or not a session: no file of the user is read as the state, deleted or
// made the session, and neither the note nor the state stays behind.
TEST_F (AudioRestartNote, ANoteIsTakenUpOnlyFromThisProcessAndOnlyWithItsOwnState)
{
    const auto otherSession = home.desktop().getChildFile ("Other").getChildFile ("session.kosn");
    const auto notes = home.root().getChildFile ("notes.txt");
    const juce::String otherText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Session schemaVersion=\"2\"><Rack>"
                                  "<Channel type=\"stereo\" name=\"Other show\"/></Rack></Session>\n");

    struct Case
    {
        const char* what;
        std::function<void (juce::XmlElement& note, const juce::File& state)> plant;
        bool takenUp;
        bool rackAsItPlayed;
        // A note of this process's previous image that could not be taken up: the start
        // says that the unsaved changes could not be brought back.
        bool told = false;
    };
    const auto shift = [] (juce::XmlElement& note, const char* name, juce::int64 by = 1)
    { note.setAttribute (name, juce::String (note.getStringAttribute (name).getLargeIntValue() + by)); };
    constexpr juce::int64 minute = 60 * 1000;

    const Case cases[] = {
        { "the note as this process wrote it", [] (juce::XmlElement&, const juce::File&) {}, true, true },
        { "another process's note", [&] (juce::XmlElement& note, const juce::File&) { shift (note, "pid"); }, false,
          false },
        { "a process that started at another time",
          [&] (juce::XmlElement& note, const juce::File&) { shift (note, "start"); }, false, false },
        { "a note from before a reboot",
          [] (juce::XmlElement& note, const juce::File&) { note.setAttribute ("boot", "x"); }, false, false },
        // The wall clock stepped during the restart (a time sync on a machine just booted):
        // the note's age is told by the clock that does not step.
        { "the wall clock set back an hour",
          [&] (juce::XmlElement& note, const juce::File&) { shift (note, "time", 60 * minute); }, true, true },
        { "the wall clock set forward a day",
          [&] (juce::XmlElement& note, const juce::File&) { shift (note, "time", -24 * 60 * minute); }, true, true },
        { "a note of this image older than five minutes",
          [&] (juce::XmlElement& note, const juce::File&) { shift (note, "bootMs", -6 * minute); }, false, false,
          true },
        { "a note of this image from a moment still to come",
          [&] (juce::XmlElement& note, const juce::File&) { shift (note, "bootMs", minute); }, false, false, true },
        { "a note of this image without its age",
          [] (juce::XmlElement& note, const juce::File&) { note.removeAttribute ("bootMs"); }, false, false, true },
        { "a note without its writer",
          [] (juce::XmlElement& note, const juce::File&)
          {
              note.removeAttribute ("pid");
              note.removeAttribute ("start");
              note.removeAttribute ("boot");
          },
          false, false },
        { "another session named as the state",
          [&] (juce::XmlElement& note, const juce::File&)
          { note.setAttribute ("state", otherSession.getFullPathName()); },
          true, true },
        { "a state replaced after it was written",
          [&] (juce::XmlElement&, const juce::File& state) { state.replaceWithText (otherText, false, false, "\n"); },
          true, false },
        { "a file that is no session named as the session",
          [&] (juce::XmlElement& note, const juce::File&) { note.setAttribute ("session", notes.getFullPathName()); },
          true, true },
        { "another session's folder named as the session",
          [&] (juce::XmlElement& note, const juce::File&)
          { note.setAttribute ("session", otherSession.getParentDirectory().getFullPathName()); },
          true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (otherSession.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (otherSession.replaceWithText (otherText, false, false, "\n"));
        ASSERT_TRUE (notes.replaceWithText ("shopping list"));
        ASSERT_TRUE (writeNoteOfEditedSession().state);

        const auto noteFile = ko::AudioRestart::noteFile();
        auto note = juce::parseXML (noteFile);
        ASSERT_NE (note, nullptr);
        c.plant (*note, ko::AudioRestart::stateFile());
        ASSERT_TRUE (note->writeTo (noteFile));

        ko::AudioEngine engine (properties, false);
        const auto resumed = ko::AudioRestart::resumeAfterRestart (engine);
        EXPECT_EQ (resumed.restarted, c.takenUp);
        EXPECT_EQ (resumed.rackAsItPlayed, c.rackAsItPlayed);
        EXPECT_EQ (resumed.notTakenUp, c.told);
        if (c.told)
        {
            EXPECT_EQ (ko::AudioRestart::describe (resumed),
                       juce::String ("Corradine Stagebay started again because a call into the JACK library no longer "
                                     "returned. Changes that were not saved could not be brought back."));
        }

        // Nothing of the user's is read as the state, deleted or made the session.
        EXPECT_EQ (otherSession.loadFileAsString(), otherText);
        EXPECT_EQ (notes.loadFileAsString(), "shopping list");
        const auto current = engine.sessionManager.currentFile;
        EXPECT_TRUE (current == juce::File() || current == session) << current.getFullPathName();
        EXPECT_FALSE (channelNames (engine).contains ("Other show"));
        if (c.takenUp && ! c.rackAsItPlayed)
        {
            // The state was not ours: the session's own file, as saved.
            EXPECT_EQ (current, session);
            EXPECT_EQ (channelNames (engine), juce::StringArray ({ "Saved" }));
            EXPECT_FALSE (engine.sessionManager.dirty);
        }

        EXPECT_FALSE (noteFile.exists());
        EXPECT_FALSE (ko::AudioRestart::stateFile().exists());
    }
}

// The image before was still asking whether to recover a crashed session over an empty
// rack: the next one is given that session again, with the marker's checks (the path is
// read from a file on disk), and says that it asks again. A note of an older build, without
// it, still reads.
TEST_F (AudioRestartNote, TheUnansweredRecoveryCandidateComesBackWhereTheMarkerWould)
{
    const auto candidate = home.desktop().getChildFile ("Crashed").getChildFile ("session.kosn");
    ASSERT_TRUE (candidate.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (candidate.replaceWithText ("<Rack/>"));

    struct Case
    {
        const char* what;
        std::function<void (juce::XmlElement& note)> plant;
        juce::File offered;
    };
    const auto naming = [] (const juce::String& path)
    { return [path] (juce::XmlElement& note) { note.setAttribute ("recoveryCandidate", path); }; };

    const Case cases[] = {
        { "the candidate as written", [] (juce::XmlElement&) {}, candidate },
        { "a note without one", [] (juce::XmlElement& note) { note.removeAttribute ("recoveryCandidate"); }, {} },
        { "a line end after the path", naming (candidate.getFullPathName() + "\n"), candidate },
        { "a file that is gone", naming (candidate.getSiblingFile ("gone.kosn").getFullPathName()), {} },
        { "a folder", naming (candidate.getParentDirectory().getFullPathName()), {} },
        { "a device", naming ("/dev/null"), {} },
        { "a relative path", naming ("Crashed/session.kosn"), {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        {
            ko::AudioEngine engine (properties, false);
            ASSERT_TRUE (ko::AudioRestart::writeNote (engine, "a JACK call has not returned for 9 s", candidate).note);
        }
        const auto noteFile = ko::AudioRestart::noteFile();
        auto note = juce::parseXML (noteFile);
        ASSERT_NE (note, nullptr);
        EXPECT_EQ (note->getStringAttribute ("recoveryCandidate"), candidate.getFullPathName());
        c.plant (*note);
        ASSERT_TRUE (note->writeTo (noteFile));

        ko::AudioEngine engine (properties, false);
        const auto resumed = ko::AudioRestart::resumeAfterRestart (engine);
        ASSERT_TRUE (resumed.restarted);
        EXPECT_EQ (resumed.recoveryCandidate, c.offered);
        EXPECT_EQ (engine.sessionManager.currentFile, juce::File());
        EXPECT_EQ (ko::AudioRestart::describe (resumed).endsWith (
                       " The previous run ended unexpectedly, and you are asked again whether to reopen its session."),
                   c.offered != juce::File())
            << ko::AudioRestart::describe (resumed);
        EXPECT_FALSE (noteFile.exists());
    }
}

// The state cannot be written: the note still says which session to open and that its
// changes were not kept, and the band says so. A session whose file has gone, with no
// state either, is left for the Open flow's notice.
TEST_F (AudioRestartNote, WhatCouldNotBeKeptIsToldAsIt)
{
    // A folder under the state's name, not empty: nothing can be renamed over it.
    const auto inTheWay = ko::AudioRestart::stateFile().getChildFile ("in the way");
    ASSERT_TRUE (inTheWay.create().wasOk());
    const auto written = writeNoteOfEditedSession();
    ASSERT_TRUE (written.note);
    EXPECT_FALSE (written.state);
    ASSERT_TRUE (ko::AudioRestart::stateFile().deleteRecursively());

    {
        ko::AudioEngine engine (properties, false);
        const auto resumed = ko::AudioRestart::resumeAfterRestart (engine);
        ASSERT_TRUE (resumed.restarted);
        EXPECT_TRUE (resumed.sessionOpen);
        EXPECT_FALSE (resumed.rackAsItPlayed);
        EXPECT_EQ (channelNames (engine), juce::StringArray ({ "Saved" }));
        EXPECT_FALSE (engine.sessionManager.dirty);
        EXPECT_TRUE (ko::AudioRestart::describe (resumed).endsWith (
            " Its unsaved changes could not be kept: the session Show is open as it was last saved."))
            << ko::AudioRestart::describe (resumed);
    }

    ASSERT_TRUE (inTheWay.create().wasOk());
    ASSERT_TRUE (writeNoteOfEditedSession().note);
    ASSERT_TRUE (ko::AudioRestart::stateFile().deleteRecursively());
    ASSERT_TRUE (session.deleteFile());
    {
        ko::AudioEngine engine (properties, false);
        const auto resumed = ko::AudioRestart::resumeAfterRestart (engine);
        ASSERT_TRUE (resumed.restarted);
        EXPECT_FALSE (resumed.sessionOpen || resumed.rackAsItPlayed);
        EXPECT_EQ (resumed.notOpened, session);
        EXPECT_EQ (engine.sessionManager.lastLoadFailure.reason, ko::SessionManager::LoadFailure::Reason::notFound);
        EXPECT_TRUE (ko::AudioRestart::describe (resumed).endsWith (" The session Show could not be opened again."));
    }

    // With the state kept, the rack as it played comes back, untitled, and is said to.
    ASSERT_TRUE (writeNoteOfEditedSession().state);
    ASSERT_TRUE (session.deleteFile());
    {
        ko::AudioEngine engine (properties, false);
        const auto resumed = ko::AudioRestart::resumeAfterRestart (engine);
        EXPECT_TRUE (resumed.rackAsItPlayed);
        EXPECT_FALSE (resumed.sessionOpen);
        EXPECT_EQ (engine.sessionManager.currentFile, juce::File());
        EXPECT_TRUE (engine.sessionManager.dirty);
        EXPECT_TRUE (ko::AudioRestart::describe (resumed).contains ("The file of the session Show is gone"));
    }
}

// An image in Live mode comes back in Live mode: its locks, autosave paused, and the
// latency a channel held after a plugin left it.
TEST_F (AudioRestartNote, ARestartDuringAShowComesBackInLiveMode)
{
    ASSERT_TRUE (writeNoteOfEditedSession (true).state);

    ko::AudioEngine engine (properties, false);
    engine.sessionManager.setAutoSaveIntervalSec (1);
    engine.sessionManager.setAutoSaveEnabled (true);
    const auto resumed = ko::AudioRestart::resumeAfterRestart (engine);
    ASSERT_TRUE (resumed.restarted);
    EXPECT_TRUE (resumed.live);
    EXPECT_TRUE (engine.performanceMode.isLive());
    EXPECT_EQ (engine.rackEngine.channels[1]->graph->latencyReserveSamples.load(), 480);
    EXPECT_EQ (engine.rackEngine.channels[0]->graph->latencyReserveSamples.load(), 0);
    EXPECT_TRUE (ko::AudioRestart::describe (resumed).endsWith (" Live Mode is on, as before."));

    // The edits are unsaved, and a show writes nothing to the disk.
    ASSERT_TRUE (engine.sessionManager.dirtySinceAutosave);
    engine.sessionManager.timerCallback();
    EXPECT_FALSE (engine.sessionManager.getAutosaveFile().exists());
}
