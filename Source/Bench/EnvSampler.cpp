/*
 * Samples the machine's load, clock speeds, temperatures, throttling and other processes on a
 * background thread while a measurement window runs. start() launches run(), which moves itself
 * off the audio cores, lowers its own priority and calls Reader::read() once per period. Reader
 * keeps the previous counters, because load and throttling are differences between two readings.
 * run() fills a local result and hands it to `window` at its end; stop() joins the thread and
 * returns it. `lock` guards the stop request, and the sources name the folders that are read.
 */
#include "Bench/EnvSampler.h"

#include "Platform/HostClock.h"
#include "Tuning/ForeignProcessMonitor.h"
#include "Tuning/SystemCpuSampler.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ko
{
namespace
{
// procfs and sysfs files report a size of 0 or 4096 whatever they hold, so they are read
// up to a fixed bound rather than by their size.
std::string readBounded (const juce::File& file, std::size_t limit = 1 << 16)
{
    // A file that cannot be opened gives an empty text, the same as an empty file; content beyond
    // the limit is cut off.
    std::string text;
    std::FILE* f = std::fopen (file.getFullPathName().toRawUTF8(), "r");
    if (f == nullptr)
        return text;
    text.resize (limit);
    const auto n = std::fread (text.data(), 1, limit, f);
    std::fclose (f);
    text.resize (n);
    return text;
}

bool readInteger (const juce::File& file, std::int64_t& value)
{
    // On false `value` is left as it was; a missing file ends up here as empty text.
    const auto text = juce::String (readBounded (file, 64)).trim();
    if (text.isEmpty() || ! text.containsOnly ("-0123456789"))
        return false;
    value = text.getLargeIntValue();
    return true;
}

// The numbered children "<prefix>N" of a folder, in numeric order.
std::vector<juce::File> numberedChildren (const juce::File& folder, const juce::String& prefix)
{
    // The map sorts by number, which puts cpu10 after cpu9 rather than after cpu1. The digit test
    // drops neighbours such as "cpufreq" and "cpuidle" that the wildcard also matches.
    std::map<int, juce::File> found;
    for (const auto& child : folder.findChildFiles (juce::File::findDirectories | juce::File::ignoreHiddenFiles, false,
                                                    prefix + "*"))
    {
        const auto suffix = child.getFileName().substring (prefix.length());
        if (suffix.isNotEmpty() && suffix.containsOnly ("0123456789"))
            found.emplace (suffix.getIntValue(), child);
    }
    std::vector<juce::File> out;
    for (auto& entry : found)
        out.push_back (entry.second);
    return out;
}

juce::File cpuFolder (const EnvSampler::Sources& s) { return s.sys.getChildFile ("devices/system/cpu"); }

// The value after ':' of every cpuinfo line whose key is `key`.
juce::StringArray cpuinfoValues (const EnvSampler::Sources& s, const juce::String& key)
{
    juce::StringArray values;
    juce::StringArray lines;
    // cpuinfo repeats a block for each processor and can outgrow the default bound on large
    // machines, hence the higher one.
    lines.addLines (juce::String (readBounded (s.proc.getChildFile ("cpuinfo"), 1 << 20)));
    for (const auto& line : lines)
        if (line.upToFirstOccurrenceOf (":", false, false).trim() == key)
            values.add (line.fromFirstOccurrenceOf (":", false, false).trim());
    return values;
}

double elapsedUs (std::uint64_t fromNanos) { return (double) (platform::nowNanos() - fromNanos) / 1000.0; }

std::uint64_t processCpu100ns()
{
    timespec ts {};
    if (::clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &ts) != 0)
        return 0;
    // In units of 100 ns: 1.5 s is 10000000 + 5000000 = 15000000. The clock covers all threads of
    // the process.
    return (std::uint64_t) ts.tv_sec * 10000000ull + (std::uint64_t) ts.tv_nsec / 100ull;
}

int popcount64 (std::uint64_t v) { return __builtin_popcountll (v); }
} // namespace

