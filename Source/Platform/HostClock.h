#pragma once

#include <cstdint>

namespace ko::platform
{

/** The one monotonic clock of the program, in nanoseconds since an arbitrary
    point (CLOCK_MONOTONIC). JUCE's own high-resolution counter on Linux has only
    microsecond resolution, which is too coarse for per-block timing. */
std::uint64_t nowNanos() noexcept;

/** Nanoseconds since the machine booted, suspended time included (CLOCK_BOOTTIME). Like
    nowNanos() it never steps within one boot, whatever the wall clock does, and unlike it
    it means the same in every process: a process can compare it with a value another
    process, or its own previous image, wrote down. */
std::uint64_t bootNanos() noexcept;

/** Converts a difference of nowNanos() values to seconds. */
double nanosToSeconds (std::uint64_t nanos) noexcept;

/** Units of nowNanos() per second: always 1,000,000,000. */
std::uint64_t ticksPerSecond() noexcept;

} // namespace ko::platform
