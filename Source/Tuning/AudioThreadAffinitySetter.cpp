/*
 * Plays silence and uses the device's start, block and stop callbacks to set up the audio thread
 * and log device starts. Start and stop both reset one atomic flag; the first block that finds it
 * reset sets it and enables flush-to-zero.
 */
#include "Tuning/AudioThreadAffinitySetter.h"

#include "Platform/ThreadPriority.h"

namespace ko
{

void AudioThreadAffinitySetter::audioDeviceIOCallbackWithContext (const float* const* /*inputChannelData*/,
                                                                  int /*numInputChannels*/,
                                                                  float* const* outputChannelData,
                                                                  int numOutputChannels,
                                                                  int numSamples,
                                                                  const juce::AudioIODeviceCallbackContext& /*context*/)
{
    // The device's buffers may hold old samples, so silence has to be written out. A null channel
    // pointer is skipped.
    if (outputChannelData != nullptr && numSamples > 0)
        for (int channel = 0; channel < numOutputChannels; ++channel)
            if (auto* output = outputChannelData[channel])
                juce::FloatVectorOperations::clear (output, numSamples);

    // Exactly one callback per device start turns the register on; the setting
    // belongs to the thread it runs on, the audio device thread.
    if (! flushToZeroApplied.exchange (true, std::memory_order_acq_rel))
        platform::enableFlushToZero();
}

void AudioThreadAffinitySetter::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    // Reset on each start because a restarted device may call back on a new thread, whose
    // floating-point mode has not been set.
    flushToZeroApplied.store (false, std::memory_order_release);
    const auto earlierStarts = deviceStartCount.fetch_add (1, std::memory_order_acq_rel);

    const auto name = device != nullptr ? device->getName() : juce::String ("(null)");
    const auto sampleRate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    const auto bufferSize = device != nullptr ? device->getCurrentBufferSizeSamples() : 0;

    juce::String line ("[Diag] device start ");
    // fetch_add returned the count before this start: 0 logs "(FIRST)", 1 logs "(RECONNECT #1)".
    line << (earlierStarts < 1 ? juce::String ("(FIRST)") : "(RECONNECT #" + juce::String (earlierStarts) + ")")
         << " name='" << name << "' sr=" << juce::String (sampleRate) << " buf=" << bufferSize;

    juce::Logger::writeToLog (line);
}

void AudioThreadAffinitySetter::audioDeviceStopped()
{
    flushToZeroApplied.store (false, std::memory_order_release);
}

} // namespace ko
