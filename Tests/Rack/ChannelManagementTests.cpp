#include "RackFixture.h"

#include "Support/LogCapture.h"
#include "Support/MessagePump.h"
#include "Support/RealSignals.h"

#include "Foundation/Localization.h"
#include "Foundation/SehGuard.h"
#include "Live/WatchdogConfig.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace
{
using ko::RackChannel;
using ko::SidechainRoute;
using ko::test::addRoutedChannel;
using ko::test::GainProcessor;
using ko::test::putInSlot;

using Routing = RackChannel::RoutingPath;

/** Counts its destructions, so a test sees which plugins were really unloaded. */
class CountedGain : public GainProcessor
{
public:
    CountedGain (int numChannels, std::atomic<int>& destroyedCount)
        : GainProcessor (numChannels),
          destroyed (destroyedCount)
    {
    }
    ~CountedGain() override { destroyed.fetch_add (1); }

    std::atomic<int>& destroyed;
};

/** A plugin whose destructor writes through a null pointer: a real SIGSEGV. */
class FaultingDestructor : public GainProcessor
{
public:
    FaultingDestructor()
        : GainProcessor (1)
    {
    }

    ~FaultingDestructor() override { ko::test::writeThroughNull(); }
};

/** Mono in and out plus a mono sidechain bus; remembers the sidechain level it was fed. */
class SidechainReader : public ko::test::TestProcessor<>
{
public:
    SidechainReader()
        : ko::test::TestProcessor<> (BusesProperties()
                                         .withInput ("In", juce::AudioChannelSet::mono(), true)
                                         .withOutput ("Out", juce::AudioChannelSet::mono(), true)
                                         .withInput ("Sidechain", juce::AudioChannelSet::mono(), true))
    {
    }

    const juce::String getName() const override { return "SidechainReader"; }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        if (buffer.getNumChannels() > 1)
            fed.store (buffer.getSample (1, buffer.getNumSamples() / 2));
    }

    std::atomic<float> fed { -1.0f };
};

class ChannelManagement : public ko::test::RackFixture
{
protected:
    /** Re-prepares the rack for a device with these channel counts. */
    void useDevice (int inputs, int outputs)
    {
        rack->deviceInputs = inputs;
        rack->deviceOutputs = outputs;
        rack->deviceCountsKnown = true;
        rack->prepareToPlay (48000.0, 256);
    }

    /** A block of `channels` device channels where input i holds levels[i] (0 beyond). */
    static juce::AudioBuffer<float> blockWithLevels (int channels, const std::vector<float>& levels)
    {
        juce::AudioBuffer<float> buffer (channels, 256);
        buffer.clear();

        for (int c = 0; c < channels && c < (int) levels.size(); ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), levels[(size_t) c], 256);

        return buffer;
    }

    void setRouting (RackChannel& channel, Routing a, Routing b)
    {
        const juce::ScopedLock lock (rack->getCallbackLock());
        channel.paths[0] = a;
        channel.paths[1] = b;
    }

    static Routing routingOf (const RackChannel& channel, int path) { return channel.paths[(size_t) path]; }
};

void expectRouting (const Routing& actual, int firstIn, int firstOut, int secondIn, int secondOut)
{
    EXPECT_EQ (actual.firstInputCh.load(), firstIn);
    EXPECT_EQ (actual.firstOutputCh.load(), firstOut);
    EXPECT_EQ (actual.secondInputCh.load(), secondIn);
    EXPECT_EQ (actual.secondOutputCh.load(), secondOut);
}

