/*
 * Builds a rack of zam plugins and drives it with sound without an audio device. The fill loads
 * one plugin at a time, pumping messages until each load reports back; the feeder then calls
 * processBlock from its own thread. That thread keeps a reference to the rack, so the rack must
 * outlive the feeder.
 */
#include "Support/ZamRack.h"

#include "Engine/AudioEngine.h"
#include "Support/MessagePump.h"
#include "Support/PluginPaths.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

namespace ko::test
{
int fillRackWithZamChannels (AudioEngine& engine, int channels, const std::function<int (int)>& pluginsOn)
{
    juce::Array<juce::PluginDescription> plugins;

    for (const auto* name : { "ZamComp", "ZamEQ2", "ZamGateX2", "ZamTube" })
        if (const auto d = describeZam (name); d.name.isNotEmpty())
        {
            plugins.add (d);
            engine.scanManager.knownList.addType (d);
        }

    auto& rack = engine.rackEngine;
    rack.clearAllChannels();
    rack.deviceInputs = rack.deviceOutputs = 2 * channels;
    rack.deviceCountsKnown = true;
    rack.prepareToPlay (48000.0, 256);

    int loaded = 0;

    for (int c = 0; c < channels; ++c)
    {
        auto& channel = *rack.channels[rack.addChannel (RackChannel::stereo)];
        {
            const juce::ScopedLock lock (rack.getCallbackLock());
            // Channel 1 takes inputs 2 and 3 to outputs 2 and 3.
            channel.paths[0] = RackChannel::RoutingPath (2 * c, 2 * c, 2 * c + 1, 2 * c + 1);
            channel.graph->getInMeter().enabled = true;
            channel.graph->getOutMeter().enabled = true;
        }

        for (int s = 0; s < pluginsOn (c) && ! plugins.isEmpty(); ++s)
        {
            // Shared with the callback, which may still run after the wait below has timed out.
            auto done = std::make_shared<std::optional<juce::String>>();
            channel.loadPluginInSlot (
                s, plugins.getReference ((c + s) % plugins.size()),
                [done] (const juce::String& text) { *done = text; }, false);
            pumpUntil ([done] { return done->has_value(); }, 20000);
            // Empty text means loaded; an error text or a time-out adds nothing.
            loaded += done->has_value() && done->value().isEmpty() ? 1 : 0;
        }
    }

    return loaded;
}

RackFeeder::RackFeeder (RackEngine& rack, int deviceChannels)
{
    thread = std::thread ([this, &rack, deviceChannels] {
        juce::AudioBuffer<float> buffer (deviceChannels, 256);
        juce::MidiBuffer midi;

        for (int block = 0; ! stopping.load(); ++block)
        {
            // Refilled each block, as processing overwrites the buffer; counting samples across
            // blocks keeps the sine unbroken.
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    buffer.setSample (ch, i, 0.4f * std::sin (0.01f * (float) (block * 256 + i) * (float) (ch + 1)));

            rack.processBlock (buffer, midi);
            // 256 samples at 48 kHz last 5333 microseconds.
            std::this_thread::sleep_for (std::chrono::microseconds (5333));
        }
    });
}

RackFeeder::~RackFeeder()
{
    stop();
}

void RackFeeder::stop()
{
    stopping.store (true);

    // After an explicit stop the destructor finds nothing left to join.
    if (thread.joinable())
        thread.join();
}
} // namespace ko::test
