/*
 * Moves timing records from the probe's ring into per-metric sample lists and reduces them to
 * statistics. startWindow() resets the state, decides from the clock facts which series can be
 * fed, and starts the thread, whose loop calls drainOnce() after each wait. A drain converts ticks
 * to microseconds and advances the read position. stopAndCollect() joins the thread before
 * draining the rest itself, so the unlocked result and counters are never used by two threads at
 * once.
 */
#include "ProbeAggregator.h"

#include "Probe/ThreadCpuClock.h"
#include "Probe/TscClock.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace ko
{

namespace
{
using Ladder = FixedHistogram::Ladder;

// Ties a series slot to its name, its histogram ladder and the group whose availability it shares.
// The own group also needs a CPU reading for each block.
struct SeriesShape
{
    int index;
    const char* name;
    Ladder ladder;
    bool ownGroup;
};

// In the order the window start sets them up: the wall group, then the own group.
constexpr SeriesShape seriesShapes[ProbeAggregator::numSeries] = {
    { ProbeAggregator::wallUs, "wall_us", Ladder::dur_us_v1, false },
    { ProbeAggregator::joinUs, "join_us", Ladder::dur_us_v1, false },
    { ProbeAggregator::tailUs, "tail_us", Ladder::dur_us_v1, false },
    { ProbeAggregator::wakeUs, "wake_us", Ladder::wake_us_v1, false },
    { ProbeAggregator::wallUsRaw, "wall_us_raw", Ladder::dur_us_v1, false },
    { ProbeAggregator::ownUs, "own_us", Ladder::dur_us_v1, true },
    { ProbeAggregator::ownUsRaw, "own_us_raw", Ladder::dur_us_v1, true },
    { ProbeAggregator::offcpuUs, "offcpu_us", Ladder::stall_us_v1, true },
    { ProbeAggregator::stallUs, "stall_us", Ladder::stall_us_v1, true },
    { ProbeAggregator::stallUsRaw, "stall_us_raw", Ladder::stall_us_v1, true },
};

constexpr const char* windowedReason
    = "windowed_gap_cpu_term_unavailable(block_record_carries_no_absolute_cpu_endpoints)";

// The drain should compete as little as possible with the audio and worker threads. On
// Linux nice is per thread, so this lowers only the calling one; refusal changes nothing.
void lowerCurrentThreadToUtility()
{
    constexpr int utilityNice = 10;
    ::setpriority (PRIO_PROCESS, static_cast<id_t> (::syscall (SYS_gettid)), utilityNice);
}

// An empty whole gives 0 rather than a division by zero, so the rates of an empty window read as
// 0.
double ratio (std::uint64_t part, std::uint64_t whole)
{
    return whole == 0 ? 0.0 : static_cast<double> (part) / static_cast<double> (whole);
}
} // namespace

ProbeAggregator::ProbeAggregator (BlockProbe& p)
    : juce::Thread (threadName),
      probe (p)
{
}

// Joins the thread while the members it works on still exist; the base class destructor runs only
// after they are gone.
ProbeAggregator::~ProbeAggregator()
{
    stopDrainThread();
}

//==============================================================================
void ProbeAggregator::stopDrainThread()
{
    // A drain reads at most one ring's worth of records and never blocks, so the thread
    // always ends soon after it is asked to; killing it could leave it mid-write in the
    // result (and holding the allocator's lock). Ask, wake it, and wait.
    signalThreadShouldExit();
    // The exit flag must be set before this wake-up. Otherwise the thread could wake, find no
    // request and go back to waiting for a full period.
    notify();

    while (! waitForThreadToExit (stopWaitMs))
        DBG ("ko-probe-drain still finishing a drain after " << stopWaitMs << " ms; waiting on");
}

void ProbeAggregator::startWindow (const Options& newOptions)
{
    // A thread left from an earlier window must end before the options and the result are replaced
    // under it.
    stopDrainThread();

    options = newOptions;
    result = Result {};

    // Reading starts at the probe's current tail, which is why the probe has to be reset before
    // the window starts.
    readPosition = probe.readTail();
    measuredCount = cpuZeroDeltaCount = migratedCount = relatchedCount = negativeStallCount = 0;
    ownUnavailableReason = {};
    forcedOffReason = {};
    residuals.clear();
    // Reserving avoids reallocation during drains. It is not a limit: further samples still go in
    // and the vector grows.
    residuals.reserve (static_cast<std::size_t> (options.seriesCapacity));

    const auto& timebase = TscClock::facts();
    const auto rate = options.ticksPerSecond > 0.0 ? options.ticksPerSecond : timebase.tscHz;
    // Microseconds per tick: a rate of 2,000,000,000 ticks per second gives 0.0005, so 3000 ticks
    // become 1.5 us. An unusable rate leaves 0, which the check below turns into unavailable
    // series.
    usPerTick = rate > 0.0 ? 1.0e6 / rate : 0.0;

    bool wallAvailable = false;
    juce::String wallReason;
    ownAvailable = false;

    // Without a usable timebase no tick count can become a time, so both groups are unavailable
    // for the same reason. Records are still drained and counted.
    if (! timebase.exact || timebase.tscHz <= 0.0 || usPerTick <= 0.0)
    {
        wallReason = timebase.note.isNotEmpty() ? timebase.note : juce::String ("timebase_unusable");
        ownUnavailableReason = wallReason;
    }
    else
    {
        wallAvailable = true;
        const auto& cpuClock = ThreadCpuClock::facts();

        if (cpuClock.mode == ThreadCpuClock::perBlock)
        {
            ownAvailable = true;
        }
        else if (cpuClock.mode == ThreadCpuClock::windowed)
        {
            // Windowed mode cannot supply the CPU term for a single block, so the own group is
            // marked unavailable and the CPU clock is forced off with the same reason. The wall
            // group is not affected.
            ownUnavailableReason = windowedReason;
            forcedOffReason = windowedReason;
            ThreadCpuClock::forceOff (forcedOffReason);
        }
        else
        {
            ownUnavailableReason = cpuClock.reason.isNotEmpty() ? cpuClock.reason : juce::String ("cpu_mode_off");
        }
    }

    for (const auto& shape : seriesShapes)
    {
        // The slot comes from the shape's index, not from its place in the table: join_us is
        // second in the table but goes to slot 3.
        auto& s = result.series[static_cast<std::size_t> (shape.index)];
        s.name = shape.name;
        s.available = shape.ownGroup ? ownAvailable : wallAvailable;
        s.unavailableReason = s.available ? juce::String() : (shape.ownGroup ? ownUnavailableReason : wallReason);
        s.hist.reset (shape.ladder);
        s.samples.clear();
        s.samples.reserve (static_cast<std::size_t> (options.seriesCapacity));
    }

    result.wallAvailable = wallAvailable;

    // Starts last, because the thread uses everything set up above.
    startThread();
}

void ProbeAggregator::run()
{
    lowerCurrentThreadToUtility();

    while (! threadShouldExit())
    {
        wait (drainWaitMs());

        // Leaves without a drain when asked to stop; stopAndCollect() reads what remains.
        if (threadShouldExit())
            return;

        drainOnce();
    }
}

//==============================================================================
void ProbeAggregator::addSample (int index, double value)
{
    auto& s = result.series[static_cast<std::size_t> (index)];
    s.samples.push_back (value);
    s.hist.add (value); // ignores a NaN
}

void ProbeAggregator::drainOnce()
{
    // Only the head read here bounds this drain, so it reads at most one ring's worth.
    const auto h = probe.readHead();
    auto i = readPosition;

    // The signed difference keeps the comparison right when the 32-bit positions wrap: with i at
    // 4294967294 and h at 1, the result is 3 records to read. A head that is not past i gives zero
    // or less and ends the loop.
    while (static_cast<std::int32_t> (h - i) >= 1)
    {
        BlockProbe::RecordData r;
        const auto read = probe.readRecord (i, r);

        if (read == BlockProbe::ReadResult::inProgress)
            break; // the writer is inside this slot: the next drain retries it

        if (read != BlockProbe::ReadResult::ok)
        {
            // Torn, or a complete record of another pass over the ring (a slot still
            // zero from the reset, or one ring older): never taken as this position's.
            ++result.ringTorn;
            ++i;
            continue;
        }

        ++result.blocksObserved;
        // Runs before the category filter, so an override also sees records that yield no samples.
        // During the final drain it is called on the thread that runs stopAndCollect().
        recordAccepted (r);

        // Counted for every category, unlike the migrations below, which count measured blocks
        // only.
        if (r.hasFlag (BlockProbe::wakeRelatched))
            ++relatchedCount;

        if (r.category() != BlockCategory::measured)
        {
            ++i;
            continue;
        }

        ++measuredCount;
        ++result.coreClassBlocksUnknown;
        if (r.hasFlag (BlockProbe::migrated))
            ++migratedCount;

        if (! result.series[wallUs].available)
        {
            ++i;
            continue;
        }

        // Signed arithmetic, because a reading can be smaller than the calibrated overhead: 100
        // ticks less 120 must give -20, not a huge unsigned number. Negative values are kept as
        // samples.
        const auto wallNet
            = static_cast<std::int64_t> (r.wallTicks) - static_cast<std::int64_t> (options.wallOverheadTicks);
        const auto wallValue = static_cast<double> (wallNet) * usPerTick;

        addSample (wallUs, wallValue);
        addSample (wallUsRaw, static_cast<double> (r.wallTicks) * usPerTick);
        addSample (joinUs, static_cast<double> (r.joinTicks) * usPerTick);
        addSample (tailUs, static_cast<double> (r.tailTicks) * usPerTick);
        addSample (wakeUs, static_cast<double> (r.wakeLatenessTicks) * usPerTick);

        if (ownAvailable)
        {
            // Without a CPU reading the block adds nothing to the own group. Its wall samples are
            // already in, so the own series can be shorter than the wall series and their
            // positions need not match.
            if (r.hasFlag (BlockProbe::cpuNotSampled) || r.cpuTicks == 0)
            {
                ++cpuZeroDeltaCount;
            }
            else
            {
                const auto ownNet
                    = static_cast<std::int64_t> (r.cpuTicks) - static_cast<std::int64_t> (options.ownOverheadTicks);
                // Off-CPU time is wall less own, and stall is what remains after the join. With
                // wall 1000, CPU 700, join 200 and overheads of 20 and 10 ticks, wallNet is 980,
                // ownNet 690, offcpu 290 and stall 90, while the raw stall is 100.
                const auto offcpu = wallNet - ownNet;
                const auto stall = offcpu - static_cast<std::int64_t> (r.joinTicks);
                const auto stallRaw = static_cast<std::int64_t> (r.wallTicks) - static_cast<std::int64_t> (r.cpuTicks)
                    - static_cast<std::int64_t> (r.joinTicks);

                const auto ownValue = static_cast<double> (ownNet) * usPerTick;
                const auto offcpuValue = static_cast<double> (offcpu) * usPerTick;

                addSample (ownUs, ownValue);
                addSample (ownUsRaw, static_cast<double> (r.cpuTicks) * usPerTick);
                addSample (offcpuUs, offcpuValue);
                addSample (stallUs, static_cast<double> (stall) * usPerTick);
                addSample (stallUsRaw, static_cast<double> (stallRaw) * usPerTick);

                if (stall < 0)
                    ++negativeStallCount;

                // In ticks the three terms cancel exactly, so this residual holds only the
                // floating-point rounding of the conversion.
                residuals.push_back (std::abs ((wallValue - ownValue) - offcpuValue));
            }
        }

        ++i;
    }

    // After an early break this still points at the unfinished slot, so the next drain begins
    // there.
    readPosition = i;
    probe.publishTail (i);
}

ProbeAggregator::Result ProbeAggregator::stopAndCollect()
{
    stopDrainThread();
    drainOnce();

    result.ringDropped = probe.getDropped();
    result.ringHighWater = probe.getHighWater();
    result.blocksByCategory = probe.getBlocksByCategory();

    // Both rates are shares of the measured blocks, not of all observed ones. The zero-delta rate
    // stays 0 while the own group is unavailable, because nothing is counted then.
    result.cpuZeroDeltaRate = ratio (cpuZeroDeltaCount, measuredCount);
    result.migrationRate = ratio (migratedCount, measuredCount);
    result.wakeRelatchCount = static_cast<std::uint32_t> (relatchedCount);

    // Must come before the stall percentile below, since nearestRank() expects sorted samples.
    for (auto& s : result.series)
        finishSeries (s);

    const auto& stall = result.series[stallUs];
    if (! stall.samples.empty())
    {
        result.stallNegativeRate = ratio (negativeStallCount, stall.samples.size());
        // The low tail of the stalls: for 150 samples the rank is ceil(1.5) = 2, the second lowest
        // value.
        result.stallNegativeP01 = stall.available ? nearestRank (stall.samples, 0.01) : 0.0;
    }
    else
    {
        result.stallNegativeRate = 0.0;
        result.stallNegativeP01 = 0.0;
    }

    if (! residuals.empty())
    {
        std::sort (residuals.begin(), residuals.end());
        result.decompositionResidualP99 = nearestRank (residuals, 0.99);
    }

    return result;
}

//==============================================================================
double ProbeAggregator::nearestRank (const std::vector<double>& ascending, double q) noexcept
{
    if (ascending.empty())
        return 0.0;

    const auto n = static_cast<double> (ascending.size());
    // For 10 samples, q = 0.95 gives ceil(9.5) = 10, the largest, and q = 0.5 gives the fifth. The
    // lower bound keeps q = 0 from producing rank 0 and an index below the list.
    const auto rank = std::clamp (std::ceil (n * q), 1.0, n);
    return ascending[static_cast<std::size_t> (rank) - 1];
}

void ProbeAggregator::finishSeries (MetricSeries& s)
{
    if (! s.available)
    {
        s.samples.clear();
        return;
    }

    // Set before the early return, so an available series without samples reports a count of 0 and
    // leaves its other statistics at their defaults.
    s.count = static_cast<double> (s.samples.size());
    if (s.samples.empty())
        return;

    std::sort (s.samples.begin(), s.samples.end());
    const auto n = s.samples.size();
    s.min = s.samples.front();
    s.max = s.samples.back();

    double sum = 0.0;
    for (const auto x : s.samples)
        sum += x;
    s.mean = sum / static_cast<double> (n);

    if (n >= 2)
    {
        double squares = 0.0;
        for (const auto x : s.samples)
            squares += (x - s.mean) * (x - s.mean);
        s.stdev = std::sqrt (squares / static_cast<double> (n));
    }
    else
    {
        s.stdev = 0.0;
    }

    s.p50 = nearestRank (s.samples, 0.5);
    s.p90 = nearestRank (s.samples, 0.9);
    s.p95 = nearestRank (s.samples, 0.95);
    s.p99 = nearestRank (s.samples, 0.99);
    // With fewer than 1000 samples the rank rounds up to the last one, so this equals the maximum.
    s.p999 = nearestRank (s.samples, 0.999);
}

} // namespace ko
