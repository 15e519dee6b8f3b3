/*
 * Checks the bench's result file on two levels. The first group calls ScanBenchResultFile directly
 * on paths under the test's home: composing the text, replacing the file, appending a line. The
 * second group runs the host executable as a child process: prepareScanFolder links bundles and
 * saves the settings, which must happen before runBench, and the test then judges the exit status,
 * the result file, the log and the saved plugin list. Runs share state through the files in that
 * home, so a second run in the same test sees what the first one stored.
 */
#include <gtest/gtest.h>

#include "App/ScanBenchResultFile.h"
#include "Scanning/ParallelScanPool.h"
#include "Support/RealSignals.h"
#include "Support/HomeTest.h"
#include "Support/PluginPaths.h"
#include "Support/Subprocess.h"

#include <algorithm>
#include <filesystem>

namespace
{
using ko::ScanBenchResultFile;

// Everything in the folder except the file itself: left-over temporary files show here.
juce::StringArray siblingsOf (const juce::File& file)
{
    // The listing does not descend into subfolders, but it includes folders and hidden entries, so
    // a temporary file with a dot name is caught too. An empty list means the file is alone.
    juce::StringArray names;
    for (const auto& entry :
         juce::RangedDirectoryIterator (file.getParentDirectory(), false, "*", juce::File::findFilesAndDirectories))
        if (entry.getFile() != file)
            names.add (entry.getFile().getFileName());
    return names;
}

class ScanBenchFile : public ko::test::HomeTest
{
};

TEST_F (ScanBenchFile, ComposesTheCountsInOrderWithWholeSecondsAndCrLf)
{
    ko::PluginScanManager::ScanProgress progress;
    // The counts all differ, so two swapped lines would show. latencyMeasured is set as well, yet
    // the expected text has no line for it.
    progress.totalKnown = 21;
    progress.newlyAdded = 3;
    progress.failed = 2;
    progress.filtered = 1;
    progress.latencyMeasured = 9;

    // 1999 must come out as scanSeconds=1: the rest is cut off, where rounding would give 2.
    const auto text = ScanBenchResultFile::compose ("1.2.3", progress, 1999, "Waves: starting...",
                                                    juce::StringArray { "=== Phase 1 ===", "  line two" });

    // The whole text is compared, so the order of the lines, the blank line before the log, the
    // indent of "  line two" and the CR LF after the last line are all fixed here.
    EXPECT_EQ (text,
               "=== KO Stagebay scan-bench (1.2.3) ===\r\n"
               "totalKnown=21\r\n"
               "newlyAdded=3\r\n"
               "failed=2\r\n"
               "filtered=1\r\n"
               "scanSeconds=1\r\n"
               "wavesStatus=Waves: starting...\r\n"
               "\r\n"
               "=== scan log ===\r\n"
               "=== Phase 1 ===\r\n"
               "  line two\r\n");
}

TEST_F (ScanBenchFile, ReplaceLeavesExactlyTheNewTextAndNothingBeside)
{
    // A longer result of an earlier run: nothing of its tail may survive.
    const auto result = home.root().getChildFile ("results/deep/scan.txt");
    // Nothing here creates results/deep, so replace has to make the folders itself. The first text
    // is 500 characters and the second 5, so writing over the start without truncating would leave
    // old lines behind.
    ASSERT_TRUE (ScanBenchResultFile::replace (result, juce::String::repeatedString ("old line\r\n", 50)).wasOk());

    ASSERT_TRUE (ScanBenchResultFile::replace (result, "new\r\n").wasOk());
    EXPECT_EQ (result.loadFileAsString(), "new\r\n");
    EXPECT_TRUE (siblingsOf (result).isEmpty()) << siblingsOf (result).joinIntoString (", ");
}

TEST_F (ScanBenchFile, ReplaceThatCannotWriteSaysWhyAndTouchesNothing)
{
    // Its folder is a file; or the name is taken by a folder with something in it.
    const auto blocker = home.root().getChildFile ("blocker");
    ASSERT_TRUE (blocker.replaceWithText ("a file, not a folder"));
    const auto taken = home.root().getChildFile ("results/scan.txt");
    // create() also makes the parent folders, which turns scan.txt into a folder that is not
    // empty.
    ASSERT_TRUE (taken.getChildFile ("kept.txt").create().wasOk());

    for (const auto& target : { blocker.getChildFile ("scan.txt"), taken })
    {
        SCOPED_TRACE (target.getFullPathName());
        const auto outcome = ScanBenchResultFile::replace (target, "new\r\n");
        EXPECT_TRUE (outcome.failed());
        // The message must name the folder that was to hold the file: the blocker itself in the
        // first case, results in the second.
        EXPECT_TRUE (outcome.getErrorMessage().contains (target.getParentDirectory().getFullPathName()))
            << outcome.getErrorMessage();
    }

    EXPECT_EQ (blocker.loadFileAsString(), "a file, not a folder");
    EXPECT_TRUE (taken.getChildFile ("kept.txt").existsAsFile());
    // A temporary file written before the failed replacement would be left in results and show up
    // here.
    EXPECT_TRUE (siblingsOf (taken).isEmpty()) << siblingsOf (taken).joinIntoString (", ");
}

TEST_F (ScanBenchFile, WatchdogLineKeepsWhatTheFileHeld)
{
    const auto result = home.root().getChildFile ("scan.txt");
    ASSERT_TRUE (result.replaceWithText ("=== KO Stagebay scan-bench (x) ===\r\n"));

    EXPECT_TRUE (ScanBenchResultFile::appendWatchdogLine (result));
    EXPECT_EQ (result.loadFileAsString(), "=== KO Stagebay scan-bench (x) ===\r\nWATCHDOG TIMEOUT\r\n");

    // Unlike replace, the append is expected to report failure when the folder does not exist.
    EXPECT_FALSE (ScanBenchResultFile::appendWatchdogLine (home.root().getChildFile ("missing/folder/scan.txt")));
}

// The real executable in scan-bench mode, in the test's own HOME, over a folder of its own.
class ScanBenchRun : public ko::test::HomeTest
{
protected:
    // These paths must match where the host keeps its bench data under this HOME; otherwise the
    // prepared settings are not read and the checks look at the wrong files.
    juce::File benchFolder() const { return home.root().getChildFile (".config/Corradine/KOStagebay-ScanBench"); }
    juce::File benchSettings() const { return benchFolder().getChildFile ("KOStagebay-ScanBench.settings"); }
    juce::File benchLog() const { return benchFolder().getChildFile ("KO Stagebay Logs/app.log"); }
    juce::File scanFolder() const { return home.root().getChildFile ("plugins"); }

