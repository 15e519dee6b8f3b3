// The catalogue across crashes and restarts: the scan journal and its pacing, the manager's
// start and end (dead-man files, preflight results, a scanner thread that will not stop),
// and the start-up migrations and duplicate purge.
#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include "Catalogue/CatalogueMigrations.h"
#include "Catalogue/PluginScanManager.h"
#include "CatalogueFixture.h"
#include "Foundation/DiagnosticsPaths.h"
#include "Foundation/ProcessMode.h"
#include "Foundation/SettingsOptions.h"
#include "Support/HomeTest.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"
#include "Support/Subprocess.h"
#include "Support/WaitFor.h"

#include <csignal>
#include <memory>
#include <thread>

namespace
{
using ko::test::makePlugin;
using ko::PluginScanManager;

// The exclusion queue holds standard strings, so JUCE's identifier is converted once here. It is
// the same text createIdentifierString() yields for the "id" attributes the tests compare.
std::string idOf (const juce::PluginDescription& d)
{
    return d.createIdentifierString().toStdString();
}

// The XML comes from a real KnownPluginList rather than hand-written text, so its shape is
// whatever JUCE itself writes and reads back. addType merges descriptions it takes for the same
// plugin, so callers pass ones that differ in file or id. Single-line output without a header lets
// the result be stored as a settings value.
juce::String catalogueXml (std::initializer_list<juce::PluginDescription> plugins)
{
    juce::KnownPluginList list;
    for (const auto& d : plugins)
        list.addType (d);
    return list.createXml()->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
}

// Restores the process-wide measure-child values whatever the test does.
struct MeasureChildScope
{
    // Enter the scope before start() when the start itself must behave as in a measure child: the
    // dead-man file name depends on the suffix at the time it is asked for.
    explicit MeasureChildScope (const juce::String& poolId)
    {
        ko::gSettingsWritesSuppressed.store (true);
        ko::gDeadmanSuffix = poolId;
    }
    // The values go back to false and empty, not to what they were before, so scopes must not be
    // nested. Leaving the inner one would end the suppression the outer one still counts on.
    ~MeasureChildScope()
    {
        ko::gSettingsWritesSuppressed.store (false);
        ko::gDeadmanSuffix = {};
    }
};

// Tests prepare settings, journal or dead-man files first and then call start(), because replay,
// recovery and migrations all run while the manager starts. Anything written later would be seen
// only by the next start. Fields shared with the manager's threads are read under the manager's
// own mutex.
class DurabilityTest : public ko::test::CatalogueFixture
{
protected:
    // The journal lies beside the settings file, so it lives in the test's own home and survives
    // any number of manager restarts within one test.
    juce::File journalFile() const { return home.settingsFile().getSiblingFile ("KOStagebay.scanjournal"); }

    // The fingerprint paths the journal on disk holds, lower-cased as recorded.
    juce::StringArray journalFingerprintPaths() const
    {
        // A journal that is absent or does not parse gives the same empty array as one without
        // fingerprints. Tests that must tell these apart check that the file exists as well.
        juce::StringArray paths;
        if (const auto xml = juce::parseXML (journalFile()))
            for (auto* e : xml->getChildWithTagNameIterator ("F"))
                paths.add (e->getStringAttribute ("k"));
        return paths;
    }

