// What the main window costs a full rack of 48 channels, each with a zam plugin in one or
// two slots:
//  - MainWindowIdleTimer: the message-thread time of the main component's 250 ms timer
//    (the CPU and dropout indicators) while nobody touches the window, as a share of one
//    core. Goal: at most 2 %. For scale, the whole message thread is also timed over a
//    second with that timer running and with it stopped (strip timers, repaints, the
//    plugins' own timers: noisy, for information only).
//  - MainWindowRebuild: one full rebuildRackUI(), its wall time (the benchmark's time) and
//    the longest span during which the rack lock was refused to a thread that keeps
//    trying it, as the audio thread does. Goal: at most 1 ms. The same is reported for a
//    quarter of a second of message loop after the rebuild, where its follow-ups run.
// Needs a display: run under xvfb-run with a screen of at least 1920 x 1080 pixels.

#include <benchmark/benchmark.h>

#include "Engine/AudioEngine.h"
#include "Foundation/SettingsOptions.h"
#include "Probe/ThreadCpuClock.h"
#include "Support/MessagePump.h"
#include "Support/X11Errors.h"
#include "Support/ZamRack.h"
#include "UI/Main/KOLookAndFeel.h"
#include "UI/Main/MainComponent.h"
#include "UI/Main/UpdateChecker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

namespace
{
constexpr int numChannels = ko::RackEngine::maxChannels;
constexpr double timerGoalCorePct = 2.0;
constexpr double lockHoldGoalMs = 1.0;

double threadCpuSeconds()
{
    std::uint64_t nanos = 0;
    ko::ThreadCpuClock::readThreadNanos (nanos);
    return (double) nanos / ko::ThreadCpuClock::ticksPerSecond;
}

std::int64_t steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/** Stands in for the audio thread: tries the rack lock over and over and records the
    longest span from a refused try to the next granted one. It holds the lock only for
    the instant of a granted try. */
class LockProbe
{
public:
    explicit LockProbe (const juce::CriticalSection& lockToTry) : lock (lockToTry)
    {
        thread = std::thread ([this] { run(); });
    }

    ~LockProbe()
    {
        stop.store (true);
        thread.join();
    }

    /** Forgets the longest span so far (a span still open keeps counting). */
    void reset() { resetRequested.store (true); }

    double longestMs() const { return (double) longestNanos.load() * 1.0e-6; }

private:
    void run()
    {
        std::int64_t refusedSince = -1;
        while (! stop.load (std::memory_order_relaxed))
        {
            if (resetRequested.exchange (false))
                longestNanos.store (0);

            const auto now = steadyNanos();
            if (lock.tryEnter())
            {
                lock.exit();
                if (refusedSince >= 0)
                {
                    longestNanos.store (std::max (longestNanos.load(), now - refusedSince));
                    refusedSince = -1;
                }
            }
            else if (refusedSince < 0)
            {
                refusedSince = now;
            }
            std::this_thread::yield();
        }
    }

    const juce::CriticalSection& lock;
    std::atomic<bool> stop { false }, resetRequested { false };
    std::atomic<std::int64_t> longestNanos { 0 };
    std::thread thread;
};

/** A rack of 48 stereo channels with one zam plugin in slot 1 and, on every other
    channel, a second one in slot 2; the main component on the desktop at full-HD size. */
class MainWindowRack
{
public:
    MainWindowRack()
    {
        ko::test::tolerateXErrors();
        juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
        home = juce::File::createTempFile ("ko-main-window-bench");
        home.createDirectory();
        ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        // Nothing here may reach the maker's site: a closed local port answers at once.
        ko::UpdateChecker::setFeedUrlForTesting ("http://127.0.0.1:9/latest.json");

        properties.setStorageParameters (ko::settingsOptions());
        engine = std::make_unique<ko::AudioEngine> (properties, false);

        loaded = ko::test::fillRackWithZamChannels (*engine, numChannels, [] (int c) { return c % 2 == 0 ? 2 : 1; });

        main = std::make_unique<ko::MainComponent> (*engine);
        main->alertPresenter = [this] (const juce::MessageBoxOptions&, std::function<void (int)>) { ++alertsShown; };
        main->urlOpener = [] (const juce::String&) { return false; };
        main->setOpaque (true);
        main->setBounds (0, 0, 1920, 1080);
        main->addToDesktop (0);
        main->setVisible (true);
        main->rebuildRackUI();
        ko::test::pumpMessagesFor (500);
    }

    ~MainWindowRack()
    {
        stopAudio();
        main.reset();
        ko::test::pumpMessagesFor (200);
        engine->rackEngine.clearAllChannels();
        engine.reset();
        ko::UpdateChecker::setFeedUrlForTesting ({});
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
        home.deleteRecursively();
    }

    /** A running rack: blocks of 256 samples at the pace of a 48 kHz device. */
    void startAudio() { audio = std::make_unique<ko::test::RackFeeder> (engine->rackEngine, 2 * numChannels); }
    void stopAudio() { audio.reset(); }

    int pluginsLoaded() const { return loaded; }

    int expectedPlugins() const { return numChannels + numChannels / 2; }

    ko::MainComponent& component() { return *main; }
    ko::RackEngine& rack() { return engine->rackEngine; }

