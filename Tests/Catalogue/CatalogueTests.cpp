/*
 * These tests drive the plugin catalogue manager through its settings file, and mostly follow one
 * path: fill the manager or plant raw text in the settings, restart through the fixture, then
 * check what the new manager loaded. Others count writes to the settings file, capture the log,
 * run several threads against one manager, or check which plugins are offered and may be loaded.
 * Tests reach straight into the manager's containers under listMutex where no public call sets
 * them up. A reference from start() or restart() dies with the next stop() or restart(), so each
 * restart needs its new reference.
 */
#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include "Support/SettingsWriteCounter.h"
#include "Foundation/ProcessMode.h"
#include "Foundation/SettingsOptions.h"
#include "Catalogue/PluginScanManager.h"
#include "CatalogueFixture.h"
#include "Support/HomeTest.h"
#include "Support/LogCapture.h"
#include "Support/PluginPaths.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

namespace
{
using ko::test::makePlugin;
using ko::PluginScanManager;

// Asks JUCE's VST3 format to open a real plugin file, so the result carries the identifiers a
// genuine scan would give. It is empty when nothing is found in the file, so callers assert on
// that before they use getFirst().
juce::Array<juce::PluginDescription> describeZam (const juce::String& name)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, ko::test::zamPlugin (name).getFullPathName());

    juce::Array<juce::PluginDescription> result;
    // The OwnedArray deletes its descriptions on return, so they are copied by value into the
    // result.
    for (auto* d : found)
        result.add (*d);
    return result;
}

// The settings file keeps XML-looking values as elements, so compare them as XML.
juce::String normalised (const juce::String& text)
{
    // Well-formed XML is reduced to one line without a header, so layout differences do not count.
    // Text that does not parse, such as an unclosed tag or a bare 42, comes back unchanged and is
    // compared literally.
    if (const auto xml = juce::parseXML (text))
        return xml->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
    return text;
}

// Gives the identifier with its case kept, as used for the bypass, exclusion and My list keys. The
// crasher sets hold the lower-cased form instead, so this helper does not fit them.
std::string idOf (const juce::PluginDescription& d)
{
    return d.createIdentifierString().toStdString();
}

using ko::test::SettingsWriteCounter;

//==============================================================================
using CatalogueTest = ko::test::CatalogueFixture;

//==============================================================================
TEST_F (CatalogueTest, ListsSurviveARestartThroughTheSettingsFile)
{
    auto& m = start();

    const auto zams = describeZam ("ZaMaximX2");
    ASSERT_FALSE (zams.isEmpty());
    const auto maxim = zams.getFirst();
    const auto comp = makePlugin ("Comp", "/opt/vst3/Comp.vst3", 0x1234);
    const auto gate = makePlugin ("Gate", "/opt/vst3/Gate.vst3", 0x5678);
    m.knownList.addType (maxim);
    m.knownList.addType (comp);
    m.knownList.addType (gate);
    m.knownList.addToBlacklist ("/opt/vst3/Broken.vst3");

    // The two escaped bytes are one accented letter in UTF-8. The explicit CharPointer_UTF8 is
    // needed because juce::String expects plain ASCII from a bare char pointer.
    m.setUserBlacklisted (comp, true, juce::CharPointer_UTF8 ("cruje en directo \xc3\xa1"));
    m.setUserBlacklisted (gate, true, {});
    ASSERT_TRUE (m.setInMyList (maxim, true));
    {
        // The scope ends before saveToProperties(): std::mutex is not recursive, so a save that
        // locks listMutex would hang if this thread still held it.
        const std::lock_guard<std::mutex> lock (m.listMutex);
        m.pluginTimeBypass[idOf (maxim)] = 2.5;
        m.excludedPlugins.insert (idOf (gate));
        m.scanFailedFiles.insert ("/opt/vst3/failed.vst3");
        m.dawLockedFiles.insert ("/opt/daw/vst3/own.vst3");
        // Both numbers are larger than 32 bits can hold, so a size or time narrowed on its way
        // through the file would show up below.
        m.scannedFileFingerprints["/opt/vst3/comp.vst3"] = { 123456789012LL, 1700000000123LL };
        m.auComponentVersions["aufx,comp,vorn"] = -3;
        m.inHostProbeCrashers.insert (gate.createIdentifierString().toLowerCase().toStdString());
        m.myListMigrated = true;
    }
    m.saveToProperties();

    // An empty reason is saved without the attribute.
    const auto blacklistXml = settings().getXmlValue ("userBlacklistedPlugins");
    ASSERT_NE (blacklistXml, nullptr);
    // One comparison covers both entries: comp's id differs from gate's, so its reason attribute
    // must be there, while gate's must be absent.
    for (auto* e : blacklistXml->getChildIterator())
        EXPECT_EQ (e->hasAttribute ("reason"), e->getStringAttribute ("id") != gate.createIdentifierString());

    // From here m refers to a destroyed manager; only again may be used.
    auto& again = restart();

    EXPECT_EQ (again.knownList.getNumTypes(), 3);
    EXPECT_TRUE (again.knownList.getBlacklistedFiles().contains ("/opt/vst3/Broken.vst3"));
    EXPECT_TRUE (again.isUserBlacklisted (comp));
    EXPECT_EQ (again.getUserBlacklistReason (comp),
               juce::String (juce::CharPointer_UTF8 ("cruje en directo \xc3\xa1")));
    EXPECT_TRUE (again.isUserBlacklisted (gate));
    EXPECT_TRUE (again.getUserBlacklistReason (gate).isEmpty());
    EXPECT_TRUE (again.isInMyList (maxim));
    EXPECT_DOUBLE_EQ (again.getTimeBypassSeconds (maxim), 2.5);

    // Taken only after the calls to the manager's own query methods above, which could not lock
    // the mutex again from this thread. What follows reads the containers directly.
    const std::lock_guard<std::mutex> lock (again.listMutex);
    EXPECT_TRUE (again.myListMigrated);
    EXPECT_EQ (again.excludedPlugins, ko::CatalogueKeySet ({ idOf (gate) }));
    EXPECT_EQ (again.scanFailedFiles, ko::CatalogueKeySet ({ "/opt/vst3/failed.vst3" }));
    EXPECT_EQ (again.dawLockedFiles, ko::CatalogueKeySet ({ "/opt/daw/vst3/own.vst3" }));
    ASSERT_EQ (again.scannedFileFingerprints.count ("/opt/vst3/comp.vst3"), 1u);
    EXPECT_EQ (again.scannedFileFingerprints["/opt/vst3/comp.vst3"],
               (ko::FileFingerprint { 123456789012LL, 1700000000123LL }));
    EXPECT_EQ (again.auComponentVersions["aufx,comp,vorn"], -3);
    EXPECT_EQ (again.inHostProbeCrashers.size(), 1u);
}

