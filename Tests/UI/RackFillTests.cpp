#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Support/FramedWindows.h"
#include "Support/MessagePump.h"
#include "Support/PrivateDisplay.h"
#include "Support/Reachability.h"
#include "Support/RealMouse.h"
#include "Support/WindowSystemView.h"
#include "UI/Main/MainComponent.h"
#include "UI/Main/MainWindow.h"
#include "UI/Main/UiScale.h"
#include "UI/Main/WindowFit.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

// The main window and its rack on a laptop's screen with a window manager (this program is
// built once for each screen size), at the interface scale the host picks for that screen:
// where the window opens and how small the window manager lets it be; and, however the window
// got its size (as it opened, maximised, dragged to a size, in full screen and back), the
// rack's area keeps to the window's left, at most 1376 wide, with a scroll bar inside it only
// where there is something to scroll, and the rack comes back scrolled as it was.
namespace
{
using R = juce::Rectangle<int>;
using ko::test::near;
using ko::test::waitUntilSettled;
using ko::test::WindowSystemView;

constexpr int screenWidth = KO_TEST_SCREEN_WIDTH, screenHeight = KO_TEST_SCREEN_HEIGHT;

[[maybe_unused]] auto* const environment
    = ::testing::AddGlobalTestEnvironment (new ko::test::PrivateDisplayEnvironment (screenWidth, screenHeight));

// How far right the first block of a rack of that many channels reaches: its strips, after
// a margin, and the add/remove panel after them when it is the last block. The margin after
// them is spacing, not something to scroll to.
int neededWidth (int channels)
{
    const auto strips = std::min (channels, ko::RackView::blockSize);
    if (channels > ko::RackView::blockSize)
        return 8 + ko::RackView::stripPitch * (strips - 1) + ko::RackView::stripWidth;
    return 8 + ko::RackView::stripPitch * strips + ko::RackView::panelWidth;
}

// Moves the pointer to a point on the screen in the desktop's units. (xdotool's wait for the
// pointer to arrive stalls for seconds when it is there already: the wheel is turned with the
// pointer left where this put it.)
bool pointAt (juce::Point<int> logical)
{
    const auto& desktop = juce::Desktop::getInstance();
    const auto screen
        = desktop.getDisplays().logicalToPhysical ((logical.toFloat() * desktop.getGlobalScaleFactor()).roundToInt());
    return ko::test::xdotool ({ "mousemove", "--sync", std::to_string (screen.x), std::to_string (screen.y) });
}

class RackFillTest : public ko::test::FramedHostTest
{
protected:
    void TearDown() override
    {
        ko::test::FramedHostTest::TearDown();
        juce::Desktop::getInstance().setGlobalScaleFactor (1.0f);
    }

    // The host's own scale for this screen, under which the desktop counts more units than
    // the screen has pixels.
    static float automaticScale() { return ko::UiScale::automaticScale (R (screenWidth, screenHeight)); }

    // The main window as the application opens it at this scale, with that many stereo
    // channels, once the window manager has framed it and left it in place.
    ko::MainComponent* openWith (float scale, int channels)
    {
        auto& desktop = juce::Desktop::getInstance();
        desktop.setGlobalScaleFactor (scale);
        userArea = desktop.getDisplays().getPrimaryDisplay()->userArea;
        engine->rackEngine.clearAllChannels();
        for (int i = 0; i < channels; ++i)
            engine->rackEngine.addChannel (ko::RackChannel::stereo);

        auto* main = showMainWindow();
        EXPECT_TRUE (ko::test::waitUntilFramed (*mainWindow, 1000));
        EXPECT_TRUE (waitUntilSettled (*mainWindow, view, [] (R) { return true; }));
        return main;
    }

    R screen() const { return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea; }

    // The window's inside as the window system has it, in its pixels.
    R inPixels (R bounds) const
    {
        return (bounds.toFloat() * juce::Desktop::getInstance().getGlobalScaleFactor()).toNearestInt();
    }

    bool fillsTheWorkArea (R b) const
    {
        return std::abs (b.getX() - userArea.getX()) <= 2 && std::abs (b.getRight() - userArea.getRight()) <= 2
            && std::abs (b.getBottom() - userArea.getBottom()) <= 2;
    }

