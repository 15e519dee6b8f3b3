/*
 * A working stereo gain effect that the other fixtures derive from: a subclass keeps whatever it
 * does not override. Construction always ends in the protected constructor, which creates the gain
 * parameter that processBlock applies and the state methods save and restore. The name a host sees
 * is the bundle's own ko_fixture_name, so one compiled class can serve many bundles.
 */
#pragma once

#include "FixtureIdentity.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace kofixture
{
// Shared body of the fixture plugins: a stereo in, stereo out effect with one
// gain parameter and no editor. Each fixture overrides only what it misbehaves in.
class FixtureProcessor : public juce::AudioProcessor
{
public:
    FixtureProcessor()
        : FixtureProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
    }

    const juce::String getName() const override { return ko_fixture_name; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}

    // The buffer is scaled in place, so input and output must match: mono to mono or stereo to
    // stereo passes, mono to stereo is refused.
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        const auto in = layouts.getMainInputChannelSet();
        const auto out = layouts.getMainOutputChannelSet();
        return in == out && (out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo());
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.applyGain (gain->get()); }

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool hasEditor() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& dest) override
    {
        juce::MemoryOutputStream (dest, false).writeFloat (gain->get());
    }

    // Fewer than four bytes leave the gain as it is, and bytes past the first float are ignored.
    void setStateInformation (const void* data, int size) override
    {
        if (size >= (int) sizeof (float))
            *gain = juce::MemoryInputStream (data, (size_t) size, false).readFloat();
    }

protected:
    explicit FixtureProcessor (const BusesProperties& buses)
        : juce::AudioProcessor (buses)
    {
        // addParameter gives the parameter to the processor, which deletes it; gain is only a
        // borrowed pointer.
        addParameter (gain = new juce::AudioParameterFloat ({ "gain", 1 }, "Gain", 0.0f, 2.0f, 1.0f));
    }

    juce::AudioParameterFloat* gain = nullptr;
};
} // namespace kofixture
