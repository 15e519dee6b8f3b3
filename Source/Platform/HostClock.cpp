#include "Platform/HostClock.h"

#include <time.h>

namespace ko::platform
{

std::uint64_t nowNanos() noexcept
{
    timespec ts {};
    ::clock_gettime (CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t> (ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t> (ts.tv_nsec);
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