    // The bench's settings before its first run: only the given folder is searched.
    void prepareScanFolder (const juce::StringArray& zamNames, const juce::StringArray& fixtureNames)
    {
        ASSERT_TRUE (scanFolder().createDirectory().wasOk());
        const auto link = [this] (const juce::File& bundle)
        {
            // A failed ASSERT in here leaves just the lambda, and the loops below go on. The
            // failure is still recorded, so callers wrap the whole call in ASSERT_NO_FATAL_FAILURE
            // to stop the test.
            ASSERT_TRUE (bundle.isDirectory()) << bundle.getFullPathName();
            // Bundles are linked, not copied, so the paths checked later are those of the links in
            // the scan folder. A name given twice would throw here, since the link already exists.
            std::filesystem::create_directory_symlink (
                bundle.getFullPathName().toStdString(),
                scanFolder().getChildFile (bundle.getFileName()).getFullPathName().toStdString());
        };
        for (const auto& name : zamNames)
            link (ko::test::zamPlugin (name));
        for (const auto& name : fixtureNames)
            link (ko::test::fixturePlugin (name));

        ASSERT_TRUE (benchFolder().createDirectory().wasOk());
        juce::PropertiesFile settings (benchSettings(), {});
        // Saved explicitly below, so that a failed write stops the test before the host starts
        // with other search paths.
        settings.setValue ("vst3SearchPaths", scanFolder().getFullPathName());
        settings.setValue ("scanDefaultVst3Folder", false);
        ASSERT_TRUE (settings.save());
    }

