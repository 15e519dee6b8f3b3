/*
 * Checks which CPU core the audio callback is given and which cores become rack workers. The first
 * group sets environment variables and a reserved-core mask, builds a real RackEngine, then reads
 * back its public fields, its worker pool and the log lines it wrote. Its expected values are
 * computed from the ordered core list of the running machine, so they adapt to the hardware. The
 * variables and the mask outlive a single rack, so they must be set before the build and cleared
 * between cases. The second group calls RackCorePlacement::choose with invented inputs, which
 * needs neither a rack nor particular hardware.
 */
#include "Rack/RackEngine.h"
#include "Support/LogCapture.h"
#include "Tuning/CpuTopology.h"
#include "Tuning/RackCorePlacement.h"
#include "Tuning/RealtimeWorkerPool.h"
#include "Tuning/SystemTuning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace ko;

namespace
{
// Keeps the fastest-first order of the topology list. The tests depend on it: the first entry that
// is not 0 is the expected audio core, and the last three entries form a reservation.
std::vector<int> orderedCores()
{
    std::vector<int> cores;

    for (const auto& entry : CpuTopology::getLogicalCoresOrderedByPerformance())
        cores.push_back (entry.logicalCore);

    return cores;
}

// The range test comes before the shift because shifting a 64-bit value by a negative count or by
// 64 and more is undefined. A core outside 0 to 63 therefore counts as not set.
bool hasBit (std::uint64_t mask, int core)
{
    return core >= 0 && core < 64 && (mask & (std::uint64_t { 1 } << core)) != 0;
}
} // namespace

// The rack reads its placement from the environment when it is built: these cases set
// the variables (and the reserved host cores start-up would store) and build a real rack.
class RackCorePlacementFromEnvironment : public ::testing::Test
{
protected:
    // Clears whatever the calling shell exported, so that a developer's own KO_AUDIO_CORE cannot
    // change the expected placement.
    void SetUp() override
    {
        ::unsetenv ("KO_AUDIO_CORE");
        ::unsetenv ("KO_USE_CPU0");
        SystemTuning::reservedHostCoreMaskFlag() = 0;
        cores = orderedCores();
    }

    // Also called directly by the environment test between its cases, so it has to stay
    // repeatable; unsetting a variable that is not set does no harm.
    void TearDown() override
    {
        ::unsetenv ("KO_AUDIO_CORE");
        ::unsetenv ("KO_USE_CPU0");
        SystemTuning::reservedHostCoreMaskFlag() = 0;
    }

    std::unique_ptr<RackEngine> buildRack() { return std::make_unique<RackEngine> (formats); }

    // The audio callback's core; 1 where this process may run on core 0 alone.
    int firstNonZeroCore() const
    {
        // The list is fastest first, so the first hit is the fastest core other than 0: { 0, 4, 2
        // } gives 4.
        const auto found = std::find_if (cores.begin(), cores.end(), [] (int c) { return c != 0; });
        return found != cores.end() ? *found : 1;
    }

    // A fixture member, so it outlives the racks, which the tests hold as locals.
    juce::AudioPluginFormatManager formats;
    std::vector<int> cores;
};

