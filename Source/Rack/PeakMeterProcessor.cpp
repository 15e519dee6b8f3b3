/*
 * Keeps the loudest sample of each block as a falling peak for two channels. prepareToPlay turns
 * the block length into a decay factor and processBlock applies it once per block, so a new rate
 * or block size needs a new factor.
 */
#include "Rack/PeakMeterProcessor.h"

#include <algorithm>
#include <cmath>

namespace ko
{
namespace
{
bool isMonoOrStereoPair (const juce::AudioProcessor::BusesLayout& layouts)
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();

    return ! in.isDisabled() && ! out.isDisabled()
           && (in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo())
           && in == out;
}
} // namespace

PeakMeterProcessor::PeakMeterProcessor()
    : ProcessorDefaults<> (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
}

PeakMeterProcessor::~PeakMeterProcessor() = default;

bool PeakMeterProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return isMonoOrStereoPair (layouts);
}

void PeakMeterProcessor::prepareToPlay (double sampleRate, int blockSize)
{
    // With 480 samples at 48000 Hz a block lasts 0.01 s, so 30 blocks halve the peak and the
    // factor is 2^(-1/30), about 0.977. An invalid rate or size counts as 5 ms, which avoids
    // dividing by zero.
    const auto blockSeconds = sampleRate > 0.0 && blockSize >= 1 ? blockSize / sampleRate : 0.005;

    // The held peak halves every 0.3 s; with blocks longer than that, every block.
    decayPerBlock = static_cast<float> (std::pow (2.0, -1.0 / std::max (0.3 / blockSeconds, 1.0)));
}

void PeakMeterProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    if (! enabled.load (std::memory_order_relaxed) || buffer.getNumChannels() < 1)
        return;

    const auto n = buffer.getNumSamples();
    // A louder block raises the peak at once; a quieter one lets it fall by one step.
    const auto left = std::max (buffer.getMagnitude (0, 0, n), peakLeft.load (std::memory_order_relaxed) * decayPerBlock);
    peakLeft.store (left, std::memory_order_relaxed);

    if (buffer.getNumChannels() == 1)
    {
        peakRight.store (left, std::memory_order_relaxed);
        return;
    }

    const auto right = std::max (buffer.getMagnitude (1, 0, n), peakRight.load (std::memory_order_relaxed) * decayPerBlock);
    peakRight.store (right, std::memory_order_relaxed);
}
} // namespace ko