//==============================================================================
// Free device channels: occupied runs on path A, on path B only once it is materialised,
// within the device's counts once known and 64 channels before.
TEST_F (ChannelManagement, FirstFreeChannelsFollowOccupiedPathsAndDeviceCounts)
{
    struct Existing
    {
        RackChannel::ChannelType type;
        int inA, outA, inB, outB;
    };

    struct Case
    {
        const char* what;
        int inputs, outputs;
        bool countsKnown, pathB;
        std::vector<Existing> existing;
        int width, expectedIn, expectedOut;
    };

    const Case cases[] = {
        { "stereo on 0-1 and mono on 2: the next stereo starts at 3",
          8,
          8,
          true,
          false,
          { { RackChannel::stereo, 0, 0, 0, 0 }, { RackChannel::mono, 2, 2, 2, 2 } },
          2,
          3,
          3 },
        { "2 outputs taken by a stereo channel: input 2, no output",
          8,
          2,
          true,
          false,
          { { RackChannel::stereo, 0, 0, 0, 0 } },
          1,
          2,
          -1 },
        { "path B not materialised: only path A occupies",
          8,
          8,
          true,
          false,
          { { RackChannel::mono, 0, 0, 1, 1 } },
          1,
          1,
          1 },
        { "path B materialised: both paths occupy", 8, 8, true, true, { { RackChannel::mono, 0, 0, 1, 1 } }, 1, 2, 2 },
        { "a one-channel gap is too narrow for a stereo run",
          8,
          8,
          true,
          false,
          { { RackChannel::mono, 1, 1, 1, 1 } },
          2,
          2,
          2 },
        { "an unrouted channel occupies nothing",
          8,
          8,
          true,
          false,
          { { RackChannel::stereo, -1, -1, -1, -1 } },
          2,
          0,
          0 },
        { "counts unknown: 64 channels whatever the device said",
          2,
          2,
          false,
          false,
          { { RackChannel::stereo, 0, 0, 0, 0 } },
          2,
          2,
          2 },
        { "routing beyond the device is ignored", 2, 2, true, false, { { RackChannel::stereo, 6, 6, 6, 6 } }, 2, 0, 0 },
        { "wider than the device: none", 2, 2, true, false, {}, 3, -1, -1 },
        { "width below 1: channel 0", 2, 2, true, false, { { RackChannel::mono, 0, 0, 0, 0 } }, 0, 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        rack->clearAllChannels();
        useDevice (c.inputs, c.outputs);

        for (const auto& e : c.existing)
        {
            auto& channel = *rack->channels[rack->addChannel (e.type)];
            setRouting (channel, { e.inA, e.outA, e.inA + 1, e.outA + 1 }, { e.inB, e.outB, e.inB + 1, e.outB + 1 });
        }

        rack->deviceCountsKnown = c.countsKnown;
        rack->pathBMaterialised = c.pathB;
        EXPECT_EQ (rack->findFirstFreeInputChannel (c.width), c.expectedIn);
        EXPECT_EQ (rack->findFirstFreeOutputChannel (c.width), c.expectedOut);
    }
}

// A new channel takes the first free run on each side, the same routing on both paths,
// the rack's active path, meters only where it is routed, and a prepared chain that
// carries audio at once.
TEST_F (ChannelManagement, AddedChannelIsRoutedPreparedAndPlays)
{
    useDevice (8, 2);
    ko::test::LogCapture log;

    const auto first = rack->addChannel (RackChannel::stereo);
    EXPECT_EQ (first, 0);
    EXPECT_FALSE (log.contains ("no free physical channels"));

    rack->activeRoutingPath = 1;
    const auto second = rack->addChannel (RackChannel::mono);
    ASSERT_EQ (second, 1);
    ASSERT_EQ (rack->channels.size(), 2);

    const auto lines = log.snapshot();
    EXPECT_TRUE (lines.contains (
        "RackEngine: no free physical channels for 1-ch channel - creating channel with input 3 / no output"))
        << lines.joinIntoString ("\n");

    auto& stereo = *rack->channels[0];
    auto& mono = *rack->channels[1];
    expectRouting (stereo.paths[0], 0, 0, 1, 1);
    expectRouting (stereo.paths[1], 0, 0, 1, 1);
    expectRouting (mono.paths[0], 2, -1, 3, -1);
    expectRouting (mono.paths[1], 2, -1, 3, -1);
    EXPECT_EQ (stereo.activePath.load(), 0);
    EXPECT_EQ (mono.activePath.load(), 1);
    EXPECT_EQ (stereo.type, RackChannel::stereo);
    EXPECT_EQ (stereo.numChannels, 2);
    EXPECT_EQ (stereo.graph->numChannels, 2);
    EXPECT_EQ (mono.graph->numChannels, 1);

    EXPECT_TRUE (mono.graph->getInMeter().enabled.load());
    EXPECT_FALSE (mono.graph->getOutMeter().enabled.load());
    EXPECT_TRUE (stereo.graph->getOutMeter().enabled.load());

    EXPECT_EQ (stereo.graph->getPlayHead(), &rack->tempoPlayHead);
    EXPECT_EQ (stereo.graph->slotTimingSwitch, &rack->slotTimingEnabled);
    EXPECT_EQ (stereo.graph->getSampleRate(), 48000.0);
    EXPECT_EQ (rack->workBuffers.size(), 2u);
    EXPECT_EQ (rack->tasks.size(), 2u);

    // The empty stereo chain passes inputs 1-2 to outputs 1-2; the mono channel feeds no output.
    auto block = blockWithLevels (8, { 0.25f, -0.5f, 0.75f });
    juce::MidiBuffer midi;
    rack->processBlock (block, midi);
    EXPECT_FLOAT_EQ (block.getSample (0, 100), 0.25f);
    EXPECT_FLOAT_EQ (block.getSample (1, 100), -0.5f);
    EXPECT_GT (stereo.graph->getOutMeter().peakLeft.load(), 0.2f);
}

// A channel's chain is handed the rack's NaN/Inf switch when the rack has one.
TEST_F (ChannelManagement, ChainGetsTheWatchdogSwitch)
{
    juce::ApplicationProperties settings;
    juce::PropertiesFile::Options options;
    options.applicationName = "KOStagebay";
    options.filenameSuffix = ".settings";
    options.folderName = ".config/Corradine/KOStagebay";
    settings.setStorageParameters (options);
    ko::WatchdogConfig watchdog (settings);
    rack->watchdogConfig = &watchdog;

    auto& channel = *rack->channels[rack->addChannel (RackChannel::mono)];
    EXPECT_EQ (channel.graph->nanInfSwitch, &watchdog.nanInfDetection);

    rack->clearAllChannels();
    rack->watchdogConfig = nullptr;
}

// "Channel N": the count of channels, moved past every label already shown.
TEST_F (ChannelManagement, DefaultNumberSkipsLabelsInUse)
{
    auto& a = *rack->channels[rack->addChannel (RackChannel::mono)];
    auto& b = *rack->channels[rack->addChannel (RackChannel::mono)];
    EXPECT_EQ (a.displayNumber, 1);
    EXPECT_EQ (b.displayNumber, 2);
    EXPECT_EQ (b.getDisplayName(), "Channel 2");

    b.displayNumber = 3; // labels now end in 1 and 3
    auto& c = *rack->channels[rack->addChannel (RackChannel::mono)];
    EXPECT_EQ (c.displayNumber, 4);
    EXPECT_TRUE (c.name.isEmpty());

    a.name = "Channel 5"; // a user's name counts as a label too
    auto& d = *rack->channels[rack->addChannel (RackChannel::mono)];
    EXPECT_EQ (d.displayNumber, 6);
}

// The default name is stored and saved as the channel's name, so it is the same text in
// every language: in Spanish it still reads "Channel N", and only that text holds a number.
TEST_F (ChannelManagement, DefaultNamesAreTheSameTextInEveryLanguage)
{
    struct Spanish
    {
        Spanish() { ko::Localization::installLanguage (ko::Localization::Language::Spanish); }
        ~Spanish() { ko::Localization::installLanguage (ko::Localization::Language::English); }
    } spanish;

    auto& a = *rack->channels[rack->addChannel (RackChannel::mono)];
    EXPECT_EQ (a.getDisplayName(), "Channel 1");

    a.name = "Canal 2"; // a name like any other
    auto& b = *rack->channels[rack->addChannel (RackChannel::mono)];
    EXPECT_EQ (b.getDisplayName(), "Channel 2");

    b.name = "Channel 3";
    auto& c = *rack->channels[rack->addChannel (RackChannel::mono)];
    EXPECT_EQ (c.getDisplayName(), "Channel 4");
}

//==============================================================================
TEST_F (ChannelManagement, DefaultLabelsNameTheInputs)
{
    struct Case
    {
        RackChannel::ChannelType type;
        Routing a, b;
        int path;
        const char* expected;
    };

    const Case cases[] = {
        { RackChannel::mono, { 2, 0, 3, 1 }, { 0, 0, 1, 1 }, 0, "3" },
        { RackChannel::stereo, { 2, 0, 3, 1 }, { 0, 0, 1, 1 }, 0, "3-4" },
        { RackChannel::stereo, { 2, 0, -1, 1 }, { 0, 0, 1, 1 }, 0, "3-0" },
        { RackChannel::stereo, { -1, 0, -1, 1 }, { 0, 0, 1, 1 }, 0, "(stereo, no IO)" },
        { RackChannel::mono, { -1, 0, -1, 1 }, { 0, 0, 1, 1 }, 0, "(mono, no IO)" },
        { RackChannel::mono, { 2, 0, 3, 1 }, { 6, 0, 7, 1 }, 5, "7" },  // above 0: path B
        { RackChannel::mono, { 2, 0, 3, 1 }, { 6, 0, 7, 1 }, -1, "3" }, // below 0: path A
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.expected);
        auto& channel = *rack->channels[rack->addChannel (c.type)];
        setRouting (channel, c.a, c.b);
        EXPECT_EQ (channel.getDisplayNameForPath (c.path), c.expected);
    }
}

