#include "Platform/ParentWatch.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace ko
{

namespace
{
std::atomic<bool> installed { false };

// The pipe files of this child, when its coordinator made them in a private folder.
// A coordinator removes them itself; one killed outright cannot, so the child does it
// on the way out. Filled once before the watch thread starts, read only by it.
struct PipeLeftovers
{
    std::string input, output, folder;
};
PipeLeftovers leftovers;

PipeLeftovers findPipeLeftovers()
{
    std::string commandLine;
    if (FILE* file = std::fopen ("/proc/self/cmdline", "rb"))
    {
        char buffer[4096];
        size_t got = 0;
        while ((got = std::fread (buffer, 1, sizeof (buffer), file)) > 0)
            commandLine.append (buffer, got);
        std::fclose (file);
    }

    const std::string prefix = std::string ("/") + privatePipeFolderPrefix;
    for (size_t start = 0; start < commandLine.size();)
    {
        const std::string argument = commandLine.c_str() + start;
        start += argument.size() + 1;

        // "--<id>:<folder>/<name>", the folder being one of the coordinators' own.
        const auto colon = argument.find (':');
        if (argument.rfind ("--", 0) != 0 || colon == std::string::npos)
            continue;
        const std::string path = argument.substr (colon + 1);
        const auto slash = path.rfind ('/');
        if (path.empty() || path[0] != '/' || slash == std::string::npos || slash == 0)
            continue;
        const std::string folder = path.substr (0, slash);
        const auto folderNameStart = folder.rfind ('/');
        if (folder.compare (folderNameStart, prefix.size(), prefix) != 0)
            continue;

        return { path + "_in", path + "_out", folder };
    }
    return {};
}

[[noreturn]] void endWithParent() noexcept
{
    if (! leftovers.folder.empty())
    {
        ::unlink (leftovers.input.c_str());
        ::unlink (leftovers.output.c_str());
        ::rmdir (leftovers.folder.c_str());
    }
    std::_Exit (0);
}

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

[[noreturn]] void watchParent (pid_t recordedParent, bool usePidfd) noexcept
{
    if (parentGone (recordedParent))
        endWithParent();

    const int pidfd = usePidfd ? openPidfd (recordedParent) : -1;

    if (pidfd >= 0)
    {
        // The parent may have gone between reading its id and opening the
        // pidfd; then the pidfd may belong to a process that reused the id.
        if (parentGone (recordedParent))
            endWithParent();

        pollfd entry { pidfd, POLLIN, 0 };

        for (;;)
        {
            const int ready = ::poll (&entry, 1, -1);

            if (ready > 0)
                endWithParent();

            if (ready < 0 && errno != EINTR)
                break;
        }

        ::close (pidfd);
    }

    for (;;)
    {
        if (parentGone (recordedParent))
            endWithParent();

        ::sleep (2);
    }
}
} // namespace

void installParentDeathWatchOnce()
{
    if (installed.exchange (true))
        return;

    const pid_t recordedParent = ::getppid();
    leftovers = findPipeLeftovers();

    // Lets the tests prove the fallback on kernels that have pidfds.
    const char* pollOnly = std::getenv (parentWatchPollOnlyVariable);
    const bool usePidfd = pollOnly == nullptr || std::string (pollOnly) != "1";

    try
    {
        std::thread (watchParent, recordedParent, usePidfd).detach();
    }
    catch (...)
    {
        installed = false; // nothing watches yet: a later call may try again
        throw;
    }
}

} // namespace ko
