#include "Rack/SlotLoader.h"

#include "App/SehGuard.h"
#include "Catalogue/PluginDefaultsManager.h"
#include "Catalogue/PluginScanManager.h"
#include "Rack/RackChannel.h"
#include "Rack/RackEngine.h"
#include "Tuning/MemoryLocking.h"

#include <memory>
#include <mutex>

namespace ko
{
namespace
{
    /** What one load carries from the request to its completion. */
    struct LoadJob
    {
        juce::WeakReference<RackChannel> channel;
        int slot = 0;
        SlotLoader::Completion completion;
        bool applyUserDefault = false;
        juce::PluginDescription description; // the catalogue's own
        RackEngine* rack = nullptr;
        double startMs = 0.0;
    };

    void log (const juce::String& line)
    {
        juce::Logger::writeToLog (line);
    }

    /** The rate a plugin is made and warmed up at: the device's, 48 kHz before one runs. */
    double loadRate (const RackEngine& rack)
    {
        const auto rate = rack.getSampleRate();
        return rate > 0.0 ? rate : 48000.0;
    }

    int loadBlock (const RackEngine& rack)
    {
        const auto block = rack.getBlockSize();
        return block >= 1 ? block : 256;
    }

    /** Lets go of an instance that may have faulted: its destructor is plugin code too. */
    void discard (std::unique_ptr<juce::AudioPluginInstance>& plugin)
    {
        // reset() nulls the pointer before deleting, so a destructor that faults leaks
        // the instance instead of leaving a dangling owner.
        SehGuard::runProtected ([&plugin] { plugin.reset(); }, {});
    }

    struct BusApply
    {
        bool ok = true;
        bool changed = false;
    };

    BusApply applyMainLayout (juce::AudioPluginInstance& plugin, const juce::AudioChannelSet& target)
    {
        auto layout = plugin.getBusesLayout();
        BusApply result;

        if (! layout.inputBuses.isEmpty() && layout.inputBuses.getReference (0) != target)
        {
            layout.inputBuses.getReference (0) = target;
            result.changed = true;
        }

        if (! layout.outputBuses.isEmpty() && layout.outputBuses.getReference (0) != target)
        {
            layout.outputBuses.getReference (0) = target;
            result.changed = true;
        }

        if (result.changed)
            result.ok = plugin.setBusesLayout (layout);

        return result;
    }

    /** Prepares the plugin and runs three silent blocks so that it allocates and faults
        its memory in here, not in its first real block. */
    void warmUp (juce::AudioPluginInstance& plugin, double rate, int block)
    {
        plugin.prepareToPlay (rate, block);
        const auto n = juce::jmax (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels());

        if (n <= 0)
            return;

        juce::AudioBuffer<float> buffer (n, block);
        juce::MidiBuffer midi;
        buffer.clear();

        for (int i = 0; i < 3; ++i)
        {
            if (i > 0 && ! buffer.hasBeenCleared())
                buffer.clear();

            midi.clear();
            plugin.processBlock (buffer, midi);
        }
    }

    /** Brings what the catalogue knows about the plugin's latency up to date with what the
        instance reports, stored under the rate the instance was prepared at. */
    void recordLatency (PluginScanManager& catalogue, const juce::AudioPluginInstance& plugin,
                        const juce::PluginDescription& description, const RackEngine& rack, double rateUsed)
    {
        const auto reading = juce::jmax (0, plugin.getLatencySamples());
        const auto deviceRate = rack.getSampleRate();
        const auto limit = deviceRate > 0.0 ? (int) (deviceRate * 10.0) : 480000;

        if (reading > limit)
        {
            log ("[Latency] live-on-load IGNORED insane reading " + juce::String (reading) + " for '"
                 + description.name + "'");
            return;
        }

        const auto known = catalogue.getReportedLatencySamples (description);

        if (reading == known)
            return;

        if (known >= 0)
            log ("[Latency] live-on-load updated '" + description.name + "': " + juce::String (known) + " -> "
                 + juce::String (reading) + " samples");

        catalogue.setReportedLatencySamples (description, reading, (int) rateUsed);
        catalogue.maybeIncrementalSave();
    }

    /** Sets the plugin's own bypass parameter (when it has one); plugin code. */
    void setBypassParameter (juce::AudioPluginInstance& plugin, bool bypassed)
    {
        if (auto* parameter = plugin.getBypassParameter())
            parameter->setValueNotifyingHost (bypassed ? 1.0f : 0.0f);
    }

