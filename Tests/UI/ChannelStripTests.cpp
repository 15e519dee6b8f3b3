/*
 * Tests the channel strip over a whole audio engine without a device, with real plugins in the
 * slots. A test adds a rack channel, may load plugins, builds a strip on it, works the strip's
 * controls or menu handlers, and reads the result from the channel, the session's dirty flag and
 * the recorded alerts. Audio blocks and timer ticks are mostly run by hand, while posted clicks
 * and plugin loads need the message loop. Derived fixtures add a device with named channels or
 * answer the file dialogs. Strips refer to channels, plugin windows and device managers, so they
 * are destroyed before those.
 */
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Foundation/SettingsOptions.h"
#include "Engine/AudioEngine.h"
#include "Support/FakeAudioDevice.h"
#include "Support/HomeTest.h"
#include "Support/LogCapture.h"
#include "Support/MessagePump.h"
#include "Rack/RackFixture.h"
#include "Support/PluginPaths.h"
#include "Support/ReferenceImage.h"
#include "Support/X11Errors.h"
#include "UI/Channel/PluginWindowManager.h"
#include "UI/Channel/RackChannelComponent.h"
#include "UI/Main/UIState.h"
#include "UI/Settings/ButtonTapMode.h"
#include "UI/Settings/ChannelRoutingVisibility.h"
#include "UI/Settings/MeterDisplay.h"

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace
{
using ko::RackChannel;
using ko::RackChannelComponent;

using ko::test::describeZam;

using ko::test::slotStateOf;

//==============================================================================
/** The traits of a device that only reports channel names and latencies: enough for the
    routing menus and the latency footer. */
void nameChannels (ko::test::FakeDeviceTraits& traits, juce::StringArray ins, juce::StringArray outs)
{
    // The type name is what the tests later pass to setCurrentAudioDeviceType, so the two must
    // stay the same.
    traits.typeName = "Named";
    traits.deviceNames = { "Named" };
    traits.inputs = std::move (ins);
    traits.outputs = std::move (outs);
    // At 48 kHz, 128 samples are 2.67 ms and 160 are 3.33 ms: the In and Out shares the latency
    // test expects.
    traits.inputLatency = 128;
    traits.outputLatency = 160;
}

// Counts from 1, so "In" with 2 gives "In 1" and "In 2". A count of 0 gives an empty list.
juce::StringArray numberedNames (const juce::String& prefix, int count)
{
    juce::StringArray names;
    for (int i = 1; i <= count; ++i)
        names.add (prefix + " " + juce::String (i));
    return names;
}

/** Stands in for the main component: hosts the strips, runs their drags and shows the
    channel number pad (here it only records the request). */
class StripHost : public juce::Component, public juce::DragAndDropContainer, public ko::ChannelNumberPadHost
{
public:
    // Keeps the pick callback and shows nothing, so a test can run it later, even after the strip
    // that asked is gone. A new request overwrites the one before.
    void showChannelNumberPad (const juce::String& title, const juce::StringArray& names, const juce::Array<int>& ids,
                               juce::Rectangle<int>, std::function<void (int)> onPick) override
    {
        padTitle = title;
        padNames = names;
        padIds = ids;
        padPick = std::move (onPick);
    }

    juce::String padTitle;
    juce::StringArray padNames;
    juce::Array<int> padIds;
    std::function<void (int)> padPick;
};

/** Alerts the strip showed, answered by the test. */
struct AlertLog
{
    struct Shown
    {
        juce::String title, message;
        std::function<void (int)> callback;
    };

    // One log serves the strips of a test together, so their alerts stand in one list in the order
    // they appeared.
    void install (RackChannelComponent& strip)
    {
        strip.alertPresenter = [this] (const juce::MessageBoxOptions& options, std::function<void (int)> callback) {
            shown.push_back ({ options.getTitle(), options.getMessage(), std::move (callback) });
        };
    }

    /** Answers the newest alert (1 = first button, 0 = last). */
    void answer (int result)
    {
        ASSERT_FALSE (shown.empty());
        // Run from a copy: the callback may show a further alert, as a refused preset does, and
        // the push_back would then move the stored function while it is running.
        auto callback = shown.back().callback;
        if (callback)
            callback (result);
    }

    // Empty when nothing was shown since the list was last cleared, which lets a case state that
    // no alert is expected by comparing with "".
    juce::String lastTitle() const { return shown.empty() ? juce::String() : shown.back().title; }

    std::vector<Shown> shown;
};

//==============================================================================
/** A whole audio engine without a device, its catalogue holding the zam plugins, the
    rack prepared at 48 kHz / 256; strips live in a window on the (Xvfb) desktop. */
class ChannelStripTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        // These values are static and outlive a test, so they are set here and not left as the
        // previous test had them.
        ko::UIActivityTracker::stampAt (0);
        ko::ChannelRoutingVisibility::hiddenInputsMask() = 0;
        ko::ChannelRoutingVisibility::hiddenOutputsMask() = 0;
        ko::MeterDisplay::channelAvgFlag() = false;
        ko::MeterDisplay::channelPeakFlag() = false;

        properties.setStorageParameters (ko::settingsOptions());
        // The false builds the engine without a device, so no audio callback drives the rack and
        // the tests push blocks through it with play().
        engine = std::make_unique<ko::AudioEngine> (properties, false);

        for (const auto* name : { "ZaMaximX2", "ZamComp" })
        {
            zams[name] = describeZam (name);
            // Stops the set-up at once if a plugin could not be described, where a later load
            // would fail with a less obvious cause.
            ASSERT_EQ (zams[name].name, name);
            engine->scanManager.knownList.addType (zams[name]);
        }

        // Removes whatever the engine put into the rack at its start, so the tests see only the
        // channels they add.
        rack().clearAllChannels();
        // No device is there to report these counts, so they are set by hand. Four matches the
        // width of the buffer in play().
        rack().deviceInputs = 4;
        rack().deviceOutputs = 4;
        rack().deviceCountsKnown = true;
        rack().prepareToPlay (48000.0, 256);

        host.setBounds (0, 0, 800, 800);
        // Called before the window exists, so errors raised while it is being created are covered
        // too.
        ko::test::tolerateXErrors();
        host.addToDesktop (0);
        host.setVisible (true);
        ko::test::pumpMessagesFor (50);
    }

    void TearDown() override
    {
        // The order matters: strips refer to everything below, plugin windows show editors of
        // plugins that clearAllChannels removes, and the engine owns the rack and so goes last.
        strips.clear();
        windows.reset();
        host.removeFromDesktop();
        rack().clearAllChannels();
        engine.reset();
        ko::ChannelRoutingVisibility::hiddenInputsMask() = 0;
        ko::ChannelRoutingVisibility::hiddenOutputsMask() = 0;
    }

    ko::RackEngine& rack() { return engine->rackEngine; }
    ko::SessionManager& sessions() { return engine->sessionManager; }

    // Adds a channel and routes its first path, with -1 leaving a direction unrouted. The right
    // side takes the next index: 2 and 2 give inputs 2 and 3 and outputs 2 and 3.
    RackChannel& addChannel (RackChannel::ChannelType type, int firstInput, int firstOutput)
    {
        auto& channel = *rack().channels[rack().addChannel (type)];
        // Taken after addChannel has returned, so it covers just the routing and the meter
        // switches, which then change together as seen by the audio callback.
        const juce::ScopedLock lock (rack().getCallbackLock());
        channel.paths[0] = RackChannel::RoutingPath (firstInput, firstOutput, firstInput < 0 ? -1 : firstInput + 1,
                                                     firstOutput < 0 ? -1 : firstOutput + 1);
        // A meter runs only where its direction is routed, so a channel without an input starts
        // with its input meter off.
        channel.graph->getInMeter().enabled = firstInput >= 0;
        channel.graph->getOutMeter().enabled = firstOutput >= 0;
        return channel;
    }

    bool load (RackChannel& channel, int slot, const juce::String& zam)
    {
        // Shared with the callback, so a load that finishes after the wait has given up still
        // writes into live memory.
        auto done = std::make_shared<std::optional<juce::String>>();
        channel.loadPluginInSlot (
            slot, zams[zam], [done] (const juce::String& text) { *done = text; }, false);
        ko::test::pumpUntil ([done] { return done->has_value(); }, 20000);
        // The callback's text is an error message: empty means loaded. A load that never answered
        // within 20 seconds counts as failed too.
        return done->has_value() && done->value().isEmpty();
    }

    // Waits until no plugin load is pending. The short pumping comes first because a load that is
    // still queued may not have raised the counter yet, and the wait would then end at once.
    bool settle()
    {
        ko::test::pumpMessagesFor (20);
        return ko::test::pumpUntil ([this] { return rack().pluginsLoading.load() == 0; }, 20000);
    }

    // Builds a strip on the channel and puts it in the window. Without a device manager of its own
    // it uses the engine's, which has no device open.
    RackChannelComponent& addStrip (RackChannel& channel, juce::AudioDeviceManager* devices = nullptr)
    {
        auto strip = std::make_unique<RackChannelComponent> (channel, engine->scanManager, *windows,
                                                             devices != nullptr ? *devices : engine->deviceManager);
        // Strips are 150 px wide in the image test and stand 4 px apart: the first at x 4, the
        // second at 158.
        strip->setTopLeftPosition (4 + 154 * (int) strips.size(), 0);
        host.addAndMakeVisible (*strip);
        alerts.install (*strip);
        strips.push_back (std::move (strip));
        // The vector holds pointers, so this reference stays good when more strips are added; it
        // dies when strips is cleared.
        return *strips.back();
    }

    /** Runs device blocks whose inputs all hold `level` through the rack. */
    void play (float level, int blocks = 8)
    {
        juce::AudioBuffer<float> buffer (4, 256);
        juce::MidiBuffer midi;

        for (int b = 0; b < blocks; ++b)
        {
            // Filled again for each block, because processBlock writes the rack's output over the
            // input.
            for (int c = 0; c < buffer.getNumChannels(); ++c)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (c), level, buffer.getNumSamples());
            rack().processBlock (buffer, midi);
        }
    }

    // Resets both flags, so a dirty session seen afterwards was marked by the edit that followed.
    void clearDirty()
    {
        sessions().dirty = false;
        sessions().dirtySinceAutosave = false;
    }

    juce::ApplicationProperties properties;
    std::unique_ptr<ko::AudioEngine> engine;
    std::map<juce::String, juce::PluginDescription> zams;
    std::unique_ptr<ko::PluginWindowManager> windows = std::make_unique<ko::PluginWindowManager>();
    StripHost host;
    std::vector<std::unique_ptr<RackChannelComponent>> strips;
    AlertLog alerts;
};

