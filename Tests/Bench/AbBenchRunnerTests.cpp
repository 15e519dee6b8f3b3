/*
 * Checks the A/B benchmark at two levels: the verdict rows it prints for made-up phase results,
 * and whole runs against a live audio engine. The fixture brings up a dummy JACK server, then an
 * engine on it, then a rack with one plugin, then the runner, and takes the runner and engine down
 * in reverse. A run reports through two callbacks that fill an Outcome while the test pumps the
 * message loop. The run tests mostly compare three things afterwards: the rack's tuning against a
 * reading taken before, the final text, and the CSV file on disk.
 */
#include "../Rack/RackFixture.h"

#include "Bench/AbBenchRunner.h"
#include "Engine/AudioEngine.h"
#include "Foundation/DiagnosticsPaths.h"
#include "Support/JackServer.h"
#include "Support/MessagePump.h"
#include "Tuning/RealtimeWorkerPool.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
using ko::AbBenchRunner;
using PhaseResult = AbBenchRunner::PhaseResult;

//==============================================================================
// The report's verdict rule, on phases made up for it.

PhaseResult phase (bool isB, double p50, int xruns = 0)
{
    // Fields not set here keep PhaseResult's own defaults, so a case can differ from its
    // neighbours in nothing but the side, the p50 and the xrun count.
    PhaseResult r;
    r.isB = isB;
    r.p50Pct = p50;
    r.xruns = xruns;
    return r;
}

// A side is called better or worse when the delta, B's median minus A's, reaches the metric's
// floor and is also larger than the noise. The expected noise figures fit the larger of the two
// sides' own spreads, highest phase minus lowest.
TEST (AbBenchReport, VerdictNeedsTheFloorAndMoreThanTheNoise)
{
    // The metrics are picked by position, so their names are asserted first: if the table is
    // reordered, the test stops here and does not judge the wrong metric.
    const auto& p50 = ko::kMetrics[0];
    const auto& xruns = ko::kMetrics[7];
    ASSERT_STREQ (p50.name, "p50 %");
    ASSERT_STREQ (xruns.name, "xruns");

    struct Case
    {
        const char* what;
        const ko::AbMetric& metric;
        std::vector<PhaseResult> phases;
        const char* row;
    };

    // In the second case the medians are 10.25 and 9.75: the delta of -0.50 only equals the 0.50
    // spread, and a tie is no verdict. The third lowers B by another 0.25, so -0.75 beats 0.50 and
    // the lower side wins. With one phase a side there is no spread, the noise is 0 and the floor
    // alone decides, which is why a single extra xrun counts as worse.
    const Case cases[] = {
        { "delta below the 0.05 floor",
          p50,
          { phase (false, 10.0), phase (true, 10.04) },
          "p50 %           10.00      10.04      +0.04      0.00      ~ no clear difference\n" },
        { "delta not above the noise",
          p50,
          { phase (false, 10.0), phase (true, 9.5), phase (false, 10.5), phase (true, 10.0) },
          "p50 %           10.25      9.75       -0.50      0.50      ~ no clear difference\n" },
        { "delta above the noise and lower",
          p50,
          { phase (false, 10.0), phase (true, 9.25), phase (false, 10.5), phase (true, 9.75) },
          "p50 %           10.25      9.50       -0.75      0.50      B BETTER\n" },
        { "a count delta of one, shown whole",
          xruns,
          { phase (false, 0, 2), phase (true, 0, 3) },
          "xruns           2          3          +1         0         B WORSE\n" },
        { "a count median between two values keeps decimals",
          xruns,
          { phase (false, 0, 2), phase (true, 0, 2), phase (false, 0, 3), phase (true, 0, 2) },
          "xruns           2.50       2          -0.50      1         ~ no clear difference\n" },
        { "an odd count takes the middle value",
          xruns,
          { phase (false, 0, 3), phase (false, 0, 2), phase (false, 0, 2), phase (true, 0, 2) },
          "xruns           2          2          +0         1         ~ no clear difference\n" },
        { "no phases at all",
          p50,
          {},
          "p50 %           0.00       0.00       +0.00      0.00      ~ no clear difference\n" },
    };

    // Whole rows are compared, padding and line end included, so a change of column width or
    // number format fails here too.
    for (const auto& c : cases)
        EXPECT_EQ (c.metric.reportRow (c.phases), juce::String (c.row)) << c.what;
}

