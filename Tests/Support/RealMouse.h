#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>
#include <vector>

// Real input (XTest, through xdotool) for tests on a display of their own
// (Support/PrivateDisplay.h), never on a shared one: the events come from outside the
// process, as a person's do.
namespace ko::test
{
// Runs xdotool with these arguments and pumps the message loop until it has finished: the
// host sees the events while they come, as it would a person's. True when xdotool succeeded;
// a display it cannot reach fails the test, naming the display and why.
bool xdotool (std::vector<std::string> arguments);

// Moves the pointer to a point on the screen in the desktop's units (pixels over the
// interface scale) and clicks the left button there (each click a press and its release).
bool clickAt (juce::Point<int> logical, int clicks = 1);
} // namespace ko::test