//==============================================================================
// What the strips of a mono and of a stereo channel show, and how they look.
TEST_F (ChannelStripTest, MonoAndStereoStripsShowTheirChannel)
{
    auto& mono = addChannel (RackChannel::mono, 0, 0);
    auto& stereo = addChannel (RackChannel::stereo, 2, 2);
    stereo.name = "Keys";
    ASSERT_TRUE (load (mono, 0, "ZaMaximX2"));
    ASSERT_TRUE (load (stereo, 0, "ZamComp"));

    auto& monoStrip = addStrip (mono);
    auto& stereoStrip = addStrip (stereo);
    monoStrip.setSize (150, 782);
    stereoStrip.setSize (150, 782);

    // An unnamed channel shows its input label until the rack view names it.
    EXPECT_EQ (monoStrip.nameLabel.getText(), "1");
    EXPECT_EQ (stereoStrip.nameLabel.getText(), "Keys");

    // No device: every routed channel is listed as "(no device)" and shown in grey.
    EXPECT_EQ (monoStrip.inputComboL.getText(), "1 (no device)");
    // The stereo channel starts at index 2, so its right side is index 3 and is labelled 4.
    EXPECT_EQ (stereoStrip.inputComboR.getText(), "4 (no device)");
    EXPECT_EQ (stereoStrip.outputComboR.getText(), "4 (no device)");
    EXPECT_EQ (monoStrip.inputComboL.findColour (juce::ComboBox::textColourId), juce::Colours::grey);

    struct Expectation
    {
        RackChannelComponent* strip;
        bool stereo;
    };

    for (const auto& [strip, isStereo] : { Expectation { &monoStrip, false }, Expectation { &stereoStrip, true } })
    {
        SCOPED_TRACE (isStereo ? "stereo" : "mono");
        EXPECT_EQ (strip->inputComboR.isVisible(), isStereo);
        EXPECT_EQ (strip->outputComboR.isVisible(), isStereo);
        EXPECT_EQ (strip->monoLinkDot.isVisible(), isStereo);
        EXPECT_EQ (strip->inputMeter.getNumChannels(), isStereo ? 2 : 1);
        // The strip is 150 wide with 4 px on each side, which leaves 142. Two combos of 70 share
        // that with a 2 px gap.
        EXPECT_EQ (strip->inputComboL.getWidth(), isStereo ? 70 : 142);
        // 111 + 35 = 146, and the mute button also ends at 76 + 70 = 146, 4 px inside the right
        // edge.
        EXPECT_EQ (strip->deleteButton.getBounds(), juce::Rectangle<int> (111, 10, 35, 22));
        EXPECT_EQ (strip->dragHandle.getWidth(), 105);
        EXPECT_EQ (strip->muteButton.getBounds(), juce::Rectangle<int> (76, 64, 70, 28));
        // The last slot ends 4 px above the bottom of the 782 px strip, so the slots fill the
        // height.
        EXPECT_EQ (strip->slots[7]->getBottom(), 778);
    }

    // Centred on the strip: 65 + 10 = 75, half of 150.
    EXPECT_EQ (stereoStrip.monoLinkDot.getBounds(), juce::Rectangle<int> (65, 97, 20, 20));

    // With a signal playing and one timer tick: meters, hold ticks and the latency footer.
    play (0.25f);
    // Called by hand because the message loop has not run since the strips were built, so the
    // meters have had exactly one tick and the images come out the same each time.
    monoStrip.timerCallback();
    stereoStrip.timerCallback();
    // The 10 ms are the 480 samples that ZaMaximX2 delays at 48 kHz. Checked before the images,
    // which contain this text.
    ASSERT_EQ (monoStrip.footerLabel.getText(), "10.00 ms");

    EXPECT_TRUE (ko::test::matchesReferenceImage (monoStrip.createComponentSnapshot (monoStrip.getLocalBounds()),
                                                  "channel-strip-mono"));
    EXPECT_TRUE (ko::test::matchesReferenceImage (stereoStrip.createComponentSnapshot (stereoStrip.getLocalBounds()),
                                                  "channel-strip-stereo"));
}