    // Fingerprints record size and modification time, so the tests need real files on disk. The
    // default content is 6 bytes long; a test that checks the size passes its own text.
    juce::File makeFile (const juce::String& relativePath, const juce::String& content = "binary")
    {
        const auto f = home.root().getChildFile (relativePath);
        f.getParentDirectory().createDirectory();
        f.replaceWithText (content);
        return f;
    }

};

//==============================================================================
// Journal writes are paced by a millisecond counter; a fixed clock places each call exactly.
TEST_F (DurabilityTest, TrailingWriteIsArmedForTheRestOfTheTwoSecondGap)
{
    // The expected delays follow from a 2000 ms gap with 20 ms on top. After 500 ms, 2000 - 500 +
    // 20 = 1520. After 1990 ms the same sum gives only 30, and the delay is raised to 50. With a
    // full save pending, the gap is already over at 2500 ms, yet the write is still put off, by
    // 2100 ms.
    struct Case
    {
        const char* what;
        juce::uint32 secondCallAfterMs;
        bool flushPending;
        int expectedDelayMs;
    };
    const Case cases[] = {
        { "500 ms after a write", 500, false, 1520 },
        { "1990 ms after a write", 1990, false, 50 },
        { "while a flushed full save is pending", 2500, true, 2100 },
    };

    for (const auto& c : cases)
    {
        // Each case gets a new manager. The previous one's full save at its end removed its
        // journal, so the file found below was written in this round.
        auto& m = start();
        juce::uint32 now = 100000;
        // The clock reads now by reference, so adding to now moves the manager's time. That is why
        // the manager is destroyed inside the loop body, while now still exists.
        m.saveScheduler.clock = [&now] { return now; };

        // The last save time starts at 0, so at 100000 ms the gap is long over and the first call
        // writes at once. It also stamps 100000 as the point the second call is measured from.
        m.recordScannedFileFingerprint (makeFile ("a.so").getFullPathName());
        m.maybeIncrementalSave();
        EXPECT_TRUE (journalFile().existsAsFile()) << c.what;
        EXPECT_EQ (m.lastSaveMs.load(), 100000u) << c.what;

        // No messages are pumped between this request and the next maybeIncrementalSave(), so the
        // full save is certain to be still pending when the second call is made.
        if (c.flushPending)
            m.flushSaveNow();

        now += c.secondCallAfterMs;
        m.maybeIncrementalSave();
        // The fixed clock decides only the computed delay; the timer itself runs in real time on
        // the message thread. Pumping until it runs allows for a start that happens through a
        // message.
        EXPECT_TRUE (ko::test::pumpUntil ([&m] { return m.trailingSaveTimer.isTimerRunning(); }, 2000)) << c.what;
        EXPECT_EQ (m.trailingSaveTimer.getTimerInterval(), c.expectedDelayMs) << c.what;
        EXPECT_TRUE (m.trailingSaveArmed.load()) << c.what;

        // The timer is stopped before the manager goes, so no trailing write of this case can land
        // in the next one.
        m.trailingSaveTimer.stopTimer();
        manager.reset();
    }
}

// The same pacing on the real clock, through to the file: the trailing write must arrive by
// itself, with no further call to maybeIncrementalSave().
TEST_F (DurabilityTest, SecondWriteHalfASecondLaterLands2020MsAfterTheFirst)
{
    auto& m = start();
    const auto a = makeFile ("plugins/A.so");
    const auto b = makeFile ("plugins/B.so");

    m.recordScannedFileFingerprint (a.getFullPathName());
    m.maybeIncrementalSave();
    // Taken just after the write, so it is slightly later than the time the manager stamped. The
    // trailing write is due 2020 ms after that stamp, and the check below asks for 2000, which
    // leaves 20 ms for the difference.
    const auto firstWrite = juce::Time::getMillisecondCounter();
    ASSERT_EQ (journalFingerprintPaths(), juce::StringArray (a.getFullPathName().toLowerCase()));

    // Messages are pumped instead of sleeping, so anything queued on the message thread gets its
    // chance to run before B is recorded.
    ko::test::pumpMessagesFor (500);
    m.recordScannedFileFingerprint (b.getFullPathName());
    m.maybeIncrementalSave();
    EXPECT_EQ (journalFingerprintPaths().size(), 1); // not at once: the last write is too recent

    // The journal is parsed again from disk on every poll, so the wait ends only when B has
    // reached the file, not when a flag changes. The 8000 ms limit is generous for slow machines.
    const auto bWritten = [this, &b] { return journalFingerprintPaths().contains (b.getFullPathName().toLowerCase()); };
    ASSERT_TRUE (ko::test::pumpUntil (bWritten, 8000));
    EXPECT_GE (juce::Time::getMillisecondCounter() - firstWrite, 2000u);
    // The flag must drop once the trailing write is done; while it is set, the manager counts a
    // write as already on its way.
    EXPECT_FALSE (m.trailingSaveArmed.load());
}

TEST_F (DurabilityTest, SuppressedWritesLeaveTheJournalAndThePacingAlone)
{
    auto& m = start();
    // Recorded before the suppression starts, so there is something to write and only the
    // suppression can be what holds it back.
    m.recordScannedFileFingerprint (makeFile ("a.so").getFullPathName());
    {
        MeasureChildScope child ("p1");
        m.maybeIncrementalSave();
        EXPECT_FALSE (journalFile().exists());
        // Still the starting value: a suppressed call must not count as a write, or the next real
        // one would be held back by the gap.
        EXPECT_EQ (m.lastSaveMs.load(), 0u);
        EXPECT_FALSE (m.saveInFlight.load());
        EXPECT_FALSE (m.trailingSaveArmed.load());
    }
}

//==============================================================================
TEST_F (DurabilityTest, JournalHoldsTheQueuesInOrderAndTheWholeFileSets)
{
    // Each kind of entry is queued through its setter or directly under the lock, and the journal
    // is then read as raw XML. This pins the file format itself, which the next start depends on.
    auto& m = start();
    const auto comp = makePlugin ("Comp", "/opt/vst3/Comp.vst3", 1);
    const auto gate = makePlugin ("Gate", "/opt/vst3/Gate.vst3", 2);
    const auto binary = makeFile ("plugins/Comp.so", "0123456789");

    // Rate 0 stands for a value that holds at any rate and is written without "sr"; the second
    // value keeps its 48000. The order of these two calls is the order of the L elements below.
    m.setReportedLatencySamples (comp, 64, 0);
    m.setReportedLatencySamples (gate, 480, 48000);
    m.recordScannedFileFingerprint (binary.getFullPathName());
    {
        // The lock covers only the direct changes to the queues and sets. It is released before
        // maybeIncrementalSave(), since a std::mutex must not be locked twice by one thread.
        const std::lock_guard<std::mutex> lock (m.listMutex);
        m.journalPlugins.add (comp);
        // The flag says whether the plugin becomes excluded (x=1) or is taken back in (x=0). Both
        // are journalled, because a removal lost in a crash would bring the old exclusion back.
        m.journalExclusions.push_back ({ idOf (gate), true });
        m.journalExclusions.push_back ({ idOf (comp), false });
        m.scanFailedFiles.insert ("/opt/vst3/failed.vst3");
        m.dawLockedFiles.insert ("/opt/daw/own.vst3");
    }
    m.maybeIncrementalSave();

    const auto text = journalFile().loadFileAsString();
    // The declaration and its CRLF line end are checked on the raw text, since parsing would hide
    // both.
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n")) << text;
    const auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "ScanJournal");

    juce::StringArray tags;
    for (auto* e : xml->getChildIterator())
        tags.add (e->getTagName());
    // The order covers all groups at once: catalogue entries, latencies, exclusions, fingerprints,
    // then failed and locked files. A change to the writer's order or to a tag name shows up here.
    EXPECT_EQ (tags.joinIntoString (","), "PLUGIN,L,L,E,E,F,FF,DL");

    const auto* first = xml->getChildByName ("L");
    EXPECT_EQ (first->getStringAttribute ("id"), comp.createIdentifierString());
    EXPECT_EQ (first->getIntAttribute ("samples"), 64);
    EXPECT_FALSE (first->hasAttribute ("sr")); // rate 0: any rate
    EXPECT_EQ (first->getNextElement()->getIntAttribute ("sr"), 48000);

    const auto* exclusion = xml->getChildByName ("E");
    EXPECT_EQ (exclusion->getIntAttribute ("x"), 1);
    EXPECT_EQ (exclusion->getNextElement()->getIntAttribute ("x"), 0);