// The routing setters change the active path only, switch the meter with it, and take no
// lock when nothing changes.
TEST_F (ChannelManagement, RoutingSettersSwitchMetersAndSkipTheLockWhenUnchanged)
{
    auto& channel = *rack->channels[rack->addChannel (RackChannel::stereo)];
    auto& inMeter = channel.graph->getInMeter();
    auto& outMeter = channel.graph->getOutMeter();

    channel.setFirstInputChannel (-1);
    EXPECT_FALSE (inMeter.enabled.load());
    EXPECT_EQ (channel.getFirstInputCh(), -1);
    EXPECT_EQ (channel.paths[0].secondInputCh.load(), 1); // the second input is left alone
    channel.setFirstInputChannel (0);
    EXPECT_TRUE (inMeter.enabled.load());

    {
        const juce::ScopedLock lock (rack->getCallbackLock());
        channel.activePath = 1;
    }

    channel.setFirstOutputChannel (-7);
    EXPECT_FALSE (outMeter.enabled.load());
    EXPECT_EQ (channel.paths[1].firstOutputCh.load(), -1);
    EXPECT_EQ (channel.paths[0].firstOutputCh.load(), 0);

    // Another thread holds the rack lock: setting the same values again must not wait for it.
    std::promise<void> locked, release;
    auto releaseSignal = release.get_future().share();
    std::thread holder (
        [&]
        {
            const juce::ScopedLock lock (rack->getCallbackLock());
            locked.set_value();
            releaseSignal.wait();
        });
    locked.get_future().wait();

    auto same = std::async (std::launch::async,
                            [&]
                            {
                                channel.setFirstInputChannel (channel.getFirstInputCh());
                                channel.setFirstOutputChannel (-1);
                            });
    const auto returned = same.wait_for (std::chrono::seconds (2)) == std::future_status::ready;
    release.set_value();
    holder.join();
    same.wait();
    EXPECT_TRUE (returned) << "an unchanged setting waited for the rack lock";
}

