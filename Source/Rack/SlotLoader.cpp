#include "Rack/SlotLoader.h"

#include "Catalogue/DeadmanRecovery.h"
#include "Catalogue/PluginDefaultsManager.h"
#include "Catalogue/PluginScanManager.h"
#include "Foundation/SehGuard.h"
#include "Rack/PluginTeardown.h"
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

    /** Lets go of a sound instance that is not wanted after all (it may have been warmed
        up, so it is released first): its release and destructor are plugin code too. */
    void discard (std::unique_ptr<juce::AudioPluginInstance>& plugin)
    {
        PluginTeardown::destroy (plugin);
    }

    /** Lets go of an instance one of whose calls faulted without calling it again. The
        fault left it wherever it stood, possibly holding its own locks: JUCE's VST3 host
        keeps a spin lock around prepare, process, reset and release, and the instance's
        destructor takes it again, so destroying it could hang the message thread for good.
        Its memory is the smaller loss. */
    void abandon (std::unique_ptr<juce::AudioPluginInstance>& plugin)
    {
        [[maybe_unused]] auto* leaked = plugin.release();
    }

    /** Creates the instance with the plugin's identity in a dead-man file for as long as
        its code runs unguarded: a plugin that takes the host down here is known to the next
        start, which refuses it instead of crashing again. */
    std::unique_ptr<juce::AudioPluginInstance> createMarked (RackEngine& rack, const juce::PluginDescription& description,
                                                             juce::String& error)
    {
        const DeadmanRecovery::LoadMark mark (description.createIdentifierString(), description.name);
        return rack.formatManager.createPluginInstance (description, loadRate (rack), loadBlock (rack), error);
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
        // A channel that went away meanwhile gave its loads back to the rack as it ended.
        struct LoadEnds
        {
            LoadJob& job;
            ~LoadEnds()
            {
                if (auto* channel = job.channel.get())
                {
                    --channel->loadsInFlight;
                    job.rack->pluginsLoading.fetch_sub (1);
                }
            }
        } loadEnds { job };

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
        {
            discard (plugin);
            return;
        }

        juce::String fault;
        const std::function<void (const juce::String&)> onFault = [&fault] (const juce::String& text) { fault = text; };

        if (! SehGuard::runProtected ([&] { plugin->enableAllBuses(); }, onFault))
        {
            log ("[Watchdog] enableAllBuses() crashed for '" + name + "': " + fault + " - plugin not loaded.");
            complete ("Plugin crashed during bus initialisation. Not loaded - your rack is unchanged.");
            abandon (plugin);
            return;
        }

        const auto width = job.channel->numChannels;

        if (! SehGuard::runProtected ([&] { SlotLoader::fitMainBuses (*plugin, width, name); }, onFault))
        {
            log ("[Buses] forcing the channel layout crashed for '" + name + "': " + fault + " - plugin not loaded.");
            complete ("Plugin crashed while its channel layout was set. Not loaded - your rack is unchanged.");
            abandon (plugin);
            return;
        }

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
                auto second = createMarked (rack, description, ignored);
                const bool usable =
                    second != nullptr && SehGuard::runProtected ([&] { second->enableAllBuses(); }, {});

                abandon (plugin);

                if (! usable)
                {
                    complete ("Plugin crashed applying user defaults and could not be re-instantiated. Not loaded.");
                    abandon (second);
                    return;
                }

                plugin = std::move (second);
            }
        }

        // An instance whose warm-up faulted is not trusted with the audio: the fault may
        // have left it holding its own locks, and the block would wait on them.
        if (! SehGuard::runProtected ([&] { warmUp (*plugin, rate, block); }, onFault))
        {
            log ("[Warmup] processBlock dummy crashed for '" + name + "': " + fault + " - plugin not loaded.");
            complete ("Plugin crashed while warming up. Not loaded - your rack is unchanged.");
            abandon (plugin);
            return;
        }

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
            staged = graph->stageSlotNode (std::move (plugin), onFault);

            if (staged == nullptr)
            {
                log ("[Watchdog] prepareToPlay() crashed for '" + name + "': " + fault + " - plugin not loaded.");
                complete ("Plugin crashed while being prepared. Not loaded - your rack is unchanged.");
                return;
            }

            staged->setBypassed (startBypassed);
        }
        else
        {
            discard (plugin);
        }

        const auto previousName = record.description.name;
        std::shared_ptr<const juce::XmlElement> formerSavedElement;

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
            // A plugin in the slot replaces whatever saved element it kept for a missing one.
            formerSavedElement = std::move (record.savedElement);
            record.missing = false;
            channel->recomputeHasMidiAcceptingSlot();
        }

        // The replaced plugin goes here, outside the locks and under the fault guard.
        if (graph != nullptr)
        {
            graph->rebuild();
            ChannelGraph::releaseRemovedNode (previous, [&previousName] (const juce::String& text) {
                log ("[Watchdog] destructor crashed for '" + previousName + "' while it was replaced: " + text
                     + " - what is left of it stays in memory.");
            });
        }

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
    ++channel.loadsInFlight;

    auto job = std::make_shared<LoadJob>();
    job->channel = &channel;
    job->slot = slot;
    job->completion = std::move (completion);
    job->applyUserDefault = applyUserDefault;
    job->description = *resolved;
    job->rack = &rack;
    job->startMs = juce::Time::getMillisecondCounterHiRes();

    // Made from the message loop, as the format's own asynchronous creation would, but
    // one at a time and bracketed by the dead-man file: a crash then names the one plugin
    // whose code was running, not every load still waiting in the queue.
    juce::MessageManager::callAsync ([job] {
        // A channel that is gone took its load count with it, and perhaps the rack too.
        if (job->channel.get() == nullptr)
            return;

        juce::String error;
        auto instance = createMarked (*job->rack, job->description, error);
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
