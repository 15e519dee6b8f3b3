#include <gtest/gtest.h>

#include "Platform/ProcessTable.h"
#include "Scanning/ParallelScanPool.h"
#include "Scanning/ScanChildren.h"
#include "Support/PluginPaths.h"

#include <map>

namespace
{
using Pool = ko::ParallelSubprocessScanPool;
using Result = Pool::Result;

const juce::File fakeScanner { KO_TEST_FAKE_SCANNER };

// Plain copies of what the callback was handed, so the checks need nothing from a Result once its
// callback has returned. The defaults differ from an answered file, whose ok is true.
struct Outcome
{
    bool ok = false;
    int status = -1;
    int descriptions = 0;
    int latencies = 0;
    int dbKnown = 0;
};

std::map<juce::String, Outcome> scan (Pool& pool, const juce::StringArray& files)
{
    std::map<juce::String, Outcome> outcomes;
    // The callback fills a local map by reference and without a lock, so this relies on the call
    // blocking until the last result is in.
    pool.scanAllSync (
        "VST3", files,
        [&] (Result& r)
        {
            // Checked before the assignment below, which would silently overwrite an earlier
            // outcome for the same file.
            EXPECT_EQ (outcomes.count (r.file), 0u) << "one result per file";
            for (auto* d : r.descriptions)
                EXPECT_EQ (d->fileOrIdentifier, r.file) << "a stale reply's plugins were kept";
            outcomes[r.file] = { r.ok, r.status, r.descriptions.size(), (int) r.latencies.size(), r.dbKnown };
        });
    return outcomes;
}

// Call this only after the pool is destroyed: a live pool keeps idle children, which would count
// as leftovers.
void expectNoChildAndNoPipe (const ko::test::ScopedTempDir& tmp)
{
    EXPECT_TRUE (ko::test::childrenOfThisProcess().empty()) << "a child or a zombie is left";
    EXPECT_TRUE (tmp.leftovers().isEmpty()) << "a pipe file is left";
}
} // namespace

// One list holding every way a child can behave: each costs its own file only, and the
// pool ends with as many live children as slots.
TEST (ScanPool, EachOutcomeCostsOnlyItsFile)
{
    // Declared outside the pool's scope so that it exists before the pipes are made and can still
    // be inspected after the pool is gone.
    ko::test::ScopedTempDir tmp;
    {
        // Six files on two slots means at least one slot serves three or more, so files have to be
        // scanned after another file's failure.
        Pool pool (2, fakeScanner);
        pool.timeoutMs = 1500;

        const auto outcomes = scan (
            pool, { "/x/ok.vst3", "/x/crash.vst3", "/x/hang.vst3", "/x/stale.vst3", "/x/garbage.vst3", "/x/ok2.vst3" });

        struct Expected
        {
            const char* file;
            bool ok;
            int status;
            int descriptions;
        };
        for (const auto& e :
             { Expected { "/x/ok.vst3", true, Result::answered, 1 },
               Expected { "/x/crash.vst3", false, Result::crashed, 0 },
               Expected { "/x/hang.vst3", false, Result::timedOut, 0 },
               Expected { "/x/stale.vst3", true, Result::answered, 1 },   // the other file's LIST is dropped
               Expected { "/x/garbage.vst3", false, Result::crashed, 0 }, // malformed: a failed file
               Expected { "/x/ok2.vst3", true, Result::answered, 1 } })
        {
            SCOPED_TRACE (e.file);
            // Must be fatal: at() on the next line throws for a missing file.
            ASSERT_EQ (outcomes.count (e.file), 1u);
            const auto& got = outcomes.at (e.file);
            EXPECT_EQ (got.ok, e.ok);
            EXPECT_EQ (got.status, e.status);
            EXPECT_EQ (got.descriptions, e.descriptions);
        }

        // The pool can serve another list with fresh children where old ones died.
        const auto again = scan (pool, { "/x/ok.vst3", "/x/ok2.vst3" });
        EXPECT_TRUE (again.at ("/x/ok.vst3").ok);
        EXPECT_TRUE (again.at ("/x/ok2.vst3").ok);
    }
    expectNoChildAndNoPipe (tmp);
}

TEST (ScanPool, ProbeScanKeepsWhatArrivedBeforeAHang)
{
    ko::test::ScopedTempDir tmp;
    {
        Pool pool (1, fakeScanner);
        pool.timeoutMs = 1500;
        pool.probeLatencies = true;

        const auto outcomes = scan (pool, { "/x/probe.vst3", "/x/probehang.vst3" });

        const auto& complete = outcomes.at ("/x/probe.vst3");
        EXPECT_TRUE (complete.ok);
        EXPECT_EQ (complete.descriptions, 1);
        EXPECT_EQ (complete.latencies, 1);
        EXPECT_EQ (complete.dbKnown, 3);

        const auto& hung = outcomes.at ("/x/probehang.vst3");
        // A hang after the plugin list has arrived still counts as answered, unlike the plain hang
        // above, which times out with no descriptions.
        EXPECT_TRUE (hung.ok);
        EXPECT_EQ (hung.status, Result::answered);
        EXPECT_EQ (hung.descriptions, 1);
        EXPECT_EQ (hung.latencies, 1);
    }
    expectNoChildAndNoPipe (tmp);
}

