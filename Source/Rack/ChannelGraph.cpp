#include "Rack/ChannelGraph.h"

#include <algorithm>
#include <atomic>

namespace ko
{
namespace
{
std::atomic<std::uint32_t> nextUid { 1 };

constexpr int sidechainChannelsPerSlot = 2;
} // namespace

std::uint32_t allocateGlobalNodeId() noexcept
{
    return nextUid.fetch_add (1, std::memory_order_relaxed);
}

ChannelGraph::ChannelGraph (int width)
    : numChannels (juce::jlimit (1, 2, width))
{
    const auto inputs = numChannels + numSlots * sidechainChannelsPerSlot;
    setPlayConfigDetails (inputs, numChannels, 48000.0, 256);
}

ChannelGraph::~ChannelGraph()
{
    // The graph itself deletes the nodes; only our extra references go here.
    for (auto& node : slotNodes)
        node = nullptr;
}

void ChannelGraph::prepareToPlay (double sampleRate, int blockSize)
{
    const auto sr = sampleRate > 0.0 ? sampleRate : 48000.0;
    const auto bs = std::max (blockSize, 256);

    for (auto& tap : tapBuffers)
    {
        tap.setSize (numChannels, 2 * bs, false, false, true);
        tap.clear();
    }

    juce::AudioProcessorGraph::prepareToPlay (sr, bs);
}

void ChannelGraph::setSlotProcessor (int slot, std::unique_ptr<juce::AudioProcessor> processor)
{
    if (slot < 0 || slot >= numSlots)
        return;

    if (slotNodes[(size_t) slot] != nullptr)
    {
        removeNode (slotNodeIds[(size_t) slot], UpdateKind::async);
        slotNodes[(size_t) slot] = nullptr;
        slotNodeIds[(size_t) slot] = {};
        slotBusInfo[(size_t) slot] = {};
    }

    if (processor == nullptr)
        return;

    SlotBusInfo info;
    info.totalIns = processor->getTotalNumInputChannels();
    info.mainIns = processor->getBusCount (true) > 0 ? processor->getChannelCountOfBus (true, 0) : 0;
    info.sidechainIns = info.totalIns - info.mainIns;
    info.mainOuts = processor->getBusCount (false) > 0 ? processor->getChannelCountOfBus (false, 0) : 0;
    info.totalOuts = processor->getTotalNumOutputChannels();

    // UpdateKind::sync prepares the new node at the graph's current settings.
    const NodeID id { allocateGlobalNodeId() };
    slotNodes[(size_t) slot] = addNode (std::move (processor), id, UpdateKind::sync);
    slotNodeIds[(size_t) slot] = slotNodes[(size_t) slot] != nullptr ? id : NodeID {};
    slotBusInfo[(size_t) slot] = info;
}

bool ChannelGraph::hasAnySlotNode() const noexcept
{
    return std::any_of (slotNodes.begin(), slotNodes.end(), [] (const Node::Ptr& node) { return node != nullptr; });
}

void ChannelGraph::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const auto n = buffer.getNumSamples();

    if (n < 1 || buffer.getNumChannels() < numChannels)
        return;

    juce::ScopedNoDenormals noDenormals;
    juce::AudioBuffer<float> main (buffer.getArrayOfWritePointers(), numChannels, n);
    int occupied = 0;

    for (const auto& node : slotNodes)
    {
        if (node == nullptr)
            continue;

        ++occupied;

        if (auto* processor = node->getProcessor())
        {
            processor->setPlayHead (getPlayHead());
            processor->processBlock (main, midi);
        }
    }

    loadedSlotCount = occupied;
}
} // namespace ko