    const auto* fingerprint = xml->getChildByName ("F");
    // The key is the lower-cased path, the form that the lookups in scannedFileFingerprints use as
    // well.
    EXPECT_EQ (fingerprint->getStringAttribute ("k"), binary.getFullPathName().toLowerCase());
    EXPECT_EQ (fingerprint->getStringAttribute ("sz"), "10");
    // The recorded time is in milliseconds, but both sides are divided by 1000, so a difference
    // within the same second does not fail the check.
    const auto mt = fingerprint->getStringAttribute ("mt").getLargeIntValue();
    EXPECT_EQ (mt / 1000, binary.getLastModificationTime().toMilliseconds() / 1000);
}

// The journal is built by hand, so the reader is tested apart from the writer and can be given
// forms the writer test does not show: a lower-case tag, a missing "x" and an unknown element.
TEST_F (DurabilityTest, ReplayRestoresWhatTheJournalHoldsAndKeepsTheFileUntilTheNextFullSave)
{
    const auto comp = makePlugin ("Comp", "/opt/vst3/Comp.vst3", 1);
    const auto lost = makePlugin ("Lost", "/opt/vst3/Lost.vst3", 9);
    // Stored as excluded so that the journal's x=0 entry has something to undo. If replay only
    // added exclusions, "was-excluded" would still be in the set checked below.
    storeRaw ("excludedPlugins", "<Excluded><E id=\"was-excluded\"/></Excluded>");
    // Marks My list as already seeded, so the start does not seed it from the replayed plugin.
    storeRaw ("myListPlugins", "<MyList migrated=\"1\"/>");

    juce::XmlElement journal ("ScanJournal");
    // addChildElement takes ownership of the raw pointer, hence the release().
    journal.addChildElement (comp.createXml().release());
    auto* l = journal.createNewChildElement ("L");
    l->setAttribute ("id", comp.createIdentifierString());
    l->setAttribute ("samples", 128);
    l->setAttribute ("sr", 44100);
    // A lower-case tag must be read like "L". Without "sr" the value holds for any rate, and its
    // plugin is deliberately missing from the journal's catalogue entries.
    auto* anyRate = journal.createNewChildElement ("l");
    anyRate->setAttribute ("id", lost.createIdentifierString());
    anyRate->setAttribute ("samples", 32);
    // Without "x" the entry counts as an exclusion; only an explicit 0 takes a plugin off the
    // list.
    journal.createNewChildElement ("E")->setAttribute ("id", "newly-excluded");
    auto* kept = journal.createNewChildElement ("E");
    kept->setAttribute ("id", "was-excluded");
    kept->setAttribute ("x", 0);
    auto* f = journal.createNewChildElement ("F");
    f->setAttribute ("k", "/opt/vst3/comp.vst3");
    // Size and time both exceed 32 bits, so reading either through an int would change the number
    // and fail the comparison below.
    f->setAttribute ("sz", "123456789012");
    f->setAttribute ("mt", "1700000000123");
    journal.createNewChildElement ("FF")->setAttribute ("p", "/opt/vst3/failed.vst3");
    journal.createNewChildElement ("DL")->setAttribute ("p", "/opt/daw/own.vst3");
    journal.createNewChildElement ("Unknown")->setAttribute ("p", "/x");
    ASSERT_TRUE (journalFile().replaceWithText (journal.toString()));

    // The capture has to exist before start(), because the replay message is logged while the
    // manager starts. Two latencies are recovered but only one is re-keyed: the database needs the
    // plugin's description, and only Comp has one.
    ko::test::LogCapture log;
    auto& m = start();

    EXPECT_TRUE (
        log.contains ("[Scan] journal replayed (previous session ended before its last full save): 1 plugin(s), "
                      "2 latency value(s) recovered (1 re-keyed into the database)"));
    EXPECT_EQ (m.knownList.getNumTypes(), 1);
    EXPECT_EQ (m.getReportedLatencySamples (comp), 128);
    EXPECT_EQ (m.latencyDb.find (comp, 44100), 128);
    EXPECT_EQ (m.getReportedLatencySamples (lost), 32); // in the run, but not catalogued:
    EXPECT_EQ (m.latencyDb.find (lost), -1);            // not in the database
    {
        const std::lock_guard<std::mutex> lock (m.listMutex);
        EXPECT_EQ (m.excludedPlugins, ko::CatalogueKeySet ({ "newly-excluded" }));
        // operator[] adds an empty fingerprint for a missing key, so a lost entry shows up as a
        // failed comparison, not as a crash.
        EXPECT_EQ (m.scannedFileFingerprints["/opt/vst3/comp.vst3"],
                   (ko::FileFingerprint { 123456789012LL, 1700000000123LL }));
        EXPECT_EQ (m.scanFailedFiles, ko::CatalogueKeySet ({ "/opt/vst3/failed.vst3" }));
        EXPECT_EQ (m.dawLockedFiles, ko::CatalogueKeySet ({ "/opt/daw/own.vst3" }));
        EXPECT_TRUE (m.journalFingerprints.empty()); // the replay does not refill the queues
    }

    // The replayed state is in memory only at this point. Deleting the journal on replay would
    // lose it if this run crashed too, so the file goes only once a full save has put everything
    // into the settings.
    EXPECT_TRUE (journalFile().existsAsFile());
    m.saveToProperties();
    EXPECT_FALSE (journalFile().exists());
}

