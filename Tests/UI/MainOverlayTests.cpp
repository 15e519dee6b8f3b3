/*
 * Drives a real main component, backed by an audio engine and put on the desktop, and checks the
 * panels it lays over its own content. The tests open a panel through the main component or a
 * slot, look it up again as a child, and act on it directly instead of through system input.
 * Closing is deferred for the pad and the picker, so those tests pump the message loop before
 * expecting the lookup to give null. The notice is expected gone at once when its text is emptied.
 */
#include <gtest/gtest.h>

#include "Engine/AudioEngine.h"
#include "Foundation/SettingsOptions.h"
#include "Support/HomeTest.h"
#include "Support/MessagePump.h"
#include "Support/PluginPaths.h"
#include "Support/X11Errors.h"
#include "UI/Channel/PluginWindowManager.h"
#include "UI/Channel/SlotComponent.h"
#include "UI/Main/AudioNotice.h"
#include "UI/Main/MainComponent.h"

#include <memory>
#include <optional>

namespace
{
// The main component's two overlays: the channel pad of the routing menus and the plugin
// picker of an empty slot, at most one of each, released on the message-loop turn after
// they close.
class MainOverlayTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        // The engine is constructed from these properties, so their storage options are set first.
        properties.setStorageParameters (ko::settingsOptions());
        engine = std::make_unique<ko::AudioEngine> (properties, false);
        main = std::make_unique<ko::MainComponent> (*engine);
        // Comes before addToDesktop, which creates the native window.
        ko::test::tolerateXErrors();
        main->addToDesktop (0);
        main->setVisible (true);
        ko::test::pumpMessagesFor (50);
    }

    void TearDown() override
    {
        // The main component was built on a reference to the engine, so it goes first; the
        // channels are then cleared while the engine still exists.
        main.reset();
        engine->rackEngine.clearAllChannels();
        engine.reset();
    }

    juce::ApplicationProperties properties;
    std::unique_ptr<ko::AudioEngine> engine;
    std::unique_ptr<ko::MainComponent> main;
};

TEST_F (MainOverlayTest, ChannelPadPicksThenClosesOnTheNextTurn)
{
    std::optional<int> picked;
    // The target is passed in screen coordinates, while the expected placement below uses the same
    // rectangle in the component's own coordinates, so the test also covers the conversion back.
    const auto target = main->localAreaToGlobal (juce::Rectangle<int> (100, 200, 60, 24));
    main->showChannelNumberPad ("Input", { "1 Mic", "2 Mic", "12 Keys" }, { 0, 1, 11 }, target,
                                [&] (int channel) { picked = channel; });

    auto* pad = main->getChannelNumberPad();
    ASSERT_NE (pad, nullptr);
    EXPECT_EQ (pad->getPosition(), ko::ChannelNumberPad::placementFor ({ 100, 200, 60, 24 }, main->getWidth(),
                                                                        main->getHeight(), pad->getWidth(),
                                                                        pad->getHeight()));

    // A second request replaces the open pad.
    main->showChannelNumberPad ("Input", { "1 Mic", "2 Mic", "12 Keys" }, { 0, 1, 11 }, target,
                                [&] (int channel) { picked = channel; });
    // Fetched again because the earlier pointer may belong to the replaced pad.
    pad = main->getChannelNumberPad();
    int pads = 0;
    for (auto* child : main->getChildren())
        pads += dynamic_cast<ko::ChannelNumberPad*> (child) != nullptr ? 1 : 0;
    EXPECT_EQ (pads, 1);

    // The labels and values run in parallel. "1" alone begins both "1 Mic" and "12 Keys"; adding
    // "2" leaves "12 Keys", the third label, whose value is 11.
    pad->pressKey ("1");
    pad->pressKey ("2");
    EXPECT_EQ (picked, std::optional<int> (11));
    EXPECT_EQ (main->getChannelNumberPad(), pad) << "released inside its own callback";
    ko::test::pumpMessagesFor (30);
    EXPECT_EQ (main->getChannelNumberPad(), nullptr);
}

