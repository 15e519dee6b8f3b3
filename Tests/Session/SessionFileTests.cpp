#include "Rack/SessionFiles.h"

#include "SessionFixture.h"


namespace
{
using ko::SessionFiles;

class SessionFiles_ : public ko::test::SessionTest
{
};

juce::File backup (const juce::File& file, int index) { return SessionFiles::getBackupFile (file, index); }

int channelCountIn (const juce::File& file)
{
    const auto root = juce::XmlDocument::parse (file);
    if (root == nullptr)
        return -1;
    const auto* rack = root->getChildByName ("Rack");
    return rack == nullptr ? -1 : rack->getNumChildElements();
}

TEST_F (SessionFiles_, BackupsRotateInOrderAndAFailedSaveLeavesThemAllUntouched)
{
    const auto file = sessionFile ("Show");

    // Version n of the file holds n channels.
    makeChannels (1);
    ASSERT_TRUE (sessions().writeRackToFile (file, true));
    EXPECT_FALSE (backup (file, 1).exists()) << "a first save has nothing to back up";

    for (int version = 2; version <= 5; ++version)
    {
        makeChannels (version);
        ASSERT_TRUE (sessions().writeRackToFile (file, true));
    }

    EXPECT_EQ (channelCountIn (file), 5);
    EXPECT_EQ (channelCountIn (backup (file, 1)), 4);
    EXPECT_EQ (channelCountIn (backup (file, 2)), 3);
    EXPECT_EQ (channelCountIn (backup (file, 3)), 2) << "the oldest version is dropped";
    EXPECT_FALSE (backup (file, 4).exists());
    EXPECT_FALSE (SessionFiles::getTemporaryFile (file).exists());

    // Root ignores file permissions, but nobody can open a folder as a file: a folder
    // where the temporary file must go makes every write fail.
    juce::StringArray before;
    for (const auto& f : { file, backup (file, 1), backup (file, 2), backup (file, 3) })
        before.add (f.loadFileAsString());
    ASSERT_TRUE (SessionFiles::getTemporaryFile (file).createDirectory());

    makeChannels (6);
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_FALSE (sessions().writeRackToFile (file, true));

    int i = 0;
    for (const auto& f : { file, backup (file, 1), backup (file, 2), backup (file, 3) })
        EXPECT_EQ (f.loadFileAsString(), before[i++]) << f.getFileName() << " changed by a failed save";
    EXPECT_TRUE (log.contains ("SessionManager: failed to write "));
}

TEST_F (SessionFiles_, RefusesToSaveWhileAPluginIsLoading)
{
    const auto file = sessionFile ("Show");
    makeChannels (2);
    ASSERT_TRUE (sessions().writeRackToFile (file, true));
    const auto before = file.loadFileAsString();

    makeChannels (3);
    rack().pluginsLoading = 1;
    EXPECT_FALSE (sessions().writeRackToFile (file, true));
    rack().pluginsLoading = 0;

    EXPECT_TRUE (log.contains ("SessionManager: refusing to save - 1 plugin(s) still loading"));
    EXPECT_EQ (file.loadFileAsString(), before);
    EXPECT_FALSE (backup (file, 1).exists());
}

TEST_F (SessionFiles_, WrittenSessionReadsBackWithItsChannelsAndSnapshots)
{
    const auto file = sessionFile ("Show");
    makeChannels (3);
    rack().pathBMaterialised = true;
    rack().channels[1]->setFirstInputChannel (7);

    auto& snapshots = engine->snapshotManager;
    auto* stored = snapshots.snapshots.add (new ko::SnapshotManager::Snapshot());
    stored->name = "Verse";
    stored->rackXml = SessionFiles::createRackXml (rack());
    snapshots.snapshots.add (new ko::SnapshotManager::Snapshot())->name = "Empty";
    snapshots.currentIndex = 1;

    ASSERT_TRUE (sessions().writeRackToFile (file, false));

    const auto text = file.loadFileAsString();
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n")) << text;
    EXPECT_FALSE (text.contains ("DeviceInfo")) << "no device, no device note";

    rack().clearAllChannels();
    snapshots.clear();
    ASSERT_TRUE (sessions().loadRackFromFile (file));

    ASSERT_EQ (rack().channels.size(), 3);
    EXPECT_EQ (rack().channels[0]->type, ko::RackChannel::stereo);
    EXPECT_EQ (rack().channels[1]->type, ko::RackChannel::mono);
    EXPECT_EQ (rack().channels[1]->getFirstInputCh(), 7);
    EXPECT_TRUE (rack().pathBMaterialised);

    ASSERT_EQ (snapshots.snapshots.size(), 2);
    EXPECT_EQ (snapshots.snapshots[0]->name, "Verse");
    ASSERT_NE (snapshots.snapshots[0]->rackXml, nullptr);
    EXPECT_EQ (snapshots.snapshots[0]->rackXml->getNumChildElements(), 3);
    EXPECT_EQ (snapshots.snapshots[1]->name, "Empty");
    EXPECT_EQ (snapshots.snapshots[1]->rackXml, nullptr);
    EXPECT_EQ (snapshots.currentIndex, 1);
    EXPECT_EQ (sessions().lastDeviceInfo, nullptr);
}

TEST_F (SessionFiles_, ReaderAcceptsSessionsAndBareRacksAndRefusesTheRestLeavingTheRackAsItWas)
{
    const auto good = sessionFile ("Good");
    makeChannels (2);
    ASSERT_TRUE (sessions().writeRackToFile (good, false));
    const auto goodText = good.loadFileAsString();

    struct Case
    {
        const char* what;
        juce::String content;
        bool accepted;
        int channelsAfter;
        juce::String logLine; // followed by the file's path unless it is empty
    };

    const juce::String bareRack = "<rack schemaVersion=\"1\"><Channel type=\"mono\"/></rack>";
    const juce::String withSetup = "<Session><Rack/><DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"\" "
                                   "audioInputDeviceName=\"\" audioDeviceRate=\"48000.0\" "
                                   "audioDeviceBufferSize=\"128\"/></Session>";

    const Case cases[] = {
        { "truncated", goodText.substring (0, goodText.length() / 2), false, 4, "SessionManager: failed to parse XML from " },
        { "empty", "", false, 4, "SessionManager: failed to parse XML from " },
        { "channel root", "<Channel type=\"mono\"/>", false, 4, "SessionManager: unrecognised root element 'Channel' in " },
        { "no rack", "<Session schemaVersion=\"2\"/>", false, 4, "SessionManager: <Session> file has no <Rack> child" },
        { "bare rack", bareRack, true, 1, {} },
        { "device setup", withSetup, true, 0, {} },
    };

    const auto file = home.root().getChildFile ("case.kosn");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        makeChannels (4);
        engine->snapshotManager.clear();
        engine->snapshotManager.snapshots.add (new ko::SnapshotManager::Snapshot());
        engine->snapshotManager.currentIndex = 0;
        ASSERT_TRUE (file.replaceWithText (c.content));

        EXPECT_EQ (sessions().loadRackFromFile (file), c.accepted);
        EXPECT_EQ (rack().channels.size(), c.channelsAfter);

        if (c.logLine.isNotEmpty())
        {
            EXPECT_TRUE (log.contains (c.logLine + (c.logLine.endsWith ("child") ? juce::String() : file.getFullPathName())));
        }

        // A file without snapshots clears them; a refused one leaves them.
        EXPECT_EQ (engine->snapshotManager.snapshots.size(), c.accepted ? 0 : 1);
    }

    ASSERT_NE (sessions().lastDeviceInfo, nullptr);
    EXPECT_EQ (sessions().lastDeviceInfo->getStringAttribute ("driver"), "JACK");
    EXPECT_EQ (sessions().lastDeviceInfo->getStringAttribute ("sampleRate"), "48000.0");
    EXPECT_EQ (sessions().lastDeviceInfo->getStringAttribute ("bufferSize"), "128");
}
} // namespace