// The meters follow the engine's meters while the strip shows; a hidden strip switches
// the engine meters off.
TEST_F (ChannelStripTest, MetersFollowTheSignalAndStopWhenHidden)
{
    auto& mono = addChannel (RackChannel::mono, 0, 0);
    auto& stereo = addChannel (RackChannel::stereo, 2, 2);
    ASSERT_TRUE (load (mono, 0, "ZaMaximX2"));
    ASSERT_TRUE (load (stereo, 1, "ZamComp"));
    auto& monoStrip = addStrip (mono);
    auto& stereoStrip = addStrip (stereo);

    for (auto* strip : { &monoStrip, &stereoStrip })
    {
        strip->timerCallback();
        EXPECT_EQ (strip->inputMeter.getLevels()[0], 0.0f);
    }

    play (0.5f);

    for (auto* strip : { &monoStrip, &stereoStrip })
    {
        strip->timerCallback();
        // Index 0 is the left bar, 1 its hold and 2 the right bar. A mono strip repeats the left
        // bar in the right, as checked below.
        const auto in = strip->inputMeter.getLevels();
        EXPECT_NEAR (in[0], 0.5f, 0.05f);
        EXPECT_EQ (in[1], in[0]); // the hold starts at the bar
        EXPECT_GT (strip->outputMeter.getLevels()[0], 0.0f);
    }

    // Input 3 feeds the right side of the stereo channel, and play() fills all four inputs, so the
    // right bar must rise as well.
    EXPECT_GT (stereoStrip.inputMeter.getLevels()[2], 0.4f);
    EXPECT_EQ (monoStrip.inputMeter.getLevels()[2], monoStrip.inputMeter.getLevels()[0]);
    EXPECT_NE (rack().stripPollStampMs.load(), 0);

    // Silence: the bar falls with the engine meter, the hold by 0.963 a tick.
    const float held = monoStrip.inputMeter.getLevels()[1];
    // 120 blocks are 0.64 s without a tick between them. The engine meter falls over the whole
    // time, while the hold takes one step, from about 0.5 to 0.48.
    play (0.0f, 120);
    monoStrip.timerCallback();
    EXPECT_LT (monoStrip.inputMeter.getLevels()[0], held * 0.5f);
    EXPECT_NEAR (monoStrip.inputMeter.getLevels()[1], held * 0.963f, 1.0e-4f);

    monoStrip.setVisible (false);
    // The strip acts on its visibility during a tick, so both hiding and showing need one before
    // the engine meters change.
    monoStrip.timerCallback();
    EXPECT_FALSE (mono.graph->getInMeter().enabled.load());
    EXPECT_FALSE (mono.graph->getOutMeter().enabled.load());
    monoStrip.setVisible (true);
    monoStrip.timerCallback();
    EXPECT_TRUE (mono.graph->getInMeter().enabled.load());
}

// The footer adds device and chain latency; the tooltip breaks it down.
TEST_F (ChannelStripTest, LatencyFooterAndTooltip)
{
    auto& channel = addChannel (RackChannel::mono, 0, 0);
    ASSERT_TRUE (load (channel, 0, "ZaMaximX2"));
    // Every case below counts on this figure: 480 samples at 48 kHz are 10 ms.
    ASSERT_EQ (channel.graph->getTotalChainLatencySamples(), 480);

    const juce::String cpu = "\nChannel CPU: 0 % avg, 0 % peak  (1 active slot(s))";

    struct Case
    {
        const char* what;
        // In samples. The tooltip shows only the part above the chain: 960 - 480 = 480 samples, or
        // 10 ms, which brings the total to 20 ms.
        int reserve;
        bool avgFlag;
        bool withDevice;
        juce::String footer;
        juce::String tooltip;
    };

    // With the device the total is 128 + 480 + 160 = 768 samples, or 16 ms. Without one, In and
    // Out are 0 and only the plugins count.
    const Case cases[] = {
        { "no device", 0, false, false, "10.00 ms",
          "Total 10.00 ms = In 0.00 ms + Plugins 10.00 ms + Out 0.00 ms" + cpu },
        { "reserve above the chain", 960, false, false, "20.00 ms",
          "Total 20.00 ms = In 0.00 ms + Plugins 10.00 ms + Reserve 10.00 ms + Out 0.00 ms" + cpu },
        { "average shown", 0, true, false, "10.00 ms   0 %",
          "Total 10.00 ms = In 0.00 ms + Plugins 10.00 ms + Out 0.00 ms" + cpu },
        { "device latencies 128 + 160", 0, false, true, "16.00 ms",
          "Total 16.00 ms = In 2.67 ms + Plugins 10.00 ms + Out 3.33 ms" + cpu },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Declared before the manager, so the device can still read the traits while the manager
        // closes it.
        ko::test::FakeDeviceTraits traits;
        juce::AudioDeviceManager devices;

        if (c.withDevice)
        {
            nameChannels (traits, numberedNames ("In", 2), numberedNames ("Out", 2));
            devices.addAudioDeviceType (std::make_unique<ko::test::FakeAudioDeviceType> (traits));
            devices.setCurrentAudioDeviceType ("Named", true);
            ASSERT_NE (devices.getCurrentAudioDevice(), nullptr);
        }

        // Set in each round, also to 0, so the reserve of one case does not carry into the next.
        channel.graph->setLatencyReserveSamples (c.reserve);
        ko::MeterDisplay::channelAvgFlag() = c.avgFlag;
        auto& strip = addStrip (channel, c.withDevice ? &devices : nullptr);
        // A new strip starts at 0.00 ms; the real figure appears with its first tick.
        EXPECT_EQ (strip.footerLabel.getText(), "0.00 ms");
        strip.timerCallback();
        EXPECT_EQ (strip.footerLabel.getText(), c.footer);
        EXPECT_EQ (strip.footerLabel.getTooltip(), c.tooltip);
        // The strip may refer to this round's device manager, so it has to go before the manager
        // leaves scope.
        strips.clear();
    }
}