TEST_F (DurabilityTest, OnlyAReadableScanJournalIsReplayed)
{
    // The root tag is matched without regard to case, and an empty journal still counts as
    // replayed. A foreign root is turned down even though its F element is well formed, and text
    // cut off in the middle is ignored as a whole.
    const std::pair<const char*, bool> cases[] = {
        { "<ScanJournal/>", true },
        { "<scanjournal></scanjournal>", true },
        { "<OtherDocument><F k=\"/x\" sz=\"1\" mt=\"1\"/></OtherDocument>", false },
        { "<ScanJournal><F k=\"/x\"", false },
    };
    for (const auto& [text, replayed] : cases)
    {
        ASSERT_TRUE (journalFile().getParentDirectory().createDirectory());
        ASSERT_TRUE (journalFile().replaceWithText (text));
        ko::test::LogCapture log;
        auto& m = start();
        // Compared with the expected flag instead of merely asserted, so the refused cases also
        // prove that the message is absent.
        EXPECT_EQ (log.contains ("[Scan] journal replayed (previous session ended before its last full save): "
                                 "0 plugin(s), 0 latency value(s) recovered (0 re-keyed into the database)"),
                   replayed)
            << text;
        {
            const std::lock_guard<std::mutex> lock (m.listMutex);
            EXPECT_TRUE (m.scannedFileFingerprints.empty()) << text;
        }
        manager.reset(); // the full save removes even a foreign journal
        EXPECT_FALSE (journalFile().exists()) << text;
    }
}

// The helper process writes the journal without pause while it is killed, so the kill
// usually lands in the middle of a write.
TEST_F (DurabilityTest, HostKilledWithoutItsFullSaveLeavesAJournalTheNextStartReplays)
{
    // Written by this process and left unchanged afterwards, so its fingerprint can be computed
    // again at the end and compared with the one the helper recorded.
    const auto recorded = makeFile ("plugins/Recorded.vst3/Contents/x86_64-linux/Recorded.so", "abc");
    const auto others = home.root().getChildFile ("more");
    // Twenty more files of 0 to 19000 bytes, with P0 empty, give the helper further fingerprints
    // to record while it keeps writing.
    for (int i = 0; i < 20; ++i)
        makeFile ("more/P" + juce::String (i) + ".so", juce::String::repeatedString ("x", 1000 * i));

    // A separate process is needed because it must die without running any destructor, which would
    // do the full save and remove the journal. It is given the same home, so it writes to the
    // paths this test reads.
    ko::test::Subprocess helper;
    ASSERT_TRUE (helper.start ({ KO_CATALOGUE_HELPER, "journal", recorded.getFullPathName().toStdString(),
                                 others.getFullPathName().toStdString() },
                               home.environment()));
    // Killing earlier could leave no journal at all. After this line at least one complete write
    // exists, which the replay must find whatever the kill interrupts.
    ASSERT_TRUE (ko::test::waitFor ([&helper] { return helper.output().contains ("journal written"); }, 20000))
        << helper.output();
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    helper.sendSignal (SIGKILL);
    // A process ended by a signal is reported as 128 plus the signal number, so 128 + 9 = 137
    // here. Any other status would mean that the helper ended by itself.
    ASSERT_EQ (helper.waitForExit (5000), 128 + SIGKILL);

    ko::test::LogCapture log;
    openSettings();
    auto& m = start();

    EXPECT_TRUE (log.contains ("[Scan] journal replayed (previous session ended before its last full save): "));
    {
        const std::lock_guard<std::mutex> lock (m.listMutex);
        const auto found = m.scannedFileFingerprints.find (recorded.getFullPathName().toLowerCase().toStdString());
        // Asserted, since the next line dereferences the iterator.
        ASSERT_NE (found, m.scannedFileFingerprints.end());
        EXPECT_EQ (found->second, PluginScanManager::fingerprintOfFile (recorded.getFullPathName()));
    }

    // This run's full save makes the journal, and whatever the killed write left, obsolete.
    m.saveToProperties();
    EXPECT_FALSE (journalFile().exists());
    EXPECT_FALSE (journalFile().getSiblingFile ("KOStagebay.scanjournal.tmp").exists());
}

// Root writes through any permission bit, so the settings file is made unwritable another way:
// a folder that is not empty stands where the file would be renamed to.
TEST_F (DurabilityTest, FailedSettingsWriteKeepsTheJournalAndItsQueues)
{
    // One fingerprint goes through the journal first, so there is both a file and a queue entry
    // that the failed save could wrongly discard.
    const auto binary = makeFile ("plugins/A.so");
    auto& m = start();
    m.recordScannedFileFingerprint (binary.getFullPathName());
    m.maybeIncrementalSave();
    ASSERT_TRUE (journalFile().existsAsFile());

    ASSERT_TRUE (home.settingsFile().deleteFile());
    // create() makes the missing parent folders too, so the settings path itself becomes a folder
    // with a file in it.
    ASSERT_TRUE (home.settingsFile().getChildFile ("occupied").create());

    {
        ko::test::LogCapture log;
        m.saveToProperties();
        EXPECT_TRUE (log.contains ("[WARN]")) << log.snapshot().joinIntoString ("\n");
    }
    // A full save may drop the journal only when the settings have reached the disk. After a
    // failed one, the journal is the only lasting copy of the fingerprint.
    EXPECT_TRUE (journalFile().existsAsFile());
    {
        const std::lock_guard<std::mutex> lock (m.listMutex);
        // The queue keeps its entry as well, so a later journal write in this run would still
        // contain it.
        EXPECT_EQ (m.journalFingerprints.size(), 1u);
    }

    // The run ends with the settings still unwritable; the next start finds the journal.
    stop();
    // The folder has to go before the settings are opened again. Until then the end of the run
    // above had nowhere to save, so the fingerprint can only come back through the journal.
    ASSERT_TRUE (home.settingsFile().deleteRecursively());
    openSettings();
    ko::test::LogCapture log;
    auto& again = start();
    EXPECT_TRUE (log.contains ("[Scan] journal replayed (previous session ended before its last full save): "));
    const std::lock_guard<std::mutex> lock (again.listMutex);
    EXPECT_EQ (again.scannedFileFingerprints.count (binary.getFullPathName().toLowerCase().toStdString()), 1u);
}

