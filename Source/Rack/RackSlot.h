#pragma once

#include "Rack/SidechainRoute.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace ko
{
/** One insert slot of a channel: what the rack, the session files and the slot UI know
    about it. The plugin instance itself is a node of the channel's ChannelGraph, which
    also keeps the slot's power, latency, time-bypass, NaN and CPU records.

    `nodeId`, `bypassed`, `description`, `savedElement` and `missing` are message-thread
    data. `sidechain` is read by the block path, so it is an atomic; it changes under the
    rack lock. */
struct RackSlot
{
    /** Position 0..7, set when the channel is built and never changed. */
    int index = 0;

    /** Value of the graph node that holds this slot's plugin; 0 when the slot is empty.
        Mirrors ChannelGraph::slotNodeIds and is what the rack's onNodeRemoved is told. */
    std::uint32_t nodeId = 0;

    /** The user's bypass of this slot. */
    bool bypassed = false;

    /** The plugin loaded in the slot (or, for a missing slot, the one that could not be
        loaded); an empty name when the slot is empty. */
    juce::PluginDescription description;

    /** The `Slot` element a channel restore read for this slot, kept from the restore
        until a plugin is in the slot, and for good when its plugin could not be loaded:
        until the user clears the slot or puts another plugin in it, saving writes this
        element back as it was read, so a show never loses a plugin (and its state) that
        this machine refuses or cannot load. Null otherwise. */
    std::shared_ptr<const juce::XmlElement> savedElement;

    /** The plugin of savedElement was refused or failed to load. */
    bool missing = false;

    /** Whether the slot stands for a plugin that could not be loaded (the strip shows it).
        Its `description` names the plugin when the element's description could be read. */
    bool isMissing() const noexcept { return missing && savedElement != nullptr; }

    /** The slot's sidechain feed; {-1, postAll} = none. */
    std::atomic<SidechainRoute> sidechain { SidechainRoute {} };

    static_assert (std::atomic<SidechainRoute>::is_always_lock_free,
                   "the block path reads a slot's route without a lock of its own");
};
} // namespace ko
