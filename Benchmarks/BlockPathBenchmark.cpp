// The rack's block path with a show's load: every channel runs eight DSP inserts that cost
// 25-30 us per 256-sample block on this machine (calibrated at start-up), the calling thread
// is the audio thread on the rack's audio core, and the pool is the rack's own (its cores,
// its worker count, its switches). Blocks either arrive at the device period (256 samples at
// 48 kHz, the idle time in between as a device gives it) or back to back. Every figure is a
// set of percentiles over single blocks; the ratios are the result, absolute times on a
// shared virtual machine are noise.
//
//  BM_RackSerialVsDirect  rack (no pool) / the same processors in a plain loop
//  BM_PoolVsSerial        serial rack / pooled rack (the speed-up), per switch setting
//  BM_DispatchEmptyTasks  dispatch and join of 8 empty tasks on the rack's pool

#include "LightRack.h"

#include "Rack/RackEngine.h"
#include "Tuning/RealtimeWorkerPool.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace ko::benchrack;

constexpr int settleBlocks = 64;
constexpr int measuredBlocks = 1000; // enough for a p99.9 of single blocks

void reportBudgetAndLoad (benchmark::State& state)
{
    state.counters["budget_us"] = blockSize / sampleRate * 1.0e6;
    state.counters["mono_channel_us"] = dspChannelNanos (1, calibratedBands()[1]) / 1000.0;
    state.counters["stereo_channel_us"] = dspChannelNanos (2, calibratedBands()[2]) / 1000.0;
}

// Arguments: channels, paced (1 = blocks at the device period, 0 = back to back).
void BM_RackSerialVsDirect (benchmark::State& state)
{
    const auto numChannels = static_cast<int> (state.range (0));
    const bool paced = state.range (1) != 0;
    const auto inserts = dspInserts();

    juce::AudioPluginFormatManager formats;
    ko::RackEngine rack (formats);
    rack.workerPool.reset();
    fillRack (rack, numChannels, inserts);
    DirectLoop direct (numChannels, inserts);
    actAsAudioThread (rack.audioCore);

    juce::AudioBuffer<float> source (deviceChannels, blockSize), block (deviceChannels, blockSize);
    fillInput (source);
    juce::MidiBuffer midi;

    const auto timeDirect = [&]
    {
        block.makeCopyOf (source, true);
        const auto t0 = ko::platform::nowNanos();
        direct.processBlock (block, midi);
        const auto elapsed = ko::platform::nowNanos() - t0;
        benchmark::DoNotOptimize (block.getReadPointer (0));
        return elapsed;
    };

    for (int i = 0; i < settleBlocks; ++i)
    {
        timeBlock (rack, source, block, midi);
        timeDirect();
    }

    std::vector<std::uint64_t> rackNanos, directNanos;
    rackNanos.reserve (measuredBlocks);
    directNanos.reserve (measuredBlocks);
    DevicePeriod period (paced);

    bool rackFirst = true;

    for (auto _ : state)
    {
        // Each block has a period of its own, so neither runs in the other's wake, and
        // they take turns at going first.
        for (int k = 0; k < 2; ++k)
        {
            period.waitForNextBlock();

            if ((k == 0) == rackFirst)
                rackNanos.push_back (timeBlock (rack, source, block, midi));
            else
                directNanos.push_back (timeDirect());
        }

        rackFirst = ! rackFirst;
    }

    const Percentiles rackFigures (rackNanos), directFigures (directNanos);
    rackFigures.report (state, "rack");
    directFigures.report (state, "direct");
    state.counters["rack/direct_p50"] = directFigures.p50 > 0 ? rackFigures.p50 / directFigures.p50 : 0.0;
    state.counters["rack/direct_mean"] = directFigures.mean > 0 ? rackFigures.mean / directFigures.mean : 0.0;
    reportBudgetAndLoad (state);
}

enum Switches
{
    defaults,
    workerSpin,
    joinSpin,
    sticky,
    joinSpinAndSticky,
    numSwitchSettings
};

const char* nameOf (Switches setting)
{
    switch (setting)
    {
        case defaults: return "defaults";
        case workerSpin: return "worker spin 2000";
        case joinSpin: return "join spin 2000";
        case sticky: return "sticky";
        case joinSpinAndSticky: return "join spin 2000 + sticky";
        case numSwitchSettings: break;
    }

    return "?";
}

void apply (ko::RealtimeWorkerPool& pool, Switches setting)
{
    pool.setWorkerSpin (setting == workerSpin ? 2000 : 0);
    pool.setJoinSpin (setting == joinSpin || setting == joinSpinAndSticky ? 2000 : 0);
    pool.setSticky (setting == sticky || setting == joinSpinAndSticky);
}

