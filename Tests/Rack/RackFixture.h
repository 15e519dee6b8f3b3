#pragma once

#include "Support/TestProcessor.h"

#include "Rack/RackEngine.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace ko::test
{
/** A processor that multiplies its channels by a gain: the lightest thing a slot can hold. */
class GainProcessor : public ko::test::TestProcessor<>
{
public:
    explicit GainProcessor (int numChannels, float g = 1.0f)
        : ko::test::TestProcessor<> (
            BusesProperties()
                .withInput ("In", juce::AudioChannelSet::canonicalChannelSet (numChannels), true)
                .withOutput ("Out", juce::AudioChannelSet::canonicalChannelSet (numChannels), true)),
          gain (g)
    {
    }

    const juce::String getName() const override { return "Gain"; }
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.applyGain (gain); }

    float gain;
};

/** Puts a processor into a slot of a channel in the rack the way plugin loading does:
    prepared as a staged node outside the locks, swapped into the chain under the rack
    lock (the slot's nodeId mirrors it), the framework brought up to date afterwards. */
inline void putInSlot (RackEngine& rack, RackChannel& channel, int slot,
                       std::unique_ptr<juce::AudioProcessor> processor)
{
    auto& graph = *channel.graph;
    auto staged = graph.stageSlotNode (std::move (processor));
    juce::AudioProcessorGraph::Node::Ptr previous;

    {
        const juce::ScopedLock lock (rack.getCallbackLock());
        previous = graph.installStagedNode (slot, staged);
        channel.slots[(size_t) slot].nodeId = graph.slotNodeIds[(size_t) slot].uid;
    }

    previous = nullptr;
    graph.rebuild();
}

/** Adds a channel through the rack, then routes it the same on both paths (-1 = none) and,
    when given, puts a processor in slot 0. */
inline RackChannel& addRoutedChannel (RackEngine& rack, RackChannel::ChannelType type, int firstInput, int firstOutput,
                                      std::unique_ptr<juce::AudioProcessor> processor = nullptr)
{
    auto& channel = *rack.channels[rack.addChannel (type)];

    {
        const juce::ScopedLock lock (rack.getCallbackLock());
        const RackChannel::RoutingPath routing { firstInput, firstOutput, firstInput < 0 ? -1 : firstInput + 1,
                                                 firstOutput < 0 ? -1 : firstOutput + 1 };
        channel.paths[0] = routing;
        channel.paths[1] = routing;
        channel.graph->getInMeter().enabled = firstInput >= 0;
        channel.graph->getOutMeter().enabled = firstOutput >= 0;
    }

    if (processor != nullptr)
        putInSlot (rack, channel, 0, std::move (processor));

    return channel;
}

/** The name the block-path tests know addRoutedChannel by. */
inline RackChannel& addStandInChannel (RackEngine& rack, RackChannel::ChannelType type, int firstInput, int firstOutput,
                                       std::unique_ptr<juce::AudioProcessor> processor = nullptr)
{
    return addRoutedChannel (rack, type, firstInput, firstOutput, std::move (processor));
}

/** The state bytes of the plugin in a slot of the channel; empty for an empty slot. */
inline juce::MemoryBlock slotStateOf (const RackChannel& channel, int slot)
{
    juce::MemoryBlock block;

    if (auto* plugin = channel.graph->getSlotProcessor (slot))
        plugin->getStateInformation (block);

    return block;
}

/** A rack prepared like a device with four inputs and four outputs at 48 kHz, 256 samples. */
class RackFixture : public ::testing::Test
{
protected:
    static constexpr int numDeviceChannels = 4;

    void SetUp() override
    {
        rack = std::make_unique<RackEngine> (formats);
        rack->deviceInputs = numDeviceChannels;
        rack->deviceOutputs = numDeviceChannels;
        rack->deviceCountsKnown = true;
        rack->prepareToPlay (48000.0, 256);
    }

    /** A device block: every input channel holds `level`. */
    juce::AudioBuffer<float> deviceBlock (int numSamples, float level = 0.0f) const
    {
        juce::AudioBuffer<float> buffer (numDeviceChannels, numSamples);

        for (int c = 0; c < numDeviceChannels; ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), level, numSamples);

        return buffer;
    }

    void process (juce::AudioBuffer<float>& buffer)
    {
        juce::MidiBuffer midi;
        rack->processBlock (buffer, midi);
    }

    juce::AudioPluginFormatManager formats;
    std::unique_ptr<RackEngine> rack;
};
} // namespace ko::test
