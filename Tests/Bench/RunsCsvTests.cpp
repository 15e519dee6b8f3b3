/*
 * Checks the benchmark's CSV output as exact text, and the file that collects it. The formatting
 * tests pass samplePass() and sampleContext() to functions that return strings, while the
 * RunsCsvFile tests append rows to bench_runs.csv below the fixture's home folder and read the
 * file back. A row must split into as many fields as RunsCsv::header, and appendRow() keeps files
 * with another header apart, so both groups guard the same column layout.
 */
#include "Bench/BenchText.h"
#include "Bench/RunsCsv.h"

#include "Support/HomeTest.h"

#include <gtest/gtest.h>

namespace ko
{
namespace
{
// Together with sampleContext() this gives neighbouring columns of the finished row different
// values, so swapping two of them shows.
RunsCsv::Pass samplePass()
{
    RunsCsv::Pass p;
    p.pass = 2;
    p.meanPct = 12.345;
    p.p50Pct = 10.0;
    p.p95Pct = 20.004;
    p.p99Pct = 30.5;
    p.maxPct = 101.0;
    p.jitterPct = 0.125;
    p.blocks = 3750;
    p.overDeadline = 1;
    p.xruns = 3;
    p.clicks = 4;
    p.lateArrivals = 5;
    p.worstLateMs = 1.5f;
    p.cpu.valid = true;
    p.cpu.hostCpuPct = 7.0f;
    p.cpu.coresAvgBusyPct = 25.0f;
    p.cpu.coreMaxBusyPct = 99.5f;
    p.cpu.coreMaxIndex = 6;
    return p;
}

RunsCsv::Context sampleContext()
{
    RunsCsv::Context c;
    c.version = "1.2.3";
    // Commas inside text are written as semicolons, otherwise the plain split on commas below
    // would find extra fields.
    c.label = "a,b";
    c.session = "show,1";
    c.signal = 3;
    c.secs = 5;
    c.channels = 8;
    c.spin = 500;
    c.cap = 1;
    c.lpt = false;
    return c;
}

TEST (RunsCsv, RowHasTheHeadersFieldsInOrder)
{
    // juce::Time counts months from zero, so this is 2 January. The time is local and its offset
    // depends on the machine, which is why the literal check covers the prefix without it.
    const juce::Time when (2026, 0, 2, 3, 4, 5, 678, true);
    const auto row = RunsCsv::formatRow (samplePass(), sampleContext(), when);
    auto fields = juce::StringArray::fromTokens (row, ",", "");

    ASSERT_EQ (fields.size(), 28) << row;
    ASSERT_EQ (juce::StringArray::fromTokens (RunsCsv::header, ",", "").size(), 28);
    EXPECT_EQ (fields[0], when.toISO8601 (false));
    EXPECT_TRUE (fields[0].startsWith ("20260102T030405.678")) << fields[0];
    fields.remove (0);
    EXPECT_EQ (fields.joinIntoString (","),
               "1.2.3,a;b,show;1,impulse,2,5,3750,12.35,10.00,20.00,30.50,101.00,0.13,1,3,4,5,1.50,"
               "7.00,25.00,99.50,6,0.00,8,500,1,0");

    // An unmeasured window leaves the five system CPU columns empty.
    auto pass = samplePass();
    pass.cpu.valid = false;
    const auto noCpu = juce::StringArray::fromTokens (RunsCsv::formatRow (pass, sampleContext(), when), ",", "");
    ASSERT_EQ (noCpu.size(), 28);
    for (int i = 19; i <= 23; ++i)
        EXPECT_TRUE (noCpu[i].isEmpty()) << i;
    EXPECT_EQ (noCpu[24], "8");
}

TEST (RunsCsv, TwoDecimalsRoundHalfUpOnTheMagnitude)
{
    // 0.125 is exact in binary and thus a true tie; rounding the magnitude sends it to 0.13 and
    // its negative to -0.13. A value that rounds to zero loses its minus sign.
    const struct
    {
        double value;
        const char* text;
    } cases[] = {
        { 0.0, "0.00" }, { 0.125, "0.13" }, { -0.125, "-0.13" }, { -0.001, "0.00" }, { 99.999, "100.00" },
        { 300.0, "300.00" }, { 1234567.891, "1234567.89" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (bench::fmt2 (c.value), c.text) << c.value;
}

TEST (RunsCsv, HeadroomTagsAndTheFirstWorstChannel)
{
    // 3.5 of 5 ms is 70% and already AMBER, 85% is RED. Channel -1 means that no channel was above
    // zero or there was no budget to divide by.
    const struct
    {
        std::vector<float> ms;
        double budget;
        const char* tail;
    } cases[] = {
        { { 1.0f, 3.5f, 3.5f }, 5.0, "worst ch1 = 70% of budget [AMBER]" },
        { { 4.25f }, 5.0, "worst ch0 = 85% of budget [RED]" },
        { { 3.45f }, 5.0, "worst ch0 = 69% of budget [OK]" },
        { { 0.0f, 0.0f }, 5.0, "worst ch-1 = 0% of budget [OK]" },
        { { 4.0f }, 0.0, "worst ch-1 = 0% of budget [OK]" },
        { {}, 5.0, "worst ch-1 = 0% of budget [OK]" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (RunsCsv::headroomLine (c.ms, c.budget), "[HeadlessBench] E3 headroom: " + juce::String (c.tail));

    // Only the first 48 channels count, and only they are listed.
    std::vector<float> sixty (60, 0.5f);
    // Channel 50 would be at 98% of the budget, but lies beyond the limit.
    sixty[50] = 4.9f;
    EXPECT_EQ (RunsCsv::headroomLine (sixty, 5.0), "[HeadlessBench] E3 headroom: worst ch0 = 10% of budget [OK]");

    // Pairs hold the core, then the worker.
    std::vector<std::pair<int, int>> placement (60, { 3, 1 });
    placement[0] = { 2, -1 };
    const auto line = RunsCsv::attributionLine (placement);
    EXPECT_TRUE (line.startsWith ("[HeadlessBench] C1 attribution ch->core(worker): ch0=2(w-1) ch1=3(w1)")) << line;
    EXPECT_TRUE (line.endsWith (" ch47=3(w1)")) << line;
    EXPECT_EQ (RunsCsv::attributionLine ({}), "[HeadlessBench] C1 attribution ch->core(worker):");
}

class RunsCsvFile : public test::HomeTest
{
protected:
    juce::File folder() const { return home.root().getChildFile ("logs"); }
    juce::File csv() const { return folder().getChildFile ("bench_runs.csv"); }
};

TEST_F (RunsCsvFile, HeaderOnceThenRowsWithCrLf)
{
    ASSERT_TRUE (folder().createDirectory().wasOk());
    ASSERT_TRUE (RunsCsv::appendRow (folder(), "row1").wasOk());
    ASSERT_TRUE (RunsCsv::appendRow (folder(), "row2").wasOk());
    EXPECT_EQ (csv().loadFileAsString(), juce::String (RunsCsv::header) + "\r\nrow1\r\nrow2\r\n");
}

TEST_F (RunsCsvFile, OlderColumnSetIsArchivedUnderTheNextFreeNumber)
{
    ASSERT_TRUE (folder().createDirectory().wasOk());
    const auto v1 = folder().getChildFile ("bench_runs_v1.csv");
    ASSERT_TRUE (v1.replaceWithText ("archive one\r\n"));
    // The first line differs from the current header, so the whole file moves to v2, since v1 is
    // taken, and a new file starts.
    ASSERT_TRUE (csv().replaceWithText ("timestamp,version,label\r\nold row\r\n"));

    ASSERT_TRUE (RunsCsv::appendRow (folder(), "new row").wasOk());

    EXPECT_EQ (v1.loadFileAsString(), "archive one\r\n");
    EXPECT_EQ (folder().getChildFile ("bench_runs_v2.csv").loadFileAsString(), "timestamp,version,label\r\nold row\r\n");
    EXPECT_EQ (csv().loadFileAsString(), juce::String (RunsCsv::header) + "\r\nnew row\r\n");
}

// create() also makes the parent folders, so bench_runs.csv becomes a folder with content. The
// append must fail, name the path and leave that content alone.
TEST_F (RunsCsvFile, AFileThatCannotBeWrittenIsReported)
{
    // The CSV's name is taken by a folder.
    ASSERT_TRUE (csv().getChildFile ("kept").create().wasOk());
    const auto outcome = RunsCsv::appendRow (folder(), "row");
    EXPECT_TRUE (outcome.failed());
    EXPECT_TRUE (outcome.getErrorMessage().contains (csv().getFullPathName())) << outcome.getErrorMessage();
    EXPECT_TRUE (csv().getChildFile ("kept").existsAsFile());
}
} // namespace
} // namespace ko
