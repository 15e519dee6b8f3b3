/*
 * Records block durations, late callbacks and output jumps on the device thread, and turns them
 * into statistics on a reader's thread. Two stores run side by side: a ring of recent tick counts,
 * which computeTimingStats copies and sorts, and a histogram of load in whole percent, which
 * collectBenchmark evaluates. Writers use relaxed atomics and do not wait for readers, so a
 * read-out taken during playback may mix blocks of slightly different age. The histogram fills
 * while histogramEnabled is set, whereas the ring and the overrun counters do not depend on it.
 */
#include "Rack/RackTimingStats.h"

#include "Platform/HostClock.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ko
{
namespace
{
double ticksToMs (double ticks)
{
    return ticks / static_cast<double> (platform::ticksPerSecond()) * 1000.0;
}

// Allocates, so it belongs on reader threads. Skipping zeros drops both unused entries and those
// left by recordEmptyBlock.
std::vector<std::uint64_t> nonZeroEntries (const std::array<std::atomic<std::uint64_t>, RackTimingStats::ringSize>& ring)
{
    std::vector<std::uint64_t> values;
    values.reserve (ring.size());

    for (const auto& entry : ring)
        if (const auto v = entry.load (std::memory_order_relaxed); v > 0)
            values.push_back (v);

    return values;
}

double medianMs (const std::array<std::atomic<std::uint64_t>, RackTimingStats::ringSize>& ring)
{
    auto values = nonZeroEntries (ring);

    if (values.empty())
        return 0.0;

    std::sort (values.begin(), values.end());
    // With an even count this takes the upper of the two middle values, the same element that the
    // p50 of computeTimingStats picks.
    return ticksToMs (static_cast<double> (values[values.size() / 2]));
}

template <typename Value>
void raiseTo (std::atomic<Value>& target, Value candidate) noexcept
{
    auto current = target.load (std::memory_order_relaxed);

    // A failed exchange reloads current, so the loop ends once the candidate is stored or a value
    // at least as large is already there.
    while (candidate > current && ! target.compare_exchange_weak (current, candidate, std::memory_order_relaxed))
    {
    }
}
} // namespace

RackTimingStats::ProcessBlockTimingStats RackTimingStats::computeTimingStats (double sampleRate, int blockSize) const
{
    ProcessBlockTimingStats stats;

    if (sampleRate > 0.0 && blockSize > 0)
        stats.budgetMs = static_cast<double> (blockSize) / sampleRate * 1000.0;

    auto values = nonZeroEntries (blockTicks);
    stats.samples = values.size();

    if (values.empty())
        return stats;

    std::sort (values.begin(), values.end());
    const auto h = static_cast<double> (values.size() - 1);
    const auto at = [&] (double p)
    {
        // Nearest rank on the sorted values: with 1024 entries h is 1023, so p95 rounds 971.85 to
        // index 972.
        const auto index = std::clamp (static_cast<long> (std::round (h * p)), 0L, static_cast<long> (h));
        return ticksToMs (static_cast<double> (values[static_cast<size_t> (index)]));
    };

    stats.p50Ms = at (0.5);
    stats.p95Ms = at (0.95);
    stats.p99Ms = at (0.99);
    stats.maxMs = ticksToMs (static_cast<double> (values.back()));

    double sum = 0.0, sumOfSquares = 0.0;

    for (const auto v : values)
    {
        const auto ms = ticksToMs (static_cast<double> (v));
        sum += ms;
        sumOfSquares += ms * ms;
    }

    const auto count = static_cast<double> (values.size());
    stats.meanMs = sum / count;
    // Rounding can push the difference slightly below zero when the blocks are nearly equal; the
    // clamp keeps the root from giving NaN.
    stats.stdDevMs = std::sqrt (std::max (0.0, sumOfSquares / count - stats.meanMs * stats.meanMs));

    stats.prepareMedianMs = medianMs (prepareTicks);
    stats.processMedianMs = medianMs (processTicks);
    // The three medians are taken independently and may come from different blocks, so their
    // difference can be negative and is held at 0.
    stats.restMs = std::max (0.0, stats.p50Ms - stats.prepareMedianMs - stats.processMedianMs);
    return stats;
}

void RackTimingStats::clearBenchmarkWindow() noexcept
{
    histogramEnabled.store (false, std::memory_order_release);
    for (auto& bucket : loadHistogram)
        bucket.store (0, std::memory_order_relaxed);
    histogramTotal.store (0, std::memory_order_relaxed);
    discontinuities.store (0, std::memory_order_relaxed);
    worstDelta.store (0.0f, std::memory_order_relaxed);
    blocksTimed.store (0, std::memory_order_relaxed);
    overruns.store (0, std::memory_order_relaxed);
    nearOverruns.store (0, std::memory_order_relaxed);
    lateCallbacks.store (0, std::memory_order_relaxed);
    maxLateMs.store (0.0f, std::memory_order_relaxed);
}

RackTimingStats::BenchmarkResult RackTimingStats::collectBenchmark() const
{
    BenchmarkResult result;
    result.clicks = discontinuities.load (std::memory_order_relaxed);
    result.worstDelta = worstDelta.load (std::memory_order_relaxed);

    std::array<std::uint64_t, histogramBuckets> counts {};
    std::uint64_t blocks = 0;

    // Blocks are summed from this local copy rather than taken from histogramTotal, so the
    // percentiles and the mean rest on the same counts even while recording goes on.
    for (int b = 0; b < histogramBuckets; ++b)
    {
        counts[(size_t) b] = loadHistogram[(size_t) b].load (std::memory_order_relaxed);
        blocks += counts[(size_t) b];
    }

    result.blocks = blocks;

    if (blocks == 0)
        return result;

    const auto percentile = [&] (double p)
    {
        const auto target = static_cast<std::uint64_t> (static_cast<double> (blocks) * p);
        std::uint64_t running = 0;

        for (int b = 0; b < histogramBuckets; ++b)
        {
            running += counts[(size_t) b];

            // Yields the bucket's lower edge in percent. With 60 blocks in bucket 20 and 40 in
            // bucket 35, p50 has target 50 and gives 20, while p95 has target 95 and gives 35.
            if (running >= target)
                return static_cast<double> (b);
        }

        return static_cast<double> (histogramBuckets - 1);
    };

    result.p50Pct = percentile (0.5);
    result.p95Pct = percentile (0.95);
    result.p99Pct = percentile (0.99);

    for (int b = histogramBuckets - 1; b >= 0; --b)
    {
        if (counts[(size_t) b] > 0)
        {
            result.maxPct = b;
            break;
        }
    }

    double sum = 0.0, sumOfSquares = 0.0;

    for (int b = 0; b < histogramBuckets; ++b)
    {
        // Bucket b holds loads from b up to b + 1 percent, so its middle stands for them. Ten
        // blocks each in buckets 20 and 30 give a mean of 25.5 and a jitter of 5. The last bucket
        // also holds everything above it, so extreme loads are understated.
        const auto centre = b + 0.5;
        const auto n = static_cast<double> (counts[(size_t) b]);
        sum += n * centre;
        sumOfSquares += n * centre * centre;

        // Bucket 100 includes a load of exactly 100 percent, which recordBlock does not count as
        // an overrun.
        if (b >= 100)
            result.overDeadline += counts[(size_t) b];
    }

    result.meanPct = sum / static_cast<double> (blocks);
    result.jitterPct = std::sqrt (std::max (0.0, sumOfSquares / static_cast<double> (blocks) - result.meanPct * result.meanPct));
    return result;
}

void RackTimingStats::noteCallbackArrival (std::uint64_t now, int numSamples, double sampleRate) noexcept
{
    // Skips the first callback and a changed block size, where the interval has no matching
    // period. The test on now also keeps the unsigned subtraction from wrapping.
    if (lastCallbackTicks != 0 && numSamples == lastBlockSamples && sampleRate > 0.0 && now > lastCallbackTicks)
    {
        const auto intervalMs = ticksToMs (static_cast<double> (now - lastCallbackTicks));
        const auto periodMs = numSamples * 1000.0 / sampleRate;

        // For 480 samples at 48 kHz the period is 10 ms: an interval of 16 ms counts as 6 ms late,
        // one of 14 ms does not count.
        if (intervalMs < 500.0 && intervalMs > 1.5 * periodMs)
        {
            lateCallbacks.fetch_add (1, std::memory_order_relaxed);
            raiseTo (maxLateMs, static_cast<float> (intervalMs - periodMs));
        }
    }

    lastCallbackTicks = now;
    lastBlockSamples = numSamples;
}

void RackTimingStats::recordEmptyBlock() noexcept
{
    // The index still advances, so empty blocks gradually push old figures out of the ring. Its
    // 32-bit overflow is seamless because ringSize is a power of two.
    const auto k = ringIndex.fetch_add (1, std::memory_order_relaxed) % ringSize;
    blockTicks[k].store (0, std::memory_order_relaxed);
}

void RackTimingStats::recordBlock (std::uint64_t tStart, std::uint64_t tPrepared, std::uint64_t tProcessed,
                                   std::uint64_t tEnd, int numSamples, double sampleRate, bool withPhases) noexcept
{
    // The stamps must be in ascending order, since the differences are unsigned. All entries of
    // one block share slot k.
    const auto k = ringIndex.fetch_add (1, std::memory_order_relaxed) % ringSize;
    blockTicks[k].store (tEnd - tStart, std::memory_order_relaxed);

    if (withPhases)
    {
        prepareTicks[k].store (tPrepared - tStart, std::memory_order_relaxed);
        processTicks[k].store (tProcessed - tPrepared, std::memory_order_relaxed);
    }

    // Load needs a period; the ring entries above are kept even without a valid rate.
    if (sampleRate <= 0.0)
        return;

    const auto period = numSamples / sampleRate;
    const auto elapsed = platform::nanosToSeconds (tEnd - tStart);
    const auto load = elapsed / period * 100.0;

    blocksTimed.fetch_add (1, std::memory_order_relaxed);

    // The two counters exclude each other. With a 10 ms period, 8.5 ms is a near overrun and 10.5
    // ms an overrun.
    if (elapsed > period)
        overruns.fetch_add (1, std::memory_order_relaxed);
    else if (load > 80.0)
        nearOverruns.fetch_add (1, std::memory_order_relaxed);

    if (histogramEnabled.load (std::memory_order_relaxed))
    {
        // Truncates to whole percent; a load of 350 lands in the last bucket, 300.
        const auto bucket = std::clamp (static_cast<int> (load), 0, histogramBuckets - 1);
        loadHistogram[(size_t) bucket].fetch_add (1, std::memory_order_relaxed);
        histogramTotal.fetch_add (1, std::memory_order_relaxed);
    }
}

void RackTimingStats::detectDiscontinuities (const juce::AudioBuffer<float>& output) noexcept
{
    const auto numChannels = std::min (maxDetectedOutputs, output.getNumChannels());
    const auto numSamples = output.getNumSamples();

    if (numSamples < 1)
        return;

    for (int c = 0; c < numChannels; ++c)
    {
        const auto* samples = output.getReadPointer (c);
        // Starting from the last sample of the previous block lets a jump right at the block edge
        // be found.
        auto previous = lastOutputSample[(size_t) c];
        float largest = 0.0f;

        for (int i = 0; i < numSamples; ++i)
        {
            largest = std::max (largest, std::abs (samples[i] - previous));
            previous = samples[i];
        }

        lastOutputSample[(size_t) c] = previous;

        // Counts at most one discontinuity per channel and block, however many jumps it holds;
        // worstDelta keeps the largest.
        if (largest > 0.5f)
        {
            discontinuities.fetch_add (1, std::memory_order_relaxed);
            raiseTo (worstDelta, largest);
        }
    }
}

// Afterwards computeTimingStats reports zero samples until recordBlock runs again. The benchmark
// counters and the histogram are left alone; clearBenchmarkWindow handles those.
void RackTimingStats::resetBlockRing() noexcept
{
    for (auto& entry : blockTicks)
        entry.store (0, std::memory_order_relaxed);

    ringIndex.store (0, std::memory_order_relaxed);
}
} // namespace ko
