/*
 * Checks how the bench root folder is found, how the header of a sealed run file is read, and how
 * a calibration run is picked for a protocol. The tests work in a temporary folder of their own,
 * which the fixture creates before the test and deletes after it. Calibration tests write run
 * files whose default header fits setup(), then change one key at a time, so a differing result
 * can be traced to that key. The root tests pass their inputs in a RootSources value instead of
 * touching the real environment. Many error and log texts are compared whole, so rewording a
 * message breaks tests here.
 */
#include "Bench/BenchPaths.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

namespace ko
{
namespace
{
class BenchPathsTest : public ::testing::Test
{
protected:
    // Only an unused name is picked here; nothing is on disk until SetUp creates the folder.
    juce::File dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getNonexistentChildFile ("ko-bench-paths", {}, false);

    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // folder.
    void SetUp() override { ASSERT_TRUE (dir.createDirectory().wasOk()); }
    void TearDown() override { dir.deleteRecursively(); }

    using Changes = std::map<std::string, const char*>; // nullptr removes the key

    // A sealed calibration run recorded at 256 samples, 48 kHz, on core 2.
    static juce::String calibrationText (const Changes& changes, bool sealed = true)
    {
        // The sample count, rate, core and mode below must stay in step with setup(), or the
        // default file stops fitting and the lookup tests fail for the wrong reason. Being a
        // std::map, it writes the keys in sorted order, not in the order listed.
        std::map<std::string, juce::String> header {
            { "run.id", "run-from-file" },
            { "calib.is_calibration_run", "1" },
            { "cfg.buffer_samples", "256" },
            { "cfg.sample_rate", "48000.000" },
            { "cfg.audio_thread_core", "2" },
            { "calib.probe_sequence_id", InstrumentCalibration::probeSequenceIdText },
            { "timer.mode", "off" },
            { "timer.tsc_hz_calibrated", "1000000000.0" },
            { "calib.t2.samples", "100800" },
            { "calib.floor_wall_ticks_p50", "120" },
        };
        for (const auto& [key, value] : changes)
        {
            // A null value leaves the key out of the file altogether, which is a different case
            // from a key with a bad value such as "0".
            if (value == nullptr)
                header.erase (key);
            else
                header[key] = value;
        }

        juce::String text = "!kostagebay-bench-run\t1\n# comment\n";
        for (const auto& [key, value] : header)
            text << juce::String (key) << "\t" << value << "\n";
        // The "edge" line has a tab, just as a header line does, so a reader that failed to stop
        // at the "[" line would take it for a key.
        text << "[hist dur_us_v1 wall_us]\nedge\tcount\n";
        if (sealed)
            text << "!eof\n";
        return text;
    }

    // The checks are EXPECT and not ASSERT because the function returns a value, and ASSERT macros
    // only compile in functions returning void. Calling it twice with the same name replaces the
    // earlier file, which some tests rely on.
    juce::File writeCalibration (const juce::String& name, const Changes& changes = {}, bool sealed = true)
    {
        auto calib = BenchPaths::getCalibrationDir (dir);
        EXPECT_TRUE (calib.createDirectory().wasOk());
        auto file = calib.getChildFile (name + ".run.txt");
        EXPECT_TRUE (file.replaceWithText (calibrationText (changes, sealed)));
        return file;
    }

