#include "UI/Settings/DeviceChooserComponent.h"

#include "Platform/JackBufferSize.h"

#include <cstdio>

namespace ko
{
namespace
{
constexpr int rowHeight = 30;
constexpr int rowGap = 8;
constexpr int captionWidth = 120;
constexpr int panelButtonWidth = 130;
constexpr int panelButtonGap = 8;
constexpr int readOnlyInset = 2;

// Long enough for a driver to release the interface before it is opened again: some do not
// let go of it the moment they are closed.
constexpr int switchPauseMs = 150;

juce::Font plainFont()
{
    return juce::Font (14.0f, juce::Font::plain);
}

// A JACK device runs at the server's period and lists only that; the server itself can be
// asked for another one.
bool isJack (juce::AudioIODevice& device)
{
    return device.getTypeName() == "JACK";
}
} // namespace

DeviceChooserComponent::DeviceChooserComponent (juce::AudioDeviceManager& deviceManagerToUse)
    : deviceManager (deviceManagerToUse)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const std::pair<juce::Label*, const char*> captions[] = { { &interfaceCaption, "Audio interface" },
                                                              { &sampleRateCaption, "Sample rate" },
                                                              { &bufferSizeCaption, "Buffer size" } };
    for (const auto& [caption, text] : captions)
    {
        caption->setText (juce::translate (text), juce::dontSendNotification);
        caption->setColour (juce::Label::textColourId, juce::Colour (0xFFD3D3D3));
        caption->setFont (plainFont());
        caption->setJustificationType (juce::Justification::centredLeft);
        addAndMakeVisible (*caption);
    }

    addAndMakeVisible (deviceCombo);
    addAndMakeVisible (sampleRateCombo);
    deviceCombo.onChange = [this] { deviceChosen(); };
    sampleRateCombo.onChange = [this] { sampleRateChosen(); };

    bufferReadOnlyLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    bufferReadOnlyLabel.setColour (juce::Label::backgroundColourId, juce::Colour (0xFF2A2A36));
    bufferReadOnlyLabel.setColour (juce::Label::outlineColourId, juce::Colour (0xFF55555F));
    bufferReadOnlyLabel.setJustificationType (juce::Justification::centredLeft);
    bufferReadOnlyLabel.setFont (plainFont());
    bufferReadOnlyLabel.setBorderSize (juce::BorderSize<int> (0, 8, 0, 4));
    bufferReadOnlyLabel.setTooltip (juce::translate ("Buffer size is set in the driver's own panel (many interfaces "
                                                     "only allow it there). Use \"Driver panel...\" to change it."));
    addAndMakeVisible (bufferReadOnlyLabel);

    bufferSizeCombo.onChange = [this] { bufferSizeChosen(); };
    // ComboBox passes its tooltip on to its text label.
    bufferSizeCombo.setTooltip (
        juce::translate ("Buffer size. This interface has no driver panel, so the host sets it directly."));
    addChildComponent (bufferSizeCombo);

    driverPanelButton.setButtonText (juce::translate ("Driver panel..."));
    driverPanelButton.onClick = [this] { driverPanelClicked(); };
    addAndMakeVisible (driverPanelButton);

    deviceManager.addChangeListener (this);

    // Devices plugged in or removed later are listed the next time a chooser is built.
    fillDeviceList();
    refreshFromCurrentDevice();
}

DeviceChooserComponent::~DeviceChooserComponent()
{
    JUCE_ASSERT_MESSAGE_THREAD
    deviceManager.removeChangeListener (this);
}

juce::AudioIODeviceType* DeviceChooserComponent::currentDeviceType() const
{
    const auto& types = deviceManager.getAvailableDeviceTypes();
    const auto current = deviceManager.getCurrentAudioDeviceType();
    for (auto* type : types)
        if (type->getTypeName() == current)
            return type;
    return types.isEmpty() ? nullptr : types.getFirst();
}

