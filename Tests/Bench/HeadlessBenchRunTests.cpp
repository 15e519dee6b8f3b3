/*
 * Runs the real host executable in bench mode and judges it from outside, by what it leaves on
 * disk and in its log. A test writes a spec file, the fixture starts the host on it and waits for
 * it to quit, and the done marker is read first because it names the outcome and the ids of the
 * sealed runs. Those ids then lead to the run files under the bench root, while the older modes
 * leave CSV rows in the log folder. The host is expected to exit with 0 even after a refusal or a
 * failure, so success is read from the marker's first line and not from the exit status. Tests
 * that measure start a JACK server before the host and keep it alive until they end.
 */
#include "Bench/PinkNoiseWav.h"
#include "Foundation/SettingsOptions.h"
#include "Support/HostProcessTest.h"

#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <map>
#include <string>
#include <unistd.h>

namespace ko
{
namespace
{
// The real executable in bench mode, in the test's own HOME.
class HeadlessBenchRun : public test::HostProcessTest
{
protected:
    juce::File specFile() const { return home.root().getChildFile ("bench.spec"); }
    juce::File marker (const char* name = "bench_done.marker") const { return home.logFolder().getChildFile (name); }

    // Runs the bench on the spec text until it quits; nullopt when it did not quit in time.
    std::optional<int> runBench (const juce::String& spec, int timeoutMs, std::vector<std::string> environment = {})
    {
        // An empty text leaves the spec file as it stands, which lets a test prepare the file
        // itself and then run the bench on it.
        if (spec.isNotEmpty())
        {
            EXPECT_TRUE (specFile().replaceWithText (spec));
        }
        return runBenchOn (specFile().getFullPathName(), timeoutMs, std::move (environment));
    }

    // Takes the path alone, so a test can also name a folder or a file that does not exist. A host
    // that cannot be started gives nullopt as well, so comparing the result with 0 catches both a
    // failed start and a timeout.
    std::optional<int> runBenchOn (const juce::String& specPath, int timeoutMs, std::vector<std::string> environment = {})
    {
        test::Subprocess host;
        auto env = home.environment();
        env.insert (env.end(), environment.begin(), environment.end());
        if (! host.start ({ test::hostExecutable().getFullPathName().toStdString(),
                            "KOStagebayBench:" + specPath.toStdString() },
                          env))
            return std::nullopt;
        const auto status = host.waitForExit (timeoutMs);
        // Collected after the wait, so it covers what the host printed up to its exit or up to the
        // timeout.
        output = host.output();
        return status;
    }

    // The marker's lines; fails the test when a line does not end with CR LF.
    juce::StringArray markerLines (const juce::File& file) const
    {
        const auto text = file.loadFileAsString();
        EXPECT_TRUE (text.endsWith ("\r\n")) << text;
        // With all CR LF pairs taken out, a CR or LF that is still there stood alone.
        EXPECT_EQ (text.replace ("\r\n", "").indexOfAnyOf ("\r\n"), -1) << "a line ends without CR LF";
        // The final line end is trimmed before splitting, so the number of lines equals the number
        // of entries and tests can compare it exactly.
        return juce::StringArray::fromLines (text.trimEnd());
    }

    // What the last started host printed, kept for the failure messages of the tests.
    juce::String output;
};

// A bench root under the test's HOME holding the reference signal: 2 s of 48 kHz pink noise.
juce::File makeBenchRoot (const juce::File& root)
{
    // This path is the default of "signalfile", so the specs need not name the signal. EXPECT is
    // used because a gtest ASSERT cannot return from a function that has a result.
    EXPECT_TRUE (bench::writePinkNoiseWav (root.getChildFile ("Bench/Signals/pink-v1.wav"), 48000.0, 1, 96000));
    return root;
}

// A sealed run file split up: its header pairs in file order, and its first and last lines.
struct RunFile
{
    // A file that is missing or empty leaves both strings empty and the header without pairs, so
    // the checks for "!eof" fail cleanly instead of reading out of range.
    juce::String first, last;
    // A vector of pairs and not a map: a map would sort the keys itself and hide a header written
    // in the wrong order.
    std::vector<std::pair<juce::String, juce::String>> header;

    explicit RunFile (const juce::File& file)
    {
        const auto lines = juce::StringArray::fromLines (file.loadFileAsString().trimEnd());
        first = lines[0];
        last = lines[lines.size() - 1];
        // The header starts after the first line and ends at the first line that begins with "[".
        // Lines starting with "!" or "#" and empty lines are not pairs. The split is at the first
        // tab, so further tabs stay in the value.
        for (int i = 1; i < lines.size() && ! lines[i].startsWith ("["); ++i)
            if (lines[i].isNotEmpty() && ! lines[i].startsWith ("!") && ! lines[i].startsWith ("#"))
                header.emplace_back (lines[i].upToFirstOccurrenceOf ("\t", false, false),
                                     lines[i].fromFirstOccurrenceOf ("\t", false, false));
    }

