#pragma once

#include <jack/types.h>

namespace ko::platform
{
/** The one JACK client of the host that has no ports: the device scan asks it which
    clients have ports, and the buffer-size setting asks the server through it.

    It is kept open rather than opened and closed for every question. Closing a client
    cancels its notification thread at whatever instruction it is on, and that thread
    takes a lock of libjack's own (shared by every client of the process) each time
    another client of the server comes or goes: cut off inside it, it leaves the lock
    held, and the next client that opens or closes in the process waits for good. A
    client closed every few seconds while other clients come and go sooner or later
    meets that moment. This one is closed only once the server has shut it down, when
    its notification thread has ended by itself, and at exit.

    JACK thread only (JackCalls). */
struct JackHelperClient
{
    /** The open helper client, opened (again) when there is none or the server shut the
        last one down; null when no server takes a client. When this call's open failed,
        `failedOpenStatus` receives libjack's status for it (and is left alone otherwise). */
    static jack_client_t* get (jack_status_t* failedOpenStatus = nullptr);

    /** Closes the helper client at exit, when one is open. */
    static void close();

    /** A helper client is open and the server has not shut it down. */
    static bool isOpen();

    /** How many times a helper client has been opened in this process (any thread). */
    static int openings();
};
} // namespace ko::platform
