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

    // The window's inside (no title bar or borders) on the screen, in the desktop's units
    // (the window system's pixels over the interface scale); empty when unknown.
    juce::Rectangle<int> boundsOf (juce::Component& window);

    // As a window manager may, or a person dragging the window's corner: the window is given
    // another size (in pixels) behind its owner's back.
    void resize (juce::Component& window, int width, int height);

    // As the window manager's maximise button does.
    void maximise (juce::Component& window, bool shouldBeMaximised);

private:
    unsigned long handleOf (juce::Component& window) const;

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