void DeviceChooserComponent::fillDeviceList()
{
    deviceCombo.clear (juce::dontSendNotification);
    deviceNames.clear();

    if (auto* type = currentDeviceType())
    {
        type->scanForDevices();
        deviceNames = type->getDeviceNames (false);
    }

    for (int i = 0; i < deviceNames.size(); ++i)
        deviceCombo.addItem (deviceNames[i], i + 1);
    deviceCombo.addItem (juce::translate ("(no device)"), noDeviceItemId);
}

void DeviceChooserComponent::refreshFromCurrentDevice()
{
    JUCE_ASSERT_MESSAGE_THREAD

    sampleRateCombo.clear (juce::dontSendNotification);
    bufferSizeCombo.clear (juce::dontSendNotification);
    sampleRates.clear();
    bufferSizes.clear();

    // The device list follows a device opened or closed elsewhere too, so the entry shown
    // is always the device that plays, and choosing it again is a real change.
    auto* device = deviceManager.getCurrentAudioDevice();
    const int deviceIndex = device != nullptr ? deviceNames.indexOf (device->getName()) : -1;
    deviceCombo.setSelectedId (device == nullptr ? noDeviceItemId : deviceIndex + 1, juce::dontSendNotification);

    if (device == nullptr)
    {
        bufferReadOnlyLabel.setText ("-", juce::dontSendNotification);
        hasDriverPanel = false;
    }
    else
    {
        sampleRates = device->getAvailableSampleRates();
        for (int i = 0; i < sampleRates.size(); ++i)
            sampleRateCombo.addItem (formatSampleRate (sampleRates[i]), i + 1);
        sampleRateCombo.setSelectedId (sampleRates.indexOf (device->getCurrentSampleRate()) + 1,
                                       juce::dontSendNotification);

        hasDriverPanel = device->hasControlPanel();

        if (hasDriverPanel)
        {
            bufferReadOnlyLabel.setText (formatBufferSize (device->getCurrentBufferSizeSamples()),
                                         juce::dontSendNotification);
        }
        else
        {
            bufferSizes = isJack (*device) ? platform::jackBufferSizeChoices (device->getCurrentBufferSizeSamples())
                                           : device->getAvailableBufferSizes();
            for (int i = 0; i < bufferSizes.size(); ++i)
            {
                const int size = bufferSizes[i];
                bufferSizeCombo.addItem (formatBufferSize (size), i + 1);
                bufferSizeCombo.setItemEnabled (i + 1, size >= minimumBufferSize && size <= maximumBufferSize);
            }
            bufferSizeCombo.setSelectedId (bufferSizes.indexOf (device->getCurrentBufferSizeSamples()) + 1,
                                           juce::dontSendNotification);
        }
    }

    bufferReadOnlyLabel.setVisible (device == nullptr || hasDriverPanel);
    bufferSizeCombo.setVisible (device != nullptr && ! hasDriverPanel);
    driverPanelButton.setVisible (hasDriverPanel);
    driverPanelButton.setEnabled (hasDriverPanel);

    resized();
}

juce::String DeviceChooserComponent::formatSampleRate (double rate)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%g", rate);
    return juce::String (text) + " Hz";
}

juce::String DeviceChooserComponent::formatBufferSize (int size)
{
    return juce::String (size) + " " + juce::translate ("samples");
}

void DeviceChooserComponent::switchDeviceSafely (const juce::String& deviceName)
{
    JUCE_ASSERT_MESSAGE_THREAD

    deviceManager.closeAudioDevice();
    juce::Thread::sleep (switchPauseMs);

    auto setup = deviceManager.getAudioDeviceSetup();
    setup.outputDeviceName = deviceName;
    setup.inputDeviceName = deviceName;
    if (deviceName.isNotEmpty())
    {
        setup.useDefaultInputChannels = true;
        setup.useDefaultOutputChannels = true;
    }

    const auto error = deviceManager.setAudioDeviceSetup (setup, true);
    if (error.isNotEmpty())
        juce::Logger::writeToLog ("DeviceChooser: switch to '" + deviceName + "' -> " + error);
}

void DeviceChooserComponent::changeListenerCallback (juce::ChangeBroadcaster*)
{
    refreshFromCurrentDevice();
}

