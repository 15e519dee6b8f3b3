#pragma once

namespace ko::platform
{
// Window events that wait unread. Xlib reads every event that reaches the connection
// while it waits for the reply to a request, and keeps them in a queue of its own.
// JUCE's event loop wakes only when the connection has bytes to read, so when a request
// with a reply is made outside its handler (a window raised from a timer or an alert
// shown from an asynchronous call), the events read meanwhile wait until some unrelated
// event arrives: a click on the close button could go unanswered for as long as nothing
// else happens on the screen.

/** Starts a message-thread timer that hands JUCE whatever window events wait in Xlib's
    queue, so they are handled within a fraction of a second. Does nothing where there is
    no X display; starting it again changes nothing. */
void startWakingForQueuedWindowEvents();

/** One check, on the message thread: when window events wait in Xlib's queue, runs
    JUCE's handler for the display connection, which takes them all. True when events
    were waiting. */
bool wakeForQueuedWindowEvents();
} // namespace ko::platform