// Removing a channel reports each occupied slot's node before its plugin is destroyed and
// leaves every weak reference to the channel empty.
TEST_F (ChannelManagement, RemovalReportsSlotNodesFirstAndDetachesWeakReferences)
{
    std::atomic<int> destroyed { 0 };
    addRoutedChannel (*rack, RackChannel::mono, 0, 0);
    auto& channel = addRoutedChannel (*rack, RackChannel::mono, 1, 1, std::make_unique<CountedGain> (1, destroyed));
    putInSlot (*rack, channel, 3, std::make_unique<CountedGain> (1, destroyed));

    EXPECT_EQ (channel.getSlotPluginName (0), "Gain");
    EXPECT_EQ (channel.getSlotPluginName (1), "");
    EXPECT_EQ (channel.getSlotPluginName (8), "");
    EXPECT_EQ (channel.getSlotPluginName (-1), "");

    const std::vector<juce::uint32> expected { channel.slots[0].nodeId, channel.slots[3].nodeId };
    ASSERT_NE (expected[0], 0u);
    ASSERT_NE (expected[1], 0u);

    std::vector<juce::uint32> reported;
    std::vector<int> destroyedWhenReported;
    rack->onNodeRemoved = [&] (juce::AudioProcessorGraph::NodeID id)
    {
        reported.push_back (id.uid);
        destroyedWhenReported.push_back (destroyed.load());
    };

    const juce::WeakReference<RackChannel> weak (&channel);
    rack->removeChannel (1);

    EXPECT_EQ (reported, expected);
    EXPECT_EQ (destroyedWhenReported, (std::vector<int> { 0, 0 }));
    EXPECT_EQ (destroyed.load(), 2);
    EXPECT_EQ (weak.get(), nullptr);
    EXPECT_EQ (rack->channels.size(), 1);
    EXPECT_EQ (rack->workBuffers.size(), 1u);

    rack->removeChannel (5); // out of range: nothing happens
    rack->removeChannel (-1);
    EXPECT_EQ (rack->channels.size(), 1);
    rack->onNodeRemoved = nullptr;
}

