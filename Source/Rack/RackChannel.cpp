/*
 * Holds one mono or stereo channel of the rack: its input and output routing, and a graph of
 * plugin slots with a record beside each. Bypass, power, mute and clearing are handled here, while
 * loading, saving, sidechain routes and tempo sync are forwarded to helpers. Changing the routing,
 * clearing a slot and switching its power take the engine's callback lock; warming a plugin up and
 * destroying it happen outside that lock. The graph may be null, so code that reaches into it
 * checks first.
 */
#include "Rack/RackChannel.h"

#include "Foundation/SehGuard.h"
#include "Catalogue/PluginScanManager.h"
#include "Rack/ChannelStateXml.h"
#include "Live/PerformanceMode.h"
#include "Rack/RackEngine.h"
#include "Rack/SidechainWiring.h"
#include "Rack/SlotLoader.h"
#include "Rack/TempoSync.h"

namespace ko
{
RackChannel::RoutingPath::RoutingPath (int firstIn, int firstOut, int secondIn, int secondOut, int parkedIn,
                                       int parkedOut) noexcept
    : firstInputCh (firstIn),
      firstOutputCh (firstOut),
      secondInputCh (secondIn),
      secondOutputCh (secondOut),
      parkedInputCh (parkedIn),
      parkedOutputCh (parkedOut)
{
}

RackChannel::RoutingPath::RoutingPath (const RoutingPath& other) noexcept
{
    *this = other;
}

RackChannel::RoutingPath& RackChannel::RoutingPath::operator= (const RoutingPath& other) noexcept
{
    // Each load and store is atomic by itself, but the six together are not: a reader running at
    // the same time can see a mix of old and new channels unless it shares a lock with the writer.
    firstInputCh.store (other.firstInputCh.load());
    firstOutputCh.store (other.firstOutputCh.load());
    secondInputCh.store (other.secondInputCh.load());
    secondOutputCh.store (other.secondOutputCh.load());
    parkedInputCh.store (other.parkedInputCh.load());
    parkedOutputCh.store (other.parkedOutputCh.load());
    return *this;
}

//==============================================================================
RackChannel::RackChannel (RackEngine& owner, ChannelType channelType)
    : engine (owner),
      type (channelType),
      numChannels (static_cast<int> (channelType))
{
    for (int i = 0; i < numSlots; ++i)
        slots[(size_t) i].index = i;
}

RackChannel::~RackChannel()
{
    // Their instances will find the channel gone and stop there, without the rack.
    engine.pluginsLoading.fetch_sub (loadsInFlight);
    // Zeroed once the engine's shared count has been given back, so the same loads cannot be
    // subtracted twice.
    loadsInFlight = 0;

    // Has to come before graph.reset(): without a graph this call returns at once and the engine
    // would not hear that the nodes are going.
    removeSlotNodes();
    masterReference.clear();
    name = {};
    graph.reset();
}

//==============================================================================
juce::String RackChannel::getDisplayNameForPath (int path) const
{
    // A path above 0 means the second one, anything else the first, so the index stays in range.
    const auto& routing = paths[path > 0 ? 1 : 0];
    const auto first = routing.firstInputCh.load();

    if (first < 0)
        return type != mono ? "(stereo, no IO)" : "(mono, no IO)";

    // Counted from 1 in 64 bits: a path read from a file may start at the largest int.
    const auto oneBased = [] (int channel) { return juce::String ((juce::int64) channel + 1); };

    if (type == mono)
        return oneBased (first);

    // The second channel is read from its own field, not assumed to be the next one: inputs 4 and
    // 7 show as "5-8".
    return oneBased (first) + "-" + oneBased (routing.secondInputCh.load());
}

juce::String RackChannel::getDisplayName() const
{
    return name.isNotEmpty() ? name : defaultName (displayNumber);
}

juce::String RackChannel::defaultName (int number)
{
    return "Channel " + juce::String (number);
}

void RackChannel::setFirstInputChannel (int channel)
{
    // Negative numbers become -1, the value for no input, so asking for -5 when -1 is stored
    // returns early without taking the lock.
    const auto value = channel < 0 ? -1 : channel;

    if (activeRouting().firstInputCh.load() == value)
        return;

    const juce::ScopedLock lock (engine.getCallbackLock());
    activeRouting().firstInputCh.store (value);

    // A channel without an input has nothing to meter.
    if (graph != nullptr && graph->inMeterNode != nullptr)
        graph->getInMeter().enabled.store (value >= 0);
}

void RackChannel::setFirstOutputChannel (int channel)
{
    const auto value = channel < 0 ? -1 : channel;

    if (activeRouting().firstOutputCh.load() == value)
        return;

    const juce::ScopedLock lock (engine.getCallbackLock());
    activeRouting().firstOutputCh.store (value);

    if (graph != nullptr && graph->outMeterNode != nullptr)
        graph->getOutMeter().enabled.store (value >= 0);
}

juce::String RackChannel::getSlotPluginName (int slot) const
{
    if (slot < 0 || slot >= numSlots || graph == nullptr)
        return {};

    if (auto* plugin = graph->getSlotProcessor (slot))
        return plugin->getName();

    return {};
}

// Only tells the engine that the nodes are going and forgets their ids; it takes nothing out of
// the graph. An id of 0 means no node, so a second call announces nothing.
void RackChannel::removeSlotNodes()
{
    if (graph == nullptr)
        return;

    for (auto& slot : slots)
    {
        if (slot.nodeId == 0)
            continue;

        if (engine.onNodeRemoved)
            engine.onNodeRemoved (juce::AudioProcessorGraph::NodeID { slot.nodeId });

        slot.nodeId = 0;
    }
}

//==============================================================================
void RackChannel::loadPluginInSlot (int slot, const juce::PluginDescription& description, LoadCompletion completion,
                                    bool applyUserDefault)
{
    SlotLoader::load (*this, slot, description, std::move (completion), applyUserDefault);
}

void RackChannel::reloadSlot (int slot, bool applyUserDefault, LoadCompletion completion)
{
    if (slot < 0 || slot >= numSlots)
        return;

    SlotLoader::reload (*this, slot, applyUserDefault, std::move (completion));
}

bool RackChannel::isSlotPluginBypassed (int slot) const
{
    return graph != nullptr && graph->isSlotBypassed (slot);
}

namespace
{
    int liveLatencyOf (const juce::AudioProcessor* plugin)
    {
        // An empty slot and a negative report both count as 0, so neither can lower a latency sum.
        return plugin != nullptr ? std::max (0, plugin->getLatencySamples()) : 0;
    }
} // namespace

// A slot without a node only has its records wiped. Otherwise the node is taken out and the
// records emptied under the engine's lock, and the graph is rebuilt and the plugin let go after
// the lock is released.
void RackChannel::clearSlot (int slot)
{
    if (slot < 0 || slot >= numSlots)
        return;

    const auto s = (size_t) slot;
    auto& record = slots[s];

    if (graph == nullptr || graph->slotNodes[s] == nullptr)
    {
        // A missing plugin leaves only its saved element and records to forget.
        if (record.savedElement == nullptr)
            return;

        SidechainRoute formerRoute;
        {
            const juce::ScopedLock lock (engine.getCallbackLock());
            // The exchange hands back the old route while emptying the slot, so the tap flag below
            // is recomputed only if there was a source, and after the route is gone.
            formerRoute = record.sidechain.exchange (SidechainRoute {});
            record.bypassed = false;
            record.description = juce::PluginDescription();
            record.missing = false;
        }

        record.savedElement.reset();

        if (formerRoute.sourceChannel >= 0)
            engine.recomputeOutputTapFlag();

        return;
    }

    auto& g = *graph;
    // Both are declared outside the locked block so that they outlive it: the node reference and
    // the saved XML are let go only after the lock is released.
    juce::AudioProcessorGraph::Node::Ptr removed;
    std::shared_ptr<const juce::XmlElement> formerSavedElement;
    const auto removedName = record.description.name;

    {
        const juce::ScopedLock lock (engine.getCallbackLock());

        if (record.nodeId != 0 && engine.onNodeRemoved)
            engine.onNodeRemoved (juce::AudioProcessorGraph::NodeID { record.nodeId });

        // In a show the channel's latency must not drop when a plugin leaves: the reserve
        // takes over the share the plugin held (never less than the catalogue knows).
        if (engine.performanceMode != nullptr && engine.performanceMode->isLive())
        {
            auto* plugin = g.getSlotProcessor (slot);
            const auto live = liveLatencyOf (plugin);
            const bool bypassed = plugin != nullptr && g.isSlotBypassed (slot);
            const auto cached = engine.scanManager != nullptr
                                    ? engine.scanManager->getReportedLatencySamples (record.description)
                                    : -1;
            const auto cachedPos = std::max (0, cached);
            const bool off = g.slotPoweredOff[s].load();

            // The latency this slot accounts for now: when off, the recorded amount unless the
            // slot is set to release it; when on, the live latency, or 0 if bypassed.
            int own = 0;
            if (off)
                own = g.slotReleaseLatencyWhenOff[s] ? 0 : g.slotOffLatency[s];
            else
                own = bypassed ? 0 : live;

            // With live 64 and catalogue 128, own is 64 and nominal 128. A running plugin that
            // reports 0 still gets the catalogue's 128; an off or bypassed one that held nothing
            // gets 0.
            const auto nominal = own >= 1 ? std::max (own, cachedPos) : (off || bypassed ? 0 : cachedPos);

            int held = 0;
            // Powered-off slots that hold their latency are summed, this one included. If this
            // slot is off and holds 128, own takes 128 away below and held adds it back, so the
            // two cancel.
            for (int i = 0; i < numSlots; ++i)
                if (g.slotPoweredOff[(size_t) i].load() && ! g.slotReleaseLatencyWhenOff[(size_t) i])
                    held += g.slotOffLatency[(size_t) i];

            const auto remaining = std::max (0, g.getTotalChainLatencySamples() - own + held);
            // A total of 300 with own 64, held 0 and nominal 128 gives 236 + 128 = 364. A reserve
            // already at 400 stays there, as this step can only raise it.
            const auto reserve = std::max (g.latencyReserveSamples.load(), remaining + nominal);
            g.setLatencyReserveSamples (reserve);

            juce::Logger::writeToLog ("[Latency] slot " + juce::String (slot + 1) + " quitado en Live - live="
                                      + juce::String (live) + " cached=" + juce::String (cached)
                                      + " nominalPropio=" + juce::String (own)
                                      + " -> reserva canal=" + juce::String (reserve));
        }

        // Resets the slot's NaN, power and latency records, rewires and recomputes the padding.
        removed = g.removeSlotNode (slot);

        const auto formerRoute = record.sidechain.load();
        record.nodeId = 0;
        record.bypassed = false;
        record.description = juce::PluginDescription();
        record.sidechain.store (SidechainRoute {});
        formerSavedElement = std::move (record.savedElement);
        record.missing = false;
        // Has to follow removeSlotNode: it asks the processors still in the slots, and the leaving
        // plugin would otherwise count.
        recomputeHasMidiAcceptingSlot();

        if (formerRoute.sourceChannel >= 0)
            engine.recomputeOutputTapFlag();
    }

    // The plugin is destroyed here, on the message thread, outside the locks, under the
    // fault guard.
    g.rebuild();
    ChannelGraph::releaseRemovedNode (removed, [&removedName] (const juce::String& fault) {
        juce::Logger::writeToLog ("[Watchdog] destructor crashed for '" + removedName + "' while its slot was cleared: "
                                  + fault + " - what is left of it stays in memory.");
    });
}

void RackChannel::refreshSlotBypassNode (int slot)
{
    if (slot < 0 || slot >= numSlots || graph == nullptr || graph->slotNodes[(size_t) slot] == nullptr)
        return;

    // Either flag is enough. When the channel's bypass ends, a slot that was bypassed by itself
    // stays so, because its own flag was never touched.
    const bool want = slots[(size_t) slot].bypassed || channelBypassed.load();

    if (graph->isSlotBypassed (slot) == want)
        return;

    const juce::ScopedLock lock (engine.getCallbackLock());
    auto& node = *graph->slotNodes[(size_t) slot];

    // The plugin hears it through its own parameter (its latency handling stays
    // consistent); the node's flag lets the chain skip or compensate the slot.
    if (auto* plugin = node.getProcessor())
        SehGuard::runProtected (
            [plugin, want] {
                if (auto* parameter = plugin->getBypassParameter())
                    parameter->setValueNotifyingHost (want ? 1.0f : 0.0f);
            },
            [this, slot] (const juce::String& fault) {
                juce::Logger::writeToLog ("[Watchdog] setting the bypass parameter crashed for '"
                                          + slots[(size_t) slot].description.name + "': " + fault
                                          + " - the host's bypass of the slot still holds.");
            });

    // Set after the guarded call whatever its outcome, and also for a plugin that has no bypass
    // parameter.
    node.setBypassed (want);

    // Taken inside the engine's lock. Code that needs both must keep this order, or two threads
    // could wait for each other.
    const juce::ScopedLock graphLock (graph->getCallbackLock());
    graph->recomputePadding();
}

// Switching off goes straight to the graph. Switching on first feeds the plugin two silent blocks
// and resets it, outside the lock; the slot is then switched on even if that warm-up faulted.
void RackChannel::setSlotPoweredOff (int slot, bool off)
{
    if (slot < 0 || slot >= numSlots || graph == nullptr)
        return;

    if (graph->slotPoweredOff[(size_t) slot].load() == off)
        return;

    // The slot is still off while it warms up, so the block does not run it meanwhile.
    if (! off)
    {
        if (auto* plugin = graph->getSlotProcessor (slot))
        {
            juce::String fault;
            const auto blockSize = engine.getBlockSize() >= 1 ? engine.getBlockSize() : 256;

            const bool clean = SehGuard::runProtected (
                [plugin, blockSize] {
                    plugin->setPlayHead (nullptr);
                    // Inputs and outputs share one buffer, so it needs the larger count: 4 in and
                    // 2 out take 4 channels. With no channels at all, only reset() runs.
                    const auto n = std::max (plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels());

                    if (n > 0)
                    {
                        juce::AudioBuffer<float> buffer (n, blockSize);
                        juce::MidiBuffer midi;
                        buffer.clear();

                        for (int i = 0; i < 2; ++i)
                        {
                            // The first pass may leave the plugin's output in this buffer; it is
                            // wiped so that the second pass also gets silence.
                            if (i > 0 && ! buffer.hasBeenCleared())
                                buffer.clear();

                            midi.clear();
                            plugin->processBlock (buffer, midi);
                        }
                    }

                    // Drops what the two passes left inside the plugin. A fault in processBlock
                    // skips it, as both share one guarded call.
                    plugin->reset();
                },
                [&fault] (const juce::String& text) { fault = text; });

            if (! clean)
                juce::Logger::writeToLog ("[Watchdog] warmup/reset() crashed for '" + plugin->getName()
                                          + "' while switching the plugin ON: " + fault
                                          + " - it keeps whatever state it held.");
        }
    }

    const juce::ScopedLock lock (engine.getCallbackLock());
    graph->setSlotPoweredOff (slot, off);
}

void RackChannel::setChannelBypassed (bool bypassed)
{
    if (channelBypassed.exchange (bypassed) == bypassed)
        return;

    // channelBypassed already holds the new value here, and refreshSlotBypassNode reads it;
    // storing it later would leave the nodes as they were.
    for (int slot = 0; slot < numSlots; ++slot)
        refreshSlotBypassNode (slot);
}

void RackChannel::setMuted (bool shouldBeMuted)
{
    muted.store (shouldBeMuted);

    // The request is remembered above even while muteArmed is false; the graph goes silent only
    // when both are true.
    if (graph != nullptr)
        graph->getMute().muted.store (shouldBeMuted && engine.muteArmed.load());
}

void RackChannel::recomputeHasMidiAcceptingSlot()
{
    bool found = false;

    if (graph != nullptr)
        for (int slot = 0; slot < numSlots && ! found; ++slot)
            if (auto* plugin = graph->getSlotProcessor (slot))
                found = plugin->acceptsMidi();

    // Stored once at the end, so a reader on another thread sees no passing false while the search
    // runs.
    hasMidiAcceptingSlot.store (found);
}

bool RackChannel::hasOnlyZeroLatencyPlugins() const
{
    if (graph == nullptr)
        return true;

    for (int slot = 0; slot < numSlots; ++slot)
    {
        if (graph->slotNodes[(size_t) slot] == nullptr)
            continue;

        auto value = liveLatencyOf (graph->getSlotProcessor (slot));

        // The larger figure decides: a plugin that reports 0 live but 64 in the catalogue still
        // makes the answer false.
        if (engine.scanManager != nullptr)
            value = std::max (value, engine.scanManager->getReportedLatencySamples (slots[(size_t) slot].description));

        if (value != 0)
            return false;
    }

    return true;
}

void RackChannel::copyInsertsFrom (RackChannel& source)
{
    if (&source == this)
        return;

    for (int slot = 0; slot < numSlots; ++slot)
    {
        // A source slot without a node counts as empty, so the plugin in the same slot here is
        // cleared.
        const bool sourceHasPlugin = source.graph != nullptr && source.graph->slotNodes[(size_t) slot] != nullptr;

        if (sourceHasPlugin)
        {
            // The load replaces what this slot holds in one step; no gap in between.
            if (auto element = source.createSlotStateXml (slot))
                restoreSlotFromXml (slot, *element);
        }
        else if (graph != nullptr && graph->slotNodes[(size_t) slot] != nullptr)
        {
            clearSlot (slot);
        }
    }
}

//==============================================================================
std::unique_ptr<juce::XmlElement> RackChannel::createStateXml() const
{
    return ChannelStateXml::createChannelElement (*this);
}

bool RackChannel::restoreFromXml (const juce::XmlElement& element)
{
    return ChannelStateXml::restoreChannel (*this, element);
}

std::unique_ptr<juce::XmlElement> RackChannel::createSlotStateXml (int slot) const
{
    return ChannelStateXml::createSlotElement (*this, slot);
}

bool RackChannel::restoreSlotFromXml (int slot, const juce::XmlElement& element, LoadCompletion completion)
{
    return ChannelStateXml::restoreSlot (*this, slot, element, std::move (completion));
}

//==============================================================================
juce::String RackChannel::setSlotSidechain (int slot, SidechainRoute route)
{
    return SidechainWiring::setRoute (*this, slot, route);
}

void RackChannel::applySidechainWiringLocked (int slot)
{
    SidechainWiring::applyLocked (*this, slot);
}

void RackChannel::applyTempoSync (int slot, double bpm)
{
    ko::TempoSync::apply (*this, slot, bpm);
}

float RackChannel::normalizedForTimeMs (juce::AudioProcessorParameter* parameter, double targetMs)
{
    return ko::TempoSync::normalizedForTimeMs (parameter, targetMs);
}
} // namespace ko
