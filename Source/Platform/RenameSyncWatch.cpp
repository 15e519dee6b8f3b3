#include "Platform/RenameSyncWatch.h"

#include "Platform/DurableFile.h"

#include <sys/stat.h>

namespace ko::platform
{
namespace
{
// What tells one version of the file from the next: a rename puts another inode under
// the name, and the change time tells a reused inode number apart.
struct Identity
{
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed {};

    bool operator== (const Identity& other) const noexcept
    {
        return exists == other.exists && device == other.device && inode == other.inode
               && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

Identity identityOf (const juce::String& path)
{
    struct stat info {};
    if (::stat (path.toRawUTF8(), &info) != 0)
        return {};
    return { true, info.st_dev, info.st_ino, info.st_ctim };
}
} // namespace

RenameSyncWatch::RenameSyncWatch (const juce::File& file)
    : folder (file.getParentDirectory())
{
    folder.createDirectory();
    thread = std::thread ([this, path = file.getFullPathName()] { run (path); });
}

RenameSyncWatch::~RenameSyncWatch()
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        stopping = true;
    }
    wake.notify_all();
    thread.join();

    // A save made just before the end may not have been seen yet.
    syncFolder (folder);
}

void RenameSyncWatch::run (const juce::String& path)
{
    auto seen = identityOf (path);

    std::unique_lock<std::mutex> guard (lock);
    while (! wake.wait_for (guard, std::chrono::milliseconds (checkIntervalMs), [this] { return stopping; }))
    {
        guard.unlock();
        const auto now = identityOf (path);
        if (! (now == seen))
        {
            seen = now;
            if (now.exists)
                syncFolder (folder);
        }
        guard.lock();
    }
}
} // namespace ko::platform
