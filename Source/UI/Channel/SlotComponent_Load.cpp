/*
 * Takes a plugin chosen for a slot from the picker to the channel, and holds the latency gate that
 * Live mode puts in front of it. showLoadMenu offers the candidates through the enclosing browser
 * host, whose choice comes back to tryLoadDescription; that asks liveLoadRefused, counts the use
 * and starts the load. The load ends in a completion that works without the slot. The gate
 * compares the plugin's reported latency with what is left of the channel's latency reserve, and
 * drops from other slots pass it too.
 */
#include "UI/Channel/SlotComponent.h"

#include "Catalogue/PluginScanManager.h"
#include "Live/PerformanceMode.h"
#include "Rack/RackChannel.h"
#include "Rack/RackEngine.h"
#include "Session/SessionManager.h"
#include "UI/Plugins/PluginBrowserHost.h"
#include "UI/Plugins/PluginUsageStats.h"

namespace ko
{
namespace
{
    // A value getReportedLatencySamples can return in place of a sample count. The gate lets it
    // through, whereas other negative values count as not yet known and are refused.
    constexpr int latencyUnmeasurable = -2;

    // Returns at once, with the alert still open and no callback attached, so liveLoadRefused can
    // give its answer without waiting for the user.
    void showLiveRefusal (bool unknownLatency)
    {
        const auto message
            = unknownLatency
                  ? juce::translate ("This plugin's latency isn't known yet. Load it once in Config Mode first (that "
                                     "measures it), then it can be loaded in Live.")
                  : juce::translate ("This plugin adds latency and can't be loaded in Live Mode (it would change the "
                                     "channel latency and cut the audio). Switch to Config Mode to load it.");

        juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                          .withIconType (juce::MessageBoxIconType::WarningIcon)
                                          .withTitle (juce::translate ("Can't load in Live Mode"))
                                          .withMessage (message)
                                          .withButton (juce::translate ("OK")),
                                      nullptr);
    }
} // namespace

// A missing audio device is only logged and the load goes on. The gate comes before the usage
// count, so a refused plugin isn't counted.
void SlotComponent::tryLoadDescription (const juce::PluginDescription& description)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (engine->getSampleRate() <= 0.0)
        juce::Logger::writeToLog ("KOStagebay: loading '" + description.name
                                  + "' with no active audio device (offline session build; prepared at the 48 kHz "
                                    "fallback, idle until an interface is connected).");

    if (liveLoadRefused (description))
        return;

    // Counted before the load ends: a load that fails later still counts as a use.
    PluginUsageStats::get().recordLoad (description);

    // The completion must not reach the slot: the rack view may be rebuilt before it runs.
    const auto name = description.name;
    auto* sessions = engine->sessionManager;

    channel.loadPluginInSlot (
        slotIndex, description,
        [name, sessions] (const juce::String& error) {
            if (error.isNotEmpty())
            {
                juce::Logger::writeToLog ("KOStagebay: failed to load '" + name + "': " + error);
                return;
            }

            // Posted to the message queue, so the session is marked on the message thread in a
            // later pass and not from inside the completion. A failed load returns earlier and
            // leaves the session unmarked.
            if (sessions != nullptr)
                juce::MessageManager::callAsync ([sessions] { sessions->markDirty(); });
        },
        true);
}

