#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace ko
{
class RackEngine;
class PerformanceMode;

/** Lists the open interface's input and output channels and lets the user hide channels
    from the channel strips' routing menus (ChannelRoutingVisibility). The interface itself
    is never changed. A strip routed through a channel that gets hidden is unrouted when its
    menus are rebuilt, so hiding a channel some strip plays through is asked first, naming
    those strips. In Live mode nothing here can be changed. Message thread only. */
class ChannelFilterPanel : public juce::Component, public juce::ChangeListener
{
public:
    /** props may be null (then nothing can be changed); rack and mode may be null (then no
        strip is asked about, and only the lock set by setLocked refuses changes). */
    ChannelFilterPanel (juce::AudioDeviceManager& deviceManager, juce::ApplicationProperties* props,
                        std::function<void()> onVisibilityChanged, RackEngine* rack = nullptr,
                        PerformanceMode* performanceMode = nullptr);
    ~ChannelFilterPanel() override;

    /** Reloads the channel names of the open device and shows the lists or the empty state. */
    void rebuild();

    /** "Activate" (show) or "Deactivate" (hide) every selected row of one list. */
    void applyToSelection (bool inputs, bool activate);

    /** Refuses every change (the Live-mode lock, taken when the settings window is built). */
    void setLocked (bool shouldBeLocked);
    bool isLocked() const noexcept { return locked; }

    /** The display names of the strips whose active routing covers one of these device
        channels (they lose it when the channels are hidden), in rack order. */
    juce::StringArray stripsUsing (bool inputs, const juce::Array<int>& deviceChannels) const;

    void resized() override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    /** The feature name of the locked alert (translated when shown). */
    static constexpr const char* featureName = "Channel filter";

    /** Shows an alert and calls back with the chosen button (1 = the first one). Defaults to
        juce::AlertWindow::showAsync; tests answer through it. */
    std::function<void (const juce::MessageBoxOptions&, std::function<void (int)>)> alertPresenter;

    class ChannelModel : public juce::ListBoxModel
    {
    public:
        ChannelModel (ChannelFilterPanel& ownerToUse, bool inputsModel) : owner (ownerToUse), isInputs (inputsModel) {}

        int getNumRows() override { return channelNames.size(); }
        void paintListBoxItem (int row, juce::Graphics&, int width, int height, bool selected) override;
        void listBoxItemClicked (int row, const juce::MouseEvent&) override;

        /** True when the row's channel is hidden now (never for channels from 64 up). */
        bool isRowHidden (int row) const;

        ChannelFilterPanel& owner;
        const bool isInputs;
        juce::StringArray channelNames;
    };

    juce::AudioDeviceManager& deviceManager;
    juce::ApplicationProperties* const props;
    std::function<void()> onVisibilityChanged;

    juce::Label titleLabel, hintLabel, emptyLabel, inputsHeader, outputsHeader;
    ChannelModel inputsModel { *this, true }, outputsModel { *this, false };
    juce::ListBox inputsList, outputsList;
    juce::TextButton inputsActivate, inputsDeactivate, outputsActivate, outputsDeactivate;

    /** Only a click left of this x (the check box) toggles a row. */
    static constexpr int checkBoxArea = 26;

private:
    // Every change goes through here: refused when locked, asked first when it hides a
    // channel a strip plays through.
    void requestChange (bool inputs, juce::Array<int> rows, bool hide);
    void applyChange (bool inputs, const juce::Array<int>& rows, bool hide);
    void showAlert (const juce::MessageBoxOptions& options, std::function<void (int)> callback);

    RackEngine* const rack;
    PerformanceMode* const performanceMode;
    bool locked = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChannelFilterPanel)
};
} // namespace ko