//==============================================================================
// Channel indices shift down after a removal, so the routes are rewritten first: a route
// from the removed channel ends, a route from a later channel follows it down.
TEST_F (ChannelManagement, RemovalRewritesEverySidechainRoute)
{
    for (int i = 0; i < 5; ++i)
        addRoutedChannel (*rack, RackChannel::mono, -1, -1);

    struct Route
    {
        int channel, slot;
        SidechainRoute before, after; // after: on the channel's new index
        int channelAfter;
    };

    const Route routes[] = {
        { 4, 0, { 2, SidechainRoute::postSlot2 }, { -1, SidechainRoute::postAll }, 3 },
        { 4, 1, { 3, SidechainRoute::postSlot1 }, { 2, SidechainRoute::postSlot1 }, 3 },
        { 0, 7, { 1, SidechainRoute::preAll }, { 1, SidechainRoute::preAll }, 0 },
        { 1, 2, { 4, SidechainRoute::postAll }, { 3, SidechainRoute::postAll }, 1 },
        { 3, 5, { 0, SidechainRoute::postSlot3 }, { 0, SidechainRoute::postSlot3 }, 2 },
    };

    {
        const juce::ScopedLock lock (rack->getCallbackLock());

        for (const auto& r : routes)
            rack->channels[r.channel]->slots[(size_t) r.slot].sidechain = r.before;
    }

    rack->recomputeOutputTapFlag();
    EXPECT_TRUE (rack->channels[2]->graph->tapWanted[1].load());

    rack->removeChannel (2);
    ASSERT_EQ (rack->channels.size(), 4);

    for (const auto& r : routes)
    {
        const auto route = rack->channels[r.channelAfter]->slots[(size_t) r.slot].sidechain.load();
        EXPECT_EQ (route.sourceChannel, r.after.sourceChannel) << "channel " << r.channel << " slot " << r.slot;
        EXPECT_EQ (route.tap, r.after.tap) << "channel " << r.channel << " slot " << r.slot;
    }

    // The taps follow the new indices: post slot 1 of the channel now at 2, post slot 3 of 0.
    const auto tapsOf = [this] (int channel)
    {
        std::vector<bool> taps;

        for (const auto& wanted : rack->channels[channel]->graph->tapWanted)
            taps.push_back (wanted.load());

        return taps;
    };

    EXPECT_EQ (tapsOf (0), (std::vector<bool> { false, false, true, false, false, false, false, false }));
    EXPECT_EQ (tapsOf (2), (std::vector<bool> { true, false, false, false, false, false, false, false }));
    EXPECT_FALSE (rack->channels[1]->graph->anyTapWanted.load());
    EXPECT_FALSE (rack->channels[3]->graph->anyTapWanted.load());
    EXPECT_TRUE (rack->outputTapNeeded.load());
}

