#include <gtest/gtest.h>

#include "Catalogue/CatalogueFixture.h"
#include "Scanning/ParallelScanPool.h"
#include "Scanning/PluginScannerCoordinator.h"
#include "Scanning/ScanChildren.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"
#include "Support/PluginPaths.h"

#include <cstdlib>
#include <optional>

namespace
{
using Progress = ko::PluginScanManager::ScanProgress;
namespace fx = ko::test::fixtures;

// A scan over a folder of links to real and fixture bundles, run by a catalogue manager
// whose scanner children are the host binary. Hangs cost a few seconds: every per-file
// limit is scaled down.
class ScanRun : public ko::test::CatalogueFixture
{
protected:
    void SetUp() override
    {
        ::setenv ("KO_SCAN_TIME_LIMIT_SCALE", "0.03", 1);
        CatalogueFixture::SetUp();
        formats.addFormat (new juce::VST3PluginFormat());
        folder = home.root().getChildFile ("plugins");
        folder.createDirectory();
    }

    void TearDown() override
    {
        CatalogueFixture::TearDown();
        ::unsetenv ("KO_SCAN_TIME_LIMIT_SCALE");
    }

    ko::PluginScanManager& startManager()
    {
        auto& m = start();
        m.scannerChildExecutable = ko::test::hostExecutable();
        return m;
    }

    // A link inside the scanned folder (or a sub-folder of it) to a bundle.
    juce::String link (const juce::File& bundle, const juce::String& asName = {})
    {
        const auto target = folder.getChildFile (asName.isEmpty() ? bundle.getFileName() : asName);
        target.getParentDirectory().createDirectory();
        EXPECT_TRUE (bundle.createSymbolicLink (target, true)) << target.getFullPathName();
        return target.getFullPathName();
    }

    juce::FileSearchPath searchPath() const { return juce::FileSearchPath (folder.getFullPathName()); }

    // Runs one scan to its completion on the message loop.
    std::optional<Progress> scan (ko::PluginScanManager& m, int timeoutMs = 120000)
    {
        std::optional<Progress> progress;
        m.scanAsync (searchPath(), [&] (Progress p) { progress = p; });
        ko::test::pumpUntil ([&] { return progress.has_value(); }, timeoutMs);
        return progress;
    }

    static bool logHas (const ko::PluginScanManager& m, const juce::String& text)
    {
        for (const auto& line : m.getLogLines())
            if (line.contains (text))
                return true;
        return false;
    }

    static bool catalogued (ko::PluginScanManager& m, const juce::String& name)
    {
        for (const auto& d : m.knownList.getTypes())
            if (d.name == name)
                return true;
        return false;
    }

    static bool failedFile (ko::PluginScanManager& m, const juce::String& path)
    {
        const std::lock_guard<std::mutex> lock (m.listMutex);
        return m.scanFailedFiles.count (path.toLowerCase().toStdString()) > 0;
    }

