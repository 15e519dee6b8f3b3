#include "UI/Main/WindowFit.h"

#include <utility>

namespace ko
{
namespace
{
constexpr int pollMs = 20;
// How long the framed window must keep its bounds before the placing is over.
constexpr int steadyMs = 400;
} // namespace

WindowFit::WindowFit (juce::ResizableWindow& windowToPlace)
    : window (windowToPlace)
{
}

WindowFit::~WindowFit()
{
    stopTimer();
}

void WindowFit::place (juce::Rectangle<int> wanted, juce::Point<int> minimumSize)
{
    JUCE_ASSERT_MESSAGE_THREAD
    wantedBounds = wanted;
    minimum = minimumSize;
    interrupted = false;

    const auto frame = frameOf (window);
    apply (fitInto (wanted, userAreaFor (wanted), frame ? *frame : juce::BorderSize<int>(), minimum));

    startedMs = juce::Time::getMillisecondCounter();
    steadySinceMs = 0;
    startTimer (pollMs);
}

void WindowFit::timerCallback()
{
    const auto now = juce::Time::getMillisecondCounter();

    // Once the window manager reports the frame, JUCE allows for it, and bounds set again
    // land where they were meant to. The window manager may still be placing the window
    // after it has published the frame, so the bounds are checked until they have stayed
    // put for a while.
    if (const auto frame = frameOf (window); frame && window.isShowing())
    {
        // The frame may have just become known: the limits allow for it.
        limits.update();

        const auto target = fitInto (wantedBounds, userAreaFor (wantedBounds), *frame, minimum);
        if (window.getBounds() != target)
        {
            apply (target);
            steadySinceMs = now;
        }
        else if (steadySinceMs == 0)
        {
            steadySinceMs = now;
        }
        else if (now - steadySinceMs >= (juce::uint32) steadyMs)
        {
            finish();
            return;
        }
    }

    if (now - startedMs >= (juce::uint32) settleTimeoutMs)
        finish();
}

void WindowFit::apply (juce::Rectangle<int> bounds)
{
    // A display smaller than the window's minimum size lowers it: the window manager
    // would otherwise stretch the window past the display again.
    if (auto* limits = window.getConstrainer())
        limits->setMinimumSize (juce::jmin (limits->getMinimumWidth(), bounds.getWidth()),
                                juce::jmin (limits->getMinimumHeight(), bounds.getHeight()));

    if (window.getBounds() != bounds)
        window.setBounds (bounds);

    limits.update();
}

void WindowFit::interrupt()
{
    if (isTimerRunning())
    {
        stopTimer();
        interrupted = true;
    }
}

void WindowFit::resume()
{
    if (std::exchange (interrupted, false))
        place (wantedBounds, minimum);
}

void WindowFit::finish()
{
    stopTimer();
    if (onSettled)
        onSettled();
}

//==============================================================================
juce::Rectangle<int> WindowFit::fitInto (juce::Rectangle<int> wanted, juce::Rectangle<int> userArea,
                                         juce::BorderSize<int> frame, juce::Point<int> minimumSize)
{
    if (userArea.isEmpty())
        return wanted;

    const auto room = frame.subtractedFrom (userArea);
    const auto width = juce::jmax (juce::jmin (wanted.getWidth(), room.getWidth()), minimumSize.x);
    const auto height = juce::jmax (juce::jmin (wanted.getHeight(), room.getHeight()), minimumSize.y);

    // Right and bottom first, then left and top: a window larger than the area keeps its
    // title bar on it.
    auto x = juce::jmin (wanted.getX(), room.getRight() - width);
    auto y = juce::jmin (wanted.getY(), room.getBottom() - height);
    x = juce::jmax (x, room.getX());
    y = juce::jmax (y, room.getY());
    return { x, y, width, height };
}

juce::Rectangle<int> WindowFit::userAreaFor (juce::Rectangle<int> bounds)
{
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    if (const auto* display = displays.getDisplayForRect (bounds))
        return display->userArea;
    if (const auto* display = displays.getPrimaryDisplay())
        return display->userArea;
    return {};
}

juce::ComponentPeer::OptionalBorderSize WindowFit::frameOf (const juce::Component& window)
{
    if (auto* peer = window.getPeer())
        return peer->getFrameSizeIfPresent();
    return {};
}

juce::Rectangle<int> WindowFit::outerBounds (const juce::Component& window)
{
    const auto frame = frameOf (window);
    return frame ? (*frame).addedTo (window.getScreenBounds()) : window.getScreenBounds();
}
} // namespace ko
