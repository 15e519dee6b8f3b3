/*
 * Runs one channel's plugin chain, and its mute and meter nodes on their own, against outputs
 * worked out by hand. Most tests take the same path: preparedGraph makes a ready graph,
 * setSlotProcessor puts scripted plugins into slots, chainBlock makes a block, and run sends it
 * through in place. Results are then read from that block, from the graph's meters, taps and
 * counters, and from what the plugins recorded. Plugins and graphs write to or read from locals of
 * the test through references and pointers, so those locals must outlive the processing that uses
 * them.
 */
#include "Rack/ChannelGraph.h"

#include "Foundation/SehGuard.h"

#include "Support/AllocationTrap.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"
#include "Support/TestProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <set>
#include <vector>

using namespace ko;

namespace
{
// This is 1 / sqrt (2) as a linear gain. Summing 0.4 and 0.2 with it gives about 0.424.
constexpr float minus3dB = 0.70710677f;
constexpr int sidechainChannels = ChannelGraph::sidechainChannels;

using Body = std::function<void (juce::AudioBuffer<float>&, juce::MidiBuffer&)>;

juce::AudioChannelSet setOf (int channels)
{
    return juce::AudioChannelSet::canonicalChannelSet (channels);
}

/** A slot plugin with the given main (and optional sidechain) buses whose block is a
    lambda; it counts its blocks and remembers the longest one. */
class ScriptedProcessor : public ko::test::TestProcessor<>
{
public:
    // An empty body leaves the audio as it came. Sidechain channels follow the main inputs in the
    // block, so with 2 main inputs and 2 sidechain inputs the sidechain is found at channels 2 and
    // 3.
    ScriptedProcessor (int ins, int outs, Body b = {}, int sidechainIns = 0)
        : ko::test::TestProcessor<> (layout (ins, outs, sidechainIns)), body (std::move (b))
    {
    }

    ~ScriptedProcessor() override
    {
        // The plugin cannot be asked once it is gone, so it reports its end through flags owned by
        // the test.
        if (destroyed != nullptr)
            *destroyed = true;

        // The guard is looked up inside the destructor because what matters is whether it is
        // active at the moment of destruction.
        if (destroyedUnderGuard != nullptr)
            *destroyedUnderGuard = ko::SehGuard::detail::activeFaultGuard() != nullptr;
    }

    const juce::String getName() const override { return "Scripted"; }

    void prepareToPlay (double rate, int block) override
    {
        preparedRate = rate;
        preparedBlock = block;
        preparedUnderGuard = ko::SehGuard::detail::activeFaultGuard() != nullptr;
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        ++blocks;
        longestBlock = std::max (longestBlock, buffer.getNumSamples());
        // JUCE uses one buffer for input and output, so this is the larger of the two channel
        // counts, not their sum.
        channelsSeen = buffer.getNumChannels();

        if (body)
            body (buffer, midi);
    }

    Body body;
    int blocks = 0;
    int longestBlock = 0;
    int channelsSeen = 0;
    double preparedRate = 0.0;
    int preparedBlock = 0;
    bool preparedUnderGuard = false;
    // Both flags are optional and not owned; they must stay valid until this plugin has been
    // destroyed.
    bool* destroyed = nullptr;
    bool* destroyedUnderGuard = nullptr;

private:
    // A width of 0 leaves the bus out altogether. The main input is added before the sidechain,
    // and that order decides which input channels each bus gets.
    static BusesProperties layout (int ins, int outs, int sidechainIns)
    {
        BusesProperties props;

        if (ins > 0)
            props = props.withInput ("In", setOf (ins), true);

        if (sidechainIns > 0)
            props = props.withInput ("Sidechain", setOf (sidechainIns), true);

        if (outs > 0)
            props = props.withOutput ("Out", setOf (outs), true);

        return props;
    }
};

Body gainOf (float gain)
{
    // The gain is captured by value, so the returned body stays valid after this call has ended.
    return [gain] (juce::AudioBuffer<float>& b, juce::MidiBuffer&) { b.applyGain (gain); };
}

std::unique_ptr<ScriptedProcessor> gainPlugin (int width, float gain)
{
    return std::make_unique<ScriptedProcessor> (width, width, gainOf (gain));
}

/** Reports a latency and delays its audio by exactly that much. */
class DelayProcessor : public ko::test::TestProcessor<>
{
public:
    // The number of samples must be at least 1, since it is both the length of the delay line and
    // the divisor that wraps the position.
    DelayProcessor (int width, int samples)
        : ko::test::TestProcessor<> (BusesProperties()
                                         .withInput ("In", setOf (width), true)
                                         .withOutput ("Out", setOf (width), true)),
          delay (samples)
    {
        setLatencySamples (samples);
    }

    void prepareToPlay (double, int) override
    {
        // Two lines are made whatever the width, and preparing again replaces held audio with
        // silence.
        lines.assign (2, std::vector<float> ((size_t) delay, 0.0f));
        position = 0;
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        // A block that arrives before the first prepareToPlay passes through unchanged, as there
        // are no lines to index yet.
        if (lines.empty())
            return;

        auto p = position;

        for (int c = 0; c < std::min (2, buffer.getNumChannels()); ++c)
        {
            auto* data = buffer.getWritePointer (c);
            auto& line = lines[(size_t) c];
            // Each channel starts from the same position, which keeps the two sides aligned; the
            // member is updated only after the last channel.
            p = position;

            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                // The swap hands out the sample stored one full turn ago and keeps the new one in
                // its place. With a delay of 64, input sample 0 comes out at sample 64.
                std::swap (data[i], line[(size_t) p]);
                p = (p + 1) % delay;
            }
        }

        position = p;
    }

private:
    int delay;
    int position = 0;
    std::vector<std::vector<float>> lines;
};