//==============================================================================
// Routing menus built from the device's channel names.
class RoutingTest : public ChannelStripTest
{
protected:
    // Opens a device with the given numbers of channels in place of the one before. Strips built
    // on the old manager must be cleared first.
    void useDevice (int inputs, int outputs)
    {
        // The old device goes before the traits it reads are rewritten.
        devices.reset();
        nameChannels (traits, numberedNames ("Analog", inputs), numberedNames ("Line", outputs));
        devices = std::make_unique<juce::AudioDeviceManager>();
        devices->addAudioDeviceType (std::make_unique<ko::test::FakeAudioDeviceType> (traits));
        devices->setCurrentAudioDeviceType ("Named", true);
        ASSERT_NE (devices->getCurrentAudioDevice(), nullptr);
    }

    void TearDown() override
    {
        // The strips go before the device manager they refer to. The base class then clears the
        // list again, which does nothing when it is empty.
        strips.clear();
        devices.reset();
        ChannelStripTest::TearDown();
    }

    // The iterator does not enter sub-menus, so a block such as "17-32" counts as one entry and
    // its channels are not listed.
    static juce::StringArray topLevelItems (juce::ComboBox& combo)
    {
        juce::StringArray texts;
        for (juce::PopupMenu::MenuItemIterator it (*combo.getRootMenu()); it.next();)
            texts.add (it.getItem().text);
        return texts;
    }

    ko::test::FakeDeviceTraits traits;
    std::unique_ptr<juce::AudioDeviceManager> devices;
};

TEST_F (RoutingTest, EntryLabels)
{
    // JACK names its ports capture_N and playback_N; the separator before the number goes
    // with it.
    const juce::StringArray names { "Analog 1",        "Analog 2",  "ADAT 3 (Optical)", "Mic",    " 06 ",
                                    "Input 12 (Main)", "capture_5", "playback_12",      "Line-3", "out_ 7" };
    // The label is the index plus one and then the name up to its own number, so index 2 turns
    // "ADAT 3 (Optical)" into "3 ADAT". A name that is only a number leaves "5", and index 12 lies
    // beyond the ten names.
    const std::pair<int, const char*> cases[] = {
        { 0, "1 Analog" },  { 2, "3 ADAT" },     { 3, "4 Mic" },  { 4, "5" },      { 5, "6 Input" },
        { 6, "7 capture" }, { 7, "8 playback" }, { 8, "9 Line" }, { 9, "10 out" }, { 12, "13 (no device)" },
    };

    for (const auto& [index, label] : cases)
        EXPECT_EQ (ko::routingEntryLabel (index, names), label) << index;
}