// The audio follows the rewrite: with channel 1 of 6 removed, the reader that was
// channel 3 (now 2) still hears the channel that was 4 (now 3), after its first slot.
TEST_F (ChannelManagement, RemovedChannelLeavesSidechainFedByItsFormerSource)
{
    useDevice (8, 8);
    std::vector<float> levels { 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f };

    for (int i = 0; i < 6; ++i)
        addRoutedChannel (*rack, RackChannel::mono, i, i);

    auto& source = *rack->channels[4];
    putInSlot (*rack, source, 0, std::make_unique<GainProcessor> (1, 0.5f));
    putInSlot (*rack, source, 1, std::make_unique<GainProcessor> (1, 0.5f));

    auto readerPlugin = std::make_unique<SidechainReader>();
    auto& reader = *readerPlugin;
    putInSlot (*rack, *rack->channels[3], 2, std::move (readerPlugin));

    {
        const juce::ScopedLock lock (rack->getCallbackLock());
        rack->channels[3]->slots[2].sidechain = SidechainRoute { 4, SidechainRoute::postSlot1 };
        rack->channels[5]->slots[0].sidechain = SidechainRoute { 1, SidechainRoute::postAll };
    }

    rack->recomputeOutputTapFlag();

    const auto runBlocks = [&]
    {
        juce::MidiBuffer midi;

        for (int b = 0; b < 3; ++b) // a tap is read one block later
        {
            auto block = blockWithLevels (8, levels);
            rack->processBlock (block, midi);
        }
    };

    runBlocks();
    EXPECT_FLOAT_EQ (reader.fed.load(), 0.5f * 0.5f);

    rack->removeChannel (1);
    ASSERT_EQ (rack->channels.size(), 5);
    EXPECT_EQ (rack->channels[2]->slots[2].sidechain.load(), (SidechainRoute { 3, SidechainRoute::postSlot1 }));
    EXPECT_EQ (rack->channels[4]->slots[0].sidechain.load(), SidechainRoute {});

    // Louder inputs now: a tap left stale by taps recomputed on the old indices would
    // still read the earlier level.
    reader.fed = -1.0f;
    levels = { 0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 1.2f };
    runBlocks();
    EXPECT_FLOAT_EQ (reader.fed.load(), 1.0f * 0.5f);
}

//==============================================================================
// A plugin that faults in its destructor costs only itself: the fault is logged, the other
// plugins are unloaded, the rack ends empty and goes on working.
TEST_F (ChannelManagement, TeardownFaultIsCaughtLoggedAndTheRackEndsEmpty)
{
    if (! ko::test::realSignalsAllowed)
        GTEST_SKIP() << "raises a real SIGSEGV; runs outside the sanitizer builds";

    ko::SehGuard::installProcessFaultHandlers();
    std::atomic<int> destroyed { 0 };

    addRoutedChannel (*rack, RackChannel::mono, 0, 0, std::make_unique<CountedGain> (1, destroyed));
    auto& faulty = addRoutedChannel (*rack, RackChannel::mono, 1, 1, std::make_unique<CountedGain> (1, destroyed));
    putInSlot (*rack, faulty, 2, std::make_unique<FaultingDestructor>());
    addRoutedChannel (*rack, RackChannel::stereo, 2, 2, std::make_unique<CountedGain> (2, destroyed));
    rack->activeRoutingPath = 1;
    rack->pathBMaterialised = true;

    int reported = 0;
    rack->onNodeRemoved = [&] (juce::AudioProcessorGraph::NodeID) { ++reported; };

    {
        ko::test::LogCapture log;
        rack->clearAllChannels();

        const auto lines = log.snapshot();
        int faults = 0;

        for (const auto& line : lines)
        {
            if (line.startsWith ("[Teardown]"))
            {
                ++faults;
                EXPECT_EQ (line,
                           "[Teardown] a plugin faulted while unloading (caught, host survives): "
                               + juce::String (juce::CharPointer_UTF8 (
                                   "hardware fault (POSIX signal) \xe2\x80\x94 plugin discarded")));
            }
        }

        EXPECT_EQ (faults, 1) << lines.joinIntoString ("\n");
    }

    EXPECT_TRUE (rack->channels.isEmpty());
    EXPECT_TRUE (rack->workBuffers.empty());
    EXPECT_EQ (destroyed.load(), 3);
    EXPECT_EQ (reported, 4);
    EXPECT_EQ (rack->activeRoutingPath, 0);
    EXPECT_FALSE (rack->pathBMaterialised);
    EXPECT_FALSE (rack->outputTapNeeded.load());
    rack->onNodeRemoved = nullptr;

    // The host goes on: the message loop runs (the framework's timers included) and a new
    // channel plays.
    ko::test::pumpMessagesFor (700);
    addRoutedChannel (*rack, RackChannel::mono, 0, 0, std::make_unique<GainProcessor> (1, 0.5f));
    auto block = deviceBlock (256, 0.5f);
    process (block);
    EXPECT_FLOAT_EQ (block.getSample (0, 10), 0.25f);
}

