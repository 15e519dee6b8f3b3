// Channels of eight DSP inserts each (8, 24 and 48 channels; 25-30 us of work per channel and
// block, see LightRack.h), blocks back to back: our channel chain (ChannelGraph) against the
// same eight processors in a plain juce::AudioProcessorGraph, every channel run serially in
// both ("chain_speedup" = graph time / chain time per block, "chain/graph" its inverse).
// The worker pool against the serial rack is BlockPathBenchmark's, paced and back to back.
// Absolute times on a shared machine are noise; the ratios are the result.

#include "LightRack.h"

#include "Rack/RackEngine.h"
#include "Tuning/RealtimeWorkerPool.h"

#include <benchmark/benchmark.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace
{
using namespace ko::benchrack;

constexpr int settleBlocks = 64;

using Node = juce::AudioProcessorGraph::Node;


/** One channel as our chain runs it: a ChannelGraph of eight slots with its rack-sized buffer. */
struct OurChain
{
    explicit OurChain (int width)
        : graph (width),
          buffer (width + ko::ChannelGraph::sidechainChannels, blockSize)
    {
        graph.setRateAndBufferSizeDetails (sampleRate, blockSize);
        graph.prepareToPlay (sampleRate, blockSize);

        for (int s = 0; s < slotsPerChannel; ++s)
            graph.setSlotProcessor (s, dspInserts() (width, s));
    }

    ko::ChannelGraph graph;
    juce::AudioBuffer<float> buffer;
};

/** The same eight processors in series in a plain framework graph. */
struct PlainGraph
{
    explicit PlainGraph (int width)
        : buffer (width, blockSize)
    {
        using IO = juce::AudioProcessorGraph::AudioGraphIOProcessor;
        graph.setPlayConfigDetails (width, width, sampleRate, blockSize);
        auto previous = graph.addNode (std::make_unique<IO> (IO::audioInputNode));
        const auto output = graph.addNode (std::make_unique<IO> (IO::audioOutputNode));

        for (int s = 0; s < slotsPerChannel; ++s)
        {
            auto node = graph.addNode (dspInserts() (width, s));

            for (int c = 0; c < width; ++c)
                graph.addConnection ({ { previous->nodeID, c }, { node->nodeID, c } });

            previous = node;
        }

        for (int c = 0; c < width; ++c)
            graph.addConnection ({ { previous->nodeID, c }, { output->nodeID, c } });

        graph.prepareToPlay (sampleRate, blockSize);
    }

    juce::AudioProcessorGraph graph;
    juce::AudioBuffer<float> buffer;
};

template <typename Channel>
std::uint64_t timeChannels (std::vector<std::unique_ptr<Channel>>& channels, const juce::AudioBuffer<float>& source,
                            juce::MidiBuffer& midi)
{
    // Every channel gets the same input, copied outside the timing.
    for (auto& channel : channels)
        for (int c = 0; c < channel->graph.getTotalNumOutputChannels(); ++c)
            channel->buffer.copyFrom (c, 0, source, c, 0, blockSize);

    const juce::ScopedNoDenormals noDenormals; // as the rack's block runs
    const auto t0 = ko::platform::nowNanos();

    for (auto& channel : channels)
    {
        channel->graph.processBlock (channel->buffer, midi);
        midi.clear();
    }

    const auto elapsed = ko::platform::nowNanos() - t0;
    benchmark::DoNotOptimize (channels.front()->buffer.getReadPointer (0));
    return elapsed;
}

void BM_ChannelChainVsProcessorGraph (benchmark::State& state)
{
    const auto numChannels = static_cast<int> (state.range (0));
    std::vector<std::unique_ptr<OurChain>> ours;
    std::vector<std::unique_ptr<PlainGraph>> plain;
    juce::AudioBuffer<float> source (2, blockSize);
    fillInput (source);
    juce::MidiBuffer midi;

    for (int i = 0; i < numChannels; ++i)
    {
        const auto width = static_cast<int> (typeOf (i));
        ours.push_back (std::make_unique<OurChain> (width));
        plain.push_back (std::make_unique<PlainGraph> (width));
    }

    for (int i = 0; i < settleBlocks; ++i)
    {
        timeChannels (ours, source, midi);
        timeChannels (plain, source, midi);
    }

    std::uint64_t chainNanos = 0, graphNanos = 0;

    for (auto _ : state)
    {
        chainNanos += timeChannels (ours, source, midi);
        graphNanos += timeChannels (plain, source, midi);
    }

    const auto blocks = static_cast<double> (state.iterations());
    state.counters["chain_us"] = static_cast<double> (chainNanos) / blocks / 1000.0;
    state.counters["graph_us"] = static_cast<double> (graphNanos) / blocks / 1000.0;
    state.counters["chain_speedup"]
        = chainNanos > 0 ? static_cast<double> (graphNanos) / static_cast<double> (chainNanos) : 0.0;
    state.counters["chain/graph"]
        = graphNanos > 0 ? static_cast<double> (chainNanos) / static_cast<double> (graphNanos) : 0.0;
    state.counters["budget_us"] = blockSize / sampleRate * 1.0e6;
}

BENCHMARK (BM_ChannelChainVsProcessorGraph)->Arg (8)->Arg (24)->Arg (48)->Unit (benchmark::kMicrosecond);

} // namespace
