#include "Rack/ChannelStateXml.h"

#include "Foundation/BoundedInput.h"
#include "Foundation/SehGuard.h"
#include "Foundation/TextNumbers.h"
#include "Rack/RackChannel.h"
#include "Rack/RackEngine.h"
#include "Rack/SidechainWiring.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

namespace ko
{
namespace
{
    void log (const juce::String& line)
    {
        juce::Logger::writeToLog (line);
    }

    const juce::XmlElement* firstChildNamed (const juce::XmlElement& parent, const char* tag)
    {
        for (const auto* child : parent.getChildIterator())
            if (child->getTagName().equalsIgnoreCase (tag))
                return child;

        return nullptr;
    }

    /** The words a fault log line uses for what was being done when it happened. */
    struct Occasion
    {
        const char* saving;      // "while saving rack"
        const char* savedTail;   // what becomes of the saved state
        const char* restoring;   // "while restoring rack"
        const char* reader;      // which reader logs a slot it leaves empty
    };

    const Occasion rackOccasion { "while saving rack", " - slot state will be empty in the saved file.",
                                  "while restoring rack", "RackChannel::restoreFromXml" };
    const Occasion presetOccasion { "while saving slot preset", " - preset will be empty.",
                                    "while restoring slot preset", "RackChannel::restoreSlotFromXml" };

    /** A slot's sidechain route as written; a source that is no index the rack can have
        is read as no sidechain, so no later step works with the number as written. */
    SidechainRoute readRoute (const juce::XmlElement& element)
    {
        const auto source = leadingInteger (element.getStringAttribute ("scSource"));

        if (source < 0 || source >= RackEngine::maxChannels)
            return {};

        return { source, ChannelStateXml::tapFromText (element.getStringAttribute ("scTap", "postAll")) };
    }

    /** The element a slot without a plugin kept from its restore, as it was read. Only the
        sidechain route follows the rack (a removed channel renumbers or drops it), so
        that a kept route never points at another channel than the one it named. */
    std::unique_ptr<juce::XmlElement> keptSlot (const RackSlot& record)
    {
        auto element = std::make_unique<juce::XmlElement> (*record.savedElement);
        const auto route = record.sidechain.load();
        const auto written = element->hasAttribute ("scSource") ? readRoute (*element) : SidechainRoute {};

        if (route == written)
            return element;

        if (route.sourceChannel >= 0)
        {
            element->setAttribute ("scSource", route.sourceChannel);
            element->setAttribute ("scTap", ChannelStateXml::tapToText (route.tap));
        }
        else
        {
            element->removeAttribute ("scSource");
            element->removeAttribute ("scTap");
        }

        return element;
    }

    /** The Slot element of an occupied or empty slot. The caller holds the rack lock. */
    std::unique_ptr<juce::XmlElement> buildSlot (const RackChannel& channel, int slot, const Occasion& occasion)
    {
        const auto s = (size_t) slot;
        const auto& record = channel.slots[s];
        const auto* graph = channel.graph.get();

        if (record.savedElement != nullptr && (graph == nullptr || graph->slotNodes[s] == nullptr))
            return keptSlot (record);

        auto element = std::make_unique<juce::XmlElement> ("Slot");

        element->setAttribute ("index", slot);
        element->setAttribute ("bypassed", record.bypassed ? 1 : 0);

        if (graph != nullptr && graph->slotPoweredOff[s].load())
            element->setAttribute ("poweredOff", 1);

        if (graph != nullptr && graph->slotReleaseLatencyWhenOff[s])
            element->setAttribute ("releaseLatencyWhenOff", 1);

        const auto route = record.sidechain.load();

        if (route.sourceChannel >= 0)
        {
            element->setAttribute ("scSource", route.sourceChannel);
            element->setAttribute ("scTap", ChannelStateXml::tapToText (route.tap));
        }

        if (graph == nullptr || graph->slotNodes[s] == nullptr)
            return element;

        element->addChildElement (record.description.createXml().release());

        auto* plugin = graph->getSlotProcessor (slot);

        if (plugin == nullptr)
            return element;

        juce::MemoryBlock state;
        juce::String fault;
        const bool clean = SehGuard::runProtected ([plugin, &state] { plugin->getStateInformation (state); },
                                                   [&fault] (const juce::String& text) { fault = text; });

        if (! clean)
        {
            log ("[Watchdog] getStateInformation() crashed for '" + plugin->getName() + "' " + occasion.saving + ": "
                 + fault + occasion.savedTail);
            return element;
        }

        if (state.getSize() > 0)
        {
            auto* stateElement = element->createNewChildElement ("State");
            stateElement->addTextElement (juce::Base64::toBase64 (state.getData(), state.getSize()));
        }

        return element;
    }