TEST_F (CatalogueTest, CatalogueKeepsItsOrderAcrossRestarts)
{
    const auto namesOf = [] (const PluginScanManager& m)
    {
        juce::StringArray names;
        for (const auto& d : m.knownList.getTypes())
            names.add (d.name + " " + d.version);
        return names.joinIntoString (", ");
    };

    // The same plugin twice: the later entry wins, in the earlier one's place.
    auto first = makePlugin ("Comp", "/opt/vst3/Comp.vst3", 0x1234, "Vornwick", "VST3", "1.0.0");
    // Gate sits between the two Comp entries so that the order can be checked. Only the version
    // differs in the second Comp; file and uid are the same, which makes it the same plugin.
    auto gate = makePlugin ("Gate", "/opt/vst3/Gate.vst3", 0x5678);
    auto second = first;
    second.version = "2.0.0";
    juce::XmlElement stored ("KNOWNPLUGINS");
    // addChildElement takes ownership of a raw pointer, hence the release().
    for (const auto& d : { first, gate, second })
        stored.addChildElement (d.createXml().release());
    // The list is written before any manager exists, so it is loading that meets the duplicate.
    // Passing the entries one by one to addType, which puts new ones first, would give Gate, Comp
    // 2.0.0 instead of the expected order.
    settings().setValue ("knownPlugins", &stored);
    settings().saveIfNeeded();

    EXPECT_EQ (namesOf (start()), "Comp 2.0.0, Gate 1.0.0");
    EXPECT_EQ (namesOf (restart()), "Comp 2.0.0, Gate 1.0.0");
    EXPECT_EQ (namesOf (restart()), "Comp 2.0.0, Gate 1.0.0");
}

TEST_F (CatalogueTest, LoadToleratesOddEntriesTheWayTheStoredFormsAllow)
{
    // Times of zero or below are dropped, the second entry for c replaces the first so 4 remains,
    // and the entry without an id is ignored.
    storeRaw ("pluginTimeBypass",
              "<TimeBypass><T id=\"a\" sec=\"0\"/><T id=\"b\" sec=\"-1\"/>"
              "<T id=\"c\" sec=\"1.5\"/><T id=\"c\" sec=\"4\"/><T sec=\"3\"/></TimeBypass>");
    // Here negative numbers are valid and only zero is dropped, unlike the bypass times above. The
    // unfamiliar root name X does not matter.
    storeRaw ("auComponentVersions", "<X><A id=\"zero\" v=\"0\"/><A id=\"neg\" v=\"-3\"/></X>");
    // Tag names are not checked in this list: the p attribute alone decides, so Odd and Other both
    // count and the empty F is skipped.
    storeRaw ("scanFailedFiles", "<Whatever><Odd p=\"/a.vst3\"/><Other p=\"/b.vst3\"/><F/></Whatever>");
    storeRaw ("knownPlugins", "<NOTPLUGINS><PLUGIN name=\"x\"/></NOTPLUGINS>");

    auto& m = start();

    EXPECT_EQ (m.knownList.getNumTypes(), 0);
    const std::lock_guard<std::mutex> lock (m.listMutex);
    EXPECT_EQ (m.pluginTimeBypass, (ko::CatalogueKeyMap<double> { { "c", 4.0 } }));
    EXPECT_EQ (m.auComponentVersions, (ko::CatalogueKeyMap<juce::int64> { { "neg", -3 } }));
    EXPECT_EQ (m.scanFailedFiles, ko::CatalogueKeySet ({ "/a.vst3", "/b.vst3" }));
}

