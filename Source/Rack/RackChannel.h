#pragma once

#include "Rack/ChannelGraph.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace ko
{
class RackEngine;

/** Where a slot's sidechain feed comes from: a channel of the rack and a point on it. */
struct SidechainRoute
{
    enum Tap
    {
        preAll = 0,
        postSlot1 = 1,
        postSlot2 = 2,
        postSlot3 = 3,
        postAll = 4
    };

    int sourceChannel = -1; // -1 = no sidechain
    int tap = postAll;
};

/** One insert slot of a channel. */
struct RackSlot
{
    int index = 0;
    std::uint32_t nodeId = 0;
    SidechainRoute sidechain;
};

/** One column of the rack: a mono or stereo signal from one or two device inputs through
    its chain to one or two device outputs.

    The fields are the ones the rack's block path reads; they change on the message
    thread under the rack lock only. */
class RackChannel
{
public:
    enum ChannelType
    {
        mono = 1,
        stereo = 2
    };

    /** Device channels of one routing path; -1 = none. */
    struct RoutingPath
    {
        int firstInputCh = 0;
        int firstOutputCh = 0;
        int secondInputCh = 1;
        int secondOutputCh = 1;
        int parkedInputCh = -1;
        int parkedOutputCh = -1;
    };

    static constexpr int numSlots = 8;

    RackChannel (RackEngine& owner, ChannelType channelType);
    ~RackChannel();

    /** The routing path the audio uses now. */
    RoutingPath& activeRouting() noexcept { return paths[activePath > 0 ? 1 : 0]; }
    const RoutingPath& activeRouting() const noexcept { return paths[activePath > 0 ? 1 : 0]; }

    /** First input and first output of the active path; -1 = none. */
    int getFirstInputCh() const noexcept { return activeRouting().firstInputCh; }
    int getFirstOutputCh() const noexcept { return activeRouting().firstOutputCh; }

    RackEngine& engine;
    const ChannelType type;
    const int numChannels;
    std::array<RackSlot, numSlots> slots;
    std::array<RoutingPath, 2> paths;
    int activePath = 0;
    bool monoInputLink = false;
    std::unique_ptr<ChannelGraph> graph;
    std::atomic<bool> hasMidiAcceptingSlot { false };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RackChannel)
};
} // namespace ko
