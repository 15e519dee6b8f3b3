#include "RackFixture.h"

#include "Support/AllocationTrap.h"
#include "Tuning/RealtimeWorkerPool.h"

#include <cmath>
#include <thread>

using namespace ko;
using ko::test::addStandInChannel;
using ko::test::GainProcessor;

namespace
{
float maxAbs (const juce::AudioBuffer<float>& buffer)
{
    float peak = 0.0f;

    for (int c = 0; c < buffer.getNumChannels(); ++c)
        peak = std::max (peak, buffer.getMagnitude (c, 0, buffer.getNumSamples()));

    return peak;
}
} // namespace

class RackBlockPath : public ko::test::RackFixture
{
};

// The rack only runs blocks of at least 16 samples; shorter ones are silence, and the
// bench's probe counts them as undersize (only while it is armed).
TEST_F (RackBlockPath, BlocksUnderSixteenSamplesAreSilentAndCountedAsUndersize)
{
    addStandInChannel (*rack, RackChannel::mono, 0, 1, std::make_unique<GainProcessor> (1, 0.5f));

    struct Case
    {
        int numSamples;
        bool armed;
        float expectedOut1;
        std::uint64_t undersize, measured;
    };

    for (const auto& c : { Case { 15, false, 0.0f, 0, 0 }, Case { 15, true, 0.0f, 1, 0 }, Case { 16, true, 0.5f, 0, 1 } })
    {
        SCOPED_TRACE (juce::String (c.numSamples) + (c.armed ? " armed" : " disarmed"));

        if (c.armed)
            rack->probe.resetAndArm (48000.0, 256, 1.0e9);
        else
            rack->probe.disarm();

        auto block = deviceBlock (c.numSamples, 1.0f);
        process (block);

        EXPECT_FLOAT_EQ (block.getSample (0, c.numSamples - 1), 0.0f);
        EXPECT_FLOAT_EQ (block.getSample (1, c.numSamples - 1), c.expectedOut1);
        EXPECT_FLOAT_EQ (block.getSample (2, 0), 0.0f);
        EXPECT_EQ (rack->probe.getBlocksInCategory (BlockCategory::undersize), c.undersize);
        EXPECT_EQ (rack->probe.getBlocksInCategory (BlockCategory::measured), c.measured);
        EXPECT_FALSE (rack->inProcessBlock.load());
    }
}

TEST_F (RackBlockPath, EmptyRackIsSilentWritesAZeroTimingAndHoldsThePlayHead)
{
    rack->probe.resetAndArm (48000.0, 256, 1.0e9);
    auto block = deviceBlock (256, 0.7f);
    process (block);

    EXPECT_EQ (maxAbs (block), 0.0f);
    EXPECT_EQ (rack->ringIndex.load(), 1u);
    EXPECT_EQ (rack->getProcessBlockTimingStats().samples, 0u);
    EXPECT_EQ (rack->probe.getBlocksInCategory (BlockCategory::no_work), 1u);
    EXPECT_EQ (rack->tempoPlayHead.timeInSamples.load(), 0);
}

TEST_F (RackBlockPath, RoutesSumsAndSilencesOutputs)
{
    // Two mono channels into output 3 add up; a stereo channel whose input link is on
    // takes both sides from its first input.
    addStandInChannel (*rack, RackChannel::mono, 0, 3, std::make_unique<GainProcessor> (1, 0.25f));
    addStandInChannel (*rack, RackChannel::mono, 1, 3, std::make_unique<GainProcessor> (1, 0.5f));
    auto& linked = addStandInChannel (*rack, RackChannel::stereo, 2, 0);
    linked.monoInputLink = true;

    auto block = deviceBlock (256);
    juce::FloatVectorOperations::fill (block.getWritePointer (0), 1.0f, 256);
    juce::FloatVectorOperations::fill (block.getWritePointer (1), 1.0f, 256);
    juce::FloatVectorOperations::fill (block.getWritePointer (2), 0.2f, 256);
    juce::FloatVectorOperations::fill (block.getWritePointer (3), 0.9f, 256);
    process (block);

    EXPECT_FLOAT_EQ (block.getSample (3, 100), 0.75f);
    EXPECT_FLOAT_EQ (block.getSample (0, 100), 0.2f);
    EXPECT_FLOAT_EQ (block.getSample (1, 100), 0.2f); // not input 3's 0.9
    EXPECT_FLOAT_EQ (block.getSample (2, 100), 0.0f);

    // While the device is lost the output is silent, yet every block is still timed.
    rack->outputSilenced = true;
    const auto timedBefore = rack->blocksTimed.load();
    auto silenced = deviceBlock (256, 1.0f);
    process (silenced);
    EXPECT_EQ (maxAbs (silenced), 0.0f);
    EXPECT_EQ (rack->blocksTimed.load(), timedBefore + 1);
}

