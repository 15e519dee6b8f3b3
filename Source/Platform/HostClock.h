#pragma once

#include <cstdint>

namespace ko::platform
{

/** The one monotonic clock of the program, in nanoseconds since an arbitrary
    point (CLOCK_MONOTONIC). JUCE's own high-resolution counter on Linux has only
    microsecond resolution, which is too coarse for per-block timing. */
std::uint64_t nowNanos() noexcept;

/** Converts a difference of nowNanos() values to seconds. */
double nanosToSeconds (std::uint64_t nanos) noexcept;

/** Units of nowNanos() per second: always 1,000,000,000. */
std::uint64_t ticksPerSecond() noexcept;

} // namespace ko::platform
