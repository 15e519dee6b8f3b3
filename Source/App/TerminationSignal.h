#pragma once

namespace ko::TerminationSignal
{
/** Makes SIGTERM, what a system shutdown or a service manager sends, quit the application
    through its normal shutdown, as JUCE already does for SIGINT: the device state, the
    settings and pending catalogue writes are saved instead of lost.

    The handler only writes one byte to a pipe; the message loop watches the pipe and asks
    the application to quit. Call on the message thread, once, after the message manager
    exists. A signal that arrives before the message loop runs is handled once it does. */
void install();

/** Stops watching the pipe. The handler stays, so that a second SIGTERM during the
    shutdown cannot cut it short. Call on the message thread. */
void stopWatching();
} // namespace ko::TerminationSignal