//==============================================================================
// A real engine on a JACK dummy server of the test's own, with one channel holding one
// plugin, so every block is measured.

struct Outcome
{
    // The callbacks write here through a reference, so an Outcome has to stay alive until its run
    // has ended or the runner is gone.
    juce::StringArray progress;
    bool finished = false, ok = false;
    juce::String text;
};

class AbBenchRunnerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ko::DiagnosticsPaths::setLogBaseDirectory ({});
        // The rate and block size given here come back in the report's heading and in the CSV
        // columns that the tests compare.
        ASSERT_TRUE (server.start (48000, 256)) << server.log();

        juce::PropertiesFile::Options options;
        options.applicationName = "KOStagebay";
        options.filenameSuffix = ".settings";
        options.folderName = ".config/Corradine/KOStagebay";
        // The engine is handed these settings when it is built, and JUCE needs the storage
        // parameters before it can open a properties file.
        settings.setStorageParameters (options);

        ASSERT_TRUE (server.openWithRetries (
            [this]
            {
                // The engine of a failed try is destroyed before the next is built. Assigning over
                // it would build the new one first, and two engines would exist at the same
                // moment.
                engine.reset();
                engine = std::make_unique<ko::AudioEngine> (settings, true);
                return engine->deviceManager.getCurrentAudioDevice() != nullptr;
            }));
        // An open device may not have called back yet. Waiting for the first heartbeat makes sure
        // that blocks are being processed before a test measures them.
        ASSERT_TRUE (ko::test::pumpUntil ([&] { return engine->heartbeatCount.load() > 0; }, 5000))
            << "the device never ran";

        auto& rack = engine->rackEngine;
        // A skip in SetUp leaves out the test body but still runs TearDown, which then resets a
        // runner that was never made; that does nothing. The tests rely on this check, as they use
        // the pool without testing for null.
        if (rack.workerPool == nullptr)
            GTEST_SKIP() << "this machine runs the rack serially";

        auto& channel = *rack.channels[rack.addChannel (ko::RackChannel::mono)];
        ko::test::putInSlot (rack, channel, 0, std::make_unique<ko::test::GainProcessor> (1, 0.5f));

        runner = std::make_unique<AbBenchRunner> (engine->deviceManager, rack);
        runner->phaseLengths = { 300, 30 }; // a 10 s window lasts 300 ms
    }

    void TearDown() override
    {
        // The runner was built on the engine's device manager and rack, so it has to go first. The
        // server is a member and outlives both.
        runner.reset();
        engine.reset();
    }

    ko::RealtimeWorkerPool& pool() { return *engine->rackEngine.workerPool; }

    juce::String start (int knob, Outcome& outcome, int pairs = 2)
    {
        // The result is empty when the run was accepted and otherwise holds the reason for
        // refusing it. The 10 is the window in seconds as requested; the report and the CSV show
        // that figure even though phaseLengths makes the real window shorter.
        return runner->start (
            { knob, pairs, 10 }, [&outcome] (const juce::String& s) { outcome.progress.add (s); },
            [&outcome] (bool ok, const juce::String& text)
            {
                outcome.finished = true;
                outcome.ok = ok;
                outcome.text = text;
            });
    }

    bool runToEnd (int knob, Outcome& outcome)
    {
        // A refused run never calls the finish callback, so the pump is skipped then and does not
        // wait out its 20 seconds. EXPECT is used because gtest's ASSERT macros cannot return from
        // a function with a bool result.
        const auto refusal = start (knob, outcome);
        EXPECT_EQ (refusal, "");
        return refusal.isEmpty() && ko::test::pumpUntil ([&] { return outcome.finished; }, 20000);
    }

    static juce::File csv() { return AbBenchRunner::csvFile(); }

    static juce::StringArray csvLines()
    {
        juce::StringArray lines;
        // Splitting at the line feed leaves a carriage return on each line, which callers trim,
        // and an empty piece after the last line end, which is removed so that the count equals
        // the number of rows.
        lines.addTokens (csv().loadFileAsString(), "\n", {});
        lines.removeEmptyStrings();
        return lines;
    }

    static juce::StringArray columns (const juce::String& line)
    {
        juce::StringArray cols;
        // No quote characters are given, so each comma splits. Empty columns are kept, and a row
        // has the same number of columns whichever values are blank.
        cols.addTokens (line.trimCharactersAtEnd ("\r"), ",", {});
        return cols;
    }

    static bool sameTuning (const AbBenchRunner::Tuning& a, const AbBenchRunner::Tuning& b)
    {
        // The fields are compared by name. A setting added to Tuning has to be added here as well,
        // or the restore checks will not notice when it is lost.
        return a.workerSpin == b.workerSpin && a.earlyCap == b.earlyCap && a.lpt == b.lpt && a.joinSpin == b.joinSpin
            && a.sticky == b.sticky && a.wakeSelective == b.wakeSelective;
    }

    // The tests address columns by their position in this list, counted from 0: phase is 9, blocks
    // 12, xruns 20 and coreMaxIdx 28. Inserting a column shifts those numbers and the count of 30.
    static constexpr const char* header
        = "runId,timestamp,version,sampleRate,bufferSamples,channels,plugins,testSignal,knob,phase,pass,seconds,"
          "blocks,mean%,p50%,p95%,p99%,max%,jitter%,overDeadline,xruns,clicks,stalls,lateArr,worstLateMs,hostCpu%,"
          "coresAvg%,coreMax%,coreMaxIdx,dpcMax%";

    // Members are destroyed from the last to the first, so even without TearDown the runner would
    // go before the engine, and the engine before the settings and the server it uses.
    ko::test::JackServer server;
    juce::ApplicationProperties settings;
    std::unique_ptr<ko::AudioEngine> engine;
    std::unique_ptr<AbBenchRunner> runner;
};

