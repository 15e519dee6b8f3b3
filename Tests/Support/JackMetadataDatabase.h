#pragma once

#include <juce_core/juce_core.h>

namespace ko::test
{
// JACK keeps its clients' metadata in a Berkeley DB shared by every JACK server and client
// of the user (/dev/shm/jack_db-UID). A JACK process killed while it held one of that
// database's locks, or while it was making the database, leaves it held for good: every
// server that starts after it waits for it (for good, or for half a minute before it gives
// up on metadata), and only a new database lets JACK work again.
//
// A server that only starts slowly on a busy machine looks the same from outside, and
// moving the database away pulls it from under every other JACK server and client of the
// user, so it is moved only on evidence: see heldByAnEndedProcess().
struct JackMetadataDatabase
{
    static juce::File folder();

    // Why the database, and nothing else, keeps the server `serverPid` (a child of this
    // process that runs without answering) from answering; empty when that is not shown.
    // Shown when two looks two seconds apart both find one of the server's threads asleep
    // inside Berkeley DB (waiting on the database's shared memory, or with Berkeley DB's code
    // on its stack), while no other process has any of the database's files open: a lock of
    // the database is held only by a process that has it open, so the one the server waits
    // for was left by a process that has ended. A JACK server or client that runs (a server
    // of another test) has the files open, and then the database stays.
    static juce::String heldByAnEndedProcess (int serverPid);

    // Renames the database (it is kept, as <folder>.stuck-<time>-<pid>) when
    // heldByAnEndedProcess() shows it is the cause, and logs what it did or why it did not.
    // True when it was set aside.
    static bool setAsideIfHeldByAnEndedProcess (int serverPid);
};
} // namespace ko::test
