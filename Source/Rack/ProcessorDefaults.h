#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace ko
{
/** The answers every processor of the host's own gives alike: no editor, no MIDI, no
    tail, one program called "Default" and no state of its own (the rack is saved through
    sessions). A subclass overrides only what it is about. */
template <typename Base = juce::AudioProcessor>
class ProcessorDefaults : public Base
{
public:
    using Base::Base;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return "Default"; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
};
} // namespace ko