TEST_F (RoutingTest, MenuShapeFollowsTheNumberOfVisibleChannels)
{
    struct Case
    {
        int inputs;
        // One bit per input, set to hide it: 0b100 hides the third channel and 0xffff0000 hides
        // channels 17 to 32.
        juce::int64 hidden;
        juce::StringArray items;
    };

    // Nine inputs with one hidden leave 8 entries and already bring the keypad line, while 7 do
    // not. Entries keep the device's numbers, so 4 follows 2. With many channels they are grouped
    // in blocks of 16, and the last block ends at the last channel.
    const Case cases[] = {
        { 7, 0, { "(none)", "1 Analog", "2 Analog", "3 Analog", "4 Analog", "5 Analog", "6 Analog", "7 Analog" } },
        { 9,
          0b100,
          { "(none)", "Search channel (keypad)...", "1 Analog", "2 Analog", "4 Analog", "5 Analog", "6 Analog",
            "7 Analog", "8 Analog", "9 Analog" } },
        { 40, 0, { "(none)", "Search channel (keypad)...", "1-16", "17-32", "33-40" } },
        // A block whose channels are all hidden is left out.
        { 56, 0xffff0000, { "(none)", "Search channel (keypad)...", "1-16", "33-48", "49-56" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.inputs);
        useDevice (c.inputs, 2);
        ko::ChannelRoutingVisibility::hiddenInputsMask() = c.hidden;
        // Built after the mask is set, so the strip's first filling of its menus already leaves
        // the hidden channels out.
        auto& strip = addStrip (addChannel (RackChannel::mono, 0, 0), devices.get());
        EXPECT_EQ (topLevelItems (strip.inputComboL).joinIntoString ("|"), c.items.joinIntoString ("|"));
        // The routed channel exists on this device, so it is white and not the grey of a route
        // without a device.
        EXPECT_EQ (strip.inputComboL.findColour (juce::ComboBox::textColourId), juce::Colours::white);
        // The strip goes before its channel, and also before useDevice drops the manager in the
        // next round.
        strips.clear();
        rack().clearAllChannels();
    }
}

TEST_F (RoutingTest, HiddenChannelsParkTheRouteUntilShownAgain)
{
    useDevice (8, 8);
    auto& mono = addChannel (RackChannel::mono, 2, 2);
    auto& stereo = addChannel (RackChannel::stereo, 4, 4);
    auto& monoStrip = addStrip (mono, devices.get());
    auto& stereoStrip = addStrip (stereo, devices.get());

    // Bit 2 is the mono channel's input. Bit 5 is the right side of the stereo pair 4 and 5, whose
    // left side stays visible.
    ko::ChannelRoutingVisibility::hiddenInputsMask() = (1 << 2) | (1 << 5);
    // Changing the mask does nothing to a route by itself here; refilling the combos is what parks
    // it or brings it back.
    monoStrip.populateRoutingCombos();
    stereoStrip.populateRoutingCombos();

    EXPECT_EQ (mono.getFirstInputCh(), -1);
    // The live route becomes -1 while the old index is kept aside, so it can be restored when the
    // channel is shown.
    EXPECT_EQ (mono.paths[0].parkedInputCh.load(), 2);
    // Id 1 is "(none)"; a channel has its index plus 2 as id.
    EXPECT_EQ (monoStrip.inputComboL.getSelectedId(), 1);
    EXPECT_EQ (stereo.getFirstInputCh(), -1); // its right side (6) is hidden
    EXPECT_EQ (stereo.paths[0].parkedInputCh.load(), 4);
    EXPECT_EQ (mono.getFirstOutputCh(), 2); // outputs are not hidden

    ko::ChannelRoutingVisibility::hiddenInputsMask() = 0;
    monoStrip.populateRoutingCombos();
    stereoStrip.populateRoutingCombos();

    EXPECT_EQ (mono.getFirstInputCh(), 2);
    // The parked index is cleared once it is restored, so a later refill has nothing old to bring
    // back.
    EXPECT_EQ (mono.paths[0].parkedInputCh.load(), -1);
    EXPECT_EQ (monoStrip.inputComboL.getText(), "3 Analog");
    EXPECT_EQ (stereo.getFirstInputCh(), 4);
}

TEST_F (RoutingTest, InputPickCarriesTheOutputUnlessAltIsHeld)
{
    useDevice (8, 8);
    auto& mono = addChannel (RackChannel::mono, 0, 0);
    auto& stereo = addChannel (RackChannel::stereo, 0, 0);
    auto& monoStrip = addStrip (mono, devices.get());
    auto& stereoStrip = addStrip (stereo, devices.get());
    clearDirty();

    // Id 6 is index 4. The input pick also moves the output, whose combo then shows the same id.
    monoStrip.inputComboL.setSelectedId (4 + 2, juce::sendNotificationSync);
    EXPECT_EQ (mono.getFirstInputCh(), 4);
    EXPECT_EQ (mono.getFirstOutputCh(), 4);
    EXPECT_EQ (monoStrip.outputComboL.getSelectedId(), 6);
    EXPECT_TRUE (sessions().dirty);

    // The flag counts for one pick: the strip clears it afterwards, so the next pick carries the
    // output again.
    monoStrip.inputComboL.altHeld = true;
    monoStrip.inputComboL.setSelectedId (1 + 2, juce::sendNotificationSync);
    EXPECT_EQ (mono.getFirstInputCh(), 1);
    EXPECT_EQ (mono.getFirstOutputCh(), 4);
    EXPECT_FALSE (monoStrip.inputComboL.altHeld);

    // Picking "(none)" is carried like any other choice: the output is dropped too, though it
    // stood on a different channel.
    monoStrip.inputComboL.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (mono.getFirstInputCh(), -1);
    EXPECT_EQ (mono.getFirstOutputCh(), -1);

    // With the mono link on, the right side follows the left.
    stereoStrip.monoLinkDot.triggerClick();
    ko::test::pumpMessagesFor (10);
    ASSERT_TRUE (stereo.monoInputLink.load());
    EXPECT_FALSE (stereoStrip.inputComboR.isEnabled());

    stereoStrip.inputComboL.setSelectedId (4 + 2, juce::sendNotificationSync);
    // The link joins the inputs, not the outputs: both inputs show id 6, which is index 4, while
    // the outputs still spread over 4 and 5.
    EXPECT_EQ (stereo.getFirstOutputCh(), 4);
    EXPECT_EQ (stereo.paths[0].secondOutputCh.load(), 5);
    EXPECT_EQ (stereoStrip.inputComboR.getSelectedId(), 6);
}

TEST_F (RoutingTest, KeypadSearchPicksThroughTheHost)
{
    useDevice (12, 12);
    auto& mono = addChannel (RackChannel::mono, 0, 0);
    auto& strip = addStrip (mono, devices.get());

    // This id belongs to the keypad entry and is no channel, so the route has to stay as it is
    // until the pad answers.
    strip.inputComboL.setSelectedId (1000000, juce::sendNotificationSync);
    EXPECT_EQ (strip.inputComboL.getSelectedId(), 2); // the previous choice stays shown
    EXPECT_EQ (mono.getFirstInputCh(), 0);

    // The request for the pad can come through the message loop after the selection, so it is
    // waited for.
    ko::test::pumpUntil ([this] { return host.padPick != nullptr; }, 2000);
    ASSERT_TRUE (host.padPick != nullptr);
    EXPECT_EQ (host.padTitle, "Input");
    EXPECT_EQ (host.padIds.size(), 12);
    EXPECT_EQ (host.padNames[10], "11 Analog");

    // The pad answers with a channel index and the choice then goes the same way as a menu pick,
    // so the output follows the input.
    host.padPick (10);
    EXPECT_EQ (mono.getFirstInputCh(), 10);
    EXPECT_EQ (mono.getFirstOutputCh(), 10);

    // A pad answer for a strip that is gone is ignored.
    strip.inputComboL.setSelectedId (1000000, juce::sendNotificationSync);
    // Cleared so that the wait below ends on the new request and not on the one already answered.
    host.padPick = nullptr;
    ko::test::pumpUntil ([this] { return host.padPick != nullptr; }, 2000);
    auto pick = host.padPick;
    strips.clear();
    // The channel is still in the rack, so a callback that did anything would show as input 3.
    pick (3);
    EXPECT_EQ (mono.getFirstInputCh(), 10);
}

//==============================================================================
// Controls: bypass and mute need the confirming tap; every edit marks the session.
TEST_F (ChannelStripTest, ControlsChangeTheChannelAndMarkTheSession)
{
    auto& channel = addChannel (RackChannel::stereo, 0, 0);
    auto& strip = addStrip (channel);
    rack().muteArmed = true;
    clearDirty();

    // The first tap leaves the channel and the session as they were; the second one, below,
    // switches the bypass.
    strip.bypassButton.triggerClick();
    ko::test::pumpMessagesFor (10);
    EXPECT_FALSE (channel.channelBypassed.load());
    EXPECT_FALSE (sessions().dirty);

    strip.bypassButton.triggerClick();
    ko::test::pumpMessagesFor (10);
    EXPECT_TRUE (channel.channelBypassed.load());
    EXPECT_TRUE (sessions().dirty);

    // Both clicks are posted before the loop runs, so they arrive one after the other as a tap and
    // its confirmation.
    strip.muteButton.triggerClick();
    strip.muteButton.triggerClick();
    ko::test::pumpMessagesFor (10);
    EXPECT_TRUE (channel.muted.load());
    // The mute has to reach the processor in the channel's graph and not just the channel's own
    // flag, or the sound would go on.
    EXPECT_TRUE (channel.graph->getMute().muted.load());

    // A change made elsewhere reaches the buttons on the next tick.
    channel.setChannelBypassed (false);
    strip.timerCallback();
    EXPECT_FALSE (strip.bypassButton.getToggleState());

    // A committed rename, even to nothing, is the channel's name.
    clearDirty();
    strip.nameLabel.setText ("", juce::sendNotificationSync);
    EXPECT_TRUE (channel.name.isEmpty());
    EXPECT_TRUE (sessions().dirty);
    strip.nameLabel.setText ("Drums", juce::sendNotificationSync);
    EXPECT_EQ (channel.name, "Drums");

    // The one-tap mode set before the strip is built applies to its MUTE.
    ko::ButtonTapMode::muteSingleTapFlag() = true;
    auto& oneTap = addStrip (addChannel (RackChannel::mono, 0, 0));
    // Can be reset at once because the strip took the mode when it was built. One click is then
    // enough to mute.
    ko::ButtonTapMode::muteSingleTapFlag() = false;
    oneTap.muteButton.triggerClick();
    ko::test::pumpMessagesFor (10);
    EXPECT_TRUE (oneTap.getChannel().muted.load());
}

//==============================================================================
// Strip drops: reorder by side, copy inserts, and copy refused in Live mode.
TEST_F (ChannelStripTest, StripDropsReorderOrCopyInserts)
{
    auto& a = addChannel (RackChannel::stereo, 0, 0);
    auto& b = addChannel (RackChannel::stereo, 2, 2);
    auto& source = addStrip (a);
    auto& target = addStrip (b);

    struct Call
    {
        juce::String what;
        bool insertAfter = false;
    };
    std::vector<Call> calls;
    // The hooks record what was asked and by which strip. They change nothing in the rack, so the
    // same two strips serve all the cases.
    target.onReorderRequested = [&] (RackChannelComponent& s, bool after)
    {
        EXPECT_EQ (&s, &source);
        calls.push_back ({ "reorder", after });
    };
    target.onCopyInsertsRequested = [&] (RackChannelComponent& s)
    {
        EXPECT_EQ (&s, &source);
        calls.push_back ({ "copy" });
    };

    using Details = juce::DragAndDropTarget::SourceDetails;
    // A strip refuses itself as the source, and it refuses drags of a kind other than reorder and
    // copy.
    EXPECT_FALSE (target.isInterestedInDragSource (Details ("ko-chan-reorder", &target, {})));
    EXPECT_FALSE (target.isInterestedInDragSource (Details ("ko-slot", &source, {})));
    EXPECT_TRUE (target.isInterestedInDragSource (Details ("ko-chan-copy", &source, {})));

    struct Case
    {
        const char* description;
        int x;
        bool live;
        const char* expected; // hook called, or "" for none
        bool after;
        // Colours expected near each edge while the drag hovers over the strip, before the drop.
        juce::Colour leftEdge, rightEdge;
    };

    const juce::Colour aqua (0xff00ffff), background (0xff202030);
    // A reorder marks the side it would insert on: x 20 is before the target and x 120 after it. A
    // copy has no side, so both edges light up. Live mode still allows reordering; a copy is
    // highlighted as usual and refused at the drop.
    const Case cases[] = {
        { "ko-chan-reorder", 20, false, "reorder", false, aqua, background },
        { "ko-chan-reorder", 120, false, "reorder", true, background, aqua },
        { "ko-chan-reorder", 120, true, "reorder", true, background, aqua },
        { "ko-chan-copy", 120, false, "copy", false, aqua, aqua },
        { "ko-chan-copy", 120, true, "", false, aqua, aqua },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.description) + " x=" + juce::String (c.x) + (c.live ? " live" : ""));
        engine->performanceMode.setMode (c.live ? ko::PerformanceMode::Live : ko::PerformanceMode::Config);
        calls.clear();
        alerts.shown.clear();

        const Details details (c.description, &source, { c.x, 300 });
        target.itemDragEnter (details);
        // Taken between entering and dropping, the only time the mark is drawn.
        const auto image = target.createComponentSnapshot (target.getLocalBounds());
        EXPECT_EQ (image.getPixelAt (1, 300), c.leftEdge);
        EXPECT_EQ (image.getPixelAt (target.getWidth() - 2, 300), c.rightEdge);

        target.itemDropped (details);
        // The mark goes away at the drop, also when the copy is refused.
        EXPECT_EQ (target.createComponentSnapshot (target.getLocalBounds()).getPixelAt (1, 300), background);

        if (juce::String (c.expected).isEmpty())
        {
            EXPECT_TRUE (calls.empty());
            ASSERT_EQ (alerts.shown.size(), 1u);
            EXPECT_EQ (alerts.shown[0].title, "Locked in Live Mode");
            EXPECT_EQ (alerts.shown[0].message,
                       "Copying a channel loads plugins, which isn't allowed in Live Mode. "
                       "Switch to Config Mode to copy a channel.");
        }
        else
        {
            ASSERT_EQ (calls.size(), 1u);
            EXPECT_EQ (calls[0].what, c.expected);
            EXPECT_EQ (calls[0].insertAfter, c.after);
            EXPECT_TRUE (alerts.shown.empty());
        }
    }

    engine->performanceMode.setMode (ko::PerformanceMode::Config);
}