// Arguments: channels, paced, switch setting.
void BM_PoolVsSerial (benchmark::State& state)
{
    const auto numChannels = static_cast<int> (state.range (0));
    const bool paced = state.range (1) != 0;
    const auto setting = static_cast<Switches> (state.range (2));
    const auto inserts = dspInserts();

    juce::AudioPluginFormatManager formats;
    ko::RackEngine pooled (formats);
    ko::RackEngine serial (formats);
    serial.workerPool.reset();

    if (pooled.workerPool == nullptr)
    {
        state.SkipWithError ("no worker pool on this machine");
        return;
    }

    fillRack (pooled, numChannels, inserts);
    fillRack (serial, numChannels, inserts);
    apply (*pooled.workerPool, setting);
    actAsAudioThread (pooled.audioCore);

    juce::AudioBuffer<float> source (deviceChannels, blockSize), block (deviceChannels, blockSize);
    fillInput (source);
    juce::MidiBuffer midi;

    for (int i = 0; i < settleBlocks; ++i) // the cost estimates and the longest-first order settle
    {
        timeBlock (serial, source, block, midi);
        timeBlock (pooled, source, block, midi);
    }

    std::vector<std::uint64_t> serialNanos, poolNanos;
    serialNanos.reserve (measuredBlocks);
    poolNanos.reserve (measuredBlocks);
    DevicePeriod period (paced);

    bool serialFirst = true;

    for (auto _ : state)
    {
        for (int k = 0; k < 2; ++k)
        {
            period.waitForNextBlock();

            if ((k == 0) == serialFirst)
                serialNanos.push_back (timeBlock (serial, source, block, midi));
            else
                poolNanos.push_back (timeBlock (pooled, source, block, midi));
        }

        serialFirst = ! serialFirst;
    }

    apply (*pooled.workerPool, defaults);

    const Percentiles serialFigures (serialNanos), poolFigures (poolNanos);
    serialFigures.report (state, "serial");
    poolFigures.report (state, "pool");
    state.counters["speedup_p50"] = poolFigures.p50 > 0 ? serialFigures.p50 / poolFigures.p50 : 0.0;
    state.counters["speedup_mean"] = poolFigures.mean > 0 ? serialFigures.mean / poolFigures.mean : 0.0;
    state.counters["workers"] = pooled.workerPool->getNumWorkers();
    state.SetLabel (nameOf (setting));
    reportBudgetAndLoad (state);
}

// Arguments: paced. Eight tasks that do nothing: what a dispatch itself costs.
void BM_DispatchEmptyTasks (benchmark::State& state)
{
    const bool paced = state.range (0) != 0;
    const auto placement = rackPlacement();

    if (placement.workerCores.empty())
    {
        state.SkipWithError ("no worker cores on this machine");
        return;
    }

    ko::RealtimeWorkerPool pool (placement.workerCores);
    actAsAudioThread (placement.audioCore);

    const std::vector<ko::RealtimeWorkerPool::Task> tasks (8, [] {});
    std::vector<std::uint64_t> nanos;
    nanos.reserve (4 * measuredBlocks);
    DevicePeriod period (paced);

    for (int i = 0; i < settleBlocks; ++i)
        pool.dispatchAndWait (tasks);

    for (auto _ : state)
    {
        period.waitForNextBlock();
        const auto t0 = ko::platform::nowNanos();
        pool.dispatchAndWait (tasks);
        nanos.push_back (ko::platform::nowNanos() - t0);
    }

    Percentiles (nanos).report (state, "dispatch");
    state.counters["workers"] = pool.getNumWorkers();
}

BENCHMARK (BM_RackSerialVsDirect)
    ->ArgNames ({ "channels", "paced" })
    ->ArgsProduct ({ { 8, 24, 48 }, { 1, 0 } })
    ->Iterations (measuredBlocks)
    ->Unit (benchmark::kMicrosecond);

BENCHMARK (BM_PoolVsSerial)
    ->ArgNames ({ "channels", "paced", "switches" })
    ->ArgsProduct ({ { 48 }, { 1, 0 }, { defaults, workerSpin, joinSpin, sticky, joinSpinAndSticky } })
    ->Iterations (measuredBlocks)
    ->Unit (benchmark::kMicrosecond);

BENCHMARK (BM_DispatchEmptyTasks)
    ->ArgNames ({ "paced" })
    ->Arg (1)
    ->Arg (0)
    ->Iterations (4 * measuredBlocks)
    ->Unit (benchmark::kMicrosecond);
} // namespace