/** A block as the rack hands it to a chain: the channel's width plus the sidechain inputs. */
juce::AudioBuffer<float> chainBlock (int width, int numSamples, float left = 0.0f, float right = 0.0f)
{
    // The channel's own audio comes first and the sidechain inputs follow, so in a stereo block
    // channel 2 is the first sidechain input.
    juce::AudioBuffer<float> buffer (width + sidechainChannels, numSamples);
    buffer.clear();
    juce::FloatVectorOperations::fill (buffer.getWritePointer (0), left, numSamples);

    // In a mono block channel 1 already belongs to the sidechain, so the value for the right side
    // is ignored.
    if (width == 2)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (1), right, numSamples);

    return buffer;
}

std::unique_ptr<ChannelGraph> preparedGraph (int width, double rate = 48000.0, int block = 256)
{
    auto graph = std::make_unique<ChannelGraph> (width);
    graph->prepareToPlay (rate, block);
    return graph;
}

void run (ChannelGraph& graph, juce::AudioBuffer<float>& buffer)
{
    // The chain gets no MIDI here, and the result replaces the contents of the caller's buffer.
    juce::MidiBuffer midi;
    graph.processBlock (buffer, midi);
}

/** Samples from an impulse at the chain's input to the first output sample above 0.5. */
int impulseDelay (ChannelGraph& graph)
{
    constexpr int block = 256;

    // Twelve blocks are 3072 samples of silence, well above the longest delay of 200 that is
    // measured with this helper.
    for (int k = 0; k < 12; ++k) // flush what the delay lines still hold
    {
        auto silence = chainBlock (graph.numChannels, block);
        run (graph, silence);
    }

    for (int start = 0; start < 16 * block; start += block)
    {
        auto buffer = chainBlock (graph.numChannels, block);

        // Only the first block carries the impulse, and only on the left; the later blocks are
        // silent and give it time to come out.
        if (start == 0)
            buffer.setSample (0, 0, 1.0f);

        run (graph, buffer);

        // The position counts from the impulse across blocks: a hit at index 10 of the second
        // block returns 256 + 10 = 266.
        for (int i = 0; i < block; ++i)
            if (buffer.getSample (0, i) > 0.5f)
                return start + i;
    }

    // Nothing came out within 16 blocks, which is 4096 samples. No real delay is negative, so the
    // caller's comparison fails.
    return -1;
}
} // namespace

//==============================================================================
TEST (ChannelMute, RampsOver8msAndLandsExactlyOnTheTarget)
{
    juce::MidiBuffer midi;
    const auto onesBlock = [] (int n)
    {
        juce::AudioBuffer<float> b (2, n);
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (b.getWritePointer (c), 1.0f, n);
        return b;
    };

    // Muting at 48 kHz: 384 samples down to exactly 0, then cleared blocks.
    {
        ChannelMuteProcessor mute;
        mute.prepareToPlay (48000.0, 256);
        // 8 ms at 48000 Hz is 0.008 x 48000 = 384 samples.
        ASSERT_EQ (mute.rampLength, 384);

        mute.muted = true;
        auto block = onesBlock (512);
        mute.processBlock (block, midi);

        for (int c = 0; c < 2; ++c)
        {
            // The input is all ones, so each output sample is the gain itself. The first sample
            // has already moved one step, to 383/384, which is why index i is compared with i + 1
            // steps.
            for (int i = 0; i < 383; ++i)
                ASSERT_NEAR (block.getSample (c, i), 1.0f - (float) (i + 1) / 384.0f, 1.0e-5f) << "sample " << i;

            // The last step is compared exactly: rounding errors gathered along the ramp must not
            // leave a faint remainder.
            EXPECT_EQ (block.getSample (c, 383), 0.0f);
            EXPECT_EQ (block.getMagnitude (c, 384, 128), 0.0f);
        }

        auto next = onesBlock (256);
        mute.processBlock (next, midi);
        // The buffer's cleared flag is checked as well as its samples. Filling it with ones took
        // the flag away, so it is set again only if the mute node clears the block instead of
        // multiplying it by 0.
        EXPECT_TRUE (next.hasBeenCleared());
        EXPECT_EQ (next.getMagnitude (0, 256), 0.0f);
    }

    // Unmuting 100 samples into a mute ramp turns back from the gain reached, again over
    // 384 samples, and ends at exactly unity.
    {
        ChannelMuteProcessor mute;
        mute.prepareToPlay (48000.0, 256);
        mute.muted = true;
        auto first = onesBlock (100);
        mute.processBlock (first, midi);
        // With an input of ones the last sample shows the gain reached: after 100 of 384 steps
        // that is about 0.74.
        const auto reached = first.getSample (0, 99);
        EXPECT_NEAR (reached, 1.0f - 100.0f / 384.0f, 1.0e-5f);

        mute.muted = false;
        auto block = onesBlock (512);
        mute.processBlock (block, midi);

        // The way back takes the full 384 samples although the gain has only about 0.26 to cover,
        // so its steps are smaller than those of the first ramp.
        for (int i = 0; i < 383; ++i)
            ASSERT_NEAR (block.getSample (1, i), reached + (1.0f - reached) * (float) (i + 1) / 384.0f, 1.0e-5f);

        EXPECT_EQ (block.getSample (1, 383), 1.0f);
        EXPECT_EQ (block.getSample (1, 511), 1.0f);
    }

    // Below 125 Hz the ramp is 0 samples long: mute and unmute switch at once.
    {
        ChannelMuteProcessor mute;
        // 8 ms at 100 Hz is 0.8 samples, which is cut down to 0; at 125 Hz it is exactly 1.
        mute.prepareToPlay (100.0, 64);
        EXPECT_EQ (mute.rampLength, 0);
        mute.muted = true;
        auto block = onesBlock (64);
        mute.processBlock (block, midi);
        EXPECT_EQ (block.getMagnitude (0, 64), 0.0f);

        mute.muted = false;
        auto back = onesBlock (64);
        mute.processBlock (back, midi);
        EXPECT_EQ (back.getSample (0, 0), 1.0f);
    }
}

