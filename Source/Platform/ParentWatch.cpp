#include "Platform/ParentWatch.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace ko
{

namespace
{
std::atomic<bool> installed { false };

bool parentGone (pid_t recordedParent) noexcept
{
    const pid_t current = ::getppid();
    return current <= 1 || current != recordedParent;
}

int openPidfd (pid_t pid) noexcept
{
#ifdef SYS_pidfd_open
    return static_cast<int> (::syscall (SYS_pidfd_open, pid, 0));
#else
    (void) pid;
    errno = ENOSYS;
    return -1;
#endif
}

[[noreturn]] void watchParent (pid_t recordedParent) noexcept
{
    if (parentGone (recordedParent))
        std::_Exit (0);

    const int pidfd = openPidfd (recordedParent);

    if (pidfd >= 0)
    {
        // The parent may have gone between reading its id and opening the
        // pidfd; then the pidfd may belong to a process that reused the id.
        if (parentGone (recordedParent))
            std::_Exit (0);

        pollfd entry { pidfd, POLLIN, 0 };

        for (;;)
        {
            const int ready = ::poll (&entry, 1, -1);

            if (ready > 0)
                std::_Exit (0);

            if (ready < 0 && errno != EINTR)
                break;
        }

        ::close (pidfd);
    }

    for (;;)
    {
        if (parentGone (recordedParent))
            std::_Exit (0);

        ::sleep (2);
    }
}
} // namespace

void installParentDeathWatchOnce()
{
    if (installed.exchange (true))
        return;

    const pid_t recordedParent = ::getppid();

    try
    {
        std::thread (watchParent, recordedParent).detach();
    }
    catch (...)
    {
        installed = false; // nothing watches yet: a later call may try again
        throw;
    }
}

} // namespace ko
