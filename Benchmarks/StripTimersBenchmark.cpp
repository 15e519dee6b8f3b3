// How much of the message thread 48 channel strips of 8 plugins each take while they
// follow a running rack: the strips' and slots' timers at their own rates (the goal is at
// most 5 % of one core), and the whole message thread with the strips shown against the
// same window without them (timers, the repaints they ask for, and the plugins' own
// editor-controller timers). Needs a display: run under xvfb-run with a screen of at
// least 1860 x 3150 pixels, so that every strip is on screen.

#include <benchmark/benchmark.h>

#include "App/SettingsOptions.h"
#include "Rack/AudioEngine.h"
#include "Support/MessagePump.h"
#include "Support/X11Errors.h"
#include "UI/Channel/PluginWindowManager.h"
#include "UI/Channel/RackChannelComponent.h"
#include "UI/Main/KOLookAndFeel.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>

namespace
{
constexpr int numStrips = 48;
constexpr int pluginsPerStrip = 8;

double threadCpuSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1e-9;
}

// A rack of 48 stereo channels, each with eight light zam plugins, fed by an audio thread
// stand-in, and a window that can show a strip for each channel.
class StripRack
{
public:
    StripRack()
    {
        ko::test::tolerateXErrors();
        juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
        home = juce::File::createTempFile ("ko-strip-bench");
        home.createDirectory();
        ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        properties.setStorageParameters (ko::settingsOptions());
        engine = std::make_unique<ko::AudioEngine> (properties, false);

        juce::VST3PluginFormat vst3;
        juce::OwnedArray<juce::PluginDescription> found;
        for (const auto* name : { "ZamComp", "ZamEQ2", "ZamGateX2", "ZamTube" })
            vst3.findAllTypesForFile (found, "/usr/lib/vst3/" + juce::String (name) + ".vst3");
        for (auto* d : found)
            engine->scanManager.knownList.addType (*d);

        auto& rack = engine->rackEngine;
        rack.clearAllChannels();
        rack.deviceInputs = rack.deviceOutputs = 2 * numStrips;
        rack.deviceCountsKnown = true;
        rack.prepareToPlay (48000.0, 256);

        for (int c = 0; c < numStrips && ! found.isEmpty(); ++c)
        {
            auto& channel = *rack.channels[rack.addChannel (ko::RackChannel::stereo)];
            {
                const juce::ScopedLock lock (rack.getCallbackLock());
                channel.paths[0] = ko::RackChannel::RoutingPath (2 * c, 2 * c, 2 * c + 1, 2 * c + 1);
                channel.graph->getInMeter().enabled = true;
                channel.graph->getOutMeter().enabled = true;
            }
            for (int s = 0; s < pluginsPerStrip; ++s)
            {
                auto done = std::make_shared<std::optional<juce::String>>();
                channel.loadPluginInSlot (
                    s, *found[s % found.size()], [done] (const juce::String& text) { *done = text; }, false);
                ko::test::pumpUntil ([done] { return done->has_value(); }, 20000);
            }
        }

        window.setOpaque (true);
        window.setBounds (0, 0, 12 * 154 + 4, 4 * 786 + 4);
        window.addToDesktop (0);
        window.setVisible (true);

        audio = std::thread ([this] {
            juce::AudioBuffer<float> buffer (2 * numStrips, 256);
            juce::MidiBuffer midi;
            for (int block = 0; ! stop.load(); ++block)
            {
                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    for (int i = 0; i < buffer.getNumSamples(); ++i)
                        buffer.setSample (ch, i, 0.4f * std::sin (0.01f * (float) (block * 256 + i) * (float) (ch + 1)));
                engine->rackEngine.processBlock (buffer, midi);
                std::this_thread::sleep_for (std::chrono::microseconds (5333));
            }
        });
    }

    ~StripRack()
    {
        stop.store (true);
        audio.join();
        hideStrips();
        window.removeFromDesktop();
        engine->rackEngine.clearAllChannels();
        engine.reset();
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
        home.deleteRecursively();
    }