//==============================================================================
TEST_F (ChannelManagement, RestoreRebuildsChannelsFromARackElement)
{
    useDevice (8, 8);
    rack->activeRoutingPath = 1;
    addRoutedChannel (*rack, RackChannel::mono, 0, 0, std::make_unique<GainProcessor> (1));

    const auto xml = juce::parseXML (R"(
        <rack pathBMaterialised="1">
          <Channel type="stereo" firstInputCh="2" firstOutputCh="4" monoInputLink="1">
            <pathb firstInputCh="6" secondOutputCh="-3"/>
          </Channel>
          <Note text="ignored"/>
          <CHANNEL type="mono" firstInputCh="-5" secondInputCh="3"/>
          <Channel/>
        </rack>)");
    ASSERT_NE (xml, nullptr);

    ko::test::LogCapture log;
    ASSERT_TRUE (rack->restoreFromXml (*xml));
    EXPECT_FALSE (log.contains ("not a number")) << log.snapshot().joinIntoString ("\n");
    ASSERT_EQ (rack->channels.size(), 3);
    EXPECT_EQ (rack->activeRoutingPath, 0);
    EXPECT_TRUE (rack->pathBMaterialised);

    const auto& stereo = *rack->channels[0];
    EXPECT_EQ (stereo.type, RackChannel::stereo);
    expectRouting (stereo.paths[0], 2, 4, 3, 5);
    expectRouting (stereo.paths[1], 6, 4, 7, -1);
    EXPECT_TRUE (stereo.monoInputLink.load());
    EXPECT_EQ (stereo.activePath.load(), 0);

    // -5 reads as none; its given second input stays; its output is the automatic one.
    const auto& unrouted = *rack->channels[1];
    EXPECT_EQ (unrouted.type, RackChannel::mono);
    expectRouting (unrouted.paths[0], -1, 0, 3, 1);
    expectRouting (unrouted.paths[1], -1, 0, 3, 1);
    EXPECT_FALSE (unrouted.graph->getInMeter().enabled.load());
    EXPECT_FALSE (unrouted.monoInputLink.load());

    // No attributes: the first free channels when it was added.
    const auto& automatic = *rack->channels[2];
    EXPECT_EQ (automatic.type, RackChannel::mono);
    expectRouting (automatic.paths[0], 0, 1, 1, 2);
    expectRouting (automatic.paths[1], 0, 1, 1, 2);
    EXPECT_EQ (automatic.displayNumber, 3);

    // Without the attribute path B is not materialised and only path A occupies.
    const auto plain = juce::parseXML (
        R"(<Rack><Channel firstInputCh="0" firstOutputCh="0"><PathB firstInputCh="1"/></Channel></Rack>)");
    ASSERT_TRUE (rack->restoreFromXml (*plain));
    EXPECT_FALSE (rack->pathBMaterialised);
    EXPECT_EQ (rack->findFirstFreeInputChannel (1), 1);
}

