#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace ko
{
class RackChannel;

/** The road by which a plugin gets into a slot of a running channel (the work behind
    RackChannel::loadPluginInSlot and reloadSlot).

    A request is checked against the catalogue by identity and the catalogue's own
    description is the one loaded, so a session file or a copied slot cannot point the
    host at a module nobody scanned. The instance is made from the message loop, one at
    a time, with the plugin's identity in a dead-man file while its creation runs (the
    one stretch of plugin code no guard can survive: a crash there leaves the file for
    the next start, which then refuses the plugin). Every later call into it before it
    reaches the audio thread (bus set-up, layout, user default, warm-up) runs under the
    fault guard, and all of them happen before any lock is taken; an instance whose call
    faulted is not loaded and never called again. The node is then prepared outside the
    locks, under the guard (ChannelGraph::stageSlotNode), swapped into the chain in one
    short section under the rack lock (with its time bypass and, when the channel is
    bypassed, its bypass already set), the framework is brought up to date after the
    lock is released, and the plugin it replaced is destroyed last, under the guard.

    Message thread only. */
class SlotLoader
{
public:
    using Completion = std::function<void (const juce::String&)>;

    /** See RackChannel::loadPluginInSlot. */
    static void load (RackChannel& channel, int slot, const juce::PluginDescription& requested,
                      Completion completion, bool applyUserDefault);

    /** See RackChannel::reloadSlot. */
    static void reload (RackChannel& channel, int slot, bool applyUserDefault, Completion completion);

    /** Fits the plugin's main buses to a channel of numChannels (1 mono, 2 stereo):
        the channel's width, else stereo for a mono channel, else the plugin's default
        layout with every bus enabled; each outcome is logged under "[Buses]". Plugin
        code: call it under the fault guard. */
    static void fitMainBuses (juce::AudioPluginInstance& plugin, int numChannels, const juce::String& name);

    SlotLoader() = delete;
};
} // namespace ko