    std::optional<int> runBench (const juce::File& resultFile, juce::String& output)
    {
        ko::test::Subprocess host;
        auto environment = home.environment();
        // Per-file limits of seconds, so the hanging fixture costs seconds.
        environment.push_back (std::string (ko::ParallelSubprocessScanPool::timeLimitScaleVariable) + "=0.025");
        // If the host does not start, the result is nullopt and output stays as it was; nullopt
        // equals no expected status, so the caller's comparison fails.
        if (! host.start ({ ko::test::hostExecutable().getFullPathName().toStdString(),
                            "KOStagebayScanBench:" + resultFile.getFullPathName().toStdString() },
                          environment))
            return std::nullopt;
        const auto status = host.waitForExit (100000);
        output = host.output();
        return status;
    }

    // The log lines of the latest run only.
    juce::String lastRunLog() const
    {
        // The log grows across runs, so the text after the last start line belongs to the latest
        // one. Without such a line JUCE returns the whole log.
        return benchLog().loadFileAsString().fromLastOccurrenceOf ("--- initialise() entered ---", false, false);
    }
};

juce::StringArray zamBundleNames()
{
    juce::StringArray names;
    for (const auto& entry :
         juce::RangedDirectoryIterator (ko::test::zamPluginFolder(), false, "*.vst3", juce::File::findDirectories))
        names.add (entry.getFile().getFileNameWithoutExtension());
    // Directory order is up to the file system; sorting gives each run the same order.
    names.sort (true);
    return names;
}

TEST_F (ScanBenchRun, ScansEveryBundleOnceAndSkipsThemAllWhenNothingChanged)
{
    namespace fixtures = ko::test::fixtures;
    const auto zams = zamBundleNames();
    // The loop over these names further down would pass without checking anything if the folder
    // were empty, so the count is fixed first.
    ASSERT_EQ (zams.size(), 17);
    ASSERT_NO_FATAL_FAILURE (prepareScanFolder (zams,
                                                { fixtures::gain, fixtures::latency, fixtures::crashAtModuleLoad,
                                                  fixtures::heavyHangAtModuleLoad, fixtures::emptyShell,
                                                  fixtures::caseShell }));
    const auto result = home.root().getChildFile ("out/scan-result.txt");
    const auto inScanFolder
        = [this] (const char* name) { return scanFolder().getChildFile (juce::String (name) + ".vst3"); };

    juce::String output;
    // The status must be 0 although one fixture crashes and another hangs: a failing plugin does
    // not fail the bench.
    ASSERT_EQ (runBench (result, output), std::optional<int> (0)) << output << lastRunLog();

    const auto text = result.loadFileAsString();
    EXPECT_TRUE (text.startsWith ("=== KO Stagebay scan-bench (")) << text;
    EXPECT_TRUE (text.endsWith ("\r\n"));
    // With each CR LF pair removed, any LF left over stood alone: "a\r\nb\n" becomes "ab\n" and is
    // found at index 3.
    EXPECT_EQ (text.replace ("\r\n", "").indexOfChar ('\n'), -1) << "a line ends without CR";
    EXPECT_TRUE (text.contains ("\r\n=== scan log ===\r\n=== Phase 1: scanning (parallel) ===\r\n"));

    const auto log = lastRunLog();
    EXPECT_TRUE (log.contains ("=== Phase 1: scanning (parallel) ===")) << log;
    EXPECT_TRUE (log.contains ("[children] after main pass + pool reset: 0 alive")) << log;
    EXPECT_TRUE (log.contains ("[ScanBench] done in ")) << log;

    // What the scan left in the bench's own settings file.
    juce::PropertiesFile settings (benchSettings(), {});
    // Read after the host has exited, so this is the list as the run left it.
    juce::KnownPluginList catalogue;
    const auto known = settings.getXmlValue ("knownPlugins");
    ASSERT_NE (known, nullptr) << benchSettings().loadFileAsString();
    catalogue.recreateFromXml (*known);

    for (const auto& zam : zams)
    {
        const auto file = scanFolder().getChildFile (zam + ".vst3").getFullPathName();
        const auto types = catalogue.getTypes();
        EXPECT_TRUE (std::any_of (types.begin(), types.end(),
                                  [&] (const juce::PluginDescription& d) { return d.fileOrIdentifier == file; }))
            << zam;
    }
    // This counts plugin types, not bundles: a shell with several plugins adds more than one.
    EXPECT_TRUE (text.contains ("\r\ntotalKnown=" + juce::String (catalogue.getNumTypes()) + "\r\n")) << text;

    const auto blacklisted = catalogue.getBlacklistedFiles();
    // (A heavy shell that fails is never blacklisted: under the sanitizers this fixture is one.)
    if (ko::test::fixturesWeighAsReleased)
    {
        EXPECT_TRUE (blacklisted.contains (inScanFolder (fixtures::crashAtModuleLoad).getFullPathName()))
            << blacklisted.joinIntoString ("\n");
    }
    // A time-out may be the machine's fault, not the plugin's: failed, never blacklisted.
    EXPECT_FALSE (blacklisted.contains (inScanFolder (fixtures::heavyHangAtModuleLoad).getFullPathName()));

    juce::StringArray failedFiles;
    // Without this value the list stays empty and both checks below fail, as they should.
    if (const auto failed = settings.getXmlValue ("scanFailedFiles"))
        for (const auto* entry : failed->getChildIterator())
            failedFiles.add (entry->getStringAttribute ("p"));
    for (const auto* name : { fixtures::crashAtModuleLoad, fixtures::heavyHangAtModuleLoad })
        EXPECT_TRUE (failedFiles.contains (inScanFolder (name).getFullPathName(), true))
            << name << "\n"
            << failedFiles.joinIntoString ("\n");

    // The same folder again: every file is unchanged, none goes to a child. The empty shell
    // too: the other shell's plugins proved the vendor engine alive, so it was remembered.
    ASSERT_EQ (runBench (result, output), std::optional<int> (0)) << output << lastRunLog();
    // Taken from the second run alone; lines of the first run would break the checks for absent
    // text below.
    const auto again = lastRunLog();
    EXPECT_TRUE (again.contains ("  0 files to scan (")) << again;
    EXPECT_FALSE (again.contains ("plugin(s) OUT-OF-PROCESS")) << again;
    EXPECT_FALSE (again.contains ("Phase 3:")) << again;
    EXPECT_FALSE (again.contains ("=== Waves first")) << again;

    const auto secondText = result.loadFileAsString();
    // The catalogue still holds the first run's list, so this shows that skipping the files did
    // not drop their plugins.
    EXPECT_TRUE (secondText.contains ("\r\ntotalKnown=" + juce::String (catalogue.getNumTypes()) + "\r\n"))
        << secondText;
    EXPECT_TRUE (secondText.contains ("\r\nnewlyAdded=0\r\n")) << secondText;
}

TEST_F (ScanBenchRun, ResultThatCannotBeWrittenEndsWithAnErrorAndSaysWhere)
{
    // No bundles are linked: the scan has nothing to load, and the unwritable result is what
    // decides the exit status.
    ASSERT_NO_FATAL_FAILURE (prepareScanFolder ({}, {}));
    const auto blocker = home.root().getChildFile ("out");
    ASSERT_TRUE (blocker.replaceWithText ("not a folder"));
    const auto result = blocker.getChildFile ("scan-result.txt");

    juce::String output;
    EXPECT_EQ (runBench (result, output), std::optional<int> (ScanBenchResultFile::notWritten))
        << output << lastRunLog();

    const auto log = lastRunLog();
    // The scan must reach its end before the write fails, and the failure must show both in the
    // log and in the process output.
    EXPECT_TRUE (log.contains ("[ScanBench] done in ")) << log;
    EXPECT_TRUE (log.contains ("the result file " + result.getFullPathName() + " could not be written: ")) << log;
    EXPECT_TRUE (output.contains ("could not be written")) << output;
    EXPECT_EQ (blocker.loadFileAsString(), "not a folder");
}
} // namespace
