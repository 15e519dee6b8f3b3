#pragma once

#include <juce_core/juce_core.h>

#include <thread>

namespace ko::platform
{
/** Syncs a file's folder each time a new version of the file is renamed into place, for
    files that a writer outside our reach replaces (JUCE's settings file: its writer syncs
    the new version before the rename, but not the folder after it, so a power cut soon
    after a save could bring the previous version back).

    A thread of its own waits on inotify for the rename and syncs the folder at once. The
    folder is made when it is missing. Without inotify nothing is watched (logged). The
    folder is synced once more when the watch ends. */
class RenameSyncWatch
{
public:
    explicit RenameSyncWatch (const juce::File& file);
    ~RenameSyncWatch();

    /** The watch runs (inotify took the folder). */
    bool isWatching() const noexcept { return thread.joinable(); }

private:
    void run (int notify, int stop, const juce::File& folderToSync, const juce::String& name);

    const juce::File folder;
    std::thread thread;
    int stopWriteEnd = -1;

    RenameSyncWatch (const RenameSyncWatch&) = delete;
    RenameSyncWatch& operator= (const RenameSyncWatch&) = delete;
};
} // namespace ko::platform
