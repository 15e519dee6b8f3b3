#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace ko
{

/** The machine's logical CPUs, described once per process, and three answers
    drawn from that description: the CPUs in order of performance, the number
    of L3 cache groups, and whether the CPUs are of mixed kinds.

    On Linux the description comes from /sys/devices/system/cpu: each CPU's
    "cpu_capacity", else its "cpufreq/cpuinfo_max_freq", ranks it; the L3 cache
    entry ("cache/indexN" of level 3: its "id", else its "shared_cpu_list")
    gives its cache group; "topology/thread_siblings_list" its physical core.
    Only CPUs that are online and in this process's affinity mask are listed.
    Where /sys tells nothing (a container without it), every CPU is equal and
    the order is the CPU number order.

    All functions are safe to call from any thread; the first call builds the
    description and writes two lines to the application log. */
class CpuTopology
{
public:
    struct LogicalCore
    {
        /** The CPU's number as the system knows it (what sched_setaffinity and
            sched_getcpu use). */
        int logicalIndex = 0;
        /** Physical core: CPUs that are hyper-threads of one core share it.
            Dense, 0-based, numbered in order of each core's first CPU. */
        int physicalCore = 0;
        /** Performance class, higher is faster. CPUs whose capacity (or top
            frequency) lies within 10 % of the class's fastest CPU share it. */
        int efficiencyClass = 0;
        /** Finer preference inside a class: the rank of the CPU's exact
            capacity (or top frequency), higher is preferred. Cores that boost
            a little higher than their siblings show up here. */
        int schedulingClass = 0;
        /** L3 cache group, dense and 0-based; -1 when the CPU has no L3 or
            /sys does not say. */
        int l3Group = -1;
        /** Carried for completeness; -1. */
        int extraIndex = -1;
        /** The same number as logicalIndex, under the name the rack uses. */
        int logicalCore = 0;
    };

    /** The CPUs, fastest class first, lower numbers first within a class. */
    static const std::vector<LogicalCore>& getLogicalCoresOrderedByPerformance();

    /** Number of L3 cache groups, at least 1. */
    static int getNumL3Groups();

    /** True when the fastest and the slowest CPU are of different classes. */
    static bool hasHybridTopology();

    //==============================================================================
    // The building blocks, usable on any folder laid out like
    // /sys/devices/system/cpu (tests feed a made-up tree).

    /** Parses a CPU list such as "0-3,8,10-11". Malformed parts are skipped. */
    static std::vector<int> parseCpuList (const juce::String& text);

    /** Describes the given CPUs from a folder laid out like
        /sys/devices/system/cpu. Returns the entries in the order of cpus,
        unsorted. CPUs the folder says nothing about get the fallback values. */
    static std::vector<LogicalCore> describeCpus (const juce::File& cpuFolder, const std::vector<int>& cpus);

    /** The CPUs to describe: "online" of the folder, restricted to the process
        affinity mask when given (not empty); 0..count-1 when the folder has no
        list. */
    static std::vector<int> usableCpus (const juce::File& cpuFolder, const std::vector<int>& affinity, int fallbackCount);

    /** Sorts into performance order (class descending, then CPU number). */
    static void sortByPerformance (std::vector<LogicalCore>& cores);

    static int countL3Groups (const std::vector<LogicalCore>& ordered);
    static bool isHybrid (const std::vector<LogicalCore>& ordered);

    /** "HYBRID", "UNIFORM_WITH_PREFERRED" or "UNIFORM". */
    static juce::String className (const std::vector<LogicalCore>& ordered);

    /** The two log lines that describe an ordered list. */
    static juce::StringArray describeForLog (const std::vector<LogicalCore>& ordered);

private:
    CpuTopology() = delete;
};

} // namespace ko
