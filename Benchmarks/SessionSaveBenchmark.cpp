// Saving a 48-channel rack (eight light processors per channel, each with a small state)
// while a stand-in audio thread takes the rack lock the way a device callback would.
// Every hold of the rack lock by the saving thread is timed where it is taken and released
// (this program's pthread_mutex_lock/unlock are wrapped at link time and watch the rack
// lock's mutex only): "hold_max_us" is the longest hold over all saves, "holds_per_save"
// their count, "hold_total_us" their sum per save. "audio_wait_max_us" is the longest the
// stand-in waited for the lock. "save_ms" is the time of the whole save (XML, temporary
// file, backups, rename). Compare hold_max_us with a block period (1333 us at 64 samples,
// 48 kHz).

#include "Support/TestProcessor.h"

#include "Engine/AudioEngine.h"
#include "Foundation/SettingsOptions.h"

#include <benchmark/benchmark.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <pthread.h>
#include <thread>

namespace
{
/** The holds of one mutex by the threads that ask for it, from the outermost lock to the
    outermost unlock (the rack lock is re-entrant). Fixed storage: the wrappers allocate
    nothing. */
namespace holds
{
std::atomic<const void*> watched { nullptr };
thread_local bool recordThisThread = false;
thread_local int depth = 0;
thread_local std::chrono::steady_clock::time_point since;
constexpr size_t capacity = 1 << 16;
std::array<double, capacity> lengthsUs {};
std::atomic<size_t> count { 0 };

void locked (const void* mutex)
{
    if (recordThisThread && mutex == watched.load (std::memory_order_relaxed) && depth++ == 0)
        since = std::chrono::steady_clock::now();
}

void unlocking (const void* mutex)
{
    if (recordThisThread && mutex == watched.load (std::memory_order_relaxed) && depth > 0 && --depth == 0)
    {
        const auto us = std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - since).count();
        const auto index = count.fetch_add (1, std::memory_order_relaxed);
        if (index < capacity)
            lengthsUs[index] = us;
    }
}
} // namespace holds
} // namespace

extern "C" int __real_pthread_mutex_lock (pthread_mutex_t*);
extern "C" int __real_pthread_mutex_trylock (pthread_mutex_t*);
extern "C" int __real_pthread_mutex_unlock (pthread_mutex_t*);

extern "C" int __wrap_pthread_mutex_lock (pthread_mutex_t* mutex)
{
    const auto result = __real_pthread_mutex_lock (mutex);
    if (result == 0)
        holds::locked (mutex);
    return result;
}

extern "C" int __wrap_pthread_mutex_trylock (pthread_mutex_t* mutex)
{
    const auto result = __real_pthread_mutex_trylock (mutex);
    if (result == 0)
        holds::locked (mutex);
    return result;
}

extern "C" int __wrap_pthread_mutex_unlock (pthread_mutex_t* mutex)
{
    holds::unlocking (mutex);
    return __real_pthread_mutex_unlock (mutex);
}

namespace
{
constexpr int channelCount = 48;
constexpr int slotsPerChannel = 8;

/** A gain with sixteen parameters' worth of state: what a light insert saves. */
class LightProcessor : public ko::test::TestProcessor<>
{
public:
    explicit LightProcessor (int numChannels)
        : ko::test::TestProcessor<> (
            BusesProperties()
                .withInput ("In", juce::AudioChannelSet::canonicalChannelSet (numChannels), true)
                .withOutput ("Out", juce::AudioChannelSet::canonicalChannelSet (numChannels), true))
    {
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = 0.1f * (float) i;
    }

    const juce::String getName() const override { return "Light"; }
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.applyGain (0.98f); }
    void getStateInformation (juce::MemoryBlock& state) override { state.append (values.data(), sizeof (values)); }

private:
    std::array<float, 16> values {};
};

