#pragma once

#include <juce_core/juce_core.h>

namespace ko::test
{
/** The X window id of the first window whose title matches, or empty (xdotool). */
juce::String findWindow (const juce::String& title);

/** Answers an alert of a running host the way a person at the keyboard would: the key is
    pressed again until the window has gone (a window can be found before it takes keys).
    True once the window has gone after at least one press. */
bool pressKeyInWindow (const juce::String& title, const juce::String& key);
} // namespace ko::test