    juce::File folder;
};

// The whole scan over real bundles and every kind of misbehaving fixture: the catalogue
// fills from the children, each fault costs only its file, nothing of a child is left,
// and a second scan of the unchanged folder sends no file to a child.
TEST_F (ScanRun, ScansInChildrenAndSkipsWhatIsUnchanged)
{
    ko::test::ScopedTempDir tmp;
    auto& m = startManager();

    for (const auto* zam : { "ZaMaximX2", "ZamCompX2", "ZamEQ2" })
        link (ko::test::zamPlugin (zam));
    link (ko::test::fixturePlugin (fx::gain));
    link (ko::test::fixturePlugin (fx::crashInConstructor)); // listed: a scan never constructs
    const auto crash = link (ko::test::fixturePlugin (fx::crashAtModuleLoad));
    const auto hang = link (ko::test::fixturePlugin (fx::hangAtModuleLoad));
    const auto heavyHang = link (ko::test::fixturePlugin (fx::heavyHangAtModuleLoad));
    const auto emptyShell = link (ko::test::fixturePlugin (fx::emptyShell));
    link (ko::test::fixturePlugin (fx::caseShell));
    const auto daw = link (ko::test::fixturePlugin (fx::gain), "Steinberg/KOFixtureGainCopy.vst3");
    const auto ara = link (ko::test::fixturePlugin (fx::gain), "KOFixtureGain-ARA.vst3");

    const auto first = scan (m);
    ASSERT_TRUE (first.has_value()) << m.getLogLines().joinIntoString ("\n");
    EXPECT_EQ (m.scannerThread, nullptr);

    for (const auto* name : { "ZaMaximX2", "ZamCompX2", "ZamEQ2", "KOFixtureGain", "KOFixtureCrashInConstructor" })
        EXPECT_TRUE (catalogued (m, name)) << name;
    EXPECT_EQ (first->totalKnown, m.knownList.getNumTypes());
    EXPECT_EQ (first->newlyAdded, first->totalKnown);
    EXPECT_EQ (first->failed, 3); // the crash and both hangs

    const auto blacklist = m.knownList.getBlacklistedFiles();
    struct FailedCase
    {
        juce::String path;
        bool failed, blacklisted;
    };
    for (const auto& c : { FailedCase { crash, true, true }, FailedCase { hang, true, true },
                           FailedCase { heavyHang, true, false }, // heavy: never blacklisted
                           FailedCase { ara, false, true }, FailedCase { daw, false, false } })
    {
        EXPECT_EQ (failedFile (m, c.path), c.failed) << c.path;
        EXPECT_EQ (blacklist.contains (c.path), c.blacklisted) << c.path;
    }
    {
        const std::lock_guard<std::mutex> lock (m.listMutex);
        EXPECT_EQ (m.dawLockedFiles.count (daw.toLowerCase().toStdString()), 1u);
    }

    // The case shell exposed plugins, which proves the vendor engine ran: the empty shell
    // is remembered as failed, so the next scan skips it.
    EXPECT_TRUE (failedFile (m, emptyShell));
    EXPECT_FALSE (blacklist.contains (emptyShell));

    for (const auto* line : { "=== Phase 1: scanning (parallel) ===", "[children] after main pass + pool reset: 0 alive",
                              "=== Phase 2 (auto latency probe) not run ===", "=== Done: " })
        EXPECT_TRUE (logHas (m, line)) << line;
    EXPECT_TRUE (ko::test::childrenOfThisProcess().empty());
    EXPECT_TRUE (tmp.leftovers().isEmpty());

    const auto second = scan (m);
    ASSERT_TRUE (second.has_value());
    EXPECT_TRUE (logHas (m, "  0 files to scan (")) << m.getLogLines().joinIntoString ("\n");
    EXPECT_FALSE (logHas (m, "OUT-OF-PROCESS"));
    EXPECT_FALSE (logHas (m, "=== Waves first"));
    EXPECT_EQ (second->totalKnown, first->totalKnown);
    EXPECT_EQ (second->newlyAdded, 0);
    EXPECT_EQ (second->failed, 0);

    // What the scan found survives a restart.
    auto& again = restart();
    EXPECT_EQ (again.knownList.getNumTypes(), first->totalKnown);
    EXPECT_TRUE (failedFile (again, heavyHang));
}

// A stop keeps what was found, still ends with the summaries and the record, and leaves
// no child; a manager destroyed during a scan does not wait for the hang.
TEST_F (ScanRun, StopAndQuitDuringAScan)
{
    ::setenv ("KO_SCAN_TIME_LIMIT_SCALE", "1", 1); // the hang would take 90 s
    auto& m = startManager();
    link (ko::test::zamPlugin ("ZaMaximX2"));
    link (ko::test::fixturePlugin (fx::hangAtModuleLoad));

    std::optional<Progress> progress;
    m.scanAsync (searchPath(), [&] (Progress p) { progress = p; });
    m.scanAsync (searchPath(), [&] (Progress) { ADD_FAILURE() << "a second scan started"; });
    ASSERT_TRUE (ko::test::pumpUntil ([&] { return catalogued (m, "ZaMaximX2"); }, 30000));

    const auto stopAsked = juce::Time::getMillisecondCounter();
    m.scannerThread->signalThreadShouldExit();
    ASSERT_TRUE (ko::test::pumpUntil ([&] { return progress.has_value(); }, 20000));
    EXPECT_LT (juce::Time::getMillisecondCounter() - stopAsked, 15000u);
    EXPECT_GE (progress->totalKnown, 1);
    EXPECT_TRUE (logHas (m, "=== Phase 2 (auto latency probe) not run ==="));
    EXPECT_TRUE (ko::test::waitUntil ([] { return ko::test::childrenOfThisProcess().empty(); }, 3000));

    // Quit in the middle of the next scan (the hang file is still new).
    m.scanAsync (searchPath(), nullptr);
    ASSERT_TRUE (ko::test::pumpUntil ([&] { return logHas (m, "OUT-OF-PROCESS"); }, 30000));
    const auto quitAsked = juce::Time::getMillisecondCounter();
    stop();
    EXPECT_LT (juce::Time::getMillisecondCounter() - quitAsked, 15000u);
    EXPECT_TRUE (ko::test::waitUntil ([] { return ko::test::childrenOfThisProcess().empty(); }, 3000));
}

// Before a scan in the filtered view, ARA/offline tools and a DAW's own plugins leave the
// catalogue for the blacklist; without a format the caller hears back at once.
TEST_F (ScanRun, CleanupBeforeAScanAndNoFormat)
{
    auto& m = startManager();
    struct Case
    {
        const char* name;
        const char* file;
        bool removed;
        const char* reason;
    };
    const Case cases[] = {
        { "Revoice Pro Link", "/opt/plugins/Revoice.vst3", true, "(ARA/offline (not host-usable))" },
        { "Revoice Steinberg", "/opt/Steinberg/Revoice2.vst3", true, "(ARA/offline (not host-usable))" },
        { "Channel", "/opt/Steinberg/Channel.vst3", true, "(/Steinberg/)" },
        { "Both", "/opt/Cubase/Steinberg/-ARA/Both.vst3", true, "(/Steinberg/)" },
        { "Plain", "/opt/plugins/Plain.vst3", false, "" },
    };
    int uid = 100;
    for (const auto& c : cases)
        m.knownList.addType (ko::test::makePlugin (c.name, c.file, ++uid));

    m.showAllPlugins.store (false);
    ko::test::LogCapture log;
    ASSERT_TRUE (scan (m).has_value());

    for (const auto& c : cases)
    {
        EXPECT_EQ (! catalogued (m, c.name), c.removed) << c.name;
        EXPECT_EQ (m.knownList.getBlacklistedFiles().contains (c.file), c.removed) << c.name;
        if (c.removed)
        {
            EXPECT_TRUE (log.contains ("  cleanup: removing " + juce::String (c.name) + " " + c.reason)) << c.name;
        }
    }
    EXPECT_TRUE (log.contains ("  cleanup removed 4 plugin(s)"));
    EXPECT_FALSE (logHas (m, "cleanup")) << "the scan's own log starts after the clean-up";

    juce::AudioPluginFormatManager none;
    ko::PluginScanManager bare (none, *properties);
    std::optional<Progress> immediate;
    bare.scanAsync (searchPath(), [&] (Progress p) { immediate = p; });
    ASSERT_TRUE (immediate.has_value());
    EXPECT_EQ (immediate->totalKnown, bare.knownList.getNumTypes());
    EXPECT_EQ (bare.scannerThread, nullptr);
}
} // namespace