// Two workers with different caps: B removes both, and each gets its own back. A pool of
// one worker has no second cap to show (its reading is 0, "no such worker").
TEST_F (AbBenchRunnerTest, ARunMeasuresBothSidesWritesItsRowsAndPutsEachWorkersTuningBack)
{
    const auto second = [two = pool().getNumWorkers() >= 2] (int cap) { return two ? cap : 0; };
    pool().setWorkerTaskCap (0, 1);
    pool().setWorkerTaskCap (1, 3);
    pool().setWorkerSpin (123);
    pool().setJoinSpin (7);
    pool().setSticky (true);
    pool().setWakeSelective (false);
    // Read after the setters above, so it holds the values that the run has to bring back.
    const auto before = AbBenchRunner::readTuning (engine->rackEngine);

    Outcome outcome;
    bool bRemovedBothCaps = false, aHadItsCaps = false;
    const auto refusal = runner->start (
        { AbBenchRunner::capOff, 2, 10 },
        [&] (const juce::String& s)
        {
            outcome.progress.add (s);
            // The caps are read inside the progress callback because a phase's tuning is in force
            // only while that phase lasts. The text "3/4" marks the second A phase, which comes
            // after a B phase, so it shows that B's change was undone between phases and not just
            // at the end.
            const auto caps = std::make_pair (pool().getWorkerTaskCap (0), pool().getWorkerTaskCap (1));
            if (s.contains ("B: "))
                bRemovedBothCaps = caps
                    == std::make_pair (ko::RealtimeWorkerPool::noTaskCap, second (ko::RealtimeWorkerPool::noTaskCap));
            else if (s.contains ("3/4"))
                aHadItsCaps = caps == std::make_pair (1, second (3));
        },
        [&] (bool ok, const juce::String& text)
        {
            outcome.finished = true;
            outcome.ok = ok;
            outcome.text = text;
        });
    ASSERT_EQ (refusal, "");
    ASSERT_TRUE (ko::test::pumpUntil ([&] { return outcome.finished; }, 20000));

    ASSERT_TRUE (outcome.ok) << outcome.text;
    EXPECT_TRUE (bRemovedBothCaps);
    EXPECT_TRUE (aHadItsCaps);
    EXPECT_TRUE (sameTuning (AbBenchRunner::readTuning (engine->rackEngine), before));
    EXPECT_EQ (pool().getWorkerTaskCap (1), second (3));
    EXPECT_FALSE (engine->rackEngine.histogramEnabled.load());
    EXPECT_FALSE (runner->isRunning());

    EXPECT_EQ (outcome.progress[0], "Phase 1/4  A  -  settling...");
    EXPECT_TRUE (outcome.progress.contains ("Phase 2/4  B: early cap -> off  -  settling..."));
    // The message right after the settling line is looked up by position. Its middle part is a
    // time that varies, so only its start and end are compared. Were the settling line missing,
    // the index would be -1 + 1 = 0 and the checks below would fail on the first message.
    const auto measuringB
        = outcome.progress[outcome.progress.indexOf ("Phase 2/4  B: early cap -> off  -  settling...") + 1];
    EXPECT_TRUE (measuringB.startsWith ("Phase 2/4  B: early cap -> off  -  measuring... ")
                 && measuringB.endsWith (" s"))
        << outcome.progress.joinIntoString ("\n");

    juce::StringArray report;
    report.addLines (outcome.text);
    // Two heading lines, sixteen metric rows and the line about the file make 19, which puts the
    // last metric at index 17 and the file line at 18.
    ASSERT_EQ (report.size(), 2 + 12 + 4 + 1) << outcome.text;
    EXPECT_EQ (report[0],
               "A: (current)   B: early cap -> off   |   2 x 2 x 10 s   |   256 smp @ 48000 Hz   |   "
               "1 ch / 1 plugins   |   signal: off");
    EXPECT_EQ (report[1], "metric          A (med)    B (med)    delta      noise     verdict");
    EXPECT_TRUE (report[2].startsWith ("p50 %           "));
    EXPECT_TRUE (report[17].startsWith ("DPC max %       "));
    EXPECT_EQ (report[18], "Saved to bench_ab.csv");

    const auto text = csv().loadFileAsString();
    // Taking out each CR LF pair shortens the text by two characters, so seven proper line ends
    // make a difference of 14. A bare line feed would stay in and make it smaller.
    EXPECT_EQ (text.length(), text.replace ("\r\n", "").length() + 2 * 7) << "every line ends in CR LF";
    const auto lines = csvLines();
    // One header, four phase rows and two summary rows.
    ASSERT_EQ (lines.size(), 7);
    EXPECT_EQ (lines[0].trimCharactersAtEnd ("\r"), header);

    // The sides alternate, and the pass number goes up after each pair. The two median rows belong
    // to no pass and leave that column empty.
    const char* const phases[] = { "A", "B", "A", "B", "medA", "medB" };
    const char* const passes[] = { "1", "1", "2", "2", "", "" };
    for (int i = 1; i < lines.size(); ++i)
    {
        const auto cols = columns (lines[i]);
        ASSERT_EQ (cols.size(), 30) << lines[i];
        EXPECT_EQ (cols[3], "48000");
        EXPECT_EQ (cols[4], "256");
        EXPECT_EQ (cols[5], "1");
        EXPECT_EQ (cols[6], "1");
        EXPECT_EQ (cols[7], "off");
        EXPECT_EQ (cols[8], "early cap -> off");
        EXPECT_EQ (cols[9], phases[i - 1]);
        EXPECT_EQ (cols[10], passes[i - 1]);
        EXPECT_EQ (cols[11], "10");
        EXPECT_EQ (cols[28].isEmpty(), i > 4) << "the summary rows leave the core index empty";
        if (i <= 4)
            EXPECT_GT (cols[12].getLargeIntValue(), 0) << "blocks";
        else
            EXPECT_EQ (cols[12], "");
    }
    for (const int summary : { 5, 6 })
    {
        const auto xruns = columns (lines[summary])[20];
        EXPECT_TRUE (xruns.containsOnly ("0123456789.") && xruns.fromLastOccurrenceOf (".", false, false).length() == 2)
            << "the summary rows give counts with two decimals too: " << xruns;
    }

    // Each summary value is the median of its own column over its side's phases (two
    // each, so their mean); a phase row's rounding to two decimals may move it by 0.01.
    const auto summaryColumns = { 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 29 };
    for (const bool isB : { false, true })
    {
        // Side A has rows 1 and 3 with its summary in row 5; side B has rows 2 and 4 with its
        // summary in row 6.
        const auto first = columns (lines[isB ? 2 : 1]), second = columns (lines[isB ? 4 : 3]);
        const auto summary = columns (lines[isB ? 6 : 5]);
        for (const int c : summaryColumns)
        {
            // A value that was not measured is an empty column, and its summary must be empty too,
            // not a zero that looks like a reading.
            if (first[c].isEmpty())
            {
                EXPECT_EQ (summary[c], "") << "column " << c;
                continue;
            }
            const auto median = (first[c].getDoubleValue() + second[c].getDoubleValue()) / 2.0;
            // Each phase value may be off by 0.005 from rounding, so their mean may be too, and
            // the summary's own rounding adds another 0.005. The extra 0.0001 absorbs
            // floating-point error.
            EXPECT_NEAR (summary[c].getDoubleValue(), median, 0.0101)
                << "column " << c << " of " << (isB ? "medB" : "medA") << ": " << lines[isB ? 6 : 5];
        }
    }
}

