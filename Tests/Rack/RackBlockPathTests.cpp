#include "RackFixture.h"

#include "Support/AllocationTrap.h"
#include "Tuning/RealtimeWorkerPool.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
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

namespace
{
// A gain that takes as long as it is told to.
class SlowGain : public ko::test::GainProcessor
{
public:
    SlowGain() : GainProcessor (1) {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds (micros.load());

        while (std::chrono::steady_clock::now() < end)
        {
        }

        GainProcessor::processBlock (buffer, midi);
    }

    std::atomic<int> micros { 0 };
};
} // namespace

// While detail timing is on, each channel's last processing time is the latest block's,
// not an average that takes dozens of blocks to follow a change; with it off, the figure
// stays as it was.
TEST_F (RackBlockPath, DetailTimingRecordsEachChannelsLastProcessingTime)
{
    auto slow = std::make_unique<SlowGain>();
    auto& micros = slow->micros;
    addStandInChannel (*rack, RackChannel::mono, 0, 0, std::move (slow));

    const auto blockTaking = [&] (int microseconds)
    {
        micros = microseconds;
        auto block = deviceBlock (256, 0.1f);
        process (block);
        return rack->lastProcessMs[0].load();
    };

    rack->detailTimingEnabled = true;
    EXPECT_GE (blockTaking (20000), 19.9f);
    EXPECT_LT (rack->costEma[0].load(), 5.0f) << "the average has barely moved";
    EXPECT_LT (blockTaking (0), 10.0f);
    EXPECT_GE (rack->channelCore[0].load(), 0);
    EXPECT_EQ (rack->channelWorker[0].load(), -1) << "one plugged channel runs on the audio thread";

    rack->detailTimingEnabled = false;
    const auto before = rack->lastProcessMs[0].load();
    EXPECT_EQ (blockTaking (20000), before);
}

