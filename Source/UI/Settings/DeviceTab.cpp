/*
 * Stacks the device chooser, the channel filter and the latency panel in one settings tab. The
 * three get the same device manager and are not connected to each other here. Live mode is applied
 * from outside the children, through their public members, and nothing here lifts it again.
 */
#include "UI/Settings/DeviceTab.h"

#include "Live/PerformanceMode.h"

namespace ko
{
namespace
{
constexpr int margin = 12;
constexpr int latencyHeight = 184; // room for the note in full, in either language
constexpr int latencyGap = 8;
constexpr int chooserGap = 10;
} // namespace

AudioSettingsComponent::DeviceTab::DeviceTab (juce::AudioDeviceManager& deviceManager,
                                              juce::ApplicationProperties* props,
                                              std::function<void()> onVisibilityChanged, RackEngine* rack,
                                              PerformanceMode* performanceMode)
    : chooser (deviceManager),
      channelFilter (deviceManager, props, std::move (onVisibilityChanged), rack, performanceMode),
      latencyPanel (deviceManager)
{
    addAndMakeVisible (chooser);
    addAndMakeVisible (channelFilter);
    addAndMakeVisible (latencyPanel);

    // The mode is read once, as the rest of the settings window does when it is built.
    if (performanceMode != nullptr && performanceMode->isLive())
        lockForLiveMode();
}

void AudioSettingsComponent::DeviceTab::lockForLiveMode()
{
    // The flag makes the chooser's device handler return early, whatever the combo box's state.
    // The buffer size controls are left as they are.
    chooser.deviceChoiceLocked = true;
    chooser.deviceCombo.setEnabled (false);
    chooser.sampleRateCombo.setEnabled (false);
    channelFilter.setLocked (true);
}

void AudioSettingsComponent::DeviceTab::resized()
{
    auto area = getLocalBounds().reduced (margin);
    // The filter gets what the others leave, so it shrinks first. At height 400 the margins leave
    // 376; taking 184, 8, 106 and 10 leaves it 68.
    latencyPanel.setBounds (area.removeFromBottom (juce::jmin (latencyHeight, area.getHeight())));
    area.removeFromBottom (juce::jmin (latencyGap, area.getHeight()));
    chooser.setBounds (area.removeFromTop (juce::jmin (DeviceChooserComponent::preferredHeight, area.getHeight())));
    area.removeFromTop (juce::jmin (chooserGap, area.getHeight()));
    channelFilter.setBounds (area);
}
} // namespace ko
