#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace ko
{
// The compact control that picks the audio interface, its sample rate and its buffer size.
// It keeps no settings of its own: every choice goes straight to the shared device manager
// (the audio engine persists that and follows its change messages), and the chooser follows
// the device manager's change messages in turn. Message thread only.
//
// The buffer row is a combo box where the host sets the size itself, or a read-only text and
// a "Driver panel..." button where the device has a control panel of its own (none of the
// JACK or ALSA devices here has one, so users see the combo box). A JACK device runs at the
// period of its server: choosing a size asks the server for that period and reopens the
// device.
class DeviceChooserComponent : public juce::Component, public juce::ChangeListener
{
public:
    explicit DeviceChooserComponent (juce::AudioDeviceManager& deviceManagerToUse);
    ~DeviceChooserComponent() override;

    // Rebuilds the rate and size choices from the open device and selects its current values,
    // without firing the change handlers.
    void refreshFromCurrentDevice();

    // Closes the open device, gives the driver a moment, then opens the named one (an empty
    // name leaves no device open). Blocks the message thread for that moment.
    void switchDeviceSafely (const juce::String& deviceName);

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void resized() override;

    // The natural height: three 30 px rows and two 8 px gaps.
    static constexpr int preferredHeight = 106;
    static constexpr int noDeviceItemId = 1000000;
    static constexpr int minimumBufferSize = 16;
    static constexpr int maximumBufferSize = 256;

    juce::AudioDeviceManager& deviceManager;

    // Set by an owner that refuses device changes (Live mode); never cleared by the chooser.
    bool deviceChoiceLocked = false;

    // Public so an owner can disable them (Live mode) and tests can drive them.
    juce::Label interfaceCaption, sampleRateCaption, bufferSizeCaption;
    juce::ComboBox deviceCombo, sampleRateCombo;
    juce::Label bufferReadOnlyLabel;
    juce::ComboBox bufferSizeCombo;
    juce::TextButton driverPanelButton;

    // What the open device answered to hasControlPanel() at the last refresh.
    bool hasDriverPanel = false;

    // The entries of the combo boxes, in list order: item id = index + 1.
    juce::StringArray deviceNames;
    juce::Array<double> sampleRates;
    juce::Array<int> bufferSizes;

    // How a rate and a size read in the lists ("44100 Hz", "256 samples").
    static juce::String formatSampleRate (double rate);
    static juce::String formatBufferSize (int size);

private:
    juce::AudioIODeviceType* currentDeviceType() const;
    void fillDeviceList();

    void deviceChosen();
    void sampleRateChosen();
    void bufferSizeChosen();
    void reopenJackDeviceAt (int size);
    void driverPanelClicked();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceChooserComponent)
};
} // namespace ko