TEST_F (AbBenchRunnerTest, CsvRotationNumbersArchivesAndLaterRunsAppendUnderOneHeader)
{
    // A file whose header is not the current one has to be moved aside, not appended to. As
    // archive number 1 is already taken, it must get number 2 and leave the earlier archive
    // untouched.
    csv().replaceWithText ("runId,timestamp,old layout\r\n1,2,3\r\n");
    const auto firstArchive = csv().getSiblingFile ("bench_ab_v1.csv");
    firstArchive.replaceWithText ("an earlier archive\r\n");

    Outcome first, second;
    ASSERT_TRUE (runToEnd (AbBenchRunner::spin500, first));
    ASSERT_TRUE (first.ok) << first.text;

    EXPECT_EQ (firstArchive.loadFileAsString(), "an earlier archive\r\n");
    EXPECT_EQ (csv().getSiblingFile ("bench_ab_v2.csv").loadFileAsString(), "runId,timestamp,old layout\r\n1,2,3\r\n");
    EXPECT_EQ (csvLines()[0].trimCharactersAtEnd ("\r"), header);

    ASSERT_TRUE (runToEnd (AbBenchRunner::spin500, second));
    ASSERT_TRUE (second.ok) << second.text;
    const auto lines = csvLines();
    // The second run finds a matching header, so it adds its six rows below the first six and
    // starts no new archive.
    EXPECT_EQ (lines.size(), 1 + 6 + 6);
    EXPECT_EQ (lines.indexOf (lines[0], false, 1), -1) << "no second header";
    EXPECT_FALSE (csv().getSiblingFile ("bench_ab_v3.csv").exists());
}