    /** What a restored slot applies once its plugin has arrived. */
    struct SlotPlan
    {
        juce::MemoryBlock state;
        bool bypassed = false;
        bool poweredOff = false;
        bool releaseLatencyWhenOff = false;
    };

    /** Flags and state of a Slot element. A State that is not valid Base64 is not applied:
        half-decoded bytes are no state a plugin ever wrote, and feeding them to it risks
        more than the factory state does. */
    SlotPlan readPlan (const juce::XmlElement& element, int slot, const juce::String& pluginName,
                       const Occasion& occasion)
    {
        SlotPlan plan;
        plan.bypassed = element.getBoolAttribute ("bypassed", false);
        plan.poweredOff = element.getBoolAttribute ("poweredOff", false);
        plan.releaseLatencyWhenOff = element.getBoolAttribute ("releaseLatencyWhenOff", false);

        if (const auto* state = firstChildNamed (element, "State"))
        {
            juce::MemoryOutputStream decoded;

            if (juce::Base64::convertFromBase64 (decoded, state->getAllSubText().trim()))
                plan.state = decoded.getMemoryBlock();
            else
                log (juce::String (occasion.reader) + ": slot " + juce::String (slot + 1) + " state of '" + pluginName
                     + "' is not valid Base64 - no state applied, the plugin keeps its factory state.");
        }

        return plan;
    }

    /** Runs once the slot's plugin is in: state, bypass, then power settings. */
    void applyPlan (RackChannel& channel, int slot, const SlotPlan& plan, const Occasion& occasion)
    {
        auto& rack = channel.engine;
        auto* graph = channel.graph.get();

        {
            // The load completion is where a route whose source went away is dropped.
            const juce::ScopedLock lock (rack.getCallbackLock());
            const auto before = channel.slots[(size_t) slot].sidechain.load();
            SidechainWiring::applyLocked (channel, slot);

            if (channel.slots[(size_t) slot].sidechain.load() != before)
                rack.recomputeOutputTapFlag();
        }

        if (graph == nullptr)
            return;

        if (plan.state.getSize() > 0)
        {
            if (auto* plugin = graph->getSlotProcessor (slot))
            {
                const juce::ScopedLock lock (rack.getCallbackLock());
                juce::String fault;
                const bool clean = SehGuard::runProtected (
                    [plugin, &plan] { plugin->setStateInformation (plan.state.getData(), (int) plan.state.getSize()); },
                    [&fault] (const juce::String& text) { fault = text; });

                if (! clean)
                    log ("[Watchdog] setStateInformation() crashed for '" + plugin->getName() + "' "
                         + occasion.restoring + ": " + fault + " - slot left at factory state.");
            }
        }

        if (plan.bypassed)
        {
            channel.slots[(size_t) slot].bypassed = true;
            channel.refreshSlotBypassNode (slot);
        }

        if (plan.releaseLatencyWhenOff)
        {
            const juce::ScopedLock lock (rack.getCallbackLock());
            graph->setSlotLatencyReleasedWhenOff (slot, true);
        }

        if (plan.poweredOff && ! graph->slotPoweredOff[(size_t) slot].load())
        {
            const juce::ScopedLock lock (rack.getCallbackLock());
            graph->setSlotPoweredOff (slot, true);
        }
    }

    /** Makes the slot a missing one, when it still keeps the element its restore read
        (it was not cleared or given another plugin meanwhile). */
    void markMissing (RackChannel& channel, int slot, const std::shared_ptr<const juce::XmlElement>& saved,
                      const juce::PluginDescription& description, const juce::String& reason)
    {
        auto& record = channel.slots[(size_t) slot];

        if (saved == nullptr || record.savedElement != saved)
            return;

        record.missing = true;
        record.description = description;
        log ("RackChannel::restoreFromXml: slot " + juce::String (slot + 1) + " is missing"
             + (description.name.isNotEmpty() ? " '" + description.name + "'" : juce::String()) + " - " + reason
             + " (its saved slot is kept and written back on save)");
    }

    /** saved: the element a channel restore keeps for the slot; null for a slot preset,
        whose failure leaves the slot as it was. */
    void loadSlot (RackChannel& channel, int slot, const juce::PluginDescription& description, SlotPlan plan,
                   const Occasion& occasion, std::shared_ptr<const juce::XmlElement> saved,
                   std::function<void (const juce::String&)> done = {})
    {
        juce::WeakReference<RackChannel> weak (&channel);
        const auto* which = &occasion;

        channel.loadPluginInSlot (
            slot, description,
            [weak, slot, description, plan = std::move (plan), which, saved, done] (const juce::String& text) {
                auto* target = weak.get();

                // A module that is gone, refused or failing costs its own slot only; the
                // rest of the channel is restored all the same.
                if (text.isNotEmpty())
                {
                    if (saved == nullptr)
                        log (juce::String (which->reader) + ": slot " + juce::String (slot + 1) + " not loaded - "
                             + text);
                    else if (target != nullptr)
                        markMissing (*target, slot, saved, description, text);

                    if (done)
                        done (text);

                    return;
                }

                if (target != nullptr)
                    applyPlan (*target, slot, plan, *which);

                if (done)
                    done (target != nullptr ? juce::String() : juce::String ("Channel removed"));
            },
            false);
    }

