#pragma once

#include "UI/Channel/SlotComponent.h"
#include "UI/Channel/StripWidgets.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>

namespace ko
{
class PluginScanManager;
class PluginWindowManager;
class RackChannel;
class RackEngine;

/** The input routing combo: remembers whether Alt (or the toolbar's Alt latch) was held
    when its menu was opened, so the pick can leave the output where it is. */
class AltAwareComboBox : public juce::ComboBox
{
public:
    void mouseDown (const juce::MouseEvent& e) override;

    /** Set at every mouse-down, read and cleared by the next pick handled on the combo. */
    bool altHeld = false;
};

/** What a strip needs from the component that shows the channel number pad overlay (the
    main component): the strip finds it among its parents and asks it to show the pad
    next to a routing combo. */
class ChannelNumberPadHost
{
public:
    virtual ~ChannelNumberPadHost() = default;

    /** Shows the pad for the control at targetScreenArea; onPick gets the chosen entry's
        channel value (one of channelIds). */
    virtual void showChannelNumberPad (const juce::String& title, const juce::StringArray& entryNames,
                                       const juce::Array<int>& channelIds, juce::Rectangle<int> targetScreenArea,
                                       std::function<void (int)> onPick)
        = 0;
};

/** The label of device channel `index` in a routing menu: its 1-based number and the
    device's name for it without trailing digits or a parenthesised suffix ("3 ADAT" for
    "ADAT 3 (Optical)"), or the number and "(no device)" when the device has no name for it. */
juce::String routingEntryLabel (int index, const juce::StringArray& names);

/** One channel column of the rack view: header with the drag handle and delete button,
    name, BYPASS and MUTE, the routing combos with the IN and OUT meters between them, the
    latency footer, "Inserts" and the eight insert slots.

    The main window's rack rebuild makes one strip per channel (while it holds the rack
    lock) and installs the three hooks; the strip lives until the next rebuild. The
    channel can leave the rack shortly before that: every timer tick and every
    asynchronous completion checks that the channel is still in the rack first.
    Message thread only. */
class RackChannelComponent : public juce::Component, public juce::DragAndDropTarget, public juce::Timer
{
public:
    RackChannelComponent (RackChannel& channel, PluginScanManager& scanManager, PluginWindowManager& windowManager,
                          juce::AudioDeviceManager& deviceManager);
    ~RackChannelComponent() override;

    //==============================================================================
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;
    void resized() override;

    bool isInterestedInDragSource (const SourceDetails& details) override;
    void itemDragEnter (const SourceDetails& details) override;
    void itemDragMove (const SourceDetails& details) override;
    void itemDragExit (const SourceDetails& details) override;
    void itemDropped (const SourceDetails& details) override;

    void timerCallback() override;

    //==============================================================================
    /** Refills the routing combos from the current audio device, parks routes to hidden
        device channels (and restores them once visible again), shows the active path's
        routing and installs the pick handlers. The main window calls it after a device
        change, a routing path switch and a change of the hidden channels. */
    void populateRoutingCombos();

    /** Picks up changed preferences: the routing lists (hidden channels) and the
        single-tap modes of BYPASS, MUTE and every slot's bypass button. */
    void applyLivePreferences();

    /** Routes the left (rightSide false) or right output of the active path to channel
        and shows it in outputCombo: an input pick carries the output along. */
    void mirrorInputPickToOutput (juce::ComboBox& outputCombo, bool rightSide, int channel,
                                  const juce::StringArray& outputNames, int deviceOutputCount);

    //==============================================================================
    // Channel menu and channel presets.

    /** Opens the channel menu at the mouse; the choice arrives asynchronously and is
        dropped when the strip is gone by then. */
    void showChannelMenu();

    /** Carries out a channel menu choice (0 = dismissed, 1 save, 2 load, 3 clear,
        100..108 colour). */
    void handleChannelMenuResult (int result);

    void onSaveChannelPreset();
    void onLoadChannelPreset();
    void onClearChannel();

    /** Writes the channel to a ".kocp" file (replacing it through a temporary file).
        False when it could not be written. */
    bool writeChannelPreset (const juce::File& file) const;

    /** The preset file name offered for a channel label: a legal file name (never a
        path) with ".kocp", in the user's Desktop folder. */
    static juce::File proposedPresetFile (const juce::String& channelLabel);

    /** The channel's name, or its default label for the active path when unnamed. */
    juce::String getChannelLabel() const;

    struct ColourTag
    {
        const char* name;
        std::uint32_t argb;
    };

