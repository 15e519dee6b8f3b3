#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Engine/AudioEngine.h"
#include "Support/MessagePump.h"
#include "Support/FramedWindows.h"
#include "Support/PrivateDisplay.h"
#include "Support/Reachability.h"
#include "Support/WindowSystemView.h"
#include "UI/Main/KOLookAndFeel.h"
#include "UI/Main/MainCommands.h"
#include "UI/Main/MainComponent.h"
#include "UI/Main/MainWindow.h"
#include "UI/Main/TapTempo.h"
#include "UI/Main/UiScale.h"
#include "UI/Main/WindowFit.h"
#include "UI/Settings/AudioSettingsComponent.h"
#include "UI/Settings/SettingsWindow.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>

// The windows on a 1280 x 720 display with a real window manager, which puts a title bar
// and borders around them: where they open, and where they open again.
namespace
{
namespace sw = ko::SettingsWindow;
using R = juce::Rectangle<int>;

constexpr int screenWidth = 1280, screenHeight = 720;

const auto outerBounds = &ko::WindowFit::outerBounds;
using ko::test::PrivateDisplayEnvironment;
using ko::test::waitUntilFramed;

[[maybe_unused]] auto* const environment
    = ::testing::AddGlobalTestEnvironment (new PrivateDisplayEnvironment (screenWidth, screenHeight));

class WindowFrameTest : public ko::test::FramedHostTest
{
protected:
    void openSettings()
    {
        sw::toggle (engine.get(), {}, {});
        ASSERT_TRUE (sw::isOpen());
        ASSERT_TRUE (waitUntilFramed (*sw::window(), 1000));
    }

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
    ASSERT_TRUE (waitUntilFramed (*sw::window(), 1000));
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

    auto* main = showMainWindow();
    ASSERT_TRUE (waitUntilFramed (*mainWindow, 1000));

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

//==============================================================================
namespace
{
using ko::test::near;
using ko::test::waitUntilSettled;
using ko::test::WindowSystemView;

juce::AlertWindow* shownAlert()
{
    auto& modal = *juce::ModalComponentManager::getInstance();
    for (int i = 0; i < modal.getNumModalComponents(); ++i)
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (modal.getModalComponent (i));
            alert != nullptr && alert->isShowing())
            return alert;
    return nullptr;
}

// The buttons of the alert that do not lie wholly inside it, for a failure message.
juce::String buttonsOutside (juce::AlertWindow& alert)
{
    juce::StringArray outside;
    for (auto* child : alert.getChildren())
        if (auto* button = dynamic_cast<juce::Button*> (child))
            if (! alert.getLocalBounds().contains (button->getBounds()))
                outside.add ("\"" + button->getButtonText() + "\" at " + button->getBounds().toString());
    return outside.joinIntoString (", ");
}

// How often a component has been resized since this was made.
struct ResizeCount : private juce::ComponentListener
{
    explicit ResizeCount (juce::Component& c)
        : component (&c)
    {
        c.addComponentListener (this);
    }
    ~ResizeCount() override
    {
        if (component != nullptr)
            component->removeComponentListener (this);
    }
    void componentMovedOrResized (juce::Component&, bool, bool wasResized) override { count += wasResized ? 1 : 0; }

