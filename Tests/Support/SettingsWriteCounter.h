#pragma once

#include <juce_core/juce_core.h>

#include <sys/inotify.h>
#include <unistd.h>

namespace ko::test
{
// Counts completed writes of the settings file: JUCE writes a temporary sibling and renames
// it over the file, and the kernel reports each rename before the writing call returns.
// Creations are watched too: the kernel merges identical events queued back to back, and
// each temporary file's creation keeps two renames apart.
class SettingsWriteCounter
{
public:
    explicit SettingsWriteCounter (const juce::File& settingsFile)
        : fileName (settingsFile.getFileName())
    {
        settingsFile.getParentDirectory().createDirectory();
        fd = inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch (fd, settingsFile.getParentDirectory().getFullPathName().toRawUTF8(),
                           IN_MOVED_TO | IN_CREATE);
    }

    ~SettingsWriteCounter() { ::close (fd); }

    SettingsWriteCounter (const SettingsWriteCounter&) = delete;
    SettingsWriteCounter& operator= (const SettingsWriteCounter&) = delete;

    int writes()
    {
        alignas (inotify_event) char buffer[8192];
        for (;;)
        {
            const auto n = ::read (fd, buffer, sizeof (buffer));
            if (n <= 0)
                break;
            for (ssize_t offset = 0; offset < n;)
            {
                const auto* event = reinterpret_cast<const inotify_event*> (buffer + offset);
                if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && fileName == juce::String (event->name))
                    ++count;
                offset += (ssize_t) sizeof (inotify_event) + event->len;
            }
        }
        return count;
    }

private:
    juce::String fileName;
    int fd = -1;
    int count = 0;
};
} // namespace ko::test
