#include <gtest/gtest.h>

#include "Platform/ParentWatch.h"
#include "Platform/ProcessTable.h"

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ko
{
namespace
{
int countOwnThreads()
{
    int count = 0;

    if (DIR* dir = ::opendir ("/proc/self/task"))
    {
        while (const dirent* entry = ::readdir (dir))
            if (entry->d_name[0] != '.')
                ++count;

        ::closedir (dir);
    }

    return count;
}

bool readAll (int fd, void* data, std::size_t size)
{
    auto* bytes = static_cast<char*> (data);

    while (size > 0)
    {
        const auto n = ::read (fd, bytes, size);
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t> (n);
    }

    return true;
}

// Kills and reaps what a test leaves behind when it ends early: the middle
// process first, so that the watcher is re-parented here and can be reaped.
struct Leftovers
{
    ~Leftovers()
    {
        for (const pid_t pid : { middle, watcher })
        {
            if (pid > 0)
            {
                ::kill (pid, SIGKILL);
                ::waitpid (pid, nullptr, 0);
            }
        }
    }

    pid_t middle = -1;
    pid_t watcher = -1;
};

struct Report
{
    pid_t pid;
    int threads;
};

// This process adopts orphaned descendants for the test's duration, so the
// orphaned watcher is re-parented here rather than to pid 1, as happens under a
// subreaper or in a container, and its exit status can be collected.
struct ScopedSubreaper
{
    ScopedSubreaper() { ::prctl (PR_SET_CHILD_SUBREAPER, 1); }
    ~ScopedSubreaper() { ::prctl (PR_SET_CHILD_SUBREAPER, 0); }
};

// A middle process starts a watcher child and then waits to be killed. The
// watcher must stay while its parent lives and exit with status 0 once the
// parent is gone, although its new parent is this test process, not pid 1.
TEST (ParentWatch, ChildEndsWithStatusZeroWhenItsParentDies)
{
    ScopedSubreaper subreaper;

    int channel[2];
    ASSERT_EQ (::pipe (channel), 0);

    const pid_t middle = ::fork();
    ASSERT_GE (middle, 0);

    if (middle == 0)
    {
        ::close (channel[0]);
        const pid_t watcher = ::fork();

        if (watcher == 0)
        {
            installParentDeathWatchOnce();
            installParentDeathWatchOnce(); // a second call starts no second thread
            const Report report { ::getpid(), countOwnThreads() };
            (void) ! ::write (channel[1], &report, sizeof (report)); // one write: never interleaved
            ::close (channel[1]);

            for (int i = 0; i < 600; ++i)
                ::usleep (100000);
            ::_exit (3); // the watch never fired
        }

        ::close (channel[1]);

        for (;;)
            ::pause();
    }

    Leftovers leftovers;
    leftovers.middle = middle;
    ::close (channel[1]);
    Report report {};
    const bool reported = readAll (channel[0], &report, sizeof (report));
    const pid_t watcher = report.pid;
    ::close (channel[0]);

    ASSERT_TRUE (reported) << "the watcher did not report";
    leftovers.watcher = watcher;

    EXPECT_EQ (report.threads, 2);

    // While the parent lives, the watcher stays.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    const auto alive = platform::describe (watcher);
    ASSERT_TRUE (alive.has_value());
    EXPECT_NE (alive->state, 'Z');

    ::kill (middle, SIGKILL);
    ASSERT_EQ (::waitpid (middle, nullptr, 0), middle);
    leftovers.middle = -1;

    // The fallback check runs every 2 s; allow several rounds.
    int status = 0;
    pid_t reaped = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

    while ((reaped = ::waitpid (watcher, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));

    ASSERT_EQ (reaped, watcher) << "the watcher outlived its parent";
    leftovers.watcher = -1;

    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0);
}
} // namespace
} // namespace ko
