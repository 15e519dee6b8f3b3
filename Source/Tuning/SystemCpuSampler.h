#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace ko
{
/** How busy each CPU core was, and how much CPU time this process used, over a window that
    the owner opens with begin() and closes with end(). Cores are read from the per-CPU lines
    of /proc/stat, the process time from the process CPU clock. Message thread; one sampler
    serves one owner. A failing read never raises: the window is reported unmeasured. */
class SystemCpuSampler
{
public:
    static constexpr int maxCores = 64;

    /** One core's cumulative ticks: idle, system, user, a fourth counter this platform never
        fills, and nice. */
    struct CoreTimes
    {
        std::uint64_t idle = 0, system = 0, user = 0, other = 0, nice = 0;
        std::uint64_t irq = 0; // hard and soft interrupt ticks, already counted in system
    };

    struct Result
    {
        bool valid = false;
        std::int32_t numCores = 0;
        std::array<float, maxCores> perCoreBusyPct {};
        float coresAvgBusyPct = 0.0f;
        float coreMaxBusyPct = 0.0f;
        std::int32_t coreMaxIndex = -1;
        float dpcMaxPct = 0.0f;
        std::int32_t dpcMaxIndex = -1;
        float hostCpuPct = 0.0f;
    };

    void begin();
    Result end();

    /** The window's figures from two snapshots (exposed for tests): `elapsed100ns` is the
        wall time of the window and `process100ns` the process CPU time used in it. */
    static Result compute (const std::vector<CoreTimes>& start, const std::vector<CoreTimes>& finish,
                           std::uint64_t process100ns, double elapsed100ns);

    /** The per-CPU lines of a /proc/stat text, first 64 cores; empty when there are none. */
    static std::vector<CoreTimes> parseProcStat (const char* text);

private:
    std::vector<CoreTimes> startCores;
    std::uint64_t startProcessTime = 0;
    double startTimeMs = 0.0;
    bool armed = false;
};
} // namespace ko