//==============================================================================
std::vector<float> EnvSampler::readFrequenciesMhz (const Sources& s, juce::String& why)
{
    std::vector<float> mhz;
    for (const auto& cpu : numberedChildren (cpuFolder (s), "cpu"))
    {
        std::int64_t khz = 0;
        // One unreadable core discards the whole list, so the result never mixes the two sources
        // or shifts cores to wrong positions. Values are in kHz: 3400000 becomes 3400 MHz.
        if (! readInteger (cpu.getChildFile ("cpufreq/scaling_cur_freq"), khz) || khz <= 0)
        {
            mhz.clear();
            break;
        }
        mhz.push_back ((float) ((double) khz / 1000.0));
    }
    if (! mhz.empty())
        return mhz;

    for (const auto& value : cpuinfoValues (s, "cpu MHz"))
    {
        const auto v = value.getDoubleValue();
        if (v > 0.0)
            mhz.push_back ((float) v);
    }
    // `why` is written only when both sources fail; otherwise the caller's text stays untouched.
    if (mhz.empty())
        why = "frequency: no cpufreq scaling_cur_freq and no \"cpu MHz\" in cpuinfo";
    return mhz;
}

std::vector<float> EnvSampler::readTemperaturesK (const Sources& s, juce::String& why)
{
    std::vector<float> kelvin;
    const auto add = [&kelvin] (const juce::File& file)
    {
        std::int64_t milli = 0;
        // Sensors report millidegrees Celsius; a value outside -100..200 C is a broken one.
        if (readInteger (file, milli) && milli > -100000 && milli < 200000)
            kelvin.push_back ((float) ((double) milli / 1000.0 + 273.15));
    };

    for (const auto& zone : numberedChildren (s.sys.getChildFile ("class/thermal"), "thermal_zone"))
        add (zone.getChildFile ("temp"));

    // The hwmon sensors are a fallback, used only when no thermal zone gave a usable value.
    if (kelvin.empty())
    {
        for (const auto& hwmon : numberedChildren (s.sys.getChildFile ("class/hwmon"), "hwmon"))
        {
            std::map<int, juce::File> inputs;
            // getIntValue() stops at the first non-digit, so "temp10_input" sorts as 10, after
            // "temp2_input".
            for (const auto& f : hwmon.findChildFiles (juce::File::findFiles, false, "temp*_input"))
                inputs.emplace (f.getFileName().fromFirstOccurrenceOf ("temp", false, false).getIntValue(), f);
            for (auto& input : inputs)
                add (input.second);
        }
    }
    if (kelvin.empty())
        why = "temperature: no sensor under /sys/class/thermal or /sys/class/hwmon";
    return kelvin;
}

std::int64_t EnvSampler::readThrottleCount (const Sources& s)
{
    // -1 stands for "no counter readable", which differs from a count of 0. The max() below lifts
    // it to 0 at the first counter: 3 and 4 add up to 7, not 6.
    std::int64_t total = -1;
    for (const auto& cpu : numberedChildren (cpuFolder (s), "cpu"))
    {
        std::int64_t count = 0;
        if (readInteger (cpu.getChildFile ("thermal_throttle/core_throttle_count"), count) && count >= 0)
            total = std::max<std::int64_t> (total, 0) + count;
    }
    return total;
}

std::int32_t EnvSampler::readBaseMhz (const Sources& s)
{
    // Only some cpufreq drivers publish a base frequency (kHz); without it no throttle
    // inference is possible, which 0 says.
    std::int64_t khz = 0;
    // The first core's value stands for the whole machine; the range is tested before the cast
    // narrows it.
    if (readInteger (cpuFolder (s).getChildFile ("cpu0/cpufreq/base_frequency"), khz) && khz > 0
        && khz / 1000 <= std::numeric_limits<std::int32_t>::max())
        return (std::int32_t) (khz / 1000);
    return 0;
}

juce::String EnvSampler::readCpuBrand (const Sources& s)
{
    // The name of this field differs between processor architectures; the first key with a
    // non-empty first value wins.
    for (const auto* key : { "model name", "Hardware", "cpu model" })
    {
        const auto values = cpuinfoValues (s, key);
        if (! values.isEmpty() && values[0].isNotEmpty())
            return values[0];
    }
    return {};
}

