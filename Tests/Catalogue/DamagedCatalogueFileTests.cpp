// The catalogue's own files as a crash, a full disk, another program or a hostile hand left
// them: each damaged file is logged and set aside under a name no earlier copy holds, the
// catalogue starts with what it still has, and nothing of the user's is written over.
#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include "Catalogue/LatencyDatabase.h"
#include "Catalogue/PluginScanManager.h"
#include "CatalogueFixture.h"
#include "Foundation/SettingsFileCheck.h"
#include "Support/LogCapture.h"

#include <random>
#include <string>
#include <vector>

namespace
{
using ko::test::makePlugin;
std::string bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    if (! file.loadFileAsData (block))
        return "<cannot be read>";
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

void writeBytes (const juce::File& file, const std::string& bytes)
{
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    ASSERT_TRUE (file.create().wasOk());
    if (! bytes.empty())
    {
        ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
    }
}

struct Damage
{
    const char* what;
    std::string bytes;
    const char* reason; // how the log names it
};

// What a reader meets after a crash in the middle of a write, a file of something else, a
// full disk, another encoding, or a file built to overflow the parser's stack.
std::vector<Damage> damageOf (const std::string& good, const std::string& deep, const char* truncatedReason)
{
    std::mt19937 random (7);
    std::string junk (4096, '\0');
    for (auto& c : junk)
        c = (char) (random() & 0xff);

    auto latin1 = good;
    latin1.insert (latin1.size() / 2, "Caf\xe9");

    return {
        { "truncated", good.substr (0, good.size() / 2), truncatedReason },
        { "junk", junk, "is not valid UTF-8 text" },
        { "empty", "", "is empty" },
        { "invalid UTF-8", latin1, "is not valid UTF-8 text" },
        { "200,000-deep nesting", deep, "is nested deeper than 256 levels" },
    };
}

class DamagedCatalogueFiles : public ko::test::CatalogueFixture
{
protected:
    // Joined as text, as the catalogue does.
    juce::File beside (const juce::String& name) const
    {
        return juce::File (home.settingsFile().getParentDirectory().getFullPathName() + "/" + name);
    }

    juce::File latencyFile() const { return beside ("latency-db.json"); }
    juce::File journalFile() const { return beside ("KOStagebay.scanjournal"); }

    // The user's catalogue, kept in the settings file.
    void storeCatalogue (std::initializer_list<juce::PluginDescription> plugins)
    {
        juce::KnownPluginList list;
        for (const auto& d : plugins)
            list.addType (d);
        storeRaw ("knownPlugins",
                  list.createXml()->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));
    }

    static constexpr const char* earlierCopy = "an earlier damaged copy";
};
} // namespace

//==============================================================================
TEST_F (DamagedCatalogueFiles, DamagedLatencyDatabaseIsSetAsideAndTheCatalogueGoesOn)
{
    const auto comp = makePlugin ("Comp", "/opt/vst3/Comp.vst3", 0x1234);
    storeCatalogue ({ comp });

    ko::LatencyDatabase::RecordMap records;
    ko::LatencyDatabase::Record r;
    r.fmt = "VST3";
    r.mfr = "Vornwick";
    r.name = "Comp";
    r.uid = "1234";
    r.ver = "1.0.0";
    r.lat[48000] = 32;
    records["any"] = r;
    const auto good = ko::LatencyDatabase::documentFor (records, "test").toStdString();
    const auto deep = "{\"schema\":1,\"entries\":" + std::string (200000, '[');

    for (const auto& damage : damageOf (good, deep, "is not valid JSON"))
    {
        SCOPED_TRACE (damage.what);
        stop(); // the last run's teardown saves: it ends before this run's file is written
        for (const auto& f :
             latencyFile().getParentDirectory().findChildFiles (juce::File::findFiles, false, "latency-db.json*"))
            f.deleteFile();
        writeBytes (beside ("latency-db.json.bad"), earlierCopy);
        writeBytes (latencyFile(), damage.bytes);

        ko::test::LogCapture log;
        openSettings();
        auto& m = start();

        EXPECT_TRUE (log.contains ("[Latency] " + latencyFile().getFullPathName() + " " + damage.reason))
            << log.snapshot().joinIntoString ("\n");
        EXPECT_TRUE (log.contains (
            "[Latency] user database is unreadable - moved to latency-db.json.bad2; starting a fresh one"));
        EXPECT_TRUE (bytesOf (beside ("latency-db.json.bad2")) == damage.bytes);
        EXPECT_EQ (bytesOf (beside ("latency-db.json.bad")), earlierCopy);
        EXPECT_FALSE (latencyFile().exists());

        // The catalogue runs on: its entries, the factory records, new measurements saved.
        EXPECT_EQ (m.knownList.getNumTypes(), 1);
        EXPECT_GT (m.latencyDb.getNumFactoryRecords(), 0);
        EXPECT_EQ (m.latencyDb.getNumUserRecords(), 0);
        m.setReportedLatencySamples (comp, 64, 48000);
        m.saveToProperties();

        ko::LatencyDatabase reread;
        EXPECT_TRUE (reread.loadUserFromFile (latencyFile()));
        EXPECT_EQ (reread.find (comp), 64);
        EXPECT_TRUE (bytesOf (beside ("latency-db.json.bad2")) == damage.bytes);
        EXPECT_EQ (bytesOf (beside ("latency-db.json.bad")), earlierCopy);
    }

    EXPECT_EQ (restart().knownList.getNumTypes(), 1);
}