namespace
{
// The scanner's format, made with it rather than at static initialisation, before any
// message manager exists.
struct ScannerFormat
{
    juce::VST3PluginFormat format;
};

// A scanner thread that only takes a checkpoint.
class CheckpointOnly : private ScannerFormat, public ko::PluginScanManager::ScannerThread
{
public:
    explicit CheckpointOnly (ko::PluginScanManager& m)
        : ScannerThread (m, format, {}, {}, nullptr, false, false, {}, 48000.0, 256)
    {
    }

    void run() override
    {
        saveCheckpoint();
        returned = true;
    }

    std::atomic<bool> returned { false };
};

// A checkpoint waits until the message thread has saved the catalogue, but a stop asked
// meanwhile frees it at once: a quit while the message thread waits for this thread
// cannot deadlock.
TEST_F (ScanRun, CheckpointWaitsForTheSaveButNotPastAStop)
{
    auto& m = startManager();
    m.knownList.addType (ko::test::makePlugin ("Comp", "/opt/vst3/Comp.vst3", 1));

    {
        CheckpointOnly waiting (m);
        waiting.startThread();
        juce::Thread::sleep (300); // nobody runs the message loop
        EXPECT_FALSE (waiting.returned.load()) << "returned before the save ran";
        waiting.signalThreadShouldExit();
        EXPECT_TRUE (ko::test::waitUntil ([&] { return waiting.returned.load(); }, 2000));
    }
    ko::test::pumpMessagesFor (50); // the dropped wait's save still runs, harmlessly

    settings().removeValue ("knownPlugins");
    CheckpointOnly saving (m);
    saving.startThread();
    ASSERT_TRUE (ko::test::pumpUntil ([&] { return saving.returned.load(); }, 5000));
    const auto known = settings().getXmlValue ("knownPlugins");
    ASSERT_NE (known, nullptr);
    EXPECT_EQ (known->getNumChildElements(), 1);
}
} // namespace

