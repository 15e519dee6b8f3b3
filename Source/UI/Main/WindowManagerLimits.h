#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace ko
{
/** Gives the window manager a resizable window's size limits in the display's pixels.

    A window's limits (its constrainer's) are in the desktop's units. JUCE 7's Linux peer
    hands the limits of the constrainer it holds to the window manager as they stand, allowing
    for the display's own scale but not for the interface scale, and less the frame around the
    window: under an interface scale of 0.878 the window manager keeps a window whose minimum
    is 1200 units wide from becoming narrower than 1200 pixels, 1367 units, and the frame lets
    it become a little smaller than its minimum. So the peer holds a copy of the window's
    limits in the peer's own units, with the frame added back, and JUCE's arithmetic gives the
    window manager the pixel size of a window at exactly its limits.

    The window hands the peer its own constrainer again on every move and resize, as it is
    shown and as it is put on the desktop; this puts the copy back right after each (the
    constrainer's limits may have changed, and so may the interface scale and the frame), and
    hands changed limits to the window manager at once. The window must outlive this object,
    which its owner keeps beside it. Message thread only. */
class WindowManagerLimits : private juce::ComponentListener
{
public:
    explicit WindowManagerLimits (juce::ResizableWindow& window);
    ~WindowManagerLimits() override;

    /** Copies the window's limits, converted, to the peer now. Call it after changing them
        where the window's bounds do not change with them. */
    void update();

private:
    void componentMovedOrResized (juce::Component&, bool, bool) override { update(); }
    void componentVisibilityChanged (juce::Component&) override { update(); }
    // Shown, or put on the desktop: the window has just handed the peer its own again.
    void componentParentHierarchyChanged (juce::Component&) override { update(); }
    /** The limits as minimum width and height, maximum width and height. */
    juce::Rectangle<int> current() const;

    juce::ResizableWindow& window;
    juce::ComponentBoundsConstrainer peerLimits;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WindowManagerLimits)
};
} // namespace ko
