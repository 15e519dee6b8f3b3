#pragma once

// The rack the block-path benchmarks measure: channels of eight light inserts each, routed
// over a 16-channel device, and one block's time.

#include "Support/TestProcessor.h"

#include "Platform/HostClock.h"
#include "Rack/RackEngine.h"

#include <benchmark/benchmark.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cmath>
#include <memory>

namespace ko::benchrack
{
inline constexpr double sampleRate = 48000.0;
inline constexpr int blockSize = 256;
inline constexpr int deviceChannels = 16;
inline constexpr int slotsPerChannel = 8;

/** A light insert: a gain and a one-pole low-pass per side. */
class LightProcessor : public ko::test::TestProcessor<>
{
public:
    explicit LightProcessor (int numChannels)
        : ko::test::TestProcessor<> (
            BusesProperties()
                .withInput ("In", juce::AudioChannelSet::canonicalChannelSet (numChannels), true)
                .withOutput ("Out", juce::AudioChannelSet::canonicalChannelSet (numChannels), true))
    {
    }

    const juce::String getName() const override { return "Light"; }

    void prepareToPlay (double rate, int) override
    {
        coefficient = (float) std::exp (-juce::MathConstants<double>::twoPi * 8000.0 / rate);
        state.fill (0.0f);
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        for (int c = 0; c < std::min (buffer.getNumChannels(), 2); ++c)
        {
            auto* x = buffer.getWritePointer (c);
            auto y = state[(size_t) c];

            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                y = x[i] * 0.98f + coefficient * (y - x[i] * 0.98f);
                x[i] = y;
            }

            state[(size_t) c] = y;
        }
    }

private:
    float coefficient = 0.0f;
    std::array<float, 2> state {};
};

inline ko::RackChannel::ChannelType typeOf (int index)
{
    return index % 3 == 0 ? ko::RackChannel::stereo : ko::RackChannel::mono;
}

inline void fillInput (juce::AudioBuffer<float>& buffer)
{
    juce::Random random (42);

    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (c, i, random.nextFloat() * 0.2f - 0.1f);
}

/** A rack of numChannels channels, added as the user adds them, each full of light processors. */
inline void fillRack (ko::RackEngine& rack, int numChannels)
{
    rack.deviceInputs = deviceChannels;
    rack.deviceOutputs = deviceChannels;
    rack.deviceCountsKnown = true;
    rack.prepareToPlay (sampleRate, blockSize);

    for (int i = 0; i < numChannels; ++i)
    {
        const auto type = typeOf (i);
        auto& channel = *rack.channels[rack.addChannel (type)];

        {
            const juce::ScopedLock lock (rack.getCallbackLock());
            const auto first = i % (deviceChannels - 1);
            const ko::RackChannel::RoutingPath routing { first, first, first + 1, first + 1 };
            channel.paths[0] = routing;
            channel.paths[1] = routing;
        }

        for (int s = 0; s < slotsPerChannel; ++s)
            channel.graph->setSlotProcessor (s, std::make_unique<LightProcessor> (static_cast<int> (type)));
    }
}

inline std::uint64_t timeBlock (ko::RackEngine& rack, const juce::AudioBuffer<float>& source, juce::AudioBuffer<float>& block,
                         juce::MidiBuffer& midi)
{
    block.makeCopyOf (source, true);
    const auto t0 = ko::platform::nowNanos();
    rack.processBlock (block, midi);
    const auto elapsed = ko::platform::nowNanos() - t0;
    benchmark::DoNotOptimize (block.getReadPointer (0));
    return elapsed;
}
} // namespace ko::benchrack
