/*
 * Decides which drags a slot takes and carries out the drop. A plugin dragged from the picker
 * arrives as a prefixed string and goes through tryLoadDescription, while a dragged slot goes to
 * dropFromSlot. That either swaps the two slots of one channel in place, at once and under the
 * engine's and graph's callback locks, or carries the plugin over as saved state. The second way
 * finishes in a completion, and a moved plugin stays in its source slot until the load has
 * succeeded.
 */
#include "UI/Channel/SlotComponent.h"

#include "Catalogue/PluginScanManager.h"
#include "Rack/RackChannel.h"
#include "Rack/RackEngine.h"
#include "Session/SessionManager.h"
#include "UI/Channel/PluginWindowManager.h"
#include "UI/Main/UIState.h"

#include <utility>

namespace ko
{
namespace
{
    bool isPluginDrag (const juce::var& description)
    {
        return description.isString()
               && description.toString().startsWith (SlotComponent::pluginDragPrefix);
    }

    // std::atomic can't be copied or moved, so std::swap won't take it. The exchange as a whole is
    // not atomic: between the two stores both sides hold b's value, so swapInPlace calls this with
    // locks held.
    template <typename T>
    void exchangeAtomics (std::atomic<T>& a, std::atomic<T>& b)
    {
        const T held = a.load();
        a.store (b.load());
        b.store (held);
    }
} // namespace

// Refusing the slot's own drag keeps a tile from lighting up under itself. A source component that
// has been deleted gives null here and is refused too.
bool SlotComponent::isInterestedInDragSource (const SourceDetails& details)
{
    if (isPluginDrag (details.description))
        return true;

    auto* source = dynamic_cast<SlotComponent*> (details.sourceComponent.get());
    return source != nullptr && source != this;
}

void SlotComponent::itemDragEnter (const SourceDetails&)
{
    dropHover = true;
    repaint();
}

void SlotComponent::itemDragExit (const SourceDetails&)
{
    dropHover = false;
    repaint();
}

void SlotComponent::itemDropped (const SourceDetails& details)
{
    dropHover = false;
    repaint();

    if (isPluginDrag (details.description))
    {
        // The prefix "koplug:" is 7 characters long, so "koplug:abc" yields "abc". An identifier
        // the known list doesn't hold ends the drop with no change.
        const auto identifier = details.description.toString().substring (7);

        if (auto found = scanManager.knownList.getTypeForIdentifierString (identifier))
        {
            const juce::PluginDescription description (*found);
            tryLoadDescription (description);
        }

        return;
    }

    auto* source = dynamic_cast<SlotComponent*> (details.sourceComponent.get());

    if (source == nullptr || source == this)
        return;

    // Set before the outcome is known, so isDragOutRemovalPending() is false for the source even
    // when the transfer is refused or fails. A drop on a slot never counts as a plugin let go
    // outside.
    source->dropAccepted = true;
    // Read at the moment of the drop, so Alt counts if it is held on release, whatever it was when
    // the drag began.
    const bool copy = TouchModifiers::altLatch() || juce::ModifierKeys::getCurrentModifiersRealtime().isAltDown();
    dropFromSlot (*source, copy);
}

void SlotComponent::dropFromSlot (SlotComponent& source, bool copy)
{
    const bool sameChannel = &source.channel == &channel && source.slotIndex != slotIndex;

    if (sameChannel && ! copy)
    {
        const auto a = source.slotIndex;
        const auto b = slotIndex;
        // The in-place swap needs a graph and two slots without a sidechain source (sourceChannel
        // below 0). If either has one, the drop becomes a move through XML: the dragged plugin
        // replaces this slot's, and the two don't change places.
        const bool swappable = a >= 0 && a < RackChannel::numSlots && b >= 0 && b < RackChannel::numSlots
                               && channel.graph != nullptr
                               && channel.slots[(size_t) a].sidechain.load().sourceChannel < 0
                               && channel.slots[(size_t) b].sidechain.load().sourceChannel < 0;

        if (swappable)
        {
            swapInPlace (source);
            markSessionModified();
            return;
        }

        transferThroughXml (source, false, true);
        return;
    }

    transferThroughXml (source, copy, false);
}

void SlotComponent::transferThroughXml (SlotComponent& source, bool copy, bool sameChannelMove)
{
    const auto sourceIndex = source.slotIndex;

    // A move within the channel skips the Live-mode gate, as the plugin is already part of this
    // channel. A copy inside the same channel is still checked, because it adds a second instance.
    if (! sameChannelMove && sourceIndex >= 0 && sourceIndex < RackChannel::numSlots
        && liveLoadRefused (source.channel.slots[(size_t) sourceIndex].description))
        return;

    std::shared_ptr<juce::XmlElement> xml (source.channel.createSlotStateXml (sourceIndex));

    if (xml == nullptr)
        return;

    // Gives the default id, whose uid is 0, for a channel without a graph or an index out of
    // range. The callers below read uid 0 as "no plugin here".
    auto nodeIdOf = [] (const RackChannel& ch, int index) -> juce::AudioProcessorGraph::NodeID {
        if (ch.graph == nullptr || index < 0 || index >= RackChannel::numSlots)
            return {};
        return ch.graph->slotNodeIds[(size_t) index];
    };

    if (const auto own = nodeIdOf (channel, slotIndex); own.uid != 0)
        windowManager.closeFor (own);

    const auto sourceNode = nodeIdOf (source.channel, sourceIndex);

    // A copy leaves the source's editor open, since that plugin stays where it is.
    if (! copy && sourceNode.uid != 0)
        windowManager.closeFor (sourceNode);

    // The source is emptied only once its plugin is really in here: a load that fails (or
    // never ends because this channel went away) leaves the source as it was. It is
    // emptied only while it still holds the plugin that was dragged.
    juce::WeakReference<RackChannel> sourceChannel (&source.channel);
    juce::Component::SafePointer<SlotComponent> self (this);
    auto* sessions = engine->sessionManager;
    const bool move = ! copy;

    channel.restoreSlotFromXml (slotIndex, *xml, [sourceChannel, sourceIndex, sourceNode, self, sessions, move] (
                                                    const juce::String& error) {
        if (error.isNotEmpty())
        {
            juce::Logger::writeToLog ("KOStagebay: slot drop not completed: " + error);
            return;
        }

        if (move)
        {
            auto* from = sourceChannel.get();

            // The node id tells whether the dragged plugin is still there. If the source slot was
            // loaded with something else meanwhile, the ids differ and that newer plugin is kept.
            if (from != nullptr && from->graph != nullptr && from->graph->slotNodeIds[(size_t) sourceIndex] == sourceNode)
            {
                // The editor may have been opened again while the load was running, so it is
                // closed once more before its node goes.
                if (self != nullptr)
                    self->windowManager.closeFor (sourceNode);

                from->clearSlot (sourceIndex);
            }
        }

        // Reached for copies as well as moves, and also when this tile no longer exists: the
        // channel has changed either way, and only the display refresh depends on the tile.
        if (sessions != nullptr)
            sessions->markDirty();

        if (self != nullptr)
            self->refreshFromChannel();
    });
}

// Expects what dropFromSlot has checked: same channel, both indices in range, a graph present. An
// empty slot takes part like a full one, so dropping slot 2 on empty slot 5 leaves 2 empty and the
// plugin in 5.
void SlotComponent::swapInPlace (SlotComponent& source)
{
    const auto a = (size_t) source.slotIndex;
    const auto b = (size_t) slotIndex;
    auto& graph = *channel.graph;

    {
        // The engine's lock is taken first and the graph's inside it, and it is held to the end of
        // the channel's own bookkeeping, so code that takes this lock can't see graph and channel
        // disagree about which plugin sits where.
        const juce::ScopedLock rackLock (engine->getCallbackLock());
        // The trip flags are cleared, not swapped, so both plugins start unflagged in their new
        // places.
        graph.slotNanInfTripped[a] = false;
        graph.slotNanInfTripped[b] = false;

        {
            const juce::ScopedLock graphLock (graph.getCallbackLock());
            std::swap (graph.slotNodeIds[a], graph.slotNodeIds[b]);
            std::swap (graph.slotNodes[a], graph.slotNodes[b]);
            std::swap (graph.slotBusInfo[a], graph.slotBusInfo[b]);
            exchangeAtomics (graph.timeBypassRemaining[a], graph.timeBypassRemaining[b]);
            exchangeAtomics (graph.slotPoweredOff[a], graph.slotPoweredOff[b]);
            std::swap (graph.slotReleaseLatencyWhenOff[a], graph.slotReleaseLatencyWhenOff[b]);
            std::swap (graph.slotOffLatency[a], graph.slotOffLatency[b]);
            exchangeAtomics (graph.slotCpuAvgPercent[a], graph.slotCpuAvgPercent[b]);
            exchangeAtomics (graph.slotCpuPeakPercent[a], graph.slotCpuPeakPercent[b]);
            // Runs after every per-slot value has changed places, so that connections and padding
            // are worked out from the new order.
            graph.rewireChain();
            graph.recomputePadding();
        }

        auto& ra = channel.slots[a];
        auto& rb = channel.slots[b];
        std::swap (ra.bypassed, rb.bypassed);
        std::swap (ra.description, rb.description);
        std::swap (ra.savedElement, rb.savedElement);
        std::swap (ra.missing, rb.missing);
        exchangeAtomics (ra.sidechain, rb.sidechain);
        std::swap (channel.tempoSync[a], channel.tempoSync[b]);
        // Copied from the graph after its ids were swapped. Swapping these two fields as well
        // would undo the match.
        ra.nodeId = graph.slotNodeIds[a].uid;
        rb.nodeId = graph.slotNodeIds[b].uid;

        channel.recomputeHasMidiAcceptingSlot();
    }

    // Taps after slot N follow the occupied slots' order, which the swap may change.
    engine->recomputeOutputTapFlag();

    source.refreshFromChannel();
    refreshFromChannel();
}
} // namespace ko
