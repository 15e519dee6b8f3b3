#include "Catalogue/LatencyDatabase.h"
#include "Catalogue/ScanJournal.h"
#include "Foundation/SettingsOptions.h"
#include "Platform/RenameSyncWatch.h"
#include "Session/SessionFiles.h"

#include "SessionFixture.h"
#include "Support/SyncTrap.h"
#include "Support/WaitFor.h"

#include <functional>

namespace
{
class DurableWrites : public ko::test::SessionTest
{
};

// Each writer of a file the user would miss puts a new version in place so that a power
// cut right after it leaves the old or the new version whole: the new bytes are synced
// before the rename that replaces the file, and the folder holding the new name after it.
TEST_F (DurableWrites, NewVersionsAreSyncedBeforeTheirRenameAndTheFolderAfterIt)
{
    const auto folder = home.root().getChildFile ("files");
    ASSERT_TRUE (folder.createDirectory().wasOk());
    makeChannels (2);

    juce::PluginDescription plugin;
    plugin.pluginFormatName = "VST3";
    plugin.name = "P";
    plugin.uniqueId = 7;
    ko::LatencyDatabase latencies;
    juce::XmlElement journal ("KOSCANJOURNAL");

    struct Case
    {
        const char* what;
        juce::File file, temporary;
        std::function<bool()> write;
    };
    const auto session = folder.getChildFile ("session.kosn");
    const auto latencyFile = folder.getChildFile (ko::LatencyDatabase::userFileName);
    const auto journalFile = folder.getChildFile ("KOStagebay.scanjournal");
    const Case cases[] = {
        { "session", session, ko::SessionFiles::getTemporaryFile (session),
          [&] { return sessions().writeRackToFile (session, false); } },
        { "session with backups", session, ko::SessionFiles::getTemporaryFile (session),
          [&]
          {
              makeChannels (3);
              return sessions().writeRackToFile (session, true);
          } },
        { "latency database", latencyFile, folder.getChildFile ("latency-db.json.tmp"),
          [&]
          {
              latencies.setUser (plugin, 64, 48000);
              return latencies.saveUserToFileIfDirty (latencyFile) == ko::LatencyDatabase::saved;
          } },
        { "scan journal", journalFile, ko::ScanJournal::temporaryFileFor (journalFile),
          [&] { return ko::ScanJournal::write (journalFile, journal); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const ko::test::SyncTrap trap;
        ASSERT_TRUE (c.write());

        const int synced = trap.syncOf (c.temporary);
        const int renamed = trap.renameOf (c.temporary, c.file);
        ASSERT_GE (synced, 0) << trap.describe();
        ASSERT_GT (renamed, synced) << trap.describe();
        EXPECT_GE (trap.syncOf (folder, renamed + 1), 0) << trap.describe();
    }
}

// The settings file is JUCE's to write: it syncs the new version before its rename, and
// the folder is synced after it by a watch of our own.
TEST_F (DurableWrites, TheSettingsFolderIsSyncedAfterEachNewVersion)
{
    const auto settingsFile = home.root().getChildFile ("config").getChildFile ("KOStagebay.settings");
    auto options = ko::settingsOptions();
    const ko::platform::RenameSyncWatch watch (settingsFile);
    ASSERT_TRUE (watch.isWatching());

    juce::PropertiesFile settings (settingsFile, options);
    for (int save = 0; save < 2; ++save)
    {
        const ko::test::SyncTrap trap;
        settings.setValue ("uiLanguage", save == 0 ? "en" : "es");
        ASSERT_TRUE (settings.saveIfNeeded());

        const auto all = trap.events();
        int renamed = -1;
        for (int i = 0; i < (int) all.size(); ++i)
            if (! all[(size_t) i].isSync && all[(size_t) i].to == settingsFile.getFullPathName())
                renamed = i;
        ASSERT_GE (renamed, 0) << trap.describe();
        EXPECT_GE (trap.syncOf (juce::File (all[(size_t) renamed].path)), 0) << trap.describe();
        EXPECT_TRUE (ko::test::waitFor ([&] { return trap.syncOf (settingsFile.getParentDirectory(), renamed + 1) >= 0; },
                                        10000))
            << trap.describe();
    }
}
} // namespace