TEST_F (CatalogueTest, ThresholdIsKeptWithinItsRange)
{
    // The accepted range is 1 to 100000, and values outside it move to the nearer end: -5 becomes
    // 1 and 250000 becomes 100000. A null text stands for a missing key, which gives the default
    // of 60.
    const std::pair<const char*, int> cases[]
        = { { "0", 1 }, { "-5", 1 }, { "250000", 100000 }, { "75", 75 }, { nullptr, 60 } };
    for (const auto& [stored, expected] : cases)
    {
        if (stored != nullptr)
            storeRaw ("highLatencyThresholdMs", stored);
        else
            settings().removeValue ("highLatencyThresholdMs");

        EXPECT_EQ (start().highLatencyThresholdMs.load(), expected) << (stored ? stored : "missing");
        // Only the manager goes, not the settings store: stop() would also reset properties, which
        // storeRaw() and settings() dereference on the next round.
        manager.reset();
    }
}

//==============================================================================
// One damaged value must cost that value only: the other lists load, the damage is logged
// with its key, and the stored text survives the saves that follow under "<key>.bad".
struct Damage
{
    // Names the settings entry to damage, and also serves as the label in failure output and in
    // the generated test name.
    const char* key;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Damage. Without it the parameter would be printed as raw bytes, here pointer values that say
// nothing about the case.
void PrintTo (const Damage& damage, std::ostream* os)
{
    *os << damage.key;
}

class CatalogueDamageTest : public CatalogueTest, public ::testing::WithParamInterface<Damage>
{
};

TEST_P (CatalogueDamageTest, DamagedValueCostsOnlyItsOwnList)
{
    // The test has three stages: save a healthy set of lists, replace one stored value with
    // damaged text, and load again. A final edit and restart then show that later saves leave the
    // rescued text alone.
    const auto damage = GetParam();
    const auto comp = makePlugin ("Comp", "/opt/vst3/Comp.vst3", 0x1234);
    const auto gate = makePlugin ("Gate", "/opt/vst3/Gate.vst3", 0x5678);

    {
        // The block makes the lock guard release listMutex before stop() destroys the manager that
        // owns it.
        auto& m = start();
        m.knownList.addType (comp);
        m.knownList.addType (gate);
        m.setUserBlacklisted (gate, true, "hum");
        m.setInMyList (comp, true);
        const std::lock_guard<std::mutex> lock (m.listMutex);
        m.myListMigrated = true; // as after the first start with a catalogue
        // No explicit save follows these direct changes. The checks after the restart rely on the
        // manager storing them when stop() destroys it.
        m.pluginTimeBypass[idOf (comp)] = 1.0;
        m.scannedFileFingerprints["/opt/vst3/comp.vst3"] = { 10, 20 };
    }
    stop();
    // Damage is planted only after the old manager is gone, since its closing save would overwrite
    // it. The store must be reopened first because storeRaw() works through properties.
    openSettings();
    storeRaw (damage.key, damage.text);

    // Capturing starts before start(), because the warning is logged while the settings are
    // loaded.
    ko::test::LogCapture log;
    auto& m = start();

    EXPECT_TRUE (log.contains ("[WARN]") && log.contains (juce::String ("\"") + damage.key + "\"")) << damage.key;
    const juce::String key (damage.key);
    EXPECT_EQ (normalised (settings().getValue (key + ".bad")), normalised (damage.text));

    // Every list but the damaged one is as it was saved.
    EXPECT_EQ (m.knownList.getNumTypes() == 2, key != "knownPlugins");
    // These checks compare two truths. With userBlacklistedPlugins damaged, the right side is
    // false, so the reason must no longer be "hum"; with another key damaged it must still be
    // there.
    EXPECT_EQ (m.getUserBlacklistReason (gate) == "hum", key != "userBlacklistedPlugins");
    // A My list that cannot be read is seeded again from the catalogue, which switches
    // "show all" off; comp, not blacklisted, is in it either way.
    EXPECT_TRUE (m.isInMyList (comp));
    EXPECT_EQ (m.showAllPlugins.load(), key != "myListPlugins");
    EXPECT_EQ (m.getTimeBypassSeconds (comp) == 1.0, key != "pluginTimeBypass");
    {
        const std::lock_guard<std::mutex> lock (m.listMutex);
        EXPECT_EQ (m.scannedFileFingerprints.count ("/opt/vst3/comp.vst3") == 1, key != "scannedFileFingerprints");
    }

    // The user edits; the lists are saved again, the damaged text stays recoverable.
    m.setInMyList (gate, false);
    // After this restart the key itself must hold a fresh value while the .bad copy is unchanged,
    // so the save neither put the damage back nor rescued over the first copy.
    auto& again = restart();
    EXPECT_EQ (normalised (settings().getValue (key + ".bad")), normalised (damage.text));
    EXPECT_NE (normalised (settings().getValue (key)), normalised (damage.text));
    EXPECT_TRUE (again.isInMyList (comp));
}

// The cases cover text cut off in mid-tag, text that is not XML, an unexpected child element, and
// attributes that are not numbers. The index is part of each name because knownPlugins occurs
// twice and test names within a suite must be unique.
INSTANTIATE_TEST_SUITE_P (
    EachKind, CatalogueDamageTest,
    ::testing::Values (Damage { "myListPlugins", "<MyList migrated=\"1\"><M id=" }, Damage { "knownPlugins", "42" },
                       Damage { "knownPlugins", "<KNOWNPLUGINS><PLUGIN name=\"a\"/><BOGUS/></KNOWNPLUGINS>" },
                       Damage { "userBlacklistedPlugins", "<UserBlacklist><B id=\"x\"" },
                       Damage { "pluginTimeBypass", "<TimeBypass><T id=\"a\" sec=\"abc\"/></TimeBypass>" },
                       Damage { "scannedFileFingerprints",
                                "<ScannedFingerprints><F k=\"/p\" sz=\"12kB\" mt=\"1\"/></ScannedFingerprints>" }),
    [] (const auto& info) { return juce::String (info.param.key).toStdString() + std::to_string (info.index); });

// The preflight results are used only together, and always saved together at the end: a
// damaged cache must not take the verdicts' stored text down with it.
TEST_F (CatalogueTest, DamagedPreflightCacheAndVerdictsAreBothKept)
{
    const juce::String cache ("<Preflight><V id="), verdicts ("<PreflightVerdicts><P id=");
    storeRaw ("preflightValidatedCache", cache);
    storeRaw ("preflightVerdicts", verdicts);

    // A plain start and stop is enough to rescue both texts. The store is then reopened because
    // stop() dropped it, so the values are read back from the file rather than from memory.
    start();
    stop();
    openSettings();

    EXPECT_EQ (settings().getValue ("preflightValidatedCache.bad"), cache);
    EXPECT_EQ (settings().getValue ("preflightVerdicts.bad"), verdicts);
}

TEST_F (CatalogueTest, DamagedSwitchesAndNumbersFallBackToTheirDefaults)
{
    storeRaw ("showAllPlugins", "perhaps");
    storeRaw ("highLatencyThresholdMs", "lots");
    // This one is valid, and serves as the control: it must be taken as false and must not be
    // mentioned in the log.
    storeRaw ("scanDefaultVst3Folder", "false");

    ko::test::LogCapture log;
    auto& m = start();

    EXPECT_TRUE (m.showAllPlugins.load());
    EXPECT_EQ (m.highLatencyThresholdMs.load(), 60);
    EXPECT_FALSE (m.scanDefaultVst3Folder.load());
    EXPECT_TRUE (log.contains ("\"showAllPlugins\""));
    EXPECT_TRUE (log.contains ("\"highLatencyThresholdMs\""));
    EXPECT_FALSE (log.contains ("\"scanDefaultVst3Folder\""));
}

//==============================================================================
TEST_F (CatalogueTest, EditsSaveAtOnceOutsideABatchAndOnceAtTheEndOfOne)
{
    auto& m = start();
    const auto a = makePlugin ("A", "/opt/vst3/A.vst3", 1);
    const auto b = makePlugin ("B", "/opt/vst3/B.vst3", 2);
    const auto c = makePlugin ("C", "/opt/vst3/C.vst3", 3);
    // Created after start(), so writes made while loading are not counted.
    SettingsWriteCounter counter (home.settingsFile());

    m.setInMyList (a, true);
    m.setUserBlacklisted (b, true, "noisy");
    m.removeFileFromBlacklist ("/opt/vst3/Old.vst3"); // saves, but finds nothing changed to write
    m.setInMyList (c, true);
    // Four calls have been made by now but only three writes are expected, because the removal
    // changed nothing.
    const auto unbatched = counter.writes();

    // Starts at a value the check below rejects, so zero can only come from a real count.
    int insideBatch = -1;
    {
        PluginScanManager::ScopedExclusionBatch outer (m);
        m.setInMyList (c, false);
        {
            // A nested batch must not save when it closes; only the end of the outermost one does.
            PluginScanManager::ScopedExclusionBatch inner (m);
            m.setUserBlacklisted (a, true, "moved");
            m.setInMyList (b, false);
            m.setUserBlacklisted (b, false, {});
        }
        // Read while outer is still open but inner has ended, which is the moment a wrongly nested
        // save would show. The single write comes when outer is destroyed just after.
        insideBatch = counter.writes() - unbatched;
    }

    EXPECT_EQ (unbatched, 3);
    EXPECT_EQ (insideBatch, 0);
    EXPECT_EQ (counter.writes() - unbatched, 1);
    EXPECT_FALSE (m.exclusionSavePending.load());
    EXPECT_EQ (m.exclusionBatchDepth.load(), 0);
}

TEST_F (CatalogueTest, RefusedMyListAdditionWritesNothing)
{
    auto& m = start();
    const auto a = makePlugin ("A", "/opt/vst3/A.vst3", 1);
    m.setInMyList (a, true);
    m.setUserBlacklisted (a, true, "broken");
    EXPECT_FALSE (m.isInMyList (a)); // blacklisting takes it out of My list

    // Counting starts after the setup edits, so the refused addition must leave it at 0 and
    // lifting the blacklisting brings it to 1.
    SettingsWriteCounter counter (home.settingsFile());
    EXPECT_FALSE (m.setInMyList (a, true));
    EXPECT_FALSE (m.isInMyList (a));
    EXPECT_EQ (counter.writes(), 0);

    m.setUserBlacklisted (a, false, {});
    EXPECT_FALSE (m.isInMyList (a)); // un-blacklisting does not put it back
    EXPECT_EQ (counter.writes(), 1);
}

TEST_F (CatalogueTest, SuppressedWritesLeaveEveryFileAlone)
{
    const auto a = makePlugin ("A", "/opt/vst3/A.vst3", 1);
    // An unreadable value would normally be copied to a .bad entry on loading. Planting one checks
    // that loading, too, stays silent while writes are suppressed.
    storeRaw ("myListPlugins", "<MyList><M id=");
    const auto before = home.settingsFile().loadFileAsString();
    const auto latencyFile = home.settingsFile().getSiblingFile ("latency-db.json");
    const auto journal = home.settingsFile().getSiblingFile ("KOStagebay.scanjournal");
    ASSERT_TRUE (journal.replaceWithText ("<ScanJournal/>"));

    // Set before start() because loading can write. The flag is global to the process, so it is
    // cleared again afterwards or later tests would save nothing.
    ko::gSettingsWritesSuppressed.store (true);
    {
        auto& m = start();
        m.knownList.addType (a);
        m.setUserBlacklisted (a, true, "x");
        m.setReportedLatencySamples (a, 64, 48000);
        {
            PluginScanManager::ScopedExclusionBatch batch (m);
            m.setInMyList (a, false);
        }
        m.saveToProperties();
        m.flushSaveNow();
        // The manager is destroyed while suppression is still on, which covers the save it makes
        // on the way out.
        stop();
    }
    ko::gSettingsWritesSuppressed.store (false);

    EXPECT_EQ (home.settingsFile().loadFileAsString(), before);
    EXPECT_FALSE (latencyFile.exists());
    EXPECT_TRUE (journal.existsAsFile());
}

TEST_F (CatalogueTest, FullSaveRemovesTheJournal)
{
    auto& m = start();
    const auto journal = home.settingsFile().getSiblingFile ("KOStagebay.scanjournal");
    // No save has necessarily happened yet, so the settings folder may not exist, and the journal
    // could not be written without it.
    ASSERT_TRUE (journal.getParentDirectory().createDirectory());
    ASSERT_TRUE (journal.replaceWithText ("<ScanJournal/>"));
    m.saveToProperties();
    EXPECT_FALSE (journal.exists());
}

//==============================================================================
TEST_F (CatalogueTest, StoredLatencyWinsOverTheDatabaseAndUnmeasurableMarksClear)
{
    auto& m = start();
    const auto a = makePlugin ("A", "/opt/vst3/A.vst3", 1);
    const auto b = makePlugin ("B", "/opt/vst3/B.vst3", 2);

    // -1 means that no latency is known. It differs from -2, used below for a plugin whose latency
    // could not be measured.
    EXPECT_EQ (m.getReportedLatencySamples (a), -1);
    m.latencyDb.setUser (a, 100, 0);
    EXPECT_EQ (m.getReportedLatencySamples (a), 100); // nothing stored: the database answers

    m.setReportedLatencySamples (a, 64, 0);
    m.latencyDb.setUser (a, 999, 0);
    EXPECT_EQ (m.getReportedLatencySamples (a), 64); // stored value wins
    {
        const std::lock_guard<std::mutex> lock (m.listMutex);
        // Only the setReportedLatencySamples() call is journalled. The two direct setUser() calls
        // on the database leave no entry, so the size is 1.
        ASSERT_EQ (m.journalLatencies.size(), 1u);
        EXPECT_EQ (m.journalLatencies[0].identifier, idOf (a));
        EXPECT_EQ (m.journalLatencies[0].samples, 64);
    }

    m.setReportedLatencySamples (a, -2, 48000);
    m.setReportedLatencySamples (b, 480, 48000);
    EXPECT_EQ (m.latencyDb.find (a), -2);

    // Both plugins are passed in, but only a carries -2 and is reset to unknown; b keeps its real
    // measurement of 480.
    m.clearUnmeasurableLatencies ({ a, b });
    EXPECT_EQ (m.getReportedLatencySamples (a), -1); // gone from the run and the user records
    EXPECT_EQ (m.getReportedLatencySamples (b), 480);

    // Measured values reach the user latency file with the full save, and come back from it.
    m.maybeIncrementalSave();
    auto& again = restart();
    EXPECT_EQ (again.getReportedLatencySamples (b), 480);
    EXPECT_EQ (again.getReportedLatencySamples (a), -1);
}

//==============================================================================
TEST_F (CatalogueTest, AppendLogKeepsTheLastThousandLinesAndWritesTheAppLog)
{
    auto& m = start();
    ko::test::LogCapture log;

    for (int i = 0; i < 1500; ++i)
        m.appendLog ("scan line " + juce::String (i));

    const auto lines = m.getLogLines();
    ASSERT_EQ (lines.size(), 1000);
    EXPECT_EQ (lines[0], "scan line 500");
    EXPECT_EQ (lines[999], "scan line 1499");
    EXPECT_TRUE (log.contains ("scan line 0"));
    EXPECT_TRUE (log.contains ("scan line 1499"));
}

TEST_F (CatalogueTest, ScannerAndMessageThreadsShareTheListsAndTheLog)
{
    auto& m = start();
    const auto a = makePlugin ("A", "/opt/vst3/A.vst3", 1);
    m.knownList.addType (a);

    // What a scan does from its threads while the user edits on another.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        // The loop counter is captured by value, as it changes while the threads run. The manager
        // can be captured by reference because the threads are joined before the test ends.
        threads.emplace_back (
            [&m, t]
            {
                for (int i = 0; i < 250; ++i)
                {
                    const auto d
                        = makePlugin ("P" + juce::String (t), "/opt/vst3/P" + juce::String (t) + ".vst3", 100 + t);
                    // Each thread reports only for its own plugin, so the last value is certain to
                    // be 249 however the threads interleave.
                    m.setReportedLatencySamples (d, i, 48000);
                    m.appendLog ("thread " + juce::String (t) + " line " + juce::String (i));
                    // True for i = 0, 50, 100, 150 and 200, so each thread opens five batches that
                    // compete for the shared depth counter and alternately adds and removes its
                    // plugin.
                    if (i % 50 == 0)
                    {
                        PluginScanManager::ScopedExclusionBatch batch (m);
                        m.setInMyList (d, (i / 50) % 2 == 0);
                        m.saveToProperties();
                    }
                }
            });
    }
    // The last round has i = 49, which is odd, so a ends up not blacklisted, as checked after the
    // join.
    for (int i = 0; i < 50; ++i)
    {
        m.setUserBlacklisted (a, i % 2 == 0, "toggle");
        // Only a was added to the catalogue, so the answer is one entry, or none while it is
        // blacklisted. The threads' plugins never enter knownList.
        EXPECT_LE (m.getIncludedTypes().size(), 1);
    }
    // Joining comes before the final checks so that they see finished work; destroying a
    // std::thread that is still joinable would end the process.
    for (auto& thread : threads)
        thread.join();