EnvSampler::StaticInfo EnvSampler::readStaticInfo() { return readStaticInfo (Sources {}); }

EnvSampler::StaticInfo EnvSampler::readStaticInfo (const Sources& s)
{
    StaticInfo info;
    info.implementation = implementationName;
    info.regBaseMhz = readBaseMhz (s);
    info.cpuBrand = readCpuBrand (s);

    juce::StringArray missing;
    const auto stat = SystemCpuSampler::parseProcStat (readBounded (s.proc.getChildFile ("stat")).c_str());
    // Only per-core lines in /proc/stat decide availability; everything else is merely listed as
    // missing in the note.
    info.available = ! stat.empty();
    if (! info.available)
        missing.add ("busy time: no per-core lines in /proc/stat");

    juce::String why;
    // Called for `why` alone, the readings are dropped. `why` is cleared before the next call
    // because success does not reset it, and the empty reasons are removed before joining.
    readFrequenciesMhz (s, why);
    missing.add (why);
    why.clear();
    readTemperaturesK (s, why);
    missing.add (why);
    if (info.regBaseMhz <= 0)
        missing.add ("base frequency: cpufreq publishes no base_frequency (no throttle inference)");
    missing.add ("power scheme and gpu interrupt state: not read on this platform");
    missing.removeEmptyStrings();

    info.note = (info.available ? "procfs/sysfs sampler; missing: " : "sampler unavailable; missing: ")
                + missing.joinIntoString ("; ");
    return info;
}

std::uint64_t EnvSampler::confinedMask (std::uint64_t allowed, std::uint64_t audioCoresMask)
{
    if (audioCoresMask == 0)
        return 0;
    // Allowed 0xF with audio cores 0x3 leaves 0xC. When every allowed core is an audio core the
    // result is 0, which run() takes as "do not confine", since a thread needs at least one core.
    return allowed & ~audioCoresMask;
}

//==============================================================================
struct EnvSampler::Reader::Impl
{
    Sources sources;
    bool thermal = false, foreign = false;
    std::int32_t baseMhz = 0;
    // Empty until the first read(), and empty again after a tick that could not parse /proc/stat;
    // the tick after that has no valid load figures either.
    std::vector<SystemCpuSampler::CoreTimes> previousCores;
    std::uint64_t previousProcess = 0;
    std::uint64_t previousNanos = 0;
    std::int64_t previousThrottle = -1;
    std::unique_ptr<ForeignProcessMonitor> monitor;
};

EnvSampler::Reader::Reader (Sources s, bool thermal, bool foreign, std::int32_t baseMhz)
    : impl (std::make_shared<Impl>())
{
    impl->sources = std::move (s);
    impl->thermal = thermal;
    impl->foreign = foreign;
    impl->baseMhz = baseMhz;
    // The monitor is needed only when the sources bring no process list of their own.
    if (foreign && ! impl->sources.foreignProcesses)
        impl->monitor = std::make_unique<ForeignProcessMonitor>();
}

