/*
 * Measures processor load over a window by subtracting two readings of counters that only have
 * meaning as differences. begin() stores the first reading and arms the sampler; end() takes the
 * second, disarms it and passes both to compute(), which turns the differences into percentages.
 * Process and wall time are both in units of 100 ns, while core ticks stay in the kernel's unit
 * because only their ratios are used.
 */
#include "Tuning/SystemCpuSampler.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace ko
{
namespace
{
bool snapshotCores (std::vector<SystemCpuSampler::CoreTimes>& out)
{
    // /proc/stat of a machine with 64 cores is a few kilobytes.
    std::FILE* f = std::fopen ("/proc/stat", "r");
    if (f == nullptr)
        return false;
    // Reading at most size() - 1 bytes keeps the terminator written at text[n] inside the buffer
    // even when the file fills it.
    std::vector<char> text (1 << 16);
    const auto n = std::fread (text.data(), 1, text.size() - 1, f);
    std::fclose (f);
    text[n] = 0;
    out = SystemCpuSampler::parseProcStat (text.data());
    return ! out.empty();
}

bool snapshotProcess (std::uint64_t& out100ns)
{
    timespec ts {};
    if (::clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &ts) != 0)
        return false;
    // 2 s and 500 ns become 20000000 + 5 = 20000005 units.
    out100ns = (std::uint64_t) ts.tv_sec * 10000000ull + (std::uint64_t) ts.tv_nsec / 100ull;
    return true;
}
} // namespace

std::vector<SystemCpuSampler::CoreTimes> SystemCpuSampler::parseProcStat (const char* text)
{
    std::vector<CoreTimes> cores;
    for (const char* line = text; line != nullptr && *line != 0;)
    {
        // Only "cpuN ..." lines: the first "cpu " line is the machine's total.
        if (std::strncmp (line, "cpu", 3) == 0 && line[3] >= '0' && line[3] <= '9'
            && (int) cores.size() < maxCores)
        {
            const char* p = line + 3;
            while (*p >= '0' && *p <= '9')
                ++p;
            unsigned long long v[8] = {};
            int count = 0;
            // Stops at the first thing that is not a number, leaving count at the fields read and
            // the rest of v at zero.
            for (; count < 8; ++count)
            {
                char* end = nullptr;
                v[count] = std::strtoull (p, &end, 10);
                if (end == p)
                    break;
                p = end;
            }
            // The first four fields reach up to idle; a line with fewer cannot give a busy share
            // and is dropped.
            if (count >= 4)
            {
                // user nice system idle iowait irq softirq steal: waiting for I/O is idle
                // time, interrupts count as system time.
                CoreTimes c;
                c.user = v[0];
                c.nice = v[1];
                // For "cpu0 10 0 5 80 5 1 1 0" system is 7, idle 85 and irq 2. Since irq is
                // already inside system, compute() must not add it again.
                c.system = v[2] + v[5] + v[6] + v[7];
                c.idle = v[3] + v[4];
                c.irq = v[5] + v[6];
                cores.push_back (c);
            }
        }
        line = std::strchr (line, '\n');
        if (line != nullptr)
            ++line;
    }
    return cores;
}

void SystemCpuSampler::begin()
{
    std::vector<CoreTimes> cores;
    std::uint64_t process = 0;
    if (snapshotCores (cores) && snapshotProcess (process))
    {
        startCores = std::move (cores);
        startProcessTime = process;
        armed = true;
    }
    else
    {
        // A failed start also cancels a window opened earlier, so end() cannot pair with old
        // counters.
        armed = false;
    }
    // Taken after the counters here and before them in end(), so the time spent reading them stays
    // out of the wall time.
    startTimeMs = juce::Time::getMillisecondCounterHiRes();
}

SystemCpuSampler::Result SystemCpuSampler::end()
{
    if (! armed)
        return {};
    armed = false;
    const double now = juce::Time::getMillisecondCounterHiRes();
    std::vector<CoreTimes> cores;
    std::uint64_t process = 0;
    if (! snapshotCores (cores) || ! snapshotProcess (process))
        return {};
    // One millisecond is 10000 units of 100 ns.
    return compute (startCores, cores, process >= startProcessTime ? process - startProcessTime : 0,
                    (now - startTimeMs) * 10000.0);
}

SystemCpuSampler::Result SystemCpuSampler::compute (const std::vector<CoreTimes>& start,
                                                    const std::vector<CoreTimes>& finish,
                                                    std::uint64_t process100ns, double elapsed100ns)
{
    Result r;
    // Cores are matched by position, so a changed count makes the readings incomparable and the
    // result stays invalid.
    if (start.size() != finish.size() || start.empty())
        return r;

    const int n = (int) std::min<std::size_t> (start.size(), maxCores);
    // A counter that went backwards counts as no change instead of wrapping to a huge unsigned
    // value.
    const auto delta = [] (std::uint64_t a, std::uint64_t b) { return b >= a ? b - a : 0ull; };
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const auto& a = start[(size_t) i];
        const auto& b = finish[(size_t) i];
        const auto idle = delta (a.idle, b.idle);
        const auto total = idle + delta (a.system, b.system) + delta (a.user, b.user) + delta (a.other, b.other)
                           + delta (a.nice, b.nice);
        // A core without new ticks stays at 0 % but still counts in the average.
        if (total > 0)
        {
            // 150 idle ticks out of 200 give 25 %.
            const auto busy = (float) std::clamp ((double) (total - idle) * 100.0 / (double) total, 0.0, 100.0);
            r.perCoreBusyPct[(size_t) i] = busy;
            sum += busy;
            // On a tie the lower index wins; if no core was busy, coreMaxIndex stays -1.
            if (busy > r.coreMaxBusyPct)
            {
                r.coreMaxBusyPct = busy;
                r.coreMaxIndex = i;
            }
        }
    }
    r.numCores = n;
    r.coresAvgBusyPct = (float) (sum / n);
    // The share is of the whole machine: 2 s of process time in a 1 s window on 4 cores is 50 %.
    if (elapsed100ns > 0.0)
        r.hostCpuPct = (float) std::min (100.0, (double) process100ns * 100.0 / (elapsed100ns * n));
    r.valid = true;
    return r;
}
} // namespace ko