// Bad elements never crash the rack: another tag leaves it as it was; unknown types and
// text where a number belongs fall back (mono, 0) with a log line; the result plays.
TEST_F (ChannelManagement, RestoreFallsBackOnBadElements)
{
    useDevice (8, 8);
    addRoutedChannel (*rack, RackChannel::stereo, 2, 2);

    {
        ko::test::LogCapture log;
        const auto session = juce::parseXML ("<Session><Channel type=\"stereo\"/></Session>");
        EXPECT_FALSE (rack->restoreFromXml (*session));
        EXPECT_EQ (rack->channels.size(), 1);
        EXPECT_EQ (rack->channels[0]->getFirstInputCh(), 2);
        EXPECT_TRUE (log.contains (
            "RackEngine: cannot restore from a <Session> element (expected <Rack>) - rack left as it was"));
    }

    struct Case
    {
        const char* what;
        const char* xml;
        int channels;
        RackChannel::ChannelType type;
        int firstIn, firstOut;
        const char* logged;
    };

    const Case cases[] = {
        { "unknown type", R"(<Rack><Channel type="quad" firstInputCh="4" firstOutputCh="4"/></Rack>)", 1,
          RackChannel::mono, 4, 4, "RackEngine: restored channel 1 has type \"quad\" - restored as mono" },
        { "type is exact", R"(<Rack><Channel type="Stereo" firstInputCh="4"/></Rack>)", 1, RackChannel::mono, 4, 0,
          "restored as mono" },
        { "not a number", R"(<Rack><Channel firstInputCh="left" firstOutputCh="7"/></Rack>)", 1, RackChannel::mono, 0,
          7, "RackEngine: restored channel 1 has firstInputCh=\"left\", not a number - read as 0" },
        { "beyond the device", R"(<Rack><Channel type="stereo" firstInputCh="99" firstOutputCh="70"/></Rack>)", 1,
          RackChannel::stereo, 99, 70, nullptr },
        { "the last channel a route can name", R"(<Rack><Channel firstInputCh="1023" firstOutputCh="1024"/></Rack>)",
          1, RackChannel::mono, 1023, -1,
          "RackEngine: restored channel 1 has firstOutputCh=\"1024\", beyond the 1024 device channels a route can "
          "name - read as none" },
        { "beyond an int", R"(<Rack><Channel firstInputCh="99999999999" firstOutputCh="-99999999999x"/></Rack>)", 1,
          RackChannel::mono, -1, -1,
          "RackEngine: restored channel 1 has firstOutputCh=\"-99999999999x\", not a number - read as none" },
        { "no channels", "<Rack/>", 0, RackChannel::mono, 0, 0, nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ko::test::LogCapture log;
        const auto xml = juce::parseXML (c.xml);
        ASSERT_NE (xml, nullptr);
        EXPECT_TRUE (rack->restoreFromXml (*xml));
        ASSERT_EQ (rack->channels.size(), c.channels);

        if (c.channels > 0)
        {
            EXPECT_EQ (rack->channels[0]->type, c.type);
            EXPECT_EQ (rack->channels[0]->getFirstInputCh(), c.firstIn);
            EXPECT_EQ (rack->channels[0]->getFirstOutputCh(), c.firstOut);
        }

        if (c.logged != nullptr)
        {
            EXPECT_TRUE (log.contains (c.logged)) << log.snapshot().joinIntoString ("\n");
        }

        auto block = blockWithLevels (8, { 0.1f, 0.1f, 0.1f, 0.1f, 0.1f });
        juce::MidiBuffer midi;
        rack->processBlock (block, midi);
    }

    // A stereo channel on the last device channel a route can name has no right side; the
    // last number an int holds, and a sidechain source beyond any rack, are none as soon as
    // they are read, on both paths: nothing later counts on from them.
    const auto last = juce::parseXML (R"(<Rack><Channel type="stereo" firstInputCh="1023" firstOutputCh="2147483647">)"
                                      R"(<PathB firstInputCh="2147483647" firstOutputCh="1023"/>)"
                                      R"(<Slot index="0" scSource="2147483647" scTap="preAll"/></Channel></Rack>)");
    ASSERT_TRUE (rack->restoreFromXml (*last));
    const auto& paths = rack->channels[0]->paths;
    const int expected[2][4] = { { 1023, -1, -1, -1 }, { -1, 1023, -1, -1 } };
    for (size_t p = 0; p < 2; ++p)
    {
        SCOPED_TRACE (p == 0 ? "path A" : "path B");
        EXPECT_EQ (paths[p].firstInputCh.load(), expected[p][0]);
        EXPECT_EQ (paths[p].firstOutputCh.load(), expected[p][1]);
        EXPECT_EQ (paths[p].secondInputCh.load(), expected[p][2]);
        EXPECT_EQ (paths[p].secondOutputCh.load(), expected[p][3]);
    }
    EXPECT_EQ (rack->channels[0]->slots[0].sidechain.load(), ko::SidechainRoute {});

    // The search for free device channels for the next channel steps over it.
    EXPECT_EQ (rack->channels[rack->addChannel (RackChannel::stereo)]->getFirstInputCh(), 0);

    auto block = blockWithLevels (8, { 0.1f, 0.1f });
    juce::MidiBuffer midi;
    rack->processBlock (block, midi);
}
} // namespace
