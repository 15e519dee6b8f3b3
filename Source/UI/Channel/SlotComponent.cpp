/*
 * Shows one plugin slot of a channel and turns mouse presses on it into menus, drags or the
 * plugin's editor. A timer calls refreshFromChannel, which reads the channel and its graph,
 * compares the result with what was last shown and lays out and repaints only on a difference.
 * resized() records where the header ends, and mouseDown uses that to tell header presses from the
 * rest. A bypass change goes the other way, into the channel, and marks the session as modified.
 */
#include "UI/Channel/SlotComponent.h"

#include "Catalogue/PluginScanManager.h"
#include "Rack/RackChannel.h"
#include "Rack/RackEngine.h"
#include "Session/SessionManager.h"
#include "UI/Channel/PluginWindowManager.h"
#include "UI/Main/UIState.h"
#include "UI/Settings/ButtonTapMode.h"
#include "UI/Settings/MeterDisplay.h"

#include <cmath>

namespace ko
{
namespace
{
    const juce::Colour emptyBackground { 0xff2a2a3a };
    const juce::Colour offBackground { 0xff4d4d55 };
    const juce::Colour onBackground { 0xff3a8ca8 };
    const juce::Colour outlineColour { 0xff101018 };
    const juce::Colour dropHoverColour { 0xffffe04a };
    const juce::Colour overloadInfoColour { 0xff9adfff };

    /** Nearest integer, halves away from zero. */
    int roundHalfAway (double v)
    {
        return (int) std::lround (v);
    }

    // Has to be tested before the casts to size_t, where a negative index would turn into a huge
    // one.
    bool isSlotIndex (int i)
    {
        return i >= 0 && i < ChannelGraph::numSlots;
    }
} // namespace

SlotComponent::SlotComponent (int index, RackChannel& ch, PluginScanManager& scans, PluginWindowManager& windows)
    : slotIndex (index), channel (ch), engine (&ch.engine), scanManager (scans), windowManager (windows)
{
    nameLabel.setFont (juce::Font (16.0f, juce::Font::bold));
    nameLabel.setJustificationType (juce::Justification::centred);
    // Long plugin names are squeezed to as little as 55 % of their width before they are cut off.
    nameLabel.setMinimumHorizontalScale (0.55f);
    // The labels and the CPU bar let clicks through, so presses on them reach the slot's own mouse
    // methods.
    nameLabel.setInterceptsMouseClicks (false, false);

    infoLabel.setFont (juce::Font (13.0f, juce::Font::bold));
    infoLabel.setJustificationType (juce::Justification::centred);
    infoLabel.setColour (juce::Label::textColourId, juce::Colours::lightgrey);
    infoLabel.setInterceptsMouseClicks (false, false);

    cpuBar.setTooltip (juce::translate ("CPU usage of this plugin.\nBar = average, vertical tick = recent peak."));
    cpuBar.setInterceptsMouseClicks (false, false);

    bypassButton.setButtonText ("Bypass");
    // A click does not flip the button's toggle state by itself; confirmed changes arrive through
    // onToggled.
    bypassButton.setClickingTogglesState (false);
    bypassButton.setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xffb67500));
    bypassButton.setTooltip (
        juce::translate ("Bypass this slot.\nTap once to arm (yellow border), tap again to confirm."));
    bypassButton.setSingleTapMode (ButtonTapMode::bypassSingleTapFlag());
    bypassButton.onToggled = [this] (bool on) { onBypassToggled (on); };

    scButton.setClickingTogglesState (false);
    scButton.setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xffb86b00));
    scButton.setTooltip (juce::translate ("Sidechain source.\nPick which channel feeds this plugin's key input."));
    scButton.onClick = [this] { onSidechainClicked(); };

    addAndMakeVisible (nameLabel);
    // These children start hidden, and refreshFromChannel decides which of them the slot's content
    // needs.
    addChildComponent (infoLabel);
    addChildComponent (cpuBar);
    addChildComponent (bypassButton);
    addChildComponent (scButton);

    setMouseCursor (juce::MouseCursor::PointingHandCursor);
    // The first refresh comes before setSize so that the layout triggered by the new size already
    // knows whether the slot is empty and whether it has a sidechain button.
    refreshFromChannel();
    setSize (slotWidth, slotHeight);
    startTimer (refreshPeriodMs);
}

SlotComponent::~SlotComponent() = default;

