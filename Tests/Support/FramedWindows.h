#pragma once

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Engine/AudioEngine.h"
#include "Foundation/SettingsOptions.h"
#include "Platform/WindowEvents.h"
#include "Support/HomeTest.h"
#include "Support/MessagePump.h"
#include "Support/PrivateDisplay.h"
#include "Support/TestDisplay.h"
#include "Support/X11Errors.h"
#include "UI/Main/MainComponent.h"
#include "UI/Main/MainWindow.h"
#include "UI/Main/UpdateChecker.h"
#include "UI/Main/WindowFit.h"
#include "UI/Settings/SettingsWindow.h"

#include <memory>

// For test programs whose windows live on a display of their own with a window manager
// (PrivateDisplay): the display, started before the program's first window, and waits for
// what the window manager does to a window.
namespace ko::test
{
// Started before the first window of this program; ends after JUCE has let go of it.
inline PrivateDisplay& programDisplay()
{
    static PrivateDisplay display;
    return display;
}

// Starts programDisplay() before the first test. A program adds one:
//     ::testing::AddGlobalTestEnvironment (new PrivateDisplayEnvironment (1280, 720));
class PrivateDisplayEnvironment : public ::testing::Environment
{
public:
    PrivateDisplayEnvironment (int widthToUse, int heightToUse)
    {
        width = widthToUse;
        height = heightToUse;
    }

    void SetUp() override
    {
        started = programDisplay().start (width, height);
        if (started)
            useTestDisplay (programDisplay().name(), programDisplay().processes());
    }

    static inline bool started = false;
    static inline int width = 0, height = 0;
};

// Checks that this program's windows open on programDisplay() (width x height) and gives its
// user area; a failure names the reason.
inline ::testing::AssertionResult onProgramDisplay (int width, int height, juce::Rectangle<int>& userArea)
{
    if (! PrivateDisplayEnvironment::started)
        return ::testing::AssertionFailure() << programDisplay().failure();

    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    if (display == nullptr)
        return ::testing::AssertionFailure() << "no display";

    if (display->totalArea != juce::Rectangle<int> (0, 0, width, height))
        return ::testing::AssertionFailure() << "the program talked to another display first";

    userArea = display->userArea;
    return ::testing::AssertionSuccess();
}

// Until the window manager has framed the window and the window has stayed put for
// steadyMs (20 s at most).
inline bool waitUntilFramed (juce::Component& window, int steadyMs)
{
    juce::Rectangle<int> last;
    auto steadySince = juce::Time::getMillisecondCounter();
    return pumpUntil (
        [&]
        {
            const auto now = juce::Time::getMillisecondCounter();
            if (! (WindowFit::frameOf (window) && window.isShowing()) || window.getBounds() != last)
                steadySince = now;
            last = window.getBounds();
            return now - steadySince >= (juce::uint32) steadyMs;
        },
        20000);
}

// A test of the host's windows on programDisplay(): an engine without a device (no rack
// channels), the update feed pointed nowhere, and, when the test makes one, the main window,
// all gone again after the test with the settings window.
class FramedHostTest : public HomeTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (onProgramDisplay (PrivateDisplayEnvironment::width, PrivateDisplayEnvironment::height, userArea));
        // As the application does once its main window is up: the window manager's events
        // reach JUCE while nothing else happens on the screen.
        platform::startWakingForQueuedWindowEvents();

        tolerateXErrors();
        UpdateChecker::setFeedUrlForTesting ("http://127.0.0.1:9/latest.json");
        properties.setStorageParameters (settingsOptions());
        engine = std::make_unique<AudioEngine> (properties, false);
        engine->rackEngine.clearAllChannels();
    }

    void TearDown() override
    {
        SettingsWindow::close();
        mainWindow.reset();
        if (engine != nullptr)
            engine->rackEngine.clearAllChannels();
        engine.reset();
        UpdateChecker::setFeedUrlForTesting ({});
    }

    // The main window as the application opens it (alerts captured, none shown).
    MainComponent* showMainWindow()
    {
        mainWindow = std::make_unique<MainWindow> ("Corradine Stagebay", &properties);
        auto* main = new MainComponent (*engine);
        main->alertPresenter = [] (const juce::MessageBoxOptions&, std::function<void (int)>) {};
        mainWindow->setContentOwned (main, true);
        mainWindow->centreFitted (1280, 720);
        mainWindow->setVisible (true);
        return main;
    }

    juce::ApplicationProperties properties;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<MainWindow> mainWindow;
    juce::Rectangle<int> userArea;
};
} // namespace ko::test
