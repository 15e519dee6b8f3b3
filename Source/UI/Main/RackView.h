#pragma once

#include "Rack/RackChannel.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace ko
{
class PluginScanManager;
class PluginWindowManager;
class RackChannelComponent;
class RackEngine;

/** The body of the main window below the toolbar: the channel strips in blocks of eight,
    the add/remove panel after the last strip, the block bar once there are more than
    eight channels, and room at the bottom left for the main window's ALT button.

    The strips and the panel sit in a scrolled area: a strip is never shorter than all of
    its rows (its eight slots included) and the panel always follows the last strip, so
    in a window too small for them the area scrolls, vertically, sideways or both, and
    every slot and the add and remove buttons stay reachable. The area is at most
    maxRackAreaWidth wide, on the view's left, with its scroll bars inside it; a bar shows
    only when there is something to scroll that way, and not for the margin after the last
    strip or the panel alone. Where it was scrolled to comes back whenever the view's size
    allows it again (see RackViewport); another block is shown from its top, where the panel's
    buttons are, and after an add or a remove the area scrolls sideways to the panel
    (bringPanelIntoView), which moves a strip's width each time.

    The strips follow a display order of the rack's channels that is this view's own:
    reordering or moving strips never changes the rack's order (processing, sessions and
    MIDI actions keep using that). Every structural change rebuilds every strip.

    The view is also the drop target of its block buttons: while a strip or slot drag
    hovers over one, that block comes on show; a strip header dropped on one moves the
    channel there, or copies the whole channel there with Alt (or the ALT latch).

    Message thread only. */
/** The rack's scrolled area. It keeps where it was last scrolled to, by a person or by
    setViewPosition: a size that scrolls less far (a maximised window, full screen) clamps
    the position shown, and the kept one comes back once a size allows it again, rather than
    the clamped one staying. Message thread only. */
class RackViewport : public juce::Viewport
{
public:
    /** Runs a layout of the area or of what it shows: the positions the area is clamped to
        on the way are not kept; afterwards it shows the kept position as far as it can. */
    void layOut (const std::function<void()>& layout);

    /** Where the area was last scrolled to, outside any layout. */
    juce::Point<int> getKeptPosition() const noexcept { return kept; }

    /** Forgets where the area was scrolled to: the next layout shows its top left corner
        (another block of strips is shown from its beginning, not where the last one was). */
    void forgetKeptPosition() noexcept { kept = {}; }

    void visibleAreaChanged (const juce::Rectangle<int>& newVisibleArea) override;

private:
    bool layingOut = false;
    juce::Point<int> kept;
};

class RackView : public juce::Component, public juce::DragAndDropTarget
{
public:
    static constexpr int blockSize = 8;
    static constexpr int numBlockButtons = 6;
    static constexpr int stripWidth = 150;
    static constexpr int stripPitch = 156;
    static constexpr int panelWidth = 110;
    /** Eight strips and the panel after them, with their margins, fit in it. */
    static constexpr int maxRackAreaWidth = 1376;
    /** The panel's three buttons with their margins and gaps. */
    static constexpr int panelContentHeight = 6 + 3 * 32 + 2 * 4 + 6;
    static constexpr int bottomMargin = 8;
    static constexpr int altSliceHeight = 34;
    static constexpr int blockBarHeight = 36;
    /** Every row of a strip, down to the bottom of its eighth slot. */
    static constexpr int minimumStripHeight = 782;
    /** Wide enough to hit with a finger. */
    static constexpr int scrollBarThickness = 16;

    RackView (RackEngine& rack, PluginScanManager& scanManager, PluginWindowManager& windowManager,
              juce::AudioDeviceManager& deviceManager);
    ~RackView() override;

    //==============================================================================
    void resized() override;

    bool isInterestedInDragSource (const SourceDetails& details) override;
    void itemDragMove (const SourceDetails& details) override;
    void itemDragExit (const SourceDetails& details) override;
    void itemDropped (const SourceDetails& details) override;

    //==============================================================================
    /** Deletes every strip and builds one per channel in display order, then lays out the
        shown block. The rack lock is never held here: the channel list changes only on
        the message thread, and the audio thread, which only tries the lock, would play
        silence for as long as the strips take to build. */
    void rebuildRackUI();

    /** Drops channels the rack no longer has from the display order and appends the
        rack's new channels, in rack order. */
    void syncVisualOrder();

    /** Moves the channel to the first position of the block (the end when the list is
        shorter), rebuilds and shows that block. Nothing for a channel not in the rack. */
    void moveChannelToBlock (RackChannel& channel, int block);

    /** Shows the block (clamped to the last one); nothing when it is already shown. */
    void showBlock (int block);

    /** Scrolls sideways just far enough for the whole add/remove panel to show, where it is
        up and down staying as it is; nothing when the panel shows whole already or is not on
        show. */
    void bringPanelIntoView();

    /** Updates the block label and the enabled state and colour of the arrows and block
        buttons. */
    void refreshBlockNavigation();

    /** Asks, then removes the rack's channel at that index (looked up again by identity
        when the answer comes). */
    void requestRemoveChannel (int channelIndex);

    /** The alerts the rack view and the main window's add/remove buttons share. */
    void showLiveLockedAlert (const juce::String& message);
    void showChannelLimitAlert();
    /** Live mode refuses removing a channel whose plugins add latency. */
    void showRemovalLockedAlert();

    /** "\n\nThis channel has N loaded plugin(s)..." for a removal question; empty for a
        channel without plugins. */
    static juce::String loadedPluginsNote (const RackChannel& channel);

    /** Adds a channel like the source (type, inserts, colour, name + " copy") and moves it
        to the first position of the block. Refused in Live mode and at the channel limit,
        with an alert. */
    void copyChannelToBlock (RackChannel& source, int block);

    //==============================================================================
    int getNumStrips() const noexcept { return (int) channelStrips.size(); }
    RackChannelComponent* getStrip (int displayIndex) const;
    int getCurrentBlock() const noexcept { return currentBlock; }
    int getDragHoverBlock() const noexcept { return dragHoverBlock; }
    int getBlockCount() const noexcept;
    int getLastBlock() const noexcept;
    const std::vector<RackChannel*>& getVisualOrder() const noexcept { return visualOrder; }

    /** The block button's index under a position in this view, -1 when none. */
    int blockButtonAt (juce::Point<int> position);

    /** Where the main window puts its ALT button, in this view's coordinates. */
    juce::Rectangle<int> getAltButtonBounds() const noexcept { return altButtonBounds; }

    /** The size to give the content of a scrolled area w x h (scroll bars of the given
        thickness appear inside it when needed) that needs at least neededWidth x
        neededHeight: the needed size, grown to fill what the area leaves beside the scroll
        bars it will show, so a bar appears only in the direction that overflows. The
        endMargin is added after neededWidth only where the area scrolls sideways anyway:
        it is spacing to scroll to beside the last column, not worth a bar of its own. */
    static juce::Point<int> scrolledContentSize (int w, int h, int neededWidth, int neededHeight, int thickness,
                                                 int endMargin = 0);

    //==============================================================================
    /** Shows rackArea, scrolled when the view is too small for it. */
    RackViewport rackViewport;
    /** Holds the strips and the add/remove panel; at least as large as rackViewport. */
    juce::Component rackArea;
    juce::Component addRemovePanel;
    juce::TextButton addMonoButton, addStereoButton, removeLastButton;
    juce::Component blockBar;
    juce::TextButton prevBlockButton { juce::String::fromUTF8 ("\xe2\x86\x90") };
    juce::Label blockLabel;
    juce::TextButton nextBlockButton { juce::String::fromUTF8 ("\xe2\x86\x92") };
    std::array<juce::TextButton, numBlockButtons> blockButtons;

    //==============================================================================
    // Hooks the main window installs.

    /** The add/remove panel's buttons: the main window's add and remove-last actions. */
    std::function<void()> onAddMono, onAddStereo, onRemoveLast;

    /** After every rebuild (the main window refreshes its A/B path button). */
    std::function<void()> onRebuilt;

    /** After each new strip is made, before it joins the view. */
    std::function<void (RackChannelComponent&)> onStripBuilt;

    /** Shows an asynchronous alert; the callback gets 1 for the first button and 0 for
        the last. Defaults to juce::AlertWindow::showAsync; also handed to every strip. */
    std::function<void (const juce::MessageBoxOptions&, std::function<void (int)>)> alertPresenter;

private:
    void installStripHooks (RackChannelComponent& strip);
    void onRemoveRequest (RackChannelComponent& strip);
    void onReorderDrop (RackChannelComponent& target, RackChannelComponent& source, bool insertAfter);
    void onCopyInsertsDrop (RackChannelComponent& target, RackChannelComponent& source);
    void layoutStrips();
    void layoutBlockBar();
    void showAlert (const juce::MessageBoxOptions& options, std::function<void (int)> callback);
    bool isLive() const;
    void markSessionModified();
    int rackIndexOf (const RackChannel* channel) const;

    RackEngine& rack;
    PluginScanManager& scanManager;
    PluginWindowManager& windowManager;
    juce::AudioDeviceManager& deviceManager;

    std::vector<std::unique_ptr<RackChannelComponent>> channelStrips;
    std::vector<RackChannel*> visualOrder;
    /** Makes the block the one on show, shown from its top and its first strip. */
    void setCurrentBlock (int block);

    int currentBlock = 0;
    int dragHoverBlock = -1;
    juce::Rectangle<int> altButtonBounds;

    JUCE_DECLARE_WEAK_REFERENCEABLE (RackView)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RackView)
};
} // namespace ko