TEST (PeakMeter, HoldsPeaksWithAHalfLifeOf300ms)
{
    PeakMeterProcessor meter;
    meter.prepareToPlay (48000.0, 256);
    juce::MidiBuffer midi;

    juce::AudioBuffer<float> mono (1, 256);
    mono.clear();
    // A negative sample shows that the meter takes the magnitude.
    mono.setSample (0, 17, -0.8f);
    meter.processBlock (mono, midi);
    EXPECT_FLOAT_EQ (meter.peakLeft.load(), 0.8f);
    EXPECT_FLOAT_EQ (meter.peakRight.load(), 0.8f); // a mono block shows on both sides

    // 0.3 s is 56.25 blocks of 256 at 48 kHz.
    juce::AudioBuffer<float> silence (2, 256);
    silence.clear();

    // 56 blocks are 14336 samples, just short of the 14400 in 0.3 s, so the peak must still be
    // above half of 0.8. The next block brings 14592 and takes it below.
    for (int k = 0; k < 56; ++k)
        meter.processBlock (silence, midi);

    EXPECT_GT (meter.peakLeft.load(), 0.4f);

    meter.processBlock (silence, midi);
    EXPECT_LT (meter.peakLeft.load(), 0.4f);
    // 57 blocks are about 1.013 half-lives, which leaves roughly 0.396.
    EXPECT_NEAR (meter.peakLeft.load(), 0.4f, 0.01f);

    // Switched off, the meter keeps what it showed.
    const auto shown = meter.peakLeft.load();
    meter.enabled = false;
    juce::AudioBuffer<float> loud (2, 256);
    loud.clear();
    loud.setSample (1, 3, 1.0f);
    meter.processBlock (loud, midi);
    EXPECT_EQ (meter.peakLeft.load(), shown);
}

//==============================================================================
TEST (ChannelGraphChain, EmptyChannelPassesThroughMetersPaddingAndMute)
{
    auto graph = preparedGraph (2);
    // The tests that read taps set both this overall switch and the flag of each tap they want.
    graph->anyTapWanted = true;

    for (auto& wanted : graph->tapWanted)
        wanted = true;

    auto buffer = chainBlock (2, 256, 0.5f, -0.25f);
    buffer.setSample (2, 0, 0.9f); // a sidechain input: never written by the chain
    run (*graph, buffer);

    // The comparison is exact: with no plugin, no padding and no mute the samples must come back
    // unaltered.
    EXPECT_EQ (buffer.getSample (0, 100), 0.5f);
    EXPECT_EQ (buffer.getSample (1, 100), -0.25f);
    EXPECT_EQ (buffer.getSample (2, 0), 0.9f);
    EXPECT_EQ (graph->loadedSlotCount.load(), 0);
    EXPECT_FLOAT_EQ (graph->getInMeter().peakLeft.load(), 0.5f);
    EXPECT_FLOAT_EQ (graph->getOutMeter().peakRight.load(), 0.25f);

    // A tap shows the output of an occupied slot. With none occupied the taps stay silent even
    // though they were asked for and the channel carries audio.
    for (const auto& tap : graph->tapBuffers)
        EXPECT_EQ (tap.getMagnitude (0, 0, tap.getNumSamples()), 0.0f);

    // The mute node sits before the OUT meter: muted, the output ramps down over 384
    // samples and the OUT meter falls while the IN meter still sees the input.
    graph->getMute().muted = true;
    auto ramp = chainBlock (2, 512, 1.0f, 1.0f);
    run (*graph, ramp);
    // One step before the end of the ramp the gain is still 1/384, so the fade has neither
    // finished early nor jumped.
    EXPECT_GT (ramp.getSample (0, 382), 0.0f);
    EXPECT_EQ (ramp.getSample (0, 383), 0.0f);

    auto muted = chainBlock (2, 256, 1.0f, 1.0f);
    run (*graph, muted);
    EXPECT_EQ (muted.getMagnitude (0, 0, 256), 0.0f);
    // The input still arrives at full level, while the OUT meter has only the decaying peak of the
    // ramp left to show.
    EXPECT_FLOAT_EQ (graph->getInMeter().peakLeft.load(), 1.0f);
    EXPECT_LT (graph->getOutMeter().peakLeft.load(), 1.0f);

    // A block of 0 samples, or with fewer channels than the channel, is left alone.
    juce::AudioBuffer<float> narrow (1, 64);
    juce::FloatVectorOperations::fill (narrow.getWritePointer (0), 0.3f, 64);
    run (*graph, narrow);
    EXPECT_EQ (narrow.getSample (0, 10), 0.3f);
}

