/*
 * Reads the kernel clocks as one 64-bit nanosecond count, so that times can be subtracted as plain
 * integers.
 */
#include "Platform/HostClock.h"

#include <time.h>

namespace ko::platform
{

namespace
{
std::uint64_t nanosOf (clockid_t clock) noexcept
{
    timespec ts {};
    ::clock_gettime (clock, &ts);
    // Widened before multiplying: 2 s and 5 ns become 2000000005.
    return static_cast<std::uint64_t> (ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t> (ts.tv_nsec);
}
} // namespace

std::uint64_t nowNanos() noexcept
{
    return nanosOf (CLOCK_MONOTONIC);
}

std::uint64_t bootNanos() noexcept
{
    return nanosOf (CLOCK_BOOTTIME);
}

double nanosToSeconds (std::uint64_t nanos) noexcept
{
    return static_cast<double> (nanos) / 1.0e9;
}

std::uint64_t ticksPerSecond() noexcept
{
    return 1000000000ull;
}

} // namespace ko::platform
