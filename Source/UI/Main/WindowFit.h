#pragma once

#include "UI/Main/WindowManagerLimits.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace ko
{
/** Puts a top-level window with a native title bar where it was meant to go, all of it,
    title bar and borders included, on the usable area of a display.

    Until the window manager has framed a new window, JUCE does not know how thick the frame
    is: a window placed before it is shown lands one title bar lower, and one border further
    right, than asked, and a window as tall as the display hangs below its edge. So after
    the window is shown this watches it for a short while; once the frame is known, it sets
    the bounds it was meant to have once more, fitted to the display with the frame around
    them, and keeps them there until the window manager has done placing it. Without a
    window manager (no frame ever) it does nothing.

    For as long as it lives it also gives the window manager the window's size limits in the
    display's pixels (WindowManagerLimits), so the window can be as small as its minimum
    under any interface scale, and no smaller.

    The window must outlive this object, which its owner keeps beside it. Message thread only. */
class WindowFit : private juce::Timer
{
public:
    /** How long after `place` a window manager may take to frame the window. */
    static constexpr int settleTimeoutMs = 3000;

    explicit WindowFit (juce::ResizableWindow& window);
    ~WindowFit() override;

    /** Gives the window `wanted` fitted to the display it lies on (its frame allowed for as
        far as it is known yet), then watches for the frame as described above. The window
        never becomes smaller than `minimumSize`; a smaller display lowers the window's own
        minimum size to what fits. */
    void place (juce::Rectangle<int> wanted, juce::Point<int> minimumSize = {});

    /** True until the frame has been allowed for or the time for it has passed. */
    bool isSettling() const noexcept { return isTimerRunning(); }

    /** Ends the settling now, without setting the bounds again: the window has been taken
        elsewhere (full screen) and must not be pulled back meanwhile. */
    void interrupt();

    /** After interrupt(), when the settling had not finished: places the window once more
        as it was asked (by now the frame is known). Otherwise nothing. */
    void resume();

    /** Called once the settling is over, whether the bounds were set again or not. */
    std::function<void()> onSettled;

    //==============================================================================
    /** Client bounds as near to `wanted` as the user area allows: no larger than the area
        leaves around the frame (but at least minimumSize), then moved so that the frame
        lies inside the area; with a window larger than the area, its top-left corner (the
        title bar) stays on it. */
    static juce::Rectangle<int> fitInto (juce::Rectangle<int> wanted, juce::Rectangle<int> userArea,
                                         juce::BorderSize<int> frame, juce::Point<int> minimumSize = {});

    /** The usable area of the display that holds most of the bounds (the primary display's
        when none does); empty without any display. */
    static juce::Rectangle<int> userAreaFor (juce::Rectangle<int> bounds);

    /** The frame the window system reports around the window; nothing while it is unknown. */
    static juce::ComponentPeer::OptionalBorderSize frameOf (const juce::Component& window);

    /** A desktop window on the screen with its title bar and borders, where the window
        system has framed it; its own bounds while the frame is unknown. */
    static juce::Rectangle<int> outerBounds (const juce::Component& window);

private:
    void timerCallback() override;
    void apply (juce::Rectangle<int> bounds);
    void finish();

    juce::ResizableWindow& window;
    WindowManagerLimits limits { window };
    juce::Rectangle<int> wantedBounds;
    juce::Point<int> minimum;
    juce::uint32 startedMs = 0, steadySinceMs = 0;
    bool interrupted = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WindowFit)
};
} // namespace ko
