/*
 * Shows the rack's channels as strips, one block at a time, inside a scrolling area, with an
 * add/remove panel after the last strip and a bar of block buttons once there is more than one
 * block. The order on screen is the view's own list of channel pointers, reconciled with the rack
 * before each use and separate from the rack's own order. Changes to that order or to the set of
 * channels end in a rebuild, which destroys every strip, makes new ones and lays them out. Drags
 * over the block buttons switch blocks, and a strip dropped on one moves or copies its channel
 * there. Message thread only.
 */
#include "UI/Main/RackView.h"

#include "Live/PerformanceMode.h"
#include "Rack/RackEngine.h"
#include "Session/SessionManager.h"
#include "UI/Channel/PluginWindowManager.h"
#include "UI/Channel/RackChannelComponent.h"
#include "UI/Main/MainCommands.h"
#include "UI/Main/UIState.h"

#include <algorithm>

namespace ko
{
namespace
{
// A drag is told apart only by its description text, so these must match what the drag's source
// sends.
constexpr const char* reorderDrag = "ko-chan-reorder";
constexpr const char* insertsDrag = "ko-chan-copy";
constexpr const char* slotDrag = "ko-slot";

constexpr std::uint32_t hoverColour = 0xff00ffff;
constexpr std::uint32_t shownColour = 0xff3a8ca8;
constexpr std::uint32_t idleColour = 0xff2a2a3a;

// Null when the dragged component has been deleted during the drag, or was not a strip.
RackChannelComponent* stripOf (const juce::DragAndDropTarget::SourceDetails& details)
{
    return dynamic_cast<RackChannelComponent*> (details.sourceComponent.get());
}
} // namespace

RackView::RackView (RackEngine& rackToShow, PluginScanManager& scans, PluginWindowManager& windows,
                    juce::AudioDeviceManager& devices)
    : rack (rackToShow),
      scanManager (scans),
      windowManager (windows),
      deviceManager (devices)
{
    // False: the area belongs to this view, so the viewport must not delete it.
    rackViewport.setViewedComponent (&rackArea, false);
    rackViewport.setScrollBarsShown (true, true);
    rackViewport.setScrollBarThickness (scrollBarThickness);
    addAndMakeVisible (rackViewport);

    addMonoButton.setButtonText (juce::translate ("+ Mono"));
    addStereoButton.setButtonText (juce::translate ("+ Stereo"));
    removeLastButton.setButtonText ("-");
    // The callbacks are tested at the click, not here, so the owner may set them after
    // construction or leave them empty.
    addMonoButton.onClick = [this] { if (onAddMono) onAddMono(); };
    addStereoButton.onClick = [this] { if (onAddStereo) onAddStereo(); };
    removeLastButton.onClick = [this] { if (onRemoveLast) onRemoveLast(); };

    // The buttons get their panel now, but the panel joins the rack area only in the first
    // rebuildRackUI().
    for (auto* button : { &addMonoButton, &addStereoButton, &removeLastButton })
        addRemovePanel.addAndMakeVisible (*button);

    static const char* const blockNames[numBlockButtons] = { "1-8", "9-16", "17-24", "25-32", "33-40", "41-48" };

    for (int j = 0; j < numBlockButtons; ++j)
    {
        auto& button = blockButtons[(size_t) j];
        button.setButtonText (blockNames[j]);
        button.setTooltip (juce::translate ("Jump to block") + " " + juce::String (j + 1) + " ("
                           + juce::String (8 * j + 1) + "-" + juce::String (8 * j + 8) + ")");
        button.onClick = [this, j] { showBlock (j); };
        blockBar.addAndMakeVisible (button);
    }

    prevBlockButton.onClick = [this] { showBlock (std::max (currentBlock - 1, 0)); };
    // No upper limit is needed here: showBlock() clamps to the last block.
    nextBlockButton.onClick = [this] { showBlock (currentBlock + 1); };
    prevBlockButton.setTooltip (juce::translate ("Previous block of channels"));
    nextBlockButton.setTooltip (juce::translate ("Next block of channels"));
    blockLabel.setFont (juce::Font (16.0f, juce::Font::bold));
    blockLabel.setJustificationType (juce::Justification::centred);
    blockLabel.setColour (juce::Label::textColourId, juce::Colours::white);

    blockBar.addAndMakeVisible (prevBlockButton);
    blockBar.addAndMakeVisible (blockLabel);
    blockBar.addAndMakeVisible (nextBlockButton);
    // Added hidden: resized() shows the bar when the strips no longer fit in one block.
    addChildComponent (blockBar);

    refreshBlockNavigation();
}

RackView::~RackView()
{
    // Strips go one by one from the last, while the view's other members still exist.
    while (! channelStrips.empty())
        channelStrips.pop_back();
}

//==============================================================================
int RackView::getBlockCount() const noexcept
{
    // Rounds up: with blocks of eight, 8 strips give (8 + 7) / 8 = 1 and 9 give 2. An empty rack
    // still counts one block, so the last block is 0 and the panel has somewhere to show.
    const auto n = getNumStrips();
    return n == 0 ? 1 : (n + blockSize - 1) / blockSize;
}

int RackView::getLastBlock() const noexcept
{
    return getBlockCount() - 1;
}

// Takes the position on screen, not the rack's index; the two differ once strips have been
// reordered. The view keeps ownership, and the pointer dies with the next rebuild.
RackChannelComponent* RackView::getStrip (int displayIndex) const
{
    if (displayIndex < 0 || displayIndex >= getNumStrips())
        return nullptr;

    return channelStrips[(size_t) displayIndex].get();
}

// Negative when the channel is not in the rack. Callers use that to drop requests about a channel
// that has gone.
int RackView::rackIndexOf (const RackChannel* channel) const
{
    return rack.channels.indexOf (channel);
}

//==============================================================================
void RackView::resized()
{
    const auto width = getWidth();
    auto body = getLocalBounds();

    // Slices come off the bottom in order: margin, Alt button, then the block bar if shown. What
    // is left goes to the rack, so a hidden bar gives its height back to the strips.
    body.removeFromBottom (bottomMargin);
    const auto altSlice = body.removeFromBottom (altSliceHeight);
    altButtonBounds = { 4, altSlice.getY() + 4, std::min (width, 120) - 8, 30 };

    const bool barVisible = getNumStrips() > blockSize;
    blockBar.setVisible (barVisible);

    if (barVisible)
    {
        auto slice = body.removeFromBottom (blockBarHeight);
        blockBar.setBounds (0, slice.getY(), width, slice.getHeight());
        layoutBlockBar();
    }
    else
    {
        blockBar.setBounds ({});
    }

    // At most eight strips and the panel wide, on the left of a wider window: editors opened
    // beside the rack go right beside it, not to the screen's edge.
    rackViewport.layOut (
        [&]
        {
            rackViewport.setBounds (4, 4, std::max (std::min (width - 8, maxRackAreaWidth), 0),
                                    std::max (body.getHeight() - 8, 0));
            layoutStrips();
        });
}

// Resizing the content or the viewport can make the viewport clamp its position, which must not
// count as scrolling. The flag stays set until after the last line, so even a clamped restore
// leaves the kept position alone: a rack scrolled to 300 that fits whole in full screen shows at
// 0, then returns to 300 when the window shrinks back.
void RackViewport::layOut (const std::function<void()>& layout)
{
    const juce::ScopedValueSetter<bool> inLayout (layingOut, true);
    layout();
    setViewPosition (kept);
}

void RackViewport::visibleAreaChanged (const juce::Rectangle<int>& newVisibleArea)
{
    // Only scrolling outside a layout is remembered, whether by the user or by
    // bringPanelIntoView().
    if (! layingOut)
        kept = newVisibleArea.getPosition();
}

juce::Point<int> RackView::scrolledContentSize (int w, int h, int neededWidth, int neededHeight, int thickness,
                                                int endMargin)
{
    // Each bar takes room from the other direction, so one can call for the other. For a 1000 x
    // 600 view, 995 x 608 of content and bars 10 thick: the width fits at first, 608 > 600 needs
    // the upright bar, and 995 > 990 then needs the sideways one too. A third look is not needed,
    // as the sideways bar changes late only when the upright one is already there.
    bool sideways = neededWidth > w;
    const bool upright = neededHeight > h - (sideways ? thickness : 0);
    sideways = sideways || (upright && neededWidth > w - thickness);

    // The end margin is added only after the bars are decided, so it never causes one by itself.
    // In the same example the result is 1003 x 608. Content smaller than the view is widened to
    // fill what the bars leave.
    return { std::max (neededWidth + (sideways ? endMargin : 0), w - (upright ? thickness : 0)),
             std::max (neededHeight, h - (sideways ? thickness : 0)) };
}

void RackView::layoutStrips()
{
    const auto n = getNumStrips();
    const auto first = currentBlock * blockSize;
    const auto end = std::min (first + blockSize, n);
    const bool panelShown = currentBlock == getLastBlock();

    // The area holds the shown strips at their full height and the panel after them; without
    // strips, the panel's buttons are all it has to show. Sideways, only the strips and the
    // panel count: a block of eight strips ends a strip gap short of the vertical bar in a
    // window of the width the host opens at, and the margin after them is only there to
    // scroll to where something else is cut off anyway.
    const auto columns = std::max (end - first, 0);
    // Three strips end at 8 plus two pitches plus one strip width: the gap after the last strip is
    // left out. The panel, when shown, starts a full pitch after the last strip, so its sum counts
    // every column.
    const auto stripsRight = columns > 0 ? 8 + stripPitch * (columns - 1) + stripWidth : 0;
    const auto neededWidth = panelShown ? 8 + stripPitch * columns + panelWidth : stripsRight;
    // The 8 is the 4 pixels above and the 4 below each strip, taken off again when the strip
    // height is worked out.
    const auto neededHeight = (columns > 0 ? minimumStripHeight : (panelShown ? panelContentHeight : 0)) + 8;
    const auto size = scrolledContentSize (rackViewport.getWidth(), rackViewport.getHeight(), neededWidth,
                                           neededHeight, rackViewport.getScrollBarThickness(), 8);
    rackArea.setSize (size.x, size.y);

    // Read back from the area, which may be taller than the minimum, so the strips stretch to fill
    // a tall window.
    const auto height = std::max (rackArea.getHeight() - 8, 0);
    int k = 0;

    // Walks all strips, not just the block's, because those of the block shown before must be
    // hidden. Here i is the display index and k the column within the block.
    for (int i = 0; i < n; ++i)
    {
        auto& strip = *channelStrips[(size_t) i];

        if (i >= first && i < end)
        {
            strip.setBounds (8 + stripPitch * k, 4, stripWidth, height);
            strip.setVisible (true);
            ++k;
        }
        else
        {
            strip.setVisible (false);
        }
    }

    addRemovePanel.setVisible (panelShown);

    if (panelShown)
    {
        // After the loop k is the number of strips shown, so the panel takes the next column, or
        // the first one in an empty rack.
        addRemovePanel.setBounds (8 + stripPitch * k, 4, panelWidth, height);
        auto inner = addRemovePanel.getLocalBounds().reduced (6);

        for (auto* button : { &addMonoButton, &addStereoButton, &removeLastButton })
        {
            button->setBounds (inner.removeFromTop (32));
            inner.removeFromTop (4);
        }
    }
}

void RackView::layoutBlockBar()
{
    const auto innerWidth = blockBar.getWidth() - 16;
    // The row runs from 8 to 372 + 86 * 5 + 80 = 882, which is 874 wide, and is centred. A bar
    // 1000 wide gives (984 - 874) / 2 = 55: the row spans 63 to 937, with 63 free on each side. In
    // a narrower bar the offset stops at 0 and the row starts at 8.
    const auto o = std::max ((innerWidth - 874) / 2, 0);
    const auto h = std::max (blockBar.getHeight() - 8, 0);

    prevBlockButton.setBounds (o + 8, 4, 60, h);
    blockLabel.setBounds (o + 78, 4, 200, h);
    nextBlockButton.setBounds (o + 288, 4, 60, h);

    for (int j = 0; j < numBlockButtons; ++j)
        blockButtons[(size_t) j].setBounds (o + 372 + 86 * j, 4, 80, h);
}

//==============================================================================
void RackView::showBlock (int block)
{
    // Any number is accepted: negative ones go to the first block, too large ones to the last.
    const auto target = getNumStrips() > 0 ? std::min (std::max (block, 0), getLastBlock()) : 0;

    // Nothing is laid out when the block stays the same, so code that changed the strips must call
    // resized() itself, as rebuildRackUI() does.
    if (target == currentBlock)
        return;

    // The block changes before the layout, which reads it to choose the strips and restores the
    // kept scroll position at its end.
    setCurrentBlock (target);
    resized();
    refreshBlockNavigation();
    rackArea.repaint();
}

// Changes only the number and the scroll memory. The caller must still lay out and refresh the
// navigation.
void RackView::setCurrentBlock (int block)
{
    if (block == currentBlock)
        return;

    // Where the last block was scrolled to means nothing for this one: kept, it would leave a
    // block of two strips scrolled past its panel's buttons, an empty rack to the eye.
    currentBlock = block;
    rackViewport.forgetKeptPosition();
}

// Works on the bounds of the last layout, so that must be up to date. With the panel at 900 to
// 1000 and a view 600 wide at 0, the view moves to 400; a view 80 wide would go to 920 and is held
// at 900, the panel's left edge.
void RackView::bringPanelIntoView()
{
    if (! addRemovePanel.isVisible())
        return;

    // Only as far as it takes: the strips beside the panel stay in view as much as they can.
    const auto panel = addRemovePanel.getBounds();
    const auto shown = rackViewport.getViewArea();
    auto x = shown.getX();

    if (panel.getRight() > shown.getRight())
        x = panel.getRight() - shown.getWidth();

    // A view narrower than the panel shows its buttons' left edge, where their labels start.
    x = std::min (x, panel.getX());

    // Made outside a layout, so this position is the one later layouts restore.
    if (x != shown.getX())
        rackViewport.setViewPosition (x, shown.getY());
}

void RackView::refreshBlockNavigation()
{
    const auto count = getBlockCount();
    blockLabel.setText (juce::translate ("Block") + " " + juce::String (currentBlock + 1) + " " + juce::translate ("of")
                            + " " + juce::String (count),
                        juce::dontSendNotification);

    prevBlockButton.setEnabled (currentBlock > 0);
    nextBlockButton.setEnabled (currentBlock < count - 1);

    for (int j = 0; j < numBlockButtons; ++j)
    {
        auto& button = blockButtons[(size_t) j];
        // Normally a button works only if its block has a strip: 9 strips enable the first two.
        // While a drag is over a button all are enabled, as a strip may also be dropped on a block
        // not yet begun.
        button.setEnabled (dragHoverBlock != -1 || getNumStrips() > blockSize * j);
        // The drag highlight wins over the colour of the block shown.
        const auto colour = dragHoverBlock == j ? hoverColour : (currentBlock == j ? shownColour : idleColour);
        button.setColour (juce::TextButton::buttonColourId, juce::Colour (colour));
    }
}

//==============================================================================
void RackView::syncVisualOrder()
{
    JUCE_ASSERT_MESSAGE_THREAD

    // Only this thread changes the channel list, so reading it here needs no lock.
    const std::vector<RackChannel*> inRack (rack.channels.begin(), rack.channels.end());
    const auto has = [] (const std::vector<RackChannel*>& list, const RackChannel* channel)
    { return std::find (list.begin(), list.end(), channel) != list.end(); };

    // A channel removed from the rack may already be deleted, so the old pointers are only
    // compared here, never followed.
    visualOrder.erase (std::remove_if (visualOrder.begin(), visualOrder.end(),
                                       [&] (RackChannel* channel) { return ! has (inRack, channel); }),
                       visualOrder.end());

    // New channels go to the end in rack order and the rest keep their places: an order of B, C, A
    // with a rack of A, B, D becomes B, A, D.
    for (auto* channel : inRack)
        if (! has (visualOrder, channel))
            visualOrder.push_back (channel);
}

void RackView::rebuildRackUI()
{
    JUCE_ASSERT_MESSAGE_THREAD

    while (! channelStrips.empty())
        channelStrips.pop_back();

    // No rack lock here: building strips takes long enough that the audio thread, which
    // only tries the lock, would drop whole blocks.
    syncVisualOrder();

    // Strips are made in visual order, which is what makes an index into the strips a display
    // index.
    for (auto* channel : visualOrder)
    {
        // The default name is written to the channel itself, not just to its label.
        if (channel->name.isEmpty())
            channel->name = RackChannel::defaultName (channel->displayNumber);

        auto strip = std::make_unique<RackChannelComponent> (*channel, scanManager, windowManager, deviceManager);
        strip->nameLabel.setText (channel->name, juce::dontSendNotification);
        installStripHooks (*strip);

        // The owner gets the strip with its hooks already in place, but before it has a parent or
        // bounds.
        if (onStripBuilt)
            onStripBuilt (*strip);

        // Added hidden: the layout at the end shows only the strips of the current block.
        rackArea.addChildComponent (*strip);
        channelStrips.push_back (std::move (strip));
    }

    if (addRemovePanel.getParentComponent() != &rackArea)
        rackArea.addAndMakeVisible (addRemovePanel);

    // The block shown may have vanished with its last channel: going from 9 strips to 8 turns
    // block index 1 into 0. This needs the new strips in place, since the block count comes from
    // them.
    setCurrentBlock (std::min (currentBlock, getLastBlock()));
    refreshBlockNavigation();

    if (onRebuilt)
        onRebuilt();

    // Called directly, because showBlock() would do nothing for an unchanged block and the new
    // strips have no bounds yet.
    resized();
}

// Changes the order on screen only, not the rack's. Takes a channel and not a strip, since the
// rebuild destroys all strips, the dragged one included; callers must not touch a strip
// afterwards.
void RackView::moveChannelToBlock (RackChannel& channel, int block)
{
    syncVisualOrder();
    const auto found = std::find (visualOrder.begin(), visualOrder.end(), &channel);

    if (found == visualOrder.end())
        return;

    visualOrder.erase (found);
    // Counted after the channel is taken out. With 10 channels, moving the first to block index 1
    // gives min (9, 8) = 8, the first place of that block; block index 3 gives min (9, 24) = 9,
    // the end of the list.
    const auto position = std::min ((int) visualOrder.size(), blockSize * std::max (block, 0));
    visualOrder.insert (visualOrder.begin() + position, &channel);

    rebuildRackUI();
    // The rebuild stays on the block it was showing, so the switch comes after it; a target past
    // the end shows the last block.
    showBlock (block);
}

//==============================================================================
void RackView::installStripHooks (RackChannelComponent& strip)
{
    // The hooks may outlast their strip, so they hold it weakly. The view itself can be held
    // plainly, as it owns the strips.
    juce::Component::SafePointer<RackChannelComponent> safeStrip (&strip);

    strip.onDeleteRequested = [this, safeStrip]
    {
        if (safeStrip != nullptr)
            onRemoveRequest (*safeStrip);
    };
    strip.onReorderRequested = [this, safeStrip] (RackChannelComponent& source, bool insertAfter)
    {
        if (safeStrip != nullptr)
            onReorderDrop (*safeStrip, source, insertAfter);
    };
    strip.onCopyInsertsRequested = [this, safeStrip] (RackChannelComponent& source)
    {
        if (safeStrip != nullptr)
            onCopyInsertsDrop (*safeStrip, source);
    };

    if (alertPresenter)
        strip.alertPresenter = alertPresenter;
}

void RackView::onRemoveRequest (RackChannelComponent& strip)
{
    auto& channel = strip.getChannel();
    const auto index = rackIndexOf (&channel);

    if (index < 0)
        return;

    // Live mode still lets a channel go if it holds no plugin that adds latency. The rule is
    // checked before the question is asked.
    if (isLive() && ! channel.hasOnlyZeroLatencyPlugins())
    {
        showRemovalLockedAlert();
        return;
    }

    requestRemoveChannel (index);
}

// The index is the rack's, not the position on screen. Nothing is removed until the question is
// answered.
void RackView::requestRemoveChannel (int channelIndex)
{
    auto* channel = rack.channels[channelIndex];

    if (channel == nullptr)
        return;

    const auto message = juce::translate ("Remove this channel") + " ("
                         + channel->getActivePathLabel() + ")?"
                         + loadedPluginsNote (*channel);

    const auto options = juce::MessageBoxOptions()
                             .withIconType (juce::MessageBoxIconType::WarningIcon)
                             .withTitle (juce::translate ("Remove channel?"))
                             .withMessage (message)
                             .withButton (juce::translate ("Remove"))
                             .withButton (juce::translate ("Cancel"));

    // The answer may come after the view or the channel has gone, so both are held weakly.
    juce::WeakReference<RackView> self (this);
    juce::WeakReference<RackChannel> target (channel);

    showAlert (options, [self, target] (int result)
    {
        // Only 1, the Remove button, goes on; any other answer leaves the rack as it was.
        if (result != 1 || self == nullptr || target == nullptr)
            return;

        auto& view = *self;
        // Looked up again: channels removed or moved while the question was open would make the
        // first index point at another channel.
        const auto index = view.rackIndexOf (target.get());

        if (index < 0)
            return;

        view.rack.removeChannel (index);
        // Editors of the remaining channels may point at nodes the removal rewired.
        view.windowManager.closeAll();
        // Needed after the removal: the old strip still refers to the removed channel, and the
        // rebuild also drops it from the visual order.
        view.rebuildRackUI();
        view.markSessionModified();
    });
}

void RackView::onReorderDrop (RackChannelComponent& target, RackChannelComponent& source, bool insertAfter)
{
    auto* moving = &source.getChannel();
    auto* anchor = &target.getChannel();

    if (moving == anchor)
        return;

    syncVisualOrder();
    const auto found = std::find (visualOrder.begin(), visualOrder.end(), moving);

    if (found == visualOrder.end())
        return;

    visualOrder.erase (found);
    // Searched for only after the erase, which shifts positions. In A, B, C, D, dropping A after C
    // leaves B, C, D, finds C at 1 and inserts at 2, giving B, C, A, D.
    const auto at = std::find (visualOrder.begin(), visualOrder.end(), anchor);

    if (at == visualOrder.end())
        visualOrder.push_back (moving);
    else
        visualOrder.insert (insertAfter ? at + 1 : at, moving);

    // Both strips passed in are destroyed here, so nothing may use them after this line.
    rebuildRackUI();
}

void RackView::onCopyInsertsDrop (RackChannelComponent& target, RackChannelComponent& source)
{
    // A copy loads plugins, which Live mode forbids like any other load.
    if (isLive())
    {
        showLiveLockedAlert (juce::translate ("Copying a channel loads plugins, which isn't allowed in Live Mode. Switch to Config Mode to copy a channel."));
        return;
    }

    // Either channel may have left the rack since the drag began.
    if (rackIndexOf (&source.getChannel()) < 0 || rackIndexOf (&target.getChannel()) < 0)
        return;

    target.getChannel().copyInsertsFrom (source.getChannel());
}

void RackView::copyChannelToBlock (RackChannel& source, int block)
{
    if (isLive())
    {
        showLiveLockedAlert (juce::translate ("Copying a channel loads plugins, which isn't allowed in Live Mode. Switch to Config Mode to copy a channel."));
        return;
    }

    if (rackIndexOf (&source) < 0)
        return;

    // Checked before anything is added, so a full rack stays unchanged.
    if (rack.channels.size() >= RackEngine::maxChannels)
    {
        showChannelLimitAlert();
        return;
    }

    const auto type = source.type;
    const auto name = source.name;
    const auto colour = source.colourTag;

    auto* copy = rack.channels[rack.addChannel (type)];

    // The rack's list gives null for an index it does not have, so a failed add ends here.
    if (copy == nullptr)
        return;

    copy->copyInsertsFrom (source);
    copy->colourTag = colour;

    // A source without a name leaves the copy the name it was given when added, or the default one
    // the rebuild fills in.
    if (name.isNotEmpty())
        copy->name = name + " copy";

    // Comes after name and colour are set, because the rebuild inside it builds the strip from
    // them. It also enters the new channel into the visual order before placing it.
    moveChannelToBlock (*copy, block);
    markSessionModified();
}

//==============================================================================
int RackView::blockButtonAt (juce::Point<int> position)
{
    // The hit may be something inside a button, so the search climbs through the parents until it
    // meets one. The position is in this view's coordinates; -1 means no block button is there.
    for (auto* c = getComponentAt (position); c != nullptr; c = c->getParentComponent())
        for (int j = 0; j < numBlockButtons; ++j)
            if (c == &blockButtons[(size_t) j])
                return j;

    return -1;
}

bool RackView::isInterestedInDragSource (const SourceDetails& details)
{
    const auto description = details.description.toString();

    if (description == reorderDrag || description == insertsDrag)
        return stripOf (details) != nullptr;

    // Slot drags are accepted only so that hovering over a block button can switch blocks;
    // itemDropped() ignores them, as it does drags that copy inserts.
    return description == slotDrag;
}

void RackView::itemDragMove (const SourceDetails& details)
{
    const auto j = blockButtonAt (details.localPosition);

    // Moves come in a stream, so the buttons are refreshed only when the one under the drag
    // changes.
    if (j != dragHoverBlock)
    {
        dragHoverBlock = j;
        refreshBlockNavigation();
    }

    // Switches while the drag goes on, which works because strips of other blocks are hidden, not
    // destroyed. With 10 channels the first two buttons switch; the others only light up.
    if (j != -1 && j < getBlockCount())
        showBlock (j);
}

void RackView::itemDragExit (const SourceDetails&)
{
    if (dragHoverBlock != -1)
    {
        dragHoverBlock = -1;
        refreshBlockNavigation();
    }
}

void RackView::itemDropped (const SourceDetails& details)
{
    // Done first, since the early returns below would otherwise leave the button lit.
    itemDragExit (details);

    auto* source = stripOf (details);

    if (details.description.toString() != reorderDrag || source == nullptr)
        return;

    const auto j = blockButtonAt (details.localPosition);

    if (j == -1)
        return;

    // Alt is read at the moment of the drop, so it can be pressed or let go during the drag: held
    // it copies, otherwise the channel moves.
    if (TouchModifiers::isAltDown (juce::ModifierKeys::getCurrentModifiersRealtime()))
        copyChannelToBlock (source->getChannel(), j);
    else
        moveChannelToBlock (source->getChannel(), j);
}

//==============================================================================
bool RackView::isLive() const
{
    // A rack without a performance mode counts as not live.
    return rack.performanceMode != nullptr && rack.performanceMode->isLive();
}

void RackView::markSessionModified()
{
    if (rack.sessionManager != nullptr)
        rack.sessionManager->markDirty();
}

juce::String RackView::loadedPluginsNote (const RackChannel& channel)
{
    // A slot with node id 0 holds no plugin.
    const auto loaded = (int) std::count_if (channel.slots.begin(), channel.slots.end(),
                                             [] (const auto& slot) { return slot.nodeId != 0; });

    // Empty, so the question ends at its question mark; otherwise the note follows after a blank
    // line.
    if (loaded == 0)
        return {};

    return "\n\n" + juce::translate ("This channel has") + " " + juce::String (loaded) + " "
           + juce::translate ("loaded plugin(s). Their state will be lost.");
}

void RackView::showChannelLimitAlert()
{
    showAlert (juce::MessageBoxOptions()
                   .withIconType (juce::MessageBoxIconType::InfoIcon)
                   .withTitle (juce::translate ("Channel limit"))
                   .withMessage (juce::translate ("The rack supports up to 48 channels."))
                   .withButton (juce::translate ("OK")),
               [] (int) {});
}

void RackView::showRemovalLockedAlert()
{
    showLiveLockedAlert (juce::translate (
        "In Live Mode you can only remove a channel with no plugins, or with only zero-latency plugins. This one has "
        "a plugin that adds latency - switch to Config Mode to remove it."));
}

void RackView::showLiveLockedAlert (const juce::String& message)
{
    // There is only OK to press, so the answer is ignored.
    showAlert (juce::MessageBoxOptions()
                   .withIconType (juce::MessageBoxIconType::InfoIcon)
                   .withTitle (juce::translate ("Locked in Live Mode"))
                   .withMessage (message)
                   .withButton (juce::translate ("OK")),
               [] (int) {});
}

void RackView::showAlert (const juce::MessageBoxOptions& options, std::function<void (int)> callback)
{
    presentAlert (alertPresenter, options, std::move (callback));
}
} // namespace ko