TEST (ChannelGraphChain, PluginLayoutsAreFittedToTheChannelWidth)
{
    struct Case
    {
        const char* name;
        // The widths decide the fitting under test: equal widths pass straight through, and
        // unequal ones are summed or duplicated on the way in and out.
        int channelWidth, pluginIns, pluginOuts;
        float left, right;
        float expectIn0, expectIn1; // what the plugin sees on its first two inputs
        float expectLeft, expectRight;
    };

    const Case cases[] = {
        // Mono signal on both inputs; out0 + out1 (here in0 and in1 x 0.5) summed at -3 dB.
        { "stereo plugin in a mono channel", 1, 2, 2, 0.4f, 0.0f, 0.4f, 0.4f, (0.4f + 0.2f) * minus3dB, 0.0f },
        // (L + R) at -3 dB in; the one output (x 2) feeds both sides.
        { "mono plugin in a stereo channel", 2, 1, 1, 0.3f, 0.1f, 0.4f * minus3dB, 0.0f, 0.8f * minus3dB, 0.8f * minus3dB },
        { "stereo plugin in a stereo channel", 2, 2, 2, 0.3f, 0.1f, 0.3f, 0.1f, 0.3f, 0.05f },
        { "mono plugin in a mono channel", 1, 1, 1, 0.3f, 0.0f, 0.3f, 0.0f, 0.6f, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto graph = preparedGraph (c.channelWidth);
        // No case feeds -1, so a plugin that was not run is told apart from one that received
        // silence.
        float in0 = -1.0f, in1 = -1.0f;

        auto plugin = std::make_unique<ScriptedProcessor> (c.pluginIns, c.pluginOuts,
                                                           [&] (juce::AudioBuffer<float>& b, juce::MidiBuffer&)
                                                           {
                                                               in0 = b.getSample (0, 7);
                                                               in1 = b.getNumChannels() > 1 ? b.getSample (1, 7) : 0.0f;

                                                               // The two kinds of plugin change the audio
                                                               // differently. A stereo one halves only its second
                                                               // channel, so a swap of sides or a lost channel
                                                               // shows in the result; a mono one doubles its single
                                                               // channel.
                                                               if (b.getNumChannels() > 1)
                                                                   b.applyGain (1, 0, b.getNumSamples(), 0.5f);
                                                               else
                                                                   b.applyGain (0, 0, b.getNumSamples(), 2.0f);
                                                           });
        // The graph takes ownership on the next line, so this plain pointer is good only while the
        // plugin stays in its slot.
        auto* seen = plugin.get();
        graph->setSlotProcessor (3, std::move (plugin));

        auto buffer = chainBlock (c.channelWidth, 256, c.left, c.right);
        run (*graph, buffer);

        EXPECT_EQ (seen->blocks, 1);
        EXPECT_EQ (seen->channelsSeen, std::max (c.pluginIns, c.pluginOuts));
        EXPECT_NEAR (in0, c.expectIn0, 1.0e-6f);
        EXPECT_NEAR (in1, c.expectIn1, 1.0e-6f);
        EXPECT_NEAR (buffer.getSample (0, 100), c.expectLeft, 1.0e-6f);

        // In a mono channel the block's second channel is a sidechain input and not an output, so
        // there is no right side to compare.
        if (c.channelWidth == 2)
        {
            EXPECT_NEAR (buffer.getSample (1, 100), c.expectRight, 1.0e-6f);
        }

        EXPECT_EQ (graph->loadedSlotCount.load(), 1);
    }
}

TEST (ChannelGraphChain, SidechainBusReadsItsSlotsGraphInputs)
{
    auto graph = preparedGraph (2);

    // Main stereo in/out plus a stereo sidechain: the output is the sidechain feed.
    auto plugin = std::make_unique<ScriptedProcessor> (2, 2,
                                                       [] (juce::AudioBuffer<float>& b, juce::MidiBuffer&)
                                                       {
                                                           // Within the plugin's block channels 0 and 1 are the
                                                           // main bus, and 2 and 3 are the sidechain.
                                                           b.copyFrom (0, 0, b, 2, 0, b.getNumSamples());
                                                           b.copyFrom (1, 0, b, 3, 0, b.getNumSamples());
                                                       },
                                                       2);
    graph->setSlotProcessor (2, std::move (plugin));

    const auto& info = graph->slotBusInfo[2];
    EXPECT_EQ (info.totalIns, 4);
    EXPECT_EQ (info.mainIns, 2);
    EXPECT_EQ (info.sidechainIns, 2);
    // A slot's sidechain pair starts at the channel width plus twice the slot number. For slot 2
    // in a stereo channel that is 2 + 2 x 2 = 6 and 7, which feed the plugin's inputs 2 and 3.
    EXPECT_TRUE (graph->isConnected ({ { graph->audioInputNodeId, 2 + 2 * 2 }, { graph->slotNodeIds[2], 2 } }));
    EXPECT_TRUE (graph->isConnected ({ { graph->audioInputNodeId, 2 + 2 * 2 + 1 }, { graph->slotNodeIds[2], 3 } }));

    auto buffer = chainBlock (2, 256, 0.9f, 0.9f);
    // The main inputs carry 0.9 and the sidechain pair two other values, so the output shows which
    // of them reached the plugin and that left and right were not swapped.
    juce::FloatVectorOperations::fill (buffer.getWritePointer (2 + 4), 0.25f, 256);
    juce::FloatVectorOperations::fill (buffer.getWritePointer (2 + 5), -0.5f, 256);
    run (*graph, buffer);

    EXPECT_EQ (buffer.getSample (0, 50), 0.25f);
    EXPECT_EQ (buffer.getSample (1, 50), -0.5f);
}

TEST (ChannelGraphChain, NanOrInfOutputIsSilencedWhileTheSwitchIsOn)
{
    struct Case
    {
        const char* name;
        int channelWidth, pluginWidth;
        bool switchOn;
    };

    const Case cases[] = {
        { "same width", 2, 2, true },
        { "stereo plugin in a mono channel", 1, 2, true },
        { "switch off", 2, 2, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The graph keeps only a pointer to the switch. Declared first, the switch is destroyed
        // after the graph.
        std::atomic<bool> nanInfSwitch { c.switchOn };
        auto graph = preparedGraph (c.channelWidth);
        graph->nanInfSwitch = &nanInfSwitch;

        graph->setSlotProcessor (1, std::make_unique<ScriptedProcessor> (c.pluginWidth, c.pluginWidth,
                                                                         [] (juce::AudioBuffer<float>& b, juce::MidiBuffer&)
                                                                         {
                                                                             // Just two samples of the 256 are bad, so an
                                                                             // entirely silent result means that the whole block
                                                                             // was dropped and not only these samples.
                                                                             b.setSample (0, 10, std::numeric_limits<float>::quiet_NaN());
                                                                             b.setSample (0, 11, std::numeric_limits<float>::infinity());
                                                                         }));

        // The next slot sees what the scrub leaves.
        float reachedNext = -1.0f;
        // Sample 0 left the first plugin as a sound 0.5. Reading 0 here shows that the block was
        // silenced before the next slot ran, not merely at the end of the chain.
        graph->setSlotProcessor (5, std::make_unique<ScriptedProcessor> (c.channelWidth, c.channelWidth,
                                                                         [&] (juce::AudioBuffer<float>& b, juce::MidiBuffer&)
                                                                         { reachedNext = std::abs (b.getSample (0, 0)); }));

        // The plugin misbehaves in each block, so the result must hold after the first trip as
        // well.
        for (int k = 0; k < 3; ++k)
        {
            auto buffer = chainBlock (c.channelWidth, 256, 0.5f, 0.5f);
            run (*graph, buffer);

            bool anyNonFinite = false;
            float peak = 0.0f;

            for (int ch = 0; ch < c.channelWidth; ++ch)
                for (int i = 0; i < 256; ++i)
                {
                    const auto v = buffer.getSample (ch, i);
                    anyNonFinite = anyNonFinite || ! std::isfinite (v);
                    // Non-finite values are left out of the peak, which keeps it usable in the
                    // case where the switch is off.
                    peak = std::isfinite (v) ? std::max (peak, std::abs (v)) : peak;
                }

            if (c.switchOn)
            {
                EXPECT_FALSE (anyNonFinite);
                EXPECT_EQ (peak, 0.0f);
                EXPECT_EQ (reachedNext, 0.0f);
            }
            else
            {
                EXPECT_TRUE (anyNonFinite);
                EXPECT_EQ (reachedNext, 0.5f);
            }
        }

        // Only the slot whose own plugin produced the values is marked. With the switch off
        // nothing is marked, not even slot 5, which then receives and passes on the bad samples.
        EXPECT_EQ (graph->slotNanInfTripped[1].load(), c.switchOn);
        EXPECT_FALSE (graph->slotNanInfTripped[5].load());
    }
}

//==============================================================================
TEST (ChannelGraphLatency, PaddingKeepsTheChannelLatencyThePartsAskFor)
{
    auto graph = preparedGraph (2);
    graph->setSlotProcessor (0, std::make_unique<DelayProcessor> (2, 64));
    ASSERT_EQ (graph->getTotalChainLatencySamples(), 64);

    const auto recompute = [&]
    {
        // The last step sets the bypass on the node directly instead of through a setter of the
        // graph, so it asks for the padding to be worked out again, holding the lock that keeps
        // blocks from running meanwhile.
        const juce::ScopedLock lock (graph->getCallbackLock());
        graph->recomputePadding();
    };

    struct Step
    {
        const char* name;
        std::function<void()> action;
        int padding, delay;
    };

    // Each step starts from the state the one before left, so their order matters. A reserve of
    // 200 less the plugin's 64 gives 136 samples of padding. In the last step the bypassed plugin
    // counts as 0, so the reserve of 100 is padded in full.
    const Step steps[] = {
        { "the plugin alone", [] {}, 0, 64 },
        { "a reserve above the chain pads the difference", [&] { graph->setLatencyReserveSamples (200); }, 136, 200 },
        { "powered off, its latency becomes padding", [&] { graph->setLatencyReserveSamples (0); graph->setSlotPoweredOff (0, true); }, 64, 64 },
        { "released when off, the channel latency drops", [&] { graph->setSlotLatencyReleasedWhenOff (0, true); }, 0, 0 },
        { "powered on again", [&] { graph->setSlotPoweredOff (0, false); }, 0, 64 },
        { "bypassed, it contributes no latency", [&] { graph->slotNodes[0]->setBypassed (true); graph->setLatencyReserveSamples (100); recompute(); }, 100, 100 },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        step.action();
        EXPECT_EQ (graph->paddingSamples.load(), step.padding);
        // The stored number alone could be right while the audio is not. The measured delay is the
        // padding plus that of a plugin that is really running.
        EXPECT_EQ (impulseDelay (*graph), step.delay);
    }
}

TEST (ChannelGraphLatency, PaddingWishBeyondOneSecondIsClampedAndLogged)
{
    ko::test::LogCapture log;
    auto graph = preparedGraph (2);
    // The clamp follows from this length: 48264 less one block of 256 and one more sample is
    // 48007.
    ASSERT_EQ (graph->paddingBuffer.getNumSamples(), 48264);

    graph->setLatencyReserveSamples (60000);
    EXPECT_EQ (graph->paddingSamples.load(), 48007);

    const juce::String line = "[Latency] reserve 60000 samples exceeds the padding buffer; clamping to 48007";
    EXPECT_FALSE (log.contains (line)); // written from the message loop, not under the caller's locks
    // The line appears only once the message loop has run, so the test has to pump messages; a
    // plain wait on this thread would not let it through.
    EXPECT_TRUE (ko::test::pumpUntil ([&] { return log.contains (line); }, 2000));

    // The clamped padding still runs (48007 + 256 fits the delay line).
    auto buffer = chainBlock (2, 256, 1.0f, 1.0f);
    run (*graph, buffer);
    // The padding is far longer than the block, so none of its ones can have come out yet and what
    // is heard is the empty delay line.
    EXPECT_EQ (buffer.getMagnitude (0, 0, 256), 0.0f);
}

TEST (ChannelGraphLatency, TimeBypassHoldsTheInputThenCrossfadesOver10ms)
{
    auto graph = preparedGraph (2);
    graph->setSlotProcessor (0, gainPlugin (2, 2.0f));
    // 10 ms at 48000 Hz is 480 samples.
    ASSERT_EQ (graph->timeBypassFadeSamples, 480);
    // The counter holds the samples left to bypass, the crossfade included: 1000 means 520 samples
    // of plain input and then 480 of fade.
    graph->timeBypassRemaining[0] = 1000;

    std::vector<float> out;

    // Five blocks make 1280 samples, enough to pass the end of the bypass at 1000. Neither the
    // start nor the end of the fade falls on a block boundary.
    for (int k = 0; k < 5; ++k)
    {
        auto buffer = chainBlock (2, 256, 1.0f, 1.0f);
        run (*graph, buffer);
        out.insert (out.end(), buffer.getReadPointer (1), buffer.getReadPointer (1) + 256);
    }

    // Sample i: r = 1000 - i; gain 0 while r >= 480, 1 - r / 480 for 1 <= r < 480, then 1.
    EXPECT_EQ (out[0], 1.0f);
    // The input is 1 and the plugin makes it 2, so the output is 1 plus the fade gain. At 520
    // there are 480 samples left and the gain is still 0; at 521 it is 1/480, and at 999, with one
    // left, 479/480.
    EXPECT_EQ (out[520], 1.0f);
    EXPECT_NEAR (out[521], 1.0f + 1.0f / 480.0f, 1.0e-6f);
    EXPECT_NEAR (out[999], 2.0f - 1.0f / 480.0f, 1.0e-6f);
    EXPECT_EQ (out[1000], 2.0f);
    EXPECT_EQ (graph->timeBypassRemaining[0].load(), 0);
}

//==============================================================================
TEST (ChannelGraphSlots, NodeIdsAreUniqueAcrossGraphs)
{
    auto mono = preparedGraph (1);
    auto stereo = preparedGraph (2);
    mono->setSlotProcessor (0, gainPlugin (1, 1.0f));
    stereo->setSlotProcessor (7, gainPlugin (2, 1.0f));
    stereo->setSlotProcessor (7, gainPlugin (2, 1.0f)); // a replacement takes a fresh id

    std::set<std::uint32_t> ids;
    std::uint32_t highest = 0;
    size_t total = 0;

    for (const auto* graph : { mono.get(), stereo.get() })
    {
        // One plugin is left in each graph, so six nodes are the graph's own. A replaced plugin
        // that stayed behind in slot 7 would make the stereo count 8.
        EXPECT_EQ (graph->getNumNodes(), 7);

        for (const auto* node : graph->getNodes())
        {
            EXPECT_NE (node->nodeID.uid, 0u);
            ids.insert (node->nodeID.uid);
            highest = std::max (highest, node->nodeID.uid);
            ++total;
        }
    }

    // A set keeps one copy of equal ids, so the sizes match only if no id occurs twice, within a
    // graph or between the two.
    EXPECT_EQ (ids.size(), total);
    // Ids come from one rising counter shared by the graphs, so the next one must lie above those
    // already in use.
    EXPECT_GT (allocateGlobalNodeId(), highest);
}

TEST (ChannelGraphSlots, StagedNodesArePreparedOutsideTheChainAndSwappedIn)
{
    auto graph = preparedGraph (2, 48000.0, 128);
    graph->setSlotProcessor (0, gainPlugin (2, 2.0f));
    graph->setSlotProcessor (5, gainPlugin (2, 3.0f));

    bool oldDestroyed = false, oldDestroyedUnderGuard = false;
    auto old = gainPlugin (2, 5.0f);
    // The flags are attached before the graph takes the plugin over, and they live in the test so
    // that they can be read after its destruction.
    old->destroyed = &oldDestroyed;
    old->destroyedUnderGuard = &oldDestroyedUnderGuard;
    graph->setSlotProcessor (2, std::move (old));

    // Staged: prepared at the graph's settings (blocks of at least 256), under the fault
    // guard, not yet run.
    auto fresh = gainPlugin (2, 7.0f);
    auto* freshPlugin = fresh.get();
    // Staging makes and prepares the node but leaves slot 2 as it is. The test holds a reference
    // to the node until it has been installed.
    auto staged = graph->stageSlotNode (std::move (fresh));
    ASSERT_NE (staged, nullptr);
    EXPECT_EQ (freshPlugin->preparedRate, 48000.0);
    // The graph was prepared for blocks of 128, yet the plugin is told 256, the least it is given.
    EXPECT_EQ (freshPlugin->preparedBlock, 256);
    EXPECT_TRUE (freshPlugin->preparedUnderGuard);

    auto buffer = chainBlock (2, 128, 0.01f, 0.01f);
    run (*graph, buffer);
    EXPECT_EQ (freshPlugin->blocks, 0);
    // The product 0.01 x 2 x 5 x 3 = 0.3 still contains the old plugin's factor of 5, so the
    // running chain has not changed.
    EXPECT_NEAR (buffer.getSample (0, 0), 0.01f * 2 * 5 * 3, 1.0e-6f);

    // Swapped in under the callback lock: the old node comes back to the caller.
    graph->slotNanInfTripped[2] = true;
    // The trip mark set just before belongs to the old plugin. Installing the new node must clear
    // it, or the new plugin would be blamed for its predecessor.
    auto previous = graph->installStagedNode (2, staged);
    ASSERT_NE (previous, nullptr);
    EXPECT_FALSE (graph->slotNanInfTripped[2].load());
    EXPECT_EQ (graph->slotNodeIds[2], staged->nodeID);
    // The old node can no longer be found in the graph, although the caller's reference keeps it
    // and its plugin alive.
    EXPECT_EQ (graph->getNodeForId (previous->nodeID), nullptr);
    // The new node must take over both neighbours. Slots 3 and 4 are empty, so its output goes
    // straight to slot 5.
    EXPECT_TRUE (graph->isConnected (graph->slotNodeIds[0], staged->nodeID));
    EXPECT_TRUE (graph->isConnected (staged->nodeID, graph->slotNodeIds[5]));

    auto after = chainBlock (2, 128, 0.01f, 0.01f);
    run (*graph, after);
    EXPECT_EQ (freshPlugin->blocks, 1);
    // The factor of 7 has replaced that of 5: 0.01 x 2 x 7 x 3 = 0.42.
    EXPECT_NEAR (after.getSample (1, 0), 0.01f * 2 * 7 * 3, 1.0e-6f);

    // The rebuild drops the framework's references; the caller's, let go last, takes the
    // plugin with it, under the fault guard.
    staged = nullptr;
    graph->rebuild();
    // After the rebuild the caller's reference is the only thing that still keeps the old plugin
    // alive, so the caller chooses when and on which thread it is destroyed.
    EXPECT_FALSE (oldDestroyed);
    ChannelGraph::releaseRemovedNode (previous);
    // The caller's pointer is emptied by the call, so it cannot be used for the destroyed node
    // afterwards.
    EXPECT_EQ (previous, nullptr);
    EXPECT_TRUE (oldDestroyed);
    EXPECT_TRUE (oldDestroyedUnderGuard);

    // Clearing slot 2 wires slot 0 straight to slot 5; clearing 0 wires the IN meter to 5.
    graph->setSlotProcessor (2, nullptr);
    EXPECT_TRUE (graph->isConnected (graph->slotNodeIds[0], graph->slotNodeIds[5]));
    graph->setSlotProcessor (0, nullptr);
    EXPECT_TRUE (graph->isConnected (graph->inMeterNodeId, graph->slotNodeIds[5]));
    EXPECT_TRUE (graph->isConnected (graph->slotNodeIds[5], graph->muteNodeId));
    // The bus counts are reset along with the slot, so nothing reads the removed plugin's layout.
    EXPECT_EQ (graph->slotBusInfo[0].totalIns, 0);
}

TEST (ChannelGraphSlots, TapsCountOccupiedSlotsBypassedOnesIncluded)
{
    auto graph = preparedGraph (1);
    // Taps are numbered by occupied slot and not by slot number: slots 1, 4 and 6 fill taps 0, 1
    // and 2.
    graph->setSlotProcessor (1, gainPlugin (1, 2.0f));
    graph->setSlotProcessor (4, gainPlugin (1, 3.0f));
    graph->setSlotProcessor (6, gainPlugin (1, 5.0f));
    graph->anyTapWanted = true;

    for (int k = 0; k < 3; ++k)
        graph->tapWanted[(size_t) k] = true;

    auto buffer = chainBlock (1, 256, 0.01f);
    run (*graph, buffer);
    EXPECT_EQ (graph->loadedSlotCount.load(), 3);
    // Each tap holds the signal after its slot: 0.01 x 2 = 0.02, then x 3 = 0.06, then x 5 = 0.30.
    EXPECT_NEAR (graph->tapBuffers[0].getSample (0, 9), 0.02f, 1.0e-6f);
    EXPECT_NEAR (graph->tapBuffers[1].getSample (0, 9), 0.06f, 1.0e-6f);
    EXPECT_NEAR (graph->tapBuffers[2].getSample (0, 9), 0.30f, 1.0e-6f);

    graph->slotNodes[1]->setBypassed (true);
    auto again = chainBlock (1, 256, 0.01f);
    run (*graph, again);
    // The bypassed slot still counts, so the later taps keep their numbers. Tap 0 now shows the
    // untouched input of 0.01, and tap 1 shows 0.03.
    EXPECT_EQ (graph->loadedSlotCount.load(), 3);
    EXPECT_NEAR (graph->tapBuffers[0].getSample (0, 9), 0.01f, 1.0e-6f);
    EXPECT_NEAR (graph->tapBuffers[1].getSample (0, 9), 0.03f, 1.0e-6f);
    EXPECT_NEAR (again.getSample (0, 9), 0.15f, 1.0e-6f);
}

//==============================================================================
TEST (ChannelGraphBlock, OverlongBlocksRunInPiecesThatFitTheBuffers)
{
    auto graph = preparedGraph (2);
    // The graph was prepared for 256 samples but has room for 512, and this capacity is what
    // decides where a longer block is cut.
    ASSERT_EQ (graph->getBlockCapacity(), 512);

    std::vector<int> eventPositions;
    graph->setSlotProcessor (0, std::make_unique<ScriptedProcessor> (2, 2,
                                                                     [&] (juce::AudioBuffer<float>& b, juce::MidiBuffer& midi)
                                                                     {
                                                                         for (const auto event : midi)
                                                                             eventPositions.push_back (event.samplePosition);
                                                                         b.applyGain (2.0f);
                                                                     }));
    auto* plugin = dynamic_cast<ScriptedProcessor*> (graph->getSlotProcessor (0));
    ASSERT_NE (plugin, nullptr);
    graph->setLatencyReserveSamples (100);
    graph->anyTapWanted = true;
    graph->tapWanted[0] = true;

    // 1500 samples are cut into pieces of 512, 512 and 476.
    constexpr int n = 1500;
    auto buffer = chainBlock (2, n);

    // Each sample has a value of its own, so a sample lost, repeated or moved at a cut shows up as
    // a wrong value.
    for (int i = 0; i < n; ++i)
        buffer.setSample (0, i, (float) (i + 1) / n);

    juce::MidiBuffer midi;
    for (const auto position : { 10, 700, 1400 })
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), position);

    graph->processBlock (buffer, midi);

    EXPECT_EQ (plugin->blocks, 3);
    EXPECT_EQ (plugin->longestBlock, 512);
    // Each event must reach the plugin once, counted from the start of its own piece: 700 becomes
    // 188 in the second, and 1400 becomes 376 in the third.
    EXPECT_EQ (eventPositions, (std::vector<int> { 10, 700 - 512, 1400 - 1024 }));

    // Delayed by the padding without a seam between the pieces.
    EXPECT_EQ (buffer.getMagnitude (0, 0, 100), 0.0f);

    // With 100 samples of padding, output i is input i - 100, whose value is (i - 99) / 1500,
    // doubled by the plugin.
    for (int i = 100; i < n; ++i)
        ASSERT_NEAR (buffer.getSample (0, i), 2.0f * (float) (i - 99) / n, 1.0e-6f) << "sample " << i;

    // The tap holds what fits of the block, in place.
    EXPECT_NEAR (graph->tapBuffers[0].getSample (0, 511), 2.0f * 512.0f / n, 1.0e-6f);
}