    juce::Component::SafePointer<juce::Component> component;
    int count = 0;
};

int numButtons (juce::AlertWindow& alert)
{
    int n = 0;
    for (auto* child : alert.getChildren())
        n += dynamic_cast<juce::Button*> (child) != nullptr ? 1 : 0;
    return n;
}
} // namespace

// Every kind of question and prompt, opened again and again on a display with a window
// manager: all its buttons lie inside its window, also after the window system has handed the
// window a smaller size than it was laid out for (as a size report handled late, while the
// window manager had not yet applied the window's last size, does): the question takes its
// size back.
TEST_F (WindowFrameTest, QuestionsKeepEveryButtonInsideTheirWindow)
{
    ko::KOLookAndFeel look;
    juce::LookAndFeel::setDefaultLookAndFeel (&look);
    WindowSystemView view;

    const auto warning = [] (const juce::String& title, const juce::String& message)
    {
        return juce::MessageBoxOptions()
            .withIconType (juce::MessageBoxIconType::WarningIcon)
            .withTitle (title)
            .withMessage (message);
    };
    const std::pair<const char*, std::function<void()>> kinds[] = {
        { "notice",
          [&] {
              juce::AlertWindow::showAsync (warning ("Could not save", "The disk is full.").withButton ("OK"), nullptr);
          } },
        { "question",
          [&]
          {
              juce::AlertWindow::showAsync (warning ("Remove channel?", "Remove this channel (Vocal)?")
                                                .withButton ("Remove")
                                                .withButton ("Cancel"),
                                            nullptr);
          } },
        { "quit question", [] { juce::AlertWindow::showAsync (ko::quitPromptOptions (true), nullptr); } },
        { "session name prompt",
          [] { ko::MainComponent::promptForSessionName ("New session", "New Session", [] (juce::String) {}); } },
        { "tempo prompt", [] { ko::makeTempoEntryDialog (120.0f).release()->enterModalState (true, nullptr, true); } },
    };

    for (const auto& [kind, open] : kinds)
        for (int opening = 1; opening <= 4; ++opening)
        {
            SCOPED_TRACE (juce::String (kind) + ", opening " + juce::String (opening));
            open();
            juce::AlertWindow* alert = nullptr;
            ASSERT_TRUE (ko::test::pumpUntil ([&] { return (alert = shownAlert()) != nullptr; }, 10000));
            const juce::Component::SafePointer<juce::AlertWindow> alive (alert);
            ASSERT_TRUE (waitUntilSettled (*alert, view, [] (R) { return true; }));
            EXPECT_GE (numButtons (*alert), 1);
            EXPECT_EQ (buttonsOutside (*alert), "");
            const auto laidOut = alert->getLocalBounds();

            // The size it had before its look-and-feel grew it at the end, once JUCE has
            // handled the window system's report of it.
            ResizeCount resizes (*alert);
            view.resize (*alert, laidOut.getWidth() - 50, laidOut.getHeight() - 50);
            ASSERT_TRUE (ko::test::pumpUntil ([&] { return resizes.count > 0; }, 10000));
            ASSERT_TRUE (waitUntilSettled (*alert, view, [] (R) { return true; }));
            EXPECT_EQ (view.boundsOf (*alert).withZeroOrigin().toString(), laidOut.toString());
            EXPECT_EQ (buttonsOutside (*alert), "");

            alert->exitModalState (0);
            ASSERT_TRUE (ko::test::pumpUntil ([&] { return shownAlert() == nullptr; }, 5000));
        }

    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    ko::test::pumpMessagesFor (100);
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

// Full screen at 1280 x 720, asked for as the main window opens and again once it has
// settled: the window gets the whole screen, the rack follows it (its vertical scroll bar on
// the rack area's right edge, no sideways bar while the strips fit), and back in a window
// the same.
TEST_F (WindowFrameTest, FullScreenGivesTheRackTheWholeScreenAndBack)
{
    // Seven stereo strips and the add/remove panel fit across the screen, not down it.
    for (int i = 0; i < 7; ++i)
        engine->rackEngine.addChannel (ko::RackChannel::stereo);

    // At the plain scale, and at the one the host picks by itself for this screen, under
    // which the desktop counts 1458 x 820 where the window system counts 1280 x 720.
    for (const float scale : { 1.0f, ko::UiScale::automaticScale (R (screenWidth, screenHeight)) })
    {
        SCOPED_TRACE ("interface scale " + juce::String (scale));
        auto& desktop = juce::Desktop::getInstance();
        desktop.setGlobalScaleFactor (scale);
        const auto screen = desktop.getDisplays().getPrimaryDisplay()->totalArea;
        userArea = desktop.getDisplays().getPrimaryDisplay()->userArea;

        auto* main = showMainWindow();
        ASSERT_TRUE (ko::test::pumpUntil ([&] { return mainWindow->isShowing(); }, 10000));

        WindowSystemView view;
        auto& viewport = main->rackView.rackViewport;

        const auto rackFollows = [&] (R expected, const juce::String& when)
        {
            SCOPED_TRACE (when);
            EXPECT_TRUE (near (main->getScreenBounds(), expected))
                << main->getScreenBounds().toString() << ", not " << expected.toString();
            EXPECT_TRUE (viewport.getVerticalScrollBar().isVisible()) << "the strips are taller than the screen";
            // On the rack area's right edge, the area at most 1376 wide on the window's left.
            EXPECT_NEAR (viewport.getVerticalScrollBar().getScreenBounds().getRight(),
                         expected.getX() + std::min (expected.getWidth(), 1384) - 4, 1);
            EXPECT_FALSE (viewport.getHorizontalScrollBar().isVisible()) << "nothing to scroll sideways";
        };
        // Where the window opens: 1280 x 720 centred, fitted to the display with its title bar
        // and borders where that does not fit.
        const auto windowed = [&] (R b)
        {
            const auto frame = ko::WindowFit::frameOf (*mainWindow);
            if (! frame || (*frame).getTop() <= 0)
                return false;
            const auto fit = ko::WindowFit::fitInto (R (1280, 720).withCentre (userArea.getCentre()), userArea, *frame,
                                                     { ko::MainComponent::minimumWidth, ko::MainComponent::minimumHeight });
            return near (b, fit) && userArea.contains ((*frame).addedTo (b));
        };
        const auto fullScreen = [&] (R b) { return near (b, screen); };

        // F11 the moment the window is up, while the window manager is still framing it.
        EXPECT_TRUE (mainWindow->keyPressed (juce::KeyPress (juce::KeyPress::F11Key)));
        ASSERT_TRUE (waitUntilSettled (*mainWindow, view, fullScreen))
            << "the window system has " << view.boundsOf (*mainWindow).toString() << ", JUCE "
            << mainWindow->getScreenBounds().toString();
        rackFollows (screen, "full screen asked as the window opened");

        EXPECT_TRUE (mainWindow->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
        ASSERT_TRUE (waitUntilSettled (*mainWindow, view, windowed))
            << "the window system has " << view.boundsOf (*mainWindow).toString() << ", JUCE "
            << mainWindow->getScreenBounds().toString() << ", frame "
            << (ko::WindowFit::frameOf (*mainWindow) ? (*ko::WindowFit::frameOf (*mainWindow)).getTop() : -1)
;
        const auto inWindow = mainWindow->getScreenBounds();
        EXPECT_TRUE (userArea.contains (outerBounds (*mainWindow))) << outerBounds (*mainWindow).toString();
        rackFollows (inWindow, "back in a window");

        for (int cycle = 1; cycle <= 2; ++cycle)
        {
            main->fullScreenButton.triggerClick();
            ASSERT_TRUE (waitUntilSettled (*mainWindow, view, fullScreen))
                << cycle << ": the window system has " << view.boundsOf (*mainWindow).toString() << ", JUCE "
                << mainWindow->getScreenBounds().toString();
            rackFollows (screen, "full screen, cycle " + juce::String (cycle));

            main->fullScreenButton.triggerClick();
            ASSERT_TRUE (waitUntilSettled (*mainWindow, view, [&] (R b) { return near (b, inWindow); }))
                << cycle << ": the window system has " << view.boundsOf (*mainWindow).toString() << ", JUCE "
                << mainWindow->getScreenBounds().toString() << ", first back in a window at " << inWindow.toString();
            rackFollows (inWindow, "back in a window, cycle " + juce::String (cycle));
        }

        mainWindow.reset();
    }
    juce::Desktop::getInstance().setGlobalScaleFactor (1.0f);
}
