/*
 * Takes a bench run through its life against a RackEngine with no audio device: checking and
 * loading the reference signal, installing it in the rack, rendering the record and sealing it as
 * a file. A run must be armed, then marked as collected, and only then sealed, and it can be
 * sealed once. Run and rack share atomics for the loop source, the test signal and the callback
 * state; arming sets the signal and destruction takes it out again. Each fixture works in its own
 * temporary bench root, so file names and run ids cannot clash between tests.
 */
#include "Bench/MeasurementRun.h"
#include "Bench/PinkNoiseWav.h"
#include "Bench/Records/RunWriter.h"
#include "Platform/DurableFile.h"
#include "Rack/RackEngine.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_cryptography/juce_cryptography.h>

#include <cstring>

namespace
{
using ko::MeasurementRun;
using ko::RunWriter;

// Pink noise (Paul Kellett's economy filter) so the reference looks like the real one.
void writeWav (const juce::File& file, double rate, int channels, int frames, int bits = 16)
{
    // The ASSERT returns from this helper only; a test that calls it goes on to its next statement
    // even if the file was not written.
    ASSERT_TRUE (ko::bench::writePinkNoiseWav (file, rate, channels, frames, bits)) << file.getFullPathName();
}

class MeasurementRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // createTempFile only picks an unused name, so the directory still has to be created.
        root = juce::File::createTempFile ("benchroot");
        ASSERT_TRUE (root.createDirectory());
        pink = root.getChildFile ("Bench/Signals/pink-v1.wav");
        // 4800 frames at 48 kHz are 0.1 s, and the arming test expects exactly this length in the
        // loaded buffer.
        writeWav (pink, 48000.0, 1, 4800);
        // Stands in for a prepared device: arm() takes the rate and block size from the rack and
        // refuses to go on when they are 0.
        rack.sampleRate.store (48000.0);
        rack.blockSize.store (256);
    }

    void TearDown() override { root.deleteRecursively(); }

    MeasurementRun::Options options (const juce::File& signal) const
    {
        MeasurementRun::Options o;
        o.benchRoot = root;
        o.signalFile = signal;
        o.label = "smoke";
        o.phaseId = "R01";
        return o;
    }

    static juce::StringArray lines (const juce::File& f)
    {
        juce::StringArray l;
        // The text ends with a newline, so the array ends with an empty string and the last real
        // line is at size() - 2.
        l.addTokens (f.loadFileAsString(), "\n", {});
        return l;
    }

    juce::File root, pink;
    // Declared before the rack, which is constructed from it. Members are destroyed in reverse
    // order, so the manager outlives the engine.
    juce::AudioPluginFormatManager formats;
    ko::RackEngine rack { formats };
};

// Each kind of bad signal must give its exact message and leave the rack's loop source and test
// signal as they were, so a refused run cannot disturb what is already playing.
TEST_F (MeasurementRunTest, ArmRefusesUnusableSignalsAndLeavesTheRackAlone)
{
    const auto dir = root.getChildFile ("Bench/Signals");
    const auto at441 = dir.getChildFile ("cd.wav");
    const auto empty = dir.getChildFile ("empty.wav");
    const auto text = dir.getChildFile ("notes.wav");
    const auto longFile = dir.getChildFile ("long.wav");
    writeWav (at441, 44100.0, 2, 441);
    writeWav (empty, 48000.0, 1, 0);
    ASSERT_TRUE (text.replaceWithText ("this is not audio\n"));
    // Just over ten minutes at 1 kHz, 8-bit: small on disk, too long to be a reference.
    writeWav (longFile, 1000.0, 1, 601000, 8);

    struct Case
    {
        juce::File file;
        juce::String expected;
    } cases[] = {
        { at441, "signal sample rate 44100 != device 48000 (signalsrpolicy=refuse)" },
        { empty, "reference signal unusable (signal_empty: " + empty.getFullPathName() + ")" },
        { text, "reference signal unusable (signal_unreadable: " + text.getFullPathName() + ")" },
        { longFile, "reference signal unusable (signal_too_long: " + longFile.getFullPathName() + ")" },
        { dir.getChildFile ("absent.wav"), "reference signal missing (" + dir.getChildFile ("absent.wav").getFullPathName() + ")" },
        { dir, "reference signal missing (" + dir.getFullPathName() + ")" },
    };

    // A value other than 0, so that both a reset and an installed signal would be noticed.
    rack.testSignal.store (2);
    for (const auto& c : cases)
    {
        MeasurementRun run (rack, options (c.file));
        // Filled beforehand to show that arm() replaces the old text and does not append to it.
        juce::String error = "stale";
        EXPECT_FALSE (run.arm (error)) << c.file.getFileName();
        EXPECT_EQ (error, c.expected);
        EXPECT_EQ (run.reference, nullptr);
        EXPECT_EQ (rack.loopSource.load(), nullptr);
        EXPECT_EQ (rack.testSignal.load(), 2);
    }

    // The signal is a good one here, so the refusal can only come from the missing sample rate.
    rack.sampleRate.store (0.0);
    MeasurementRun run (rack, options (pink));
    juce::String error;
    EXPECT_FALSE (run.arm (error));
    EXPECT_EQ (error, "audio device reports no sample rate / block size (device not prepared)");
}