// Takes one reading and stores its counters as the base of the next. The first call, or one where
// the number of cores has changed, leaves `valid` false but still fills in frequencies and
// whatever else is switched on.
EnvSampler::Tick EnvSampler::Reader::read (juce::StringArray* thermalEvents)
{
    auto& d = *impl;
    Tick tick;
    const auto tickStart = platform::nowNanos();

    auto t = platform::nowNanos();
    const auto cores = SystemCpuSampler::parseProcStat (readBounded (d.sources.proc.getChildFile ("stat")).c_str());
    const auto process = processCpu100ns();
    // Taken right after the counters, so that the interval passed to compute() belongs to them; it
    // is divided by 100 to match the 100 ns units of the process time.
    const auto now = platform::nowNanos();
    tick.ntqsiCostUs = elapsedUs (t);

    const bool primed = ! d.previousCores.empty() && d.previousCores.size() == cores.size();
    if (primed)
    {
        const auto r = SystemCpuSampler::compute (d.previousCores, cores, process >= d.previousProcess ? process - d.previousProcess : 0,
                                                  (double) (now - d.previousNanos) / 100.0);
        if (r.valid)
        {
            tick.valid = true;
            tick.coreBusyPct.assign (r.perCoreBusyPct.begin(), r.perCoreBusyPct.begin() + r.numCores);
            tick.hostCpuPct = r.hostCpuPct;
            for (int i = 0; i < r.numCores; ++i)
            {
                const auto& a = d.previousCores[(size_t) i];
                const auto& b = cores[(size_t) i];
                // A counter that went backwards counts as no progress instead of wrapping to a
                // huge unsigned difference.
                const auto delta = [] (std::uint64_t x, std::uint64_t y) { return y >= x ? y - x : 0ull; };
                const auto total = delta (a.idle, b.idle) + delta (a.system, b.system) + delta (a.user, b.user)
                                   + delta (a.other, b.other) + delta (a.nice, b.nice);
                // The interrupt share of the core's time: 4 irq units against a total of 200 give
                // 2 percent. The cap holds it at 100, and a core without progress gets 0.
                tick.coreDpcPct.push_back (total > 0 ? (float) std::min (100.0, (double) delta (a.irq, b.irq) * 100.0 / (double) total)
                                                     : 0.0f);
            }
        }
    }
    // Stored even when this tick was not valid, so the next one always measures from here.
    d.previousCores = cores;
    d.previousProcess = process;
    d.previousNanos = now;

    t = platform::nowNanos();
    juce::String why;
    tick.effectiveMhz = readFrequenciesMhz (d.sources, why);
    // Relative to the base frequency, so boost goes above 100: 4500 MHz on a base of 3600 is 125.
    // Without a base the list stays empty.
    if (d.baseMhz > 0)
        for (auto mhz : tick.effectiveMhz)
            tick.perfPct.push_back (mhz * 100.0f / (float) d.baseMhz);
    tick.pdhCostUs = elapsedUs (t);

    if (d.thermal)
    {
        t = platform::nowNanos();
        tick.zoneTempK = readTemperaturesK (d.sources, why);
        const auto throttle = readThrottleCount (d.sources);
        // Both counts must be known, so the first reading only sets the base. A rise from 7 to 9
        // is logged as "core_throttle_count+2".
        if (throttle >= 0 && d.previousThrottle >= 0 && throttle > d.previousThrottle)
        {
            tick.throttleReasons.push_back (1);
            if (thermalEvents != nullptr)
                thermalEvents->add ("core_throttle_count+" + juce::String (throttle - d.previousThrottle));
        }
        d.previousThrottle = throttle;
        tick.thermalCostUs = elapsedUs (t);
    }

    if (d.foreign)
    {
        t = platform::nowNanos();
        if (d.sources.foreignProcesses)
            tick.foreignProcesses = d.sources.foreignProcesses();
        else if (d.monitor != nullptr)
            for (const auto& e : d.monitor->sample (-1, (unsigned) ::getpid()))
                tick.foreignProcesses.push_back ({ e.name, e.cpuPercent });
        tick.toolhelpCostUs = elapsedUs (t);
    }

    tick.wallUs = elapsedUs (tickStart);
    return tick;
}

//==============================================================================
EnvSampler::EnvSampler() : EnvSampler (Sources {}) {}

EnvSampler::EnvSampler (Sources s) : sources (std::move (s)) {}

EnvSampler::~EnvSampler() { stop(); }

void EnvSampler::start (const Settings& settings)
{
    // Ends and joins an earlier run, discarding its result, so the members below can be reset
    // while no other thread uses them.
    stop();
    window = {};
    stopRequested = false;
    started = true;

    if (! settings.sampling)
    {
        // `started` is already true, so stop() returns this reason rather than "not_started".
        window.unavailableReason = "unavailable(sampling_off)";
        return;
    }
    thread = std::thread ([this, settings] { run (settings); });
}

