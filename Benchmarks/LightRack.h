#pragma once

// The rack the block-path benchmarks measure: channels of eight inserts each, routed over a
// 16-channel device, and one block's time. Two kinds of insert: a light one (a gain and a
// one-pole low-pass) and a DSP one (EQ bands and a compressor) whose per-channel cost is
// calibrated on this machine to what a real channel of plugins costs. Also: the direct
// loop the rack is compared with, the device-period pacing, the audio thread's placement
// and the percentiles the benchmarks report.

#include "Support/TestProcessor.h"

#include "Platform/HostClock.h"
#include "Rack/RackEngine.h"

#include <benchmark/benchmark.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "Platform/ThreadPriority.h"
#include "Tuning/RackCorePlacement.h"
#include "Tuning/RealtimeWorkerPool.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

namespace ko::benchrack
{
inline constexpr double sampleRate = 48000.0;
inline constexpr int blockSize = 256;
inline constexpr int deviceChannels = 16;
inline constexpr int slotsPerChannel = 8;

/** A light insert: a gain and a one-pole low-pass per side. */
class LightProcessor : public ko::test::TestProcessor<>
{
public:
    explicit LightProcessor (int numChannels)
        : ko::test::TestProcessor<> (
            BusesProperties()
                .withInput ("In", juce::AudioChannelSet::canonicalChannelSet (numChannels), true)
                .withOutput ("Out", juce::AudioChannelSet::canonicalChannelSet (numChannels), true))
    {
    }

    const juce::String getName() const override { return "Light"; }

    void prepareToPlay (double rate, int) override
    {
        coefficient = (float) std::exp (-juce::MathConstants<double>::twoPi * 8000.0 / rate);
        state.fill (0.0f);
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        for (int c = 0; c < std::min (buffer.getNumChannels(), 2); ++c)
        {
            auto* x = buffer.getWritePointer (c);
            auto y = state[(size_t) c];

            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                y = x[i] * 0.98f + coefficient * (y - x[i] * 0.98f);
                x[i] = y;
            }

            state[(size_t) c] = y;
        }
    }

private:
    float coefficient = 0.0f;
    std::array<float, 2> state {};
};

/** An insert of real DSP: `bands` peaking-EQ biquads in series, then a feed-forward
    compressor (peak envelope, ratio 4 above -18 dBFS). */
class DspInsert : public ko::test::TestProcessor<>
{
public:
    DspInsert (int numChannels, int slotIndex, int numBands)
        : ko::test::TestProcessor<> (
            BusesProperties()
                .withInput ("In", juce::AudioChannelSet::canonicalChannelSet (numChannels), true)
                .withOutput ("Out", juce::AudioChannelSet::canonicalChannelSet (numChannels), true)),
          slot (slotIndex),
          bands (std::max (0, numBands))
    {
    }

    const juce::String getName() const override { return "Dsp"; }

    void prepareToPlay (double rate, int) override
    {
        coefficients.assign ((size_t) bands, {});
        state.assign ((size_t) (bands * 2), {});

        for (int b = 0; b < bands; ++b)
        {
            // Peaking EQ, +3 dB, Q 1, at a frequency that differs per slot and band.
            const auto f0 = 120.0 * std::pow (1.9, (double) ((slot + b * 3) % 9));
            const auto a = std::pow (10.0, 3.0 / 40.0);
            const auto w0 = juce::MathConstants<double>::twoPi * f0 / rate;
            const auto alpha = std::sin (w0) / 2.0;
            const auto a0 = 1.0 + alpha / a;
            auto& k = coefficients[(size_t) b];
            k = { (float) ((1.0 + alpha * a) / a0), (float) (-2.0 * std::cos (w0) / a0), (float) ((1.0 - alpha * a) / a0),
                  (float) (-2.0 * std::cos (w0) / a0), (float) ((1.0 - alpha / a) / a0) };
        }

        release = (float) std::exp (-1.0 / (0.08 * rate));
        envelope.fill (0.0f);
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        const auto n = buffer.getNumSamples();

        for (int c = 0; c < std::min (buffer.getNumChannels(), 2); ++c)
        {
            auto* x = buffer.getWritePointer (c);

            for (int b = 0; b < bands; ++b)
            {
                const auto& k = coefficients[(size_t) b];
                auto& z = state[(size_t) (b * 2 + c)];
                auto z1 = z[0], z2 = z[1];

                for (int i = 0; i < n; ++i)
                {
                    const auto in = x[i];
                    const auto out = k[0] * in + z1;
                    z1 = k[1] * in - k[3] * out + z2;
                    z2 = k[2] * in - k[4] * out;
                    x[i] = out;
                }

                z = { z1, z2 };
            }

            auto env = envelope[(size_t) c];

            for (int i = 0; i < n; ++i)
            {
                env = std::max (std::abs (x[i]), env * release);
                const auto over = env > threshold ? threshold / env : 1.0f;
                x[i] *= over + (1.0f - over) * 0.25f; // ratio 4 above the threshold, roughly
            }

            envelope[(size_t) c] = env;
        }
    }

private:
    static constexpr float threshold = 0.125f;
    const int slot;
    const int bands;
    std::vector<std::array<float, 5>> coefficients;
    std::vector<std::array<float, 2>> state;
    std::array<float, 2> envelope {};
    float release = 0.999f;
};

