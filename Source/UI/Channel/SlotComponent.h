#pragma once

#include "UI/Channel/StripWidgets.h"
#include "UI/Main/CpuBar.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <climits>

namespace ko
{
class PluginScanManager;
class PluginWindowManager;
class RackChannel;
class RackEngine;

/** One insert slot of a channel strip: a 150 x 68 tile showing what sits in one of the
    channel's eight insert positions (plugin name, latency, CPU, bypass, sidechain, power
    and fault state), and the user's handle on it: tap to open the editor, Alt-tap for
    tempo sync, long press or right click for the context menu, press on an empty slot to
    load, drag to swap, move or copy the plugin to another slot.

    Every way a plugin enters the slot from outside its channel passes the Live-mode
    latency gate (tryLoadDescription / liveLoadRefused). Message thread only. Menus and
    dialogs are asynchronous: their completions hold a SafePointer to the slot and do
    nothing once the rack view was rebuilt. */
class SlotComponent : public juce::Component,
                      public juce::DragAndDropTarget,
                      public juce::Timer
{
public:
    static constexpr int slotWidth = 150;
    static constexpr int slotHeight = 68;
    static constexpr int refreshPeriodMs = 166;

    SlotComponent (int slotIndex, RackChannel& channel, PluginScanManager& scanManager,
                   PluginWindowManager& windowManager);
    ~SlotComponent() override;

    /** Brings the display in line with the channel; cheap when nothing changed. */
    void refreshFromChannel();

    //==============================================================================
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;

    bool isInterestedInDragSource (const SourceDetails&) override;
    void itemDragEnter (const SourceDetails&) override;
    void itemDragExit (const SourceDetails&) override;
    void itemDropped (const SourceDetails&) override;

    //==============================================================================
    // Loading (SlotComponent_Load.cpp)

    /** The picker (or a "koplug:" drop) chose a plugin for this slot: gate, count, load. */
    void tryLoadDescription (const juce::PluginDescription& description);

    /** True (after showing why) when Live mode may not take this plugin into this slot. */
    bool liveLoadRefused (const juce::PluginDescription& description);

    /** Opens the plugin picker beside this slot, or the "no plugins" alert. */
    void showLoadMenu();

    /** The plugins the picker offers: the catalogue's included ones, minus Audio Units
        wider than stereo. */
    static juce::Array<juce::PluginDescription> loadCandidates (const PluginScanManager& scanManager);

    //==============================================================================
    // Commands (SlotComponent_Menu.cpp, SlotComponent_Remove.cpp)

    void showContextMenu();
    void showTempoSyncDialog();
    void onEditorClicked();
    void confirmAndRemove();

    /** After this slot's drag ends: true when it holds a plugin that no other slot took
        during the drag (the plugin was let go outside the slots). */
    bool isDragOutRemovalPending() const noexcept { return ! empty && ! dropAccepted; }
    void onSidechainClicked();

    /** Context menu item ids. */
    enum MenuId
    {
        openEditorId = 1,
        saveDefaultId = 2,
        resetUserDefaultId = 3,
        resetFactoryId = 4,
        removeDefaultId = 5,
        tempoSyncId = 6,
        powerId = 7,
        releaseLatencyId = 8,
        removePluginId = 9
    };

    /** The context menu as it would be shown now, and what a chosen id does (the menu's
        completion calls it with the values read when the menu was built). */
    struct MenuState
    {
        juce::PluginDescription description;
        bool hasDefault = false;
        bool poweredOff = false;
        bool releasesLatency = false;
        bool tempoSynced = false;
    };

    MenuState readMenuState() const;
    static juce::PopupMenu buildContextMenu (const MenuState&);
    void handleContextMenuResult (int id, const MenuState&);

    /** The sidechain menu and what a chosen id does. */
    juce::PopupMenu buildSidechainMenu() const;
    void handleSidechainResult (int id);

    /** Writes the slot's plugin's current state as the user's default; false when it
        could not (nothing to save, plugin fault, write failure). Shows the outcome. */
    void saveUserDefault (const juce::PluginDescription& description);

    /** Indices of the parameters that read as times (tempo-sync candidates). */
    static juce::Array<int> findTimeParameters (juce::AudioProcessor& processor);

    //==============================================================================
    // State, read by the main window's drag-end handler and by tests.

    int getSlotIndex() const noexcept { return slotIndex; }
    RackChannel& getChannel() const noexcept { return channel; }
    bool isShownEmpty() const noexcept { return empty; }
    bool isShownFlagged() const noexcept { return flagged; }
    bool isShownMissing() const noexcept { return missing; }
    bool isShownPoweredOff() const noexcept { return poweredOff; }
    bool isSidechainButtonVisible() const noexcept { return scVisible; }
    bool isDropHover() const noexcept { return dropHover; }
    juce::String getNameText() const { return nameLabel.getText(); }
    juce::String getInfoText() const { return infoLabel.getText(); }
    juce::Colour getNameColour() const { return nameLabel.findColour (juce::Label::textColourId); }
    juce::Colour getInfoColour() const { return infoLabel.findColour (juce::Label::textColourId); }
    bool isInfoVisible() const { return infoLabel.isVisible(); }
    bool isCpuBarVisible() const { return cpuBar.isVisible(); }
    int getHeaderBottom() const noexcept { return headerBottom; }
    SafeToggleButton& getBypassButton() noexcept { return bypassButton; }
    juce::TextButton& getSidechainButton() noexcept { return scButton; }

    /** Set by the slot that took this slot's plugin during the current "ko-slot" drag. */
    bool dropAccepted = false;

    /** The drag description a slot starts. */
    static constexpr const char* slotDragDescription = "ko-slot";
    /** Prefix of a plugin dragged out of the picker. */
    static constexpr const char* pluginDragPrefix = "koplug:";

private:
    void timerCallback() override;
    void onBypassToggled (bool on);
    void dropFromSlot (SlotComponent& source, bool copy);
    void swapInPlace (SlotComponent& source);
    void transferThroughXml (SlotComponent& source, bool copy, bool sameChannelMove);
    void markSessionModified();
    bool channelIsInRack() const;

    const int slotIndex;
    RackChannel& channel;
    RackEngine* engine;
    PluginScanManager& scanManager;
    PluginWindowManager& windowManager;

    juce::Label nameLabel;
    juce::Label infoLabel;
    CpuBar cpuBar;
    SafeToggleButton bypassButton;
    juce::TextButton scButton { "SC" };

    bool empty = true;
    bool scVisible = false;
    bool flagged = false;
    bool poweredOff = false;
    bool missing = false;
    juce::String lastName;
    int lastLatencySamples = -1;
    int latencyKey = INT_MIN;
    int cpuKey = INT_MIN;
    bool infoHidden = false;
    int headerBottom = 0;
    juce::Point<int> mouseDownPos;
    bool dragStarted = false;
    bool pressInHeader = false;
    bool altAtPress = false;
    bool dropHover = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SlotComponent)
};
} // namespace ko
