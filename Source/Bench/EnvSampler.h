#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace ko
{

/** The records of the bench's environment sampler: what the sampler says about itself
    and what it saw during one measurement window. A run record keeps one of each and
    derives its environment summary from them (RunRecord::deriveEnv).

    No sampler takes ticks on this platform yet: readStaticInfo() reports the sampler as
    not available, and the measurement run stores an unavailable window result. */
class EnvSampler
{
public:
    struct StaticInfo
    {
        bool available = false;
        juce::String implementation; // published as "env.impl"
        juce::String note;           // why readings are missing
        std::int32_t regBaseMhz = 0; // rated base frequency, reference for throttle inference
        juce::String gpuInterruptSignature;
        juce::String gpuInterruptStatus;
        juce::String powerSchemeGuid;
    };

    struct ForeignProcess
    {
        juce::String name;
        float loadPct = 0.0f; // % of one core
    };

    /** One sample of the machine. Per-processor lists are in processor order. */
    struct Tick
    {
        bool valid = false;
        std::vector<float> perfPct;
        std::vector<float> effectiveMhz;
        std::vector<float> coreBusyPct;
        std::vector<float> coreDpcPct;
        float hostCpuPct = 0.0f;
        std::vector<float> zoneTempK;
        std::vector<std::int32_t> throttleReasons; // 1 thermal, 2 power, others ignored
        std::vector<ForeignProcess> foreignProcesses;
        double pdhCostUs = 0.0;
        double thermalCostUs = 0.0;
        double toolhelpCostUs = 0.0;
        double ntqsiCostUs = 0.0;
        double wallUs = 0.0;
    };

    struct WindowResult
    {
        bool available = false;
        juce::String unavailableReason; // preferred over the static note
        std::vector<Tick> ticks;        // in time order
        std::uint32_t ticksMissed = 0;
        bool confined = false; // kept off the audio cores
        std::uint64_t affinityMask = 0;
        std::uint32_t audioCoreOverlap = 0;
        juce::String priority;
        juce::StringArray thermalEvents;
    };

    /** Implementation name published while no sampler exists here. */
    static constexpr const char* stubImplementation = "linux-stub";

    /** What this machine's sampler can do. Here: not available, with a note saying so,
        and the rated base frequency when the kernel publishes one (0 otherwise). */
    static StaticInfo readStaticInfo();
};

} // namespace ko