    /** The colour tags of the channel menu, "None" first; menu id = 100 + index. */
    static const std::array<ColourTag, 9>& colourTags();

    //==============================================================================
    RackChannel& getChannel() const noexcept { return channel; }

    /** False once the channel has left the rack (the strip waits for its rebuild). */
    bool isChannelInRack() const;

    //==============================================================================
    // Hooks installed by the main window's rack rebuild.
    std::function<void()> onDeleteRequested;
    std::function<void (RackChannelComponent& source, bool insertAfter)> onReorderRequested;
    std::function<void (RackChannelComponent& source)> onCopyInsertsRequested;

    /** Shows an asynchronous alert; the callback gets 1 for the first button and 0 for the
        last. Defaults to juce::AlertWindow::showAsync; tests answer alerts through it. */
    std::function<void (const juce::MessageBoxOptions&, std::function<void (int)>)> alertPresenter;

    /** Asks for a preset file (save or open dialog) and hands the choice, or an empty file
        when cancelled, to the completion. Defaults to a juce::FileChooser owned by the
        strip; tests inject the chosen file through it. */
    std::function<void (bool forSave, const juce::File& initial, std::function<void (const juce::File&)>)>
        fileChoiceProvider;

    /** Closes the strip's open preset chooser, if any; its completion does not run. */
    void closeFileChooser() { fileChooser.reset(); }

    //==============================================================================
    // Children. Public: the main window re-applies the tap modes to the buttons, and
    // the tests look at what the strip shows.
    juce::Component dragHandle;
    juce::TextButton deleteButton;
    juce::Label nameLabel;
    SafeToggleButton bypassButton;
    SafeToggleButton muteButton;
    AltAwareComboBox inputComboL;
    AltAwareComboBox inputComboR;
    MonoLinkDot monoLinkDot;
    PeakMeter inputMeter;
    juce::Label insertsLabel;
    std::array<std::unique_ptr<SlotComponent>, 8> slots;
    PeakMeter outputMeter;
    juce::ComboBox outputComboL;
    juce::ComboBox outputComboR;
    juce::Label footerLabel;

private:
    struct FooterKey
    {
        int total = -1;
        int inLatency = -1;
        int outLatency = -1;
        std::int64_t cpu = INT_MIN;

        bool operator== (const FooterKey& other) const noexcept
        {
            return total == other.total && inLatency == other.inLatency && outLatency == other.outLatency
                && cpu == other.cpu;
        }
    };

    /** The visible device channels of one direction, for the keypad search. */
    struct VisibleChannels
    {
        juce::StringArray labels;
        juce::Array<int> indices;
    };

    void markSessionModified();
    void showAlert (const juce::MessageBoxOptions& options, std::function<void (int)> callback);
    void chooseFile (bool forSave, const juce::File& initial, std::function<void (const juce::File&)> completion);
    void closeEditorWindows();
    void refreshFooter();
    void updateMeters();

    void onNameEdited();
    void onMonoLinkClicked();

    // Routing (the pick handlers keep copies of what the rebuild read).
    void fillCombo (juce::ComboBox& combo, const juce::StringArray& names, int menuCount, bool isInput);
    void parkOrRestore (bool inputs, int deviceCount);
    void selectRouting (juce::ComboBox& combo, int deviceChannel, const juce::StringArray& names, int deviceCount);
    void openKeypadSearch (juce::ComboBox& combo, const juce::String& title, const VisibleChannels& visible);
    void onInputPick (int deviceInputs, const juce::StringArray& outputNames, int deviceOutputs,
                      const VisibleChannels& visible);
    void onOutputPick (int deviceOutputs, const VisibleChannels& visible);
    void onInputRightPick (int deviceInputs, const juce::StringArray& outputNames, int deviceOutputs,
                           const VisibleChannels& visible);
    void onOutputRightPick (int deviceOutputs, const VisibleChannels& visible);

    void saveChosenPreset (const juce::File& chosen);
    void loadChosenPreset (const juce::File& chosen);

    RackChannel& channel;
    RackEngine* engine;
    PluginScanManager& scanManager;
    PluginWindowManager& windowManager;
    juce::AudioDeviceManager& deviceManager;

    juce::SharedResourcePointer<RoutingComboLookAndFeel> routingLookAndFeel;

    bool dropHover = false;
    bool dropIsReorder = false;
    bool dropOnRightHalf = false;
    std::array<float, 4> peakHold {};
    FooterKey footerCache;

    std::unique_ptr<juce::FileChooser> fileChooser;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RackChannelComponent)
};
} // namespace ko