//==============================================================================
void SlotComponent::refreshFromChannel()
{
    // No graph, an invalid index or a node uid of 0 all count as an empty slot.
    auto* graph = channel.graph.get();
    const bool nowEmpty = ! isSlotIndex (slotIndex) || graph == nullptr
                          || graph->slotNodeIds[(size_t) slotIndex].uid == 0;
    // A missing plugin is a special case of empty: both flags are then set, so code that treats
    // the two differently has to test for missing as well.
    const bool nowMissing = nowEmpty && isSlotIndex (slotIndex) && channel.slots[(size_t) slotIndex].isMissing();

    auto name = channel.getSlotPluginName (slotIndex);
    // The stored flag drives the button, while the graph's own bypass state, read below, decides
    // the latency shown.
    const bool bypassed = isSlotIndex (slotIndex) && channel.slots[(size_t) slotIndex].bypassed;

    int shownLatency = 0;
    bool nowFlagged = false;
    bool nowOff = false;
    float avg = 0.0f;
    float peak = 0.0f;
    double rate = 48000.0;
    bool sidechainCapable = false;

    if (! nowEmpty)
    {
        const auto i = (size_t) slotIndex;
        const juce::AudioProcessorGraph::Node::Ptr node = graph->slotNodes[i];
        const bool pluginBypassed = graph->isSlotBypassed (slotIndex);
        int latency = 0;

        // Without a node or processor the defaults stay: no latency, no load and a rate of 48000.
        if (node != nullptr && node->getProcessor() != nullptr)
        {
            auto& processor = *node->getProcessor();
            latency = juce::jmax (processor.getLatencySamples(), 0);
            // The fallback keeps the division in the millisecond calculation valid while the
            // processor still reports a rate of 0.
            rate = processor.getSampleRate() > 0.0 ? processor.getSampleRate() : 48000.0;
            // Relaxed loads are enough, as these values are only displayed and need no ordering
            // between them.
            avg = graph->slotCpuAvgPercent[i].load (std::memory_order_relaxed);
            peak = graph->slotCpuPeakPercent[i].load (std::memory_order_relaxed);
            nowFlagged = graph->slotNanInfTripped[i].load (std::memory_order_relaxed);

            // A second input bus is taken as the key input. Its default layout is tested, not the
            // current one, so a bus that is disabled at the moment still counts.
            if (processor.getBusCount (true) >= 2)
                if (auto* bus = processor.getBus (true, 1))
                    sidechainCapable = bus->getDefaultLayout().size() >= 1;
        }

        nowOff = graph->slotPoweredOff[i].load (std::memory_order_relaxed);

        // A powered-off slot shows the latency the graph recorded for it, or 0 where the graph has
        // released it. A bypassed one shows 0.
        if (nowOff)
            shownLatency = graph->slotReleaseLatencyWhenOff[i] ? 0 : graph->slotOffLatency[i];
        else
            shownLatency = pluginBypassed ? 0 : latency;
    }
    else if (nowMissing)
    {
        // A plugin this machine refused or could not load: the slot keeps its element for
        // the next save and shows which plugin it stands for.
        name = channel.slots[(size_t) slotIndex].description.name;
        nowFlagged = true;
    }

    // Has to be worked out before the cached values below are overwritten. CPU load is left out on
    // purpose: it changes constantly and needs neither a new layout nor a repaint of the whole
    // slot.
    const bool changed = nowEmpty != empty || name != lastName || bypassed != bypassButton.getState()
                         || shownLatency != lastLatencySamples || nowFlagged != flagged || nowOff != poweredOff
                         || nowMissing != missing;
    empty = nowEmpty;
    missing = nowMissing;
    lastName = name;
    lastLatencySamples = shownLatency;
    flagged = nowFlagged;
    poweredOff = nowOff;

    if (nowMissing)
        nameLabel.setText (name.isNotEmpty() ? name : juce::translate ("[missing plugin]"), juce::dontSendNotification);
    else
        nameLabel.setText (empty ? juce::translate ("[empty slot]") : name, juce::dontSendNotification);

    // The order sets the priority: a flagged plugin is red even when powered off, and a missing
    // one is red too because it is flagged above.
    nameLabel.setColour (juce::Label::textColourId, flagged                ? juce::Colours::red
                                                    : empty               ? juce::Colours::grey
                                                    : poweredOff          ? juce::Colours::lightgrey
                                                                          : juce::Colours::white);
    bypassButton.setEnabled (! poweredOff);

    if (empty)
    {
        if (nowMissing)
        {
            infoLabel.setText (juce::translate ("Not loaded"), juce::dontSendNotification);
            infoLabel.setColour (juce::Label::textColourId, juce::Colours::lightgrey);
            infoLabel.setVisible (true);
            cpuBar.setVisible (false);
            // Marks the info label as shown, so that the branch below hides it if the slot later
            // becomes truly empty.
            infoHidden = false;
            latencyKey = INT_MIN;
            cpuKey = INT_MIN;
        }
        else if (! infoHidden)
        {
            infoLabel.setVisible (false);
            cpuBar.setVisible (false);
            infoHidden = true;
            // Resets the keys so that the next plugin gets fresh text; a packed CPU key is never
            // negative and so cannot equal INT_MIN.
            latencyKey = INT_MIN;
            cpuKey = INT_MIN;
        }
    }
    else
    {
        // 480 samples at 48000 Hz give 10.00 ms and a key of 1000, so the key changes only when
        // one of the two displayed decimals does.
        const double ms = shownLatency * 1000.0 / rate;
        const int newLatencyKey = roundHalfAway (ms * 100.0);
        const bool avgOn = MeterDisplay::pluginAvgFlag().load();
        const bool peakOn = MeterDisplay::pluginPeakFlag().load();
        const int avgRounded = roundHalfAway (avg);
        const int peakRounded = roundHalfAway (peak);
        // Packs all that affects the CPU text into one number: average in bits 0 to 9, peak in
        // bits 10 to 19, then overload and the two display switches. An average of 12 and a peak
        // of 30 give 12 + 30720 = 30732 before the switches. Overload needs its own bit because a
        // peak of 100.4 rounds to 100 yet already changes the colour.
        const int newCpuKey = (avgRounded & 0x3ff) | ((peakRounded & 0x3ff) << 10) | (peak > 100.0f ? 0x100000 : 0)
                              | (avgOn ? 0x200000 : 0) | (peakOn ? 0x400000 : 0);

        if (infoHidden || newLatencyKey != latencyKey || newCpuKey != cpuKey)
        {
            auto text = juce::String (ms, 2) + " ms";

            if (avgOn)
                text << "   " << avgRounded << " %";

            if (peakOn)
                text << "   pk " << peakRounded << " %";

            infoLabel.setText (text, juce::dontSendNotification);
            infoLabel.setColour (juce::Label::textColourId,
                                 peak > 100.0f ? overloadInfoColour : juce::Colours::lightgrey);
            infoLabel.setVisible (true);
            latencyKey = newLatencyKey;
            cpuKey = newCpuKey;
            infoHidden = false;
        }

        // A figure that is switched off is passed as 0, and the bar disappears when both are off.
        cpuBar.setLoad (avgOn ? avg : 0.0f, peakOn ? peak : 0.0f);
        cpuBar.setVisible (avgOn || peakOn);
    }

    bypassButton.setVisible (! empty);

    // Brings the button in line when the bypass flag was changed somewhere other than on this
    // button.
    if (bypassed != bypassButton.getState())
        bypassButton.syncState (bypassed);

    const bool nowScVisible = ! empty && sidechainCapable;
    scButton.setVisible (nowScVisible);
    // nowScVisible is tested first, which guarantees a valid index for the slot access after it.
    scButton.setToggleState (nowScVisible && channel.slots[(size_t) slotIndex].sidechain.load().sourceChannel >= 0,
                             juce::dontSendNotification);

    const bool scChanged = nowScVisible != scVisible;
    scVisible = nowScVisible;

    if (changed || scChanged)
    {
        // Runs after the cached flags are updated, because resized() and paint() read them.
        resized();
        repaint();
    }
}

