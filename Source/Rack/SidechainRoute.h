#pragma once

namespace ko
{
/** Where a slot's sidechain feed comes from: a channel of the rack and a point on it.

    A plain value of two ints, passed by value. A slot keeps its route in an atomic
    (RackSlot::sidechain), since the block path reads it while the UI may change it. */
struct SidechainRoute
{
    /** Where on the source channel the feed is taken. */
    enum Tap
    {
        preAll = 0,    // the source's signal before its first slot
        postSlot1 = 1, // after the source's first occupied slot
        postSlot2 = 2,
        postSlot3 = 3,
        postAll = 4 // after the source's last slot
    };

    int sourceChannel = -1; // index in the rack's channel list; -1 = no sidechain
    int tap = postAll;

    bool operator== (const SidechainRoute& other) const noexcept
    {
        return sourceChannel == other.sourceChannel && tap == other.tap;
    }

    bool operator!= (const SidechainRoute& other) const noexcept { return ! operator== (other); }
};
} // namespace ko
