/*
 * Checks what happens to the plugin catalogue when the answer for one scanned file arrives. The
 * main tests build a Result with answer or failure, pass it to ScanResultContext::handleScanResult
 * and read the outcome from the manager's lists, journal and log and from the context's counters.
 * beginScan has to come first: it seeds the known list and then captures it as the state before
 * the scan, against which entries count as known, new or stale. The remaining tests cover file
 * weights, scan order, DAW folder detection and the Audio Unit lookup without a scan result.
 */
#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include "Catalogue/PluginScanManager.h"
#include "CatalogueFixture.h"
#include "Scanning/ScanResultHandler.h"

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>

namespace
{
using ko::PluginScanManager;
using ko::ScanResultContext;
using ko::test::makePlugin;
using Result = ko::ParallelSubprocessScanPool::Result;

// Builds the result of a worker that finished properly. Each description is copied to the heap
// because the result's list takes pointers, while the caller's values may be temporaries. The
// latency fields keep their defaults until a test sets them.
Result answer (const juce::String& file, std::initializer_list<juce::PluginDescription> found)
{
    Result r;
    r.file = file;
    r.ok = true;
    r.status = Result::answered;
    for (const auto& d : found)
        r.descriptions.add (new juce::PluginDescription (d));
    return r;
}

// Takes ok and status separately because a worker can answer properly and still give no plugins,
// which is ok with status answered and an empty list.
Result failure (const juce::String& file, bool ok, int status)
{
    Result r;
    r.file = file;
    r.ok = ok;
    r.status = status;
    return r;
}

// Gives the key under which the manager's exclusions are stored.
std::string idOf (const juce::PluginDescription& d)
{
    return d.createIdentifierString().toStdString();
}

// A file of the given size that takes no disk space.
juce::File sparseFile (const juce::File& file, juce::int64 bytes)
{
    // resize_file throws for a file that does not exist, so the folder and the empty file are
    // created first.
    file.getParentDirectory().createDirectory();
    file.create();
    std::filesystem::resize_file (file.getFullPathName().toStdString(), (std::uintmax_t) bytes);
    return file;
}

// A scan in progress: a manager on a temporary home with some catalogue entries, the
// exclusion batch a scan keeps open, and the context taken from that catalogue.
class ScanResultTest : public ko::test::CatalogueFixture
{
protected:
    void SetUp() override
    {
        // The order matters: the base prepares the home, start makes the manager, and the batch is
        // then opened on that manager.
        CatalogueFixture::SetUp();
        start();
        batch = std::make_unique<PluginScanManager::ScopedExclusionBatch> (*manager);
    }

    void TearDown() override
    {
        // Context and batch were both built on the manager, so they are released before the base
        // class tears it down.
        context.reset();
        batch.reset();
        CatalogueFixture::TearDown();
    }

    // Replaces any earlier context, so counters start from zero, but adds to the known list
    // without clearing it. Tests that loop over cases therefore clear the list themselves.
    ScanResultContext& beginScan (const juce::Array<juce::PluginDescription>& before = {}, double rate = 48000.0)
    {
        for (const auto& d : before)
            manager->knownList.addType (d);
        // Entries must be in the known list before captureCatalogue runs, otherwise the context
        // would take them for new plugins.
        context = std::make_unique<ScanResultContext> (*manager, rate);
        context->captureCatalogue();
        return *context;
    }

    juce::File pluginFile (const juce::String& name, juce::int64 bytes = 1000)
    {
        return sparseFile (home.root().getChildFile ("plugins").getChildFile (name), bytes);
    }

    int entriesFor (const juce::String& file) const
    {
        int n = 0;
        for (const auto& d : manager->knownList.getTypes())
            n += d.fileOrIdentifier == file ? 1 : 0;
        return n;
    }

    // Compares identifiers instead of whole descriptions, so an entry whose channel counts were
    // filled in during the scan is still found.
    bool catalogued (const juce::PluginDescription& d) const
    {
        for (const auto& t : manager->knownList.getTypes())
            if (t.createIdentifierString() == d.createIdentifierString())
                return true;
        return false;
    }