// Run serially and untimed, a channel is added to the outputs (and its output tap kept) right
// after its chain; run on the pool or timed in detail, all of them after the chains. Both add in rack order, so the two
// give the same outputs and taps to the bit, a sidechain reading a later channel's
// output of the last block included.
TEST_F (RackBlockPath, SerialAndPooledBlocksGiveTheSameOutputsAndTaps)
{
    if (rack->workerPool == nullptr)
        GTEST_SKIP() << "no worker pool on this machine";

    const float gains[] = { 0.37f, 1.13f, 0.71f, 0.29f, 1.7f };

    RackChannel* reader = nullptr;

    for (int i = 0; i < 5; ++i)
    {
        auto& channel = addStandInChannel (*rack, RackChannel::mono, i % 4, i == 4 ? -1 : i % 2,
                                           std::make_unique<GainProcessor> (1, gains[i]));
        reader = reader != nullptr ? reader : &channel;
    }

    addStandInChannel (*rack, RackChannel::stereo, 2, 0, std::make_unique<GainProcessor> (2, 0.9f));
    {
        const juce::ScopedLock lock (rack->getCallbackLock());
        reader->slots[0].sidechain = { 4, SidechainRoute::postAll };
        reader->graph->slotBusInfo[0].sidechainIns = 1;
    }
    rack->outputTapNeeded = true;

    auto input = deviceBlock (256);

    for (int c = 0; c < numDeviceChannels; ++c)
        for (int n = 0; n < 256; ++n)
            input.setSample (c, n, std::sin (0.013f * (float) (n + 1) * (float) (c + 1)) * 0.8f);

    const auto runThreeBlocks = [&]
    {
        juce::AudioBuffer<float> block;

        for (int run = 0; run < 3; ++run)
        {
            block.makeCopyOf (input);
            process (block);
        }

        return block;
    };

    const auto pooled = runThreeBlocks();
    const auto pooledTaps = rack->tapBuffers;
    const auto pooledFeed = rack->workBuffers[0].getSample (1, 100);
    EXPECT_NE (pooledFeed, 0.0f);
    rack->workerPool.reset();

    // Untimed, each channel is summed right after its chain; timed in detail, after all of
    // them, as its own phase.
    for (const bool detail : { false, true })
    {
        SCOPED_TRACE (detail ? "serial, timed in detail" : "serial");
        rack->detailTimingEnabled = detail;

        for (auto& tap : rack->tapBuffers)
            tap.clear();

        const auto serial = runThreeBlocks();
        EXPECT_GT (maxAbs (serial), 0.5f);
        EXPECT_EQ (rack->workBuffers[0].getSample (1, 100), pooledFeed);

        for (int c = 0; c < numDeviceChannels; ++c)
            EXPECT_EQ (std::memcmp (pooled.getReadPointer (c), serial.getReadPointer (c), 256 * sizeof (float)), 0) << "output " << c;

        ASSERT_EQ (pooledTaps.size(), rack->tapBuffers.size());

        for (size_t i = 0; i < pooledTaps.size(); ++i)
            for (int c = 0; c < pooledTaps[i].getNumChannels(); ++c)
                EXPECT_EQ (std::memcmp (pooledTaps[i].getReadPointer (c), rack->tapBuffers[i].getReadPointer (c), 256 * sizeof (float)), 0)
                    << "tap of channel " << i;
    }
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

// The trap sees the C allocator, which JUCE's buffers use directly, and operator new on
// top of it; on the arming thread and on the pool's workers, not on other threads.
TEST (AllocationTrap, CountsTheCAllocatorOnTheArmingThreadAndOnWorkersOnly)
{
    // Threads made before the trap is armed (making one allocates); each allocates and
    // frees once when released: a bystander, and one marked as a pool worker.
    std::atomic<int> release { 0 }, finished { 0 };
    const auto allocateWhenReleased = [&] (int which, bool asWorker)
    {
        return std::thread ([&, which, asWorker]
                            {
                                if (asWorker)
                                    ko::tlsWorkerIndex = 0;

                                while (release.load() != which)
                                    std::this_thread::yield();

                                void* volatile block = std::malloc (64);
                                std::free (block);
                                ko::tlsWorkerIndex = -1; // the thread's own teardown is not the test's
                                finished = which;
                            });
    };
    auto bystander = allocateWhenReleased (1, false);
    auto worker = allocateWhenReleased (2, true);

    void* volatile block = nullptr;
    juce::HeapBlock<float> heap;
    std::array<int, 16>* volatile object = nullptr;

    struct Step
    {
        const char* what;
        std::function<void()> run;
        bool frees;
    };

    const Step steps[] = {
        { "malloc", [&] { block = std::malloc (100); }, false },
        { "realloc", [&] { block = std::realloc (block, 5000); }, false },
        { "free", [&] { std::free (block); }, true },
        { "calloc", [&] { block = std::calloc (4, 8); }, false },
        { "free after calloc", [&] { std::free (block); }, true },
        { "HeapBlock::malloc", [&] { heap.malloc (256); }, false },
        { "HeapBlock::realloc", [&] { heap.realloc (4096); }, false },
        { "HeapBlock::free", [&] { heap.free(); }, true },
        { "new", [&] { object = new std::array<int, 16>(); }, false },
        { "delete", [&] { delete object; }, true },
    };

    ko::test::AllocationTrap trap;

    for (const auto& step : steps)
    {
        const auto allocations = trap.allocations(), frees = trap.frees();
        step.run();
        EXPECT_GT (step.frees ? trap.frees() - frees : trap.allocations() - allocations, 0u) << step.what;
    }

    const auto allocations = trap.allocations(), frees = trap.frees();
    release = 1;

    while (finished.load() != 1)
        std::this_thread::yield();

    EXPECT_EQ (trap.allocations(), allocations) << "another thread's allocation counted";
    EXPECT_EQ (trap.frees(), frees) << "another thread's free counted";

    release = 2;

    while (finished.load() != 2)
        std::this_thread::yield();

    EXPECT_EQ (trap.allocations() - allocations, 1u) << "a worker's allocation not counted";
    EXPECT_EQ (trap.frees() - frees, 1u) << "a worker's free not counted";
    bystander.join();
    worker.join();
}

namespace
{
// Spins for a few microseconds and marks whether a pool worker ran it, so that the
// workers really take part in the blocks under the trap.
class BusyGain : public ko::test::GainProcessor
{
public:
    BusyGain (int numChannels, float g, std::atomic<bool>& ranOnWorker)
        : GainProcessor (numChannels, g), onWorker (ranOnWorker)
    {
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds (30);

        while (std::chrono::steady_clock::now() < end)
        {
        }

        if (ko::tlsWorkerIndex >= 0)
            onWorker = true;

        GainProcessor::processBlock (buffer, midi);
    }

    std::atomic<bool>& onWorker;
};

// A slot plugin with a stereo sidechain bus (the chain's wide path) that takes MIDI,
// mixes its sidechain in and remembers the MIDI it saw and the longest block.
class SidechainInstrument : public ko::test::TestProcessor<>
{
public:
    explicit SidechainInstrument (int numChannels)
        : ko::test::TestProcessor<> (
            BusesProperties()
                .withInput ("In", juce::AudioChannelSet::canonicalChannelSet (numChannels), true)
                .withInput ("Sidechain", juce::AudioChannelSet::stereo(), true)
                .withOutput ("Out", juce::AudioChannelSet::canonicalChannelSet (numChannels), true))
    {
    }

    bool acceptsMidi() const override { return true; }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        const auto mainChannels = getMainBusNumInputChannels();

        for (int c = 0; c < mainChannels && mainChannels + 1 < buffer.getNumChannels(); ++c)
            buffer.addFrom (c, 0, buffer, mainChannels + (c % 2), 0, buffer.getNumSamples(), 0.1f);

        longestBlock = std::max (longestBlock.load(), buffer.getNumSamples());

        for (const auto event : midi)
        {
            const auto k = (size_t) eventsSeen.fetch_add (1);

            if (k < positions.size())
                positions[k] = event.samplePosition;
        }
    }

    std::atomic<int> longestBlock { 0 };
    std::atomic<int> eventsSeen { 0 };
    std::array<int, 64> positions {};
};

std::atomic<bool> scrubNonFinite { true };

// The fixture prepares blocks of 256 samples; every buffer of the block path holds twice
// that, and no plugin is handed more than the prepared length.
constexpr int preparedBlock = 256;
constexpr int preparedCapacity = 2 * preparedBlock;
} // namespace

