/*
 * Lays out and paints the strip, keeps its display current and handles drags between strips. On
 * each timer tick that finds the channel in the rack, polling not paused and the strip showing,
 * the button states, meters and latency footer are refreshed from the channel and its graph. Drags
 * start in mouseDrag with one of two description strings, and the receiving strip uses the same
 * strings to tell a reorder from a copy of inserts. The drop fields set by the drag callbacks are
 * what paint turns into a marker. The drop itself only calls the hooks, so the rack is changed
 * elsewhere.
 */
#include "UI/Channel/RackChannelComponent.h"

#include "Live/PerformanceMode.h"
#include "Rack/RackChannel.h"
#include "Rack/RackEngine.h"
#include "UI/Channel/PluginWindowManager.h"
#include "UI/Main/UIState.h"
#include "UI/Settings/MeterDisplay.h"

#include <cmath>

namespace ko
{
namespace
{
// These texts identify the drag from start to drop: mouseDrag sends them, and the drop target
// methods compare against them.
const juce::String reorderDrag { "ko-chan-reorder" };
const juce::String copyDrag { "ko-chan-copy" };

/** Stacks the strip's rows from the top; a short strip shortens the last rows. */
struct RowCursor
{
    int y;
    int left;

    // Grants at most what is left and returns the height granted. With 52 pixels left, a request
    // for 68 returns 52 and later requests return 0, so left never drops below zero if it starts
    // there or above.
    int take (int n)
    {
        const int h = juce::jmin (n, left);
        y += h;
        left -= h;
        return h;
    }