/** Makes the processor of one slot of a channel of the given width. */
using InsertFactory = std::function<std::unique_ptr<juce::AudioProcessor> (int width, int slot)>;

inline InsertFactory lightInserts()
{
    return [] (int width, int) { return std::make_unique<LightProcessor> (width); };
}

inline std::uint64_t medianOf (std::vector<std::uint64_t> values)
{
    std::sort (values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

/** Nanoseconds of one 256-sample block through eight DSP inserts of a channel of the
    given width, with `totalBands` EQ bands spread over the eight (median of many blocks). */
inline double dspChannelNanos (int width, int totalBands)
{
    std::vector<std::unique_ptr<DspInsert>> chain;

    for (int s = 0; s < slotsPerChannel; ++s)
    {
        chain.push_back (std::make_unique<DspInsert> (width, s, totalBands / slotsPerChannel + (s < totalBands % slotsPerChannel ? 1 : 0)));
        chain.back()->prepareToPlay (sampleRate, blockSize);
    }

    juce::AudioBuffer<float> buffer (width, blockSize);
    juce::MidiBuffer midi;
    const juce::ScopedNoDenormals noDenormals;
    std::vector<std::uint64_t> times;

    for (int round = 0; round < 400; ++round)
    {
        juce::Random random (round);
        for (int c = 0; c < width; ++c)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample (c, i, random.nextFloat() * 0.2f - 0.1f);

        const auto t0 = ko::platform::nowNanos();
        for (auto& insert : chain)
            insert->processBlock (buffer, midi);
        times.push_back (ko::platform::nowNanos() - t0);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }

    return (double) medianOf (std::move (times));
}

/** Per-channel work of a show: the EQ bands per channel that make eight inserts cost
    about 27.5 us per 256-sample block on this machine, per width (index 1 mono, 2 stereo). */
inline const std::array<int, 3>& calibratedBands()
{
    static const std::array<int, 3> bands = []
    {
        std::array<int, 3> result {};

        for (int width = 1; width <= 2; ++width)
        {
            const auto low = dspChannelNanos (width, 8), high = dspChannelNanos (width, 40);
            const auto perBand = std::max (1.0, (high - low) / 32.0);
            const auto base = low - 8.0 * perBand;
            result[(size_t) width] = std::max (0, (int) std::lround ((27500.0 - base) / perBand));
        }

        return result;
    }();

    return bands;
}

/** Inserts whose eight cost 25-30 us per channel and block (see calibratedBands). */
inline InsertFactory dspInserts()
{
    return [] (int width, int slot) -> std::unique_ptr<juce::AudioProcessor>
    {
        const auto total = calibratedBands()[(size_t) juce::jlimit (1, 2, width)];
        return std::make_unique<DspInsert> (width, slot, total / slotsPerChannel + (slot < total % slotsPerChannel ? 1 : 0));
    };
}

inline ko::RackChannel::ChannelType typeOf (int index)
{
    return index % 3 == 0 ? ko::RackChannel::stereo : ko::RackChannel::mono;
}

inline void fillInput (juce::AudioBuffer<float>& buffer)
{
    juce::Random random (42);

    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (c, i, random.nextFloat() * 0.2f - 0.1f);
}

/** Device input and output channels of rack channel i: the same for the rack and the direct loop. */
inline int firstDeviceChannelOf (int index)
{
    return index % (deviceChannels - 1);
}

/** A rack of numChannels channels, added as the user adds them, each with eight inserts. */
inline void fillRack (ko::RackEngine& rack, int numChannels, const InsertFactory& makeInsert = lightInserts())
{
    rack.deviceInputs = deviceChannels;
    rack.deviceOutputs = deviceChannels;
    rack.deviceCountsKnown = true;
    rack.prepareToPlay (sampleRate, blockSize);

    for (int i = 0; i < numChannels; ++i)
    {
        const auto type = typeOf (i);
        auto& channel = *rack.channels[rack.addChannel (type)];

        {
            const juce::ScopedLock lock (rack.getCallbackLock());
            const auto first = firstDeviceChannelOf (i);
            const ko::RackChannel::RoutingPath routing { first, first, first + 1, first + 1 };
            channel.paths[0] = routing;
            channel.paths[1] = routing;
        }

        for (int s = 0; s < slotsPerChannel; ++s)
            channel.graph->setSlotProcessor (s, makeInsert (static_cast<int> (type), s));
    }
}

/** The baseline the rack is measured against: the same processors called in a plain loop,
    with the same input copy (device inputs aside, then each channel's inputs into its own
    buffer) and the same output sum. */
class DirectLoop
{
public:
    DirectLoop (int numChannels, const InsertFactory& makeInsert)
        : inputs (deviceChannels, blockSize)
    {
        for (int i = 0; i < numChannels; ++i)
        {
            auto& channel = channelList.emplace_back();
            channel.width = static_cast<int> (typeOf (i));
            channel.first = firstDeviceChannelOf (i);
            channel.buffer.setSize (channel.width, blockSize);

            for (int s = 0; s < slotsPerChannel; ++s)
            {
                channel.inserts.push_back (makeInsert (channel.width, s));
                channel.inserts.back()->setRateAndBufferSizeDetails (sampleRate, blockSize);
                channel.inserts.back()->prepareToPlay (sampleRate, blockSize);
            }
        }
    }

    void processBlock (juce::AudioBuffer<float>& device, juce::MidiBuffer& midi)
    {
        const juce::ScopedNoDenormals noDenormals;
        const auto n = device.getNumSamples();

        for (int c = 0; c < device.getNumChannels(); ++c)
            inputs.copyFrom (c, 0, device, c, 0, n);

        device.clear();

        for (auto& channel : channelList)
        {
            for (int c = 0; c < channel.width; ++c)
                channel.buffer.copyFrom (c, 0, inputs, channel.first + c, 0, n);

            for (auto& insert : channel.inserts)
                insert->processBlock (channel.buffer, midi);

            for (int c = 0; c < channel.width; ++c)
                device.addFrom (channel.first + c, 0, channel.buffer, c, 0, n);
        }
    }

private:
    struct Channel
    {
        int width = 1, first = 0;
        juce::AudioBuffer<float> buffer;
        std::vector<std::unique_ptr<juce::AudioProcessor>> inserts;
    };

    juce::AudioBuffer<float> inputs;
    std::vector<Channel> channelList;
};

/** The calling thread becomes the rack's audio thread: real-time where allowed, on the
    core the rack's placement gives the audio callback. */
inline void actAsAudioThread (int audioCore)
{
    ko::platform::requestRealtimeScheduling (ko::RealtimeWorkerPool::workerRealtimePriority + 10);
    ko::platform::pinCurrentThreadToCpu (audioCore);
    ko::platform::enableFlushToZero();
}

/** The worker cores and audio core the rack chooses on this machine. */
inline ko::RackCorePlacement rackPlacement()
{
    return ko::RackCorePlacement::choose (ko::RackCorePlacement::fromSystem());
}

/** Blocks that arrive at the device period: each wait ends one period after the last. */
class DevicePeriod
{
public:
    explicit DevicePeriod (bool paced) : enabled (paced) { clock_gettime (CLOCK_MONOTONIC, &next); }

    static constexpr long periodNanos = (long) (blockSize * 1.0e9 / sampleRate);

    void waitForNextBlock()
    {
        if (! enabled)
            return;

        next.tv_nsec += periodNanos;
        while (next.tv_nsec >= 1000000000L)
        {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }

        timespec now {};
        clock_gettime (CLOCK_MONOTONIC, &now);

        if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec))
            next = now; // overran: the next block follows at once, as a late device would
        else
            clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }

private:
    const bool enabled;
    timespec next {};
};