    // Four threads with 250 lines each make exactly the 1000 the log can hold.
    EXPECT_EQ (m.getLogLines().size(), 1000);
    EXPECT_FALSE (m.isUserBlacklisted (a));
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ (m.getReportedLatencySamples (
                       makePlugin ("P" + juce::String (t), "/opt/vst3/P" + juce::String (t) + ".vst3", 100 + t)),
                   249);
    EXPECT_EQ (m.exclusionBatchDepth.load(), 0);
}

//==============================================================================
TEST_F (CatalogueTest, ResolveForLoadingReturnsTheCataloguedDescriptionOrRefuses)
{
    auto& m = start();
    const auto zams = describeZam ("ZaMaximX2");
    ASSERT_FALSE (zams.isEmpty());

    const auto ok = zams.getFirst();
    const auto listed = makePlugin ("Listed", "/opt/vst3/Listed.vst3", 11);
    const auto crasher = makePlugin ("Crasher", "/opt/vst3/Crasher.vst3", 12);
    // The path has VST3 in capitals while the failed set below holds it in lower case, so the
    // lookup has to ignore case. The DAW path is set up the same way.
    const auto failed = makePlugin ("Failed", "/opt/VST3/Failed.vst3", 13);
    const auto juceFailed = makePlugin ("JuceFailed", "/opt/vst3/JuceFailed.vst3", 14);
    const auto daw = makePlugin ("Daw", "/opt/DAW/Daw.vst3", 15);
    const auto unknown = makePlugin ("Unknown", "/opt/vst3/Unknown.vst3", 16);
    const auto loadCrasher = makePlugin ("LoadCrasher", "/opt/vst3/LoadCrasher.vst3", 17);

    // The plugin named unknown is left out on purpose, to give the case of a request the catalogue
    // does not have.
    for (const auto& d : { ok, listed, crasher, failed, juceFailed, daw, loadCrasher })
        m.knownList.addType (d);
    m.knownList.addToBlacklist (juceFailed.fileOrIdentifier);
    m.setUserBlacklisted (listed, true, "clicks");
    {
        const std::lock_guard<std::mutex> lock (m.listMutex);
        m.inHostProbeCrashers.insert (crasher.createIdentifierString().toLowerCase().toStdString());
        // loadCrasher is put in both crasher sets, and the message about loading is the one
        // expected: it takes precedence over the one about measuring latency.
        m.inHostProbeCrashers.insert (loadCrasher.createIdentifierString().toLowerCase().toStdString());
        m.inHostLoadCrashers.insert (loadCrasher.createIdentifierString().toLowerCase().toStdString());
        m.scanFailedFiles.insert ("/opt/vst3/failed.vst3");
        m.dawLockedFiles.insert ("/opt/daw/daw.vst3");
    }

    struct Case
    {
        juce::PluginDescription requested;
        const char* reasonPart; // null: loads
    };
    const Case cases[] = { { ok, nullptr },
                           { listed, "blacklist" },
                           { crasher, "crashed the host while its latency was measured" },
                           { loadCrasher, "crashed the host while it was being loaded" },
                           { failed, "failed" },
                           { juceFailed, "failed" },
                           { daw, "another" },
                           { unknown, "catalogue" } };

    for (const auto& c : cases)
    {
        juce::String reason;
        const auto resolved = m.resolveForLoading (c.requested, reason);
        if (c.reasonPart == nullptr)
        {
            ASSERT_TRUE (resolved.has_value()) << c.requested.name << ": " << reason;
            EXPECT_TRUE (reason.isEmpty());
        }
        else
        {
            EXPECT_FALSE (resolved.has_value()) << c.requested.name;
            EXPECT_TRUE (reason.contains (c.reasonPart)) << c.requested.name << ": " << reason;
        }
    }

    juce::String reason;
    // The user's own words must be part of the refusal. The order of the two operands matters,
    // since the call on the left fills reason before the right side reads it.
    EXPECT_TRUE (m.resolveForLoading (listed, reason) == std::nullopt && reason.contains ("clicks"));

    // The catalogue's own description comes back, not the caller's copy.
    auto stale = ok;
    // Neither the descriptive name nor the version is part of JUCE's identifier string, so the
    // altered copy still identifies the same plugin.
    stale.descriptiveName = "stale copy";
    stale.version = "0.0.1";
    const auto resolved = m.resolveForLoading (stale, reason);
    ASSERT_TRUE (resolved.has_value());
    EXPECT_EQ (resolved->descriptiveName, ok.descriptiveName);
    EXPECT_EQ (resolved->version, ok.version);
}