// Covers a request from another thread, a second one while the first is pending, and one that
// outlives the manager.
TEST_F (DurabilityTest, FlushSavesOnceOnTheMessageThreadAndDropsRequestsWhileOneIsPending)
{
    auto& m = start();
    m.knownList.addType (makePlugin ("Comp", "/opt/vst3/Comp.vst3", 1));

    // The join keeps the message thread busy here, so the request is made but cannot have run yet.
    // This is why the flag is set while the settings still hold no catalogue.
    std::thread ([&m] { m.flushSaveNow(); }).join();
    EXPECT_TRUE (m.saveInFlight.load());
    m.flushSaveNow(); // dropped: one is pending
    EXPECT_EQ (settings().getXmlValue ("knownPlugins"), nullptr);

    // The save runs only while messages are pumped, and clearing the flag marks its end. Only then
    // may the settings be read.
    ASSERT_TRUE (ko::test::pumpUntil ([&m] { return ! m.saveInFlight.load(); }, 2000));
    const auto known = settings().getXmlValue ("knownPlugins");
    ASSERT_NE (known, nullptr);
    EXPECT_EQ (known->getNumChildElements(), 1);
    EXPECT_NE (m.lastSaveMs.load(), 0u);

    // A flush still queued when the manager goes finds it gone and does nothing.
    m.flushSaveNow();
    manager.reset();
    // Lets the queued request run after the manager is gone. It would touch freed memory if it
    // held on to the manager unguarded.
    ko::test::pumpMessagesFor (50);
}

//==============================================================================
TEST_F (DurabilityTest, DeadManFilesOfACrashedRunBecomeInHostCrashersOnce)
{
    // The log folder may not exist yet in a new home, and the files need it.
    const auto logs = home.logFolder();
    ASSERT_TRUE (logs.createDirectory());
    // The surrounding blanks are trimmed for the log and the set, and the set holds lower-case
    // names: " Foo " ends up as "foo".
    logs.getChildFile ("probe-deadmansfile.txt").replaceWithText (" Foo ");
    logs.getChildFile ("probe-deadman-0.txt").replaceWithText ("Bar\n");
    // A second line starting with "loading" marks a crash while creating a plugin for a slot, not
    // while measuring it. The first line still names the crasher, so "gate" enters both sets,
    // while Foo, Bar and BAZ enter only the probe set.
    logs.getChildFile ("probe-deadman-1.txt").replaceWithText ("Gate\nloading ZamGate\n");
    // Numbered files are read up to 63. Number 64 is outside the range, so it is neither reported
    // nor deleted.
    logs.getChildFile ("probe-deadman-63.txt").replaceWithText ("BAZ");
    logs.getChildFile ("probe-deadman-64.txt").replaceWithText ("Qux");
    // A blank file names no plugin: it is deleted without adding a crasher.
    logs.getChildFile ("probe-deadman-5.txt").replaceWithText ("   ");
    // The scan's own dead-man file is cleared as well, but its path must not turn up among the
    // in-host crashers.
    logs.getChildFile ("scan-deadmansfile.txt").replaceWithText ("/opt/vst3/Whatever.vst3");

    {
        ko::test::LogCapture log;
        auto& m = start();
        // What happens to a crasher from now on: the load path refuses it as the measuring does.
        EXPECT_TRUE (log.contains ("RECOVERY: previous run crashed while probing 'Foo' - marking it an in-host crasher: "
                                   "it will not be measured or loaded in the host again. Reset all to retry it."));
        EXPECT_TRUE (log.contains ("RECOVERY: the host crashed measuring 'Bar' IN-HOST last run - it will not be "
                                   "measured or loaded in the host again. Reset all to retry it."));
        EXPECT_TRUE (log.contains ("RECOVERY: the host crashed while creating 'ZamGate' (Gate) for a slot last run - "
                                   "it will not be loaded or measured in the host again. Reset all to retry it."));
        EXPECT_TRUE (m.getLogLines().joinIntoString ("\n").contains ("'BAZ' IN-HOST"));
    }

    for (const auto* gone : { "probe-deadmansfile.txt", "probe-deadman-0.txt", "probe-deadman-1.txt",
                              "probe-deadman-63.txt", "probe-deadman-5.txt", "scan-deadmansfile.txt" })
        EXPECT_FALSE (logs.getChildFile (gone).exists()) << gone;
    EXPECT_TRUE (logs.getChildFile ("probe-deadman-64.txt").existsAsFile());

    // A new capture after the first has gone out of scope, so it sees only the messages of the
    // second start. The names must now come from the settings, since their dead-man files are
    // gone.
    ko::test::LogCapture log;
    auto& again = restart();
    EXPECT_FALSE (log.contains ("RECOVERY")); // one crash is reported once
    const std::lock_guard<std::mutex> lock (again.listMutex);
    EXPECT_EQ (again.inHostProbeCrashers, ko::CatalogueKeySet ({ "foo", "bar", "gate", "baz" }));
    EXPECT_EQ (again.inHostLoadCrashers, ko::CatalogueKeySet ({ "gate" })) << "the cause is kept across runs";
}