// A slot that takes a sidechain gets its feed in the work buffer's channels after the
// channel's own: N + 2s and N + 2s + 1.
TEST_F (RackBlockPath, SidechainFeedsFollowTheSourceWidthAndTap)
{
    auto& stereoSource = addStandInChannel (*rack, RackChannel::stereo, 0, -1);
    auto& monoSource = addStandInChannel (*rack, RackChannel::mono, 2, -1);
    auto& reader = addStandInChannel (*rack, RackChannel::mono, 3, -1);
    juce::ignoreUnused (stereoSource, monoSource);

    struct Case
    {
        const char* what;
        int source, tap, sidechainIns;
        float first, second; // expected feed in work channels 1 and 2
    };

    const float left = 0.4f, right = 0.2f, mono = 0.3f;
    const Case cases[] = {
        { "stereo into a mono sidechain", 0, SidechainRoute::preAll, 1, (left + right) * 0.70710677f, 0.0f },
        { "mono into a stereo sidechain", 1, SidechainRoute::preAll, 2, mono, mono },
        { "stereo into a stereo sidechain", 0, SidechainRoute::preAll, 2, left, right },
        // The source holds no plugin, so postSlot2 falls back to its last block's output.
        { "post slot 2 of an empty source", 1, SidechainRoute::postSlot2, 1, mono, 0.0f },
    };

    rack->outputTapNeeded = true;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        {
            const juce::ScopedLock lock (rack->getCallbackLock());
            reader.slots[0].sidechain = { c.source, c.tap };
            reader.graph->slotBusInfo[0].sidechainIns = c.sidechainIns;
        }

        for (int run = 0; run < 2; ++run) // a post tap reads the previous block: run two
        {
            auto block = deviceBlock (256);
            juce::FloatVectorOperations::fill (block.getWritePointer (0), left, 256);
            juce::FloatVectorOperations::fill (block.getWritePointer (1), right, 256);
            juce::FloatVectorOperations::fill (block.getWritePointer (2), mono, 256);
            process (block);
        }

        const auto& work = rack->workBuffers[2];
        EXPECT_NEAR (work.getSample (1, 17), c.first, 1.0e-6f);
        EXPECT_NEAR (work.getSample (2, 17), c.second, 1.0e-6f);
    }
}

// Test signal 3 is a 0.3 click every tenth of a second, written over input 0 and copied
// to every input.
TEST_F (RackBlockPath, ClickTestSignalReachesEveryInputOncePerTenthOfASecond)
{
    for (const auto rate : { 48000.0, 44100.0 })
    {
        SCOPED_TRACE (rate);
        const auto period = (int) (rate * 0.1);
        rack->channels.clear();
        rack->prepareToPlay (rate, 256);
        rack->clickCounter = 0;

        for (int c = 0; c < numDeviceChannels; ++c)
            addStandInChannel (*rack, RackChannel::mono, c, c);

        rack->testSignal = RackTestSignals::click;
        std::vector<std::vector<int>> clicks (numDeviceChannels);
        const int numBlocks = (2 * period) / 256 + 2;

        for (int b = 0; b < numBlocks; ++b)
        {
            auto block = deviceBlock (256, 0.05f); // device input that must be replaced
            process (block);

            for (int c = 0; c < numDeviceChannels; ++c)
            {
                for (int i = 0; i < 256; ++i)
                {
                    const auto v = block.getSample (c, i);

                    if (v == 0.3f)
                        clicks[(size_t) c].push_back (b * 256 + i);
                    else
                        ASSERT_EQ (v, 0.0f) << "input " << c << " sample " << b * 256 + i;
                }
            }
        }

        for (int c = 0; c < numDeviceChannels; ++c)
            EXPECT_EQ (clicks[(size_t) c], (std::vector<int> { 0, period, 2 * period })) << "input " << c;
    }
}

