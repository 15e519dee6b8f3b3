#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace ko::test
{
// The window system's side of a window, asked on a connection of the test's own, as another
// program (the window manager, a screenshot) sees it; and what a person does to a window
// through the window manager.
class WindowSystemView
{
public:
    WindowSystemView();
    ~WindowSystemView();

    WindowSystemView (const WindowSystemView&) = delete;
    WindowSystemView& operator= (const WindowSystemView&) = delete;

    // False when the display could not be reached (the test has been failed, naming it).
    bool isOpen() const { return display != nullptr; }

    // The window's inside (no title bar or borders) on the screen, in the desktop's units
    // (the window system's pixels over the interface scale); empty when unknown.
    juce::Rectangle<int> boundsOf (juce::Component& window);

    // As a window manager may, or a person dragging the window's corner: the window is given
    // another size (in pixels) behind its owner's back.
    void resize (juce::Component& window, int width, int height);

    // As the window manager's maximise button does.
    void maximise (juce::Component& window, bool shouldBeMaximised);

    // What the screen shows over the window's inside, one image pixel a screen pixel: the
    // window's own drawing where nothing lies over it, cut to the screen. Empty when it is
    // not on the screen.
    juce::Image imageOf (juce::Component& window);

    // True when the window lies over every other window at the centre and at each corner
    // of its inside (its own frame included).
    bool isOnTop (juce::Component& window);

    // True when the keyboard focus is on the window or on a window inside it (a plugin's).
    bool hasFocus (juce::Component& window);

private:
    unsigned long handleOf (juce::Component& window) const;
    // The window's inside on the screen in pixels; empty when it is not viewable.
    juce::Rectangle<int> pixelBoundsOf (unsigned long handle) const;
    // The window's ancestor among the screen's top-level windows (its frame, when managed).
    unsigned long topLevelOf (unsigned long handle) const;

    void* display = nullptr;
};

// Pixels and the desktop's units do not convert exactly under an interface scale: within a
// pixel is the same place.
bool near (juce::Rectangle<int> a, juce::Rectangle<int> b);

// Until the window system has the window where `wanted` says, JUCE agrees, and both have
// stayed so for half a second (20 s at most).
bool waitUntilSettled (juce::Component& window, WindowSystemView& view,
                       std::function<bool (juce::Rectangle<int>)> wanted);
} // namespace ko::test