TEST_F (MeasurementRunTest, ArmInstallsTheSignalAndFillsTheRecord)
{
    auto o = options (pink);
    o.click = true;
    o.measureSeconds = 300;
    MeasurementRun run (rack, o);
    juce::String error;
    ASSERT_TRUE (run.arm (error)) << error;

    // The rack holds a plain pointer to a buffer that the run owns, which is why the run must
    // withdraw it before freeing the buffer.
    EXPECT_EQ (rack.loopSource.load(), run.reference.get());
    EXPECT_EQ (rack.testSignal.load(), ko::RackTestSignals::loopedBuffer);
    EXPECT_TRUE (rack.discontinuityDetect.load());
    EXPECT_EQ (run.reference->buffer.getNumSamples(), 4800);

    const auto& s = run.record.signal;
    EXPECT_TRUE (s.loaded);
    // Stored relative to the bench root, so the record does not depend on where that root lies.
    EXPECT_EQ (s.file, "Bench/Signals/pink-v1.wav");
    EXPECT_EQ (s.name, "pink-v1");
    EXPECT_EQ (s.sha256, juce::SHA256 (pink).toHexString());
    EXPECT_EQ (s.sha256.length(), 64);
    EXPECT_EQ (run.record.playbackMode, "native");
    // The time one block may take: 256 / 48000 s, about 5333.3 us.
    EXPECT_DOUBLE_EQ (run.record.budgetUs, 256 * 1000000.0 / 48000.0);
    EXPECT_EQ (run.aggregatorOptions.seriesCapacity, 70312u); // 48000/256 x 300 x 1.25, truncated
    EXPECT_TRUE (run.record.runId.endsWith ("_smoke_R01")) << run.record.runId;
    EXPECT_TRUE (run.targetDirectory().isDirectory());

    const auto id = run.record.runId;
    // Arming again succeeds without starting over: the id stays the same, so the target file name
    // chosen earlier remains valid.
    EXPECT_TRUE (run.arm (error));
    EXPECT_EQ (error, "");
    EXPECT_EQ (run.record.runId, id);

    // A file outside the bench root is named by its file name; a foreign rate plays raw.
    const auto outside = juce::File::createTempFile ("tone.wav");
    writeWav (outside, 44100.0, 1, 100);
    auto raw = options (outside);
    // Policy 1 accepts a signal whose rate differs from the device and plays it without
    // resampling; with the default policy the same mismatch is refused.
    raw.signalSampleRatePolicy = 1;
    MeasurementRun other (rack, raw);
    ASSERT_TRUE (other.arm (error)) << error;
    EXPECT_EQ (other.record.signal.file, outside.getFileName());
    EXPECT_EQ (other.record.playbackMode, "raw_no_resample");
    outside.deleteFile();
}

// The capacity is blocks per second x seconds x 1.25, held between 16000 and 4000000. The first
// case works out to 14062 and is raised, the second gives 3000 x 300 x 1.25 = 1125000, and the
// third would be 4500000 and is cut.
TEST_F (MeasurementRunTest, SeriesCapacityStaysWithinItsLimits)
{
    EXPECT_EQ (MeasurementRun::seriesCapacityFor (48000, 256, 60), 16000u);
    EXPECT_EQ (MeasurementRun::seriesCapacityFor (48000, 16, 300), 1125000u);
    EXPECT_EQ (MeasurementRun::seriesCapacityFor (192000, 16, 300), 4000000u);
}

