#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace ko::test
{
// Whether a person can get at a control in a window: scroll what scrolls, then see whether
// all of the control lies inside the window and inside every component around it (a
// component clips its children).

// Scrolls every viewport between the control and root, innermost first, just far enough
// for the control to come into its view.
void scrollIntoView (juce::Component& control, juce::Component& root);

// The part of the control, in root's coordinates, that no component between it and root
// (root included) cuts off.
juce::Rectangle<int> unclippedArea (juce::Component& control, juce::Component& root);

// Scrolls the control into view; true when all of it then shows (and it is not empty).
bool isReachable (juce::Component& control, juce::Component& root);

// Every control under root that is visible (it and every component up to root): buttons,
// combo boxes, text editors, sliders and lists. What lies inside a list (its rows) or a
// scroll bar belongs to them and is left out.
std::vector<juce::Component*> visibleControls (juce::Component& root);

// "Name (x y w h)" of a component, for failure messages.
juce::String describe (juce::Component& control, juce::Component& root);
} // namespace ko::test