TEST (ChannelGraphBlock, SteadyStateBlocksAllocateNothing)
{
    // Both switches are declared before the graph because it reads them through pointers while it
    // runs.
    std::atomic<bool> nanInfSwitch { true };
    std::atomic<bool> timingSwitch { true };
    auto graph = preparedGraph (2);
    graph->nanInfSwitch = &nanInfSwitch;
    graph->slotTimingSwitch = &timingSwitch;

    graph->setSlotProcessor (0, gainPlugin (2, 0.9f));
    graph->setSlotProcessor (1, gainPlugin (1, 1.1f)); // mono plugin: scratch path
    graph->setSlotProcessor (2, std::make_unique<ScriptedProcessor> (2, 2, gainOf (1.0f), 2)); // sidechain
    graph->setSlotProcessor (3, std::make_unique<DelayProcessor> (2, 32));
    graph->setSlotProcessor (4, std::make_unique<ScriptedProcessor> (2, 2,
                                                                     [] (juce::AudioBuffer<float>& b, juce::MidiBuffer&)
                                                                     { b.setSample (1, 3, std::numeric_limits<float>::infinity()); }));
    graph->setLatencyReserveSamples (500);
    // The blocks below add up to 43248 samples, so the bypass of slot 0 is still holding at the
    // end and its path is part of the measurement.
    graph->timeBypassRemaining[0] = 48000;
    graph->anyTapWanted = true;

    for (auto& wanted : graph->tapWanted)
        wanted = true;

    auto block = chainBlock (2, 256, 0.1f, 0.2f);
    auto longBlock = chainBlock (2, 1300, 0.1f, 0.2f);
    juce::MidiBuffer midi;
    // The room for events is reserved up front; otherwise the notes added inside the loop could
    // allocate and be counted against the graph.
    midi.ensureSize (1024);

    const auto runBlocks = [&] (int count)
    {
        for (int k = 0; k < count; ++k)
        {
            midi.clear();
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 100);
            midi.addEvent (juce::MidiMessage::noteOn (1, 62, 0.5f), 900);
            // The mute changes after every 7 blocks, so ramps in both directions fall within the
            // measured part.
            graph->getMute().muted = (k / 7) % 2 == 1;
            // Every tenth block has 1300 samples and is cut into pieces of 512, 512 and 276; the
            // note at 900 then lies in the second of them.
            graph->processBlock (k % 10 == 9 ? longBlock : block, midi);
        }
    };

    // These blocks are not measured. They already include two changes of the mute and two long
    // blocks, so whatever is set up on first use is in place before the trap.
    runBlocks (20);

    {
        ko::test::AllocationTrap trap;
        runBlocks (100);
        EXPECT_EQ (trap.count(), 0u) << trap.describe();
    }

    // These checks show that the measured blocks really took the scrub and timing paths. Without
    // them a count of 0 allocations could simply mean that the work was skipped.
    EXPECT_TRUE (graph->slotNanInfTripped[4].load());
    EXPECT_GT (graph->slotCpuAvgPercent[0].load(), 0.0f);
    EXPECT_EQ (graph->loadedSlotCount.load(), 5);
}

