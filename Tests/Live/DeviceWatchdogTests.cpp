/*
 * Runs the audio engine against a JACK server that the tests start and stop, and tells two
 * failures apart: a server that goes away and a plugin that blocks the audio thread. The fixture
 * starts the server, then the engine, and waits until device changes count. The first test expects
 * silence until the server is back; the second expects a single report and no silencing. Both
 * judge by log lines, read while the message loop is pumped. A table test covers the comparison of
 * device names.
 */
#include <gtest/gtest.h>

#include "App/SettingsOptions.h"
#include "Rack/AudioEngine.h"
#include "Support/HomeTest.h"
#include "Support/JackServer.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"
#include "Support/TestProcessor.h"
#include "../Rack/RackFixture.h"

#include <thread>

namespace
{
using namespace std::chrono_literals;

// Sleeps inside its block once, on request: a plugin hanging the audio thread.
class HangingProcessor : public ko::test::TestProcessor<>
{
public:
    HangingProcessor()
        : ko::test::TestProcessor<> (BusesProperties()
                                         .withInput ("In", juce::AudioChannelSet::stereo())
                                         .withOutput ("Out", juce::AudioChannelSet::stereo()))
    {
    }

    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override
    {
        // The exchange clears the request as it reads it, so one block sleeps and the blocks after
        // it return at once.
        if (hangRequested.exchange (false))
            std::this_thread::sleep_for (5s);
    }

    std::atomic<bool> hangRequested { false };
};

class DeviceWatchdog : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (jack.start (48000, 256)) << jack.log();
        properties.setStorageParameters (ko::settingsOptions());
        engine = std::make_unique<ko::AudioEngine> (properties, true);
        ASSERT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr);
        // Past the start-up grace period, so device changes are judged.
        ko::test::pumpMessagesFor (3200);
    }

    // The engine goes first, while the server, the properties and the log capture it was running
    // with still exist.
    void TearDown() override { engine.reset(); }

    bool waitForLine (const juce::String& text, int timeoutMs)
    {
        return ko::test::pumpUntil ([&] { return log.contains (text); }, timeoutMs);
    }

    int linesContaining (const juce::String& text) const
    {
        int count = 0;
        for (const auto& line : log.snapshot())
            count += line.contains (text) ? 1 : 0;
        return count;
    }

    ko::test::LogCapture log;
    ko::test::JackServer jack;
    juce::ApplicationProperties properties;
    std::unique_ptr<ko::AudioEngine> engine;
};
} // namespace

TEST_F (DeviceWatchdog, LostDeviceIsSilencedAndRecoveredWhenItReturns)
{
    jack.stop();
    ASSERT_TRUE (waitForLine ("[AUDIO] Device lost - entering silent recovery.", 10000));
    EXPECT_TRUE (engine->rackEngine.outputSilenced.load());

    ASSERT_TRUE (jack.startAgain()) << jack.log();
    ASSERT_TRUE (waitForLine ("[AUDIO] Device recovered", 15000));
    EXPECT_FALSE (engine->rackEngine.outputSilenced.load());

    // Audio flows again: the device calls back.
    const int before = engine->heartbeatCount.load();
    // Counted from a value read after the recovery line, so heartbeats from before the loss cannot
    // satisfy it; at least 11 new ones are needed.
    EXPECT_TRUE (ko::test::pumpUntil ([&] { return engine->heartbeatCount.load() > before + 10; }, 5000));
}

TEST_F (DeviceWatchdog, PluginHangingTheAudioThreadIsNotADeviceLoss)
{
    auto hanging = std::make_unique<HangingProcessor>();
    // Ownership moves into the rack on the next line; the raw pointer stays usable as long as the
    // rack keeps the processor.
    auto* processor = hanging.get();
    ko::test::addRoutedChannel (engine->rackEngine, ko::RackChannel::stereo, 0, 0, std::move (hanging));
    ko::test::pumpMessagesFor (300);

    processor->hangRequested = true;
    ASSERT_TRUE (waitForLine ("stuck INSIDE a plugin's processBlock", 8000));
    // Keeps watching after the first report, so that a repeated report or a late device loss would
    // show up in the counts below.
    ko::test::pumpMessagesFor (3500);

    EXPECT_EQ (linesContaining ("stuck INSIDE a plugin's processBlock"), 1);
    EXPECT_EQ (linesContaining ("[AUDIO] Device lost"), 0);
    EXPECT_FALSE (engine->rackEngine.outputSilenced.load());
}

TEST (DeviceNames, RelatedOnlyThroughSignificantWords)
{
    struct Case
    {
        const char* a;
        const char* b;
        bool related;
    };
    // Sharing "USB" and "Audio", or "Built-in", does not relate two names, while "scarlett" does,
    // across case and underscores. An empty name is related to nothing here.
    const Case cases[] = {
        { "Studio Mixer USB", "Studio Mixer USB (2)", true },
        { "USB Audio Device", "My USB Audio", false },
        { "Focusrite_Scarlett-18i20", "scarlett 2i2", true },
        { "Built-in Audio", "Built-in Output", false },
        { "", "Studio", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (ko::AudioEngine::areNamesRelated (c.a, c.b), c.related) << c.a << " / " << c.b;
}