// The bench's looped buffer may be shorter than a block: it is tiled, never read past
// its end, and every pass over it counts as a wrap.
TEST_F (RackBlockPath, LoopedBufferShorterThanABlockIsTiled)
{
    addStandInChannel (*rack, RackChannel::mono, 0, 0);

    RackLoopSource source;
    source.buffer.setSize (1, 100);

    for (int i = 0; i < 100; ++i)
        source.buffer.setSample (0, i, (float) i / 100.0f);

    source.startFrame = 250; // 250 modulo 100
    source.generation = 1;
    rack->loopSource = &source;
    rack->testSignal = RackTestSignals::loopedBuffer;
    rack->probe.resetAndArm (48000.0, 256, 1.0e9);

    auto block = deviceBlock (256, 0.9f);
    process (block);

    EXPECT_EQ (source.adoptedStartFrame.load(), 50);

    for (int i = 0; i < 256; ++i)
        ASSERT_FLOAT_EQ (block.getSample (0, i), (float) ((50 + i) % 100) / 100.0f) << i;

    EXPECT_EQ (source.wrapCount.load(), 3); // 50..99, 0..99, 0..99, 0..5

    BlockProbe::RecordData record;
    ASSERT_EQ (rack->probe.readRecord (0, record), BlockProbe::ReadResult::ok);
    EXPECT_TRUE (record.hasFlag (BlockProbe::referenceWrapped));

    // Without a buffer, the device input stays.
    rack->loopSource = nullptr;
    auto plain = deviceBlock (256, 0.9f);
    process (plain);
    EXPECT_FLOAT_EQ (plain.getSample (0, 10), 0.9f);
}

// Longest-first ordering of the parallel tasks: dearer chains go first, equal costs in
// channel order.
TEST_F (RackBlockPath, LongestFirstOrderKeepsChannelOrderForEqualCosts)
{
    if (rack->workerPool == nullptr)
        GTEST_SKIP() << "no worker pool on this machine";

    struct Case
    {
        std::vector<float> costs;
        std::vector<int> order;
    };

    const Case cases[] = {
        { { 0.0f, 0.0f }, { 0, 1 } },
        { { 2.0f, 2.0f }, { 0, 1 } },
        { { 1.0f, 3.0f }, { 1, 0 } },
        { { 1.0f, 3.0f, 3.0f, 0.5f }, { 1, 2, 0, 3 } },
    };

    for (const auto& c : cases)
    {
        rack->channels.clear();

        for (size_t i = 0; i < c.costs.size(); ++i)
            addStandInChannel (*rack, RackChannel::mono, 0, 0, std::make_unique<GainProcessor> (1));

        std::copy (c.costs.begin(), c.costs.end(), rack->costEma.begin());
        auto block = deviceBlock (256, 0.1f);
        process (block);

        EXPECT_EQ (rack->lptOrder, c.order);
        EXPECT_EQ (rack->lptOrderCount, (int) c.costs.size());
        EXPECT_NEAR (block.getSample (0, 5), 0.1f * (float) c.costs.size(), 1.0e-6f);
    }

    // With only one channel holding a plugin every chain runs serially, in rack order.
    rack->channels.clear();
    addStandInChannel (*rack, RackChannel::mono, 0, 0, std::make_unique<GainProcessor> (1));
    addStandInChannel (*rack, RackChannel::mono, 1, 1);
    auto block = deviceBlock (256, 0.1f);
    process (block);
    EXPECT_EQ (rack->lptOrderCount, -1);
}

TEST_F (RackBlockPath, PlayHeadHasNoSecondsBeforeTheFirstBlockAndAdvancesAfterIt)
{
    const auto before = rack->tempoPlayHead.getPosition();
    ASSERT_TRUE (before.hasValue());
    EXPECT_FALSE (before->getTimeInSeconds().hasValue());
    EXPECT_EQ (*before->getTimeInSamples(), 0);
    EXPECT_TRUE (before->getIsPlaying());
    EXPECT_EQ (*before->getBpm(), 120.0);
    EXPECT_EQ (rack->getPlayHead(), &rack->tempoPlayHead);

    addStandInChannel (*rack, RackChannel::mono, 0, 0);
    auto block = deviceBlock (480);
    process (block);

    const auto after = rack->tempoPlayHead.getPosition();
    EXPECT_EQ (*after->getTimeInSamples(), 480);
    EXPECT_DOUBLE_EQ (*after->getTimeInSeconds(), 0.01);
    EXPECT_DOUBLE_EQ (*after->getPpqPosition(), 0.02); // 10 ms at 120 bpm
}

TEST_F (RackBlockPath, ProcessorIdentityAndDoublePrecisionSilence)
{
    EXPECT_EQ (rack->getName(), "KO Rack Engine");
    EXPECT_EQ (rack->getProgramName (0), "Default");
    EXPECT_EQ (rack->getProgramName (7), "Default");
    EXPECT_EQ (rack->getNumPrograms(), 1);
    EXPECT_FALSE (rack->hasEditor());
    EXPECT_TRUE (rack->acceptsMidi());
    EXPECT_FALSE (rack->producesMidi());
    EXPECT_EQ (rack->getTotalNumInputChannels(), numDeviceChannels); // prepared for the device

    addStandInChannel (*rack, RackChannel::mono, 0, 0);
    juce::AudioBuffer<double> block (2, 256);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 256; ++i)
            block.setSample (c, i, 0.5);

    juce::MidiBuffer midi;
    rack->processBlock (block, midi);
    EXPECT_TRUE (block.hasBeenCleared());
    EXPECT_EQ (block.getMagnitude (0, 256), 0.0);
    EXPECT_EQ (block.getMagnitude (1, 256), 0.0);
}

