/*
 * Applies a channel's mute as a gain on the audio passing through in place. Each block reads the
 * `muted` flag once and, if the wanted gain differs from the current target, starts a linear ramp
 * that may run on through later blocks. With no ramp running, a block is cleared, scaled or left
 * untouched according to the gain reached. prepareToPlay must run first, as it sets the ramp
 * length and sizes the gain vector.
 */
#include "Rack/ChannelMuteProcessor.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ko
{
namespace
{
// Equal within float epsilon relative, or the smallest normal float absolute; values
// that are not finite compare exactly.
bool approximatelyEqual (float a, float b) noexcept
{
    if (! std::isfinite (a) || ! std::isfinite (b))
        return a == b;

    const auto diff = std::abs (a - b);
    return diff <= std::numeric_limits<float>::min()
           || diff <= std::numeric_limits<float>::epsilon() * std::max (std::abs (a), std::abs (b));
}
} // namespace

ChannelMuteProcessor::ChannelMuteProcessor()
    : ProcessorDefaults<> (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
}

ChannelMuteProcessor::~ChannelMuteProcessor() = default;

bool ChannelMuteProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();

    return ! in.isDisabled() && ! out.isDisabled()
           && (in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo())
           && in == out;
}

void ChannelMuteProcessor::prepareToPlay (double sampleRate, int blockSize)
{
    rampLength = static_cast<int> (std::floor (sampleRate * 0.008));
    // Starts directly at the gain for the present mute state, so playback never begins with a
    // ramp.
    currentGain = targetGain = muted.load (std::memory_order_acquire) ? 0.0f : 1.0f;
    rampRemaining = 0;
    gainRamp.assign ((size_t) std::max (2 * blockSize, 256), 0.0f);
}

void ChannelMuteProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const auto wanted = muted.load (std::memory_order_acquire) ? 0.0f : 1.0f;

    if (! approximatelyEqual (wanted, targetGain))
    {
        // A length of 0, as before prepareToPlay, would divide by zero below, so the gain jumps
        // instead.
        if (rampLength < 1)
        {
            currentGain = targetGain = wanted;
            rampRemaining = 0;
        }
        else
        {
            // A change during a ramp starts over from the gain reached.
            targetGain = wanted;
            rampRemaining = rampLength;
            // Reversing at gain 0.25 with 384 samples (48 kHz) gives 0.75 / 384 per sample: a
            // full-length ramp, only shallower.
            rampStep = (wanted - currentGain) / static_cast<float> (rampLength);
        }
    }

    const auto n = buffer.getNumSamples();
    const auto numChannels = buffer.getNumChannels();

    // Comes after the target update, so even an empty block starts a pending ramp.
    if (n < 1 || numChannels < 1)
        return;

    if (rampRemaining < 1)
    {
        if (currentGain <= 0.0f)
            buffer.clear(); // clears only when not already marked clear, then marks it
        else if (currentGain != 1.0f && ! buffer.hasBeenCleared())
            buffer.applyGain (currentGain);

        return;
    }

    const auto nextGain = [this]
    {
        if (rampRemaining >= 1)
        {
            --rampRemaining;
            // The last step assigns the target because summed float steps can miss it, and the
            // settled branch tests for exactly 1.
            currentGain = rampRemaining == 0 ? targetGain : currentGain + rampStep;
            return currentGain;
        }

        return targetGain;
    };

    if ((size_t) n <= gainRamp.size())
    {
        // Each call advances the ramp, so gains are computed once per sample and shared by the
        // channels.
        for (int i = 0; i < n; ++i)
            gainRamp[(size_t) i] = nextGain();

        for (int c = 0; c < numChannels; ++c)
            juce::FloatVectorOperations::multiply (buffer.getWritePointer (c), gainRamp.data(), n);

        return;
    }

    // Longer than the prepared ramp vector: sample by sample across the channels.
    auto* const* channels = buffer.getArrayOfWritePointers();

    for (int i = 0; i < n; ++i)
    {
        const auto g = nextGain();

        for (int c = 0; c < numChannels; ++c)
            channels[c][i] *= g;
    }
}
} // namespace ko
