/*
 * Pulls file contents through a throwaway buffer so that the system's file cache keeps them.
 * readAll takes the paths in order, reads a plain file directly and walks a folder, with one
 * buffer and one set of visited folders for the whole call. The stop flag is the state shared with
 * other threads; it is polled between chunks, paths and waits, so a stop takes effect once the
 * current read or sleep has ended. The priority change applies to the calling thread, so the
 * thread that will read has to make it itself, before reading.
 */
#include "Catalogue/FileCacheWarmer.h"

#include "Catalogue/PluginFolders.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>
#include <unordered_set>
#include <vector>

namespace ko
{
namespace
{
// Reads one file through buffer; returns the bytes read.
juce::int64 readFile (const juce::String& path, std::vector<char>& buffer, const std::atomic<bool>& stop,
                      int pauseMsPerChunk)
{
    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return 0;

    ::posix_fadvise (fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    juce::int64 total = 0;
    while (! stop.load (std::memory_order_relaxed))
    {
        // End of file and a read error both end the loop; the bytes counted so far still go into
        // the total.
        const auto n = ::read (fd, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        total += n;
        if (pauseMsPerChunk > 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (pauseMsPerChunk));
    }

    ::close (fd);
    return total;
}
} // namespace

bool FileCacheWarmer::waitUnlessStopped (int steps, int stepMs, const std::atomic<bool>& stop)
{
    for (int i = 0; i < steps; ++i)
    {
        if (stop.load())
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (stepMs));
    }
    // Catches a stop set during the last sleep, and is the sole check when steps is 0.
    return ! stop.load();
}

juce::int64 FileCacheWarmer::readAll (const juce::StringArray& paths, const std::atomic<bool>& stop,
                                      int pauseMsPerChunk)
{
    std::vector<char> buffer ((size_t) chunkBytes);
    // Shared by the walks of all paths, so a folder reached from two of them is read once.
    std::unordered_set<std::string> visited;
    juce::int64 total = 0;

    const auto stopped = [&stop] { return stop.load (std::memory_order_relaxed); };

    for (const auto& path : paths)
    {
        if (stopped())
            break;

        const auto kind = PluginFolders::kindOf (path);
        if (kind == PluginFolders::Kind::file)
        {
            total += readFile (path, buffer, stop, pauseMsPerChunk);
        }
        else if (kind == PluginFolders::Kind::folder)
        {
            PluginFolders::walkFolder (
                juce::File (path),
                [&] (const juce::File& child, bool isFolder)
                {
                    if (! isFolder)
                        total += readFile (child.getFullPathName(), buffer, stop, pauseMsPerChunk);
                    return isFolder;
                },
                visited, stopped);
        }
    }
    return total;
}

bool FileCacheWarmer::lowerCurrentThreadToBackground()
{
    // Disk reads at the idle I/O class: they wait for every other reader of the disk.
    // Not every kernel or container allows it; the reads then go at normal priority.
    constexpr int ioprioWhoProcess = 1, ioprioClassIdle = 3, ioprioClassShift = 13;
    ::syscall (SYS_ioprio_set, ioprioWhoProcess, (int) ::syscall (SYS_gettid), ioprioClassIdle << ioprioClassShift);

    // SCHED_IDLE accepts no static priority other than 0.
    sched_param param {};
    param.sched_priority = 0;
    if (::pthread_setschedparam (::pthread_self(), SCHED_IDLE, &param) == 0)
        return true;

    // On Linux nice is per thread: this changes only the calling one.
    return ::setpriority (PRIO_PROCESS, (id_t)::syscall (SYS_gettid), 19) == 0;
}
} // namespace ko
