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
        : ko::test::TestProcessor<> (BusesProperties()
                                    .withInput ("In", juce::AudioChannelSet::canonicalChannelSet (numChannels), true)
                                    .withOutput ("Out", juce::AudioChannelSet::canonicalChannelSet (numChannels), true)),
          gain (g)
    {
    }

    const juce::String getName() const override { return "Gain"; }
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.applyGain (gain); }

    float gain;
};

/** Puts a channel at the end of the rack the way channel creation will: under the rack
    lock, routed the same on both paths, its chain prepared at the rack's settings and,
    when given, a processor in slot 0. */
inline RackChannel& addStandInChannel (RackEngine& rack, RackChannel::ChannelType type, int firstInput, int firstOutput,
                                       std::unique_ptr<juce::AudioProcessor> processor = nullptr)
{
    const juce::ScopedLock lock (rack.getCallbackLock());
    auto channel = std::make_unique<RackChannel> (rack, type);
    channel->graph = std::make_unique<ChannelGraph> (static_cast<int> (type));

    for (auto& path : channel->paths)
    {
        path.firstInputCh = firstInput;
        path.secondInputCh = firstInput < 0 ? -1 : firstInput + 1;
        path.firstOutputCh = firstOutput;
        path.secondOutputCh = firstOutput < 0 ? -1 : firstOutput + 1;
    }

    channel->graph->setPlayHead (&rack.tempoPlayHead);
    channel->graph->prepareToPlay (rack.sampleRate.load(), rack.blockSize.load());

    if (processor != nullptr)
        channel->graph->setSlotProcessor (0, std::move (processor));

    auto& added = *rack.channels.add (channel.release());
    rack.resizeWorkBuffersForChannelCount (rack.channels.size(), rack.blockSize.load());
    return added;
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