    // The comparison respects letter case, unlike the failed marks and fingerprints, which are
    // looked up by lower-cased path.
    bool blacklisted (const juce::String& file) const
    {
        return manager->knownList.getBlacklistedFiles().contains (file);
    }

    // Locks listMutex, as fingerprinted and excluded do. A test must not call any of the three
    // while it holds that lock, because std::mutex cannot be taken twice by one thread.
    bool markedFailed (const juce::String& file) const
    {
        const std::lock_guard<std::mutex> lock (manager->listMutex);
        return manager->scanFailedFiles.count (file.toLowerCase().toStdString()) > 0;
    }

    bool fingerprinted (const juce::String& file) const
    {
        const std::lock_guard<std::mutex> lock (manager->listMutex);
        return manager->scannedFileFingerprints.count (file.toLowerCase().toStdString()) > 0;
    }

    bool excluded (const juce::PluginDescription& d) const
    {
        const std::lock_guard<std::mutex> lock (manager->listMutex);
        return manager->excludedPlugins.count (idOf (d)) > 0;
    }

    // Matches a whole log line, so the expected text must be complete, including its leading
    // spaces.
    bool logged (const juce::String& line) const { return manager->getLogLines().contains (line); }

    std::unique_ptr<PluginScanManager::ScopedExclusionBatch> batch;
    std::unique_ptr<ScanResultContext> context;
};

//==============================================================================
TEST_F (ScanResultTest, DescriptionsAreAcceptedOrDroppedByPathAndName)
{
    struct Case
    {
        const char* name;
        const char* file;
        bool showAll;
        bool accepted;
        bool blacklisted;
        bool multichannel;
    };
    // A DAW's folder is blacklisted when showAll is off and accepted when it is on. VocAlign,
    // Revoice and Sync VX are blacklisted even with showAll. Names that point to a multichannel
    // layout are dropped without being blacklisted. "Pro Comp 2" shows that a digit alone does not
    // make a name multichannel.
    const Case cases[] = {
        { "Pro Comp", "/opt/Steinberg/VST3/ProComp.vst3", true, true, false, false },
        { "Pro Comp", "/opt/Steinberg/VST3/ProComp.vst3", false, false, true, false },
        { "Pro Comp", "/opt/steinberg/vst3/ProComp.vst3", false, false, true, false },
        { "Pro Comp", "/home/u/Cubase Extras/ProComp.vst3", false, false, true, false },
        { "Pro Comp", "/usr/lib/vst3/ProComp.vst3", false, true, false, false },
        { "VocAlign Ultra", "/usr/lib/vst3/VA.vst3", true, false, true, false },
        { "REVOICE Pro", "/usr/lib/vst3/RV.vst3", true, false, true, false },
        { "sync vx", "/usr/lib/vst3/SV.vst3", true, false, true, false },
        { "Stereo 7.1 Panner", "/usr/lib/vst3/Pan.vst3", true, false, false, true },
        { "AMBISONIC Decoder", "/usr/lib/vst3/Amb.vst3", true, false, false, true },
        { "QuadVerb", "/usr/lib/vst3/QV.vst3", true, false, false, true },
        { "Pro Comp 2", "/usr/lib/vst3/PC2.vst3", true, true, false, false },
    };

    int uid = 100;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.name) + " at " + c.file + (c.showAll ? " (show all)" : ""));
        // Several rows share a path, so entries and blacklisting from the row before would distort
        // the next one.
        manager->knownList.clear();
        manager->knownList.clearBlacklistedFiles();
        manager->showAllPlugins = c.showAll;
        auto& ctx = beginScan();

        const auto d = makePlugin (c.name, c.file, ++uid);
        ctx.handleScanResult (answer (c.file, { d }));

        EXPECT_EQ (catalogued (d), c.accepted);
        EXPECT_EQ (blacklisted (c.file), c.blacklisted);
        EXPECT_EQ (ctx.filesOk, c.accepted ? 1 : 0);
        EXPECT_EQ (ctx.filesFiltered, c.accepted ? 0 : 1);
        EXPECT_EQ (ctx.filesFailed, 0);
        EXPECT_EQ (ctx.multichannelDropped, c.multichannel ? 1 : 0);
        // The log is not cleared between rows. That works because each dropped multichannel name
        // appears in a single row.
        EXPECT_EQ (logged ("  multicanal descartado: " + juce::String (c.name)), c.multichannel);
    }
}

