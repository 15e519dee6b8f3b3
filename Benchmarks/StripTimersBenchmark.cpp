// How much of the message thread 48 channel strips of 8 plugins each take while they
// follow a running rack: the strips' and slots' timers at their own rates (the goal is at
// most 5 % of one core), and the whole message thread with the strips shown against the
// same window without them (timers, the repaints they ask for, and the plugins' own
// editor-controller timers). Needs a display: run under xvfb-run with a screen of at
// least 1860 x 3150 pixels, so that every strip is on screen.

#include <benchmark/benchmark.h>

#include "Engine/AudioEngine.h"
#include "Foundation/SettingsOptions.h"
#include "Support/MessagePump.h"
#include "Support/X11Errors.h"
#include "Support/ZamRack.h"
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

        ko::test::fillRackWithZamChannels (*engine, numStrips, [] (int) { return pluginsPerStrip; });

        window.setOpaque (true);
        window.setBounds (0, 0, 12 * 154 + 4, 4 * 786 + 4);
        window.addToDesktop (0);
        window.setVisible (true);

        audio = std::make_unique<ko::test::RackFeeder> (engine->rackEngine, 2 * numStrips);
    }

    ~StripRack()
    {
        audio.reset();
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
    std::unique_ptr<ko::test::RackFeeder> audio;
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
