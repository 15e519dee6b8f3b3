/*
 * Describes the CPUs this process may use, from the Linux sysfs tree, as a list ordered from the
 * fastest class down. The first call to an accessor builds that description once: it picks the
 * usable CPUs, reads their core, cache and speed data, sorts them, derives the L3 group count and
 * hybrid flag, and logs the result. Later calls read the stored copy. The sort has to come before
 * the hybrid check and the log text, since these compare the first and last entries. The steps
 * that read sysfs take the folder as a parameter, so they can work on another directory tree.
 */
#include "Tuning/CpuTopology.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <sched.h>

namespace ko
{

namespace
{
// Capacities (or top frequencies) within this share of a class's fastest CPU
// belong to the same class: cores that merely boost a little higher than their
// siblings are preferred cores, not a different kind of core.
constexpr double sameClassShare = 0.90;

// A blank file counts as missing, so callers have one case to handle and can move on to their next
// source.
std::optional<juce::String> readSysFile (const juce::File& file)
{
    if (! file.existsAsFile())
        return std::nullopt;

    const auto text = file.loadFileAsString().trim();
    if (text.isEmpty())
        return std::nullopt;

    return text;
}

std::optional<long long> readSysNumber (const juce::File& file)
{
    const auto text = readSysFile (file);
    // Digits only, so a negative value such as "-1" is treated as no value at all.
    if (! text || ! text->containsOnly ("0123456789"))
        return std::nullopt;

    return text->getLargeIntValue();
}

juce::File cpuDir (const juce::File& cpuFolder, int cpu)
{
    return cpuFolder.getChildFile ("cpu" + juce::String (cpu));
}

// The text that identifies the CPU's L3 cache: its id when the kernel gives
// one, else the list of CPUs sharing it (both are the same for every CPU of
// one cache).
std::optional<juce::String> l3Identity (const juce::File& dir)
{
    const auto cacheDir = dir.getChildFile ("cache");

    // The cache level is read from each entry instead of being inferred from its index number, and
    // gaps in the numbering are skipped.
    for (int index = 0; index < 16; ++index)
    {
        const auto entry = cacheDir.getChildFile ("index" + juce::String (index));
        if (! entry.isDirectory())
            continue;

        const auto level = readSysNumber (entry.getChildFile ("level"));
        if (! level || *level != 3)
            continue;

        // The prefixes keep the two kinds of key apart: an id of "0" must not match a shared list
        // that reads "0".
        if (const auto id = readSysFile (entry.getChildFile ("id")))
            return "id:" + *id;

        if (const auto shared = readSysFile (entry.getChildFile ("shared_cpu_list")))
            return "cpus:" + *shared;
    }

    return std::nullopt;
}

// Gives each distinct key a dense number in order of first appearance.
template <typename Key>
int denseIndex (std::map<Key, int>& numbers, const Key& key)
{
    // The size is taken before the insertion, so the first key gets 0 and the next new one 1; a
    // key already present keeps its number.
    const auto [it, inserted] = numbers.emplace (key, (int) numbers.size());
    juce::ignoreUnused (inserted);
    return it->second;
}

// The performance figure of every CPU from one source, or nothing when the
// source is missing for any of them (mixing sources would compare apples with
// oranges).
std::optional<std::vector<long long>> performanceFigures (const juce::File& cpuFolder, const std::vector<int>& cpus,
                                                          const char* relativePath)
{
    std::vector<long long> figures;
    figures.reserve (cpus.size());

    // The figures keep the order of cpus, which describeCpus relies on when it pairs them with its
    // cores by position.
    for (const auto cpu : cpus)
    {
        const auto value = readSysNumber (cpuDir (cpuFolder, cpu).getChildFile (relativePath));
        if (! value || *value <= 0)
            return std::nullopt;
        figures.push_back (*value);
    }

    return figures;
}

// Returns the CPUs in ascending order, as the set intersection in usableCpus requires. An empty
// result means the mask could not be read, and usableCpus then applies no restriction.
std::vector<int> processAffinity()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO (&set);

    if (sched_getaffinity (0, sizeof (set), &set) != 0)
        return cpus;

    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET (cpu, &set))
            cpus.push_back (cpu);

    return cpus;
}

struct Description
{
    std::vector<CpuTopology::LogicalCore> ordered;
    int numL3Groups = 1;
    bool hybrid = false;
};

const Description& description()
{
    // Initialized once, even with several threads calling. A later change of affinity or of the
    // online CPUs is therefore not picked up, and the log lines appear once per process.
    static const Description built = []
    {
        const juce::File cpuFolder ("/sys/devices/system/cpu");
        const auto cpus = CpuTopology::usableCpus (cpuFolder, processAffinity(), juce::SystemStats::getNumCpus());

        Description d;
        d.ordered = CpuTopology::describeCpus (cpuFolder, cpus);
        // Must run before isHybrid and describeForLog, which take the first entry as the fastest
        // class and the last as the slowest.
        CpuTopology::sortByPerformance (d.ordered);
        d.numL3Groups = CpuTopology::countL3Groups (d.ordered);
        d.hybrid = CpuTopology::isHybrid (d.ordered);

        for (const auto& line : CpuTopology::describeForLog (d.ordered))
            juce::Logger::writeToLog (line);

        return d;
    }();

    return built;
}
} // namespace

