#include "Support/HostProcessTest.h"

#include <gtest/gtest.h>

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
        if (spec.isNotEmpty())
        {
            EXPECT_TRUE (specFile().replaceWithText (spec));
        }
        return runBenchOn (specFile().getFullPathName(), timeoutMs, std::move (environment));
    }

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
        output = host.output();
        return status;
    }

    // The marker's lines; fails the test when a line does not end with CR LF.
    juce::StringArray markerLines (const juce::File& file) const
    {
        const auto text = file.loadFileAsString();
        EXPECT_TRUE (text.endsWith ("\r\n")) << text;
        EXPECT_EQ (text.replace ("\r\n", "").indexOfAnyOf ("\r\n"), -1) << "a line ends without CR LF";
        return juce::StringArray::fromLines (text.trimEnd());
    }

    juce::String output;
};

TEST_F (HeadlessBenchRun, RunsModeMeasuresEachPassIntoTheCsvAndEndsOk)
{
    test::JackServer jack;
    ASSERT_TRUE (jack.start (48000, 256)) << jack.log();
    // An earlier run's marker of the same name must not survive into this run.
    ASSERT_TRUE (home.logFolder().createDirectory().wasOk());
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
    EXPECT_TRUE (lines[1].startsWith ("version=") && lines[1].length() > 8) << lines[1];
    EXPECT_EQ (lines[2], "mode=runs");
    EXPECT_EQ (lines[3], "label=a,b");
    EXPECT_EQ (lines[4], "passesCollected=2");
    EXPECT_EQ (lines.size(), 5);
    EXPECT_FALSE (marker().exists()) << "the default marker is written only when no other is named";

    const auto csv = home.logFolder().getChildFile ("bench_runs.csv").loadFileAsString();
    EXPECT_EQ (csv.replace ("\r\n", "").indexOfAnyOf ("\r\n"), -1) << "a line ends without CR LF";
    const auto rows = juce::StringArray::fromLines (csv.trimEnd());
    ASSERT_EQ (rows.size(), 3) << csv;
    EXPECT_EQ (rows[0], "timestamp,version,label,session,signal,pass,secs,blocks,mean%,p50%,p95%,p99%,max%,jitter%,"
                        "overDeadline,xruns,clicks,lateArr,worstLateMs,hostCpu%,coresAvg%,coreMax%,coreMaxIdx,"
                        "dpcMax%,channels,spin,cap,lpt");
    for (int pass = 1; pass <= 2; ++pass)
    {
        const auto fields = juce::StringArray::fromTokens (rows[pass], ",", "");
        ASSERT_EQ (fields.size(), 28) << rows[pass];
        EXPECT_EQ (fields[2], "a;b");
        EXPECT_EQ (fields[3], "show;1");
        EXPECT_EQ (fields[4], "pink");
        EXPECT_EQ (fields[5], juce::String (pass));
        EXPECT_EQ (fields[6], "5");
        // About 5 s of 256-sample blocks at 48 kHz (937) were measured: the window is real.
        EXPECT_GT (fields[7].getLargeIntValue(), 600) << rows[pass];
        EXPECT_LT (fields[7].getLargeIntValue(), 1300) << rows[pass];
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
    if (lines[0].contains ("worker pool is disabled"))
        GTEST_SKIP() << "this machine has no core left for a worker: " << lines[0];
    EXPECT_EQ (lines[0], "ERROR: B equals the current setting - nothing to compare.");
    EXPECT_FALSE (home.logFolder().getChildFile ("bench_ab.csv").exists());

    ASSERT_EQ (runBench ("mode=ab\nknob=spin500\npairs=2\nsecs=10\n" + sessionLine, 150000), std::optional<int> (0))
        << output << logText();
    lines = markerLines (marker());
    ASSERT_GE (lines.size(), 8) << lines.joinIntoString ("|");
    EXPECT_EQ (lines[0], "OK");
    EXPECT_EQ (lines[2], "mode=ab");
    EXPECT_EQ (lines[5], "----");
    EXPECT_TRUE (lines[6].startsWith ("A: (current)   B: spin -> 500   |   2 x 2 x 10 s")) << lines[6];
    EXPECT_TRUE (lines[lines.size() - 1] == "Saved to bench_ab.csv") << lines.joinIntoString ("|");

    const auto csv = juce::StringArray::fromLines (
        home.logFolder().getChildFile ("bench_ab.csv").loadFileAsString().trimEnd());
    ASSERT_EQ (csv.size(), 7) << csv.joinIntoString ("|"); // header, A, B, A, B, medA, medB
    EXPECT_EQ (juce::StringArray::fromTokens (csv[0], ",", "").size(), 30);
    const char* phases[] = { "A", "B", "A", "B", "medA", "medB" };
    for (int i = 1; i < 7; ++i)
    {
        const auto fields = juce::StringArray::fromTokens (csv[i], ",", "");
        EXPECT_EQ (fields.size(), 30) << csv[i];
        EXPECT_EQ (fields[9], phases[i - 1]) << csv[i];
        EXPECT_EQ (fields[8], "spin -> 500");
    }
}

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
    EXPECT_EQ (lines[0], "ERROR: audio device never started streaming") << logText();
}

