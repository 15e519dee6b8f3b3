#include <gtest/gtest.h>

#include "Catalogue/CatalogueFixture.h"
#include "Platform/ChildLauncher.h"
#include "Platform/ProcessTable.h"
#include "Scanning/LatencyProbeWorker.h"
#include "Scanning/PluginScannerCoordinator.h"
#include "Scanning/ScanChildren.h"
#include "Scanning/ScannerChildren.h"
#include "Scanning/WavesShellLane.h"
#include "Support/PluginPaths.h"

#include <atomic>
#include <memory>
#include <set>
#include <thread>

namespace
{
namespace fx = ko::test::fixtures;
using Result = ko::ParallelSubprocessScanPool::Result;

//==============================================================================
// The vendor shell lane, run against fixture bundles in children of the host binary.
class ShellLane : public ko::test::CatalogueFixture
{
protected:
    void SetUp() override
    {
        CatalogueFixture::SetUp();
        start();
        lane.reset (new ko::WavesLaneContext { *manager, "VST3", [this] { return stop.load(); },
                                               [this] (const Result& r) { handled.add (r.file); },
                                               ko::test::hostExecutable() });
        lane->retryPauseMs = 20;
    }

    void TearDown() override
    {
        EXPECT_TRUE (ko::test::childrenOfThisProcess().empty()) << "a scanner child or a zombie is left";
        lane.reset();
        CatalogueFixture::TearDown();
    }

    struct LaneRun
    {
        juce::StringArray retryAlone, answeredEmpty;
        bool done = false;
    };

    LaneRun runLane (const juce::StringArray& shells, const ko::CatalogueKeySet& catalogued = {})
    {
        LaneRun run;
        std::atomic<bool> done { false };
        ko::wavesLane ({ shells, *lane, run.retryAlone, run.answeredEmpty, catalogued, 0, 0, done });
        run.done = done.load();
        return run;
    }

    // Log lines written since the mark, which moves to the end.
    juce::StringArray logSince (int& mark) const
    {
        const auto all = manager->getLogLines();
        juce::StringArray lines;
        for (int i = mark; i < all.size(); ++i)
            lines.add (all[i]);
        mark = all.size();
        return lines;
    }

    static int countContaining (const juce::StringArray& lines, const juce::String& fragment)
    {
        int n = 0;
        for (const auto& line : lines)
            n += line.contains (fragment) ? 1 : 0;
        return n;
    }

    juce::String statusLine() const
    {
        const std::lock_guard<std::mutex> lock (manager->wavesStatusLock);
        return manager->wavesStatusLine;
    }

    // A link named like a vendor shell to a fixture bundle; the bundle keeps its own name
    // so that the child finds its module inside.
    juce::String shellLink (const char* fixture)
    {
        const auto target
            = home.root().getChildFile ("WaveShell-Wedged").getChildFile (juce::String (fixture) + ".vst3");
        target.getParentDirectory().createDirectory();
        EXPECT_TRUE (ko::test::fixturePlugin (fixture).createSymbolicLink (target, true));
        return target.getFullPathName();
    }

    static juce::String path (const char* fixture) { return ko::test::fixturePlugin (fixture).getFullPathName(); }

