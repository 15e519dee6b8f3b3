/*
 * Checks how command lines and setting texts are turned into values, largely with tables of inputs
 * and expected results. ProcessMode::parse fills the mode flags with their arguments, and
 * startAction then picks a single action from them. Further tests cover which pool ids are
 * accepted, which switches permit a second instance, and how two kinds of mask text are read.
 */
#include <gtest/gtest.h>

#include "Foundation/ProcessMode.h"
#include "Tuning/SystemTuning.h"
#include "UI/Settings/ChannelRoutingVisibility.h"

using ko::ProcessMode;

TEST (ProcessMode, ModeTokensAndTheirArguments)
{
    struct Case
    {
        const char* commandLine;
        bool bench, scanBench, measure;
        const char* benchFile;
        const char* scanBenchFile;
        const char* poolId;
    };

    // File arguments run to the end of the line, and the quoted row loses its leading space and
    // quotes but keeps the space inside the path. A pool id ends sooner: "pool3 --x" gives "3",
    // without the prefix and the switch after it.
    const Case cases[] = {
        { "", false, false, false, "", "", "" },
        { "KOStagebayBench:/tmp/spec.json", true, false, false, "/tmp/spec.json", "", "" },
        { "KOStagebayBench", true, false, false, "", "", "" },
        { "KOStagebayBench: \"/tmp/my specs/a.json\"", true, false, false, "/tmp/my specs/a.json", "", "" },
        // Everything after the token belongs to its argument.
        { "KOStagebayBench:/tmp/a --reserve-cpu-apply", true, false, false, "/tmp/a --reserve-cpu-apply", "", "" },
        { "KOStagebayScanBench:/tmp/result.txt", false, true, false, "", "/tmp/result.txt", "" },
        { "KOStagebayScanBench", false, true, false, "", "", "" },
        { "KOStagebayMeasureChild:pool3 --x", false, false, true, "", "", "3" },
        { "KOStagebayMeasureChild", false, false, true, "", "", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.commandLine);
        const auto mode = ProcessMode::parse (c.commandLine);
        EXPECT_EQ (mode.benchMode, c.bench);
        EXPECT_EQ (mode.scanBenchMode, c.scanBench);
        EXPECT_EQ (mode.measureChildMode, c.measure);
        EXPECT_EQ (mode.benchSpecFile, c.bench ? juce::File (c.benchFile) : juce::File());
        EXPECT_EQ (mode.scanBenchResultFile.getFullPathName(), juce::String (c.scanBenchFile));
        EXPECT_EQ (mode.measureChildPoolId, juce::String (c.poolId));
        // Holds for the rows without a pool id too: a missing id counts as valid, and only a
        // malformed one clears the flag.
        EXPECT_TRUE (mode.measureChildPoolIdValid);
    }
}

// One start action per run, whatever else the command line carries: a measure child
// first, then the scan bench, then the bench.
TEST (ProcessMode, StartActionIsTheFirstModeInOrder)
{
    using Action = ProcessMode::StartAction;
    struct Case
    {
        const char* commandLine;
        Action action;
    };

    // Precedence does not follow the position in the text: the scan bench token stands before the
    // measure child token in one row, yet the measure child wins. A CPU reservation switch alone
    // leaves the action normal.
    const Case cases[] = {
        { "", Action::normal },
        { "--reserve-cpu-apply", Action::normal },
        { "KOStagebayBench:/tmp/spec", Action::bench },
        { "KOStagebayScanBench KOStagebayBench", Action::scanBench },
        { "KOStagebayScanBench KOStagebayMeasureChild:pool1", Action::measureChild },
        { "KOStagebayBench KOStagebayMeasureChild", Action::measureChild },
    };

    for (const auto& c : cases)
        EXPECT_EQ (ProcessMode::parse (c.commandLine).startAction(), c.action) << c.commandLine;
}

TEST (ProcessMode, PoolIdsThatCouldSteerAFileNameAreRefused)
{
    // Two ids hold path separators, one is 36 characters long (26 letters and 10 digits) where 32
    // are still accepted below, and one holds a letter outside ASCII.
    for (const auto* bad : { "KOStagebayMeasureChild:pool../../x", "KOStagebayMeasureChild:pool/etc",
                             "KOStagebayMeasureChild:poolabcdefghijklmnopqrstuvwxyz0123456789",
                             "KOStagebayMeasureChild:pool\xc3\xa9" })
    {
        SCOPED_TRACE (bad);
        EXPECT_FALSE (ProcessMode::parse (juce::String (juce::CharPointer_UTF8 (bad))).measureChildPoolIdValid);
    }

    EXPECT_TRUE (ProcessMode::isValidPoolId ("worker_7-b"));
    EXPECT_TRUE (ProcessMode::isValidPoolId (juce::String::repeatedString ("a", 32)));
}

TEST (ProcessMode, SecondInstancesOnlyForProcessSwitches)
{
    // The "x " put before each token shows that it is also found away from the start of the
    // command line.
    for (const auto* token : { "KOStagebayPluginScanner", "KOStagebayMeasureChild", "KOStagebayBench",
                               "KOStagebayScanBench", "--release-cpu-reservation", "--reserve-cpu-apply",
                               "--reserve-cpu-status" })
        EXPECT_TRUE (ProcessMode::allowsMoreThanOneInstance (juce::String ("x ") + token)) << token;

    EXPECT_FALSE (ProcessMode::allowsMoreThanOneInstance (""));
    EXPECT_FALSE (ProcessMode::allowsMoreThanOneInstance ("--some-other-switch"));
}

TEST (StartupValues, ForcedHostCoreMaskAndHiddenRoutingMasks)
{
    // The prefix is optional and may be in either case: F0 is 15 * 16 = 240. A character that is
    // no hex digit is skipped and does not end the number, so "0x1g2" reads as 1 then 2, which is
    // 0x12.
    EXPECT_EQ (ko::SystemTuning::parseHostCoreMask ("0XF0"), 240u);
    EXPECT_EQ (ko::SystemTuning::parseHostCoreMask ("  ff  "), 255u);
    EXPECT_EQ (ko::SystemTuning::parseHostCoreMask ("zz"), 0u);
    EXPECT_EQ (ko::SystemTuning::parseHostCoreMask ("0x1g2"), 0x12u);

    // These masks are decimal and signed, and reading stops at the first character that does not
    // fit, so "12abc" gives 12. Bit n stands for input n: 5 is 1 + 4.
    EXPECT_EQ (ko::ChannelRoutingVisibility::parseMask ("5"), 5); // inputs 0 and 2
    EXPECT_EQ (ko::ChannelRoutingVisibility::parseMask ("-1"), -1);
    EXPECT_EQ (ko::ChannelRoutingVisibility::parseMask ("12abc"), 12);
    EXPECT_EQ (ko::ChannelRoutingVisibility::parseMask ("junk"), 0);
}
