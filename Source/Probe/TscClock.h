#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace ko
{

/** What the bench's wall tick is worth on this machine: its rate in ticks per second and
    how that rate was established. The wall tick is ko::platform::nowNanos()
    (CLOCK_MONOTONIC in nanoseconds). One process-wide copy is published so that every
    part of the bench converts ticks the same way.

    Message thread only: nothing here is read by the audio thread, and no lock is taken. */
class TscClock
{
public:
    struct Facts
    {
        bool exact = false;            // rate known exactly; microsecond conversion allowed
        int wallSource = 1;            // 0 = serialised TSC read, 1 = the high-resolution counter
        int coreIdSource = 1;          // 0 = validated from the counter read, 1 = not available
        bool invariant = false;        // counter rate constant through power states
        std::int64_t qpcHz = 0;        // Windows performance-counter frequency; none here
        double tscHz = 0.0;            // wall ticks per second; 0 when unknown
        double residualPpm = 0.0;      // calibration residual; 0 for an exact timebase
        double tscHzCpuid15h = 0.0;    // processor-reported counter frequency; none here
        int numProcessorGroups = 1;    // Windows processor groups; one here
        juce::String serialisation;    // how a tick is read
        juce::String note;             // why no exact rate is published
        juce::String method;           // how the rate was established; empty = not calibrated
    };

    /** Method text of an exact, timebase-derived rate. */
    static constexpr const char* methodExact = "clock_monotonic_exact";
    /** How a wall tick is read. */
    static constexpr const char* serialisationText = "clock_gettime(CLOCK_MONOTONIC)";

    /** Establishes the wall-tick rate, publishes it (replacing every field) and returns it. */
    static Facts calibrate();

    /** The published facts; the defaults (method empty) until the first calibrate(). */
    static const Facts& facts();

    /** The decision calibrate() makes, for a given platform answer: the timebase call
        succeeded with numerator/denominator (ticks x numerator / denominator = ns), and
        the counter the bench reads reports counterHz ticks per second. Publishes nothing. */
    static Facts evaluate (bool timebaseOk, std::uint64_t numerator, std::uint64_t denominator, double counterHz);

private:
    static Facts& published();
};

} // namespace ko
