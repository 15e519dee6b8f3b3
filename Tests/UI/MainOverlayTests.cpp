#include <gtest/gtest.h>

#include "Engine/AudioEngine.h"
#include "Foundation/SettingsOptions.h"
#include "Support/HomeTest.h"
#include "Support/MessagePump.h"
#include "Support/PluginPaths.h"
#include "Support/X11Errors.h"
#include "UI/Channel/PluginWindowManager.h"
#include "UI/Channel/SlotComponent.h"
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
        properties.setStorageParameters (ko::settingsOptions());
        engine = std::make_unique<ko::AudioEngine> (properties, false);
        main = std::make_unique<ko::MainComponent> (*engine);
        ko::test::tolerateXErrors();
        main->addToDesktop (0);
        main->setVisible (true);
        ko::test::pumpMessagesFor (50);
    }

    void TearDown() override
    {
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
    pad = main->getChannelNumberPad();
    int pads = 0;
    for (auto* child : main->getChildren())
        pads += dynamic_cast<ko::ChannelNumberPad*> (child) != nullptr ? 1 : 0;
    EXPECT_EQ (pads, 1);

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
    ko::PluginWindowManager windows;
    ko::SlotComponent slot (0, channel, engine->scanManager, windows);
    slot.setBounds (20, 60, ko::SlotComponent::slotWidth, ko::SlotComponent::slotHeight);
    main->addAndMakeVisible (slot);
    slot.refreshFromChannel();

    const juce::Point<float> at { 20.0f, 10.0f };
    const auto now = juce::Time::getCurrentTime();
    const juce::MouseEvent press (juce::Desktop::getInstance().getMainMouseSource(), at, {}, 0.0f, 0.0f, 0.0f, 0.0f,
                                  0.0f, &slot, &slot, now, at, now, 1, false);
    slot.mouseDown (press);
    auto* picker = main->getPluginBrowser();
    ASSERT_NE (picker, nullptr);
    EXPECT_TRUE (picker->isOnDesktop()) << "a window of its own, above any plugin editor";
    EXPECT_TRUE (main->getScreenBounds().contains (picker->getScreenBounds().getTopLeft()));
    picker->closePicker();
    ko::test::pumpMessagesFor (30);
    EXPECT_EQ (main->getPluginBrowser(), nullptr);
    main->removeChildComponent (&slot);
}
} // namespace
