#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ko::platform
{
/** Syncs a file's folder each time a new version of the file is renamed into place, for
    files that a writer outside our reach replaces (JUCE's settings file: its writer syncs
    the new version before the rename, but not the folder after it, so a power cut soon
    after a save could bring the previous version back).

    A thread of its own looks at the file's identity (inode and change time) every
    `checkIntervalMs` and syncs the folder when a new file has taken the name. It does not
    ask inotify: closing an inotify descriptor waits in the kernel for every watch of the
    machine to settle, which on a machine busy with real-time threads took minutes and
    held the quit of the host (and its exit) for as long. The folder is made when it is
    missing, and synced once more when the watch ends. */
class RenameSyncWatch
{
public:
    static constexpr int checkIntervalMs = 100;

    explicit RenameSyncWatch (const juce::File& file);
    ~RenameSyncWatch();

    /** The watch runs. */
    bool isWatching() const noexcept { return thread.joinable(); }

private:
    void run (const juce::String& path);

    const juce::File folder;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;

    RenameSyncWatch (const RenameSyncWatch&) = delete;
    RenameSyncWatch& operator= (const RenameSyncWatch&) = delete;
};
} // namespace ko::platform