    std::atomic<bool> stop { false };
    juce::StringArray handled; // files whose results reached the catalogue's handler
    std::unique_ptr<ko::WavesLaneContext> lane;
};

// A shell whose factory declares nothing is read once and not retried; whether it is kept
// for the end-of-scan verdict depends on whether it had catalogue entries. A shell that
// exposes a plugin goes to the result handler and into the summary.
TEST_F (ShellLane, EmptyFactoryIsReadOnceAndExposedPluginsReachTheCatalogue)
{
    const auto empty = path (fx::emptyShell);
    const auto exposing = path (fx::caseShell);
    int mark = 0;

    const auto run = runLane ({ empty, exposing });
    EXPECT_TRUE (run.done);
    EXPECT_EQ (run.answeredEmpty, juce::StringArray (empty));
    EXPECT_TRUE (run.retryAlone.isEmpty());
    EXPECT_EQ (handled, juce::StringArray (exposing)) << "only a shell with plugins reaches the handler";
    EXPECT_EQ (lane->pluginTotal, 1);
    EXPECT_FALSE (manager->wavesShellActive.load());
    EXPECT_EQ (statusLine(), "Waves: 1 plugin(s) loaded");

    const auto log = logSince (mark);
    EXPECT_EQ (countContaining (log, "Waves shell EMPTY (0 plugins, attempt 1): " + empty), 1);
    EXPECT_EQ (countContaining (log, "attempt 2"), 0) << log.joinIntoString ("\n");
    EXPECT_EQ (countContaining (log,
                                "Waves shell VACIO SEGUN SU PROPIO FACTORY - sin reintentos (no es un vacio dudoso; "
                                "el shell declara 0 clases): KOFixtureWaveShell-VST3.vst3"),
               1);
    EXPECT_EQ (countContaining (log, "Waves shell OK: " + exposing + "  (1 plugin(s))  [t: "), 1);
    EXPECT_EQ (countContaining (log, "Waves: 1 shell(s) ANSWERED EMPTY - verdict deferred to end of scan"), 1);
    EXPECT_EQ (countContaining (log, "Waves total exposed this scan: 1 plugin(s)  [t: "), 1);

    // The same empty answer from a shell that had catalogue entries is not trusted.
    const auto again = runLane ({ empty }, { empty.toLowerCase().toStdString() });
    EXPECT_TRUE (again.answeredEmpty.isEmpty());
    EXPECT_EQ (again.retryAlone, juce::StringArray (empty));
}

// A wedged shell costs one attempt: a time-out is not retried. Once the lane's own budget
// is spent, the shells not yet started are left for the end of the scan, in order.
TEST_F (ShellLane, TimedOutShellIsNotRetriedAndASpentLaneBudgetDefersTheRest)
{
    const auto wedged = shellLink (fx::hangAtModuleLoad);
    lane->attemptLimitMs = 1000;
    lane->laneBudgetMs = 300;
    int mark = 0;

    const auto run = runLane ({ wedged, "/nowhere/WaveShell2.vst3", "/nowhere/WaveShell3.vst3" });
    EXPECT_EQ (run.retryAlone, juce::StringArray (wedged, "/nowhere/WaveShell2.vst3", "/nowhere/WaveShell3.vst3"));
    EXPECT_TRUE (run.answeredEmpty.isEmpty());
    EXPECT_TRUE (handled.isEmpty());

    const auto log = logSince (mark);
    EXPECT_EQ (countContaining (log, "Waves shell EMPTY (0 plugins, attempt 1, TIMED OUT): " + wedged), 1);
    EXPECT_EQ (countContaining (log, "EMPTY (0 plugins"), 1) << "retried after a time-out";
    EXPECT_EQ (countContaining (log,
                                "Waves shell TIMED OUT - not retrying (a wedged licence engine won't recover); "
                                "left for the next scan / Force-add: KOFixtureHangAtModuleLoad.vst3"),
               1);
    EXPECT_EQ (countContaining (log,
                                "Waves lane budget spent (0 s) - remaining shell(s) retried at the end of the "
                                "scan, alone"),
               1);
    EXPECT_EQ (statusLine(),
               "Waves: 0 plugins exposed - check the licences (Waves Central), then Deep re-scan; see the log");

    const auto outcome = ko::scanWavesShell (*lane, wedged, "Waves: ");
    EXPECT_TRUE (outcome.timedOut);
    EXPECT_FALSE (outcome.isCleanEmpty());
}

// A crashing child is retried like an empty answer, up to three attempts, with the attempt
// number in the status line; the shell's budget stops retries but never the first attempt.
TEST_F (ShellLane, CrashingShellIsRetriedUntilTheAttemptsOrTheBudgetRunOut)
{
    const auto crashing = shellLink (fx::crashAtModuleLoad);
    lane->retryPauseMs = 150; // keeps each status line up long enough to be seen

    struct Case
    {
        int shellBudgetMs;
        int attempts;
        bool budgetSpent;
    };
    for (const auto& c : { Case { 600000, 3, false }, Case { 1, 1, true } })
    {
        SCOPED_TRACE (c.shellBudgetMs);
        lane->shellBudgetMs = c.shellBudgetMs;
        int mark = 0;
        logSince (mark);

        std::atomic<bool> finished { false };
        ko::WavesShellOutcome outcome;
        std::thread reader (
            [&]
            {
                outcome = ko::scanWavesShell (*lane, crashing, "Waves: ");
                finished = true;
            });
        juce::StringArray statuses;
        while (! finished)
        {
            statuses.addIfNotAlreadyThere (statusLine());
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        reader.join();

        EXPECT_TRUE (outcome.crashed);
        EXPECT_EQ (outcome.budgetSpent, c.budgetSpent);
        EXPECT_EQ (outcome.plugins, 0);
        EXPECT_FALSE (outcome.isCleanEmpty());
        EXPECT_FALSE (manager->wavesShellActive.load());

        const auto log = logSince (mark);
        EXPECT_EQ (countContaining (log, ", worker crashed): " + crashing), c.attempts) << log.joinIntoString ("\n");
        EXPECT_EQ (countContaining (log, "Waves shell budget spent ("), c.budgetSpent ? 1 : 0);
        if (c.attempts == 3)
        {
            EXPECT_TRUE (statuses.contains ("Waves: KOFixtureCrashAtModuleLoad.vst3")
                         && statuses.contains ("Waves: KOFixtureCrashAtModuleLoad.vst3 (reintento 2)")
                         && statuses.contains ("Waves: KOFixtureCrashAtModuleLoad.vst3 (reintento 3)"))
                << statuses.joinIntoString (" | ");
        }
    }
}

// A stop ends the attempt that waits on a wedged shell at once, files the shell nowhere,
// and still leaves a summary and the done mark.
TEST_F (ShellLane, StopEndsTheRunningAttemptAndStillPublishes)
{
    const auto wedged = shellLink (fx::hangAtModuleLoad);
    lane->attemptLimitMs = 60000;

    std::thread stopper (
        [this]
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (700));
            stop = true;
        });
    const auto started = juce::Time::getMillisecondCounter();
    const auto run = runLane ({ wedged, path (fx::caseShell) });
    stopper.join();

    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 20000u);
    EXPECT_TRUE (run.done);
    EXPECT_TRUE (run.retryAlone.isEmpty());
    EXPECT_TRUE (run.answeredEmpty.isEmpty());
    EXPECT_TRUE (handled.isEmpty());
    EXPECT_EQ (statusLine(), "Waves: scan stopped before the shells were read");
}

