#pragma once

#include "FixedHistogram.h"
#include "Probe/BlockProbe.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <vector>

namespace ko
{

/** Drains the block probe's ring on its own thread ("ko-probe-drain") while a
    measurement window is open, turns every accepted `measured` record into up to ten
    microsecond series (all samples plus a fixed-ladder histogram each) and, at the end
    of the window, into summary statistics and a few rates.

    Use: startWindow() after the probe's resetAndArm(); stopAndCollect() after the
    probe's disarm(). While the thread runs it alone touches the result and the window
    counters; stopAndCollect() drains the rest only once the thread has ended.

    Stopping never kills the thread: a drain reads at most one ring's worth of records,
    so it always ends, and stopAndCollect() waits for it. */
class ProbeAggregator : public juce::Thread
{
public:
    /** Positions of the series in Result::series. */
    enum SeriesIndex
    {
        wallUs = 0,
        ownUs = 1,
        offcpuUs = 2,
        joinUs = 3,
        stallUs = 4,
        wakeUs = 5,
        tailUs = 6,
        wallUsRaw = 7,
        ownUsRaw = 8,
        stallUsRaw = 9
    };

    static constexpr int numSeries = 10;

    struct MetricSeries
    {
        juce::String name;
        bool available = false;
        juce::String unavailableReason; // empty while available
        std::vector<double> samples;    // microseconds; ascending after finishSeries
        FixedHistogram hist;
        double count = 0.0;
        double min = 0.0, max = 0.0;
        double mean = 0.0;
        double stdev = 0.0; // population (divides by the count)
        double p50 = 0.0, p90 = 0.0, p95 = 0.0, p99 = 0.0, p999 = 0.0;
    };

    struct Result
    {
        bool wallAvailable = false;
        std::uint64_t blocksObserved = 0; // records that passed the sequence check, any category
        std::uint64_t ringTorn = 0;       // records rejected by the sequence check
        std::uint64_t ringDropped = 0;    // lost to a full ring (from the probe)
        std::uint32_t ringHighWater = 0;
        std::array<std::uint64_t, numBlockCategories> blocksByCategory {};
        std::array<MetricSeries, numSeries> series;
        double cpuZeroDeltaRate = 0.0;
        double stallNegativeRate = 0.0;
        double stallNegativeP01 = 0.0;
        double migrationRate = 0.0;
        std::uint64_t coreClassBlocksP = 0; // never counted: no core class is sampled
        std::uint64_t coreClassBlocksE = 0;
        std::uint64_t coreClassBlocksUnknown = 0;
        std::uint32_t wakeRelatchCount = 0;
        double decompositionResidualP99 = 0.0;
    };

    /** What the measurement run decides for a window. */
    struct Options
    {
        int periodMs = 50;                     // the wait between drains is max(5, periodMs)
        std::uint64_t seriesCapacity = 120000; // samples reserved per series and for the residuals
        std::uint64_t wallOverheadTicks = 0;   // calibrated probe floor, off every wall reading
        std::uint64_t ownOverheadTicks = 0;    // calibrated floor, off every CPU reading
        double ticksPerSecond = 0.0;           // <= 0: the published timebase rate
        std::uint64_t audioCoresMask = 0;      // kept for the record; not read
        int coreBound = 64;                    // kept for the record; not read
    };

    static constexpr const char* threadName = "ko-probe-drain";
    static constexpr int stopWaitMs = 2000;

    explicit ProbeAggregator (BlockProbe& probe);
    ~ProbeAggregator() override;

    /** Message thread, after the probe's resetAndArm(): takes the options, starts a
        fresh result, decides which series are fed and starts the thread. */
    void startWindow (const Options&);

    /** Stops the thread (asks, then waits for it to end; never kills it), drains what is
        left, finishes every series and returns a copy of the result. Disarm the probe
        first. */
    Result stopAndCollect();

    /** Reads every record published when it starts; publishes the new read position as
        the probe's tail. Only ever from one thread at a time. */
    void drainOnce();

    /** Sorts the samples and fills count, min, max, mean, stdev and the percentiles. */
    static void finishSeries (MetricSeries&);

    /** The nearest-rank percentile of an ascending list: the value at 1-based position
        ceil(n x q), kept within 1..n; 0 for an empty list. */
    static double nearestRank (const std::vector<double>& ascending, double q) noexcept;

    /** The time between drains: max(5, periodMs). */
    int drainWaitMs() const noexcept { return juce::jmax (5, options.periodMs); }

    const Options& getOptions() const noexcept { return options; }

    void run() override;

protected:
    /** Called on the draining thread for every record that passed the sequence check,
        before it is turned into samples. Nothing by default. */
    virtual void recordAccepted (const BlockProbe::RecordData&) {}

private:
    void stopDrainThread();
    void addSample (int index, double value);

    BlockProbe& probe;
    Options options;
    Result result;
    std::uint32_t readPosition = 0;
    double usPerTick = 0.0;
    bool ownAvailable = false;
    juce::String ownUnavailableReason;
    juce::String forcedOffReason;
    std::uint64_t measuredCount = 0, cpuZeroDeltaCount = 0, migratedCount = 0, relatchedCount = 0,
                  negativeStallCount = 0;
    std::vector<double> residuals;

    JUCE_DECLARE_NON_COPYABLE (ProbeAggregator)
};

} // namespace ko