// A measure child must not consume the host's records: it reads only its own dead-man file.
TEST_F (DurabilityTest, MeasureChildReadsOnlyItsOwnDeadManFile)
{
    const auto logs = home.logFolder();
    ASSERT_TRUE (logs.createDirectory());
    const juce::StringArray hostFiles { "probe-deadmansfile.txt", "probe-deadman-0.txt", "scan-deadmansfile.txt" };
    for (const auto& name : hostFiles)
        logs.getChildFile (name).replaceWithText ("HostPlugin");
    // The pool id becomes part of the file name, so several children can each keep a record
    // without touching the host's or each other's.
    logs.getChildFile ("probe-deadmansfile-pool7.txt").replaceWithText ("ChildPlugin");
    // Gives the settings file known content, so that the comparison after stop() would notice any
    // write.
    storeRaw ("showAllPlugins", "1");
    const auto settingsBefore = home.settingsFile().loadFileAsString();

    // Entered before start(), because the manager looks for dead-man files while it starts, and
    // left only after stop(), so the save at the end is suppressed too.
    MeasureChildScope child ("pool7");
    EXPECT_EQ (ko::DiagnosticsPaths::getProbeDeadMansFile(), logs.getChildFile ("probe-deadmansfile-pool7.txt"));

    auto& m = start();
    {
        const std::lock_guard<std::mutex> lock (m.listMutex);
        EXPECT_EQ (m.inHostProbeCrashers, ko::CatalogueKeySet ({ "childplugin" }));
    }
    EXPECT_FALSE (logs.getChildFile ("probe-deadmansfile-pool7.txt").exists());
    for (const auto& name : hostFiles)
        EXPECT_EQ (logs.getChildFile (name).loadFileAsString(), "HostPlugin") << name;

    // The end of the manager is the likeliest moment for a write, so the settings are compared
    // only after it.
    stop();
    EXPECT_EQ (home.settingsFile().loadFileAsString(), settingsBefore);

    // A pool id never steers the file out of the log folder.
    ko::gDeadmanSuffix = "../../etc/x";
    // Dots and slashes each turn into an underscore: the six characters "../../" give six, and the
    // slash before "x" gives one more.
    EXPECT_EQ (ko::DiagnosticsPaths::getProbeDeadMansFile(), logs.getChildFile ("probe-deadmansfile-______etc_x.txt"));
}

TEST_F (DurabilityTest, PreflightResultsAreReadBackFirstEntryWinning)
{
    // The second "a" must not overwrite 10 and 20. The lower-case tag is accepted and its missing
    // numbers read as 0, while the entry without an id and the foreign tag are skipped.
    storeRaw ("preflightValidatedCache",
              "<Preflight><V id=\"a\" sz=\"10\" mt=\"20\"/><V id=\"a\" sz=\"99\" mt=\"99\"/><v id=\"b\"/>"
              "<V sz=\"1\" mt=\"1\"/><Other id=\"c\" sz=\"1\" mt=\"1\"/></Preflight>");
    // Values are matched with regard to case: "OK" still makes an entry for "d", but with the
    // verdict None. Together with a, b and c that makes four; the entry without an id is dropped.
    storeRaw ("preflightVerdicts",
              "<PreflightVerdicts><P id=\"a\" v=\"ok\" note=\"fine\"/><P id=\"a\" v=\"failed\"/>"
              "<P id=\"b\" v=\"failed\" note=\"crashed\"/><P id=\"c\" v=\"skipped\"/><P id=\"d\" v=\"OK\"/>"
              "<P v=\"ok\"/></PreflightVerdicts>");

    using Verdict = PluginScanManager::PreflightVerdict;
    {
        auto& m = start();
        const std::lock_guard<std::mutex> lock (m.preflightMutex);
        EXPECT_EQ (m.preflightValidatedCache,
                   (ko::CatalogueKeyMap<ko::FileFingerprint> { { "a", { 10, 20 } }, { "b", { 0, 0 } } }));
        // Checked before the lookups, because operator[] would add missing keys and change the
        // count.
        ASSERT_EQ (m.preflightVerdicts.size(), 4u);
        EXPECT_EQ (m.preflightVerdicts["a"].verdict, Verdict::Ok);
        EXPECT_EQ (m.preflightVerdicts["a"].note, "fine");
        EXPECT_EQ (m.preflightVerdicts["b"].verdict, Verdict::Failed);
        EXPECT_EQ (m.preflightVerdicts["c"].verdict, Verdict::Skipped);
        EXPECT_EQ (m.preflightVerdicts["d"].verdict, Verdict::None);
    }

    // The verdicts are read only together with the cache.
    stop();
    openSettings();
    // Only the cache is removed, so an empty verdict map must come from the missing cache and not
    // from missing verdicts.
    settings().removeValue ("preflightValidatedCache");
    auto& m = start();
    const std::lock_guard<std::mutex> lock (m.preflightMutex);
    EXPECT_TRUE (m.preflightVerdicts.empty());
}

//==============================================================================
// The scanner's format, made before the thread that uses it and gone after it: one made at
// static initialisation would be made before any message manager exists.
struct ScannerFormat
{
    juce::VST3PluginFormat format;
};

// Base classes are built in the order they are listed and destroyed in reverse. ScannerFormat must
// therefore come first: the ScannerThread constructor is handed its format.
class ListeningScanner : private ScannerFormat, public PluginScanManager::ScannerThread
{
public:
    ListeningScanner (PluginScanManager& m, std::atomic<bool>& endedFlag)
        : ScannerThread (m, format, {}, {}, nullptr, false, false, {}, 48000.0, 256),
          ended (endedFlag)
    {
    }

    // Waits in short steps and looks at the exit flag each time, so a stop request is noticed
    // within about 5 ms even without a wake-up.
    void run() override
    {
        while (! threadShouldExit())
            wait (5);
        // The last act of run(), so a true flag shows that the loop ended by itself and was not
        // cut off.
        ended.store (true);
    }

    // A reference to the test's own variable, because the scanner is gone with the manager by the
    // time the result is read. It is atomic since the scanner thread writes it.
    std::atomic<bool>& ended;
};

TEST_F (DurabilityTest, DestructionStopsAScannerThreadThatListensAndSaves)
{
    std::atomic<bool> ended { false };
    auto& m = start();
    m.knownList.addType (makePlugin ("Comp", "/opt/vst3/Comp.vst3", 1));
    m.scannerThread = std::make_unique<ListeningScanner> (m, ended);
    m.scannerThread->startThread();
    m.scanPhase.store (1);

    // Must not return before the thread has ended. The flag is read straight after it, with no
    // further waiting.
    manager.reset();

    EXPECT_TRUE (ended.load());
    // The catalogue was changed only in memory, so finding it in the settings proves that the
    // destructor saved it.
    const auto known = settings().getXmlValue ("knownPlugins");
    ASSERT_NE (known, nullptr);
    EXPECT_EQ (known->getNumChildElements(), 1);
}