// Destroying a run clears the rack's pointer and then waits for the audio callback to leave before
// it frees the samples. If the callback stays inside, the buffer is leaked, because freeing it
// could pull memory away from a running callback.
TEST_F (MeasurementRunTest, DestructionFreesTheSignalOnlyOnceTheRackIsOutsideItsCallback)
{
    juce::String error;
    {
        MeasurementRun run (rack, options (pink));
        ASSERT_TRUE (run.arm (error)) << error;
    }
    EXPECT_EQ (rack.loopSource.load(), nullptr);
    EXPECT_EQ (rack.testSignal.load(), 0);
    EXPECT_FALSE (rack.discontinuityDetect.load());

    // The counter is static and may already have counted other runs, so the check compares it with
    // this starting value and not with 0.
    const auto abandonedBefore = MeasurementRun::abandonedSignalCount();
    ko::test::LogCapture log;
    {
        MeasurementRun run (rack, options (pink));
        ASSERT_TRUE (run.arm (error)) << error;
        rack.inProcessBlock.store (true); // a callback that never returns
    }
    // Cleared again so that the flag does not make the rack look busy for the rest of the test and
    // during teardown.
    rack.inProcessBlock.store (false);
    // The pointer is withdrawn even when the wait fails, so later callbacks cannot pick up the
    // leaked buffer.
    EXPECT_EQ (rack.loopSource.load(), nullptr);
    EXPECT_EQ (MeasurementRun::abandonedSignalCount(), abandonedBefore + 1);
    EXPECT_TRUE (log.contains ("[MeasurementRun] processBlock did not drain within 250 ms; reference buffer "
                               "intentionally leaked"));
}

// A relative value must start in Bench/Signals, and surrounding quotes are removed. An absolute
// path is accepted as it stands, but ".." is refused in both forms, even where the path would lead
// back to an allowed place.
TEST_F (MeasurementRunTest, SignalFileValuesStayInsideTheSignalsFolder)
{
    const auto signals = root.getChildFile ("Bench/Signals");
    struct Case
    {
        const char* value;
        juce::File expected;
    } cases[] = {
        { "Bench/Signals/pink-v1.wav", signals.getChildFile ("pink-v1.wav") },
        { "\"Bench/Signals/sub/x.wav\"", signals.getChildFile ("sub/x.wav") },
        { "/tmp/tone.wav", juce::File ("/tmp/tone.wav") },
        { "Bench/Runs/x.wav", {} },
        { "pink-v1.wav", {} },
        { "Bench/Signals/../Runs/x.wav", {} },
        { "/tmp/../etc/passwd", {} },
        { "", {} },
    };

    for (const auto& c : cases)
    {
        juce::String why;
        const auto got = MeasurementRun::resolveSignalFile (root, c.value, why);
        EXPECT_EQ (got, c.expected) << c.value;
        // A reason is given exactly when no file is returned, so a caller can rely on either one.
        EXPECT_EQ (why.isEmpty(), c.expected != juce::File()) << c.value << ": " << why;
    }
}

//==============================================================================
TEST_F (MeasurementRunTest, RunIdsTakeASuffixWhenTheNameIsTaken)
{
    const auto dir = root.getChildFile ("ids");
    ASSERT_TRUE (dir.createDirectory());
    const juce::Time t (2026, 0, 5, 7, 8, 9); // 5 January 2026, 07:08:09 local
    const juce::String base = "20260105-070809_smoke_R01";

    EXPECT_EQ (RunWriter::makeRunId (t, "smoke", "R01", dir), base);
    // An empty label or phase is replaced by "unnamed", so the id keeps its three parts.
    EXPECT_EQ (RunWriter::makeRunId (t, "", "", dir), "20260105-070809_unnamed_unnamed");

    // A half-written file takes a name just as a sealed one does.
    ASSERT_TRUE (dir.getChildFile (base + ".run.tmp").create());
    EXPECT_EQ (RunWriter::makeRunId (t, "smoke", "R01", dir), base + "-02");
    ASSERT_TRUE (dir.getChildFile (base + "-02.run.txt").create());
    EXPECT_EQ (RunWriter::makeRunId (t, "smoke", "R01", dir), base + "-03");

    // Takes the remaining two-digit suffixes, 03 to 99. After that the id ends in the low 24 bits
    // of the time in milliseconds, written as hex, instead of a further counter.
    for (int n = 3; n <= 99; ++n)
        ASSERT_TRUE (dir.getChildFile (base + "-" + juce::String (n).paddedLeft ('0', 2) + ".run.txt").create());
    EXPECT_EQ (RunWriter::makeRunId (t, "smoke", "R01", dir),
               base + "-" + juce::String::toHexString (t.toMilliseconds() & 0xFFFFFF));
}

