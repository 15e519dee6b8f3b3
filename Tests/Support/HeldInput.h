#pragma once

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

// Xlib's Display, without Xlib's macros (None, KeyPress, Status ...) in every test file.
struct _XDisplay;

namespace ko::test
{
/** The keys (by their keysym name, as "key Return") and pointer buttons (as "button 1")
    that are down on the X server of this connection; empty when nothing is. */
juce::StringArray heldInput (_XDisplay* display);

/** The same, on the named display, asked on a connection of its own that is closed again
    at once; empty without a display to ask. */
juce::StringArray heldInputOn (const juce::String& displayName);

namespace detail
{
// A key or button left down on a display shared by several programs stays down on the
// server and repeats into whatever window has the focus: into another test's question.
// Every test therefore ends with nothing held on its display, or fails naming what is.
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