namespace
{
// The plugins of the given bundles as a scanner child describes them.
juce::Array<juce::PluginDescription> describedInChild (const juce::StringArray& bundles)
{
    juce::Array<juce::PluginDescription> found;
    ko::ParallelSubprocessScanPool pool (2, ko::test::hostExecutable());
    pool.scanAllSync ("VST3", bundles, [&] (ko::ParallelSubprocessScanPool::Result& r) {
        for (auto* d : r.descriptions)
            found.add (*d);
    });
    return found;
}

std::optional<Progress> measureLight (ko::PluginScanManager& m, const juce::Array<juce::PluginDescription>& plugins)
{
    std::optional<Progress> progress;
    m.measureSelectedLatenciesLightAsync (plugins, 48000.0, 256, [&] (Progress p) { progress = p; });
    ko::test::pumpUntil ([&] { return progress.has_value(); }, 120000);
    return progress;
}

// Every zam plugin measured in parallel children: ZaMaximX2's look-ahead, zero for the
// others, the latency fixture's minimum with the parameter that reaches it; heavy or
// copy-protected and user-blacklisted plugins are left for the host.
TEST_F (ScanRun, LightPassMeasuresInChildren)
{
    ko::test::ScopedTempDir tmp;
    auto& m = startManager();

    juce::StringArray bundles;
    for (const auto& entry : juce::RangedDirectoryIterator (ko::test::zamPluginFolder(), false, "*.vst3",
                                                            juce::File::findDirectories))
        bundles.add (entry.getFile().getFullPathName());
    bundles.add (ko::test::fixturePlugin (fx::latency).getFullPathName());
    auto plugins = describedInChild (bundles);
    ASSERT_EQ (plugins.size(), bundles.size());

    auto copyProtected = plugins.getFirst();
    copyProtected.name = "Protected";
    copyProtected.manufacturerName = "Waves";
    copyProtected.uniqueId = copyProtected.deprecatedUid = 4242;
    auto blacklisted = plugins.getLast();
    blacklisted.name = "Refused";
    blacklisted.uniqueId = blacklisted.deprecatedUid = 4343;
    m.setUserBlacklisted (blacklisted, true, "test");

    auto selection = plugins;
    selection.add (copyProtected, blacklisted);
    const auto progress = measureLight (m, selection);
    ASSERT_TRUE (progress.has_value());
    EXPECT_EQ (progress->latencyMeasured, plugins.size());
    EXPECT_EQ (progress->latencyFailed, 0);

    for (const auto& d : plugins)
    {
        const int expected = d.name == "ZaMaximX2" ? 480 : d.name.contains ("Latency") ? 512 : 0;
        EXPECT_EQ (m.getReportedLatencySamples (d), expected) << d.name;
        EXPECT_EQ (m.latencyDb.find (d, 0), expected) << d.name;
        if (expected == 512)
        {
            EXPECT_EQ (m.latencyDb.findMin (d, 0), 0) << "the look-ahead minimum was not stored";
        }
    }
    EXPECT_EQ (m.getReportedLatencySamples (copyProtected), -1);
    EXPECT_EQ (m.getReportedLatencySamples (blacklisted), -1);
    EXPECT_TRUE (logHas (m, "  probe 'ZaMaximX2' latency = 480 samples"));
    EXPECT_EQ (m.scannerThread, nullptr);
    EXPECT_TRUE (ko::test::childrenOfThisProcess().empty());
    EXPECT_TRUE (tmp.leftovers().isEmpty());
}

// A file whose plugin crashes every child: three children are spent on it, the rest of
// the file is given up, and all of it is remembered as unmeasurable. Forgetting those
// marks makes them unknown again and asks for one save.
TEST_F (ScanRun, LightPassGivesUpOnAFileAfterThreeCrashes)
{
    auto& m = startManager();
    const auto crash = describedInChild ({ ko::test::fixturePlugin (fx::crashInConstructor).getFullPathName() });
    ASSERT_EQ (crash.size(), 1);
    juce::Array<juce::PluginDescription> five;
    for (int i = 0; i < 5; ++i)
        five.add (crash.getFirst());

    const auto startedBefore = ko::PluginScannerCoordinator::childrenStartedInThisProcess();
    const auto progress = measureLight (m, five);
    ASSERT_TRUE (progress.has_value());
    EXPECT_EQ (progress->latencyMeasured, 0);
    EXPECT_EQ (progress->latencyFailed, 5);
    EXPECT_EQ (ko::PluginScannerCoordinator::childrenStartedInThisProcess() - startedBefore, 3);
    EXPECT_EQ (m.getReportedLatencySamples (crash.getFirst()), -2);

    EXPECT_EQ (m.clearUnmeasurableLatencies (crash), 1);
    EXPECT_EQ (m.getReportedLatencySamples (crash.getFirst()), -1);
    EXPECT_EQ (m.clearUnmeasurableLatencies (crash), 0);

    // Nothing to measure: the caller hears back at once.
    std::optional<Progress> immediate;
    m.measureSelectedLatenciesLightAsync ({}, 0.0, 0, [&] (Progress p) { immediate = p; });
    EXPECT_TRUE (immediate.has_value());
}
} // namespace