TEST (ShellLaneSummary, StatusLineForEveryOutcome)
{
    const juce::String skipped4
        = "4 shell(s) skipped (recorded empty by an earlier scan) - use Deep re-scan (Shift+click Scan) to retry them";
    struct Case
    {
        int total, unchanged, skippedEmpty;
        juce::String expected;
    };
    for (const auto& c :
         { Case { 3, 0, 0, "Waves: 3 plugin(s) loaded" }, Case { 3, 2, 4, "Waves: 3 plugin(s) loaded - " + skipped4 },
           Case { 0, 2, 0, "Waves: catalogue kept - 2 shell(s) unchanged (not re-read this scan)" },
           Case { 0, 2, 4, "Waves: catalogue kept - 2 shell(s) unchanged (not re-read this scan) - " + skipped4 },
           Case { 0, 0, 4, "Waves: 0 plugins - " + skipped4 },
           Case { 0, 0, 0,
                  "Waves: 0 plugins exposed - check the licences (Waves Central), then Deep re-scan; see the log" } })
    {
        SCOPED_TRACE (c.expected);
        EXPECT_EQ (ko::wavesSummaryLine (c.total, c.unchanged, c.skippedEmpty), c.expected);
    }
    EXPECT_EQ (ko::wavesSkippedText (4), skipped4);
    EXPECT_TRUE (ko::wavesSkippedText (0).isEmpty());
}