TEST_F (AbBenchRunnerTest, ACsvThatCannotBeWrittenIsReportedNotClaimed)
{
    ASSERT_TRUE (csv().createDirectory()); // nothing can be appended to a folder

    Outcome outcome;
    ASSERT_TRUE (runToEnd (AbBenchRunner::spin500, outcome));
    // The run still counts as successful, because the measurements are valid; only the last line
    // of the text and wasCsvWritten tell that saving failed.
    ASSERT_TRUE (outcome.ok) << outcome.text;
    EXPECT_FALSE (runner->wasCsvWritten());
    EXPECT_TRUE (outcome.text.endsWith ("\nCould not write bench_ab.csv")) << outcome.text;
    EXPECT_FALSE (outcome.text.contains ("Saved to"));
}

TEST_F (AbBenchRunnerTest, RefusalsChangeNothingAndEveryOtherWayOutRestores)
{
    auto& rack = engine->rackEngine;
    // With these two values in place, spin0 and joinOn would change nothing, which is the
    // condition for the refusal expected below.
    pool().setWorkerSpin (0);
    pool().setJoinSpin (1500);
    const auto before = AbBenchRunner::readTuning (rack);
    Outcome outcome;

    EXPECT_EQ (start (AbBenchRunner::spin0, outcome), "B equals the current setting - nothing to compare.");
    EXPECT_EQ (start (AbBenchRunner::joinOn, outcome), "B equals the current setting - nothing to compare.");

    rack.histogramEnabled.store (true); // the Diagnostics tab's own benchmark
    EXPECT_EQ (start (AbBenchRunner::spin500, outcome), "A benchmark is already running.");
    // Cleared again, because a raised flag would make the later starts in this test fail with the
    // same message.
    rack.histogramEnabled.store (false);

    // A device manager that was never initialised has no current device. The callbacks can be
    // empty, as a refused start does not call them.
    juce::AudioDeviceManager noDevice;
    AbBenchRunner deviceless (noDevice, rack);
    EXPECT_EQ (deviceless.start ({}, {}, {}), "No audio device is running.");

    EXPECT_FALSE (runner->isRunning());
    EXPECT_TRUE (sameTuning (AbBenchRunner::readTuning (rack), before));
    EXPECT_TRUE (outcome.progress.isEmpty());

    // While a run goes on, a second start is refused; a cancel ends it and says so.
    ASSERT_EQ (start (AbBenchRunner::spin2000, outcome), "");
    EXPECT_EQ (start (AbBenchRunner::spin500, outcome), "A benchmark is already running.");
    EXPECT_EQ (pool().getWorkerSpin(), 0) << "phase A runs the tuning found";
    // No pumping follows: the cancel restores the tuning and calls the finish callback before it
    // returns.
    runner->cancel();
    EXPECT_TRUE (outcome.finished);
    EXPECT_FALSE (outcome.ok);
    EXPECT_EQ (outcome.text, "A/B cancelled - settings restored.");
    EXPECT_TRUE (sameTuning (AbBenchRunner::readTuning (rack), before));
    EXPECT_FALSE (csv().exists());

    // An owner that goes away during a B phase takes the run with it, tuning put back.
    outcome = {};
    ASSERT_EQ (start (AbBenchRunner::spin2000, outcome), "");
    // The spin value of 2000 shows that B's tuning is in force. Destroying the runner earlier,
    // during phase A, would leave nothing to put back and prove nothing.
    ASSERT_TRUE (ko::test::pumpUntil ([&] { return pool().getWorkerSpin() == 2000; }, 5000));
    runner.reset();
    EXPECT_TRUE (sameTuning (AbBenchRunner::readTuning (rack), before));
    EXPECT_FALSE (rack.histogramEnabled.load());
    EXPECT_FALSE (outcome.finished) << "nobody is told";
}