    /** The description in a Slot element's PLUGIN child; false when there is none or it
        does not load. */
    bool readDescription (const juce::XmlElement& element, juce::PluginDescription& description)
    {
        const auto* plugin = firstChildNamed (element, "PLUGIN");
        return plugin != nullptr && description.loadFromXml (*plugin);
    }
} // namespace

//==============================================================================
juce::String ChannelStateXml::tapToText (int tap)
{
    switch (tap)
    {
        case SidechainRoute::preAll: return "preAll";
        case SidechainRoute::postSlot1: return "postSlot1";
        case SidechainRoute::postSlot2: return "postSlot2";
        case SidechainRoute::postSlot3: return "postSlot3";
        default: return "postAll";
    }
}

int ChannelStateXml::tapFromText (const juce::String& text)
{
    if (text == "preAll" || text == "input")
        return SidechainRoute::preAll;

    if (text == "postSlot1")
        return SidechainRoute::postSlot1;

    if (text == "postSlot2")
        return SidechainRoute::postSlot2;

    if (text == "postSlot3")
        return SidechainRoute::postSlot3;

    return SidechainRoute::postAll;
}

//==============================================================================
std::unique_ptr<juce::XmlElement> ChannelStateXml::createChannelElement (const RackChannel& channel)
{
    auto& rack = channel.engine;

    // Held for the whole element: every plugin state in a saved rack belongs to one moment.
    const juce::ScopedLock lock (rack.getCallbackLock());

    auto element = std::make_unique<juce::XmlElement> ("Channel");
    const auto& pathA = channel.paths[0];

    element->setAttribute ("schemaVersion", 1);
    element->setAttribute ("name", channel.name.isNotEmpty() ? channel.name : channel.getDisplayNameForPath (0));
    element->setAttribute ("type", channel.type == RackChannel::stereo ? "stereo" : "mono");
    element->setAttribute ("firstInputCh", pathA.firstInputCh.load());
    element->setAttribute ("firstOutputCh", pathA.firstOutputCh.load());
    element->setAttribute ("secondInputCh", pathA.secondInputCh.load());
    element->setAttribute ("secondOutputCh", pathA.secondOutputCh.load());

    if (channel.monoInputLink.load())
        element->setAttribute ("monoInputLink", 1);

    element->setAttribute ("channelBypassed", channel.channelBypassed.load() ? 1 : 0);
    element->setAttribute ("muted", channel.muted.load() ? 1 : 0);

    if (channel.colourTag != 0)
        element->setAttribute ("colourTag", juce::String::toHexString (channel.colourTag));

    if (rack.pathBMaterialised)
    {
        const auto& pathB = channel.paths[1];
        auto* b = element->createNewChildElement ("PathB");
        b->setAttribute ("firstInputCh", pathB.firstInputCh.load());
        b->setAttribute ("firstOutputCh", pathB.firstOutputCh.load());
        b->setAttribute ("secondInputCh", pathB.secondInputCh.load());
        b->setAttribute ("secondOutputCh", pathB.secondOutputCh.load());
    }

    for (int slot = 0; slot < RackChannel::numSlots; ++slot)
        element->addChildElement (buildSlot (channel, slot, rackOccasion).release());

    return element;
}

std::unique_ptr<juce::XmlElement> ChannelStateXml::createSlotElement (const RackChannel& channel, int slot)
{
    if (slot < 0 || slot >= RackChannel::numSlots || channel.graph == nullptr
        || channel.graph->slotNodes[(size_t) slot] == nullptr)
        return nullptr;

    const juce::ScopedLock lock (channel.engine.getCallbackLock());
    return buildSlot (channel, slot, presetOccasion);
}

std::unique_ptr<juce::XmlElement> ChannelStateXml::copyForWritingBack (const juce::XmlElement& element)
{
    auto copy = std::make_unique<juce::XmlElement> (element);

    // Depth-first over the copy; its nesting is bounded by the reader that parsed it.
    std::vector<juce::XmlElement*> pending { copy.get() };

    while (! pending.empty())
    {
        auto* current = pending.back();
        pending.pop_back();

        if (current->isTextElement())
        {
            const auto text = current->getText();
            if (text.containsChar ('\r'))
                current->setText (text.replace ("\r\n", "\n").replace ("\r", "\n"));
            continue;
        }

        for (auto* child : current->getChildIterator())
            pending.push_back (child);
    }

    return copy;
}

std::unique_ptr<juce::XmlElement> ChannelStateXml::readPresetFile (const juce::File& file, juce::String& error)
{
    // A channel preset is one channel of a session: the session's bound is ample.
    const auto read = BoundedInput::readTextFile (file, maxDocumentBytes);
    if (! read.ok)
    {
        error = read.error;
        return nullptr;
    }

    return BoundedInput::parseXml (read.text, error);
}

bool ChannelStateXml::writePresetFile (const RackChannel& channel, const juce::File& file)
{
    const auto element = createChannelElement (channel);

    // writeTo writes a temporary file beside the target and renames it over the target.
    return element != nullptr && element->writeTo (file);
}

RackChannel::ChannelType ChannelStateXml::readType (const juce::XmlElement& element)
{
    return element.getStringAttribute ("type") == "stereo" ? RackChannel::stereo : RackChannel::mono;
}

bool ChannelStateXml::fitsChannel (const juce::XmlElement& element, const RackChannel& channel)
{
    return element.getTagName().equalsIgnoreCase ("Channel") && readType (element) == channel.type;
}

bool ChannelStateXml::restoreChannel (RackChannel& channel, const juce::XmlElement& element)
{
    if (! element.getTagName().equalsIgnoreCase ("Channel"))
        return false;

    if (! fitsChannel (element, channel))
    {
        log ("RackChannel::restoreFromXml: type mismatch (channel is "
             + juce::String (channel.type == RackChannel::stereo ? "stereo" : "mono") + ", preset is "
             + element.getStringAttribute ("type") + ")");
        return false;
    }

    if (element.hasAttribute ("name"))
        channel.name = element.getStringAttribute ("name");

    if (element.hasAttribute ("channelBypassed"))
        channel.setChannelBypassed (element.getBoolAttribute ("channelBypassed"));

    if (element.hasAttribute ("muted"))
    {
        // Before the main window arms mutes, a restored mute is kept but not yet heard.
        channel.setMuted (element.getBoolAttribute ("muted"));
    }

    channel.colourTag = element.hasAttribute ("colourTag")
                            ? (std::uint32_t) element.getStringAttribute ("colourTag").getHexValue32()
                            : 0u;

    for (int slot = 0; slot < RackChannel::numSlots; ++slot)
        channel.clearSlot (slot);

    bool routesRead = false;

    for (const auto* child : element.getChildIterator())
    {
        if (! child->getTagName().equalsIgnoreCase ("Slot") || ! child->hasAttribute ("index"))
            continue;

        const auto slot = child->getIntAttribute ("index");

        if (slot < 0 || slot >= RackChannel::numSlots)
            continue;

        // Stored as written: the rack checks sources once every channel is back.
        if (child->hasAttribute ("scSource"))
        {
            channel.slots[(size_t) slot].sidechain.store (readRoute (*child));
            routesRead = true;
        }

        if (firstChildNamed (*child, "PLUGIN") == nullptr)
            continue;

        // Kept until a plugin is in the slot: a save before then, or after a failed load,
        // writes the slot as it was read.
        std::shared_ptr<const juce::XmlElement> saved = copyForWritingBack (*child);
        auto& record = channel.slots[(size_t) slot];
        record.savedElement = saved;
        record.missing = false;

        juce::PluginDescription description;

        if (! readDescription (*child, description))
        {
            markMissing (channel, slot, saved, {}, "its plugin description could not be read.");
            continue;
        }

        loadSlot (channel, slot, description, readPlan (*child, slot, description.name, rackOccasion), rackOccasion,
                  std::move (saved));
    }

    // A channel preset's post-slot routes must be captured at once, not only after the
    // next full rack restore.
    if (routesRead)
        channel.engine.recomputeOutputTapFlag();

    return true;
}

bool ChannelStateXml::restoreSlot (RackChannel& channel, int slot, const juce::XmlElement& element,
                                   std::function<void (const juce::String&)> completion)
{
    if (slot < 0 || slot >= RackChannel::numSlots || ! element.getTagName().equalsIgnoreCase ("Slot"))
        return false;

    juce::PluginDescription description;

    if (! readDescription (element, description))
        return false;

    SidechainRoute route;

    if (element.hasAttribute ("scSource"))
    {
        const auto read = readRoute (element);
        const auto self = channel.engine.channels.indexOf (&channel);

        if (read.sourceChannel >= 0 && read.sourceChannel != self && read.sourceChannel < channel.engine.channels.size())
            route = read;
    }

    const auto former = channel.slots[(size_t) slot].sidechain.exchange (route);

    if (former.sourceChannel >= 0 || route.sourceChannel >= 0)
        channel.engine.recomputeOutputTapFlag();

    loadSlot (channel, slot, description, readPlan (element, slot, description.name, presetOccasion), presetOccasion,
              nullptr, std::move (completion));
    return true;
}
} // namespace ko