void putInSlot (ko::RackEngine& rack, ko::RackChannel& channel, int slot)
{
    auto& graph = *channel.graph;
    auto staged = graph.stageSlotNode (std::make_unique<LightProcessor> (channel.numChannels));
    juce::AudioProcessorGraph::Node::Ptr previous;

    {
        const juce::ScopedLock lock (rack.getCallbackLock());
        previous = graph.installStagedNode (slot, staged);
        channel.slots[(size_t) slot].nodeId = graph.slotNodeIds[(size_t) slot].uid;
        channel.slots[(size_t) slot].description.name = "Light";
        channel.slots[(size_t) slot].description.pluginFormatName = "VST3";
        channel.slots[(size_t) slot].description.fileOrIdentifier = "/nowhere/Light.vst3";
    }

    previous = nullptr;
    graph.rebuild();
}

/** Takes the lock every 200 us like a device callback and keeps the longest wait. */
class LockProbe
{
public:
    explicit LockProbe (const juce::CriticalSection& lockToProbe) : lock (lockToProbe)
    {
        thread = std::thread ([this] {
            while (! stop.load())
            {
                const auto start = std::chrono::steady_clock::now();
                lock.enter();
                const auto waited = std::chrono::steady_clock::now() - start;
                lock.exit();

                const auto us = std::chrono::duration<double, std::micro> (waited).count();
                if (us > longest.load())
                    longest.store (us);

                std::this_thread::sleep_for (std::chrono::microseconds (200));
            }
        });
    }

    ~LockProbe()
    {
        stop = true;
        thread.join();
    }

    const juce::CriticalSection& lock;
    std::atomic<double> longest { 0.0 };
    std::atomic<bool> stop { false };
    std::thread thread;
};

void BM_SaveRackWhileAudioRuns (benchmark::State& state)
{
    // Keep the engine's settings, folders and session files out of the real home.
    const auto home = juce::File::createTempFile ("ko-session-bench");
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    for (const auto* name : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME" })
        unsetenv (name);

    {
        juce::ApplicationProperties properties;
        properties.setStorageParameters (ko::settingsOptions());
        ko::AudioEngine engine (properties, false);
        auto& rack = engine.rackEngine;

        for (int c = 0; c < channelCount; ++c)
        {
            auto& channel = *rack.channels[rack.addChannel (c % 3 == 0 ? ko::RackChannel::stereo : ko::RackChannel::mono)];
            for (int slot = 0; slot < slotsPerChannel; ++slot)
                putInSlot (rack, channel, slot);
        }

        const auto file = home.getChildFile ("Bench").getChildFile ("session.kosn");
        LockProbe probe (rack.getCallbackLock());
        double worstLock = 0.0, totalMs = 0.0;

        // A juce::CriticalSection is its pthread mutex and nothing else.
        static_assert (sizeof (juce::CriticalSection) == sizeof (pthread_mutex_t));
        holds::watched = &rack.getCallbackLock();
        holds::count = 0;
        holds::recordThisThread = true;

        for (auto _ : state)
        {
            probe.longest = 0.0;
            const auto start = std::chrono::steady_clock::now();
            const bool saved = engine.sessionManager.writeRackToFile (file, true);
            totalMs += std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
            if (! saved)
                state.SkipWithError ("save failed");

            // One more probe round, so a wait that ended with the save is counted.
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
            worstLock = std::max (worstLock, probe.longest.load());
        }

        holds::recordThisThread = false;
        holds::watched = nullptr;

        const auto numHolds = std::min (holds::count.load(), holds::capacity);
        double longestHold = 0.0, allHolds = 0.0;
        for (size_t i = 0; i < numHolds; ++i)
        {
            longestHold = std::max (longestHold, holds::lengthsUs[i]);
            allHolds += holds::lengthsUs[i];
        }

        const auto saves = (double) std::max<benchmark::IterationCount> (1, state.iterations());
        state.counters["hold_max_us"] = longestHold;
        state.counters["holds_per_save"] = (double) holds::count.load() / saves;
        state.counters["hold_total_us"] = allHolds / saves;
        state.counters["audio_wait_max_us"] = worstLock;
        state.counters["save_ms"] = totalMs / (double) std::max<benchmark::IterationCount> (1, state.iterations());
        state.counters["file_kB"] = (double) file.getSize() / 1024.0;
    }

    home.deleteRecursively();
}
} // namespace

BENCHMARK (BM_SaveRackWhileAudioRuns)->Unit (benchmark::kMillisecond)->Iterations (20);