TEST_F (AbBenchRunnerTest, StoppingTheServerMidRunAbortsAndRestores)
{
    // Any value other than 0 will do, so that spin0 makes a real change and the start is not
    // refused.
    pool().setWorkerSpin (250);
    const auto before = AbBenchRunner::readTuning (engine->rackEngine);
    runner->phaseLengths = { 300, 1000 }; // long windows: the stop lands inside one

    Outcome outcome;
    ASSERT_EQ (start (AbBenchRunner::spin0, outcome), "");
    ASSERT_TRUE (ko::test::pumpUntil ([&] { return runner->getPhaseState() == 2; }, 5000));

    server.stop();
    // The runner learns of the lost device while messages are pumped, so the abort arrives through
    // the finish callback and not from the stop call itself.
    ASSERT_TRUE (ko::test::pumpUntil ([&] { return outcome.finished; }, 15000));
    EXPECT_FALSE (outcome.ok);
    EXPECT_EQ (outcome.text, "A/B aborted: the audio device stopped - settings restored.");
    EXPECT_TRUE (sameTuning (AbBenchRunner::readTuning (engine->rackEngine), before));
    EXPECT_FALSE (engine->rackEngine.histogramEnabled.load());
    EXPECT_FALSE (csv().exists()) << "an aborted run writes no row";
}
} // namespace