TEST_F (DamagedCatalogueFiles, DamagedScanJournalIsSetAsideAndNothingOfItIsReplayed)
{
    const auto comp = makePlugin ("Comp", "/opt/vst3/Comp.vst3", 0x1234);
    const auto gate = makePlugin ("Gate", "/opt/vst3/Gate.vst3", 0x5678);
    storeCatalogue ({ comp });

    juce::XmlElement journal ("ScanJournal");
    journal.addChildElement (gate.createXml().release());
    auto* f = journal.createNewChildElement ("F");
    f->setAttribute ("k", "/opt/vst3/gate.vst3");
    f->setAttribute ("sz", "1234");
    f->setAttribute ("mt", "5678");
    const auto good = journal.toString().toStdString();
    std::string deep = "<ScanJournal>";
    for (int i = 0; i < 200000; ++i)
        deep += "<a>";

    auto damages = damageOf (good, deep, "is not valid XML");
    damages.push_back ({ "another document", "<KNOWNPLUGINS/>", "is not a scan journal (its root is <KNOWNPLUGINS>)" });

    for (const auto& damage : damages)
    {
        SCOPED_TRACE (damage.what);
        stop(); // the last run's teardown removes the journal: it ends before this run's is written
        for (const auto& file : journalFile().getParentDirectory().findChildFiles (juce::File::findFiles, false,
                                                                                   "KOStagebay.scanjournal*"))
            file.deleteFile();
        writeBytes (beside ("KOStagebay.scanjournal.bad"), earlierCopy);
        writeBytes (journalFile(), damage.bytes);

        ko::test::LogCapture log;
        openSettings();
        auto& m = start();

        EXPECT_TRUE (log.contains ("[WARN] Scan journal " + journalFile().getFullPathName() + " " + damage.reason))
            << log.snapshot().joinIntoString ("\n");
        EXPECT_TRUE (log.contains ("; nothing of it is replayed - moved to KOStagebay.scanjournal.bad2"));
        EXPECT_FALSE (log.contains ("[Scan] journal replayed"));
        EXPECT_TRUE (bytesOf (beside ("KOStagebay.scanjournal.bad2")) == damage.bytes);
        EXPECT_EQ (bytesOf (beside ("KOStagebay.scanjournal.bad")), earlierCopy);
        EXPECT_FALSE (journalFile().exists());

        // The catalogue is the user's, untouched by the journal, and saves as before.
        EXPECT_EQ (m.knownList.getNumTypes(), 1);
        EXPECT_NE (m.knownList.getTypeForIdentifierString (comp.createIdentifierString()), nullptr);
        {
            const std::lock_guard<std::mutex> lock (m.listMutex);
            EXPECT_TRUE (m.scannedFileFingerprints.empty());
        }
        m.saveToProperties();
        EXPECT_TRUE (bytesOf (beside ("KOStagebay.scanjournal.bad2")) == damage.bytes);
        EXPECT_EQ (bytesOf (beside ("KOStagebay.scanjournal.bad")), earlierCopy);
    }

    EXPECT_EQ (restart().knownList.getNumTypes(), 1);
}

