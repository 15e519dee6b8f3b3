#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>

namespace ko
{

/** The audio engine's first device callback. It produces silence, turns on
    flush-to-zero in the audio device thread on the first block after each
    device start (before the rack's first block on that thread), and logs one
    line per device start, so the log shows the first start and every
    reconnection. */
class AudioThreadAffinitySetter : public juce::AudioIODeviceCallback
{
public:
    AudioThreadAffinitySetter() = default;
    ~AudioThreadAffinitySetter() override = default;

    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels,
                                           int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    /** Device starts seen since construction. */
    int getStartCount() const noexcept { return deviceStartCount.load (std::memory_order_acquire); }

    /** The rack's audio core, set by the engine after building (negative values
        as 0). Reported only: this callback pins no thread. */
    std::atomic<int> audioCore { 0 };

    /** Device starts seen since construction. */
    std::atomic<int> deviceStartCount { 0 };

private:
    std::atomic<bool> flushToZeroApplied { false };

    JUCE_DECLARE_NON_COPYABLE (AudioThreadAffinitySetter)
};

} // namespace ko
