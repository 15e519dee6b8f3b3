#include "Tuning/RackCorePlacement.h"

#include "Tuning/CpuTopology.h"
#include "Tuning/SystemTuning.h"

#include <algorithm>

namespace ko
{
namespace
{
// Counts the cores of a kernel CPU list such as "0-7,16,18-19".
int countCpuList (const juce::String& list)
{
    int count = 0;

    for (const auto& range : juce::StringArray::fromTokens (list.trim(), ",", {}))
    {
        if (range.trim().isEmpty())
            continue;

        if (range.contains ("-"))
            count += std::max (0, range.fromFirstOccurrenceOf ("-", false, false).getIntValue()
                                      - range.upToFirstOccurrenceOf ("-", false, false).getIntValue() + 1);
        else
            ++count;
    }

    return count;
}
} // namespace

RackCorePlacement RackCorePlacement::choose (const Inputs& in)
{
    RackCorePlacement placement;
    const auto& ordered = in.coresByPerformance;

    const auto requested = in.audioCoreVariable.trim().getIntValue();
    const auto useCpu0 = in.useCpu0Variable == "1";
    const auto taken = requested >= 0 && requested < in.numLogicalProcessors;

    if (taken)
    {
        placement.audioCore = requested;
    }
    else
    {
        // The automatic choice keeps core 0, where the system does most of its own work, free.
        const auto firstOther = std::find_if (ordered.begin(), ordered.end(), [] (int core) { return core != 0; });

        if (firstOther != ordered.end())
            placement.audioCore = *firstOther;
    }

    auto& workers = placement.workerCores;

    for (const auto core : ordered)
        if (core != placement.audioCore && (core != 0 || useCpu0))
            workers.push_back (core);

    if (useCpu0 || taken)
        placement.notes.add ("[RackEngine] PERF-HARNESS placement: audio=core " + juce::String (placement.audioCore)
                             + " (KO_AUDIO_CORE=" + juce::String (requested) + ", KO_USE_CPU0=" + (useCpu0 ? "1" : "0")
                             + "), " + juce::String ((int) workers.size()) + " workers");

    // Only cores this process may run on: on two allowed CPUs of a big machine, a worker
    // for each of the others would be pinned nowhere and crowd the two. Never the audio
    // callback's core either: a worker pinned there takes turns with the thread that waits
    // for it, so every parallel block would cost more than a serial one.
    const auto& allowedCores = in.allowedCores;
    const auto allowed = [&allowedCores] (int core) {
        return allowedCores.empty() || std::find (allowedCores.begin(), allowedCores.end(), core) != allowedCores.end();
    };

    if (workers.empty())
        for (int core = 2; core < in.numLogicalProcessors; ++core)
            if (core != placement.audioCore && allowed (core))
                workers.push_back (core);

    if (in.reservedHostCoreMask != 0)
    {
        std::vector<int> reserved;

        for (const auto core : ordered)
            if (core >= 0 && core < 64 && (in.reservedHostCoreMask & (std::uint64_t { 1 } << core)) != 0)
                reserved.push_back (core);

        if (reserved.size() < 2)
        {
            placement.notes.add ("[RackEngine] ReservedCpuSets mask too small (" + juce::String ((int) reserved.size())
                                 + " cores); keeping natural placement");
        }
        else
        {
            placement.audioCore = reserved.front();
            workers.assign (reserved.begin() + 1, reserved.end());
            placement.notes.add ("[RackEngine] ReservedCpuSets ACTIVE: host confined to reserved cores "
                                 + juce::String::toHexString ((juce::int64) in.reservedHostCoreMask)
                                 + " -> audio=" + juce::String (placement.audioCore) + ", "
                                 + juce::String ((int) workers.size()) + " workers");
        }
    }

    // On a hybrid processor the workers stay on the performance cores, one of which the
    // audio callback keeps for itself.
    if (in.performanceCores >= 1)
    {
        const auto cap = std::max (1, in.performanceCores - 1);

        if ((int) workers.size() > cap)
        {
            workers.resize ((size_t) cap);
            placement.notes.add ("[RackEngine] workers clamped to P-cores-1 = " + juce::String (cap)
                                 + " (performance cores=" + juce::String (in.performanceCores) + ")");
        }
    }

    if (placement.audioCore >= 0 && placement.audioCore < 64)
        placement.coreMask |= std::uint64_t { 1 } << placement.audioCore;

    for (const auto core : workers)
        if (core >= 0 && core < 64)
            placement.coreMask |= std::uint64_t { 1 } << core;

    return placement;
}

RackCorePlacement::Inputs RackCorePlacement::fromSystem()
{
    Inputs in;

    for (const auto& entry : CpuTopology::getLogicalCoresOrderedByPerformance())
        in.coresByPerformance.push_back (entry.logicalCore);

    in.numLogicalProcessors = juce::SystemStats::getNumCpus();
    in.allowedCores = in.coresByPerformance; // the topology lists only the cores this process may use
    in.audioCoreVariable = juce::SystemStats::getEnvironmentVariable ("KO_AUDIO_CORE", "-1");
    in.useCpu0Variable = juce::SystemStats::getEnvironmentVariable ("KO_USE_CPU0", {});
    in.reservedHostCoreMask = SystemTuning::reservedHostCoreMaskFlag().load();
    in.performanceCores = readPerformanceCoreCount();
    return in;
}

int RackCorePlacement::readPerformanceCoreCount()
{
    const juce::File list ("/sys/devices/cpu_core/cpus");

    if (! list.existsAsFile())
        return -1;

    const auto count = countCpuList (list.loadFileAsString());
    return count > 0 ? count : -1;
}
} // namespace ko