    // The window manager's maximise button, and again to restore.
    void maximise (bool shouldBe)
    {
        view.maximise (*mainWindow, shouldBe);
        ASSERT_TRUE (waitUntilSettled (*mainWindow, view,
                                       [&] (R b) { return fillsTheWorkArea (b) == shouldBe; }))
            << "the window system has " << view.boundsOf (*mainWindow).toString();
    }

    void fullScreen (bool shouldBe)
    {
        const auto wanted = shouldBe ? screen() : mainWindow->getWindowedBounds();
        mainWindow->toggleFullScreen();
        ASSERT_TRUE (waitUntilSettled (*mainWindow, view, [&] (R b) { return near (b, wanted); }))
            << "the window system has " << view.boundsOf (*mainWindow).toString() << ", not " << wanted.toString();
    }

    // The rack's area where the layout puts it in a window of this width, its bars shown only
    // where there is something to scroll, the vertical one on its right edge.
    void expectTheRackInPlace (ko::MainComponent& main, int channels, const juce::String& when)
    {
        SCOPED_TRACE (when + ", the window at " + main.getScreenBounds().toString());
        auto& viewport = main.rackView.rackViewport;
        const auto width = main.getWidth();
        EXPECT_EQ (main.getLocalArea (&viewport, viewport.getLocalBounds()).withHeight (0),
                   R (4, 52, std::min (width, 1384) - 8, 0));

        const bool upright = channels > 0;
        auto& bar = viewport.getVerticalScrollBar();
        EXPECT_EQ (bar.isVisible(), upright) << "the strips' rows are taller than the rack area";
        if (bar.isVisible())
        {
            EXPECT_EQ (bar.getBounds().getRight(), viewport.getWidth());
        }
        const auto room = viewport.getWidth() - (upright ? viewport.getScrollBarThickness() : 0);
        EXPECT_EQ (viewport.getHorizontalScrollBar().isVisible(), neededWidth (channels) > room)
            << "the strips need " << neededWidth (channels) << " of " << room;
    }

