/*
 * Checks how CPU load, frequency, temperature and throttling are read from procfs and sysfs, and
 * how a sampler thread collects them into a window. Most tests point EnvSampler::Sources at a fake
 * tree, so each fallback and each missing reading can be staged. A Reader works on differences and
 * needs one priming read before its ticks are valid. The last tests run the sampler itself through
 * start and stop, on the real machine, and feed its window with the static info to
 * RunRecord::deriveEnv.
 */
#include "Bench/EnvSampler.h"

#include "Bench/Records/RunRecord.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <thread>

namespace ko
{
namespace
{
// A fake /proc and /sys in a temporary folder: each case writes only the files it needs.
struct FakeMachine
{
    // Supplies a unique path that is then used as a folder.
    juce::TemporaryFile folder;
    EnvSampler::Sources sources;

    FakeMachine()
    {
        folder.getFile().createDirectory();
        // Both roots are redirected, since default Sources read the real machine and would let its
        // values leak into a case.
        sources.proc = folder.getFile().getChildFile ("proc");
        sources.sys = folder.getFile().getChildFile ("sys");
        sources.proc.createDirectory();
        sources.sys.createDirectory();
    }
    // Runs before the members are destroyed, and removes the whole tree, which deleting a single
    // file would not.
    ~FakeMachine() { folder.getFile().deleteRecursively(); }

