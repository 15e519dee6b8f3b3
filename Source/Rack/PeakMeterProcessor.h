#pragma once

#include "Rack/ProcessorDefaults.h"

#include <atomic>

namespace ko
{
/** A channel's level meter: holds the block peak of channel 0 and channel 1 with a
    decay that halves the held value every 0.3 s. Each channel chain has two, the IN
    meter at its head and the OUT meter at its end; the strip's timer reads the peaks.

    The audio is never changed. The peaks are atomics: the chain's thread writes them,
    the UI timer reads them. */
class PeakMeterProcessor : public ProcessorDefaults<>
{
public:
    PeakMeterProcessor();
    ~PeakMeterProcessor() override;

    const juce::String getName() const override { return "KO Peak Meter"; }
    void prepareToPlay (double sampleRate, int blockSize) override;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** Factor applied to the held peaks once per block (set by prepareToPlay). */
    float decayPerBlock = 0.99f;
    /** Held peak magnitudes, linear (1.0 = full scale); right equals left for a mono block. */
    std::atomic<float> peakLeft { 0.0f };
    std::atomic<float> peakRight { 0.0f };
    /** When false the meter does nothing and its peaks stay where they were. */
    std::atomic<bool> enabled { true };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PeakMeterProcessor)
};
} // namespace ko