// The thread still uses the manager: neither may be freed. Everything is saved, then the
// process ends before the destructor returns.
TEST_F (DurabilityTest, ScannerThreadThatWillNotStopEndsTheProcessAfterTheSave)
{
    // Run in a helper process, since the expected outcome is the end of the whole process, which
    // would take the test runner with it.
    ko::test::Subprocess helper;
    ASSERT_TRUE (helper.start ({ KO_CATALOGUE_HELPER, "wedged", "300" }, home.environment()));
    const auto status = helper.waitForExit (30000);
    // No value means that the helper was still running after 30 seconds, that is, that the
    // destructor hung.
    ASSERT_TRUE (status.has_value()) << helper.output();
    EXPECT_EQ (*status, 0) << helper.output();

    const auto output = helper.output();
    EXPECT_TRUE (output.contains ("[WARN] Scanner thread did not stop in ")) << output;
    // This text may come only from code that runs after the destructor returned, so its absence
    // shows that the process ended inside it.
    EXPECT_FALSE (output.contains ("after destroy")) << output;

    openSettings();
    const auto known = settings().getXmlValue ("knownPlugins");
    ASSERT_NE (known, nullptr);
    EXPECT_EQ (known->getNumChildElements(), 1);
}

//==============================================================================
TEST_F (DurabilityTest, LegacyLatenciesAreReKeyedIntoTheDatabaseOnce)
{
    const auto a = makePlugin ("A", "/opt/vst3/A.vst3", 1);
    const auto b = makePlugin ("B", "/opt/vst3/B.vst3", 2);
    const auto c = makePlugin ("C", "/opt/vst3/C.vst3", 3);
    const auto d = makePlugin ("D", "/opt/vst3/D.vst3", 4);
    const auto uncatalogued = makePlugin ("E", "/opt/vst3/E.vst3", 5);
    storeRaw ("knownPlugins", catalogueXml ({ a, b, c, d }));
    storeRaw ("myListPlugins", "<MyList migrated=\"1\"/>");
    // One entry for each kind of old value. A's 0 is ambiguous and goes back to pending, B's 480
    // and C's -2 are carried over, and D's -1 is pending already. E is not in the catalogue, and
    // the last entry has no id. That makes one reset and two re-keyed values in the log.
    const auto legacy = "<Latencies><L id=\"" + a.createIdentifierString() + "\" samples=\"0\"/><L id=\""
        + b.createIdentifierString() + "\" samples=\"480\"/><L id=\"" + c.createIdentifierString()
        + "\" samples=\"-2\"/><L id=\"" + d.createIdentifierString() + "\" samples=\"-1\"/><L id=\""
        + uncatalogued.createIdentifierString() + "\" samples=\"64\"/><L samples=\"7\"/></Latencies>";
    storeRaw ("pluginLatencies", legacy);

    {
        ko::test::LogCapture log;
        auto& m = start();
        EXPECT_TRUE (
            log.contains ("[Latency] tri-state migration: 1 legacy ambiguous 0(s) reset to pending (one-time)"));
        EXPECT_TRUE (log.contains ("[Latency] database migration: 2 legacy value(s) re-keyed by plugin+version "
                                   "(one-time); 2 user record(s), "));

        EXPECT_EQ (m.latencyDb.find (b), 480);
        EXPECT_EQ (m.latencyDb.find (c), -2);
        EXPECT_EQ (m.latencyDb.find (a), -1);
        EXPECT_EQ (m.latencyDb.find (d), -1);
        // Without a catalogue entry there is no description to key the database by, so the value
        // serves this run only.
        EXPECT_EQ (m.getReportedLatencySamples (uncatalogued), 64);
        EXPECT_EQ (m.latencyDb.find (uncatalogued), -1);
        EXPECT_TRUE (settings().getBoolValue ("latencyDatabaseMigrated"));
        EXPECT_TRUE (settings().getBoolValue ("latencyTriStateMigrated"));
        EXPECT_EQ (settings().getValue ("pluginLatencies"), legacy); // never rewritten
    }

    ko::test::LogCapture log;
    auto& again = restart();
    EXPECT_FALSE (log.contains ("database migration"));
    EXPECT_EQ (again.getReportedLatencySamples (b), 480); // from the latency file now
    // Once migrated, the legacy value is no longer read. E's 64 was never in the database, so it
    // is unknown again.
    EXPECT_EQ (again.getReportedLatencySamples (uncatalogued), -1);
}

TEST_F (DurabilityTest, LatencyMigrationRunsAgainAfterAFailedWriteAndNeverResetsZerosOnceDone)
{
    const auto a = makePlugin ("A", "/opt/vst3/A.vst3", 1);
    storeRaw ("knownPlugins", catalogueXml ({ a }));
    storeRaw ("myListPlugins", "<MyList migrated=\"1\"/>");
    // The root tag differs from the one in the test above: the migration goes by the L elements.
    storeRaw ("pluginLatencies", "<X><L id=\"" + a.createIdentifierString() + "\" samples=\"256\"/></X>");

    // A folder in the way of the latency file's temporary sibling: the write fails, even as root.
    const auto blocker = home.settingsFile().getSiblingFile ("latency-db.json.tmp");
    ASSERT_TRUE (blocker.getChildFile ("occupied").create());
    {
        ko::test::LogCapture log;
        start();
        EXPECT_TRUE (
            log.contains ("1 legacy value(s) re-keyed by plugin+version FAILED TO WRITE - retrying next launch"));
        // Neither flag may be set before the database is on disk. Otherwise the next start would
        // skip the migration and the legacy value would never be carried over.
        EXPECT_FALSE (settings().getBoolValue ("latencyDatabaseMigrated"));
        EXPECT_FALSE (settings().getBoolValue ("latencyTriStateMigrated"));
    }

    ASSERT_TRUE (blocker.deleteRecursively());
    {
        ko::test::LogCapture log;
        restart();
        EXPECT_TRUE (log.contains ("1 legacy value(s) re-keyed by plugin+version (one-time)"));
    }

    // Done: a zero stored later is neither imported nor reset.
    stop();
    openSettings();
    // Only the older flag is cleared, while the database flag stays set. That one alone must be
    // enough to keep the stored 0 from being imported or reset, so the 256 from the database
    // survives.
    settings().setValue ("latencyTriStateMigrated", false);
    storeRaw ("pluginLatencies", "<X><L id=\"" + a.createIdentifierString() + "\" samples=\"0\"/></X>");
    ko::test::LogCapture log;
    auto& m = start();
    EXPECT_FALSE (log.contains ("migration"));
    EXPECT_EQ (m.getReportedLatencySamples (a), 256);
}

