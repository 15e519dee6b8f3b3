#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace ko::platform
{

/** What /proc tells about one process. */
struct ProcessInfo
{
    int pid = 0;
    int parentPid = 0;
    uid_t uid = 0;               // real user id ("Uid:" of /proc/<pid>/status)
    char state = '?';            // R, S, D, T, t, Z, X ... (field 3 of /proc/<pid>/stat)
    std::uint64_t startTime = 0; // field 22 of /proc/<pid>/stat: clock ticks since boot

    /** Target of /proc/<pid>/exe; empty when it cannot be read (another user's
        process, a kernel thread). A replaced binary keeps the kernel's
        " (deleted)" suffix here. */
    juce::String executablePath;

    /** The file name of executablePath. When that is unreadable: the file name
        of the first argument in /proc/<pid>/cmdline, else comm. */
    juce::String name;

    /** The kernel's short name (at most 15 characters). */
    juce::String comm;
};

/** Every process id currently listed in /proc, ascending. */
std::vector<int> listAllPids();

/** Reads one process; nullopt when it does not exist (or vanished while read). */
std::optional<ProcessInfo> describe (int pid);

/** True while the process exists, zombies included. */
bool exists (int pid);

/** True when the process exists and has exited but not been reaped. */
bool isZombie (int pid);

/** Processes whose readable executable path, without a " (deleted)" marker,
    ends with the given text. */
std::vector<int> findByExecutableSuffix (const juce::String& suffix);

/** The path with a trailing " (deleted)" (a binary replaced on disk) removed. */
juce::String withoutDeletedMarker (const juce::String& executablePath);

} // namespace ko::platform
