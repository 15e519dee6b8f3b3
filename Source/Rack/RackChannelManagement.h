#pragma once

#include "Rack/RackChannel.h"

#include <juce_core/juce_core.h>

namespace ko
{
class RackEngine;

/** The work behind the rack's channel list: adding a channel on free device channels,
    the sidechain bookkeeping when channels come and go, tearing channels down under the
    fault guard, and rebuilding the rack from a "Rack" element.

    RackEngine's members of the same names are the public face; this holds a reference
    to the rack for the duration of one call. Message thread only. */
class RackChannelManagement
{
public:
    explicit RackChannelManagement (RackEngine& rackToManage) noexcept
        : rack (rackToManage)
    {
    }

    int addChannel (RackChannel::ChannelType type);
    static int findFirstFreeChannel (const RackEngine& rack, int width, bool inputs);
    void recomputeOutputTapFlag();
    void rewriteSidechainsForChannelRemoval (int removed);
    void removeChannel (int index);
    void clearAllChannels();
    bool restoreFromXml (const juce::XmlElement& rackElement);

private:
    /** Unloads a channel that is already off the list (its plugin nodes released one by
        one), then deletes it; each step under the fault guard. A channel whose deletion
        faulted is abandoned, never deleted twice. */
    static void tearDown (RackChannel* channel);

    void restoreChannel (const juce::XmlElement& element, int position);

    RackEngine& rack;
};
} // namespace ko
