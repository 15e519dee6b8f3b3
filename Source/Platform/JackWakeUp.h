#pragma once

#include <juce_core/juce_core.h>

namespace ko::platform
{
/** Whether the server can wake a client of this process.

    libjack wakes the clients of a process through one table for the whole process,
    indexed by the server's number for each client of the server. An entry is that
    client's futex, a file in /dev/shm ("jack_sem.<user>_<server>_<client>"): the first
    of the process's clients to hear that the client came maps it, and the first to
    hear that it went unmaps it. A client of the process that is still being set up
    does not act on the news that a client went: that client's entry stays, and when
    the server gives its number to the next client of this process, libjack finds the
    entry taken and keeps it as the new client's own. The server then wakes the new
    client's futex, which nothing here waits on, while the client's process thread
    sleeps on the old one for good: it never runs, and every cycle of the server ends
    without it.

    Any thread; reads /proc/self/maps. */
struct JackWakeUp
{
    enum class Answer
    {
        own,     ///< the process has the server's current futex of that client mapped
        another, ///< it has futexes of the server's clients mapped, but not that one
        unknown  ///< none at all (a libjack that wakes its clients otherwise), or unreadable
    };

    /** Asked right after libjack opened a client of that name (its own name, as
        jack_get_client_name gives it). */
    static Answer check (const juce::String& clientName);
};
} // namespace ko::platform
