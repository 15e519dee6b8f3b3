#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace ko
{
/** The rack's lock-free timing stores and their two read-outs.

    The device thread writes a few atomics per block; readers (diagnostics page, bench,
    report writers) copy and sort on their own thread. The rack never resets these
    figures itself: whoever opens a measurement window zeroes them. The rack derives
    from this class so its readers find the fields on the rack. Times are ticks of
    ko::platform::nowNanos(). */
class RackTimingStats
{
public:
    static constexpr int ringSize = 1024;
    static constexpr int histogramBuckets = 301;
    static constexpr int maxDetectedOutputs = 64;

    /** Processing time of recent blocks, in milliseconds. */
    struct ProcessBlockTimingStats
    {
        double p50Ms = 0.0, p95Ms = 0.0, p99Ms = 0.0, maxMs = 0.0, meanMs = 0.0, stdDevMs = 0.0;
        double budgetMs = 0.0;
        std::uint64_t samples = 0;
        double prepareMedianMs = 0.0, processMedianMs = 0.0, restMs = 0.0;
    };

    /** Load distribution of the histogram, in percent of the block period. */
    struct BenchmarkResult
    {
        std::uint64_t blocks = 0;
        double meanPct = 0.0, p50Pct = 0.0, p95Pct = 0.0, p99Pct = 0.0, maxPct = 0.0, jitterPct = 0.0;
        std::uint64_t overDeadline = 0;
        int clicks = 0;
        float worstDelta = 0.0f;
    };

    /** 0 in blockTicks means "no figure" (an empty rack writes one). */
    std::array<std::atomic<std::uint64_t>, ringSize> blockTicks {};
    std::array<std::atomic<std::uint64_t>, ringSize> prepareTicks {};
    std::array<std::atomic<std::uint64_t>, ringSize> processTicks {};
    std::atomic<std::uint32_t> ringIndex { 0 };

    std::atomic<std::uint64_t> blocksTimed { 0 };
    std::atomic<std::uint64_t> overruns { 0 };
    std::atomic<std::uint64_t> nearOverruns { 0 };

    std::uint64_t lastCallbackTicks = 0; // device thread only
    int lastBlockSamples = 0;            // device thread only
    std::atomic<int> lateCallbacks { 0 };
    std::atomic<float> maxLateMs { 0.0f };

    std::atomic<bool> histogramEnabled { false };
    std::array<std::atomic<std::uint32_t>, histogramBuckets> loadHistogram {};
    std::atomic<std::uint64_t> histogramTotal { 0 };

    /** Output click detector: a jump above 0.5 between consecutive output samples. */
    std::atomic<bool> discontinuityDetect { false };
    std::atomic<int> discontinuities { 0 };
    std::atomic<float> worstDelta { 0.0f };
    std::array<float, maxDetectedOutputs> lastOutputSample {}; // device thread only

    /** Read-out of the block-time ring against the period of blockSize at sampleRate. */
    ProcessBlockTimingStats computeTimingStats (double sampleRate, int blockSize) const;

    BenchmarkResult collectBenchmark() const;

    /** Switches benchmark recording off and zeroes every figure of a benchmark window (load
        histogram, clicks, block, overrun and late-callback counts), ready for a new window.
        Recording must be off while they are cleared, or a block in flight would count into a
        half-cleared window; the caller switches it on again. */
    void clearBenchmarkWindow() noexcept;

    // Device-thread recording.

    /** Counts a callback that came more than 1.5 periods (but less than 500 ms) after the
        previous one of the same size. Runs for every block that has samples. */
    void noteCallbackArrival (std::uint64_t now, int numSamples, double sampleRate) noexcept;

    /** An empty rack's block: a 0 in the ring, which the read-out ignores. */
    void recordEmptyBlock() noexcept;

    /** A processed block: ring entries, load counters and histogram. The two phase
        figures are stored only when withPhases is set. */
    void recordBlock (std::uint64_t tStart, std::uint64_t tPrepared, std::uint64_t tProcessed, std::uint64_t tEnd,
                      int numSamples, double sampleRate, bool withPhases) noexcept;

    void detectDiscontinuities (const juce::AudioBuffer<float>& output) noexcept;

    /** Zeroes blockTicks and ringIndex (prepareToPlay). */
    void resetBlockRing() noexcept;

protected:
    RackTimingStats() = default;
    ~RackTimingStats() = default;
};
} // namespace ko