//==============================================================================
TEST_F (CatalogueTest, IncludedTypesFollowTheListsAndKeepOneEntryPerPlugin)
{
    auto& m = start();
    const auto tmp = home.root().getChildFile ("plugins");
    tmp.createDirectory();

    // Three entries share the name Comp. The two VST3 ones compete by the version in their file
    // names, 1.2 against 1.10, while the AudioUnit counts as a separate plugin.
    const auto older = makePlugin ("Comp", "/opt/vst3/Comp 1.2.vst3", 1);
    const auto other = makePlugin ("Gate", "/opt/vst3/Gate.vst3", 2);
    const auto newer = makePlugin ("Comp", "/opt/vst3/Comp 1.10.vst3", 3);
    const auto au = makePlugin ("Comp", "aufx,comp,vorn", 4, "Vornwick", "AudioUnit");

    // Same rank: the file modified later stays, although the older one comes first.
    const auto fresh = tmp.getChildFile ("Verb.vst3");
    const auto stale = tmp.getChildFile ("Verb-old.vst3");
    fresh.create();
    stale.create();
    // Neither file name yields a version number, so the ranks tie. The dates are set two days
    // apart so that file creation times cannot blur the result.
    fresh.setLastModificationTime (juce::Time::getCurrentTime());
    stale.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::days (2));
    const auto verbFresh = makePlugin ("Verb", fresh.getFullPathName(), 5);
    // Different case and a trailing space still make this the same plugin as Verb, so only one of
    // the two may be offered.
    const auto verbStale = makePlugin ("VERB ", stale.getFullPathName(), 6);

    // The catalogue puts each new entry first: this gives older, other, newer, au, verbStale, verbFresh.
    for (const auto& d : { verbFresh, verbStale, au, newer, other, older })
        m.knownList.addType (d);

    auto names = [] (const juce::Array<juce::PluginDescription>& types)
    {
        juce::StringArray result;
        for (const auto& d : types)
            result.add (d.fileOrIdentifier.fromLastOccurrenceOf ("/", false, false));
        return result.joinIntoString (";");
    };

    // Comp 1.10 has rank 1010000 and beats 1.2 with 1002000, so numbers are compared by part and
    // not as decimals. Survivors keep their catalogue positions.
    EXPECT_EQ (names (m.getIncludedTypes()), "Gate.vst3;Comp 1.10.vst3;aufx,comp,vorn;Verb.vst3");

    m.setUserBlacklisted (newer, true, {});
    // Blacklisting is applied before duplicates are dropped, so the older Comp takes over instead
    // of vanishing along with the newer one.
    EXPECT_EQ (names (m.getIncludedTypes()), "Comp 1.2.vst3;Gate.vst3;aufx,comp,vorn;Verb.vst3");

    // Once My list exists and "show all" is off, only My list is offered, never blacklisted ones.
    m.setInMyList (other, true);
    {
        const std::lock_guard<std::mutex> lock (m.listMutex);
        // Inserted directly because setInMyList() refuses a blacklisted plugin. This creates the
        // conflicting state in which the blacklist must still win.
        m.myListPlugins.insert (idOf (newer));
        m.myListMigrated = true;
    }
    m.showAllPlugins.store (false);
    EXPECT_EQ (names (m.getIncludedTypes()), "Gate.vst3");
}

