/*
 * Sets how the calling thread is scheduled, which CPU it runs on and how its floating-point unit
 * treats denormals, and changes nice values across a whole process. The calling-thread functions
 * take no thread argument, so they must run on the thread they are meant for. A nice change first
 * collects the process's thread ids, then reads and sets each thread by its own id.
 */
#include "Platform/ThreadPriority.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
 #include <xmmintrin.h>
 #define KO_HAS_MXCSR 1
#else
 #define KO_HAS_MXCSR 0
#endif

namespace ko::platform
{

namespace
{
#if KO_HAS_MXCSR
constexpr unsigned int mxcsrFlushToZero = 0x8000;      // FTZ, bit 15
constexpr unsigned int mxcsrDenormalsAreZero = 0x0040; // DAZ, bit 6
#endif

// Thread ids of a process, from /proc/<pid>/task. Empty when it is gone.
std::vector<pid_t> threadsOf (pid_t pid)
{
    std::vector<pid_t> tids;
    const auto path = "/proc/" + std::to_string (pid) + "/task";

    if (auto* dir = ::opendir (path.c_str()))
    {
        while (const auto* entry = ::readdir (dir))
        {
            char* end = nullptr;
            const auto tid = std::strtol (entry->d_name, &end, 10);
            // Takes only names that are numbers to the last character, which leaves out "." and
            // "..".
            if (end != entry->d_name && *end == '\0' && tid > 0)
                tids.push_back ((pid_t) tid);
        }

        ::closedir (dir);
    }

    return tids;
}

std::optional<int> niceOf (pid_t tid)
{
    // getpriority returns -1 both on failure and for a real nice value of -1. Only errno tells
    // them apart, so it must be cleared first.
    errno = 0;
    const auto value = ::getpriority (PRIO_PROCESS, (id_t) tid);
    if (errno != 0)
        return std::nullopt;
    return value;
}
} // namespace

bool requestRealtimeScheduling (int priority) noexcept
{
    sched_param param {};
    param.sched_priority = priority;
    return pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0;
}

bool pinCurrentThreadToCpu (int cpu) noexcept
{
    if (cpu < 0 || cpu >= CPU_SETSIZE)
        return false;

    cpu_set_t set;
    CPU_ZERO (&set);
    CPU_SET (cpu, &set);
    return sched_setaffinity (0, sizeof (set), &set) == 0;
}

int currentCpu() noexcept
{
    const auto cpu = sched_getcpu();
    return cpu < 0 ? -1 : cpu;
}

bool enableFlushToZero() noexcept
{
   #if KO_HAS_MXCSR
    // Or-ing keeps the register's other bits, such as the rounding mode and the exception masks.
    _mm_setcsr (_mm_getcsr() | mxcsrFlushToZero | mxcsrDenormalsAreZero);
    return true;
   #else
    return false;
   #endif
}

bool isFlushToZeroEnabled() noexcept
{
   #if KO_HAS_MXCSR
    return (_mm_getcsr() & mxcsrFlushToZero) != 0;
   #else
    return false;
   #endif
}

void disableFlushToZero() noexcept
{
   #if KO_HAS_MXCSR
    _mm_setcsr (_mm_getcsr() & ~(mxcsrFlushToZero | mxcsrDenormalsAreZero));
   #endif
}

std::optional<int> getProcessNice (pid_t pid) noexcept
{
    if (pid <= 0)
        return std::nullopt;
    return niceOf (pid);
}

NiceChange setProcessNice (pid_t pid, int nice, std::optional<int> onlyThreadsAtNice) noexcept
{
    if (pid <= 0)
        return NiceChange::gone;

    auto tids = threadsOf (pid);

    // /proc may hide other processes' task folders (hidepid): the main thread
    // is all that can be reached then.
    if (tids.empty())
        tids.push_back (pid);

    bool anyRefused = false, anyPresent = false;

    for (const auto tid : tids)
    {
        const auto current = niceOf (tid);
        if (! current)
            continue; // the thread ended meanwhile

        anyPresent = true;

        // With nice 0 and onlyThreadsAtNice 19, a thread at 19 goes to 0 and one at 5 is left
        // alone.
        if (*current == nice || (onlyThreadsAtNice && *current != *onlyThreadsAtNice))
            continue;

        // ESRCH means the thread ended after its value was read, which is no refusal. A refusal
        // does not end the loop: the remaining threads are still tried.
        if (::setpriority (PRIO_PROCESS, (id_t) tid, nice) != 0 && errno != ESRCH)
            anyRefused = true;
    }

    if (! anyPresent)
        return NiceChange::gone;

    return anyRefused ? NiceChange::notPermitted : NiceChange::changed;
}

} // namespace ko::platform
