#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace ko
{
/** Where the rack's audio callback and its real-time workers run.

    The choice is a pure function of the machine facts and the environment in
    `Inputs`, so it can be driven without touching the real machine; `fromSystem`
    gathers the real facts. It writes nothing itself: the rack logs the lines in
    `notes` when it builds its pool, and the resource snapshot, which repeats the
    choice to report the pool, stays quiet. */
struct RackCorePlacement
{
    struct Inputs
    {
        /** Logical core numbers, fastest first. */
        std::vector<int> coresByPerformance;
        int numLogicalProcessors = 0;
        /** The cores this process may run on (a cpuset or taskset leaves it fewer than
            the machine has); empty = every core. */
        std::vector<int> allowedCores;
        /** KO_AUDIO_CORE and KO_USE_CPU0 as found in the environment. */
        juce::String audioCoreVariable { "-1" };
        juce::String useCpu0Variable;
        /** The host core reservation (bit c = core c); 0 = none. */
        std::uint64_t reservedHostCoreMask = 0;
        /** Logical performance cores of a hybrid processor; below 1 = not known. */
        int performanceCores = -1;
    };

    int audioCore = 1;
    std::vector<int> workerCores;
    std::uint64_t coreMask = 0;
    /** What the choice has to say about itself (overrides from the environment,
        the host core reservation, the performance-core cap), in that order. */
    juce::StringArray notes;

    static RackCorePlacement choose (const Inputs&);

    /** The machine's topology, KO_AUDIO_CORE, KO_USE_CPU0 and the reserved host cores. */
    static Inputs fromSystem();

    /** Logical performance cores of a hybrid processor (Linux lists them in
        /sys/devices/cpu_core/cpus); -1 on a machine with one kind of core. */
    static int readPerformanceCoreCount();
};
} // namespace ko