    void gap (int n) { take (n); }
};

juce::String twoDecimals (double value)
{
    return juce::String (value, 2);
}
} // namespace

//==============================================================================
void RackChannelComponent::resized()
{
    const bool stereo = channel.type == RackChannel::stereo;
    const int x = 4;
    // A margin of 4 pixels remains on each side; the clamp keeps a very narrow strip from
    // producing a negative width.
    const int w = juce::jmax (getWidth() - 8, 0);
    RowCursor cursor { 4, juce::jmax (getHeight() - 8, 0) };

    const auto fullRow = [&] (juce::Component& c, int n)
    {
        // The top has to be read before take(), which moves the cursor past the row.
        const int top = cursor.y;
        c.setBounds (x, top, w, cursor.take (n));
    };

    cursor.gap (6);

    {
        const int top = cursor.y;
        const int h = cursor.take (22);
        // The delete button takes a quarter of the row, but at least 24 pixels and never more than
        // the row. At a strip width of 150, w is 142, the button gets 35 and the handle 105 after
        // the 2 pixel gap.
        const int dw = juce::jmin (w, juce::jmax (24, w / 4));
        deleteButton.setBounds (x + w - dw, top, dw, h);
        dragHandle.setBounds (x, top, juce::jmax (0, w - dw - 2), h);
    }

    cursor.gap (2);
    fullRow (nameLabel, 28);

    // Width of the left column and the gap in two-column rows: a w of 142 gives 70 + 2 + 70. The
    // jmin calls keep both within the row when it is tiny.
    const int half = (w - 2) / 2;
    const int bw = juce::jmin (w, half);
    const int g = juce::jmin (w - bw, 2);

    cursor.gap (2);
    {
        const int top = cursor.y;
        const int h = cursor.take (28);
        bypassButton.setBounds (x, top, bw, h);
        muteButton.setBounds (x + bw + g, top, juce::jmin (w - bw - g, half), h);
    }

    const auto splitRow = [&] (juce::Component& left, juce::Component& right, juce::Component* dot)
    {
        // Remaining height before the row is taken; it limits the size of the dot below.
        const int r0 = cursor.left;
        const int top = cursor.y;
        const int h = cursor.take (26);

        // A mono channel gives the left combo the full width and leaves the right combo and the
        // dot without new bounds.
        if (! stereo)
        {
            left.setBounds (x, top, w, h);
            return;
        }

        left.setBounds (x, top, bw, h);
        right.setBounds (x + bw + g, top, w - bw - g, h);

        if (dot != nullptr)
        {
            // Normally 20 pixels, centred over the seam between the two combos. With under 2
            // pixels left the result is negative, which the jmax calls turn into an empty size.
            const int s = juce::jmin (r0, 22) - 2;
            dot->setBounds (x + w / 2 - s / 2, top + h / 2 - s / 2, juce::jmax (0, s), juce::jmax (0, s));
        }
    };

    cursor.gap (2);
    splitRow (inputComboL, inputComboR, &monoLinkDot);
    fullRow (inputMeter, 10);

    cursor.gap (2);
    splitRow (outputComboL, outputComboR, nullptr);
    fullRow (outputMeter, 10);

    cursor.gap (2);
    fullRow (footerLabel, 28);
    cursor.gap (2);
    fullRow (insertsLabel, 18);

    // The slots come last and so absorb any lack of height. At the initial height of 766, 52
    // pixels remain for the eighth slot instead of 68.
    for (auto& slot : slots)
    {
        cursor.gap (2);
        if (slot != nullptr)
            fullRow (*slot, 68);
    }
}

void RackChannelComponent::paint (juce::Graphics& g)
{
    const int W = getWidth();
    const int H = getHeight();

    g.fillAll (juce::Colour (0xff202030));
    g.setColour (juce::Colour (0xff101018));
    g.drawRect (juce::Rectangle<float> (0.0f, 0.0f, (float) W, (float) H), 1.0f);

    // A tag of 0 means no colour. The bar covers y 1 to 5, above the header row, which starts at y
    // 10.
    if (isChannelInRack() && channel.colourTag != 0)
    {
        g.setColour (juce::Colour ((juce::uint32) channel.colourTag));
        g.fillRect (1, 1, W - 2, 5);
    }

    const auto handle = dragHandle.getBounds();

    if (handle.getWidth() >= 1 && handle.getHeight() >= 1)
    {
        g.setColour (juce::Colour (0xff2c2c3e));
        g.fillRect (handle);
        g.setColour (juce::Colour (0xb2808080));
        // The grip lines are at most 28 pixels wide and shrink with a narrow handle.
        const int lw = juce::jmin (handle.getWidth(), 38) - 10;
        const int lx = handle.getX() + handle.getWidth() / 2 - lw / 2;
        const int cy = handle.getY() + handle.getHeight() / 2;

        for (const int y : { cy - 4, cy, cy + 4 })
            g.fillRect (lx, y, lw, 2);
    }

    // Children are painted over this, but they keep 4 pixels away from the left and right edges,
    // so the insertion bar stays visible there. A reorder marks the side where the strip would
    // land; a copy frames the whole strip.
    if (dropHover)
    {
        g.setColour (juce::Colours::aqua);

        if (dropIsReorder)
            g.fillRect (dropOnRightHalf ? W - 4 : 0, 0, 4, H);
        else
            g.drawRect (juce::Rectangle<float> (0.0f, 0.0f, (float) W, (float) H), 3.0f);
    }
}

//==============================================================================
void RackChannelComponent::timerCallback()
{
    // Must come first: everything below uses the engine and the channel's graph.
    if (! isChannelInRack())
        return;

    if (pollingPaused (*this))
        return;

    const bool showing = isShowingForPolling (*this);
    auto* graph = channel.graph.get();

    if (graph != nullptr)
    {
        // Set before the early return below, so that a strip going out of view also switches its
        // meters off. A first channel of -1 disables the meter too.
        graph->getInMeter().enabled = showing && channel.getFirstInputCh() != -1;
        graph->getOutMeter().enabled = showing && channel.getFirstOutputCh() != -1;
    }

    if (! showing)
        return;

    // Only reached by a strip that is showing, so the stamp tells when a visible strip last
    // polled.
    engine->stripPollStampMs = (int) juce::Time::getMillisecondCounter();

    // Picks up changes made outside this button. Comparing first means syncState runs only when
    // the two differ.
    if (channel.channelBypassed.load() != bypassButton.getToggleState())
        bypassButton.syncState (channel.channelBypassed.load());

    if (channel.muted.load() != muteButton.getToggleState())
        muteButton.syncState (channel.muted.load());

    updateMeters();
    refreshFooter();
}

void RackChannelComponent::updateMeters()
{
    // Starts at zero, so without a graph the held peaks fade out instead of freezing.
    std::array<float, 4> peaks {};

    if (auto* graph = channel.graph.get())
    {
        peaks[0] = graph->getInMeter().peakLeft.load (std::memory_order_relaxed);
        peaks[1] = graph->getInMeter().peakRight.load (std::memory_order_relaxed);
        peaks[2] = graph->getOutMeter().peakLeft.load (std::memory_order_relaxed);
        peaks[3] = graph->getOutMeter().peakRight.load (std::memory_order_relaxed);
    }

    // The hold jumps up to a new peak at once and otherwise loses 3.7 % per refresh: after a peak
    // of 0.5 followed by silence it reads 0.4815, then about 0.4637.
    for (size_t i = 0; i < peaks.size(); ++i)
        peakHold[i] = juce::jmax (peaks[i], peakHold[i] * 0.963f);

    if (channel.type == RackChannel::stereo)
    {
        inputMeter.setLevels (peaks[0], peakHold[0], peaks[1], peakHold[1]);
        outputMeter.setLevels (peaks[2], peakHold[2], peaks[3], peakHold[3]);
    }
    else
    {
        // A mono channel passes its left value for both sides.
        inputMeter.setLevels (peaks[0], peakHold[0], peaks[0], peakHold[0]);
        outputMeter.setLevels (peaks[2], peakHold[2], peaks[2], peakHold[2]);
    }
}

void RackChannelComponent::refreshFooter()
{
    int inLatency = 0;
    int outLatency = 0;
    // Stands in when no device is open; the device latencies are then 0 as well.
    double sampleRate = 48000.0;

    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        inLatency = device->getInputLatencyInSamples();
        outLatency = device->getOutputLatencyInSamples();
        sampleRate = device->getCurrentSampleRate();
    }

