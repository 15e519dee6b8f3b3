#pragma once

#include "Rack/SidechainRoute.h"

#include <juce_core/juce_core.h>

namespace ko
{
class RackChannel;
class RackEngine;

/** The work behind a slot's sidechain route (RackChannel::setSlotSidechain and
    applySidechainWiringLocked): validating a route against the rack, refusing one that
    would feed a channel its own processed signal back, and dropping routes whose source
    channel has gone.

    The audio connection itself is fixed by the plugin's node wiring and the rack's block
    path; this only decides which route a slot holds. Message thread. */
class SidechainWiring
{
public:
    /** Validates and stores the route; empty text on success, else the refusal. A source
        outside the rack stores no sidechain (and succeeds). */
    static juce::String setRoute (RackChannel& channel, int slot, SidechainRoute route);

    /** Drops the slot's route when its source channel no longer exists (logged). The
        caller holds the rack lock. */
    static void applyLocked (RackChannel& channel, int slot);

    /** Whether sourceChannel already depends, through post-processing taps, on channel
        self's processed signal. preAll routes neither count nor are followed. */
    static bool wouldCreateLoop (const RackEngine& rack, int self, int sourceChannel);

    SidechainWiring() = delete;
};
} // namespace ko
