/*
 * Compares the host clock with steady_clock over a short sleep, and checks that its ticks are
 * nanoseconds and convert to seconds.
 */
#include <gtest/gtest.h>

#include "Platform/HostClock.h"

#include <chrono>
#include <thread>

namespace ko::platform
{
namespace
{
TEST (HostClock, CountsNanosecondsOfRealTime)
{
    const auto before = nowNanos();
    // Read just after the host clock, at both ends, so the two intervals are slightly shifted; the
    // millisecond allowed below covers that.
    const auto steadyBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    const auto elapsed = nowNanos() - before;
    const auto steadyElapsed
        = std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - steadyBefore)
              .count();

    EXPECT_GE (elapsed, 20'000'000u);
    // Both clocks measure the same interval (steady_clock is CLOCK_MONOTONIC too).
    EXPECT_LE (elapsed, static_cast<std::uint64_t> (steadyElapsed) + 1'000'000u);

    EXPECT_EQ (ticksPerSecond(), 1'000'000'000u);
    EXPECT_DOUBLE_EQ (nanosToSeconds (1'500'000'000u), 1.5);
}
} // namespace
} // namespace ko::platform