    void finish (LoadJob& job, std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& error)
    {
        struct LoadEnds
        {
            RackEngine& rack;
            ~LoadEnds() { rack.pluginsLoading.fetch_sub (1); }
        } loadEnds { *job.rack };

        // Declared after loadEnds: whatever is still owned here goes before the count drops.
        auto plugin = std::move (instance);
        auto& rack = *job.rack;
        const auto& description = job.description;
        const auto& name = description.name;
        const auto complete = [&job] (const juce::String& text) {
            if (job.completion)
                job.completion (text);
        };

        if (plugin == nullptr)
        {
            complete (error.isNotEmpty() ? error : juce::String ("Failed to instantiate plugin"));
            return;
        }

        if (job.channel.get() == nullptr)
            return;

        juce::String fault;
        const std::function<void (const juce::String&)> onFault = [&fault] (const juce::String& text) { fault = text; };

        if (! SehGuard::runProtected ([&] { plugin->enableAllBuses(); }, onFault))
        {
            log ("[Watchdog] enableAllBuses() crashed for '" + name + "': " + fault + " - plugin not loaded.");
            complete ("Plugin crashed during bus initialisation. Not loaded - your rack is unchanged.");
            discard (plugin);
            return;
        }

        const auto width = job.channel->numChannels;

        if (! SehGuard::runProtected ([&] { SlotLoader::fitMainBuses (*plugin, width, name); }, onFault))
            log ("[Buses] forcing the channel layout crashed for '" + name + "': " + fault
                 + " - keeping current layout.");

        const auto rate = loadRate (rack);
        const auto block = loadBlock (rack);
        PluginDefaultsManager::DefaultData defaults;

        if (job.applyUserDefault && rack.pluginDefaults != nullptr && rack.pluginDefaults->hasDefault (description))
        {
            defaults = rack.pluginDefaults->loadDefaultData (description);

            if (defaults.state.getSize() > 0
                && ! SehGuard::runProtected (
                    [&] { plugin->setStateInformation (defaults.state.getData(), (int) defaults.state.getSize()); },
                    onFault))
            {
                log ("[Watchdog] setStateInformation() crashed for '" + name + "' applying user default: " + fault
                     + " - loading plugin without the default.");

                juce::String ignored;
                auto second = rack.formatManager.createPluginInstance (description, rate, block, ignored);
                const bool usable =
                    second != nullptr && SehGuard::runProtected ([&] { second->enableAllBuses(); }, {});

                if (! usable)
                {
                    complete ("Plugin crashed applying user defaults and could not be re-instantiated. Not loaded.");
                    discard (second);
                    discard (plugin);
                    return;
                }

                discard (plugin);
                plugin = std::move (second);
            }
        }

        if (! SehGuard::runProtected ([&] { warmUp (*plugin, rate, block); }, onFault))
            log ("[Warmup] processBlock dummy crashed for '" + name + "': " + fault
                 + " - plugin se carga igual pero sin pre-warmup.");

        auto* catalogue = rack.scanManager;

        if (catalogue != nullptr)
            recordLatency (*catalogue, *plugin, description, rack, rate);

        // Nothing above pumps the message loop, but the plugin calls are long: look again.
        auto* channel = job.channel.get();

        if (channel == nullptr)
        {
            discard (plugin);
            return;
        }

        const auto slot = job.slot;
        auto& record = channel->slots[(size_t) slot];
        const auto secs = catalogue != nullptr ? catalogue->getTimeBypassSeconds (description) : 0.0;
        const auto deviceRate = rack.getSampleRate();
        const auto holdSamples = secs > 0.0 && deviceRate > 0.0 ? (int) (secs * deviceRate) : 0;

        // A plugin arriving in a bypassed channel comes in bypassed, before audio sees it.
        const bool startBypassed = channel->channelBypassed.load();

        if (startBypassed)
            SehGuard::runProtected ([&] { setBypassParameter (*plugin, true); }, {});

        juce::AudioProcessorGraph::Node::Ptr staged, previous;
        auto* graph = channel->graph.get();

        if (graph != nullptr)
        {
            staged = graph->stageSlotNode (std::move (plugin));

            if (staged != nullptr)
                staged->setBypassed (startBypassed);
        }
        else
        {
            plugin.reset();
        }

        {
            const juce::ScopedLock lock (rack.getCallbackLock());

            if (record.nodeId != 0 && rack.onNodeRemoved)
                rack.onNodeRemoved (juce::AudioProcessorGraph::NodeID { record.nodeId });

            if (graph != nullptr && staged != nullptr)
            {
                previous = graph->installStagedNode (slot, staged);
                record.nodeId = graph->slotNodeIds[(size_t) slot].uid;
                // Armed in the same section that inserts the node, so its first block is held back.
                graph->timeBypassRemaining[(size_t) slot].store (holdSamples);
            }

            record.description = description;
            record.bypassed = false;
            channel->recomputeHasMidiAcceptingSlot();
        }

        previous = nullptr; // the replaced plugin goes here, outside the locks
        if (graph != nullptr)
            graph->rebuild();

        if (staged != nullptr && defaults.windowWidth > 0 && defaults.windowHeight > 0)
        {
            staged->properties.set ("koWindowW", defaults.windowWidth);
            staged->properties.set ("koWindowH", defaults.windowHeight);
        }

        if (catalogue != nullptr)
        {
            const std::lock_guard<std::mutex> lock (catalogue->loadedInHostMutex);
            catalogue->loadedInHostPlugins.insert (description.createIdentifierString().toStdString());
        }

        MemoryLocking::warmupAllProcessModules();
        log ("[F3-measure] loaded '" + name + "' in "
             + juce::String (juce::Time::getMillisecondCounterHiRes() - job.startMs, 1) + " ms");
        complete ({});
    }

