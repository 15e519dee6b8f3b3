#include <gtest/gtest.h>

#include "Engine/AudioEngine.h"
#include "Foundation/SettingsOptions.h"
#include "Support/HomeTest.h"
#include "Support/MessagePump.h"
#include "Support/X11Errors.h"
#include "UI/Main/MainComponent.h"
#include "UI/Main/MainWindow.h"
#include "UI/Main/UIState.h"

#include <functional>
#include <memory>

namespace
{
// The main window around a real main component on the (Xvfb) desktop: its full-screen
// keys, the activity stamp of a resize, and the state it leaves in the settings.
class MainWindowTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        properties.setStorageParameters (ko::settingsOptions());
        engine = std::make_unique<ko::AudioEngine> (properties, false);
        engine->rackEngine.clearAllChannels();
        ko::test::tolerateXErrors();
        window = std::make_unique<ko::MainWindow> ("Corradine Stagebay", &properties);
        window->setContentOwned (new ko::MainComponent (*engine), true);
        window->centreWithSize (1280, 720);
        window->setVisible (true);
        ko::test::pumpMessagesFor (50);
    }

    void TearDown() override
    {
        window.reset();
        engine.reset();
    }

    bool fullScreen() const { return juce::Desktop::getInstance().getKioskModeComponent() == window.get(); }

    juce::ApplicationProperties properties;
    std::unique_ptr<ko::AudioEngine> engine;
    std::unique_ptr<ko::MainWindow> window;
};

TEST_F (MainWindowTest, FullScreenKeys)
{
    using juce::KeyPress;
    using juce::ModifierKeys;
    const auto before = window->getBounds();

    // Not full screen: Escape goes on to the normal handling.
    EXPECT_FALSE (window->keyPressed (KeyPress (KeyPress::escapeKey)));

    struct Case
    {
        KeyPress key;
        bool handled;
    };
    // Command is Control on Linux, so Ctrl+Cmd+F is Ctrl+F here; F11 only without modifiers.
    const Case cases[] = {
        { KeyPress (KeyPress::F11Key, ModifierKeys::shiftModifier, 0), false },
        { KeyPress (KeyPress::F11Key, ModifierKeys::altModifier, 0), false },
        { KeyPress (KeyPress::F11Key, ModifierKeys::ctrlModifier, 0), false },
        { KeyPress ('F', ModifierKeys::altModifier, 0), false },
        { KeyPress ('F', ModifierKeys::ctrlModifier | ModifierKeys::shiftModifier, 0), true },
        { KeyPress (KeyPress::F11Key), true },
    };

    for (const auto& c : cases)
    {
        const bool was = fullScreen();
        EXPECT_EQ (window->keyPressed (c.key), c.handled) << c.key.getTextDescription();
        EXPECT_EQ (fullScreen(), c.handled ? ! was : was) << c.key.getTextDescription();
        ko::test::pumpMessagesFor (30);
    }

    // Two toggles: windowed again. Into full screen once more, then Escape leaves it and
    // the window returns to where it was.
    ASSERT_FALSE (fullScreen());
    window->keyPressed (KeyPress (KeyPress::F11Key));
    ko::test::pumpMessagesFor (50);
    EXPECT_TRUE (fullScreen());
    EXPECT_EQ (window->getWindowedBounds(), before);
    EXPECT_TRUE (window->keyPressed (KeyPress (KeyPress::escapeKey)));
    ko::test::pumpMessagesFor (50);
    EXPECT_FALSE (fullScreen());
    EXPECT_EQ (window->getBounds(), before);

    // The toolbar's button is the same toggle.
    auto* main = dynamic_cast<ko::MainComponent*> (window->getContentComponent());
    ASSERT_NE (main, nullptr);
    main->fullScreenButton.triggerClick();
    ko::test::pumpMessagesFor (50);
    EXPECT_TRUE (fullScreen());
    main->toggleFullScreen();
    ko::test::pumpMessagesFor (50);
    EXPECT_FALSE (fullScreen());
}

// A shortcut that comes to the window itself, with nothing inside holding the keyboard (its
// focused child was deleted), reaches the content all the same.
TEST_F (MainWindowTest, AKeyThatComesToTheWindowItselfReachesTheContent)
{
    auto* main = dynamic_cast<ko::MainComponent*> (window->getContentComponent());
    ASSERT_NE (main, nullptr);
    int saveRequests = 0;
    main->namePrompter = [&saveRequests] (const juce::String&, const juce::String&, std::function<void (juce::String)> done)
    {
        ++saveRequests;
        done ({});
    };

    juce::Component::unfocusAllComponents();
    ko::test::pumpMessagesFor (30);
    ASSERT_EQ (juce::Component::getCurrentlyFocusedComponent(), nullptr);

    ASSERT_NE (window->getPeer(), nullptr);
    EXPECT_TRUE (window->getPeer()->handleKeyPress (juce::KeyPress ('s', juce::ModifierKeys::commandModifier, 0)));
    ko::test::pumpMessagesFor (30);
    EXPECT_EQ (saveRequests, 1);
    EXPECT_TRUE (main->hasKeyboardFocus (true)) << "the content keeps the keyboard for the next key";
}

TEST_F (MainWindowTest, ResizeStampsActivityAndDestructionWritesTheWindowState)
{
    ko::UIActivityTracker::stampAt (0);
    window->setSize (1100, 700);
    EXPECT_NE (ko::UIActivityTracker::get(), 0u);
    EXPECT_TRUE (ko::UIActivityTracker::isRecent());

    const auto state = window->getWindowStateAsString();
    window.reset();
    EXPECT_EQ (properties.getUserSettings()->getValue ("mainWindowBounds"), state);
}

// Below the size where the toolbar fits, the window manager is asked to stop the window.
TEST_F (MainWindowTest, CannotBeMadeSmallerThanItsToolbar)
{
    auto* limits = window->getConstrainer();
    ASSERT_NE (limits, nullptr);
    EXPECT_EQ (limits->getMinimumWidth(), ko::MainComponent::minimumWidth);
    EXPECT_EQ (limits->getMinimumHeight(), ko::MainComponent::minimumHeight);
    window->setBoundsConstrained ({ 10, 10, 1000, 500 });
    EXPECT_EQ (window->getWidth(), ko::MainComponent::minimumWidth);
    EXPECT_EQ (window->getHeight(), ko::MainComponent::minimumHeight);
}

TEST (MainComponentOutsideAWindow, FullScreenToggleDoesNothing)
{
    ko::test::TempHome home;
    juce::ApplicationProperties properties;
    properties.setStorageParameters (ko::settingsOptions());
    ko::AudioEngine engine (properties, false);
    {
        ko::MainComponent main (engine);
        main.toggleFullScreen();
        EXPECT_EQ (juce::Desktop::getInstance().getKioskModeComponent(), nullptr);
    }
    engine.rackEngine.clearAllChannels();
}
} // namespace