// The block path allocates and frees nothing once the rack is prepared, at any block size
// up to the buffers' capacity: 8 channels on the worker pool with MIDI, sidechains at
// every kind of tap, every test signal and every switch of the device thread on.
TEST_F (RackBlockPath, BlocksOfChangingSizesAllocateNothing)
{
    std::atomic<bool> ranOnWorker { false };
    std::vector<SidechainInstrument*> instruments;

    const int taps[] = { SidechainRoute::postAll, SidechainRoute::preAll, SidechainRoute::postSlot1 };

    for (int i = 0; i < 8; ++i)
    {
        const auto width = i % 2 == 0 ? RackChannel::stereo : RackChannel::mono;
        auto& channel = addStandInChannel (*rack, width, i % 3, i % 3, std::make_unique<BusyGain> ((int) width, 0.9f, ranOnWorker));
        auto instrument = std::make_unique<SidechainInstrument> ((int) width);
        instruments.push_back (instrument.get());
        ko::test::putInSlot (*rack, channel, 1, std::move (instrument));
        channel.hasMidiAcceptingSlot = true;
        channel.graph->nanInfSwitch = &scrubNonFinite;
        channel.graph->timeBypassRemaining[1] = 48000;
        channel.graph->setLatencyReserveSamples (i * 40); // the padding's delay line

        const juce::ScopedLock lock (rack->getCallbackLock());
        channel.slots[1].sidechain = { (i + 1) % 8, taps[i % 3] };
    }

    rack->recomputeOutputTapFlag();
    ASSERT_TRUE (rack->outputTapNeeded.load());
    ASSERT_EQ (rack->channels[0]->graph->slotBusInfo[1].sidechainIns, 2);

    RackLoopSource loop;
    loop.buffer.setSize (1, 300);
    loop.buffer.clear();
    loop.generation = 1;
    rack->loopSource = &loop;
    rack->detailTimingEnabled = true;
    rack->histogramEnabled = true;
    rack->discontinuityDetect = true;
    rack->probe.resetAndArm (48000.0, 256, 1.0e9);

    auto device = deviceBlock (preparedCapacity, 0.1f);
    juce::MidiBuffer midi;
    midi.ensureSize (2048);

    for (int i = 0; i < 32; ++i)
        midi.addEvent (juce::MidiMessage::noteOn (1, 60 + i, 0.5f), i * 16);

    const auto runBlock = [&] (int numSamples, int signal)
    {
        rack->testSignal = signal;
        juce::AudioBuffer<float> block (device.getArrayOfWritePointers(), device.getNumChannels(), numSamples);
        rack->processBlock (block, midi);
    };

    for (int b = 0; b < 4; ++b)
        runBlock (256, b % 5);

    const int sizes[] = { 128, 256, 512, 64, 200, 17, 480, 333, 16, 511, 256, 100 };

    {
        ko::test::AllocationTrap trap;

        for (int round = 0; round < 10; ++round)
        {
            rack->channels[round % 8]->graph->getMute().muted = round % 2 == 0; // a fade under way

            for (size_t k = 0; k < std::size (sizes); ++k)
                runBlock (sizes[k], (int) (round + k) % 5);
        }

        EXPECT_EQ (trap.count(), 0u) << trap.describe();
    }

    EXPECT_EQ (rack->blocksTimed.load(), 4u + 10u * std::size (sizes));
    EXPECT_EQ (instruments[0]->longestBlock.load(), preparedBlock);
    EXPECT_GT (instruments[0]->eventsSeen.load(), 0);

    if (rack->workerPool != nullptr)
    {
        EXPECT_TRUE (ranOnWorker.load()) << "the pool's workers took no task";
    }
}