TEST_F (DamagedCatalogueFiles, OnlyCompletePluginDescriptionsLeaveTheJournal)
{
    const auto comp = makePlugin ("Comp", "/opt/vst3/Comp.vst3", 0x1234);

    juce::XmlElement journal ("ScanJournal");
    journal.addChildElement (comp.createXml().release());
    journal.createNewChildElement ("PLUGIN");
    for (const char* missing : { "name", "format", "file", "uniqueId" })
    {
        auto e = makePlugin (juce::String ("Without ") + missing, "/opt/vst3/Other.vst3", 0x99).createXml();
        e->removeAttribute (missing);
        journal.addChildElement (e.release());
    }
    auto zeroIds = makePlugin ("Zero ids", "/opt/vst3/Zero.vst3", 0).createXml();
    journal.addChildElement (zeroIds.release());
    auto notHex = makePlugin ("Not hex", "/opt/vst3/NotHex.vst3", 0x77).createXml();
    notHex->setAttribute ("uniqueId", "zz");
    journal.addChildElement (notHex.release());
    auto* latency = journal.createNewChildElement ("L");
    latency->setAttribute ("id", comp.createIdentifierString());
    latency->setAttribute ("samples", 128);
    ASSERT_TRUE (journalFile().getParentDirectory().createDirectory());
    ASSERT_TRUE (journalFile().replaceWithText (journal.toString()));
    const auto original = bytesOf (journalFile());

    ko::test::LogCapture log;
    auto& m = start();

    EXPECT_TRUE (
        log.contains ("[Scan] journal replayed (previous session ended before its last full save): 1 plugin(s), "
                      "1 latency value(s) recovered (1 re-keyed into the database)"))
        << log.snapshot().joinIntoString ("\n");
    EXPECT_TRUE (log.contains ("[WARN] Scan journal " + journalFile().getFullPathName()
                               + " holds 7 incomplete plugin description(s), not added to the catalogue"
                                 " - a copy is kept as KOStagebay.scanjournal.bad"));
    ASSERT_EQ (m.knownList.getNumTypes(), 1);
    EXPECT_EQ (m.knownList.getTypes()[0].name, "Comp");
    EXPECT_TRUE (bytesOf (beside ("KOStagebay.scanjournal.bad")) == original);

    // The run's own journal writes and full save replace and remove the journal as ever;
    // the copy stays.
    m.saveToProperties();
    EXPECT_FALSE (journalFile().exists());
    EXPECT_TRUE (bytesOf (beside ("KOStagebay.scanjournal.bad")) == original);
}

TEST_F (DamagedCatalogueFiles, JournalThatCannotBeSetAsideIsNeitherReplacedNorRemoved)
{
    const std::string damaged = "<ScanJournal><PLUGIN name=";
    writeBytes (journalFile(), damaged);
    writeBytes (beside ("KOStagebay.scanjournal.bad"), earlierCopy);
    for (int n = 2; n < 1000; ++n)
        writeBytes (beside ("KOStagebay.scanjournal.bad" + juce::String (n)), "taken");

    ko::test::LogCapture log;
    auto& m = start();

    EXPECT_TRUE (log.contains ("COULD NOT set it aside: it is left as it is and this run writes no scan journal"))
        << log.snapshot().joinIntoString ("\n");
    EXPECT_TRUE (m.journalHeld.load());
    EXPECT_EQ (m.scanJournalFile(), juce::File());

    {
        const std::lock_guard<std::mutex> lock (m.listMutex);
        m.journalPlugins.add (makePlugin ("Comp", "/opt/vst3/Comp.vst3", 0x1234));
    }
    m.maybeIncrementalSave();
    m.saveToProperties();
    EXPECT_TRUE (bytesOf (journalFile()) == damaged);
    EXPECT_EQ (bytesOf (beside ("KOStagebay.scanjournal.bad")), earlierCopy);
}