TEST_F (ScanResultTest, NewPluginsEnterExcludedAndJournaledKnownOnesKeepTheirState)
{
    const auto file = pluginFile ("Pair.vst3").getFullPathName();
    const auto known = makePlugin ("Known", file, 1);
    const auto fresh = makePlugin ("Fresh", file, 2);
    auto& ctx = beginScan ({ known });
    {
        // The inner scope releases the mutex before handleScanResult runs, since that call changes
        // the same set.
        const std::lock_guard<std::mutex> lock (manager->listMutex);
        manager->scanFailedFiles.insert (file.toLowerCase().toStdString());
    }

    ctx.handleScanResult (answer (file, { known, fresh }));

    EXPECT_TRUE (catalogued (known));
    EXPECT_TRUE (catalogued (fresh));
    // A plugin captured before the scan keeps its state, here not excluded, while one that was not
    // in the catalogue starts out excluded.
    EXPECT_FALSE (excluded (known));
    EXPECT_TRUE (excluded (fresh));
    EXPECT_FALSE (markedFailed (file)) << "a file that gave plugins is no longer a failed one";
    EXPECT_TRUE (fingerprinted (file));

    // Taken after the helper calls above, which lock the same mutex themselves.
    const std::lock_guard<std::mutex> lock (manager->listMutex);
    // Both accepted plugins are journaled, but an exclusion record is written just for the new
    // one.
    EXPECT_EQ (manager->journalPlugins.size(), 2);
    ASSERT_EQ (manager->journalExclusions.size(), 1u);
    EXPECT_EQ (manager->journalExclusions[0].identifier, idOf (fresh));
    EXPECT_TRUE (manager->journalExclusions[0].excluded);
    EXPECT_TRUE (manager->exclusionSavePending.load()) << "inside the scan's batch the save waits for its end";
}

TEST_F (ScanResultTest, AFileWhoseEveryPluginIsFilteredKeepsItsFailedMarkAndEarlierEntries)
{
    const auto file = pluginFile ("Pan.vst3").getFullPathName();
    const auto earlier = makePlugin ("Stereo Panner", file, 1);
    auto& ctx = beginScan ({ earlier });
    {
        const std::lock_guard<std::mutex> lock (manager->listMutex);
        manager->scanFailedFiles.insert (file.toLowerCase().toStdString());
    }

    // The answer holds one plugin, which is dropped for its 7.1 name, so nothing is accepted. With
    // no accepted plugin the earlier entry is not purged, although the answer does not mention it.
    ctx.handleScanResult (answer (file, { makePlugin ("Stereo 7.1 Panner", file, 2) }));

    EXPECT_EQ (ctx.filesFiltered, 1);
    EXPECT_EQ (ctx.filesOk, 0);
    EXPECT_TRUE (fingerprinted (file));
    EXPECT_TRUE (markedFailed (file));
    EXPECT_TRUE (catalogued (earlier));
}

