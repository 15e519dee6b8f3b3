#pragma once

namespace ko::platform
{
// The mouse's sideways wheel, and a touchpad's sideways swipe, which X hands to programs as
// presses of buttons 6 (left) and 7 (right). JUCE 7's X11 layer knows the buttons up to 5
// only and drops these, so no component hears of them; a viewport scrolls sideways on a
// wheel event with a sideways delta, as JUCE gives one on other systems.

/** From now on, a press of button 6 or 7 over one of this process's windows reaches the
    component under the pointer as a mouse-wheel event of one notch sideways: deltaX as
    large as JUCE's own notch up or down, positive for button 6 (a viewport then shows more
    of its left), negative for 7. The releases and every other event go on to JUCE as
    before. Does nothing where there is no X display; calling it again changes nothing.
    Message thread only. */
void startDeliveringSidewaysWheel();
} // namespace ko::platform