// On as many cores as this process is given (a machine of its own, a cpuset, taskset):
// the workers take only cores it may run on, and none are made where none is left.
TEST_F (RackCorePlacementFromEnvironment, AutomaticPlacementKeepsCoreZeroFree)
{
    // The capture has to exist before the rack is built, because the lines checked below are
    // written during construction.
    ko::test::LogCapture log;
    const auto rack = buildRack();
    const auto audio = firstNonZeroCore();

    EXPECT_EQ (rack->audioCore, audio);
    EXPECT_EQ (rack->uiCore, -1);
    EXPECT_TRUE (hasBit (rack->coreMask, audio));
    EXPECT_FALSE (hasBit (rack->coreMask, 0));
    EXPECT_FALSE (log.contains ("PERF-HARNESS"));

    for (int core = 0; core < 64; ++core)
    {
        // The audio core is left out because it can be missing from the list: a process confined
        // to core 0 still expects audio on core 1.
        if (core != audio && hasBit (rack->coreMask, core))
        {
            EXPECT_NE (std::find (cores.begin(), cores.end(), core), cores.end()) << "worker core " << core;
        }
    }

    // Every other usable core but 0 becomes a worker (unless a hybrid CPU clamps them).
    const auto expectedWorkers = (int) std::count_if (cores.begin(), cores.end(), [&] (int c) { return c != 0 && c != audio; });
    // The pool pointer is null when there are no workers; counting that as 0 lets the checks below
    // cover both situations.
    const auto workers = rack->workerPool != nullptr ? rack->workerPool->getNumWorkers() : 0;

    for (int i = 0; i < workers; ++i)
        EXPECT_NE (rack->workerPool->getWorkerCore (i), audio) << "worker " << i << " on the audio callback's core";

    EXPECT_LE (workers, expectedWorkers);
    // The upper bound above allows for the clamp, but a clamp must still leave one worker, so
    // whether there are workers at all has to match exactly.
    EXPECT_EQ (workers > 0, expectedWorkers > 0) << expectedWorkers << " cores left for workers";
    EXPECT_EQ (log.contains ("sin cores libres para workers"), expectedWorkers == 0);
    // Expected even without a pool, in which case the line reads "0 workers on cores [".
    EXPECT_TRUE (log.contains ("[RackEngine] Worker pool started: " + juce::String (workers) + " workers on cores ["));
    EXPECT_TRUE (log.contains ("], audio callback on core " + juce::String (audio) + " (hybrid topology: "));
}

TEST_F (RackCorePlacementFromEnvironment, AudioCoreAndCoreZeroFromTheEnvironment)
{
    // With a single entry 0 in the list, the choice of the wanted core below would read cores[1]
    // past the end.
    if (cores.size() < 2)
        GTEST_SKIP() << "needs a core besides the one the audio callback is asked onto";

    struct Case
    {
        // For both variables nullptr means the variable stays unset.
        const char* audioCoreVariable;
        const char* useCpu0Variable;
        // Whether the requested core is expected to be honoured; false means the automatic choice
        // is expected instead.
        bool audioTaken;
    };

    // Takes an entry from the middle of the list so that the request can be told from the
    // automatic choice: with cores 0 to 7 in order, index 4 asks for core 4 while the automatic
    // choice is core 1.
    const auto wanted = cores[cores.size() / 2] == 0 ? cores[1] : cores[cores.size() / 2];
    // Must stay alive as long as the case table, which holds raw pointers into this string.
    const auto wantedText = juce::String (wanted);

    const Case cases[] = {
        { wantedText.toRawUTF8(), nullptr, true },
        { wantedText.toRawUTF8(), "1", true },
        { "4096", nullptr, false }, // beyond the machine: the automatic choice
        { nullptr, "1", false },
        { nullptr, "yes", false }, // only exactly "1" lets workers onto core 0
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.audioCoreVariable != nullptr ? c.audioCoreVariable : "unset") + " / "
                      + (c.useCpu0Variable != nullptr ? c.useCpu0Variable : "unset"));
        // Drops the previous case's variables; otherwise the "1" of the second case would still be
        // set in the third, which expects core 0 to stay free.
        TearDown();

        if (c.audioCoreVariable != nullptr)
            ::setenv ("KO_AUDIO_CORE", c.audioCoreVariable, 1);

        if (c.useCpu0Variable != nullptr)
            ::setenv ("KO_USE_CPU0", c.useCpu0Variable, 1);

        // A fresh capture for each case, so a placement line from an earlier rack cannot satisfy
        // or spoil the check at the end.
        ko::test::LogCapture log;
        const auto rack = buildRack();
        const auto audio = c.audioTaken ? wanted : firstNonZeroCore();
        const auto useCpu0 = c.useCpu0Variable != nullptr && juce::String (c.useCpu0Variable) == "1";

        EXPECT_EQ (rack->audioCore, audio);
        // Core 0 can only be given to the workers where this process may run on it.
        const bool coreZeroUsable = std::find (cores.begin(), cores.end(), 0) != cores.end();
        EXPECT_EQ (hasBit (rack->coreMask, 0), useCpu0 && audio != 0 && coreZeroUsable);

        // With cores 0 to 3 and audio on 2, this counts cores 1 and 3, so 2 candidates; with
        // KO_USE_CPU0 at "1" core 0 joins them and the count is 3.
        const auto candidates = (int) std::count_if (cores.begin(), cores.end(),
                                                     [&] (int core) { return core != audio && (core != 0 || useCpu0); });
        const auto value = c.audioCoreVariable != nullptr ? juce::String (c.audioCoreVariable) : juce::String ("-1");
        const auto line = "[RackEngine] PERF-HARNESS placement: audio=core " + juce::String (audio) + " (KO_AUDIO_CORE="
                          + value + ", KO_USE_CPU0=" + (useCpu0 ? "1" : "0") + "), " + juce::String (candidates)
                          + " workers";
        // The line is expected only when an override took effect. The "4096" and "yes" cases must
        // leave it out, since both end in the automatic placement.
        EXPECT_EQ (log.contains (line), c.audioTaken || useCpu0) << line;
    }
}

