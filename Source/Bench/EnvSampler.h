#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ko
{

/** The bench's environment sampler: what the machine around the audio thread was doing
    during a measurement window. A run record keeps one StaticInfo (read when the run is
    armed) and one WindowResult (the ticks of the window) and derives its environment
    summary from them (RunRecord::deriveEnv).

    Every reading comes from procfs and sysfs: per-core frequency (cpufreq, else the
    "cpu MHz" lines of cpuinfo), per-core busy and interrupt time (/proc/stat), zone
    temperatures (thermal zones, else hwmon) and the load of other processes. A reading
    the machine does not give stays empty in the ticks and is named in the static note;
    nothing is made up.

    The sampling thread runs at the weakest nice value and is kept off the audio cores
    it is given; the window result says whether that worked. start() and stop() are
    message-thread calls; the thread owns the window until stop() joins it. */
class EnvSampler
{
public:
    struct StaticInfo
    {
        bool available = false;
        juce::String implementation; // published as "env.impl"
        juce::String note;           // which readings are missing and why
        std::int32_t regBaseMhz = 0; // rated base frequency, reference for throttle inference
        juce::String gpuInterruptSignature;
        juce::String gpuInterruptStatus;
        juce::String powerSchemeGuid;
        juce::String cpuBrand; // "model name" of cpuinfo (else "Hardware"), empty when absent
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
        double pdhCostUs = 0.0;     // frequency reads
        double thermalCostUs = 0.0; // temperature and throttle-count reads
        double toolhelpCostUs = 0.0; // the process table walk
        double ntqsiCostUs = 0.0;   // /proc/stat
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

    /** Where the readings come from: the real /proc and /sys, or a fixture folder. */
    struct Sources
    {
        juce::File proc { "/proc" };
        juce::File sys { "/sys" };
        /** Other processes and their load since the previous call; the first call may
            return nothing. Empty: the machine's process table. */
        std::function<std::vector<ForeignProcess>()> foreignProcesses;
    };

    struct Settings
    {
        int periodMs = 1000;
        bool thermal = false;  // read temperatures (off: they can perturb the audio thread)
        bool foreign = true;   // walk the process table
        bool sampling = true;  // off: the window is not sampled at all
        std::uint64_t audioCoresMask = 0; // cores the sampler must stay off; 0 = unknown
    };

    static constexpr const char* implementationName = "linux-procfs";

    /** What this machine's sampler can read, with a note naming every missing reading. */
    static StaticInfo readStaticInfo();
    static StaticInfo readStaticInfo (const Sources& sources);

    //==============================================================================
    // The single readings (exposed for tests; any thread).

    /** Per-core current frequency in MHz: cpufreq's scaling_cur_freq of every cpuN, else
        the "cpu MHz" lines of cpuinfo. Empty with `why` set when neither gives one. */
    static std::vector<float> readFrequenciesMhz (const Sources&, juce::String& why);
    /** Zone temperatures in kelvin: thermal zones, else hwmon temp*_input. */
    static std::vector<float> readTemperaturesK (const Sources&, juce::String& why);
    /** The sum of every core's thermal throttle count; -1 when none is published. */
    static std::int64_t readThrottleCount (const Sources&);
    /** The rated base frequency in MHz (cpufreq base_frequency); 0 when not published. */
    static std::int32_t readBaseMhz (const Sources&);
    static juce::String readCpuBrand (const Sources&);

    /** Takes ticks: the first call only primes the counters (its tick is invalid); each
        later tick holds the busy and interrupt shares since the one before. */
    class Reader
    {
    public:
        Reader (Sources sources, bool thermal, bool foreign, std::int32_t baseMhz);
        Tick read (juce::StringArray* thermalEvents = nullptr);

    private:
        struct Impl;
        std::shared_ptr<Impl> impl;
    };

    //==============================================================================
    EnvSampler();
    explicit EnvSampler (Sources sources);
    ~EnvSampler();

    /** Starts the sampling thread for one window (a running window is stopped first). */
    void start (const Settings& settings);
    /** Stops the thread and hands out the window. Without start(): not available. */
    WindowResult stop();

    /** The cores the sampler may use when it must stay off `audioCoresMask`, out of
        `allowed`; 0 when nothing is left or the audio cores are unknown. */
    static std::uint64_t confinedMask (std::uint64_t allowed, std::uint64_t audioCoresMask);

private:
    void run (Settings settings);

    Sources sources;
    std::thread thread;
    std::mutex lock;
    std::condition_variable wake;
    bool stopRequested = false;
    bool started = false;
    WindowResult window;

    JUCE_DECLARE_NON_COPYABLE (EnvSampler)
};

} // namespace ko
