#pragma once

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include "Support/TestDisplay.h"

namespace ko::test
{
/** The keys (by their keysym name, as "key Return") and pointer buttons (as "button 1")
    that are down on the X server of this connection; empty when nothing is. */
juce::StringArray heldInput (_XDisplay* display);

/** The same, on the named display, asked on a connection of its own that is closed again
    at once; empty when the display cannot be reached, and then, where whyUnreachable is
    given, the words that say so. */
juce::StringArray heldInputOn (const juce::String& displayName, juce::String* whyUnreachable = nullptr);

namespace detail
{
// A key or button left down stays down on the server and repeats into whatever window has
// the focus: into the test's next question, or the next test's on the same display. Every
// test of a program that has a display therefore ends with nothing held on it, or fails
// naming what is. Only the program's own display is judged (Support/TestDisplay.h): what
// another program holds on another display is none of its business, and a program without
// a display opens no connection for this.
class NothingLeftHeld : public ::testing::EmptyTestEventListener
{
public:
    void OnTestStart (const ::testing::TestInfo&) override;
    // gtest calls the end of a test on its listeners last-added first: this runs before the
    // printer, so a failure here is the test's own and is shown as such.
    void OnTestEnd (const ::testing::TestInfo&) override;

private:
    juce::StringArray heldAtStart;
};
} // namespace detail
} // namespace ko::test
