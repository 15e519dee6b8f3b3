/*
 * Checks how a run record condenses its sampled environment ticks into one summary, and how it
 * finds its time budget. The environment tests mostly build ticks with validTick(), fill in just
 * the fields they need, wrap them with sampledRecord() and compare the result of deriveEnv().
 * Ticks not marked valid must not count. The sampler switches are members of the record and are
 * read when the summary is derived, so a test can change one and derive again from the same ticks.
 */
#include "Bench/Records/RunRecord.h"

#include <gtest/gtest.h>

namespace ko
{
namespace
{
EnvSampler::Tick validTick()
{
    EnvSampler::Tick t;
    t.valid = true;
    return t;
}

// Marks both the static facts and the window as available. The static note is filled in so that a
// summary which wrongly took it as the reason would show up in the test of invalid ticks.
RunRecord sampledRecord (std::vector<EnvSampler::Tick> ticks)
{
    RunRecord r;
    r.envStatic.available = true;
    r.envStatic.note = "static note";
    r.envWindow.available = true;
    r.envWindow.ticks = std::move (ticks);
    return r;
}

TEST (RunRecordEnv, UnavailableSummaryCarriesOneReason)
{
    RunRecord stub;
    stub.envStatic = EnvSampler::readStaticInfo();
    stub.envWindow.unavailableReason = "platform:stub_pending";
    auto env = stub.deriveEnv();
    EXPECT_FALSE (env.available);
    EXPECT_EQ (env.unavailableReason, "platform:stub_pending");

    // With no reason from the window, the static note takes its place. The note must be non-empty,
    // or the equality would prove nothing.
    stub.envWindow.unavailableReason = {};
    EXPECT_EQ (stub.deriveEnv().unavailableReason, stub.envStatic.note);
    EXPECT_TRUE (stub.envStatic.note.isNotEmpty());

    // A sampled window whose ticks are all invalid, or that has none.
    auto invalid = validTick();
    invalid.valid = false;
    // A load in an invalid tick must not reach the summary, so hostCpuAvailable is expected to
    // stay false.
    invalid.hostCpuPct = 50.0f;
    for (const auto& ticks : { std::vector<EnvSampler::Tick> {}, std::vector<EnvSampler::Tick> { invalid, invalid } })
    {
        env = sampledRecord (ticks).deriveEnv();
        EXPECT_FALSE (env.available);
        EXPECT_EQ (env.unavailableReason, "unavailable(no_valid_ticks)");
        EXPECT_EQ (env.validTicks, 0);
        EXPECT_FALSE (env.hostCpuAvailable);
    }
}

TEST (RunRecordEnv, ForeignLoadAveragesOverEveryValidTickAndRanksByLoadThenName)
{
    std::vector<EnvSampler::Tick> ticks;
    for (int i = 0; i < 4; ++i)
    {
        auto t = validTick();
        // Loads tie on purpose: "zeta" is stored before "alpha" at the same 12.5, so only the name
        // can put "alpha" first. Five or six names compete for three ranks.
        t.foreignProcesses
            = { { "zeta", 12.5f }, { "alpha", 12.5f }, { "big", 40.0f }, { "tiny", 1.0f }, { "mid", 8.0f } };
        if (i < 2)
            t.foreignProcesses.push_back ({ "half", 20.0f });
        ticks.push_back (t);
    }
    // If this tick counted, "ghost" would enter the ranking and the averages would be divided by 5
    // instead of 4.
    auto dropped = validTick();
    dropped.valid = false;
    dropped.foreignProcesses = { { "ghost", 99.0f } };
    ticks.push_back (dropped);

    auto record = sampledRecord (ticks);
    auto env = record.deriveEnv();
    ASSERT_TRUE (env.bgAvailable);
    EXPECT_EQ (env.validTicks, 4);
    EXPECT_EQ (env.bgTopNames, juce::StringArray ({ "big", "alpha", "zeta" }));
    EXPECT_DOUBLE_EQ (env.bgTopLoadsPct[0], 40.0);
    // A process missing from a tick counts as zero there, so "half" averages (20 + 20 + 0 + 0) / 4
    // = 10. The total of 84 also includes the names that did not make the top three.
    EXPECT_DOUBLE_EQ (env.bgTotalLoadPct, 40.0 + 12.5 + 12.5 + 1.0 + 8.0 + 10.0); // "half": 20 % in 2 of 4 ticks
    EXPECT_TRUE (env.toolhelpCost.available);

    // The ticks still hold their process lists; the switch alone takes both the ranking and its
    // cost out of the summary.
    record.samplerForeignProcesses = false;
    env = record.deriveEnv();
    EXPECT_FALSE (env.bgAvailable);
    EXPECT_TRUE (env.bgTopNames.isEmpty());
    EXPECT_DOUBLE_EQ (env.bgTotalLoadPct, 0.0);
    EXPECT_FALSE (env.toolhelpCost.available);
}

TEST (RunRecordEnv, LoadFrequencyAndTemperatureGroups)
{
    auto a = validTick();
    a.effectiveMhz = { 2000.0f, 3000.0f };
    a.perfPct = { 90.0f, 110.0f };
    a.coreBusyPct = { 10.0f, 70.0f, 70.0f };
    a.coreDpcPct = { 0.0f, 0.0f };
    a.hostCpuPct = 3.0f;
    a.zoneTempK = { 300.0f, 310.0f };
    auto b = validTick();
    b.effectiveMhz = { 1000.0f };
    b.coreBusyPct = { 70.0f, 50.0f };
    b.hostCpuPct = 5.0f;

    const auto env = sampledRecord ({ a, b }).deriveEnv();
    ASSERT_TRUE (env.available);
    EXPECT_TRUE (env.freqAvailable);
    // Each tick is averaged first and then the ticks: 2500 and 1000 give 1750. Pooling the three
    // readings would give 2000.
    EXPECT_DOUBLE_EQ (env.freqMeanMhz, (2500.0 + 1000.0) / 2.0);
    EXPECT_DOUBLE_EQ (env.freqMinMhz, 1000.0);
    EXPECT_DOUBLE_EQ (env.freqMaxMhz, 3000.0);
    // Only the first tick has these values; the second is left out of the mean, not counted as
    // zero.
    EXPECT_DOUBLE_EQ (env.perfPctMean, 100.0);
    // Here the readings are pooled across ticks: (10 + 70 + 70 + 70 + 50) / 5 = 54. Averaging the
    // tick means of 50 and 60 would give 55.
    EXPECT_DOUBLE_EQ (env.coresAvgBusyPct, 54.0);
    EXPECT_DOUBLE_EQ (env.coreMaxBusyPct, 70.0);
    EXPECT_EQ (env.coreMaxIndex, 1); // the first maximum wins, across ticks too
    EXPECT_TRUE (env.dpcAvailable);
    // Readings of zero make the group available, but no core rises above zero, so the index stays
    // at -1.
    EXPECT_DOUBLE_EQ (env.dpcMaxPct, 0.0);
    EXPECT_EQ (env.dpcMaxCoreIndex, -1);
    EXPECT_DOUBLE_EQ (env.hostCpuPctOfMachine, 4.0);
    EXPECT_TRUE (env.tempAvailable);
    // Kelvin less 273.15: the mean of 300 and 310 is 305 K, or 31.85 C.
    EXPECT_NEAR (env.tempMeanC, 31.85, 1e-9);
    EXPECT_NEAR (env.tempMaxC, 36.85, 1e-9);
    // The second tick has no zones, so this drift is the spread between the two zones of one tick.
    EXPECT_NEAR (env.tempDriftC, 10.0, 1e-9);
    EXPECT_FALSE (env.throttleAvailable); // no rated base frequency
}

TEST (RunRecordEnv, ThrottleInference)
{
    auto tick = [] (float mhz, std::vector<std::int32_t> reasons)
    {
        auto t = validTick();
        t.effectiveMhz = { mhz };
        t.throttleReasons = std::move (reasons);
        return t;
    };
    // With a base of 3000 MHz, 2850 (95 %) still counts as full speed and 2849 does not. In these
    // cases the power share equals the share of slow ticks, even when no reason was reported, and
    // a reason seen in a tick at full speed can still name the cause. Reason 7 alone infers
    // nothing. Where both causes appear, thermal is named.
    const struct
    {
        const char* name;
        std::vector<EnvSampler::Tick> ticks;
        bool inferred;
        const char* cause;
        double powerPct, thermalPct;
    } cases[] = {
        { "all at speed", { tick (2850.0f, {}), tick (3000.0f, { 7 }) }, false, "", 0.0, 0.0 },
        { "slow, no reason", { tick (2849.0f, {}), tick (3000.0f, {}) }, true, "unattributed_silicon", 50.0, 0.0 },
        { "slow, power reason seen", { tick (2000.0f, {}), tick (3000.0f, { 2 }) }, true, "power", 50.0, 0.0 },
        { "thermal wins",
          { tick (2000.0f, { 2 }), tick (3000.0f, { 1 }), tick (3000.0f, {}), tick (3000.0f, {}) },
          true,
          "thermal",
          25.0,
          25.0 },
    };
    for (const auto& c : cases)
    {
        auto record = sampledRecord (c.ticks);
        // Throttling is judged against this rate; without it throttleAvailable would stay false.
        record.envStatic.regBaseMhz = 3000;
        const auto env = record.deriveEnv();
        ASSERT_TRUE (env.throttleAvailable) << c.name;
        EXPECT_EQ (env.throttleInferred, c.inferred) << c.name;
        EXPECT_EQ (env.throttleCause, c.cause) << c.name;
        EXPECT_DOUBLE_EQ (env.throttlePowerPctTime, c.powerPct) << c.name;
        EXPECT_DOUBLE_EQ (env.throttleThermalPctTime, c.thermalPct) << c.name;
    }
}

TEST (RunRecordEnv, SamplingCostsFollowTheSwitchesAndUseNearestRank)
{
    std::vector<EnvSampler::Tick> ticks;
    // The wall times are 100 down to 1, so the percentile needs sorting. Nearest rank picks value
    // number 99 of 100, which is 99; the mean is 5050 / 100 = 50.5.
    for (int i = 100; i >= 1; --i) // out of order on purpose
    {
        auto t = validTick();
        t.wallUs = i;
        t.pdhCostUs = 2.0;
        t.thermalCostUs = 3.0;
        t.ntqsiCostUs = i;
        ticks.push_back (t);
    }
    auto record = sampledRecord (ticks);
    auto env = record.deriveEnv();
    EXPECT_TRUE (env.tickWallAvailable);
    EXPECT_DOUBLE_EQ (env.tickWallP99Us, 99.0);
    EXPECT_DOUBLE_EQ (env.tickWallMaxUs, 100.0);
    EXPECT_DOUBLE_EQ (env.tickWallMeanUs, 50.5);
    EXPECT_DOUBLE_EQ (env.ntqsiCost.p99Us, 99.0);
    EXPECT_TRUE (env.pdhCost.available);
    EXPECT_DOUBLE_EQ (env.pdhCost.meanUs, 2.0);
    // The ticks carry a thermal cost of 3.0, but thermal polling is off by default, so it is not
    // reported.
    EXPECT_FALSE (env.thermalCost.available);

    // Keeps the first ten ticks, 100 down to 91. Rank 9.9 rounds up to 10, so p99 is the maximum.
    // The two switches then show that the thermal cost follows its own flag and not
    // samplerEnabled.
    record.envWindow.ticks.resize (10);
    record.samplerEnabled = false;
    record.samplerThermalPolling = true;
    env = record.deriveEnv();
    EXPECT_DOUBLE_EQ (env.tickWallP99Us, 100.0); // 10 values: the largest
    EXPECT_FALSE (env.pdhCost.available);
    EXPECT_TRUE (env.thermalCost.available);
    EXPECT_DOUBLE_EQ (env.thermalCost.p99Us, 3.0);
}

TEST (RunRecordEnv, EffectiveBudgetFromTheRecordOrTheStartConfiguration)
{
    // A positive stored budget wins over the configuration. Otherwise it is buffer size over
    // sample rate in microseconds: 256 / 48000 gives about 5333.3. A unit after the number is
    // tolerated. Here the keys need their "cfg." prefix, and a missing, empty or negative value
    // gives -1.
    const struct
    {
        double stored;
        RunRecord::KeyValues cfg;
        double expect;
    } cases[] = {
        { 2666.5, { { "cfg.buffer_samples", "256" }, { "cfg.sample_rate", "48000" } }, 2666.5 },
        { 0.0, { { "cfg.buffer_samples", "256" }, { "cfg.sample_rate", "48000" } }, 256.0 / 48000.0 * 1.0e6 },
        { -1.0,
          { { "cfg.buffer_samples", "128 samples" }, { "cfg.sample_rate", "44100.0" } },
          128.0 / 44100.0 * 1.0e6 },
        { 0.0, { { "cfg.buffer_samples", "256" } }, -1.0 },
        { 0.0, { { "buffer_samples", "256" }, { "sample_rate", "48000" } }, -1.0 },
        { 0.0, { { "cfg.buffer_samples", "256" }, { "cfg.sample_rate", "" } }, -1.0 },
        { 0.0, { { "cfg.buffer_samples", "-64" }, { "cfg.sample_rate", "48000" } }, -1.0 },
    };
    for (const auto& c : cases)
    {
        RunRecord record;
        record.budgetUs = c.stored;
        record.cfgStart = c.cfg;
        EXPECT_DOUBLE_EQ (record.effectiveBudgetUs(), c.expect) << c.stored;
    }
}
} // namespace
} // namespace ko
