#pragma once

#include <functional>

namespace ko::test
{
/** Runs `body` on a thread of its own on which the kernel refuses to create threads:
    clone and clone3 fail there with EAGAIN, as they do when a system runs out of threads
    or memory, so std::thread throws and juce::Thread::launch reports failure. Other
    threads are not affected (a seccomp filter belongs to the thread that installs it).
    Returns false, without running `body`, when the kernel does not take the filter. */
bool runWhereThreadsCannotStart (const std::function<void()>& body);

/** Runs `body` on a thread of its own on which every hard link fails with `error`
    (link and linkat), as it does on a file system out of inodes (ENOSPC) or one without
    hard links (EPERM). Other threads are not affected. Returns false, without running
    `body`, when the kernel does not take the filter. */
bool runWhereHardLinksFail (int error, const std::function<void()>& body);
} // namespace ko::test