TEST_F (DurabilityTest, PurgeRemovesCatalogueEntriesInsideABundleCataloguedItself)
{
    const juce::String bundle = "/opt/vst3/Comp.vst3";
    const juce::String inner = bundle + "/Contents/x86_64-linux/Comp.so";

    // Some entries carry only the deprecated id. With a unique id of 0 the comparison has to fall
    // back to it, so this one matches the bundle's 0x1234.
    auto withoutUniqueId = makePlugin ("Comp", inner, 0);
    withoutUniqueId.deprecatedUid = 0x1234;

    struct Case
    {
        const char* what;
        juce::PluginDescription outer, inside;
        int removed;
    };
    // An inner entry goes only when name, id and version all agree with the bundle's. "COMP"
    // matches because case is ignored, while version 2.0.0 or id 0x9999 makes it a plugin of its
    // own that must stay.
    const Case cases[] = {
        { "same plugin", makePlugin ("Comp", bundle, 0x1234), makePlugin ("Comp", inner, 0x1234), 1 },
        { "name differs in case only", makePlugin ("Comp", bundle, 0x1234), makePlugin ("COMP", inner, 0x1234), 1 },
        { "keyed by the deprecated id", makePlugin ("Comp", bundle, 0x1234), withoutUniqueId, 1 },
        { "other version", makePlugin ("Comp", bundle, 0x1234), makePlugin ("Comp", inner, 0x1234, "Vornwick", "VST3", "2.0.0"), 0 },
        { "other plugin", makePlugin ("Comp", bundle, 0x1234), makePlugin ("Comp", inner, 0x9999), 0 },
    };

    for (const auto& c : cases)
    {
        storeRaw ("knownPlugins", catalogueXml ({ c.outer, c.inside }));
        storeRaw ("myListPlugins", "<MyList migrated=\"1\"/>");

        ko::test::LogCapture log;
        auto& m = start();
        EXPECT_EQ (m.knownList.getNumTypes(), 2 - c.removed) << c.what;
        EXPECT_EQ (log.contains ("[Scan] removed 1 duplicate catalogue entry(ies) that pointed INSIDE a .vst3 bundle "
                                 "already catalogued under the bundle itself"),
                   c.removed == 1)
            << c.what;
        if (c.removed == 1)
        {
            // The bundle's entry has to be the survivor; the count alone would also accept the
            // inner one.
            EXPECT_EQ (m.knownList.getTypes()[0].fileOrIdentifier, bundle) << c.what;
            // The full save it asks for runs on the message thread.
            EXPECT_TRUE (ko::test::pumpUntil (
                [this] { return settings().getXmlValue ("knownPlugins")->getNumChildElements() == 1; }, 2000))
                << c.what;
        }
        // The next case stores its own catalogue, so the manager is stopped and the settings are
        // opened again first.
        stop();
        openSettings();
    }

    // The key is the lower-cased name, the id as unsigned hexadecimal and the version, joined by
    // bars. An id of -1 therefore appears as ffffffff and not with a minus sign.
    EXPECT_EQ (ko::CatalogueMigrations::purgeKey (makePlugin ("Comp X", bundle, -1)), "comp x|ffffffff|1.0.0");
}

TEST_F (DurabilityTest, MyListIsSeededOnceFromTheCatalogueWithoutBlacklistedPlugins)
{
    // An empty catalogue seeds nothing: the seeding waits for a start that has plugins.
    start();
    // Had the empty start set the flag, the later start with plugins would never fill the list and
    // the user would begin with nothing in it.
    EXPECT_FALSE (manager->myListMigrated);
    EXPECT_TRUE (manager->showAllPlugins.load());
    stop();

    const auto a = makePlugin ("A", "/opt/vst3/A.vst3", 1);
    const auto b = makePlugin ("B", "/opt/vst3/B.vst3", 2);
    openSettings();
    storeRaw ("knownPlugins", catalogueXml ({ a, b }));
    // B is in the catalogue as well, so only the blacklist can be what keeps it out of the seeded
    // list.
    storeRaw ("userBlacklistedPlugins",
              "<UserBlacklist><B id=\"" + b.createIdentifierString() + "\"/></UserBlacklist>");

    auto& m = start();
    EXPECT_TRUE (m.isInMyList (a));
    EXPECT_FALSE (m.isInMyList (b));
    // With a list to show, the view switches from all plugins to My list, and the choice is stored
    // at once as "0".
    EXPECT_FALSE (m.showAllPlugins.load());
    EXPECT_EQ (settings().getValue ("showAllPlugins"), "0");
    EXPECT_TRUE (settings().getXmlValue ("myListPlugins")->getBoolAttribute ("migrated"));

    // Later starts leave My list to the user.
    m.setInMyList (a, false);
    // A is still in the catalogue, so a second seeding would put it back. The stored "migrated"
    // mark is what prevents that.
    auto& again = restart();
    EXPECT_FALSE (again.isInMyList (a));
}
} // namespace