/** p50, p99, p99.9 and mean of block times, in microseconds. */
struct Percentiles
{
    double p50 = 0, p99 = 0, p999 = 0, mean = 0;

    explicit Percentiles (std::vector<std::uint64_t> nanos)
    {
        if (nanos.empty())
            return;

        std::sort (nanos.begin(), nanos.end());
        const auto at = [&] (double q)
        { return (double) nanos[std::min (nanos.size() - 1, (size_t) std::floor (q * (double) (nanos.size() - 1) + 0.5))] / 1000.0; };
        p50 = at (0.5);
        p99 = at (0.99);
        p999 = at (0.999);

        double sum = 0;
        for (const auto v : nanos)
            sum += (double) v;
        mean = sum / (double) nanos.size() / 1000.0;
    }

    void report (benchmark::State& state, const std::string& prefix) const
    {
        state.counters[prefix + "_p50_us"] = p50;
        state.counters[prefix + "_p99_us"] = p99;
        state.counters[prefix + "_p999_us"] = p999;
        state.counters[prefix + "_mean_us"] = mean;
    }
};

inline std::uint64_t timeBlock (ko::RackEngine& rack, const juce::AudioBuffer<float>& source, juce::AudioBuffer<float>& block,
                         juce::MidiBuffer& midi)
{
    block.makeCopyOf (source, true);
    const auto t0 = ko::platform::nowNanos();
    rack.processBlock (block, midi);
    const auto elapsed = ko::platform::nowNanos() - t0;
    benchmark::DoNotOptimize (block.getReadPointer (0));
    return elapsed;
}
} // namespace ko::benchrack