// A device whose period grew without a new prepare hands the rack a block longer than
// its buffers: it runs in pieces of the prepared length, each with the MIDI of its own
// stretch, and still allocates nothing.
TEST_F (RackBlockPath, BlocksLongerThanTheCapacityRunInPieces)
{
    auto& channel = addStandInChannel (*rack, RackChannel::stereo, 0, 0, std::make_unique<GainProcessor> (2, 0.5f));
    auto instrument = std::make_unique<SidechainInstrument> (2);
    auto& seen = *instrument;
    ko::test::putInSlot (*rack, channel, 1, std::move (instrument));
    channel.hasMidiAcceptingSlot = true;

    const auto length = 2 * preparedCapacity + 276;
    juce::AudioBuffer<float> block (numDeviceChannels, length);

    for (int c = 0; c < numDeviceChannels; ++c)
        for (int i = 0; i < length; ++i)
            block.setSample (c, i, (float) (i % 100) / 100.0f);

    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 100);
    midi.addEvent (juce::MidiMessage::noteOn (1, 62, 0.5f), 900);
    midi.addEvent (juce::MidiMessage::noteOn (1, 64, 0.5f), length - 1);

    {
        ko::test::AllocationTrap trap;
        rack->processBlock (block, midi);
        EXPECT_EQ (trap.count(), 0u) << trap.describe();
    }

    for (int i = 0; i < length; ++i)
        ASSERT_NEAR (block.getSample (1, i), 0.5f * (float) (i % 100) / 100.0f, 1.0e-6f) << i;

    EXPECT_EQ (block.getMagnitude (2, 0, length), 0.0f);
    EXPECT_EQ (seen.longestBlock.load(), preparedBlock);
    ASSERT_EQ (seen.eventsSeen.load(), 3);
    EXPECT_EQ (seen.positions[0], 100);
    EXPECT_EQ (seen.positions[1], 900 - 3 * preparedBlock);
    EXPECT_EQ (seen.positions[2], length - 1 - 5 * preparedBlock);
    EXPECT_EQ (rack->tempoPlayHead.timeInSamples.load(), length);
    EXPECT_EQ (rack->blocksTimed.load(), 1u);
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
        rack->detailTimingEnabled = round % 5 == 0;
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

namespace
{
// A MIDI-taking gain with no sidechain bus that remembers, per block it ran, the MIDI
// positions it saw and the play head it was handed.
class RecordingGain : public BusyGain
{
public:
    RecordingGain (float g, std::atomic<bool>& ranOnWorker) : BusyGain (1, g, ranOnWorker) {}

    bool acceptsMidi() const override { return true; }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        BusyGain::processBlock (buffer, midi);
        playHeadSeen = getPlayHead();

        for (const auto event : midi)
            positions.push_back (event.samplePosition); // reserved; few events
    }

    std::vector<int> positions;
    std::atomic<juce::AudioPlayHead*> playHeadSeen { nullptr };
};
} // namespace

