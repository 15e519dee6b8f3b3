// What an armed block probe costs the rack per block: two identical racks of eight
// channels (eight light processors each) run alternately in one process, one with its
// probe armed and drained by a live aggregator, as during a measurement window, the
// other disarmed. "overhead_pct" = (armed - disarmed) / disarmed over the mean block
// time; the percentiles show whether the cost sits in the tail. The order of the two
// racks flips every block so neither always runs with the other's cache footprint.
// Argument: 1 = the rack's worker pool (join marks included), 0 = serial.
// Absolute times on a shared machine are noise; the ratio is the result.

#include "LightRack.h"

#include "Bench/ProbeAggregator.h"
#include "Platform/HostClock.h"
#include "Probe/TscClock.h"
#include "Rack/RackEngine.h"
#include "Tuning/RealtimeWorkerPool.h"

#include <benchmark/benchmark.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace
{
using namespace ko::benchrack;

constexpr int numChannels = 8;
constexpr int settleBlocks = 64;


double percentile (std::vector<std::uint64_t>& v, double q)
{
    if (v.empty())
        return 0.0;
    std::sort (v.begin(), v.end());
    const auto n = static_cast<double> (v.size());
    const auto rank = std::clamp (std::ceil (n * q), 1.0, n);
    return static_cast<double> (v[static_cast<size_t> (rank) - 1]) / 1000.0;
}

void BM_ArmedProbeCostPerBlock (benchmark::State& state)
{
    const bool pooled = state.range (0) != 0;
    juce::AudioPluginFormatManager formats;
    ko::RackEngine armed (formats);
    ko::RackEngine disarmed (formats);

    if (! pooled)
    {
        armed.workerPool.reset();
        disarmed.workerPool.reset();
    }
    else if (armed.workerPool == nullptr || disarmed.workerPool == nullptr)
    {
        state.SkipWithError ("no worker pool on this machine");
        return;
    }

    fillRack (armed, numChannels);
    fillRack (disarmed, numChannels);

    juce::AudioBuffer<float> source (deviceChannels, blockSize), block (deviceChannels, blockSize);
    juce::Random random (42);
    for (int c = 0; c < deviceChannels; ++c)
        for (int i = 0; i < blockSize; ++i)
            source.setSample (c, i, random.nextFloat() * 0.2f - 0.1f);
    juce::MidiBuffer midi;

    for (int i = 0; i < settleBlocks; ++i)
    {
        timeBlock (disarmed, source, block, midi);
        timeBlock (armed, source, block, midi);
    }

    // A measurement window on the armed rack: the probe armed and a drain running.
    const auto& timebase = ko::TscClock::calibrate();
    armed.probe.resetAndArm (sampleRate, blockSize, timebase.tscHz);
    ko::ProbeAggregator aggregator (armed.probe);
    ko::ProbeAggregator::Options options;
    options.ticksPerSecond = timebase.tscHz;
    options.seriesCapacity = 1 << 20;
    aggregator.startWindow (options);

    std::vector<std::uint64_t> armedTimes, disarmedTimes;
    armedTimes.reserve (1 << 20);
    disarmedTimes.reserve (1 << 20);
    std::uint64_t armedNanos = 0, disarmedNanos = 0;
    bool armedFirst = false;

    for (auto _ : state)
    {
        std::uint64_t a = 0, d = 0;
        if (armedFirst)
        {
            a = timeBlock (armed, source, block, midi);
            d = timeBlock (disarmed, source, block, midi);
        }
        else
        {
            d = timeBlock (disarmed, source, block, midi);
            a = timeBlock (armed, source, block, midi);
        }
        armedFirst = ! armedFirst;
        armedNanos += a;
        disarmedNanos += d;
        armedTimes.push_back (a);
        disarmedTimes.push_back (d);
    }

    armed.probe.disarm();
    const auto result = aggregator.stopAndCollect();

    const auto blocks = static_cast<double> (state.iterations());
    const auto armedUs = static_cast<double> (armedNanos) / blocks / 1000.0;
    const auto disarmedUs = static_cast<double> (disarmedNanos) / blocks / 1000.0;
    state.counters["armed_us"] = armedUs;
    state.counters["disarmed_us"] = disarmedUs;
    state.counters["overhead_pct"] = disarmedUs > 0.0 ? (armedUs - disarmedUs) / disarmedUs * 100.0 : 0.0;
    state.counters["armed_p50_us"] = percentile (armedTimes, 0.5);
    state.counters["disarmed_p50_us"] = percentile (disarmedTimes, 0.5);
    state.counters["armed_p99_us"] = percentile (armedTimes, 0.99);
    state.counters["disarmed_p99_us"] = percentile (disarmedTimes, 0.99);
    state.counters["armed_p999_us"] = percentile (armedTimes, 0.999);
    state.counters["disarmed_p999_us"] = percentile (disarmedTimes, 0.999);
    // Every armed block should have reached the aggregator.
    state.counters["probed_blocks"] = static_cast<double> (result.blocksObserved);
    state.counters["dropped"] = static_cast<double> (result.ringDropped);
}

BENCHMARK (BM_ArmedProbeCostPerBlock)
    ->ArgName ("pool")
    ->Arg (0)
    ->Arg (1)
    ->Unit (benchmark::kMicrosecond)
    ->MinTime (3.0);
} // namespace
