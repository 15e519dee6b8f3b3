#include "Rack/RackChannelManagement.h"

#include "Foundation/SehGuard.h"
#include "Foundation/TextNumbers.h"
#include "Rack/ChannelStateXml.h"
#include "Rack/PluginTeardown.h"
#include "Rack/RackEngine.h"
#include "Live/WatchdogConfig.h"

#include <algorithm>
#include <vector>

namespace ko
{
namespace
{
using NodePtr = juce::AudioProcessorGraph::Node::Ptr;

/** The device channel after first; none after none, and none after the last a route can
    name. */
int nextOf (int first) noexcept
{
    return first < 0 || first + 1 >= RackEngine::maxRoutableChannels ? -1 : first + 1;
}

bool isPlainInteger (const juce::String& text)
{
    auto t = text.trim();

    if (t.startsWithChar ('-') || t.startsWithChar ('+'))
        t = t.substring (1);

    return t.isNotEmpty() && t.containsOnly ("0123456789");
}

const juce::XmlElement* firstChildNamed (const juce::XmlElement& parent, const juce::String& tag)
{
    for (const auto* child : parent.getChildIterator())
        if (child->getTagName().equalsIgnoreCase (tag))
            return child;

    return nullptr;
}

void logUnloadFault (const juce::String& reason)
{
    juce::Logger::writeToLog ("[Teardown] a plugin faulted while unloading (caught, host survives): " + reason);
}

void logShellFault (const juce::String& reason)
{
    juce::Logger::writeToLog ("[Teardown] channel shell teardown faulted (caught, host survives): " + reason);
}
} // namespace

//==============================================================================
int RackChannelManagement::findFirstFreeChannel (const RackEngine& rack, int width, bool inputs)
{
    const auto total = rack.deviceCountsKnown.load() ? (inputs ? rack.deviceInputs.load() : rack.deviceOutputs.load())
                                                     : RackEngine::maxDeviceChannels;

    if (width > total)
        return -1;

    if (width < 1)
        return 0;

    std::vector<bool> used ((size_t) total, false);
    const auto pathsConsidered = rack.pathBMaterialised ? 2 : 1;

    for (const auto* channel : rack.channels)
    {
        if (channel == nullptr || channel->numChannels < 1)
            continue;

        for (int p = 0; p < pathsConsidered; ++p)
        {
            const auto& path = channel->paths[(size_t) p];
            const auto first = inputs ? path.firstInputCh.load() : path.firstOutputCh.load();

            // A channel not routed on this side occupies nothing.
            if (first < 0)
                continue;

            // Compared as k < total - first: a restored path may start beyond the device.
            for (int k = 0; k < channel->numChannels; ++k)
                if (k < total - first)
                    used[(size_t) (first + k)] = true;
        }
    }

    for (int start = 0; start + width <= total; ++start)
    {
        const auto from = used.begin() + start;

        if (std::none_of (from, from + width, [] (bool b) { return b; }))
            return start;
    }

    return -1;
}

int RackChannelManagement::addChannel (RackChannel::ChannelType type)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto width = static_cast<int> (type);
    const auto in = findFirstFreeChannel (rack, width, true);
    const auto out = findFirstFreeChannel (rack, width, false);

    if (in < 0 || out < 0)
        juce::Logger::writeToLog ("RackEngine: no free physical channels for " + juce::String (width)
                                  + "-ch channel - creating channel with "
                                  + (in < 0 ? juce::String ("no input") : "input " + juce::String (in + 1)) + " / "
                                  + (out < 0 ? juce::String ("no output") : "output " + juce::String (out + 1)));

    // The channel is built and its chain prepared before it joins the list: the audio
    // never sees it half made, and preparing its nodes does not hold up the device thread.
    auto channel = std::make_unique<RackChannel> (rack, type);
    channel->graph = std::make_unique<ChannelGraph> (type == RackChannel::stereo ? 2 : 1);

    auto candidate = std::max (1, rack.channels.size() + 1);

    while (std::any_of (rack.channels.begin(), rack.channels.end(),
                        [&] (const RackChannel* c)
                        { return c != nullptr && c->getDisplayName() == RackChannel::defaultName (candidate); }))
        ++candidate;

    channel->displayNumber = candidate;

    const RackChannel::RoutingPath automatic { in, out, nextOf (in), nextOf (out) };
    channel->paths[0] = automatic;
    channel->paths[1] = automatic;
    channel->activePath.store (rack.activeRoutingPath >= 1 ? 1 : 0);

    auto& graph = *channel->graph;
    graph.getInMeter().enabled.store (channel->getFirstInputCh() >= 0);
    graph.getOutMeter().enabled.store (channel->getFirstOutputCh() >= 0);

    const auto rate = rack.sampleRate.load();
    const auto samplesPerBlock = rack.blockSize.load();
    graph.setPlayHead (&rack.tempoPlayHead);
    graph.setRateAndBufferSizeDetails (rate, samplesPerBlock);
    graph.prepareToPlay (rate, samplesPerBlock);
    graph.nanInfSwitch = rack.watchdogConfig != nullptr ? &rack.watchdogConfig->nanInfDetection : nullptr;
    graph.slotTimingSwitch = &rack.slotTimingEnabled;

