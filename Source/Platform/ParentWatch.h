#pragma once

namespace ko
{

/** Makes a scanner child end itself (_Exit(0), no destructors or exit handlers)
    as soon as its parent process is gone.

    Starts at most one detached watch thread per process; later calls do nothing.
    The parent is the one the process has when this is called. An orphan is not
    always re-parented to pid 1 (subreapers, containers), so "gone" means the
    parent id differs from the recorded one or is 1 or less. The thread waits on
    a pidfd of the parent; where pidfd_open is unavailable it checks the parent
    id every 2 seconds. It takes no locks and never returns.

    Throws std::system_error when the thread cannot be created. */
void installParentDeathWatchOnce();

} // namespace ko