//==============================================================================
TEST_F (ScanResultTest, EarlierEntriesArePurgedUnlessTheRescanLooksDegraded)
{
    struct Case
    {
        int before;
        int acceptedNow;
        bool degraded;
    };

    const juce::String file = "/usr/lib/vst3/Bundle.vst3";
    // The rows sit on the edges of the rule. Of 8 earlier entries, 3 coming back is under half and
    // counts as degraded, while 4 is exactly half and does not. With 7 earlier entries the guard
    // does not apply, even when a single one returns.
    for (const auto c : { Case { 8, 3, true }, Case { 8, 4, false }, Case { 7, 1, false } })
    {
        SCOPED_TRACE (juce::String (c.before) + " before, " + juce::String (c.acceptedNow) + " now");
        manager->knownList.clear();
        {
            // Old lines are removed so that a message from the previous row cannot satisfy this
            // one.
            const std::lock_guard<std::mutex> lock (manager->logMutex);
            manager->logLines.clear();
        }

        juce::Array<juce::PluginDescription> before;
        for (int i = 1; i <= c.before; ++i)
            before.add (makePlugin ("Part " + juce::String (i), file, i));
        auto& ctx = beginScan (before);

        auto result = answer (file, {});
        // The parts returned are the first ones of the earlier list; they are numbered from 1 and
        // the array from 0.
        for (int i = 1; i <= c.acceptedNow; ++i)
            result.descriptions.add (new juce::PluginDescription (before[i - 1]));
        ctx.handleScanResult (result);

        const auto keptLine = "  KEPT existing " + juce::String (c.before) + " entrie(s) (re-scan returned only "
            + juce::String (c.acceptedNow) + " " + juce::String::charToString (0x2014)
            + " degraded, NOT purging): " + file;
        EXPECT_EQ (logged (keptLine), c.degraded);
        EXPECT_EQ (entriesFor (file), c.degraded ? c.before : c.acceptedNow);
        // Fewer parts come back than there were in every row, so the last part is missing from the
        // answer and its purge line shows whether purging took place.
        EXPECT_EQ (
            logged ("  purged stale entry (file re-scanned, no longer present): Part " + juce::String (c.before)),
            ! c.degraded);
    }
}

// Both entries share the file and the id 5, and KnownPluginList treats such a pair as one plugin,
// so adding the new name overwrites the old entry. The old identifier is then gone from the
// answer, but purging its description would match the new entry by file and id and remove it.
TEST_F (ScanResultTest, APluginThatCameBackUnderANewNameIsNotPurgedWithItsOldEntry)
{
    const juce::String file = "/usr/lib/vst3/Renamed.vst3";
    const auto oldName = makePlugin ("Old Name", file, 5);
    const auto newName = makePlugin ("New Name", file, 5);
    auto& ctx = beginScan ({ oldName });

    ctx.handleScanResult (answer (file, { newName }));

    EXPECT_TRUE (catalogued (newName));
    EXPECT_EQ (entriesFor (file), 1);
}

TEST_F (ScanResultTest, ChannelCountsMissingFromTheAnswerComeFromAnEarlierEntry)
{
    const juce::String file = "/usr/lib/vst3/Mute.vst3";
    struct Case
    {
        int earlierIns, earlierOuts, expectedIns, expectedOuts;
    };
    // One non-zero count is enough to make the earlier entry a source: 0 in and 1 out is taken
    // over as it stands. With 0 and 0 there is nothing to take and the zeros remain.
    for (const auto c : { Case { 2, 2, 2, 2 }, Case { 0, 1, 0, 1 }, Case { 0, 0, 0, 0 } })
    {
        SCOPED_TRACE (juce::String (c.earlierIns) + "/" + juce::String (c.earlierOuts) + " before");
        manager->knownList.clear();

        // Its count of 6 would show up in the stored entry if the lookup went by file alone.
        auto other = makePlugin ("Other", file, 8); // same file, other id: never a source
        other.numInputChannels = other.numOutputChannels = 6;
        auto earlier = makePlugin ("Mute", file, 7);
        earlier.numInputChannels = c.earlierIns;
        earlier.numOutputChannels = c.earlierOuts;
        auto& ctx = beginScan ({ other, earlier });

        // Channel counts are not part of the identifier, so this copy with zeros still refers to
        // the same plugin as the earlier entry.
        auto now = earlier;
        now.numInputChannels = now.numOutputChannels = 0;
        ctx.handleScanResult (answer (file, { now, other }));

        const auto stored = manager->knownList.getTypeForIdentifierString (now.createIdentifierString());
        ASSERT_NE (stored, nullptr);
        EXPECT_EQ (stored->numInputChannels, c.expectedIns);
        EXPECT_EQ (stored->numOutputChannels, c.expectedOuts);
    }
}