//==============================================================================
const std::vector<CpuTopology::LogicalCore>& CpuTopology::getLogicalCoresOrderedByPerformance()
{
    return description().ordered;
}

int CpuTopology::getNumL3Groups()
{
    return description().numL3Groups;
}

bool CpuTopology::hasHybridTopology()
{
    return description().hybrid;
}

//==============================================================================
std::vector<int> CpuTopology::parseCpuList (const juce::String& text)
{
    std::vector<int> cpus;

    // "0-3,8,10-11" gives 0, 1, 2, 3, 8, 10 and 11. A malformed part is dropped on its own and the
    // rest of the list still counts.
    for (const auto& rawPart : juce::StringArray::fromTokens (text, ",", ""))
    {
        const auto part = rawPart.trim();
        if (part.isEmpty())
            continue;

        // A part without a dash becomes a range of one CPU. "-3" leaves an empty start and "1-2-3"
        // leaves a dash in the end, so both are rejected by the check below.
        const auto dash = part.indexOfChar ('-');
        const auto first = dash < 0 ? part : part.substring (0, dash).trim();
        const auto last = dash < 0 ? part : part.substring (dash + 1).trim();

        if (first.isEmpty() || last.isEmpty() || ! first.containsOnly ("0123456789") || ! last.containsOnly ("0123456789"))
            continue;

        const auto from = first.getIntValue();
        const auto to = last.getIntValue();

        // A list longer than any machine's CPU count is not a CPU list.
        if (to < from || to - from > 65535)
            continue;

        for (int cpu = from; cpu <= to; ++cpu)
            cpus.push_back (cpu);
    }

    // Overlapping parts such as "0-3,2-5" collapse to 0 to 5, and the ascending order is what
    // usableCpus needs for its intersection.
    std::sort (cpus.begin(), cpus.end());
    cpus.erase (std::unique (cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

// Prefers the online list narrowed by the affinity, then the affinity alone, then a plain count
// from 0. The affinity must be in ascending order. The result has at least one CPU, which
// describeCpus depends on when it takes the fastest figure.
std::vector<int> CpuTopology::usableCpus (const juce::File& cpuFolder, const std::vector<int>& affinity, int fallbackCount)
{
    std::vector<int> cpus;

    if (const auto online = readSysFile (cpuFolder.getChildFile ("online")))
        cpus = parseCpuList (*online);

    if (cpus.empty())
    {
        if (! affinity.empty())
            return affinity;

        // A fallback count of zero or less still yields CPU 0.
        for (int cpu = 0; cpu < std::max (1, fallbackCount); ++cpu)
            cpus.push_back (cpu);
        return cpus;
    }

    if (! affinity.empty())
    {
        std::vector<int> allowed;
        // Online CPUs 0-15 with an affinity of 4-7 leave 4 to 7.
        std::set_intersection (cpus.begin(), cpus.end(), affinity.begin(), affinity.end(), std::back_inserter (allowed));

        // An affinity mask that shares nothing with the online list means one of
        // the two is wrong; the online list is the safer description.
        if (! allowed.empty())
            cpus = std::move (allowed);
    }

    return cpus;
}

// The cores come back in the order of cpus, not yet sorted by speed. Physical core and L3 numbers
// are local to this list and follow first appearance, so they need not match the kernel's own ids.
std::vector<CpuTopology::LogicalCore> CpuTopology::describeCpus (const juce::File& cpuFolder, const std::vector<int>& cpus)
{
    std::vector<LogicalCore> cores;
    cores.reserve (cpus.size());

    std::map<juce::String, int> physicalNumbers, l3Numbers;

    for (const auto cpu : cpus)
    {
        const auto dir = cpuDir (cpuFolder, cpu);

        LogicalCore core;
        core.logicalIndex = cpu;
        core.logicalCore = cpu;

        // Threads of one core report the same sibling text and so get the same physical number.
        // With neither file present, the CPU's own name serves as key and it counts as a core of
        // its own.
        const auto siblings = readSysFile (dir.getChildFile ("topology/core_cpus_list"))
                                  .value_or (readSysFile (dir.getChildFile ("topology/thread_siblings_list"))
                                                 .value_or ("cpu" + juce::String (cpu)));
        core.physicalCore = denseIndex (physicalNumbers, siblings);

        if (const auto l3 = l3Identity (dir))
            core.l3Group = denseIndex (l3Numbers, *l3);

        cores.push_back (core);
    }

    // The maximum frequency is used only when the capacity is not available for every CPU. With
    // neither, all cores keep the same default classes and the machine counts as uniform.
    auto figures = performanceFigures (cpuFolder, cpus, "cpu_capacity");
    if (! figures)
        figures = performanceFigures (cpuFolder, cpus, "cpufreq/cpuinfo_max_freq");

    if (figures)
    {
        auto distinct = *figures;
        std::sort (distinct.begin(), distinct.end(), std::greater<>());
        distinct.erase (std::unique (distinct.begin(), distinct.end()), distinct.end());

        // Classes from the fastest down: a figure joins the current class while
        // it is within sameClassShare of that class's fastest figure.
        std::map<long long, int> classFromTop, rankFromTop;
        int currentClass = 0;
        long long classTop = distinct.front();

        // Figures 5200, 5000 and 3900: the limit is 4680, so 5000 stays in class 0 while 3900
        // opens class 1. The comparison is with the top of the class, not the previous figure, so
        // a chain of small steps cannot stretch a class: with 1000, 920 and 850, the last falls
        // below 900 and starts a new one.
        for (size_t i = 0; i < distinct.size(); ++i)
        {
            if ((double) distinct[i] < (double) classTop * sameClassShare)
            {
                ++currentClass;
                classTop = distinct[i];
            }

            classFromTop[distinct[i]] = currentClass;
            rankFromTop[distinct[i]] = (int) i;
        }

        const auto numClasses = currentClass + 1;
        const auto numFigures = (int) distinct.size();

        // Turns the numbering round so that a higher number means faster. For 5200, 5000 and 3900
        // the efficiency classes become 1, 1, 0 and the scheduling classes 2, 1, 0.
        for (size_t i = 0; i < cores.size(); ++i)
        {
            const auto figure = (*figures)[i];
            cores[i].efficiencyClass = numClasses - 1 - classFromTop[figure];
            cores[i].schedulingClass = numFigures - 1 - rankFromTop[figure];
        }
    }

    return cores;
}

void CpuTopology::sortByPerformance (std::vector<LogicalCore>& cores)
{
    // The logical index breaks ties, which gives a fixed order although std::sort is not stable.
    // The scheduling class has no influence, so preferred cores are not moved ahead of their
    // siblings.
    std::sort (cores.begin(), cores.end(), [] (const LogicalCore& a, const LogicalCore& b)
    {
        if (a.efficiencyClass != b.efficiencyClass)
            return a.efficiencyClass > b.efficiencyClass;
        return a.logicalIndex < b.logicalIndex;
    });
}

int CpuTopology::countL3Groups (const std::vector<LogicalCore>& ordered)
{
    int highest = -1;
    for (const auto& core : ordered)
        highest = std::max (highest, core.l3Group);

    // Groups are numbered from 0 without gaps, so the highest number plus one is the count. When
    // no L3 group is known the answer is still 1.
    return std::max (1, highest + 1);
}

bool CpuTopology::isHybrid (const std::vector<LogicalCore>& ordered)
{
    // Comparing only the two ends is enough because the list must already be sorted by efficiency
    // class.
    return ! ordered.empty() && ordered.front().efficiencyClass != ordered.back().efficiencyClass;
}

juce::String CpuTopology::className (const std::vector<LogicalCore>& ordered)
{
    if (! ordered.empty() && ordered.front().efficiencyClass > ordered.back().efficiencyClass)
        return "HYBRID";

    // Cores of one efficiency class can still differ in their exact figure, such as 5200 and 5000,
    // which makes the faster ones preferred cores. An empty list finds no difference and is called
    // UNIFORM.
    const auto differs = std::any_of (ordered.begin(), ordered.end(), [&] (const LogicalCore& core)
    {
        return core.schedulingClass != ordered.front().schedulingClass;
    });

    return differs ? "UNIFORM_WITH_PREFERRED" : "UNIFORM";
}

juce::StringArray CpuTopology::describeForLog (const std::vector<LogicalCore>& ordered)
{
    juce::StringArray lines;
    lines.add ("[CpuTopology] L3 cache groups (CCDs): " + juce::String (countL3Groups (ordered)));

    const auto kind = className (ordered);
    auto line = "[CpuTopology] " + kind;

    if (kind == "HYBRID")
    {
        const auto topClass = ordered.front().efficiencyClass;
        // Counts logical CPUs, so both threads of a two-thread core are included. Everything below
        // the top class goes into the E-core number, even when there are more than two classes.
        const auto pCount = (int) std::count_if (ordered.begin(), ordered.end(), [topClass] (const LogicalCore& core)
        {
            return core.efficiencyClass == topClass;
        });

        line << ": " << pCount << " P-cores + " << ((int) ordered.size() - pCount) << " E-cores";
    }

    line << ". Ordered:";

    // One entry reads, for example, "4(E1,S2,L3g0)": the logical index, then efficiency class,
    // scheduling class and L3 group.
    for (const auto& core : ordered)
        line << " " << core.logicalIndex << "(E" << core.efficiencyClass << ",S" << core.schedulingClass << ",L3g"
             << core.l3Group << ")";

    lines.add (line);
    return lines;
}

} // namespace ko