EnvSampler::WindowResult EnvSampler::stop()
{
    {
        // Setting the flag under the lock means the thread cannot test it, miss the change and
        // then sleep through the notification. The lock is released before join(), because run()
        // needs it to finish.
        const std::lock_guard<std::mutex> guard (lock);
        stopRequested = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();

    if (! started)
    {
        WindowResult none;
        none.unavailableReason = "unavailable(not_started)";
        return none;
    }
    started = false;
    // The join has made the thread's result visible here. A second stop() without a start()
    // returns "not_started" instead of the emptied window.
    return std::move (window);
}

void EnvSampler::run (Settings settings)
{
    // Off the audio cores first, before the first reading touches anything.
    WindowResult w;
    cpu_set_t set;
    CPU_ZERO (&set);
    std::uint64_t allowed = 0;
    // Masks cover processors 0 to 63. If the query fails, `allowed` stays 0 and no confinement is
    // tried.
    if (::pthread_getaffinity_np (::pthread_self(), sizeof (set), &set) == 0)
        for (int i = 0; i < 64; ++i)
            if (CPU_ISSET (i, &set))
                allowed |= 1ull << i;

    if (const auto mask = confinedMask (allowed, settings.audioCoresMask); mask != 0)
    {
        cpu_set_t confined;
        CPU_ZERO (&confined);
        for (int i = 0; i < 64; ++i)
            if ((mask >> i) & 1u)
                CPU_SET (i, &confined);
        if (::pthread_setaffinity_np (::pthread_self(), sizeof (confined), &confined) == 0)
        {
            // Narrowed only on success, so the mask and overlap report where the thread can really
            // run: with 0xFF allowed and audio cores 0x3, the overlap is 0 when confined and 2
            // when the call fails.
            allowed = mask;
            w.confined = true;
        }
    }
    w.affinityMask = allowed;
    w.audioCoreOverlap = (std::uint32_t) popcount64 (allowed & settings.audioCoresMask);

    // On Linux a thread id makes setpriority() act on this thread alone, leaving the rest of the
    // process at its priority. The value is read back, so the text shows what is in force.
    const auto tid = (id_t) ::syscall (SYS_gettid);
    ::setpriority (PRIO_PROCESS, tid, 19);
    w.priority = "SCHED_OTHER nice=" + juce::String (::getpriority (PRIO_PROCESS, tid));

    // Only what the ticks need: the thermal sensors are not touched unless polling is on.
    if (SystemCpuSampler::parseProcStat (readBounded (sources.proc.getChildFile ("stat")).c_str()).empty())
    {
        w.unavailableReason = "unavailable(no per-core lines in /proc/stat)";
        const std::lock_guard<std::mutex> guard (lock);
        window = std::move (w);
        return;
    }
    w.available = true;

    Reader reader (sources, settings.thermal, settings.foreign, readBaseMhz (sources));
    juce::StringArray events;
    // The tick is dropped because it has nothing to compare with.
    reader.read (&events); // primes the counters

    // At least one millisecond, so a zero or negative setting can neither spin the loop nor divide
    // by zero below.
    const auto period = (std::uint64_t) std::max (1, settings.periodMs) * 1000000ull;
    auto next = platform::nowNanos() + period;
    std::unique_lock<std::mutex> guard (lock);
    for (;;)
    {
        const auto now = platform::nowNanos();
        if (now < next)
        {
            // The wait may end early, so the clock is checked again before a tick is taken; a stop
            // request ends it at once.
            wake.wait_for (guard, std::chrono::nanoseconds (next - now), [this] { return stopRequested; });
            if (stopRequested)
                break;
            continue;
        }
        // Reading files can be slow, so the lock is released meanwhile and stop() can set its flag
        // without waiting for the tick.
        guard.unlock();
        auto tick = reader.read (&events);
        guard.lock();
        w.ticks.push_back (std::move (tick));

        // A tick that overran whole periods (a stalled machine) counts them as missed.
        const auto after = platform::nowNanos();
        next += period;
        if (after > next)
        {
            // With a period of 100 ms, a tick due at 100 that ends at 350 has `next` at 200: 150 /
            // 100 + 1 = 2 slots are missed and the next tick is due at 400, still on the original
            // grid.
            const auto skipped = (after - next) / period + 1;
            w.ticksMissed += (std::uint32_t) skipped;
            next += skipped * period;
        }
        // A stop request made during the reading found nobody waiting, so the flag is tested here.
        if (stopRequested)
            break;
    }
    w.thermalEvents = events;
    window = std::move (w);
}

} // namespace ko
