#pragma once

#include "Rack/ChannelGraph.h"
#include "Rack/RackSlot.h"
#include "Rack/SidechainRoute.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace ko
{
class RackEngine;

/** One column of the rack: a mono or stereo signal taken from one or two device inputs,
    through eight insert slots (the channel's ChannelGraph), to one or two device outputs.

    The rack builds every channel in RackEngine::addChannel and owns it; there is no other
    way to make one. The fields are public data: the rack, the session files and the
    strip UI read and write them directly.

    Threads: everything here lives on the message thread, except what the block path
    reads (the routing, `activePath`, `monoInputLink`, the slots' sidechain routes,
    `graph`, `hasMidiAcceptingSlot`). Those change only under the rack lock, and the
    scalar ones are atomics because the UI reads them without it. `channelBypassed`,
    `muted` and `hasMidiAcceptingSlot` may be read outside the lock (strip timers,
    session saving).

    Weak-referenceable: asynchronous work started for a channel holds a
    juce::WeakReference<RackChannel> and does nothing once the channel is gone. */
class RackChannel
{
public:
    /** The channel's kind; the value is also its width in device channels. */
    enum ChannelType : int
    {
        mono = 1,
        stereo = 2
    };

    /** The device channels (0-based) of one routing path; -1 = none. */
    struct RoutingPath
    {
        RoutingPath() = default;
        RoutingPath (int firstIn, int firstOut, int secondIn, int secondOut, int parkedIn = -1,
                     int parkedOut = -1) noexcept;
        RoutingPath (const RoutingPath& other) noexcept;
        RoutingPath& operator= (const RoutingPath& other) noexcept;

        /** The input feeding the channel (the left one of a stereo channel). */
        std::atomic<int> firstInputCh { 0 };
        /** The output the channel feeds (the left one of a stereo channel). */
        std::atomic<int> firstOutputCh { 0 };
        /** Right input and output of a stereo channel; unused by a mono one. */
        std::atomic<int> secondInputCh { 1 };
        std::atomic<int> secondOutputCh { 1 };
        /** The first input (output) remembered while the strip has unrouted the channel
            because that channel is hidden; -1 = nothing parked. */
        std::atomic<int> parkedInputCh { -1 };
        std::atomic<int> parkedOutputCh { -1 };
    };

    /** One slot's tempo sync: the plugin's time parameter follows the rack's tempo. */
    struct TempoSync
    {
        bool enabled = false;
        int parameterIndex = -1; // into the plugin's parameter list; -1 = none
        int divisionIndex = 2;   // into the note-value tables; 2 = "1/4"
    };

    static constexpr int numSlots = ChannelGraph::numSlots;

    /** Only the rack builds channels (RackEngine::addChannel): fields at their initial
        values, no graph yet. */
    RackChannel (RackEngine& owner, ChannelType channelType);

    /** Reports every slot node to the rack's onNodeRemoved, detaches the weak
        references, gives the loads still on their way back to the rack's count, then
        destroys the graph and with it the slot plugins. Takes no lock and calls no plugin
        code under the fault guard: the rack does both around it. */
    ~RackChannel();

    //==============================================================================
    /** The default label: the path's first input (1-based), "3" for a mono channel,
        "3-4" for a stereo one, "(mono, no IO)" / "(stereo, no IO)" without an input.
        path > 0 reads path B, anything else path A. */
    juce::String getDisplayNameForPath (int path) const;

    /** The label of the path the channel plays now: what questions and titles about the
        channel call it. */
    juce::String getActivePathLabel() const { return getDisplayNameForPath (activePath.load()); }

    /** `name` when set, else getActivePathLabel(). */
    juce::String getNameOrActivePathLabel() const { return name.isNotEmpty() ? name : getActivePathLabel(); }

    /** `name` when set, else the default name for `displayNumber`. Questions and titles
        about a channel name it by its routing label (getActivePathLabel) instead. */
    juce::String getDisplayName() const;

    /** The default name of a channel with this number: "Channel 3". It is not translated:
        the main window stores it as the channel's name, and a session names its channels
        the same whatever language it was saved in. */
    static juce::String defaultName (int number);

    /** Sets the active path's first input (-1 or any negative = none) under the rack
        lock, and switches the IN meter on for an input, off for none. The second input
        is left alone. Setting the value it already has takes no lock. */
    void setFirstInputChannel (int channel);

    /** The same for the first output and the OUT meter. */
    void setFirstOutputChannel (int channel);

    /** The name the plugin in a slot reports; empty for an empty slot or a slot outside
        0..7. */
    juce::String getSlotPluginName (int slot) const;

    /** Tells the rack's onNodeRemoved about every occupied slot's node (so its editor
        windows close) and zeroes the slots' nodeId. The graph itself is not touched. */
    void removeSlotNodes();

    //==============================================================================
    // Plugins in slots. Message thread. The work of loading is SlotLoader's.

    /** Called once with "" when a load succeeded, else with a user-readable reason. */
    using LoadCompletion = std::function<void (const juce::String&)>;

    /** Starts loading a plugin into slot (0..7) and returns at once. The description is
        looked up in the catalogue by identity and the catalogue's own description is
        loaded; a user-blacklisted or uncatalogued plugin (or a rack without a catalogue)
        is refused with a logged line and a completion text posted to the message loop,
        the rack unchanged. Otherwise the rack's pluginsLoading is raised until the
        completion has run; the new plugin replaces whatever the slot held in one step.
        The completion (may be empty) runs on the message thread exactly once, except
        when the channel was removed before the instance arrived. */
    void loadPluginInSlot (int slot, const juce::PluginDescription& description, LoadCompletion completion,
                           bool applyUserDefault);

    /** Loads the slot's plugin again as a fresh instance (factory state, or the user's
        default when applyUserDefault), keeping the slot's power settings. An empty slot
        completes at once with "Slot is empty". */
    void reloadSlot (int slot, bool applyUserDefault, LoadCompletion completion);

    /** Removes the slot's plugin and resets the slot (nodeId, bypass, description,
        sidechain, saved element); the plugin is destroyed after the locks are released,
        under the fault guard. In Live mode the channel's latency reserve grows so that the
        show's latency does not drop. A missing slot forgets its saved element. Slot
        outside 0..7 or empty: nothing changes. */
    void clearSlot (int slot);

    /** Brings the slot's plugin into the bypass state slot.bypassed || channelBypassed:
        through its own bypass parameter when it has one, and the node's flag always. */
    void refreshSlotBypassNode (int slot);

    /** Powers a slot's plugin off (not processed) or on (warmed up under the fault guard
        first, outside the lock). */
    void setSlotPoweredOff (int slot, bool off);

    /** Sets channelBypassed and, when it changed, refreshes every slot's bypass. */
    void setChannelBypassed (bool bypassed);

    /** Stores the mute flag and hands it to the channel's mute node, which silences the
        channel only once the rack's mutes are engaged (muteArmed). No lock: both are
        atomics the audio thread reads on its next block. */
    void setMuted (bool shouldBeMuted);

    /** hasMidiAcceptingSlot = some slot's plugin accepts MIDI. */
    void recomputeHasMidiAcceptingSlot();

    /** True when no slot holds a plugin whose live or catalogued latency is above 0. */
    bool hasOnlyZeroLatencyPlugins() const;

    /** Whether the slot's plugin counts as bypassed (its bypass parameter, else the
        node's flag); false for an empty slot. */
    bool isSlotPluginBypassed (int slot) const;

    /** Makes this channel's slots a copy of the source's (plugins, their states, bypass,
        power and sidechain): a slot the source fills is loaded from the source's slot
        element, replacing what was there; a slot the source leaves empty is cleared.
        Routing, name, colour, bypass and mute of the channel stay. Loads run
        asynchronously. Nothing happens when source is this channel. */
    void copyInsertsFrom (RackChannel& source);

    //==============================================================================
    // The channel's saved form (channel presets, session racks, slot presets and drags).
    // Message thread. The work is ChannelStateXml's.

    /** The channel as a `Channel` element with its eight `Slot` children; plugin states
        are fetched under the rack lock, each under the fault guard, and a slot that keeps
        a saved element (a missing plugin) writes that element. Never null. */
    std::unique_ptr<juce::XmlElement> createStateXml() const;

    /** Restores name, bypass, mute, colour and the eight slots from a `Channel` element
        (routing is the rack's to read). False, with nothing changed, for another tag or
        an element of the other channel type (only a `type` of exactly "stereo" is stereo;
        "type mismatch" logged). Plugins load asynchronously through the catalogue; a slot
        whose plugin is refused, gone or fails to load becomes a missing slot
        (RackSlot::isMissing) with a logged reason, and keeps its element for the next save. */
    bool restoreFromXml (const juce::XmlElement& element);

    /** One occupied slot as a `Slot` element; null for a slot outside 0..7, a channel
        without graph or an empty slot. */
    std::unique_ptr<juce::XmlElement> createSlotStateXml (int slot) const;

    /** Loads a `Slot` element into slot (its own index attribute is ignored); a route
        naming this channel or a missing channel becomes no sidechain. True when a load
        was started; then completion (may be empty) runs once on the message thread when
        it ended: "" after the plugin is in with the element's settings, else the reason. */
    bool restoreSlotFromXml (int slot, const juce::XmlElement& element, LoadCompletion completion = {});

    //==============================================================================
    // Sidechains and tempo sync. Message thread.

    /** Validates and stores a slot's sidechain route. Empty on success, else "Invalid slot
        index", "Cannot sidechain a channel from itself" or "This routing would create a
        feedback loop between channels". A source outside the rack stores no sidechain. */
    juce::String setSlotSidechain (int slot, SidechainRoute route);

    /** Drops the slot's route (logged) when its source channel does not exist. Caller
        holds the rack lock. */
    void applySidechainWiringLocked (int slot);

    /** Sets the slot's synced time parameter to the length of its note value at bpm, when
        its tempo sync is on. No lock; plugin code is called directly. */
    void applyTempoSync (int slot, double bpm);

    /** The normalised value at which the parameter shows targetMs; negative when its text
        does not read as a time. */
    static float normalizedForTimeMs (juce::AudioProcessorParameter* parameter, double targetMs);

    //==============================================================================
    /** The routing path the audio uses now. */
    RoutingPath& activeRouting() noexcept { return paths[activePath.load() > 0 ? 1 : 0]; }
    const RoutingPath& activeRouting() const noexcept { return paths[activePath.load() > 0 ? 1 : 0]; }

    /** First input and first output of the active path; -1 = none. */
    int getFirstInputCh() const noexcept { return activeRouting().firstInputCh.load(); }
    int getFirstOutputCh() const noexcept { return activeRouting().firstOutputCh.load(); }

    //==============================================================================
    RackEngine& engine;
    const ChannelType type;
    /** Width in device channels (1 or 2): how many consecutive inputs and outputs the
        channel occupies and the main-bus width its plugins get. */
    const int numChannels;
    std::array<RackSlot, numSlots> slots;
    std::array<TempoSync, numSlots> tempoSync;
    /** Path A, then path B. */
    std::array<RoutingPath, 2> paths;
    /** 0 = path A, 1 = path B: which entry of `paths` the audio uses. */
    std::atomic<int> activePath { 0 };
    /** A stereo channel takes both sides from firstInputCh (a mono source). */
    std::atomic<bool> monoInputLink { false };
    /** The channel's chain; absent only while the channel is built or torn down. */
    std::unique_ptr<ChannelGraph> graph;
    std::atomic<bool> channelBypassed { false };
    std::atomic<bool> muted { false };
    /** Some slot holds a plugin that takes MIDI: only such channels get the block's MIDI. */
    std::atomic<bool> hasMidiAcceptingSlot { false };
    /** The user's name; empty = the default label. */
    juce::String name;
    /** The number in the default label "Channel N", chosen by the rack so that no two
        channels show the same label. */
    int displayNumber = 0;
    /** ARGB colour of the strip; 0 = none. */
    std::uint32_t colourTag = 0;
    /** Loads started for this channel whose instance has not arrived yet: each also counts
        in the rack's pluginsLoading, which the channel gives back if it ends first. */
    int loadsInFlight = 0;

private:
    juce::WeakReference<RackChannel>::Master masterReference;
    friend class juce::WeakReference<RackChannel>;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RackChannel)
};
} // namespace ko
