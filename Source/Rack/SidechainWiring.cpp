/*
 * Checks a requested sidechain route and stores it in the slot. The refusals come first, including
 * a search through the routes of other channels, and the rack's callback lock is taken only for
 * the store, the recheck and the tap flag. The same recheck can run alone on a slot whose source
 * may have gone.
 */
#include "Rack/SidechainWiring.h"

#include "Rack/RackChannel.h"
#include "Rack/RackEngine.h"

#include <vector>

namespace ko
{
juce::String SidechainWiring::setRoute (RackChannel& channel, int slot, SidechainRoute route)
{
    if (slot < 0 || slot >= RackChannel::numSlots)
        return "Invalid slot index";

    auto& rack = channel.engine;
    const auto count = rack.channels.size();

    // An outside source clears the route: with 4 channels, 0 to 3 are kept, while -1 and 4 become
    // the default route.
    if (route.sourceChannel < 0 || route.sourceChannel >= count)
    {
        route = SidechainRoute {};
    }
    else
    {
        const auto self = rack.channels.indexOf (&channel);

        if (route.sourceChannel == self)
            return "Cannot sidechain a channel from itself";

        // A preAll tap is taken before the source's slots, so it needs no search.
        if (route.tap != SidechainRoute::preAll && self >= 0 && wouldCreateLoop (rack, self, route.sourceChannel))
            return "This routing would create a feedback loop between channels";
    }

    // Route, wiring check and tap flags change together, so a block sees all or none.
    const juce::ScopedLock lock (rack.getCallbackLock());
    channel.slots[(size_t) slot].sidechain.store (route);
    applyLocked (channel, slot);
    rack.recomputeOutputTapFlag();
    return {};
}

void SidechainWiring::applyLocked (RackChannel& channel, int slot)
{
    if (slot < 0 || slot >= RackChannel::numSlots)
        return;

    auto& record = channel.slots[(size_t) slot].sidechain;
    const auto route = record.load();

    if (route.sourceChannel >= 0 && route.sourceChannel >= channel.engine.channels.size())
    {
        juce::Logger::writeToLog ("RackChannel: dropping sidechain route on slot " + juce::String (slot + 1)
                                  + " - source channel " + juce::String (route.sourceChannel + 1)
                                  + " does not exist.");
        record.store (SidechainRoute {});
    }
}

// Walks from the proposed source back through whatever feeds it. If channel 2 asks for source 0,
// while 0 taps 1 and 1 taps 2 after processing, it visits 0, 1, 2 and returns true.
bool SidechainWiring::wouldCreateLoop (const RackEngine& rack, int self, int sourceChannel)
{
    const auto count = rack.channels.size();
    std::vector<bool> visited ((size_t) juce::jmax (count, sourceChannel + 1), false);
    std::vector<int> stack { sourceChannel };
    visited[(size_t) sourceChannel] = true;

    while (! stack.empty())
    {
        const auto e = stack.back();
        stack.pop_back();

        if (e == self)
            return true;

        if (e < 0 || e >= count)
            continue;

        for (const auto& slot : rack.channels.getUnchecked (e)->slots)
        {
            const auto route = slot.sidechain.load();

            if (route.sourceChannel < 0 || route.sourceChannel >= count || route.tap == SidechainRoute::preAll)
                continue;

            // Marked when pushed, so a channel is stacked at most once and the search ends even if
            // stored routes form a ring.
            if (! visited[(size_t) route.sourceChannel])
            {
                visited[(size_t) route.sourceChannel] = true;
                stack.push_back (route.sourceChannel);
            }
        }
    }

    return false;
}
} // namespace ko