    int chain = 0;
    int held = 0;
    int padding = 0;
    int active = 0;
    double avgSum = 0.0;
    double peakSum = 0.0;

    if (auto* graph = channel.graph.get())
    {
        chain = graph->getTotalChainLatencySamples();
        padding = graph->paddingSamples.load (std::memory_order_relaxed);

        for (int s = 0; s < ChannelGraph::numSlots; ++s)
        {
            if (graph->slotNodes[(size_t) s] == nullptr)
                continue;

            ++active;
            avgSum += graph->slotCpuAvgPercent[(size_t) s].load (std::memory_order_relaxed);
            peakSum += graph->slotCpuPeakPercent[(size_t) s].load (std::memory_order_relaxed);

            // A powered-off slot that does not release its latency still delays the signal, so its
            // stored latency is added separately from the chain's.
            if (graph->slotPoweredOff[(size_t) s].load() && ! graph->slotReleaseLatencyWhenOff[(size_t) s])
                held += graph->slotOffLatency[(size_t) s];
        }
    }

    const int plugins = chain + held;
    // Padding first covers the held latency and only the excess counts as reserve, which avoids
    // counting it twice. With chain 256, held 64 and padding 100, plugins is 320 and reserve 36;
    // device latencies of 128 each way bring the total to 612 samples, or 12.75 ms at 48 kHz.
    const int reserve = juce::jmax (0, padding - held);
    const int total = inLatency + outLatency + plugins + reserve;
    const int avg = juce::roundToInt (avgSum);
    const int peak = juce::roundToInt (peakSum);
    const bool showAvg = MeterDisplay::channelAvgFlag().load();
    const bool showPeak = MeterDisplay::channelPeakFlag().load();

    FooterKey key { total, inLatency, outLatency, 0 };
    // Packs the CPU part into separate bit ranges: active slots from bit 48, average from 32, peak
    // from 16, and three flags in bits 2 to 0. The masks keep a large percentage from spilling
    // into its neighbour.
    key.cpu = ((std::int64_t) active << 48) ^ ((std::int64_t) (avg & 0xffff) << 32)
        ^ ((std::int64_t) (peak & 0xffff) << 16) ^ ((peakSum > 100.0 ? 1 : 0) << 2) ^ ((showAvg ? 1 : 0) << 1)
        ^ (showPeak ? 1 : 0);

    // Skips rebuilding the text and tooltip while the key is unchanged. The first refresh always
    // gets through, as the cache starts with a negative cpu value and a packed one is never
    // negative.
    if (key == footerCache)
        return;

    footerCache = key;

    // Converts samples to milliseconds and yields 0.00 when the device reports no valid rate,
    // avoiding a division by zero.
    const auto ms = [sampleRate] (int samples)
    { return twoDecimals (sampleRate > 0.0 ? (double) samples * 1000.0 / sampleRate : 0.0); };

    juce::String text = ms (total) + " ms";

    if (active > 0)
    {
        if (showAvg)
            text << "   " << avg << " %";
        if (showPeak)
            text << "   pk " << peak << " %";
    }

    footerLabel.setText (text, juce::dontSendNotification);
    footerLabel.setColour (juce::Label::textColourId, juce::Colours::white);

    juce::String tip;
    tip << juce::translate ("Total") << " " << ms (total) << " ms = " << juce::translate ("In") << " " << ms (inLatency)
        << " ms + " << juce::translate ("Plugins") << " " << ms (plugins) << " ms";

