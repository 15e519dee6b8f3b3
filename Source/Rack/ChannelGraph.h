#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <memory>

namespace ko
{
/** The next id for a node of any channel graph: process-wide, starting at 1, never
    repeated during a run. */
std::uint32_t allocateGlobalNodeId() noexcept;

/** One channel's chain of eight insert slots.

    This is the part of the chain the rack's block path relies on: its width, the slot
    nodes, each slot's channel counts, the occupied-slot count of the last block and the
    tap buffers. Its block walks the occupied slots in order on the channel's own
    channels. Meters, mute, padding, time bypass, NaN scrub, per-slot timing and layout
    fitting belong to the full chain. */
class ChannelGraph : public juce::AudioProcessorGraph
{
public:
    /** Channel counts of one slot's plugin. */
    struct SlotBusInfo
    {
        int totalIns = 0;
        int mainIns = 0;
        int sidechainIns = 0;
        int mainOuts = 0;
        int totalOuts = 0;
    };

    static constexpr int numSlots = 8;

    /** numChannels: 1 (mono) or 2 (stereo). The processor takes the channel's audio on
        its first numChannels inputs and two sidechain inputs per slot after them. */
    explicit ChannelGraph (int numChannels);
    ~ChannelGraph() override;

    const juce::String getName() const override { return "KO Channel"; }

    void prepareToPlay (double sampleRate, int blockSize) override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessorGraph::processBlock;

    /** Puts a processor into a slot (message thread, under the rack lock when the rack
        is running): the node is added, prepared at the graph's settings when the graph
        is prepared, and given the bus info of its first buses. Replaces what was there. */
    void setSlotProcessor (int slot, std::unique_ptr<juce::AudioProcessor> processor);

    bool hasAnySlotNode() const noexcept;

    const int numChannels;
    std::array<NodeID, numSlots> slotNodeIds {};
    std::array<Node::Ptr, numSlots> slotNodes {};
    std::array<SlotBusInfo, numSlots> slotBusInfo {};
    /** Occupied slots found by the last block. */
    int loadedSlotCount = 0;
    /** Tap k: the channel's audio after its first k + 1 occupied slots. */
    std::array<juce::AudioBuffer<float>, numSlots> tapBuffers;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChannelGraph)
};
} // namespace ko
