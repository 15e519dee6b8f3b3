#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace ko
{
/** Shows, twice a second, the sample rate, buffer size and the input, output and round-trip
    latency the audio driver reports for the open device. Message thread only. */
class LatencyInfoPanel : public juce::Component, private juce::Timer
{
public:
    explicit LatencyInfoPanel (juce::AudioDeviceManager& deviceManager);
    ~LatencyInfoPanel() override;

    /** Rewrites the lines when one of the four driver figures changed since the last call. */
    void refreshLabels();

    void paint (juce::Graphics&) override;
    void resized() override;

    static constexpr int refreshMs = 500;

    juce::AudioDeviceManager& deviceManager;
    juce::Label titleLabel, sampleRateLabel, bufferSizeLabel, inputLatencyLabel, outputLatencyLabel;
    juce::Label roundTripLabel, noteLabel;

    // The figures shown now; -1 before the first refresh.
    double lastSampleRate = -1.0;
    int lastBufferSize = -1, lastInputLatency = -1, lastOutputLatency = -1;

private:
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LatencyInfoPanel)
};
} // namespace ko
