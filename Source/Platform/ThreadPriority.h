#pragma once

#include <sys/types.h>

#include <optional>

namespace ko::platform
{

/** Asks for first-in-first-out real-time scheduling (SCHED_FIFO) of the
    calling thread at the given priority (1..99). Returns false, changing
    nothing, when the system refuses (no CAP_SYS_NICE, RLIMIT_RTPRIO 0, a
    container). Callers go on at normal priority. */
bool requestRealtimeScheduling (int priority) noexcept;

/** Pins the calling thread to one logical CPU. False when the CPU is not
    usable by this process (offline, outside its cpuset) or the call fails;
    the thread keeps its affinity then. */
bool pinCurrentThreadToCpu (int cpu) noexcept;

/** The logical CPU the calling thread runs on right now (sched_getcpu), -1
    when unknown. */
int currentCpu() noexcept;

/** Makes the calling thread's floating-point unit flush denormal results to
    zero and treat denormal inputs as zero (MXCSR FTZ and DAZ on x86). Other
    processors are left as they are. Returns whether anything was set. */
bool enableFlushToZero() noexcept;

/** Whether flush-to-zero is on in the calling thread (false where
    enableFlushToZero does nothing). */
bool isFlushToZeroEnabled() noexcept;

/** Switches flush-to-zero and denormals-are-zero off again in the calling
    thread (tests use it to start from a known state). */
void disableFlushToZero() noexcept;

/** The weakest nice value: the closest Linux has to a background priority. */
constexpr int backgroundNiceValue = 19;

/** The nice value of a process (of its main thread), nullopt when it cannot be
    read (the process is gone). */
std::optional<int> getProcessNice (pid_t pid) noexcept;

/** Result of changing the nice value of every thread of a process. */
enum class NiceChange
{
    changed,      // every thread that was asked to change did
    gone,         // the process does not exist (any more)
    notPermitted  // the system refused: another user's process, or a nice value
                  // below the current one without CAP_SYS_NICE / RLIMIT_NICE
};

/** Sets the nice value of every thread of the process. On Linux nice is a
    per-thread value (setpriority with a pid changes only the thread of that id),
    so this walks /proc/<pid>/task. With onlyThreadsAtNice, only threads whose
    nice value currently equals it are changed (an undo that leaves threads the
    program itself re-niced since). */
NiceChange setProcessNice (pid_t pid, int nice, std::optional<int> onlyThreadsAtNice = std::nullopt) noexcept;

} // namespace ko::platform