// Each slot's CPU figure is its own plugin's share of the block period: a light plugin
// right after a heavy one, or after an empty slot, is not charged the heavy one's time.
TEST (ChannelGraphChain, SlotFiguresFollowEachPluginsOwnTime)
{
    const auto busyFor = [] (std::chrono::microseconds length)
    {
        return [length] (juce::AudioBuffer<float>&, juce::MidiBuffer&)
        {
            // Spinning on the clock, unlike sleeping, ends close to the wanted time and does not
            // stop before it, which gives the figures below a firm lower bound.
            const auto end = std::chrono::steady_clock::now() + length;

            while (std::chrono::steady_clock::now() < end)
            {
            }
        };
    };

    auto graph = preparedGraph (1);
    // Slot 1 follows the heavy slot 0 directly, slot 3 comes after the empty slot 2, and slot 5
    // follows the heavy slot 4.
    graph->setSlotProcessor (0, std::make_unique<ScriptedProcessor> (1, 1, busyFor (std::chrono::microseconds (500))));
    graph->setSlotProcessor (1, gainPlugin (1, 0.5f));
    graph->setSlotProcessor (3, gainPlugin (1, 0.5f));
    graph->setSlotProcessor (4, std::make_unique<ScriptedProcessor> (1, 1, busyFor (std::chrono::microseconds (250))));
    graph->setSlotProcessor (5, gainPlugin (1, 0.5f));

    auto block = chainBlock (1, 256, 0.1f);

    // 150 blocks are 0.8 s of audio, time for the averages to settle close to their final values.
    for (int k = 0; k < 150; ++k)
        run (*graph, block);

    // A block of 256 at 48 kHz lasts about 5333 microseconds, so 500 of them are about 9.4 percent
    // and 250 are about 4.7.
    const auto periodShare = [] (double micros) { return (float) (micros / (256.0 / 48000.0 * 1.0e6) * 100.0); };

    // The factor of 0.99 allows for an average that is still a little below its final value.
    EXPECT_GE (graph->slotCpuAvgPercent[0].load(), periodShare (500.0) * 0.99f);
    EXPECT_GE (graph->slotCpuAvgPercent[4].load(), periodShare (250.0) * 0.99f);

    // The limit is about 2.8 percent. That is below the share of either heavy plugin, so a light
    // slot charged with a neighbour's time would exceed it, while leaving room for small delays of
    // the machine.
    for (const int light : { 1, 3, 5 })
        EXPECT_LT (graph->slotCpuAvgPercent[(size_t) light].load(), periodShare (150.0)) << "slot " << light;
}