// Catalogued shells first (more entries first), then the larger file, then the path
// without regard to case; the catalogue map is keyed by the lower-cased path.
TEST (ShellLaneOrder, CatalogueCountsThenSizeThenPathIgnoringCase)
{
    const auto dir
        = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("ko-shells", "");
    ASSERT_TRUE (dir.createDirectory());
    const auto file = [&] (const char* name, int bytes)
    {
        const auto f = dir.getChildFile (name);
        f.replaceWithText (juce::String::repeatedString ("x", bytes));
        return f.getFullPathName();
    };

    const auto cat5 = file ("Cat5.vst3", 1);
    const auto cat2Big = file ("cat2big.vst3", 500);
    const auto cat2Small = file ("cat2small.vst3", 5);
    const auto big = file ("big.vst3", 3000);
    const auto small = file ("small.vst3", 10);
    const juce::String missingA = dir.getChildFile ("A.vst3").getFullPathName();
    const juce::String missingB = dir.getChildFile ("b.vst3").getFullPathName();

    const std::unordered_map<std::string, int> entries { { cat5.toLowerCase().toStdString(), 5 },
                                                         { cat2Big.toLowerCase().toStdString(), 2 },
                                                         { cat2Small.toLowerCase().toStdString(), 2 } };

    juce::StringArray shells { missingB, small, cat2Small, missingA, big, cat2Big, cat5 };
    ko::sortShells (shells, entries);
    EXPECT_EQ (shells, juce::StringArray (cat5, cat2Big, cat2Small, big, small, missingA, missingB));

    dir.deleteRecursively();
}

//==============================================================================
// Latency-probe workers with the host binary as their scanner children.
juce::PluginDescription describe (const juce::File& bundle)
{
    juce::PluginDescription d;
    d.name = bundle.getFileNameWithoutExtension();
    d.pluginFormatName = "VST3";
    d.fileOrIdentifier = bundle.getFullPathName();
    return d;
}

std::string identity (const juce::File& bundle)
{
    return describe (bundle).createIdentifierString().toStdString();
}

void runWorkers (ko::LatencyProbeJob& job, int threads)
{
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back ([&job] { ko::latencyProbeWorker (job); });
    for (auto& w : workers)
        w.join();
}

// Every plugin gets its latency or -1; a crash and a silent child cost only their own
// plugin (the worker goes on with a fresh child), and no child outlives the workers.
TEST (LatencyProbeWorker, RecordsEachLatencyAndFailsOnlyTheBrokenPlugins)
{
    ko::test::ScopedTempDir tmp;
    ko::LatencyProbeJob job;
    job.formatName = "VST3";
    job.childExecutable = ko::test::hostExecutable();
    job.answerTimeoutMs = 3000;
    for (const auto& bundle :
         { ko::test::fixturePlugin (fx::crashInConstructor), ko::test::fixturePlugin (fx::hangInConstructor),
           ko::test::zamPlugin ("ZaMaximX2"), ko::test::fixturePlugin (fx::latency) })
        job.descriptions.add (describe (bundle));
    job.total = job.descriptions.size();

    runWorkers (job, 2);

    EXPECT_EQ (job.done.load(), 4);
    const std::unordered_map<std::string, int> expected {
        { identity (ko::test::fixturePlugin (fx::crashInConstructor)), -1 },
        { identity (ko::test::fixturePlugin (fx::hangInConstructor)), -1 },
        { identity (ko::test::zamPlugin ("ZaMaximX2")), 480 },
        { identity (ko::test::fixturePlugin (fx::latency)), 512 }
    };
    EXPECT_EQ (job.results, expected);
    EXPECT_TRUE (ko::test::childrenOfThisProcess().empty()) << "a child or a zombie is left";
    EXPECT_TRUE (tmp.leftovers().isEmpty()) << "a pipe file is left";
}

