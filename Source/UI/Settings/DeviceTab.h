#pragma once

#include "UI/Settings/AudioSettingsComponent.h"
#include "UI/Settings/ChannelFilterPanel.h"
#include "UI/Settings/DeviceChooserComponent.h"
#include "UI/Settings/LatencyInfoPanel.h"

/** The "Audio" tab: from top to bottom the device chooser, the hidden-channel filter and the
    driver-latency panel. It paints nothing of its own. Message thread only. */
class ko::AudioSettingsComponent::DeviceTab : public juce::Component
{
public:
    /** onVisibilityChanged runs after the hidden channels changed (the main window rebuilds
        its strips' routing menus). With the rack, hiding a channel a strip plays through is
        asked first; with the performance mode, a tab built in Live mode is locked (see
        lockForLiveMode) and changes to the filter are refused in Live mode. */
    DeviceTab (juce::AudioDeviceManager& deviceManager, juce::ApplicationProperties* props,
               std::function<void()> onVisibilityChanged, RackEngine* rack = nullptr,
               PerformanceMode* performanceMode = nullptr);

    /** Refuses device changes: the device choice is locked, the device and sample-rate combo
        boxes and the channel filter are disabled. The buffer size stays free. Never undone. */
    void lockForLiveMode();

    void resized() override;

    /** The chooser, the latency note in full and a channel filter with room for three rows
        in each list. */
    static constexpr int minimumHeight = 560;

    ko::DeviceChooserComponent chooser;
    ko::ChannelFilterPanel channelFilter;
    ko::LatencyInfoPanel latencyPanel;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceTab)
};
