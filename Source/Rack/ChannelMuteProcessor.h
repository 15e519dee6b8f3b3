#pragma once

#include "Rack/ProcessorDefaults.h"

#include <atomic>
#include <vector>

namespace ko
{
/** A channel's click-free mute, the last stage before the OUT meter: a change of
    `muted` ramps the gain linearly to 0 or 1 over 8 ms, landing exactly on the target,
    and a muted channel's blocks are then cleared.

    `muted` is written from the message thread (the channel's own mute combined with the
    rack's arming flag, Mute All); everything else belongs to the chain's thread. */
class ChannelMuteProcessor : public ProcessorDefaults<>
{
public:
    ChannelMuteProcessor();
    ~ChannelMuteProcessor() override;

    const juce::String getName() const override { return "KO Channel Mute"; }
    void prepareToPlay (double sampleRate, int blockSize) override;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** The channel's effective mute state. */
    std::atomic<bool> muted { false };

    float currentGain = 1.0f;    // gain applied to the last sample
    float targetGain = 1.0f;     // 0 when muted, 1 otherwise
    int rampRemaining = 0;       // samples left in the running ramp
    float rampStep = 0.0f;       // gain change per sample of the running ramp
    int rampLength = 0;          // floor(sampleRate x 0.008)
    std::vector<float> gainRamp; // per-sample gains of a ramping block

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChannelMuteProcessor)
};
} // namespace ko
