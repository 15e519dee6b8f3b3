#pragma once

#include <juce_core/juce_core.h>

#include <vector>

// Xlib's Display, without Xlib's macros (None, KeyPress, Status ...) in every test file.
struct _XDisplay;

// The X display of a test program. A program whose tests open windows, send input or ask
// the X server anything runs them on a display of its own, which no other program shares:
// another test's windows cannot take its focus, a key held elsewhere cannot reach it, and a
// server that resets between two other programs' connections cannot refuse it. A program
// whose tests use no display opens no connection at all.
namespace ko::test
{
/** The display this program's tests run on (a display the program started for itself, or
    the one KO_TEST_DISPLAY names); empty in a program whose tests use none. */
juce::String testDisplayName();

/** Makes the display the one this program's tests run on, and points DISPLAY at it for the
    program's own windows and for every process it starts. processes: those of this program
    that keep the display (its server, a window manager), which are none of a test's own. */
void useTestDisplay (const juce::String& name, std::vector<int> processes = {});

/** The processes of this program that keep its tests' display: children of the program
    that a test counting what it and its host left running must not count. */
std::vector<int> testDisplayProcesses();

/** For a program whose tests use no display: DISPLAY is removed, so that nothing it starts
    reaches a display of somebody else's (a person's desktop, another program's server). */
void useNoTestDisplay();

/** Why the display cannot be reached, in words that name it, for a failure message; empty
    when a connection to it opens. */
juce::String whyDisplayIsUnreachable (const juce::String& name);

/** A local display name that no server has (nor is likely to take soon), for tests of
    what happens without one. */
juce::String unusedDisplayName();

/** A connection to the display; nullptr, with why set to words that name the display and
    say why, when it cannot be reached. The caller closes it (XCloseDisplay). */
_XDisplay* openXConnection (const juce::String& name, juce::String& why);
} // namespace ko::test
