#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Support/FramedWindows.h"
#include "Support/MessagePump.h"
#include "Support/PrivateDisplay.h"
#include "Support/Reachability.h"
#include "Support/WindowSystemView.h"
#include "UI/Main/MainComponent.h"
#include "UI/Main/MainWindow.h"
#include "UI/Main/UiScale.h"
#include "UI/Main/WindowFit.h"

#include <functional>
#include <memory>

// The rack on a laptop's screen with a window manager (this program is built once for each
// screen size): whatever the rack holds and however the main window got its size (as it
// opened, maximised, dragged to a size, in full screen and back), the rack's area spans the
// window's width with its vertical scroll bar on the right edge, a sideways bar shows only
// when the strips do not fit, and leaving full screen brings the rack back scrolled as it was.
namespace
{
using R = juce::Rectangle<int>;
using ko::test::near;
using ko::test::waitUntilSettled;
using ko::test::WindowSystemView;

constexpr int screenWidth = KO_TEST_SCREEN_WIDTH, screenHeight = KO_TEST_SCREEN_HEIGHT;

[[maybe_unused]] auto* const environment
    = ::testing::AddGlobalTestEnvironment (new ko::test::PrivateDisplayEnvironment (screenWidth, screenHeight));

// The strips of a block and the add/remove panel after them, with the margins around them.
int neededWidth (int strips)
{
    return 8 + ko::RackView::stripPitch * strips + ko::RackView::panelWidth + 8;
}

class RackFillTest : public ko::test::FramedHostTest
{
protected:
    void TearDown() override
    {
        ko::test::FramedHostTest::TearDown();
        juce::Desktop::getInstance().setGlobalScaleFactor (1.0f);
    }

};

TEST_F (RackFillTest, TheRackSpansTheWindowHoweverItGotItsSize)
{
    // The host's own scale for this screen (under which the desktop counts more units than
    // the screen has pixels, and eight strips are narrower than the window) and the plain one.
    const auto automatic = ko::UiScale::automaticScale (R (screenWidth, screenHeight));
    struct Rack
    {
        const char* what;
        float scale;
        int channels;
    };
    const Rack racks[] = {
        { "eight stereo channels at the automatic scale", automatic, 8 },
        { "three stereo channels at the automatic scale", automatic, 3 },
        { "eight stereo channels at the plain scale", 1.0f, 8 },
    };

    for (const auto& rack : racks)
    {
        SCOPED_TRACE (juce::String (rack.what) + " on a " + juce::String (screenWidth) + "x"
                      + juce::String (screenHeight) + " screen");
        auto& desktop = juce::Desktop::getInstance();
        desktop.setGlobalScaleFactor (rack.scale);
        const auto screen = desktop.getDisplays().getPrimaryDisplay()->totalArea;
        const auto workArea = desktop.getDisplays().getPrimaryDisplay()->userArea;

        engine->rackEngine.clearAllChannels();
        for (int i = 0; i < rack.channels; ++i)
            engine->rackEngine.addChannel (ko::RackChannel::stereo);

        auto* main = showMainWindow();
        ASSERT_TRUE (ko::test::waitUntilFramed (*mainWindow, 1000));
        WindowSystemView view;
        ASSERT_TRUE (waitUntilSettled (*mainWindow, view, [] (R) { return true; }));
        auto& viewport = main->rackView.rackViewport;

        const auto rackSpans = [&] (const juce::String& when)
        {
            SCOPED_TRACE (when + ", the window at " + main->getScreenBounds().toString());
            const auto window = main->getScreenBounds();
            EXPECT_NEAR (viewport.getScreenBounds().getRight(), window.getRight() - 4, 1);
            EXPECT_TRUE (viewport.getVerticalScrollBar().isVisible()) << "the strips are taller than the window";
            EXPECT_NEAR (viewport.getVerticalScrollBar().getScreenBounds().getRight(), window.getRight() - 4, 1);
            const bool overflows = neededWidth (rack.channels) > viewport.getWidth() - viewport.getScrollBarThickness();
            EXPECT_EQ (viewport.getHorizontalScrollBar().isVisible(), overflows)
                << "the strips need " << neededWidth (rack.channels) << " of " << viewport.getWidth();
        };
        rackSpans ("as it opened");
        // Shrunk to fit the screen, the window opens on all of it, where a block of strips and
        // the add/remove panel fit side by side: the panel shows whole without scrolling.
        for (auto* button : { &main->rackView.addMonoButton, &main->rackView.addStereoButton })
        {
            if (rack.scale < 1.0f)
            {
                EXPECT_EQ (ko::test::unclippedArea (*button, *main), main->getLocalArea (button, button->getLocalBounds()))
                    << "as it opened: " << ko::test::describe (*button, *main);
            }
        }

        // Maximised with the window manager's button: the window's inside reaches the work
        // area's sides and bottom, under the title bar.
        const auto filling = [&] (R b)
        {
            return std::abs (b.getX() - workArea.getX()) <= 2 && std::abs (b.getRight() - workArea.getRight()) <= 2
                && std::abs (b.getBottom() - workArea.getBottom()) <= 2;
        };
        view.maximise (*mainWindow, true);
        ASSERT_TRUE (waitUntilSettled (*mainWindow, view, filling))
            << "the window system has " << view.boundsOf (*mainWindow).toString();
        rackSpans ("maximised");
        view.maximise (*mainWindow, false);
        ASSERT_TRUE (waitUntilSettled (*mainWindow, view, [&] (R b) { return ! filling (b); }));

        // Dragged by its corner to a size of its own, in the screen's pixels.
        const auto dragged = juce::Point<int> (screenWidth - 2, screenHeight - 47);
        const auto inPixels = [&] (R b) { return (b.toFloat() * desktop.getGlobalScaleFactor()).toNearestInt(); };
        view.resize (*mainWindow, dragged.x, dragged.y);
        ASSERT_TRUE (waitUntilSettled (*mainWindow, view,
                                       [&] (R b)
                                       {
                                           const auto p = inPixels (b);
                                           return std::abs (p.getWidth() - dragged.x) <= 2
                                               && std::abs (p.getHeight() - dragged.y) <= 2;
                                       }))
            << "the window system has " << view.boundsOf (*mainWindow).toString();
        rackSpans ("dragged");
        const auto inWindow = mainWindow->getScreenBounds();

        // Scrolled to its last slots (and as far right as it goes), then full screen and back.
        const auto content = viewport.getViewedComponent()->getLocalBounds();
        viewport.setViewPosition (content.getWidth(), content.getHeight());
        const auto scrolled = viewport.getViewPosition();
        ASSERT_GT (scrolled.y, 0);

        EXPECT_TRUE (mainWindow->keyPressed (juce::KeyPress (juce::KeyPress::F11Key)));
        ASSERT_TRUE (waitUntilSettled (*mainWindow, view, [&] (R b) { return near (b, screen); }))
            << "the window system has " << view.boundsOf (*mainWindow).toString();
        rackSpans ("full screen");

        main->fullScreenButton.triggerClick();
        ASSERT_TRUE (waitUntilSettled (*mainWindow, view, [&] (R b) { return near (b, inWindow); }))
            << "the window system has " << view.boundsOf (*mainWindow).toString() << ", not " << inWindow.toString();
        rackSpans ("back in a window");
        EXPECT_EQ (viewport.getViewPosition().toString(), scrolled.toString()) << "where it was scrolled to before";

        // The add and remove buttons come whole into view, beside the vertical bar.
        for (auto* button : { &main->rackView.addMonoButton, &main->rackView.addStereoButton })
            EXPECT_TRUE (ko::test::isReachable (*button, *main)) << ko::test::describe (*button, *main);

        mainWindow.reset();
    }
}
} // namespace
