/*
 * Measures how long a synthetic rack takes per audio block when its channels run on worker threads
 * and when they run on the calling thread. Two engines are filled identically, warmed up untimed,
 * then fed the same noise block in turn inside the benchmark loop. Each call is timed by hand,
 * because the framework's own figure covers both racks plus the input copying; the counters set
 * after the loop carry the comparison.
 */
#include "Support/TestProcessor.h"
// The rack's block path on the real-time worker pool against the same rack run serially,
// with 8, 24 and 48 channels each running a light chain (four biquads per side).
// Both racks process the same blocks alternately in one run; "speedup" is serial time
// over pool time per block.

#include "Platform/HostClock.h"
#include "Rack/RackEngine.h"
#include "Tuning/RealtimeWorkerPool.h"

#include <benchmark/benchmark.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <array>
#include <memory>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
constexpr int deviceChannels = 16;

class BiquadChain : public ko::test::TestProcessor<>
{
public:
    explicit BiquadChain (int numChannels)
        : ko::test::TestProcessor<> (BusesProperties()
                                    .withInput ("In", juce::AudioChannelSet::canonicalChannelSet (numChannels), true)
                                    .withOutput ("Out", juce::AudioChannelSet::canonicalChannelSet (numChannels), true))
    {
    }

    const juce::String getName() const override { return "Biquads"; }

    // Derives one coefficient set from the rate and gives it to both sides, while each filter
    // keeps its own running state. The 16 kHz low-pass needs a rate of at least 32 kHz to stay at
    // or below Nyquist.
    void prepareToPlay (double rate, int) override
    {
        const std::array<juce::IIRCoefficients, stages> coefficients {
            juce::IIRCoefficients::makeHighPass (rate, 80.0),
            juce::IIRCoefficients::makePeakFilter (rate, 400.0, 1.0, 0.7f),
            juce::IIRCoefficients::makePeakFilter (rate, 3000.0, 0.7, 1.4f),
            juce::IIRCoefficients::makeLowPass (rate, 16000.0),
        };

        for (auto& side : filters)
            for (size_t s = 0; s < stages; ++s)
                side[s].setCoefficients (coefficients[s]);
    }


    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        // The filter table has two rows, so the cap keeps a wider buffer from indexing past it; a
        // mono buffer uses only the first row.
        for (int c = 0; c < std::min (buffer.getNumChannels(), 2); ++c)
            for (auto& filter : filters[(size_t) c])
                filter.processSamples (buffer.getWritePointer (c), buffer.getNumSamples());
    }


private:
    static constexpr size_t stages = 4;
    std::array<std::array<juce::IIRFilter, stages>, 2> filters;
};

void fillRack (ko::RackEngine& rack, int numChannels)
{
    // The device layout is set before prepareToPlay, and channels are added only once the rack is
    // prepared.
    rack.deviceInputs = deviceChannels;
    rack.deviceOutputs = deviceChannels;
    rack.deviceCountsKnown = true;
    rack.prepareToPlay (sampleRate, blockSize);

    for (int i = 0; i < numChannels; ++i)
    {
        // Every third channel is stereo: with 8 channels, indices 0, 3 and 6 are stereo and the
        // other five mono.
        const auto type = i % 3 == 0 ? ko::RackChannel::stereo : ko::RackChannel::mono;
        auto& channel = *rack.channels[rack.addChannel (type)];

        {
            const juce::ScopedLock lock (rack.getCallbackLock());
            // Wrapping at 15 rather than 16 keeps first + 1 a valid device channel: index 14 uses
            // 14 and 15, index 15 starts again at 0 and 1. Larger racks therefore share device
            // channels.
            const auto first = i % (deviceChannels - 1);
            const ko::RackChannel::RoutingPath routing { first, first, first + 1, first + 1 };
            channel.paths[0] = routing;
            channel.paths[1] = routing;
        }

        // The enum value doubles as the processor's channel count. Each slot owns a separate
        // instance, since filter state cannot be shared.
        channel.graph->setSlotProcessor (0, std::make_unique<BiquadChain> (static_cast<int> (type)));
        channel.graph->setSlotProcessor (1, std::make_unique<BiquadChain> (static_cast<int> (type)));
    }
}

void fillInput (juce::AudioBuffer<float>& buffer, juce::Random& random)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (c, i, random.nextFloat() * 0.2f - 0.1f);
}

void BM_RackBlockPoolVsSerial (benchmark::State& state)
{
    const auto numChannels = static_cast<int> (state.range (0));
    juce::AudioPluginFormatManager formats;
    ko::RackEngine pooled (formats);
    ko::RackEngine serial (formats);
    // Dropping the pool is what makes this rack serial.
    serial.workerPool.reset();

    if (pooled.workerPool == nullptr)
    {
        state.SkipWithError ("no worker pool on this machine");
        return;
    }

    fillRack (pooled, numChannels);
    fillRack (serial, numChannels);

    juce::AudioBuffer<float> source (deviceChannels, blockSize), block (deviceChannels, blockSize);
    juce::Random random (42);
    fillInput (source, random);
    juce::MidiBuffer midi;

    const auto runOne = [&] (ko::RackEngine& rack)
    {
        // Processing overwrites the block, so the input is restored before every run, ahead of the
        // first clock reading to keep the copy out of the result.
        block.makeCopyOf (source, true);
        const auto t0 = ko::platform::nowNanos();
        rack.processBlock (block, midi);
        const auto elapsed = ko::platform::nowNanos() - t0;
        benchmark::DoNotOptimize (block.getReadPointer (0));
        return elapsed;
    };

    for (int i = 0; i < 64; ++i) // settle the cost estimates and the longest-first order
    {
        runOne (serial);
        runOne (pooled);
    }

    std::uint64_t serialNanos = 0, poolNanos = 0;

    for (auto _ : state)
    {
        serialNanos += runOne (serial);
        poolNanos += runOne (pooled);
    }

    const auto blocks = static_cast<double> (state.iterations());
    state.counters["serial_us"] = static_cast<double> (serialNanos) / blocks / 1000.0;
    state.counters["pool_us"] = static_cast<double> (poolNanos) / blocks / 1000.0;
    state.counters["speedup"] = poolNanos > 0 ? static_cast<double> (serialNanos) / static_cast<double> (poolNanos) : 0.0;
    state.counters["workers"] = pooled.workerPool->getNumWorkers();
    // The real-time length of one block: 256 / 48000 s is about 5333 microseconds.
    state.counters["budget_us"] = blockSize / sampleRate * 1.0e6;
}

BENCHMARK (BM_RackBlockPoolVsSerial)->Arg (8)->Arg (24)->Arg (48)->Unit (benchmark::kMicrosecond);

// The log lines of two racks per case would drown the table.
} // namespace