TEST_F (RackCorePlacementFromEnvironment, ReservedHostCores)
{
    // The second block steps back three entries from the end of the list, which needs at least
    // three to be there.
    if (cores.size() < 3)
        GTEST_SKIP() << "needs three usable cores to reserve";

    const auto natural = firstNonZeroCore();

    {
        // One reserved core is not enough to confine the host.
        SystemTuning::reservedHostCoreMaskFlag() = std::uint64_t { 1 } << cores.back();
        ko::test::LogCapture log;
        const auto rack = buildRack();
        EXPECT_TRUE (log.contains ("[RackEngine] ReservedCpuSets mask too small (1 cores); keeping natural placement"));
        EXPECT_EQ (rack->audioCore, natural);
    }

    {
        // Three reserved cores: the fastest takes the audio callback, the rest are the workers.
        const std::vector<int> reserved (cores.end() - 3, cores.end());
        std::uint64_t mask = 0;

        for (const auto core : reserved)
            mask |= std::uint64_t { 1 } << core;

        SystemTuning::reservedHostCoreMaskFlag() = mask;
        ko::test::LogCapture log;
        const auto rack = buildRack();

        // The copied slice keeps the performance order, so reserved[0] is the fastest of the three
        // and not necessarily the lowest number.
        EXPECT_EQ (rack->audioCore, reserved[0]);
        // The mask covers the audio core as well as the workers. With cores 0 to 7 in order, { 5,
        // 6, 7 } gives hex e0: audio on 5, workers on 6 and 7.
        EXPECT_EQ (rack->coreMask, mask);
        // An ASSERT, because the next line dereferences the pool.
        ASSERT_NE (rack->workerPool, nullptr);
        EXPECT_EQ (rack->workerPool->getNumWorkers(), 2);
        EXPECT_TRUE (log.contains ("[RackEngine] ReservedCpuSets ACTIVE: host confined to reserved cores "
                                   + juce::String::toHexString ((juce::int64) mask) + " -> audio="
                                   + juce::String (reserved[0]) + ", 2 workers"));
    }
}