// Covers the text form of a record: header lines sorted by key, values kept to one line each, and
// histograms that were not filled on their own ladder written as zeros.
TEST_F (MeasurementRunTest, RenderSortsBytewiseCleansValuesAndZeroesOffLadderHistograms)
{
    // Bytewise order puts "Z" before "a", and "a" before the longer "a.z". Tab, CR and LF each
    // become one space, so "\r\n" turns into two.
    ko::RunRecord::KeyValues header { { "b", "x\ty\r\nz" }, { "a.z", "" }, { "a", "1" }, { "Z", "up" } };
    ko::ProbeAggregator::Result probe;
    probe.series[ko::ProbeAggregator::wallUs].hist.reset (ko::FixedHistogram::Ladder::dur_us_v1);
    probe.series[ko::ProbeAggregator::wallUs].hist.counts[3] = 7;

    juce::String error;
    const auto text = RunWriter::render (header, probe, error);
    ASSERT_EQ (error, "");
    EXPECT_EQ (text.find ('\r'), std::string::npos);
    // The end marker must be the last 5 bytes, because a loader treats a file without it as
    // incomplete.
    EXPECT_EQ (text.rfind ("!eof\n"), text.size() - 5);

    // The header begins after the preamble's last sentence and runs to the next blank line.
    const auto headerStart = text.find ("never omitted.\n\n") + std::strlen ("never omitted.\n\n");
    EXPECT_EQ (text.substr (headerStart, text.find ("\n\n", headerStart) - headerStart),
               "Z\tup\na\t1\na.z\t\nb\tx y  z");

    // This histogram was never given a ladder, yet it appears under its proper edges id with a row
    // for each bin, so readers find the same layout in each file.
    const auto stall = text.find ("[hist stall_us]\nedges_id\tstall_us_v1\nlo_us\thi_us\tcount\n");
    ASSERT_NE (stall, std::string::npos);
    const auto rowsStart = text.find ("count\n", stall) + 6;
    // Keeps the newline of the last row, so that counting newlines counts rows.
    const auto rows = text.substr (rowsStart, text.find ("\n\n", rowsStart) + 1 - rowsStart);
    EXPECT_EQ (std::count (rows.begin(), rows.end(), '\n'), 426);

    // A histogram holding more counts than its ladder has bins is not written.
    probe.series[ko::ProbeAggregator::ownUs].hist.reset (ko::FixedHistogram::Ladder::dur_us_v1);
    const auto bins = probe.series[ko::ProbeAggregator::ownUs].hist.counts.size();
    // One count too many for the ladder. Rendering then returns an empty text and names the
    // histogram, instead of writing rows that disagree with the bin count.
    probe.series[ko::ProbeAggregator::ownUs].hist.counts.push_back (0);
    EXPECT_EQ (RunWriter::render (header, probe, error), "");
    EXPECT_EQ (error, "histogram own_us emitted " + juce::String ((int) bins) + " rows but declares "
                          + juce::String ((int) bins + 1) + " bins");
}

