#pragma once

#include "Rack/ChannelMuteProcessor.h"
#include "Rack/PeakMeterProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace ko
{
/** The next id for a node of any channel graph: process-wide, starting at 1, never
    repeated during a run (an atomic fetch-and-add; the value before the increment). */
std::uint32_t allocateGlobalNodeId() noexcept;

/** One channel's chain: IN meter, eight insert slots, latency padding, mute, OUT meter.

    The plugins of the slots are nodes of this juce::AudioProcessorGraph, and the graph's
    connections describe the chain so that the framework prepares every node, but the
    block does not run the framework's renderer: processBlock walks the chain itself so
    that it can skip bypassed and powered-off slots, fit a plugin's channel layout to the
    channel's (a wider plugin gets a scratch buffer, stereo outputs fold to mono at -3 dB,
    a mono plugin in a stereo channel gets (L + R) x -3 dB and feeds both sides), feed
    sidechains, time each plugin, silence a plugin that writes NaN or infinite samples,
    hold a newly loaded plugin back (time bypass), publish taps for other channels'
    sidechains and delay the output by the latency padding.

    Processor layout: inputs 0..N-1 carry the channel (N = 1 or 2), inputs N + 2s and
    N + 2s + 1 carry slot s's sidechain feed (filled by the rack); outputs 0..N-1.

    Threads and locks
    -----------------
    processBlock runs on the audio thread or a real-time worker while the caller holds the
    rack lock; it takes no lock of its own and allocates nothing. Everything the block
    reads that another thread changes is either an atomic or changed only under the rack
    lock (and then this graph's callback lock: rack lock first). Values the UI reads
    (meter peaks, CPU figures, NaN flags, padding) are atomics.

    Putting a plugin into a slot (JUCE 7.0.5)
    -----------------------------------------
    JUCE 7.0.5's graph has no public rebuild(): an edit with UpdateKind::sync on the
    message thread rebuilds at once, and that rebuild prepares every node that has not
    been prepared yet (prepareToPlay on the calling thread); UpdateKind::async defers the
    same work to the message loop, where it runs without any of our locks. Either way a
    node the block already runs must never be the one being prepared. So a slot edit has
    three steps:

      1. stageSlotNode (message thread, no lock held): adds the processor as a node with a
         fresh id and rebuilds at once, under the fault guard, which prepares it at the
         graph's settings. The node is in the framework's graph but not in the chain, so
         the audio never sees it while its prepareToPlay runs, and the slow part of an
         insertion stays outside the rack lock.
      2. installStagedNode / removeSlotNode (message thread, rack lock held): swap the
         slot's node and rewire with UpdateKind::async, all under the callback lock. No
         plugin is prepared here; the audio sees the old chain or the new one.
      3. rebuild (message thread, no lock held): brings the framework's render structures
         up to date now instead of on the message loop. The framework drops its own
         references to a removed node here; the caller still holds the one step 2 gave
         back, so no plugin is destroyed inside the framework's code.
      4. releaseRemovedNode (message thread, no lock held): drops that last reference, so
         the replaced plugin is destroyed here, under the fault guard.

    setSlotProcessor does all four for callers that hold no lock. prepareToPlay and
    releaseResources must run on the message thread (as the device manager calls them),
    where the framework (re)prepares the nodes synchronously inside the caller's lock. */
class ChannelGraph : public juce::AudioProcessorGraph
{
public:
    /** Channel counts of one slot's plugin. */
    struct SlotBusInfo
    {
        int totalIns = 0;     // total input channels
        int mainIns = 0;      // channels of the first input bus; index of the first sidechain input
        int sidechainIns = 0; // totalIns - mainIns
        int mainOuts = 0;     // channels of the first output bus
        int totalOuts = 0;    // total output channels

        /** The counts of a processor's current layout (0 for a missing bus). */
        static SlotBusInfo of (const juce::AudioProcessor& processor);
    };

    static constexpr int numSlots = 8;
    static constexpr int sidechainChannelsPerSlot = 2;
    static constexpr int sidechainChannels = numSlots * sidechainChannelsPerSlot;
    static constexpr float minus3dB = 0.70710677f;

    /** numChannels: 1 (mono) or 2 (stereo). Adds the I/O nodes, both meters and the
        mute node with fresh global ids and wires the empty chain. */
    explicit ChannelGraph (int numChannels);
    ~ChannelGraph() override;

    const juce::String getName() const override;

    /** Sizes every buffer for blocks of 2 x max(blockSize, 256) samples, prepares the
        framework graph (and so every node) at (sampleRate, max(blockSize, 256)), then
        recomputes the padding. Message thread. */
    void prepareToPlay (double sampleRate, int blockSize) override;

    /** Runs the chain in place on the first numChannels channels of buffer. A block
        longer than getBlockCapacity() is processed in pieces of at most that length. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessorGraph::processBlock;

    //==============================================================================
    // Latency

    /** Recomputes paddingSamples from the reserve, the chain latency and the latency
        held by powered-off slots. Caller holds the callback lock (and the rack lock
        while audio runs). A wish beyond the padding buffer is clamped and logged (the
        line is written on the message thread). */
    void recomputePadding();

    /** Sum of max(0, latency) over the slots that are occupied, powered on and not
        bypassed. Message thread. */
    int getTotalChainLatencySamples() const;

    /** Whether the slot's plugin counts as bypassed: its bypass parameter's value is not
        0 (NaN and infinities count as bypassed) or, without one, the node's flag. False
        for an empty slot. */
    bool isSlotBypassed (int slot) const;

    /** Powers a slot off (remembering its latency as held padding unless it releases it,
        zeroing its CPU figures) or on; then recomputes the padding. Takes the callback
        lock; the caller holds the rack lock while audio runs. */
    void setSlotPoweredOff (int slot, bool off);

    /** Whether a powered-off slot gives its latency back; then recomputes the padding.
        Takes the callback lock. */
    void setSlotLatencyReleasedWhenOff (int slot, bool released);

    /** Stores the latency the channel keeps and recomputes the padding. Takes the
        callback lock. */
    void setLatencyReserveSamples (int samples);

    //==============================================================================
    // Slot nodes (see "Putting a plugin into a slot" above)

    using FaultCallback = std::function<void (const juce::String&)>;

    /** Step 1: adds processor as a node with a fresh global id and prepares it at the
        graph's settings when the graph is prepared, under the fault guard. The node is not
        part of the chain yet. Message thread, no lock held. Returns null for a null
        processor, and when its preparation faulted: then onFault has the reason, the node
        is out of the graph again, and the processor is left in memory, never called
        again (a plugin that faulted may still hold its own locks, which its destructor
        would wait for). */
    Node::Ptr stageSlotNode (std::unique_ptr<juce::AudioProcessor> processor, const FaultCallback& onFault = {});

    /** Step 2: makes a staged node the slot's node, replacing (and removing from the
        graph) whatever the slot held, under the callback lock: resets the slot's NaN,
        power, latency-release, CPU and time-bypass records, records its bus info, wires
        it into the chain (audio, MIDI when it accepts MIDI, its sidechain bus) with
        UpdateKind::async and recomputes the padding. Message thread; the caller holds
        the rack lock while audio runs. Returns the node the slot held before (null when
        empty): drop it after releasing the locks, then call rebuild(). */
    Node::Ptr installStagedNode (int slot, Node::Ptr staged);

    /** Step 2 for clearing: removes the slot's node (UpdateKind::async), zeroes its bus
        info and records, rewires and recomputes the padding, under the callback lock.
        Same thread and lock rules and result as installStagedNode. */
    Node::Ptr removeSlotNode (int slot);

    /** Step 3: updates the framework's render structures now. Message thread, no lock
        held. */
    void rebuild();

    /** Step 4: drops a reference that step 2 gave back, after rebuild(), so that the
        plugin is released and destroyed here as its format requires (PluginTeardown), on
        the message thread, under the fault guard and outside every lock. A release or
        destructor that faults is reported to onFault; what is left of the plugin stays
        in memory. node is null afterwards. */
    static void releaseRemovedNode (Node::Ptr& node, const FaultCallback& onFault = {});

    /** All four steps for a caller that holds no lock (tests, building a chain before
        it is added to the rack): a null processor clears the slot. The previous plugin
        is destroyed before this returns. A processor whose preparation faults is not
        put in the slot. */
    void setSlotProcessor (int slot, std::unique_ptr<juce::AudioProcessor> processor);

    /** Rebuilds every connection of the chain from the slot nodes. Takes the callback
        lock; edits use UpdateKind::async. */
    void rewireChain();

    bool hasAnySlotNode() const noexcept;

    /** The plugin of a slot, null when empty. */
    juce::AudioProcessor* getSlotProcessor (int slot) const noexcept;

    /** Zeroes the CPU peak figures of every slot (diagnostics page). */
    void resetCpuPeaks() noexcept;

    //==============================================================================
    // Internal processors, owned by their nodes: valid while inMeterNode, outMeterNode
    // and muteNode are set (a channel being torn down lets go of them first).

    PeakMeterProcessor& getInMeter() const noexcept { return *inMeter; }
    PeakMeterProcessor& getOutMeter() const noexcept { return *outMeter; }
    ChannelMuteProcessor& getMute() const noexcept { return *mute; }

    /** Longest block run in one piece: 2 x max(prepared block size, 256). */
    int getBlockCapacity() const noexcept { return blockCapacity; }

    //==============================================================================
    // Fields. Slot nodes and bus info change only under the rack lock, then the
    // callback lock; the atomics may be written from the message thread at any time.

    const int numChannels;

    NodeID audioInputNodeId, audioOutputNodeId, midiInputNodeId;
    NodeID inMeterNodeId, outMeterNodeId, muteNodeId;
    Node::Ptr inMeterNode, outMeterNode, muteNode;

    std::array<NodeID, numSlots> slotNodeIds {};
    std::array<Node::Ptr, numSlots> slotNodes {};
    std::array<SlotBusInfo, numSlots> slotBusInfo {};

    /** Channels of slotScratch: max(N, 48) + 16; a plugin needing more is skipped. */
    int scratchChannelCapacity = 64;

    /** Latency the channel keeps (Live mode); use setLatencyReserveSamples. */
    std::atomic<int> latencyReserveSamples { 0 };

    /** Circular delay line of the padding: (int) sampleRate + max(blockSize, 256) + 8. */
    juce::AudioBuffer<float> paddingBuffer;
    int paddingWritePos = 0;
    std::atomic<int> paddingSamples { 0 };

    /** Per slot, samples for which the slot's output is still replaced by its input. */
    std::array<std::atomic<int>, numSlots> timeBypassRemaining {};
    juce::AudioBuffer<float> dryBuffer;
    int timeBypassFadeSamples = 480;

    /** Per slot share of the block period spent in the plugin, percent. */
    std::array<std::atomic<float>, numSlots> slotCpuAvgPercent {};
    std::array<std::atomic<float>, numSlots> slotCpuPeakPercent {};
    /** Set when the NaN/Inf scrub silenced the slot's output; cleared on insert/clear. */
    std::array<std::atomic<bool>, numSlots> slotNanInfTripped {};
    std::array<std::atomic<bool>, numSlots> slotPoweredOff {};
    std::array<bool, numSlots> slotReleaseLatencyWhenOff {};
    std::array<int, numSlots> slotOffLatency {};

    /** Which taps another channel reads as a sidechain source (the rack sets them). */
    std::array<std::atomic<bool>, numSlots> tapWanted {};
    std::atomic<bool> anyTapWanted { false };

    /** Occupied slots found by the last block. */
    std::atomic<int> loadedSlotCount { 0 };
    /** Tap k: the channel's audio after its first k + 1 occupied slots. */
    std::array<juce::AudioBuffer<float>, numSlots> tapBuffers;

    /** The engine's NaN/Inf switch; null or false: no scrub. */
    const std::atomic<bool>* nanInfSwitch = nullptr;
    /** The engine's per-slot timing switch; null or true: timing on. */
    const std::atomic<bool>* slotTimingSwitch = nullptr;

    juce::AudioBuffer<float> slotScratch;

private:
    // The plugin of each slot that was last handed the chain's play head, and that play
    // head: a block hands it over again only when either changed (a plugin's play head
    // lives on one of its own cache lines, cold after the device's idle time). Cleared
    // whenever the slot's plugin may have been given another one.
    std::array<std::atomic<juce::AudioProcessor*>, numSlots> playHeadGivenTo {};
    std::array<juce::AudioPlayHead*, numSlots> playHeadGiven {};

    void processPiece (juce::AudioBuffer<float>& buffer, int start, int n, juce::MidiBuffer& midi);
    void runSlot (int slot, juce::AudioProcessor* plugin, juce::AudioBuffer<float>& buffer, juce::AudioBuffer<float>& main, int start, int n,
                  juce::MidiBuffer& midi, bool scrub, bool timing, double blockSeconds, std::uint64_t& stamp);
    bool runSlotWide (int slot, juce::AudioProcessor& plugin, juce::AudioBuffer<float>& buffer,
                      juce::AudioBuffer<float>& main, int start, int n, juce::MidiBuffer& midi, bool scrub,
                      bool timing, std::uint64_t& t0, std::uint64_t& t1);
    void writeTap (int index, const juce::AudioBuffer<float>& main, int start, int n);
    void applyTimeBypass (int slot, juce::AudioBuffer<float>& main, int n);
    void applyPadding (juce::AudioBuffer<float>& main, int n);
    void resetSlotRecords (int slot) noexcept;
    int slotLatency (int slot) const;

    PeakMeterProcessor* inMeter = nullptr;
    PeakMeterProcessor* outMeter = nullptr;
    ChannelMuteProcessor* mute = nullptr;
    int blockCapacity = 512;
    juce::MidiBuffer pieceMidi;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChannelGraph)
};
} // namespace ko