bool SlotComponent::liveLoadRefused (const juce::PluginDescription& description)
{
    auto* mode = engine->performanceMode;
    auto* graph = channel.graph.get();

    // Outside Live mode, or for a channel that has no graph, there is nothing to protect and every
    // plugin passes.
    if (mode == nullptr || ! mode->isLive() || graph == nullptr)
        return false;

    // Stays true when the engine has no scan manager or the latency isn't known. The plugin is
    // then refused with the advice to load it once in Config Mode.
    bool unknown = true;

    if (auto* scans = engine->scanManager)
    {
        const int lat = scans->getReportedLatencySamples (description);

        if (lat == latencyUnmeasurable || lat == 0)
            return false;

        if (lat > 0)
        {
            unknown = false;
            int held = 0;
            int released = 0;

            // Sums the latency of powered-off slots in two parts: held is what they keep while
            // off, released is what they have given up. Held counts as used below, and released is
            // taken off the room at the end.
            for (size_t s = 0; s < (size_t) RackChannel::numSlots; ++s)
            {
                if (! graph->slotPoweredOff[s].load())
                    continue;

                if (graph->slotReleaseLatencyWhenOff[s])
                    released += graph->slotOffLatency[s];
                else
                    held += graph->slotOffLatency[s];
            }

            // With a reserve of 512 samples, a chain of 200 and 50 held, 262 remain. A chain
            // already beyond the reserve counts as no room, not as a negative amount.
            int room = juce::jmax (graph->latencyReserveSamples.load() - (graph->getTotalChainLatencySamples() + held),
                                   0);

            // The plugin now in this slot will be replaced, so the latency it takes up is added
            // back to the room.
            if (slotIndex >= 0 && slotIndex < RackChannel::numSlots && graph->slotNodeIds[(size_t) slotIndex].uid != 0)
            {
                const auto i = (size_t) slotIndex;
                const juce::AudioProcessorGraph::Node::Ptr node = graph->slotNodes[i];
                const bool nodeBypassed = node != nullptr && node->isBypassed();
                const int live = node != nullptr && node->getProcessor() != nullptr
                                     ? juce::jmax (node->getProcessor()->getLatencySamples(), 0)
                                     : 0;
                const int listed = scans->getReportedLatencySamples (channel.slots[i].description);
                // The larger of the two figures is used. Live is at least 0, so a negative
                // "unknown" listing can't lower the room.
                const int current = juce::jmax (live, listed);

                if (graph->slotPoweredOff[i].load())
                    room += graph->slotReleaseLatencyWhenOff[i] ? 0 : graph->slotOffLatency[i];
                else
                    room += nodeBypassed ? 0 : current;
            }

            // An exact fit passes. If the 262 above grows by 128 for the replaced plugin and 64
            // are released elsewhere, the limit is 390 - 64 = 326: a plugin of 326 samples loads,
            // one of 327 is refused.
            if (lat <= room - released)
                return false;
        }
    }

    showLiveRefusal (unknown);
    return true;
}

//==============================================================================
juce::Array<juce::PluginDescription> SlotComponent::loadCandidates (const PluginScanManager& scans)
{
    auto candidates = scans.getIncludedTypes();

    // Walks from the end, so removing an entry shifts only those already checked.
    for (int i = candidates.size(); --i >= 0;)
    {
        const auto& d = candidates.getReference (i);

        // Only the Audio Unit format is filtered, and either side being wide is enough: one with 2
        // inputs and 6 outputs is dropped, while the same layout in another format stays.
        if (d.pluginFormatName == "AudioUnit" && (d.numInputChannels > 2 || d.numOutputChannels > 2))
            candidates.remove (i);
    }

    return candidates;
}

void SlotComponent::showLoadMenu()
{
    const auto candidates = loadCandidates (scanManager);
    juce::Component::SafePointer<SlotComponent> self (this);

    if (candidates.isEmpty())
    {
        // Tells an empty catalogue from one whose plugins are all left out, since the user has to
        // do something different in each case.
        const bool nothingScanned = scanManager.knownList.getNumTypes() == 0;
        const auto message = nothingScanned
                                 ? juce::translate ("No plugins scanned yet - open Plugin Manager and run a scan.")
                                 : juce::translate ("All plugins are excluded - open Plugin Manager and enable some.");

        juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                          .withIconType (juce::MessageBoxIconType::InfoIcon)
                                          .withTitle (juce::translate ("Plugin Manager"))
                                          .withMessage (message)
                                          .withButton (juce::translate ("Open Plugin Manager"))
                                          .withButton (juce::translate ("OK")),
                                      [self] (int result) {
                                          // Only result 1 goes on to the plugin manager. The tile
                                          // is checked as well, because it may have been rebuilt
                                          // while the alert was open.
                                          if (result != 1 || self == nullptr)
                                              return;

                                          if (auto* host = self->findParentComponentOfClass<PluginBrowserHost>())
                                              host->showPluginManager();
                                      });
        return;
    }

    // Slots count from 0 in the code and from 1 for the user, so index 0 is titled as slot 1.
    const auto title = juce::translate ("Load into slot") + " " + juce::String (slotIndex + 1) + " - "
                       + channel.getActivePathLabel();

    auto* host = findParentComponentOfClass<PluginBrowserHost>();

    if (host == nullptr)
        return;

    // The latency lookup captures the scan manager and not the slot, so it needs no check that the
    // tile still exists.
    auto* scans = &scanManager;
    host->showPluginBrowser (
        title, candidates,
        [self] (const juce::PluginDescription& chosen) {
            if (self != nullptr)
                self->tryLoadDescription (chosen);
        },
        [scans] (const juce::PluginDescription& d) { return scans->getReportedLatencySamples (d); }, this);
}
} // namespace ko