//==============================================================================
void SlotComponent::resized()
{
    // Leaves a border of one pixel on each side. The clamp covers the time before the component
    // has a size, when the width would come out as -2.
    const int w = juce::jmax (getWidth() - 2, 0);
    const int h = juce::jmax (getHeight() - 2, 0);
    const int bottom = 1 + h;
    int y = 1;

    // Takes rows from the top with a gap of one pixel, without passing the bottom, so rows that do
    // not fit shrink to zero height. In a slot 70 high the three rows start at 1, 26 and 43, and
    // the header ends at 47.
    auto takeRow = [&] (int wanted) {
        const int rowHeight = juce::jmin (bottom - y, wanted);
        const juce::Rectangle<int> row (1, y, w, rowHeight);
        y += rowHeight;
        y += juce::jmin (1, bottom - y); // the gap, or what is left
        return row;
    };

    nameLabel.setBounds (takeRow (24));
    infoLabel.setBounds (takeRow (16));
    cpuBar.setBounds (takeRow (3));
    headerBottom = y;

    // An empty slot has no buttons to place.
    if (empty)
        return;

    const juce::Rectangle<int> row (1, headerBottom, w, juce::jmin (bottom - headerBottom, 20));

    if (scVisible)
    {
        // The two buttons share the row with one pixel between them: a width of 99 gives 49 + 1 +
        // 49.
        const int scWidth = juce::jmin (w, (w - 1) / 2);
        scButton.setBounds (row.withWidth (scWidth));
        const int gap = juce::jmin (1, w - scWidth);
        bypassButton.setBounds (row.withTrimmedLeft (scWidth + gap));
    }
    else
    {
        bypassButton.setBounds (row);
    }
}

