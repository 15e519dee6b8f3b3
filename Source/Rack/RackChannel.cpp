#include "Rack/RackChannel.h"

#include "Rack/RackEngine.h"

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
    removeSlotNodes();
    masterReference.clear();
    name = {};
    graph.reset();
}

//==============================================================================
juce::String RackChannel::getDisplayNameForPath (int path) const
{
    const auto& routing = paths[path > 0 ? 1 : 0];
    const auto first = routing.firstInputCh.load();

    if (first < 0)
        return type != mono ? "(stereo, no IO)" : "(mono, no IO)";

    if (type == mono)
        return juce::String (first + 1);

    return juce::String (first + 1) + "-" + juce::String (routing.secondInputCh.load() + 1);
}

juce::String RackChannel::getDisplayName() const
{
    return name.isNotEmpty() ? name : "Channel " + juce::String (displayNumber);
}

void RackChannel::setFirstInputChannel (int channel)
{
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
} // namespace ko
