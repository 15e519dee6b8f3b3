#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace ko
{

/** Whether a per-thread CPU clock exists, at what granularity it can be trusted and
    whether it hides deferred-interrupt time. On Linux the clock is
    CLOCK_THREAD_CPUTIME_ID; the rack takes no per-block readings of it, so probe()
    reports it off until the calibration tests accept a mode.

    The published copy is process-wide and message-thread only. */
class ThreadCpuClock
{
public:
    enum Mode
    {
        perBlock = 0,
        windowed = 1,
        off = 2
    };

    struct Facts
    {
        bool available = false;              // a per-thread CPU clock exists
        int mode = off;                      // Mode
        bool partialQuantumMeasured = false; // the partial-quantum test ran against the clock
        bool partialQuantumPerBlock = false; // ... and found it exact per block
        double ratioMedian = 0.0;            // median thread-CPU / wall time per block
        double ratioStdev = 0.0;             // its standard deviation
        bool dpcExcluded = false;            // interrupt damage does not show in CPU time
        bool dpcAnswered = false;            // dpcExcluded is an answer
        juce::String source;                 // "unavailable", or the clock once a mode is accepted
        juce::String reason;                 // why the clock is unavailable or off
    };

    /** The source text the calibration tests publish when they accept a mode. */
    static constexpr const char* sourceName = "clock_gettime(CLOCK_THREAD_CPUTIME_ID)";

    /** Probes the clock, publishes the result (replacing every field) and returns it. */
    static Facts probe();

    /** The published facts; defaults until the first probe(). */
    static const Facts& facts();

    /** The published facts for in-place edits by the calibration tests. */
    static Facts& editFacts();

    /** Switches the published clock off; an earlier non-empty reason wins. */
    static void forceOff (const juce::String& reason);

    /** "per_block", "windowed" or, for any other value, "off". */
    static juce::String modeName (int mode);

    /** CPU time consumed by the calling thread, in nanoseconds; false when the clock
        cannot be read. */
    static bool readThreadNanos (std::uint64_t& nanos) noexcept;

    /** Thread CPU ticks per second (nanoseconds). */
    static constexpr double ticksPerSecond = 1.0e9;

private:
    static Facts& published();
};

} // namespace ko
