#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace ko
{
class AudioEngine;

/** The main user interface for one audio engine. */
class MainComponent : public juce::Component
{
public:
    explicit MainComponent (AudioEngine& engine);
    ~MainComponent() override;

    void paint (juce::Graphics&) override;

private:
    AudioEngine& engine;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
} // namespace ko
