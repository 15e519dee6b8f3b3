#include "Support/SyncTrap.h"

#include <atomic>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
std::atomic<bool> armed { false };
std::mutex eventsLock;
std::vector<ko::test::SyncTrap::Event> recorded;

juce::String pathOf (int fd)
{
    char target[PATH_MAX] {};
    const auto link = "/proc/self/fd/" + std::to_string (fd);
    const auto length = ::readlink (link.c_str(), target, sizeof (target) - 1);
    return length > 0 ? juce::String::fromUTF8 (target, (int) length) : juce::String();
}

void record (ko::test::SyncTrap::Event event)
{
    const std::lock_guard<std::mutex> lock (eventsLock);
    recorded.push_back (std::move (event));
}
} // namespace

extern "C"
{
int fsync (int fd)
{
    if (armed.load())
        record ({ true, pathOf (fd), {} });
    return (int) ::syscall (SYS_fsync, fd);
}

int rename (const char* from, const char* to) noexcept
{
    if (armed.load())
        record ({ false, juce::String::fromUTF8 (from), juce::String::fromUTF8 (to) });
    return (int) ::syscall (SYS_renameat, AT_FDCWD, from, AT_FDCWD, to);
}
}

namespace ko::test
{
SyncTrap::SyncTrap()
{
    {
        const std::lock_guard<std::mutex> lock (eventsLock);
        recorded.clear();
    }
    armed = true;
}

SyncTrap::~SyncTrap()
{
    armed = false;
}

std::vector<SyncTrap::Event> SyncTrap::events() const
{
    const std::lock_guard<std::mutex> lock (eventsLock);
    return recorded;
}

int SyncTrap::syncOf (const juce::File& fileOrFolder, int from) const
{
    const auto all = events();
    for (int i = juce::jmax (0, from); i < (int) all.size(); ++i)
        if (all[(size_t) i].isSync && all[(size_t) i].path == fileOrFolder.getFullPathName())
            return i;
    return -1;
}

int SyncTrap::renameOf (const juce::File& from, const juce::File& to) const
{
    const auto all = events();
    for (int i = 0; i < (int) all.size(); ++i)
        if (! all[(size_t) i].isSync && all[(size_t) i].path == from.getFullPathName()
            && all[(size_t) i].to == to.getFullPathName())
            return i;
    return -1;
}

juce::String SyncTrap::describe() const
{
    juce::StringArray lines;
    for (const auto& e : events())
        lines.add (e.isSync ? "fsync " + e.path : "rename " + e.path + " -> " + e.to);
    return lines.joinIntoString ("\n");
}
} // namespace ko::test