    // Describes the same machine setup as the default calibrationText; only the rate can be
    // varied, for the tests of rate matching.
    static BenchPaths::Setup setup (double rate = 48000.0)
    {
        BenchPaths::Setup s;
        s.bufferSamples = 256;
        s.sampleRate = rate;
        s.audioThreadCore = 2;
        s.cpuMode = "off";
        return s;
    }
};

TEST_F (BenchPathsTest, CandidateMustBeAFolderWhoseBenchIsARealFolder)
{
    juce::String why;
    EXPECT_FALSE (BenchPaths::validateCandidate ({}, why));
    // The reason text is part of what is tested, since resolveRoot puts it into its own error
    // message.
    EXPECT_EQ (why, "empty path");

    const auto missing = dir.getChildFile ("missing");
    EXPECT_FALSE (BenchPaths::validateCandidate (missing, why));
    EXPECT_EQ (why, "not an existing directory: " + missing.getFullPathName());

    const auto withFile = dir.getChildFile ("withFile");
    ASSERT_TRUE (withFile.createDirectory().wasOk());
    ASSERT_TRUE (withFile.getChildFile ("Bench").replaceWithText ("x"));
    EXPECT_FALSE (BenchPaths::validateCandidate (withFile, why));
    EXPECT_EQ (why, "\"Bench\" exists but is a file, not a directory, under " + withFile.getFullPathName());

    // A linked "Bench" would carry every run file elsewhere: refused, even to a folder.
    const auto elsewhere = dir.getChildFile ("elsewhere");
    const auto linked = dir.getChildFile ("linked");
    ASSERT_TRUE (elsewhere.createDirectory().wasOk());
    ASSERT_TRUE (linked.createDirectory().wasOk());
    // The link is made at linked/Bench and points to a real, existing folder, so a check that
    // merely followed the link and asked for a directory would accept it.
    ASSERT_TRUE (elsewhere.createSymbolicLink (linked.getChildFile ("Bench"), false));
    EXPECT_FALSE (BenchPaths::validateCandidate (linked, why));
    EXPECT_EQ (why, "\"Bench\" is a symbolic link, not a directory, under " + linked.getFullPathName());

    const auto fresh = dir.getChildFile ("fresh");
    ASSERT_TRUE (fresh.createDirectory().wasOk());
    EXPECT_TRUE (BenchPaths::validateCandidate (fresh, why));
    // The variable still holds the reason of the refusal before, so this shows that success clears
    // it.
    EXPECT_TRUE (why.isEmpty());
    // Accepting a folder has a side effect: the missing "Bench" folder is created in it. Later
    // tests depend on this when they put a file in its place.
    EXPECT_TRUE (fresh.getChildFile ("Bench").isDirectory());
    EXPECT_EQ (BenchPaths::getRunsDir (fresh), fresh.getChildFile ("Bench/Runs"));
    EXPECT_EQ (BenchPaths::getCalibrationDir (fresh), fresh.getChildFile ("Bench/Calibration"));
}

// The four rungs in order (spec, env, compiledef, walk): the first usable folder wins, each
// rung that fails adds its entry, and only when all four fail is there an error.
TEST_F (BenchPathsTest, RootComesFromTheFirstRungWhoseFolderIsUsable)
{
    const auto usable = dir.getChildFile ("usable");
    const auto other = dir.getChildFile ("other");
    const auto repo = dir.getChildFile ("repo");
    const auto missing = dir.getChildFile ("missing");
    const auto plainFile = dir.getChildFile ("file.txt");
    // Creating "bin/x" also creates its parents, which puts the walk's start two levels below the
    // repo.
    for (const auto& folder : { usable, other, repo.getChildFile ("Source"), repo.getChildFile ("bin/x") })
        ASSERT_TRUE (folder.createDirectory().wasOk());
    // Together with the Source folder this makes repo the one place the walk can accept. The
    // folder "other" is usable as well, so a wrong order of rungs shows up as a wrong root.
    ASSERT_TRUE (repo.getChildFile ("CMakeLists.txt").replaceWithText ("x"));
    ASSERT_TRUE (plainFile.replaceWithText ("x"));

    const auto path = [] (const juce::File& f) { return f.getFullPathName(); };
    const auto notThere = [&] (const juce::File& f) { return "not an existing directory: " + path (f); };
    // A marker that cannot be mistaken for a path keeps "not set" apart from "set to an empty
    // text"; the loop below turns it into the envSet and compiledSet flags.
    const auto unset = juce::String ("<unset>");

    struct Case
    {
        const char* what;
        juce::String benchdir, env, compiled;
        juce::File walkStart;
        juce::String rung;  // the winner, or "unresolved"
        juce::File root;
        juce::String error; // the whole error when unresolved
    };
    // In the first row every rung would succeed, but with different folders, so only the right
    // order gives "usable". Rows that fall through pair a bad benchdir with one good later source.
    // "/proc/self" is a folder that exists but in which no "Bench" can be created, so existence
    // alone must not win the rung. In the unresolved rows the error lists what each rung tried, in
    // rung order.
    const Case cases[] = {
        { "spec first", path (usable), path (other), path (other), repo, "spec", usable, {} },
        { "missing benchdir: env", path (missing), path (usable), unset, {}, "env", usable, {} },
        { "benchdir naming a file: env", path (plainFile), path (usable), unset, {}, "env", usable, {} },
        { "benchdir of another user's home: env", "~nobody-here/bench", path (usable), unset, {}, "env", usable, {} },
        { "benchdir whose Bench cannot be made: compiledef", "/proc/self", unset, path (usable), {}, "compiledef",
          usable, {} },
        { "nothing named: walk", {}, unset, unset, repo.getChildFile ("bin/x"), "walk", repo, {} },
        { "every rung fails", path (missing), path (plainFile), "also/relative", dir, "unresolved", {},
          "bench root unresolved (repo root unresolved; tried 4 rungs -- spec(benchdir=): " + notThere (missing)
              + " | env(KO_BENCH_DIR=" + path (plainFile) + "): " + notThere (plainFile)
              + " | compiledef(KO_REPO_ROOT=also/relative): not an absolute path | walk: no ancestor within 6 levels of "
              + path (dir) + " had both CMakeLists.txt and Source/)" },
        { "nothing set anywhere", {}, unset, unset, dir, "unresolved", {},
          "bench root unresolved (repo root unresolved; tried 4 rungs -- spec(benchdir=): not supplied | "
          "env(KO_BENCH_DIR): not set | compiledef(KO_REPO_ROOT): not defined at build time | walk: no ancestor "
          "within 6 levels of " + path (dir) + " had both CMakeLists.txt and Source/)" },
        // A relative benchdir is a mistake in the spec: it stops at once, though env would do.
        { "relative benchdir", "Bench", path (usable), unset, repo, "unresolved", {},
          "bench root unresolved (benchdir=Bench is not an absolute path)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        BenchPaths::RootSources s;
        s.benchdir = c.benchdir;
        s.envSet = c.env != unset;
        s.envValue = s.envSet ? c.env : juce::String();
        s.compiledSet = c.compiled != unset;
        s.compiledValue = s.compiledSet ? c.compiled : juce::String();
        s.walkStart = c.walkStart;

        const auto r = BenchPaths::resolveRoot (s);
        EXPECT_EQ (r.ok, c.rung != "unresolved");
        EXPECT_EQ (r.rung, c.rung);
        // Compared as path text, so that the unresolved rows, whose root is an empty File, must
        // yield an empty path.
        EXPECT_EQ (r.root.getFullPathName(), c.root.getFullPathName());
        EXPECT_EQ (r.error, c.error);
    }
    // Creating a "Bench" folder must not bring a missing candidate folder into being along the
    // way.
    EXPECT_FALSE (missing.exists()) << "a folder that is passed over is not made";
}

TEST_F (BenchPathsTest, WalkClimbsSixLevelsAndRecordsFoldersThatFail)
{
    auto makeRepo = [] (const juce::File& folder) {
        ASSERT_TRUE (folder.getChildFile ("Source").createDirectory().wasOk());
        ASSERT_TRUE (folder.getChildFile ("CMakeLists.txt").replaceWithText ("x"));
    };
    const auto repo = dir.getChildFile ("repo");
    makeRepo (repo);
    auto start = repo;
    // Adds d0 to d5, so the start lies exactly six levels below repo, the furthest the walk may
    // climb.
    for (int i = 0; i < 6; ++i)
        start = start.getChildFile ("d" + juce::String (i));
    ASSERT_TRUE (start.createDirectory().wasOk());

    BenchPaths::RootSources s;
    // Only the walk's start is filled in, so the three rungs before it have nothing to offer.
    s.walkStart = start;
    auto r = BenchPaths::resolveRoot (s);
    EXPECT_TRUE (r.ok);
    EXPECT_EQ (r.rung, "walk");
    EXPECT_EQ (r.root, repo);

    // One folder deeper, at d0/d1/d2/d3/d4/d5/d6, repo is seven levels up and out of reach.
    s.walkStart = start.getChildFile ("d6");
    ASSERT_TRUE (s.walkStart.createDirectory().wasOk());
    EXPECT_FALSE (BenchPaths::resolveRoot (s).ok);

    // A qualifying folder whose Bench is a file is logged and the walk goes on upwards.
    const auto inner = repo.getChildFile ("d0");
    makeRepo (inner);
    ASSERT_TRUE (inner.getChildFile ("Bench").replaceWithText ("x"));
    s.walkStart = inner;
    r = BenchPaths::resolveRoot (s);
    EXPECT_TRUE (r.ok);
    EXPECT_EQ (r.root, repo);

    // The successful walks above created repo/Bench as a folder. It has to go before a plain file
    // can take its name.
    ASSERT_TRUE (repo.getChildFile ("Bench").deleteRecursively());
    ASSERT_TRUE (repo.getChildFile ("Bench").replaceWithText ("x"));
    r = BenchPaths::resolveRoot (s);
    EXPECT_FALSE (r.ok);
    // The failed candidates are numbered upwards from the start: inner is [0] and repo, its
    // parent, is [1]. Both must be in the error, so that a user can see why a folder that looked
    // right was passed over.
    EXPECT_TRUE (r.error.contains ("walk: [0] " + inner.getFullPathName() + " matched CMakeLists.txt+Source/ but \"Bench\" exists but is a file"));
    EXPECT_TRUE (r.error.contains ("; [1] " + repo.getFullPathName() + " matched"));
}

TEST_F (BenchPathsTest, SealedHeaderReadsKeysUpToTheFirstBlock)
{
    const auto file = dir.getChildFile ("a.run.txt");
    struct Case
    {
        const char* text;
        const char* expected; // "key=value;..." or nullptr for no header
    };
    // In the first row "!head" and the "#" line give no keys, k3 lies past the block and is not
    // read, and blank lines after "!eof" do not spoil the seal. In the second, with CRLF line
    // ends, the value is all that follows the first tab, so "later\t2" keeps its inner tab and
    // replaces "a\tb"; a line with an empty key and one without a tab are dropped.
    const Case cases[] = {
        { "!head\n# note\nk1\tv1\nk2\tv2\n[block]\nk3\tv3\n!eof\n\n\n", "k1=v1;k2=v2" },
        { "k\ta\tb\r\n\tlead\r\nnotab\r\nk\tlater\t2\r\n!eof\r\n", "k=later\t2" },
        { "Rate\t1\nb\t2\nRATE\t3\nrate\t4\n!eof\n", "Rate=4;b=2" }, // first spelling, last value
        { "k1\tv1\n", nullptr },         // not sealed
        { "k1\tv1\n!eof trailing\n", nullptr },
        { "!eof\n", nullptr },           // sealed but empty
        { "", nullptr },
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE (file.replaceWithText (c.text));
        juce::StringPairArray header (true);
        const bool ok = BenchPaths::readSealedHeader (file, header);
        EXPECT_EQ (ok, c.expected != nullptr) << c.text;
        // For a refused file only the return value is checked, not what the header holds
        // afterwards.
        if (c.expected == nullptr)
            continue;
        juce::StringArray pairs;
        for (int i = 0; i < header.size(); ++i)
            pairs.add (header.getAllKeys()[i] + "=" + header.getAllValues()[i]);
        // The pairs are joined in stored order, so this also checks that a repeated key keeps its
        // first position while taking the last value.
        EXPECT_EQ (pairs.joinIntoString (";"), c.expected) << c.text;
    }

    // The array is created with ignoreCase set, so code that asks for the lower-case key finds it
    // however the file spelled it.
    ASSERT_TRUE (file.replaceWithText ("Cfg.Sample_Rate\t44100\n!eof\n"));
    juce::StringPairArray header (true);
    ASSERT_TRUE (BenchPaths::readSealedHeader (file, header));
    EXPECT_EQ (header["cfg.sample_rate"], "44100");

    juce::StringPairArray none (true);
    // A folder given in place of a file is refused just as a missing file is.
    EXPECT_FALSE (BenchPaths::readSealedHeader (dir, none));
    EXPECT_FALSE (BenchPaths::readSealedHeader (dir.getChildFile ("missing.run.txt"), none));
}

TEST_F (BenchPathsTest, CalibrationNumbersWithExponentsOfAnyLengthReadAsDoublesDo)
{
    // JUCE's reader counts the exponent in an int: "1e2147483648" wrapped round to 1e-2147483648.
    struct Case
    {
        const char* tscHz;
        double expected;
    };
    // 2147483648 is one more than a 32-bit int can hold and -2147483649 one less, so these
    // exponents catch a counter that wraps. Too large must become infinity and too small 0.0. The
    // long run of zeros before the 9 catches a reader that limits the number of exponent digits:
    // the result is still 2.9e9.
    const Case cases[] = {
        { "1e2147483648", std::numeric_limits<double>::infinity() },
        { "1e99999999999", std::numeric_limits<double>::infinity() },
        { "2.9e0000000000000009", 2.9e9 },
        { "3e-2147483649", 0.0 },
        { "2903995000.0", 2903995000.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.tscHz);
        // The same name is used in every round, so each case replaces the file of the one before.
        const auto file = writeCalibration ("20240101-000000-n", { { "timer.tsc_hz_calibrated", c.tscHz } });
        InstrumentCalibration::Record record;
        // The return value is left alone because only the parsed rate matters here, and rates such
        // as infinity or 0.0 are not expected to make a usable record.
        InstrumentCalibration::loadFromRunFile (file, record);
        EXPECT_EQ (record.tscHz, c.expected);
    }

    // The setup's rate is compared the same way.
    writeCalibration ("20240101-000000-n", { { "cfg.sample_rate", "1e2147483648" } });
    // With a wrapped exponent the file's rate would read as 0.0 and fit this setup's 0.0 exactly.
    // Read as infinity it is not within any tolerance, so nothing is found.
    EXPECT_EQ (BenchPaths::findLatestCalibration (dir, setup (0.0)), juce::File());
}

TEST_F (BenchPathsTest, SealedHeaderOfAHugeNumberOfKeysIsRead)
{
    // Each key used to be looked for among all those before it: a damaged or hostile file in
    // the calibration folder with this many lines held the protocol start for many minutes.
    constexpr int keys = 300000;
    std::string text;
    for (int i = 0; i < keys; ++i)
        text += "key." + std::to_string (i) + "\t" + std::to_string (i) + "\n";
    // Repeats a key from near the start after 300000 others, so it must be found again and
    // overwritten, not added: the size checked below stays at 300000.
    text += "key.7\tlast\n[hist]\n!eof\n";
    const auto file = dir.getChildFile ("huge.run.txt");
    ASSERT_TRUE (file.replaceWithData (text.data(), text.size()));

    juce::StringPairArray header (true);
    ASSERT_TRUE (BenchPaths::readSealedHeader (file, header));
    EXPECT_EQ (header.size(), keys);
    // Asked for in upper case, so a faster lookup must still ignore case as the small headers do.
    EXPECT_EQ (header["KEY.299999"], "299999");
    EXPECT_EQ (header["key.7"], "last");
}

TEST_F (BenchPathsTest, LatestCalibrationIsTheNewestThatFitsAndLoadsComplete)
{
    // The calibration folder does not exist yet; that counts as nothing found, not as a failure.
    EXPECT_EQ (BenchPaths::findLatestCalibration (dir, setup()), juce::File());

    const auto older = writeCalibration ("20240101-100000-a");
    // Both names carry the same time and differ only in the last letter. The b file, later by name
    // and by writing, has to win.
    const auto sameSecondB = writeCalibration ("20240101-100000-b");
    EXPECT_EQ (BenchPaths::findLatestCalibration (dir, setup()), sameSecondB);

    // Newer files that do not fit, are not sealed, or do not load complete never hide the
    // newest usable one.
    writeCalibration ("20240102-000000-x", { { "cfg.buffer_samples", "512" } });
    writeCalibration ("20240103-000000-x", { { "cfg.audio_thread_core", "3" } });
    writeCalibration ("20240104-000000-x", { { "timer.mode", "per_block" } });
    writeCalibration ("20240105-000000-x", { { "calib.is_calibration_run", "0" } });
    writeCalibration ("20240106-000000-x", {}, false);
    writeCalibration ("20240107-000000-x", { { "calib.t2.samples", nullptr } });
    // The key is present here, but a floor of 0 is no more usable than the missing sample count in
    // the file before.
    writeCalibration ("20240108-000000-x", { { "calib.floor_wall_ticks_p50", "0" } });
    EXPECT_EQ (BenchPaths::findLatestCalibration (dir, setup()), sameSecondB);

    // With b gone the search has to get past all seven unusable newer files and still reach a.
    ASSERT_TRUE (sameSecondB.deleteFile());
    EXPECT_EQ (BenchPaths::findLatestCalibration (dir, setup()), older);

    // Sample rates match within half a hertz.
    const auto rate = writeCalibration ("20240109-000000-r", { { "cfg.sample_rate", "44100.4" } });
    // Newer, but 0.6 Hz away from 44100.0, so the file that is 0.4 Hz away is chosen instead.
    writeCalibration ("20240110-000000-r", { { "cfg.sample_rate", "44100.6" } });
    EXPECT_EQ (BenchPaths::findLatestCalibration (dir, setup (44100.0)), rate);
}

TEST_F (BenchPathsTest, CalibrationChoiceForAProtocol)
{
    BenchPaths::CalibrationRequest request;
    request.protocol = "single";
    request.root = dir;
    request.setup = setup();

    auto choice = BenchPaths::resolveCalibration (request);
    // Finding no calibration is not an error: the run goes ahead uncorrected and the log line says
    // which setup was searched for.
    EXPECT_TRUE (choice.ok);
    EXPECT_EQ (choice.source, "none");
    EXPECT_EQ (choice.logLine, "[HeadlessBench] no compatible calibration found for buffer=256 rate=48000 core=2 cpu_mode=off; running uncorrected");

    request.setup.sampleRate = 44100.5;
    request.setup.audioThreadCore = -1;
    // A fractional rate keeps its fraction while 48000.0 prints as 48000. The blank after "-1"
    // makes sure that the number ends there.
    EXPECT_TRUE (BenchPaths::resolveCalibration (request).logLine.contains ("rate=44100.5 core=-1 "));
    request.setup = setup();

    writeCalibration ("20240101-100000-good");
    choice = BenchPaths::resolveCalibration (request);
    EXPECT_EQ (choice.source, "referenced");
    EXPECT_TRUE (choice.record.valid);
    // The id comes from the run.id key inside the file, not from the file's name.
    EXPECT_EQ (choice.record.sourceRunId, "run-from-file");
    EXPECT_EQ (choice.logLine, "[HeadlessBench] calibration: 20240101-100000-good.run.txt");

    // A named run is taken without the fit test; an incomplete one runs uncorrected.
    writeCalibration ("other-setup", { { "cfg.buffer_samples", "64" } });
    request.calibrun = "other-setup";
    EXPECT_EQ (BenchPaths::resolveCalibration (request).source, "referenced");

    // The fitting "good" file is still in the folder, yet naming a broken run does not fall back
    // to it: the source is "none". The reasons stay empty as well, so traces of the failed load do
    // not leak into the choice.
    writeCalibration ("broken", { { "calib.t2.samples", nullptr } });
    request.calibrun = "broken";
    choice = BenchPaths::resolveCalibration (request);
    EXPECT_TRUE (choice.ok);
    EXPECT_EQ (choice.source, "none");
    EXPECT_TRUE (choice.record.reasons.isEmpty());
    EXPECT_TRUE (choice.logLine.startsWith ("[HeadlessBench] no compatible calibration found"));

    request.calibrun = "absent";
    choice = BenchPaths::resolveCalibration (request);
    // A named run that does not exist is an error, unlike one that exists but is incomplete, which
    // only drops the correction.
    EXPECT_FALSE (choice.ok);
    EXPECT_EQ (choice.error, "calibrun=absent not found in " + BenchPaths::getCalibrationDir (dir).getFullPathName());

    // The id names a file in the calibration folder: nothing that could leave it.
    for (const char* bad : { "../Runs/x", "a/b", "..", "a b", "x\\y" })
    {
        request.calibrun = bad;
        choice = BenchPaths::resolveCalibration (request);
        EXPECT_FALSE (choice.ok) << bad;
        // The message must be about the id itself and not say "not found", which shows that the id
        // is checked before a file is looked for.
        EXPECT_EQ (choice.error, "calibrun=" + juce::String (bad) + " is not a run id (letters, digits, '.', '_' and '-' only)");
    }
}

TEST_F (BenchPathsTest, CalibrationProtocolsMeasureTheTimebaseInProcess)
{
    BenchPaths::CalibrationRequest request;
    request.protocol = "repeat";
    request.calibrate = 1;
    request.root = dir;
    writeCalibration ("20240101-100000-good"); // ignored when calibrating in process

    // The clock facts are handed in, so the results do not depend on the clock of the machine that
    // runs the tests.
    TscClock::Facts exact;
    exact.tscHz = 24000000.0;
    auto choice = BenchPaths::resolveCalibration (request, &exact);
    EXPECT_TRUE (choice.ok);
    EXPECT_EQ (choice.source, "in_process");
    EXPECT_EQ (choice.record.tscHz, 24000000.0);
    EXPECT_TRUE (choice.record.reasons.isEmpty());
    // Empty reasons do not mean a valid record: even a good in-process rate leaves valid false, so
    // callers must check both.
    EXPECT_FALSE (choice.record.valid);

    TscClock::Facts none;
    none.note = "clock says no";
    request.calibrate = 0;
    // The protocol name alone is enough to measure in process, even with calibrate at 0.
    request.protocol = "calibration";
    EXPECT_EQ (BenchPaths::resolveCalibration (request, &none).record.reasons, "timebase_calibration_failed(clock says no)");
    // Without a note from the clock, the reason falls back to "no_rate", so the brackets are never
    // left empty.
    none.note = {};
    EXPECT_EQ (BenchPaths::resolveCalibration (request, &none).record.reasons, "timebase_calibration_failed(no_rate)");

    TscClock::Facts noisy;
    noisy.tscHz = 1.0e9;
    // The rate itself is usable here, but the residual is reported as a reason, with three
    // decimals: 150.25 becomes 150.250ppm.
    noisy.residualPpm = 150.25;
    EXPECT_EQ (BenchPaths::resolveCalibration (request, &noisy).record.reasons, "timebase_calibration_noisy(150.250ppm)");
}
} // namespace
} // namespace ko