    void showStrips()
    {
        auto& channels = engine->rackEngine.channels;
        for (int i = 0; i < channels.size(); ++i)
        {
            auto strip = std::make_unique<ko::RackChannelComponent> (*channels[i], engine->scanManager, windows,
                                                                     engine->deviceManager);
            strip->setBounds (4 + 154 * (i % 12), 4 + 786 * (i / 12), 150, 782);
            window.addAndMakeVisible (*strip);
            strips.push_back (std::move (strip));
        }
        ko::test::pumpMessagesFor (500);
    }

    void hideStrips()
    {
        strips.clear();
        ko::test::pumpMessagesFor (200);
    }

    // Share of one core the message thread spent over about a second of running.
    static double messageThreadShare()
    {
        const auto wallStart = juce::Time::getMillisecondCounterHiRes();
        const auto cpuStart = threadCpuSeconds();
        ko::test::pumpMessagesFor (1000);
        const auto wall = (juce::Time::getMillisecondCounterHiRes() - wallStart) / 1000.0;
        return (threadCpuSeconds() - cpuStart) / wall;
    }

    // Share of one core the strips' and slots' timers take at their own rates (a strip
    // every 41 ms, a slot every 166 ms), timed over `rounds` calls of each.
    double timerShare (int rounds)
    {
        double stripSeconds = 0.0, slotSeconds = 0.0;
        for (int r = 0; r < rounds; ++r)
        {
            auto start = threadCpuSeconds();
            for (auto& strip : strips)
                strip->timerCallback();
            stripSeconds += threadCpuSeconds() - start;

            start = threadCpuSeconds();
            for (auto& strip : strips)
                for (auto& slot : strip->slots)
                    static_cast<juce::Timer&> (*slot).timerCallback();
            slotSeconds += threadCpuSeconds() - start;

            ko::test::pumpMessagesFor (41); // let the repaints they asked for happen
        }
        return stripSeconds / rounds * (1000.0 / 41.0) + slotSeconds / rounds * (1000.0 / 166.0);
    }

    int pluginsLoaded() const
    {
        int n = 0;
        for (auto* channel : engine->rackEngine.channels)
            for (const auto& node : channel->graph->slotNodes)
                n += node != nullptr ? 1 : 0;
        return n;
    }

private:
    ko::KOLookAndFeel lookAndFeel;
    juce::File home;
    juce::ApplicationProperties properties;
    std::unique_ptr<ko::AudioEngine> engine;
    ko::PluginWindowManager windows;
    juce::Component window;
    std::vector<std::unique_ptr<ko::RackChannelComponent>> strips;
    std::atomic<bool> stop { false };
    std::thread audio;
};

void StripTimers (benchmark::State& state)
{
    StripRack rack;
    if (rack.pluginsLoaded() != numStrips * pluginsPerStrip)
    {
        state.SkipWithError ("the zam plugins could not be loaded");
        return;
    }

    double empty = 0.0, shown = 0.0, timers = 0.0;
    int rounds = 0;
    for (auto _ : state)
    {
        rack.hideStrips();
        empty += StripRack::messageThreadShare();
        rack.showStrips();
        shown += StripRack::messageThreadShare();
        timers += rack.timerShare (24);
        ++rounds;
    }

    state.counters["strips"] = numStrips;
    state.counters["plugins"] = rack.pluginsLoaded();
    state.counters["empty_window_core_pct"] = 100.0 * empty / rounds;
    state.counters["strips_core_pct"] = 100.0 * shown / rounds;
    state.counters["strips_minus_empty_core_pct"] = 100.0 * (shown - empty) / rounds;
    state.counters["timers_core_pct"] = 100.0 * timers / rounds; // goal: at most 5
}
} // namespace

BENCHMARK (StripTimers)->Iterations (3)->Unit (benchmark::kMillisecond);