//==============================================================================
// Channel presets: save from one channel, load into another.
class ChannelPresetTest : public ChannelStripTest
{
protected:
    /** The strip's file dialogs answer with `file` (empty = cancelled). */
    static void answerDialogsWith (RackChannelComponent& strip, const juce::File& file)
    {
        // Answers inside the call itself, so a save or load has run when the menu handler returns,
        // unless it stops at an alert. The save flag and the suggested file are ignored, so one
        // answer does for both directions.
        strip.fileChoiceProvider
            = [file] (bool, const juce::File&, std::function<void (const juce::File&)> done) { done (file); };
    }
};

TEST_F (ChannelPresetTest, PresetCarriesNamesColourAndPluginStatesButNotRouting)
{
    auto& from = addChannel (RackChannel::stereo, 0, 0);
    auto& to = addChannel (RackChannel::stereo, 4, 4);
    from.name = "Vox";
    from.colourTag = 0xff43a047;
    ASSERT_TRUE (load (from, 0, "ZaMaximX2"));
    ASSERT_TRUE (load (from, 2, "ZamComp"));
    // Moves a parameter, so the later comparison of states would notice a plugin that was loaded
    // without its saved state.
    from.graph->getSlotProcessor (2)->getParameters()[0]->setValueNotifyingHost (0.8f);
    auto& fromStrip = addStrip (from);
    auto& toStrip = addStrip (to);

    // Typed without an extension: ".kocp" is added.
    const auto typed = home.root().getChildFile ("Vox");
    answerDialogsWith (fromStrip, typed);
    // Menu result 1 saves the channel and 2, used further down, loads into one.
    fromStrip.handleChannelMenuResult (1);
    const auto file = typed.withFileExtension ("kocp");
    ASSERT_TRUE (file.existsAsFile());
    EXPECT_TRUE (file.loadFileAsString().startsWith ("<?xml"));
    EXPECT_TRUE (alerts.shown.empty());

    clearDirty();
    answerDialogsWith (toStrip, file);
    toStrip.handleChannelMenuResult (2);
    ASSERT_EQ (alerts.lastTitle(), "Load channel preset?");
    // The message counts channels from 1, so inputs 4 and 5 appear as 5-6.
    EXPECT_TRUE (alerts.shown.back().message.contains ("channel 5-6 with"));
    alerts.answer (1);
    // The plugins load after the answer, so slots and states can be compared only when no load is
    // pending.
    ASSERT_TRUE (settle());

    EXPECT_EQ (to.name, "Vox");
    EXPECT_EQ (toStrip.nameLabel.getText(), "Vox");
    EXPECT_EQ (to.colourTag, 0xff43a047u);
    EXPECT_EQ (to.getSlotPluginName (0), "ZaMaximX2");
    EXPECT_EQ (to.getSlotPluginName (2), "ZamComp");
    EXPECT_EQ (slotStateOf (to, 0), slotStateOf (from, 0));
    EXPECT_EQ (slotStateOf (to, 2), slotStateOf (from, 2));
    // The target keeps its own inputs 4 and 5; the preset came from a channel on 0 and 1.
    EXPECT_EQ (to.getFirstInputCh(), 4);
    EXPECT_EQ (to.paths[0].secondInputCh.load(), 5);
    EXPECT_TRUE (sessions().dirty);
}