TEST (CatalogueVersionRank, HighestNumberInTheFileName)
{
    const std::pair<const char*, juce::int64> cases[] = {
        { "/opt/vst3/Comp 1.2.vst3", 1002000 },
        { "/opt/vst3/Comp 1.10.vst3", 1010000 },
        { "/opt/vst3/Plug 2.vst3", 2000000 },
        { "/opt/vst3/Plug.vst3", -1 },
        { "/opt/vst3/Big 1234567.vst3", 123456000000LL },
        { "/opt/vst3/x64 Comp 3.1.vst3", 64000000 },
        { "/opt/Plugins 2/Comp.vst3", -1 },
        { "Tool 2.0.7.1", 2000007 },
        { "", -1 },
    };
    for (const auto& [path, rank] : cases)
        EXPECT_EQ (PluginScanManager::versionRankFromPath (path), rank) << path;
}

//==============================================================================
TEST_F (CatalogueTest, ScanResetForgetsFailedFilesAndCrashMarkers)
{
    auto& m = start();
    const auto logs = home.logFolder();
    logs.createDirectory();

    // The names probe the edges of the cleanup: probe-deadman files 0 to 63 go but 64 stays, and a
    // scan-skip file goes only with the .txt extension.
    const juce::StringArray removed { "scan-skip-a.txt", "scan-deadmansfile.txt", "probe-deadman-0.txt",
                                      "probe-deadman-63.txt" };
    const juce::StringArray kept { "probe-deadman-64.txt", "scan-skip-a.log", "app.log" };
    for (const auto& name : removed)
        logs.getChildFile (name).replaceWithText ("id");
    for (const auto& name : kept)
        logs.getChildFile (name).replaceWithText ("id");

    m.knownList.addToBlacklist ("/opt/VST3/Bad.vst3");
    {
        const std::lock_guard<std::mutex> lock (m.listMutex);
        m.inHostProbeCrashers.insert ("vst3-crasher-1-2");
        // Stored in lower case while the blacklist entry has capitals, so the one removal below
        // has to match both forms.
        m.scanFailedFiles.insert ("/opt/vst3/bad.vst3");
        m.scannedFileFingerprints["/opt/vst3/bad.vst3"] = { 1, 2 };
    }

    m.clearInHostCrashMarkers();
    // Taking a file off the blacklist must also drop its failed mark and its fingerprint.
    m.removeFileFromBlacklist ("/opt/VST3/Bad.vst3");

    for (const auto& name : removed)
        EXPECT_FALSE (logs.getChildFile (name).exists()) << name;
    for (const auto& name : kept)
        EXPECT_TRUE (logs.getChildFile (name).exists()) << name;

    EXPECT_TRUE (m.knownList.getBlacklistedFiles().isEmpty());
    // Checking after a restart shows that the cleared state reached the settings file and that
    // nothing old is loaded back.
    auto& again = restart();
    const std::lock_guard<std::mutex> lock (again.listMutex);
    EXPECT_TRUE (again.inHostProbeCrashers.empty());
    EXPECT_TRUE (again.scanFailedFiles.empty());
    EXPECT_TRUE (again.scannedFileFingerprints.empty());
}
} // namespace