TEST_F (HeadlessBenchRun, EarlyOutcomesReplaceAnEarlierOkMarker)
{
    const auto folderSpec = home.root().getChildFile ("a-folder");
    ASSERT_TRUE (folderSpec.createDirectory().wasOk());
    const auto outside = home.logFolder().getParentDirectory().getChildFile ("escaped.txt");

    const struct
    {
        const char* spec; ///< null: the spec path names a folder; "": a file that does not exist
        const char* first;
    } cases[] = {
        { nullptr, "ERROR: spec file not found" },
        { "", "ERROR: spec file not found" },
        { "mode=ab\nprotocol=\n", "ERROR: spec sets both mode= and protocol=" },
        { "protocol=single\n", "ERROR: protocol mode is not available in this version" },
        { "out=../escaped.txt\npolicytest=1\n", "ERROR: out must be a file name without folders: ../escaped.txt" },
        { "out=/tmp/escaped.txt\npolicytest=1\n", "ERROR: out must be a file name without folders: /tmp/escaped.txt" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.first);
        ASSERT_TRUE (home.logFolder().createDirectory().wasOk());
        ASSERT_TRUE (marker().replaceWithText ("OK\r\nversion=0\r\n"));

        const auto status = c.spec == nullptr ? runBenchOn (folderSpec.getFullPathName(), 60000)
                            : *c.spec == 0    ? runBenchOn (home.root().getChildFile ("missing.spec").getFullPathName(), 60000)
                                              : runBench (c.spec, 60000);
        ASSERT_EQ (status, std::optional<int> (0)) << output << logText();

        const auto lines = markerLines (marker());
        ASSERT_GE (lines.size(), 5) << lines.joinIntoString ("|");
        EXPECT_EQ (lines[0], c.first);
        EXPECT_EQ (lines[4], "passesCollected=0");
        EXPECT_TRUE (logText().contains (juce::String ("[HeadlessBench] finished: ") + c.first)) << logText();
    }

    EXPECT_FALSE (outside.exists());
    EXPECT_FALSE (juce::File ("/tmp/escaped.txt").exists());
}

TEST_F (HeadlessBenchRun, UnreadableSpecAndUnwritableMarkerAreReported)
{
    // A marker name taken by a folder with something in it.
    ASSERT_TRUE (marker ("taken").getChildFile ("kept").create().wasOk());
    ASSERT_EQ (runBench ("policytest=1\nout=taken\n", 60000), std::optional<int> (0)) << output << logText();
    EXPECT_TRUE (logText().contains ("[HeadlessBench] done marker " + marker ("taken").getFullPathName()
                                     + " could not be written: "))
        << logText();
    EXPECT_TRUE (marker ("taken").getChildFile ("kept").existsAsFile());

    // A spec that is there but is not read (too large to be one): never the defaults' run.
    ASSERT_TRUE (specFile().replaceWithText ("policytest=1\n" + juce::String::repeatedString ("#", 2 << 20)));
    ASSERT_TRUE (marker().replaceWithText ("OK\r\n"));
    ASSERT_EQ (runBench ({}, 60000), std::optional<int> (0)) << output << logText();
    const auto lines = markerLines (marker());
    ASSERT_GE (lines.size(), 1);
    EXPECT_TRUE (lines[0].startsWith ("ERROR: spec file cannot be read: is larger than ")) << lines[0];
    EXPECT_TRUE (logText().contains ("[HeadlessBench] spec file " + specFile().getFullPathName() + " is larger than "))
        << logText();
}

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
    for (const auto& line : log)
        if (line.contains ("[RCS-test] ") && (line.endsWith (": PASA") || line.endsWith (": FALLA")))
            checks.add (line);
    EXPECT_EQ (checks.size(), 23) << checks.joinIntoString ("\n");
    EXPECT_FALSE (checks.joinIntoString ("\n").contains ("FALLA"));
    EXPECT_TRUE (logText().contains ("[RCS-test] politica: 0 fallos"));
    EXPECT_TRUE (logText().contains ("[RCS-test] plan REAL default (esta CPU): no aplicable: ReservedCpuSets es solo "
                                     "Windows  applicable=0"));
    EXPECT_FALSE (logText().contains ("[RCS] DRY-RUN")) << "the policy tests come first and end the bench";
}
} // namespace
} // namespace ko