    // The first pair with the key wins. "<absent>" keeps a missing key apart from a key whose
    // value is empty, and several tests rely on that difference.
    juce::String operator[] (const juce::String& key) const
    {
        for (const auto& [k, v] : header)
            if (k == key)
                return v;
        return "<absent>";
    }
};

// The value of "key=" in the marker's lines; "<absent>" when no line has it.
juce::String markerValue (const juce::StringArray& lines, const juce::String& key)
{
    // The "=" belongs to the searched prefix, so "abaOutcome" does not match the line of
    // "abaOutcomeOwn". A value that itself contains "=" is returned whole.
    for (const auto& line : lines)
        if (line.startsWith (key + "="))
            return line.fromFirstOccurrenceOf ("=", false, false);
    return "<absent>";
}

// Follows a plain two-pass run through all its traces: the named marker, one CSV row per pass and
// the log. The commas in the label and in the session's name are there on purpose, to show how
// each output treats them.
TEST_F (HeadlessBenchRun, RunsModeMeasuresEachPassIntoTheCsvAndEndsOk)
{
    test::JackServer jack;
    ASSERT_TRUE (jack.start (48000, 256)) << jack.log();
    // An earlier run's marker of the same name must not survive into this run.
    ASSERT_TRUE (home.logFolder().createDirectory().wasOk());
    // If the host left this file alone, the first line would read "stale" and the check for "OK"
    // below would fail.
    ASSERT_TRUE (marker ("m.txt").replaceWithText ("stale\r\n"));

    // A session of two empty channels: blocks are timed only when the rack has channels.
    const auto session = home.root().getChildFile ("show,1.kosn");
    ASSERT_TRUE (session.replaceWithText ("<Session><Rack><Channel type=\"mono\"/><Channel type=\"mono\"/></Rack></Session>"));

    ASSERT_EQ (runBench ("passes=2\nsecs=5\nsettle=1\nlabel=a,b\nout=m.txt\nsession=\"" + session.getFullPathName()
                             + "\"\n",
                         90000),
               std::optional<int> (0))
        << output << logText();

    const auto lines = markerLines (marker ("m.txt"));
    ASSERT_GE (lines.size(), 5) << lines.joinIntoString ("|");
    EXPECT_EQ (lines[0], "OK");
    // "version=" is 8 characters long, so a longer line proves that a version follows it.
    EXPECT_TRUE (lines[1].startsWith ("version=") && lines[1].length() > 8) << lines[1];
    EXPECT_EQ (lines[2], "mode=runs");
    // The marker keeps the comma of the label. The CSV rows below replace it.
    EXPECT_EQ (lines[3], "label=a,b");
    EXPECT_EQ (lines[4], "passesCollected=2");
    EXPECT_EQ (lines.size(), 5);
    EXPECT_FALSE (marker().exists()) << "the default marker is written only when no other is named";

    const auto csv = home.logFolder().getChildFile ("bench_runs.csv").loadFileAsString();
    EXPECT_EQ (csv.replace ("\r\n", "").indexOfAnyOf ("\r\n"), -1) << "a line ends without CR LF";
    const auto rows = juce::StringArray::fromLines (csv.trimEnd());
    // One header line and one row for each of the two passes.
    ASSERT_EQ (rows.size(), 3) << csv;
    EXPECT_EQ (rows[0], "timestamp,version,label,session,signal,pass,secs,blocks,mean%,p50%,p95%,p99%,max%,jitter%,"
                        "overDeadline,xruns,clicks,lateArr,worstLateMs,hostCpu%,coresAvg%,coreMax%,coreMaxIdx,"
                        "dpcMax%,channels,spin,cap,lpt");
    for (int pass = 1; pass <= 2; ++pass)
    {
        const auto fields = juce::StringArray::fromTokens (rows[pass], ",", "");
        // Tokens are split at each comma with no quote handling, so a comma left in the label or
        // the session name would push the count above 28 and shift the later columns.
        ASSERT_EQ (fields.size(), 28) << rows[pass];
        EXPECT_EQ (fields[2], "a;b");
        EXPECT_EQ (fields[3], "show;1");
        EXPECT_EQ (fields[4], "pink");
        EXPECT_EQ (fields[5], juce::String (pass));
        EXPECT_EQ (fields[6], "5");
        // About 5 s of 256-sample blocks at 48 kHz (937) were measured: the window is real.
        EXPECT_GT (fields[7].getLargeIntValue(), 600) << rows[pass] << "\n" << logText();
        EXPECT_LT (fields[7].getLargeIntValue(), 1300) << rows[pass];
        // Field 19 is "hostCpu%" and field 24 below is "channels", counting from 0 in the header
        // row above.
        EXPECT_TRUE (fields[19].isNotEmpty()) << "the system CPU sample was taken";
        EXPECT_EQ (fields[24], "2");
    }

    const auto log = logText();
    EXPECT_TRUE (log.contains ("[HeadlessBench] openSession OK: " + session.getFullPathName())) << log;
    EXPECT_TRUE (log.contains ("[HeadlessBench] device streaming; rack settled (2 channels); starting")) << log;
    EXPECT_TRUE (log.contains ("[HeadlessBench] pass 2/2  p99=")) << log;
    EXPECT_TRUE (log.contains ("[HeadlessBench] C1 attribution ch->core(worker): ch0=")) << log;
    EXPECT_TRUE (log.contains ("[HeadlessBench] E3 headroom: worst ch")) << log;
    EXPECT_TRUE (log.contains ("[HeadlessBench] finished: OK")) << log;
}

// Ab mode on a rack of two channels: a knob equal to the current tuning is refused at once;
// a real comparison writes the report into the marker and its phases into "bench_ab.csv".
TEST_F (HeadlessBenchRun, AbModeComparesOneKnobOrRefusesAnEqualOne)
{
    test::JackServer jack;
    ASSERT_TRUE (jack.start (48000, 256)) << jack.log();
    const auto session = home.root().getChildFile ("ab.kosn");
    ASSERT_TRUE (session.replaceWithText ("<Session><Rack><Channel type=\"mono\"/><Channel type=\"mono\"/></Rack></Session>"));
    const auto sessionLine = "session=\"" + session.getFullPathName() + "\"\n";

    // The pool's workers do not spin unless told to.
    ASSERT_EQ (runBench ("mode=ab\nknob=spin0\n" + sessionLine, 60000), std::optional<int> (0)) << output << logText();
    auto lines = markerLines (marker());
    ASSERT_FALSE (lines.isEmpty());
    // Without a worker pool the knob cannot be compared and the host answers with another error.
    // This must come before the check of the refusal text, and the skip also leaves out the real
    // comparison below.
    if (lines[0].contains ("worker pool is disabled"))
        GTEST_SKIP() << "this machine has no core left for a worker: " << lines[0];
    EXPECT_EQ (lines[0], "ERROR: B equals the current setting - nothing to compare.");
    // The refusal leaves no CSV behind, so all rows counted later come from the second run.
    EXPECT_FALSE (home.logFolder().getChildFile ("bench_ab.csv").exists());

    // Two pairs of A and B at 10 s each make four phases, or 40 s of measuring before any
    // settling, which is why the time limit is far longer than for the refusal.
    ASSERT_EQ (runBench ("mode=ab\nknob=spin500\npairs=2\nsecs=10\n" + sessionLine, 150000), std::optional<int> (0))
        << output << logText();
    lines = markerLines (marker());
    ASSERT_GE (lines.size(), 8) << lines.joinIntoString ("|") << "\n" << logText();
    EXPECT_EQ (lines[0], "OK");
    EXPECT_EQ (lines[2], "mode=ab");
    // The separator ends the marker's fixed lines. The report follows it, beginning with the two
    // sides and the plan: 2 pairs x 2 sides x 10 s.
    EXPECT_EQ (lines[5], "----");
    EXPECT_TRUE (lines[6].startsWith ("A: (current)   B: spin -> 500   |   2 x 2 x 10 s")) << lines[6];
    EXPECT_TRUE (lines[lines.size() - 1] == "Saved to bench_ab.csv") << lines.joinIntoString ("|");

    const auto csv = juce::StringArray::fromLines (
        home.logFolder().getChildFile ("bench_ab.csv").loadFileAsString().trimEnd());
    ASSERT_EQ (csv.size(), 7) << csv.joinIntoString ("|"); // header, A, B, A, B, medA, medB
    EXPECT_EQ (juce::StringArray::fromTokens (csv[0], ",", "").size(), 30);
    const char* phases[] = { "A", "B", "A", "B", "medA", "medB" };
    // Row 0 is the header, so row i belongs to phases[i - 1]. The two median rows have the same 30
    // columns as the measured phases.
    for (int i = 1; i < 7; ++i)
    {
        const auto fields = juce::StringArray::fromTokens (csv[i], ",", "");
        EXPECT_EQ (fields.size(), 30) << csv[i];
        EXPECT_EQ (fields[9], phases[i - 1]) << csv[i];
        EXPECT_EQ (fields[8], "spin -> 500");
    }
}

// Three passes are asked for, but the run has to end at the first row it cannot store. A folder
// that is not empty stands where the CSV should be, so the file can be neither opened nor put in
// its place.
TEST_F (HeadlessBenchRun, ACsvThatCannotBeWrittenEndsWithAnError)
{
    test::JackServer jack;
    ASSERT_TRUE (jack.start (48000, 256)) << jack.log();
    // The CSV's name is taken by a folder with something in it.
    ASSERT_TRUE (home.logFolder().getChildFile ("bench_runs.csv").getChildFile ("kept").create().wasOk());

    ASSERT_EQ (runBench ("passes=3\nsecs=5\nsettle=1\n", 60000), std::optional<int> (0)) << output << logText();

    const auto lines = markerLines (marker());
    ASSERT_GE (lines.size(), 5);
    EXPECT_TRUE (lines[0].startsWith ("ERROR: bench_runs.csv could not be written: ")) << lines[0];
    // The count is 1 and not 0 because the first pass was measured before its row failed to be
    // written.
    EXPECT_EQ (lines[4], "passesCollected=1") << "the bench stops at the first row it cannot keep";
    EXPECT_TRUE (logText().contains ("[HeadlessBench] bench_runs.csv could not be written: ")) << logText();
}

TEST_F (HeadlessBenchRun, WithoutAnAudioServerTheDeviceNeverStreams)
{
    // No JACK server of that name exists; the machine has no sound card either.
    const auto status = runBench ("passes=1\nsecs=5\n", 90000,
                                  { "JACK_DEFAULT_SERVER=ko-bench-absent-" + std::to_string (::getpid()) });
    ASSERT_EQ (status, std::optional<int> (0)) << output << logText();
    const auto lines = markerLines (marker());
    ASSERT_GE (lines.size(), 1);
    // The process still ends by itself with status 0. The missing device shows in the marker
    // alone.
    EXPECT_EQ (lines[0], "ERROR: audio device never started streaming") << logText();
}

// Each case ends before anything is measured, so no audio server is needed. What matters is that
// an "OK" left by an earlier run cannot be mistaken for the result of this one.
TEST_F (HeadlessBenchRun, EarlyOutcomesReplaceAnEarlierOkMarker)
{
    const auto folderSpec = home.root().getChildFile ("a-folder");
    ASSERT_TRUE (folderSpec.createDirectory().wasOk());
    // The place "../escaped.txt" would reach if it were resolved against the log folder.
    const auto outside = home.logFolder().getParentDirectory().getChildFile ("escaped.txt");

    const struct
    {
        const char* spec; ///< null: the spec path names a folder; "": a file that does not exist
        const char* first;
    } cases[] = {
        { nullptr, "ERROR: spec file not found" },
        { "", "ERROR: spec file not found" },
        { "mode=ab\nprotocol=\n", "ERROR: spec sets both mode= and protocol=" },
        { "out=../escaped.txt\npolicytest=1\n", "ERROR: out must be a file name without folders: ../escaped.txt" },
        { "out=/tmp/escaped.txt\npolicytest=1\n", "ERROR: out must be a file name without folders: /tmp/escaped.txt" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.first);
        ASSERT_TRUE (home.logFolder().createDirectory().wasOk());
        // Written anew for each case, because the host has replaced it with an error in the case
        // before.
        ASSERT_TRUE (marker().replaceWithText ("OK\r\nversion=0\r\n"));

        // The null pointer is tested before the first character is read. The empty text needs its
        // own path too: runBench would leave the spec file unwritten and point the host at
        // whatever an earlier case put there.
        const auto status = c.spec == nullptr ? runBenchOn (folderSpec.getFullPathName(), 60000)
                            : *c.spec == 0    ? runBenchOn (home.root().getChildFile ("missing.spec").getFullPathName(), 60000)
                                              : runBench (c.spec, 60000);
        ASSERT_EQ (status, std::optional<int> (0)) << output << logText();

        const auto lines = markerLines (marker());
        ASSERT_GE (lines.size(), 5) << lines.joinIntoString ("|");
        // When "out" is refused, the error goes to the default marker, so a caller still finds an
        // outcome in a known place.
        EXPECT_EQ (lines[0], c.first);
        EXPECT_EQ (lines[4], "passesCollected=0");
        EXPECT_TRUE (logText().contains (juce::String ("[HeadlessBench] finished: ") + c.first)) << logText();
    }

    // Reporting the error is not enough: neither of the two named targets may have been created.
    EXPECT_FALSE (outside.exists());
    EXPECT_FALSE (juce::File ("/tmp/escaped.txt").exists());
}

// Covers two ends of the exchange: a marker that cannot be stored and a spec that exists but is
// turned down. In the first case the log is the one place left where the failure can be seen.
TEST_F (HeadlessBenchRun, UnreadableSpecAndUnwritableMarkerAreReported)
{
    // A marker name taken by a folder with something in it.
    ASSERT_TRUE (marker ("taken").getChildFile ("kept").create().wasOk());
    ASSERT_EQ (runBench ("policytest=1\nout=taken\n", 60000), std::optional<int> (0)) << output << logText();
    EXPECT_TRUE (logText().contains ("[HeadlessBench] done marker " + marker ("taken").getFullPathName()
                                     + " could not be written: "))
        << logText();
    // The folder in the way must keep its content; making room for the marker by deleting it would
    // lose a user's files.
    EXPECT_TRUE (marker ("taken").getChildFile ("kept").existsAsFile());

    // A spec that is there but is not read (too large to be one): never the defaults' run.
    ASSERT_TRUE (specFile().replaceWithText ("policytest=1\n" + juce::String::repeatedString ("#", 2 << 20)));
    // Had the spec been read, its "policytest=1" would have given "OK policytest". Had the marker
    // been left alone, it would say "OK". The error checked below rules out both.
    ASSERT_TRUE (marker().replaceWithText ("OK\r\n"));
    // The empty text keeps the oversized file written above: 2 << 20 is 2097152 filler characters
    // after the first line.
    ASSERT_EQ (runBench ({}, 60000), std::optional<int> (0)) << output << logText();
    const auto lines = markerLines (marker());
    ASSERT_GE (lines.size(), 1);
    EXPECT_TRUE (lines[0].startsWith ("ERROR: spec file cannot be read: is larger than ")) << lines[0];
    EXPECT_TRUE (logText().contains ("[HeadlessBench] spec file " + specFile().getFullPathName() + " is larger than "))
        << logText();
}

// No audio server is started, since the self-tests end the bench before it needs a device. The
// marker therefore has just its five fixed lines and counts no passes.
TEST_F (HeadlessBenchRun, PolicyTestRunsTheSelfTestsAndEnds)
{
    ASSERT_EQ (runBench ("policytest=1\nregtest=1\nlabel=p\n", 60000), std::optional<int> (0)) << output << logText();

    const auto lines = markerLines (marker());
    ASSERT_EQ (lines.size(), 5) << lines.joinIntoString ("|");
    EXPECT_EQ (lines[0], "OK policytest");
    EXPECT_EQ (lines[2], "mode=runs");
    EXPECT_EQ (lines[3], "label=p");
    EXPECT_EQ (lines[4], "passesCollected=0");

    const auto log = juce::StringArray::fromLines (logText());
    juce::StringArray checks;
    // Only lines that end in one of the two results count as checks, which leaves out the summary
    // and the plan line. The exact number makes a check that silently stopped running fail the
    // test, not just a check that reports FALLA.
    for (const auto& line : log)
        if (line.contains ("[RCS-test] ") && (line.endsWith (": PASA") || line.endsWith (": FALLA")))
            checks.add (line);
    EXPECT_EQ (checks.size(), 23) << checks.joinIntoString ("\n");
    EXPECT_FALSE (checks.joinIntoString ("\n").contains ("FALLA"));
    EXPECT_TRUE (logText().contains ("[RCS-test] politica: 0 fallos"));
    EXPECT_TRUE (logText().contains ("[RCS-test] plan REAL default (esta CPU): no aplicable: ReservedCpuSets es solo "
                                     "Windows  applicable=0"));
    // "regtest=1" is in the spec as well, so the missing dry run shows which of the two switches
    // wins.
    EXPECT_FALSE (logText().contains ("[RCS] DRY-RUN")) << "the policy tests come first and end the bench";
}

// Two empty mono channels: a rack without channels never reaches the block probe.
juce::String twoChannelSession (const juce::File& file)
{
    // The returned line quotes the path and ends with a line break, so it can be put behind any
    // other spec lines.
    EXPECT_TRUE (file.replaceWithText ("<Session><Rack><Channel type=\"mono\"/><Channel type=\"mono\"/></Rack></Session>"));
    return "session=\"" + file.getFullPathName() + "\"\n";
}

// Follows one run from the marker to its sealed file: the marker gives the run id, the id gives
// the file name, and the file must agree with the marker on the verdict. With "warmup=0" the
// protocol has a single phase, hence one run.
TEST_F (HeadlessBenchRun, SingleProtocolSealsOneRunFileUnderTheBenchRoot)
{
    test::JackServer jack;
    ASSERT_TRUE (jack.start (48000, 256)) << jack.log();
    const auto root = makeBenchRoot (home.root().getChildFile ("benchroot"));
    const auto session = twoChannelSession (home.root().getChildFile ("two.kosn"));

    ASSERT_EQ (runBench ("protocol=single\nwarmup=0\nsecs=5\nsettle=1\nlabel=smoke\nabametric=wall_p99\nbenchdir="
                             + root.getFullPathName() + "\n" + session,
                         90000),
               std::optional<int> (0))
        << output << logText();

    const auto lines = markerLines (marker());
    ASSERT_GE (lines.size(), 9) << lines.joinIntoString ("|");
    EXPECT_EQ (lines[0], "OK") << logText();
    EXPECT_EQ (lines[2], "protocol=single");
    EXPECT_EQ (lines[3], "label=smoke");
    // "protocolId=" has 11 characters. The spec names no id, so the host must have made one
    // itself.
    EXPECT_TRUE (lines[4].startsWith ("protocolId=") && lines[4].length() > 11) << lines[4];
    EXPECT_EQ (lines[5], "benchDirSource=spec");
    EXPECT_EQ (lines[6], "runsWritten=1");
    EXPECT_TRUE (lines[7].startsWith ("run.01=")) << lines[7];
    EXPECT_TRUE (lines[8].startsWith ("verdict.01=")) << lines[8];
    EXPECT_EQ (markerValue (lines, "abaOutcome"), "<absent>") << "no A-B-A test in a single protocol";

    const auto runId = markerValue (lines, "run.01");
    const auto runFile = root.getChildFile ("Bench/Runs/" + runId + ".run.txt");
    ASSERT_TRUE (runFile.existsAsFile()) << runFile.getFullPathName();
    const RunFile rf (runFile);
    EXPECT_EQ (rf.first, "!kostagebay-bench-run\t1");
    // The end mark has to be the last line; a file cut off while being written would not have it.
    EXPECT_EQ (rf.last, "!eof");
    ASSERT_GT (rf.header.size(), 100u);
    // The comparison is strict, so two equal keys fail as well as two in the wrong order.
    // std::string compares byte by byte, which is the order wanted here.
    for (size_t i = 1; i < rf.header.size(); ++i)
        EXPECT_LT (rf.header[i - 1].first.toStdString(), rf.header[i].first.toStdString()) << "header not byte-sorted";

    EXPECT_GT (rf["metric.blocks_observed"].getLargeIntValue(), 0);
    EXPECT_EQ (rf["metric.ring.dropped"], "0");
    // Both tests are needed: a missing key yields "<absent>", which is not empty.
    EXPECT_TRUE (rf["metric.wall_us.p99"].isNotEmpty() && rf["metric.wall_us.p99"] != "<absent>");
    // The key must be there with an empty value, because a single run has no control. A missing
    // key would give "<absent>" and fail.
    EXPECT_EQ (rf["protocol.prev_control_run_id"], "");
    EXPECT_EQ (rf["verdict.status"], markerValue (lines, "verdict.01"));

    const auto schemas = root.getChildFile ("Bench/Schemas").findChildFiles (juce::File::findFiles, false, "*.tsv");
    // makeBenchRoot puts only the signal under the root, so these files were written by the bench.
    EXPECT_EQ (schemas.size(), 3);

    const auto log = logText();
    EXPECT_TRUE (log.contains ("[HeadlessBench] protocol=single id=")) << log;
    EXPECT_TRUE (log.contains (" phases=1 benchdir=" + root.getFullPathName() + " (spec)")) << log;
    EXPECT_TRUE (log.contains ("[HeadlessBench] timebase: ")) << log;
    EXPECT_TRUE (log.contains ("[HeadlessBench] sealed " + runId + "  verdict=")) << log;
}

// A benchdir that names no folder is passed over: the next rung, KO_BENCH_DIR, holds the run
// and the protocol line and the marker say so.
TEST_F (HeadlessBenchRun, ABenchdirThatCannotServeFallsToTheEnvironment)
{
    test::JackServer jack;
    ASSERT_TRUE (jack.start (48000, 256)) << jack.log();
    const auto root = makeBenchRoot (home.root().getChildFile ("envroot"));
    const auto missing = home.root().getChildFile ("no-such-folder");
    const auto session = twoChannelSession (home.root().getChildFile ("two.kosn"));

    // An absolute path to a missing folder lets the search go on. A relative "benchdir" ends it
    // with an error, as the preparation test further down shows.
    ASSERT_EQ (runBench ("protocol=single\nwarmup=0\nsecs=5\nsettle=1\nlabel=fallback\nbenchdir="
                             + missing.getFullPathName() + "\n" + session,
                         90000, { "KO_BENCH_DIR=" + root.getFullPathName().toStdString() }),
               std::optional<int> (0))
        << output << logText();

    const auto lines = markerLines (marker());
    ASSERT_GE (lines.size(), 8) << lines.joinIntoString ("|");
    EXPECT_EQ (lines[0], "OK") << logText();
    EXPECT_EQ (markerValue (lines, "benchDirSource"), "env");
    EXPECT_EQ (markerValue (lines, "runsWritten"), "1");
    const auto runId = markerValue (lines, "run.01");
    EXPECT_TRUE (root.getChildFile ("Bench/Runs/" + runId + ".run.txt").existsAsFile()) << runId;
    // The folder that was passed over must not be created along the way.
    EXPECT_FALSE (missing.exists());

    juce::String protocolLine;
    for (const auto& line : juce::StringArray::fromLines (logText()))
        if (line.contains ("[HeadlessBench] protocol=single id="))
            protocolLine = line.trimEnd();
    // The end of the line is compared, so both the chosen root and its source in brackets must be
    // right.
    EXPECT_TRUE (protocolLine.endsWith (" benchdir=" + root.getFullPathName() + " (env)")) << protocolLine;
}

// A-B-A with two repetitions: six runs; each A2 names its own repetition's A1 as its control,
// and the closure test is evaluated once, at the last A2.
TEST_F (HeadlessBenchRun, AbaProtocolLinksEachA2ToItsA1AndReportsTheClosure)
{
    test::JackServer jack;
    ASSERT_TRUE (jack.start (48000, 256)) << jack.log();
    const auto root = makeBenchRoot (home.root().getChildFile ("abaroot"));
    const auto session = twoChannelSession (home.root().getChildFile ("two.kosn"));

    // Two repetitions of A1, B and A2 at 5 s each are 30 s of measuring alone. The time limit
    // leaves room for the device to start and for settling.
    ASSERT_EQ (runBench ("protocol=aba\nrepetitions=2\nwarmup=0\nsecs=5\nsettle=1\nlabel=aba\nbenchdir="
                             + root.getFullPathName() + "\n" + session,
                         200000),
               std::optional<int> (0))
        << output << logText();

    const auto lines = markerLines (marker());
    ASSERT_FALSE (lines.isEmpty());
    EXPECT_EQ (lines[0], "OK") << logText();
    ASSERT_EQ (markerValue (lines, "runsWritten"), "6") << lines.joinIntoString ("|");
    // The outcome depends on the timings of the machine, so any of the three words is accepted;
    // "<absent>" is not.
    EXPECT_TRUE (juce::StringArray ({ "closed", "open", "unknown" }).contains (markerValue (lines, "abaOutcome")))
        << lines.joinIntoString ("|");
    EXPECT_TRUE (markerValue (lines, "abaMetric").startsWith ("metric.")) << lines.joinIntoString ("|");
    EXPECT_NE (markerValue (lines, "abaOutcomeOwn"), "<absent>");
    EXPECT_NE (markerValue (lines, "abaOutcomeStall"), "<absent>");

    // Run ids of the A1 phases, keyed by the text after the last dot of the phase name, which an
    // A1 and its A2 share.
    std::map<juce::String, juce::String> a1ByRepetition;
    int a2Seen = 0;
    for (int n = 1; n <= 6; ++n)
    {
        // A single 0 in front of n is enough while n stays below 10.
        const auto id = markerValue (lines, "run.0" + juce::String (n));
        const RunFile rf (root.getChildFile ("Bench/Runs/" + id + ".run.txt"));
        ASSERT_EQ (rf.last, "!eof") << id;
        const auto phase = rf["protocol.phase"];
        const auto repetition = phase.fromLastOccurrenceOf (".", false, false);
        if (phase.startsWith ("A1."))
            a1ByRepetition[repetition] = id;
        if (phase.startsWith ("A2."))
        {
            ++a2Seen;
            // The runs are visited in the order they were sealed, so the A1 must already be in the
            // map. Looking up an unknown repetition adds an empty entry, which fails here and
            // would also raise the size checked at the end.
            EXPECT_NE (a1ByRepetition[repetition], "") << phase << ": its A1 was sealed first";
            // Matching by repetition matters: naming the latest or the first A1 for both would
            // fail for one of the two.
            EXPECT_EQ (rf["protocol.prev_control_run_id"], a1ByRepetition[repetition]) << phase;
            // Only the last A2 carries the closure verdict.
            EXPECT_EQ (rf["verdict.aba.outcome"] == markerValue (lines, "abaOutcome"), a2Seen == 2) << phase;
        }
    }
    EXPECT_EQ (a2Seen, 2);
    EXPECT_EQ (a1ByRepetition.size(), 2u);
}

// A repeat protocol runs its warm-up first; a control id from the spec reaches every phase,
// and all runs share the one protocol id the marker names.
TEST_F (HeadlessBenchRun, RepeatProtocolRunsWarmupThenMeasuredPhases)
{
    test::JackServer jack;
    ASSERT_TRUE (jack.start (48000, 256)) << jack.log();
    const auto root = makeBenchRoot (home.root().getChildFile ("rep"));
    const auto session = twoChannelSession (home.root().getChildFile ("two.kosn"));

    ASSERT_EQ (runBench ("protocol=repeat\nrepetitions=1\nwarmup=1\nsecs=5\nsettle=1\nprevcontrolrunid=ctl-7\n"
                         "protocolid=P-1\nbenchdir=" + root.getFullPathName() + "\n" + session,
                         90000),
               std::optional<int> (0))
        << output << logText();

    const auto lines = markerLines (marker());
    ASSERT_FALSE (lines.isEmpty());
    EXPECT_EQ (lines[0], "OK") << logText();
    EXPECT_EQ (markerValue (lines, "protocolId"), "P-1");
    ASSERT_EQ (markerValue (lines, "runsWritten"), "2") << lines.joinIntoString ("|");

    const RunFile warm (root.getChildFile ("Bench/Runs/" + markerValue (lines, "run.01") + ".run.txt"));
    const RunFile measured (root.getChildFile ("Bench/Runs/" + markerValue (lines, "run.02") + ".run.txt"));
    EXPECT_EQ (warm["protocol.phase"], "W01");
    EXPECT_EQ (warm["protocol.warmup"], "1");
    EXPECT_EQ (measured["protocol.phase"], "R01");
    EXPECT_EQ (measured["protocol.warmup"], "0");
    for (const auto* rf : { &warm, &measured })
    {
        EXPECT_EQ ((*rf)["protocol.prev_control_run_id"], "ctl-7");
        EXPECT_EQ ((*rf)["protocol.id"], "P-1");
        EXPECT_EQ ((*rf)["protocol.kind"], "repeat");
    }
}

// A calibration run on an empty chain fills T1 and T2 to capacity on the audio thread, is
// sealed under Bench/Calibration, and the next protocol on the same setup finds it. A
// 16-sample period keeps the 10000 T1 blocks and 100800 T2 samples to about 15 s.
TEST_F (HeadlessBenchRun, CalibrationProtocolSealsACalibrationThatTheNextRunUses)
{
    test::JackServer jack;
    ASSERT_TRUE (jack.start (48000, 16)) << jack.log();
    const auto root = makeBenchRoot (home.root().getChildFile ("cal"));
    const auto session = twoChannelSession (home.root().getChildFile ("two.kosn"));
    const auto common = "warmup=0\nsettle=1\nchain=no_plugins\nbenchdir=" + root.getFullPathName() + "\n" + session;

    ASSERT_EQ (runBench ("protocol=calibration\nsecs=2\nlabel=cal\n" + common, 200000), std::optional<int> (0))
        << output << logText();
    auto lines = markerLines (marker());
    ASSERT_FALSE (lines.isEmpty());
    EXPECT_EQ (lines[0], "OK") << logText();
    ASSERT_EQ (markerValue (lines, "runsWritten"), "1") << lines.joinIntoString ("|");
    EXPECT_FALSE (logText().contains ("calibration window expired")) << logText();

    const auto calibrationId = markerValue (lines, "run.01");
    const RunFile cal (root.getChildFile ("Bench/Calibration/" + calibrationId + ".run.txt"));
    ASSERT_EQ (cal.last, "!eof") << calibrationId;
    EXPECT_EQ (cal["calib.is_calibration_run"], "1");
    EXPECT_EQ (cal["calib.t2.samples"], "100800");
    EXPECT_EQ (cal["calib.t2.pairs_per_block"], "3");
    EXPECT_EQ (cal["calib.t2.blocks"], "33600");
    EXPECT_NE (cal["calib.t1.cpu_over_wall_median"], "") << "T1 filled its 10000 blocks";
    EXPECT_EQ (cal["calib.probe_sequence_id"], "seq1:entry+join+exit+tail");
    EXPECT_GE (cal["calib.floor_wall_ticks_p50"].getLargeIntValue(), 1);
    EXPECT_EQ (cal["timer.mode"], "off") << "the rack's blocks carry no thread CPU readings";

    // The next protocol on the same device finds the calibration and subtracts its floor.
    ASSERT_EQ (runBench ("protocol=single\nsecs=1\nlabel=after\n" + common, 90000), std::optional<int> (0))
        << output << logText();
    lines = markerLines (marker());
    ASSERT_FALSE (lines.isEmpty());
    EXPECT_EQ (lines[0], "OK") << logText();
    const RunFile after (root.getChildFile ("Bench/Runs/" + markerValue (lines, "run.01") + ".run.txt"));
    EXPECT_EQ (after["calib.source_run_id"], calibrationId) << logText();
    EXPECT_EQ (after["calib.source"], "referenced");
    EXPECT_EQ (after["calib.subtracted"], "1") << logText();
}

TEST_F (HeadlessBenchRun, ProtocolPreparationRefusesBadSettingsBeforeMeasuring)
{
    const auto root = makeBenchRoot (home.root().getChildFile ("r"));
    const auto rootLine = "benchdir=" + root.getFullPathName() + "\n";
    ASSERT_TRUE (root.getChildFile ("Bench/Signals/folder.wav").createDirectory().wasOk());
    const struct
    {
        juce::String spec;
        juce::String first;
    } cases[] = {
        // A relative benchdir stops the search even though KO_BENCH_DIR names a valid root.
        { "protocol=single\nbenchdir=Bench\n", "ERROR: bench root unresolved (benchdir=Bench is not an absolute path)" },
        { "protocol= Sideways\n", "ERROR: unknown protocol=sideways (single|repeat|aba|calibration)" },
        { "protocol=single\nchain=All\n" + rootLine, "ERROR: unknown chain=all (session|no_plugins)" },
        { "protocol=single\nabametric=wall_p50\n" + rootLine,
          "ERROR: unknown abametric=wall_p50 (own_raw_p50|own_raw_p99|stall_raw_p99|wall_p99)" },
        { "protocol=single\nsignalsrpolicy=resample\n" + rootLine, "ERROR: unknown signalsrpolicy=resample (refuse|raw)" },
        { "protocol=single\nsignalfile=Bench/Signals/folder.wav\n" + rootLine,
          "ERROR: reference signal missing (" + root.getChildFile ("Bench/Signals/folder.wav").getFullPathName() + ")" },
        { "protocol=single\nsignalfile=Bench/Runs/x.wav\n" + rootLine,
          "ERROR: reference signal refused (signalfile=Bench/Runs/x.wav is not below Bench/Signals)" },
        { "protocol=single\nsignalfile=Bench/Signals/../../x.wav\n" + rootLine,
          "ERROR: reference signal refused (signalfile=Bench/Signals/../../x.wav may not contain \"..\")" },
        { "protocol=repeat\ncalibrate=1\n" + rootLine,
          "ERROR: calibration needs chain=no_plugins (protocol=repeat calibrate=1 chain=session)" },
        { "protocol=single\ncalibrun=../c\n" + rootLine,
          "ERROR: calibrun=../c is not a run id (letters, digits, '.', '_' and '-' only)" },
        // No channels to keep: nothing would ever be measured.
        { "protocol=single\nchain=no_plugins\n" + rootLine,
          "ERROR: chain=no_plugins requested but the session has zero channels; processBlock returns before the "
          "probe anchors and would record no samples" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.spec);
        ASSERT_EQ (runBench (c.spec, 60000, { "KO_BENCH_DIR=" + root.getFullPathName().toStdString() }),
                   std::optional<int> (0))
            << output << logText();
        const auto lines = markerLines (marker());
        ASSERT_GE (lines.size(), 7) << lines.joinIntoString ("|");
        EXPECT_EQ (lines[0], c.first);
        EXPECT_TRUE (lines[2].startsWith ("protocol=")) << lines[2];
        EXPECT_EQ (lines[6], "runsWritten=0");
    }
    EXPECT_FALSE (root.getChildFile ("Bench/Runs").exists());
}

// "chain=no_plugins" stops autosaving for this process only: the user's setting survives.
TEST_F (HeadlessBenchRun, NoPluginsChainLeavesTheAutosaveSettingAlone)
{
    {
        home.settingsFile().getParentDirectory().createDirectory();
        juce::PropertiesFile file (home.settingsFile(), ko::settingsOptions());
        file.setValue ("autoSaveEnabled", true);
        ASSERT_TRUE (file.save());
    }
    const auto root = makeBenchRoot (home.root().getChildFile ("r"));
    const auto session = twoChannelSession (home.root().getChildFile ("two.kosn"));

    // No audio server: the bench prepares, then gives up on the device.
    ASSERT_EQ (runBench ("protocol=single\nchain=No_Plugins\ndevicewaitms=10\nbenchdir=" + root.getFullPathName()
                             + "\n" + session,
                         60000, { "JACK_DEFAULT_SERVER=ko-bench-absent-" + std::to_string (::getpid()) }),
               std::optional<int> (0))
        << output << logText();

    const auto lines = markerLines (marker());
    ASSERT_GE (lines.size(), 1);
    EXPECT_EQ (lines[0], "ERROR: audio device never started streaming") << logText();
    EXPECT_TRUE (logText().contains ("[HeadlessBench] chain=no_plugins: 2 channels kept, 0 slots cleared")) << logText();

    juce::PropertiesFile file (home.settingsFile(), ko::settingsOptions());
    EXPECT_TRUE (file.getBoolValue ("autoSaveEnabled", false)) << home.settingsFile().loadFileAsString();
}
} // namespace
} // namespace ko
