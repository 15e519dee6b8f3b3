#include "Rack/RackChannel.h"

namespace ko
{
RackChannel::RackChannel (RackEngine& owner, ChannelType channelType)
    : engine (owner),
      type (channelType),
      numChannels (static_cast<int> (channelType))
{
    for (int i = 0; i < numSlots; ++i)
        slots[(size_t) i].index = i;
}

RackChannel::~RackChannel() = default;
} // namespace ko