namespace
{
// What fromSystem gathers on a machine of `machine` logical CPUs where this process may
// run on `allowed` only (the topology lists no other core), fastest first.
RackCorePlacement::Inputs onAllowedCores (const std::vector<int>& allowed, int machine)
{
    RackCorePlacement::Inputs in;
    in.coresByPerformance = allowed;
    in.numLogicalProcessors = machine;
    // The allowed set is a separate copy, so a caller can reorder coresByPerformance without
    // touching it.
    in.allowedCores = allowed;
    return in;
}
} // namespace

// Cases no real machine here can show: driven through the placement rule itself.
TEST (RackCorePlacementRule, PerformanceCoreCapAndMachinesWithoutCandidates)
{
    struct Case
    {
        const char* what;
        std::vector<int> ordered;
        int numLogical;
        // The cases with -1 here expect no clamp.
        int performanceCores;
        int audioCore;
        std::vector<int> workers;
        // The one note expected back, or nullptr when there must be none.
        const char* noted;
        // Left empty, it sets no limit: the fallback may then take any core from 2 up to
        // numLogical - 1.
        std::vector<int> allowed = {};
    };

    // In the first case audio takes 1 and core 0 stays free, so 2 to 13 are candidates, and eight
    // performance cores cut them to seven, 2 to 8. Where no candidate is left, the fallback tries
    // cores from 2 up, minus the audio core and any core not allowed: six CPUs with { 0, 1, 3, 5 }
    // allowed give { 3, 5 }.
    const Case cases[] = {
        { "twelve candidates, eight performance cores", { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13 }, 14, 8, 1,
          { 2, 3, 4, 5, 6, 7, 8 }, "[RackEngine] workers clamped to P-cores-1 = 7 (performance cores=8)" },
        { "a single performance core still gets a worker", { 0, 1, 2, 3 }, 4, 1, 1, { 2 },
          "[RackEngine] workers clamped to P-cores-1 = 1 (performance cores=1)" },
        { "one core: no candidate at all", { 0 }, 1, -1, 1, {}, nullptr },
        { "two cores: no candidate, none from the fallback either", { 0, 1 }, 2, -1, 1, {}, nullptr },
        { "fallback to cores 2 and up", { 1, 0 }, 3, -1, 1, { 2 }, nullptr },
        { "the fallback keeps off the audio callback's core", { 2 }, 4, -1, 2, { 3 }, nullptr },
        { "two allowed cores of a bigger machine: the fallback keeps off the others", { 0, 1 }, 15, -1, 1, {},
          nullptr, { 0, 1 } },
        { "the fallback takes only the allowed cores", { 1, 0 }, 6, -1, 1, { 3, 5 }, nullptr, { 0, 1, 3, 5 } },
        { "cores 0 and 2 allowed: the audio callback takes 2 and no worker is left", { 0, 2 }, 4, -1, 2, {},
          nullptr, { 0, 2 } },
        { "core 2 alone", { 2 }, 4, -1, 2, {}, nullptr, { 2 } },
        { "cores 0 and 3 of four", { 3, 0 }, 4, -1, 3, {}, nullptr, { 0, 3 } },
        { "cores 2 and 3", { 2, 3 }, 4, -1, 2, { 3 }, nullptr, { 2, 3 } },
        { "cores 0 to 3", { 0, 1, 2, 3 }, 4, -1, 1, { 2, 3 }, nullptr, { 0, 1, 2, 3 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        RackCorePlacement::Inputs in;
        in.coresByPerformance = c.ordered;
        in.numLogicalProcessors = c.numLogical;
        in.performanceCores = c.performanceCores;
        in.allowedCores = c.allowed;

        ko::test::LogCapture log;
        const auto placement = RackCorePlacement::choose (in);
        EXPECT_EQ (placement.audioCore, c.audioCore);
        EXPECT_EQ (placement.workerCores, c.workers);
        // Messages come back in placement.notes, which is compared as a whole below, so an extra
        // note fails as well.
        EXPECT_EQ (log.snapshot().size(), 0) << "the rule writes nothing itself";

        if (c.noted != nullptr)
            EXPECT_EQ (placement.notes, juce::StringArray (c.noted));
        else
            EXPECT_TRUE (placement.notes.isEmpty()) << placement.notes.joinIntoString (" | ");
    }
}

// Every set of cores a six-CPU machine can leave this process, in two performance orders,
// with and without the overrides of the environment and the host core reservation.
TEST (RackCorePlacementRule, NoAllowedCoreSetPutsAWorkerOnTheAudioCoreOrOutsideTheSet)
{
    // Small enough to try everything: 63 non-empty sets, 2 orders and 7 overrides make 882
    // placements.
    constexpr int machine = 6;

    struct Overrides
    {
        const char* audioCoreVariable;
        const char* useCpu0Variable;
        // Bit n stands for core n: 0b000101 reserves cores 0 and 2, 0b110000 reserves 4 and 5.
        std::uint64_t reservedMask;
    };

    const Overrides overrides[] = {
        { "-1", "", 0 }, { "-1", "1", 0 }, { "0", "", 0 }, { "2", "", 0 }, { "5", "1", 0 }, { "-1", "", 0b000101 },
        { "-1", "", 0b110000 },
    };

    // Each bit of the counter is one core, so set 9 (0b001001) allows cores 0 and 3. Starting at 1
    // skips the empty set.
    for (unsigned set = 1; set < (1u << machine); ++set)
    {
        std::vector<int> allowed;

        for (int core = 0; core < machine; ++core)
            if ((set & (1u << core)) != 0)
                allowed.push_back (core);

        for (const auto fastestLast : { false, true })
        {
            auto in = onAllowedCores (allowed, machine);

            if (fastestLast)
                std::reverse (in.coresByPerformance.begin(), in.coresByPerformance.end());

            for (const auto& o : overrides)
            {
                // The same inputs object serves all overrides, so every one of these three fields
                // must be written on each pass or the last pass's value would carry over.
                in.audioCoreVariable = o.audioCoreVariable;
                in.useCpu0Variable = o.useCpu0Variable;
                in.reservedHostCoreMask = o.reservedMask;

                const auto placement = RackCorePlacement::choose (in);
                const auto& workers = placement.workerCores;
                const auto where = "allowed-core mask " + juce::String (set) + (fastestLast ? " reversed" : "")
                    + ", KO_AUDIO_CORE=" + o.audioCoreVariable + ", KO_USE_CPU0=" + o.useCpu0Variable + ", reserved "
                    + juce::String ((int) o.reservedMask);
                SCOPED_TRACE (where);

                for (const auto core : workers)
                {
                    EXPECT_NE (core, placement.audioCore);
                    EXPECT_NE (std::find (allowed.begin(), allowed.end(), core), allowed.end())
                        << "worker core " << core;
                    // No core may be listed twice, which would put two workers on it.
                    EXPECT_EQ (std::count (workers.begin(), workers.end(), core), 1) << "worker core " << core;
                    EXPECT_TRUE (hasBit (placement.coreMask, core));
                }

                // A pool is made exactly where an allowed core is left beside the audio
                // callback's (and core 0 counts only when asked for).
                const auto reservation = std::count_if (allowed.begin(), allowed.end(),
                                                        [&] (int core) { return hasBit (o.reservedMask, core); });
                const auto useCpu0 = juce::String (o.useCpu0Variable) == "1";
                // Counted from the audio core that was actually returned. A reservation counts
                // once two of its cores are allowed, and core 0 may then work without being asked
                // for: with { 0, 2 } allowed, 0b000101 reserved and audio on 2, core 0 is the one
                // left.
                const auto left = std::count_if (allowed.begin(), allowed.end(),
                                                 [&] (int core) {
                                                     return core != placement.audioCore
                                                         && (core != 0 || useCpu0 || reservation >= 2);
                                                 });
                EXPECT_EQ (workers.empty(), left == 0) << left << " cores left";
            }
        }
    }
}