void DeviceChooserComponent::deviceChosen()
{
    if (deviceChoiceLocked)
        return;

    const int id = deviceCombo.getSelectedId();
    if (id == noDeviceItemId)
        switchDeviceSafely ({});
    else if (id >= 1 && id <= deviceNames.size())
        switchDeviceSafely (deviceNames[id - 1]);
    else
        return;

    refreshFromCurrentDevice();
}

void DeviceChooserComponent::sampleRateChosen()
{
    // No lock check here: in Live mode the owner disables this combo box instead.
    const int id = sampleRateCombo.getSelectedId();
    if (id < 1 || id > sampleRates.size())
        return;

    auto setup = deviceManager.getAudioDeviceSetup();
    setup.sampleRate = sampleRates[id - 1];
    deviceManager.setAudioDeviceSetup (setup, true);
    refreshFromCurrentDevice();
}

void DeviceChooserComponent::bufferSizeChosen()
{
    const int id = bufferSizeCombo.getSelectedId();
    if (id < 1 || id > bufferSizes.size())
        return;

    // The list greys these out; this also refuses them when they are chosen anyway.
    const int size = bufferSizes[id - 1];
    if (size < minimumBufferSize || size > maximumBufferSize)
        return;

    auto* device = deviceManager.getCurrentAudioDevice();
    if (device != nullptr && isJack (*device))
    {
        reopenJackDeviceAt (size);
        return;
    }

    // The device manager's change message brings the chooser up to date.
    auto setup = deviceManager.getAudioDeviceSetup();
    setup.bufferSize = size;
    deviceManager.setAudioDeviceSetup (setup, true);
}

void DeviceChooserComponent::reopenJackDeviceAt (int size)
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device->getCurrentBufferSizeSamples() == size)
        return;

    // Closed first, so that no block of the new size reaches a rack prepared for the old one;
    // reopened before the message thread is free again, so the engine never sees it gone.
    const auto name = device->getName();
    const auto previous = deviceManager.getAudioDeviceSetup();
    deviceManager.closeAudioDevice();

    const auto serverError = platform::setJackBufferSize (size);
    if (serverError.isNotEmpty())
        juce::Logger::writeToLog ("DeviceChooser: buffer size " + juce::String (size) + " on '" + name + "' -> "
                                  + serverError);

    auto setup = previous;
    setup.bufferSize = size;
    const auto error = deviceManager.setAudioDeviceSetup (setup, true);
    if (error.isNotEmpty())
    {
        juce::Logger::writeToLog ("DeviceChooser: switch to '" + name + "' -> " + error);
        // The device the user had is better than none.
        deviceManager.setAudioDeviceSetup (previous, true);
    }

    // Shows the size the device really runs at, which is the old one when the server refused.
    refreshFromCurrentDevice();
}

void DeviceChooserComponent::driverPanelClicked()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return;

    if (device->hasControlPanel())
    {
        device->showControlPanel();
        // A size changed in the driver's panel shows at once.
        refreshFromCurrentDevice();
        return;
    }

    juce::Logger::writeToLog ("DeviceChooser: '" + device->getName() + "' has no driver control panel.");
}

void DeviceChooserComponent::resized()
{
    auto area = getLocalBounds();

    const auto layoutRow = [&] (juce::Label& caption)
    {
        auto row = area.removeFromTop (rowHeight);
        caption.setBounds (row.removeFromLeft (captionWidth));
        return row;
    };

    deviceCombo.setBounds (layoutRow (interfaceCaption));
    area.removeFromTop (rowGap);
    sampleRateCombo.setBounds (layoutRow (sampleRateCaption));
    area.removeFromTop (rowGap);
    auto row = layoutRow (bufferSizeCaption);

    if (driverPanelButton.isVisible())
    {
        driverPanelButton.setBounds (row.removeFromRight (panelButtonWidth));
        row.removeFromRight (panelButtonGap);
    }

    bufferReadOnlyLabel.setBounds (row.withTrimmedTop (readOnlyInset).withTrimmedBottom (readOnlyInset));
    bufferSizeCombo.setBounds (row);
}
} // namespace ko