    void write (const juce::String& path, const juce::String& text)
    {
        const auto file = folder.getFile().getChildFile (path);
        file.getParentDirectory().createDirectory();
        // A failed ASSERT returns from write alone: the test is marked as failed, but its body
        // carries on.
        ASSERT_TRUE (file.replaceWithText (text));
    }
};

// Lets a braced list appear inside EXPECT_EQ: the call's parentheses keep the preprocessor from
// splitting the list at its commas.
std::vector<float> list (std::initializer_list<float> v) { return v; }

TEST (EnvSamplerReadings, FrequencyFromCpufreqElseCpuinfo)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;
        std::vector<float> expected;
        bool why;
    };
    const char* cpuinfo = "processor\t: 0\ncpu MHz\t\t: 3000.125\n\nprocessor\t: 1\ncpu MHz\t\t: 1200.000\n";
    // The cpufreq files hold kHz, so 1800500 becomes 1800.5 MHz. The policy0 folder is not a core
    // and its value 1 must not show up. When one core lacks cpufreq the whole list comes from
    // cpuinfo, so the two sources are never mixed within one result.
    const Case cases[] = {
        { "cpufreq in numeric order (cpu2 before cpu10)",
          { { "sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "2400000\n" },
            { "sys/devices/system/cpu/cpu10/cpufreq/scaling_cur_freq", "800000\n" },
            { "sys/devices/system/cpu/cpu2/cpufreq/scaling_cur_freq", "1800500\n" },
            { "sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq", "1\n" },
            { "proc/cpuinfo", cpuinfo } },
          list ({ 2400.0f, 1800.5f, 800.0f }), false },
        { "no cpufreq: cpuinfo lines", { { "proc/cpuinfo", cpuinfo } }, list ({ 3000.125f, 1200.0f }), false },
        { "one core without cpufreq: every core from cpuinfo",
          { { "sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "2400000\n" },
            { "sys/devices/system/cpu/cpu1/online", "1\n" },
            { "proc/cpuinfo", cpuinfo } },
          list ({ 3000.125f, 1200.0f }), false },
        { "garbage in cpufreq, nothing in cpuinfo",
          { { "sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "fast\n" }, { "proc/cpuinfo", "processor\t: 0\n" } },
          {}, true },
        { "nothing at all", {}, {}, true },
    };

    for (const auto& c : cases)
    {
        FakeMachine m;
        for (const auto& [path, text] : c.files)
            m.write (path, text);
        juce::String why;
        // Exact comparison works because these values, such as 3000.125, have exact float
        // representations.
        EXPECT_EQ (EnvSampler::readFrequenciesMhz (m.sources, why), c.expected) << c.name;
        // A reason is given only when neither source yields a frequency; a successful fallback to
        // cpuinfo leaves it empty.
        EXPECT_EQ (why.isNotEmpty(), c.why) << c.name << ": " << why;
    }
}

TEST (EnvSamplerReadings, TemperatureFromThermalZonesElseHwmon)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;
        std::vector<float> expected;
    };
    // Files hold thousandths of a degree Celsius and results are in kelvin: 45000 is 45 C, or
    // 318.15 K. The reading -274000 lies below absolute zero, so that sensor is dropped while the
    // other zones are kept. hwmon is used only when no zone gives a value, which is why 99000 is
    // absent from the first result. In the second, temp1 comes before temp2 although it was
    // written later.
    const Case cases[] = {
        { "zones, a broken sensor skipped",
          { { "sys/class/thermal/thermal_zone0/temp", "45000\n" },
            { "sys/class/thermal/thermal_zone1/temp", "-274000\n" },
            { "sys/class/thermal/thermal_zone2/temp", "51500\n" },
            { "sys/class/thermal/cooling_device0/cur_state", "0\n" },
            { "sys/class/hwmon/hwmon0/temp1_input", "99000\n" } },
          list ({ 318.15f, 324.65f }) },
        { "hwmon when no zone reads",
          { { "sys/class/thermal/thermal_zone0/temp", "\n" },
            { "sys/class/hwmon/hwmon0/temp2_input", "40000\n" },
            { "sys/class/hwmon/hwmon0/temp1_input", "30000\n" },
            { "sys/class/hwmon/hwmon0/temp1_label", "Package\n" } },
          list ({ 303.15f, 313.15f }) },
        { "no sensor", {}, {} },
    };

    for (const auto& c : cases)
    {
        FakeMachine m;
        for (const auto& [path, text] : c.files)
            m.write (path, text);
        juce::String why;
        const auto got = EnvSampler::readTemperaturesK (m.sources, why);
        // Stops the test on a size mismatch, since the loop below indexes both vectors with the
        // same i.
        ASSERT_EQ (got.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR (got[i], c.expected[i], 0.01) << c.name;
        EXPECT_EQ (why.isEmpty(), ! c.expected.empty()) << c.name;
        if (c.expected.empty())
        {
            EXPECT_EQ (why, "temperature: no sensor under /sys/class/thermal or /sys/class/hwmon");
        }
    }
}

TEST (EnvSamplerReadings, StaticInfoNamesEveryMissingReading)
{
    {
        FakeMachine m;
        m.write ("proc/stat", "cpu  10 0 10 100 0 0 0 0\ncpu0 10 0 10 100 0 0 0 0\n");
        m.write ("proc/cpuinfo", "processor\t: 0\nmodel name\t: Example CPU 9000 @ 3.00GHz\ncpu MHz\t\t: 2999.9\n");
        // Also in kHz: 3000000 gives the 3000 MHz expected below. There is no scaling_cur_freq
        // here, so the current frequency has to come from cpuinfo.
        m.write ("sys/devices/system/cpu/cpu0/cpufreq/base_frequency", "3000000\n");
        m.write ("sys/class/thermal/thermal_zone0/temp", "40000\n");

        const auto info = EnvSampler::readStaticInfo (m.sources);
        EXPECT_TRUE (info.available);
        EXPECT_EQ (info.implementation, "linux-procfs");
        EXPECT_EQ (info.cpuBrand, "Example CPU 9000 @ 3.00GHz");
        EXPECT_EQ (info.regBaseMhz, 3000);
        EXPECT_FALSE (info.note.contains ("frequency:"));
        EXPECT_FALSE (info.note.contains ("temperature:"));
        // The note is not empty even when the other readings work, so a filled note does not mean
        // that the sampler is unavailable.
        EXPECT_TRUE (info.note.contains ("power scheme")) << info.note;
    }
    {
        // Nothing readable: the sampler is unavailable and says about every reading why.
        FakeMachine m;
        // Without a "model name" line the brand falls back to "Hardware". There is no /proc/stat
        // at all, hence the missing busy time.
        m.write ("proc/cpuinfo", "processor\t: 0\nHardware\t: Board X\n");
        const auto info = EnvSampler::readStaticInfo (m.sources);
        EXPECT_FALSE (info.available);
        EXPECT_EQ (info.cpuBrand, "Board X");
        EXPECT_EQ (info.regBaseMhz, 0);
        for (const auto* part : { "busy time:", "frequency:", "temperature:", "base frequency:" })
            EXPECT_TRUE (info.note.contains (part)) << part << " in " << info.note;

        // A run record with this static info derives no environment, with the note as reason.
        RunRecord r;
        r.envStatic = info;
        // Marked available so that the refusal can only stem from the static info.
        r.envWindow.available = true;
        EXPECT_EQ (r.deriveEnv().unavailableReason, info.note);
    }
}

// Two /proc/stat snapshots make one tick: busy and interrupt share per core between them.
TEST (EnvSamplerReadings, TicksCarryTheDeltasBetweenReads)
{
    FakeMachine m;
    // The total "cpu" line stays at zero in both snapshots, so the shares must come from the lines
    // of the single cores. The "intr" line has to be skipped.
    m.write ("proc/stat", "cpu  0 0 0 0 0 0 0 0\n"
                          "cpu0 100 0 100 800 0 0 0 0\n"
                          "cpu1 100 0 100 800 0 0 0 0\n"
                          "intr 12345\n");
    m.write ("proc/cpuinfo", "cpu MHz\t\t: 1500.0\ncpu MHz\t\t: 3000.0\n");
    m.write ("sys/devices/system/cpu/cpu0/thermal_throttle/core_throttle_count", "4\n");
    m.write ("sys/class/thermal/thermal_zone0/temp", "50000\n");

    // Declared before the readers because the callback captures it by reference and they may call
    // it for as long as they live.
    int foreignCalls = 0;
    m.sources.foreignProcesses = [&foreignCalls]
    {
        ++foreignCalls;
        return std::vector<EnvSampler::ForeignProcess> { { "indexer", 12.5f } };
    };

    // The last argument is the base frequency in MHz that perfPct is measured against: 1500 of
    // 3000 gives 50 %.
    EnvSampler::Reader reader (m.sources, true, true, 3000);
    juce::StringArray events;
    const auto first = reader.read (&events);
    EXPECT_FALSE (first.valid) << "the first read only primes the counters";

    // cpu0: +100 user, +50 system, +30 irq, +20 softirq (counted as system too), +800 idle:
    // busy 200 of 1000 = 20 %, interrupts 50 of 1000 = 5 %. cpu1: all idle.
    m.write ("proc/stat", "cpu  0 0 0 0 0 0 0 0\n"
                          "cpu0 200 0 150 1600 0 30 20 0\n"
                          "cpu1 100 0 100 1800 0 0 0 0\n");
    // The throttle counter is cumulative, so 4 then 6 means two new events. The starting value of
    // 4 must not be reported, and events, shared by both reads, ends up with the single entry
    // "+2".
    m.write ("sys/devices/system/cpu/cpu0/thermal_throttle/core_throttle_count", "6\n");
    const auto tick = reader.read (&events);

    ASSERT_TRUE (tick.valid);
    ASSERT_EQ (tick.coreBusyPct.size(), 2u);
    EXPECT_NEAR (tick.coreBusyPct[0], 20.0f, 1e-4);
    EXPECT_NEAR (tick.coreBusyPct[1], 0.0f, 1e-4);
    ASSERT_EQ (tick.coreDpcPct.size(), 2u);
    EXPECT_NEAR (tick.coreDpcPct[0], 5.0f, 1e-4);
    EXPECT_EQ (tick.effectiveMhz, list ({ 1500.0f, 3000.0f }));
    EXPECT_EQ (tick.perfPct, list ({ 50.0f, 100.0f }));
    ASSERT_EQ (tick.zoneTempK.size(), 1u);
    EXPECT_EQ (tick.throttleReasons, std::vector<std::int32_t> { 1 });
    EXPECT_EQ (events, juce::StringArray ("core_throttle_count+2"));
    ASSERT_EQ (tick.foreignProcesses.size(), 1u);
    EXPECT_EQ (tick.foreignProcesses[0].name, "indexer");
    EXPECT_GE (tick.wallUs, tick.ntqsiCostUs);

    // Thermal polling and the process walk off: neither is read, and without a base
    // frequency there is no share of rated performance.
    EnvSampler::Reader quiet (m.sources, false, false, 0);
    // Primes this second reader, as was done for the first, so the checks below look at a later
    // read.
    quiet.read();
    const auto calls = foreignCalls;
    const auto plain = quiet.read();
    // The fake tree still has a thermal zone and cpuinfo frequencies, so these fields are empty
    // because of the constructor arguments and not for lack of data.
    EXPECT_TRUE (plain.zoneTempK.empty());
    EXPECT_TRUE (plain.foreignProcesses.empty());
    EXPECT_TRUE (plain.perfPct.empty());
    EXPECT_EQ (plain.thermalCostUs, 0.0);
    EXPECT_EQ (foreignCalls, calls);
}

TEST (EnvSamplerReadings, ConfinementLeavesTheAudioCoresOut)
{
    struct Case
    {
        std::uint64_t allowed, audio, expected;
    };
    // The result is the allowed mask with the audio bits cleared: 0xff without 0x06 is 0xf9. Zero
    // stands for "do not confine", as a thread cannot run on an empty CPU set.
    const Case cases[] = {
        { 0xff, 0x02, 0xfd },
        { 0xff, 0x06, 0xf9 },
        { 0x03, 0x03, 0x00 }, // nothing left: not confined
        { 0xff, 0x00, 0x00 }, // audio cores unknown: nothing to stay off
    };
    for (const auto& c : cases)
        EXPECT_EQ (EnvSampler::confinedMask (c.allowed, c.audio), c.expected) << std::hex << c.allowed << " " << c.audio;
}

TEST (EnvSamplerWindow, SamplingOffOrNeverStartedIsUnavailableWithAReason)
{
    // Calling stop without start is allowed and returns a reason. The same object can still be
    // started afterwards.
    EnvSampler sampler;
    EXPECT_EQ (sampler.stop().unavailableReason, "unavailable(not_started)");

    EnvSampler::Settings off;
    off.sampling = false;
    sampler.start (off);
    const auto w = sampler.stop();
    EXPECT_FALSE (w.available);
    EXPECT_EQ (w.unavailableReason, "unavailable(sampling_off)");
}

// This machine, for real: ticks from procfs, the sampler thread off the audio core.
TEST (EnvSamplerWindow, SamplesThisMachineOffTheAudioCore)
{
    const auto info = EnvSampler::readStaticInfo();
    if (! info.available)
        GTEST_SKIP() << info.note;

    cpu_set_t set;
    CPU_ZERO (&set);
    ASSERT_EQ (sched_getaffinity (0, sizeof (set), &set), 0);
    // Takes the lowest CPU this thread may run on, as CPU 0 may be excluded by the process
    // affinity. The scan ends at 64 because the audio mask has 64 bits.
    int first = -1, count = 0;
    for (int i = 0; i < 64; ++i)
        if (CPU_ISSET (i, &set))
        {
            first = first < 0 ? i : first;
            ++count;
        }

    EnvSampler::Settings settings;
    settings.periodMs = 20;
    settings.audioCoresMask = std::uint64_t { 1 } << first;
    // The sampler runs at the lowest priority: on a busy machine its first tick can take a
    // while, so windows are retried rather than timed.
    EnvSampler::WindowResult w;
    // Retries only while the window is available but has no ticks; an unavailable one ends the
    // loop at once so that its reason reaches the assertion below. The waits grow from 200 ms to
    // 2000 ms, about 11 s in the worst case.
    for (int attempt = 0; attempt < 10 && (attempt == 0 || (w.available && w.ticks.empty())); ++attempt)
    {
        EnvSampler sampler;
        sampler.start (settings);
        std::this_thread::sleep_for (std::chrono::milliseconds (200 + 200 * attempt));
        w = sampler.stop();
    }

    ASSERT_TRUE (w.available) << w.unavailableReason;
    ASSERT_FALSE (w.ticks.empty());
    EXPECT_TRUE (w.ticks.back().valid);
    EXPECT_FALSE (w.ticks.back().coreBusyPct.empty());
    EXPECT_TRUE (w.priority.startsWith ("SCHED_OTHER nice=")) << w.priority;
    // With a single allowed CPU, leaving out the audio core would leave nothing, so no confinement
    // can be expected.
    if (count > 1)
    {
        EXPECT_TRUE (w.confined);
        EXPECT_EQ (w.affinityMask & settings.audioCoresMask, 0u);
        EXPECT_EQ (w.audioCoreOverlap, 0u);
    }

    RunRecord r;
    r.envStatic = info;
    r.envWindow = w;
    // This flag belongs to the record and not to the window, so it is set separately from
    // envWindow.
    r.samplerForeignProcesses = true;
    const auto env = r.deriveEnv();
    EXPECT_TRUE (env.available);
    EXPECT_TRUE (env.coresAvailable);
    EXPECT_TRUE (env.bgAvailable);
    juce::String why;
    // Some machines expose no frequency at all, so the expectation is taken from a direct reading
    // of the same default sources.
    EXPECT_EQ (env.freqAvailable, ! EnvSampler::readFrequenciesMhz ({}, why).empty()) << why;
}
} // namespace
} // namespace ko