// The channels run on the pool fill their own inputs and MIDI in their task: each hears
// its own input and the MIDI of each piece at its place in the piece, at the prepared
// length and in a block longer than the buffers, next to a channel whose plugin takes a
// sidechain (filled before the chains run) fed from another channel's post-slot tap.
TEST_F (RackBlockPath, ChannelsOnThePoolHearTheirOwnInputsAndMidiOfEachPiece)
{
    std::atomic<bool> ranOnWorker { false };
    std::array<RecordingGain*, numDeviceChannels> gains {};

    for (int i = 0; i < numDeviceChannels; ++i)
    {
        auto gain = std::make_unique<RecordingGain> (0.5f, ranOnWorker);
        gain->positions.reserve (64);
        gains[(size_t) i] = gain.get();
        addStandInChannel (*rack, RackChannel::mono, i, i, std::move (gain)).hasMidiAcceptingSlot = true;
    }

    // A fifth channel, output 0, takes channel 1's post-slot-1 tap as its sidechain.
    auto& keyed = addStandInChannel (*rack, RackChannel::mono, -1, 0);
    ko::test::putInSlot (*rack, keyed, 0, std::make_unique<SidechainInstrument> (1));

    {
        const juce::ScopedLock lock (rack->getCallbackLock());
        keyed.slots[0].sidechain = { 1, SidechainRoute::postSlot1 };
    }

    struct Case
    {
        const char* name;
        int length;
        std::vector<int> events, expected; // positions in the block, then as each piece sees them
    };

    const Case cases[] = {
        { "one piece", preparedBlock, { 0, 100, preparedBlock - 1 }, { 0, 100, preparedBlock - 1 } },
        { "pieces", 2 * preparedCapacity + 276, { 100, 900, 2 * preparedCapacity + 275 },
          { 100, 900 - 3 * preparedBlock, 2 * preparedCapacity + 275 - 5 * preparedBlock } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        juce::AudioBuffer<float> block (numDeviceChannels, c.length);

        for (int ch = 0; ch < numDeviceChannels; ++ch)
            for (int i = 0; i < c.length; ++i)
                block.setSample (ch, i, 0.1f * (float) (ch + 1) + 0.001f * (float) (i % 7));

        const auto input = block;

        juce::MidiBuffer midi;
        for (const auto position : c.events)
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), position);

        for (auto* gain : gains)
            gain->positions.clear();

        rack->processBlock (block, midi);

        // Output 0 also carries the keyed channel, silent without an input: the sidechain
        // only adds 0.1 of the tap.
        for (int ch = 1; ch < numDeviceChannels; ++ch)
            for (int i = 0; i < c.length; ++i)
                ASSERT_FLOAT_EQ (block.getSample (ch, i), 0.5f * input.getSample (ch, i)) << "output " << ch << ", sample " << i;

        for (int ch = 0; ch < numDeviceChannels; ++ch)
            EXPECT_EQ (gains[(size_t) ch]->positions, c.expected) << "channel " << ch;
    }

    if (rack->workerPool != nullptr)
    {
        EXPECT_TRUE (ranOnWorker.load()) << "the pool's workers took no task";
    }
}

// Every plugin is handed the rack's play head before its block, again after something
// else gave it another one: switching a slot back on warms its plugin up without one, and
// a plugin moved to another slot or put in place of one keeps getting it.
TEST_F (RackBlockPath, PluginsAreHandedTheRacksPlayHeadAfterPowerCyclesAndSwaps)
{
    std::atomic<bool> ranOnWorker { false };
    auto first = std::make_unique<RecordingGain> (1.0f, ranOnWorker);
    auto second = std::make_unique<RecordingGain> (1.0f, ranOnWorker);
    auto& a = *first;
    auto& b = *second;
    first->positions.reserve (64);
    second->positions.reserve (64);

    auto& channel = addStandInChannel (*rack, RackChannel::mono, 0, 0, std::move (first));
    ko::test::putInSlot (*rack, channel, 1, std::move (second));
    auto* const expected = static_cast<juce::AudioPlayHead*> (&rack->tempoPlayHead);

    const auto runAndCheck = [&] (const char* step)
    {
        a.playHeadSeen = nullptr;
        b.playHeadSeen = nullptr;
        auto block = deviceBlock (256, 0.1f);
        process (block);
        EXPECT_EQ (a.playHeadSeen.load(), expected) << step;
        EXPECT_EQ (b.playHeadSeen.load(), expected) << step;
    };

    runAndCheck ("first block");
    runAndCheck ("second block");

    channel.setSlotPoweredOff (1, true);
    channel.setSlotPoweredOff (1, false); // the warm-up leaves the plugin without a play head
    ASSERT_EQ (b.getPlayHead(), nullptr);
    runAndCheck ("after a power cycle");

    // A drag swaps two slots' nodes: each plugin is handed the play head in its new slot,
    // also one that was given another play head meanwhile.
    {
        const juce::ScopedLock lock (rack->getCallbackLock());
        auto& graph = *channel.graph;
        std::swap (graph.slotNodes[0], graph.slotNodes[1]);
        std::swap (graph.slotBusInfo[0], graph.slotBusInfo[1]);
        a.setPlayHead (nullptr);
    }

    runAndCheck ("after a swap");
}
