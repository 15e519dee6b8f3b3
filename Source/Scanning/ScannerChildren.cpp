#include "Scanning/ScannerChildren.h"

#include "Platform/ProcessTable.h"
#include "Scanning/PluginScannerCoordinator.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ko
{
namespace
{
/** The scanner executable as /proc names it: the kernel reports a child's executable with
    every link resolved, so the path we compare with must be resolved too. Empty when it
    cannot be found. */
juce::String scannerExecutablePath (const juce::File& childExecutable)
{
    if (childExecutable == juce::File())
    {
        const auto self = platform::describe ((int) ::getpid());
        return self ? platform::withoutDeletedMarker (self->executablePath) : juce::String();
    }

    char resolved[PATH_MAX] {};
    if (::realpath (childExecutable.getFullPathName().toRawUTF8(), resolved) == nullptr)
        return {};
    return juce::String (juce::CharPointer_UTF8 (resolved));
}

/** Calls f for every live child of this process that runs the given executable. A zombie
    has already ended and is not a candidate. */
template <typename Function> void forEachLiveScannerChild (const juce::String& executable, Function&& f)
{
    if (executable.isEmpty())
        return;

    const int self = (int) ::getpid();
    for (const int pid : platform::listAllPids())
    {
        if (pid <= 0 || pid == self)
            continue;

        const auto info = platform::describe (pid);
        if (! info || info->parentPid != self || info->state == 'Z' || info->state == 'X')
            continue;

        // A binary rebuilt while it runs carries the kernel's " (deleted)" marker; what
        // matters is which file the child was started from.
        if (platform::withoutDeletedMarker (info->executablePath) == executable)
            f (pid);
    }
}

/** Reaps a child that was just sent SIGKILL. Bounded: a process stuck in the kernel may
    take a while to die, and the scan must not hang on it. */
void reapKilled (pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (2);
    for (;;)
    {
        const auto result = ::waitpid (pid, nullptr, WNOHANG);
        if (result == pid || (result < 0 && errno != EINTR))
            return;
        if (std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}
} // namespace

int countAliveScannerChildren (const juce::File& childExecutable)
{
    int count = 0;
    forEachLiveScannerChild (scannerExecutablePath (childExecutable), [&] (int) { ++count; });
    return count;
}

int killOrphanScannerWorkers (const std::set<unsigned long>& keep, const juce::File& childExecutable)
{
    const auto executable = scannerExecutablePath (childExecutable);
    int killed = 0;

    // Held for the whole visit: no coordinator can start a child we would take for a
    // stray one, nor reap one whose pid we are about to signal.
    PluginScannerCoordinator::withLiveChildPids (
        [&] (const std::set<pid_t>& owned)
        {
            forEachLiveScannerChild (executable,
                                     [&] (int pid)
                                     {
                                         if (keep.count ((unsigned long) pid) != 0 || owned.count ((pid_t) pid) != 0)
                                             return;

                                         if (::kill ((pid_t) pid, SIGKILL) == 0)
                                         {
                                             ++killed;
                                             reapKilled ((pid_t) pid);
                                         }
                                     });
        });

    return killed;
}
} // namespace ko