TEST_F (MeasurementRunTest, SealWritesTheRunFileOnceAndNeverOverwrites)
{
    juce::String error;
    MeasurementRun run (rack, options (pink));
    int gateCalls = 0;
    // Set after construction and still used, because the gate is read when the run is sealed. It
    // receives the record by reference and can change the verdict before it is written.
    run.options.gate = [&gateCalls] (ko::RunRecord& r)
    {
        ++gateCalls;
        r.verdictStatus = "suspect";
    };

    // This early refusal does not use up the single seal: the same run is sealed successfully
    // further down.
    EXPECT_EQ (run.sealAndWrite().error, "sealAndWrite() called before endWindow(); nothing measured");
    ASSERT_TRUE (run.arm (error)) << error;
    // Set by hand in place of a real measuring window, which would need a running device.
    run.collected = true;

    const auto sealedResult = run.sealAndWrite();
    ASSERT_TRUE (sealedResult.ok) << sealedResult.error;
    EXPECT_EQ (gateCalls, 1);
    const juce::File file (sealedResult.file);
    EXPECT_EQ (file, run.targetDirectory().getChildFile (run.record.runId + ".run.txt"));
    // withFileExtension replaces only the last part, so this looks for the ".run.tmp" file, which
    // must be gone after the final move.
    EXPECT_FALSE (file.withFileExtension ("tmp").exists());

    const auto l = lines (file);
    EXPECT_EQ (l[0], "!kostagebay-bench-run\t1");
    EXPECT_EQ (l[l.size() - 2], "!eof");
    EXPECT_TRUE (l.contains ("run.id\t" + run.record.runId));

    juce::StringArray keys;
    // The header starts at index 7, after the preamble, and ends at the first empty line. An index
    // past the end of a StringArray also gives an empty string, so the loop stops in either case.
    for (int i = 7; l[i].isNotEmpty(); ++i)
        keys.add (l[i].upToFirstOccurrenceOf ("\t", false, false));
    EXPECT_GT (keys.size(), 100);
    for (int i = 1; i < keys.size(); ++i)
        EXPECT_LT (std::strcmp (keys[i - 1].toRawUTF8(), keys[i].toRawUTF8()), 0) << keys[i];

    juce::StringArray blocks;
    for (const auto& line : l)
        if (line.startsWith ("[hist "))
            blocks.add (line);
    EXPECT_EQ (blocks.joinIntoString (","), "[hist wall_us],[hist own_us],[hist join_us],[hist stall_us],[hist wake_us]");

    EXPECT_EQ (run.sealAndWrite().error, "run already sealed");
    // The refused second call returns before the gate, so the verdict is not worked out again.
    EXPECT_EQ (gateCalls, 1);

    // A run whose name was taken after it was armed leaves the other file as it is.
    MeasurementRun second (rack, options (pink));
    ASSERT_TRUE (second.arm (error)) << error;
    second.collected = true;
    // Created after arming, when the id is already fixed, so makeRunId can no longer step aside
    // with a suffix and the check at sealing has to catch it.
    const auto taken = second.targetDirectory().getChildFile (second.record.runId + ".run.txt");
    ASSERT_TRUE (taken.replaceWithText ("someone else's run"));
    const auto refused = second.sealAndWrite();
    EXPECT_FALSE (refused.ok);
    EXPECT_EQ (refused.error, "refusing to overwrite an existing run: " + taken.getFullPathName());
    EXPECT_EQ (taken.loadFileAsString(), "someone else's run");
    // A refused write counts as the run's one attempt, so trying again does not write the file
    // even if the name has become free.
    EXPECT_EQ (second.sealAndWrite().error, "run already sealed");
}

// Covers the gap between checking for the target and moving the file: the move itself must refuse
// an existing target, whatever an earlier check said.
TEST_F (MeasurementRunTest, TheFinalMoveNeverReplacesAFileThatAppearedMeanwhile)
{
    const auto temp = root.getChildFile ("a.run.tmp");
    const auto target = root.getChildFile ("a.run.txt");
    juce::String failedAt;
    ASSERT_TRUE (ko::platform::writeAndSync (temp, "new", failedAt)) << failedAt;
    ASSERT_TRUE (target.replaceWithText ("old"));

    EXPECT_EQ (ko::platform::moveWithoutReplacing (temp, target), ko::platform::MoveResult::targetExists);
    EXPECT_EQ (target.loadFileAsString(), "old");

    ASSERT_TRUE (target.deleteFile());
    // Succeeds with the same temporary file, which shows that the refused move left it in place
    // with its contents.
    EXPECT_EQ (ko::platform::moveWithoutReplacing (temp, target), ko::platform::MoveResult::moved);
    EXPECT_EQ (target.loadFileAsString(), "new");
    EXPECT_FALSE (temp.exists());
}
} // namespace