TEST (ScanPool, CancelWhileEverySlotWaitsKillsTheChildren)
{
    ko::test::ScopedTempDir tmp;
    {
        Pool pool (2, fakeScanner);
        // The children are started by the constructor, one per slot, before any scan is asked for.
        EXPECT_EQ (ko::test::childrenOfThisProcess().size(), 2u);
        std::atomic<int> started { 0 };
        std::atomic<juce::uint32> bothSent { 0 };
        int results = 0;
        pool.scanAllSync (
            "VST3", { "/x/hang.vst3", "/y/hang.vst3", "/z/ok.vst3" }, [&] (Result&) { ++results; },
            [&]
            {
                // Cancel once both slots have been waiting on their hanging file a while.
                if (started.load() < 2)
                    return false;
                juce::uint32 expected = 0;
                // Only the first call with both slots busy stores the time; later exchanges fail
                // and leave it alone. If 10000 is stored, cancelling starts at 10301.
                bothSent.compare_exchange_strong (expected, juce::Time::getMillisecondCounter());
                return juce::Time::getMillisecondCounter() - bothSent.load() > 300;
            },
            [&] (int, int, const juce::String&) { ++started; });

        // Neither the two interrupted files nor the third one is reported after a cancel.
        EXPECT_EQ (results, 0);
        // Checked while the pool still exists, so the cancel itself must have ended these
        // children, not the destructor.
        for (int pid : pool.childPids())
            EXPECT_FALSE (ko::platform::exists (pid));
    }
    expectNoChildAndNoPipe (tmp);
}

TEST (ScanPool, EmptyListCallsNothing)
{
    Pool pool (1, fakeScanner);
    bool called = false;
    // The cancel callback assigns rather than compares: it records that it was asked and returns
    // true.
    pool.scanAllSync (
        "VST3", {}, [&] (Result&) { called = true; }, [&] { return called = true; },
        [&] (int, int, const juce::String&) { called = true; });
    EXPECT_FALSE (called);
}

TEST (ScanPool, LimitPerFile)
{
    Pool pool (1, fakeScanner);
    pool.timeoutMs = 500000;
    pool.heavyFiles = { "/plugins/shell.vst3" };
    pool.timeLimitScale = 1.0;

    EXPECT_EQ (pool.limitForFile ("/plugins/light.vst3"), 500000) << "no light limit: every file gets the heavy one";

    pool.lightTimeoutMs = 60000;
    EXPECT_EQ (pool.limitForFile ("/plugins/light.vst3"), 60000);
    EXPECT_EQ (pool.limitForFile ("/Plugins/Shell.VST3"), 500000) << "heavy files match without case";

    pool.timeLimitScale = 0.001;
    // The scale applies to the light limit: 60000 ms * 0.001 = 60 ms.
    EXPECT_EQ (pool.limitForFile ("/plugins/light.vst3"), 60);
}

// The real child on real files: faults in plugin code come back as failed files, and
// nothing of the children outlives the pool.
TEST (ScanPoolWithHostChild, ModuleLoadFaultsFailTheirFilesOnly)
{
    ko::test::ScopedTempDir tmp;
    {
        Pool pool (2, ko::test::hostExecutable());
        pool.timeoutMs = 4000;

        const auto zam = ko::test::zamPlugin ("ZaMaximX2").getFullPathName();
        const auto crash = ko::test::fixturePlugin ("KOFixtureCrashAtModuleLoad").getFullPathName();
        const auto hang = ko::test::fixturePlugin ("KOFixtureHangAtModuleLoad").getFullPathName();
        // Three files on two slots: one slot must go on to another file, so a fault must not stop
        // the rest of the list.
        const auto outcomes = scan (pool, { crash, zam, hang });

        EXPECT_TRUE (outcomes.at (zam).ok);
        EXPECT_GE (outcomes.at (zam).descriptions, 1);
        EXPECT_EQ (outcomes.at (crash).status, Result::crashed);
        EXPECT_FALSE (outcomes.at (crash).ok);
        EXPECT_EQ (outcomes.at (hang).status, Result::timedOut);
        EXPECT_FALSE (outcomes.at (hang).ok);
    }
    expectNoChildAndNoPipe (tmp);
}
