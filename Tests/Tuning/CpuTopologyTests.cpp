/*
 * Checks how CPUs are read from a folder laid out like sysfs, grouped by physical core and L3
 * cache, and ordered with the fastest first. The ordering tests write a small fake folder, run
 * describeCpus() and then sortByPerformance() on it, and look at the order, the topology class and
 * the log text, so their results do not depend on the machine. The last test uses the real machine
 * and compares the list with the affinity mask of its own thread.
 */
#include "Tuning/CpuTopology.h"

#include <gtest/gtest.h>

#include <map>
#include <sched.h>
#include <set>

namespace ko
{
namespace
{
using Files = std::map<juce::String, juce::String>; // path below the cpu folder -> content

// A folder laid out like /sys/devices/system/cpu, deleted afterwards.
struct FakeCpuFolder
{
    explicit FakeCpuFolder (const Files& files)
    {
        for (const auto& [path, content] : files)
        {
            const auto file = folder.getFile().getChildFile (path);
            file.getParentDirectory().createDirectory();
            // Files in sysfs end with a newline, so it is added here too and the reader has to
            // cope with it.
            file.replaceWithText (content + "\n");
        }
    }

    juce::File root() const { return folder.getFile(); }

    // TemporaryFile only picks an unused path. The folder comes into being with the first file
    // written below it, so with no files the root does not exist at all.
    juce::TemporaryFile folder { "cpu" };
    // This body runs before the member's own destructor, whose plain delete could not remove a
    // folder that still has content.
    ~FakeCpuFolder() { folder.getFile().deleteRecursively(); }
};

std::vector<int> numbersInOrder (const std::vector<CpuTopology::LogicalCore>& cores)
{
    std::vector<int> numbers;
    for (const auto& core : cores)
        numbers.push_back (core.logicalIndex);
    return numbers;
}

// The fake folder is gone when this returns, so whatever a test checks afterwards comes from the
// returned cores alone.
std::vector<CpuTopology::LogicalCore> orderedFrom (const Files& files, const std::vector<int>& cpus)
{
    FakeCpuFolder sys (files);
    auto cores = CpuTopology::describeCpus (sys.root(), cpus);
    CpuTopology::sortByPerformance (cores);
    return cores;
}

TEST (CpuTopology, ParsesKernelCpuLists)
{
    // Spaces are ignored, and the result is in ascending order without duplicates: 0-1,1-2 lists
    // CPU 1 once. A part that is no number or proper range is dropped by itself, so of 3-1,x,1-,4
    // only the 4 remains.
    const struct
    {
        const char* text;
        std::vector<int> cpus;
    } cases[] = {
        { "0-3,8,10-11", { 0, 1, 2, 3, 8, 10, 11 } },
        { "5", { 5 } },
        { " 2 , 0-1 ", { 0, 1, 2 } },
        { "", {} },
        { "3-1,x,1-,4", { 4 } },
        { "0-1,1-2", { 0, 1, 2 } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (CpuTopology::parseCpuList (c.text), c.cpus) << "'" << c.text << "'";
}

TEST (CpuTopology, BigAndLittleCapacitiesMakeAHybridOrder)
{
    Files files;
    for (int cpu = 0; cpu < 8; ++cpu)
    {
        const auto dir = "cpu" + juce::String (cpu) + "/";
        const bool big = cpu >= 4; // the fast cores have the high numbers
        files[dir + "cpu_capacity"] = big ? "1024" : "446";
        files[dir + "topology/thread_siblings_list"] = juce::String (cpu);
        files[dir + "cache/index3/level"] = "3";
        // The cache ids 3 and 7 are not consecutive. The log below shows them as groups 0 and 1,
        // so ids only tell caches apart and do not serve as group numbers.
        files[dir + "cache/index3/id"] = big ? "7" : "3";
        files[dir + "cache/index2/level"] = "2";
        // Each CPU has a level 2 cache of its own, which must be passed over: if it counted, there
        // would be eight groups and not two.
        files[dir + "cache/index2/id"] = juce::String (cpu);
    }

    const auto ordered = orderedFrom (files, { 0, 1, 2, 3, 4, 5, 6, 7 });

    EXPECT_EQ (numbersInOrder (ordered), (std::vector<int> { 4, 5, 6, 7, 0, 1, 2, 3 }));
    EXPECT_TRUE (CpuTopology::isHybrid (ordered));
    EXPECT_EQ (CpuTopology::className (ordered), "HYBRID");
    EXPECT_EQ (CpuTopology::countL3Groups (ordered), 2);
    EXPECT_EQ (ordered.front().logicalCore, 4);

    const auto lines = CpuTopology::describeForLog (ordered);
    // The first line holds the number of groups, the second the class and the order. A higher
    // class number means a faster core, so CPUs 4 to 7 with E1 come before 0 to 3 with E0.
    ASSERT_EQ (lines.size(), 2);
    EXPECT_EQ (lines[0], "[CpuTopology] L3 cache groups (CCDs): 2");
    EXPECT_EQ (lines[1], "[CpuTopology] HYBRID: 4 P-cores + 4 E-cores. Ordered: 4(E1,S1,L3g1) 5(E1,S1,L3g1) "
                         "6(E1,S1,L3g1) 7(E1,S1,L3g1) 0(E0,S0,L3g0) 1(E0,S0,L3g0) 2(E0,S0,L3g0) 3(E0,S0,L3g0)");
}

TEST (CpuTopology, ClassesOrderByClassThenNumber)
{
    // Classes 2, 2, 1, 1 for CPUs 3, 0, 2, 1 (from top frequencies).
    const Files files {
        { "cpu3/cpufreq/cpuinfo_max_freq", "4800000" },
        { "cpu0/cpufreq/cpuinfo_max_freq", "4800000" },
        { "cpu2/cpufreq/cpuinfo_max_freq", "3000000" },
        { "cpu1/cpufreq/cpuinfo_max_freq", "3000000" },
    };

    // The CPUs are passed in mixed order on purpose. 0 and 3 share the top frequency and 1 and 2
    // the lower one, so within a class the CPU number has to decide: 0, 3, 1, 2.
    const auto ordered = orderedFrom (files, { 3, 0, 2, 1 });

    EXPECT_EQ (numbersInOrder (ordered), (std::vector<int> { 0, 3, 1, 2 }));
    // 3.0 GHz is 37.5 % below 4.8 GHz, a gap wide enough to count as two kinds of core.
    EXPECT_TRUE (CpuTopology::isHybrid (ordered));
    EXPECT_TRUE (CpuTopology::describeForLog (ordered)[1].startsWith ("[CpuTopology] HYBRID: 2 P-cores + 2 E-cores. Ordered: 0("));
}

TEST (CpuTopology, CoresThatOnlyBoostHigherArePreferredNotHybrid)
{
    // Two favoured cores 4 % above their siblings, hyper-threaded in pairs.
    const Files files {
        { "cpu0/cpufreq/cpuinfo_max_freq", "5000000" }, { "cpu0/topology/thread_siblings_list", "0-1" },
        { "cpu1/cpufreq/cpuinfo_max_freq", "5000000" }, { "cpu1/topology/thread_siblings_list", "0-1" },
        { "cpu2/cpufreq/cpuinfo_max_freq", "4800000" }, { "cpu2/topology/thread_siblings_list", "2-3" },
        { "cpu3/cpufreq/cpuinfo_max_freq", "4800000" }, { "cpu3/topology/thread_siblings_list", "2-3" },
    };

    const auto ordered = orderedFrom (files, { 0, 1, 2, 3 });

    EXPECT_EQ (numbersInOrder (ordered), (std::vector<int> { 0, 1, 2, 3 }));
    // The small gap is not lost: it still gives the favoured cores a higher schedulingClass, as
    // the last check shows, but it must not make the machine hybrid.
    EXPECT_FALSE (CpuTopology::isHybrid (ordered));
    EXPECT_EQ (CpuTopology::className (ordered), "UNIFORM_WITH_PREFERRED");
    // The sibling lists 0-1 and 2-3 say which CPUs share a core, so 0 and 1 get the same physical
    // number and 2 another.
    EXPECT_EQ (ordered[0].physicalCore, ordered[1].physicalCore);
    EXPECT_NE (ordered[1].physicalCore, ordered[2].physicalCore);
    EXPECT_GT (ordered[0].schedulingClass, ordered[2].schedulingClass);
}

TEST (CpuTopology, SharedCpuListGroupsL3WhenTheCacheHasNoId)
{
    Files files;
    for (int cpu = 0; cpu < 4; ++cpu)
    {
        const auto dir = "cpu" + juce::String (cpu) + "/cache/index3/";
        files[dir + "level"] = "3";
        // With no id file, the list of CPUs that share the cache has to tell the caches apart: two
        // different lists make two groups.
        files[dir + "shared_cpu_list"] = cpu < 2 ? "0-1" : "2-3";
    }

    const auto ordered = orderedFrom (files, { 0, 1, 2, 3 });
    EXPECT_EQ (CpuTopology::countL3Groups (ordered), 2);
    EXPECT_EQ (ordered[1].l3Group, 0);
    EXPECT_EQ (ordered[2].l3Group, 1);
}

TEST (CpuTopology, WithoutSysEveryCpuIsEqualInNumberOrder)
{
    // Also one CPU of several without a figure: no mixing of sources.
    for (const auto& files : { Files {}, Files { { "cpu0/cpu_capacity", "1024" } } })
    {
        // In the second round only CPU 0 has a capacity. Had it been used, CPU 0 would be ranked
        // against CPUs with no figure, so it is ignored and all three stay equal.
        const auto ordered = orderedFrom (files, { 2, 0, 1 });

        EXPECT_EQ (numbersInOrder (ordered), (std::vector<int> { 0, 1, 2 }));
        EXPECT_EQ (CpuTopology::className (ordered), "UNIFORM");
        EXPECT_FALSE (CpuTopology::isHybrid (ordered));
        // Cores without cache data have group -1, yet the count is 1 and not 0: unknown counts as
        // one common group.
        EXPECT_EQ (CpuTopology::countL3Groups (ordered), 1);
        for (const auto& core : ordered)
        {
            EXPECT_EQ (core.l3Group, -1);
            EXPECT_EQ (core.efficiencyClass, 0);
            EXPECT_EQ (core.logicalCore, core.logicalIndex);
        }
    }

    const auto one = orderedFrom ({}, { 0 });
    EXPECT_EQ (CpuTopology::describeForLog (one)[1], "[CpuTopology] UNIFORM. Ordered: 0(E0,S0,L3g-1)");
}

TEST (CpuTopology, UsableCpusAreOnlineAndAllowed)
{
    FakeCpuFolder withOnline (Files { { "online", "0-7" } });
    // CPU 9 is allowed but not online, so it drops out.
    EXPECT_EQ (CpuTopology::usableCpus (withOnline.root(), { 2, 3, 9 }, 8), (std::vector<int> { 2, 3 }));
    // An empty allowed list means no restriction. The online file then decides, and the count of 2
    // is not used.
    EXPECT_EQ (CpuTopology::usableCpus (withOnline.root(), {}, 2), (std::vector<int> { 0, 1, 2, 3, 4, 5, 6, 7 }));

    FakeCpuFolder empty (Files {});
    // With no online file the allowed list is taken as it stands; only when both are missing, as
    // in the next check, does the count supply the CPUs 0 to 2.
    EXPECT_EQ (CpuTopology::usableCpus (empty.root(), { 1, 3 }, 8), (std::vector<int> { 1, 3 }));
    EXPECT_EQ (CpuTopology::usableCpus (empty.root(), {}, 3), (std::vector<int> { 0, 1, 2 }));
}

TEST (CpuTopology, ThisMachineListsEveryAllowedCpuOnce)
{
    const auto& ordered = CpuTopology::getLogicalCoresOrderedByPerformance();
    ASSERT_FALSE (ordered.empty());
    EXPECT_EQ (&ordered, &CpuTopology::getLogicalCoresOrderedByPerformance()); // built once

    cpu_set_t allowed;
    CPU_ZERO (&allowed);
    ASSERT_EQ (sched_getaffinity (0, sizeof (allowed), &allowed), 0);

    // insert() reports false for a CPU seen before, so the loop proves that each one is allowed
    // and listed once. The equal counts afterwards prove that none is left out. The list is built
    // only once, so this holds as long as the affinity has not changed since then.
    std::set<int> seen;
    for (const auto& core : ordered)
    {
        EXPECT_TRUE (CPU_ISSET (core.logicalCore, &allowed)) << core.logicalCore;
        EXPECT_TRUE (seen.insert (core.logicalCore).second) << core.logicalCore;
    }

    EXPECT_EQ ((int) seen.size(), CPU_COUNT (&allowed));
    EXPECT_GE (CpuTopology::getNumL3Groups(), 1);
    EXPECT_EQ (CpuTopology::hasHybridTopology(), CpuTopology::isHybrid (ordered));
}

} // namespace
} // namespace ko