    const juce::ScopedLock lock (rack.getCallbackLock());
    rack.channels.add (channel.release());
    rack.resizeWorkBuffersForChannelCount (rack.channels.size(), samplesPerBlock);
    recomputeOutputTapFlag();
    return rack.channels.size() - 1;
}

//==============================================================================
void RackChannelManagement::recomputeOutputTapFlag()
{
    const juce::ScopedLock lock (rack.getCallbackLock());
    const auto count = rack.channels.size();

    for (auto* channel : rack.channels)
    {
        if (channel == nullptr || channel->graph == nullptr)
            continue;

        for (auto& wanted : channel->graph->tapWanted)
            wanted.store (false);

        channel->graph->anyTapWanted.store (false);
    }

    auto needed = false;

    for (const auto* channel : rack.channels)
    {
        if (channel == nullptr)
            continue;

        for (const auto& slot : channel->slots)
        {
            const auto route = slot.sidechain.load();

            if (route.sourceChannel < 0 || route.tap < SidechainRoute::postSlot1)
                continue;

            needed = true;

            if (route.tap > SidechainRoute::postSlot3 || route.sourceChannel >= count)
                continue;

            auto* source = rack.channels.getUnchecked (route.sourceChannel);

            if (source == nullptr || source->graph == nullptr)
                continue;

            source->graph->tapWanted[(size_t) (route.tap - 1)].store (true);
            source->graph->anyTapWanted.store (true);
        }
    }

    rack.outputTapNeeded.store (needed, std::memory_order_release);
}

void RackChannelManagement::rewriteSidechainsForChannelRemoval (int removed)
{
    const juce::ScopedLock lock (rack.getCallbackLock());

    if (removed < 0 || removed >= rack.channels.size())
        return;

    // Renumbered in place: the routes must follow their sources to their new indices,
    // which a validating setter (checking against the list before the removal) would
    // refuse or get wrong.
    for (int i = 0; i < rack.channels.size(); ++i)
    {
        auto* channel = rack.channels.getUnchecked (i);

        if (i == removed || channel == nullptr)
            continue;

        for (auto& slot : channel->slots)
        {
            const auto route = slot.sidechain.load();

            if (route.sourceChannel == removed)
                slot.sidechain.store (SidechainRoute {});
            else if (route.sourceChannel > removed)
                slot.sidechain.store (SidechainRoute { route.sourceChannel - 1, route.tap });
        }
    }

    recomputeOutputTapFlag();
}

void RackChannelManagement::removeChannel (int index)
{
    JUCE_ASSERT_MESSAGE_THREAD

    RackChannel* removed = nullptr;

    {
        const juce::ScopedLock lock (rack.getCallbackLock());

        if (index < 0 || index >= rack.channels.size())
            return;

        rewriteSidechainsForChannelRemoval (index);
        removed = rack.channels.removeAndReturn (index);
        rack.resizeWorkBuffersForChannelCount (rack.channels.size(), rack.blockSize.load());

        // The taps follow the renumbered routes only now that the indices have moved.
        recomputeOutputTapFlag();
    }

    // Off the list, the channel is out of the audio's reach: its plugins are unloaded
    // without holding up the device thread.
    tearDown (removed);
}

void RackChannelManagement::clearAllChannels()
{
    JUCE_ASSERT_MESSAGE_THREAD

    std::vector<RackChannel*> removed;

    {
        const juce::ScopedLock lock (rack.getCallbackLock());
        rack.activeRoutingPath = 0;
        rack.pathBMaterialised = false;

        removed.reserve ((size_t) rack.channels.size());

        while (! rack.channels.isEmpty())
            removed.push_back (rack.channels.removeAndReturn (rack.channels.size() - 1));

        rack.resizeWorkBuffersForChannelCount (0, rack.blockSize.load());
        recomputeOutputTapFlag();
    }

    rack.channelsNotPlayed.clear();

    // Last channel first, as they were taken off.
    for (auto* channel : removed)
        tearDown (channel);
}

void RackChannelManagement::tearDown (RackChannel* channel)
{
    if (channel == nullptr)
        return;

    std::vector<NodePtr> held;

    SehGuard::runProtected (
        [&]
        {
            channel->removeSlotNodes();

            if (channel->graph == nullptr)
                return;

            auto& graph = *channel->graph;
            const auto& nodes = graph.getNodes();
            held.assign (nodes.begin(), nodes.end());

            graph.slotNodes.fill (nullptr);
            graph.slotNodeIds.fill ({});
            graph.inMeterNode = nullptr;
            graph.outMeterNode = nullptr;
            graph.muteNode = nullptr;

            // The framework lets go of its own references here (its
            // render structures included), so ours are the last.
            graph.clear (juce::AudioProcessorGraph::UpdateKind::sync);
        },
        logUnloadFault);

    // Each plugin is released and destroyed here, one at a time and in our own frame: a
    // plugin that faults costs only itself, and no framework lock is held when it does.
    while (! held.empty())
    {
        PluginTeardown::releaseNode (held.back(), logUnloadFault);
        held.pop_back();
    }

    // A channel whose deletion faulted is abandoned where it stood.
    SehGuard::runProtected ([&] { delete channel; }, logShellFault);
}