// JUCE's properties file runs every value through its XML parser each time it saves: one
// value nested 50,000 deep (stored as escaped text, so the file itself is flat; far deeper
// than the parser survives on a thread's stack) would end the process at the catalogue's
// first save.
TEST_F (DamagedCatalogueFiles, SettingsValueTheParserCannotSurviveLeavesTheSettingsBeforeAnySave)
{
    stop();
    const auto deepCatalogue = "<KNOWNPLUGINS>" + juce::String::repeatedString ("<a>", 50000);
    const auto deepOther = "<SomeoneElses>" + juce::String::repeatedString ("<b>", 50000);

    juce::XmlElement document ("PROPERTIES");
    const std::pair<const char*, juce::String> values[] = {
        { "knownPlugins", deepCatalogue },
        { "someoneElsesValue", deepOther },
        { "showAllPlugins", "0" },
        { "lastSessionFolder", "/home/user/Shows & Tours" },
    };
    for (const auto& [name, value] : values)
    {
        auto* e = document.createNewChildElement ("VALUE");
        e->setAttribute ("name", name);
        e->setAttribute ("val", value);
    }
    ASSERT_TRUE (home.settingsFile().getParentDirectory().createDirectory());
    ASSERT_TRUE (document.writeTo (home.settingsFile()));

    openSettings();
    ko::test::LogCapture log;
    auto& m = start();

    const auto keptCatalogue = beside ("KOStagebay.settings.knownPlugins.bad");
    EXPECT_TRUE (log.contains ("[WARN] Catalogue: settings value \"knownPlugins\" is damaged (it is nested deeper than "
                               "256 levels) - removed from the settings; the stored value is kept in "
                               + keptCatalogue.getFullPathName()))
        << log.snapshot().joinIntoString ("\n");
    EXPECT_TRUE (keptCatalogue.loadFileAsString() == deepCatalogue);
    EXPECT_TRUE (beside ("KOStagebay.settings.someoneElsesValue.bad").loadFileAsString() == deepOther);

    // The catalogue starts without its damaged list; every other value is as it was.
    EXPECT_EQ (m.knownList.getNumTypes(), 0);
    EXPECT_FALSE (m.showAllPlugins.load());
    EXPECT_FALSE (settings().containsKey ("someoneElsesValue"));
    EXPECT_EQ (settings().getValue ("lastSessionFolder"), "/home/user/Shows & Tours");

    m.knownList.addType (makePlugin ("Comp", "/opt/vst3/Comp.vst3", 0x1234));
    m.saveToProperties();
    EXPECT_EQ (restart().knownList.getNumTypes(), 1);
    EXPECT_TRUE (keptCatalogue.loadFileAsString() == deepCatalogue);
}

// Stored as escaped text, a value whose XML has an element with children right after a text
// reads fine; the save stores it as an element, and JUCE's reader, writing that element back
// into text on one line, ends the process at every start after it.
TEST_F (DamagedCatalogueFiles, SettingsValueTheNextStartCouldNotReadLeavesTheSettingsBeforeAnySave)
{
    stop();
    const juce::String mixed ("<SomeoneElses>note<x><y/></x></SomeoneElses>");
    const juce::String harmless ("<Note>a<x/>b</Note>");

    juce::XmlElement document ("PROPERTIES");
    for (const auto& [name, value] : { std::pair<const char*, juce::String> { "someoneElsesValue", mixed },
                                       std::pair<const char*, juce::String> { "harmlessValue", harmless } })
    {
        auto* e = document.createNewChildElement ("VALUE");
        e->setAttribute ("name", name);
        e->setAttribute ("val", value);
    }
    ASSERT_TRUE (home.settingsFile().getParentDirectory().createDirectory());
    ASSERT_TRUE (document.writeTo (home.settingsFile()));
    ASSERT_TRUE (ko::SettingsFileCheck::problemWith (home.settingsFile()).isEmpty());

    openSettings();
    auto& m = start();
    EXPECT_TRUE (beside ("KOStagebay.settings.someoneElsesValue.bad").loadFileAsString() == mixed);
    EXPECT_FALSE (settings().containsKey ("someoneElsesValue"));

    m.knownList.addType (makePlugin ("Comp", "/opt/vst3/Comp.vst3", 0x1234));
    m.saveToProperties();
    stop();

    EXPECT_TRUE (ko::SettingsFileCheck::problemWith (home.settingsFile()).isEmpty());
    openSettings();
    EXPECT_EQ (start().knownList.getNumTypes(), 1);
    EXPECT_EQ (settings().getValue ("harmlessValue"), harmless);
}
