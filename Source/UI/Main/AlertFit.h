#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace ko::AlertFit
{
/** Keeps a question or prompt at the size its parts were laid out for, so its buttons are
    never cut off. Call it once the window's buttons, fields and custom parts are added,
    before it is shown.

    The framework's alert window is on the desktop from its constructor on and is resized
    with every part added (the look-and-feel grows it once more at the end), so the window
    system is handed a string of ever larger sizes before the window appears. Each size
    the window system reports comes back as a resize, and one taken while a later size is
    still on its way (a window manager that is slow to apply requests) shrinks the window
    without moving its buttons, which the framework places only when it lays the window
    out; JUCE even sends such a size back as the window's own when it first paints.

    So this gives the alert a native window made afresh at its final bounds (the window
    system never holds a smaller size of it), and from then on, whenever it is made
    smaller than it was laid out, asks for its laid-out size again (a few times per
    opening) and meanwhile keeps the buttons on the window's bottom edge. Growing is
    accepted as the new laid-out size. Message thread only; the watch ends with the
    window. */
void keepWhole (juce::AlertWindow& alert);

/** The most times an opening asks again for its laid-out size; past it the buttons stay
    on whatever bottom edge the window has. */
constexpr int maxSizeRequests = 8;
} // namespace ko::AlertFit