    WindowSystemView view;
};

// A normal start: 1280 x 720 of the desktop's units, centred on the screen, whatever the
// scale (fitted to the screen only where that does not fit); the window manager then lets the
// window be as small as its minimum, no smaller, in its own pixels.
TEST_F (RackFillTest, TheWindowOpensAt1280x720CentredAndGoesDownToItsMinimum)
{
    const juce::Point<int> minimum (ko::MainComponent::minimumWidth, ko::MainComponent::minimumHeight);

    for (const auto scale : { automaticScale(), 1.0f })
    {
        SCOPED_TRACE ("interface scale " + juce::String (scale));
        openWith (scale, 8);

        const auto frame = ko::WindowFit::frameOf (*mainWindow);
        ASSERT_TRUE (frame && (*frame).getTop() > 0) << "the window manager draws a title bar";
        const auto centred = R (1280, 720).withCentre (userArea.getCentre());
        const auto expected = ko::WindowFit::fitInto (centred, userArea, *frame, minimum);
        if (scale < 1.0f)
        {
            EXPECT_EQ (expected, centred) << "the scaled screen has room for it";
        }
        EXPECT_TRUE (near (mainWindow->getScreenBounds(), expected))
            << mainWindow->getScreenBounds().toString() << ", not " << expected.toString() << " on "
            << userArea.toString();
        const auto opened = view.boundsOf (*mainWindow);
        EXPECT_TRUE (near (opened, mainWindow->getScreenBounds())) << opened.toString();
        EXPECT_TRUE (userArea.contains (ko::WindowFit::outerBounds (*mainWindow)));

        // Dragged by its corner towards nothing: it stops at its minimum.
        view.resize (*mainWindow, 600, 300);
        ASSERT_TRUE (waitUntilSettled (*mainWindow, view, [&] (R b) { return b.getWidth() < opened.getWidth(); }))
            << "the window system has " << view.boundsOf (*mainWindow).toString();
        const auto dragged = view.boundsOf (*mainWindow);
        EXPECT_NEAR (dragged.getWidth(), minimum.x, 1) << "in pixels " << inPixels (dragged).toString();
        EXPECT_NEAR (dragged.getHeight(), minimum.y, 1) << "in pixels " << inPixels (dragged).toString();
        EXPECT_TRUE (near (mainWindow->getScreenBounds(), dragged));
        mainWindow.reset();
    }
}

// At first start the rack is empty: the add/remove panel alone, no scroll bar over it.
TEST_F (RackFillTest, AnEmptyRackShowsNoScrollBar)
{
    auto* main = openWith (automaticScale(), 0);
    expectTheRackInPlace (*main, 0, "as it opened");
    fullScreen (true);
    expectTheRackInPlace (*main, 0, "full screen");
    fullScreen (false);
    expectTheRackInPlace (*main, 0, "back in a window");
}

TEST_F (RackFillTest, TheRackKeepsItsPlaceAndItsScrollPositionHoweverTheWindowGotItsSize)
{
    struct Rack
    {
        const char* what;
        float scale;
        int channels;
    };
    const Rack racks[] = {
        { "eight stereo channels at the automatic scale", automaticScale(), 8 },
        { "three stereo channels at the automatic scale", automaticScale(), 3 },
        { "ten stereo channels at the automatic scale, the first block on show", automaticScale(), 10 },
        { "eight stereo channels at the plain scale", 1.0f, 8 },
    };

    for (const auto& rack : racks)
    {
        SCOPED_TRACE (juce::String (rack.what) + " on a " + juce::String (screenWidth) + "x"
                      + juce::String (screenHeight) + " screen");
        auto* main = openWith (rack.scale, rack.channels);
        auto& viewport = main->rackView.rackViewport;
        const auto farCorner = [&]
        {
            const auto content = viewport.getViewedComponent()->getLocalBounds();
            viewport.setViewPosition (content.getWidth(), content.getHeight());
            return viewport.getViewPosition();
        };
        expectTheRackInPlace (*main, rack.channels, "as it opened");

        // Scrolled to its last slots (and as far right as it goes), maximised and back.
        const auto scrolled = farCorner();
        ASSERT_GT (scrolled.y, 0);
        maximise (true);
        expectTheRackInPlace (*main, rack.channels, "maximised");
        maximise (false);
        expectTheRackInPlace (*main, rack.channels, "restored");
        EXPECT_EQ (viewport.getViewPosition().toString(), scrolled.toString()) << "after maximise and restore";

        // Dragged by its corner to a size of its own, in the screen's pixels.
        const juce::Point<int> dragged (screenWidth - 2, screenHeight - 47);
        view.resize (*mainWindow, dragged.x, dragged.y);
        ASSERT_TRUE (waitUntilSettled (*mainWindow, view,
                                       [&] (R b)
                                       {
                                           const auto p = inPixels (b);
                                           return std::abs (p.getWidth() - dragged.x) <= 2
                                               && std::abs (p.getHeight() - dragged.y) <= 2;
                                       }))
            << "the window system has " << view.boundsOf (*mainWindow).toString();
        expectTheRackInPlace (*main, rack.channels, "dragged");

        // Full screen and back, scrolled again to the far corner of this size.
        const auto scrolledAgain = farCorner();
        fullScreen (true);
        expectTheRackInPlace (*main, rack.channels, "full screen");
        fullScreen (false);
        expectTheRackInPlace (*main, rack.channels, "back in a window");
        EXPECT_EQ (viewport.getViewPosition().toString(), scrolledAgain.toString()) << "after full screen";

        // Scrolled the moment the window is back, while its size is still being followed up:
        // it stays where it was scrolled to.
        fullScreen (true);
        mainWindow->toggleFullScreen();
        viewport.setViewPosition (0, 20);
        ASSERT_TRUE (waitUntilSettled (*mainWindow, view,
                                       [&] (R b) { return near (b, mainWindow->getWindowedBounds()); }));
        ko::test::pumpMessagesFor (600);
        EXPECT_EQ (viewport.getViewPosition().toString(), juce::Point<int> (0, 20).toString())
            << "scrolled as the window came back";

        // The add and remove buttons come whole into view, beside the vertical bar.
        if (rack.channels <= ko::RackView::blockSize)
        {
            for (auto* button : { &main->rackView.addMonoButton, &main->rackView.addStereoButton })
                EXPECT_TRUE (ko::test::isReachable (*button, *main)) << ko::test::describe (*button, *main);
        }

        mainWindow.reset();
    }
}

// Ten channels, the first block scrolled to its last slots: a click on "9-16" shows the
// second block from its top, its add/remove panel whole in view without any scrolling, and a
// click on "1-8" shows the first block from its top too. The clicks are a person's, on the
// buttons where the screen shows them.
TEST_F (RackFillTest, AnotherBlockShowsFromItsTopWithTheAddPanelInView)
{
    auto* main = openWith (automaticScale(), 10);
    auto& rackView = main->rackView;
    auto& viewport = rackView.rackViewport;
    const auto scrollDown = [&]
    {
        viewport.setViewPosition (0, rackView.rackArea.getHeight());
        ASSERT_GT (viewport.getViewPosition().y, 0);
    };
    const auto click = [&] (juce::Button& button, int block)
    {
        ASSERT_TRUE (button.isShowing());
        ASSERT_TRUE (ko::test::clickAt (button.getScreenBounds().getCentre()));
        ASSERT_TRUE (ko::test::pumpUntil ([&] { return rackView.getCurrentBlock() == block; }, 10000))
            << "still block " << rackView.getCurrentBlock();
        ko::test::pumpMessagesFor (200);
    };

    scrollDown();
    click (rackView.blockButtons[1], 1);
    EXPECT_EQ (viewport.getViewPosition().toString(), juce::Point<int>().toString());
    for (auto* button : { &rackView.addMonoButton, &rackView.addStereoButton, &rackView.removeLastButton })
    {
        EXPECT_TRUE (button->isShowing());
        EXPECT_EQ (ko::test::unclippedArea (*button, *main), main->getLocalArea (button, button->getLocalBounds()))
            << ko::test::describe (*button, *main);
    }

    // Maximised and back, the second block stays at its top.
    maximise (true);
    maximise (false);
    EXPECT_EQ (viewport.getViewPosition().toString(), juce::Point<int>().toString());

    scrollDown();
    click (rackView.blockButtons[0], 0);
    EXPECT_EQ (viewport.getViewPosition().toString(), juce::Point<int>().toString());
    EXPECT_FALSE (viewport.getHorizontalScrollBar().isVisible()) << "eight strips fit beside the vertical bar";
}

// Fifteen channels with "9-16" on show fit the window's width; a click on "+ Mono" makes
// sixteen, whose block needs a sideways scroll. After that click, and after every add or
// remove from then on, the rack scrolls sideways just far enough for the whole add/remove
// panel to show, so the next click finds the panel where the person is looking; up and down
// it stays at the top. The clicks are a person's, on the buttons where the screen shows them
// (a click on a button out of view would miss it), and the removal's question is answered
// "Remove".
TEST_F (RackFillTest, TheAddRemovePanelStaysInViewAfterEachAddAndRemove)
{
    auto* main = openWith (automaticScale(), 15);
    main->alertPresenter = [] (const juce::MessageBoxOptions&, std::function<void (int)> answer)
    { juce::MessageManager::callAsync ([answer] { answer (1); }); };
    auto& rackView = main->rackView;
    auto& viewport = rackView.rackViewport;
    auto& channels = engine->rackEngine.channels;
    const auto click = [&] (juce::Button& button, std::function<bool()> done)
    {
        ASSERT_TRUE (button.isShowing());
        ASSERT_TRUE (ko::test::clickAt (button.getScreenBounds().getCentre()));
        ASSERT_TRUE (ko::test::pumpUntil (done, 10000)) << "nothing came of the click on " << button.getButtonText();
        ko::test::pumpMessagesFor (200);
    };
    click (rackView.blockButtons[1], [&] { return rackView.getCurrentBlock() == 1; });
    ASSERT_FALSE (viewport.getHorizontalScrollBar().isVisible()) << "seven strips and the panel fit";

    struct Step
    {
        const char* what;
        juce::Button& button;
        int channels, block;
        bool sideways;
    };
    const Step steps[] = {
        { "+ Mono: the eighth strip of 9-16", rackView.addMonoButton, 16, 1, true },
        { "+ Stereo: the first strip of 17-24", rackView.addStereoButton, 17, 2, false },
        { "-: back to eight strips in 9-16", rackView.removeLastButton, 16, 1, true },
        { "-: seven strips in 9-16", rackView.removeLastButton, 15, 1, false },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (juce::String (step.what) + " on a " + juce::String (screenWidth) + "x"
                      + juce::String (screenHeight) + " screen");
        click (step.button, [&] { return channels.size() == step.channels; });
        ASSERT_EQ (rackView.getCurrentBlock(), step.block);
        ASSERT_EQ (viewport.getHorizontalScrollBar().isVisible(), step.sideways);

        for (auto* button : { &rackView.addMonoButton, &rackView.addStereoButton, &rackView.removeLastButton })
        {
            EXPECT_TRUE (button->isShowing());
            EXPECT_EQ (ko::test::unclippedArea (*button, *main).toString(),
                       main->getLocalArea (button, button->getLocalBounds()).toString())
                << ko::test::describe (*button, *main) << ", the rack scrolled to "
                << viewport.getViewPosition().toString();
            EXPECT_TRUE (screen().contains (button->getScreenBounds())) << button->getScreenBounds().toString();
        }
        // No further than the panel's right edge, and not at all where nothing is cut off.
        const auto panelRight = rackView.addRemovePanel.getRight();
        const auto justEnough = std::max (panelRight - viewport.getViewWidth(), 0);
        EXPECT_EQ (viewport.getViewPosition().toString(), juce::Point<int> (justEnough, 0).toString());
    }
}

// A sideways wheel, or a touchpad's sideways swipe (X gives both as buttons 6 and 7), over a
// strip's controls scrolls the rack sideways a notch, left and right; the wheel's up and down
// still scroll it up and down only.
TEST_F (RackFillTest, ASidewaysWheelScrollsTheRackSideways)
{
    auto* main = openWith (automaticScale(), 8);
    auto& viewport = main->rackView.rackViewport;
    ASSERT_TRUE (viewport.getHorizontalScrollBar().isVisible());
    ASSERT_EQ (viewport.getViewPosition().toString(), juce::Point<int>().toString());
    ASSERT_TRUE (pointAt (main->rackView.getStrip (3)->getScreenBounds().getCentre()));

    struct Notch
    {
        const char* what;
        int button;
        bool sideways;
    };
    // X's wheel buttons, a press and its release each.
    const Notch notches[] = { { "right", 7, true }, { "left", 6, true }, { "down", 5, false }, { "up", 4, false } };
    for (const auto& notch : notches)
    {
        SCOPED_TRACE (juce::String ("wheel ") + notch.what);
        const auto before = viewport.getViewPosition();
        ASSERT_TRUE (ko::test::xdotool ({ "click", std::to_string (notch.button) }));
        EXPECT_TRUE (ko::test::pumpUntil ([&] { return viewport.getViewPosition() != before; }, 10000))
            << "still at " << before.toString();
        ko::test::pumpMessagesFor (100);
        const auto moved = viewport.getViewPosition() - before;
        EXPECT_EQ (moved.x != 0, notch.sideways) << "moved by " << moved.toString();
        EXPECT_EQ (moved.y != 0, ! notch.sideways) << "moved by " << moved.toString();
    }
    EXPECT_EQ (viewport.getViewPosition().toString(), juce::Point<int>().toString())
        << "each notch back undoes the one before";
}

// A follow-up of the window's size after full screen that ends before the window system
// settled (here the window leaves the desktop for a moment, so its bounds cannot be read)
// leaves nothing behind: the next full screen comes back to where the rack was scrolled then.
TEST_F (RackFillTest, TheScrollPositionComesBackAfterAFollowUpCutShort)
{
    auto* main = openWith (automaticScale(), 8);
    auto& viewport = main->rackView.rackViewport;

    viewport.setViewPosition (0, 30);
    fullScreen (true);
    mainWindow->toggleFullScreen();
    const auto flags = mainWindow->getDesktopWindowStyleFlags();
    mainWindow->removeFromDesktop();
    ko::test::pumpMessagesFor (300);
    mainWindow->addToDesktop (flags);
    ASSERT_TRUE (ko::test::waitUntilFramed (*mainWindow, 1000));
    ASSERT_TRUE (waitUntilSettled (*mainWindow, view, [] (R) { return true; }));

    viewport.setViewPosition (0, 70);
    const auto scrolled = viewport.getViewPosition();
    ASSERT_EQ (scrolled, juce::Point<int> (0, 70));
    fullScreen (true);
    fullScreen (false);
    ko::test::pumpMessagesFor (600);
    EXPECT_EQ (viewport.getViewPosition().toString(), scrolled.toString());
}
} // namespace
