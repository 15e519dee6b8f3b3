#pragma once

namespace ko::test
{
// JUCE installs its forgiving X error handlers only in a standalone application; a test
// program gets Xlib's default handler, which ends the process on the first error. JUCE
// itself provokes harmless ones without a window manager (Xvfb), for example when it
// sets window-type properties whose atoms no window manager has created. Tests that
// open real windows install this first: errors are counted, never fatal.
void tolerateXErrors();

/** How many X errors arrived since tolerateXErrors was first called. */
int xErrorCount();
} // namespace ko::test
