#pragma once

#include "UI/Settings/AudioSettingsComponent.h"

#include <functional>

/** The "MIDI Devices" page: which MIDI inputs reach the host and which output is the host's
    default MIDI output. Every choice goes straight to the shared device manager, which keeps
    it (the engine persists the manager's state); the page follows the manager's change
    messages. The device lists are read only when the page is built and on "Refresh devices".

    The input toggles sit in a scrolling area, so with more inputs than the page has room for
    every toggle can still be reached. Message thread only. */
class ko::AudioSettingsComponent::MidiDevicesTab : public juce::Component, public juce::ChangeListener
{
public:
    using DeviceLister = std::function<juce::Array<juce::MidiDeviceInfo>()>;

    explicit MidiDevicesTab (juce::AudioDeviceManager& deviceManager);
    ~MidiDevicesTab() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    /** Re-read the platform's MIDI input / output lists and rebuild the toggles / the combo box. */
    void rebuildInputToggles();
    void rebuildOutputCombo();

    static constexpr int toggleHeight = 26;
    static constexpr int toggleGap = 2;

    juce::AudioDeviceManager& deviceManager;

    juce::Label inputsTitle, inputsHint, outputTitle, outputHint;
    juce::ComboBox outputCombo;
    juce::TextButton refreshButton;

    /** The scrolling area of the input toggles and what it scrolls. */
    juce::Viewport toggleViewport;
    juce::Component toggleHolder;

    juce::OwnedArray<juce::ToggleButton> inputToggles;
    juce::StringArray inputIdentifiers;  // entry i belongs to toggle i
    juce::StringArray outputIdentifiers; // entry i belongs to item id i + 1; entry 0 is "(none)"

    /** Where the device lists come from: the platform's by default. */
    DeviceLister listInputs { [] { return juce::MidiInput::getAvailableDevices(); } };
    DeviceLister listOutputs { [] { return juce::MidiOutput::getAvailableDevices(); } };

private:
    int findOutputItemId (const juce::String& identifier) const;
    void layOutToggles();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiDevicesTab)
};
