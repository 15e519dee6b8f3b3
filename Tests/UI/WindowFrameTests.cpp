#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Engine/AudioEngine.h"
#include "Foundation/SettingsOptions.h"
#include "Platform/WindowEvents.h"
#include "Support/HomeTest.h"
#include "Support/MessagePump.h"
#include "Support/PrivateDisplay.h"
#include "Support/Reachability.h"
#include "Support/X11Errors.h"
#include "UI/Main/MainComponent.h"
#include "UI/Main/MainWindow.h"
#include "UI/Main/UpdateChecker.h"
#include "UI/Main/WindowFit.h"
#include "UI/Settings/AudioSettingsComponent.h"
#include "UI/Settings/SettingsWindow.h"

#include <memory>

// The windows on a 1280 x 720 display with a real window manager, which puts a title bar
// and borders around them: where they open, and where they open again.
namespace
{
namespace sw = ko::SettingsWindow;
using R = juce::Rectangle<int>;

constexpr int screenWidth = 1280, screenHeight = 720;

// Started before the first window of this program; ends after JUCE has let go of it.
ko::test::PrivateDisplay& privateDisplay()
{
    static ko::test::PrivateDisplay display;
    return display;
}

class PrivateDisplayEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { started = privateDisplay().start (screenWidth, screenHeight); }
    static inline bool started = false;
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment (new PrivateDisplayEnvironment());

class WindowFrameTest : public ko::test::HomeTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (PrivateDisplayEnvironment::started) << privateDisplay().failure();
        const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
        ASSERT_NE (display, nullptr);
        ASSERT_EQ (display->totalArea, R (0, 0, screenWidth, screenHeight))
            << "the program talked to another display first";
        userArea = display->userArea;
        // As the application does once its main window is up: the window manager's events
        // reach JUCE while nothing else happens on the screen.
        ko::platform::startWakingForQueuedWindowEvents();

        ko::test::tolerateXErrors();
        ko::UpdateChecker::setFeedUrlForTesting ("http://127.0.0.1:9/latest.json");
        properties.setStorageParameters (ko::settingsOptions());
        engine = std::make_unique<ko::AudioEngine> (properties, false);
        engine->rackEngine.clearAllChannels();
    }

    void TearDown() override
    {
        sw::close();
        mainWindow.reset();
        if (engine != nullptr)
            engine->rackEngine.clearAllChannels();
        engine.reset();
        ko::UpdateChecker::setFeedUrlForTesting ({});
    }

    // Until the window manager has framed the window and the window has stayed put for a
    // second.
    static bool waitUntilFramed (juce::Component& window)
    {
        R last;
        auto steadySince = juce::Time::getMillisecondCounter();
        return ko::test::pumpUntil (
            [&]
            {
                const auto now = juce::Time::getMillisecondCounter();
                if (! (ko::WindowFit::frameOf (window) && window.isShowing()) || window.getBounds() != last)
                    steadySince = now;
                last = window.getBounds();
                return now - steadySince >= 1000;
            },
            20000);
    }

    // The window with its title bar and borders.
    static R outerBounds (juce::Component& window)
    {
        const auto frame = ko::WindowFit::frameOf (window);
        return frame ? (*frame).addedTo (window.getBounds()) : window.getBounds();
    }

    void openSettings()
    {
        sw::toggle (engine.get(), {}, {});
        ASSERT_TRUE (sw::isOpen());
        ASSERT_TRUE (waitUntilFramed (*sw::window()));
    }

    juce::ApplicationProperties properties;
    std::unique_ptr<ko::AudioEngine> engine;
    std::unique_ptr<ko::MainWindow> mainWindow;
    R userArea;
};

//==============================================================================
TEST_F (WindowFrameTest, SettingsWindowFitsTheDisplayWithEveryControlWithinReach)
{
    openSettings();
    auto& window = *sw::window();
    const auto frame = ko::WindowFit::frameOf (window);
    ASSERT_TRUE (frame);
    EXPECT_GT ((*frame).getTop(), 0) << "the window manager draws a title bar";
    EXPECT_TRUE (userArea.contains (outerBounds (window))) << outerBounds (window).toString();
    EXPECT_EQ (window.getWidth(), ko::settingsWindowDefaultWidth);

    auto& content = *sw::content();
    for (int tab = 0; tab < content.tabs.getNumTabs(); ++tab)
    {
        content.tabs.setCurrentTabIndex (tab);
        ko::test::pumpMessagesFor (30);
        for (auto* c : ko::test::visibleControls (content))
            EXPECT_TRUE (ko::test::isReachable (*c, content))
                << content.tabs.getCurrentTabName() << ": " << ko::test::describe (*c, content);
    }
}

// Where the window was when it closed is where it opens again, however often.
TEST_F (WindowFrameTest, SettingsWindowReopensWhereItWas)
{
    // Moved sideways: the window is as tall as the display leaves.
    openSettings();
    sw::window()->setTopLeftPosition (140, sw::window()->getY());
    ASSERT_TRUE (waitUntilFramed (*sw::window()));
    const auto where = sw::window()->getBounds();

    for (int cycle = 1; cycle <= 5; ++cycle)
    {
        sw::close();
        ASSERT_FALSE (sw::isOpen());
        EXPECT_EQ (R::fromString (properties.getUserSettings()->getValue ("settingsWindowBounds")), where) << cycle;
        openSettings();
        EXPECT_EQ (sw::window()->getBounds(), where) << "after reopening " << cycle << " times";
    }
}

// The main window opens at 1280 x 720 where that fits; on a 1280 x 720 display it takes
// what the title bar and borders leave, all of it on the display.
TEST_F (WindowFrameTest, MainWindowOpensOnTheDisplayWithItsTitleBar)
{
    for (int i = 0; i < 8; ++i)
        engine->rackEngine.addChannel (ko::RackChannel::stereo);

    mainWindow = std::make_unique<ko::MainWindow> ("Corradine Stagebay", &properties);
    auto* main = new ko::MainComponent (*engine);
    main->alertPresenter = [] (const juce::MessageBoxOptions&, std::function<void (int)>) {};
    mainWindow->setContentOwned (main, true);
    mainWindow->centreFitted (1280, 720);
    mainWindow->setVisible (true);
    ASSERT_TRUE (waitUntilFramed (*mainWindow));

    EXPECT_TRUE (userArea.contains (outerBounds (*mainWindow))) << outerBounds (*mainWindow).toString();
    EXPECT_GE (mainWindow->getWidth(), ko::MainComponent::minimumWidth);
    EXPECT_GE (mainWindow->getHeight(), ko::MainComponent::minimumHeight);
    EXPECT_EQ (outerBounds (*mainWindow).getWidth(), screenWidth);

    auto& view = main->rackView;
    for (int i = 0; i < view.getNumStrips(); ++i)
        for (auto& slot : view.getStrip (i)->slots)
            EXPECT_TRUE (ko::test::isReachable (*slot, *main)) << ko::test::describe (*slot, *main);
    for (auto* c : { &view.addMonoButton, &view.addStereoButton, &view.removeLastButton })
        EXPECT_TRUE (ko::test::isReachable (*c, *main)) << ko::test::describe (*c, *main);
}
} // namespace