TEST_F (MainOverlayTest, AnEmptySlotInsideTheMainComponentOpensItsPicker)
{
    juce::VST3PluginFormat vst3;
    juce::OwnedArray<juce::PluginDescription> found;
    vst3.findAllTypesForFile (found, ko::test::zamPlugin ("ZamComp").getFullPathName());
    ASSERT_FALSE (found.isEmpty());
    engine->scanManager.knownList.addType (*found.getFirst());

    auto& rack = engine->rackEngine;
    rack.clearAllChannels();
    auto& channel = *rack.channels[rack.addChannel (ko::RackChannel::mono)];
    // Declared before the slot that refers to it, so it is destroyed after the slot.
    ko::PluginWindowManager windows;
    ko::SlotComponent slot (0, channel, engine->scanManager, windows);
    slot.setBounds (20, 60, ko::SlotComponent::slotWidth, ko::SlotComponent::slotHeight);
    main->addAndMakeVisible (slot);
    slot.refreshFromChannel();

    const juce::Point<float> at { 20.0f, 10.0f };
    const auto now = juce::Time::getCurrentTime();
    // The press and the current position and time are identical, with one click and no drag, which
    // makes this a plain press at (20, 10) within the slot.
    const juce::MouseEvent press (juce::Desktop::getInstance().getMainMouseSource(), at, {}, 0.0f, 0.0f, 0.0f, 0.0f,
                                  0.0f, &slot, &slot, now, at, now, 1, false);
    slot.mouseDown (press);
    auto* picker = main->getPluginBrowser();
    ASSERT_NE (picker, nullptr);
    EXPECT_EQ (picker->getParentComponent(), main.get()) << "a panel inside the main window";
    EXPECT_TRUE (main->getLocalBounds().contains (picker->getBounds()));
    picker->closePicker();
    ko::test::pumpMessagesFor (30);
    EXPECT_EQ (main->getPluginBrowser(), nullptr);
    // Adding a child does not pass ownership: the slot is a local, so it is detached before it
    // goes out of scope.
    main->removeChildComponent (&slot);
}
} // namespace

// The audio notice: a band under the toolbar across the whole window that says the audio is
// stopped, lets the rack below take its clicks, follows the window's width and goes when
// its text is taken away, or by itself after the time it was given.
TEST_F (MainOverlayTest, AudioNoticeStandsUnderTheToolbarAcrossTheWindowUntilTakenAway)
{
    main->setSize (1280, 720);
    ko::AudioNotice::show (*main, "Audio is stopped: the JACK server does not answer.");
    auto* notice = ko::AudioNotice::find (*main);
    ASSERT_NE (notice, nullptr);
    EXPECT_TRUE (notice->isVisible());
    EXPECT_EQ (notice->getBounds(), juce::Rectangle<int> (0, ko::MainComponent::toolbarHeight, 1280, ko::AudioNotice::height));
    // Both start as true, so the check below cannot pass on an initial value.
    bool takesClicks = true, childrenTakeClicks = true;
    notice->getInterceptsMouseClicks (takesClicks, childrenTakeClicks);
    EXPECT_FALSE (takesClicks);

    // On screen, in front of the rack.
    const auto shot = main->createComponentSnapshot (main->getLocalBounds());
    // The snapshot paints children in their stacking order, so the band's colour shows here, four
    // pixels in from its left and top edges, only if nothing opaque covers it.
    EXPECT_EQ (shot.getPixelAt (4, ko::MainComponent::toolbarHeight + 4), juce::Colour (0xffb3261e));

    // One notice at a time: a new text replaces the old.
    ko::AudioNotice::show (*main, "Audio is stopped: checking.");
    // The same object is kept and only its text changes, so the pointer stays usable for the
    // checks that follow.
    EXPECT_EQ (ko::AudioNotice::find (*main), notice);
    EXPECT_EQ (notice->getText(), "Audio is stopped: checking.");

    main->setSize (1600, 900);
    EXPECT_EQ (notice->getWidth(), 1600);

    // Empty text removes the notice without pumping messages; the old pointer must not be used
    // after this.
    ko::AudioNotice::show (*main, {});
    EXPECT_EQ (ko::AudioNotice::find (*main), nullptr);

    ko::AudioNotice::show (*main, "Started again.", 200);
    ASSERT_NE (ko::AudioNotice::find (*main), nullptr);
    // The limit of 10000 is far above the notice's 200, so a slow machine does not fail the test.
    EXPECT_TRUE (ko::test::pumpUntil ([this] { return ko::AudioNotice::find (*main) == nullptr; }, 10000));
}