    int alertsShown = 0;

private:
    ko::KOLookAndFeel lookAndFeel;
    juce::File home;
    juce::ApplicationProperties properties;
    std::unique_ptr<ko::AudioEngine> engine;
    std::unique_ptr<ko::MainComponent> main;
    std::unique_ptr<ko::test::RackFeeder> audio;
    int loaded = 0;
};

// Share of one core the message thread spent over about a second of running.
double messageThreadShare()
{
    const auto wallStart = juce::Time::getMillisecondCounterHiRes();
    const auto cpuStart = threadCpuSeconds();
    ko::test::pumpMessagesFor (1000);
    const auto wall = (juce::Time::getMillisecondCounterHiRes() - wallStart) / 1000.0;
    return (threadCpuSeconds() - cpuStart) / wall;
}

void MainWindowIdleTimer (benchmark::State& state)
{
    MainWindowRack rig;
    if (rig.pluginsLoaded() != rig.expectedPlugins())
    {
        state.SkipWithError ("the zam plugins could not be loaded");
        return;
    }

    auto& main = rig.component();
    rig.startAudio();
    ko::test::pumpMessagesFor (500);

    constexpr int callsPerIteration = 12; // three seconds at the timer's own pace
    double timerSeconds = 0.0, worstCallSeconds = 0.0, withTimer = 0.0, withoutTimer = 0.0;
    int calls = 0, iterations = 0;

    for (auto _ : state)
    {
        // The callback is called here at the timer's own period instead of by the timer, so
        // that only its own thread time is counted; what it asks for (repaints) runs in the
        // message loop in between.
        main.stopTimer();
        for (int i = 0; i < callsPerIteration; ++i)
        {
            const auto start = threadCpuSeconds();
            main.timerCallback();
            const auto spent = threadCpuSeconds() - start;
            timerSeconds += spent;
            worstCallSeconds = std::max (worstCallSeconds, spent);
            ++calls;
            ko::test::pumpMessagesFor (ko::MainComponent::timerPeriodMs);
        }

        withoutTimer += messageThreadShare();
        main.startTimer (ko::MainComponent::timerPeriodMs);
        withTimer += messageThreadShare();
        ++iterations;
    }
    rig.stopAudio();

    const double callsPerSecond = 1000.0 / ko::MainComponent::timerPeriodMs;
    state.counters["channels"] = (double) rig.rack().channels.size();
    state.counters["plugins"] = rig.pluginsLoaded();
    state.counters["window_showing"] = main.isShowing() ? 1 : 0; // 0: the callback skipped its work
    state.counters["timer_core_pct"] = 100.0 * timerSeconds / calls * callsPerSecond;
    state.counters["timer_core_pct_goal"] = timerGoalCorePct;
    state.counters["timer_call_mean_us"] = 1.0e6 * timerSeconds / calls;
    state.counters["timer_call_max_us"] = 1.0e6 * worstCallSeconds;
    state.counters["message_thread_core_pct"] = 100.0 * withTimer / iterations;
    state.counters["message_thread_without_timer_core_pct"] = 100.0 * withoutTimer / iterations;
    state.counters["alerts"] = rig.alertsShown;
}

void MainWindowRebuild (benchmark::State& state)
{
    MainWindowRack rig;
    if (rig.pluginsLoaded() != rig.expectedPlugins())
    {
        state.SkipWithError ("the zam plugins could not be loaded");
        return;
    }

    auto& main = rig.component();
    auto& lock = rig.rack().getCallbackLock();
    LockProbe probe (lock);
    ko::test::pumpMessagesFor (200);

    // The probe must see a hold it is shown: two milliseconds under the lock here.
    probe.reset();
    {
        const juce::ScopedLock held (lock);
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (5));
    const double probeCheckMs = probe.longestMs();

    double rebuildSeconds = 0.0, worstRebuildSeconds = 0.0, worstHoldMs = 0.0, worstAfterMs = 0.0;
    int rebuilds = 0;

    for (auto _ : state)
    {
        probe.reset();
        const auto start = std::chrono::steady_clock::now();
        main.rebuildRackUI();
        const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        // A hold still open at the end of the call ends when the probe is next granted the lock.
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
        worstHoldMs = std::max (worstHoldMs, probe.longestMs());

        probe.reset();
        ko::test::pumpMessagesFor (250);
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
        worstAfterMs = std::max (worstAfterMs, probe.longestMs());

        state.SetIterationTime (seconds);
        rebuildSeconds += seconds;
        worstRebuildSeconds = std::max (worstRebuildSeconds, seconds);
        ++rebuilds;
    }

    state.counters["channels"] = (double) rig.rack().channels.size();
    state.counters["plugins"] = rig.pluginsLoaded();
    state.counters["rebuild_mean_ms"] = 1000.0 * rebuildSeconds / rebuilds;
    state.counters["rebuild_max_ms"] = 1000.0 * worstRebuildSeconds;
    state.counters["lock_hold_max_ms"] = worstHoldMs;
    state.counters["lock_hold_goal_ms"] = lockHoldGoalMs;
    state.counters["lock_hold_after_rebuild_max_ms"] = worstAfterMs;
    state.counters["probe_check_2ms_hold_ms"] = probeCheckMs;
    state.counters["alerts"] = rig.alertsShown;
}
} // namespace

BENCHMARK (MainWindowIdleTimer)->Iterations (3)->Unit (benchmark::kMillisecond);
BENCHMARK (MainWindowRebuild)->Iterations (10)->UseManualTime()->Unit (benchmark::kMillisecond);
