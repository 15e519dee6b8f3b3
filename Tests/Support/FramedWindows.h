#pragma once

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "Support/MessagePump.h"
#include "Support/PrivateDisplay.h"
#include "UI/Main/WindowFit.h"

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
    PrivateDisplayEnvironment (int widthToUse, int heightToUse) : width (widthToUse), height (heightToUse) {}

    void SetUp() override { started = programDisplay().start (width, height); }

    static inline bool started = false;

private:
    int width, height;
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

// A desktop window with its title bar and borders.
inline juce::Rectangle<int> outerBounds (juce::Component& window)
{
    const auto frame = WindowFit::frameOf (window);
    return frame ? (*frame).addedTo (window.getScreenBounds()) : window.getScreenBounds();
}
} // namespace ko::test