TEST_F (ChannelPresetTest, RefusedPresetsLeaveTheChannelAlone)
{
    auto& mono = addChannel (RackChannel::mono, 0, 0);
    auto& stereo = addChannel (RackChannel::stereo, 2, 2);
    stereo.name = "Pad";
    ASSERT_TRUE (load (mono, 0, "ZaMaximX2"));
    auto& monoStrip = addStrip (mono);
    auto& stereoStrip = addStrip (stereo);

    const auto stereoPreset = home.root().getChildFile ("Pad.kocp");
    answerDialogsWith (stereoStrip, stereoPreset);
    stereoStrip.handleChannelMenuResult (1);
    ASSERT_TRUE (stereoPreset.existsAsFile());

    const auto notXml = home.root().getChildFile ("junk.kocp");
    notXml.replaceWithText ("not a preset");

    struct Case
    {
        juce::File file;
        // True where the file parses as XML and the question comes before the restore refuses it.
        // The others end earlier, so there is nothing to answer.
        bool confirm;
        const char* alert;
    };

    // A stereo preset does not fit the mono channel. A file that is not XML gets its own alert,
    // while a missing file and a folder end without one.
    const Case cases[] = {
        { stereoPreset, true, "Could not load preset" },
        { notXml, false, "Invalid preset file" },
        { home.root().getChildFile ("missing.kocp"), false, "" },
        { home.root(), false, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file.getFileName());
        alerts.shown.clear();
        answerDialogsWith (monoStrip, c.file);
        monoStrip.onLoadChannelPreset();

        if (c.confirm)
        {
            ASSERT_EQ (alerts.lastTitle(), "Load channel preset?");
            alerts.answer (1);
        }

        EXPECT_EQ (alerts.lastTitle(), c.alert);
        // Gives a load that was wrongly started the time to finish, so it would show in the checks
        // below.
        settle();
        EXPECT_EQ (mono.getSlotPluginName (0), "ZaMaximX2");
        EXPECT_TRUE (mono.name.isEmpty());
    }

    // Presets the restore refuses for the stereo channel (a type is "stereo" exactly; the
    // tag is "Channel", without a namespace) leave its plugins' editors open too.
    ASSERT_TRUE (load (stereo, 0, "ZaMaximX2"));
    // A genuine preset is the base, and each case spoils either its type or its tag, so a refusal
    // can only come from that one thing.
    const auto written = juce::parseXML (stereoPreset);
    ASSERT_NE (written, nullptr);
    struct Refused
    {
        const char* what;
        const char* tag;
        const char* type;
    };
    const Refused refused[] = { { "capital S", "Channel", "Stereo" }, { "a namespace", "ko:Channel", "stereo" } };

    for (const auto& r : refused)
    {
        SCOPED_TRACE (r.what);
        auto element = std::make_unique<juce::XmlElement> (*written);
        element->setTagName (r.tag);
        element->setAttribute ("type", r.type);
        const auto file = home.root().getChildFile ("refused.kocp");
        ASSERT_TRUE (element->writeTo (file));

        // In the second round the window of the first is still open, and showing it again adds no
        // other, so the count stays at 1.
        windows->showFor (stereo.graph->slotNodes[0], true, "ZaMaximX2");
        ASSERT_EQ (windows->windows.size(), 1);
        alerts.shown.clear();
        answerDialogsWith (stereoStrip, file);
        stereoStrip.onLoadChannelPreset();
        ASSERT_EQ (alerts.lastTitle(), "Load channel preset?");
        alerts.answer (1);
        EXPECT_EQ (alerts.lastTitle(), "Could not load preset");
        EXPECT_EQ (windows->windows.size(), 1) << "the editor of a plugin that stays is not closed";
        EXPECT_EQ (stereo.getSlotPluginName (0), "ZaMaximX2");
    }
}

// A preset is taken only by a channel of the type its "type" names: exactly "stereo" is
// stereo, any other text and no attribute at all mono. A refused preset is explained and
// the channel keeps its name, colour and plugins.
TEST_F (ChannelPresetTest, PresetWhoseTypeIsNotTheChannelsIsRefused)
{
    auto& mono = addChannel (RackChannel::mono, 0, 0);
    auto& stereo = addChannel (RackChannel::stereo, 2, 2);
    auto& monoStrip = addStrip (mono);
    auto& stereoStrip = addStrip (stereo);
    const auto file = home.root().getChildFile ("typed.kocp");

    struct Case
    {
        const char* type; // nullptr: no attribute
        bool intoMono, intoStereo;
    };
    // Only the exact text "stereo" suits the stereo channel. The case matters, and whatever else
    // the attribute holds, or its absence, goes to mono.
    const Case cases[] = {
        { "Stereo", true, false }, { "STEREO", true, false }, { "", true, false },
        { "Mono", true, false },   { "garbage", true, false }, { "stereo", false, true },
        { "mono", true, false },   { nullptr, true, false },
    };

    for (const auto& c : cases)
        for (auto* channel : { &mono, &stereo })
        {
            const bool isMono = channel == &mono;
            SCOPED_TRACE (juce::String ("type ") + (c.type != nullptr ? "\"" + juce::String (c.type) + "\"" : "missing")
                          + " into the " + (isMono ? "mono" : "stereo") + " channel");
            const bool accepted = isMono ? c.intoMono : c.intoStereo;
            auto& strip = isMono ? monoStrip : stereoStrip;

            // An accepted preset of an earlier round has emptied the slot, so it is filled again;
            // after a refusal the plugin is still there.
            if (channel->getSlotPluginName (0).isEmpty())
            {
                ASSERT_TRUE (load (*channel, 0, "ZamComp"));
            }
            channel->name = "Before";
            channel->colourTag = 0xff112233;

            // The preset carries a name but no colour and no plugins. Acceptance therefore shows
            // as the new name, colour 0 and an empty slot.
            juce::XmlElement preset ("Channel");
            if (c.type != nullptr)
                preset.setAttribute ("type", c.type);
            preset.setAttribute ("name", "From preset");
            ASSERT_TRUE (preset.writeTo (file));

            // Made anew in each round, so the message of an earlier refusal cannot satisfy the
            // check.
            ko::test::LogCapture log;
            alerts.shown.clear();
            answerDialogsWith (strip, file);
            strip.onLoadChannelPreset();
            ASSERT_EQ (alerts.lastTitle(), "Load channel preset?");
            alerts.answer (1);
            ASSERT_TRUE (settle());

            if (accepted)
            {
                // The one alert is the question itself.
                EXPECT_EQ (alerts.shown.size(), 1u) << "nothing more is shown";
                EXPECT_EQ (channel->name, "From preset");
                EXPECT_EQ (channel->colourTag, 0u);
                EXPECT_EQ (channel->getSlotPluginName (0), "");
                continue;
            }

            ASSERT_EQ (alerts.shown.size(), 2u);
            EXPECT_EQ (alerts.shown.back().title, "Could not load preset");
            EXPECT_EQ (alerts.shown.back().message,
                       "The preset is incompatible with this channel (maybe mono vs stereo).");
            // A missing attribute is logged as empty text, the same as an attribute that is there
            // but empty.
            EXPECT_TRUE (log.contains (juce::String ("RackChannel::restoreFromXml: type mismatch (channel is ")
                                       + (isMono ? "mono" : "stereo") + ", preset is "
                                       + (c.type != nullptr ? c.type : "") + ")"));
            EXPECT_EQ (channel->name, "Before");
            EXPECT_EQ (channel->colourTag, 0xff112233u);
            EXPECT_EQ (channel->getSlotPluginName (0), "ZamComp");
            EXPECT_EQ (channel->type, isMono ? RackChannel::mono : RackChannel::stereo);
        }
}