//==============================================================================
TEST_F (ScanResultTest, LatenciesAreStoredForAcceptedPluginsAtTheScanRate)
{
    const juce::String file = "/usr/lib/vst3/Suite.vst3";
    // The synth comes first in the answer but is an instrument, so the whole-list latency of 64
    // has to pass it by and go to Delay.
    auto synth = makePlugin ("Synth", file, 1);
    synth.isInstrument = true;
    const auto delay = makePlugin ("Delay", file, 2);
    const auto limiter = makePlugin ("Limiter", file, 3);
    const auto surround = makePlugin ("Surround Delay", file, 4);
    // The fraction is cut off, not rounded: 44100.9 is journaled as 44100.
    auto& ctx = beginScan ({}, 44100.9);

    auto result = answer (file, { synth, delay, limiter, surround });
    result.latencySamples = 64;
    // Entries are matched by identifier and stand in a different order from the descriptions, so
    // matching by position would mix them up. The limiter's -1 is a failed measurement and is
    // reported as -2, whereas -1 from getReportedLatencySamples means nothing is stored. Surround
    // Delay has a value, but the plugin itself is dropped for its name.
    result.latencies = { { juce::String (idOf (limiter)), -1, -1, {} },
                         { juce::String (idOf (synth)), 480, 32, "mode=low" },
                         { juce::String (idOf (surround)), 99, 1, "x" } };
    ctx.handleScanResult (result);

    EXPECT_EQ (manager->getReportedLatencySamples (delay), 64) << "the whole-list latency goes to the first effect";
    EXPECT_EQ (manager->getReportedLatencySamples (limiter), -2) << "a failed measurement is unmeasurable";
    EXPECT_LT (manager->latencyDb.findMin (limiter), 0);
    EXPECT_EQ (manager->getReportedLatencySamples (synth), 480);
    EXPECT_EQ (manager->latencyDb.findMin (synth), 32);
    EXPECT_EQ (manager->latencyDb.findMinVia (synth), "mode=low");
    EXPECT_EQ (manager->getReportedLatencySamples (surround), -1) << "a dropped plugin gets nothing";

    const std::lock_guard<std::mutex> lock (manager->listMutex);
    // Checked first because the loop below would pass without testing anything if the journal were
    // empty.
    ASSERT_FALSE (manager->journalLatencies.empty());
    for (const auto& l : manager->journalLatencies)
        EXPECT_EQ (l.sampleRate, 44100);
}

TEST_F (ScanResultTest, AScanWithoutARateStoresLatenciesAt48k)
{
    const juce::String file = "/usr/lib/vst3/One.vst3";
    auto& ctx = beginScan ({}, 0.0);
    auto result = answer (file, { makePlugin ("One", file, 1) });
    // Zero is a proper measurement, a plugin without delay, and must be stored instead of being
    // taken for a missing value.
    result.latencySamples = 0;
    ctx.handleScanResult (result);

    const std::lock_guard<std::mutex> lock (manager->listMutex);
    ASSERT_EQ (manager->journalLatencies.size(), 1u);
    EXPECT_EQ (manager->journalLatencies[0].samples, 0);
    EXPECT_EQ (manager->journalLatencies[0].sampleRate, 48000);
}