//==============================================================================
bool RackChannelManagement::restoreFromXml (const juce::XmlElement& rackElement)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (! rackElement.getTagName().equalsIgnoreCase ("Rack"))
    {
        juce::Logger::writeToLog ("RackEngine: cannot restore from a <" + rackElement.getTagName()
                                  + "> element (expected <Rack>) - rack left as it was");
        return false;
    }

    clearAllChannels();

    int position = 0, leftOut = 0;

    // A damaged or hostile file may list any number of channels: each costs a graph and
    // its buffers, so the rack's own cap holds here as it does for the add buttons. The
    // channels beyond it are the user's all the same: kept as read, and saved again.
    for (const auto* child : rackElement.getChildIterator())
    {
        if (! child->getTagName().equalsIgnoreCase ("Channel"))
            continue;

        if (position < RackEngine::maxChannels)
        {
            restoreChannel (*child, ++position);
        }
        else
        {
            ++leftOut;
            rack.channelsNotPlayed.add (ChannelStateXml::copyForWritingBack (*child).release());
        }
    }

    if (leftOut > 0)
        juce::Logger::writeToLog ("RackEngine: the rack holds at most " + juce::String (RackEngine::maxChannels)
                                  + " channels - " + juce::String (leftOut)
                                  + " more in the restored rack are not played (kept as they are and saved with it)");

    rack.pathBMaterialised = rackElement.getBoolAttribute ("pathBMaterialised", false);
    recomputeOutputTapFlag();
    return true;
}

void RackChannelManagement::restoreChannel (const juce::XmlElement& element, int position)
{
    // A device channel as a file names it, held as it is read to the channels a route can
    // name, or none (-1): nothing downstream, the audio thread included, does arithmetic
    // on whatever number a file holds.
    const auto readChannel = [position] (const juce::XmlElement& from, const char* attribute)
    {
        const auto text = from.getStringAttribute (attribute);
        const auto number = leadingInteger (text);
        const auto channel = number >= 0 && number < RackEngine::maxRoutableChannels ? number : -1;
        const auto where = "RackEngine: restored channel " + juce::String (position) + " has "
                         + juce::String (attribute) + "=\"" + text + "\", ";

        if (! isPlainInteger (text))
            juce::Logger::writeToLog (where + "not a number - read as "
                                      + (channel < 0 ? juce::String ("none") : juce::String (channel)));
        else if (number >= RackEngine::maxRoutableChannels)
            juce::Logger::writeToLog (where + "beyond the " + juce::String (RackEngine::maxRoutableChannels)
                                      + " device channels a route can name - read as none");

        return channel;
    };

    const auto type = ChannelStateXml::readType (element);
    const auto typeText = element.getStringAttribute ("type");

    // Only "stereo" is stereo; a text this host never writes is worth a word in the log.
    if (element.hasAttribute ("type") && typeText != "stereo" && typeText != "mono")
        juce::Logger::writeToLog ("RackEngine: restored channel " + juce::String (position) + " has type \""
                                  + typeText + "\" - restored as mono");

    const auto index = rack.addChannel (type);
    auto& channel = *rack.channels.getUnchecked (index);

    // The rack plays path A after the clear, so these set path A.
    if (element.hasAttribute ("firstInputCh"))
        channel.setFirstInputChannel (readChannel (element, "firstInputCh"));

    if (element.hasAttribute ("firstOutputCh"))
        channel.setFirstOutputChannel (readChannel (element, "firstOutputCh"));

    const juce::ScopedLock lock (rack.getCallbackLock());
    auto& pathA = channel.paths[0];

    pathA.secondInputCh.store (element.hasAttribute ("secondInputCh")
                                   ? readChannel (element, "secondInputCh")
                                   : nextOf (pathA.firstInputCh.load()));
    pathA.secondOutputCh.store (element.hasAttribute ("secondOutputCh")
                                    ? readChannel (element, "secondOutputCh")
                                    : nextOf (pathA.firstOutputCh.load()));
    channel.monoInputLink.store (element.getBoolAttribute ("monoInputLink", false));

    RackChannel::RoutingPath pathB { pathA };

    if (const auto* b = firstChildNamed (element, "PathB"))
    {
        if (b->hasAttribute ("firstInputCh"))
            pathB.firstInputCh.store (readChannel (*b, "firstInputCh"));

        if (b->hasAttribute ("firstOutputCh"))
            pathB.firstOutputCh.store (readChannel (*b, "firstOutputCh"));

        pathB.secondInputCh.store (b->hasAttribute ("secondInputCh") ? readChannel (*b, "secondInputCh")
                                                                     : nextOf (pathB.firstInputCh.load()));
        pathB.secondOutputCh.store (b->hasAttribute ("secondOutputCh") ? readChannel (*b, "secondOutputCh")
                                                                       : nextOf (pathB.firstOutputCh.load()));
    }

    channel.paths[1] = pathB;
}
} // namespace ko