// A channel name is only a file name offer: never a path, always on the Desktop.
TEST_F (ChannelPresetTest, OfferedFileNameIsALegalNameOnTheDesktop)
{
    const auto desktop = juce::File::getSpecialLocation (juce::File::userDesktopDirectory);
    // Separators and other characters a file name may not hold are removed and the rest is joined,
    // so "/etc/passwd" becomes "etcpasswd". Leading dots go too, and a label with nothing left
    // gives "Channel".
    const std::pair<const char*, const char*> cases[] = {
        { "Vox", "Vox.kocp" },
        { "../../.config/evil", "configevil.kocp" },
        { "/etc/passwd", "etcpasswd.kocp" },
        { "a:b*c?", "abc.kocp" },
        { "..", "Channel.kocp" },
        { "", "Channel.kocp" },
    };

    for (const auto& [label, expected] : cases)
    {
        const auto offered = RackChannelComponent::proposedPresetFile (label);
        EXPECT_EQ (offered.getParentDirectory(), desktop) << label;
        EXPECT_EQ (offered.getFileName(), expected) << label;
    }
}

// ".kocp" added after the dialog names another file than the one the dialog asked
// about: replacing it needs its own confirmation.
TEST_F (ChannelPresetTest, AddingTheExtensionAsksBeforeReplacing)
{
    auto& channel = addChannel (RackChannel::mono, 0, 0);
    auto& strip = addStrip (channel);
    const auto existing = home.root().getChildFile ("Bass.kocp");
    existing.replaceWithText ("keep me");

    // The dialog returns "Bass", which does not exist, but the extension turns it into the file
    // that does.
    answerDialogsWith (strip, home.root().getChildFile ("Bass"));
    strip.onSaveChannelPreset();
    ASSERT_EQ (alerts.lastTitle(), "Replace existing file?");
    // Refusing keeps the old content. The save is then started again from the beginning, because
    // the refused attempt is over.
    alerts.answer (0);
    EXPECT_EQ (existing.loadFileAsString(), "keep me");

    strip.onSaveChannelPreset();
    alerts.answer (1);
    EXPECT_TRUE (existing.loadFileAsString().contains ("<Channel"));

    // A name typed with its extension was the dialog's to confirm.
    alerts.shown.clear();
    existing.replaceWithText ("again");
    answerDialogsWith (strip, existing);
    strip.onSaveChannelPreset();
    EXPECT_TRUE (alerts.shown.empty());
    EXPECT_TRUE (existing.loadFileAsString().contains ("<Channel"));

    // An unwritable target says so.
    answerDialogsWith (strip, home.root().getChildFile ("no-such-folder").getChildFile ("x.kocp"));
    // The folder does not exist, so writing fails, and the strip reports it.
    strip.onSaveChannelPreset();
    EXPECT_EQ (alerts.lastTitle(), "Could not save preset");
}

//==============================================================================
// Channel menu: colour tags, clearing, and a menu that outlives its strip.
TEST_F (ChannelStripTest, ColourTagAndClear)
{
    auto& channel = addChannel (RackChannel::stereo, 0, 0);
    ASSERT_TRUE (load (channel, 0, "ZaMaximX2"));
    ASSERT_TRUE (load (channel, 3, "ZamComp"));
    auto& strip = addStrip (channel);
    clearDirty();

    // Menu results in the hundreds set the colour tag: 105 gives this colour, and 100 below takes
    // the tag away.
    strip.handleChannelMenuResult (105);
    EXPECT_EQ (channel.colourTag, 0xff00acc1u);
    // The point (40, 3) lies near the top edge, where the tag's colour is drawn.
    EXPECT_EQ (strip.createComponentSnapshot (strip.getLocalBounds()).getPixelAt (40, 3), juce::Colour (0xff00acc1));
    EXPECT_TRUE (sessions().dirty);
    strip.handleChannelMenuResult (100);
    EXPECT_EQ (channel.colourTag, 0u);

    // The editor of a plugin about to be cleared closes first.
    windows->showFor (channel.graph->slotNodes[3], true, "ZamComp");
    ASSERT_EQ (windows->windows.size(), 1);

    strip.handleChannelMenuResult (3);
    ASSERT_EQ (alerts.lastTitle(), "Clear all plugins?");
    // The channel is unnamed and plays inputs 0 and 1, which the message counts from 1.
    EXPECT_EQ (alerts.shown.back().message, "Remove every plugin from channel 1-2? Settings will be lost.");
    alerts.answer (0);
    EXPECT_EQ (channel.getSlotPluginName (0), "ZaMaximX2");

    strip.handleChannelMenuResult (3);
    alerts.answer (1);
    // Nothing is pumped after the answer, so the window and both plugins must be gone by the time
    // the callback returns.
    EXPECT_EQ (windows->windows.size(), 0);
    EXPECT_TRUE (channel.getSlotPluginName (0).isEmpty());
    EXPECT_TRUE (channel.getSlotPluginName (3).isEmpty());
}

TEST_F (ChannelStripTest, ChannelMenuOutlivingItsStripDoesNothing)
{
    auto& channel = addChannel (RackChannel::mono, 0, 0);
    auto& strip = addStrip (channel);

    // The modifiers decide what kind of click it is: a right button makes it a popup click, a left
    // button does not.
    const auto clickOn = [] (juce::Component& target, juce::ModifierKeys mods)
    {
        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), { 10.0f, 10.0f }, mods, 0.0f, 0.0f,
                                 0.0f, 0.0f, 0.0f, &target, &target, juce::Time::getCurrentTime(), { 10.0f, 10.0f },
                                 juce::Time::getCurrentTime(), 1, false);
    };

    // Only a popup click on the name opens the menu.
    strip.mouseDown (clickOn (strip.nameLabel, juce::ModifierKeys::leftButtonModifier));
    // This one has the right button but the wrong label, the click before it the right label but
    // the wrong button.
    strip.mouseDown (clickOn (strip.insertsLabel, juce::ModifierKeys::rightButtonModifier));
    // dismissAllActiveMenus returns whether a menu was open, so it tells here that neither click
    // opened one, and below that the third did.
    EXPECT_FALSE (juce::PopupMenu::dismissAllActiveMenus());

    // The rack view is rebuilt (the strip deleted) while the menu is open.
    strip.mouseDown (clickOn (strip.nameLabel, juce::ModifierKeys::rightButtonModifier));
    strips.clear();
    EXPECT_TRUE (juce::PopupMenu::dismissAllActiveMenus());
    // A dismissed menu delivers its result through the message loop. Its callback runs here, after
    // the strip was deleted, so a use of the strip would happen at this point.
    ko::test::pumpMessagesFor (50);
    EXPECT_EQ (channel.colourTag, 0u);
}
} // namespace