//==============================================================================
TEST_F (ScanResultTest, AFailedFileIsKeptRememberedOrBlacklisted)
{
    // A kept file already had entries and gets neither mark. A heavy one is marked as failed but
    // stays off the blacklist. The blacklist row gets both.
    enum Row
    {
        kept,
        heavy,
        blacklist
    };
    struct Case
    {
        const char* name;
        juce::int64 bytes;
        bool hadEntries;
        bool ok;
        int status;
        Row row;
        // The reason as it is spliced into the log line. Kept rows include the leading comma, and
        // heavy rows have none because their message states no reason.
        const char* word;
    };
    // Earlier entries decide first, whatever the failure was. Without them, a WaveShell name in
    // any letter case or a size of at least 8388608 bytes makes the file heavy; one byte less puts
    // it on the blacklist. Status values other than answered and timedOut, such as 5 and 9, are
    // reported as a crash.
    const Case cases[] = {
        { "Had.vst3", 1000, true, false, Result::timedOut, kept, ", timeout" },
        { "HadEmpty.vst3", 1000, true, true, Result::answered, kept, ", returned no plugins" },
        { "HadCrash.vst3", 1000, true, false, 9, kept, ", crash" },
        { "MyWaveShell1-VST3 14.vst3", 1000, false, false, Result::timedOut, heavy, nullptr },
        { "waveshell2-vst3 15.vst3", 1000, false, false, Result::crashed, heavy, nullptr },
        { "Big.vst3", 8388608, false, false, Result::crashed, heavy, nullptr },
        { "JustUnder.vst3", 8388607, false, false, Result::crashed, blacklist, "worker crashed" },
        { "Empty.vst3", 1000, false, true, Result::answered, blacklist, "returned no plugins" },
        { "Slow.vst3", 1000, false, false, Result::timedOut, blacklist, "timeout" },
        { "Odd.vst3", 1000, false, false, 5, blacklist, "worker crashed" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = pluginFile (c.name, c.bytes).getFullPathName();
        const auto entry = makePlugin ("Entry", file, 1);
        manager->knownList.clear();
        auto& ctx = beginScan (c.hadEntries ? juce::Array<juce::PluginDescription> { entry }
                                            : juce::Array<juce::PluginDescription> {});
        ctx.fillWeights ({ file });

        ctx.handleScanResult (failure (file, c.ok, c.status));

        EXPECT_EQ (ctx.filesFailed, 1);
        EXPECT_EQ (ctx.filesOk + ctx.filesFiltered, 0);
        // Failed files are fingerprinted in all three outcomes, so an unchanged file can be
        // recognised at the next scan.
        EXPECT_TRUE (fingerprinted (file));
        EXPECT_EQ (blacklisted (file), c.row == blacklist) << "the blacklist keeps the file's own letter case";
        EXPECT_EQ (markedFailed (file), c.row != kept);
        EXPECT_EQ (catalogued (entry), c.hadEntries);

        juce::String expected;
        if (c.row == kept)
            expected = "  FAILED but KEPT (already had plugins; not blacklisted" + juce::String (c.word)
                + "; fingerprinted so it won't be re-scanned): " + file;
        else if (c.row == heavy)
            expected = "  heavy shell could not be enumerated out-of-process (host safe; NOT blacklisted; "
                       "remembered as failed - Restore / Reset to retry): "
                + file;
        else
            expected = "  FAILED (" + juce::String (c.word) + ", blacklisted " + juce::String::charToString (0x2014)
                + " remove from Blacklist to retry): " + file;
        EXPECT_TRUE (logged (expected)) << manager->getLogLines().joinIntoString ("\n");
    }
}

//==============================================================================
TEST_F (ScanResultTest, FileWeightReadsTheCacheElseThePlainFileOrTheBundleBinary)
{
    auto& ctx = beginScan();
    // The two files differ by one byte around the limit, which shows that 8388608 itself already
    // counts as heavy.
    const auto under = pluginFile ("Under.vst3", 8388607);
    const auto at = pluginFile ("At.vst3", 8388608);
    const auto bundle = home.root().getChildFile ("plugins/Shell.vst3");
    // The weight of a bundle is the size of its binary, so it must come out as 9000000 and not as
    // the size of the folder.
    sparseFile (bundle.getChildFile ("Contents/x86_64-linux/Shell.so"), 9000000);

    EXPECT_EQ (ctx.fileWeight (under.getFullPathName()), 8388607);
    EXPECT_FALSE (ctx.isHeavyFile (under.getFullPathName()));
    EXPECT_TRUE (ctx.isHeavyFile (at.getFullPathName()));
    EXPECT_EQ (ctx.fileWeight (bundle.getFullPathName()), 9000000);
    // A missing file, an empty name and an Audio Unit identifier, which is no path, all weigh 0
    // instead of causing an error.
    EXPECT_EQ (ctx.fileWeight (home.root().getChildFile ("missing.vst3").getFullPathName()), 0);
    EXPECT_EQ (ctx.fileWeight ({}), 0);
    EXPECT_EQ (ctx.fileWeight ("AudioUnit:Effects/aufx,abcd,wxyz"), 0);

    // Once filled, the cache answers (under any letter case) even when the disk has changed.
    ctx.fillWeights ({ under.getFullPathName() });
    // Shrinks the file to 10 bytes so that a fresh look at the disk would give a different answer
    // from the cache.
    std::filesystem::resize_file (under.getFullPathName().toStdString(), 10);
    // The upper-case path names no file where letter case matters, so the old size can come from
    // the cache alone, whose keys ignore case.
    EXPECT_EQ (ctx.fileWeight (under.getFullPathName().toUpperCase()), 8388607);
}

TEST_F (ScanResultTest, HeaviestFirstKeepsTheOrderOfEqualWeights)
{
    auto& ctx = beginScan();
    // The keys are lower case, so "/P/B" is found just when the path is lower-cased for the
    // lookup. The result still has to return it as it was given.
    ctx.fileWeights = { { "/p/a", 5 }, { "/p/b", 10 }, { "/p/c", 5 }, { "/p/d", 10 }, { "/p/e", 0 } };

    // Weight 10 comes first as /P/B then /p/d, weight 5 follows as /p/a then /p/c, and 0 ends the
    // list. Within a weight the input order stays, which a sort that is not stable would not
    // ensure.
    EXPECT_EQ (ctx.heaviestFirst ({ "/p/e", "/p/a", "/P/B", "/p/c", "/p/d" }),
               juce::StringArray ({ "/P/B", "/p/d", "/p/a", "/p/c", "/p/e" }));
}

//==============================================================================
TEST (DawBundledPath, RecognisesTheDawFoldersInEitherSeparatorAndAnyCase)
{
    // Steinberg, PreSonus's Studio One and Cakewalk match as folder names. For Cubase and Nuendo a
    // folder that begins with the word is enough, so "Cubase 12" and "Nuendo13" count too.
    for (const auto* path : { "C:\\Program Files\\Common Files\\VST3\\Steinberg\\X.vst3", "/opt/steinberg/x.vst3",
                              "C:\\Cubase 12\\VST3\\x.vst3", "/home/u/CUBASE/x.vst3", "/x/Nuendo13/y.vst3",
                              "C:\\PreSonus\\Studio One\\x.vst3", "/opt/studio one/x.vst3",
                              "C:\\Program Files\\Cakewalk\\x.vst3", "/opt/cakewalk/x.vst3" })
        EXPECT_TRUE (ko::isDawBundledPath (path)) << path;

    // The word must be in a folder, so Steinberg.vst3 and Cakewalk.vst3 as file names do not
    // match. "StudioOne" lacks the space, and "MyCubase" does not begin with the word.
    for (const auto* path :
         { "/usr/lib/vst3/Steinberg.vst3", "/opt/StudioOne/x.vst3", "/opt/MyCubase/x.vst3", "/opt/Cakewalk.vst3", "" })
        EXPECT_FALSE (ko::isDawBundledPath (path)) << path;
}

TEST (AuInfoForIdentifier, LooksUpTheLowerCasedCodesAfterTheLastSlash)
{
    // The registry is keyed by lower-cased codes, so the lookup has to lower-case what follows the
    // last slash.
    ko::AuComponentRegistry registry;
    registry["aufx,abcd,wxyz"] = { 7, "Maker" };

    const auto found = ko::auInfoForIdentifier (registry, "AudioUnit:Effects/aufx,Abcd,Wxyz");
    ASSERT_TRUE (found.has_value());
    EXPECT_EQ (found->version, 7u);
    // Without a slash the whole text is taken as the codes.
    EXPECT_TRUE (ko::auInfoForIdentifier (registry, "AUFX,ABCD,WXYZ").has_value());
    EXPECT_FALSE (ko::auInfoForIdentifier (registry, "AudioUnit:Effects/aufx,abcd,zzzz").has_value());
    // Nothing follows the last slash, so the key is empty and no entry is found.
    EXPECT_FALSE (ko::auInfoForIdentifier (registry, "a/b/").has_value());
}
} // namespace
