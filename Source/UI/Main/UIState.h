#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

namespace ko
{
/** When the user last moved or resized the main window or opened a plugin editor.
    Periodic UI work (meters, slot polls, diagnostics) pauses for a short while after
    such activity so the window stays responsive while it is being dragged around. */
struct UIActivityTracker
{
    /** How long periodic work stays paused after activity, in milliseconds. */
    static constexpr juce::uint32 quietPeriodMs = 250;

    /** Millisecond-counter stamp of the last activity; 0 when there was none. */
    static juce::uint32 get() noexcept;

    /** Records activity now (the millisecond counter; never 0, which means "none"). */
    static void stamp() noexcept;

    /** Records activity at a given counter value; 0 forgets any earlier activity. */
    static void stampAt (juce::uint32 counterMs) noexcept;

    /** True when activity was stamped less than quietPeriodMs before `nowMs`.
        Wrap-safe: the counter wraps after about 49 days. */
    static bool isRecent (juce::uint32 nowMs) noexcept;
    static bool isRecent() noexcept { return isRecent (juce::Time::getMillisecondCounter()); }
};

/** Component::isShowing for timers that poll many times a second: the same answer, but
    whether the window is minimised is asked of the window system at most every 100 ms per
    window. On X11 that question is a blocking round trip to the server, and the rack's
    strips and slots would ask it thousands of times a second. Message thread only. */
bool isShowingForPolling (const juce::Component& component);

/** True while periodic UI work should wait: just after user activity on the main window,
    or while a drag runs in the component's drag container. */
bool pollingPaused (const juce::Component& component);

/** Equal, or within FLT_MIN, or within FLT_EPSILON of the larger magnitude. JUCE 7's
    approximatelyEqual scales by the larger signed value, which is no tolerance at all for
    negative numbers; widgets use this to skip repaints for unchanged values. */
bool nearlyEqual (float a, float b) noexcept;

namespace TouchModifiers
{
/** True while the toolbar's ALT latch is on: controls treat it like a held Alt key
    (Alt-click is often taken by the window manager, and touch screens have no Alt). */
bool& altLatch() noexcept;

/** Alt held on the keyboard, or latched on the toolbar. */
bool isAltDown (const juce::ModifierKeys& mods) noexcept;
} // namespace TouchModifiers
} // namespace ko