void SlotComponent::paint (juce::Graphics& g)
{
    const int W = getWidth();
    const int H = getHeight();

    g.fillAll (empty ? emptyBackground : poweredOff ? offBackground : onBackground);

    g.setColour (outlineColour);
    g.drawRect (getLocalBounds().toFloat(), 1.0f);

    if (dropHover)
    {
        g.setColour (dropHoverColour);
        g.drawRoundedRectangle (2.0f, 2.0f, (float) juce::jmax (W - 4, 0), (float) juce::jmax (H - 4, 0), 4.0f, 3.5f);
    }

    // Red marks a plugin whose NaN/Inf flag has tripped as well as a missing one. It is drawn
    // last, so it stays visible over the drop frame.
    if (flagged && (! empty || missing))
    {
        g.setColour (juce::Colours::red);
        g.drawRoundedRectangle (1.5f, 1.5f, (float) juce::jmax (W - 3, 0), (float) juce::jmax (H - 3, 0), 4.0f, 3.0f);
    }
}

//==============================================================================
void SlotComponent::mouseDown (const juce::MouseEvent& e)
{
    dragStarted = false;
    pressInHeader = false;
    mouseDownPos = e.getPosition();
    // Alt is remembered at the press because the key may be up again by the time mouseUp acts on
    // it.
    altAtPress = e.mods.isAltDown() || TouchModifiers::altLatch();

    // Any press on an empty slot opens the load menu, and this includes a slot whose plugin is
    // missing.
    if (empty)
    {
        showLoadMenu();
        return;
    }

    if (e.mods.isPopupMenu())
    {
        showContextMenu();
        return;
    }

    // Set only when no menu was opened, so mouseUp ignores the release that belongs to a menu
    // press.
    pressInHeader = e.y < headerBottom;
}

void SlotComponent::mouseDrag (const juce::MouseEvent& e)
{
    if (empty || dragStarted)
        return;

    const auto offset = e.getPosition() - mouseDownPos;

    // Compares squared distances to avoid a square root; a drag starts at 5 pixels. An offset of
    // (3, 4) gives 25 and starts it, while (3, 3) gives 18 and does not.
    if (offset.x * offset.x + offset.y * offset.y < 25)
        return;

    auto* container = juce::DragAndDropContainer::findParentDragContainerFor (this);

    // Without a container dragStarted stays false, so the release can still count as a click.
    if (container == nullptr)
        return;

    dragStarted = true;
    dropAccepted = false;
    container->startDragging (juce::var (juce::String (slotDragDescription)), this, juce::ScaledImage(), false);
}

void SlotComponent::mouseUp (const juce::MouseEvent& e)
{
    // Only a press that began in the header and did not become a drag acts here. Holding it for
    // 500 ms or more opens the context menu, which gives touch users a way to reach it; a shorter
    // one opens the editor, or the tempo dialog with Alt. From the third quick click on, nothing
    // more happens.
    if (! dragStarted && pressInHeader && ! empty && ! e.mods.isPopupMenu())
    {
        if (e.getLengthOfMousePress() >= 500)
            showContextMenu();
        else if (e.getNumberOfClicks() <= 2)
        {
            if (altAtPress)
                showTempoSyncDialog();
            else
                onEditorClicked();
        }
    }

    dragStarted = false;
    pressInHeader = false;
    altAtPress = false;
}

//==============================================================================
void SlotComponent::onBypassToggled (bool on)
{
    if (! isSlotIndex (slotIndex))
        return;

    // The flag is stored before the graph node is refreshed, so the refresh can work from the new
    // value.
    channel.slots[(size_t) slotIndex].bypassed = on;
    channel.refreshSlotBypassNode (slotIndex);
    markSessionModified();
}

void SlotComponent::markSessionModified()
{
    // The engine may have no session manager, in which case there is nothing to mark.
    if (engine->sessionManager != nullptr)
        engine->sessionManager->markDirty();
}

bool SlotComponent::channelIsInRack() const
{
    // Looks the channel up by address only, without reading anything from the channel itself.
    return engine->channels.contains (&channel);
}

void SlotComponent::timerCallback()
{
    // This test comes first so that a channel no longer in the rack is not read while this
    // component still exists.
    if (! channelIsInRack())
        return;

    if (pollingPaused (*this) || ! isShowingForPolling (*this))
        return;

    // Stamped only when a refresh really follows; paused or hidden slots return before this and
    // leave the time unchanged.
    engine->stripPollStampMs.store ((int) juce::Time::getMillisecondCounter(), std::memory_order_relaxed);
    refreshFromChannel();
}
} // namespace ko
