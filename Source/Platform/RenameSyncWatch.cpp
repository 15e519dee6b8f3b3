#include "Platform/RenameSyncWatch.h"

#include "Platform/DurableFile.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace ko::platform
{
RenameSyncWatch::RenameSyncWatch (const juce::File& file)
    : folder (file.getParentDirectory())
{
    folder.createDirectory();

    const int notify = ::inotify_init1 (IN_CLOEXEC | IN_NONBLOCK);
    int stopPipe[2] { -1, -1 };
    if (notify < 0 || ::inotify_add_watch (notify, folder.getFullPathName().toRawUTF8(), IN_MOVED_TO) < 0
        || ::pipe2 (stopPipe, O_CLOEXEC) != 0)
    {
        juce::Logger::writeToLog ("[WARN] " + folder.getFullPathName()
                                  + " is not synced after saves of " + file.getFileName() + ": no inotify watch");
        if (notify >= 0)
            ::close (notify);
        return;
    }

    stopWriteEnd = stopPipe[1];
    thread = std::thread ([this, notify, stop = stopPipe[0], name = file.getFileName()]
                          { run (notify, stop, folder, name); });
}

RenameSyncWatch::~RenameSyncWatch()
{
    if (! thread.joinable())
        return;

    const char byte = 1;
    [[maybe_unused]] const auto written = ::write (stopWriteEnd, &byte, 1);
    thread.join();
    ::close (stopWriteEnd);

    // A save made just before the end may not have been seen yet.
    syncFolder (folder);
}

void RenameSyncWatch::run (int notify, int stop, const juce::File& folderToSync, const juce::String& name)
{
    alignas (inotify_event) char buffer[4096];

    for (;;)
    {
        pollfd waits[] { { notify, POLLIN, 0 }, { stop, POLLIN, 0 } };
        if (::poll (waits, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (waits[1].revents != 0)
            break;

        bool replaced = false;
        for (;;)
        {
            const auto got = ::read (notify, buffer, sizeof (buffer));
            if (got <= 0)
                break;

            for (auto* p = buffer; p < buffer + got;)
            {
                const auto* event = reinterpret_cast<const inotify_event*> (p);
                replaced = replaced || (event->len > 0 && name == juce::String::fromUTF8 (event->name));
                p += sizeof (inotify_event) + event->len;
            }
        }

        if (replaced)
            syncFolder (folderToSync);
    }

    ::close (notify);
    ::close (stop);
}
} // namespace ko::platform