// The block path allocates nothing once the rack is prepared: every feature that runs on
// the device thread is switched on here, with the pool dispatching.
TEST_F (RackBlockPath, SteadyStateBlocksAllocateNothing)
{
    for (int i = 0; i < 8; ++i)
    {
        auto& channel = addStandInChannel (*rack, i % 2 == 0 ? RackChannel::stereo : RackChannel::mono, i % 3, i % 3,
                                           std::make_unique<GainProcessor> (i % 2 == 0 ? 2 : 1, 0.9f));
        channel.hasMidiAcceptingSlot = true;
        channel.slots[1].sidechain = { (i + 1) % 8, SidechainRoute::postAll };
        channel.graph->slotBusInfo[1].sidechainIns = 2;
    }

    rack->testSignal = RackTestSignals::pinkNoise;
    rack->outputTapNeeded = true;
    rack->timingDetail = true;
    rack->histogramEnabled = true;
    rack->discontinuityDetect = true;
    rack->probe.resetAndArm (48000.0, 256, 1.0e9);

    auto block = deviceBlock (256, 0.1f);
    juce::MidiBuffer midi;
    midi.ensureSize (1024);

    for (int i = 0; i < 16; ++i)
        midi.addEvent (juce::MidiMessage::noteOn (1, 60 + i, 0.5f), i * 16);

    const auto runBlocks = [&] (int count)
    {
        for (int b = 0; b < count; ++b)
        {
            if (b == count / 2)
                rack->testSignal = RackTestSignals::sine1k;

            rack->processBlock (block, midi);
        }
    };

    runBlocks (8); // first blocks may still settle the order of tasks

    {
        ko::test::AllocationTrap trap;
        runBlocks (64);
        EXPECT_EQ (trap.count(), 0u) << trap.describe();
    }

    EXPECT_GE (rack->blocksTimed.load(), 72u);
    EXPECT_EQ (rack->midiBuffers[0].getNumEvents(), 16);
}

// A device thread runs blocks on the pool while the message side flips every switch the
// diagnostics page and the bench use and reads the figures (meant for the ThreadSanitizer
// build, where any unsynchronised field shows up).
TEST_F (RackBlockPath, SwitchesAndReadOutsWhileBlocksRun)
{
    for (int i = 0; i < 6; ++i)
        addStandInChannel (*rack, RackChannel::stereo, i % 3, i % 3, std::make_unique<GainProcessor> (2, 0.5f));

    std::atomic<bool> running { true };
    std::atomic<int> blocks { 0 };

    std::thread device ([&]
                        {
                            auto block = deviceBlock (256, 0.1f);
                            juce::MidiBuffer midi;

                            while (running.load())
                            {
                                rack->processBlock (block, midi);
                                blocks.fetch_add (1);
                            }
                        });

    RackLoopSource loop;
    loop.buffer.setSize (1, 300);
    loop.buffer.clear();
    loop.generation = 1;

    for (int round = 0; round < 200 || blocks.load() < 200; ++round)
    {
        rack->lptEnabled = round % 3 != 0;
        rack->timingDetail = round % 5 == 0;
        rack->histogramEnabled = round % 2 == 0;
        rack->discontinuityDetect = round % 4 == 0;
        rack->testSignal = round % 5;
        rack->loopSource = round % 7 == 0 ? nullptr : &loop;
        rack->outputTapNeeded = round % 2 == 1;
        rack->tempoPlayHead.bpm = 100.0f + (float) (round % 50);

        if (round % 50 == 0)
            rack->probe.resetAndArm (48000.0, 256, 1.0e9);

        const auto stats = rack->getProcessBlockTimingStats();
        const auto bench = rack->collectBenchmark();
        juce::ignoreUnused (stats, bench, rack->tempoPlayHead.getPosition(), rack->channelWorker[0].load());
        std::this_thread::yield();
    }

    running = false;
    device.join();
    rack->probe.disarm();
    rack->loopSource = nullptr;

    EXPECT_GE (blocks.load(), 200);
    EXPECT_EQ (rack->blocksTimed.load(), (std::uint64_t) blocks.load());
    EXPECT_FALSE (rack->inProcessBlock.load());
}
