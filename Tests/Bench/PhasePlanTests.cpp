/*
 * Checks how PhasePlan::build turns protocol settings into an ordered list of phases. The tests
 * make their Settings through one helper, call build and compare the ids in order; some go on to
 * the group, role, index, total and flags of single phases. Where a ProtocolRunner::Options is
 * passed in, build fills it along with the plan, and both results are checked.
 */
#include "Bench/PhasePlan.h"

#include <gtest/gtest.h>

namespace ko
{
namespace
{
// Fields not set here keep their defaults, so a test that needs a phase identity adds it
// afterwards. A calibrate of 0 leaves the choice of phases to the protocol name.
PhasePlan::Settings settings (const char* protocol, int repetitions, int warmup, int calibrate = 0)
{
    PhasePlan::Settings s;
    s.protocol = protocol;
    s.repetitions = repetitions;
    s.warmup = warmup;
    s.calibrate = calibrate;
    return s;
}

juce::StringArray idsOf (const std::vector<PhasePlan::Planned>& plan)
{
    juce::StringArray ids;
    for (const auto& p : plan)
        ids.add (p.id);
    return ids;
}

TEST (PhasePlan, ProtocolsGiveTheirPhasesInOrder)
{
    struct Case
    {
        PhasePlan::Settings settings;
        const char* ids;
    };
    // "single" gives one R phase although 5 repetitions are asked for, "calibration" also drops
    // the 3 warm-ups, and calibrate = 1 overrides "repeat" with its 8 repetitions. An unknown
    // protocol name still yields a plan with one phase.
    const Case cases[] = {
        { settings ("single", 5, 0), "R01" },
        { settings ("single", 5, 2), "W01 W02 R01" },
        { settings ("repeat", 3, 1), "W01 R01 R02 R03" },
        { settings ("aba", 2, 0), "A1.R01 A1.R02 B1.R01 B1.R02 A2.R01 A2.R02" },
        { settings ("calibration", 5, 3), "R01" },
        { settings ("repeat", 8, 1, 1), "R01" },
        { settings ("bogus", 5, 0), "R01" },
        // Clamped: no more than 40 repetitions or 5 warm-ups, at least one repetition.
        { settings ("repeat", 0, 9), "W01 W02 W03 W04 W05 R01" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (idsOf (PhasePlan::build (c.settings)).joinIntoString (" "), c.ids) << c.settings.protocol;

    EXPECT_EQ (PhasePlan::build (settings ("repeat", 100, 0)).size(), 40u);
}

TEST (PhasePlan, AbaOfTwelveRunsThreeBlocksAfterTheWarmUp)
{
    ProtocolRunner::Options options;
    const auto plan = PhasePlan::build (settings ("aba", 12, 1), &options);
    // One warm-up plus three blocks of 12 make 37 phases.
    ASSERT_EQ (plan.size(), 37u);
    EXPECT_EQ (options.kind, ProtocolRunner::aba);
    EXPECT_EQ (options.repetitions, 12);

    EXPECT_EQ (plan[0].id, "W01");
    EXPECT_TRUE (plan[0].warmup);
    // The warm-up has index 0 and stays out of the total, so the 36 counted phases are numbered 1
    // to 36 and match their positions in the plan.
    EXPECT_EQ (plan[0].index, 0);
    EXPECT_EQ (plan[0].total, 36);

    const char* groups[] = { "A1", "B1", "A2" };
    for (int i = 1; i <= 36; ++i)
    {
        const auto& p = plan[static_cast<size_t> (i)];
        // i = 12 gives block 0 and r = 12, the last of A1; i = 13 gives block 1 and r = 1, the
        // first of B1.
        const int block = (i - 1) / 12;
        const int r = (i - 1) % 12 + 1;
        EXPECT_EQ (p.group, groups[block]);
        EXPECT_EQ (p.id, juce::String (groups[block]) + ".R" + PhasePlan::twoDigit (r));
        EXPECT_EQ (p.role, block == 1 ? "variant" : "control");
        EXPECT_EQ (p.index, i);
        EXPECT_EQ (p.total, 36);
        EXPECT_FALSE (p.warmup);
        EXPECT_FALSE (p.calibration);
        EXPECT_TRUE (p.variantKey.isEmpty());
    }
    EXPECT_EQ (plan[12].id, "A1.R12");
    EXPECT_EQ (plan[13].id, "B1.R01");
}

TEST (PhasePlan, CalibrateTwoPlansTenTestPhasesThenTheCalibrationRun)
{
    ProtocolRunner::Options options;
    const auto plan = PhasePlan::build (settings ("aba", 5, 1, 2), &options);
    ASSERT_EQ (plan.size(), 11u);
    // The calibrate setting wins over the "aba" protocol, and the warm-up asked for is dropped.
    EXPECT_EQ (options.kind, ProtocolRunner::calibration);
    EXPECT_EQ (options.warmup, 0);

    EXPECT_EQ (idsOf (plan).joinIntoString (" "),
               "T6.ON.R01 T6.OFF.R01 T6.ON.R02 T6.OFF.R02 T6.ON.R03 T6.OFF.R03 "
               "T6.ON.R04 T6.OFF.R04 T6.ON.R05 T6.OFF.R05 R01");
    for (int i = 0; i < 10; ++i)
    {
        const auto& p = plan[static_cast<size_t> (i)];
        EXPECT_EQ (p.group, i % 2 == 0 ? "T6.ON" : "T6.OFF");
        EXPECT_EQ (p.calibrationTest, i % 2 == 0 ? 1 : 2);
        EXPECT_EQ (p.index, i + 1);
        // The ten test phases are counted apart from the calibration run that follows them, which
        // is number 1 of 1.
        EXPECT_EQ (p.total, 10);
        EXPECT_EQ (p.role, "control");
        EXPECT_FALSE (p.calibration);
    }
    EXPECT_TRUE (plan[10].calibration);
    EXPECT_EQ (plan[10].calibrationTest, 0);
    EXPECT_EQ (plan[10].index, 1);
    EXPECT_EQ (plan[10].total, 1);
}

TEST (PhasePlan, OnePhasePlanTakesItsIdentityFromTheSpec)
{
    auto s = settings ("single", 5, 0);
    s.phaseId = "A2.R03";
    s.role = "control";
    s.phaseIndex = 9;
    s.phaseTotal = 9;

    auto plan = PhasePlan::build (s);
    ASSERT_EQ (plan.size(), 1u);
    EXPECT_EQ (plan[0].id, "A2.R03");
    EXPECT_EQ (plan[0].group, "A2");
    EXPECT_EQ (plan[0].role, "control");
    // The index comes from the settings; a plan of one phase would otherwise number it 1.
    EXPECT_EQ (plan[0].index, 9);
    EXPECT_EQ (plan[0].total, 9);

    // An id without "." has no group; an index of 0 overrides nothing.
    s.phaseId = "solo";
    s.phaseIndex = 0;
    plan = PhasePlan::build (s);
    EXPECT_EQ (plan[0].id, "solo");
    EXPECT_TRUE (plan[0].group.isEmpty());
    EXPECT_EQ (plan[0].index, 1);

    // With the default warm-up the plan has two phases and nothing is overridden.
    s.warmup = 1;
    s.phaseId = "A2.R03";
    plan = PhasePlan::build (s);
    EXPECT_EQ (idsOf (plan).joinIntoString (" "), "W01 R01");
    EXPECT_EQ (plan[1].index, 1);
}
} // namespace
} // namespace ko