TEST (LatencyProbeWorker, StopEndsTheWaitWithoutRecording)
{
    ko::test::ScopedTempDir tmp;
    std::atomic<bool> stop { false };
    ko::LatencyProbeJob job;
    job.formatName = "VST3";
    job.childExecutable = ko::test::hostExecutable();
    job.shouldStop = [&stop] { return stop.load(); };
    job.descriptions.add (describe (ko::test::fixturePlugin (fx::hangInConstructor)));
    job.descriptions.add (describe (ko::test::fixturePlugin (fx::latency)));
    job.total = job.descriptions.size();

    std::thread worker ([&job] { ko::latencyProbeWorker (job); });
    ASSERT_TRUE (ko::test::waitUntil ([] { return ko::test::childrenOfThisProcess().size() == 1; }, 10000));
    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    const auto stoppedAt = juce::Time::getMillisecondCounter();
    stop = true;
    worker.join();

    EXPECT_LT (juce::Time::getMillisecondCounter() - stoppedAt, 5000u);
    EXPECT_TRUE (job.results.empty());
    EXPECT_EQ (job.done.load(), 0);
    EXPECT_EQ (job.nextIndex, 1) << "the second plugin was never taken";
    EXPECT_TRUE (ko::test::childrenOfThisProcess().empty()) << "a child or a zombie is left";
    EXPECT_TRUE (tmp.leftovers().isEmpty()) << "a pipe file is left";
}

//==============================================================================
// Counting and reaping scanner children. /bin/sleep stands in for a scanner executable
// that runs without a coordinator; the fake scanner is the child of a live coordinator.
const juce::File fakeScanner { KO_TEST_FAKE_SCANNER };
const juce::File sleepExecutable { "/bin/sleep" }; // a link on merged-/usr systems: /proc names the target

bool alive (int pid)
{
    return ko::platform::exists (pid) && ! ko::platform::isZombie (pid);
}

TEST (ScannerChildren, ReapingKillsOnlyStrayChildrenOfTheScannerExecutable)
{
    ko::test::ScopedTempDir tmp;

    // A child of another executable, and a coordinator's child: both have owners.
    const auto other = ko::platform::launchChild ({ "/usr/bin/tail", "-f", "/dev/null" });
    ASSERT_GT (other, 0);
    auto coordinator = std::make_unique<ko::PluginScannerCoordinator> (fakeScanner);
    ASSERT_TRUE (coordinator->isConnected());
    const auto owned = coordinator->getChildPid();

    EXPECT_EQ (ko::countAliveScannerChildren (fakeScanner), 1);
    EXPECT_EQ (ko::killOrphanScannerWorkers ({}, fakeScanner), 0);
    EXPECT_TRUE (alive (owned)) << "a live coordinator's child was killed";
    EXPECT_TRUE (coordinator->isConnected());

    // An ended child that nobody reaped yet is not alive.
    const auto ended = ko::platform::launchChild ({ sleepExecutable.getFullPathName().toStdString(), "0" });
    ASSERT_TRUE (ko::test::waitUntil ([ended] { return ko::platform::isZombie (ended); }, 5000));
    EXPECT_EQ (ko::countAliveScannerChildren (sleepExecutable), 0);
    EXPECT_EQ (ko::killOrphanScannerWorkers ({}, sleepExecutable), 0);
    ko::platform::killAndReap (ended);

    // A stray one is spared only when kept; otherwise it is killed and reaped.
    const auto stray = ko::platform::launchChild ({ sleepExecutable.getFullPathName().toStdString(), "30" });
    ASSERT_GT (stray, 0);
    ASSERT_TRUE (ko::test::waitUntil ([] { return ko::countAliveScannerChildren (sleepExecutable) == 1; }, 5000));
    EXPECT_EQ (ko::killOrphanScannerWorkers ({ (unsigned long) stray }, sleepExecutable), 0);
    EXPECT_EQ (ko::killOrphanScannerWorkers ({}, sleepExecutable), 1);
    EXPECT_FALSE (ko::platform::exists (stray)) << "killed but left as a zombie";
    EXPECT_EQ (ko::countAliveScannerChildren (sleepExecutable), 0);

    EXPECT_TRUE (alive (other)) << "a child of another executable was killed";
    EXPECT_TRUE (alive (owned));
    ko::platform::killAndReap (other);
    coordinator.reset();
    EXPECT_EQ (ko::countAliveScannerChildren (fakeScanner), 0);
    EXPECT_TRUE (ko::test::childrenOfThisProcess().empty());
}
} // namespace