    // True exactly when reserve is above zero; leaving out a zero term does not change the sum
    // shown.
    if (padding - held >= 1)
        tip << " + " << juce::translate ("Reserve") << " " << ms (reserve) << " ms";

    tip << " + " << juce::translate ("Out") << " " << ms (outLatency) << " ms";

    if (active > 0)
        tip << "\n"
            << juce::translate ("Channel CPU:") << " " << avg << " % " << juce::translate ("avg") << ", " << peak
            << " % " << juce::translate ("peak") << "  (" << active << " " << juce::translate ("active slot(s)") << ")";

    footerLabel.setTooltip (tip);
}

//==============================================================================
void RackChannelComponent::mouseDrag (const juce::MouseEvent& e)
{
    auto* container = juce::DragAndDropContainer::findParentDragContainerFor (this);

    // mouseDrag arrives repeatedly during one gesture, so an active drag must not be started
    // again.
    if (container == nullptr || container->isDragAndDropActive())
        return;

    if (e.eventComponent == &dragHandle)
    {
        // With an empty image JUCE draws a snapshot of the strip under the mouse, and false keeps
        // the drag inside this window.
        container->startDragging (reorderDrag, this, juce::ScaledImage(), false);
        return;
    }

    // Alt is read live rather than from the event, so it can be pressed after the mouse button;
    // the latch counts as well.
    if (e.eventComponent == &insertsLabel
        && (juce::ModifierKeys::getCurrentModifiersRealtime().isAltDown() || TouchModifiers::altLatch()))
        container->startDragging (copyDrag, this, juce::ScaledImage(), false);
}

bool RackChannelComponent::isInterestedInDragSource (const SourceDetails& details)
{
    // The source is held weakly and may be gone, or may be another kind of component; the cast
    // gives null in both cases.
    auto* source = dynamic_cast<RackChannelComponent*> (details.sourceComponent.get());

    if (source == nullptr || source == this)
        return false;

    const auto description = details.description.toString();
    return description == reorderDrag || description == copyDrag;
}

void RackChannelComponent::itemDragEnter (const SourceDetails& details)
{
    dropHover = true;
    dropIsReorder = details.description.toString() == reorderDrag;
    // The exact middle counts as left: at a width of 150, x 75 is left and x 76 is right.
    dropOnRightHalf = getWidth() / 2 < details.localPosition.x;
    repaint();
}

void RackChannelComponent::itemDragMove (const SourceDetails& details)
{
    // A copy applies to the whole strip, so the half under the mouse does not matter.
    if (! dropIsReorder)
        return;

    const bool right = getWidth() / 2 < details.localPosition.x;

    if (right != dropOnRightHalf)
    {
        dropOnRightHalf = right;
        repaint();
    }
}

void RackChannelComponent::itemDragExit (const SourceDetails&)
{
    dropHover = false;
    repaint();
}

void RackChannelComponent::itemDropped (const SourceDetails& details)
{
    // The hover state is saved and then cleared before any hook runs. A strip lives only until the
    // next rack rebuild, so nothing here touches its members once a hook has returned.
    const bool wasReorder = dropIsReorder;
    const bool onRight = dropOnRightHalf;
    dropHover = false;
    dropIsReorder = false;
    repaint();

    auto* source = dynamic_cast<RackChannelComponent*> (details.sourceComponent.get());

    if (source == nullptr || source == this)
        return;

    const auto description = details.description.toString();

    if (description == reorderDrag)
    {
        // The dragged strip is the source and this one the target; true asks for the place after
        // it, which needs the right half.
        if (onReorderRequested)
            onReorderRequested (*source, wasReorder && onRight);
        return;
    }

    if (description != copyDrag)
        return;

    // Copying inserts loads plugins, which Live mode does not allow: refuse it the way
    // the main window refuses a channel copy.
    if (engine != nullptr && engine->performanceMode != nullptr && engine->performanceMode->isLive())
    {
        showAlert (juce::MessageBoxOptions()
                       .withIconType (juce::MessageBoxIconType::InfoIcon)
                       .withTitle (juce::translate ("Locked in Live Mode"))
                       .withMessage (juce::translate ("Copying a channel loads plugins, which isn't allowed in Live "
                                                      "Mode. Switch to Config Mode to copy a channel."))
                       .withButton (juce::translate ("OK")),
                   nullptr);
        return;
    }

    // Reached only after the Live mode check, so a refused copy leaves the editor windows open.
    if (onCopyInsertsRequested)
    {
        // The copy replaces this channel's plugins: their editor windows go first.
        windowManager.closeForChannel (channel);
        onCopyInsertsRequested (*source);
    }
}
} // namespace ko
