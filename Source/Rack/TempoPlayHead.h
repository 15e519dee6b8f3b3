#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>

namespace ko
{
/** The rack's one play head: every plugin in every chain sees this tempo and position.

    The transport always plays in 4/4. The rack advances it after every block that
    reached the channels; the main window's tap tempo writes `bpm`. Plugins may ask for
    the position from the device thread or from a worker of the pool, so every field is
    atomic. */
class TempoPlayHead : public juce::AudioPlayHead
{
public:
    TempoPlayHead() = default;
    ~TempoPlayHead() override = default;

    juce::Optional<juce::AudioPlayHead::PositionInfo> getPosition() const override;

    /** Moves the transport on by one block: device thread only. */
    void advance (int numSamples, double blockSampleRate) noexcept;

    std::atomic<float> bpm { 120.0f };
    std::atomic<std::int64_t> timeInSamples { 0 };
    std::atomic<double> ppqPosition { 0.0 };
    std::atomic<double> sampleRate { 0.0 };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TempoPlayHead)
};
} // namespace ko
