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

    When the command line names a pipe "--<id>:<folder>/<name>" in a folder
    whose name starts with privatePipeFolderPrefix, the pipe files and the
    folder are removed on the way out: a parent killed outright cannot remove
    them itself.

    With the environment variable named by parentWatchPollOnlyVariable set to
    "1" the pidfd is not used and only the 2-second check runs (a test switch).

    Throws std::system_error when the thread cannot be created. */
void installParentDeathWatchOnce();

/** The name start of the private folders that coordinators make for a child's pipes. */
inline constexpr const char* privatePipeFolderPrefix = "ko-scanner-";

/** "KO_PARENT_WATCH_POLL_ONLY": set to "1" to watch by the 2-second check only. */
inline constexpr const char* parentWatchPollOnlyVariable = "KO_PARENT_WATCH_POLL_ONLY";

} // namespace ko
