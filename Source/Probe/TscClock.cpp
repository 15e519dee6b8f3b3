/*
 * Decides what one wall tick is worth and publishes the answer for the process. calibrate() asks
 * the system for the clock's resolution, lets evaluate() judge the result against the rate the
 * platform layer reports, and stores what comes back. Until then facts() returns defaults with an
 * empty method.
 */
#include "TscClock.h"

#include "Platform/HostClock.h"

#include <cmath>
#include <ctime>

namespace ko
{

TscClock::Facts& TscClock::published()
{
    static Facts copy;
    return copy;
}

const TscClock::Facts& TscClock::facts()
{
    return published();
}

TscClock::Facts TscClock::evaluate (bool timebaseOk, std::uint64_t numerator, std::uint64_t denominator, double counterHz)
{
    Facts f;
    f.serialisation = serialisationText;

    if (! timebaseOk || numerator == 0 || denominator == 0)
    {
        f.method = "none";
        f.note = "clock_getres(CLOCK_MONOTONIC) failed; the wall tick rate is unknown";
        return f;
    }

    // Ticks per second from the timebase: 1/1 gives 1.0e9.
    const auto candidate = 1.0e9 * static_cast<double> (denominator) / static_cast<double> (numerator);

    // The two rates may differ by 1 % of counterHz: against 1.0e9, a candidate from 0.99e9 to
    // 1.01e9 passes. A counterHz of 0 is refused, and tscHz then stays 0.
    if (counterHz != 0.0 && std::abs (candidate - counterHz) <= counterHz * 0.01)
    {
        f.exact = true;
        f.tscHz = candidate;
        f.residualPpm = 0.0;
        f.method = methodExact;
        return f;
    }

    f.method = "none";
    f.note = "clock_getres(CLOCK_MONOTONIC) (" + juce::String (candidate, 1)
             + " Hz) disagrees with ko::platform::ticksPerSecond() (" + juce::String (counterHz, 1)
             + " Hz): the wall tick domain is not CLOCK_MONOTONIC nanoseconds on this build,"
               " so no microsecond conversion is published";
    return f;
}

TscClock::Facts TscClock::calibrate()
{
    // CLOCK_MONOTONIC counts nanoseconds whatever its resolution, so its timebase is 1/1;
    // the call only has to succeed with a non-zero resolution for the clock to be usable.
    timespec resolution {};
    const bool ok = ::clock_getres (CLOCK_MONOTONIC, &resolution) == 0
                    && (resolution.tv_sec > 0 || resolution.tv_nsec > 0);

    auto f = evaluate (ok, 1, 1, static_cast<double> (platform::ticksPerSecond()));
    published() = f;
    return f;
}

} // namespace ko