    void refuse (const SlotLoader::Completion& completion, const juce::String& text)
    {
        if (completion)
            juce::MessageManager::callAsync ([completion, text] { completion (text); });
    }
} // namespace

//==============================================================================
void SlotLoader::load (RackChannel& channel, int slot, const juce::PluginDescription& requested,
                       Completion completion, bool applyUserDefault)
{
    auto& rack = channel.engine;
    const auto& name = requested.name;
    auto* catalogue = rack.scanManager;

    if (catalogue != nullptr && catalogue->isUserBlacklisted (requested))
    {
        const auto reason = catalogue->getUserBlacklistReason (requested);
        const auto utf8 = [] (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); };
        log ("RackChannel: rechazo de carga - '" + name + utf8 ("' est\xc3\xa1 en user blacklist")
             + (reason.isNotEmpty() ? utf8 (" (raz\xc3\xb3n: ") + reason + ")" : juce::String()));
        refuse (completion, "Plugin '" + name + utf8 ("' est\xc3\xa1 en la blacklist del usuario")
                                + (reason.isNotEmpty() ? " - " + reason : juce::String()));
        return;
    }

    // Only what the catalogue knows is loaded, and in the catalogue's own description:
    // the requested one may come from a session file or another machine.
    juce::String reason;
    std::optional<juce::PluginDescription> resolved;

    if (catalogue != nullptr)
        resolved = catalogue->resolveForLoading (requested, reason);
    else
        reason = "no plugin catalogue to check it against.";

    if (! resolved.has_value())
    {
        log ("RackChannel: load refused - '" + name + "': " + reason);
        refuse (completion, "Plugin '" + name + "' not loaded - " + reason);
        return;
    }

    rack.pluginsLoading.fetch_add (1);

    auto job = std::make_shared<LoadJob>();
    job->channel = &channel;
    job->slot = slot;
    job->completion = std::move (completion);
    job->applyUserDefault = applyUserDefault;
    job->description = *resolved;
    job->rack = &rack;
    job->startMs = juce::Time::getMillisecondCounterHiRes();

    rack.formatManager.createPluginInstanceAsync (
        job->description, loadRate (rack), loadBlock (rack),
        [job] (std::unique_ptr<juce::AudioPluginInstance> instance, const juce::String& error) {
            finish (*job, std::move (instance), error);
        });
}

void SlotLoader::reload (RackChannel& channel, int slot, bool applyUserDefault, Completion completion)
{
    const auto description = channel.slots[(size_t) slot].description;

    if (description.name.isEmpty())
    {
        if (completion)
            completion ("Slot is empty");
        return;
    }

    auto* graph = channel.graph.get();
    const bool wasOff = graph != nullptr && graph->slotPoweredOff[(size_t) slot].load();
    const bool released = graph != nullptr && graph->slotReleaseLatencyWhenOff[(size_t) slot];
    juce::WeakReference<RackChannel> weak (&channel);

    // A reload is a fresh instance; only the slot's power settings survive it.
    load (channel, slot, description,
          [weak, slot, wasOff, released, completion] (const juce::String& text) {
              auto* target = weak.get();

              if (text.isEmpty() && target != nullptr && target->graph != nullptr)
              {
                  auto& g = *target->graph;

                  if (released)
                  {
                      const juce::ScopedLock lock (target->engine.getCallbackLock());
                      g.setSlotLatencyReleasedWhenOff (slot, true);
                  }

                  if (wasOff && ! g.slotPoweredOff[(size_t) slot].load())
                  {
                      const juce::ScopedLock lock (target->engine.getCallbackLock());
                      g.setSlotPoweredOff (slot, true);
                  }
              }

              if (completion)
                  completion (text);
          },
          applyUserDefault);
}

void SlotLoader::fitMainBuses (juce::AudioPluginInstance& plugin, int numChannels, const juce::String& name)
{
    const bool mono = numChannels == 1;
    const auto target = mono ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    const auto widthName = juce::String (mono ? "mono" : "stereo");
    const auto applied = applyMainLayout (plugin, target);

    if (applied.ok)
    {
        if (applied.changed)
            log ("[Buses] '" + name + "' set to " + widthName + " main bus for this channel.");
        return;
    }

    if (mono && applyMainLayout (plugin, juce::AudioChannelSet::stereo()).ok)
    {
        log ("[Buses] '" + name + "' does not support a mono main bus; set to STEREO (host adapts mono<->stereo).");
        return;
    }

    plugin.enableAllBuses();
    const auto mainIns = plugin.getBusCount (true) > 0 ? plugin.getChannelCountOfBus (true, 0) : 0;
    const auto mainOuts = plugin.getBusCount (false) > 0 ? plugin.getChannelCountOfBus (false, 0) : 0;
    log ("[Buses] '" + name + "' does not support a " + widthName + " main bus; left at its default layout ("
         + juce::String (mainIns) + "->" + juce::String (mainOuts)
         + "; host adapts with a wide buffer + downmix).");
}
} // namespace ko
